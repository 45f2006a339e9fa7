// Prepared records, the clearings of old revisions and tombstones, and the bounded history of
// online-server tables.
#include <gtest/gtest.h>

#include "repl/isamcache/testing/cache_fixture.h"

namespace isamcachetest {
namespace {

using Prepared = CacheFixture;

TqErr post(TqTblConnection* c, TqTblTable* t, Row r, uint32_t flags = 0) {
  EXPECT_EQ(TqTBLBeginTransaction(c), 0u);
  TqErr rc = TqTBLPostPreparedEx(t, &r, flags);
  if (rc) {
    EXPECT_EQ(TqTBLRollback(c), 0u);
  } else {
    EXPECT_EQ(TqTBLCommit(c), 0u);
  }
  return rc;
}

TEST_F(Prepared, WriteModesExcludeEachOther) {
  TqTblConnection* c = open(schemeIni("cache_type=WRITETHROUGH\n", "cache_type=WRITETHROUGH\n"));
  TqTblTable* t = table(c, 0);
  TqTblTable* u = table(c, 1);
  EXPECT_EQ(post(c, t, row(1, 1, 0, "p")), 0u);
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  Row r = row(0, 0, 0, "i");
  EXPECT_EQ(TqTBLInsertRecord(t, &r), 3u);
  EXPECT_EQ(TqTBLInsertRecord(u, &r), 0u);
  Row p = row(5, 5, 0);
  EXPECT_EQ(TqTBLPostPrepared(u, &p), 3u);
  ASSERT_EQ(TqTBLRollback(c), 0u);
  // A table-level load gives the table its write mode back (and keeps what it holds).
  EXPECT_EQ(TqTBLLoadTable(t), 17u);
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  EXPECT_EQ(TqTBLInsertRecord(t, &r), 0u);
  ASSERT_EQ(TqTBLCommit(c), 0u);
}

TEST_F(Prepared, RevisionsOnlyGrowAndGapsPass) {
  TqTblConnection* c = open(schemeIni("cache_type=WRITETHROUGH\n"));
  TqTblTable* t = table(c);
  EXPECT_EQ(post(c, t, row(1, 1, 0, "a")), 0u);   // = next revision
  EXPECT_EQ(post(c, t, row(2, 1, 0, "b")), 0xA010u);  // below it
  EXPECT_TRUE(logged({"Incorrect revision;tbl-name t,last rev+1 2,rec rev 1"}));
  EXPECT_EQ(post(c, t, row(2, 5, 0, "b")), 0u);   // a gap
  EXPECT_EQ(post(c, t, row(1, 6, 0, "a2")), 0u);  // an id below next id - 1 leaves next id
  uint64_t id = 0, rev = 0;
  TqTBLGetLatestTableIdRevision(t, &id, &rev);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(rev, 6u);
  EXPECT_EQ(rows(), "1|6|0\n2|5|0");
  EXPECT_EQ(sql("SELECT val FROM t WHERE id=1"), "a2");
}

TEST_F(Prepared, TombstonesOfUnknownRecords) {
  TqTblConnection* c = open(schemeIni("cache_type=WRITETHROUGH\n"));
  TqTblTable* t = table(c);
  EXPECT_EQ(post(c, t, row(4, 1, 4, "x")), 0x8010u);
  EXPECT_EQ(post(c, t, row(4, 1, 4, "x"), 0x4), 0u);
  EXPECT_EQ(sql("SELECT id,rev,act,val FROM t"), "4|1|4|x");
  // A tombstone for a stored row keeps its columns and drops the count.
  EXPECT_EQ(post(c, t, row(5, 2, 0, "live")), 0u);
  EXPECT_EQ(post(c, t, row(5, 3, 5)), 0u);
  EXPECT_EQ(sql("SELECT id,rev,act,val FROM t WHERE id=5"), "5|3|5|live");
  uint64_t count = 9;
  EXPECT_EQ(TqTBLGetRecsCount(t, &count), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(Prepared, StrictInsertStoresTombstonesAsUpdates) {
  TqTblConnection* c = open(schemeIni("cache_type=REPLNOCACHESI\n"));
  TqTblTable* t = table(c);
  EXPECT_EQ(post(c, t, row(1, 1, 0, "a")), 0u);
  EXPECT_EQ(post(c, t, row(1, 2, 1)), 0u);  // found in the DB: update
  EXPECT_EQ(post(c, t, row(9, 3, 9)), 0u);  // found nowhere: stored
  EXPECT_EQ(sql("SELECT id,rev,act,val FROM t ORDER BY id"), "1|2|1|a\n9|3|9|");
}

// ClearOldRev2 keeps the last id as a tombstone with a fresh revision, unless flag 0x1.
TEST_F(Prepared, ClearOldRevisions) {
  TqTblConnection* c = open(schemeIni("cache_type=WRITETHROUGH\n"));
  TqTblTable* t = table(c);
  insert(c, t, {"a", "b", "c"});  // ids 1..3, revisions 1..3
  EXPECT_EQ(TqTBLClearOldRev2(t, 10, 0), 0u);
  // Record 3 became a tombstone with revision 4; the bound went down to 4.
  EXPECT_EQ(rows(), "3|4|3");
  uint64_t id = 0, rev = 0;
  TqTBLGetLatestTableIdRevision(t, &id, &rev);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(rev, 4u);
  Row first;
  EXPECT_EQ(TqTBLGetRecMin(t, 1, nullptr, nullptr, &first), 0x8006u);  // nothing live

  insert(c, t, {"d"});
  EXPECT_EQ(TqTBLClearOldRev2(t, 100, 0x1), 0u);
  EXPECT_EQ(rows(), "");
  TqTBLGetLatestTableIdRevision(t, &id, &rev);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(rev, 0u);
  insert(c, t, {"e"});
  EXPECT_EQ(rows(), "1|1|0");
}

// With prepared records in the table, keeping the last id would need the table's own Delete,
// which that mode refuses: the clearing answers 3 before it changes anything.
TEST_F(Prepared, ClearOldRevisionsInPreparedModeRefusesFirst) {
  TqTblConnection* c = open(schemeIni("cache_type=WRITETHROUGH\n"));
  TqTblTable* t = table(c);
  EXPECT_EQ(post(c, t, row(1, 1, 0, "a")), 0u);
  EXPECT_EQ(post(c, t, row(2, 2, 0, "b")), 0u);
  EXPECT_EQ(TqTBLClearOldRev2(t, 5, 0), 3u);
  EXPECT_EQ(rows(), "1|1|0\n2|2|0");
  // The connection is not left in an error state.
  EXPECT_EQ(post(c, t, row(3, 3, 0, "c")), 0u);
  EXPECT_EQ(TqTBLClearOldRev2(t, 3, 0x1), 0u);
  EXPECT_EQ(rows(), "3|3|0");
}

TEST_F(Prepared, ClearDeleted) {
  TqTblConnection* c = open(schemeIni("cache_type=WRITETHROUGH\n"));
  TqTblTable* t = table(c);
  insert(c, t, {"a", "b", "c"});
  EXPECT_EQ(TqTBLClearDeleted(t), 0u);  // the oldest row is live: nothing
  EXPECT_EQ(rows(), "1|1|0\n2|2|0\n3|3|0");
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  Row key = row(1, 0, 0);
  ASSERT_EQ(TqTBLDeleteRecord(t, 0, &key), 0u);
  EXPECT_EQ(TqTBLClearDeleted(t), 3u);  // inside a transaction
  ASSERT_EQ(TqTBLCommit(c), 0u);
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  Row u = row(2, 0, 0, "b2");
  ASSERT_EQ(TqTBLUpdateRecord(t, 0, &u), 0u);  // rev 5: the first live revision is now 3
  ASSERT_EQ(TqTBLCommit(c), 0u);
  EXPECT_EQ(rows(), "1|4|1\n2|5|0\n3|3|0");
  EXPECT_EQ(TqTBLClearDeleted(t), 0u);
  // The tombstone (rev 4) is above the first live revision (3): it stays.
  EXPECT_EQ(rows(), "1|4|1\n2|5|0\n3|3|0");
}

TEST_F(Prepared, ClearDeletedOnOnlineServerTableIsNotSupported) {
  TqTblConnection* c = open(schemeIni("cache_type=WRITETHROUGH\nhistory_limit=10\n"));
  EXPECT_EQ(TqTBLClearDeleted(table(c)), 16u);
}

// history_limit 10, delta 5: the commit that brings the table to 15 records cuts it back to 10.
TEST_F(Prepared, HistoryIsTrimmedBackToItsLimit) {
  TqTblConnection* c =
      open(schemeIni("cache_type=WRITETHROUGH\nhistory_limit=10\nhistory_limit_delta=5\n"));
  TqTblTable* t = table(c);
  for (int i = 0; i < 14; ++i) insert(c, t, {"r"});
  EXPECT_EQ(sql("SELECT count(*) FROM t"), "14");
  EXPECT_FALSE(logged({"cleared due to oversized"}));
  insert(c, t, {"r"});
  EXPECT_TRUE(logged({"tqrepl-isam", "Online server table 't' cleared due to oversized with sz 15"}));
  EXPECT_EQ(sql("SELECT min(rev), count(*) FROM t"), "6|10");
  std::vector<Row> left;
  EXPECT_EQ(TqTBLEnumRecs(t, 1, 0, nullptr, nullptr,
                          [](uint32_t, void* r, void* u) -> uint32_t {
                            static_cast<std::vector<Row>*>(u)->push_back(*static_cast<Row*>(r));
                            return 0;
                          },
                          &left),
            0u);
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(left.front().rev, 6);
  uint64_t count = 0;
  EXPECT_EQ(TqTBLGetRecsCount(t, &count), 0u);
  EXPECT_EQ(count, 10u);
}

}  // namespace
}  // namespace isamcachetest
