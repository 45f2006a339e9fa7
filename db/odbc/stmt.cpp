/*
 * Wraps one ODBC statement handle: allocating it on a connection, executing direct or prepared
 * text, binding result columns and parameters, fetching, and running catalog functions. Failed
 * calls are logged with the driver's diagnostic text. Open and Attach set up the handle, owner and
 * execution-time watcher. Reset returns a used handle to a fresh state before each new text, and
 * Close drains, frees or lets go of it. active_ records that the handle has a cursor, bindings or
 * prepared text, so Reset and Close only clear a used handle.
 */
#include "stmt.h"

#include "hdbc.h"

#include <new>

namespace NS_TqDBODBC {
namespace {
constexpr const char* kCategory = "tqdb-odbc";
}

TqErr CStmt::Open(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                  TqDBThresholds* thresholds) {
  // Any earlier handle is closed first, so a statement holds one handle at a time.
  Close();
  SQLHSTMT handle = SQL_NULL_HSTMT;
  TqErr rc = hdbc->AllocStmt(&handle);
  if (rc != 0) return rc;
  // cursorType 0 leaves the driver's default cursor untouched.
  if (cursorType != 0) {
    SQLRETURN r = SQLSetStmtAttr(handle, SQL_ATTR_CURSOR_TYPE,
                                 reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(cursorType)),
                                 SQL_IS_UINTEGER);
    if (!sqlSucceeded(r)) {
      // handle_ is set only so statementError can read the diagnostics from this handle. It is
      // then cleared before the handle is freed, leaving the statement closed.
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
  // Each opened handle gets its own watcher; the previous one, possibly shared through Attach,
  // loses this reference.
  if (watcher_) watcher_->Release();
  watcher_ = new (std::nothrow) tq::db::CSQLExecutionTimeWatcher(handle_);
  if (!watcher_) return TQERR_COMMON_NO_MEMORY;
  // A watcher that cannot take the thresholds is only logged; the open still succeeds.
  if (TqErr init = watcher_->Init(thresholds))
    TQLOG_GATED(TqLogErrorWithCodeEx, init, kCategory, "Couldn't init time thresholds");
  drain_ = drain;
  return 0;
}

TqErr CStmt::statementError(const char* message, SQLRETURN rc) {
  // DRIVER_ERROR stays the result unless BuildSqlErrorDescr finds the native error in map_ and
  // writes another code.
  TqErr code = TQERR_DB_DRIVER_ERROR;
  std::string descr = BuildSqlErrorDescr(SQL_HANDLE_STMT, handle_, map_, &code);
  std::string sqlPart = sql_.empty() ? std::string() : "sql: " + sql_;
  TQLOG_GATED(TqLogErrorEx, kCategory, "%s;stmt 0x%p;%s;sql-error %d;descr '%s'", message,
              handle_, sqlPart.c_str(), static_cast<int>(rc), descr.c_str());
  return code;
}

void CStmt::statementWarning(const char* message, SQLRETURN rc) {
  // No map and no code pointer: a warning only logs and never changes a result.
  std::string descr = BuildSqlErrorDescr(SQL_HANDLE_STMT, handle_, nullptr, nullptr);
  std::string sqlPart = sql_.empty() ? std::string() : "sql: " + sql_ + ";";
  TQLOG_GATED(TqLogWarningEx, kCategory, "%s;stmt 0x%p;%s;sql-error %d;descr '%s'", message,
              handle_, sqlPart.c_str(), static_cast<int>(rc), descr.c_str());
}

TqErr CStmt::CheckResult(SQLRETURN rc) {
  // SQL_NO_DATA counts as success, as when an execution touches no rows.
  if (rc == SQL_SUCCESS || rc == SQL_NO_DATA) return 0;
  if (rc == SQL_SUCCESS_WITH_INFO) {
    statementWarning("SQL-statement execution warning", rc);
    return 0;
  }
  return statementError("SQL-statement execution error", rc);
}

TqErr CStmt::SkipResults() {
  while (true) {
    // Each call moves to the next result; SQL_NO_DATA means none is left, while with-info results
    // log a warning and the walk goes on.
    SQLRETURN rc = SQLMoreResults(handle_);
    if (rc == SQL_NO_DATA) return 0;
    TqErr code = CheckResult(rc);
    // A driver may keep answering an error here: the first failure ends the walk.
    if (code != 0) return code;
  }
}

TqErr CStmt::ExecDirect(const char* sql, bool drain) {
  // The previous cursor, bindings and parameters are cleared first; a failed reset stops the
  // execution.
  TqErr code = Reset();
  if (code != 0) return code;
  sql_ = sql ? sql : "";
  TQLOG_GATED(TqLogInfoEx, kCategory, "Executing SQL-statement (direct);sql '%s';stmt 0x%p",
              sql_.c_str(), handle_);
  if (watcher_) watcher_->Start();
  SQLRETURN rc = SQLExecDirect(handle_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql_.c_str())),
                               SQL_NTS);
  if (watcher_) watcher_->StopExecution();
  code = CheckResult(rc);
  if (code != 0) return code;
  // Results are drained only when the caller asks and either the driver answered with info or
  // drain_ is set. OpenSql passes false, so its rows stay readable.
  if (drain && (rc == SQL_SUCCESS_WITH_INFO || drain_)) {
    code = SkipResults();
    if (code != 0) return code;
  }
  // Marks the cursor for the next Reset or Close to clear.
  active_ = true;
  return 0;
}

TqErr CStmt::Reset() {
  // The watcher is checked even when no handle is open.
  if (watcher_) watcher_->Check();
  // A null or unused handle has nothing to reset.
  if (!handle_ || !active_) return 0;
  // With drain_ the pending results are walked before the cursor closes, so an error in a later
  // result surfaces here.
  if (drain_) {
    TqErr code = SkipResults();
    if (code != 0) return code;
  }
  // The cursor is closed, column bindings dropped and parameters reset in this order. The first
  // failure returns with active_ still true.
  SQLRETURN rc = SQLFreeStmt(handle_, SQL_CLOSE);
  if (!sqlSucceeded(rc)) return statementError("Couldn't close sql statement cursor", rc);
  rc = SQLFreeStmt(handle_, SQL_UNBIND);
  if (!sqlSucceeded(rc)) return statementError("Couldn't unbind sql statement column(s)", rc);
  rc = SQLFreeStmt(handle_, SQL_RESET_PARAMS);
  if (!sqlSucceeded(rc)) return statementError("Couldn't reset statement parameter(s)", rc);
  active_ = false;
  return 0;
}

TqErr CStmt::Attach(CStmt& other, IRc* keepAlive) {
  Close();
  // The handle, connection and watcher are shared. The watcher gains a reference, and ownsHandle_
  // false keeps Close from freeing the handle.
  handle_ = other.handle_;
  hdbc_ = other.hdbc_;
  owner_ = keepAlive;
  if (owner_) owner_->AddRef();
  if (watcher_) watcher_->Release();
  watcher_ = other.watcher_;
  if (watcher_) watcher_->AddRef();
  drain_ = other.drain_;
  ownsHandle_ = false;
  // An attached handle counts as active, so Close drains it when drain_ is set.
  active_ = handle_ != SQL_NULL_HSTMT;
  return 0;
}

void CStmt::Close() {
  if (watcher_) watcher_->Check();
  if (handle_) {
    // Draining errors are ignored here; Close always continues.
    if (drain_ && active_) SkipResults();
    // An attached statement lets go of the handle without freeing it.
    if (ownsHandle_) hdbc_->FreeStmt(handle_);
    handle_ = SQL_NULL_HSTMT;
    // The owner reference is dropped only when a handle was open.
    if (owner_) owner_->Release();
  }
  owner_ = nullptr;
  hdbc_ = nullptr;
  active_ = false;
  // Back to owning, ready for the next Open.
  ownsHandle_ = true;
  sql_.clear();
}

TqErr CStmt::CheckTableExistence(const char* name, int32_t* exists) {
  TqErr code = Reset();
  if (code != 0) return code;
  // Only the table name restricts the lookup; null catalog, schema and type arguments with length
  // 0 match any.
  SQLRETURN rc = SQLTables(handle_, nullptr, 0, nullptr, 0,
                           reinterpret_cast<SQLCHAR*>(const_cast<char*>(name)), SQL_NTS, nullptr, 0);
  if (!sqlSucceeded(rc)) return statementError("Cannot check table existence", rc);
  active_ = true;
  if (watcher_) watcher_->Start();
  rc = SQLFetch(handle_);
  if (watcher_) watcher_->StopFetch();
  // No row means no such table, so exists becomes 0; any first row sets it to 1.
  if (rc == SQL_NO_DATA) {
    if (watcher_) watcher_->Check();
    *exists = 0;
    return 0;
  }
  if (!sqlSucceeded(rc)) return statementError("Cannot check table existence", rc);
  *exists = 1;
  return 0;
}

}  // namespace NS_TqDBODBC

namespace NS_TqDBODBC {
namespace {

SQLCHAR* text(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }
// A null argument gets length 0, a string SQL_NTS, as the catalog calls below expect.
SQLSMALLINT textLength(const char* s) { return s ? SQL_NTS : 0; }

}  // namespace

// Logs as statementError does, adding the kind and 1-based number of the column or parameter.
TqErr CStmt::bindingError(const char* message, const char* what, int number, SQLRETURN rc) {
  TqErr code = TQERR_DB_DRIVER_ERROR;
  std::string descr = BuildSqlErrorDescr(SQL_HANDLE_STMT, handle_, map_, &code);
  std::string sqlPart = sql_.empty() ? std::string() : "sql: " + sql_ + ";";
  TQLOG_GATED(TqLogErrorEx, "tqdb-odbc", "%s;stmt 0x%p;%s%s %d;sql-error %d;descr '%s'", message,
              handle_, sqlPart.c_str(), what, number, static_cast<int>(rc), descr.c_str());
  return code;
}

TqErr CStmt::Prepare(const char* sql) {
  // The previous cursor and bindings are cleared before a new text is prepared.
  TqErr code = Reset();
  if (code != 0) return code;
  sql_ = sql ? sql : "";
  TQLOG_GATED(TqLogInfoEx, "tqdb-odbc", "Preparing SQL-statement;sql '%s';stmt 0x%p", sql_.c_str(),
              handle_);
  SQLRETURN rc = SQLPrepare(handle_, text(sql_.c_str()), SQL_NTS);
  if (!sqlSucceeded(rc)) return statementError("Couldn't prepare SQL-statement", rc);
  // A prepared handle counts as used, so a later Reset clears its parameters.
  active_ = true;
  return 0;
}

TqErr CStmt::Execute(bool drain) {
  // Execute does not reset, so the prepared text and its bound parameters survive between runs.
  if (watcher_) watcher_->Check();
  TQLOG_GATED(TqLogInfoEx, "tqdb-odbc", "Executing prepared SQL-statement;stmt 0x%p", handle_);
  if (watcher_) watcher_->Start();
  SQLRETURN rc = SQLExecute(handle_);
  if (watcher_) watcher_->StopExecution();
  TqErr code = CheckResult(rc);
  if (code != 0) return code;
  // With drain, as in ExecDirect, the further results are walked and their first error returned.
  if (drain && (rc == SQL_SUCCESS_WITH_INFO || drain_)) return SkipResults();
  return 0;
}

TqErr CStmt::GetResultColumnCount(SQLSMALLINT* count) {
  // count is written by the driver even when it is zero, before the zero check below.
  SQLRETURN rc = SQLNumResultCols(handle_, count);
  if (!sqlSucceeded(rc)) return statementError("Couldn't get number of columns in the result set", rc);
  return *count == 0 ? TQERR_DB_NO_RECORDSET_RETURNED : 0;
}

TqErr CStmt::DescribeColumn(SQLUSMALLINT column, MappedType* out, const TypesMapper& types) {
  SQLLEN sqlType = 0;
  // ODBC numbers columns from 1, so column 0 is requested as 1.
  SQLRETURN rc = SQLColAttribute(handle_, column + 1, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr,
                                 &sqlType);
  if (!sqlSucceeded(rc)) return bindingError("Couldn't get result set column type", "column", column + 1, rc);
  SQLLEN size = 0;
  SQLLEN digits = 0;
  // Example: VARCHAR(40) gives size 40 and digits 0, NUMERIC(10,2) gives size 10 and digits 2, and
  // an INTEGER keeps both at 0.
  switch (sqlType) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_BINARY:
    case SQL_VARBINARY:
      rc = SQLColAttribute(handle_, column + 1, SQL_DESC_LENGTH, nullptr, 0, nullptr, &size);
      if (!sqlSucceeded(rc))
        return bindingError("Couldn't get result set column length", "column", column + 1, rc);
      break;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      rc = SQLColAttribute(handle_, column + 1, SQL_DESC_PRECISION, nullptr, 0, nullptr, &size);
      if (sqlSucceeded(rc))
        rc = SQLColAttribute(handle_, column + 1, SQL_DESC_SCALE, nullptr, 0, nullptr, &digits);
      if (!sqlSucceeded(rc))
        return bindingError("Couldn't get result set column precision or scale", "column",
                            column + 1, rc);
      break;
    default:
      break;
  }
  // A negative length from the driver becomes 0 before the unsigned cast.
  if (size < 0) size = 0;
  return types.MapSqlType(out, static_cast<SQLSMALLINT>(sqlType), static_cast<uint32_t>(size),
                          static_cast<int32_t>(digits));
}

TqErr CStmt::BindColumn(SQLUSMALLINT column, const MappedType& type, void* buffer,
                        SQLLEN* indicator) {
  // Left unbound, a long column is read through GetData instead.
  if (type.cBufferSize == 0) {
    *indicator = SQL_NULL_DATA;
    return 0;
  }
  SQLRETURN rc;
  if (type.cType == SQL_C_NUMERIC) {
    // The precision and scale of a numeric live in the row descriptor. Some drivers refuse
    // SQLSetDescRec there; they take the documented SQLBindCol + SQLSetDescField sequence.
    SQLHDESC ard = nullptr;
    rc = SQLGetStmtAttr(handle_, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr);
    if (sqlSucceeded(rc)) {
      // The same indicator serves as both the length and the indicator pointer.
      rc = SQLSetDescRec(ard, column + 1, SQL_C_NUMERIC, 0, type.cBufferSize,
                         static_cast<SQLSMALLINT>(type.dbColumnSize),
                         static_cast<SQLSMALLINT>(type.dbDigits), buffer, indicator, indicator);
      if (!sqlSucceeded(rc)) {
        rc = SQLBindCol(handle_, column + 1, SQL_C_NUMERIC, buffer, type.cBufferSize, indicator);
        if (sqlSucceeded(rc))
          rc = SQLSetDescField(ard, column + 1, SQL_DESC_TYPE,
                               reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(SQL_C_NUMERIC)), 0);
        if (sqlSucceeded(rc))
          rc = SQLSetDescField(ard, column + 1, SQL_DESC_PRECISION,
                               reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(type.dbColumnSize)), 0);
        if (sqlSucceeded(rc))
          rc = SQLSetDescField(ard, column + 1, SQL_DESC_SCALE,
                               reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(type.dbDigits)), 0);
        // The data pointer is set last, after type, precision and scale, so the record is complete
        // when it is bound.
        if (sqlSucceeded(rc)) rc = SQLSetDescField(ard, column + 1, SQL_DESC_DATA_PTR, buffer, 0);
      }
    }
  } else {
    rc = SQLBindCol(handle_, column + 1, type.cType, buffer, type.cBufferSize, indicator);
  }
  // A failed descriptor lookup, SQLSetDescRec or fallback step all end here with the column's
  // 1-based number.
  if (!sqlSucceeded(rc)) return bindingError("Couldn't bind to result set column", "column", column + 1, rc);
  // A bound column marks the handle used, so Reset unbinds it.
  active_ = true;
  return 0;
}

TqErr CStmt::BindParameter(SQLUSMALLINT parameter, const MappedType& type, void* buffer,
                           SQLLEN* indicator) {
  // Input parameters only; the SQL type, column size and digits come from the mapped type.
  SQLRETURN rc = SQLBindParameter(handle_, parameter + 1, SQL_PARAM_INPUT, type.cType, type.sqlType,
                                  static_cast<SQLULEN>(type.dbColumnSize),
                                  static_cast<SQLSMALLINT>(type.dbDigits), buffer,
                                  type.cBufferSize, indicator);
  if (!sqlSucceeded(rc))
    return bindingError("Couldn't bind to result set parameter", "param", parameter + 1, rc);
  // For numerics the parameter descriptor's type, precision and scale are set explicitly, with the
  // data pointer last.
  if (type.cType == SQL_C_NUMERIC) {
    SQLHDESC apd = nullptr;
    rc = SQLGetStmtAttr(handle_, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr);
    if (sqlSucceeded(rc))
      rc = SQLSetDescField(apd, parameter + 1, SQL_DESC_TYPE,
                           reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(SQL_C_NUMERIC)), 0);
    if (sqlSucceeded(rc))
      rc = SQLSetDescField(apd, parameter + 1, SQL_DESC_PRECISION,
                           reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(type.dbColumnSize)), 0);
    if (sqlSucceeded(rc))
      rc = SQLSetDescField(apd, parameter + 1, SQL_DESC_SCALE,
                           reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(type.dbDigits)), 0);
    if (sqlSucceeded(rc)) rc = SQLSetDescField(apd, parameter + 1, SQL_DESC_DATA_PTR, buffer, 0);
    if (!sqlSucceeded(rc))
      return bindingError("Couldn't set additional property for numeric parameter", "param",
                          parameter + 1, rc);
  }
  // Marks the handle used, so the next Reset drops these parameter bindings.
  active_ = true;
  return 0;
}

TqErr CStmt::GetData(SQLUSMALLINT column, SQLSMALLINT cType, void* buffer, SQLLEN length,
                     SQLLEN* indicator) {
  // Reads one column of the current row; the indicator receives the length or SQL_NULL_DATA.
  SQLRETURN rc = SQLGetData(handle_, column + 1, cType, buffer, length, indicator);
  if (!sqlSucceeded(rc)) return bindingError("Couldn't direct get field value", "column", column + 1, rc);
  return 0;
}

TqErr CStmt::Fetch() {
  if (watcher_) watcher_->Start();
  // The watcher times the fetch separately from the execution.
  SQLRETURN rc = SQLFetch(handle_);
  if (watcher_) watcher_->StopFetch();
  if (sqlSucceeded(rc)) return 0;
  // SQL_NO_DATA after the last row becomes EOF, and the watcher is checked then.
  if (rc == SQL_NO_DATA) {
    if (watcher_) watcher_->Check();
    return TQERR_DB_EOF;
  }
  return statementError("Couldn't fetch next rowset", rc);
}

TqErr CStmt::CatalogTables(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                      TqDBThresholds* thresholds,
                           const char* catalog, const char* schema, const char* table,
                           const char* tableType) {
  // Open closes any earlier handle and allocates a new one with the given cursor type.
  TqErr code = Open(hdbc, owner, cursorType, drain, thresholds);
  if (code != 0) return code;
  SQLRETURN rc = SQLTables(handle_, text(catalog), textLength(catalog), text(schema),
                           textLength(schema), text(table), textLength(table), text(tableType),
                           textLength(tableType));
  // A failed catalog call closes the fresh handle, so the statement is left without one.
  if (!sqlSucceeded(rc)) {
    code = statementError("Couldn't get schema tables", rc);
    Close();
    return code;
  }
  // The result cursor is marked for the next Reset or Close to clear.
  active_ = true;
  return 0;
}

TqErr CStmt::CatalogColumns(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                      TqDBThresholds* thresholds,
                            const char* catalog, const char* schema, const char* table,
                            const char* column) {
  // As for CatalogTables, the open comes first, and a failed catalog call closes the handle.
  TqErr code = Open(hdbc, owner, cursorType, drain, thresholds);
  if (code != 0) return code;
  SQLRETURN rc = SQLColumns(handle_, text(catalog), textLength(catalog), text(schema),
                            textLength(schema), text(table), textLength(table), text(column),
                            textLength(column));
  if (!sqlSucceeded(rc)) {
    code = statementError("Couldn't get schema columns", rc);
    Close();
    return code;
  }
  active_ = true;
  return 0;
}

TqErr CStmt::CatalogStatistics(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                      TqDBThresholds* thresholds,
                               const char* catalog, const char* schema, const char* table,
                               uint16_t unique, uint16_t reserved) {
  // unique and reserved are passed to SQLStatistics unchanged.
  TqErr code = Open(hdbc, owner, cursorType, drain, thresholds);
  if (code != 0) return code;
  SQLRETURN rc = SQLStatistics(handle_, text(catalog), textLength(catalog), text(schema),
                               textLength(schema), text(table), textLength(table), unique,
                               reserved);
  if (!sqlSucceeded(rc)) {
    code = statementError("Couldn't get schema statistics", rc);
    Close();
    return code;
  }
  active_ = true;
  return 0;
}

TqErr CStmt::CatalogTypeInfo(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                      TqDBThresholds* thresholds,
                             int16_t dataType) {
  // dataType selects one SQL type's rows.
  TqErr code = Open(hdbc, owner, cursorType, drain, thresholds);
  if (code != 0) return code;
  SQLRETURN rc = SQLGetTypeInfo(handle_, dataType);
  if (!sqlSucceeded(rc)) {
    code = statementError("Couldn't get SQL-type info", rc);
    Close();
    return code;
  }
  active_ = true;
  return 0;
}

}  // namespace NS_TqDBODBC
