#include "prepared_query.h"

#include <new>
#include <utility>

#include "connection.h"
#include "db/shared/sql_param_parser.h"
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
  if (idle_) sqlite3_finalize(idle_);
  TqSchemeFreeTableScheme(paramScheme_);
  connection_->objectGone();
  connection_->Release();
}

TqErr CPreparedQuery::CreateParamsRecord(TqDBRecord** out) {
  std::lock_guard<std::mutex> guard(lock_);
  TqDBTableScheme* reference = nullptr;
  if (paramScheme_) TqDBMakeNewPtrTableScheme(paramScheme_, &reference);
  auto* record = new (std::nothrow) CFieldRecord(connection_, reference);
  if (!record) {
    TqSchemeFreeTableScheme(reference);
    return TQERR_COMMON_NO_MEMORY;
  }
  if (params_) params_->Release();
  params_ = record;
  bound_ = false;
  TqErr rc = record->Init();
  if (rc != 0) return rc;
  if (out) *out = paramScheme_ ? record : nullptr;
  return 0;
}

// A text with @name markers (and no unterminated quote or comment) is prepared rewritten with
// '?' in their places; any other text as it stands.
TqErr CPreparedQuery::Prepare() {
  std::lock_guard<std::mutex> guard(lock_);
  if (stmt_) return 0;
  tq::db::SqlParamParser parser;
  named_ = parser.Parse(sql_.c_str()) && !parser.names().empty();
  names_.clear();
  if (named_)
    for (const std::string& name : parser.names()) names_.push_back(name.substr(1));
  prepared_ = named_ ? parser.rewritten() : sql_;
  // The query stands for its statement in the log lines.
  TQLOG_GATED(TqLogInfoEx, kCategory, "Preparing SQL-statement;sql '%s';stmt 0x%p",
              prepared_.c_str(), static_cast<void*>(this));
  TqErr rc = connection_->prepare(prepared_.c_str(), &stmt_);
  if (rc == 0 && !stmt_) rc = TQERR_COMMON_WRONG_ARGUMENTS;
  return rc;
}

// Under lock_. The parameters are fixed at the first run that binds: in named mode the set
// field of each name in turn (an unset field takes no parameter, so the markers after it take
// its place; a name without a field is 0x8002 and binds again next time), else the set fields
// in field order.
TqErr CPreparedQuery::bind(sqlite3_stmt* stmt) {
  if (!params_ || !paramScheme_) return 0;
  if (!bound_) {
    std::vector<uint32_t> list;
    if (named_) {
      std::vector<uint32_t> set = params_->setFields();
      for (const std::string& name : names_) {
        size_t position = 0;
        TqErr rc = TqSchemeGetFieldIndexByName(paramScheme_, name.c_str(), &position);
        if (rc != 0) return rc;
        for (uint32_t f : set)
          if (f == position) list.push_back(f);
      }
    } else {
      list = params_->setFields();
    }
    positional_ = std::move(list);
    bound_ = true;
  }
  return params_->bindFields(stmt, positional_, 1);
}

TqErr CPreparedQuery::ExecuteNonQuery() {
  TqErr rc = Prepare();
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> guard(lock_);
  sqlite3_reset(stmt_);
  if ((rc = bind(stmt_)) != 0) return rc;
  rc = connection_->run(stmt_);
  sqlite3_reset(stmt_);
  return rc;
}

void CPreparedQuery::recycle(sqlite3_stmt* stmt) {
  if (!stmt) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!idle_) {
      idle_ = stmt;
      return;
    }
  }
  sqlite3_finalize(stmt);
}

// The recordset gets a statement of its own, so the query may run again while it is open: the
// one an earlier recordset gave back, else a new one.
TqErr CPreparedQuery::Execute(TqDBTableScheme* resultScheme, TqDBRecordset** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  sqlite3_stmt* stmt = nullptr;
  TqErr rc = Prepare();
  if (rc != 0) return rc;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::swap(stmt, idle_);
  }
  if (!stmt) {
    rc = connection_->prepare(prepared_.c_str(), &stmt);
    if (rc != 0) return rc;
    if (!stmt) return TQERR_DB_NO_RECORDSET_RETURNED;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    rc = bind(stmt);
  }
  TqDBTableScheme* reference = nullptr;
  if (rc == 0 && resultScheme) TqDBMakeNewPtrTableScheme(resultScheme, &reference);
  CRecordset* recordset = rc == 0 ? new (std::nothrow) CRecordset(connection_, reference) : nullptr;
  if (!recordset) {
    recycle(stmt);
    TqSchemeFreeTableScheme(reference);
    return rc != 0 ? rc : TQERR_COMMON_NO_MEMORY;
  }
  rc = recordset->Adopt(stmt, true, this);
  if (rc != 0) {
    recordset->Release();
    return rc;
  }
  *out = recordset;
  return 0;
}

}  // namespace NS_TqDBSQLite3
