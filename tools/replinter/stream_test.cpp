// The in-stream without a router: its notifications by code, the redirect to a snapshot server
// and the way back, and the scheme negotiation with life numbers over a SQLite store read back
// with sqlite3. The process INI of each case is written afresh.
#include "tools/replinter/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "tools/replinter/stream_man.h"
#include "tools/replinter/testing/stream_man_fixture.h"

namespace nm_TqReplInter {
namespace {

// Scheme S: table t (id, rev, act, v) with the life number given.
std::string schemeIni(const std::string& name, int lifeNum, const std::string& extraField = "") {
  return "[dbscheme:" + name + "]\ntable=t\nlifenumber=" + std::to_string(lifeNum) +
         "\n[table:" + name + ":t]\nfield=id,i8,t.id\nfield=rev,i8,t.rev\nfield=act,i8,t.act\n"
         "field=v,i4,t.v\n" + extraField + "index=tid,unique,id\nindex=trev,unique,rev\n";
}

class InStreamTest : public tqtest::ProcessLogTest, public StreamManFixture {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_TRUE(startLibraries());
    previousExit_ = SetOutStreamExitRequest(&noExit);
    file_ = dir_.file("s.db");
    const std::string ini =
        "[streams]\nstream=A;;" + std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + file_ +
        "\nstream=B;S1;" + std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + dir_.file("b.db") +
        "\n[stream:A]\nstream=OutA\nrepldelay=1000\n[stream:B]\nstream=OutB\n" + schemeIni("S1", 1) + schemeIni("S2", 2) +
        schemeIni("X2", 2, "field=w,i4,t.w\n");
    iniFile_ = dir_.write("p.ini", ini);
    ASSERT_EQ(loadIni(iniFile_), 0u) << ::testing::PrintToString(lines());
    stream_ = man_->Streams()[0].get();
  }
  void TearDown() override {
    stopAll();
    for (TqDBScheme* s : schemes_) TqSchemeFreeScheme(s);
    SetOutStreamExitRequest(previousExit_);
    ProcessLogTest::TearDown();
  }
  static void noExit(int) {}
  // A scheme of the INI, with another life number when one is given.
  TqDBScheme* scheme(const char* name, int lifeNum = -1) {
    TqDBScheme* s = nullptr;
    EXPECT_EQ(TqSchemeCreateSchemeFromIni(&s, name), 0u) << name;
    schemes_.push_back(s);
    if (lifeNum >= 0) {
      TqDBScheme* copy = nullptr;
      EXPECT_EQ(TqSchemeCopySchemeWithNewLifeNum(s, &copy, static_cast<uint32_t>(lifeNum)), 0u);
      schemes_.push_back(copy);
      s = copy;
    }
    return s;
  }
  // The negotiation as the upstream's scheme arrives; the revisions it would request.
  TqErr negotiate(const char* name, std::vector<int64_t>* revisions, bool* shutDown,
                  int lifeNum = -1, const char** failed = nullptr) {
    const char* step = "";
    tqtest::LogCapture::clear();
    TqErr err = stream_->NegotiateScheme(scheme(name, lifeNum), revisions, &step, shutDown);
    if (failed) *failed = step;
    return err;
  }
  std::string sql(const std::string& text) { return tqtest::sqlite3(file_, text); }

  std::string file_;
  std::string iniFile_;
  CStream* stream_ = nullptr;
  std::vector<TqDBScheme*> schemes_;
  OutStreamExitRequest previousExit_ = nullptr;
};

TEST_F(InStreamTest, Notifications) {
  struct Case {
    uint32_t code;
    uint32_t reason;
    int state;          // the in-stream's state afterwards (it starts in 3)
    const char* line;
  };
  const Case cases[] = {
      {TQREPL_CLIENT_NOTIF_OPEN_REJECTED, 0xA003, 1, "Error in the upstream. Stream closed;name 'A';notif 2"},
      {TQREPL_CLIENT_NOTIF_SCHEME_FAILED, 0xA004, 1, "Error in the upstream. Stream closed;name 'A';notif 4"},
      {TQREPL_CLIENT_NOTIF_ERROR, 0x1004, 1, "Error in the upstream. Stream closed;name 'A';notif 8"},
      {TQREPL_CLIENT_NOTIF_TIMEOUT, 0x6004, 1, "Error in the upstream. Stream closed;name 'A';notif 9"},
      {TQREPL_CLIENT_NOTIF_REQUEST_FAILED, 3, 1, "Error in the upstream. Stream closed;name 'A';notif 10"},
      {TQREPL_CLIENT_NOTIF_CLOSED, 0xA005, 1, "Error in the upstream. Stream closed;name 'A';notif 7"},
      {TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE, 0, 1,
       "Unexpected notification received from repl-cli-library;name 'A';notif 11"},
      {TQREPL_CLIENT_NOTIF_DB_CLEARING, 0, 1,
       "Unexpected notification received from repl-cli-library;name 'A';notif 12"},
      {TQREPL_CLIENT_NOTIF_CLOSED, TQERR_REPL_RECONNECT, 1, "Reconnect upstream;name 'A';notif 7"},
      // Unknown codes are logged and leave the stream open.
      {6, 0, 3, "Unknown notification received from repl-cli-library;name 'A';notif 6"},
      {99, 0, 3, "Unknown notification received from repl-cli-library;name 'A';notif 99"},
      {TQREPL_CLIENT_NOTIF_TABLE_END, 0, 3, "Repl client notif 17; name A"},
      {TQREPL_CLIENT_NOTIF_PREPROCESS, 0, 3, "Repl client notif 18; name A"},
      // Outside the opening state the scheme negotiation does not run.
      {TQREPL_CLIENT_NOTIF_SCHEME_IS_SET, 0, 3, "Repl client notif 3; name A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    tqtest::LogCapture::clear();
    stream_->SetState(3);
    ReplNotify n;
    n.reason = c.reason;
    n.redirect = "";
    stream_->OnNotify(c.code, n);
    EXPECT_EQ(stream_->State(), c.state);
    EXPECT_TRUE(logged({"tqrepl-inter", c.line})) << ::testing::PrintToString(lines());
    // Both a RECONNECT and an error close the out-streams' bindings.
    const bool reconnect = c.reason == TQERR_REPL_RECONNECT;
    EXPECT_EQ(logged({"BindSM", "ReplClosed"}), c.state == 1) << ::testing::PrintToString(lines());
    EXPECT_FALSE(logged({"Error in the upstream"}) && reconnect);
  }
  // A stopped stream is not closed again, and its error is still logged.
  stream_->SetState(0);
  tqtest::LogCapture::clear();
  ReplNotify n;
  stream_->OnNotify(TQREPL_CLIENT_NOTIF_ERROR, n);
  EXPECT_EQ(stream_->State(), 0);
  EXPECT_TRUE(logged({"Error in the upstream. Stream closed;name 'A';notif 8"}));
  // OPENED starts the snapshot of the delayed transactions.
  stream_->OnNotify(TQREPL_CLIENT_NOTIF_OPENED, n);
  EXPECT_EQ(stream_->Delay().state(), CStreamDelay::kNotInTransSnapshot);
}

TEST_F(InStreamTest, RedirectToASnapshotServerAndBack) {
  std::vector<int64_t> revisions;
  bool shutDown = false;
  ASSERT_EQ(negotiate("S1", &revisions, &shutDown), 0u);  // creates the store
  stream_->SetState(3);
  ReplNotify n;
  n.reason = TQERR_REPL_REDIRECT_TO_SNAPSHOT_SERVER;
  n.redirect = "A_SNAPSHOT";
  stream_->OnNotify(TQREPL_CLIENT_NOTIF_CLOSED, n);
  EXPECT_STREQ(stream_->UpstreamName(), "A_SNAPSHOT");
  EXPECT_TRUE(stream_->OnSnapshotServer());
  EXPECT_EQ(stream_->State(), 1);
  EXPECT_TRUE(logged({"Stream A switched to snapshot server A_SNAPSHOT"}));

  // Online on the snapshot server with its revisions: back to the online server, which the
  // next tick opens; the revisions wait for the negotiation.
  stream_->SetState(3);
  const int64_t revs[] = {42};
  ReplNotify online;
  online.revisions = revs;
  online.count = 1;
  stream_->OnNotify(TQREPL_CLIENT_NOTIF_ONLINE, online);
  EXPECT_STREQ(stream_->UpstreamName(), "A");
  EXPECT_FALSE(stream_->OnSnapshotServer());
  EXPECT_EQ(stream_->State(), 1);
  EXPECT_TRUE(logged({"Stream A switched to online server A"}));
  revisions.clear();
  ASSERT_EQ(negotiate("S1", &revisions, &shutDown), 0u);
  EXPECT_EQ(revisions, std::vector<int64_t>{42});
  EXPECT_TRUE(logged({"Revision adjustment; name 'A'; table 0; old_rev 0; new_rev 42"}));

  // An address that does not fit a stream name is not cut: refused, the own upstream reopens.
  stream_->SetState(3);
  const std::string longAddress = "N." + std::string(62, 'x');
  n.redirect = longAddress.c_str();
  tqtest::LogCapture::clear();
  stream_->OnNotify(TQREPL_CLIENT_NOTIF_CLOSED, n);
  EXPECT_STREQ(stream_->UpstreamName(), "A");
  EXPECT_FALSE(stream_->OnSnapshotServer());
  EXPECT_EQ(stream_->State(), 1);
  EXPECT_TRUE(logged({"Redirect refused, address too long;name 'A'"}));
}

TEST_F(InStreamTest, SchemeNegotiation) {
  std::vector<int64_t> revisions;
  bool shutDown = false;
  // No store yet: created, and the data requested from nothing.
  ASSERT_EQ(negotiate("S1", &revisions, &shutDown), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"Current scheme is absent, database will be created; name 'A'"}));
  EXPECT_TRUE(revisions.empty());
  EXPECT_EQ(sql("SELECT value FROM TqReplDbScheme WHERE name = 'A' AND key = 'lifenum'"), "1");
  sql("INSERT INTO t (id, rev, act, v) VALUES (1, 7, 0, 10), (2, 9, 0, 20)");

  // The same scheme: no rebuild, requested from the store's next revision.
  revisions.clear();
  ASSERT_EQ(negotiate("S1", &revisions, &shutDown), 0u);
  EXPECT_TRUE(logged({"repl scheme is equal to current scheme, no database rebuild; name 'A'"}));
  EXPECT_EQ(revisions, std::vector<int64_t>{10});
  EXPECT_EQ(sql("SELECT count(*) FROM t"), "2");

  // Only the life number differs: the tables are truncated, not rebuilt.
  revisions.clear();
  ASSERT_EQ(negotiate("S1", &revisions, &shutDown, 2), 0u);
  EXPECT_TRUE(logged({"New scheme differs from current scheme by lifeNumber only, tables will be "
                      "truncated; current lifeNum 1; new repl lifeNum 2; name 'A'"}));
  EXPECT_TRUE(logged({"Truncating database; name 'A'"})) << ::testing::PrintToString(lines());
  EXPECT_EQ(sql("SELECT count(*) FROM t"), "0");
  EXPECT_EQ(sql("SELECT value FROM TqReplDbScheme WHERE name = 'A' AND key = 'lifenum'"), "2");
  // The out-stream received the store's life number.
  EXPECT_EQ(stream_->OutStreams()[0]->LifeNum(), 2u);

  // Another scheme: rebuilt.
  ASSERT_EQ(negotiate("X2", &revisions, &shutDown), 0u);
  EXPECT_TRUE(logged({"database rebuild required; name 'A'"}));
  EXPECT_FALSE(logged({"tables will be truncated"}));
  EXPECT_TRUE(logged({"Deleting database; name 'A'"}));
  EXPECT_EQ(sql("SELECT count(w) FROM t"), "0");  // the new column exists

  // A lower life number than the store's: the program stops, the store is left alone.
  ASSERT_EQ(negotiate("X2", &revisions, &shutDown, 1), 0u);
  EXPECT_TRUE(shutDown);
  EXPECT_TRUE(logged({"Wrong current scheme life number;current 2; new 1 ;name 'A'",
                      "REPL:LIFE_NUMBER_MISMATCH"}));
  EXPECT_EQ(sql("SELECT value FROM TqReplDbScheme WHERE name = 'A' AND key = 'lifenum'"), "2");
}

TEST_F(InStreamTest, CustomSchemeLifeNumber) {
  CStream& b = *man_->Streams()[1];
  ASSERT_STREQ(b.Name(), "B");
  // Below the custom scheme's: refused, both numbers shown; the in-stream is to close.
  EXPECT_FALSE(b.SetCustomLifeNum(0));
  EXPECT_TRUE(logged({"Wrong custom scheme life number;custom 1; new 0 ;stream 'B'",
                      "REPL:LIFE_NUMBER_MISMATCH"}))
      << ::testing::PrintToString(lines());
  // Above: kept in the scheme's INI section and handed to the out-streams.
  EXPECT_TRUE(b.SetCustomLifeNum(5));
  EXPECT_EQ(TqIniCustGetInt(TQINI_PROCESS, "dbscheme:S1", "lifenumber", 0), 5);
  EXPECT_NE(tqtest::TempDir::read(iniFile_).find("lifenumber=5"), std::string::npos);
  ASSERT_EQ(b.OutStreams().size(), 1u);
  EXPECT_EQ(b.OutStreams()[0]->LifeNum(), 5u);
}

}  // namespace
}  // namespace nm_TqReplInter
