// The replicated ISAM cache end to end on a two-node tree: in this process a replication server
// on the root R publishes a write-through cache A (its SQLite file a.db) under two streams, one
// bound with TqReplServerBind2ISAM and one from an INI section with
// TqReplServerBindFromSectionISAM; two client datastreams on C below R store them into caches B1
// and B2 of their own (TqReplOpenDatastreamISAMConn). Changes committed to A reach both bound
// servers by the cache's own hand-on, and the clients' caches end holding A's rows; the sqlite3
// tool compares the files. Commits from a second thread while the server's loop runs
// (TqReplServerProcessMessage) all arrive, and neither side deadlocks.
//
// The process INI holds the bind's section, so each test runs in a fresh process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TqReplClient.h"
#include "TqReplISAMCache.h"
#include "TqReplServer.h"
#include "TqTbl.h"
#include "testing/child_process.h"
#include "testing/fresh_process.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 60s;  // generous: never a speed assertion

// One scheme for the server's cache and the clients' caches, and the bind's section.
constexpr char kIni[] =
    "[dbscheme:S]\ntable=t\nlifenumber=0\n"
    "[table:S:t]\nfield=id,i8,t.id\nfield=rev,i8,t.rev\nfield=act,i8,t.act\n"
    "field=val,c20,t.val\nindex=t_id,unique,id\nindex=t_rev,unique,rev\n"
    "cache_type=WRITETHROUGH\n"
    "[repl:Sec]\nname=CacheStream2\nscheme=S\n";

// The record structure of table t.
struct Row {
  int64_t id = 0, rev = 0, act = 0;
  char val[21] = {};
  char pad[3] = {};
};

using Live = std::vector<std::tuple<int64_t, int64_t, std::string>>;  // id, rev, val

uint32_t collect(uint32_t, void* record, void* user) {
  const auto* r = static_cast<const Row*>(record);
  if (r->act == 0) static_cast<Live*>(user)->emplace_back(r->id, r->rev, std::string(r->val));
  return 0;
}

// The live rows of a cache's table in id order.
Live liveRows(TqTblTable* table) {
  Live rows;
  EXPECT_EQ(TqTBLEnumRecs(table, 0, 0, nullptr, nullptr, &collect, &rows), 0u);
  return rows;
}

// The notifications a client stream got, as "code/reason" words, for a failure's message.
TqErr noted(TqDBRecord*, size_t, TqMessage* msg, void* user) {
  if (!msg) return 0;
  uint32_t code = 0, reason = 0;
  TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
  const void* body = nullptr;
  size_t size = 0;
  if (TqMsgGetBody(msg, &body, &size) == 0 && body && size == 4) std::memcpy(&reason, body, 4);
  *static_cast<std::string*>(user) += std::to_string(code) + "/" + std::to_string(reason) + " ";
  return 0;
}

const char kLiveSql[] = "SELECT id, rev, val FROM t WHERE act = 0 ORDER BY id;";

class CacheTree {
 public:
  CacheTree() : dir_("tqisame2e") {
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path());
    tree_->addRoot("R");
    tree_->addServer("C", "R");
    RouterTree::Node& r = tree_->node("R");
    RouterTree::Node& c = tree_->node("C");
    EXPECT_TRUE(tree_->start(r));
    EXPECT_TRUE(RouterTree::waitForLog(r, "Nodename '" + r.name + "' set", kLimit)) << r.log();
    EXPECT_TRUE(tree_->startAuthServer());
    EXPECT_TRUE(tree_->start(c));
    EXPECT_TRUE(RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", kLimit));
    EXPECT_TRUE(RouterTree::waitForLog(c, "lrpcq server 'TqRepl_FastLink_" + c.name + "'", kLimit));

    const std::string ini = dir_.write("process.ini", kIni);
    EXPECT_EQ(TqIniOpen(ini.c_str()), 0u);
    EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "S"), 0u);
    EXPECT_EQ(TqMQStartup(), 0u);
    EXPECT_EQ(TqReplServerStartup(), 0u);
    EXPECT_EQ(TqReplStartup(), 0u);
    publisher_ = connect(r, "Pub");
    subscriber_ = connect(c, "Sub");
  }
  ~CacheTree() {
    for (TqReplStream* s : streams_) TqReplFreeDatastream(s);
    for (TqReplServerHandle s : servers_) {
      TqReplServerUnbind(s);
      TqReplServerFreeHandle(s);
    }
    for (TqTblTable* t : tables_) TqTBLCloseTable(t);
    for (TqTblConnection* c : caches_) TqTBLFreeConnection(c);
    if (subscriber_) TqMQFreeConnection(subscriber_);
    if (publisher_) TqMQFreeConnection(publisher_);
    TqSchemeFreeScheme(scheme_);
    TqReplCleanup();
    TqReplServerCleanup();
    TqMQCleanup();
    tree_->stopAll();
    TqIniClose();
  }

  // A loaded cache connection over a fresh SQLite file of the scratch directory, and its table.
  TqTblConnection* cache(const std::string& file, TqTblTable** table) {
    const std::string text = "TqReplIsamCache.dll;TqDBSQLite3;;" + dir_.file(file);
    TqTblConnection* c = nullptr;
    EXPECT_EQ(TqTBLCreateDatabase(text.c_str(), scheme_, 0x2), 0u);
    EXPECT_EQ(TqTBLOpenConnection(scheme_, text.c_str(), &c), 0u);
    if (!c) return nullptr;
    caches_.push_back(c);
    EXPECT_EQ(TqTBLLoadDatabase(c), 0u);
    EXPECT_EQ(TqTBLOpenTableByIndex(c, 0, table), 0u);
    if (*table) tables_.push_back(*table);
    return c;
  }
  TqReplServerHandle server() {
    TqReplServerHandle s = nullptr;
    EXPECT_EQ(TqReplServerCreateHandle(&s), 0u);
    if (s) servers_.push_back(s);
    return s;
  }
  // A client datastream of the subscriber storing the service into the cache.
  TqReplStream* subscribe(const char* service, TqTblConnection* into) {
    TqReplStream* s = nullptr;
    EXPECT_EQ(TqReplCreateDatastream(&s), 0u);
    if (!s) return nullptr;
    streams_.push_back(s);
    notes_.emplace_back(std::make_unique<std::string>());
    EXPECT_EQ(TqReplOpenDatastreamISAMConn(s, subscriber_, service, TQREPL_OPEN_ONLINE, into, &noted,
                                           notes_.back().get(), scheme_),
              0u);
    return s;
  }
  static int32_t state(TqReplStream* s) {
    int32_t st = -1;
    TqReplGetDatastreamState(s, &st);
    return st;
  }
  // Both programs' loops (the server's on R, the clients' on C) until done() holds.
  bool run(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      TqMessage* msg = nullptr;
      if (TqMQGetMsg(publisher_, &msg, 5) == 0 && msg) {
        TqReplServerProcessMessage(msg);
        TqMsgFreeMessage(msg);
      }
      TqReplServerProcessMessage(nullptr);
      for (int i = 0; i < 20; ++i) {
        msg = nullptr;
        if (TqMQGetMsg(subscriber_, &msg, i == 0 ? 5 : 0) != 0) break;
        TqReplProcessMessage(subscriber_, msg);
        TqMsgFreeMessage(msg);
      }
      TqReplProcessMessage(subscriber_, nullptr);
    }
    return done();
  }
  bool resolves(const char* service) {
    char address[257] = "";
    size_t size = sizeof address;
    return TqMQServiceResolve(subscriber_, service, address, &size, nullptr, 0) == 0;
  }
  // The clients' notifications and the routers' logs.
  std::string logs() {
    std::string out;
    for (const auto& n : notes_) out += "notifications: " + *n + "\n";
    return out + tree_->node("R").log() + tree_->node("C").log();
  }

  TQMQ_CONN_HANDLE publisher() const { return publisher_; }
  const tqtest::TempDir& dir() const { return dir_; }

 private:
  static TQMQ_CONN_HANDLE connect(RouterTree::Node& node, const char* app) {
    TQMQ_CONN_HANDLE conn = 0;
    EXPECT_EQ(TqMQCreateConnection(&conn), 0u);
    int fatal = 0;
    TqErr rc = 1;
    tqtest::waitUntil([&] { return (rc = TqMQConnectEx(conn, node.tcp(app).c_str(), 5000, &fatal)) == 0; },
                      kLimit);
    EXPECT_EQ(rc, 0u) << app;
    return conn;
  }

  tqtest::TempDir dir_;
  std::unique_ptr<RouterTree> tree_;
  TqDBScheme* scheme_ = nullptr;
  TQMQ_CONN_HANDLE publisher_ = 0;
  TQMQ_CONN_HANDLE subscriber_ = 0;
  std::vector<TqTblConnection*> caches_;
  std::vector<TqTblTable*> tables_;
  std::vector<TqReplServerHandle> servers_;
  std::vector<TqReplStream*> streams_;
  std::vector<std::unique_ptr<std::string>> notes_;  // one per stream
};

Row row(int64_t id, const char* val) {
  Row r;
  r.id = id;
  std::strncpy(r.val, val, sizeof r.val - 1);
  return r;
}

// One transaction on the cache: inserts (the cache gives ids and revisions), updates and
// deletes by id.
TqErr change(TqTblConnection* conn, TqTblTable* table, const std::vector<const char*>& inserts,
             const std::vector<std::pair<int64_t, const char*>>& updates = {},
             const std::vector<int64_t>& deletes = {}) {
  if (TqErr e = TqTBLBeginTransaction(conn)) return e;
  TqErr e = 0;
  for (const char* v : inserts) {
    const Row r = row(0, v);
    if (e == 0) e = TqTBLInsertRecord(table, &r);
  }
  for (const auto& u : updates) {
    Row r = row(u.first, u.second);
    if (e == 0) e = TqTBLGetRec(table, 0, &r);
    std::memset(r.val, 0, sizeof r.val);
    std::strncpy(r.val, u.second, sizeof r.val - 1);
    if (e == 0) e = TqTBLUpdateRecord(table, 0, &r);
  }
  for (int64_t id : deletes) {
    Row key = row(id, "");
    if (e == 0) e = TqTBLDeleteRecord(table, 0, &key);
  }
  if (e != 0) {
    TqTBLRollback(conn);
    return e;
  }
  return TqTBLCommit(conn);
}

TEST(ReplIsamCacheThroughRouters, BothBindsServeTheCacheToClientCaches) {
  tqtest::runInFreshProcess([] {
    CacheTree t;
    TqTblTable* a = nullptr;
    TqTblConnection* cacheA = t.cache("a.db", &a);
    ASSERT_TRUE(cacheA && a);
    // The snapshot: three rows, the second deleted before any client came.
    ASSERT_EQ(change(cacheA, a, {"one", "two", "three"}), 0u);
    ASSERT_EQ(change(cacheA, a, {}, {}, {2}), 0u);

    ASSERT_EQ(TqReplServerBind2ISAM(t.server(), "CacheStream", t.publisher(), cacheA, nullptr, nullptr), 0u)
        << t.logs();
    ASSERT_EQ(TqReplServerBindFromSectionISAM(t.server(), t.publisher(), cacheA, "Sec"), 0u) << t.logs();
    ASSERT_TRUE(t.run([&] { return t.resolves("CacheStream") && t.resolves("CacheStream2"); })) << t.logs();

    TqTblTable* b1 = nullptr;
    TqTblTable* b2 = nullptr;
    TqTblConnection* cacheB1 = t.cache("b1.db", &b1);
    TqTblConnection* cacheB2 = t.cache("b2.db", &b2);
    ASSERT_TRUE(cacheB1 && cacheB2 && b1 && b2);
    TqReplStream* s1 = t.subscribe("CacheStream", cacheB1);
    TqReplStream* s2 = t.subscribe("CacheStream2", cacheB2);
    ASSERT_TRUE(t.run([&] {
      return CacheTree::state(s1) == TQREPL_STATE_ONLINE && CacheTree::state(s2) == TQREPL_STATE_ONLINE;
    })) << CacheTree::state(s1) << " " << CacheTree::state(s2) << "\n" << t.logs();
    const Live snapshot = liveRows(a);
    EXPECT_EQ(snapshot, (Live{{1, 1, "one"}, {3, 3, "three"}}));
    EXPECT_EQ(liveRows(b1), snapshot);
    EXPECT_EQ(liveRows(b2), snapshot);

    // Online: inserts, an update and a delete, each transaction handed on at its commit.
    ASSERT_EQ(change(cacheA, a, {"four", "five"}), 0u);
    ASSERT_EQ(change(cacheA, a, {}, {{1, "uno"}}, {3}), 0u);
    // Every insert, update and delete took the next revision.
    const Live online = liveRows(a);
    EXPECT_EQ(online, (Live{{1, 7, "uno"}, {4, 5, "four"}, {5, 6, "five"}}));
    ASSERT_TRUE(t.run([&] { return liveRows(b1) == online && liveRows(b2) == online; }))
        << ::testing::PrintToString(liveRows(b1)) << ::testing::PrintToString(liveRows(b2)) << t.logs();
    // The write-through caches wrote the same rows into their files.
    const std::string inA = tqtest::sqlite3(t.dir().file("a.db"), kLiveSql);
    EXPECT_EQ(inA, "1|7|uno\n4|5|four\n5|6|five");
    EXPECT_EQ(tqtest::sqlite3(t.dir().file("b1.db"), kLiveSql), inA);
    EXPECT_EQ(tqtest::sqlite3(t.dir().file("b2.db"), kLiveSql), inA);
  });
}

TEST(ReplIsamCacheThroughRouters, CommitsOnASecondThreadDuringTheServerLoop) {
  tqtest::runInFreshProcess([] {
    CacheTree t;
    TqTblTable* a = nullptr;
    TqTblConnection* cacheA = t.cache("a.db", &a);
    ASSERT_TRUE(cacheA && a);
    ASSERT_EQ(change(cacheA, a, {"first"}), 0u);
    ASSERT_EQ(TqReplServerBind2ISAM(t.server(), "CacheStream", t.publisher(), cacheA, nullptr, nullptr), 0u)
        << t.logs();
    ASSERT_TRUE(t.run([&] { return t.resolves("CacheStream"); })) << t.logs();
    TqTblTable* b = nullptr;
    TqTblConnection* cacheB = t.cache("b.db", &b);
    ASSERT_TRUE(cacheB && b);
    TqReplStream* s = t.subscribe("CacheStream", cacheB);
    ASSERT_TRUE(t.run([&] { return CacheTree::state(s) == TQREPL_STATE_ONLINE; })) << t.logs();

    // The writer commits while this thread runs both loops: each commit takes the server's
    // lock, then the cache's, as the server's reads of the cache do.
    constexpr int kCommits = 150;
    std::atomic<int> done{0};
    std::atomic<TqErr> failure{0};
    std::thread writer([&] {
      for (int i = 0; i < kCommits && failure == 0; ++i) {
        const std::string v = "w" + std::to_string(i);
        TqErr e = i % 10 == 9 ? change(cacheA, a, {v.c_str()}, {{1, v.c_str()}}, {i + 1})
                              : change(cacheA, a, {v.c_str()});
        if (e != 0) failure = e;
        done = i + 1;
      }
    });
    t.run([&] { return done == kCommits || failure != 0; });
    writer.join();
    ASSERT_EQ(failure, 0u);
    const Live expected = liveRows(a);
    ASSERT_TRUE(t.run([&] { return liveRows(b) == expected; }))
        << ::testing::PrintToString(liveRows(b).size()) << " of " << expected.size() << "\n" << t.logs();
    EXPECT_EQ(tqtest::sqlite3(t.dir().file("b.db"), kLiveSql), tqtest::sqlite3(t.dir().file("a.db"), kLiveSql));
  });
}

}  // namespace
