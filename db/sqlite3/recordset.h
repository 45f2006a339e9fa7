// The read-only rows of one statement (NS_TqDBSQLite3::CRecordset); the recordset is the
// record of its current row and its write operations refuse (0x8015). With a result scheme
// the scheme's fields type the columns by position; without one the
// columns are typed from their declared types (else the value's storage class) and can be read
// through any requested type (GetFieldByIndexWithoutScheme). Values are converted from the
// statement's current row when they are read (a value that does not convert fails its read). Reads
// before the first fetch answer 0x800E, after the last 0x8006. Operations run under the recordset's
// lock.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "common/db_driver.h"
#include "common/record_adapter.h"
#include "db/shared/value_conversion.h"
#include "db/shared/watcher.h"
#include "values.h"

namespace NS_TqDBSQLite3 {

class CConnection;
class CPreparedQuery;

class CRecordset final : public tq::ReadOnlyRecordsetAdapter<TqDBRecordset> {
 public:
  // connection: referenced here; scheme: a reference the recordset takes over (may be null).
  CRecordset(CConnection* connection, TqDBTableScheme* scheme);
  ~CRecordset() override;

  TqErr Open(const char* sql);
  // Takes over a prepared statement whose parameters are bound (a prepared query's). With an
  // owner the statement goes back to that query when the recordset is done (the recordset holds
  // a reference to it until then); without one it is finalized or, unless finalizeWhenDone,
  // only reset.
  TqErr Adopt(sqlite3_stmt* stmt, bool finalizeWhenDone, CPreparedQuery* owner = nullptr);

  // TqDBRecord
  TqErr GetFieldsCount(size_t* count) override;
  TqErr GetFieldByIndexWithoutScheme(uint32_t index, void* buffer, size_t* size, int* isNull,
                                     const char* type, uint32_t typeSize, uint32_t scale) override;
  TqErr GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) override;
  TqErr IsFieldNullByIndex(uint32_t index, int* isNull) override;
  // TqDBRecordset
  TqErr FetchNext() override;

 protected:
  TqDBTableScheme* RecordScheme() override { return scheme_; }
  // Without a scheme a name is a column name of the statement (ASCII case ignored).
  TqErr FieldIndexByName(const char* name, uint32_t* index) override;
  TqErr ImageFieldCount(size_t* fields) override {
    *fields = types_.size();
    return 0;
  }

 private:
  TqErr rowCheck() const;
  int column(uint32_t index) const;
  TqErr readColumn(int c, const char* type, uint32_t n, int32_t m, void* buffer, size_t* size,
                   int* isNull);
  tq::db::CValueType columnCValueType(int c);
  TqErr getLocked(uint32_t index, void* buffer, size_t* size, int* isNull);

  CConnection* connection_;
  TqDBTableScheme* scheme_;
  std::mutex lock_;
  sqlite3_stmt* stmt_ = nullptr;  // guarded by lock_
  bool finalize_ = true;
  CPreparedQuery* owner_ = nullptr;  // referenced while set
  bool fetched_ = false;                                 // guarded by lock_
  bool executed_ = false;                                // guarded by lock_: the first step ran
  tq::db::CSQLExecutionTimeWatcher* watcher_ = nullptr;  // guarded by lock_; may be null
  bool atEnd_ = false;                                   // guarded by lock_
  std::vector<FieldType> types_;                         // per scheme field, set by Open
  std::vector<uint8_t> scratch_;                         // guarded by lock_
};

}  // namespace NS_TqDBSQLite3
