/*
 * Wraps one SQLite statement as a read-only recordset. FetchNext steps it, and each read converts
 * a column of the current row. With a scheme, readValue and copyOut type the columns by field
 * position; without one, readColumn converts by storage class into a requested or declared type.
 * The statement is adopted once, through Open or directly. When the recordset is destroyed, the
 * statement is handed back to its owning query, finalized, or reset. An optional watcher times the
 * first step as execution and the later ones as fetches.
 */
#include "recordset.h"

#include "connection.h"
#include "db/shared/value_conversion.h"
#include "prepared_query.h"

namespace NS_TqDBSQLite3 {

CRecordset::CRecordset(CConnection* connection, TqDBTableScheme* scheme)
    : connection_(connection), scheme_(scheme) {
  connection_->AddRef();
  connection_->objectMade();
}

CRecordset::~CRecordset() {
  if (watcher_) {
    watcher_->Check();
    watcher_->Release();
  }
  if (owner_) {
    // With an owner, finalize_ is ignored and the owning query takes the statement back.
    owner_->recycle(stmt_);
    owner_->Release();
  } else if (stmt_) {
    if (finalize_)
      sqlite3_finalize(stmt_);
    else
      sqlite3_reset(stmt_);
  }
  TqSchemeFreeTableScheme(scheme_);
  connection_->objectGone();
  connection_->Release();
}

TqErr CRecordset::Open(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  TqErr rc = connection_->prepare(sql, &stmt);
  if (rc != 0) return rc;
  // A successful prepare can still yield no statement, which is answered as no recordset.
  if (!stmt) return TQERR_DB_NO_RECORDSET_RETURNED;
  TQLOG_GATED(TqLogInfoEx, kCategory, "Executing SQL-statement (direct);sql '%s';stmt 0x%p", sql,
              static_cast<void*>(stmt));
  return Adopt(stmt, true);
}

TqErr CRecordset::Adopt(sqlite3_stmt* stmt, bool finalizeWhenDone, CPreparedQuery* owner) {
  std::lock_guard<std::mutex> guard(lock_);
  stmt_ = stmt;
  finalize_ = finalizeWhenDone;
  if (owner) {
    owner->AddRef();
    owner_ = owner;
  }
  // The statement is stored before the scheme check, so on a failed check the destructor still
  // disposes of it.
  watcher_ = connection_->makeWatcher(stmt_);
  if (!scheme_) return 0;
  size_t count = 0;
  TqErr rc = TqSchemeGetFieldCount(scheme_, &count);
  if (rc != 0) return rc;
  // Refusing a result with fewer columns than fields lets column() use the field index as the
  // column index. For example, 3 fields over 2 columns fails here.
  if (static_cast<size_t>(sqlite3_column_count(stmt_)) < count) {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Result has fewer columns than the scheme;sql '%s';columns %d;fields %d",
                sqlite3_sql(stmt_), sqlite3_column_count(stmt_), static_cast<int>(count));
    return TQERR_DB_WRONG_DB_SCHEME;
  }
  types_.resize(count);
  for (size_t i = 0; i < count; ++i)
    if ((rc = fieldTypeOf(scheme_, i, &types_[i])) != 0) return rc;
  return 0;
}

TqErr CRecordset::FetchNext() {
  std::lock_guard<std::mutex> guard(lock_);
  // atEnd_ latches after SQLITE_DONE or an error, so later calls return EOF without stepping
  // again.
  if (!stmt_ || atEnd_) return TQERR_DB_EOF;
  // The first step runs the statement; the later ones fetch.
  if (watcher_) watcher_->Start();
  int step = sqlite3_step(stmt_);
  if (watcher_) {
    if (executed_)
      watcher_->StopFetch();
    else
      watcher_->StopExecution();
  }
  executed_ = true;
  if (step == SQLITE_DONE) {
    if (watcher_) watcher_->Check();
    atEnd_ = true;
    return TQERR_DB_EOF;
  }
  if (step != SQLITE_ROW) {
    TqErr rc = connection_->fail("Couldn't fetch next row", sqlite3_sql(stmt_));
    atEnd_ = true;
    return rc;
  }
  // The values are read from the statement's current row when asked for.
  fetched_ = true;
  return 0;
}

TqErr CRecordset::rowCheck() const {
  // End is checked before fetched_, so reads after the last row answer EOF even though a row was
  // fetched before.
  if (atEnd_) return TQERR_DB_EOF;
  if (!fetched_) return TQERR_DB_RECORD_NOT_FETCHED;
  return 0;
}

TqErr CRecordset::GetFieldsCount(size_t* count) {
  if (!count) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (scheme_) return TqSchemeGetFieldCount(scheme_, count);
  std::lock_guard<std::mutex> guard(lock_);
  *count = stmt_ ? static_cast<size_t>(sqlite3_column_count(stmt_)) : 0;
  return 0;
}

// Column index of the current row, or -1 (fields of a scheme beyond the columns were refused
// at Open).
int CRecordset::column(uint32_t index) const {
  // For example, with 3 fields, index 3 maps to -1.
  size_t count = scheme_ ? types_.size() : static_cast<size_t>(sqlite3_column_count(stmt_));
  return index < count ? static_cast<int>(index) : -1;
}

// A column of a result without scheme through the shared conversions: the value as the C form
// of its storage class (INTEGER an i8, REAL an f, TEXT a c, BLOB a b) read in the requested
// type (null type: the column's own, from its declared type).
TqErr CRecordset::readColumn(int c, const char* type, uint32_t n, int32_t m, void* buffer,
                             size_t* size, int* isNull) {
  tq::db::CValueType field;
  const uint8_t* value = nullptr;
  SQLLEN indicator = 0;
  int64_t integer = 0;
  double real = 0;
  int storage = sqlite3_column_type(stmt_, c);
  switch (storage) {
    case SQLITE_INTEGER:
      integer = sqlite3_column_int64(stmt_, c);
      field = {'i', 8, 0, 8};
      value = reinterpret_cast<const uint8_t*>(&integer);
      indicator = 8;
      break;
    case SQLITE_FLOAT:
      real = sqlite3_column_double(stmt_, c);
      field = {'f', 8, 0, 8};
      value = reinterpret_cast<const uint8_t*>(&real);
      indicator = 8;
      break;
    case SQLITE_BLOB: {
      value = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
      // sqlite3_column_bytes is called after the blob or text pointer is taken, so it reports the
      // size of that same form of the value.
      indicator = sqlite3_column_bytes(stmt_, c);
      field = {'b', static_cast<uint32_t>(indicator), 0, static_cast<size_t>(indicator)};
      break;
    }
    case SQLITE_NULL:
      field = columnCValueType(c);
      // A NULL has no storage type to convert from, so it carries the declared column type
      // together with the null indicator.
      indicator = SQL_NULL_DATA;
      break;
    default: {
      value = sqlite3_column_text(stmt_, c);  // NUL-terminated by SQLite
      indicator = sqlite3_column_bytes(stmt_, c);
      // The buffer size counts the terminating NUL, one more than the byte count.
      field = {'c', static_cast<uint32_t>(indicator), 0, static_cast<size_t>(indicator) + 1};
      break;
    }
  }
  char own[2] = {0, 0};
  if (!type) {
    tq::db::CValueType declared = columnCValueType(c);
    own[0] = declared.letter;
    type = own;
    n = declared.n;
    // With no requested type, the column's declared letter and size are used, with scale 0.
    m = 0;
  }
  return tq::db::ReadCValue(field, value, indicator, buffer, size, isNull, type, n, m, kCategory);
}

// The declared type of a column as a C value type (i8, f, c or b; else from the current
// value's storage class).
tq::db::CValueType CRecordset::columnCValueType(int c) {
  FieldType t = columnType(sqlite3_column_decltype(stmt_, c), sqlite3_column_type(stmt_, c));
  tq::db::CValueType v;
  v.letter = t.letter;
  v.n = t.n;
  v.cBufferSize = t.cSize;
  return v;
}

TqErr CRecordset::GetFieldByIndexWithoutScheme(uint32_t index, void* buffer, size_t* size,
                                               int* isNull, const char* type, uint32_t typeSize,
                                               uint32_t scale) {
  // Requested types are only for results without a scheme, and a type must be given.
  if (scheme_) return TQERR_DB_CANT_BE_DONE_WITH_SCHEME;
  if (!type) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = rowCheck();
  if (rc != 0) return rc;
  int c = column(index);
  if (c < 0) return TQERR_DB_NO_SUCH_FIELD;
  return readColumn(c, type, typeSize, static_cast<int32_t>(scale), buffer, size, isNull);
}

TqErr CRecordset::GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) {
  std::lock_guard<std::mutex> guard(lock_);
  return getLocked(index, buffer, size, isNull);
}

// Runs under lock_, taken by the caller, because scratch_ and the statement's row are shared by
// every read.
TqErr CRecordset::getLocked(uint32_t index, void* buffer, size_t* size, int* isNull) {
  TqErr rc = rowCheck();
  if (rc != 0) return rc;
  int c = column(index);
  if (c < 0) return TQERR_DB_NO_SUCH_FIELD;
  if (!scheme_) return readColumn(c, nullptr, 0, 0, buffer, size, isNull);
  sqlite3_value* value = sqlite3_column_value(stmt_, c);
  const FieldType& t = types_[index];
  bool null = false;
  rc = readValue(value, t, &scratch_, &null);
  if (rc != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCategory,
                "Couldn't convert column value;sql '%s';column %d", sqlite3_sql(stmt_), c);
    return rc;
  }
  return copyOut(scratch_, null, t, buffer, size, isNull);
}

TqErr CRecordset::FieldIndexByName(const char* name, uint32_t* index) {
  if (!name) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (scheme_) return ReadOnlyRecordsetAdapter::FieldIndexByName(name, index);
  std::lock_guard<std::mutex> guard(lock_);
  int columns = stmt_ ? sqlite3_column_count(stmt_) : 0;
  for (int i = 0; i < columns; ++i) {
    // The first column whose name matches wins.
    if (sqlite3_stricmp(sqlite3_column_name(stmt_, i), name) == 0) {
      *index = static_cast<uint32_t>(i);
      return 0;
    }
  }
  return TQERR_DB_NO_SUCH_FIELD;
}

TqErr CRecordset::IsFieldNullByIndex(uint32_t index, int* isNull) {
  if (!isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = rowCheck();
  if (rc != 0) return rc;
  int c = column(index);
  if (c < 0) return TQERR_DB_NO_SUCH_FIELD;
  *isNull = sqlite3_column_type(stmt_, c) == SQLITE_NULL ? 1 : 0;
  return 0;
}

}  // namespace NS_TqDBSQLite3
