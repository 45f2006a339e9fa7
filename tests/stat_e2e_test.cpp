// Statistics queries and schema repository requests, end to end on loopback: MQ clients of
// this process talk through TestRouterPeer (testing/test_router_peer.h), one asking and
// one answering.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "TqSys.h"
#include "core/mq/scheme_url.h"
#include "testing/scope_guard.h"
#include "testing/temp_dir.h"
#include "testing/test_router_peer.h"

namespace {

using tqtest::TestRouterPeer;

// Milliseconds; the same value bounds connecting, the peer's wait for a client, each synchronous
// send and the wait for the asynchronous completion.
constexpr uint32_t kWait = 20000;  // generous: never a speed assertion

std::string text(TqMessage* m, const char* name) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqMsgGetBinaryField(m, name, &data, &size) != 0 || !data || size == 0) return "<none>";
  return std::string(static_cast<const char*>(data), size - 1);
}

// Serves one connection on its own thread: each received message goes to the handler (which
// may reply on the connection); statistics requests never reach it.
class Server {
 public:
  // The thread starts in the initializer list, so it relies on conn_, handler_, stop_ and
  // received_ being built before it; thread_ must stay the last member declared.
  Server(TQMQ_CONN_HANDLE conn, std::function<void(TQMQ_CONN_HANDLE, TqMessage*)> handler)
      : conn_(conn), handler_(std::move(handler)), thread_([this] { Run(); }) {}
  // Run notices stop_ within one 50 ms poll, so the join waits at most about that long plus a
  // handler call in progress.
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  int received() const { return received_.load(); }

 private:
  // Each message is freed right after the handler returns, so a handler must not keep the pointer.
  // Polling with a short time-out is what lets the stop flag be seen.
  void Run() {
    while (!stop_) {
      TqMessage* m = nullptr;
      if (TqMQGetMsg(conn_, &m, 50) == 0 && m) {
        ++received_;
        handler_(conn_, m);
        TqMsgFreeMessage(m);
      }
    }
  }
  TQMQ_CONN_HANDLE conn_;
  std::function<void(TQMQ_CONN_HANDLE, TqMessage*)> handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// MQ startup and cleanup bracket every test; peer_ is the router end all clients connect to.
class StatE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqMQStartup(), 0u); }
  void TearDown() override { TqMQCleanup(); }

  // EXPECT rather than ASSERT, so a failed connect is reported and the handle is still returned.
  // Waiting on the peer makes sure the application is registered before anyone addresses it.
  TQMQ_CONN_HANDLE Connect(const char* app) {
    TQMQ_CONN_HANDLE h = 0;
    EXPECT_EQ(TqMQCreateConnection(&h), 0u);
    EXPECT_EQ(TqMQConnect(h, app, peer_.port(), kWait, "127.0.0.1", nullptr, nullptr), 0u);
    EXPECT_TRUE(peer_.WaitClient(app, kWait));
    return h;
  }

  TestRouterPeer peer_;
};

TEST_F(StatE2E, QueryIsAnsweredInsideTheReceivingProgram) {
  // Only its address matters: it is the owner pointer, which the reply prints in hexadecimal.
  static int owner;
  StatModule* module = nullptr;
  uint32_t counter = 1234;
  ASSERT_EQ(TqMQStatRegisterModule(&owner, "E2EModule", &module), 0u);
  // The registry is the process's and points at counter: unregister however the test ends.
  tqtest::ScopeExit unregister([&module] { TqMQStatUnregisterModule(module); });
  // The statistic points at the local counter, so the reply shows its value at query time, 1234.
  ASSERT_EQ(TqMQStatAnnounceStatisticForUserData(module, "Counter", TQSTAT_TYPE_UINT32, &counter,
                                                 0, 0, nullptr),
            0u);

  TQMQ_CONN_HANDLE tool = Connect("tool");
  TQMQ_CONN_HANDLE stats = Connect("stats");
  // The empty handler only keeps the stats connection receiving; the query is answered in the
  // library during that receive and is never counted.
  Server server(stats, [](TQMQ_CONN_HANDLE, TqMessage*) {});

  TqMessage* request = nullptr;
  ASSERT_EQ(TqMsgCreateMessage(&request), 0u);
  TqMsgSetFieldStr(request, "Tq_To", (peer_.nodeName() + ".stats").c_str());
  TqMsgSetFieldStr(request, "Tq_Category", "Tq_MQ_STAT");
  const char query[] = "GET STATS E2EModule Counter";
  // sizeof takes the terminating NUL too, so the body is sent as a NUL-terminated string.
  TqMsgSetBody(request, query, sizeof query);
  TqMessage* reply = nullptr;
  ASSERT_EQ(TqMQSendMsg(tool, request, &reply, kWait), 0u);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(text(reply, "Tq_Category"), "Tq_MQ_STAT");
  // Example: an owner at 0x7ffd1234 becomes "0x000000007FFD1234", 18 characters plus NUL, well
  // inside 32.
  char owner16[32];
  std::snprintf(owner16, sizeof owner16, "0x%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&owner)));
  const void* body = nullptr;
  size_t size = 0;
  ASSERT_EQ(TqMsgGetBody(reply, &body, &size), 0u);
  // One header line and one row: the owner in hexadecimal, the module handle in decimal, statistic
  // index 0, the type code 5 the reply gives for the announced statistic, then the value, with a
  // NUL byte closing the body.
  EXPECT_EQ(std::string(static_cast<const char*>(body), size),
            std::string("<ModuleName>; <pModule>; <ModuleIndex>; <StatName>; <StatIdx>; "
                        "<StatType>; <StatVal>\nE2EModule; ") +
                owner16 + "; " + std::to_string(reinterpret_cast<uintptr_t>(module)) +
                "; Counter; 0; 5; 1234\n" + std::string(1, '\0'));
  EXPECT_EQ(server.received(), 0);  // the query never reached the application
  TqMsgFreeMessage(reply);
  TqMsgFreeMessage(request);
}

// ----------------------------------------------------------------------- schema repository

std::string schemeBlock() {
  tqtest::TempDir tmp("tqstate2e");
  std::string ini = tmp.file("s.ini");
  // Scheme "Deals": one table T with fields id and name and a unique index on id.
  std::ofstream(ini) << "[dbscheme:Deals]\ntable=T\n[table:Deals:T]\nfield=id,u4\n"
                        "field=name,c20\nindex=IX,unique,id\n";
  TqDBScheme* scheme = nullptr;
  EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "Deals"), 0u);
  size_t size = 0;
  // First call with a null buffer only reports the needed size; the second fills a buffer of
  // exactly that size.
  TqSchemeSaveSchemeToBlock(scheme, nullptr, &size);
  std::string block(size, '\0');
  EXPECT_EQ(TqSchemeSaveSchemeToBlock(scheme, block.data(), &size), 0u);
  TqSchemeFreeScheme(scheme);
  return block;
}

// The repository service: answers "_SchemaRepository_" requests for "Deals" with the block.
void serveRepository(TQMQ_CONN_HANDLE conn, TqMessage* request, const std::string& block) {
  // Requests of any other category get no reply at all.
  if (text(request, "Tq_Category") != "_SchemaRepository_") return;
  TqMessage* reply = nullptr;
  TqMsgCreateMessage(&reply);
  TqMsgSetFieldStr(reply, "Tq_Category", "_SchemaRepository_");
  TqMsgSetFieldUINT32(reply, "Tq_Type", 10);
  // Only "Deals" is known: others get error_code 1 and no schema_data.
  bool known = text(request, "schema_name") == "Deals";
  TqMsgSetFieldUINT32(reply, "error_code", known ? 0 : 1);
  if (known) TqMsgSetField(reply, "schema_data", block.data(), block.size());
  EXPECT_EQ(TqMQPostReplyMsg(conn, request, reply), 0u);
  TqMsgFreeMessage(reply);
}

// The peer resolves no service; the test names the repository's address itself.
TqErr resolveToRepo(TQMQ_CONN_HANDLE, const char*, char* address, size_t* size) {
  const char a[] = "TESTNODE.repo";
  // sizeof a counts the NUL; a too small buffer is left untouched and *size keeps its value.
  if (*size < sizeof a) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(address, a, sizeof a);
  *size = sizeof a;
  return 0;
}

struct Completion {
  std::atomic<int> calls{0};
  TqErr result = 0;
  TqDBScheme* scheme = nullptr;
};

// calls is raised last, so a reader that sees it at 1 also sees result and scheme.
void completed(TqErr result, TqDBScheme* scheme, void* user) {
  auto* c = static_cast<Completion*>(user);
  c->result = result;
  c->scheme = scheme;
  ++c->calls;
}

TEST_F(StatE2E, SchemaRepositoryOverTheMessageQueue) {
  TQMQ_CONN_HANDLE client = Connect("client");
  // Without a resolvable service: the router's answer, synchronously and to the callback.
  TqDBScheme* scheme = nullptr;
  EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|MQ|schemes|Deals", client, kWait, 0),
            0x6015u);
  Completion unresolved;
  // The call returns 0 yet has already run the callback once with the failure, as the check right
  // after shows.
  EXPECT_EQ(TqSchemeCreateSchemeFromUrlAsync("|MQ|schemes|Deals", client, kWait, 0, completed,
                                             &unresolved),
            0u);
  EXPECT_EQ(unresolved.calls.load(), 1);
  EXPECT_EQ(unresolved.result, 0x6015u);

  // The returned hook is the one in force before, kept so the scope guard can reinstate it.
  NS_TqSys::SchemaRepositoryMq previous = NS_TqSys::setSchemaRepositoryMq(
      NS_TqSys::SchemaRepositoryMq{resolveToRepo, TqMQSendMsg, TqMQAsyncSendMsg});
  // The hook is the process's: put the old one back however the test ends.
  tqtest::ScopeExit restore([previous] { NS_TqSys::setSchemaRepositoryMq(previous); });
  // Nobody answers for the address: the queue's failure notice reads as a time-out.
  EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|MQ|schemes|Deals", client, kWait, 0),
            TQERR_MQ_TIMEOUT);

  // Until the repo program connects, "TESTNODE.repo" has no client, which gave the time-out above.
  std::string block = schemeBlock();
  TQMQ_CONN_HANDLE repo = Connect("repo");
  Server server(repo, [&block](TQMQ_CONN_HANDLE conn, TqMessage* request) {
    serveRepository(conn, request, block);
  });

  // The lower-case "|mq|" prefix is accepted too.
  ASSERT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|mq|schemes|Deals", client, kWait, 0), 0u);
  ASSERT_NE(scheme, nullptr);
  TqDBTableScheme* table = nullptr;
  EXPECT_EQ(TqSchemeGetItemByName(scheme, "T", &table, TQSCHEME_ITEMS_TABLES), 0u);
  TqSchemeFreeTableScheme(table);
  TqSchemeFreeScheme(scheme);
  // The repository's error_code 1 surfaces as an empty-scheme error.
  EXPECT_EQ(TqSchemeCreateSchemeFromUrl(&scheme, "|MQ|schemes|Other", client, kWait, 0),
            TQERR_DB_EMPTY_SCHEME);

  // The asynchronous form completes inside a later receive call on the connection.
  Completion done;
  ASSERT_EQ(TqSchemeCreateSchemeFromUrlAsync("|MQ|schemes|Deals", client, kWait, 0, completed,
                                             &done),
            0u);
  // Completion happens only inside receive calls, so the client is pumped until the callback runs
  // or time runs out; any message received is freed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (done.calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    TqMessage* m = nullptr;
    TqMQGetMsg(client, &m, 50);
    TqMsgFreeMessage(m);
  }
  ASSERT_EQ(done.calls.load(), 1);
  EXPECT_EQ(done.result, 0u);
  EXPECT_NE(done.scheme, nullptr);
  // The scheme handed to the callback belongs to the test now.
  TqSchemeFreeScheme(done.scheme);
}

}  // namespace
