/*
 * CTable runs table-level SQL through a connection it holds a reference to. DELETE and UPDATE
 * texts come from the shared SQL-text helpers and go straight to Execute. SELECT text is a cached
 * base plus WHERE and ORDER BY, and it either becomes a recordset or seeds a record. Each record
 * gets its own copy of the scheme. The destructor frees the scheme and releases the connection.
 */
#include "table.h"

#include <new>

#include "connection.h"
#include "db/shared/sql_text.h"
#include "uni_record.h"

namespace NS_TqDBODBC {

CTable::CTable(CConnection* connection, TqDBTableScheme* scheme, std::string name,
               int32_t cursorType)
    : connection_(connection), scheme_(scheme), name_(std::move(name)), cursorType_(cursorType) {
  // The destructor pairs this with Release, so the connection lives at least as long as the table.
  connection_->AddRef();
}

CTable::~CTable() {
  TqSchemeFreeTableScheme(scheme_);
  connection_->Release();
}

TqErr CTable::DeleteTable() { return connection_->DeleteTable(scheme_); }

TqErr CTable::DeleteRecords(TqDBClausePart* where) {
  std::string sql;
  TqErr rc = tq::db::DeleteRowsText(name_, where, &sql);
  // When text building fails, its code is returned and nothing runs on the connection.
  return rc != 0 ? rc : connection_->Execute(sql.c_str());
}

TqErr CTable::UpdateRecords(TqDBClausePart* set, TqDBClausePart* where) {
  std::string sql;
  TqErr rc = tq::db::UpdateRowsText(name_, set, where, &sql);
  return rc != 0 ? rc : connection_->Execute(sql.c_str());
}

TqErr CTable::selectText(TqDBClausePart* where, TqDBClausePart* orderBy, std::string* out) {
  std::string base;
  {
    // The lock covers only building and copying the cached base. SelectText then runs on the copy
    // outside the lock.
    std::lock_guard<std::mutex> guard(lock_);
    if (select_.empty()) {
      TqErr rc = tq::db::BaseSelectText(scheme_, name_, connection_, &select_);
      if (rc != 0) {
        // Clearing the cache after a failed build makes the next call try again, instead of
        // keeping a partial text.
        select_.clear();
        return rc;
      }
    }
    base = select_;
  }
  return tq::db::SelectText(base, where, orderBy, out);
}

TqErr CTable::ToRecordset(TqDBRecordset** out, TqDBClausePart* where, TqDBClausePart* orderBy) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string sql;
  TqErr rc = selectText(where, orderBy, &sql);
  if (rc != 0) return rc;
  return connection_->SQLStatementToRecordset(sql.c_str(), out, scheme_);
}

TqErr CTable::makeRecord(TqDBClausePart* where, const std::string& select, TqDBRecord** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* scheme = nullptr;
  // The copy is passed to the record. If allocating the record fails, the copy is freed here.
  TqDBMakeNewPtrTableScheme(scheme_, &scheme);
  auto* record = new (std::nothrow) CUniRecord(connection_, scheme, name_, where, select);
  if (!record) {
    TqSchemeFreeTableScheme(scheme);
    return TQERR_COMMON_NO_MEMORY;
  }
  TqErr rc = record->Init(cursorType_);
  if (rc != 0) {
    record->Release();
    return rc;
  }
  *out = record;
  return 0;
}

// A new record has no WHERE and an empty SELECT text.
TqErr CTable::NewRecord(TqDBRecord** out) { return makeRecord(nullptr, std::string(), out); }

TqErr CTable::GetRecordForUpdate(TqDBRecord** out, TqDBClausePart* where) {
  std::string sql;
  // This uses the same SELECT as ToRecordset, without ORDER BY.
  TqErr rc = selectText(where, nullptr, &sql);
  if (rc != 0) return rc;
  return makeRecord(where, sql, out);
}

TqErr CTable::GetScheme(TqDBTableScheme** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  return TqDBMakeNewPtrTableScheme(scheme_, out);
}

}  // namespace NS_TqDBODBC
