// The diagnostic text of an ODBC handle, for every log line of a failed ODBC call:
//
//   [FUNCTION]<dynamic function>            statement handles, when the source names it
//   then per diagnostic record, " / " between records:
//   [PROC] <name> (line: <n>)               statement handles, SQL Server's procedure fields
//   state:<SQLSTATE> native_error:<n><message>[ (row:<r>[,col:<c>])]
//
// and the TqErr to report: the native-error map's code for the native error of the last
// record, DB:DRIVER_ERROR (0x8001) when the map has none or there is no record.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <map>
#include <string>

#include "TqSys.h"

namespace NS_TqDBODBC {

using ErrorMap = std::map<int32_t, TqErr>;

std::string BuildSqlErrorDescr(SQLSMALLINT handleType, SQLHANDLE handle, const ErrorMap* map,
                               TqErr* code);

inline bool sqlSucceeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

}  // namespace NS_TqDBODBC
