// The cache driver, its connections and cached tables, through the table library as programs
// use them, on SQLite files read back with sqlite3.
#include <gtest/gtest.h>

#include "repl/isamcache/testing/cache_fixture.h"
#include "repl/isamcache/connection.h"

namespace isamcachetest {
namespace {

using Cache = CacheFixture;

// Enumeration callback: copies each record as a Row into the vector passed as user and answers 0
// for every record.
uint32_t collect(uint32_t, void* record, void* user) {
  static_cast<std::vector<Row>*>(user)->push_back(*static_cast<Row*>(record));
  return 0;
}

// Enumerates the rows of one index between the optional from and to rows, expects the call to
// succeed, and returns copies in the order the enumeration gave them; by default index 0 with no
// bounds.
std::vector<Row> enumAll(TqTblTable* t, size_t index = 0, const void* from = nullptr,
                         const void* to = nullptr) {
  std::vector<Row> out;
  EXPECT_EQ(TqTBLEnumRecs(t, index, 0, from, to, collect, &out), 0u);
  return out;
}

// Where each cache type puts two inserted rows: the DB at once, at commit, or only at save.
TEST_F(Cache, CacheTypesReachTheDatabaseWhenTheirTypeSays) {
  // atCommit tells whether the two rows are already in the database file right after insert() has
  // committed them; for CacheOnly they appear only once SaveDatabase has run.
  struct Case {
    const char* type;
    bool atCommit;
  } cases[] = {{"WRITETHROUGH", true}, {"writeback", true}, {"NOCACHE", true},
               {"CacheOnly", false},   {"REPLNOCACHE", true}, {"REPLNOCACHESI", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Removing the file gives each case an empty database of its own.
    std::remove(dbFile().c_str());
    TqTblConnection* conn = open(schemeIni(std::string("cache_type=") + c.type + "\n"));
    TqTblTable* t = table(conn);
    insert(conn, t, {"a", "b"});
    uint64_t id = 0, rev = 0;
    // Ids and revisions both count from 1, one step per inserted row, so two rows read 2 and 2.
    EXPECT_EQ(TqTBLGetLatestTableIdRevision(t, &id, &rev), 0u);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(rev, 2u);
    // Each line of rows() reads id|rev|act, one database row per line.
    EXPECT_EQ(rows(), c.atCommit ? "1|1|0\n2|2|0" : "");
    EXPECT_EQ(TqTBLSaveDatabase(conn), 0u);
    EXPECT_EQ(rows(), "1|1|0\n2|2|0");
    uint64_t count = 0;
    EXPECT_EQ(TqTBLGetRecsCount(t, &count), 0u);
    EXPECT_EQ(count, 2u);
    Row key = row(2, 0, 0);
    EXPECT_EQ(TqTBLGetRec(t, 0, &key), 0u);
    EXPECT_STREQ(key.val, "b");
    // The table and connection are freed here and dropped from the fixture's lists, so that the
    // next case starts with none left open.
    TqTBLCloseTable(t);
    tables_.pop_back();
    TqTBLFreeConnection(conn);
    conns_.pop_back();
  }
}

TEST_F(Cache, CacheTypeTexts) {
  // connect is the code OpenConnection must answer; logged is a text the log must hold, or null
  // when no text is checked.
  struct Case {
    const char* line;
    TqErr connect;
    const char* logged;
  } cases[] = {
      {"", 0, nullptr},
      {"cache_type=writeback\n", 0, "cache_type WRITEBACK"},
      {"cache_type=REPLNOCACHESI\n", 0, "cache_type REPLNOCACHESTRICTINSERT"},
      {"cache_type=ReplNoCacheStrictInsert\n", 0, "cache_type REPLNOCACHESTRICTINSERT"},
      {"cache_type=bogus\n", 3, "Wrong table cache type 'bogus'"},
      {"cache_type=NOCACHE\nhistory_limit=100\n", 16, "does not support table type NOCACHE"},
      {"cache_type=NOCACHE\nhistory_limit=0\n", 0, "initialized with max_recs_count 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLines();
    TqDBScheme* s = createDb(schemeIni(c.line));
    TqTblConnection* conn = nullptr;
    EXPECT_EQ(TqTBLOpenConnection(s, tblString().c_str(), &conn), c.connect);
    if (conn) conns_.push_back(conn);
    if (c.logged) {
      EXPECT_TRUE(logged({"tqrepl-isam", c.logged}));
    }
    // Without a cache_type line, nothing is logged about opening a table.
    if (!c.line[0]) {
      EXPECT_FALSE(logged({"Opening table"}));
    }
  }
}

TEST_F(Cache, StrictInsertRefusesUpdateAndDelete) {
  TqTblConnection* c = open(schemeIni("cache_type=REPLNOCACHESTRICTINSERT\n"));
  TqTblTable* t = table(c);
  // insert() goes through; only Update and Delete are refused under the strict-insert type.
  insert(c, t, {"a"});
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  Row r = row(1, 0, 0, "x");
  EXPECT_EQ(TqTBLUpdateRecord(t, 0, &r), 3u);
  EXPECT_EQ(TqTBLDeleteRecord(t, 0, &r), 3u);
  EXPECT_EQ(TqTBLRollback(c), 0u);
}

TEST_F(Cache, ConnectionCodes) {
  TqDBScheme* s = createDb(schemeIni("cache_type=WRITETHROUGH\n"));
  // c is connected but not loaded; a second Connect on it is refused because the connection
  // already holds its DB connection.
  TqTblConnection* c = open(s, false);
  EXPECT_EQ(TqTBLConnect(c, s, dbString().c_str()), 0x801Cu);
  // Connect leaves the error state at 1 until LoadDatabase, and Begin refuses any state other than
  // 0.
  EXPECT_EQ(TqTBLBeginTransaction(c), 27u);  // load required
  uint64_t lastId = 9, lastRev = 9;
  EXPECT_EQ(TqTBLGetLatestTableIdRevision(table(c), &lastId, &lastRev), 0u);
  EXPECT_EQ(lastId, 0u);  // nothing loaded yet reads as an empty table
  EXPECT_EQ(lastRev, 0u);
  // Commit and Rollback without an open transaction are each refused with a code of their own.
  EXPECT_EQ(TqTBLCommit(c), 0x8011u);
  EXPECT_EQ(TqTBLRollback(c), 0x8013u);
  ASSERT_EQ(TqTBLLoadDatabase(c), 0u);
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  // Once loaded and inside a transaction: a nested Begin, a Load and a Save are all refused.
  EXPECT_EQ(TqTBLBeginTransaction(c), 0x802Cu);
  EXPECT_EQ(TqTBLLoadDatabase(c), 0x8029u);
  EXPECT_EQ(TqTBLSaveDatabase(c), 0x8027u);
  TqTblTable* t = nullptr;
  // The scheme has a single table, so table number 1 is out of range.
  EXPECT_EQ(TqTBLOpenTableByIndex(c, 1, &t), 0x8003u);
  EXPECT_EQ(TqTBLCommit(c), 0u);
  int argument = 0;
  EXPECT_EQ(TqTBLCommit2(c, &argument), 16u);
  // Disconnect inside a transaction rolls it back; a second one finds nothing connected.
  TqTblTable* held = table(c);
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  Row r = row(0, 0, 0, "gone");
  ASSERT_EQ(TqTBLInsertRecord(held, &r), 0u);
  EXPECT_EQ(TqTBLDisconnect(c), 0u);
  // The inserted row never reached the file because the transaction was rolled back.
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(TqTBLDisconnect(c), 0x801Bu);
  // A table kept after Disconnect answers NOT_CONNECTED, reads included.
  uint64_t count = 0;
  EXPECT_EQ(TqTBLGetRec(held, 0, &r), 0x801Bu);
  EXPECT_EQ(TqTBLGetRecMin(held, 0, nullptr, nullptr, &r), 0x801Bu);
  EXPECT_EQ(TqTBLGetRecMax(held, 0, nullptr, nullptr, &r), 0x801Bu);
  EXPECT_EQ(TqTBLGetRecsCount(held, &count), 0x801Bu);
  EXPECT_EQ(TqTBLInsertRecord(held, &r), 0x801Bu);
}

TEST_F(Cache, SchemeWithoutReplicationFieldsIsRefused) {
  TqDBScheme* s = mustLoad(
      "[dbscheme:S]\ntable=t\n[table:S:t]\nfield=id,i4,t.id\nfield=rev,i8,t.rev\n"
      "field=act,i8,t.act\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n");
  TqTblConnection* c = nullptr;
  EXPECT_EQ(TqTBLOpenConnection(s, tblString().c_str(), &c), 0xA00Cu);
  EXPECT_EQ(c, nullptr);
}

TEST_F(Cache, NamesThatCannotGoIntoSqlFailConnect) {
  TqDBScheme* s = mustLoad(
      "[dbscheme:S]\ntable=t\n[table:S:t]\nfield=id,i8,t.id\nfield=rev,i8,t.rev\n"
      "field=act,i8,t.act\nfield=\"x,c4,t.x\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n");
  TqTblConnection* c = nullptr;
  EXPECT_EQ(TqTBLOpenConnection(s, tblString().c_str(), &c), 2u);
}

TEST_F(Cache, InsertUpdateDeleteAndRollback) {
  TqTblConnection* c = open(schemeIni("cache_type=WRITETHROUGH\n"));
  TqTblTable* t = table(c);
  Row r = row(0, 0, 0, "a");
  // An insert outside a transaction is refused.
  EXPECT_EQ(TqTBLInsertRecord(t, &r), 0x802Eu);
  insert(c, t, {"a", "b", "c"});

  // Rollback restores next id, next revision and the count.
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  r = row(0, 0, 0, "d");
  ASSERT_EQ(TqTBLInsertRecord(t, &r), 0u);
  // After the three rows "a", "b", "c" (ids and revisions 1 to 3), the next insert takes id 4 and
  // revision 4.
  EXPECT_EQ(r.id, 4);
  EXPECT_EQ(r.rev, 4);
  ASSERT_EQ(TqTBLRollback(c), 0u);
  uint64_t id = 0, rev = 0, count = 0;
  TqTBLGetLatestTableIdRevision(t, &id, &rev);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(rev, 3u);
  EXPECT_EQ(TqTBLGetRecsCount(t, &count), 0u);
  EXPECT_EQ(count, 3u);

  // Update through another index takes the id from the stored row; Delete leaves a tombstone.
  ASSERT_EQ(TqTBLBeginTransaction(c), 0u);
  Row u = row(0, 0, 0, "b");
  // u carries only the value "b"; the stored row supplies id 2, and the update takes the next
  // revision, 4, since the rollback put the last one back to 3.
  ASSERT_EQ(TqTBLUpdateRecord(t, 2, &u), 0u);
  EXPECT_EQ(u.id, 2);
  EXPECT_EQ(u.rev, 4);
  Row key = row(1, 0, 0);
  ASSERT_EQ(TqTBLDeleteRecord(t, 0, &key), 0u);
  // Worked trace: the first delete gives row 1 revision 5, the second revision 6, and its action
  // becomes 1, the row's own id; the live count stays at 2.
  ASSERT_EQ(TqTBLDeleteRecord(t, 0, &key), 0u);  // again: another revision, same count
  ASSERT_EQ(TqTBLCommit(c), 0u);
  EXPECT_EQ(rows(), "1|6|1\n2|4|0\n3|3|0");
  EXPECT_EQ(sql("SELECT val FROM t WHERE id=1"), "a");  // a tombstone keeps its columns
  key = row(1, 0, 0);
  // A tombstone is not found by GetRec.
  EXPECT_EQ(TqTBLGetRec(t, 0, &key), 0x8006u);
  EXPECT_EQ(TqTBLGetRecsCount(t, &count), 0u);
  EXPECT_EQ(count, 2u);
  std::vector<Row> live = enumAll(t);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id, 2);
  Row first;
  // Index 1 orders by revision: the live rows are id 3 at revision 3 and id 2 at revision 4, so
  // the minimum is id 3 and the maximum id 2; the tombstone, at revision 6, is skipped.
  EXPECT_EQ(TqTBLGetRecMin(t, 1, nullptr, nullptr, &first), 0u);
  EXPECT_EQ(first.id, 3);
  EXPECT_EQ(TqTBLGetRecMax(t, 1, nullptr, nullptr, &first), 0u);
  EXPECT_EQ(first.id, 2);
}

// A second load answers 17 before touching the tables: unsaved cache-only rows stay.
TEST_F(Cache, SecondLoadKeepsWhatIsLoaded) {
  TqTblConnection* c = open(schemeIni("cache_type=CACHEONLY\n"));
  TqTblTable* t = table(c);
  insert(c, t, {"a"});
  // Both the connection's and the table's second load are refused before the table is emptied, so
  // the unsaved row "a" stays.
  EXPECT_EQ(TqTBLLoadDatabase(c), 17u);
  EXPECT_EQ(TqTBLLoadTable(t), 17u);
  uint64_t count = 0;
  EXPECT_EQ(TqTBLGetRecsCount(t, &count), 0u);
  EXPECT_EQ(count, 1u);
  // The connection stays usable.
  insert(c, t, {"b"});
  EXPECT_EQ(TqTBLSaveDatabase(c), 0u);
  EXPECT_EQ(rows(), "1|1|0\n2|2|0");
}

TEST_F(Cache, LoadReadsRowsAndCountersFromTheDatabase) {
  TqDBScheme* s = createDb(schemeIni("cache_type=WRITEBACK\n"));
  // Worked trace: rows (1, rev 5, live) and (7, rev 3, action 7, a tombstone).
  ASSERT_EQ(sql("INSERT INTO t VALUES (1,5,0,'a'); INSERT INTO t VALUES (7,3,7,'b');"), "");
  TqTblConnection* c = open(s);
  TqTblTable* t = table(c);
  uint64_t id = 0, rev = 0, count = 0;
  TqTBLGetLatestTableIdRevision(t, &id, &rev);
  // The counters take the highest id (7) and the highest revision (5) whether or not the row is
  // live; only row 1 counts as live.
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(rev, 5u);
  EXPECT_EQ(TqTBLGetRecsCount(t, &count), 0u);
  EXPECT_EQ(count, 1u);  // live means act 0
  insert(c, t, {"c"});
  // The next insert continues from those counters: id 8, revision 6.
  EXPECT_EQ(rows(), "1|5|0\n7|3|7\n8|6|0");
}

// REPLNOCACHE keeps the last committed transaction in memory: a DB row changed behind the cache
// shows which store a read came from.
TEST_F(Cache, ReplNoCacheReadsIsamOnlyForTheLastCommit) {
  TqTblConnection* c = open(schemeIni("cache_type=REPLNOCACHE\n"));
  TqTblTable* t = table(c);
  // Two commits: "a" at id 1, revision 1, then "b" and "c" at revisions 2 and 3; the last commit
  // holds only ids 2 and 3.
  insert(c, t, {"a"});
  insert(c, t, {"b", "c"});
  // Rows 1 and 3 are changed in the file only, so a read showing "db" came from the database.
  ASSERT_EQ(sql("UPDATE t SET val='db' WHERE id IN (1,3)"), "");
  Row from = row(0, 2, 0);
  std::vector<Row> fromCommit = enumAll(t, 1, &from);
  ASSERT_EQ(fromCommit.size(), 2u);
  // A range starting at revision 2 lies within the last commit, and row 3 still shows its cached
  // "c".
  EXPECT_STREQ(fromCommit[1].val, "c");  // ISAM
  Row older = row(0, 1, 0);
  std::vector<Row> all = enumAll(t, 1, &older);
  ASSERT_EQ(all.size(), 3u);
  // A range starting at revision 1 reaches back before the last commit and reads every row from
  // the file, row 3 included.
  EXPECT_STREQ(all[0].val, "db");  // the DB
  EXPECT_STREQ(all[2].val, "db");
}

TEST_F(Cache, OptionsBeforeConnect) {
  TqDBScheme* s = createDb(schemeIni("cache_type=WRITETHROUGH\n"));
  TqTblConnection* c = nullptr;
  ASSERT_EQ(TqTBLCreateConnection("TqReplIsamCache.dll", &c), 0u);
  conns_.push_back(c);
  // Option 0x1 needs a connected connection; 0x80, which switches the connection lock off, is
  // taken before Connect and kept through it.
  EXPECT_EQ(TqTBLSetOptions(c, 0x1), 0x801Bu);
  EXPECT_EQ(TqTBLSetOptions(c, 0x80), 0u);
  EXPECT_TRUE(logged({"Connection options were changed", "CS OFF"}));
  ASSERT_EQ(TqTBLConnect(c, s, dbString().c_str()), 0u);
  uint32_t options = 0;
  EXPECT_EQ(TqTBLGetOptions(c, &options), 0u);
  EXPECT_EQ(options, 0x80u);
}

// A connection takes a load count of its driver's holder and gives it back when it goes, so the
// table library's last release unloads the library.
TEST(CacheConnection, GivesBackTheLoadCountItTook) {
  TqTblHostControl host;
  // Loading the driver counts 1; the new connection takes a second count, and its Release gives it
  // back, leaving 1.
  ASSERT_TRUE(host.driver.Load("TqReplIsamCache.dll"));
  auto* connection = new NS_TqReplISAMCache::CConnection(&host);
  EXPECT_EQ(host.driver.loadCount(), 2);
  connection->Release();
  EXPECT_EQ(host.driver.loadCount(), 1);
  host.driver.Unload();
  EXPECT_FALSE(host.driver.loaded());
}

TEST_F(Cache, DatabaseMaintenance) {
  TqDBScheme* s = mustLoad(schemeIni("cache_type=WRITETHROUGH\n"));
  // Flags 0 create the missing table, which starts empty.
  EXPECT_EQ(TqTBLCreateDatabase(tblString().c_str(), s, 0), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM t"), "0");
  // Flag 0x1 refuses a table that already exists; 0x3 also sets 0x2, which is checked first and
  // keeps the existing table.
  EXPECT_EQ(TqTBLCreateDatabase(tblString().c_str(), s, 0x1), 0x8031u);
  EXPECT_EQ(TqTBLCreateDatabase(tblString().c_str(), s, 0x3), 0u);
  EXPECT_EQ(TqTBLSaveSchemeToDatabase(s, tblString().c_str(), "tqschemes", "S"), 0u);
  TqDBScheme* back = nullptr;
  EXPECT_EQ(TqTBLCreateSchemeFromDatabase(&back, tblString().c_str(), "tqschemes", "S"), 0u);
  if (back) keep(back);
  EXPECT_EQ(TqTBLDeleteSchemeFromDatabase(tblString().c_str(), "tqschemes", "S"), 0u);
  // After DeleteDatabase the table is gone, so the query reports no such table.
  EXPECT_EQ(TqTBLDeleteDatabase(tblString().c_str(), s), 0u);
  EXPECT_NE(sql("SELECT count(*) FROM t").find("no such table"), std::string::npos);
}

}  // namespace
}  // namespace isamcachetest
