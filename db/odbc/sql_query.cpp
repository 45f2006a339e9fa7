/*
 * Prepares and runs one SQL text through a parameter record that owns the statement. ODBCSqlQuery
 * holds the text and the current CUniRecordForPQ. CreateParamsRecord must come before Prepare,
 * ExecuteNonQuery and Execute, which otherwise answer an internal error. Run binds the record's
 * fields as parameters once per prepare and executes. Execute then opens a CRecordset that shares
 * the record's statement and keeps the record alive.
 */
#include "sql_query.h"

#include <new>

#include "connection.h"
#include "recordset.h"

namespace NS_TqDBODBC {

TqErr CUniRecordForPQ::Prepare(const std::string& text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Preparing resets the statement's parameters: the next run binds again.
  bound_ = false;
  // Named markers are used only when the parser finishes the text and finds at least one name; the
  // rewritten text with '?' is then prepared.
  if (parser_.Parse(text.c_str()) && !parser_.names().empty()) {
    named_ = true;
    return statement_.Prepare(parser_.rewritten().c_str());
  }
  named_ = false;
  return statement_.Prepare(text.c_str());
}

TqErr CUniRecordForPQ::Run(bool noRows) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Ends whatever results a previous run left pending on the shared handle before executing again.
  TqErr rc = statement_.SkipResults();
  if (rc != 0) return rc;
  if (!bound_) {
    rc = named_ ? buffer_.BindNamedParameters(&statement_, scheme_, parser_.names())
                : buffer_.BindSetParameters(&statement_, nullptr, 0);
    // A failed bind leaves bound_ false, so the next run tries again.
    if (rc != 0) return rc;
    bound_ = true;
  }
  return statement_.Execute(noRows);
}

TqErr CUniRecordForPQ::OpenResult(CRecordset* recordset) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Passing this as owner keeps the record, and so the handle, alive while the recordset lives.
  return recordset->OpenFromStatement(statement_, this);
}

ODBCSqlQuery::ODBCSqlQuery(CConnection* connection, const char* sql, TqDBTableScheme* scheme)
    : connection_(connection), sql_(sql ? sql : ""), scheme_(scheme) {
  connection_->AddRef();
}

ODBCSqlQuery::~ODBCSqlQuery() {
  TqSchemeFreeTableScheme(scheme_);
  if (record_) record_->Release();
  connection_->Release();
}

TqErr ODBCSqlQuery::CreateParamsRecord(TqDBRecord** out) {
  TqDBTableScheme* scheme = nullptr;
  // The record gets its own scheme handle made from the query's; it is freed here if the record
  // cannot be allocated.
  if (scheme_) TqDBMakeNewPtrTableScheme(scheme_, &scheme);
  auto* record = new (std::nothrow) CUniRecordForPQ(connection_, scheme);
  if (!record) {
    TqSchemeFreeTableScheme(scheme);
    return TQERR_COMMON_NO_MEMORY;
  }
  // A new record replaces the earlier one, whose reference the query drops.
  if (record_) record_->Release();
  record_ = record;
  TqErr rc = record_->Init(connection_->cursorType());
  if (rc != 0) return rc;
  // The record stays the query's: the caller gets it without a reference of its own.
  if (out) *out = scheme_ ? record_ : nullptr;
  return 0;
}

TqErr ODBCSqlQuery::Prepare() {
  if (!record_) return TQERR_COMMON_INTERNAL_ERROR;
  return record_->Prepare(sql_);
}

TqErr ODBCSqlQuery::ExecuteNonQuery() {
  if (!record_) return TQERR_COMMON_INTERNAL_ERROR;
  return record_->Run(true);
}

TqErr ODBCSqlQuery::Execute(TqDBTableScheme* resultScheme, TqDBRecordset** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!record_) return TQERR_COMMON_INTERNAL_ERROR;
  TqErr rc = record_->Run(false);
  if (rc != 0) return rc;
  TqDBTableScheme* scheme = nullptr;
  // The recordset takes over this scheme handle, not the caller's resultScheme.
  if (resultScheme) TqDBMakeNewPtrTableScheme(resultScheme, &scheme);
  auto* recordset = new (std::nothrow) CRecordset(connection_, scheme);
  if (!recordset) {
    TqSchemeFreeTableScheme(scheme);
    return TQERR_COMMON_NO_MEMORY;
  }
  rc = record_->OpenResult(recordset);
  if (rc != 0) {
    // On a failed open the new recordset is released rather than returned, and *out is left
    // untouched.
    recordset->Release();
    return rc;
  }
  *out = recordset;
  return 0;
}

}  // namespace NS_TqDBODBC
