// One ODBC statement handle of a connection and every call made on it: executing text,
// draining further results, the catalog check of a table name, and the log lines of failed
// calls with the full diagnostic text. A statement has no lock of its own: its owner holds
// its lock around every call.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>

#include "TqSys.h"
#include "diagnostics.h"

namespace NS_TqDBODBC {

class CHDBC;

class CStmt {
 public:
  // map: the connection's native-error map, which outlives the statement.
  explicit CStmt(const ErrorMap* map) : map_(map) {}
  ~CStmt() { Close(); }
  CStmt(const CStmt&) = delete;
  CStmt& operator=(const CStmt&) = delete;

  // Allocates a handle on the connection with the cursor type (0 forward only: no attribute).
  // owner (may be null) is referenced while the statement is open; drain copies the
  // connection's check_all_resultsets.
  TqErr Open(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain);
  TqErr ExecDirect(const char* sql, bool drain);
  // SQL_SUCCESS and SQL_NO_DATA: 0; SQL_SUCCESS_WITH_INFO: a warning line, 0; else an error
  // line and the mapped code.
  TqErr CheckResult(SQLRETURN rc);
  // Steps through the further results; stops at the first failing one and returns its code.
  TqErr SkipResults();
  TqErr Reset();
  void Close();
  TqErr CheckTableExistence(const char* name, int32_t* exists);

  SQLHSTMT handle() const { return handle_; }
  bool open() const { return handle_ != SQL_NULL_HSTMT; }

 private:
  TqErr statementError(const char* message, SQLRETURN rc);
  void statementWarning(const char* message, SQLRETURN rc);

  SQLHSTMT handle_ = SQL_NULL_HSTMT;
  bool active_ = false;
  CHDBC* hdbc_ = nullptr;
  IRc* owner_ = nullptr;
  bool drain_ = false;
  const ErrorMap* map_;
  std::string sql_;
};

}  // namespace NS_TqDBODBC
