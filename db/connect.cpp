// Connecting through a DB connection string and applying its settings INI: hints,
// thresholds and the startup statements. Connection texts reach log lines only with their
// passwords masked.
#include <cstring>
#include <string>
#include <vector>

#include "TqDB.h"
#include "common/db_driver.h"
#include "db_limits.h"

// Splits the text at its first ';' into a driver name and the rest, which TqDBConnect reads as
// "settings INI;driver text". For example, "Drv;db.ini;DSN=x" gives driver "Drv" (length 3) and
// passes on "db.ini;DSN=x". A name longer than kMaxDriverName (271) characters is refused before
// anything is loaded.
extern "C" TQDB_API TqErr TqDBOpenConnection(TqDBScheme* scheme, const char* connectString,
                                             TqDBConnection** out) {
  if (!connectString || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  const char* separator = std::strchr(connectString, ';');
  if (!separator) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t driverLength = static_cast<size_t>(separator - connectString);
  if (driverLength > NS_TqDB::kMaxDriverName) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string driver(connectString, driverLength);
  TqDBConnection* connection = nullptr;
  TqErr rc = TqDBCreateConnection(driver.c_str(), &connection);
  if (rc != 0) return rc;
  rc = TqDBConnect(connection, scheme, separator + 1);
  // A failure in the connect or in any settings step frees the new connection here, so *out is
  // written only on success and the caller owns nothing after an error.
  if (rc != 0) {
    TqDBFreeConnection(connection);
    return rc;
  }
  *out = connection;
  return 0;
}

// The driver gets the whole text first; only after it has connected is the part before the first
// ';' used as the settings INI path. A failed hint or threshold load only adds a warning. The
// startup section's code comes first in the result, and the thresholds' code is returned only when
// the statements succeed.
extern "C" TQDB_API TqErr TqDBConnect(TqDBConnection* connection, TqDBScheme* scheme,
                                      const char* text) {
  if (!connection) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr rc = connection->Connect(scheme, text);
  if (rc != 0) return rc;
  const char* separator = text ? std::strchr(text, ';') : nullptr;
  if (!separator) {
    std::string masked = tq::db::maskPasswords(text);
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, "tqdb",
                "Wrong DB connection string format '%s'", masked.c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // A text that starts with ';' has an empty settings field: connected, no INI opened, nothing
  // run.
  if (separator == text) return 0;
  std::string path(text, static_cast<size_t>(separator - text));
  CIniImpl* ini = nullptr;
  rc = TqIniCustOpen(&ini, path.c_str());
  // The connection stays connected on this error; only TqDBOpenConnection frees it.
  if (rc != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqdb",
                "Cannot open ini-file '%s' with additional connection settings", path.c_str());
    return rc;
  }
  if (connection->LoadHintsFromIni(ini) != 0)
    TQLOG_GATED(TqLogWarningEx, "tqdb", "Cannot load sql hints from ini-file '%s'", path.c_str());
  TqErr thresholds = connection->LoadThresholdsFromIni(ini);
  if (thresholds != 0)
    TQLOG_GATED(TqLogWarningEx, "tqdb", "Cannot load sql execution thresholds from ini-file '%s'",
                path.c_str());
  rc = TqDBExecuteIniSection(connection, ini, "execute_on_startup", 0);
  TqIniCustClose(ini);
  return rc != 0 ? rc : thresholds;
}

// Reads section "tqdb:<name>", with the name cut to kMaxSectionName (250) characters, as
// back-to-back NUL-terminated statements and runs them in order. With goOn zero the first failing
// statement's code is returned and later ones are not run. Otherwise failures are only logged and
// the result is 0. An empty section returns 0 without a log line.
extern "C" TQDB_API TqErr TqDBExecuteIniSection(TqDBConnection* connection, CIniImpl* ini,
                                                const char* name, int32_t goOn) {
  if (!connection || !name) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string section = "tqdb:" + std::string(name, strnlen(name, NS_TqDB::kMaxSectionName));
  // The buffer is two zero bytes larger than the size handed to the INI reader, so the last
  // statement and the list stay terminated even when the section fills kMaxStatement bytes.
  std::vector<char> lines(NS_TqDB::kMaxStatement + 2, '\0');
  size_t size = NS_TqDB::kMaxStatement;
  TqErr rc = TqIniCustGetSection(ini, lines.data(), &size, section.c_str());
  if (rc != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqdb", "Cannot get '%s' section from ini-file", name);
    return rc;
  }
  if (size == 0 || lines[0] == '\0') return 0;
  for (const char* line = lines.data(); *line && line < lines.data() + size;
       line += std::strlen(line) + 1) {
    rc = connection->Execute(line);
    if (rc != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqdb",
                  "Startup statement '%s' from ini-file caused db-error", line);
      if (!goOn) return rc;
    }
  }
  TQLOG_GATED(TqLogInfoEx, "tqdb", "Startup statements from ini-file were successfully executed");
  return 0;
}
