// A published stream end to end on a two-node tree: the replication server in this process on
// the root R, a client datastream of the replication client on C below it. Protocol 12 (DATA
// through the fast link and both routers' replica modules) and protocol 10 (MQ messages): the
// snapshot and the online changes give the client the table as it is; a life-number change
// sends RECONNECT; the unbind closes the client's stream with REPL:SERVER_SHUTDOWN.
#include <gtest/gtest.h>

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
  {
    TqDBScheme* scheme = nullptr;
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, schemeIni.c_str(), "rs"), 0u);
    TqDBConnection* db = nullptr;
    std::string text = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + dir.file("p.db");
    ASSERT_EQ(TqDBOpenConnection(scheme, text.c_str(), &db), 0u);
    ASSERT_EQ(TqDBExecute(db, "CREATE TABLE rt (id bigint, rev bigint, act bigint, val varchar(20))"), 0u);
    ASSERT_EQ(TqDBExecute(db, "INSERT INTO rt VALUES (1,0,0,'one')"), 0u);
    TqDBCloseConnection(db);
    TqSchemeFreeScheme(scheme);
  }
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
  auto run = [&](const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      TqMessage* msg = nullptr;
      if (TqMQGetMsg(client, &msg, 10) == 0) {
        TqReplProcessMessage(client, msg);
        TqMsgFreeMessage(msg);
      }
      TqReplProcessMessage(client, nullptr);
    }
    return done();
  };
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

}  // namespace
