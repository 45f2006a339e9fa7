// A published stream end to end on a two-node tree: the replication server in this process on
// the root R, a client datastream of the replication client on C below it. Protocol 12 (DATA
// through the fast link and both routers' replica modules) and protocol 10 (MQ messages): the
// snapshot and the online changes give the client the table as it is; a life-number change
// sends RECONNECT; the unbind closes the client's stream with REPL:SERVER_SHUTDOWN.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "common/wire/testing/fast_link_record_builder.h"
#include "testing/child_process.h"
#include "testing/fresh_process.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 60s;  // generous: never a speed assertion

const char* kSchemeIni =
    "[dbscheme:rs]\ntable=rt\n[table:rs:rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
    "field=act,i8,rt.act\nfield=val,c20,rt.val\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n";

// What the client's callback storage saw: the rows by id (their val) and the notifications.
struct Seen {
  std::map<int64_t, std::string> rows;
  std::vector<std::pair<uint32_t, uint32_t>> notes;  // code, reason
  bool has(uint32_t code, uint32_t reason) const {
    for (auto& n : notes)
      if (n.first == code && n.second == reason) return true;
    return false;
  }
};

TqErr callback(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
  auto* seen = static_cast<Seen*>(user);
  if (msg) {
    uint32_t code = 0, reason = 0;
    TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
    const void* body = nullptr;
    size_t size = 0;
    if (TqMsgGetBody(msg, &body, &size) == 0 && body && size == 4) std::memcpy(&reason, body, 4);
    seen->notes.emplace_back(code, reason);
  } else if (record) {
    int64_t id = 0, act = 0;
    char val[32] = "";
    size_t size = sizeof val;
    TqRecordGetFieldByIndexINT64(record, 0, &id);
    TqRecordGetFieldByIndexINT64(record, 2, &act);
    TqRecordGetFieldByIndex(record, 3, val, &size);
    if (act != 0) seen->rows.erase(id);
    else seen->rows[id] = val;
  }
  return 0;
}

// The publisher program's SQLite file: table rt with the row (1, 0, 0, 'one').
void writePublisherFile(const std::string& schemeIni, const std::string& file) {
  TqDBScheme* scheme = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, schemeIni.c_str(), "rs"), 0u);
  TqDBConnection* db = nullptr;
  std::string text = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + file;
  ASSERT_EQ(TqDBOpenConnection(scheme, text.c_str(), &db), 0u);
  EXPECT_EQ(TqDBExecute(db, "CREATE TABLE rt (id bigint, rev bigint, act bigint, val varchar(20))"), 0u);
  EXPECT_EQ(TqDBExecute(db, "INSERT INTO rt VALUES (1,0,0,'one')"), 0u);
  TqDBCloseConnection(db);
  TqSchemeFreeScheme(scheme);
}

// A subscribing program's loop on its connection, until the check holds or the limit passes.
bool runClient(TQMQ_CONN_HANDLE client, const std::function<bool()>& done,
               std::chrono::milliseconds limit = kLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    TqMessage* msg = nullptr;
    if (TqMQGetMsg(client, &msg, 10) == 0) {
      TqReplProcessMessage(client, msg);
      TqMsgFreeMessage(msg);
    }
    TqReplProcessMessage(client, nullptr);
  }
  return done();
}

void publishAndSubscribe(uint32_t expectedVersion) {
  tqtest::TempDir dir("replch2e");
  RouterTree tree(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir.path());
  tree.addRoot("R");
  tree.addServer("C", "R");
  RouterTree::Node& r = tree.node("R");
  RouterTree::Node& c = tree.node("C");
  ASSERT_TRUE(tree.start(r));
  ASSERT_TRUE(RouterTree::waitForLog(r, "Nodename '" + r.name + "' set", kLimit)) << r.log();
  ASSERT_TRUE(tree.startAuthServer());
  ASSERT_TRUE(tree.start(c));
  ASSERT_TRUE(RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", kLimit));
  ASSERT_TRUE(RouterTree::waitForLog(c, "lrpcq server 'TqRepl_FastLink_" + c.name + "'", kLimit));
  ASSERT_EQ(TqReplServerStartup(), 0u);
  ASSERT_EQ(TqReplStartup(), 0u);

  auto connect = [&](RouterTree::Node& node, const char* app) {
    TQMQ_CONN_HANDLE conn = 0;
    EXPECT_EQ(TqMQCreateConnection(&conn), 0u);
    int fatal = 0;
    TqErr rc = 1;
    auto end = std::chrono::steady_clock::now() + kLimit;
    while ((rc = TqMQConnectEx(conn, node.tcp(app).c_str(), 5000, &fatal)) != 0 &&
           std::chrono::steady_clock::now() < end) {
      TqMQDisconnect(conn);
    }
    EXPECT_EQ(rc, 0u) << app;
    return conn;
  };
  TQMQ_CONN_HANDLE publisher = connect(r, "Pub");
  TQMQ_CONN_HANDLE client = connect(c, "Sub");

  TqDBScheme* scheme = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, dir.write("s.ini", kSchemeIni).c_str(), "rs"), 0u);
  std::string text = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;") + dir.write("db.ini", "") + ";" +
                     dir.file("r.db");
  TqDBConnection* db = nullptr;
  ASSERT_EQ(TqDBOpenConnection(scheme, text.c_str(), &db), 0u);
  ASSERT_EQ(TqDBExecute(db, "CREATE TABLE rt (id bigint, rev bigint, act bigint, val varchar(20))"), 0u);
  ASSERT_EQ(TqDBExecute(db, "INSERT INTO rt VALUES (1,0,0,'one'),(2,1,0,'two'),(3,2,3,'gone')"), 0u);
  TqReplServerHandle server = nullptr;
  ASSERT_EQ(TqReplServerCreateHandle(&server), 0u);
  ASSERT_EQ(TqReplServerBind(server, "E2EChan", publisher, db, nullptr), 0u) << r.log();

  // Both programs' loops, until the check holds.
  auto run = [&](const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      TqMessage* msg = nullptr;
      if (TqMQGetMsg(publisher, &msg, 5) == 0 && msg) {
        TqReplServerProcessMessage(msg);
        TqMsgFreeMessage(msg);
      }
      TqReplServerProcessMessage(nullptr);
      msg = nullptr;
      if (TqMQGetMsg(client, &msg, 5) == 0) {
        TqReplProcessMessage(client, msg);
        TqMsgFreeMessage(msg);
      }
      TqReplProcessMessage(client, nullptr);
    }
    return done();
  };

  // The stream's service reaches C from R.
  auto resolves = [&] {
    char address[257] = "";
    size_t size = sizeof address;
    return TqMQServiceResolve(client, "E2EChan", address, &size, nullptr, 0) == 0;
  };
  ASSERT_TRUE(run(resolves)) << c.log();
  TqReplStream* stream = nullptr;
  ASSERT_EQ(TqReplCreateDatastream(&stream), 0u);
  Seen seen;
  ASSERT_EQ(TqReplOpenDatastream(stream, client, "E2EChan", TQREPL_OPEN_ONLINE, &callback, &seen,
                                 nullptr, nullptr, 0),
            0u);
  auto state = [&] {
    int32_t s = -1;
    TqReplGetDatastreamState(stream, &s);
    return s;
  };
  ASSERT_TRUE(run([&] { return state() == TQREPL_STATE_ONLINE || state() == TQREPL_STATE_ERROR; }))
      << state() << r.log() << c.log();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  EXPECT_EQ(seen.rows, (std::map<int64_t, std::string>{{1, "one"}, {2, "two"}}));
  if (expectedVersion == 12) {
    EXPECT_TRUE(RouterTree::waitForLog(r, "channelName 'Pub'", kLimit)) << r.log();
  }

  // Online: a new row, a change and a deletion through the server library's writers.
  TqDBTable* table = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(db, "rt", &table), 0u);
  TqDBRecord* record = nullptr;
  ASSERT_EQ(TqDBNewRecord(table, &record), 0u);
  int64_t zero = 0;
  for (uint32_t i = 0; i < 3; ++i) TqDBSetFieldByIndex(record, i, &zero, 8);
  TqDBSetFieldByIndex(record, 3, "four", 5);
  ASSERT_EQ(TqReplServerInsertRecord(db, record), 0u);
  TqDBFreeRecord(record);
  TqDBCloseTable(table);
  TqDBTableScheme* rt = nullptr;
  ASSERT_EQ(TqSchemeGetTableByName(scheme, "rt", &rt), 0u);
  ASSERT_EQ(TqReplServerDeleteRecord(db, rt, 1), 0u);
  TqSchemeFreeTableScheme(rt);
  ASSERT_TRUE(run([&] { return seen.rows.count(4) && !seen.rows.count(1); })) << r.log();
  EXPECT_EQ(seen.rows, (std::map<int64_t, std::string>{{2, "two"}, {4, "four"}}));

  // A new life number reconnects the client; the unbind closes it.
  ASSERT_EQ(TqReplServerSetLifeNum(server, 7), 0u);
  ASSERT_TRUE(run([&] { return seen.has(TQREPL_CLIENT_NOTIF_CLOSED, TQERR_REPL_RECONNECT); }))
      << r.log();
  TqReplCloseDatastream(stream);
  seen.notes.clear();
  ASSERT_EQ(TqReplOpenDatastream(stream, client, "E2EChan", TQREPL_OPEN_ONLINE, &callback, &seen,
                                 nullptr, nullptr, 0),
            0u);
  ASSERT_TRUE(run([&] { return state() == TQREPL_STATE_ONLINE; })) << state();
  ASSERT_EQ(TqReplServerUnbind(server), 0u);
  EXPECT_TRUE(run([&] { return seen.has(TQREPL_CLIENT_NOTIF_CLOSED, TQERR_REPL_SERVER_SHUTDOWN); }))
      << r.log();

  TqReplFreeDatastream(stream);
  TqReplServerFreeHandle(server);
  TqDBCloseConnection(db);
  TqSchemeFreeScheme(scheme);
  TqMQFreeConnection(client);
  TqMQFreeConnection(publisher);
  TqReplCleanup();
  TqReplServerCleanup();
  tree.stopAll();
}

TEST(ReplChannelsThroughRouters, FastLink) {
  ASSERT_EQ(TqMQStartup(), 0u);
  publishAndSubscribe(12);
  TqMQCleanup();
}

// The client's version is read once per process from its INI: protocol 10 in a fresh one.
TEST(ReplChannelsThroughRouters, MqMessages) {
  tqtest::runInFreshProcess([] {
    tqtest::TempDir dir("replch10");
    ASSERT_EQ(TqIniOpen(dir.write("p.ini", "[options:tqrepl]\nnew_protocol=0\n").c_str()), 0u);
    ASSERT_EQ(TqMQStartup(), 0u);
    publishAndSubscribe(10);
    TqMQCleanup();
    TqIniClose();
  });
}

// The publisher program of testing/: its stream from a SQLite file, a change on request, and
// the stream withdrawn when it is stopped.
TEST(ReplChannelsThroughRouters, PublisherProgram) {
  ASSERT_EQ(TqMQStartup(), 0u);
  tqtest::TempDir dir("replpub");
  RouterTree tree(ROUTER_PROGRAM, "", dir.path());
  RouterTree::Node& r = tree.addRoot("P");
  ASSERT_TRUE(tree.start(r));
  ASSERT_TRUE(RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", kLimit));
  std::string schemeIni = dir.write("s.ini", kSchemeIni);
  ASSERT_NO_FATAL_FAILURE(writePublisherFile(schemeIni, dir.file("p.db")));
  tqtest::ChildProcess publisher;
  ASSERT_TRUE(publisher.start(REPL_PUBLISHER, {r.tcp("Pub"), "PubStream", dir.file("p.db"), schemeIni, "rs"},
                              dir.file("publisher.out")));
  ASSERT_TRUE(tqtest::waitUntil([&] { return publisher.output().find("bound PubStream") != std::string::npos; },
                                kLimit))
      << publisher.output() << r.log();

  ASSERT_EQ(TqReplStartup(), 0u);
  TQMQ_CONN_HANDLE client = 0;
  ASSERT_EQ(TqMQCreateConnection(&client), 0u);
  int fatal = 0;
  ASSERT_EQ(TqMQConnectEx(client, r.tcp("Sub").c_str(), 5000, &fatal), 0u);
  TqReplStream* stream = nullptr;
  ASSERT_EQ(TqReplCreateDatastream(&stream), 0u);
  Seen seen;
  ASSERT_EQ(TqReplOpenDatastream(stream, client, "PubStream", TQREPL_OPEN_ONLINE, &callback, &seen,
                                 nullptr, nullptr, 0),
            0u);
  auto run = [&](const std::function<bool()>& done) { return runClient(client, done); };
  ASSERT_TRUE(run([&] { return seen.rows.count(1) != 0; })) << publisher.output();

  TqMessage* command = nullptr;
  ASSERT_EQ(TqMsgCreateMessage(&command), 0u);
  TqMsgSetFieldStr(command, "Tq_Category", "TqTestReplPublisher");
  TqMsgSetFieldStr(command, "Tq_To", (r.name + ".Pub").c_str());
  TqMsgSetBodyStr(command, "INSERT INTO rt VALUES (2,1,0,'two')");
  TqMessage* reply = nullptr;
  ASSERT_EQ(TqMQSendMsg(client, command, &reply, 30000), 0u);
  TqMsgFreeMessage(command);
  uint32_t result = 1;
  size_t size = sizeof result;
  EXPECT_EQ(TqMsgCopyBody(reply, &result, &size), 0u);
  EXPECT_EQ(result, 0u);
  TqMsgFreeMessage(reply);
  ASSERT_TRUE(run([&] { return seen.rows.count(2) != 0; }));
  EXPECT_EQ(seen.rows, (std::map<int64_t, std::string>{{1, "one"}, {2, "two"}}));

  publisher.signal(SIGTERM);
  EXPECT_TRUE(run([&] { return seen.has(TQREPL_CLIENT_NOTIF_CLOSED, TQERR_REPL_SERVER_SHUTDOWN); }));
  EXPECT_EQ(publisher.wait(kLimit), 0);
  TqReplFreeDatastream(stream);
  TqMQFreeConnection(client);
  TqReplCleanup();
  tree.stopAll();
  TqMQCleanup();
}

// The publisher program of testing/ on one router with a subscribing datastream in this
// process: the pieces the fast-link cases below share.
class PublisherOnRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TqMQStartup(), 0u);
    ASSERT_EQ(TqReplStartup(), 0u);
    schemeIni_ = dir_.write("s.ini", kSchemeIni);
    ASSERT_NO_FATAL_FAILURE(writePublisherFile(schemeIni_, dir_.file("p.db")));
  }
  void TearDown() override {
    if (stream_) TqReplFreeDatastream(stream_);
    if (client_) TqMQFreeConnection(client_);
    if (publisher_.running()) {
      publisher_.signal(SIGTERM);
      publisher_.wait(kLimit);
    }
    tree_.stopAll();
    TqReplCleanup();
    TqMQCleanup();
  }
  RouterTree::Node& startRouter() {
    RouterTree::Node& r = tree_.addRoot("P");
    EXPECT_TRUE(tree_.start(r));
    EXPECT_TRUE(RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", kLimit));
    return r;
  }
  // Starts the publisher program as "Pub" with that connection string; true once it is bound.
  bool startPublisher(const std::string& connection) {
    publisher_.start(REPL_PUBLISHER, {connection, "PubStream", dir_.file("p.db"), schemeIni_, "rs"},
                     dir_.file("publisher.out"));
    return tqtest::waitUntil(
        [&] { return publisher_.output().find("bound PubStream") != std::string::npos; }, kLimit);
  }
  void openStream() {
    ASSERT_EQ(TqReplOpenDatastream(stream_, client_, "PubStream", TQREPL_OPEN_ONLINE, &callback,
                                   &seen_, nullptr, nullptr, 0),
              0u);
  }
  void subscribe(RouterTree::Node& r) {
    ASSERT_EQ(TqMQCreateConnection(&client_), 0u);
    int fatal = 0;
    ASSERT_EQ(TqMQConnectEx(client_, r.tcp("Sub").c_str(), 5000, &fatal), 0u);
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
    openStream();
  }
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    return runClient(client_, done, limit);
  }
  int32_t state() {
    int32_t s = -1;
    TqReplGetDatastreamState(stream_, &s);
    return s;
  }
  // Runs one SQL statement in the publisher, which then posts the changed rows.
  TqErr change(const RouterTree::Node& r, const char* sql) {
    TqMessage* command = nullptr;
    TqMsgCreateMessage(&command);
    TqMsgSetFieldStr(command, "Tq_Category", "TqTestReplPublisher");
    TqMsgSetFieldStr(command, "Tq_To", (r.name + ".Pub").c_str());
    TqMsgSetBodyStr(command, sql);
    TqMessage* reply = nullptr;
    TqErr e = TqMQSendMsg(client_, command, &reply, 30000);
    TqMsgFreeMessage(command);
    uint32_t result = 1;
    size_t size = sizeof result;
    if (e == 0) e = TqMsgCopyBody(reply, &result, &size);
    if (reply) TqMsgFreeMessage(reply);
    return e ? e : result;
  }

  tqtest::TempDir dir_{"replfl"};
  RouterTree tree_{ROUTER_PROGRAM, "", dir_.path()};
  std::string schemeIni_;
  tqtest::ChildProcess publisher_;
  TQMQ_CONN_HANDLE client_ = 0;
  TqReplStream* stream_ = nullptr;
  Seen seen_;
};

// Another program of the machine greets the router's fast link as the logged-in publisher: the
// router refuses it, naming the claimed program, and the publisher's own fast link goes on
// carrying the stream. The publisher reaches its router over TCP, or over the local queue.
class ForgedGreeting : public PublisherOnRouter, public ::testing::WithParamInterface<bool> {};

TEST_P(ForgedGreeting, IsRefusedAndThePublishersOwnLinkGoesOn) {
  RouterTree::Node& r = startRouter();
  ASSERT_TRUE(startPublisher(GetParam() ? r.local("Pub") : r.tcp("Pub")))
      << publisher_.output() << r.log();
  subscribe(r);
  ASSERT_TRUE(run([&] { return seen_.rows.count(1) != 0; })) << r.log();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);

  LrpcqChannel* forged = nullptr;
  ASSERT_EQ(TqLRPCQCreate(&forged), 0u);
  ASSERT_EQ(TqLRPCQConnect(forged, ("TqRepl_FastLink_" + r.name).c_str(), 5000), 0u);
  const uint8_t version[4] = {12, 0, 0, 0};
  std::string record = replicatest::Rec().to(r.name + ".Sub").u32(2, 15).end().bytes;
  EXPECT_EQ(TqLRPCQWrite(forged, "Pub", 4, 5000), 0u);
  EXPECT_EQ(TqLRPCQWrite(forged, version, sizeof version, 5000), 0u);
  TqLRPCQWrite(forged, record.data(), static_cast<uint32_t>(record.size()), 5000);
  std::string refusal = "Fast link refused: process " + std::to_string(getpid()) +
                        " does not hold the link of 'Pub'";
  EXPECT_TRUE(RouterTree::waitForLog(r, refusal, kLimit)) << r.log();
  EXPECT_TRUE(tqtest::waitUntil(
      [&] {
        const void* data = nullptr;
        uint32_t size = 0;
        return TqLRPCQRead(forged, &data, &size, 50) == TQERR_LRPCQ_CLOSED;
      },
      kLimit));
  TqLRPCQFree(forged);

  ASSERT_EQ(change(r, "INSERT INTO rt VALUES (2,1,0,'two')"), 0u);
  ASSERT_TRUE(run([&] { return seen_.rows.count(2) != 0; })) << r.log();
  EXPECT_EQ(state(), TQREPL_STATE_ONLINE);
}

INSTANTIATE_TEST_SUITE_P(Transports, ForgedGreeting, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LocalQueue" : "Tcp";
                         });

// A publisher killed and started again at once knows none of its old channels: its subscriber's
// next PING is answered with CLOSE, the program opens the stream again and is current at once,
// instead of staying "online" with a stale table until its silence time-out. Over the local
// queue, the router lets the restarted publisher log in under its name at once: the process
// that held the name is gone.
class RestartedPublisher : public PublisherOnRouter, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartedPublisher, ItsSubscriberOpensAgain) {
  RouterTree::Node& r = startRouter();
  const std::string connection = GetParam() ? r.local("Pub") : r.tcp("Pub");
  ASSERT_TRUE(startPublisher(connection)) << publisher_.output() << r.log();
  subscribe(r);
  ASSERT_TRUE(run([&] { return state() == TQREPL_STATE_ONLINE && seen_.rows.count(1); })) << r.log();

  publisher_.signal(SIGKILL);
  publisher_.wait(kLimit);
  ASSERT_TRUE(startPublisher(connection)) << publisher_.output() << r.faults();
  ASSERT_EQ(change(r, "INSERT INTO rt VALUES (2,1,0,'two')"), 0u);

  // The subscriber's next PING, one ping period (60 s, in the client library's own clock) after
  // its last message, is answered; without the answer the stream would stay "online" until its
  // silence time-out of 300 s.
  ASSERT_TRUE(run(
      [&] { return seen_.has(TQREPL_CLIENT_NOTIF_CLOSED, TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT); },
      kLimit + 60s))
      << state() << publisher_.output();
  TqReplCloseDatastream(stream_);
  openStream();
  ASSERT_TRUE(run([&] { return state() == TQREPL_STATE_ONLINE && seen_.rows.count(2); }))
      << state();
  EXPECT_EQ(seen_.rows, (std::map<int64_t, std::string>{{1, "one"}, {2, "two"}}));
}

INSTANTIATE_TEST_SUITE_P(Transports, RestartedPublisher, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LocalQueue" : "Tcp";
                         });

// A second router with the first one's node name cannot serve that node's fast link: it ends
// its start with exit code 13 and says which node and object; once the first router is killed,
// its leftover is taken over and the second starts.
TEST(ReplFastLinkServer, SecondRouterWithTheSameNodeNameStops) {
  tqtest::TempDir dir1("replfl1"), dir2("replfl2");
  RouterTree first(ROUTER_PROGRAM, "", dir1.path());
  RouterTree second(ROUTER_PROGRAM, "", dir2.path());
  RouterTree::Node& a = first.addRoot("Twin");
  RouterTree::Node& b = second.addRoot("Twin");
  ASSERT_EQ(a.name, b.name);
  ASSERT_TRUE(first.start(a));
  ASSERT_TRUE(RouterTree::waitForLog(a, "lrpcq server 'TqRepl_FastLink_" + a.name + "'", kLimit));

  ASSERT_TRUE(second.start(b));
  EXPECT_EQ(b.process.wait(kLimit), 13) << b.log();
  std::string line = "Fast-link server 'TqRepl_FastLink_" + b.name + "' of node '" + b.name +
                     "' is held by another running router";
  EXPECT_NE(b.process.output().find(line), std::string::npos) << b.process.output();
  EXPECT_NE(b.log().find(line), std::string::npos) << b.log();
  EXPECT_TRUE(a.process.running());

  a.process.signal(SIGKILL);
  a.process.wait(kLimit);
  ASSERT_TRUE(second.start(b));
  EXPECT_TRUE(RouterTree::waitForLog(b, "lrpcq server 'TqRepl_FastLink_" + b.name + "' started", kLimit))
      << b.log();
  EXPECT_TRUE(b.process.running());
  second.stopAll();
  first.stopAll();
}

}  // namespace
