// The library frame: the start count, the answers before the start, the option setters, the
// token and the message entry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "repl/server/repl_server.h"
#include "repl/server/server_library.h"
#include "repl/server/testing/server_fixture.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"

namespace {

using nm_TqReplServer::CReplServer;

// Pairs a name with a call, so every handle-taking export can be driven with the same handle and
// reported by name.
struct Export {
  const char* name;
  std::function<TqErr(TqReplServerHandle)> call;
};

// Every export that takes a server handle, with its other arguments valid.
std::vector<Export> serverExports() {
  // These are static because the capture-less lambdas below must reach them, and because the
  // pointers passed must outlive this function.
  static int32_t options;
  static uint32_t size;
  static char buffer[8];
  return {
      {"GetOptions", [](TqReplServerHandle s) { return TqReplServerGetOptions(s, &options); }},
      {"SetOptions", [](TqReplServerHandle s) { return TqReplServerSetOptions(s, 1); }},
      {"SetLimits", [](TqReplServerHandle s) { return TqReplServerSetLimits(s, 1, 2); }},
      {"SetCompressionType", [](TqReplServerHandle s) { return TqReplServerSetCompressionType(s, 2); }},
      {"SetSnapshotSize", [](TqReplServerHandle s) { return TqReplServerSetSnapshotSize(s, 1, 5); }},
      {"SetSnapshotComposeTimeout",
       [](TqReplServerHandle s) { return TqReplServerSetSnapshotComposeTimeout(s, 60); }},
      {"SetLrpcqLinkBufferSize",
       [](TqReplServerHandle s) { return TqReplServerSetLrpcqLinkBufferSize(s, 64); }},
      {"SetToken", [](TqReplServerHandle s) { return TqReplServerSetToken(s, "t"); }},
      {"GetToken",
       [](TqReplServerHandle s) {
         // size is reset on every call because GetToken overwrites it with the needed length.
         size = sizeof buffer;
         return TqReplServerGetToken(s, buffer, &size);
       }},
      {"Unbind", [](TqReplServerHandle s) { return TqReplServerUnbind(s); }},
      {"ReconnectClients", [](TqReplServerHandle s) { return TqReplServerReconnectClients(s, 0); }},
      {"SetLifeNum", [](TqReplServerHandle s) { return TqReplServerSetLifeNum(s, 3); }},
      {"SetACL",
       [](TqReplServerHandle s) { return TqReplServerSetACL(s, reinterpret_cast<TqACL*>(&size)); }},
      {"SetACLFromTable",
       [](TqReplServerHandle s) {
         return TqReplServerSetACLFromTable(s, reinterpret_cast<TqDBConnection*>(&size),
                                            reinterpret_cast<TqDBTable*>(&size));
       }},
      {"SetACLFromTableISAM",
       [](TqReplServerHandle s) {
         return TqReplServerSetACLFromTableISAM(s, reinterpret_cast<TqTblTable*>(&size));
       }},
      {"SetACLFromTableISAM2",
       [](TqReplServerHandle s) {
         return TqReplServerSetACLFromTableISAM2(s, reinterpret_cast<TqTblTable*>(&size));
       }},
      {"SetFilter", [](TqReplServerHandle s) { return TqReplServerSetFilter(s, "rt", nullptr, 0); }},
      {"SetFilterFromTable",
       [](TqReplServerHandle s) { return TqReplServerSetFilterFromTable(s, nullptr, nullptr); }},
      {"SetFilterTable",
       [](TqReplServerHandle s) { return TqReplServerSetFilterTable(s, nullptr, nullptr); }},
      {"SetFilterFromTableISAM",
       [](TqReplServerHandle s) { return TqReplServerSetFilterFromTableISAM(s, nullptr); }},
      {"BindFromSectionWithDSInt",
       [](TqReplServerHandle s) {
         return TqReplServerBindFromSectionWithDSInt(s, 1, reinterpret_cast<ITqReplDS*>(&size),
                                                     "x", 0);
       }},
  };
}

TEST(ReplServerFrame, StartCountsAndAnswersBeforeTheStart) {
  // Runs in a fresh process so that the library's start count begins at zero, whatever other tests
  // have done.
  tqtest::runInFreshProcess([] {
    tqtest::LogCapture log;
    int object = 0;
    auto bogus = reinterpret_cast<TqReplServerHandle>(&object);  // never reached
    for (const Export& e : serverExports()) {
      // Null gives 2, while a non-null handle gives 24 with the start log. So every argument check
      // comes before the start check, and the handle itself is never touched.
      EXPECT_EQ(e.call(nullptr), 2u) << e.name;
      tqtest::LogCapture::clear();
      EXPECT_EQ(e.call(bogus), 24u) << e.name;
      EXPECT_TRUE(tqtest::LogCapture::has({"Need to call TqReplServerStartup() first"})) << e.name;
    }
    TqReplServerHandle out = nullptr;
    EXPECT_EQ(TqReplServerCreateHandle(nullptr), 2u);
    EXPECT_EQ(TqReplServerCreateHandle(&out), 24u);
    // FreeHandle accepts null as an argument, so the start check answers instead.
    EXPECT_EQ(TqReplServerFreeHandle(nullptr), 24u);  // the start comes first
    EXPECT_EQ(TqReplServerProcessMessage(nullptr), 0);
    EXPECT_EQ(TqReplServerCleanup(), 24u);
    TqReplServerLockInt();  // nothing to enter before the start
    TqReplServerUnlockInt();

    // Starts are counted: two startups need two cleanups, and the first cleanup leaves the library
    // started.
    EXPECT_EQ(TqReplServerStartup(), 0u);
    EXPECT_EQ(TqReplServerStartup(), 0u);
    EXPECT_EQ(TqReplServerFreeHandle(nullptr), 0u);
    EXPECT_EQ(TqReplServerCleanup(), 0u);
    EXPECT_EQ(TqReplServerCreateHandle(&out), 0u);  // still started
    EXPECT_EQ(TqReplServerFreeHandle(out), 0u);
    EXPECT_EQ(TqReplServerCleanup(), 0u);
    // A cleanup beyond the start count is refused just like one before any start.
    EXPECT_EQ(TqReplServerCleanup(), 24u);
    EXPECT_EQ(TqReplServerCreateHandle(&out), 24u);
  });
}

// The ini value is read only on a first start, meaning a start from a zero count.
TEST(ReplServerFrame, NewProtocolRefusalIsReadOnceAtTheFirstStart) {
  tqtest::runInFreshProcess([] {
    tqtest::TempDir dir("tqreplini");
    std::string path = dir.write("p.ini", "[options:tqrepl]\nfutuo_novus_tabula=1\n");
    ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
    EXPECT_TRUE(nm_TqReplServer::ReplServerLibrary::instance().refuseNewProtocol());
    // Written after the start, so only a later first start can see it.
    TqIniCustWriteInt(TQINI_PROCESS, "options:tqrepl", "futuo_novus_tabula", 2);
    ASSERT_EQ(TqReplServerStartup(), 0u);  // a second start reads nothing
    EXPECT_TRUE(nm_TqReplServer::ReplServerLibrary::instance().refuseNewProtocol());
    TqReplServerCleanup();
    TqReplServerCleanup();
    ASSERT_EQ(TqReplServerStartup(), 0u);  // a first start again: 2 accepts protocol 12
    EXPECT_FALSE(nm_TqReplServer::ReplServerLibrary::instance().refuseNewProtocol());
    TqReplServerCleanup();
    TqIniClose();
  });
}

class ReplServerOptions : public replservertest::ServerFixture {};

TEST_F(ReplServerOptions, SettersStoreWhatTheyAreGiven) {
  TqReplServerHandle s = newServer();
  auto* server = reinterpret_cast<CReplServer*>(s);
  // The defaults a new server object carries before any setter runs.
  EXPECT_EQ(server->limits.maxUnackedSize, 262144u);
  EXPECT_EQ(server->limits.maxMsgSize, 65536u);
  EXPECT_EQ(server->limits.compressionType, 1);
  EXPECT_EQ(server->limits.snapshotComposeTimeout, 1000u);

  struct {
    uint32_t ms;
    uint32_t stored;
  } timeouts[] = {{49, 1000}, {50, 50}, {0, 1000}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (auto t : timeouts) {
    EXPECT_EQ(TqReplServerSetSnapshotComposeTimeout(s, t.ms), 0u);
    EXPECT_EQ(server->limits.snapshotComposeTimeout, t.stored) << t.ms;
  }

  struct {
    uint32_t kb;
    TqErr result;
    uint32_t stored;
  } buffers[] = {{64, 0, 65536}, {0, 0, 0}, {4194303, 0, 4194303u * 1024}, {4194304, 2, 4194303u * 1024}};
  for (auto b : buffers) {
    EXPECT_EQ(TqReplServerSetLrpcqLinkBufferSize(s, b.kb), b.result) << b.kb;
    EXPECT_EQ(server->fastLinkBufferSize, b.stored) << b.kb;
  }

  EXPECT_EQ(TqReplServerSetSnapshotSize(s, 0x100, 77), 0u);  // only the low byte counts: off
  EXPECT_EQ(server->limits.snapshotLimitOn, 0u);
  // The limit stays 0 because turning the limit off skips its assignment.
  EXPECT_EQ(server->limits.snapshotLimit, 0);
  EXPECT_EQ(TqReplServerSetSnapshotSize(s, 1, 2048), 0u);
  EXPECT_EQ(server->limits.snapshotLimit, 2048);
  EXPECT_EQ(server->limits.snapshotServerName, "_SNAPSHOT");  // before any bind
  EXPECT_EQ(TqReplServerSetSnapshotSize(s, 0, 5), 0u);
  // Turning the limit off again keeps the 2048 stored earlier.
  EXPECT_EQ(server->limits.snapshotLimit, 2048);

  int32_t options = -1;
  // A null out pointer is refused before the lock is taken.
  EXPECT_EQ(TqReplServerGetOptions(s, nullptr), 2u);
  EXPECT_EQ(TqReplServerSetOptions(s, 3), 0u);
  EXPECT_EQ(TqReplServerGetOptions(s, &options), 0u);
  EXPECT_EQ(options, 3);
  EXPECT_EQ(TqReplServerSetLimits(s, 10, 20), 0u);
  EXPECT_EQ(server->limits.maxMsgSize, 10u);
  EXPECT_EQ(server->limits.maxUnackedSize, 20u);
}

TEST_F(ReplServerOptions, TokenCopiesWithItsNul) {
  TqReplServerHandle s = newServer();
  uint32_t size = 0;
  EXPECT_EQ(TqReplServerGetToken(s, nullptr, &size), 7u);  // empty token: 1 byte
  EXPECT_EQ(size, 1u);
  // A null size pointer is refused with 2, even with a null buffer.
  EXPECT_EQ(TqReplServerGetToken(s, nullptr, nullptr), 2u);
  EXPECT_EQ(TqReplServerSetToken(s, nullptr), 2u);
  EXPECT_EQ(TqReplServerSetToken(s, "abc"), 0u);
  EXPECT_TRUE(logged({"Server token: 'abc'"}));
  char buffer[8] = "zzzzzzz";
  size = 3;
  // A 3-byte buffer is too small for "abc" plus its NUL. The result is 7, size comes back as 4,
  // and the buffer keeps its old contents.
  EXPECT_EQ(TqReplServerGetToken(s, buffer, &size), 7u);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(buffer, "zzzzzzz");
  size = sizeof buffer;
  EXPECT_EQ(TqReplServerGetToken(s, buffer, &size), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(buffer, "abc");
}

// A message of the category and type with the fields given.
TqMessage* message(const char* category, uint32_t type, const char* from, bool channel) {
  // Each field is set only when asked for, so the cases can leave out the category, the sender or
  // the channel.
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&m), 0u);
  if (category) TqMsgSetFieldStr(m, "Tq_Category", category);
  TqMsgSetFieldUINT32(m, "Tq_Type", type);
  if (from) TqMsgSetFieldStr(m, "Tq_From", from);
  if (channel) TqMsgSetFieldUINT64(m, "Tq_Repl_Channel", 0x1234);
  return m;
}

// A wrong, missing or differently cased category gives 0. Every client-to-server row gives 1,
// including unknown channels and a missing channel field.
TEST_F(ReplServerOptions, ProcessMessageTakesOnlyClientRequests) {
  struct {
    const char* category;
    uint32_t type;
    const char* from;
    bool channel;
    int32_t result;
  } cases[] = {
      {"Tq_Replication_S2C", 0, "N.a", false, 0},
      {"tq_replication_c2s", 0, "N.a", false, 0},  // compared case-sensitively
      {nullptr, 0, "N.a", false, 0},
      {"Other", 9, nullptr, true, 0},
      {"Tq_Replication_C2S", 9, nullptr, true, 1},   // no such channel: dropped
      {"Tq_Replication_C2S", 9, nullptr, false, 1},  // no channel field
      {"Tq_Replication_C2S", 0, "N.client", false, 1},
  };
  for (auto c : cases) {
    TqMessage* m = message(c.category, c.type, c.from, c.channel);
    EXPECT_EQ(TqReplServerProcessMessage(m), c.result) << (c.category ? c.category : "none");
    TqMsgFreeMessage(m);  // the caller's in every case
  }
  // Only the OPEN row with a sender reaches ReplChannel::Open and logs it.
  EXPECT_TRUE(logged({"<-OPEN;from N.client"}));
  // A null message only runs the timer pass and answers 0.
  EXPECT_EQ(TqReplServerProcessMessage(nullptr), 0);
}

}  // namespace
