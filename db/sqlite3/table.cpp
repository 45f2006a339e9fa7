#include "table.h"

#include <new>

#include "connection.h"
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
  std::string sql = "DELETE FROM " + enclose(name_.c_str());
  if (where) {
    std::string text;
    TqErr rc = clauseText(where, &text);
    if (rc != 0) return rc;
    sql += " WHERE " + text;
  }
  return connection_->Execute(sql.c_str());
}

TqErr CTable::UpdateRecords(TqDBClausePart* set, TqDBClausePart* where) {
  if (!set) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string text;
  TqErr rc = clauseText(set, &text);
  if (rc != 0) return rc;
  std::string sql = "UPDATE " + enclose(name_.c_str()) + " SET " + text;
  if (where) {
    if ((rc = clauseText(where, &text)) != 0) return rc;
    sql += " WHERE " + text;
  }
  return connection_->Execute(sql.c_str());
}

TqErr CTable::baseSelect(std::string* out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (select_.empty()) {
    size_t count = 0;
    TqErr rc = TqSchemeGetFieldCount(scheme_, &count);
    if (rc != 0) return rc;
    if (count == 0) return TQERR_DB_EMPTY_SCHEME;
    std::string text = "SELECT ";
    for (size_t i = 0; i < count; ++i) {
      FieldInfo info;
      if ((rc = TqSchemeGetFieldInfoByIndex(scheme_, i, &info)) != 0) return rc;
      if (i) text += ',';
      text += enclose(info.name);
    }
    text += " FROM " + enclose(name_.c_str());
    char hint[64] = {0};
    size_t size = sizeof hint;
    if (connection_->GetHint(3, hint, &size) == 0 && hint[0]) {
      text += ' ';
      text += hint;
      text += ' ';
    }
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
    if ((rc = clauseText(where, &text)) != 0) return rc;
    *out += " WHERE " + text;
  }
  if (orderBy) {
    if ((rc = clauseText(orderBy, &text)) != 0) return rc;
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

TqErr CTable::NewRecord(TqDBRecord** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* reference = nullptr;
  TqDBMakeNewPtrTableScheme(scheme_, &reference);
  auto* record = new (std::nothrow) CTableRecord(connection_, reference, name_, nullptr, "");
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
