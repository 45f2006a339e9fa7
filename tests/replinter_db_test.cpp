// The intermediary's DB store (tools/replinter/db_wrapper.h) on real databases: the SQLite3
// driver on a file, SQLite3 through its ODBC driver, and PostgreSQL through ODBC on the server
// of tests/support/pg_fixture.sh (skipped with the fixture's reason when it did not start).
// What lands in the database is read back with the sqlite3 and psql command-line tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplServer.h"
#include "db/testing/odbc_backends.h"
#include "repl/server/testing/custom_ds_counters.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"
#include "tools/replinter/db_wrapper.h"

namespace {

using nm_TqReplInter::CDBWrapper;

using Backend = tqtest::DbBackend;

Backend makeBackend(const std::string& name, const tqtest::TempDir& dir) {
  return tqtest::dbBackend(name, dir, std::string(TQ_BINARY_DIR "/bin/"));
}

// Scheme S of lifenumber 4: t1 (id, rev, act, val c20) and t2 (id, rev, act, qty i4).
const SchemeTextPair kSchemeS[] = {{"table", "t1"}, {"table", "t2"}, {"lifenumber", "4"},
                                   {nullptr, nullptr}};
const SchemeTextPair kT1[] = {{"field", "id,i8,t1.id"},   {"field", "rev,i8,t1.rev"},
                              {"field", "act,i8,t1.act"}, {"field", "val,c20,t1.val"},
                              {"index", "t1id,unique,id"}, {"index", "t1rev,unique,rev"},
                              {nullptr, nullptr}};
const SchemeTextPair kT2[] = {{"field", "id,i8,t2.id"},   {"field", "rev,i8,t2.rev"},
                              {"field", "act,i8,t2.act"}, {"field", "qty,i4,t2.qty"},
                              {"index", "t2id,unique,id"}, {"index", "t2rev,unique,rev"},
                              {nullptr, nullptr}};
const SchemeTextSection kSections[] = {
    {"dbscheme:S", kSchemeS}, {"table:S:t1", kT1}, {"table:S:t2", kT2}, {nullptr, nullptr}};

class ReplInterDbTest : public tqtest::ProcessLogTest,
                        public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    backend_ = makeBackend(GetParam(), dir_);
    if (!backend_.skip.empty()) GTEST_SKIP() << backend_.name << ": " << backend_.skip;
    const SchemeTextSection* first = kSections;
    ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&scheme_, &first, "S"), 0u);
    const std::string ini = dir_.write(
        "db.ini", backend_.settings +
                      "\n[tqdb:execute_on_create]\nCREATE TABLE created_marker (x integer)\n");
    connect_ = backend_.connect;
    connect_.replace(connect_.find("%s"), 2, ini);
    dropAll();
  }
  void TearDown() override {
    if (!backend_.skip.empty()) {
      ProcessLogTest::TearDown();
      return;
    }
    dropAll();  // nothing stays on a shared server
    if (scheme_) TqSchemeFreeScheme(scheme_);
    ProcessLogTest::TearDown();
  }
  void dropAll() {
    exec("DROP VIEW IF EXISTS t1");
    for (const char* t : {"t1", "t2", "created_marker", "TqReplDbScheme"})
      exec(std::string("DROP TABLE IF EXISTS \"") + t + "\"");
  }
  // What the database holds, through its own command-line tool.
  std::string query(const std::string& sql) {
    std::string quoted = "\"";
    for (char c : sql) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
    if (!backend_.file.empty())
      return tqtest::commandOutput("sqlite3 '" + backend_.file + "' " + quoted + " 2>&1");
    return tqtest::commandOutput(backend_.psql + " " + quoted + " 2>&1");
  }
  void exec(const std::string& sql) { query(sql); }
  // A row of table t (0: t1, 1: t2) of the scheme.
  TqDBRecord* row(size_t t, int64_t id, int64_t rev, int64_t act) {
    TqDBTableScheme* table = nullptr;
    EXPECT_EQ(TqSchemeGetTableByIndex(scheme_, t, &table), 0u);
    TqDBRecord* r = nullptr;
    EXPECT_EQ(TqRecordCreateInMemory(&r, table), 0u);
    TqSchemeFreeTableScheme(table);
    TqDBSetFieldByIndex(r, 0, &id, 8);
    TqDBSetFieldByIndex(r, 1, &rev, 8);
    TqDBSetFieldByIndex(r, 2, &act, 8);
    if (t == 0) {
      TqDBSetFieldByIndex(r, 3, "v", 2);
    } else {
      int32_t qty = 7;
      TqDBSetFieldByIndex(r, 3, &qty, 4);
    }
    return r;
  }
  bool store(CDBWrapper& w, size_t t, int64_t id, int64_t rev, int64_t act) {
    TqDBRecord* r = row(t, id, rev, act);
    const bool ok = w.ProcessRecord(r, static_cast<uint32_t>(t));
    TqDBFreeRecord(r);
    return ok;
  }
  // The life number of the scheme stored under IN1.
  std::string storedLifeNum() {
    return query("SELECT value FROM \"TqReplDbScheme\" WHERE name = 'IN1' AND key = 'lifenum'");
  }

  Backend backend_;
  TqDBScheme* scheme_ = nullptr;
  std::string connect_;
};

TEST_P(ReplInterDbTest, WithoutAStoredSchemeTheStoreStaysClosed) {
  CDBWrapper w("IN1", connect_.c_str(), false, false, false);
  EXPECT_EQ(w.OpenWithStoredScheme(), 0u);
  EXPECT_TRUE(logged({"tqrepl-inter", "Scheme info not found, database not opened; name 'IN1'"}))
      << ::testing::PrintToString(lines());
  EXPECT_FALSE(w.IsOpen());
  EXPECT_EQ(w.GetScheme(), nullptr);
}

TEST_P(ReplInterDbTest, CreatesStoresAndReopensWithTheStoredScheme) {
  // The replication transaction is the server library's.
  ASSERT_EQ(TqReplServerStartup(), 0u);
  {
    CDBWrapper w("IN1", connect_.c_str(), false, true, false);
    ASSERT_EQ(w.Recreate(scheme_, false), 0u) << ::testing::PrintToString(lines());
    EXPECT_TRUE(w.IsOpen());
    EXPECT_EQ(w.OpenWithCurrentScheme(), TQERR_DB_ALREADY_CONNECTED);
    EXPECT_TRUE(w.IsOpen());
    // "execute_on_create" of the settings INI ran, the scheme is kept under the name.
    EXPECT_EQ(query("SELECT count(*) FROM created_marker"), "0");
    EXPECT_EQ(storedLifeNum(), "4");
    std::vector<int64_t> revs = {99};
    ASSERT_EQ(w.GetNextRevisions(&revs), 0u);
    EXPECT_EQ(revs, (std::vector<int64_t>{99, 0, 0}));  // appended, 0 for empty tables
    ASSERT_EQ(w.BeginTransaction(), 0u);
    EXPECT_TRUE(w.InTransaction());
    EXPECT_TRUE(store(w, 0, 1, 10, 0));
    EXPECT_TRUE(store(w, 0, 2, 11, 0));
    EXPECT_TRUE(store(w, 0, 1, 12, 0));  // mode 0: the id is looked up and updated
    EXPECT_TRUE(store(w, 1, 5, 3, 0));
    TqDBRecord* r = row(0, 6, 4, 0);
    EXPECT_FALSE(w.ProcessRecord(r, 7));  // no table 7
    TqDBFreeRecord(r);
    ASSERT_EQ(w.Commit("test"), 0u);
    EXPECT_FALSE(w.InTransaction());
  }
  TqReplServerCleanup();
  EXPECT_EQ(query("SELECT id, rev FROM t1 ORDER BY id"), "1|12\n2|11");
  CDBWrapper again("IN1", connect_.c_str(), false, true, false);
  ASSERT_EQ(again.OpenWithStoredScheme(), 0u);
  ASSERT_TRUE(again.IsOpen());
  ASSERT_NE(again.GetScheme(), nullptr);
  EXPECT_TRUE(TqSchemeEqualSchemes(again.GetScheme(), scheme_));
  std::vector<int64_t> revs;
  ASSERT_EQ(again.GetNextRevisions(&revs), 0u);
  EXPECT_EQ(revs, (std::vector<int64_t>{13, 4}));
  // Rows of the first table from a revision on, in revision order.
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(again.OpenRevisionRecordset(11, &rs), 0u);
  std::vector<int64_t> seen;
  while (TqDBRecordsetFetchNext(rs) == 0) {
    int64_t rev = 0;
    TqDBRecord* r = nullptr;
    ASSERT_EQ(TqDBGetRecordFromRecordset(rs, &r), 0u);
    TqDBGetFieldByIndexINT64(r, 1, &rev);
    TqDBFreeRecord(r);
    seen.push_back(rev);
  }
  TqDBFreeRecordset(rs);
  EXPECT_EQ(seen, (std::vector<int64_t>{11, 12}));
  // The stored scheme still matches: nothing dropped.
  EXPECT_EQ(again.CheckStoredScheme(), 0u);
  EXPECT_NE(again.GetScheme(), nullptr);
}

TEST_P(ReplInterDbTest, TruncateKeepsTablesDeleteRebuildsThem) {
  CDBWrapper w("IN1", connect_.c_str(), false, true, false);
  ASSERT_EQ(w.Recreate(scheme_, false), 0u) << ::testing::PrintToString(lines());
  ASSERT_TRUE(store(w, 0, 1, 1, 0));
  ASSERT_TRUE(store(w, 1, 1, 1, 0));
  w.Close(false);
  exec("DROP TABLE t2");
  exec("DROP TABLE created_marker");
  ASSERT_EQ(w.OpenWithStoredScheme(), 0u);
  tqtest::LogCapture::clear();
  // Truncate: t1 kept and emptied, the missing t2 created, the scheme stored again.
  ASSERT_EQ(w.Recreate(scheme_, true), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"Truncating database; name 'IN1'"}));
  EXPECT_TRUE(logged({"Create table; dbname 'IN1'; table name 't2'"}));
  EXPECT_FALSE(logged({"Drop table"}));
  EXPECT_FALSE(logged({"Create table; dbname 'IN1'; table name 't1'"}));
  EXPECT_EQ(query("SELECT count(*) FROM t1"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM created_marker"), "0");
  EXPECT_EQ(storedLifeNum(), "4");
  ASSERT_TRUE(store(w, 0, 3, 3, 0));
  // Delete: every table dropped and created.
  tqtest::LogCapture::clear();
  exec("DROP TABLE created_marker");
  ASSERT_EQ(w.Recreate(scheme_, false), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"Deleting database; name 'IN1'"}));
  EXPECT_TRUE(logged({"Database deleting succeeded; name 'IN1'"}));
  EXPECT_TRUE(logged({"Create table; dbname 'IN1'; table name 't1'"}));
  EXPECT_TRUE(logged({"Create table; dbname 'IN1'; table name 't2'"}));
  EXPECT_EQ(query("SELECT count(*) FROM t1"), "0");
}

TEST_P(ReplInterDbTest, AnyTableThatCannotBeEmptiedFailsTheRebuild) {
  CDBWrapper w("IN1", connect_.c_str(), false, true, false);
  ASSERT_EQ(w.Recreate(scheme_, false), 0u);
  w.Close(false);
  ASSERT_EQ(w.OpenWithStoredScheme(), 0u);
  // The first table is a view now: its drop fails although the last one succeeds.
  exec("DROP TABLE t1");
  exec("CREATE VIEW t1 AS SELECT 1 AS id");
  EXPECT_NE(w.Recreate(scheme_, false), 0u);
  EXPECT_TRUE(logged({"Couldn't delete old table;name 'IN1';tblIdx 0"}));
  EXPECT_TRUE(logged({"Database deleting failed; name 'IN1'"}));
}

TEST_P(ReplInterDbTest, StoreOnlyNeverPostsAndRemoveDeletedDeletes) {
  // No replication server is started: a post would fail the record.
  CDBWrapper terminator("IN1", connect_.c_str(), true, true, true);
  EXPECT_EQ(terminator.SetStoreOnly(false), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_TRUE(terminator.StoreOnly());
  ASSERT_EQ(terminator.Recreate(scheme_, false), 0u);
  EXPECT_TRUE(store(terminator, 0, 1, 1, 0));
  EXPECT_TRUE(store(terminator, 0, 2, 2, 0));
  EXPECT_TRUE(store(terminator, 0, 1, 3, 0));  // strict insert is off when storing only
  EXPECT_TRUE(store(terminator, 0, 2, 4, 2));  // deleted: the row goes
  EXPECT_TRUE(store(terminator, 0, 9, 5, 9));  // deleted and never stored: nothing
  EXPECT_EQ(query("SELECT id, rev, act FROM t1 ORDER BY id"), "1|3|0");
  terminator.Close(true);

  // Not storing only, a record is posted: without a running server that fails.
  CDBWrapper stream("IN1", connect_.c_str(), false, false, false);
  ASSERT_EQ(stream.OpenWithStoredScheme(), 0u);
  EXPECT_FALSE(store(stream, 0, 4, 6, 0));
  EXPECT_TRUE(logged({"Couldn't process received record by repl-server;name 'IN1';tblIdx 0"}));
}

TEST_P(ReplInterDbTest, ADifferentStoredSchemeIsDroppedBeforeNegotiation) {
  CDBWrapper w("IN1", connect_.c_str(), false, true, false);
  ASSERT_EQ(w.Recreate(scheme_, false), 0u);
  TqDBScheme* other = nullptr;
  ASSERT_EQ(TqSchemeCopySchemeWithNewLifeNum(scheme_, &other, 9), 0u);
  CDBWrapper b("IN2", connect_.c_str(), false, true, false);
  exec("DROP TABLE created_marker");
  ASSERT_EQ(b.Recreate(other, true), 0u);
  // IN1's stored scheme is replaced behind its back by IN2's.
  exec("DELETE FROM \"TqReplDbScheme\" WHERE name = 'IN1'");
  exec("UPDATE \"TqReplDbScheme\" SET name = 'IN1' WHERE name = 'IN2'");
  EXPECT_EQ(w.CheckStoredScheme(), 0u);
  EXPECT_EQ(w.GetScheme(), nullptr);
  TqSchemeFreeScheme(other);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReplInterDbTest,
                         ::testing::Values("SQLite3", "SQLite3_ODBC", "PostgreSQL"));

// The bind texts and the connection string's form: SQLite3 only.
class ReplInterDbBindTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    file_ = dir_.file("b.db");
    connect_ = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + file_;
  }
  void TearDown() override {
    if (iniOpen_) TqIniClose();
    ProcessLogTest::TearDown();
  }
  void openIni(const std::string& text) {
    ASSERT_EQ(TqIniOpen(dir_.write("p.ini", text).c_str()), 0u);
    iniOpen_ = true;
  }
  std::string file_;
  std::string connect_;
  bool iniOpen_ = false;
};

TEST_F(ReplInterDbBindTest, ConnectionStringNeedsItsSettingsField) {
  openIni("[x]\n");
  const SchemeTextSection* first = kSections;
  TqDBScheme* scheme = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&scheme, &first, "S"), 0u);
  // "<driver>;<file>": no settings field, so no place for "execute_on_create".
  CDBWrapper w("IN1", (std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;") + file_).c_str(), false,
               true, false);
  EXPECT_EQ(w.Recreate(scheme, false), TQERR_COMMON_WRONG_ARGUMENTS);
  // With the empty settings field the process INI's section runs.
  TqIniClose();
  iniOpen_ = false;
  openIni("[tqdb:execute_on_create]\nCREATE TABLE from_process_ini (x integer)\n");
  std::remove(file_.c_str());
  CDBWrapper v("IN1", connect_.c_str(), false, true, false);
  EXPECT_EQ(v.Recreate(scheme, false), 0u) << ::testing::PrintToString(lines());
  EXPECT_EQ(tqtest::sqlite3(file_, "SELECT count(*) FROM from_process_ini"), "0");
  TqSchemeFreeScheme(scheme);
}

TEST_F(ReplInterDbBindTest, ARevisionFieldNameThatCannotBeQuotedIsRefused) {
  openIni("[x]\n");
  // t1's revision field is named with a double quote.
  const SchemeTextPair scheme[] = {{"table", "t1"}, {"lifenumber", "1"}, {nullptr, nullptr}};
  const SchemeTextPair t1[] = {{"field", "id,i8,t1.id"}, {"field", "re\"v,i8"},
                               {"field", "act,i8,t1.act"}, {nullptr, nullptr}};
  const SchemeTextSection sections[] = {
      {"dbscheme:Q", scheme}, {"table:Q:t1", t1}, {nullptr, nullptr}};
  const SchemeTextSection* first = sections;
  TqDBScheme* q = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&q, &first, "Q"), 0u);
  CDBWrapper w("IN1", connect_.c_str(), false, true, false);
  const TqErr created = w.Recreate(q, false);
  TqSchemeFreeScheme(q);
  if (created != 0) GTEST_SKIP() << "the driver makes no such column: " << created;
  TqDBRecordset* rs = nullptr;
  EXPECT_EQ(w.OpenRevisionRecordset(0, &rs), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(rs, nullptr);
  EXPECT_TRUE(logged({"Couldn't get revision field info;filter 'IN1'"}));
}

TEST_F(ReplInterDbBindTest, CustomDataSourceIsNamedByItsOwnSection) {
  CustomDSCounters counters;
  const std::string address = std::to_string(reinterpret_cast<uintptr_t>(&counters));
  setenv("TQ_REPLDS_TEST_COUNTERS", address.c_str(), 1);
  const std::string dll = std::string(TQ_BINARY_DIR "/bin/ReplTestDS10.dll");
  const std::string longName(130, 'n');
  openIni("[repl:OUT]\ncustomDS=MyDS\ndllname=NoSuchLibrary\n"
          "[ds:MyDS]\ndllname=" + dll + "\n"
          "[repl:LONGDS]\ncustomDS=" + longName + "\n"
          "[repl:LONGDLL]\ncustomDS=Long\n[ds:Long]\ndllname=" + std::string(261, 'd') + "\n");
  ASSERT_EQ(TqReplServerStartup(), 0u);
  TqReplServerHandle server = nullptr;
  ASSERT_EQ(TqReplServerCreateHandle(&server), 0u);
  CDBWrapper w("IN1", connect_.c_str(), false, false, false);
  // The plug-in of "ds:MyDS" makes the data source (the one of "repl:OUT" does not exist); the
  // bind itself fails without a router connection, and the data source is released.
  EXPECT_NE(w.BindFromSection(server, 0, "OUT"), 0u);
  EXPECT_FALSE(logged({"Cannot create custom DS"})) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"Cannot bind repl server with custom DS;out-stream section 'OUT'"}));
  EXPECT_EQ(counters.liveDataSources, 0);
  // Texts too long for their buffers are refused, not cut.
  EXPECT_EQ(w.BindFromSection(server, 0, longName.c_str()), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(w.BindFromSection(server, 0, "LONGDS"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(w.BindFromSection(server, 0, "LONGDLL"), TQERR_COMMON_WRONG_ARGUMENTS);
  TqReplServerFreeHandle(server);
  TqReplServerCleanup();
  unsetenv("TQ_REPLDS_TEST_COUNTERS");
}

}  // namespace
