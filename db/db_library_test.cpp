// The library frame, the driver host and connecting, driven through the recording driver
// (db/testing/recording_driver.cpp), which writes every statement it executes to a file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TqDB.h"
#include "common/db_driver.h"
#include "testing/log_capture.h"

namespace {

// driverResident() probes this plug-in file by path, while the library itself is handed
// driverName().
std::string pluginFile() { return std::string(TQ_BINARY_DIR "/bin/libTqDBRecording.so"); }
std::string driverName() { return std::string(TQ_BINARY_DIR "/bin/TqDBRecording"); }

// RTLD_NOLOAD returns a handle only for a library that is already loaded and never loads one. The
// dlclose drops the reference the probe itself took, so the check does not keep the driver
// resident.
bool driverResident() {
  void* h = dlopen(pluginFile().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

class DbLibraryTest : public tqtest::ProcessLogTest {
 protected:
  // The recording driver is configured through the process environment, which outlives a test.
  // Each test therefore points the log at its own directory and removes the version, build and
  // failure settings.
  void SetUp() override {
    ProcessLogTest::SetUp();
    setenv("TQTEST_DRIVER_LOG", dir_.file("sql.log").c_str(), 1);
    unsetenv("TQTEST_DRIVER_VERSION");
    unsetenv("TQTEST_DRIVER_BUILD");
    unsetenv("TQTEST_DRIVER_FAIL");
  }
  // Freeing conn_ first leaves only connections the test itself forgot. The residency check then
  // fails any test that keeps one, and so its driver load, alive.
  void TearDown() override {
    if (conn_) TqDBFreeConnection(conn_);
    conn_ = nullptr;
    EXPECT_FALSE(driverResident()) << "every test unloads its driver";
    ProcessLogTest::TearDown();
  }
  // The statements the driver executed so far (without its CONNECT lines), then forgets them.
  std::vector<std::string> statements() {
    // CONNECT lines are skipped so expectations list only statements. Truncating the log makes the
    // next call return only what came after this one.
    std::vector<std::string> out;
    std::ifstream in(dir_.file("sql.log"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("CONNECT ", 0) != 0) out.push_back(line);
    std::ofstream(dir_.file("sql.log"), std::ios::trunc);
    return out;
  }
  void create() { ASSERT_EQ(TqDBCreateConnection(driverName().c_str(), &conn_), 0u); }

  TqDBConnection* conn_ = nullptr;
};

using Lines = std::vector<std::string>;

// At depth 0, commit and rollback send nothing and fail with 0x8011 and 0x8013. Only the first
// begin sends BEGIN. An inner rollback is sent at once, and after it a commit fails with 0x8012
// and a begin with 0x8014.
TEST_F(DbLibraryTest, NestedTransactionsReachTheDatabaseOnlyAtTheOutermostLevel) {
  create();
  EXPECT_EQ(TqDBCommit(conn_), 0x8011u);
  EXPECT_EQ(TqDBRollback(conn_), 0x8013u);
  EXPECT_EQ(statements(), Lines{});

  EXPECT_EQ(TqDBBeginTransaction(conn_), 0u);
  EXPECT_EQ(TqDBBeginTransaction(conn_), 0u);
  EXPECT_EQ(TqDBRollback(conn_), 0u);
  EXPECT_EQ(TqDBCommit(conn_), 0x8012u);
  EXPECT_EQ(statements(), (Lines{"BEGIN TRANSACTION", "ROLLBACK TRANSACTION"}));
  EXPECT_EQ(TqDBCommit(conn_), 0x8011u) << "the commit took the depth to 0";

  EXPECT_EQ(TqDBBeginTransaction(conn_), 0u);
  EXPECT_EQ(TqDBBeginTransaction(conn_), 0u);
  EXPECT_EQ(TqDBRollback(conn_), 0u);
  EXPECT_EQ(TqDBBeginTransaction(conn_), 0x8014u);
  EXPECT_EQ(TqDBRollback(conn_), 0u) << "depth 1 left, already rolled back: nothing sent";
  EXPECT_EQ(statements(), (Lines{"BEGIN TRANSACTION", "ROLLBACK TRANSACTION"}));

  EXPECT_EQ(TqDBBeginTransaction(conn_), 0u);
  EXPECT_EQ(TqDBCommit(conn_), 0u);
  EXPECT_EQ(statements(), (Lines{"BEGIN TRANSACTION", "COMMIT TRANSACTION"}));

  // Two begins send one BEGIN. Only the commit that closes the outermost level sends COMMIT, and a
  // third commit then finds depth 0.
  EXPECT_EQ(TqDBBeginTransaction(conn_), 0u);
  EXPECT_EQ(TqDBBeginTransaction(conn_), 0u);
  EXPECT_EQ(TqDBCommit(conn_), 0u);
  EXPECT_EQ(statements(), Lines{"BEGIN TRANSACTION"}) << "the inner commit stays in the library";
  EXPECT_EQ(TqDBCommit(conn_), 0u);
  EXPECT_EQ(statements(), (Lines{"COMMIT TRANSACTION"}));
  EXPECT_EQ(TqDBCommit(conn_), 0x8011u);
}

// TQTEST_DRIVER_FAIL=1 makes the driver's first statement, here BEGIN, fail. Its code 0x8001 comes
// back unchanged, and the depth stays 0, so the commit meets the no-transaction case.
TEST_F(DbLibraryTest, FailedBeginLeavesNoTransaction) {
  setenv("TQTEST_DRIVER_FAIL", "1", 1);
  create();
  EXPECT_EQ(TqDBBeginTransaction(conn_), 0x8001u);
  EXPECT_EQ(TqDBCommit(conn_), 0x8011u);
}

// Cleanup refuses with 24 when the start count is 0 or less, so the count never goes below zero,
// and two starts allow exactly two cleanups. The count is process-wide, so this expects no earlier
// test to leave a start open.
TEST_F(DbLibraryTest, CleanupCountsStarts) {
  EXPECT_EQ(TqDBCleanup(), 24u);
  EXPECT_EQ(TqDBStartup(), 0u);
  EXPECT_EQ(TqDBStartup(), 0u);
  EXPECT_EQ(TqDBCleanup(), 0u);
  EXPECT_EQ(TqDBCleanup(), 0u);
  EXPECT_EQ(TqDBCleanup(), 24u);
}

// c is a copy of conn_ that the lambdas capture by reference. p points at it only to give the
// void* parameters a non-null value.
TEST_F(DbLibraryTest, NullArgumentsAreRefusedWithoutACall) {
  create();
  TqDBConnection* c = conn_;
  void* p = &c;
  // Each entry nulls a pointer its function requires. The casts to address 8 only make the other
  // handle non-null; the argument check returns before it is ever used.
  std::vector<std::pair<const char*, std::function<TqErr()>>> calls = {
      {"CreateConnection name", [] { TqDBConnection* o; return TqDBCreateConnection(nullptr, &o); }},
      {"CreateConnection out", [] { return TqDBCreateConnection("x", nullptr); }},
      {"FreeConnection", [] { return TqDBFreeConnection(nullptr); }},
      {"OpenConnection", [] { return TqDBOpenConnection(nullptr, "a;b;c", nullptr); }},
      {"Connect", [] { return TqDBConnect(nullptr, nullptr, ";x"); }},
      {"Duplicate", [&] { return TqDBDuplicateConnectionHandle(c, nullptr); }},
      {"Disconnect", [] { return TqDBDisconnect(nullptr); }},
      {"Begin", [] { return TqDBBeginTransaction(nullptr); }},
      {"OpenTable out", [&] { return TqDBOpenTable(c, nullptr, nullptr); }},
      {"CreateWhere out", [&] { return TqDBCreateWhere("a", c, nullptr); }},
      {"Joined first", [&] { return TqDBJoinedTablesToRecordset(c, nullptr, p, p, p, p); }},
      {"Joined fifth", [&] { return TqDBJoinedTablesToRecordset(c, p, p, p, p, nullptr); }},
      {"ToRecordset text", [&] { TqDBRecordset* r; return TqDBSQLStatementToRecordset(c, nullptr, &r, nullptr); }},
      {"Enum callback", [&] { return TqDBSQLStatement2Enum(c, "x", nullptr); }},
      {"Execute text", [&] { return TqDBExecute(c, nullptr); }},
      {"CheckTableExistence flag", [&] { return TqDBCheckTableExistence(c, "T", nullptr); }},
      {"GetHint buffer", [&] { size_t s = 4; return TqDBGetHint(c, 1, nullptr, &s); }},
      {"SetHint text", [&] { return TqDBSetHint(c, 1, nullptr); }},
      {"GetThreshold value", [&] { return TqDBGetThreshold(c, 0, nullptr); }},
      {"Truncate", [] { return TqDBTruncateTable(nullptr); }},
      {"UpdateRecords set", [] { return TqDBUpdateRecords(reinterpret_cast<TqDBTable*>(8), nullptr, nullptr); }},
      {"FetchNext", [] { return TqDBRecordsetFetchNext(nullptr); }},
      {"FreeWhere", [] { return TqDBFreeWhere(nullptr); }},
      {"InsertRecord", [] { return TqDBInsertRecord(nullptr); }},
      {"ExecutePrepared out", [] { return TqDBExecutePreparedQuery(reinterpret_cast<TqDBPreparedQuery*>(8), nullptr, nullptr); }},
      {"PrvBegin depth", [&] { bool f = false; return PrvBeginTransaction(c, nullptr, &f); }},
      {"PrvGetHint", [] { size_t s = 1; return PrvGetHint(nullptr, 0, nullptr, &s); }},
      {"PrvGetThresholdValue", [] { return PrvGetThresholdValue(nullptr, 0, nullptr); }},
  };
  // Every call must return 2, and the empty driver log shows that none reached the driver.
  for (auto& [name, call] : calls) EXPECT_EQ(call(), 2u) << name;
  EXPECT_EQ(statements(), Lines{});
}

// TqDBCreatePreparedQuery wants the record pointer and the parameter scheme both given or both
// null. The two mixed pairs are refused with 2 before any driver call.
TEST_F(DbLibraryTest, PreparedQueryNeedsItsRecordExactlyWithAScheme) {
  create();
  TqDBPreparedQuery* q = nullptr;
  TqDBRecord* r = nullptr;
  TqDBTableScheme* scheme = IntCreateTableScheme("P", 1);
  ASSERT_NE(scheme, nullptr);
  EXPECT_EQ(TqDBCreatePreparedQuery(&q, nullptr, conn_, "select 1", scheme), 2u);
  EXPECT_EQ(TqDBCreatePreparedQuery(&q, &r, conn_, "select 1", nullptr), 2u);
  EXPECT_EQ(TqDBCreatePreparedQuery(&q, nullptr, conn_, "select 1", nullptr), 5u)
      << "reaches the driver";
  TqSchemeFreeTableScheme(scheme);
}

// A name the host cannot load fails with 0x8001, logs the name and leaves c null.
TEST_F(DbLibraryTest, InProcessNamesAreNotDrivers) {
  TqDBConnection* c = nullptr;
  EXPECT_EQ(TqDBCreateConnection(":X:", &c), 0x8001u);
  EXPECT_TRUE(logged({";db;error;can't load DB driver :X:"})) << ::testing::PrintToString(lines());
  EXPECT_EQ(c, nullptr);
  // ";ini;text" has an empty driver field. It passes the length check and then fails to load like
  // any other unknown name.
  EXPECT_EQ(TqDBOpenConnection(nullptr, ";ini;text", &c), 0x8001u) << "empty driver field";
}

// The recording driver reports the version and build set in its environment, and the host wants
// driver 8.0 with core build 'r'. An older or newer major version, or another build, makes the
// host unload the library and return 0x8001.
TEST_F(DbLibraryTest, DriverOfAnotherVersionOrBuildIsUnloaded) {
  struct Case {
    const char* version;
    const char* build;
    const char* line;
  } cases[] = {
      {"7.5", "r", "Version mismatch: we want module v.08.00, was loaded v.07.05"},
      {"9.0", "r", "Version mismatch: we want module v.08.00, was loaded v.09.00"},
      {"8.0", "d", "Build mismatch: we want core build 'r', was loaded 'd'"},
  };
  // Clearing the capture per case keeps one case's lines from satisfying the next case's checks.
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    setenv("TQTEST_DRIVER_VERSION", c.version, 1);
    setenv("TQTEST_DRIVER_BUILD", c.build, 1);
    TqDBConnection* conn = nullptr;
    EXPECT_EQ(TqDBCreateConnection(driverName().c_str(), &conn), 0x8001u) << c.version;
    EXPECT_TRUE(logged({c.line})) << c.line;
    EXPECT_TRUE(logged({"can't get DB service from driver " + driverName()}));
    EXPECT_FALSE(driverResident());
  }
  // A higher minor of the wanted major, 8.3, is accepted.
  setenv("TQTEST_DRIVER_VERSION", "8.3", 1);
  unsetenv("TQTEST_DRIVER_BUILD");
  create();
  EXPECT_TRUE(logged({";db;;connection with driver " + driverName() + " created"}));
}

// Duplicating returns the same pointer with one more reference. Freeing one reference keeps the
// driver loaded and usable. Closing the copy disconnects, then frees the last reference, and so
// unloads the driver.
TEST_F(DbLibraryTest, DuplicatedConnectionUnloadsWithItsLastFree) {
  create();
  TqDBConnection* copy = nullptr;
  ASSERT_EQ(TqDBDuplicateConnectionHandle(conn_, &copy), 0u);
  EXPECT_EQ(copy, conn_);
  EXPECT_EQ(TqDBFreeConnection(conn_), 0u);
  // Cleared so TearDown does not free a reference the test already gave up.
  conn_ = nullptr;
  EXPECT_TRUE(driverResident());
  EXPECT_EQ(TqDBExecute(copy, "still here"), 0u);
  EXPECT_EQ(TqDBCloseConnection(copy), 0u);
  EXPECT_FALSE(driverResident());
}

// "no separator" is refused with 2 before any load and without a log line. A 272-character driver
// field exceeds kMaxDriverName (271) in both entry points.
TEST_F(DbLibraryTest, ConnectionStringFields) {
  TqDBConnection* c = nullptr;
  EXPECT_EQ(TqDBOpenConnection(nullptr, "no separator", &c), 2u);
  EXPECT_TRUE(lines().empty());
  std::string longDriver(272, 'd');
  EXPECT_EQ(TqDBOpenConnection(nullptr, (longDriver + ";;x").c_str(), &c), 2u);
  EXPECT_EQ(TqDBCreateConnection(longDriver.c_str(), &c), 2u);

  // One ';' only: the driver gets a text without settings field; the library refuses it, logs
  // it without the password and frees the connection.
  EXPECT_EQ(TqDBOpenConnection(nullptr, (driverName() + ";PWD=s3cret").c_str(), &c), 2u);
  // The driver connected, but TqDBConnect found no second ';', so TqDBOpenConnection freed the
  // connection and left c null.
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(logged({"tqerr 2=0x2", "Wrong DB connection string format 'PWD=***'"}));
  // The secret must be in no captured line, not only in the error line.
  for (const std::string& line : lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

  // An empty settings field: connected, nothing run.
  ASSERT_EQ(TqDBOpenConnection(nullptr, (driverName() + ";;anything;else").c_str(), &conn_), 0u);
  // TqDBConnect got ";anything;else", whose settings field is empty, so no INI was opened and no
  // statement ran.
  EXPECT_EQ(statements(), Lines{});
}

TEST_F(DbLibraryTest, SettingsIniGivesHintsThresholdsAndStartupStatements) {
  std::string ini = dir_.write("db.ini",
                               "[tqdb:hints]\nHINT1=WITH (NOLOCK)\nHINT3=OPTION (FAST 1)\n"
                               "[tqdb:options]\nexec_total_threshold=1000\n"
                               "exec_per_record_threshold=-1\n"
                               "[tqdb:execute_on_startup]\nSET A = 1\nSET B = 2\nSET C = 3\n");
  // The driver receives the whole text after the driver name; the INI path is its first field.
  ASSERT_EQ(TqDBOpenConnection(nullptr, (driverName() + ";" + ini + ";x").c_str(), &conn_), 0u);
  EXPECT_EQ(statements(), (Lines{"SET A = 1", "SET B = 2", "SET C = 3"}));
  EXPECT_TRUE(logged({";tqdb;;Startup statements from ini-file were successfully executed"}));
  char hint[64];
  size_t size = sizeof hint;
  ASSERT_EQ(TqDBGetHint(conn_, 1, hint, &size), 0u);
  EXPECT_STREQ(hint, "WITH (NOLOCK)");
  size = sizeof hint;
  ASSERT_EQ(TqDBGetHint(conn_, 2, hint, &size), 0u);
  // Hint 2 is not in the INI and reads back as an empty string.
  EXPECT_STREQ(hint, "");
  uint64_t value = 0;
  ASSERT_EQ(TqDBGetThreshold(conn_, 0, &value), 0u);
  EXPECT_EQ(value, 1000u);
  ASSERT_EQ(TqDBGetThreshold(conn_, 1, &value), 0u);
  EXPECT_EQ(value, UINT64_MAX) << "read as signed 32 bits and widened with the sign";
  // Number 0 read exec_total_threshold and number 1 exec_per_record_threshold; number 2 is beyond
  // them and gives 0x801D.
  EXPECT_EQ(TqDBGetThreshold(conn_, 2, &value), 0x801Du);

  // The second statement fails: the third is not run and no connection stays.
  TqDBFreeConnection(conn_);
  conn_ = nullptr;
  // With TQTEST_DRIVER_FAIL=2 the second statement fails. TqDBConnect runs the startup section
  // with goOn 0, so SET C is never sent, and TqDBOpenConnection frees the connection.
  setenv("TQTEST_DRIVER_FAIL", "2", 1);
  TqDBConnection* c = nullptr;
  // The driver's code, 0x8001, passes unchanged through TqDBExecuteIniSection, TqDBConnect and
  // TqDBOpenConnection.
  EXPECT_EQ(TqDBOpenConnection(nullptr, (driverName() + ";" + ini + ";x").c_str(), &c), 0x8001u);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(statements(), (Lines{"SET A = 1", "SET B = 2"}));
  EXPECT_TRUE(logged({"Startup statement 'SET B = 2' from ini-file caused db-error"}));

  // With the go-on flag the third runs and the section succeeds.
  create();
  CIniImpl* handle = nullptr;
  ASSERT_EQ(TqIniCustOpen(&handle, ini.c_str()), 0u);
  tqtest::LogCapture::clear();
  // The failure setting is still in the environment, so SET B fails again on the new connection.
  // With goOn 1 the failure is logged, SET C still runs and the success line is written anyway.
  EXPECT_EQ(TqDBExecuteIniSection(conn_, handle, "execute_on_startup", 1), 0u);
  EXPECT_EQ(statements(), (Lines{"SET A = 1", "SET B = 2", "SET C = 3"}));
  EXPECT_TRUE(logged({"Startup statement 'SET B = 2' from ini-file caused db-error"}));
  EXPECT_TRUE(logged({"Startup statements from ini-file were successfully executed"}));
  // A section the INI lacks also returns 0 and runs nothing.
  EXPECT_EQ(TqDBExecuteIniSection(conn_, handle, "empty", 0), 0u);
  TqIniCustClose(handle);
}

// The driver connect succeeds and the INI error is returned. Unlike TqDBOpenConnection,
// TqDBConnect keeps the connection, which still executes.
TEST_F(DbLibraryTest, MissingSettingsIniIsReportedButTheConnectionStays) {
  create();
  std::string missing = dir_.file("none/db.ini");
  TqErr rc = TqDBConnect(conn_, nullptr, (missing + ";x").c_str());
  EXPECT_NE(rc, 0u);
  EXPECT_TRUE(logged({"Cannot open ini-file '" + missing + "' with additional connection settings"}));
  EXPECT_EQ(TqDBExecute(conn_, "SELECT 1"), 0u);
}

// A fresh hint store reads any number as an empty hint but accepts a set only for number 0. After
// an INI is loaded, number 1 becomes settable while 4 is still refused with 0x801D.
TEST(DbHints, StoreRules) {
  TqDBHints* hints = nullptr;
  ASSERT_EQ(PrvCreateHintsHandle(&hints), 0u);
  char buffer[8] = "xxxxxxx";
  size_t size = sizeof buffer;
  EXPECT_EQ(PrvGetHint(hints, 7, buffer, &size), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(size, 1u);
  size = 0;
  // With size 0 the get fails with 7 and writes back 1, the bytes an empty hint needs.
  EXPECT_EQ(PrvGetHint(hints, 7, buffer, &size), 7u);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(PrvSetHint(hints, 1, "H"), 0x801Du);
  EXPECT_EQ(PrvSetHint(hints, 0, ""), 0u);

  tqtest::TempDir dir;
  CIniImpl* ini = nullptr;
  ASSERT_EQ(TqIniCustOpen(&ini, dir.write("h.ini", "[tqdb:hints]\nHINT2=abcdefghij\n").c_str()),
            0u);
  EXPECT_EQ(PrvLoadHintsFromIni(hints, ini), 0u);
  EXPECT_EQ(PrvSetHint(hints, 1, "H"), 0u);
  EXPECT_EQ(PrvSetHint(hints, 4, "H"), 0x801Du);
  size = sizeof buffer;
  // "abcdefghij" needs 11 bytes with its NUL, so the 8-byte buffer gets 7 and size is set to 11.
  EXPECT_EQ(PrvGetHint(hints, 2, buffer, &size), 7u);
  EXPECT_EQ(size, 11u);
  size = sizeof buffer;
  EXPECT_EQ(PrvGetHint(hints, 1, buffer, &size), 0u);
  EXPECT_STREQ(buffer, "H");
  PrvFreeHintsHandle(hints);

  TqDBThresholds* thresholds = nullptr;
  ASSERT_EQ(PrvCreateThresholdsHandle(&thresholds), 0u);
  uint64_t value = 7;
  // Before any INI, threshold number 1 reads 0, and number 2 is out of range.
  EXPECT_EQ(PrvGetThresholdValue(thresholds, 1, &value), 0u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(PrvGetThresholdValue(thresholds, 2, &value), 0x801Du);
  PrvFreeThresholdsHandle(thresholds);
  TqIniCustClose(ini);
}

// PWD and Password are matched in any case and with blanks around the key, but only as whole keys,
// so PWDX and MYPWD stay. A braced value ends at a '}' that is not doubled, so "}}" and ';' inside
// the braces belong to it. The value, with the blanks around it, becomes "***".
TEST(DbMaskPasswords, SecretsOfAnyCaseAndBracing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"DSN=x;UID=u;PWD=s3cret", "DSN=x;UID=u;PWD=***"},
      {"Driver=D;pwd=s3cret;Database=db", "Driver=D;pwd=***;Database=db"},
      {"Server=h; Password = {se;c}}ret} ;Port=5", "Server=h; Password =***;Port=5"},
      {"TqDBODBC;db.ini;DSN=x;PASSWORD=s3cret", "TqDBODBC;db.ini;DSN=x;PASSWORD=***"},
      {"DSN=x;PWDX=visible;MYPWD=visible", "DSN=x;PWDX=visible;MYPWD=visible"},
      {"PWD=", "PWD=***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::db::maskPasswords(c.in), c.out) << c.in;
  char small[4];
  size_t size = sizeof small;
  // "PWD=1" masks to "PWD=***", 7 characters, so 8 bytes are needed with the NUL. The 4-byte
  // buffer gets 7 and size becomes 8.
  EXPECT_EQ(TqDBMaskPasswords("PWD=1", small, &size), 7u);
  EXPECT_EQ(size, 8u);
  // A null buffer gives 15; a null input text gives 2.
  EXPECT_EQ(TqDBMaskPasswords("PWD=1", nullptr, &size), 15u);
  EXPECT_EQ(TqDBMaskPasswords(nullptr, small, &size), 2u);
}

}  // namespace
