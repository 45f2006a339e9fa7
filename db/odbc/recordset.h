// The read-only result of one statement (CRecordset): the rows of a SELECT or of a catalog
// function. The recordset is the record of its current row; its write operations refuse. With
// a result scheme, the scheme's fields type the columns by position; without one the columns
// are typed from their SQL types through the connection's reverse type map and read with a
// requested type. Every operation but the reference count, GetScheme and the fixed answers
// runs under the recordset's lock.
#pragma once

#include <mutex>

#include "bind_buf.h"
#include "common/db_driver.h"
#include "common/record_adapter.h"
#include "stmt.h"

namespace NS_TqDBODBC {

class CConnection;

class CRecordset final : public tq::ReadOnlyRecordsetAdapter<TqDBRecordset> {
 public:
  // connection: referenced here; scheme: a reference the recordset takes over (may be null).
  CRecordset(CConnection* connection, TqDBTableScheme* scheme);
  ~CRecordset() override;

  TqErr OpenSql(const char* sql);
  // The rows of a prepared query's executed statement, whose handle the recordset shares;
  // owner (the query's parameter record) is kept alive while the recordset lives.
  TqErr OpenFromStatement(CStmt& statement, IRc* owner);
  TqErr OpenCatalogTables(const char* catalog, const char* schema, const char* table,
                          const char* tableType);
  TqErr OpenCatalogColumns(const char* catalog, const char* schema, const char* table,
                           const char* column);
  TqErr OpenCatalogStatistics(const char* catalog, const char* schema, const char* table,
                              uint16_t unique, uint16_t reserved);
  TqErr OpenCatalogTypeInfo(int16_t dataType);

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
  // A name is looked up on a fetched row only.
  TqErr FieldIndexByName(const char* name, uint32_t* index) override;
  // The columns bound.
  TqErr ImageFieldCount(size_t* fields) override;

 private:
  TqErr describeAndBind();
  TqErr rowCheck() const;

  TqDBTableScheme* scheme_;
  CConnection* connection_;
  std::mutex lock_;
  bool notFetched_ = true;  // guarded by lock_
  bool atEnd_ = false;      // guarded by lock_
  CBindBuf buffer_;         // guarded by lock_
  CStmt statement_;         // guarded by lock_
};

}  // namespace NS_TqDBODBC
