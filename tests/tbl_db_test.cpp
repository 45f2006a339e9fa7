// Load and save of in-memory tables through the DB library, as a program uses them: the table
// library opens the DB driver by name for each call, on a SQLite3 file database that the tests
// fill and read back with the sqlite3 command-line tool. Every test runs through the ODBC
// driver (SQLite3 ODBC) and, where it is built, through the SQLite3 driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqTbl.h"
#include "testing/schemes.h"
#include "db/testing/odbc_backends.h"

namespace {

// T: id i8 (PK, unique), g i4 (GX, non-unique), code c8 (CK, unique); V: x i4 without index.
constexpr const char* kScheme =
    "[dbscheme:S]\ntable=T\ntable=V\n"
    "[table:S:T]\nfield=id,i8\nfield=g,i4\nfield=code,c8\n"
    "index=PK,unique,id\nindex=GX,g\nindex=CK,unique,code\n"
    "[table:S:V]\nfield=x,i4\n";
constexpr const char* kCreate =
    "CREATE TABLE T (id INTEGER NOT NULL, g INTEGER NOT NULL, code VARCHAR(8) NOT NULL);"
    "CREATE TABLE V (x INTEGER NOT NULL);";

// The record layout of T: id at 0, g at 8, code at 12 (alignment stops at 4); RecT has the
// same offsets. Buffers are made larger than the record (TqTBLGetTableRecSize) may be.
struct RecT {
  int64_t id;
  int32_t g;
  char code[12];
};
constexpr size_t kSizeT = sizeof(RecT);

std::vector<char> recT(int64_t id, int32_t g, const char* code) {
  std::vector<char> r(kSizeT, 0);
  std::memcpy(r.data(), &id, 8);
  std::memcpy(r.data() + 8, &g, 4);
  std::strncpy(r.data() + 12, code, 8);
  return r;
}

class TblDb : public schemetest::SchemeFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    tqtest::useOwnOdbcInst();
    SchemeFixture::SetUp();
    db_ = path("t.db");
    sql(kCreate);
  }
  void TearDown() override {
    for (TqTblTable* t : tables_) TqTBLCloseTable(t);
    if (conn_) TqTBLFreeConnection(conn_);
    SchemeFixture::TearDown();
  }

  // Runs SQL through the sqlite3 tool on the test's database; its output, rows a line, fields
  // separated by '|'.
  std::string sql(const std::string& text) {
    std::string script = writeIni(text + "\n", "q.sql");
    std::string cmd = "sqlite3 -batch '" + db_ + "' < '" + script + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  std::string dbString() const {
    if (std::string(GetParam()) == "ODBC") return "TqDBODBC;;DRIVER={SQLite3};Database=" + db_;
    return "TqDBSQLite3;;" + db_;
  }

  // Connects the in-memory driver with the scheme and the database, opens T and V.
  void connect(const std::string& dbText) {
    scheme_ = mustLoad(kScheme);
    ASSERT_EQ(TqTBLOpenConnection(scheme_, (":TQISAM:;" + dbText).c_str(), &conn_), 0u);
    for (size_t i = 0; i < 2; ++i) {
      TqTblTable* t = nullptr;
      ASSERT_EQ(TqTBLOpenTableByIndex(conn_, i, &t), 0u);
      tables_.push_back(t);
    }
    uint64_t size = 0;
    ASSERT_EQ(TqTBLGetTableRecSize(tables_[0], &size), 0u);
    ASSERT_LE(size, kSizeT);
  }
  void connect() { connect(dbString()); }

  // The tests that read or write rows need the DB driver's tables.
  bool driverHasTables() {
    TqDBConnection* db = nullptr;
    if (TqDBOpenConnection(scheme_, dbString().c_str(), &db) != 0) return false;
    TqDBTableScheme* ts = nullptr;
    TqSchemeGetTableByIndex(scheme_, 0, &ts);
    TqDBTable* t = nullptr;
    TqErr rc = TqDBOpenTable(db, ts, &t);
    if (rc == 0) TqDBCloseTable(t);
    TqSchemeFreeTableScheme(ts);
    TqDBFreeConnection(db);
    return rc != TQERR_COMMON_NOT_IMPLEMENTED;
  }

  uint64_t count(size_t table = 0) {
    uint64_t n = 0;
    EXPECT_EQ(TqTBLGetRecsCount(tables_[table], &n), 0u);
    return n;
  }
  bool corrupted() {
    TqErr rc = TqTBLBeginTransaction(conn_);
    if (rc == 0) TqTBLRollback(conn_);
    return rc == TQERR_DB_DATABASE_IS_CORRUPTED;
  }

  std::string db_;
  TqDBScheme* scheme_ = nullptr;
  TqTblConnection* conn_ = nullptr;
  std::vector<TqTblTable*> tables_;
};

// Both drivers open tables: one that stops doing so is a regression, not a reason to skip.
#define REQUIRE_DB_TABLES() \
  ASSERT_TRUE(driverHasTables()) << GetParam() << " driver does not open tables"

TEST_P(TblDb, LoadedRowsAreFoundByEveryIndex) {
  connect();
  REQUIRE_DB_TABLES();
  sql("INSERT INTO T VALUES (3, 7, 'c'), (1, 7, 'a'), (-2, 9, 'b'); INSERT INTO V VALUES (4);");
  auto stale = recT(100, 1, "old");
  ASSERT_EQ(TqTBLInsertRecord(tables_[0], stale.data()), 0u);
  ASSERT_EQ(TqTBLLoadTable(tables_[0]), 0u);
  EXPECT_TRUE(logged({"tqisam", "Table loaded from DB;table 'T'"}));
  EXPECT_EQ(count(), 3u);
  auto old = recT(100, 0, "");
  EXPECT_EQ(TqTBLGetRec(tables_[0], 0, old.data()), TQERR_DB_EOF);
  struct Case {
    size_t index;
    std::vector<char> key;
    int64_t id;
    int32_t g;
    const char* code;
  } cases[] = {{0, recT(-2, 0, ""), -2, 9, "b"}, {2, recT(0, 0, "c"), 3, 7, "c"}, {1, recT(0, 9, ""), -2, 9, "b"}};
  for (Case& c : cases) {
    ASSERT_EQ(TqTBLGetRec(tables_[0], c.index, c.key.data()), 0u) << c.index;
    RecT got;
    std::memcpy(&got, c.key.data(), kSizeT);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.g, c.g);
    EXPECT_STREQ(got.code, c.code);
  }
  ASSERT_EQ(TqTBLLoadDatabase(conn_), 0u);
  EXPECT_EQ(count(), 3u);
  EXPECT_TRUE(logged({"Table loaded from DB;table 'V'"}));
}

TEST_P(TblDb, DuplicateUniqueKeyInTheDatabase) {
  connect();
  REQUIRE_DB_TABLES();
  sql("INSERT INTO T VALUES (1, 1, 'a'), (1, 2, 'b');");
  EXPECT_EQ(TqTBLLoadTable(tables_[0]), TQERR_DB_NON_UNIQUE_INDEX_VALUE);
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(corrupted()) << "a single-table load leaves the connection usable";

  EXPECT_EQ(TqTBLLoadDatabase(conn_), TQERR_DB_NON_UNIQUE_INDEX_VALUE);
  EXPECT_TRUE(logged({"tqisam", "fatal", "Database corrupted after error in Load()."}));
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(corrupted());
  TqTblTable* again = nullptr;
  EXPECT_EQ(TqTBLOpenTableByIndex(conn_, 0, &again), TQERR_DB_DATABASE_IS_CORRUPTED);
  ASSERT_EQ(TqTBLDisconnect(conn_), 0u);
  EXPECT_FALSE(corrupted());
}

TEST_P(TblDb, LoadDatabaseInsideATransactionCorruptsTheConnection) {
  connect();
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  EXPECT_EQ(TqTBLLoadDatabase(conn_), TQERR_DB_CANT_TRUNCATE_IN_TRANSACTION);
  EXPECT_TRUE(logged({"error", "Couldn't truncate table for load table;table 'T'"}));
  EXPECT_TRUE(logged({"fatal", "Database corrupted after error in Load()."}));
  EXPECT_EQ(TqTBLCommit(conn_), TQERR_DB_DATABASE_IS_CORRUPTED);
  EXPECT_EQ(TqTBLLoadTable(tables_[0]), TQERR_DB_DATABASE_IS_CORRUPTED);
  EXPECT_EQ(TqTBLSaveDatabase(conn_), TQERR_DB_DATABASE_IS_CORRUPTED);
  ASSERT_EQ(TqTBLDisconnect(conn_), 0u);
  ASSERT_EQ(TqTBLConnect(conn_, scheme_, dbString().c_str()), 0u);
  EXPECT_FALSE(corrupted());
}

TEST_P(TblDb, SaveOfATableWithoutIndexLeavesTheDatabaseAlone) {
  connect();
  sql("INSERT INTO V VALUES (5);");
  int32_t x = 6;
  ASSERT_EQ(TqTBLInsertRecord(tables_[1], &x), 0u);
  EXPECT_EQ(TqTBLSaveTable(tables_[1]), TQERR_DB_CANT_BE_DONE_WITHOUT_INDEX);
  EXPECT_TRUE(logged({"error", "Couldn't save to DB table without indices;table 'V'"}));
  EXPECT_EQ(sql("SELECT x FROM V;"), "5\n");
}

TEST_P(TblDb, SaveWritesRowsInTheFirstIndexOrder) {
  connect();
  REQUIRE_DB_TABLES();
  sql("INSERT INTO T VALUES (50, 5, 'old');");
  for (auto r : {recT(3, 30, "c"), recT(-1, 10, "a"), recT(2, 20, "b")})
    ASSERT_EQ(TqTBLInsertRecord(tables_[0], r.data()), 0u);
  ASSERT_EQ(TqTBLSaveTable(tables_[0]), 0u);
  EXPECT_EQ(sql("SELECT id, g, code FROM T ORDER BY rowid;"), "-1|10|a\n2|20|b\n3|30|c\n");
  // The in-memory table is untouched and loads back the same.
  EXPECT_EQ(count(), 3u);
  ASSERT_EQ(TqTBLLoadTable(tables_[0]), 0u);
  EXPECT_EQ(count(), 3u);

  ASSERT_EQ(TqTBLTruncateTable(tables_[0]), 0u);
  ASSERT_EQ(TqTBLSaveDatabase(conn_), TQERR_DB_CANT_BE_DONE_WITHOUT_INDEX);  // stops at V
  EXPECT_EQ(sql("SELECT count(*) FROM T;"), "0\n");
}

TEST_P(TblDb, FailedSaveKeepsTheOldRows) {
  connect();
  REQUIRE_DB_TABLES();
  // The database table refuses two rows with the same g; the in-memory GX allows them.
  sql("CREATE UNIQUE INDEX TG ON T (g); INSERT INTO T VALUES (8, 80, 'h'), (9, 90, 'i');");
  for (auto r : {recT(1, 10, "a"), recT(2, 20, "b"), recT(3, 20, "c")})
    ASSERT_EQ(TqTBLInsertRecord(tables_[0], r.data()), 0u);
  TqErr rc = TqTBLSaveTable(tables_[0]);
  EXPECT_NE(rc, 0u);
  EXPECT_TRUE(logged({"error", "Couldn't insert db-record;table 'T';rec_num 2"}));
  EXPECT_EQ(sql("SELECT id, g, code FROM T ORDER BY id;"), "8|80|h\n9|90|i\n");
  EXPECT_EQ(count(), 3u);
  EXPECT_FALSE(corrupted());
}

TEST_P(TblDb, ConnectionWithoutDatabase) {
  connect("");
  TqErr rc = TqTBLLoadDatabase(conn_);
  EXPECT_NE(rc, 0u);
  EXPECT_TRUE(logged({"error", "Couldn't open db-connection for load database"}));
  EXPECT_FALSE(corrupted());
  EXPECT_EQ(TqTBLLoadTable(tables_[0]), rc);
  EXPECT_TRUE(logged({"error", "Couldn't open db-connection for load table;table 'T'"}));
  EXPECT_EQ(TqTBLSaveDatabase(conn_), rc);
  EXPECT_EQ(TqTBLSaveTable(tables_[0]), rc);
  EXPECT_TRUE(logged({"error", "Couldn't open db-connection for save table;table 'T'"}));
  EXPECT_FALSE(corrupted());
}

#ifdef TQTEST_SQLITE3_DRIVER
INSTANTIATE_TEST_SUITE_P(Drivers, TblDb, ::testing::Values("ODBC", "SQLite3"),
                         [](const auto& info) { return std::string(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Drivers, TblDb, ::testing::Values("ODBC"),
                         [](const auto& info) { return std::string(info.param); });
#endif

}  // namespace
