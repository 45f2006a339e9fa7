/*
 * Opens a read-only recordset on one ODBC statement and reads its current row. Each Open method
 * runs SQL text, adopts a prepared query's statement or calls a catalog function. It then hands
 * off to describeAndBind, which types every result column and binds it into buffer_. A column's
 * type comes either from the scheme's field at that position or from the driver's description
 * mapped through the connection's types. FetchNext advances the statement and keeps the atEnd_ and
 * notFetched_ flags, which rowCheck turns into errors for the field reads. The public methods take
 * lock_ around their work; describeAndBind and rowCheck expect it already held.
 */
#include "recordset.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "connection.h"

namespace NS_TqDBODBC {

CRecordset::CRecordset(CConnection* connection, TqDBTableScheme* scheme)
    : scheme_(scheme), connection_(connection), statement_(&connection->errorMap()) {
  // The reference taken here is dropped last in the destructor; the statement's error map comes
  // from this same connection.
  connection_->AddRef();
}

CRecordset::~CRecordset() {
  // The statement is closed first, while the connection reference still holds. Closing drains it,
  // frees an owned handle and drops an owner reference.
  statement_.Close();
  TqSchemeFreeTableScheme(scheme_);
  connection_->Release();
}

TqErr CRecordset::OpenSql(const char* sql) {
  std::lock_guard<std::mutex> guard(lock_);
  // Open closes any earlier handle before allocating a new one. drain is false below, so the rows
  // of the first result stay for fetching.
  TqErr rc = statement_.Open(connection_, nullptr, connection_->cursorType(),
                             connection_->checkAllResultsets(), connection_->thresholds());
  if (rc != 0) return rc;
  rc = statement_.ExecDirect(sql, false);
  if (rc != 0) return rc;
  return describeAndBind();
}

TqErr CRecordset::OpenFromStatement(CStmt& statement, IRc* owner) {
  std::lock_guard<std::mutex> guard(lock_);
  // The handle stays the query's; owner keeps its parameter record alive until this statement
  // closes.
  TqErr rc = statement_.Attach(statement, owner);
  if (rc != 0) return rc;
  return describeAndBind();
}

TqErr CRecordset::OpenCatalogTables(const char* catalog, const char* schema, const char* table,
                                    const char* tableType) {
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = statement_.CatalogTables(connection_, nullptr, connection_->cursorType(),
                                      connection_->checkAllResultsets(), connection_->thresholds(), catalog, schema, table,
                                      tableType);
  // When the catalog call itself fails, the statement has already closed its fresh handle, so
  // nothing is bound.
  return rc != 0 ? rc : describeAndBind();
}

TqErr CRecordset::OpenCatalogColumns(const char* catalog, const char* schema, const char* table,
                                     const char* column) {
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = statement_.CatalogColumns(connection_, nullptr, connection_->cursorType(),
                                       connection_->checkAllResultsets(), connection_->thresholds(), catalog, schema, table,
                                       column);
  return rc != 0 ? rc : describeAndBind();
}

TqErr CRecordset::OpenCatalogStatistics(const char* catalog, const char* schema,
                                        const char* table, uint16_t unique, uint16_t reserved) {
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = statement_.CatalogStatistics(connection_, nullptr, connection_->cursorType(),
                                          connection_->checkAllResultsets(), connection_->thresholds(), catalog, schema,
                                          table, unique, reserved);
  return rc != 0 ? rc : describeAndBind();
}

TqErr CRecordset::OpenCatalogTypeInfo(int16_t dataType) {
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = statement_.CatalogTypeInfo(connection_, nullptr, connection_->cursorType(),
                                        connection_->checkAllResultsets(), connection_->thresholds(), dataType);
  return rc != 0 ? rc : describeAndBind();
}

// Bindings are added in column order, so binding n serves result column n. Example: a SELECT of
// three columns with a two-field scheme binds two columns. At column index 2,
// TqSchemeGetFieldInfoByIndex fails, which is logged and returned, and BindColumns is never
// reached.
TqErr CRecordset::describeAndBind() {
  SQLSMALLINT columns = 0;
  TqErr rc = statement_.GetResultColumnCount(&columns);
  if (rc != 0) return rc;
  for (SQLSMALLINT column = 0; column < columns; ++column) {
    MappedType type;
    if (!scheme_) {
      // Without a scheme, the driver's SQL type, length and precision pick the binding through the
      // connection's reverse map.
      rc = statement_.DescribeColumn(static_cast<SQLUSMALLINT>(column), &type, connection_->types());
      if (rc != 0) return rc;
    } else {
      FieldInfo info;
      rc = TqSchemeGetFieldInfoByIndex(scheme_, static_cast<size_t>(column), &info);
      if (rc != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqdb-odbc",
                    "Couldn't get field info from scheme for bind;fld_idx %d", static_cast<int>(column));
        return rc;
      }
      // The scheme field's type letter, size and scale pick the binding through the connection's
      // forward map.
      rc = connection_->types().MapFieldType(&type, info.type, info.size, info.scale);
      if (rc != 0) return rc;
    }
    buffer_.AddBinding(type);
  }
  return buffer_.BindColumns(&statement_);
}

TqErr CRecordset::rowCheck() const {
  // EOF is checked first. Example: on an empty result, the first FetchNext sets atEnd_ while
  // notFetched_ stays true, and reads report EOF.
  if (atEnd_) return TQERR_DB_EOF;
  if (notFetched_) return TQERR_DB_RECORD_NOT_FETCHED;
  return 0;
}

TqErr CRecordset::GetFieldsCount(size_t* count) {
  if (!count) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::mutex> guard(lock_);
  *count = buffer_.count();
  // The count is stored even when it is zero; a statement without columns reports no recordset.
  return *count == 0 ? TQERR_DB_NO_RECORDSET_RETURNED : 0;
}

TqErr CRecordset::GetFieldByIndexWithoutScheme(uint32_t index, void* buffer, size_t* size,
                                               int* isNull, const char* type, uint32_t typeSize,
                                               uint32_t scale) {
  if (scheme_) return TQERR_DB_CANT_BE_DONE_WITH_SCHEME;
  if (!type) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = rowCheck();
  if (rc != 0) return rc;
  return buffer_.GetField(index, buffer, size, isNull, type, typeSize, static_cast<int32_t>(scale),
                          &statement_);
}

TqErr CRecordset::GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) {
  if (!scheme_) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = rowCheck();
  if (rc != 0) return rc;
  FieldInfo info;
  rc = TqSchemeGetFieldInfoByIndex(scheme_, index, &info);
  // If the scheme has no field at index, GetField is called with no type, size or scale.
  if (rc != 0) return buffer_.GetField(index, buffer, size, isNull, nullptr, 0, 0, &statement_);
  // The field's own type (letter with its size and scale), so long columns read too.
  return buffer_.GetField(index, buffer, size, isNull, info.type, info.size, info.scale, &statement_);
}

TqErr CRecordset::FieldIndexByName(const char* name, uint32_t* index) {
  if (!scheme_) return TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME;
  {
    // The lock covers the row check only and is released before the adapter's lookup runs.
    std::lock_guard<std::mutex> guard(lock_);
    TqErr rc = rowCheck();
    if (rc != 0) return rc;
  }
  return ReadOnlyRecordsetAdapter::FieldIndexByName(name, index);
}

TqErr CRecordset::ImageFieldCount(size_t* fields) {
  std::lock_guard<std::mutex> guard(lock_);
  *fields = buffer_.count();
  return 0;
}

TqErr CRecordset::IsFieldNullByIndex(uint32_t index, int* isNull) {
  if (!isNull) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::mutex> guard(lock_);
  TqErr rc = rowCheck();
  if (rc != 0) return rc;
  return buffer_.IsFieldNull(index, isNull, &statement_);
}

TqErr CRecordset::FetchNext() {
  std::lock_guard<std::mutex> guard(lock_);
  // After EOF the driver is not asked again.
  if (atEnd_) return TQERR_DB_EOF;
  TqErr rc = statement_.Fetch();
  if (rc == TQERR_DB_EOF) atEnd_ = true;
  // Any other error leaves both flags as they were.
  if (rc == 0) notFetched_ = false;
  return rc;
}

}  // namespace NS_TqDBODBC
