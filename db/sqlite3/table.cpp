/*
 * Turns table operations into SQL text executed through the connection, and makes CTableRecord
 * objects for new rows or for rows picked by a WHERE part. The base SELECT is built from the
 * scheme once and kept in select_ under lock_. Each record gets its own scheme reference, which it
 * frees itself.
 */
#include "table.h"

#include <new>

#include "connection.h"
#include "db/shared/sql_text.h"
#include "record.h"

namespace NS_TqDBSQLite3 {

CTable::CTable(CConnection* connection, TqDBTableScheme* scheme, const char* name)
    : connection_(connection), scheme_(scheme), name_(name ? name : "") {
  connection_->AddRef();
  connection_->objectMade();
}

CTable::~CTable() {
  TqSchemeFreeTableScheme(scheme_);
  connection_->objectGone();
  connection_->Release();
}

TqErr CTable::DeleteTable() { return connection_->DeleteTable(scheme_); }

TqErr CTable::DeleteRecords(TqDBClausePart* where) {
  std::string sql;
  TqErr rc = tq::db::DeleteRowsText(name_, where, &sql);
  return rc != 0 ? rc : connection_->Execute(sql.c_str());
}

TqErr CTable::UpdateRecords(TqDBClausePart* set, TqDBClausePart* where) {
  std::string sql;
  TqErr rc = tq::db::UpdateRowsText(name_, set, where, &sql);
  return rc != 0 ? rc : connection_->Execute(sql.c_str());
}

TqErr CTable::baseSelect(std::string* out) {
  std::lock_guard<std::mutex> guard(lock_);
  // Built on first use and reused afterwards; ToRecordset and GetRecordForUpdate both go through
  // it.
  if (select_.empty()) {
    TqErr rc = tq::db::BaseSelectText(scheme_, name_, connection_, &select_);
    if (rc != 0) return rc;
  }
  *out = select_;
  return 0;
}

TqErr CTable::selectText(TqDBClausePart* where, TqDBClausePart* orderBy, std::string* out) {
  std::string base;
  TqErr rc = baseSelect(&base);
  if (rc != 0) return rc;
  return tq::db::SelectText(base, where, orderBy, out);
}

TqErr CTable::ToRecordset(TqDBRecordset** out, TqDBClausePart* where, TqDBClausePart* orderBy) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string sql;
  TqErr rc = selectText(where, orderBy, &sql);
  if (rc != 0) return rc;
  return connection_->SQLStatementToRecordset(sql.c_str(), out, scheme_);
}

TqErr CTable::NewRecord(TqDBRecord** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* reference = nullptr;
  TqDBMakeNewPtrTableScheme(scheme_, &reference);
  auto* record = new (std::nothrow) CTableRecord(connection_, reference, name_, nullptr, "");
  // A failed allocation leaves the scheme reference with no owner, so it is freed here. After
  // construction the record owns it, and Release frees it on an Init failure.
  if (!record) {
    TqSchemeFreeTableScheme(reference);
    return TQERR_COMMON_NO_MEMORY;
  }
  TqErr rc = record->Init();
  if (rc != 0) {
    record->Release();
    return rc;
  }
  *out = record;
  return 0;
}

TqErr CTable::GetScheme(TqDBTableScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TqDBMakeNewPtrTableScheme(scheme_, out);
}

TqErr CTable::GetRecordForUpdate(TqDBRecord** out, TqDBClausePart* where) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string sql;
  TqErr rc = selectText(where, nullptr, &sql);
  if (rc != 0) return rc;
  TqDBTableScheme* reference = nullptr;
  TqDBMakeNewPtrTableScheme(scheme_, &reference);
  // The WHERE part is referenced by the record, which uses it for its UPDATE and DELETE text and
  // reads unset fields through the matching SELECT.
  auto* record = new (std::nothrow) CTableRecord(connection_, reference, name_, where, sql);
  if (!record) {
    TqSchemeFreeTableScheme(reference);
    return TQERR_COMMON_NO_MEMORY;
  }
  rc = record->Init();
  if (rc != 0) {
    record->Release();
    return rc;
  }
  *out = record;
  return 0;
}

}  // namespace NS_TqDBSQLite3
