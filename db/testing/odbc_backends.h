// The data sources of the ODBC driver's tests: SQLite3 through its ODBC driver on a file
// database (always there) and PostgreSQL through its ODBC driver on the throwaway server of
// tests/support/pg_fixture.sh (its directory in TQTEST_PG_DIR; skipped with the fixture's
// reason when it did not start). The tests use their own odbcinst.ini (ODBCSYSINI), set before
// the first ODBC call of the process.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace tqtest {

inline void useOwnOdbcInst() {
  // Static, so that the directory goes when the process ends.
  static TempDir dir("tqodbcinst");
  static bool written = [] {
    dir.write("odbcinst.ini",
             "[SQLite3]\nDescription=SQLite3 ODBC\n"
             "Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n\n"
             "[PostgreSQL]\nDescription=PostgreSQL ODBC (ANSI)\n"
             "Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so\n");
    dir.write("odbc.ini", "");
    setenv("ODBCSYSINI", dir.path().c_str(), 1);
    setenv("ODBCINI", dir.file("odbc.ini").c_str(), 1);
    return true;
  }();
  (void)written;
}

struct OdbcBackend {
  std::string name;
  std::string skip;         // non-empty: why this backend cannot run
  std::string odbc;         // ODBC connection string without the password
  std::string password;     // the login password, "" when the source has none
  std::string settings;     // lines the settings INI of this backend needs
  std::string psql;         // PostgreSQL: the psql command that runs the SQL text after it
};

inline OdbcBackend sqliteBackend(const std::string& databaseFile) {
  OdbcBackend b;
  b.name = "SQLite3";
  b.odbc = "DRIVER={SQLite3};Database=" + databaseFile;
  return b;
}

// PostgreSQL lacks datetime, image, varbinary, nvarchar and ntext: its settings INI maps them.
// The server is the suite's (TQTEST_PG_DIR) unless a test names the fixture directory of one
// of its own.
inline OdbcBackend postgresBackend(const char* dir = getenv("TQTEST_PG_DIR")) {
  OdbcBackend b;
  b.name = "PostgreSQL";
  if (!dir) {
    b.skip = "TQTEST_PG_DIR is not set (run through ctest)";
    return b;
  }
  std::ifstream skip(std::string(dir) + "/pg.skip");
  if (skip) {
    std::getline(skip, b.skip);
    return b;
  }
  std::ifstream env(std::string(dir) + "/pg.env");
  if (!env) {
    b.skip = "the PostgreSQL fixture did not run";
    return b;
  }
  std::string port, user, database;
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "PG_PORT") port = v;
    if (k == "PG_USER") user = v;
    if (k == "PG_PASSWORD") b.password = v;
    if (k == "PG_DATABASE") database = v;
  }
  b.odbc = "DRIVER={PostgreSQL};Server=127.0.0.1;Port=" + port + ";Database=" + database +
           ";UID=" + user;
  b.psql = "PGPASSWORD='" + b.password + "' psql -h 127.0.0.1 -p " + port + " -U " + user + " -d " +
           database + " -tAc";
  b.settings =
      "[tqdbodbc:tq_to_sql]\n"
      "t=TIMESTAMP;timestamp(3) NOT NULL\n"
      "b=VARBINARY;bytea NOT NULL\nbl=LONGVARBINARY;bytea NOT NULL\n"
      "z=VARBINARY;bytea NOT NULL\nzl=LONGVARBINARY;bytea NOT NULL\n"
      "w=WVARCHAR;varchar(%DBN%) NOT NULL\nwl=WLONGVARCHAR;text NOT NULL\n";
  return b;
}

// A TqDB data source of the three a DB-backed test runs on: "SQLite3" (our driver on a file),
// "SQLite3_ODBC" and "PostgreSQL" (through the ODBC driver). connect is "<driver>;%s;<text>",
// where %s stands for the settings INI the test writes from settings; binDir is the build's
// bin/ with its trailing '/'.
struct DbBackend {
  std::string name;
  std::string skip;      // non-empty: why this backend cannot run
  std::string connect;   // "<driver>;%s;<text>"
  std::string settings;  // lines the settings INI needs
  std::string file;      // SQLite3: the database file
  std::string psql;      // PostgreSQL: the psql command line up to the SQL
};

inline DbBackend dbBackend(const std::string& name, const TempDir& dir, const std::string& binDir) {
  DbBackend b;
  b.name = name;
  if (name == "SQLite3") {
    b.file = dir.file("r.db");
    b.connect = binDir + "TqDBSQLite3;%s;" + b.file;
  } else if (name == "SQLite3_ODBC") {
    useOwnOdbcInst();
    b.file = dir.file("r.db");
    b.connect = binDir + "TqDBODBC;%s;" + sqliteBackend(b.file).odbc;
  } else {
    useOwnOdbcInst();
    OdbcBackend pg = postgresBackend();
    b.skip = pg.skip;
    if (!b.skip.empty()) return b;
    b.connect = binDir + "TqDBODBC;%s;" + pg.odbc + (pg.password.empty() ? "" : ";PWD=" + pg.password);
    b.settings = pg.settings;
    b.psql = pg.psql;
  }
  return b;
}

}  // namespace tqtest
