#include "prepared_query.h"

#include <new>

#include "connection.h"
#include "record.h"
#include "recordset.h"

namespace NS_TqDBSQLite3 {

CPreparedQuery::CPreparedQuery(CConnection* connection, const char* sql,
                               TqDBTableScheme* paramScheme)
    : connection_(connection), sql_(sql ? sql : "") {
  connection_->AddRef();
  connection_->objectMade();
  if (paramScheme) TqDBMakeNewPtrTableScheme(paramScheme, &paramScheme_);
}

CPreparedQuery::~CPreparedQuery() {
  if (params_) params_->Release();
  if (stmt_) sqlite3_finalize(stmt_);
  TqSchemeFreeTableScheme(paramScheme_);
  connection_->objectGone();
  connection_->Release();
}

TqErr CPreparedQuery::CreateParamsRecord(TqDBRecord** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  if (!paramScheme_) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  if (!params_) {
    TqDBTableScheme* reference = nullptr;
    TqDBMakeNewPtrTableScheme(paramScheme_, &reference);
    auto* record = new (std::nothrow) CFieldRecord(connection_, reference);
    if (!record) {
      TqSchemeFreeTableScheme(reference);
      return TQERR_COMMON_NO_MEMORY;
    }
    TqErr rc = record->Init();
    if (rc != 0) {
      record->Release();
      return rc;
    }
    params_ = record;
  }
  params_->AddRef();
  *out = params_;
  return 0;
}

TqErr CPreparedQuery::Prepare() {
  std::lock_guard<std::mutex> guard(lock_);
  if (stmt_) return 0;
  TQLOG_GATED(TqLogInfoEx, kCategory, "Preparing SQL-statement;sql '%s';query 0x%p", sql_.c_str(),
              static_cast<void*>(this));
  TqErr rc = connection_->prepare(sql_.c_str(), &stmt_);
  if (rc == 0 && !stmt_) rc = TQERR_COMMON_WRONG_ARGUMENTS;
  return rc;
}

TqErr CPreparedQuery::bind() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return params_ ? params_->bindByName(stmt_) : 0;
}

TqErr CPreparedQuery::ExecuteNonQuery() {
  TqErr rc = Prepare();
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> guard(lock_);
  if ((rc = bind()) != 0) return rc;
  NS_TqDBODBC::CSQLExecutionTimeWatcher* watcher = connection_->makeWatcher(stmt_);
  if (watcher) watcher->Start();
  int step;
  while ((step = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  if (watcher) {
    watcher->StopExecution();
    watcher->Check();
    watcher->Release();
  }
  if (step != SQLITE_DONE) rc = connection_->fail("SQL-statement execution error", sql_.c_str());
  sqlite3_reset(stmt_);
  return rc;
}

// The recordset gets a statement of its own, so the query may run again while it is open.
TqErr CPreparedQuery::Execute(TqDBTableScheme* resultScheme, TqDBRecordset** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  sqlite3_stmt* stmt = nullptr;
  TqErr rc = connection_->prepare(sql_.c_str(), &stmt);
  if (rc != 0) return rc;
  if (!stmt) return TQERR_DB_NO_RECORDSET_RETURNED;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (params_) rc = params_->bindByName(stmt);
  }
  TqDBTableScheme* reference = nullptr;
  if (rc == 0 && resultScheme) TqDBMakeNewPtrTableScheme(resultScheme, &reference);
  CRecordset* recordset = rc == 0 ? new (std::nothrow) CRecordset(connection_, reference) : nullptr;
  if (!recordset) {
    sqlite3_finalize(stmt);
    TqSchemeFreeTableScheme(reference);
    return rc != 0 ? rc : TQERR_COMMON_NO_MEMORY;
  }
  rc = recordset->Adopt(stmt, true);
  if (rc != 0) {
    recordset->Release();
    return rc;
  }
  *out = recordset;
  return 0;
}

}  // namespace NS_TqDBSQLite3
