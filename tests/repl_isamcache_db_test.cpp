// The replicated ISAM cache over real databases: the SQLite3 driver on a file database, SQLite3
// through its ODBC driver, and PostgreSQL through ODBC on the server of
// tests/support/pg_fixture.sh (skipped with the fixture's reason when it did not start). What
// the cache leaves in the table is read back with the sqlite3 and psql command-line tools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TqTbl.h"
#include "db/testing/odbc_backends.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

struct Row {
  int64_t id = 0, rev = 0, act = 0;
  char val[21] = {};
  char pad[3] = {};
};

constexpr char kScheme[] =
    "[dbscheme:S]\ntable=isam_t\nlifenumber=0\n"
    "[table:S:isam_t]\nfield=id,i8,isam_t.id\nfield=rev,i8,isam_t.rev\nfield=act,i8,isam_t.act\n"
    "field=val,c20,isam_t.val\nindex=isam_t_id,unique,id\nindex=isam_t_rev,unique,rev\n"
    "index=isam_t_val,val\ncache_type=%s\n";

class CacheDb : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    log_ = std::make_unique<tqtest::LogCapture>();
    std::string name = GetParam();
    std::string settings;
    if (name == "SQLite3") {
      file_ = dir_.file("c.db");
      db_ = "TqDBSQLite3;%s;" + file_;
    } else if (name == "SQLite3_ODBC") {
      tqtest::useOwnOdbcInst();
      file_ = dir_.file("c.db");
      db_ = "TqDBODBC;%s;" + tqtest::sqliteBackend(file_).odbc;
    } else {
      tqtest::useOwnOdbcInst();
      tqtest::OdbcBackend pg = tqtest::postgresBackend();
      if (!pg.skip.empty()) GTEST_SKIP() << pg.skip;
      db_ = "TqDBODBC;%s;" + pg.odbc + (pg.password.empty() ? "" : ";PWD=" + pg.password);
      settings = pg.settings;
      psql_ = pg.psql;
    }
    std::string ini = dir_.write("db.ini", settings);
    db_.replace(db_.find("%s"), 2, ini);
  }
  void TearDown() override {
    for (TqTblTable* t : tables_) TqTBLCloseTable(t);
    for (TqTblConnection* c : conns_) TqTBLFreeConnection(c);
    if (scheme_) {
      TqTBLDeleteDatabase(tbl().c_str(), scheme_);
      TqSchemeFreeScheme(scheme_);
    }
    log_.reset();
  }
  std::string tbl() const { return "TqReplIsamCache.dll;" + db_; }
  TqDBScheme* scheme(const char* type) {
    char text[1024];
    std::snprintf(text, sizeof text, kScheme, type);
    std::string path = dir_.write("s.ini", text);
    if (scheme_) TqSchemeFreeScheme(scheme_);
    scheme_ = nullptr;
    EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, path.c_str(), "S"), 0u);
    return scheme_;
  }
  TqTblTable* open(const char* type) {
    TqDBScheme* s = scheme(type);
    TqTblConnection* c = nullptr;
    EXPECT_EQ(TqTBLOpenConnection(s, tbl().c_str(), &c), 0u) << db_;
    if (!c) return nullptr;
    conns_.push_back(c);
    EXPECT_EQ(TqTBLLoadDatabase(c), 0u) << ::testing::PrintToString(tqtest::LogCapture::lines());
    TqTblTable* t = nullptr;
    EXPECT_EQ(TqTBLOpenTableByIndex(c, 0, &t), 0u);
    tables_.push_back(t);
    return t;
  }
  TqTblConnection* conn() { return conns_.back(); }
  std::string rows() {
    std::string q = "SELECT id,rev,act,val FROM isam_t ORDER BY id";
    if (psql_.empty()) return tqtest::sqlite3(file_, q);
    return tqtest::commandOutput(psql_ + " \"" + q + "\" 2>&1");
  }

  tqtest::TempDir dir_{"tqisamdb"};
  std::unique_ptr<tqtest::LogCapture> log_;
  std::string db_, file_, psql_;
  TqDBScheme* scheme_ = nullptr;
  std::vector<TqTblConnection*> conns_;
  std::vector<TqTblTable*> tables_;
};

// Inserts, an update and a delete through a write-through table and a reload through a
// DB-read one: the rows the database holds and the counters read back from them.
TEST_P(CacheDb, RowsAndCountersRoundTrip) {
  TqDBScheme* s = scheme("WRITETHROUGH");
  ASSERT_EQ(TqTBLCreateDatabase(tbl().c_str(), s, 0), 0u);
  TqTblTable* t = open("WRITETHROUGH");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(TqTBLBeginTransaction(conn()), 0u);
  for (const char* v : {"a", "b", "c"}) {
    Row r;
    std::strcpy(r.val, v);
    ASSERT_EQ(TqTBLInsertRecord(t, &r), 0u);
  }
  Row u;
  u.id = 2;
  std::strcpy(u.val, "b2");
  ASSERT_EQ(TqTBLUpdateRecord(t, 0, &u), 0u);
  Row key;
  key.id = 3;
  ASSERT_EQ(TqTBLDeleteRecord(t, 0, &key), 0u);
  ASSERT_EQ(TqTBLCommit(conn()), 0u);
  EXPECT_EQ(rows(), "1|1|0|a\n2|4|0|b2\n3|5|3|c");

  // A NOCACHE connection over the same table reads the database.
  TqTblTable* n = open("NOCACHE");
  ASSERT_NE(n, nullptr);
  uint64_t count = 0;
  EXPECT_EQ(TqTBLGetRecsCount(n, &count), 0u);
  EXPECT_EQ(count, 2u);
  Row found;
  std::strcpy(found.val, "b2");
  EXPECT_EQ(TqTBLGetRec(n, 2, &found), 0u);
  EXPECT_EQ(found.id, 2);
  Row last;
  EXPECT_EQ(TqTBLGetRecMax(n, 1, nullptr, nullptr, &last), 0u);
  EXPECT_EQ(last.id, 2);  // the tombstone (rev 5) is not live
  ASSERT_EQ(TqTBLBeginTransaction(conn()), 0u);
  Row r;
  std::strcpy(r.val, "d");
  ASSERT_EQ(TqTBLInsertRecord(n, &r), 0u);
  EXPECT_EQ(r.id, 4);
  EXPECT_EQ(r.rev, 6);
  ASSERT_EQ(TqTBLCommit(conn()), 0u);
  EXPECT_EQ(rows(), "1|1|0|a\n2|4|0|b2\n3|5|3|c\n4|6|0|d");
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheDb,
                         ::testing::Values("SQLite3", "SQLite3_ODBC", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
