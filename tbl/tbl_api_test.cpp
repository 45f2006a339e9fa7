/*
 * Exercises the TqTBL exports end to end: how a connection string is split into driver and rest,
 * how option words are parsed and when their bits are applied, and that passwords never reach the
 * log. It also covers which operations are refused, how plug-in driver loading fails, and how
 * handles count references. Most tests load one scheme whose single table is keyed by a unique i8
 * field and check result codes together with captured log lines. lineOf finds the position of a
 * log line, so tests can compare the order in which messages were written.
 */
#include "tbl/include/TqTbl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tbl/testing/tables.h"

namespace {

constexpr const char* kScheme =
    "[dbscheme:S]\ntable=T\n[table:S:T]\nfield=id,i8\nindex=PK,unique,id\n";

class TblApi : public tbltest::TblFixture {
 protected:
  TqDBScheme* scheme() { return mustLoad(kScheme); }
  // Index of the first captured line holding text; -1 when none.
  static int lineOf(const std::string& text) {
    // Returns the first match, so order checks compare first occurrences.
    for (size_t i = 0; i < lines().size(); ++i)
      if (lines()[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
};

// A string without ';' fails before any driver is loaded. Driver names are matched as written, so
// ':tqisam:' does not load while ':TQISAM:xyz' does.
TEST_F(TblApi, DriverNamesInTheConnectionString) {
  TqDBScheme* s = scheme();
  struct Case {
    const char* text;
    TqErr code;
    const char* message;
  } cases[] = {
      {":TQISAM:", TQERR_COMMON_WRONG_ARGUMENTS, nullptr},
      {":tqisam:;", TQERR_DB_DRIVER_ERROR, "can't load Tbl-driver ':tqisam:'"},
      {"::;", TQERR_DB_DRIVER_ERROR, "can't load Tbl-driver '::'"},
      {":TQISAM;", TQERR_DB_DRIVER_ERROR, "can't load Tbl-driver ':TQISAM'"},
      {":TQISAM:xyz;", 0, "connection with driver ':TQISAM:xyz' created"},
      {":TQISAM:;", 0, nullptr},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    TqTblConnection* conn = nullptr;
    EXPECT_EQ(TqTBLOpenConnection(s, c.text, &conn), c.code) << c.text;
    if (c.message) {
      EXPECT_TRUE(logged({"tqtbl", c.message})) << c.text;
    }
    // conn is set only on success, and freeing a null connection still returns 0.
    EXPECT_EQ(conn != nullptr, c.code == 0) << c.text;
    EXPECT_EQ(TqTBLFreeConnection(conn), 0u);
  }
  // The driver name fits 271 characters.
  std::string longName = ":" + std::string(271, 'x') + ":;";
  TqTblConnection* conn = nullptr;
  // The driver part here is 273 characters, over the 271 that fit.
  EXPECT_EQ(TqTBLOpenConnection(s, longName.c_str(), &conn), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTBLOpenConnection(s, nullptr, &conn), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTBLCreateConnection(":TQISAM:", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

// Options are read back after the connect: 0x240 leaves 0x40, and the prefix may be upper case.
// Unclosed, non-hex or overflowing words fail with TQERR_COMMON_INTERNAL_ERROR.
TEST_F(TblApi, OptionWords) {
  TqDBScheme* s = scheme();
  struct Case {
    const char* text;
    TqErr code;
    uint32_t options;
    const char* message;
  } cases[] = {
      {":TQISAM:;{0x240}", 0, 0x40, nullptr},
      {":TQISAM:;{0X40}", 0, 0x40, nullptr},
      {":TQISAM:;{0xC0}", 0, 0xC0, nullptr},
      {":TQISAM:;{0x0}", 0, 0, nullptr},
      {":TQISAM:;{0x12", TQERR_COMMON_INTERNAL_ERROR, 0, "There is no close bracket in {0x12"},
      {":TQISAM:;{0x4G}", TQERR_COMMON_INTERNAL_ERROR, 0, "Can not convert 0x4G} to UINT32"},
      {":TQISAM:;{0xFFFFFFFF}", TQERR_COMMON_INTERNAL_ERROR, 0, "Can not convert 0xFFFFFFFF} to UINT32"},
  };
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    TqTblConnection* conn = nullptr;
    ASSERT_EQ(TqTBLOpenConnection(s, c.text, &conn), c.code) << c.text;
    if (c.message) {
      EXPECT_TRUE(logged({"tqtbl", "error", c.message})) << c.text;
    }
    if (conn) {
      // Preset so that an options value that was never written would show.
      uint32_t got = 0xFFFF;
      EXPECT_EQ(TqTBLGetOptions(conn, &got), 0u);
      EXPECT_EQ(got, c.options) << c.text;
      TqTBLFreeConnection(conn);
    }
  }
  // 0x240: bit 0x200 goes in before the connect, 0x40 after it.
  tqtest::LogCapture::clear();
  TqTblConnection* conn = nullptr;
  ASSERT_EQ(TqTBLOpenConnection(s, ":TQISAM:;{0x240}", &conn), 0u);
  // The log order proves the 0x200 bit went in before the connection opened and the rest after it.
  int before = lineOf("transaction log ON; CS ON");
  int opened = lineOf("Connection opened");
  int after = lineOf("transaction log OFF; CS ON");
  EXPECT_TRUE(before >= 0 && before < opened && opened < after) << before << " " << opened << " " << after;
  TqTBLFreeConnection(conn);
  // A word of 0 makes no option call.
  tqtest::LogCapture::clear();
  ASSERT_EQ(TqTBLOpenConnection(s, ":TQISAM:;{0x0}", &conn), 0u);
  EXPECT_EQ(lineOf("Connection options were changed"), -1);
  // Setting 0x2C0 reads back 0xC0 on this connection. SetOptionsEx with value 0 and mask 0x80 then
  // clears only 0x80, leaving 0x40.
  EXPECT_EQ(TqTBLSetOptions(conn, 0x2C0), 0u);
  uint32_t got = 0;
  EXPECT_EQ(TqTBLGetOptions(conn, &got), 0u);
  EXPECT_EQ(got, 0xC0u);
  EXPECT_EQ(TqTBLSetOptionsEx(conn, 0, 0x80), 0u);
  EXPECT_EQ(TqTBLGetOptions(conn, &got), 0u);
  EXPECT_EQ(got, 0x40u);
  TqTBLFreeConnection(conn);
}

TEST_F(TblApi, OptionWordAndDbStringKeepPasswordsOutOfTheLog) {
  TqDBScheme* s = scheme();
  TqTblConnection* conn = nullptr;
  // The bad option word is followed by text carrying a password, and the error line that logs it
  // must be masked too.
  EXPECT_EQ(TqTBLOpenConnection(s, ":TQISAM:;{0x4G};DSN=x;PWD=hush", &conn), TQERR_COMMON_INTERNAL_ERROR);
  ASSERT_EQ(TqTBLOpenConnection(s, ":TQISAM:;TqDBODBC.dll;;DSN=x;UID=u;pwd=hush", &conn), 0u);
  EXPECT_TRUE(logged({"Connection opened;db-connect 'TqDBODBC.dll;;DSN=x;UID=u;pwd=***'"}));
  TqTBLFreeConnection(conn);
  EXPECT_TRUE(logged({"Connection closed;db-connect 'TqDBODBC.dll;;DSN=x;UID=u;pwd=***'"}));
  // No captured line may contain the password text at all.
  for (const std::string& line : lines()) EXPECT_EQ(line.find("hush"), std::string::npos) << line;
}

TEST_F(TblApi, UnsupportedAndTemporaryConnectionOperations) {
  TqDBScheme* s = scheme();
  ASSERT_EQ(TqTBLOpenConnection(s, ":TQISAM:;", &conn_), 0u);
  TqDBScheme* out = nullptr;
  EXPECT_EQ(TqTBLCreateDatabase(":TQISAM:;", s, 0), TQERR_COMMON_NOT_SUPPORTED);
  // '{0x40}x' shows the temporary connection skips the option word. Below, an unclosed word and a
  // missing ';' are refused before the driver is asked.
  EXPECT_EQ(TqTBLDeleteDatabase(":TQISAM:;{0x40}x", s), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(TqTBLCreateSchemeFromDatabase(&out, ":TQISAM:;", "schemes", "S"), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(TqTBLSaveSchemeToDatabase(s, ":TQISAM:;", "schemes", "S"), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(TqTBLDeleteSchemeFromDatabase(":TQISAM:;", "schemes", "S"), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(TqTBLDeleteSchemeFromDatabase(":TQISAM:;{0x40", "schemes", "S"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTBLCreateDatabase(":TQISAM:", s, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  ITqReplDS* ds = nullptr;
  TqDBConnection* dbc = nullptr;
  int arg = 0;
  EXPECT_EQ(TqTBLGetReplDS(conn_, &ds), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(TqTBLCommit2(conn_, &arg), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(TqTBLGetDBConnection(conn_, &dbc), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_EQ(TqTBLFlushChanges(conn_), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  TqTblTable* t = nullptr;
  ASSERT_EQ(TqTBLOpenTableByIndex(conn_, 0, &t), 0u);
  uint64_t a = 0, b = 0;
  EXPECT_EQ(TqTBLClearOldRev(t, 1), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_EQ(TqTBLClearOldRev2(t, 1, 0), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_EQ(TqTBLClearDeleted(t), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_EQ(TqTBLGetLatestTableIdRevision(t, &a, &b), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_EQ(TqTBLPostPrepared(t, &a), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_EQ(TqTBLPostPrepared(t, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  TqTblConnection* back = nullptr;
  // The table opened by index 0 reports number 0 and the very same connection handle, with a
  // reference that is freed right after.
  EXPECT_EQ(TqTBLGetTableInfo(t, &a, &back), 0u);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(back, conn_);
  TqTBLFreeConnection(back);
  EXPECT_EQ(TqTBLGetTableInfo(t, nullptr, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTBLCloseTable(t), 0u);
  EXPECT_EQ(TqTBLStartup(), 0u);
  EXPECT_TRUE(logged({"tqtbl", "TqTBLStartup"}));
}

// Plug-in drivers built beside the tests (tbl/test_driver).
std::string testDriver(const char* suffix) {
  // Plug-in drivers sit in the build's bin directory, named libTblTestDriver plus a suffix.
  return std::string(TQ_BINARY_DIR "/bin/libTblTestDriver") + suffix + ".so";
}
// Reads /proc/self/maps, which lists this process's mapped files, to tell whether a driver library
// is still loaded.
bool mapped(const char* suffix) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream ss;
  ss << maps.rdbuf();
  return ss.str().find(std::string("libTblTestDriver") + suffix) != std::string::npos;
}

// The 3.6 driver and the failing driver must not stay mapped after their refusal. A library file
// that doesn't exist is reported as a load failure.
TEST_F(TblApi, PluginDriverVersionsAndFailures) {
  TqTblConnection* conn = nullptr;
  std::string d36 = testDriver("36");
  EXPECT_EQ(TqTBLCreateConnection(d36.c_str(), &conn), TQERR_DB_DRIVER_ERROR);
  EXPECT_TRUE(logged({"error", "Version mismatch: we want module v.03.07, was loaded v.03.06"}));
  EXPECT_TRUE(logged({"can't get Tbl-service from driver '" + d36 + "'"}));
  EXPECT_FALSE(mapped("36"));

  // 3.9 passes the handshake; its connection answers 5, which is passed on.
  tqtest::LogCapture::clear();
  std::string d39 = testDriver("39");
  EXPECT_EQ(TqTBLCreateConnection(d39.c_str(), &conn), TQERR_COMMON_NOT_IMPLEMENTED);
  EXPECT_FALSE(logged({"Version mismatch"}));
  EXPECT_TRUE(logged({"can't open connection with driver '" + d39 + "'"}));

  tqtest::LogCapture::clear();
  std::string fail = testDriver("Fail");
  EXPECT_EQ(TqTBLCreateConnection(fail.c_str(), &conn), TQERR_COMMON_NO_MEMORY);
  EXPECT_TRUE(logged({"tqtbl", "can't open connection with driver '" + fail + "'"}));
  EXPECT_FALSE(mapped("Fail"));

  tqtest::LogCapture::clear();
  std::string missing = std::string(TQ_BINARY_DIR "/bin/libNoSuchDriver.so");
  EXPECT_EQ(TqTBLCreateConnection(missing.c_str(), &conn), TQERR_DB_DRIVER_ERROR);
  EXPECT_TRUE(logged({"can't load Tbl-driver '" + missing + "'"}));
}

TEST_F(TblApi, HandlesAndTheDriverRecord) {
  TqDBScheme* s = scheme();
  ASSERT_EQ(TqTBLOpenConnection(s, ":TQISAM:;", &conn_), 0u);
  TqTblHostControl* host = nullptr;
  ASSERT_EQ(conn_->GetHostControl(&host), 0u);
  // The driver manager's count and the one the connection holds.
  EXPECT_EQ(host->driver.loadCount(), 2);
  TqTblConnection* copy = nullptr;
  ASSERT_EQ(TqTBLDuplicateConnectionHandle(conn_, &copy), 0u);
  EXPECT_EQ(copy, conn_);
  // Duplicating and freeing a handle leaves the driver's load count at 2 and the driver loaded.
  EXPECT_EQ(TqTBLFreeConnection(copy), 0u);
  EXPECT_EQ(host->driver.loadCount(), 2);
  EXPECT_TRUE(host->driver.loaded());
  EXPECT_EQ(TqTBLCloseConnection(conn_), 0u);
  conn_ = nullptr;
  EXPECT_EQ(TqTBLFreeConnection(nullptr), 0u);
  EXPECT_EQ(TqTBLDisconnect(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTBLCloseTable(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

}  // namespace
