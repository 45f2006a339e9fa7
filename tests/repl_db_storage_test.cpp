// A datastream stored through TqReplOpenDatastreamDB on each real database the DB library
// reaches: SQLite3 through its own driver, SQLite3 through its ODBC driver, and PostgreSQL
// through ODBC on the server of tests/support/pg_fixture.sh (skipped with the fixture's reason
// when it did not start). The server is the in-process stand-in of repl/client/testing/; what
// lands in a database is read back with its own command-line tool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TqReplClient.h"
#include "db/testing/odbc_backends.h"
#include "repl/client/testing/in_process_server.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace {

using tqrepltest::InProcessServer;

struct Backend {
  std::string skip;
  std::string connect;  // DB connection string
  std::string file;     // SQLite3: the database file
  std::string psql;     // PostgreSQL: the psql command line up to the SQL
};

Backend makeBackend(const std::string& name, const tqtest::TempDir& dir) {
  Backend b;
  std::string bin = std::string(TQ_BINARY_DIR "/bin/");
  if (name == "SQLite3") {
    b.file = dir.file("r.db");
    b.connect = bin + "TqDBSQLite3;;" + b.file;
    return b;
  }
  tqtest::useOwnOdbcInst();
  if (name == "SQLite3_ODBC") {
    b.file = dir.file("r.db");
    b.connect = bin + "TqDBODBC;;" + tqtest::sqliteBackend(b.file).odbc;
    return b;
  }
  tqtest::OdbcBackend pg = tqtest::postgresBackend();
  b.skip = pg.skip;
  if (!b.skip.empty()) return b;
  std::string ini = dir.write("pg.ini", pg.settings);
  b.connect = bin + "TqDBODBC;" + ini + ";" + pg.odbc + ";PWD=" + pg.password;
  b.psql = pg.psql;
  return b;
}

// t1 (id, rev, act, name c20, qty i4) and t2 (id, rev, act, price f). The revision statements
// name tables unquoted, which PostgreSQL folds to lower case: the names are lower case.
const SchemeTextPair kScheme[] = {{"table", "t1"}, {"table", "t2"}, {"lifenumber", "3"},
                                  {nullptr, nullptr}};
const SchemeTextPair kT1[] = {{"field", "id,i8"},      {"field", "rev,i8"},
                              {"field", "act,i8"},     {"field", "name,c20"},
                              {"field", "qty,i4"},     {"index", "t1_pk,unique,id"},
                              {"index", "t1_rv,unique,rev"}, {nullptr, nullptr}};
const SchemeTextPair kT2[] = {{"field", "id,i8"},  {"field", "rev,i8"},
                              {"field", "act,i8"}, {"field", "price,f"},
                              {"index", "t2_pk,unique,id"}, {"index", "t2_rv,unique,rev"},
                              {nullptr, nullptr}};
const SchemeTextSection kSections[] = {{"dbscheme:S", kScheme}, {"table:S:t1", kT1},
                                       {"table:S:t2", kT2},     {nullptr, nullptr}};

tqrepltest::StandInRow t1(int64_t id, int64_t rev, const std::string& name, int32_t qty) {
  return tqrepltest::row(id, rev, {tqrepltest::text(name, 20), tqrepltest::i4(qty)});
}

class ReplDBStorageTest : public tqtest::ProcessLogTest,
                          public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    backend_ = makeBackend(GetParam(), dir_);
    if (!backend_.skip.empty()) GTEST_SKIP() << GetParam() << ": " << backend_.skip;
    dropTables();
    ASSERT_EQ(TqReplStartup(), 0u);
    const SchemeTextSection* first = kSections;
    ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&scheme_, &first, "S"), 0u);
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return ProcessLogTest::TearDown();
    TqReplFreeDatastream(stream_);
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    TqReplCleanup();
    dropTables();  // leave nothing behind on a shared server
    ProcessLogTest::TearDown();
  }
  void dropTables() {
    if (backend_.psql.empty()) return;
    query("DROP TABLE IF EXISTS t1, t2, \\\"TqReplDbSchemeV2\\\"");
  }
  std::string query(const std::string& sql) {
    if (!backend_.file.empty()) return tqtest::sqlite3(backend_.file, sql);
    return tqtest::commandOutput(backend_.psql + " \"" + sql + "\" 2>&1");
  }
  InProcessServer& server() {
    // The library speaks protocol 12 unless the process INI says otherwise.
    if (!server_) server_ = std::make_unique<InProcessServer>(scheme_, 12);
    return *server_;
  }
  int32_t run() {
    server();
    EXPECT_EQ(TqReplOpenDatastreamDB(stream_, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE,
                                     backend_.connect.c_str(), nullptr, nullptr, nullptr),
              0u);
    server().pump();
    int32_t state = -1;
    TqReplGetDatastreamState(stream_, &state);
    if (state != TQREPL_STATE_ONLINE) ADD_FAILURE() << ::testing::PrintToString(lines());
    return state;
  }
  void close() {
    EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
    server().pump();
    server_.reset();
  }

  tqtest::TempDir dir_{"tqrepldbs"};
  Backend backend_;
  bool started_ = false;
  TqDBScheme* scheme_ = nullptr;
  TqReplStream* stream_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
};

TEST_P(ReplDBStorageTest, StoresResumesAndRebuildsForANewServer) {
  server().server().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "O'Neil", 2)});
  server().server().addRows(1, {tqrepltest::row(7, 5, {tqrepltest::f8(2.25)})});
  ASSERT_EQ(run(), TQREPL_STATE_ONLINE);
  server().server().postOnline(0, {t1(1, 101, "a2", 11)});
  server().pump();
  EXPECT_EQ(query("SELECT id, rev, act, name, qty FROM t1 ORDER BY id"),
            "1|101|0|a2|11\n2|100|0|O'Neil|2");
  EXPECT_EQ(query("SELECT id, price FROM t2"), "7|2.25");
  close();
  char blob[4096];
  size_t size = sizeof blob;
  ASSERT_EQ(TqReplReadStateBlobFromDB2(backend_.connect.c_str(), "TqReplDbSchemeV2", "Svc", blob,
                                       &size),
            0u);
  EXPECT_GT(size, 16u);

  // The next run asks only for what follows the stored rows.
  server().server().addRows(0, {t1(2, 100, "O'Neil", 2), t1(1, 101, "a2", 11), t1(3, 102, "c", 3)});
  ASSERT_EQ(run(), TQREPL_STATE_ONLINE);
  EXPECT_EQ(server().server().lastRevisions, (std::vector<int64_t>{102, 6}));
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT id), max(rev) FROM t1"), "3|3|102");
  close();

  // A server with a token of its own: the tables are dropped and filled afresh.
  server().server().token = "other";
  server().server().addRows(0, {t1(9, 1, "z", 9)});
  ASSERT_EQ(run(), TQREPL_STATE_ONLINE);
  EXPECT_EQ(server().server().lastRevisions, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(query("SELECT id, rev FROM t1"), "9|1");
  EXPECT_EQ(query("SELECT count(*) FROM t2"), "0");
  close();
}

INSTANTIATE_TEST_SUITE_P(Backends, ReplDBStorageTest,
                         ::testing::Values("SQLite3", "SQLite3_ODBC", "PostgreSQL"));

}  // namespace
