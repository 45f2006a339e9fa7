#include "table.h"

#include <new>

#include "connection.h"
#include "db/shared/sql_text.h"
#include "uni_record.h"

namespace NS_TqDBODBC {

using tq::db::ClausePartText;
using tq::db::EncloseName;

CTable::CTable(CConnection* connection, TqDBTableScheme* scheme, std::string name,
               int32_t cursorType)
    : connection_(connection), scheme_(scheme), name_(std::move(name)), cursorType_(cursorType) {
  connection_->AddRef();
}

CTable::~CTable() {
  TqSchemeFreeTableScheme(scheme_);
  connection_->Release();
}

TqErr CTable::DeleteTable() { return connection_->DeleteTable(scheme_); }

TqErr CTable::DeleteRecords(TqDBClausePart* where) {
  std::string sql = "DELETE FROM " + EncloseName(name_);
  if (where) {
    std::string text;
    TqErr rc = ClausePartText(where, &text);
    if (rc != 0) return rc;
    sql += " WHERE " + text;
  }
  return connection_->Execute(sql.c_str());
}

TqErr CTable::UpdateRecords(TqDBClausePart* set, TqDBClausePart* where) {
  if (!set) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string text;
  TqErr rc = ClausePartText(set, &text);
  if (rc != 0) return rc;
  std::string sql = "UPDATE " + EncloseName(name_) + " SET " + text;
  if (where) {
    rc = ClausePartText(where, &text);
    if (rc != 0) return rc;
    sql += " WHERE " + text;
  }
  return connection_->Execute(sql.c_str());
}

TqErr CTable::baseSelect(std::string* out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (select_.empty()) {
    std::string fields;
    TqErr rc = tq::db::FieldListText(scheme_, &fields);
    if (rc != 0) return rc;
    std::string text = "SELECT " + fields + " FROM " + EncloseName(name_);
    // A hint of 64 characters or more does not fit and is left out.
    char hint[64] = {};
    size_t size = sizeof hint;
    if (connection_->GetHint(3, hint, &size) == 0 && hint[0] != '\0')
      text += std::string(" ") + hint + " ";
    select_ = text;
  }
  *out = select_;
  return 0;
}

TqErr CTable::selectText(TqDBClausePart* where, TqDBClausePart* orderBy, std::string* out) {
  TqErr rc = baseSelect(out);
  if (rc != 0) return rc;
  std::string text;
  if (where) {
    rc = ClausePartText(where, &text);
    if (rc != 0) return rc;
    *out += " WHERE " + text;
  }
  if (orderBy) {
    rc = ClausePartText(orderBy, &text);
    if (rc != 0) return rc;
    *out += " ORDER BY " + text;
  }
  return 0;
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

TqErr CTable::NewRecord(TqDBRecord** out) { return makeRecord(nullptr, std::string(), out); }

TqErr CTable::GetRecordForUpdate(TqDBRecord** out, TqDBClausePart* where) {
  std::string sql;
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
