/*
 * Keeps one table row's field values in buffer_ and writes that row with a statement that is
 * prepared once and then reused. Setters mark fields as set. Setting a field that was not set
 * before drops state_ to 0, so the next Insert, Update or Delete builds and prepares its SQL
 * again. Each write goes through a prepare step: it collects the included field names, builds the
 * text, prepares statement_ and binds the parameters to the buffer's slots, and only then
 * executes. For a CUniRecord with a WHERE part, a read of a field that was never set goes to a
 * recordset opened on first use from select_. The lock is recursive, because CUniRecord::Clear
 * calls the base Clear while already holding lock_.
 */
#include "uni_record.h"

#include "connection.h"
#include "db/shared/sql_text.h"

namespace NS_TqDBODBC {

using tq::db::EncloseName;

CUniRecordBase::CUniRecordBase(CConnection* connection, TqDBTableScheme* scheme)
    : scheme_(scheme), connection_(connection), statement_(&connection->errorMap()) {
  // This reference keeps the connection alive for the record's lifetime and is balanced by the
  // Release in the destructor.
  connection_->AddRef();
}

CUniRecordBase::~CUniRecordBase() {
  statement_.Close();  // before the connection it was allocated on may go
  TqSchemeFreeTableScheme(scheme_);
  connection_->Release();
}

TqErr CUniRecordBase::Init(int32_t cursorType) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The bindings are built before the statement is opened, so a failure here leaves the statement
  // unopened.
  TqErr rc = buffer_.BuildFromScheme(scheme_, connection_->types());
  if (rc != 0) return rc;
  return statement_.Open(connection_, nullptr, cursorType, connection_->checkAllResultsets(),
                         connection_->thresholds());
}

TqErr CUniRecordBase::GetFieldsCount(size_t* count) { return TqSchemeGetFieldCount(scheme_, count); }

TqErr CUniRecordBase::GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The base class answers TQERR_DB_NO_SUCH_FIELD here, while CUniRecord reads the value from its
  // WHERE part's first row.
  if (!buffer_.IsSet(index)) return readUnset(index, buffer, size, isNull);
  return buffer_.GetField(index, buffer, size, isNull, nullptr, 0, 0, &statement_);
}

TqErr CUniRecordBase::SetFieldByIndex(uint32_t index, const void* data, size_t size) {
  // A null data pointer is rejected before the lock is taken and leaves the record unchanged.
  if (!data) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bool wasSet = false;
  TqErr rc = buffer_.SetField(index, data, size, &wasSet);
  if (rc != 0) return rc;
  // A newly set field changes the column list of any prepared INSERT or UPDATE, so the statement
  // must be rebuilt. Setting an already set field again keeps the statement, because its
  // parameters point at the field's fixed slot.
  if (!wasSet) state_ = 0;
  return 0;
}

TqErr CUniRecordBase::SetFieldNullByIndex(uint32_t index) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bool wasSet = false;
  TqErr rc = buffer_.SetFieldNull(index, &wasSet);
  if (rc != 0) return rc;
  if (!wasSet) state_ = 0;
  return 0;
}

TqErr CUniRecordBase::CopyFromStruct(const void* image, size_t size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The recursive_mutex lets the same thread take lock_ again if the copy calls back into this
  // record's locked methods.
  return RecordAdapter::CopyFromStruct(image, size);
}

TqErr CUniRecordBase::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Every field becomes unset and state 0 forces the next write to prepare its statement again.
  buffer_.ClearSetFlags();
  state_ = 0;
  return 0;
}

TqErr CUniRecordBase::IsFieldNullByIndex(uint32_t index, int* isNull) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Unlike GetFieldByIndex, this does not fall back to readUnset, so an unset field is reported as
  // missing even when there is a WHERE part.
  if (!buffer_.IsSet(index)) return TQERR_DB_NO_SUCH_FIELD;
  return buffer_.IsFieldNull(index, isNull, &statement_);
}

// ----------------------------------------------------------------------------- CUniRecord

CUniRecord::CUniRecord(CConnection* connection, TqDBTableScheme* scheme, std::string table,
                       TqDBClausePart* where, std::string select)
    : CUniRecordBase(connection, scheme),
      table_(std::move(table)),
      where_(where),
      select_(std::move(select)) {
  // This reference is balanced by the Release in the destructor.
  if (where_) where_->AddRef();
}

CUniRecord::~CUniRecord() {
  // The cached row is released before the WHERE part it was selected by.
  dropRow();
  if (where_) where_->Release();
}

void CUniRecord::dropRow() {
  if (row_) row_->Release();
  row_ = nullptr;
}

TqErr CUniRecord::includedFields(bool all, std::vector<std::string>* names, bool* every) {
  // With all set, every field is marked and stays marked until Clear. A later Insert therefore
  // includes every field too.
  if (all) buffer_.SetAllFlags();
  size_t count = buffer_.count();
  for (size_t i = 0; i < count; ++i) {
    if (!buffer_.IsSet(static_cast<uint32_t>(i))) continue;
    FieldInfo info;
    TqErr rc = TqSchemeGetFieldInfoByIndex(scheme_, i, &info);
    if (rc != 0) return rc;
    names->push_back(EncloseName(info.name));
  }
  // When no field is set, the caller's state_ remains 0 and nothing is prepared.
  if (names->empty()) return TQERR_DB_CANT_INSERT_EMPTY_RECORD;
  *every = names->size() == count;
  return 0;
}

TqErr CUniRecord::prepareInsert(bool all) {
  // Insert() reuses an INSERT of the set fields or of all fields, but PrepareForInsert reuses only
  // one of all fields. For example, after Insert with 3 of 5 fields set (state 1),
  // PrepareForInsert prepares again and reaches state 2.
  if ((!all && (state_ == 1 || state_ == 2)) || (all && state_ == 2)) return 0;
  // The state is reset before the work, so a failure part way leaves 0 and the next call starts
  // over instead of reusing a half-prepared statement.
  state_ = 0;
  std::vector<std::string> names;
  bool every = false;
  TqErr rc = includedFields(all, &names, &every);
  if (rc != 0) return rc;
  std::string sql = tq::db::InsertRowText(table_, names);
  rc = statement_.Prepare(sql.c_str());
  // Parameters are bound in field order, the same order includedFields gave the names and their
  // '?' markers.
  if (rc == 0) rc = buffer_.BindSetParameters(&statement_, nullptr, 0);
  if (rc != 0) return rc;
  // State 2 is reached even from Insert() when every field happened to be set.
  state_ = every ? 2 : 1;
  return 0;
}

TqErr CUniRecord::whereText(std::string* out, int64_t* keyField) {
  *keyField = -1;
  // The WHERE part is used as written, so no key is bound and keyField stays -1.
  if (where_) {
    std::string text;
    TqErr rc = tq::db::ClausePartText(where_, &text);
    if (rc != 0) return rc;
    *out = " WHERE " + text;
    return 0;
  }
  size_t key = 0;
  TqErr rc = TqSchemeGetPrimaryKey(scheme_, &key);
  if (rc != 0) return rc;
  // Without a WHERE part, the key value is the only way to pick the row, so it must have been set.
  if (!buffer_.IsSet(static_cast<uint32_t>(key))) return TQERR_DB_KEY_FIELD_NOT_SET;
  FieldInfo info;
  rc = TqSchemeGetFieldInfoByIndex(scheme_, key, &info);
  if (rc != 0) return rc;
  *out = " WHERE " + EncloseName(info.name) + "=?";
  *keyField = static_cast<int64_t>(key);
  return 0;
}

TqErr CUniRecord::prepareUpdate(bool all, const uint32_t* extra, uint32_t count) {
  // This follows the same reuse rule as prepareInsert, with 3 for the set fields and 4 for all
  // fields.
  if ((state_ == 3 || state_ == 4) && (!all || state_ == 4)) return 0;
  state_ = 0;
  std::vector<std::string> names;
  bool every = false;
  TqErr rc = includedFields(all, &names, &every);
  if (rc != 0) return rc;
  std::string sql = tq::db::UpdateRowText(table_, names);
  std::string where;
  int64_t key = -1;
  rc = whereText(&where, &key);
  if (rc != 0) return rc;
  sql += where;
  rc = statement_.Prepare(sql.c_str());
  if (rc != 0) return rc;
  // extra and count are passed on only when there is a WHERE part; with a key condition they are
  // ignored.
  if (key < 0) {
    rc = buffer_.BindSetParameters(&statement_, extra, count);
  } else {
    rc = buffer_.BindSetParameters(&statement_, nullptr, 0);
    // The key's '?' follows the names.size() SET markers, so it gets position names.size(), for
    // example 2 after "a"=?,"b"=?. This matches the 0 that prepareDelete passes for its only
    // marker.
    if (rc == 0)
      rc = buffer_.BindOneParameter(&statement_, static_cast<uint32_t>(key),
                                    static_cast<SQLUSMALLINT>(names.size()));
  }
  if (rc != 0) return rc;
  state_ = every ? 4 : 3;
  return 0;
}

TqErr CUniRecord::prepareDelete() {
  // A kept DELETE stays valid when the key value changes, because the key parameter is bound to
  // the field's slot.
  if (state_ == 5) return 0;
  state_ = 0;
  std::string where;
  int64_t key = -1;
  TqErr rc = whereText(&where, &key);
  if (rc != 0) return rc;
  std::string sql = "DELETE FROM " + EncloseName(table_) + where;
  rc = statement_.Prepare(sql.c_str());
  // With a WHERE part there is no key marker, so nothing is bound.
  if (rc == 0 && key >= 0) rc = buffer_.BindOneParameter(&statement_, static_cast<uint32_t>(key), 0);
  if (rc != 0) return rc;
  state_ = 5;
  return 0;
}

TqErr CUniRecord::Insert() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TqErr rc = prepareInsert(false);
  return rc != 0 ? rc : statement_.Execute(true);
}

TqErr CUniRecord::Update() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TqErr rc = prepareUpdate(false, nullptr, 0);
  return rc != 0 ? rc : statement_.Execute(true);
}

TqErr CUniRecord::Delete() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TqErr rc = prepareDelete();
  if (rc == 0) rc = statement_.Execute(true);
  // Once the row is deleted, the cached row no longer applies, so the next read of an unset field
  // queries again.
  if (rc == 0) dropRow();
  return rc;
}

TqErr CUniRecord::PrepareForInsert() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return prepareInsert(true);
}

TqErr CUniRecord::PrepareForUpdate() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return prepareUpdate(true, nullptr, 0);
}

TqErr CUniRecord::PrepareForUpdateEx(const uint32_t* fields, uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return prepareUpdate(true, fields, count);
}

TqErr CUniRecord::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Dropping the cached row makes later reads of unset fields run select_ again.
  dropRow();
  return CUniRecordBase::Clear();
}

TqErr CUniRecord::readUnset(uint32_t index, void* buffer, size_t* size, int* isNull) {
  // A record without a WHERE part has no row to read unset fields from.
  if (!where_) return TQERR_DB_NO_SUCH_FIELD;
  if (!row_) {
    TqErr rc = connection_->SQLStatementToRecordset(select_.c_str(), &row_, scheme_);
    if (rc != 0) {
      // row_ is reset so that a failed query leaves no recordset and the next read tries again.
      row_ = nullptr;
      return rc;
    }
    // A failed fetch (DB:EOF for a WHERE part without rows) keeps the recordset, which then
    // answers its state to every later read without a new query.
    rc = row_->FetchNext();
    if (rc != 0) return rc;
  }
  // The recordset was opened with this record's scheme, so its field indexes match the record's.
  return row_->GetFieldByIndex(index, buffer, size, isNull);
}

}  // namespace NS_TqDBODBC
