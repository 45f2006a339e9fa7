// Records that write themselves (CUniRecordBase, CUniRecord). A record keeps its fields in a
// bind buffer with one binding per field of its table scheme and owns one statement. The
// caller sets fields; the record prepares the INSERT, UPDATE or DELETE of the fields that are
// set (or of all fields) once and keeps it for the next call while the same fields stay set.
// Parameters are bound to the bind buffer's fixed places, so a kept statement sends the values
// the fields hold at each execution.
//
// CUniRecord belongs to a table: without a WHERE part (NewRecord) it updates and deletes the
// row whose primary key equals its key field; with one (GetRecordForUpdate) it updates and
// deletes the rows of the WHERE part and reads the fields the caller has not set from the
// first row the WHERE part selects. Table and field names are enclosed in double quotes with
// any '"' inside doubled.
//
// Statement state: 0 nothing prepared, 1 INSERT of the set fields, 2 INSERT of all fields,
// 3 UPDATE of the set fields, 4 UPDATE of all fields, 5 DELETE. Setting a field that was not
// set, and Clear, return it to 0. Every operation runs under the record's lock.
#pragma once

#include <mutex>
#include <string>

#include "bind_buf.h"
#include "common/db_driver.h"
#include "common/record_adapter.h"
#include "stmt.h"

namespace NS_TqDBODBC {

class CConnection;
class CRecordset;

class CUniRecordBase : public tq::RecordAdapter<TqDBRecord> {
 public:
  // connection: referenced here; scheme: a reference the record takes over (may be null).
  CUniRecordBase(CConnection* connection, TqDBTableScheme* scheme);
  ~CUniRecordBase() override;

  // The bindings of the scheme's fields and an open statement; the creator releases the
  // record when this fails.
  TqErr Init(int32_t cursorType);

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

  // A read of a field the caller has not set.
  virtual TqErr readUnset(uint32_t, void*, size_t*, int*) { return TQERR_DB_NO_SUCH_FIELD; }

  TqDBTableScheme* scheme_;
  CConnection* connection_;
  std::recursive_mutex lock_;
  CStmt statement_;     // guarded by lock_
  int32_t state_ = 0;   // guarded by lock_
  CBindBuf buffer_;     // guarded by lock_
};

class CUniRecord final : public CUniRecordBase {
 public:
  // where: referenced here (may be null); select: the SELECT text of the WHERE part.
  CUniRecord(CConnection* connection, TqDBTableScheme* scheme, std::string table,
             TqDBClausePart* where, std::string select);
  ~CUniRecord() override;

  TqErr Insert() override;
  TqErr Update() override;
  TqErr Delete() override;
  TqErr PrepareForUpdate() override;
  TqErr PrepareForInsert() override;
  TqErr Clear() override;
  TqErr PrepareForUpdateEx(const uint32_t* fields, uint32_t count) override;

 protected:
  TqErr readUnset(uint32_t index, void* buffer, size_t* size, int* isNull) override;

 private:
  // The included fields (all, or the set ones) as enclosed names; 0x800C when none.
  TqErr includedFields(bool all, std::vector<std::string>* names, bool* every);
  TqErr prepareInsert(bool all);
  TqErr prepareUpdate(bool all, const uint32_t* extra, uint32_t count);
  TqErr prepareDelete();
  // " WHERE <part>" or the key condition; keyField receives the key's field (or -1).
  TqErr whereText(std::string* out, int64_t* keyField);
  void dropRow();

  const std::string table_;
  TqDBClausePart* where_;
  const std::string select_;
  TqDBRecordset* row_ = nullptr;  // guarded by lock_
};

}  // namespace NS_TqDBODBC
