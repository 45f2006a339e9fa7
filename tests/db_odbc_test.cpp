// The ODBC driver through the DB library, as a program uses it: libTqDB.so loads
// libTqDBODBC.so by name. Each test runs on SQLite3 (file database) and PostgreSQL (the
// server of tests/support/pg_fixture.sh; skipped with its reason when it did not start).
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqDBODBC.h"
#include "common/db_driver.h"
#include "db/testing/odbc_backends.h"
#include "testing/log_capture.h"

namespace {

using tqtest::OdbcBackend;

class OdbcDriverTest : public tqtest::ProcessLogTest,
                       public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    tqtest::useOwnOdbcInst();
    ProcessLogTest::SetUp();
    // Any parameter other than "SQLite3" selects the PostgreSQL backend. The SQLite3 database is
    // the file t.db in the test's directory, so each test starts from its own file.
    backend_ = std::string(GetParam()) == "SQLite3" ? tqtest::sqliteBackend(dir_.file("t.db"))
                                                    : tqtest::postgresBackend();
    // GTEST_SKIP here leaves conn_ null, so TearDown skips its connection block and only runs the
    // base TearDown.
    if (!backend_.skip.empty()) GTEST_SKIP() << backend_.name << ": " << backend_.skip;
  }
  void TearDown() override {
    // Only a connection held in conn_ is cleaned here; handles that tests keep in locals (c, bad,
    // unconnected) are handled or left by the tests themselves.
    if (conn_) {
      // Leave nothing behind on a shared server.
      TqDBExecute(conn_, "DROP TABLE tq_t1");
      TqDBDisconnect(conn_);
      TqDBFreeConnection(conn_);
    }
    ProcessLogTest::TearDown();
  }
  // Adds ";PWD=<password>" only when the backend has one. For the SQLite3 backend the text is
  // backend_.odbc unchanged.
  std::string odbc() const {
    return backend_.odbc + (backend_.password.empty() ? "" : ";PWD=" + backend_.password);
  }
  // "TqDBODBC;<settings INI>;<ODBC connection string>" with the backend's own settings.
  std::string connectString(const std::string& settings = "") {
    // dir_.write returns the file's path, which becomes the second field. The extra settings text
    // follows the backend's own settings in the same file.
    std::string ini = dir_.write("db.ini", backend_.settings + settings);
    return "TqDBODBC;" + ini + ";" + odbc();
  }
  TqErr open(const std::string& settings = "") {
    // The new connection lands in conn_, so TearDown drops tq_t1 and frees it whatever the test
    // does afterwards.
    return TqDBOpenConnection(nullptr, connectString(settings).c_str(), &conn_);
  }

  // Supplies name, odbc text, password, settings text and skip reason, all read by SetUp and the
  // helpers.
  OdbcBackend backend_;
  // Stays null until open() or TqDBCreateConnection assigns it; TearDown keys its cleanup on this
  // pointer.
  TqDBConnection* conn_ = nullptr;
};

// After Disconnect the handle stays allocated but unusable: Execute and a second Disconnect both
// answer 0x801B, the same code a never-connected handle gives in ProxyStates.
TEST_P(OdbcDriverTest, ConnectsAndClosesWithLogLines) {
  ASSERT_EQ(open(), 0u);
  // The log line carries the connection text and the ODBC connection handle in hex.
  EXPECT_TRUE(logged({";tqdb-odbc;;Connection established;conn_str '", ";dbc 0x"}));
  ASSERT_EQ(TqDBDisconnect(conn_), 0u);
  EXPECT_TRUE(logged({";tqdb-odbc;;Connection closed;dbc 0x"}));
  EXPECT_EQ(TqDBExecute(conn_, "SELECT 1"), 0x801Bu);
  EXPECT_EQ(TqDBDisconnect(conn_), 0x801Bu);
}

// The fake password takes one of two paths. Without a backend password (SQLite3) it is just extra
// text and the open succeeds. With one (PostgreSQL) the wrong password makes the open fail with
// 0x8000. Either way the logged connection text must show PWD=*** instead of the value.
TEST_P(OdbcDriverTest, NoSecretReachesTheLog) {
  std::string secret = "s3cret-Pw";
  std::string text = "TqDBODBC;;" + backend_.odbc + ";PWD=" + secret;
  TqDBConnection* c = nullptr;
  if (backend_.password.empty()) {
    ASSERT_EQ(TqDBOpenConnection(nullptr, text.c_str(), &c), 0u);
    EXPECT_TRUE(logged({"Connection established;conn_str '", "PWD=***"}));
    // This local handle is released with the single close call rather than Disconnect plus Free.
    TqDBCloseConnection(c);
  } else {
    EXPECT_EQ(TqDBOpenConnection(nullptr, text.c_str(), &c), 0x8000u);
    EXPECT_TRUE(logged({"Couldn't establish connection;conn_str '", "PWD=***"}));
  }
  // Nor does the server's real password.
  ASSERT_EQ(open(), 0u);
  // Every captured line, from both the failed or fake open and the real open, is scanned for both
  // passwords.
  for (const std::string& line : lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (!backend_.password.empty()) {
      EXPECT_EQ(line.find(backend_.password), std::string::npos) << line;
    }
  }
}

TEST_P(OdbcDriverTest, UnknownDataSourceIsAnOpenError) {
  TqDBConnection* c = nullptr;
  // An unknown DSN fails the open, and the output pointer is left null.
  EXPECT_EQ(TqDBOpenConnection(nullptr, "TqDBODBC;;DSN=NoSuchSource", &c), 0x8000u);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(logged({";tqdb-odbc;error;Couldn't establish connection;conn_str 'DSN=NoSuchSource';"
                      "sql-error -1;descr 'state:IM002"}));
  // "TqDBODBC;x" has no second ';', so it has no settings field, and it is rejected with 2.
  EXPECT_EQ(TqDBOpenConnection(nullptr, "TqDBODBC;x", &c), 2u) << "text without settings field";
}

// TqDBCreateConnection binds a handle to the driver without connecting. Until TqDBConnect
// succeeds, Execute, type mapping and error description all return 0x801B.
TEST_P(OdbcDriverTest, ProxyStates) {
  ASSERT_EQ(TqDBCreateConnection("TqDBODBC", &conn_), 0u);
  EXPECT_EQ(TqDBExecute(conn_, "SELECT 1"), 0x801Bu);
  char buffer[32];
  size_t size = sizeof buffer;
  EXPECT_EQ(TqODBCSqlTypeToTqType(conn_, SQL_VARCHAR, 30, 0, buffer, &size, nullptr, nullptr),
            0x801Bu);
  EXPECT_EQ(TqODBCGetSqlErrDescr(SQL_HANDLE_ENV, TqODBCGetHENV(), conn_, nullptr, buffer, 10),
            0x801Bu);
  // Strips "TqDBODBC;", because TqDBConnect takes only "<ini>;<odbc text>". The driver is already
  // chosen by TqDBCreateConnection.
  std::string text = connectString().substr(std::string("TqDBODBC;").size());
  ASSERT_EQ(TqDBConnect(conn_, nullptr, text.c_str()), 0u);
  // A second Connect on a connected handle is refused with 0x801C.
  EXPECT_EQ(TqDBConnect(conn_, nullptr, text.c_str()), 0x801Cu);
  EXPECT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_t1 (a int)"), 0u);

  // Reconnect with other settings: the new connection uses the new text and INI.
  ASSERT_EQ(TqDBDisconnect(conn_), 0u);
  // Clearing the capture ensures the checks below see only lines from the reconnect and its first
  // statement.
  tqtest::LogCapture::clear();
  // The new INI adds select_cursor=static. The first statement after the reconnect logs
  // cursor_type 3, which is SQL_CURSOR_STATIC in sqlext.h. tq_t1, created before the disconnect,
  // survives, so the INSERT succeeds.
  std::string other = dir_.write("other.ini", backend_.settings +
                                                   "[tqdbodbc:driver]\nselect_cursor=static\n");
  ASSERT_EQ(TqDBConnect(conn_, nullptr, (other + ";" + odbc()).c_str()), 0u);
  EXPECT_TRUE(logged({"Additional settings INI-file used for connection '" + other + "'"}));
  EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 VALUES (1)"), 0u);
  EXPECT_TRUE(logged({";tqdb-odbc;;Default cursor type changed;stmt 0x", ";cursor_type 3"}));
}

TEST_P(OdbcDriverTest, IncorrectCursorKeepsForwardOnly) {
  // An unknown select_cursor value is logged with its section, key and value, yet the open still
  // succeeds. Statements then run with no cursor change logged.
  ASSERT_EQ(open("[tqdbodbc:driver]\nselect_cursor=fast\n"), 0u);
  EXPECT_TRUE(logged({"Incorrect INI parameter;section 'tqdbodbc:driver';key 'select_cursor';"
                      "value 'fast'"}));
  EXPECT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_t1 (a int)"), 0u);
  EXPECT_FALSE(logged({"Default cursor type changed"}));
}

TEST_P(OdbcDriverTest, TypeMapOfTheConnection) {
  ASSERT_EQ(open(), 0u);
  char buffer[8];
  // size is in/out: it gives the buffer's room and returns the bytes needed or written.
  size_t size = 1;
  uint32_t n = 0;
  int32_t m = -1;
  // With room for 1 byte the call returns 7 and sets size to 2: "c" plus its terminator.
  EXPECT_EQ(TqODBCSqlTypeToTqType(conn_, SQL_VARCHAR, 30, 0, buffer, &size, &n, &m), 7u);
  EXPECT_EQ(size, 2u);
  size = 2;
  // With size 2 the call writes "c", sets n to the column size 30 and sets m to the 0 digits
  // passed in.
  ASSERT_EQ(TqODBCSqlTypeToTqType(conn_, SQL_VARCHAR, 30, 0, buffer, &size, &n, &m), 0u);
  EXPECT_STREQ(buffer, "c");
  EXPECT_EQ(n, 30u);
  EXPECT_EQ(m, 0);
  size = sizeof buffer;
  // DATE has no entry in the map, so the call returns 0x800A.
  EXPECT_EQ(TqODBCSqlTypeToTqType(conn_, SQL_TYPE_DATE, 10, 0, buffer, &size, &n, &m), 0x800Au);
  TqDBConnection* bad = nullptr;
  // A settings file that maps c to NVARCHAR in tq_to_sql makes the open itself fail with 0x800A.
  EXPECT_EQ(TqDBOpenConnection(nullptr,
                               ("TqDBODBC;" + dir_.write("bad.ini", "[tqdbodbc:tq_to_sql]\nc=NVARCHAR\n") +
                                ";" + odbc())
                                   .c_str(),
                               &bad),
            0x800Au);
}

// The core's CREATE TABLE text, with the column types of this connection's map, runs on the
// backend; rows then go in and come back by plain ODBC.
TEST_P(OdbcDriverTest, CreatedTableHoldsRows) {
  ASSERT_EQ(open(), 0u);
  // The scheme gets its fields the way an INI reader would supply them: key "field", value
  // "name,type".
  TqDBTableScheme* table = IntCreateTableScheme("tq_t1", 1);
  ASSERT_NE(table, nullptr);
  for (const char* line : {"field=a,i4", "field=b,c20", "field=c,d18.6", "field=d,t", "field=e,f",
                           "field=g,u4", "field=h,i8", "field=i,b16", "field=j,w10", "field=k,c9000"}) {
    // Each entry is split at its first '=' into the key and the value.
    std::string text = line;
    std::string key = text.substr(0, text.find('='));
    std::string value = text.substr(text.find('=') + 1);
    // The value is handed over as a NUL-terminated copy.
    std::vector<char> v(value.begin(), value.end());
    v.push_back('\0');
    ASSERT_EQ(IntAddTextCbk("table:tq_t1", key.c_str(), v.data(), table), 0u) << line;
  }
  // The result is ignored; this ensures CREATE starts from no table whatever an earlier run left
  // on a shared server.
  TqDBExecute(conn_, "DROP TABLE tq_t1");
  // Clearing here means a failing CreateTable prints only its own log lines.
  tqtest::LogCapture::clear();
  ASSERT_EQ(TqDBCreateTable(conn_, table), 0u) << ::testing::PrintToString(lines());
  int32_t exists = 0;
  ASSERT_EQ(TqDBCheckTableExistence(conn_, "tq_t1", &exists), 0u);
  EXPECT_EQ(exists, 1);
  // Every column gets a value of its declared kind. The 10-character varchar j receives "w", and k
  // receives text well under its 9000 limit.
  EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 (a,b,c,d,e,g,h,i,j,k) VALUES "
                               "(1,'x',1.5,'2024-01-02 03:04:05',2.5,4000000000,"
                               "9000000000,'zz','w','long')"),
            0u);
  // Omitting every column but a leaves the rest NULL, which the created table must reject.
  EXPECT_NE(TqDBExecute(conn_, "INSERT INTO tq_t1 (a) VALUES (NULL)"), 0u) << "NOT NULL columns";
  TqSchemeFreeTableScheme(table);
}

// A second, plain ODBC connection on the driver's environment runs a bad statement. The diagnostic
// record read with SQLGetDiagRec is then compared with TqODBCGetSqlErrDescr's text for the same
// handle.
TEST_P(OdbcDriverTest, DiagnosticTextOfAnyHandle) {
  ASSERT_EQ(open(), 0u);
  SQLHDBC dbc = SQL_NULL_HDBC;
  // open() ran first so the environment exists; VersionCheck shows TqODBCGetHENV returning null
  // once no driver service is held.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, TqODBCGetHENV(), &dbc)));
  std::string text = odbc();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS,
                                             nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)));
  EXPECT_EQ(SQLExecDirect(stmt, (SQLCHAR*)"SELEKT nothing FROM nowhere", SQL_NTS), SQL_ERROR);

  // The data source's own words, read independently.
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR message[512] = {};
  SQLSMALLINT length = 0;
  ASSERT_EQ(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof message, &length),
            SQL_SUCCESS);
  // The expected prefix is "state:" + the five-character SQLSTATE + " native_error:" + number,
  // followed directly by the message with no separator.
  std::string expected = std::string("state:") + (const char*)state +
                         " native_error:" + std::to_string(native) + (const char*)message;

  char buffer[1024];
  TqErr code = 0;
  ASSERT_EQ(TqODBCGetSqlErrDescr(SQL_HANDLE_STMT, stmt, conn_, &code, buffer, sizeof buffer), 0u);
  std::string descr = buffer;
  // rfind at position 0 is a starts-with test, so the description may carry more text after the
  // prefix.
  EXPECT_EQ(descr.rfind(expected, 0), 0u) << descr << "\nexpected start: " << expected;
  // The code matches what Execute returns for a failed statement in
  // FailedStatementIsLoggedWithItsDiagnostics.
  EXPECT_EQ(code, 0x8001u);
  char small[10];
  // A 10-byte buffer still succeeds: the text is cut to 9 characters plus the terminator.
  ASSERT_EQ(TqODBCGetSqlErrDescr(SQL_HANDLE_STMT, stmt, conn_, nullptr, small, sizeof small), 0u);
  EXPECT_EQ(std::string(small), descr.substr(0, 9));
  // A 1-byte buffer holds only the terminator, and the call returns 2.
  EXPECT_EQ(TqODBCGetSqlErrDescr(SQL_HANDLE_STMT, stmt, conn_, nullptr, small, 1), 2u);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

TEST_P(OdbcDriverTest, FailedStatementIsLoggedWithItsDiagnostics) {
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(TqDBExecute(conn_, "SELEKT 1"), 0x8001u);
  // -1 is SQL_ERROR. The line names the statement handle, the SQL text, that result and the data
  // source's diagnostics.
  EXPECT_TRUE(logged({";tqdb-odbc;error;SQL-statement execution error;stmt 0x", ";sql: SELEKT 1;",
                      "sql-error -1;descr '", "state:", " native_error:"}));
}

// Rows of tq_t1 (a int, b varchar(20), c numeric(18,2), e float) for the recordset tests.
class OdbcRecordsetTest : public OdbcDriverTest {
 protected:
  // GTEST_SKIP in the base SetUp returns only from that function. Without the IsSkipped check this
  // SetUp would go on and open a backend that is not there.
  void SetUp() override {
    OdbcDriverTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(open(), 0u);
    TqDBExecute(conn_, "DROP TABLE tq_t1");
    ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_t1 (a int, b varchar(20), c numeric(18,2), "
                                 "e float)"),
              0u);
    ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 VALUES (1, 'one', -5, 2.5)"), 0u);
    // Row 2 has a NULL b. ValuesConvertOnRead and the CopyToStruct check in ResultSchemeRules rely
    // on it.
    ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 VALUES (2, NULL, 7.25, 3.5)"), 0u);
    ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 VALUES (3, 'three', 0, 4.5)"), 0u);
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. Each field string is "name,type".
  TqDBTableScheme* scheme(std::initializer_list<const char*> fields) {
    TqDBTableScheme* table = IntCreateTableScheme("tq_t1", 1);
    for (const char* f : fields) EXPECT_EQ(IntAddTextCbk("table:tq_t1", "field", f, table), 0u) << f;
    return table;
  }
};

TEST_P(OdbcRecordsetTest, FetchesEveryRowThenStaysAtTheEnd) {
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT a, b FROM tq_t1 ORDER BY a", &rs, nullptr), 0u);
  int32_t value = 0;
  // No row has been fetched yet, so reading returns 0x800E.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeINT32(rs, 0, &value), 0x800Eu);
  for (int row = 1; row <= 3; ++row) {
    ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
    ASSERT_EQ(TqDBGetFieldByIndexWithoutSchemeINT32(rs, 0, &value), 0u);
    EXPECT_EQ(value, row);
  }
  // After the three rows the fourth fetch returns 0x8006. Repeating it stays at 0x8006, and reads
  // there return 0x8006 too.
  EXPECT_EQ(TqDBRecordsetFetchNext(rs), 0x8006u);
  EXPECT_EQ(TqDBRecordsetFetchNext(rs), 0x8006u);
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeINT32(rs, 0, &value), 0x8006u);
  TqDBRecord* record = nullptr;
  ASSERT_EQ(TqDBGetRecordFromRecordset(rs, &record), 0u);
  // A record taken from a recordset refuses writes with 0x8015.
  EXPECT_EQ(TqDBSetFieldByIndex(record, 0, &value, 4), 0x8015u);
  TqDBFreeRecord(record);
  TqDBFreeRecordset(rs);

  // UPDATE yields no result set, so it cannot become a recordset: 0x800B.
  EXPECT_EQ(TqDBSQLStatementToRecordset(conn_, "UPDATE tq_t1 SET a = a", &rs, nullptr), 0x800Bu);
}

TEST_P(OdbcRecordsetTest, ValuesConvertOnRead) {
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT a, b FROM tq_t1 ORDER BY a", &rs, nullptr),
            0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  int isNull = -1;
  char text[32];
  size_t size = sizeof text;
  // Without a scheme the caller names the wanted type: "c" with length 20 for text. For "one",
  // size comes back as 4, which includes the terminator.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 1, text, &size, &isNull, "c", 20, 0), 0u);
  EXPECT_STREQ(text, "one");
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(isNull, 0);
  double d = 0;
  size = 8;
  // The int column a read as "f" with 8 bytes gives 1.0.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 0, &d, &size, &isNull, "f", 8, 0), 0u);
  EXPECT_EQ(d, 1.0);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  size = sizeof text;
  // For row 2's NULL b, isNull is 1, size is 0 and the buffer holds an empty string.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 1, text, &size, &isNull, "c", 20, 0), 0u);
  EXPECT_EQ(isNull, 1);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(text, "");
  TqDBFreeRecordset(rs);

  // SQLite3's ODBC driver reports numeric and float columns as SQL_DOUBLE, which has no
  // reverse mapping: without a result scheme they cannot be read there.
  TqErr numeric = TqDBSQLStatementToRecordset(conn_, "SELECT c, e FROM tq_t1 ORDER BY a", &rs, nullptr);
  // On SQLite3 the open fails with 0x800A and the test ends. The remaining checks run on
  // PostgreSQL only.
  if (backend_.name == "SQLite3") {
    EXPECT_EQ(numeric, 0x800Au);
    return;
  }
  ASSERT_EQ(numeric, 0u) << ::testing::PrintToString(lines());
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  int64_t big = 0;
  size = 8;
  // Row 1's numeric c of -5 reads as an 8-byte integer.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 0, &big, &size, &isNull, "i8", 8, 0), 0u);
  EXPECT_EQ(big, -5);
  float small = 0;
  size = sizeof small;
  // Passing size 4 for an 8-byte "f" read returns 7, the same code as the short text buffer in
  // TypeMapOfTheConnection.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 1, &small, &size, &isNull, "f", 8, 0), 7u);
  size = 8;
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 1, &d, &size, &isNull, "f", 8, 0), 0u);
  EXPECT_EQ(d, 2.5);
  size = sizeof text;
  // Length 0 for "c" still reads the numeric(18,2) value -5 as text, giving "-5.00" with both
  // scale digits.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 0, text, &size, &isNull, "c", 0, 0), 0u);
  EXPECT_STREQ(text, "-5.00");
  TqDBFreeRecordset(rs);
}

TEST_P(OdbcRecordsetTest, ResultSchemeRules) {
  TqDBTableScheme* three = scheme({"a,i4", "b,c20", "e,f"});
  TqDBTableScheme* two = scheme({"a,i4", "b,c20"});
  TqDBRecordset* rs = nullptr;
  // A two-field scheme for three columns fails. The log names fld_idx 2, the zero-based index of
  // e.
  EXPECT_NE(TqDBSQLStatementToRecordset(conn_, "SELECT a, b, e FROM tq_t1", &rs, two), 0u);
  EXPECT_TRUE(logged({"Couldn't get field info from scheme for bind;fld_idx 2"}));

  ASSERT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT a, b, e FROM tq_t1 ORDER BY a", &rs, three),
            0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  int32_t a = 0;
  EXPECT_EQ(TqDBGetFieldINT32(rs, "a", &a), 0u);
  EXPECT_EQ(a, 1);
  // Once a scheme is given, the without-scheme reader refuses with 0x800F.
  EXPECT_EQ(TqDBGetFieldByIndexWithoutSchemeINT32(rs, 0, &a), 0x800Fu);
  size_t size = 0;
  // A null destination returns 15 and stores the needed byte count in size. The buffer is sized
  // from that count.
  EXPECT_EQ(TqDBCopyToStruct(rs, nullptr, &size), 15u);
  std::vector<uint8_t> image(size);
  EXPECT_EQ(TqDBCopyToStruct(rs, image.data(), &size), 0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  // Row 2's NULL b cannot be copied into the image, so the call returns 0x8019.
  EXPECT_EQ(TqDBCopyToStruct(rs, image.data(), &size), 0x8019u) << "b is NULL in row 2";
  TqDBFreeRecordset(rs);

  ASSERT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT a FROM tq_t1", &rs, nullptr), 0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  // The scheme reader on a recordset opened without a scheme returns 0x8009.
  EXPECT_EQ(TqDBGetFieldByIndexINT32(rs, 0, &a), 0x8009u);
  TqDBFreeRecordset(rs);
  TqSchemeFreeTableScheme(three);
  TqSchemeFreeTableScheme(two);
}

TEST_P(OdbcRecordsetTest, DisconnectWaitsForHeldRecordsets) {
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT a FROM tq_t1", &rs, nullptr), 0u);
  // Disconnect while a recordset is held returns 0x800D and leaves the connection working. After
  // the free, TearDown disconnects normally.
  EXPECT_EQ(TqDBDisconnect(conn_), 0x800Du);
  EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 (a) VALUES (4)"), 0u) << "still usable";
  TqDBFreeRecordset(rs);
}

TqErr countRows(TqDBRecord*, void* user) {
  // Counts the call in the int behind user and returns 0, so the enumeration goes on.
  ++*static_cast<int*>(user);
  return 0;
}
TqErr cancelAtFirst(TqDBRecord*, void* user) {
  ++*static_cast<int*>(user);
  // A nonzero answer stops the enumeration, which then returns that same 12.
  return 12;
}

TEST_P(OdbcRecordsetTest, EnumerationStopsAtTheCallbacksAnswer) {
  int calls = 0;
  // A query with no rows makes no callback calls and returns 0.
  EXPECT_EQ(TqDBSQLStatement2EnumEx(conn_, "SELECT a FROM tq_t1 WHERE a > 99", &countRows, &calls), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(TqDBSQLStatement2EnumEx(conn_, "SELECT a FROM tq_t1", &countRows, &calls), 0u);
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_EQ(TqDBSQLStatement2EnumEx(conn_, "SELECT a FROM tq_t1", &cancelAtFirst, &calls), 12u);
  EXPECT_EQ(calls, 1);
}

TEST_P(OdbcRecordsetTest, CatalogListsTheTable) {
  TqDBRecordset* rs = nullptr;
  // The filter on the table name "tq_t1" gives exactly one row.
  ASSERT_EQ(TqODBCSchemaTables(conn_, &rs, nullptr, nullptr, "tq_t1", nullptr), 0u);
  ASSERT_EQ(TqDBRecordsetFetchNext(rs), 0u);
  char name[128];
  size_t size = sizeof name;
  int isNull = 0;
  // Column index 2 is the third catalog column, TABLE_NAME in the ODBC SQLTables result.
  ASSERT_EQ(TqDBGetFieldByIndexWithoutSchemeEx(rs, 2, name, &size, &isNull, "c", 127, 0), 0u);
  EXPECT_STREQ(name, "tq_t1");
  EXPECT_EQ(TqDBRecordsetFetchNext(rs), 0x8006u);
  TqDBFreeRecordset(rs);

  TqDBConnection* unconnected = nullptr;
  ASSERT_EQ(TqDBCreateConnection("TqDBODBC", &unconnected), 0u);
  // An unconnected handle returns 0x801B, and a null connection returns 2.
  EXPECT_EQ(TqODBCSchemaTables(unconnected, &rs, nullptr, nullptr, nullptr, nullptr), 0x801Bu);
  EXPECT_EQ(TqODBCSchemaColumns(nullptr, &rs, nullptr, nullptr, nullptr, nullptr), 2u);
  TqDBFreeConnection(unconnected);
}

TEST_P(OdbcDriverTest, SlowRunsAreReported) {
  // A 1-microsecond exec_total threshold is exceeded by any run, so the warning must appear.
  ASSERT_EQ(open("[tqdb:options]\nexec_total_threshold=1\n"), 0u);
  TqDBExecute(conn_, "DROP TABLE tq_t1");
  ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_t1 (a int)"), 0u);
  ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 VALUES (1)"), 0u);
  tqtest::LogCapture::clear();
  TqDBRecordset* rs = nullptr;
  ASSERT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT a FROM tq_t1", &rs, nullptr), 0u);
  // Drains the recordset: one fetch returns the single row and one returns the end, hence the
  // logged " 2 fetches: ".
  while (TqDBRecordsetFetchNext(rs) == 0) {
  }
  TqDBFreeRecordset(rs);
  EXPECT_TRUE(logged({";SQLExecutionTimeWatcher;warning;exec_total exceeded; stmt 0x",
                      "threshold: 1 mcs", " 2 fetches: "}))
      << ::testing::PrintToString(lines());
}

// The native error of a UNIQUE violation, as the data source reports it to plain ODBC.
int32_t nativeErrorOfDuplicate(const std::string& odbc) {
  // Every return code is ignored. native starts at -12345 so the caller can tell whether
  // SQLGetDiagRec filled it. The connection is separate so the error comes from plain ODBC, not
  // through the driver.
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_DBC, TqODBCGetHENV(), &dbc);
  SQLDriverConnect(dbc, nullptr, (SQLCHAR*)odbc.c_str(), SQL_NTS, nullptr, 0, nullptr,
                   SQL_DRIVER_NOPROMPT);
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  // Row a = 1 already exists under the unique index, so this INSERT is the violation.
  SQLExecDirect(stmt, (SQLCHAR*)"INSERT INTO tq_t1 (a) VALUES (1)", SQL_NTS);
  SQLCHAR state[6] = {};
  SQLINTEGER native = -12345;
  SQLCHAR message[512];
  SQLSMALLINT length = 0;
  SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof message, &length);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  return native;
}

TEST_P(OdbcDriverTest, ErrorMapNamesTheCodeOfANativeError) {
  ASSERT_EQ(open(), 0u);
  TqDBExecute(conn_, "DROP TABLE tq_t1");
  ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_t1 (a int NOT NULL)"), 0u);
  ASSERT_EQ(TqDBExecute(conn_, "CREATE UNIQUE INDEX tq_t1_a ON tq_t1 (a)"), 0u);
  ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 (a) VALUES (1)"), 0u);
  int32_t native = nativeErrorOfDuplicate(odbc());
  ASSERT_NE(native, -12345);
  // With no error map the violation gives the generic statement error, 0x8001.
  EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 (a) VALUES (1)"), 0x8001u) << "unmapped";
  TqDBDisconnect(conn_);
  TqDBFreeConnection(conn_);
  // Nulling conn_ lets open() assign a fresh handle, and TearDown then frees only that one.
  conn_ = nullptr;
  // 32792 is 0x8018 in decimal, which is why the mapped Execute below returns 0x8018 for this
  // native error.
  ASSERT_EQ(open("[tqdbodbc:error_map]\n" + std::to_string(native) + "=32792\n"), 0u);
  EXPECT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 (a) VALUES (1)"), 0x8018u);
}

// The parameter string doubles as the test-name suffix, giving names ending in /SQLite3 and
// /PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, OdbcRecordsetTest, ::testing::Values("SQLite3", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Backends, OdbcDriverTest, ::testing::Values("SQLite3", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

// The plug-in's handshake, asked directly.
TEST(OdbcDriverPlugin, VersionCheck) {
  tqtest::useOwnOdbcInst();
  // TQ_BINARY_DIR is joined with the literal at compile time; the driver is loaded by path, not
  // through libTqDB.so.
  void* lib = dlopen(TQ_BINARY_DIR "/bin/libTqDBODBC.so", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<TqPluginGetService>(dlsym(lib, "GetService"));
  auto release = reinterpret_cast<TqPluginFreeService>(dlsym(lib, "FreeService"));
  ASSERT_TRUE(get && release);
  void* first = nullptr;
  void* second = nullptr;
  // Two GetService calls yield two services from the one loaded library.
  ASSERT_TRUE(get(nullptr, &first));
  ASSERT_TRUE(get(nullptr, &second));
  auto* driver = static_cast<TqDBDriver*>(first);
  int32_t major = 0, minor = -1;
  char build = 0;
  // CheckVersion(2, 0, 'r') returns 10 and reports 8, 0 and 'r' through the pointers. (1, 0, 'd')
  // returns 18, and (1, 7, 'r') returns 0.
  EXPECT_EQ(static_cast<IMQPlugin*>(driver)->CheckVersion(2, 0, &major, &minor, 'r', &build), 10u);
  EXPECT_EQ(major, 8);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(build, 'r');
  EXPECT_EQ(static_cast<IMQPlugin*>(driver)->CheckVersion(1, 0, &major, &minor, 'd', &build), 18u);
  EXPECT_EQ(static_cast<IMQPlugin*>(driver)->CheckVersion(1, 7, &major, &minor, 'r', &build), 0u);
  // Two services share one environment; it goes with the last.
  EXPECT_NE(TqODBCGetHENV(), nullptr);
  release(first);
  EXPECT_NE(TqODBCGetHENV(), nullptr);
  release(second);
  EXPECT_EQ(TqODBCGetHENV(), nullptr);
  dlclose(lib);
}

// With check_all_resultsets every result of a batch is checked: a failing second statement
// fails the Execute although the first succeeded. SQLite3's ODBC driver stops a batch at its
// first failure itself, so the case needs a source that returns one result per statement.
TEST_P(OdbcDriverTest, EveryResultOfABatchIsChecked) {
  // SQLite3 stops the batch itself, so only PostgreSQL can show the second result's failure.
  if (backend_.name != "PostgreSQL") GTEST_SKIP() << "batches with several results: PostgreSQL";
  ASSERT_EQ(open("[tqdbodbc:driver]\ncheck_all_resultsets=1\n"), 0u);
  EXPECT_EQ(TqDBExecute(conn_, "SELECT 1; SELECT * FROM tq_no_such_table"), 0x8001u);
  EXPECT_TRUE(logged({";tqdb-odbc;error;", "tq_no_such_table"}));
  // A later single statement still succeeds.
  EXPECT_EQ(TqDBExecute(conn_, "SELECT 1"), 0u) << "the statement stays usable";
}

// The reverse type map has no row for DATE columns: without a result scheme such a column
// cannot be typed, and the open fails.
TEST_P(OdbcDriverTest, DateColumnWithoutSchemeHasNoType) {
  ASSERT_EQ(open(), 0u);
  TqDBExecute(conn_, "DROP TABLE tq_t1");
  ASSERT_EQ(TqDBExecute(conn_, "CREATE TABLE tq_t1 (d date)"), 0u);
  ASSERT_EQ(TqDBExecute(conn_, "INSERT INTO tq_t1 VALUES ('2024-01-02')"), 0u);
  TqDBRecordset* rs = nullptr;
  EXPECT_EQ(TqDBSQLStatementToRecordset(conn_, "SELECT d FROM tq_t1", &rs, nullptr), 0x800Au);
  // A failed open leaves the recordset pointer null.
  EXPECT_EQ(rs, nullptr);
}

// The PostgreSQL server stops under an open connection and comes back. The server is one of
// the test's own (the suite's serves other tests meanwhile).
class PostgresServerLoss : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    tqtest::useOwnOdbcInst();
    ProcessLogTest::SetUp();
    chmod(server_.path().c_str(), 0755);  // the server runs as another user when we are root
    // The server's data directory lives under the test's own temporary directory. fixture() passes
    // it to the script.
    pgDir_ = server_.file("pg");
    // The server must be running before postgresBackend reads this directory.
    ASSERT_EQ(fixture("start"), 0);
    backend_ = tqtest::postgresBackend(pgDir_.c_str());
    if (!backend_.skip.empty()) GTEST_SKIP() << backend_.name << ": " << backend_.skip;
  }
  void TearDown() override {
    // The handle is freed without a Disconnect. stop runs even if the test left the server
    // stopped, and its status is ignored.
    if (conn_) TqDBFreeConnection(conn_);
    fixture("stop");
    ProcessLogTest::TearDown();
  }
  // The script's output is discarded. The return value is std::system's status, which the tests
  // expect to be 0.
  int fixture(const char* command) {
    std::string line = std::string("bash " TQ_SOURCE_DIR "/tests/support/pg_fixture.sh ") +
                       command + " " + pgDir_ + " >/dev/null 2>&1";
    return std::system(line.c_str());
  }

  // Declared before pgDir_, so it is constructed first, which SetUp relies on when it asks for its
  // path.
  tqtest::TempDir server_{"tqpgloss"};
  std::string pgDir_;
  OdbcBackend backend_;
  TqDBConnection* conn_ = nullptr;
};

TEST_F(PostgresServerLoss, StatementsFailWhileTheServerIsGoneAndAReconnectWorksAfter) {
  // No driver prefix, because the text goes to TqDBConnect. PWD is appended even when the password
  // is empty.
  std::string text = dir_.write("db.ini", backend_.settings) + ";" + backend_.odbc +
                     ";PWD=" + backend_.password;
  ASSERT_EQ(TqDBCreateConnection("TqDBODBC", &conn_), 0u);
  ASSERT_EQ(TqDBConnect(conn_, nullptr, text.c_str()), 0u);
  ASSERT_EQ(TqDBExecute(conn_, "SELECT 1"), 0u);

  ASSERT_EQ(fixture("stop"), 0);
  // Each of three statements fails with 0x8001 while the server is down.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TqDBExecute(conn_, "SELECT 1"), 0x8001u) << i;
  EXPECT_TRUE(logged({";tqdb-odbc;error;"}));
  TqDBRecordset* rs = nullptr;
  EXPECT_NE(TqDBSQLStatementToRecordset(conn_, "SELECT 1", &rs, nullptr), 0u);
  EXPECT_EQ(rs, nullptr);
  // The connection still closes, and a connect while the server is away fails.
  EXPECT_EQ(TqDBDisconnect(conn_), 0u);
  // The failed connect returns 0x8000, the same code as a failed open.
  EXPECT_EQ(TqDBConnect(conn_, nullptr, text.c_str()), 0x8000u);

  ASSERT_EQ(fixture("restart"), 0);
  // After the restart the same handle connects again and runs statements.
  ASSERT_EQ(TqDBConnect(conn_, nullptr, text.c_str()), 0u);
  EXPECT_EQ(TqDBExecute(conn_, "SELECT 1"), 0u);
  EXPECT_EQ(TqDBDisconnect(conn_), 0u);
}

}  // namespace
