// The intermediary relaying datastreams end to end on a three-node router tree: publishers
// (TqTestReplPublisher, SQLite files) on the root R, TqReplInter on I, client datastreams into
// SQLite files (repl_db_client) on C. Every store is read back with sqlite3: the clients' live
// rows equal the publisher's after the snapshot and after inserts, updates and deletes, with and
// without a replication delay; a killed intermediary resumes from its store; a publisher back
// with the next life number has the store truncated, one back with a lower life number stops
// the program (exit code 0); a snapshot redirected to a "_SNAPSHOT"
// server comes back to the online server; "Invalidate" stops an in-stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
#include "testing/stat_probe.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 90s;  // generous: never a speed assertion

// A replicated table t (id, rev, act, v) in scheme "S" of the life number given.
std::string schemeIni(int lifeNum) {
  return "[dbscheme:S]\ntable=t\nlifenumber=" + std::to_string(lifeNum) +
         "\n[table:S:t]\nfield=id,i8,t.id\nfield=rev,i8,t.rev\nfield=act,i8,t.act\n"
         "field=v,i4,t.v\nindex=tid,unique,id\nindex=trev,unique,rev\n";
}

// n rows 1..n with rev = id, value id * 10.
std::string createRows(int n) {
  return "CREATE TABLE t (id bigint, rev bigint, act bigint, v int);"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
         std::to_string(n) + ") INSERT INTO t SELECT x, x, 0, x * 10 FROM c;";
}

const char kLiveRows[] = "SELECT id, v FROM t WHERE act = 0 ORDER BY id";

class ReplInterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
    tree_->addRoot("R");
    tree_->addServer("I", "R");
    tree_->addServer("C", "R");
    ASSERT_TRUE(tree_->start(R()));
    ASSERT_TRUE(RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit)) << R().log();
    ASSERT_TRUE(tree_->startAuthServer());
    for (const char* n : {"I", "C"}) {
      RouterTree::Node& node = tree_->node(n);
      ASSERT_TRUE(tree_->start(node));
      ASSERT_TRUE(RouterTree::waitForLog(node, "lrpcq server 'TqRepl_FastLink_" + node.name + "'",
                                         kLimit))
          << node.log();
    }
    ASSERT_EQ(TqMQStartup(), 0u);
    ASSERT_EQ(TqMQCreateConnection(&tool_), 0u);
    ASSERT_TRUE(tqtest::waitUntil([&] {
      int fatal = 0;
      if (TqMQConnectEx(tool_, R().tcp("Tool").c_str(), 5000, &fatal) == 0) return true;
      TqMQDisconnect(tool_);
      return false;
    }, kLimit));
  }
  void TearDown() override {
    for (auto& p : processes_) {
      if (p->running()) {
        p->signal(SIGKILL);
        p->wait(10s);
      }
    }
    if (tool_) TqMQFreeConnection(tool_);
    TqMQCleanup();
    if (tree_) tree_->stopAll();
  }

  RouterTree::Node& R() { return tree_->node("R"); }
  RouterTree::Node& I() { return tree_->node("I"); }
  RouterTree::Node& C() { return tree_->node("C"); }
  std::string sqlite(const std::string& driverFile) {
    return std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + driverFile;
  }
  tqtest::ChildProcess& process() {
    processes_.push_back(std::make_unique<tqtest::ChildProcess>());
    return *processes_.back();
  }

  // A publisher of stream on R over <stream>.db; rows: the SQL that makes its table.
  tqtest::ChildProcess& publish(const std::string& stream, const std::string& rows,
                                int lifeNum = 1, const std::string& file = "",
                                const std::string& snapshotLimit = "") {
    const std::string db = file.empty() ? dir_.file(stream + ".db") : file;
    if (!rows.empty()) {
      EXPECT_EQ(tqtest::sqlite3(db, rows), "");
    }
    const std::string ini = dir_.write(stream + ".ini", schemeIni(lifeNum));
    std::vector<std::string> args = {R().tcp(stream + "Pub"), stream, db, ini, "S"};
    if (!snapshotLimit.empty()) args.push_back(snapshotLimit);
    tqtest::ChildProcess& p = process();
    EXPECT_TRUE(p.start(REPL_PUBLISHER, args, dir_.file(stream + ".pub.out")));
    EXPECT_TRUE(tqtest::waitUntil([&] { return p.output().find("bound " + stream) != std::string::npos; },
                                  kLimit))
        << p.output();
    return p;
  }
  // Stops a publisher of stream and waits until the router has closed its link: a publisher
  // started again under the same name before that is refused as a name already taken.
  void stopPublisher(tqtest::ChildProcess& p, const std::string& stream) {
    const std::string closed = "Incoming local connection closed;name '" + stream + "Pub'";
    auto count = [&] { return tqtest::countOf(R().log(), closed); };
    const size_t before = count();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30s), 0);
    ASSERT_TRUE(tqtest::waitUntil([&] { return count() > before; }, kLimit)) << R().log();
  }
  // Runs the statement on a publisher's file, which posts what it changed.
  uint32_t change(const std::string& stream, const std::string& sql) {
    TqMessage* command = nullptr;
    EXPECT_EQ(TqMsgCreateMessage(&command), 0u);
    TqMsgSetFieldStr(command, "Tq_Category", "TqTestReplPublisher");
    TqMsgSetFieldStr(command, "Tq_To", (R().name + "." + stream + "Pub").c_str());
    TqMsgSetBodyStr(command, sql.c_str());
    TqMessage* reply = nullptr;
    uint32_t result = 1;
    if (TqMQSendMsg(tool_, command, &reply, 30000) == 0) {
      size_t size = sizeof result;
      TqMsgCopyBody(reply, &result, &size);
      TqMsgFreeMessage(reply);
    }
    TqMsgFreeMessage(command);
    return result;
  }

  // The intermediary's INI: its log, the router connection, the section "streams" with the
  // entries given and further sections.
  void writeInterIni(const std::string& entries, const std::string& sections = "") {
    dir_.write("TqReplInter.ini",
               "[tqsyslog]\nlogfile=" + dir_.file("inter.log") +
                   "\nlogtime=1\nlogtoconsole=0\nlogtosyslog=0\nlogfilecache=0\n"
                   "[options:mq]\nconnect=" + I().tcp("Inter") +
                   "\nmsg_timeout=200\nreconnect_timeout=300\n[streams]\nreopen=300\n" +
                   entries + sections);
  }
  tqtest::ChildProcess& startInter() {
    tqtest::ChildProcess& p = process();
    EXPECT_TRUE(p.start(TQ_REPLINTER_PATH, {}, dir_.file("inter.out"), dir_.path()));
    return p;
  }
  std::string interLog() const { return tqtest::TempDir::read(dir_.file("inter.log")); }
  bool waitInterLog(const std::string& text) {
    return tqtest::waitUntil([&] { return interLog().find(text) != std::string::npos; }, kLimit);
  }

  // A client datastream of stream on C into <file>, once its snapshot is complete. The
  // out-stream is published only when its in-stream is online, and published again each time
  // the in-stream comes back (its store rebuilt, its snapshot server left for the online one):
  // the client starts once it was published after the relay's log line `after` (empty: at
  // all), and an open that finds no server yet is tried again.
  tqtest::ChildProcess& subscribe(const std::string& stream, const std::string& file,
                                  const std::string& after = "") {
    processes_.push_back(std::make_unique<tqtest::ChildProcess>());
    tqtest::ChildProcess* p = processes_.back().get();
    const std::string bound = "New server: name '" + stream + "'";
    EXPECT_TRUE(tqtest::waitUntil(
        [&] {
          const std::string log = interLog();
          const size_t from = after.empty() ? 0 : log.rfind(after);
          return from != std::string::npos && log.find(bound, from) != std::string::npos;
        },
        kLimit))
        << interLog();
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      EXPECT_TRUE(p->start(REPL_DB_CLIENT, {C().tcp("Cli" + stream), stream, sqlite(dir_.file(file))},
                           dir_.file(file + ".out")));
      tqtest::waitUntil([&] {
        const std::string out = p->output();
        return out.find("online") != std::string::npos || out.find("error") != std::string::npos;
      }, kLimit);
      if (p->output().find("error open") == std::string::npos ||
          std::chrono::steady_clock::now() > deadline)
        break;
      p->wait(10s);
    }
    EXPECT_NE(p->output().find("online"), std::string::npos) << p->output() << interLog();
    return *p;
  }
  // Whether the live rows of the two files agree (the client's table may not exist yet).
  bool sameRows(const std::string& publisher, const std::string& client, const char* query = kLiveRows) {
    return tqtest::waitUntil(
        [&] {
          const std::string a = tqtest::sqlite3(dir_.file(publisher), query);
          return !a.empty() && a == tqtest::sqlite3(dir_.file(client), query);
        },
        kLimit);
  }
  std::string rows(const std::string& file, const char* query = kLiveRows) {
    return tqtest::sqlite3(dir_.file(file), query);
  }

  tqtest::TempDir dir_{"tqreplintere2e"};
  std::unique_ptr<RouterTree> tree_;
  TQMQ_CONN_HANDLE tool_ = 0;
  std::vector<std::unique_ptr<tqtest::ChildProcess>> processes_;
};

class ReplInterRelay : public ReplInterE2E, public ::testing::WithParamInterface<int> {};

// Snapshot then online changes through a stream, a streamSI and a terminator in-stream.
TEST_P(ReplInterRelay, ClientsEqualThePublishers) {
  const int delay = GetParam();
  publish("P", createRows(1000));
  publish("Q", createRows(10));
  publish("T", createRows(10));
  // The terminator only stores: no default out-stream.
  writeInterIni("default_out_stream=0\nstream=P;;" + sqlite(dir_.file("interP.db")) + "\nstreamSI=Q;;" +
                    sqlite(dir_.file("interQ.db")) + "\nterminator=T;;" +
                    sqlite(dir_.file("interT.db")) + "\n",
                "[stream:P]\nstream=PX\nrepldelay=" + std::to_string(delay) +
                    "\n[stream:Q]\nstream=QX\nrepldelay=" + std::to_string(delay) +
                    "\n[stream:T]\nrepldelay=" + std::to_string(delay) + "\n");
  startInter();
  tqtest::ChildProcess& cp = subscribe("PX", "cp.db");
  subscribe("QX", "cq.db");
  ASSERT_TRUE(sameRows("P.db", "cp.db")) << cp.output() << rows("cp.db", "SELECT count(*) FROM t");
  ASSERT_TRUE(sameRows("Q.db", "cq.db")) << interLog();
  ASSERT_TRUE(sameRows("T.db", "interT.db")) << interLog();
  EXPECT_EQ(rows("cp.db", "SELECT count(*) FROM t"), "1000");

  // Inserts, updates and deletes (a delete marks the row with a new revision).
  const std::string next = "(SELECT max(rev) + 1 FROM t)";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(change("P", "INSERT INTO t VALUES (" + std::to_string(2000 + i) + ", " + next +
                              ", 0, 7)"),
              0u);
    ASSERT_EQ(change("P", "UPDATE t SET v = -1, rev = " + next + " WHERE id = " +
                              std::to_string(10 + i)),
              0u);
    ASSERT_EQ(change("P", "UPDATE t SET act = 1, rev = " + next + " WHERE id = " +
                              std::to_string(100 + i)),
              0u);
  }
  ASSERT_EQ(change("Q", "INSERT INTO t VALUES (11, " + next + ", 0, 110)"), 0u);
  ASSERT_EQ(change("T", "UPDATE t SET act = 1, rev = " + next + " WHERE id = 3"), 0u);
  ASSERT_TRUE(sameRows("P.db", "cp.db")) << rows("cp.db", "SELECT count(*) FROM t WHERE act = 0");
  ASSERT_TRUE(sameRows("Q.db", "cq.db"));
  // The terminator stores only, and removes the deleted row.
  ASSERT_TRUE(sameRows("T.db", "interT.db", "SELECT id, v FROM t WHERE act = 0 ORDER BY id"));
  EXPECT_EQ(rows("interT.db", "SELECT count(*) FROM t WHERE id = 3"), "0");
  EXPECT_EQ(rows("cp.db", "SELECT count(*) FROM t WHERE act = 0"), "1000");
  EXPECT_EQ(interLog().find("Invalid"), std::string::npos) << interLog();
}

INSTANTIATE_TEST_SUITE_P(Delays, ReplInterRelay, ::testing::Values(0, 1000));

TEST_F(ReplInterE2E, AKilledIntermediaryResumesFromItsStore) {
  publish("P", createRows(20000));
  writeInterIni("stream=P;;" + sqlite(dir_.file("interP.db")) + "\n", "[stream:P]\nstream=PX\n");
  tqtest::ChildProcess& first = startInter();
  // Killed inside the snapshot: the committed part of the store stays.
  ASSERT_TRUE(waitInterLog("Repl client notif 13; name P")) << interLog();
  first.signal(SIGKILL);
  first.wait(10s);
  ASSERT_EQ(change("P", "UPDATE t SET v = 5, rev = (SELECT max(rev) + 1 FROM t) WHERE id = 1"), 0u);
  startInter();
  ASSERT_TRUE(waitInterLog("no database rebuild; name 'P'")) << interLog();
  subscribe("PX", "cp.db");
  ASSERT_TRUE(sameRows("P.db", "cp.db")) << interLog();
  ASSERT_TRUE(sameRows("P.db", "interP.db"));
}

TEST_F(ReplInterE2E, TheNextLifeNumberTruncatesTheStore) {
  tqtest::ChildProcess& pub = publish("P", createRows(50));
  writeInterIni("stream=P;;" + sqlite(dir_.file("interP.db")) + "\n", "[stream:P]\nstream=PX\n");
  tqtest::ChildProcess& inter = startInter();
  tqtest::ChildProcess& client = subscribe("PX", "cp.db");
  ASSERT_TRUE(sameRows("P.db", "cp.db")) << interLog();
  EXPECT_EQ(rows("interP.db", "SELECT value FROM TqReplDbScheme WHERE key = 'lifenum'"), "1");

  // The publisher comes back with life number 2 and a row less.
  ASSERT_NO_FATAL_FAILURE(stopPublisher(pub, "P"));
  ASSERT_EQ(tqtest::sqlite3(dir_.file("P.db"), "DELETE FROM t WHERE id = 50"), "");
  tqtest::ChildProcess& pub2 = publish("P", "", 2);
  const std::string truncated =
      "New scheme differs from current scheme by lifeNumber only, tables will be truncated; "
      "current lifeNum 1; new repl lifeNum 2; name 'P'";
  ASSERT_TRUE(waitInterLog(truncated)) << interLog();
  // The out-stream's clients were closed with the store; a new one, once the out-stream is
  // published again over the rebuilt store, gets the new rows.
  EXPECT_TRUE(tqtest::waitUntil([&] { return client.output().find("error 7") != std::string::npos; },
                                kLimit))
      << client.output();
  subscribe("PX", "cp2.db", truncated);
  ASSERT_TRUE(sameRows("P.db", "cp2.db")) << interLog();
  ASSERT_TRUE(sameRows("P.db", "interP.db"));
  EXPECT_EQ(rows("interP.db", "SELECT value FROM TqReplDbScheme WHERE key = 'lifenum'"), "2");

  // Back at life number 1, below the store's: the program stops (exit code 0), the store stays.
  ASSERT_NO_FATAL_FAILURE(stopPublisher(pub2, "P"));
  publish("P", "", 1);
  EXPECT_EQ(inter.wait(kLimit), 0) << interLog();
  EXPECT_NE(interLog().find("Wrong current scheme life number;current 2; new 1 ;name 'P'"),
            std::string::npos);
  EXPECT_EQ(rows("interP.db", "SELECT value FROM TqReplDbScheme WHERE key = 'lifenum'"), "2");
}

TEST_F(ReplInterE2E, ARedirectedSnapshotReturnsToTheOnlineServer) {
  // P redirects snapshots above 1000 bytes to P_SNAPSHOT, which serves the same file.
  publish("P", createRows(300), 1, "", "1000");
  publish("P_SNAPSHOT", "", 1, dir_.file("P.db"));
  writeInterIni("stream=P;;" + sqlite(dir_.file("interP.db")) + "\n", "[stream:P]\nstream=PX\n");
  startInter();
  ASSERT_TRUE(waitInterLog("Stream P switched to snapshot server P_SNAPSHOT")) << interLog();
  const std::string backOnline = "Stream P switched to online server P";
  ASSERT_TRUE(waitInterLog(backOnline)) << interLog();
  ASSERT_TRUE(sameRows("P.db", "interP.db")) << interLog();
  // Back on P: online changes arrive from there. The out-stream, published while the in-stream
  // was on the snapshot server, is published again once it is online on P.
  ASSERT_EQ(change("P", "INSERT INTO t VALUES (999, (SELECT max(rev) + 1 FROM t), 0, 1)"), 0u);
  subscribe("PX", "cp.db", backOnline);
  ASSERT_TRUE(sameRows("P.db", "cp.db")) << interLog();
  EXPECT_EQ(rows("cp.db", "SELECT v FROM t WHERE id = 999"), "1");
}

TEST_F(ReplInterE2E, InvalidateStopsTheInStreamForGood) {
  publish("P", createRows(10));
  writeInterIni("stream=P;;" + sqlite(dir_.file("interP.db")) + "\n", "[stream:P]\nstream=PX\n");
  startInter();
  tqtest::ChildProcess& client = subscribe("PX", "cp.db");
  ASSERT_TRUE(sameRows("P.db", "cp.db")) << interLog();
  // Statistics answer tools of their own node.
  TQMQ_CONN_HANDLE tool = 0;
  ASSERT_EQ(TqMQCreateConnection(&tool), 0u);
  int fatal = 0;
  ASSERT_EQ(TqMQConnectEx(tool, I().tcp("Tool").c_str(), 5000, &fatal), 0u);
  const std::string inter = I().name + ".Inter";
  auto stats = tqtest::queryStats(tool, inter, "Datastream@ReplInter");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].values["Stream name"], "P");
  EXPECT_EQ(stats[0].values["Stream state"], "3");
  EXPECT_EQ(stats[0].values["Invalidate"], "***");  // a list does not run the action
  stats = tqtest::queryStats(tool, inter, "Datastream@ReplInter", "Invalidate");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_NE(stats[0].values["Invalidate"].find("Stream P was invalidated"), std::string::npos)
      << stats[0].values["Invalidate"];
  // The next tick closes it for good: its out-stream's client is closed, the state is 0 and
  // stays so while the program runs on.
  EXPECT_TRUE(tqtest::waitUntil([&] { return client.output().find("error 7") != std::string::npos; },
                                kLimit))
      << client.output();
  for (int i = 0; i < 3; ++i) {
    stats = tqtest::queryStats(tool, inter, "Datastream@ReplInter");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].values["Stream state"], "0");
  }
  ASSERT_EQ(change("P", "INSERT INTO t VALUES (11, 11, 0, 1)"), 0u);
  EXPECT_EQ(rows("interP.db", "SELECT count(*) FROM t WHERE id = 11"), "0");
  TqMQFreeConnection(tool);
}

}  // namespace
