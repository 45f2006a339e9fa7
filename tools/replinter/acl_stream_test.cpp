// The ACL stream: its creation from the key "ACL" at the stream manager's load, the reports of
// the ACL replication client and its reopen rule, without a router (every open fails, which
// shows when an open is attempted) and with the clock moved on by the test.
#include "tools/replinter/acl_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSysExt.h"
#include "testing/log_capture.h"
#include "testing/shifted_clock.h"
#include "tools/replinter/out_stream.h"
#include "tools/replinter/stream_man.h"
#include "tools/replinter/testing/stream_man_fixture.h"

namespace nm_TqReplInter {
namespace {

class ACLStreamTest : public tqtest::ProcessLogTest, public StreamManFixture {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_TRUE(startLibraries());
  }
  void TearDown() override {
    stopAll();
    if (acl_) TqACLFree(acl_);
    ProcessLogTest::TearDown();
  }
  TqErr load(const std::string& text) {
    const std::string db = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + dir_.file("s.db");
    return loadIni(dir_.write("p.ini", "[streams]\nstream=A;;" + db + "\n" + text));
  }
  static size_t count(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : tqtest::LogCapture::lines())
      n += line.find(text) != std::string::npos;
    return n;
  }
  // An ACL granting node N the right "open".
  TqACL* acl() {
    if (acl_) return acl_;
    TqACLAdm* adm = nullptr;
    EXPECT_EQ(TqACLAdmCreate(&adm), 0u);
    EXPECT_EQ(TqACLAdmAddUser(adm, "N"), 0u);
    EXPECT_EQ(TqACLAdmUserGrantRight(adm, "N", "open"), 0u);
    EXPECT_EQ(TqACLCreateFromAdm(adm, &acl_), 0u);
    TqACLAdmFree(adm);
    return acl_;
  }

  TqACL* acl_ = nullptr;
};

TEST_F(ACLStreamTest, MadeFromTheACLValueInModeZero) {
  struct Case {
    const char* value;
    TqErr code;
    const char* warning;
  };
  const Case cases[] = {
      {"acl;;dbs", 0, nullptr},
      {"acl;s;dbs", 0, "non empty scheme name s for acl stream is ignored"},
      {"acl", 23, nullptr},
      {"acl;s", 23, nullptr},
      {";s;dbs", 23, nullptr},
      // Without a DB connection string no out-stream would ever be published.
      {"acl;;", 23, nullptr},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    EXPECT_EQ(load(std::string("ACL=") + c.value + "\n"), c.code) << c.value;
    if (c.code) {
      EXPECT_TRUE(logged({"error", std::string("Create ACL replication stream failed; ini ") + c.value}))
          << c.value;
      EXPECT_EQ(man_->ACLStream(), nullptr);
      continue;
    }
    ASSERT_NE(man_->ACLStream(), nullptr) << c.value;
    EXPECT_TRUE(logged({"ACL replication initialized for streams A; "}));
    EXPECT_EQ(man_->ACLStream()->Name(), "acl");
    EXPECT_EQ(man_->ACLStream()->DBConnect(), "dbs");
    EXPECT_TRUE(man_->ACLStream()->MustOpen());
    // The client follows the named datastream.
    char stream[64] = {};
    size_t size = sizeof stream;
    ASSERT_EQ(TqReplACLGetParameters(man_->ACLStream()->Client(), stream, &size, nullptr, nullptr),
              0u);
    EXPECT_STREQ(stream, "acl");
    if (c.warning) EXPECT_TRUE(logged({"warning", c.warning}));
    else EXPECT_FALSE(logged({"non empty scheme name"}));
  }
  // Mode 0 without any out-stream: no ACL stream at all.
  EXPECT_EQ(load("default_out_stream=0\nACL=acl;;dbs\n"), 0u);
  EXPECT_TRUE(logged({"No repl servers for ACL replication; not started"}));
  EXPECT_EQ(man_->ACLStream(), nullptr);
  // Another mode reads no ACL stream.
  EXPECT_EQ(load("acl_mode=1\nACL=acl\n"), 0u);
  EXPECT_EQ(man_->ACLStream(), nullptr);
}

TEST_F(ACLStreamTest, ReportedACLsReachTheOutStreamsOfTheirName) {
  ASSERT_EQ(load("ACL=acl;;dbs\n"), 0u);
  CACLStream* stream = man_->ACLStream();
  ASSERT_NE(stream, nullptr);
  OutStreamBind& out = *man_->Streams()[0]->OutStreams()[0];
  ASSERT_EQ(out.Name(), "A");
  // A name no out-stream has: only the manager's warning.
  tqtest::LogCapture::clear();
  EXPECT_EQ(CACLStream::OnACLNotify(TQREPLACL_TABLE_VALID, "a", acl(), stream), 0u);
  EXPECT_TRUE(logged({"warning", "StreamMan couldn't find out stream a"}));
  EXPECT_FALSE(logged({"Couldn't set ACL to outstream"}));
  EXPECT_EQ(out.ACL(), nullptr);
  // Its own name: the out-stream keeps a copy and its ACL question is settled.
  for (uint32_t code : {TQREPLACL_TABLE_VALID, TQREPLACL_CHANGED}) {
    EXPECT_EQ(CACLStream::OnACLNotify(code, "A", acl(), stream), 0u);
    ASSERT_NE(out.ACL(), nullptr) << code;
    EXPECT_NE(out.ACL(), acl());
    EXPECT_EQ(out.Context().State(), BindState::ClosedHasACL);
  }
  int32_t granted = 0;
  ASSERT_EQ(TqACLCheckRight(out.ACL(), "N", "open", &granted), 0u);
  EXPECT_NE(granted, 0);
  tqtest::LogCapture::clear();
  EXPECT_EQ(CACLStream::OnACLNotify(7, "A", acl(), stream), 0u);
  EXPECT_TRUE(logged({" Unknown acl repl notif 7 "}));
}

TEST_F(ACLStreamTest, OpensAgainAfterTheReopenDelayOrAtOnceAfterAStop) {
  tqtest::ShiftedClock clock;
  ASSERT_EQ(load("reopen=5000\nACL=acl;;dbs\n"), 0u);
  CACLStream* stream = man_->ACLStream();
  ASSERT_NE(stream, nullptr);
  const std::string failed = "Couldn't start ACL replication";
  tqtest::LogCapture::clear();
  // The first start tries at once; without a router the open fails and waits for the delay.
  stream->Start(0);
  EXPECT_EQ(count(failed), 1u);
  stream->Start(0);
  clock.advance(std::chrono::milliseconds(4000));
  stream->Start(0);
  EXPECT_EQ(count(failed), 1u);
  clock.advance(std::chrono::milliseconds(1500));
  stream->Start(0);
  EXPECT_EQ(count(failed), 2u);
  EXPECT_TRUE(stream->MustOpen());
  // A lost router connection: the next start after the reconnection tries at once.
  stream->Stop();
  stream->Start(0);
  EXPECT_EQ(count(failed), 3u);
  // A table that is no longer usable is closed and opened again within the same rule.
  for (uint32_t code : {TQREPLACL_TABLE_INVALID, TQREPLACL_RESTART, TQREPLACL_ERROR}) {
    EXPECT_EQ(CACLStream::OnACLNotify(code, nullptr, nullptr, stream), 0u);
    EXPECT_TRUE(stream->MustOpen()) << code;
  }
  EXPECT_FALSE(logged({"Couldn't stop ACL replication"}));
  stream->Start(0);
  EXPECT_EQ(count(failed), 3u);
  clock.advance(std::chrono::milliseconds(5001));
  stream->Start(0);
  EXPECT_EQ(count(failed), 4u);
}

}  // namespace
}  // namespace nm_TqReplInter
