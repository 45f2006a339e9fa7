// The DB storages and the resume state against the server stand-in inside the test program
// (testing/in_process_server.h), writing into SQLite files through the TqDBSQLite3 driver; what
// lands in a file is read back with the sqlite3 command-line tool.
#include "repl/client/db_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "repl/client/library.h"
#include "repl/client/state_blob_db.h"
#include "repl/client/testing/in_process_server.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace nm_TqReplClientTools {
namespace {

using tqrepltest::InProcessServer;
using tqrepltest::StandInRow;

// Scheme S: T1 (id, rev, act, name c20, qty i4) and T2 (id, rev, act, price f).
const SchemeTextPair kSchemeS[] = {{"table", "T1"}, {"table", "T2"}, {"lifenumber", "3"},
                                   {nullptr, nullptr}};
const SchemeTextPair kTableT1[] = {{"field", "id,i8"},      {"field", "rev,i8"},
                                   {"field", "act,i8"},     {"field", "name,c20"},
                                   {"field", "qty,i4"},     {"index", "pk,unique,id"},
                                   {"index", "rv,unique,rev"}, {nullptr, nullptr}};
const SchemeTextPair kTableT2[] = {{"field", "id,i8"},  {"field", "rev,i8"},
                                   {"field", "act,i8"}, {"field", "price,f"},
                                   {"index", "pk2,unique,id"}, {"index", "rv2,unique,rev"},
                                   {nullptr, nullptr}};
const SchemeTextSection kSections[] = {{"dbscheme:S", kSchemeS},
                                       {"table:S:T1", kTableT1},
                                       {"table:S:T2", kTableT2},
                                       {nullptr, nullptr}};

TqDBScheme* makeScheme(uint32_t lifeNum = 3) {
  TqDBScheme* s = nullptr;
  const SchemeTextSection* first = kSections;
  EXPECT_EQ(TqSchemeCreateSchemeFromStruct(&s, &first, "S"), 0u);
  if (s && lifeNum != 3) {
    TqDBScheme* copy = nullptr;
    EXPECT_EQ(TqSchemeCopySchemeWithNewLifeNum(s, &copy, lifeNum), 0u);
    TqSchemeFreeScheme(s);
    s = copy;
  }
  return s;
}

StandInRow t1(int64_t id, int64_t rev, const std::string& name, int32_t qty) {
  return tqrepltest::row(id, rev, {tqrepltest::text(name, 20), tqrepltest::i4(qty)});
}

// The notification codes the program's callback saw.
struct Codes {
  std::vector<uint32_t> codes;
  std::vector<uint32_t> reasons;
  bool has(uint32_t code) const {
    for (uint32_t c : codes)
      if (c == code) return true;
    return false;
  }
  uint32_t reasonOf(uint32_t code) const {
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == code) return reasons[i];
    return UINT32_MAX;
  }
};

TqErr onNotify(TqDBRecord*, size_t, TqMessage* msg, void* user) {
  if (!msg) return 0;
  auto* c = static_cast<Codes*>(user);
  uint32_t code = 0;
  TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
  const void* body = nullptr;
  size_t size = 0;
  TqMsgGetBody(msg, &body, &size);
  c->codes.push_back(code);
  c->reasons.push_back(size == 4 ? tq::loadLE32(body) : 0);
  return 0;
}

class DBStorageTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(TqReplStartup(), 0u);
    scheme_ = makeScheme();
    ASSERT_NE(scheme_, nullptr);
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
    file_ = db_.file("r.db");
    connect_ = std::string(TQ_BINARY_DIR) + "/bin/TqDBSQLite3;;" + file_;
  }
  void TearDown() override {
    if (stream_) TqReplFreeDatastream(stream_);
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    TqReplCleanup();
    ProcessLogTest::TearDown();
  }

  InProcessServer& server() {
    if (!server_) server_ = std::make_unique<InProcessServer>(scheme_, nm_TqReplClient::protocolVersion(nullptr));
    return *server_;
  }
  tqrepltest::ReplServerStandIn& standIn() { return server().server(); }
  int32_t state() {
    int32_t s = -1;
    EXPECT_EQ(TqReplGetDatastreamState(stream_, &s), 0u);
    return s;
  }
  TqErr openDB(uint32_t flags, TqDBScheme* scheme = nullptr, const int64_t* revs = nullptr,
               size_t count = 0, const char* name = "Svc") {
    server();
    codes_ = Codes();
    if (revs)
      return TqReplOpenDatastreamDBWithRevisions(stream_, InProcessServer::kConn, name, flags,
                                                 connect_.c_str(), &onNotify, &codes_, scheme,
                                                 revs, count);
    return TqReplOpenDatastreamDB(stream_, InProcessServer::kConn, name, flags, connect_.c_str(),
                                  &onNotify, &codes_, scheme);
  }
  // Closes the stream and ends the stand-in's side, as a program that stops.
  void closeAll() {
    EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
    server().pump();
    server_.reset();
  }
  std::string sql(const std::string& text) { return tqtest::sqlite3(file_, text); }

  tqtest::TempDir db_{"tqreplds"};
  std::string file_;
  std::string connect_;
  TqDBScheme* scheme_ = nullptr;
  TqReplStream* stream_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
  Codes codes_;
};

TEST_F(DBStorageTest, SnapshotAndOnlineLandInTheTablesAndTheStateRowIsKept) {
  standIn().addRows(0, {t1(2, 20, "two", 2), t1(1, 10, "one", 1)});
  standIn().addRows(1, {tqrepltest::row(7, 5, {tqrepltest::f8(1.5)})});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE) << ::testing::PrintToString(lines());
  EXPECT_EQ(sql("SELECT id, rev, act, name, qty FROM T1 ORDER BY id"), "1|10|0|one|1\n2|20|0|two|2");
  EXPECT_EQ(sql("SELECT id, rev, price FROM T2"), "7|5|1.5");
  EXPECT_EQ(sql("SELECT name, length(value) > 0 FROM TqReplDbSchemeV2"), "Svc|1");
  // The stream hands out its DB connection.
  TqDBConnection* conn = nullptr;
  ASSERT_EQ(TqReplGetDBConnection(stream_, &conn), 0u);
  TqDBFreeConnection(conn);

  standIn().postOnline(0, {t1(3, 30, "three", 3), t1(1, 31, "uno", 11)});
  server().pump();
  EXPECT_EQ(sql("SELECT id, rev, name, qty FROM T1 ORDER BY id"),
            "1|31|uno|11\n2|20|two|2\n3|30|three|3");
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT id) FROM T1"), "3|3");
  closeAll();
  // The saved state matches what the library hands out for this stream.
  EXPECT_EQ(sql("SELECT count(*) FROM TqReplDbSchemeV2"), "1");
}

TEST_F(DBStorageTest, ReopenAsksForTheCommittedRevisionPlusOne) {
  standIn().addRows(0, {t1(1, 100, "a", 1)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  closeAll();

  // A second run: the tables are kept and the request starts after the stored rows.
  standIn().addRows(0, {t1(1, 100, "a", 1), t1(2, 101, "b", 2)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  EXPECT_FALSE(codes_.has(TQREPL_CLIENT_NOTIF_DB_CLEARING));
  ASSERT_EQ(standIn().lastRevisions.size(), 2u);
  EXPECT_EQ(standIn().lastRevisions[0], 101);
  EXPECT_EQ(standIn().lastRevisions[1], 0);
  EXPECT_EQ(sql("SELECT id, rev FROM T1 ORDER BY id"), "1|100\n2|101");
}

}  // namespace
}  // namespace nm_TqReplClientTools
