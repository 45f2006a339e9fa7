/*
 * Keeps one value per scheme field in a core in-memory record, plus a flag per field telling
 * whether it was set, and binds those values to SQLite statements. CFieldRecord binds either by
 * position or by "@name". CTableRecord builds INSERT, UPDATE or DELETE text from the set fields,
 * prepares it into stmt_ and reruns it with fresh bindings until state_ goes back to 0. That
 * happens when a field is set for the first time or when Clear runs. A record made with a WHERE
 * part reads its unset fields lazily from the first row of its SELECT.
 */
#include "record.h"

#include <cstring>

#include "connection.h"

namespace NS_TqDBSQLite3 {

// ----------------------------------------------------------------------------- CFieldRecord

CFieldRecord::CFieldRecord(CConnection* connection, TqDBTableScheme* scheme)
    : connection_(connection), scheme_(scheme) {
  // The destructor undoes these two calls in reverse order, so the connection is still referenced
  // when objectGone runs.
  connection_->AddRef();
  connection_->objectMade();
}

CFieldRecord::~CFieldRecord() {
  TqRecordFree(values_);
  TqSchemeFreeTableScheme(scheme_);
  connection_->objectGone();
  connection_->Release();
}

// Must run before the record is used, since it sizes types_ and set_ from the scheme and creates
// values_. With a null scheme the record has zero fields and values_ stays null; the range checks
// below return before values_ is reached.
TqErr CFieldRecord::Init() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!scheme_) return 0;
  size_t count = 0;
  TqErr rc = TqSchemeGetFieldCount(scheme_, &count);
  if (rc != 0) return rc;
  types_.resize(count);
  set_.assign(count, false);
  for (size_t i = 0; i < count; ++i)
    if ((rc = fieldTypeOf(scheme_, i, &types_[i])) != 0) return rc;
  return TqRecordCreateInMemory(&values_, scheme_);
}

TqErr CFieldRecord::bindFields(sqlite3_stmt* stmt, const std::vector<uint32_t>& fields, int first) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Parameters are numbered upward from first, one per listed field. For example, fields {2,5}
  // with first 1 bind field 2 to ?1 and field 5 to ?2. The first failure returns at once and
  // leaves the earlier bindings in place.
  int p = first;
  for (uint32_t index : fields) {
    TqErr rc = 0;
    if (!isSet(index))
      rc = sqlite3_bind_null(stmt, p) == SQLITE_OK ? 0 : TQERR_DB_DRIVER_ERROR;
    else
      rc = bindRecordField(stmt, p, values_, index, types_[index], &scratch_);
    if (rc != 0) return rc;
    ++p;
  }
  return 0;
}

TqErr CFieldRecord::bindByName(sqlite3_stmt* stmt) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (uint32_t i = 0; i < types_.size(); ++i) {
    FieldInfo info;
    TqErr rc = TqSchemeGetFieldInfoByIndex(scheme_, i, &info);
    if (rc != 0) return rc;
    int p = sqlite3_bind_parameter_index(stmt, (std::string("@") + info.name).c_str());
    // sqlite3_bind_parameter_index gives 0 when the statement has no "@<name>" parameter, so that
    // field is skipped. A field that is present but unset is bound as NULL.
    if (p == 0) continue;
    if (!isSet(i))
      rc = sqlite3_bind_null(stmt, p) == SQLITE_OK ? 0 : TQERR_DB_DRIVER_ERROR;
    else
      rc = bindRecordField(stmt, p, values_, i, types_[i], &scratch_);
    if (rc != 0) return rc;
  }
  return 0;
}

std::vector<uint32_t> CFieldRecord::setFields() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<uint32_t> fields;
  for (uint32_t i = 0; i < set_.size(); ++i)
    if (set_[i]) fields.push_back(i);
  return fields;
}

TqErr CFieldRecord::GetFieldsCount(size_t* count) {
  if (!count) return TQERR_COMMON_WRONG_ARGUMENTS;
  *count = types_.size();
  return 0;
}

TqErr CFieldRecord::readUnset(uint32_t, void*, size_t*, int*) { return TQERR_DB_NO_SUCH_FIELD; }

TqErr CFieldRecord::GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (index >= types_.size()) return TQERR_DB_NO_SUCH_FIELD;
  // An unset field in range goes to readUnset, so a subclass decides what such a read returns.
  if (!isSet(index)) return readUnset(index, buffer, size, isNull);
  return values_->GetFieldByIndex(index, buffer, size, isNull);
}

TqErr CFieldRecord::SetFieldByIndex(uint32_t index, const void* data, size_t size) {
  if (!data) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (index >= types_.size()) return TQERR_DB_NO_SUCH_FIELD;
  // A decimal may come as a whole TqBCDII: only the type word and the digits of the field's
  // precision are its value.
  const FieldType& type = types_[index];
  // For example, with cSize 12, a 20-byte value keeps only its first 12 bytes. A cSize of 0 stores
  // the size as given.
  if ((type.letter == 'd' || type.letter == 's') && type.cSize && size > type.cSize)
    size = type.cSize;
  TqErr rc = values_->SetFieldByIndex(index, data, size);
  if (rc != 0) return rc;
  // Only the first setting of a field resets state_, because the prepared INSERT or UPDATE lists
  // exactly the set fields. Later value changes only need a new binding.
  if (!set_[index]) {
    set_[index] = true;
    state_ = 0;
  }
  return 0;
}

TqErr CFieldRecord::SetFieldNullByIndex(uint32_t index) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (index >= types_.size()) return TQERR_DB_NO_SUCH_FIELD;
  TqErr rc = values_->SetFieldNullByIndex(index);
  if (rc != 0) return rc;
  if (!set_[index]) {
    set_[index] = true;
    state_ = 0;
  }
  return 0;
}

TqErr CFieldRecord::CopyFromStruct(const void* image, size_t size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return RecordAdapter::CopyFromStruct(image, size);
}

TqErr CFieldRecord::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  set_.assign(types_.size(), false);
  state_ = 0;
  if (!scheme_) return 0;
  TqDBRecord* fresh = nullptr;
  // The fresh record is made before the old one is freed. If creating it fails, values_ keeps the
  // old values, yet every field already counts as unset.
  TqErr rc = TqRecordCreateInMemory(&fresh, scheme_);
  if (rc != 0) return rc;
  TqRecordFree(values_);
  values_ = fresh;
  return 0;
}

TqErr CFieldRecord::IsFieldNullByIndex(uint32_t index, int* isNull) {
  if (!isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // isSet also rejects indexes out of range. Unlike GetFieldByIndex, an unset field here is not
  // read through readUnset.
  if (!isSet(index)) return TQERR_DB_NO_SUCH_FIELD;
  return values_->IsFieldNullByIndex(index, isNull);
}

void CFieldRecord::markAllSet() {
  for (uint32_t i = 0; i < types_.size(); ++i) {
    if (!set_[i]) {
      // Each unset field becomes a set NULL, so a statement prepared next lists every field. The
      // prepare callers reset state_ themselves.
      values_->SetFieldNullByIndex(i);
      set_[i] = true;
    }
  }
}

// ----------------------------------------------------------------------------- CTableRecord

CTableRecord::CTableRecord(CConnection* connection, TqDBTableScheme* scheme,
                           const std::string& table, TqDBClausePart* where,
                           const std::string& select)
    : CFieldRecord(connection, scheme), table_(table), where_(where), select_(select) {
  if (where_) static_cast<IRc*>(where_)->AddRef();
}

CTableRecord::~CTableRecord() {
  // Runs before the base destructor releases the connection, so the statement is finalized while
  // the connection is still held.
  dropRow();
  if (stmt_) sqlite3_finalize(stmt_);
  if (where_) static_cast<IRc*>(where_)->Release();
}

void CTableRecord::dropRow() {
  if (row_) row_->Release();
  row_ = nullptr;
  rowState_ = 0;
}

TqErr CTableRecord::readUnset(uint32_t index, void* buffer, size_t* size, int* isNull) {
  if (!where_) return TQERR_DB_NO_SUCH_FIELD;
  if (!row_) {
    // Only the first unset read runs the SELECT. Its first fetch result is kept in rowState_, so
    // an empty result answers every later unset read with that same error, with no new query,
    // until dropRow.
    TqErr rc = connection_->SQLStatementToRecordset(select_.c_str(), &row_, scheme_);
    if (rc != 0) return rc;
    rowState_ = row_->FetchNext();
  }
  if (rowState_ != 0) return rowState_;
  return row_->GetFieldByIndex(index, buffer, size, isNull);
}

TqErr CTableRecord::prepareText(const std::string& sql) {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  // The record stands for its statement in the log lines.
  TQLOG_GATED(TqLogInfoEx, kCategory, "Preparing SQL-statement;sql '%s';stmt 0x%p", sql.c_str(),
              static_cast<void*>(this));
  return connection_->prepare(sql.c_str(), &stmt_);
}

TqErr CTableRecord::prepareInsert(bool all) {
  // A plain Insert reuses any insert statement, since the set list changes only through a first
  // setting or Clear, and both reset state_. PrepareForInsert reuses only a statement over all
  // fields.
  if ((!all && (state_ == kInsertSet || state_ == kInsertAll)) || (all && state_ == kInsertAll))
    return 0;
  // Reset before building, so a failing step below leaves nothing to reuse.
  state_ = kNone;
  if (all) markAllSet();
  std::string names, marks;
  params_.clear();
  // For example, with fields a, b, c and only a and c set, the text is INSERT INTO t (a,c) VALUES
  // (?,?), with names as EncloseName writes them, and params_ becomes {0,2}.
  for (uint32_t i = 0; i < fieldCount(); ++i) {
    if (!isSet(i)) continue;
    FieldInfo info;
    TqErr rc = TqSchemeGetFieldInfoByIndex(scheme_, i, &info);
    if (rc != 0) return rc;
    if (!params_.empty()) {
      names += ',';
      marks += ',';
    }
    names += tq::db::EncloseName(info.name);
    marks += '?';
    params_.push_back(i);
  }
  if (params_.empty()) return TQERR_DB_CANT_INSERT_EMPTY_RECORD;
  TqErr rc = prepareText("INSERT INTO " + tq::db::EncloseName(table_.c_str()) + " (" + names +
                         ") VALUES (" + marks + ")");
  if (rc != 0) return rc;
  state_ = params_.size() == fieldCount() ? kInsertAll : kInsertSet;
  return 0;
}

TqErr CTableRecord::keyCondition(std::string* sql, uint32_t* key) {
  size_t position = 0;
  TqErr rc = TqSchemeGetPrimaryKey(scheme_, &position);
  if (rc != 0) return rc;
  FieldInfo info;
  if ((rc = TqSchemeGetFieldInfoByIndex(scheme_, position, &info)) != 0) return rc;
  // An unset key cannot locate the row, so keyCondition fails instead of adding the WHERE text.
  if (!isSet(static_cast<uint32_t>(position))) return TQERR_DB_KEY_FIELD_NOT_SET;
  *sql += " WHERE " + tq::db::EncloseName(info.name) + "=?";
  *key = static_cast<uint32_t>(position);
  return 0;
}

TqErr CTableRecord::prepareUpdate(bool all, const uint32_t* extra, uint32_t count) {
  // An extra field list always prepares again. Otherwise a plain Update reuses any update
  // statement, while PrepareForUpdate reuses only one over all fields.
  if ((state_ == kUpdateSet || state_ == kUpdateAll) && (!all || state_ == kUpdateAll) && !extra)
    return 0;
  state_ = kNone;
  if (all) markAllSet();
  // Updated by its key, the row already holds the key's value. An integer key is left out of
  // the SET list: SQLite rewrites every index on a column the statement assigns, even to the
  // value it has, so assigning the key would write its index's page in each update for nothing.
  // (Another type's equality need not be identity, -0.0 and 0.0 or a collation's, so its key is
  // assigned as given.)
  size_t setCount = 0;
  for (uint32_t i = 0; i < fieldCount(); ++i)
    if (isSet(i)) ++setCount;
  if (setCount == 0) return TQERR_DB_CANT_INSERT_EMPTY_RECORD;
  std::string condition;
  uint32_t key = 0;
  bool keyLeftOut = false;
  if (!where_) {
    TqErr rc = keyCondition(&condition, &key);
    if (rc != 0) return rc;
    keyLeftOut = types_[key].letter == 'i' || types_[key].letter == 'u';
  }
  std::string sql = "UPDATE " + tq::db::EncloseName(table_.c_str()) + " SET ";
  params_.clear();
  // For example, take fields id (integer key), name and age, with id and name set and no WHERE
  // part. The text is UPDATE t SET name=? WHERE id=?, params_ is {1,0}, and setCount still counts
  // id.
  for (uint32_t i = 0; i < fieldCount(); ++i) {
    if (!isSet(i) || (keyLeftOut && i == key)) continue;
    FieldInfo info;
    TqErr rc = TqSchemeGetFieldInfoByIndex(scheme_, i, &info);
    if (rc != 0) return rc;
    if (!params_.empty()) sql += ',';
    sql += tq::db::EncloseName(info.name) + "=?";
    params_.push_back(i);
  }
  if (params_.empty()) {
    // Only the key is set: the statement assigns it, as one with nothing to assign cannot be.
    FieldInfo info;
    TqErr rc = TqSchemeGetFieldInfoByIndex(scheme_, key, &info);
    if (rc != 0) return rc;
    sql += tq::db::EncloseName(info.name) + "=?";
    params_.push_back(key);
  }
  if (where_) {
    std::string text;
    TqErr rc = tq::db::ClausePartText(where_, &text);
    if (rc != 0) return rc;
    sql += " WHERE " + text;
    // Extra fields are bound after the SET values, in the order given, to the placeholders of the
    // WHERE text.
    for (uint32_t i = 0; extra && i < count; ++i) {
      if (extra[i] >= fieldCount()) return TQERR_DB_NO_SUCH_FIELD;
      params_.push_back(extra[i]);
    }
  } else {
    sql += condition;
    params_.push_back(key);
  }
  TqErr rc = prepareText(sql);
  if (rc != 0) return rc;
  state_ = setCount == fieldCount() ? kUpdateAll : kUpdateSet;
  return 0;
}

TqErr CTableRecord::prepareDelete() {
  // The delete text depends on no set field, so once prepared it is reused. With a WHERE part
  // nothing is bound.
  if (state_ == kDelete) return 0;
  state_ = kNone;
  std::string sql = "DELETE FROM " + tq::db::EncloseName(table_.c_str());
  params_.clear();
  if (where_) {
    std::string text;
    TqErr rc = tq::db::ClausePartText(where_, &text);
    if (rc != 0) return rc;
    sql += " WHERE " + text;
  } else {
    uint32_t key = 0;
    TqErr rc = keyCondition(&sql, &key);
    if (rc != 0) return rc;
    params_.push_back(key);
  }
  TqErr rc = prepareText(sql);
  if (rc != 0) return rc;
  state_ = kDelete;
  return 0;
}

TqErr CTableRecord::run() {
  // Every parameter is bound again, so the earlier bindings need no clearing.
  sqlite3_reset(stmt_);
  TqErr rc = bindFields(stmt_, params_, 1);
  if (rc != 0) return rc;
  rc = connection_->run(stmt_);
  // Returns the statement to its initial state, so it stays inactive between calls.
  sqlite3_reset(stmt_);
  return rc;
}

TqErr CTableRecord::Insert() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TqErr rc = prepareInsert(false);
  return rc != 0 ? rc : run();
}

TqErr CTableRecord::Update() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TqErr rc = prepareUpdate(false, nullptr, 0);
  return rc != 0 ? rc : run();
}

TqErr CTableRecord::Delete() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TqErr rc = prepareDelete();
  if (rc == 0) rc = run();
  // Dropped only after a successful delete, so later unset reads query again and do not give the
  // removed row's values.
  if (rc == 0) dropRow();
  return rc;
}

TqErr CTableRecord::PrepareForUpdate() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return prepareUpdate(true, nullptr, 0);
}

TqErr CTableRecord::PrepareForInsert() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return prepareInsert(true);
}

TqErr CTableRecord::PrepareForUpdateEx(const uint32_t* fields, uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return prepareUpdate(true, fields, count);
}

TqErr CTableRecord::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A record for update re-reads its row after Clear.
  dropRow();
  return CFieldRecord::Clear();
}

}  // namespace NS_TqDBSQLite3
