/*
 * Builds the diagnostic text of an ODBC handle and chooses the error code to report. It walks the
 * handle's diagnostic records with SQLGetDiagRec until the driver has no more. Each record adds
 * its state, native error and message. Statement handles also get the procedure name and line, and
 * any record gets the row and column where the driver gives them. The native-error map turns each
 * record's native error into the code, so the last record decides it.
 */
#include "diagnostics.h"

#include <string>

namespace NS_TqDBODBC {
namespace {

// SQL Server's own diagnostic fields; other drivers do not answer them.
constexpr SQLSMALLINT kDiagProcName = -1153;
constexpr SQLSMALLINT kDiagLine = -1154;

}  // namespace

std::string BuildSqlErrorDescr(SQLSMALLINT handleType, SQLHANDLE handle, const ErrorMap* map,
                               TqErr* code) {
  // The code starts as 0x8001, and that is what remains for a null handle, for a handle with no
  // record, or when no map is given.
  if (code) *code = TQERR_DB_DRIVER_ERROR;
  std::string text;
  if (!handle) return text;
  const bool statement = handleType == SQL_HANDLE_STMT;
  if (statement) {
    SQLCHAR function[512] = {};
    SQLSMALLINT length = 0;
    if (sqlSucceeded(SQLGetDiagField(handleType, handle, 0, SQL_DIAG_DYNAMIC_FUNCTION, function,
                                     sizeof function, &length)) &&
        function[0]) {
      text += "[FUNCTION]";
      text += reinterpret_cast<const char*>(function);
    }
  }
  for (SQLSMALLINT record = 1;; ++record) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[512] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(handleType, handle, record, state, &native, message,
                                 sizeof message, &length);
    // Any result other than SQL_SUCCESS ends the walk, including SQL_SUCCESS_WITH_INFO; only
    // results other than SQL_NO_DATA are logged.
    if (rc != SQL_SUCCESS) {
      if (rc != SQL_NO_DATA)
        TQLOG_GATED(TqLogErrorEx, "tqdb-odbc",
                    "Couldn't get SQL error description;handleType %d;handle 0x%p;sr %d",
                    static_cast<int>(handleType), handle, static_cast<int>(rc));
      break;
    }
    if (!text.empty()) text += " / ";
    if (statement) {
      SQLCHAR proc[129] = {};
      SQLSMALLINT procLength = 0;
      if (sqlSucceeded(SQLGetDiagField(handleType, handle, record, kDiagProcName, proc,
                                       sizeof proc, &procLength)) &&
          procLength > 0) {
        text += "[PROC] ";
        text += reinterpret_cast<const char*>(proc);
        SQLINTEGER line = 0;
        if (sqlSucceeded(SQLGetDiagField(handleType, handle, record, kDiagLine, &line,
                                         SQL_IS_INTEGER, nullptr)))
          text += " (line: " + std::to_string(line) + ")";
        text += " ";
      }
    }
    text += "state:";
    text += reinterpret_cast<const char*>(state);
    text += " native_error:" + std::to_string(native);
    if (map && code) {
      // The code is overwritten for every record: with the map {19: 0x8018}, records with natives
      // 19 and then 5 end with 0x8001.
      auto found = map->find(native);
      *code = found == map->end() ? TQERR_DB_DRIVER_ERROR : found->second;
    }
    text += reinterpret_cast<const char*>(message);
    SQLLEN row = 0;
    if (!sqlSucceeded(SQLGetDiagField(handleType, handle, record, SQL_DIAG_ROW_NUMBER, &row,
                                      SQL_IS_INTEGER, nullptr)))
      continue;
    // Row numbers below 1 mean "none" or "unknown" in ODBC.
    if (row < 1) continue;
    text += " (row:" + std::to_string(row);
    // The column is added only inside a known row: row 3 with column 2 gives " (row:3,col:2)", and
    // row 3 with no column gives " (row:3)".
    SQLINTEGER column = 0;
    if (sqlSucceeded(SQLGetDiagField(handleType, handle, record, SQL_DIAG_COLUMN_NUMBER, &column,
                                     SQL_IS_INTEGER, nullptr)) &&
        column >= 1)
      text += ",col:" + std::to_string(column);
    text += ")";
  }
  return text;
}

}  // namespace NS_TqDBODBC
