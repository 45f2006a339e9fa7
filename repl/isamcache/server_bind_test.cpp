// A replication server bound to a cache connection through the library's bind exports: the
// server attaches the cache's data source, and commits of the cache (server lock, then the
// connection's) run beside the server's message loop on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TqReplISAMCache.h"
#include "TqTbl.h"
#include "common/repl_ds.h"
#include "repl/server/testing/server_fixture.h"

namespace isamcachetest {
namespace {

constexpr char kScheme[] =
    "[dbscheme:S]\ntable=t\nlifenumber=0\n"
    "[table:S:t]\nfield=id,i8,t.id\nfield=rev,i8,t.rev\nfield=act,i8,t.act\n"
    "field=val,c20,t.val\nindex=t_id,unique,id\nindex=t_rev,unique,rev\n"
    "cache_type=WRITETHROUGH\n"
    "[repl:Sec]\nname=IsamSection\nscheme=S\n";

struct Row {
  int64_t id = 0, rev = 0, act = 0;
  char val[21] = {};
  char pad[3] = {};
};

class Bind : public replservertest::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    openIni(kScheme);
    connect();
    TqDBScheme* s = schemeFromIni("S");
    std::string tbl = "TqReplIsamCache.dll;TqDBSQLite3;;" + dir_.file("cache.db");
    ASSERT_EQ(TqTBLCreateDatabase(tbl.c_str(), s, 0x2), 0u);
    ASSERT_EQ(TqTBLOpenConnection(s, tbl.c_str(), &tbl_), 0u);
    ASSERT_EQ(TqTBLLoadDatabase(tbl_), 0u);
    ASSERT_EQ(TqTBLOpenTableByIndex(tbl_, 0, &table_), 0u);
  }
  void TearDown() override {
    for (TqReplServerHandle s : servers_) TqReplServerUnbind(s);
    if (table_) TqTBLCloseTable(table_);
    if (tbl_) TqTBLFreeConnection(tbl_);
    ServerFixture::TearDown();
  }
  TqErr insertOne() {
    if (TqErr rc = TqTBLBeginTransaction(tbl_)) return rc;
    Row r;
    if (TqErr rc = TqTBLInsertRecord(table_, &r)) return rc;
    return TqTBLCommit(tbl_);
  }

  TqTblConnection* tbl_ = nullptr;
  TqTblTable* table_ = nullptr;
};

TEST_F(Bind, BothBindExportsAttachTheCache) {
  TqReplServerHandle a = newServer();
  EXPECT_EQ(TqReplServerBind2ISAM(a, "IsamStream", conn_, tbl_, nullptr, nullptr), 0u)
      << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"tqrepl-isam", "New server: name 'IsamStream'"}));
  TqReplServerHandle b = newServer();
  EXPECT_EQ(TqReplServerBindFromSectionISAM(b, conn_, tbl_, "Sec"), 0u)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(registrations(), 2u);
  // A change committed while servers are bound: the hand-on to them answers as the server does.
  EXPECT_EQ(insertOne(), 0u);
  uint64_t next = 1;
  EXPECT_EQ(TqReplPostOnlineISAM(tbl_, "t", &next), 0u);
  EXPECT_EQ(TqReplServerPostClearedISAM(table_), 0u);
  EXPECT_EQ(TqReplServerUnbind(a), 0u);
  EXPECT_EQ(TqReplServerUnbind(b), 0u);
}

// Commit takes the server lock before the connection lock, as the server's own calls into the
// data source do: commits on a second thread during the server's loop finish.
TEST_F(Bind, CommitsBesideTheServerLoopNeverDeadlock) {
  TqReplServerHandle a = newServer();
  ASSERT_EQ(TqReplServerBind2ISAM(a, "IsamStream", conn_, tbl_, nullptr, nullptr), 0u);
  std::atomic<bool> done{false};
  std::atomic<TqErr> failure{0};
  std::thread writer([&] {
    for (int i = 0; i < 200 && failure == 0; ++i)
      if (TqErr rc = insertOne()) failure = rc;
    done = true;
  });
  ITqReplDS* ds = nullptr;
  ASSERT_EQ(TqTBLGetReplDS(tbl_, &ds), 0u);
  TqDBTableScheme* t = nullptr;
  TqDBScheme* s = schemeFromIni("S");
  ASSERT_EQ(TqSchemeGetTableByIndex(s, 0, &t), 0u);
  while (!done) {
    TqReplServerProcessMessage(nullptr);
    // What the server does when it reads: its lock, then the data source.
    TqReplServerLockInt();
    int64_t v = 0;
    EXPECT_EQ(ds->GetNextRevision(0, t, &v), 0u);
    TqReplServerUnlockInt();
  }
  writer.join();
  TqSchemeFreeTableScheme(t);
  EXPECT_EQ(failure, 0u);
  uint64_t id = 0, rev = 0;
  TqTBLGetLatestTableIdRevision(table_, &id, &rev);
  EXPECT_EQ(rev, 200u);
}

}  // namespace
}  // namespace isamcachetest
