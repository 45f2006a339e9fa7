// The replicated-table SQL of repl/shared over real databases: the SQLite3 driver on a file
// database, SQLite3 through its ODBC driver, and PostgreSQL through ODBC on the server of
// tests/support/pg_fixture.sh (skipped with the fixture's reason when it did not start). What
// the functions leave in a table is read back with the sqlite3 and psql command-line tools.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "TqDB.h"
#include "TqReplClient.h"
#include "db/testing/odbc_backends.h"
#include "repl/shared/repl_db_utils.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using namespace nm_TqReplShared;

using Backend = tqtest::DbBackend;

// The fields used below (skip, name, settings, connect, file, psql) all come from the shared
// helper. Only the directory of the built binaries is supplied here.
Backend makeBackend(const std::string& name, const tqtest::TempDir& dir) {
  return tqtest::dbBackend(name, dir, std::string(TQ_BINARY_DIR "/bin/"));
}

// rt (id, rev, act, val): a replicated table whose fields name their columns.
TqDBScheme* replScheme(const char* revType = "i8") {
  // Each field line is name,type,source. The replication SQL writes the table.column source into
  // its statements, so these columns must match the fixtures' CREATE TABLE. revType changes only
  // the type of the rev field.
  TqDBScheme* s = IntCreateScheme("rs");
  TqDBTableScheme* t = IntCreateTableScheme("rt", 1);
  std::string rev = std::string("rev,") + revType + ",rt.rev";
  // A refused line is reported with its text through EXPECT, and the remaining lines are still
  // added.
  for (std::pair<const char*, std::string> line :
       {std::pair<const char*, std::string>{"field", "id,i8,rt.id"},
        {"field", rev},
        {"field", "act,i8,rt.act"},
        {"field", "val,c20,rt.val"},
        {"primary_key", "id"},
        {"index", "ix_id,unique,id"},
        {"index", "ix_rev,unique,rev"}})
    EXPECT_EQ(IntAddTextCbk("table:", line.first, line.second.c_str(), t), 0u) << line.second;
  // The table scheme is freed right after it is added. Tests reach the table again only through
  // TqSchemeGetTableByIndex on the returned scheme.
  EXPECT_EQ(IntAddTable(s, t), 0u);
  TqSchemeFreeTableScheme(t);
  return s;
}

class ReplDbTest : public tqtest::ProcessLogTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    backend_ = makeBackend(GetParam(), dir_);
    // A backend that is not available skips the test before anything is opened, so TearDown meets
    // only null pointers.
    if (!backend_.skip.empty()) GTEST_SKIP() << backend_.name << ": " << backend_.skip;
    scheme_ = replScheme();
    ASSERT_EQ(TqSchemeGetTableByIndex(scheme_, 0, &table_), 0u);
    std::string ini = dir_.write("db.ini", backend_.settings);
    std::string text = backend_.connect;
    // The backend's connection text carries one "%s" that becomes the path of the written settings
    // file. Without it, find gives npos and replace throws std::out_of_range.
    text.replace(text.find("%s"), 2, ini);
    ASSERT_EQ(TqDBOpenConnection(scheme_, text.c_str(), &conn_), 0u)
        << ::testing::PrintToString(lines());
    // Its result is not checked because the table may not exist yet. The table is created without
    // keys or indexes, so rows sharing an id can be inserted, and the duplicate tests depend on
    // that.
    TqDBExecute(conn_, "DROP TABLE rt");
    ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE rt (id bigint, rev bigint, act bigint, val varchar(20))"),
              0u);
    // Setup's own SQL is dropped from the capture, so deletes() and logged() see only what the
    // test body ran.
    tqtest::LogCapture::clear();
  }
  void TearDown() override {
    // Objects are released in reverse order of creation: the record, then the table it came from,
    // then the connection.
    if (record_) TqDBFreeRecord(record_);
    if (tbl_) TqDBCloseTable(tbl_);
    if (conn_) {
      TqDBExecute(conn_, "DROP TABLE rt");  // leave nothing behind on a shared server
      TqDBCloseConnection(conn_);
    }
    TqSchemeFreeTableScheme(table_);
    TqSchemeFreeScheme(scheme_);
    ProcessLogTest::TearDown();
  }
  // What the database holds, through its own command-line tool.
  std::string query(const std::string& sql) {
    if (!backend_.file.empty()) return tqtest::sqlite3(backend_.file, sql);
    // For PostgreSQL the SQL is wrapped in double quotes on the shell line and stderr is merged.
    // An SQL error therefore appears in the compared output instead of an empty string. SQL
    // holding its own double quotes must escape them.
    return tqtest::commandOutput(backend_.psql + " \"" + sql + "\" 2>&1");
  }
  void exec(const std::string& sql) { ASSERT_EQ(TqDBExecute(conn_, sql.c_str()), 0u) << sql; }
  // Inserts ids and revs 1..rows with act 0 and an empty val. PostgreSQL (no file) uses
  // generate_series; SQLite3 builds the same sequence with a recursive CTE.
  void fill(int64_t rows) {
    if (backend_.file.empty()) {
      exec("INSERT INTO rt SELECT x, x, 0, '' FROM generate_series(1, " + std::to_string(rows) +
           ") AS x");
    } else {
      exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
           std::to_string(rows) + ") INSERT INTO rt SELECT x, x, 0, '' FROM c");
    }
  }
  // Only one record is alive at a time: each call frees the previous one, so a pointer returned
  // earlier must not be used after the next call. The table is opened on first use.
  TqDBRecord* record(int64_t id, int64_t rev, int64_t act, const char* val) {
    if (!tbl_) {
      EXPECT_EQ(TqDBOpenTable(conn_, table_, &tbl_), 0u);
    }
    if (record_) TqDBFreeRecord(record_);
    record_ = nullptr;
    EXPECT_EQ(TqDBNewRecord(tbl_, &record_), 0u);
    TqDBSetFieldByIndex(record_, 0, &id, 8);
    TqDBSetFieldByIndex(record_, 1, &rev, 8);
    TqDBSetFieldByIndex(record_, 2, &act, 8);
    // The text is set together with its terminating NUL, hence strlen + 1.
    TqDBSetFieldByIndex(record_, 3, val, strlen(val) + 1);
    return record_;
  }
  // The DELETE statements the driver ran, as logged.
  std::vector<std::string> deletes() {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      // The statement is cut from just after "sql '" (five characters) up to the next single
      // quote. SQL containing a quote of its own would be cut short there.
      auto at = line.find("sql 'DELETE");
      if (at != std::string::npos) out.push_back(line.substr(at + 5, line.find('\'', at + 5) - at - 5));
    }
    return out;
  }

  tqtest::TempDir dir_{"tqrepldb"};
  Backend backend_;
  TqDBScheme* scheme_ = nullptr;
  TqDBTableScheme* table_ = nullptr;
  TqDBConnection* conn_ = nullptr;
  TqDBTable* tbl_ = nullptr;
  TqDBRecord* record_ = nullptr;
};

TEST_P(ReplDbTest, ClearOldRevisionsDeletesInStepsOf500000) {
  // Revisions run 1..1200000 and clearRev is far above them. Starting from minRev 1, the bounds
  // step by 500000 to 500001 and 1000001. The last bound is 1200001, one past the largest rev,
  // rather than clearRev.
  fill(1200000);
  ASSERT_EQ(replClearOldRevisions(conn_, table_, 2000000), 0u);
  EXPECT_TRUE(logged({"CLEAR_OLD_REV table rt; minRev 1; clearRev 2000000;deletion step 500000"}));
  EXPECT_EQ(deletes(), (std::vector<std::string>{"DELETE FROM rt WHERE rt.rev < 500001",
                                                 "DELETE FROM rt WHERE rt.rev < 1000001",
                                                 "DELETE FROM rt WHERE rt.rev < 1200001"}));
  EXPECT_EQ(query("SELECT count(*) FROM rt"), "0");

  fill(1200000);
  tqtest::LogCapture::clear();
  // In this pass clearRev 600000 falls inside the data, so after 500001 the next bound is clearRev
  // itself. Revs 1..599999 go, and 600000..1200000 (600001 rows) stay.
  ASSERT_EQ(replClearOldRevisions(conn_, table_, 600000), 0u);
  EXPECT_EQ(deletes(), (std::vector<std::string>{"DELETE FROM rt WHERE rt.rev < 500001",
                                                 "DELETE FROM rt WHERE rt.rev < 600000"}));
  EXPECT_EQ(query("SELECT count(*) FROM rt"), "600001");
  int64_t next = 0, min = 0;
  ASSERT_EQ(replGetNextRevision(conn_, table_, &next), 0u);
  ASSERT_EQ(replGetMinRevision(conn_, table_, &min), 0u);
  // next is one past the largest remaining rev, and min is the smallest remaining rev.
  EXPECT_EQ(next, 1200001);
  EXPECT_EQ(min, 600000);
}

TEST_P(ReplDbTest, EmptyTable) {
  int64_t next = -1, min = 0, lastId = -1, lastRev = -1, live = 0;
  ASSERT_EQ(replGetNextRevision(conn_, table_, &next), 0u);
  ASSERT_EQ(replGetMinRevision(conn_, table_, &min), 0u);
  ASSERT_EQ(replGetLastRevisionAndId(conn_, table_, &lastId, &lastRev), 0u);
  ASSERT_EQ(replGetFirstLiveRevision(conn_, table_, &live), 0u);
  // On an empty table, next, lastId and lastRev are 0, while min and the first live revision are
  // INT64_MAX. Clearing finds nothing and runs no DELETE.
  EXPECT_EQ(next, 0);
  EXPECT_EQ(min, INT64_MAX);
  EXPECT_EQ(lastId, 0);
  EXPECT_EQ(lastRev, 0);
  EXPECT_EQ(live, INT64_MAX);
  ASSERT_EQ(replClearOldRevisions(conn_, table_, 100), 0u);
  EXPECT_TRUE(deletes().empty());
}

TEST_P(ReplDbTest, LastRevisionAndIdAndFirstLiveRevision) {
  exec("INSERT INTO rt VALUES (4, 10, 4, 'a')");
  exec("INSERT INTO rt VALUES (9, 12, 0, 'b')");
  exec("INSERT INTO rt VALUES (2, 15, 0, 'c')");
  int64_t lastId = 0, lastRev = 0, onlyRev = 0, live = 0;
  ASSERT_EQ(replGetLastRevisionAndId(conn_, table_, &lastId, &lastRev), 0u);
  ASSERT_EQ(replGetLastRevisionAndId(conn_, table_, nullptr, &onlyRev), 0u);
  ASSERT_EQ(replGetFirstLiveRevision(conn_, table_, &live), 0u);
  // lastId is the largest id (9), not the id of the largest rev (rev 15 belongs to id 2). lastRev
  // is 15, and a null id pointer is accepted. The first live revision is 12 because rev 10 has act
  // equal to its id 4 and so is not live.
  EXPECT_EQ(lastId, 9);
  EXPECT_EQ(lastRev, 15);
  EXPECT_EQ(onlyRev, 15);
  EXPECT_EQ(live, 12);
}

TEST_P(ReplDbTest, SharedIdIsRefusedAndNothingIsWritten) {
  exec("INSERT INTO rt VALUES (5, 1, 0, 'a')");
  exec("INSERT INTO rt VALUES (5, 2, 0, 'b')");
  // The table has no unique key, so two rows of id 5 exist. Mode 0 looks the id up, finds two rows
  // and refuses without writing, even though no insert or update records are given.
  EXPECT_EQ(replInsertOrUpdateRecord(conn_, record(5, 3, 0, "c"), nullptr, nullptr, nullptr,
                                     nullptr, 0),
            TQERR_DB_DUPLICATE_KEYS);
  EXPECT_EQ(query("SELECT id, rev, val FROM rt ORDER BY rev"), "5|1|a\n5|2|b");
}

TEST_P(ReplDbTest, InsertThenUpdateByIdAndADeletedRowWritesItsLeadingFieldsOnly) {
  ASSERT_EQ(TqDBOpenTable(conn_, table_, &tbl_), 0u);
  TqDBRecord *insert = nullptr, *update = nullptr;
  ASSERT_EQ(TqDBNewRecord(tbl_, &insert), 0u);
  ASSERT_EQ(TqDBNewRecord(tbl_, &update), 0u);
  ASSERT_EQ(TqDBPrepareRecordForInsert(insert), 0u);
  ASSERT_EQ(TqDBPrepareRecordForUpdate(update), 0u);
  int64_t rev = 0;
  char name[65] = {};
  // Mode 0 on an id that is not present inserts. rev and name report the written revision and the
  // table name, the name going into the 65-byte buffer.
  EXPECT_EQ(replInsertOrUpdateRecord(conn_, record(1, 10, 0, "one"), insert, update, &rev, name, 0), 0u);
  EXPECT_EQ(rev, 10);
  EXPECT_STREQ(name, "rt");
  // Same id with a higher rev: the existing row is updated rather than a second row added, as the
  // single row read back shows.
  EXPECT_EQ(replInsertOrUpdateRecord(conn_, record(1, 11, 0, "uno"), insert, update, &rev, name, 0), 0u);
  EXPECT_EQ(query("SELECT id, rev, act, val FROM rt"), "1|11|0|uno");
  // Deleted (act equal to id): val stays as the row had it.
  EXPECT_EQ(replInsertOrUpdateRecord(conn_, record(1, 12, 1, "zzz"), insert, update, &rev, name, 2), 0u);
  EXPECT_EQ(query("SELECT id, rev, act, val FROM rt"), "1|12|1|uno");
  // Mode 3 counts as an update; with physical deletion a deleted row goes, a missing one is left.
  EXPECT_EQ(replInsertOrUpdatePreparedRecord(conn_, record(1, 13, 0, "eins"), insert, update,
                                             nullptr, nullptr, false, 3), 0u);
  EXPECT_EQ(query("SELECT rev, act, val FROM rt"), "13|0|eins");
  // With physical deletion set, a deleted record whose id is absent (id 8, act 8) changes nothing.
  // The next record (id 1, act 1) removes the existing row, which leaves the table empty.
  EXPECT_EQ(replInsertOrUpdatePreparedRecord(conn_, record(8, 14, 8, "x"), insert, update, nullptr,
                                             nullptr, true, 0), 0u);
  EXPECT_EQ(replInsertOrUpdatePreparedRecord(conn_, record(1, 15, 1, "x"), insert, update, nullptr,
                                             nullptr, true, 0), 0u);
  EXPECT_EQ(query("SELECT count(*) FROM rt"), "0");
  TqDBFreeRecord(insert);
  TqDBFreeRecord(update);
}

TEST_P(ReplDbTest, ClearDeletedRowsKeepsTheLargestRevisionAndId) {
  // No live row: every row goes but the one of the largest rev (id 2) and of the largest id (5).
  exec("INSERT INTO rt VALUES (1, 10, 1, 'a')");
  exec("INSERT INTO rt VALUES (2, 30, 2, 'b')");
  exec("INSERT INTO rt VALUES (5, 20, 5, 'c')");
  exec("INSERT INTO rt VALUES (3, 5, 3, 'd')");
  // Rows 1 (rev 10) and 3 (rev 5) go. Row 2 stays for holding rev 30, and row 5 for holding id 5.
  ASSERT_EQ(replClearDeletedRows(conn_, table_), 0u);
  EXPECT_EQ(query("SELECT id FROM rt ORDER BY id"), "2\n5");
}

TEST_P(ReplDbTest, ALiveRowWithIdZeroIsLive) {
  // Live rows are those with act 0, whatever their id: the row of id 0 bounds the deletion and
  // stays.
  exec("INSERT INTO rt VALUES (0, 5, 0, 'live')");
  exec("INSERT INTO rt VALUES (3, 1, 3, 'old')");
  exec("INSERT INTO rt VALUES (4, 7, 4, 'newer')");
  exec("INSERT INTO rt VALUES (7, 9, 7, 'last')");
  // Here the first live rev is 5. The deleted row of rev 1 (id 3) goes, while rows 4 and 7, of
  // revs 7 and 9, stay above it.
  ASSERT_EQ(replClearDeletedRows(conn_, table_), 0u);
  EXPECT_EQ(query("SELECT id FROM rt ORDER BY id"), "0\n4\n7");
}

// The client library's exports over the same functions; mode 3 is taken as an update.
TEST_P(ReplDbTest, ClientLibraryExports) {
  int64_t rev = 0;
  char name[65] = {};
  // Modes 1 and 3 both write: mode 1 inserts id 3 at rev 7, and mode 3 updates it to rev 8 with
  // val b. No prepared records are passed.
  ASSERT_EQ(TqReplClientInsertOrUpdatePreparedRecord(conn_, record(3, 7, 0, "a"), nullptr, nullptr,
                                                     &rev, name, false, 1), 0u);
  ASSERT_EQ(TqReplClientInsertOrUpdatePreparedRecord(conn_, record(3, 8, 0, "b"), nullptr, nullptr,
                                                     &rev, name, false, 3), 0u);
  EXPECT_EQ(rev, 8);
  EXPECT_STREQ(name, "rt");
  EXPECT_EQ(query("SELECT id, rev, val FROM rt"), "3|8|b");
  int64_t next = 0;
  // 8 is the largest rev, so the next revision is 9, and clearing below 9 removes the single row.
  ASSERT_EQ(TqReplClientGetNextTableRevision(conn_, table_, &next), 0u);
  EXPECT_EQ(next, 9);
  ASSERT_EQ(TqReplClientClearOldRev(conn_, table_, 9), 0u);
  EXPECT_EQ(query("SELECT count(*) FROM rt"), "0");
}

// Each name selects one backend from the shared helper. PostgreSQL_ODBC is skipped when its
// fixture did not start.
INSTANTIATE_TEST_SUITE_P(Sources, ReplDbTest,
                         ::testing::Values("SQLite3", "SQLite3_ODBC", "PostgreSQL_ODBC"));

}  // namespace

namespace {

// The writers of a scheme with their history database, on SQLite3 file databases; the history
// settings come from the process INI.
class ReplHistTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    std::string bin = std::string(TQ_BINARY_DIR "/bin/");
    // This is the template of a history scheme. The scheme name goes in twice, and the third %s is
    // the type of the mode column: u1 for hs and i1 for hsi1.
    std::string history =
        "[dbscheme:%s]\ntable=rt_h\n[table:%s:rt_h]\nfield=hid,i8,rt_h.hid\n"
        "field=mode,%s,rt_h.mode\nfield=id,i8,rt_h.id\nfield=rev,i8,rt_h.rev\n"
        "field=act,i8,rt_h.act\nfield=val,c20,rt_h.val\nprimary_key=hid\n";
    // There are three sections. ds1 keeps history in hs and i1 in hsi1, both in h.db. bad points
    // at an ODBC driver that does not exist and carries a password the logs must hide. No section
    // exists for the names none and x used below.
    std::string ini = "[options:db:ds1]\nhistdbscheme=hs\nhistdbconnect=" + bin + "TqDBSQLite3;;" +
                      dir_.file("h.db") + "\n[options:db:i1]\nhistdbscheme=hsi1\nhistdbconnect=" +
                      bin + "TqDBSQLite3;;" + dir_.file("h.db") +
                      "\n[options:db:bad]\nhistdbscheme=hs\nhistdbconnect=" + bin +
                      "TqDBODBC;;DRIVER={NoSuchDriver};UID=u;PWD=secret\n";
    for (const char* s : {"hs", "hsi1"}) {
      char text[512];
      // The filled template must fit the 512-byte buffer, or snprintf truncates it.
      std::snprintf(text, sizeof text, history.c_str(), s, s, std::string(s) == "hs" ? "u1" : "i1");
      ini += text;
    }
    tqtest::useOwnOdbcInst();
    // The history settings are read from this process INI, so it is opened before any set is
    // opened and is closed last in TearDown.
    ASSERT_EQ(TqIniOpen(dir_.write("process.ini", ini).c_str()), 0u);
    scheme_ = replScheme();
    ASSERT_EQ(TqSchemeGetTableByIndex(scheme_, 0, &table_), 0u);
    std::string text = bin + "TqDBSQLite3;;" + dir_.file("d.db");
    ASSERT_EQ(TqDBOpenConnection(scheme_, text.c_str(), &conn_), 0u);
    // rt in d.db has no keys, so several rows of one id can exist.
    ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE rt (id bigint, rev bigint, act bigint, val varchar(20))"),
              0u);
    ASSERT_EQ(TqDBOpenTable(conn_, table_, &tbl_), 0u);
    tqtest::LogCapture::clear();
  }
  void TearDown() override {
    // The writer set is closed before the table, connection and scheme it was opened with are
    // released.
    db_.Close();
    if (record_) TqDBFreeRecord(record_);
    if (tbl_) TqDBCloseTable(tbl_);
    if (conn_) TqDBCloseConnection(conn_);
    TqSchemeFreeTableScheme(table_);
    TqSchemeFreeScheme(scheme_);
    TqIniClose();
    ProcessLogTest::TearDown();
  }
  TqDBRecord* record(int64_t id, int64_t rev, int64_t act, const char* val) {
    if (record_) TqDBFreeRecord(record_);
    record_ = nullptr;
    EXPECT_EQ(TqDBNewRecord(tbl_, &record_), 0u);
    TqDBSetFieldByIndex(record_, 0, &id, 8);
    TqDBSetFieldByIndex(record_, 1, &rev, 8);
    TqDBSetFieldByIndex(record_, 2, &act, 8);
    TqDBSetFieldByIndex(record_, 3, val, strlen(val) + 1);
    return record_;
  }

  tqtest::TempDir dir_{"tqreplhist"};
  TqDBScheme* scheme_ = nullptr;
  TqDBTableScheme* table_ = nullptr;
  TqDBConnection* conn_ = nullptr;
  TqDBTable* tbl_ = nullptr;
  TqDBRecord* record_ = nullptr;
  CReplHistDB db_;
};

TEST_F(ReplHistTest, EveryWriteLeavesAHistoryRow) {
  // Before Open, the set refuses SetUsePrepared, and a second Open on an open set is refused as
  // well.
  EXPECT_EQ(db_.SetUsePrepared(true), TQERR_COMMON_NOT_INITIALIZED);
  ASSERT_EQ(db_.Open("ds1", conn_, scheme_, true), 0u) << ::testing::PrintToString(lines());
  EXPECT_EQ(db_.Open("ds1", conn_, scheme_, true), TQERR_COMMON_ALREADY_INITIALIZED);
  ASSERT_EQ(db_.SetUsePrepared(true), 0u);
  CReplHistTable* t = db_.Table(0);
  ASSERT_TRUE(t && t->HistoryOpen());
  EXPECT_TRUE(logged({"Keep history;tbl-name rt_h"}));
  int64_t rev = 0;
  // With history on, each write adds a row to rt_h with a mode, a running hid and the record's
  // fields. Per the expected rt_h rows, the insert is mode 1, the update mode 2 and the deletions
  // mode 0.
  ASSERT_EQ(t->StoreRecord(record(1, 10, 0, "one"), true, 0, &rev), 0u);
  EXPECT_EQ(rev, 10);
  ASSERT_EQ(t->StoreRecord(record(1, 11, 0, "uno"), true, 0), 0u);
  EXPECT_EQ(tqtest::sqlite3(dir_.file("d.db"), "SELECT id, rev, act, val FROM rt"), "1|11|0|uno");
  // true means physical deletion: the deleted record of id 1 removes its row.
  ASSERT_EQ(t->StoreRecord(record(1, 12, 1, "-"), true, 0), 0u);
  ASSERT_EQ(t->StoreRecord(record(9, 13, 9, "-"), true, 0), 0u);  // not there: left alone
  // Mode 3 with a deleted record is refused and leaves no history row, which is why rt_h ends with
  // four rows.
  EXPECT_EQ(t->StoreRecord(record(9, 13, 9, "-"), true, 3), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(tqtest::sqlite3(dir_.file("d.db"), "SELECT count(*) FROM rt"), "0");
  EXPECT_EQ(tqtest::sqlite3(dir_.file("h.db"), "SELECT hid, mode, id, rev, act FROM rt_h ORDER BY hid"),
            "1|1|1|10|0\n2|2|1|11|0\n3|0|1|12|1\n4|0|9|13|9");
  // A second open goes on counting from the largest history id.
  db_.Close();
  // After reopening, hid continues from 4, so the insert gets hid 5.
  ASSERT_EQ(db_.Open("ds1", conn_, scheme_, true), 0u);
  ASSERT_EQ(db_.Table(0)->StoreRecord(record(2, 14, 0, "two"), false, 1), 0u);
  EXPECT_EQ(tqtest::sqlite3(dir_.file("h.db"), "SELECT max(hid), count(*) FROM rt_h"), "5|5");
}

TEST_F(ReplHistTest, ADeletedRowKeptChangesOnlyItsLeadingColumns) {
  // With false the table gets no history writer.
  ASSERT_EQ(db_.Open("ds1", conn_, scheme_, false), 0u);
  CReplHistTable* t = db_.Table(0);
  ASSERT_FALSE(t->HistoryOpen());
  ASSERT_EQ(t->StoreRecord(record(4, 20, 0, "four"), false, 0), 0u);
  ASSERT_EQ(t->StoreRecord(record(4, 21, 4, "gone"), false, 0), 0u);
  // Without physical deletion, a deleted record keeps its row and writes only id, rev and act, so
  // val stays "four".
  EXPECT_EQ(tqtest::sqlite3(dir_.file("d.db"), "SELECT id, rev, act, val FROM rt"), "4|21|4|four");
  // Through the given records instead of prepared ones: the whole row is written.
  ASSERT_EQ(db_.SetUsePrepared(false), 0u);
  ASSERT_EQ(t->StoreRecord(record(4, 22, 0, "back"), false, 2), 0u);
  EXPECT_EQ(tqtest::sqlite3(dir_.file("d.db"), "SELECT id, rev, act, val FROM rt"), "4|22|0|back");
}

TEST_F(ReplHistTest, AHistoryModeFieldOfI1LeavesTheTableWithoutHistory) {
  ASSERT_EQ(db_.Open("i1", conn_, scheme_, true), 0u);
  // The mode column must be u1. The i1 column is logged and the table goes on without history, yet
  // Open succeeds and writes still reach rt.
  EXPECT_TRUE(logged({"Wrong history table mode field type i1,expected u1;tbl-name rt_h"}));
  EXPECT_TRUE(logged({"Unable to keep table history;err 32776,tbl-idx 0"}));
  ASSERT_FALSE(db_.Table(0)->HistoryOpen());
  ASSERT_EQ(db_.Table(0)->StoreRecord(record(1, 10, 0, "one"), false, 0), 0u);
  EXPECT_EQ(tqtest::sqlite3(dir_.file("d.db"), "SELECT id, val FROM rt"), "1|one");
}

TEST_F(ReplHistTest, AFailedHistoryConnectionIsLoggedWithoutItsPassword) {
  ASSERT_EQ(db_.Open("bad", conn_, scheme_, true), 0u);
  EXPECT_FALSE(db_.Table(0)->HistoryOpen());
  // The connection text is logged with its password masked, and no captured line holds the
  // password itself.
  EXPECT_TRUE(logged({"Cannot open history db conn;err", "PWD=***"}));
  for (const std::string& line : lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(ReplHistTest, MissingHistorySettingsAreAWarning) {
  ASSERT_EQ(db_.Open("none", conn_, scheme_, true), 0u);
  // A name without an options:db section only produces a warning: Open still succeeds, without
  // history.
  EXPECT_TRUE(logged({"Cannot get history db options from def ini;section options:db:none"}));
  EXPECT_FALSE(db_.Table(0)->HistoryOpen());
}

// Field sources go into SQL unquoted: one that is not table.column of plain identifiers is
// refused before any statement runs.
TEST_F(ReplHistTest, FieldSourcesThatAreNotPlainIdentifiersRunNothing) {
  // Each source breaks the table.column rule once: an added statement, a quoted column, a space,
  // an empty column and an empty table name.
  for (const char* source : {"rt.rev; DROP TABLE rt", "rt.\"rev\"", "r t.rev", "rt.", ".rev"}) {
    TqDBScheme* s = IntCreateScheme("bad");
    TqDBTableScheme* t = IntCreateTableScheme("rt", 1);
    IntAddTextCbk("table:", "field", "id,i8,rt.id", t);
    IntAddTextCbk("table:", "field", (std::string("rev,i8,") + source).c_str(), t);
    IntAddTextCbk("table:", "field", "act,i8,rt.act", t);
    int64_t out = 0;
    tqtest::LogCapture::clear();
    EXPECT_EQ(replGetNextRevision(conn_, t, &out), TQERR_COMMON_WRONG_ARGUMENTS) << source;
    EXPECT_EQ(replClearOldRevisions(conn_, t, 100), TQERR_COMMON_WRONG_ARGUMENTS) << source;
    EXPECT_EQ(replClearDeletedRows(conn_, t), TQERR_COMMON_WRONG_ARGUMENTS) << source;
    EXPECT_EQ(replGetFirstLiveRevision(conn_, t, &out), TQERR_COMMON_WRONG_ARGUMENTS) << source;
    // No SQL statement was logged for any of these sources.
    EXPECT_FALSE(tqtest::LogCapture::anyHolds("SQL-statement")) << source;
    TqSchemeFreeTableScheme(t);
    TqSchemeFreeScheme(s);
  }
  // rt still exists and is empty, so the DROP TABLE in the first source never ran.
  EXPECT_EQ(tqtest::sqlite3(dir_.file("d.db"), "SELECT count(*) FROM rt"), "0");
}

}  // namespace

namespace {

// What later programs rely on of the client library's writers and handles, line by line, where
// no test above shows it: each step runs in order and answers its code.
TEST_F(ReplHistTest, WriterSetAndHandleLines) {
  // A writer built alone, outside any set, uses the fixture's connection and scheme through
  // OpenTable.
  CReplHistTable lone;
  TqReplStream* stream = nullptr;
  ASSERT_EQ(TqReplStartup(), 0u);
  ASSERT_EQ(TqReplCreateDatastream(&stream), 0u);
  int32_t state = -1;
  int64_t revision = 0;
  TqDBConnection* dbConn = nullptr;
  struct Step {
    const char* line;
    std::function<TqErr()> call;
    TqErr expected;
  };
  // The steps share state and must stay in this order. The writer opens only after its refused
  // calls, and the two mode 1 rows of id 5 are what mode 0 then rejects and mode 2 updates
  // together.
  const Step steps[] = {
      {"a writer not open refuses to store",
       [&] { return lone.StoreRecord(record(1, 1, 0, "x"), false, 1); },
       TQERR_COMMON_NOT_INITIALIZED},
      {"a writer needs a connection", [&] { return lone.OpenTable(nullptr, 0, scheme_); },
       TQERR_COMMON_WRONG_ARGUMENTS},
      {"a writer opens", [&] { return lone.OpenTable(conn_, 0, scheme_); }, 0},
      {"a writer opens once", [&] { return lone.OpenTable(conn_, 0, scheme_); },
       TQERR_COMMON_ALREADY_INITIALIZED},
      {"a null record is refused", [&] { return lone.StoreRecord(nullptr, false, 0); },
       TQERR_COMMON_WRONG_ARGUMENTS},
      {"mode 1 inserts", [&] { return lone.StoreRecord(record(5, 50, 0, "a"), false, 1); }, 0},
      {"mode 1 inserts without looking",
       [&] { return lone.StoreRecord(record(5, 51, 0, "b"), false, 1); }, 0},
      {"mode 0 finds two rows of the id",
       [&] { return lone.StoreRecord(record(5, 52, 0, "c"), false, 0); },
       TQERR_DB_DUPLICATE_KEYS},
      {"mode 2 updates every row of the id",
       [&] { return lone.StoreRecord(record(5, 53, 0, "d"), false, 2, &revision); }, 0},
      {"the set is open", [&] { return db_.Open("x", conn_, scheme_, false); }, 0},
      {"the set marks its writers prepared", [&] { return db_.SetUsePrepared(true); }, 0},
      {"a closed set cannot mark its writers", [&] {
         // Closing the set empties it, and SetUsePrepared then needs the set open again.
         db_.Close();
         return db_.SetUsePrepared(true);
       },
       TQERR_COMMON_NOT_INITIALIZED},
      {"a new handle is closed", [&] { return TqReplGetDatastreamState(stream, &state); }, 0},
      {"closing a null handle", [&] { return TqReplCloseDatastream(nullptr); },
       TQERR_COMMON_WRONG_ARGUMENTS},
      {"the variadic open refuses the DB storage's flags",
       [&] {
         // The variadic open refuses the DB storage's delete-deleted flag, so the stream stays
         // closed for the steps that follow.
         return TqReplOpenDatastreamVA(stream, 1, "Svc", TQREPL_OPEN_DELETE_DELETED, nullptr,
                                       nullptr, nullptr, nullptr, 0);
       },
       TQERR_COMMON_WRONG_ARGUMENTS},
      {"a closed stream has no next revision",
       [&] { return TqReplClientGetNextRevision(stream, 0, &revision); },
       TQERR_COMMON_INVALID_OBJECT_STATE},
      {"a closed stream has no DB connection",
       [&] { return TqReplGetDBConnection(stream, &dbConn); }, TQERR_COMMON_INVALID_OBJECT_STATE},
      {"a closed stream makes no data request",
       [&] { return TqReplRequestDatastream(stream, nullptr, 0); },
       TQERR_COMMON_INVALID_OBJECT_STATE},
  };
  // A failed step is reported with its line, and the remaining steps still run, each on whatever
  // state the failed one left.
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.expected) << s.line;
  // Mode 2 updated both rows of id 5 to rev 53 and val d, and wrote 53 into revision.
  EXPECT_EQ(tqtest::sqlite3(dir_.file("d.db"), "SELECT id, rev, val FROM rt ORDER BY rev"),
            "5|53|d\n5|53|d");
  EXPECT_EQ(revision, 53);
  // The closed set holds no tables, and Table answers null for an index it does not have.
  EXPECT_FALSE(db_.IsOpen());
  EXPECT_EQ(db_.TableCount(), 0u);
  EXPECT_EQ(db_.Table(0), nullptr);
  // The new handle reported CLOSED, and dbConn is still null after the refused call.
  EXPECT_EQ(state, TQREPL_STATE_CLOSED);
  EXPECT_EQ(dbConn, nullptr);
  // The stream is freed before TqReplCleanup, the reverse of TqReplStartup then
  // TqReplCreateDatastream.
  TqReplFreeDatastream(stream);
  TqReplCleanup();
}

}  // namespace
