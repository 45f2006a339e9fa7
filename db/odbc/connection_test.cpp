// The ODBC connection itself, on an SQLite3 file database through its ODBC driver.
#include "connection.h"

#include <gtest/gtest.h>

#include "db/testing/odbc_backends.h"
#include "environment.h"
#include "testing/log_capture.h"

namespace NS_TqDBODBC {
namespace {

class OdbcConnectionTest : public tqtest::ProcessLogTest {
 protected:
  // useOwnOdbcInst runs before the log fixture's SetUp. The environment is acquired before any
  // connection exists because ConnectWith is handed currentEnvironment().
  void SetUp() override {
    tqtest::useOwnOdbcInst();
    ProcessLogTest::SetUp();
    ASSERT_EQ(acquireEnvironment(), 0u);
    conn_ = new CConnection(nullptr);
  }
  void TearDown() override {
    // The connection is released before the environment, so its ODBC handle is freed while the
    // environment still exists.
    conn_->Release();
    releaseEnvironment();
    ProcessLogTest::TearDown();
  }
  TqErr connect(const std::string& settings) {
    // Empty settings write no file, so the text starts with ';' and names no settings INI: ""
    // gives ";<SQLite ODBC string>".
    std::string ini = settings.empty() ? "" : dir_.write("odbc.ini", settings);
    return conn_->ConnectWith((ini + ";" + tqtest::sqliteBackend(dir_.file("t.db")).odbc).c_str(),
                              currentEnvironment());
  }

  CConnection* conn_ = nullptr;
};

TEST_F(OdbcConnectionTest, SettingsOfTheDriverSection) {
  struct Case {
    const char* lines;
    int32_t cursor;
    bool drains;
  } cases[] = {
      {"", 0, false},
      {"[tqdbodbc:driver]\nselect_cursor=Static\ncheck_all_resultsets=1\n", 3, true},
      {"[tqdbodbc:driver]\nselect_cursor=keyset\ncheck_all_resultsets=2\n", 1, false},
      {"[tqdbodbc:driver]\nselect_cursor=fast\n", 0, false},
  };
  // Each case gets a fresh connection, because Connect on one that is already connected answers
  // TQERR_DB_ALREADY_CONNECTED. Only the value 1 turns on check_all_resultsets, while 2 does not,
  // and an unknown select_cursor leaves 0 with an error line.
  for (const Case& c : cases) {
    conn_->Release();
    conn_ = new CConnection(nullptr);
    ASSERT_EQ(connect(c.lines), 0u) << c.lines;
    EXPECT_EQ(conn_->cursorType(), c.cursor) << c.lines;
    EXPECT_EQ(conn_->checkAllResultsets(), c.drains) << c.lines;
  }
  EXPECT_TRUE(logged({";tqdb-odbc;error;Incorrect INI parameter;section 'tqdbodbc:driver';key "
                      "'select_cursor';value 'fast'"}));
  EXPECT_TRUE(logged({"Additional settings INI-file used for connection '" + dir_.file("odbc.ini") +
                      "'"}));
}

TEST_F(OdbcConnectionTest, ErrorMapKeepsTheFirstEntryOfANumber) {
  // 32792 is 0x8018, so the first entry for 19 wins and the second is only logged; the non-numeric
  // value for 7 is stored as 0.
  ASSERT_EQ(connect("[tqdbodbc:error_map]\n19=32792\n19=5\n7=x\n"), 0u);
  EXPECT_EQ(conn_->LookupError(19), 0x8018u);
  EXPECT_EQ(conn_->LookupError(7), 0u) << "text that is no number gives 0";
  EXPECT_EQ(conn_->LookupError(20), 0x8001u);
  EXPECT_TRUE(logged({"Duplicate native error code in the error map;key '19';value '5'"}));
}

TEST_F(OdbcConnectionTest, TextWithoutSettingsSeparatorIsRefused) {
  // Without ';' the text is refused with 2 before anything is logged.
  EXPECT_EQ(conn_->ConnectWith("DRIVER={SQLite3}", currentEnvironment()), 2u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(OdbcConnectionTest, OpenStatementsKeepTheConnectionOpen) {
  ASSERT_EQ(connect(""), 0u);
  ASSERT_EQ(conn_->Execute("CREATE TABLE T (a int)"), 0u);
  CStmt held(&conn_->errorMap());
  // The held statement counts on the connection's handle, so Disconnect must refuse with 0x800D
  // and leave the connection working until that statement is closed.
  ASSERT_EQ(held.Open(conn_, conn_, 0, false), 0u);
  EXPECT_EQ(conn_->Disconnect(), 0x800Du);
  EXPECT_TRUE(logged({"Couldn't close connection because not all statements are closed yet;dbc 0x",
                      ";count 1"}));
  EXPECT_EQ(conn_->Execute("INSERT INTO T VALUES (1)"), 0u) << "still usable";
  held.Close();
  EXPECT_EQ(conn_->Disconnect(), 0u);
  EXPECT_TRUE(logged({";tqdb-odbc;;Connection closed;dbc 0x"}));
}

TEST_F(OdbcConnectionTest, TableExistence) {
  ASSERT_EQ(connect(""), 0u);
  // Preset to 7 so that the 0 read afterwards shows the call wrote its result.
  int32_t exists = 7;
  ASSERT_EQ(conn_->CheckTableExistence("T", &exists), 0u);
  EXPECT_EQ(exists, 0);
  ASSERT_EQ(conn_->Execute("CREATE TABLE T (a int)"), 0u);
  ASSERT_EQ(conn_->CheckTableExistence("T", &exists), 0u);
  EXPECT_EQ(exists, 1);
}

TEST_F(OdbcConnectionTest, BadTypeMapFailsTheConnect) {
  EXPECT_EQ(connect("[tqdbodbc:tq_to_sql]\nc=NVARCHAR\n"), 0x800Au);
}

}  // namespace
}  // namespace NS_TqDBODBC
