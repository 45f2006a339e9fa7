#include "stmt.h"

#include "hdbc.h"

namespace NS_TqDBODBC {
namespace {
constexpr const char* kCategory = "tqdb-odbc";
}

TqErr CStmt::Open(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain) {
  Close();
  SQLHSTMT handle = SQL_NULL_HSTMT;
  TqErr rc = hdbc->AllocStmt(&handle);
  if (rc != 0) return rc;
  if (cursorType != 0) {
    SQLRETURN r = SQLSetStmtAttr(handle, SQL_ATTR_CURSOR_TYPE,
                                 reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(cursorType)),
                                 SQL_IS_UINTEGER);
    if (!sqlSucceeded(r)) {
      handle_ = handle;
      std::string message = "Couldn't set selected cursor type;cursor_type " +
                            std::to_string(cursorType) + ";";
      TqErr code = statementError(message.c_str(), r);
      handle_ = SQL_NULL_HSTMT;
      hdbc->FreeStmt(handle);
      return code;
    }
    TQLOG_GATED(TqLogInfoEx, kCategory, "Default cursor type changed;stmt 0x%p;cursor_type %d",
                handle, static_cast<int>(cursorType));
  }
  handle_ = handle;
  hdbc_ = hdbc;
  owner_ = owner;
  if (owner_) owner_->AddRef();
  drain_ = drain;
  return 0;
}

TqErr CStmt::statementError(const char* message, SQLRETURN rc) {
  TqErr code = TQERR_DB_DRIVER_ERROR;
  std::string descr = BuildSqlErrorDescr(SQL_HANDLE_STMT, handle_, map_, &code);
  std::string sqlPart = sql_.empty() ? std::string() : "sql: " + sql_;
  TQLOG_GATED(TqLogErrorEx, kCategory, "%s;stmt 0x%p;%s;sql-error %d;descr '%s'", message,
              handle_, sqlPart.c_str(), static_cast<int>(rc), descr.c_str());
  return code;
}

void CStmt::statementWarning(const char* message, SQLRETURN rc) {
  std::string descr = BuildSqlErrorDescr(SQL_HANDLE_STMT, handle_, nullptr, nullptr);
  std::string sqlPart = sql_.empty() ? std::string() : "sql: " + sql_ + ";";
  TQLOG_GATED(TqLogWarningEx, kCategory, "%s;stmt 0x%p;%s;sql-error %d;descr '%s'", message,
              handle_, sqlPart.c_str(), static_cast<int>(rc), descr.c_str());
}

TqErr CStmt::CheckResult(SQLRETURN rc) {
  if (rc == SQL_SUCCESS || rc == SQL_NO_DATA) return 0;
  if (rc == SQL_SUCCESS_WITH_INFO) {
    statementWarning("SQL-statement execution warning", rc);
    return 0;
  }
  return statementError("SQL-statement execution error", rc);
}

TqErr CStmt::SkipResults() {
  while (true) {
    SQLRETURN rc = SQLMoreResults(handle_);
    if (rc == SQL_NO_DATA) return 0;
    TqErr code = CheckResult(rc);
    // A driver may keep answering an error here: the first failure ends the walk.
    if (code != 0) return code;
  }
}

TqErr CStmt::ExecDirect(const char* sql, bool drain) {
  TqErr code = Reset();
  if (code != 0) return code;
  sql_ = sql ? sql : "";
  TQLOG_GATED(TqLogInfoEx, kCategory, "Executing SQL-statement (direct);sql '%s';stmt 0x%p",
              sql_.c_str(), handle_);
  SQLRETURN rc = SQLExecDirect(handle_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql_.c_str())),
                               SQL_NTS);
  code = CheckResult(rc);
  if (code != 0) return code;
  if (drain && (rc == SQL_SUCCESS_WITH_INFO || drain_)) {
    code = SkipResults();
    if (code != 0) return code;
  }
  active_ = true;
  return 0;
}

TqErr CStmt::Reset() {
  if (!handle_ || !active_) return 0;
  if (drain_) {
    TqErr code = SkipResults();
    if (code != 0) return code;
  }
  SQLRETURN rc = SQLFreeStmt(handle_, SQL_CLOSE);
  if (!sqlSucceeded(rc)) return statementError("Couldn't close sql statement cursor", rc);
  rc = SQLFreeStmt(handle_, SQL_UNBIND);
  if (!sqlSucceeded(rc)) return statementError("Couldn't unbind sql statement column(s)", rc);
  rc = SQLFreeStmt(handle_, SQL_RESET_PARAMS);
  if (!sqlSucceeded(rc)) return statementError("Couldn't reset statement parameter(s)", rc);
  active_ = false;
  return 0;
}

void CStmt::Close() {
  if (handle_) {
    if (drain_ && active_) SkipResults();
    hdbc_->FreeStmt(handle_);
    handle_ = SQL_NULL_HSTMT;
    if (owner_) owner_->Release();
  }
  owner_ = nullptr;
  hdbc_ = nullptr;
  active_ = false;
  sql_.clear();
}

TqErr CStmt::CheckTableExistence(const char* name, int32_t* exists) {
  TqErr code = Reset();
  if (code != 0) return code;
  SQLRETURN rc = SQLTables(handle_, nullptr, 0, nullptr, 0,
                           reinterpret_cast<SQLCHAR*>(const_cast<char*>(name)), SQL_NTS, nullptr, 0);
  if (!sqlSucceeded(rc)) return statementError("Cannot check table existence", rc);
  active_ = true;
  rc = SQLFetch(handle_);
  if (rc == SQL_NO_DATA) {
    *exists = 0;
    return 0;
  }
  if (!sqlSucceeded(rc)) return statementError("Cannot check table existence", rc);
  *exists = 1;
  return 0;
}

}  // namespace NS_TqDBODBC
