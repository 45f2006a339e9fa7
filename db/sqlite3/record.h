// Records of the SQLite3 driver that hold their own values.
//
// CFieldRecord keeps one value per scheme field (in a core in-memory record) and which fields
// were set; it is the parameter record of prepared queries, and its writes answer 0x8004.
// Reading an unset field answers 0x8002.
//
// CTableRecord belongs to a table and writes itself: Insert sends the set fields, Update the
// set fields to the row of the primary key (or to the rows of its WHERE part), Delete removes
// that row (or those rows); PrepareForInsert / PrepareForUpdate make every field count as set.
// The statement is prepared once and kept until a field that was not set before is set (or
// Clear); the values are bound at every execution. A record for update (made with a WHERE
// part) reads its unset fields from the first row of its SELECT, queried once.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/db_driver.h"
#include "common/record_adapter.h"
#include "values.h"

namespace NS_TqDBSQLite3 {

class CConnection;

class CFieldRecord : public tq::RecordAdapter<TqDBRecord> {
 public:
  // connection: referenced here; scheme: a reference the record takes over (may be null).
  CFieldRecord(CConnection* connection, TqDBTableScheme* scheme);
  ~CFieldRecord() override;
  TqErr Init();

  // Binds the fields of the list (all fields when null) as parameters first.. in order.
  TqErr bindFields(sqlite3_stmt* stmt, const std::vector<uint32_t>& fields, int first);
  // Binds each set field to the parameter "@<field name>" of the statement, when it has one.
  TqErr bindByName(sqlite3_stmt* stmt);
  // The fields set now, in field order.
  std::vector<uint32_t> setFields();

  TqErr GetFieldsCount(size_t* count) override;
  TqErr GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) override;
  TqErr SetFieldByIndex(uint32_t index, const void* data, size_t size) override;
  TqErr SetFieldNullByIndex(uint32_t index) override;
  // The whole image under the record's lock.
  TqErr CopyFromStruct(const void* image, size_t size) override;
  TqErr Clear() override;
  TqErr IsFieldNullByIndex(uint32_t index, int* isNull) override;

 protected:
  TqDBTableScheme* RecordScheme() override { return scheme_; }
  // Every field through GetFieldByIndex, so a record for update gives its row's values for
  // the fields that are not set.
  TqErr ImageFieldCount(size_t* fields) override {
    *fields = types_.size();
    return 0;
  }
  // An unset field: the base answers 0x8002.
  virtual TqErr readUnset(uint32_t index, void* buffer, size_t* size, int* isNull);
  void markAllSet();
  size_t fieldCount() const { return types_.size(); }
  bool isSet(uint32_t index) const { return index < set_.size() && set_[index]; }

  CConnection* connection_;
  TqDBTableScheme* scheme_;
  std::recursive_mutex lock_;
  int state_ = 0;                 // guarded by lock_: 0 nothing prepared, else the statement kind
  std::vector<FieldType> types_;  // per field, set by Init

 private:
  TqDBRecord* values_ = nullptr;  // guarded by lock_
  std::vector<bool> set_;         // guarded by lock_
  std::vector<uint8_t> scratch_;  // guarded by lock_
};

class CTableRecord final : public CFieldRecord {
 public:
  // where: referenced here (may be null); select: the SELECT of the WHERE part.
  CTableRecord(CConnection* connection, TqDBTableScheme* scheme, const std::string& table,
               TqDBClausePart* where, const std::string& select);
  ~CTableRecord() override;

  TqErr Insert() override;
  TqErr Update() override;
  TqErr Delete() override;
  TqErr PrepareForUpdate() override;
  TqErr PrepareForInsert() override;
  TqErr Clear() override;
  TqErr PrepareForUpdateEx(const uint32_t* fields, uint32_t count) override;

 private:
  enum State { kNone, kInsertSet, kInsertAll, kUpdateSet, kUpdateAll, kDelete };
  TqErr readUnset(uint32_t index, void* buffer, size_t* size, int* isNull) override;
  TqErr prepareInsert(bool all);
  TqErr prepareUpdate(bool all, const uint32_t* extra, uint32_t count);
  TqErr prepareDelete();
  TqErr keyCondition(std::string* sql, uint32_t* key);
  TqErr prepareText(const std::string& sql);
  TqErr run();
  void dropRow();

  std::string table_;
  TqDBClausePart* where_;
  std::string select_;
  sqlite3_stmt* stmt_ = nullptr;  // guarded by lock_
  std::vector<uint32_t> params_;  // guarded by lock_: the fields bound, in order
  TqDBRecordset* row_ = nullptr;  // guarded by lock_
  TqErr rowState_ = 0;            // guarded by lock_: the first fetch's result
};

}  // namespace NS_TqDBSQLite3
