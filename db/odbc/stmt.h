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
#include "types_mapper.h"
#include "db/shared/watcher.h"

namespace NS_TqDBODBC {

class CHDBC;

class CStmt {
 public:
  // map: the connection's native-error map, which outlives the statement.
  explicit CStmt(const ErrorMap* map) : map_(map) {}
  ~CStmt() {
    Close();
    if (watcher_) watcher_->Release();
  }
  CStmt(const CStmt&) = delete;
  CStmt& operator=(const CStmt&) = delete;

  // Allocates a handle on the connection with the cursor type (0 forward only: no attribute).
  // owner (may be null) is referenced while the statement is open; drain copies the
  // connection's check_all_resultsets.
  // thresholds: the connection's store for the execution-time watcher (null: unmeasured).
  TqErr Open(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
             TqDBThresholds* thresholds = nullptr);
  // Uses the other statement's handle, watcher and drain flag without owning the handle;
  // keepAlive (the other statement's owner, may be null) is referenced until Close so that the
  // handle outlives this statement.
  TqErr Attach(CStmt& other, IRc* keepAlive);
  TqErr ExecDirect(const char* sql, bool drain);
  // SQL_SUCCESS and SQL_NO_DATA: 0; SQL_SUCCESS_WITH_INFO: a warning line, 0; else an error
  // line and the mapped code.
  TqErr CheckResult(SQLRETURN rc);
  // Steps through the further results; stops at the first failing one and returns its code.
  TqErr SkipResults();
  TqErr Reset();
  void Close();
  TqErr CheckTableExistence(const char* name, int32_t* exists);

  TqErr Prepare(const char* sql);
  TqErr Execute(bool drain);
  // 0x800B DB:NO_RECORDSET_RETURNED (count stored) when the statement returns no columns.
  TqErr GetResultColumnCount(SQLSMALLINT* count);
  // The field binding of result column `column` (0-based) through the reverse type map.
  TqErr DescribeColumn(SQLUSMALLINT column, MappedType* out, const TypesMapper& types);
  // A long binding (C buffer size 0) is not bound: its indicator becomes SQL_NULL_DATA.
  TqErr BindColumn(SQLUSMALLINT column, const MappedType& type, void* buffer, SQLLEN* indicator);
  TqErr BindParameter(SQLUSMALLINT parameter, const MappedType& type, void* buffer,
                      SQLLEN* indicator);
  TqErr GetData(SQLUSMALLINT column, SQLSMALLINT cType, void* buffer, SQLLEN length,
                SQLLEN* indicator);
  // 0x8006 DB:EOF after the last row.
  TqErr Fetch();
  // Open on the connection and run the catalog function; the rows are then read as a recordset.
  TqErr CatalogTables(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                      TqDBThresholds* thresholds,
                      const char* catalog, const char* schema, const char* table,
                      const char* tableType);
  TqErr CatalogColumns(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                      TqDBThresholds* thresholds,
                       const char* catalog, const char* schema, const char* table,
                       const char* column);
  TqErr CatalogStatistics(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                      TqDBThresholds* thresholds,
                          const char* catalog, const char* schema, const char* table,
                          uint16_t unique, uint16_t reserved);
  TqErr CatalogTypeInfo(CHDBC* hdbc, IRc* owner, int32_t cursorType, bool drain,
                      TqDBThresholds* thresholds,
                        int16_t dataType);

  SQLHSTMT handle() const { return handle_; }
  bool open() const { return handle_ != SQL_NULL_HSTMT; }

 private:
  TqErr statementError(const char* message, SQLRETURN rc);
  TqErr bindingError(const char* message, const char* what, int number, SQLRETURN rc);
  void statementWarning(const char* message, SQLRETURN rc);

  SQLHSTMT handle_ = SQL_NULL_HSTMT;
  bool active_ = false;
  CHDBC* hdbc_ = nullptr;
  IRc* owner_ = nullptr;
  bool ownsHandle_ = true;  // false for a statement attached to another's handle
  bool drain_ = false;
  const ErrorMap* map_;
  std::string sql_;
  tq::db::CSQLExecutionTimeWatcher* watcher_ = nullptr;  // one per opened handle
};

}  // namespace NS_TqDBODBC
