// The DB library's conformance suite: what every driver behind db/include/TqDB.h must do,
// run per data source, each given by its DB connection string and settings INI lines. ODBC on
// SQLite3 (a file database), the SQLite3 driver on a file database, and ODBC on PostgreSQL (the
// server of tests/support/pg_fixture.sh, skipped with the fixture's reason when it did not
// start). Cases that only one kind of
// source can show ask the backend's flags. A new driver or source is one more branch of
// makeBackend and one more value of the instantiation at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "common/db_driver.h"
#include "db/testing/odbc_backends.h"
#include "testing/log_capture.h"

namespace {

// One data source under test; makeBackend fills it from the suite parameter, and the fixture reads
// it for the connect string, the skip reason and the per-source expectations.
struct Backend {
  std::string name;
  std::string kind;      // "sqlite" (over ODBC), "sqlite3" (the SQLite3 driver) or "postgres"
  std::string skip;      // non-empty: why it cannot run here
  std::string driver;    // the driver field of the DB connection string
  std::string text;      // the driver's connection text
  std::string settings;  // lines every settings INI of this source needs
  std::string file;      // the database file, for the sqlite3 command line
  bool odbc = false;     // an ODBC source: the driver's error map and diagnostic texts
  bool numeric = true;   // d and s fields can be written and read
};

// Builds the Backend for a parameter name; an unknown name leaves kind, driver and text empty.
// Both SQLite sources use the file c.db in dir, which RollbackLeavesNoRow also opens with the
// sqlite3 command line.
Backend makeBackend(const std::string& name, const tqtest::TempDir& dir) {
  Backend b;
  b.name = name;
  if (name == "SQLite3_ODBC") {
    tqtest::useOwnOdbcInst();
    b.kind = "sqlite";
    b.odbc = true;
    b.numeric = false;  // its ODBC driver has no SQL_C_NUMERIC
    b.driver = std::string(TQ_BINARY_DIR "/bin/TqDBODBC");
    b.file = dir.file("c.db");
    b.text = tqtest::sqliteBackend(b.file).odbc;
  } else if (name == "SQLite3") {
    b.kind = "sqlite3";
    b.driver = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3");
    b.file = dir.file("c.db");
    // The SQLite3 driver takes the bare file path as its connection text.
    b.text = b.file;
  } else if (name == "PostgreSQL_ODBC") {
    tqtest::useOwnOdbcInst();
    tqtest::OdbcBackend pg = tqtest::postgresBackend();
    b.kind = "postgres";
    b.odbc = true;
    b.skip = pg.skip;
    b.driver = std::string(TQ_BINARY_DIR "/bin/TqDBODBC");
    // The password is appended as a PWD attribute only when the fixture has one, e.g. "pw" appends
    // ";PWD=pw".
    b.text = pg.odbc + (pg.password.empty() ? "" : ";PWD=" + pg.password);
    b.settings = pg.settings;
  }
  return b;
}

// Row callback for TqDBSQLStatement2EnumEx: adds one to the int behind user for each row and
// returns 0.
TqErr countRow(TqDBRecord*, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

// Per-source fixture: SetUp connects with no extra settings and drops the two tables the tests
// create, so each test starts without them; the helpers build schemes, count rows and read i4
// columns over conn_.
class ConformanceTest : public tqtest::ProcessLogTest,
                        public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    backend_ = makeBackend(GetParam(), dir_);
    // A source that did not start skips every test with its reason; conn_ stays null, so TearDown
    // runs only the base class's part.
    if (!backend_.skip.empty()) GTEST_SKIP() << backend_.name << ": " << backend_.skip;
    // On failure the captured log lines are printed to show why the connect was refused.
    ASSERT_EQ(open(""), 0u) << ::testing::PrintToString(lines());
    // Dropping is done before each test as well as after it, so tables left on a shared server by
    // an earlier run do not break CREATE TABLE.
    dropTables();
  }
  void TearDown() override {
    if (conn_) {
      dropTables();  // leave nothing behind on a shared server
      TqDBCloseConnection(conn_);
    }
    ProcessLogTest::TearDown();
  }
  void dropTables() {
    // Results are not checked: dropping a table that does not exist is the usual case. The capture
    // is then cleared so those errors never reach a test's logged() checks. The second name is
    // we"ird written as a quoted identifier.
    for (const char* t : {"DROP TABLE tq_c1", "DROP TABLE \"we\"\"ird\""}) TqDBExecute(conn_, t);
    tqtest::LogCapture::clear();
  }
  std::string connectString(const std::string& settings) {
    // Every open writes db.ini again, so settings from one open do not carry into the next; the
    // connect string is "driver;ini path;connection text".
    std::string ini = dir_.write("db.ini", backend_.settings + settings);
    return backend_.driver + ";" + ini + ";" + backend_.text;
  }
  TqErr open(const std::string& settings, TqDBScheme* scheme = nullptr) {
    // conn_ is nulled before the new open, so TearDown never closes the old handle a second time.
    if (conn_) TqDBCloseConnection(conn_);
    conn_ = nullptr;
    return TqDBOpenConnection(scheme, connectString(settings).c_str(), &conn_);
  }
  // A table scheme from its INI lines ("field=a,i4", "index=IX,unique,a", "primary_key=a").
  static TqDBTableScheme* scheme(const char* name, std::initializer_list<const char*> lines) {
    TqDBTableScheme* t = IntCreateTableScheme(name, 1);
    for (const char* line : lines) {
      std::string text = line;
      size_t eq = text.find('=');
      // E.g. "field=a,i4" gives key "field" and value "a,i4"; a line without '=' makes eq npos,
      // and npos + 1 wraps to 0, so both key and value are the whole line.
      std::string key = text.substr(0, eq), value = text.substr(eq + 1);
      EXPECT_EQ(IntAddTextCbk("table:", key.c_str(), value.c_str(), t), 0u) << line;
    }
    return t;
  }
  // Counts the rows a statement returns through countRow; on a failed statement the failure is
  // recorded and the count so far is returned.
  int count(const std::string& sql) {
    int n = 0;
    EXPECT_EQ(TqDBSQLStatement2EnumEx(conn_, sql.c_str(), &countRow, &n), 0u) << sql;
    return n;
  }
  // The i4 values of column 0 of a statement.
  std::vector<int32_t> ints(const std::string& sql) {
    std::vector<int32_t> out;
    TqDBRecordset* rs = nullptr;
    EXPECT_EQ(TqDBSQLStatementToRecordset(conn_, sql.c_str(), &rs, nullptr), 0u) << sql;
    // A statement that failed leaves rs null, and the result is an empty vector after the recorded
    // failure.
    if (!rs) return out;
    while (TqDBRecordsetFetchNext(rs) == 0) {
      int32_t v = 0;
      EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeINT32(rs, 0, &v), 0u);
      out.push_back(v);
    }
    TqDBFreeRecordset(rs);
    return out;
  }
  // If the text is refused the failure is recorded and null is returned; callers pass the part on
  // without checking.
  TqDBClausePart* where(const char* text) {
    TqDBClausePart* part = nullptr;
    EXPECT_EQ(TqDBCreateWhere(text, conn_, &part), 0u);
    return part;
  }
  // tq_c1 (a i4 key, b i4, c c20), its columns nullable, with the rows (1,10,'one'),
  // (2,20,'two'), (3,30,'three').
  TqDBTableScheme* abc(bool rows = true) {
    TqDBTableScheme* t = scheme("tq_c1", {"field=a,i4", "field=b,i4", "field=c,c20",
                                          "primary_key=a"});
    // The table is made with plain SQL, not from the scheme, so the scheme only describes it; the
    // unique index on a makes a second row with the same a fail.
    EXPECT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_c1 (a int, b int, c varchar(20))"), 0u);
    EXPECT_EQ(TqDBExecute(conn_, "CREATE UNIQUE INDEX tq_c1_a ON tq_c1 (a)"), 0u);
    if (rows) {
      EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_c1 VALUES (1, 10, 'one')"), 0u);
      EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_c1 VALUES (2, 20, 'two')"), 0u);
      EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_c1 VALUES (3, 30, 'three')"), 0u);
    }
    // Clears the log so each test's logged() checks see only its own statements.
    tqtest::LogCapture::clear();
    return t;
  }

  Backend backend_;
  TqDBConnection* conn_ = nullptr;
};

// ----------------------------------------------------------------------------- connection

TEST_P(ConformanceTest, RollbackLeavesNoRow) {
  ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_c1 (a int)"), 0u);
  ASSERT_EQ(TqDBBeginTransaction(conn_), 0u);
  ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_c1 VALUES (1)"), 0u);
  ASSERT_EQ(TqDBRollback(conn_), 0u);
  // The driver logs its transaction statements with these texts on every source.
  EXPECT_TRUE(logged({"sql 'BEGIN TRANSACTION'"}));
  EXPECT_TRUE(logged({"sql 'ROLLBACK TRANSACTION'"}));
  EXPECT_EQ(count("SELECT a FROM tq_c1"), 0);
  // For a file source the count is read again through the sqlite3 command line, a separate
  // connection, so the rollback must have reached the file itself; its output is the count plus a
  // newline.
  if (!backend_.file.empty()) {
    std::string cmd = "sqlite3 '" + backend_.file + "' 'select count(*) from tq_c1'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[32] = {};
    ASSERT_NE(fgets(out, sizeof out, p), nullptr);
    pclose(p);
    EXPECT_STREQ(out, "0\n");
  }
  // After the rollback, a committed insert must leave exactly one row, 2.
  ASSERT_EQ(TqDBBeginTransaction(conn_), 0u);
  ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_c1 VALUES (2)"), 0u);
  ASSERT_EQ(TqDBCommit(conn_), 0u);
  EXPECT_EQ(ints("SELECT a FROM tq_c1"), std::vector<int32_t>{2});
}

TEST_P(ConformanceTest, ClausePartsAndTablesByName) {
  TqDBClausePart* part = nullptr;
  // An empty WHERE text still gives a part, whose text is the empty string.
  ASSERT_EQ(TqDBCreateWhere("", conn_, &part), 0u);
  size_t size = 0;
  // Asking with a null buffer returns 7 and sets size to 1, room for the terminator alone; a
  // one-byte buffer then receives just '\0'.
  EXPECT_EQ(part->GetText(nullptr, &size), 7u);
  EXPECT_EQ(size, 1u);
  char text[1] = {'x'};
  EXPECT_EQ(part->GetText(text, &size), 0u);
  EXPECT_EQ(text[0], '\0');
  TqDBFreeWhere(part);

  // Without a scheme there is no table of any name: the core library's answer.
  TqDBTable* table = nullptr;
  TqDBTableScheme* none = nullptr;
  // The expected error is whatever the core library returns for a lookup without a scheme, so
  // OpenTableByName must pass that code through unchanged, whatever its value.
  TqErr core = TqSchemeGetTableByName(nullptr, "tq_c1", &none);
  EXPECT_NE(core, 0u);
  EXPECT_EQ(TqDBOpenTableByName(conn_, "tq_c1", &table), core);
  EXPECT_EQ(table, nullptr);

  // With one, by name.
  TqDBTableScheme* t = abc();
  TqDBScheme* s = IntCreateScheme("conf");
  ASSERT_EQ(IntAddTable(s, t), 0u);
  // Reopens with a scheme holding tq_c1; the table and rows abc() made stay on the source across
  // the reopen.
  ASSERT_EQ(open("", s), 0u);
  ASSERT_EQ(TqDBOpenTableByName(conn_, "tq_c1", &table), 0u);
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBTableToRecordset(table, nullptr, nullptr, &rs), 0u);
  int rows = 0;
  while (TqDBRecordsetFetchNext(rs) == 0) ++rows;
  EXPECT_EQ(rows, 3);
  TqDBFreeRecordset(rs);
  TqDBCloseTable(table);
  TqSchemeFreeTableScheme(t);
  TqSchemeFreeScheme(s);
}

// TqDBCreateTable builds the table and the scheme's unique index, logged with quoted names; a
// second row with a = 1 must be refused, leaving one row.
TEST_P(ConformanceTest, CreatedUniqueIndexIsEnforced) {
  TqDBTableScheme* t = scheme("tq_c1", {"field=a,i4", "field=b,c10", "index=IX_c1,unique,a"});
  ASSERT_EQ(TqDBCreateTable(conn_, t), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"CREATE UNIQUE INDEX \"IX_c1\" on \"tq_c1\""}));
  EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_c1 VALUES (1, 'x')"), 0u);
  EXPECT_NE(TqDBExecute(conn_, "INSERT INTO tq_c1 VALUES (1, 'y')"), 0u);
  EXPECT_EQ(count("SELECT a FROM tq_c1"), 1);
  TqSchemeFreeTableScheme(t);
}

// An UPDATE that matches no row returns 0, not an error, on every source.
TEST_P(ConformanceTest, UpdateMatchingNothingSucceeds) {
  TqDBTableScheme* t = abc();
  EXPECT_EQ(TqDBExecute(conn_, "UPDATE tq_c1 SET b = 0 WHERE a = 99"), 0u);
  TqSchemeFreeTableScheme(t);
}

// ODBC only: a duplicate key maps to 0x8001 by default; the source's native code is then read from
// the diagnostic log line and mapped in an error_map section of the settings.
TEST_P(ConformanceTest, UniqueViolationThroughTheErrorMap) {
  if (!backend_.odbc) GTEST_SKIP() << "the ODBC driver's error map";
  TqDBTableScheme* t = abc();
  const char* duplicate = "INSERT INTO tq_c1 VALUES (1, 0, 'again')";
  EXPECT_EQ(TqDBExecute(conn_, duplicate), 0x8001u) << "a is unique";
  // The data source's own native code, as its diagnostic text shows it.
  std::string native;
  // Takes the digits and minus signs right after the first "native_error:", e.g.
  // "native_error:-7;" gives "-7".
  for (const std::string& line : lines()) {
    size_t at = line.find("native_error:");
    if (at == std::string::npos) continue;
    at += std::strlen("native_error:");
    while (at < line.size() && (isdigit(static_cast<unsigned char>(line[at])) || line[at] == '-'))
      native += line[at++];
    break;
  }
  ASSERT_FALSE(native.empty()) << ::testing::PrintToString(lines());
  // 32792 is the decimal form of 0x8018, so the duplicate must now return exactly that; reopening
  // rewrites db.ini with the section for the new connection to read.
  ASSERT_EQ(open("[tqdbodbc:error_map]\n" + native + "=32792\n"), 0u);
  EXPECT_EQ(TqDBExecute(conn_, duplicate), 0x8018u);
  TqSchemeFreeTableScheme(t);
}

// ----------------------------------------------------------------------------- tables

TEST_P(ConformanceTest, TableTexts) {
  TqDBTableScheme* t = abc();
  TqDBTable* table = nullptr;
  ASSERT_EQ(TqDBOpenTable(conn_, t, &table), 0u);
  TqDBClausePart* w = where("a > 1");
  TqDBClausePart* order = nullptr;
  ASSERT_EQ(TqDBCreateOrderBy("b DESC", conn_, &order), 0u);
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBTableToRecordset(table, w, order, &rs), 0u);
  EXPECT_TRUE(logged({"sql 'SELECT \"a\",\"b\",\"c\" FROM \"tq_c1\" WHERE a > 1 ORDER BY b DESC';"}));
  std::vector<int32_t> seen;
  while (TqDBRecordsetFetchNext(rs) == 0) {
    int32_t a = 0;
    ASSERT_EQ(TqDBGetFieldINT32(rs, "a", &a), 0u);
    seen.push_back(a);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 2}));
  TqDBFreeRecordset(rs);

  TqDBClausePart* set = nullptr;
  ASSERT_EQ(TqDBCreateSet("b = b + 1", conn_, &set), 0u);
  // A null WHERE updates every row: b goes from 10, 20, 30 to 11, 21, 31.
  ASSERT_EQ(TqDBUpdateRecords(table, set, nullptr), 0u);
  EXPECT_EQ(ints("SELECT b FROM tq_c1 ORDER BY a"), (std::vector<int32_t>{11, 21, 31}));
  // "a > 1" removes rows 2 and 3, leaving row 1.
  ASSERT_EQ(TqDBDeleteRecords(table, w), 0u);
  EXPECT_TRUE(logged({"sql 'DELETE FROM \"tq_c1\" WHERE a > 1';"}));
  EXPECT_EQ(ints("SELECT a FROM tq_c1"), std::vector<int32_t>{1});
  // Truncating is logged as a DELETE with no WHERE.
  ASSERT_EQ(TqDBTruncateTable(table), 0u);
  EXPECT_TRUE(logged({"sql 'DELETE FROM \"tq_c1\"';"}));
  EXPECT_EQ(count("SELECT a FROM tq_c1"), 0);
  TqDBCloseTable(table);

  // Hint 3 follows the table name between single blanks; a table keeps its first text.
  ASSERT_EQ(TqDBSetHint(conn_, 3, "H"), 0u);
  // The table is opened after the hint is set, so it carries "H"; the WHERE part brings its own
  // leading blank, hence two blanks before WHERE, where a table without a hint has one.
  ASSERT_EQ(TqDBOpenTable(conn_, t, &table), 0u);
  ASSERT_EQ(TqDBTableToRecordset(table, w, nullptr, &rs), 0u);
  EXPECT_TRUE(logged({"FROM \"tq_c1\" H  WHERE a > 1'"}));
  TqDBFreeRecordset(rs);
  // Clearing the hint on the connection leaves the open table's text as it was: its select without
  // a WHERE still ends in " H ".
  ASSERT_EQ(TqDBSetHint(conn_, 3, ""), 0u);
  ASSERT_EQ(TqDBTableToRecordset(table, nullptr, nullptr, &rs), 0u);
  EXPECT_TRUE(logged({"FROM \"tq_c1\" H '"}));
  TqDBFreeRecordset(rs);
  TqDBCloseTable(table);

  TqDBFreeWhere(w);
  TqDBFreeOrderBy(order);
  TqDBFreeSet(set);
  TqSchemeFreeTableScheme(t);
}

// A table and a key column whose names hold a double quote must each stay one identifier, written
// with the quote doubled, e.g. we"ird as "we""ird", in CREATE, INSERT, UPDATE and DELETE.
TEST_P(ConformanceTest, NamesWithQuotesStayOneIdentifier) {
  TqDBTableScheme* t = scheme("we\"ird", {"field=a\"b,i4", "field=c,c10", "primary_key=a\"b"});
  ASSERT_EQ(TqDBCreateTable(conn_, t), 0u) << ::testing::PrintToString(lines());
  TqDBTable* table = nullptr;
  ASSERT_EQ(TqDBOpenTable(conn_, t, &table), 0u);
  TqDBRecord* r = nullptr;
  ASSERT_EQ(TqDBNewRecord(table, &r), 0u);
  // One record is inserted twice, with keys 1 and 2; length 2 passes "x" with its terminator.
  for (int32_t k : {1, 2}) {
    ASSERT_EQ(TqDBSetField(r, "a\"b", &k, 4), 0u);
    ASSERT_EQ(TqDBSetField(r, "c", "x", 2), 0u);
    ASSERT_EQ(TqDBInsertRecord(r), 0u) << ::testing::PrintToString(lines());
  }
  EXPECT_TRUE(logged({"sql 'INSERT INTO \"we\"\"ird\" (\"a\"\"b\",\"c\") VALUES (?,?)'"}));
  // Row 1 is then updated by its key to c = "y".
  int32_t one = 1;
  ASSERT_EQ(TqDBSetField(r, "a\"b", &one, 4), 0u);
  ASSERT_EQ(TqDBSetField(r, "c", "y", 2), 0u);
  ASSERT_EQ(TqDBUpdateRecord(r), 0u);
  // The SQLite3 driver leaves an integer key out of the SET list (the row holds it already).
  EXPECT_TRUE(logged({backend_.kind == "sqlite3"
                          ? "sql 'UPDATE \"we\"\"ird\" SET \"c\"=? WHERE \"a\"\"b\"=?'"
                          : "sql 'UPDATE \"we\"\"ird\" SET \"a\"\"b\"=?,\"c\"=? WHERE \"a\"\"b\"=?'"}));
  TqDBFreeRecord(r);

  TqDBClausePart* w = where("\"a\"\"b\" = 2");
  // The record over key 2 reads its row's c, "x", before deleting it, which leaves key 1 only.
  ASSERT_EQ(TqDBGetRecordForUpdate(&r, table, w), 0u);
  char c[11] = {};
  size_t size = sizeof c;
  ASSERT_EQ(TqDBGetField(r, "c", c, &size), 0u) << "read from the row of the WHERE part";
  EXPECT_STREQ(c, "x");
  ASSERT_EQ(TqDBDeleteRecord(r), 0u);
  TqDBFreeRecord(r);
  EXPECT_EQ(ints("SELECT \"a\"\"b\" FROM \"we\"\"ird\""), std::vector<int32_t>{1});
  TqDBRecordset* rs = nullptr;
  // The remaining row, key 1, reads back the "y" of the earlier update.
  ASSERT_EQ(TqDBTableToRecordset(table, nullptr, nullptr, &rs), 0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  size = sizeof c;
  ASSERT_EQ(TqDBGetField(rs, "c", c, &size), 0u);
  EXPECT_STREQ(c, "y");
  TqDBFreeRecordset(rs);
  TqDBFreeWhere(w);
  TqDBCloseTable(table);
  TqSchemeFreeTableScheme(t);
}

// ----------------------------------------------------------------------------- records

TEST_P(ConformanceTest, NewRecordPreparesTheFieldsThatAreSet) {
  TqDBTableScheme* t = abc(false);
  TqDBTable* table = nullptr;
  ASSERT_EQ(TqDBOpenTable(conn_, t, &table), 0u);
  TqDBRecord* r = nullptr;
  ASSERT_EQ(TqDBNewRecord(table, &r), 0u);
  // A record with nothing set is refused with 0x800C.
  EXPECT_EQ(TqDBInsertRecord(r), 0x800Cu) << "nothing set";
  int32_t a = 1, b = 10;
  ASSERT_EQ(TqDBSetField(r, "a", &a, 4), 0u);
  // Length 4 is "one" with its terminator; b stays unset and is left out of the column list.
  ASSERT_EQ(TqDBSetField(r, "c", "one", 4), 0u);
  ASSERT_EQ(TqDBInsertRecord(r), 0u);
  EXPECT_TRUE(logged({"Preparing SQL-statement;sql 'INSERT INTO \"tq_c1\" (\"a\",\"c\") VALUES "
                      "(?,?)';stmt 0x"}));
  // Setting b too, while a and c stay set from before, gives the three-column INSERT; only row 2
  // has a non-null b, 10.
  a = 2;
  ASSERT_EQ(TqDBSetField(r, "a", &a, 4), 0u);
  ASSERT_EQ(TqDBSetField(r, "b", &b, 4), 0u);
  ASSERT_EQ(TqDBInsertRecord(r), 0u);
  EXPECT_TRUE(logged({"sql 'INSERT INTO \"tq_c1\" (\"a\",\"b\",\"c\") VALUES (?,?,?)'"}));
  EXPECT_EQ(ints("SELECT b FROM tq_c1 WHERE b IS NOT NULL"), std::vector<int32_t>{10});

  // Update and Delete go by the primary key, which must be set.
  ASSERT_EQ(TqDBFreeRecord(r), 0u);
  ASSERT_EQ(TqDBNewRecord(table, &r), 0u);
  b = 99;
  ASSERT_EQ(TqDBSetField(r, "b", &b, 4), 0u);
  // Without the key a, both update and delete fail with 0x8016; once a = 2 is set, the update
  // writes b = 99 to row 2.
  EXPECT_EQ(TqDBUpdateRecord(r), 0x8016u);
  EXPECT_EQ(TqDBDeleteRecord(r), 0x8016u);
  ASSERT_EQ(TqDBSetField(r, "a", &a, 4), 0u);
  ASSERT_EQ(TqDBUpdateRecord(r), 0u);
  EXPECT_TRUE(logged({backend_.kind == "sqlite3" ? "sql 'UPDATE \"tq_c1\" SET \"b\"=? WHERE \"a\"=?'"
                                                 : "sql 'UPDATE \"tq_c1\" SET \"a\"=?,\"b\"=? WHERE \"a\"=?'"}));
  EXPECT_EQ(ints("SELECT b FROM tq_c1 WHERE a = 2"), std::vector<int32_t>{99});
  int isNull = 0;
  // Index 2 is c, never set on this record, so the null query fails with 0x8002 instead of
  // answering.
  EXPECT_EQ(r->IsFieldNullByIndex(2, &isNull), 0x8002u) << "c is not set";
  ASSERT_EQ(TqDBDeleteRecord(r), 0u);
  // Deleting by key a = 2 leaves row 1 only.
  EXPECT_TRUE(logged({"sql 'DELETE FROM \"tq_c1\" WHERE \"a\"=?'"}));
  EXPECT_EQ(ints("SELECT a FROM tq_c1"), std::vector<int32_t>{1});

  // A structure image too small for every field clears the record.
  uint8_t image[4] = {};
  // A 4-byte image returns 7 and clears the record, so the next insert again has nothing set and
  // gets 0x800C.
  EXPECT_EQ(TqDBCopyFromStruct(r, image, sizeof image), 7u);
  EXPECT_EQ(TqDBInsertRecord(r), 0x800Cu);
  TqDBFreeRecord(r);
  TqDBCloseTable(table);
  TqSchemeFreeTableScheme(t);
}

// After PrepareRecordForInsert every field is sent on each insert, keeping values from earlier
// rows: rows 1 and 2 both get b = 10 and c = "kept", row 3 has b nulled by index 1 and still c =
// "kept"; one prepare serves all three.
TEST_P(ConformanceTest, PreparedForInsertSendsEveryField) {
  TqDBTableScheme* t = abc(false);
  TqDBTable* table = nullptr;
  ASSERT_EQ(TqDBOpenTable(conn_, t, &table), 0u);
  TqDBRecord* r = nullptr;
  ASSERT_EQ(TqDBNewRecord(table, &r), 0u);
  ASSERT_EQ(TqDBPrepareRecordForInsert(r), 0u);
  EXPECT_TRUE(logged({"sql 'INSERT INTO \"tq_c1\" (\"a\",\"b\",\"c\") VALUES (?,?,?)'"}));
  for (int32_t a = 1; a <= 3; ++a) {
    int32_t b = a * 10;
    ASSERT_EQ(TqDBSetField(r, "a", &a, 4), 0u);
    if (a == 1) {
      ASSERT_EQ(TqDBSetField(r, "b", &b, 4), 0u);
      ASSERT_EQ(TqDBSetField(r, "c", "kept", 5), 0u);
    }
    if (a == 3) {
      ASSERT_EQ(TqDBSetFieldNullByIndex(r, 1), 0u);
    }
    ASSERT_EQ(TqDBInsertRecord(r), 0u);
  }
  // Counts prepares in the lines captured since abc() cleared the log.
  size_t prepares = 0;
  for (const std::string& line : lines())
    if (line.find("Preparing SQL-statement") != std::string::npos) ++prepares;
  EXPECT_EQ(prepares, 1u);
  EXPECT_EQ(ints("SELECT b FROM tq_c1 WHERE c = 'kept' AND b IS NOT NULL ORDER BY a"),
            (std::vector<int32_t>{10, 10}));
  EXPECT_EQ(count("SELECT a FROM tq_c1 WHERE a = 3 AND b IS NULL"), 1);
  TqDBFreeRecord(r);
  TqDBCloseTable(table);
  TqSchemeFreeTableScheme(t);
}

TEST_P(ConformanceTest, RecordForUpdateReadsTheRowOfItsWherePart) {
  TqDBTableScheme* t = abc();
  TqDBTable* table = nullptr;
  ASSERT_EQ(TqDBOpenTable(conn_, t, &table), 0u);
  // A WHERE that matches no row: reading a field fails with 0x8006.
  TqDBClausePart* none = where("a = 99");
  TqDBRecord* r = nullptr;
  ASSERT_EQ(TqDBGetRecordForUpdate(&r, table, none), 0u);
  int32_t b = 0;
  EXPECT_EQ(TqDBGetFieldINT32(r, "b", &b), 0x8006u);
  ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_c1 VALUES (99, 990, 'late')"), 0u);
  EXPECT_EQ(TqDBGetFieldINT32(r, "b", &b), 0x8006u) << "the row is read once until Clear";
  // Clear makes the next read run the WHERE again, which finds row 99, inserted meanwhile, with b
  // = 990.
  ASSERT_EQ(r->Clear(), 0u);
  EXPECT_EQ(TqDBGetFieldINT32(r, "b", &b), 0u);
  EXPECT_EQ(b, 990);
  TqDBFreeRecord(r);

  TqDBClausePart* some = where("a < ?");
  ASSERT_EQ(TqDBGetRecordForUpdate(&r, table, some), 0u);
  int32_t limit = 3;
  // UPDATE ... WHERE a < ? takes field a as its extra parameter.
  ASSERT_EQ(TqDBSetField(r, "a", &limit, 4), 0u);
  b = -1;
  ASSERT_EQ(TqDBSetField(r, "b", &b, 4), 0u);
  uint32_t extra[] = {0};
  ASSERT_EQ(TqDBPrepareRecordForUpdateEx(r, extra, 1), 0u);
  TqDBFreeRecord(r);
  TqDBFreeWhere(some);

  // Deleting through a record whose WHERE is "a < 3" removes rows 1 and 2, leaving 3 and 99,
  // though none of the record's fields was set.
  TqDBClausePart* small = where("a < 3");
  ASSERT_EQ(TqDBGetRecordForUpdate(&r, table, small), 0u);
  int isNull = 0;
  EXPECT_EQ(r->IsFieldNullByIndex(0, &isNull), 0x8002u) << "an unset field, even here";
  ASSERT_EQ(TqDBDeleteRecord(r), 0u);
  EXPECT_EQ(ints("SELECT a FROM tq_c1 ORDER BY a"), (std::vector<int32_t>{3, 99}));
  TqDBFreeRecord(r);
  TqDBFreeWhere(small);
  TqDBFreeWhere(none);
  TqDBCloseTable(table);
  TqSchemeFreeTableScheme(t);
}

// ----------------------------------------------------------------------------- queries

TEST_P(ConformanceTest, NamedParametersBindByName) {
  TqDBTableScheme* t = abc();
  TqDBTableScheme* params = scheme("p", {"field=a,i4", "field=b,i4"});
  TqDBTableScheme* result = scheme("r", {"field=a,i4"});
  TqDBPreparedQuery* q = nullptr;
  TqDBRecord* p = nullptr;
  ASSERT_EQ(TqDBCreatePreparedQuery(&q, &p, conn_,
                                    "select a from tq_c1 /* x /* y */ */ where a=@a -- or\n"
                                    " or b=@b or a=@a order by a",
                                    params),
            0u);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(logged({"Preparing SQL-statement;sql 'select a from tq_c1  where a=?  or b=? or "
                      "a=? order by a';stmt 0x"}));
  // a = 1 or b = 20 matches rows 1 and 2.
  int32_t a = 1, b = 20;
  ASSERT_EQ(TqDBSetField(p, "a", &a, 4), 0u);
  ASSERT_EQ(TqDBSetField(p, "b", &b, 4), 0u);
  for (int run = 0; run < 2; ++run) {
    TqDBRecordset* rs = nullptr;
    ASSERT_EQ(TqDBExecutePreparedQuery(q, result, &rs), 0u) << run;
    std::vector<int32_t> seen;
    // The first run is left after its first row: the next run drains it.
    while (TqDBRecordsetFetchNext(rs) == 0) {
      int32_t v = 0;
      ASSERT_EQ(TqDBGetFieldINT32(rs, "a", &v), 0u);
      seen.push_back(v);
      if (run == 0) break;
    }
    EXPECT_EQ(seen, (run == 0 ? std::vector<int32_t>{1} : std::vector<int32_t>{1, 2}));
    TqDBFreeRecordset(rs);
  }
  // In the SQLite3 driver two runs open at once each read their own values (an ODBC query's
  // recordset shares the query's statement); on every source a run after the earlier ones were
  // freed (which may reuse their statement) reads the values set since.
  auto drain = [&](TqDBRecordset* rs) {
    std::vector<int32_t> seen;
    while (TqDBRecordsetFetchNext(rs) == 0) {
      int32_t v = 0;
      EXPECT_EQ(TqDBGetFieldINT32(rs, "a", &v), 0u);
      seen.push_back(v);
    }
    TqDBFreeRecordset(rs);
    return seen;
  };
  // Only on SQLite3: with a = 3, b = 10 the second run yields 1 (b = 10) and 3, while the first,
  // still open, yields 1 and 2.
  if (backend_.kind == "sqlite3") {
    TqDBRecordset* first = nullptr;
    TqDBRecordset* second = nullptr;
    ASSERT_EQ(TqDBExecutePreparedQuery(q, result, &first), 0u);
    a = 3;
    b = 10;
    ASSERT_EQ(TqDBSetField(p, "a", &a, 4), 0u);
    ASSERT_EQ(TqDBSetField(p, "b", &b, 4), 0u);
    ASSERT_EQ(TqDBExecutePreparedQuery(q, result, &second), 0u);
    EXPECT_EQ(drain(first), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(drain(second), (std::vector<int32_t>{1, 3}));
  }
  // a = 2 or b = 30 matches rows 2 and 3, on two runs one after the other.
  a = 2;
  b = 30;
  ASSERT_EQ(TqDBSetField(p, "a", &a, 4), 0u);
  ASSERT_EQ(TqDBSetField(p, "b", &b, 4), 0u);
  for (int run = 0; run < 2; ++run) {
    TqDBRecordset* rs = nullptr;
    ASSERT_EQ(TqDBExecutePreparedQuery(q, result, &rs), 0u);
    EXPECT_EQ(drain(rs), (std::vector<int32_t>{2, 3})) << run;
  }
  TqDBFreePreparedQuery(q);
  a = 1;

  // The recordset of a run keeps the query's statement alive after the query is freed.
  ASSERT_EQ(TqDBCreatePreparedQuery(&q, &p, conn_, "select a from tq_c1 where a >= @a order by a",
                                    params),
            0u);
  ASSERT_EQ(TqDBSetField(p, "a", &a, 4), 0u);
  TqDBRecordset* kept = nullptr;
  ASSERT_EQ(TqDBExecutePreparedQuery(q, result, &kept), 0u);
  // The query is freed before any fetch, yet all three rows with a >= 1 still come through the
  // kept recordset.
  TqDBFreePreparedQuery(q);
  int keptRows = 0;
  while (TqDBRecordsetFetchNext(kept) == 0) ++keptRows;
  EXPECT_EQ(keptRows, 3);
  TqDBFreeRecordset(kept);

  // '@@', and '@x', '?' and '--' inside quotes, reach the source unchanged.
  ASSERT_EQ(TqDBCreatePreparedQuery(&q, &p, conn_,
                                    "select 'it''s @x ? --' from tq_c1 where a = @a", params),
            0u);
  EXPECT_TRUE(logged({"sql 'select 'it''s @x ? --' from tq_c1 where a = ?'"}));
  ASSERT_EQ(TqDBSetField(p, "a", &a, 4), 0u);
  TqDBRecordset* rs = nullptr;
  // With a null result scheme the column is read by index, as type "c" with size 30.
  ASSERT_EQ(TqDBExecutePreparedQuery(q, nullptr, &rs), 0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  char text[32] = {};
  size_t size = sizeof text;
  int isNull = 0;
  ASSERT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 0, text, &size, &isNull, "c", 30, 0), 0u);
  EXPECT_STREQ(text, "it's @x ? --");
  TqDBFreeRecordset(rs);
  TqDBFreePreparedQuery(q);

  // An unterminated quote: prepared as it stands, positional; the source refuses it at the
  // latest when it runs. (PostgreSQL's ODBC driver leaks memory on that refusal, which the
  // leak checker reports: SQLite3 only.)
  if (backend_.kind != "postgres") {
    TqErr prepared =
        TqDBCreatePreparedQuery(&q, &p, conn_, "select 'open from tq_c1 where a = @a", params);
    EXPECT_TRUE(logged({"sql 'select 'open from tq_c1 where a = @a'"}));
    // Preparing may fail already; only a prepared query is run, and that run must fail.
    if (prepared == 0) {
      ASSERT_EQ(TqDBSetField(p, "a", &a, 4), 0u);
      EXPECT_NE(TqDBExecutePreparedQuery(q, nullptr, &rs), 0u);
      TqDBFreePreparedQuery(q);
    }
  }
  TqSchemeFreeTableScheme(params);
  TqSchemeFreeTableScheme(result);
  TqSchemeFreeTableScheme(t);
}

// With '?' markers, the parameters are the fields set before the first run: x and z give row (1,
// 3), and the later run binds x and z again, giving (4, 3) though y was set meanwhile.
TEST_P(ConformanceTest, PositionalParametersAreTheFieldsSetAtTheFirstRun) {
  TqDBTableScheme* t = abc(false);
  TqDBTableScheme* params = scheme("p", {"field=x,i4", "field=y,i4", "field=z,i4"});
  TqDBPreparedQuery* q = nullptr;
  TqDBRecord* p = nullptr;
  ASSERT_EQ(TqDBCreatePreparedQuery(&q, &p, conn_, "insert into tq_c1 (a, b) values (?, ?)",
                                    params),
            0u);
  int32_t x = 1, y = 2, z = 3;
  ASSERT_EQ(TqDBSetField(p, "x", &x, 4), 0u);
  ASSERT_EQ(TqDBSetField(p, "z", &z, 4), 0u);
  ASSERT_EQ(TqDBExecutePreparedQueryNonQuery(q), 0u);
  x = 4;
  ASSERT_EQ(TqDBSetField(p, "x", &x, 4), 0u);
  ASSERT_EQ(TqDBSetField(p, "y", &y, 4), 0u);
  ASSERT_EQ(TqDBExecutePreparedQueryNonQuery(q), 0u);
  EXPECT_EQ(ints("SELECT b FROM tq_c1 ORDER BY a"), (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(ints("SELECT a FROM tq_c1 ORDER BY a"), (std::vector<int32_t>{1, 4}));
  // Insert on the parameter record is refused with 0x8004.
  EXPECT_EQ(p->Insert(), 0x8004u);
  TqDBFreePreparedQuery(q);

  // Without a parameter scheme: no record, the text runs as it is.
  ASSERT_EQ(TqDBCreatePreparedQuery(&q, nullptr, conn_, "delete from tq_c1", nullptr), 0u);
  ASSERT_EQ(TqDBExecutePreparedQueryNonQuery(q), 0u);
  EXPECT_EQ(count("SELECT a FROM tq_c1"), 0);
  TqDBFreePreparedQuery(q);

  // A named marker without a field of that name fails the first run.
  ASSERT_EQ(TqDBCreatePreparedQuery(&q, &p, conn_, "delete from tq_c1 where a = @nope", params),
            0u);
  EXPECT_EQ(TqDBExecutePreparedQueryNonQuery(q), 0x8002u);
  EXPECT_EQ(TqDBExecutePreparedQueryNonQuery(q), 0x8002u) << "binds again: still no such field";
  TqDBFreePreparedQuery(q);
  TqSchemeFreeTableScheme(params);
  TqSchemeFreeTableScheme(t);
}

// ----------------------------------------------------------------------------- values

// SQLite3's ODBC driver has no SQL_C_NUMERIC: d and s fields can be neither written nor read
// there (README, limits of the data sources); f stands in for d on such a source.
TEST_P(ConformanceTest, ValuesRoundTripThroughRecords) {
  const bool numeric = backend_.numeric;
  TqDBTableScheme* t = scheme("tq_c1", {"field=k,i4", "field=u,u8", "field=i,i8",
                                        numeric ? "field=d,d18.2" : "field=d,f", "field=f,f",
                                        "field=tm,t", "field=c,c20", "primary_key=k"});
  ASSERT_EQ(TqDBCreateTable(conn_, t), 0u) << ::testing::PrintToString(lines());
  TqDBTable* table = nullptr;
  ASSERT_EQ(TqDBOpenTable(conn_, t, &table), 0u);
  TqDBRecord* r = nullptr;
  ASSERT_EQ(TqDBNewRecord(table, &r), 0u);
  int32_t k = 1;
  // Edge values: the largest u8, the smallest i8 (written as -max - 1, as that literal alone does
  // not fit), a BCD with 18 digits and 2 decimals, and a leap-day time with milliseconds.
  uint64_t u = 18446744073709551615ull;
  int64_t i = -9223372036854775807ll - 1;
  TqBCDII d;
  TqBCDIIInit(&d, TQBCDII_TYPE(18, 2));
  // The parse result is masked with ~0x46, so those bits may be set; any other bit fails.
  ASSERT_EQ(TqBCDIIGetFromStr(&d, "-1234567890123456.78") & ~0x46u, 0u);
  double f = 2.5;
  TqTIME tm{2024, 2, 29, 13, 14, 15, 0, 678};
  ASSERT_EQ(TqDBSetField(r, "k", &k, 4), 0u);
  TqErr uSet = TqDBSetField(r, "u", &u, 8);
  ASSERT_EQ(uSet, 0u);
  ASSERT_EQ(TqDBSetField(r, "i", &i, 8), 0u);
  if (numeric) {
    ASSERT_EQ(TqDBSetField(r, "d", &d, sizeof d), 0u);
  } else {
    ASSERT_EQ(TqDBSetField(r, "d", &f, 8), 0u);
  }
  ASSERT_EQ(TqDBSetField(r, "f", &f, 8), 0u);
  // The time is set and compared as its first 10 bytes.
  ASSERT_EQ(TqDBSetField(r, "tm", &tm, 10), 0u);
  // "héllo" is 6 bytes in UTF-8, plus the terminator makes 7.
  ASSERT_EQ(TqDBSetField(r, "c", "héllo", 7), 0u);
  TqErr inserted = TqDBInsertRecord(r);
  ASSERT_EQ(inserted, 0u) << ::testing::PrintToString(lines());
  TqDBFreeRecord(r);

  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBTableToRecordset(table, nullptr, nullptr, &rs), 0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  uint64_t u2 = 0;
  int64_t i2 = 0;
  TqTIME tm2{};
  EXPECT_EQ(TqDBGetFieldUINT64(rs, "u", &u2), 0u);
  EXPECT_EQ(u2, u) << backend_.name;
  EXPECT_EQ(TqDBGetFieldINT64(rs, "i", &i2), 0u);
  EXPECT_EQ(i2, i);
  EXPECT_EQ(TqDBGetFieldTqTIME(rs, "tm", &tm2), 0u);
  // On failure, the year, month and msec read back are printed.
  EXPECT_EQ(std::memcmp(&tm, &tm2, 10), 0) << tm2.year << "-" << int(tm2.month) << " " << tm2.msec;
  size_t size = 0;
  if (numeric) {
    TqBCDII d2;
    size = sizeof d2;
    EXPECT_EQ(TqDBGetField(rs, "d", &d2, &size), 0u);
    char text[40] = {};
    // Formatting the BCD read back must give the same text that was parsed.
    TqBCDIIFormat(text, &d2, -1, 0);
    EXPECT_STREQ(text, "-1234567890123456.78");
  }
  char c[21] = {};
  size = sizeof c;
  EXPECT_EQ(TqDBGetField(rs, "c", c, &size), 0u);
  EXPECT_STREQ(c, "héllo");
  TqDBFreeRecordset(rs);
  // On the SQLite3 ODBC source, binding a column as d fails with 0x8001 and logs a bind failure
  // with state HY003.
  if (!numeric && backend_.odbc) {
    // Nor does it read a column as SQL_C_NUMERIC.
    TqDBTableScheme* dOnly = scheme("d", {"field=d,d18.2"});
    EXPECT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT d FROM tq_c1", &rs, dOnly), 0x8001u);
    EXPECT_TRUE(logged({"Couldn't bind to result set column;", "state:HY003"}));
    TqSchemeFreeTableScheme(dOnly);
  }
  TqDBCloseTable(table);
  TqSchemeFreeTableScheme(t);
}

// A 5000-character text column read by index without a scheme: as type "w" the call gives 0x800A;
// as "c" with a null buffer it returns 15 and sets size to 5001, the value plus its terminator,
// and a buffer of that size then gets the whole text.
TEST_P(ConformanceTest, LongColumnsReadPiecewise) {
  ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_c1 (t text)"), 0u);
  std::string value(5000, 'v');
  ASSERT_EQ(TqDBExecute(conn_, ("INSERT INTO tq_c1 VALUES ('" + value + "')").c_str()), 0u);
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT t FROM tq_c1", &rs, nullptr), 0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  size_t size = 0;
  int isNull = -1;
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 0, nullptr, &size, &isNull, "w", 0, 0), 0x800Au);
  ASSERT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 0, nullptr, &size, &isNull, "c", 0, 0), 15u);
  EXPECT_EQ(size, value.size() + 1);
  EXPECT_EQ(isNull, 0);
  std::vector<char> buffer(size);
  ASSERT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 0, buffer.data(), &size, &isNull, "c", 0, 0), 0u);
  EXPECT_EQ(std::string(buffer.data()), value);
  TqDBFreeRecordset(rs);
}

// The parameter text becomes the instance name, e.g.
// Sources/ConformanceTest.RollbackLeavesNoRow/SQLite3.
INSTANTIATE_TEST_SUITE_P(Sources, ConformanceTest,
                         ::testing::Values("SQLite3_ODBC", "SQLite3", "PostgreSQL_ODBC"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
