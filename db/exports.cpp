// The thin shells of the API: each checks its handle and required pointers (0x2 for a null
// one, without any call) and returns the driver operation's code unchanged.
#include "TqDB.h"
#include "common/db_driver.h"

// The return leaves the function the macro is used in. The do/while(0) wrapper lets it stand as a
// single statement, even after an unbraced if.
#define TQDB_REQUIRE(cond)                             \
  do {                                                 \
    if (!(cond)) return TQERR_COMMON_WRONG_ARGUMENTS;  \
  } while (0)

namespace {

// Carries the caller's one-argument callback through SQLStatement2Enum's user pointer.
struct EnumCell {
  // The caller's one-argument callback, which enumAdapter calls for each record.
  TqDBEnumProc proc;
};

// The driver passes back as user the EnumCell that TqDBSQLStatement2Enum handed it. The caller's
// callback code is returned to the driver as the adapter's own.
TqErr enumAdapter(TqDBRecord* record, void* user) {
  return static_cast<EnumCell*>(user)->proc(record);
}

}  // namespace

extern "C" {

// The copy is the same object, not a new connection. AddRef counts one more owner, each of the two
// pointers must later go through TqDBFreeConnection or TqDBCloseConnection, and the driver is
// unloaded with the last one.
TQDB_API TqErr TqDBDuplicateConnectionHandle(TqDBConnection* connection, TqDBConnection** copy) {
  TQDB_REQUIRE(connection && copy);
  connection->AddRef();
  *copy = connection;
  return 0;
}

// Disconnecting keeps the handle and its reference; only a free or a close gives the reference up.
TQDB_API TqErr TqDBDisconnect(TqDBConnection* connection) {
  TQDB_REQUIRE(connection);
  return connection->Disconnect();
}

// Frees only after a successful disconnect. On a disconnect error the reference is kept and the
// caller still owns the handle.
TQDB_API TqErr TqDBCloseConnection(TqDBConnection* connection) {
  TQDB_REQUIRE(connection);
  TqErr rc = connection->Disconnect();
  if (rc != 0) return rc;
  return TqDBFreeConnection(connection);
}

TQDB_API TqErr TqDBBeginTransaction(TqDBConnection* connection) {
  TQDB_REQUIRE(connection);
  return connection->BeginTransaction();
}

TQDB_API TqErr TqDBCommit(TqDBConnection* connection) {
  TQDB_REQUIRE(connection);
  return connection->Commit();
}

TQDB_API TqErr TqDBRollback(TqDBConnection* connection) {
  TQDB_REQUIRE(connection);
  return connection->Rollback();
}

TQDB_API TqErr TqDBCreateTable(TqDBConnection* connection, TqDBTableScheme* table) {
  TQDB_REQUIRE(connection);
  return connection->CreateTable(table);
}

TQDB_API TqErr TqDBDeleteTable(TqDBConnection* connection, TqDBTableScheme* table) {
  TQDB_REQUIRE(connection);
  return connection->DeleteTable(table);
}

// Only the connection is checked; name and out go to the driver as given.
TQDB_API TqErr TqDBOpenTableByName(TqDBConnection* connection, const char* name,
                                   TqDBTable** out) {
  TQDB_REQUIRE(connection);
  return connection->OpenTableByName(name, out);
}

// Unlike the by-name form, out must be non-null here.
TQDB_API TqErr TqDBOpenTable(TqDBConnection* connection, TqDBTableScheme* table,
                             TqDBTable** out) {
  TQDB_REQUIRE(connection && out);
  return connection->OpenTable(table, out);
}

// Resolves the index through the connection's scheme, then opens the table by its table scheme.
// Both scheme handles taken here are freed before returning, whether the lookup and the open
// succeeded or not.
TQDB_API TqErr TqDBOpenTableByIndex(TqDBConnection* connection, size_t number, TqDBTable** out) {
  TQDB_REQUIRE(connection);
  TqDBScheme* scheme = nullptr;
  TqErr rc = connection->GetScheme(&scheme);
  if (rc != 0) return rc;
  TqDBTableScheme* table = nullptr;
  rc = TqSchemeGetTableByIndex(scheme, number, &table);
  // The open runs only after a successful lookup; the open's code, or else the lookup's, is
  // returned.
  if (rc == 0) rc = connection->OpenTable(table, out);
  TqSchemeFreeTableScheme(table);
  TqSchemeFreeScheme(scheme);
  return rc;
}

// The clause text goes on unchecked; only the connection and out are required, as in the order-by
// and set forms below.
TQDB_API TqErr TqDBCreateWhere(const char* text, TqDBConnection* connection,
                               TqDBClausePart** out) {
  TQDB_REQUIRE(connection && out);
  return connection->CreateWhere(text, out);
}

TQDB_API TqErr TqDBCreateOrderBy(const char* text, TqDBConnection* connection,
                                 TqDBClausePart** out) {
  TQDB_REQUIRE(connection && out);
  return connection->CreateOrderBy(text, out);
}

TQDB_API TqErr TqDBCreateSet(const char* text, TqDBConnection* connection, TqDBClausePart** out) {
  TQDB_REQUIRE(connection && out);
  return connection->CreateSet(text, out);
}

// Only the first and fifth pointers are required; the middle three may be null and go to the
// driver as given.
TQDB_API TqErr TqDBJoinedTablesToRecordset(TqDBConnection* connection, void* a1, void* a2,
                                           void* a3, void* a4, void* a5) {
  TQDB_REQUIRE(connection && a1 && a5);
  return connection->JoinedTablesToRecordset(a1, a2, a3, a4, a5);
}

// resultScheme is optional and passed through as given.
TQDB_API TqErr TqDBSQLStatementToRecordset(TqDBConnection* connection, const char* sql,
                                           TqDBRecordset** out, TqDBTableScheme* resultScheme) {
  TQDB_REQUIRE(connection && sql && out);
  return connection->SQLStatementToRecordset(sql, out, resultScheme);
}

TQDB_API TqErr TqDBSQLStatement2Enum(TqDBConnection* connection, const char* sql,
                                     TqDBEnumProc proc) {
  TQDB_REQUIRE(connection && sql && proc);
  // The cell lives on this function's stack, so its pointer is valid only until this call returns.
  // The driver's enumeration must not use it afterwards.
  EnumCell cell{proc};
  return connection->SQLStatement2Enum(sql, &enumAdapter, &cell);
}

// The Ex form gives the caller's two-argument callback and user pointer to the driver directly,
// without a cell.
TQDB_API TqErr TqDBSQLStatement2EnumEx(TqDBConnection* connection, const char* sql,
                                       TqDBEnumProcEx proc, void* user) {
  TQDB_REQUIRE(connection && sql && proc);
  return connection->SQLStatement2Enum(sql, proc, user);
}

TQDB_API TqErr TqDBExecute(TqDBConnection* connection, const char* sql) {
  TQDB_REQUIRE(connection && sql);
  return connection->Execute(sql);
}

TQDB_API TqErr TqDBGetSchemeFromConnection(TqDBConnection* connection, TqDBScheme** out) {
  TQDB_REQUIRE(connection && out);
  return connection->GetScheme(out);
}

TQDB_API TqErr TqDBCheckTableExistence(TqDBConnection* connection, const char* name,
                                       int32_t* exists) {
  TQDB_REQUIRE(connection && name && exists);
  return connection->CheckTableExistence(name, exists);
}

// TqDBConnect also runs these loads on the settings INI. This shell and TqDBLoadThresholdsFromIni
// let a caller apply an INI to an open connection at another time.
TQDB_API TqErr TqDBLoadHintsFromIni(TqDBConnection* connection, CIniImpl* ini) {
  TQDB_REQUIRE(connection && ini);
  return connection->LoadHintsFromIni(ini);
}

// size carries the buffer's size in; buffer, size and the connection are all required.
TQDB_API TqErr TqDBGetHint(TqDBConnection* connection, uint32_t number, char* buffer,
                           size_t* size) {
  TQDB_REQUIRE(connection && buffer && size);
  return connection->GetHint(number, buffer, size);
}

TQDB_API TqErr TqDBSetHint(TqDBConnection* connection, uint32_t number, const char* text) {
  TQDB_REQUIRE(connection && text);
  return connection->SetHint(number, text);
}

TQDB_API TqErr TqDBLoadThresholdsFromIni(TqDBConnection* connection, CIniImpl* ini) {
  TQDB_REQUIRE(connection && ini);
  return connection->LoadThresholdsFromIni(ini);
}

// The value pointer is required; the threshold number goes to the driver unchecked.
TQDB_API TqErr TqDBGetThreshold(TqDBConnection* connection, uint32_t number, uint64_t* value) {
  TQDB_REQUIRE(connection && value);
  return connection->GetThresholdValue(number, value);
}

TQDB_API TqErr TqDBCreatePreparedQuery(TqDBPreparedQuery** query, TqDBRecord** record,
                                       TqDBConnection* connection, const char* sql,
                                       TqDBTableScheme* paramScheme) {
  TQDB_REQUIRE(query && connection && sql);
  // The record pointer and the parameter scheme must be both given or both null. For example, a
  // record pointer without a scheme returns 2 before the driver is called.
  TQDB_REQUIRE((record != nullptr) == (paramScheme != nullptr));
  return connection->CreatePreparedQuery(query, record, sql, paramScheme);
}

// ----------------------------------------------------------------------------- tables

TQDB_API TqErr TqDBTruncateTable(TqDBTable* table) {
  TQDB_REQUIRE(table);
  return table->Truncate();
}

// Drops one reference. Release's result is not passed on: a non-null table always gives 0.
TQDB_API TqErr TqDBCloseTable(TqDBTable* table) {
  TQDB_REQUIRE(table);
  table->Release();
  return 0;
}

TQDB_API TqErr TqDBDeleteRecords(TqDBTable* table, TqDBClausePart* where) {
  TQDB_REQUIRE(table);
  return table->DeleteRecords(where);
}

// The where clause is optional and the set clause required.
TQDB_API TqErr TqDBUpdateRecords(TqDBTable* table, TqDBClausePart* set, TqDBClausePart* where) {
  TQDB_REQUIRE(table && set);
  return table->UpdateRecords(set, where);
}

// The argument order differs from the driver call, where out comes first.
TQDB_API TqErr TqDBTableToRecordset(TqDBTable* table, TqDBClausePart* where,
                                    TqDBClausePart* orderBy, TqDBRecordset** out) {
  TQDB_REQUIRE(table && out);
  return table->ToRecordset(out, where, orderBy);
}

TQDB_API TqErr TqDBNewRecord(TqDBTable* table, TqDBRecord** out) {
  TQDB_REQUIRE(table && out);
  return table->NewRecord(out);
}

TQDB_API TqErr TqDBGetSchemeFromTable(TqDBTable* table, TqDBTableScheme** out) {
  TQDB_REQUIRE(table && out);
  return table->GetScheme(out);
}

TQDB_API TqErr TqDBGetRecordForUpdate(TqDBRecord** out, TqDBTable* table, TqDBClausePart* where) {
  TQDB_REQUIRE(out && table);
  return table->GetRecordForUpdate(out, where);
}

// ----------------------------------------------------------------------------- clauses,
// recordsets, prepared queries

TQDB_API TqErr TqDBFreeWhere(TqDBClausePart* part) {
  TQDB_REQUIRE(part);
  // Clause parts of every kind are released through their IRc base; each call drops one reference.
  static_cast<IRc*>(part)->Release();
  return 0;
}

// Order-by and set clauses use the where release, so any clause part may be freed through any of
// the three.
TQDB_API TqErr TqDBFreeOrderBy(TqDBClausePart* part) { return TqDBFreeWhere(part); }
TQDB_API TqErr TqDBFreeSet(TqDBClausePart* part) { return TqDBFreeWhere(part); }

TQDB_API TqErr TqDBRecordsetFetchNext(TqDBRecordset* recordset) {
  TQDB_REQUIRE(recordset);
  return recordset->FetchNext();
}

TQDB_API TqErr TqDBFreeRecordset(TqDBRecordset* recordset) {
  TQDB_REQUIRE(recordset);
  recordset->Release();
  return 0;
}

TQDB_API TqErr TqDBGetSchemeFromRecordset(TqDBRecordset* recordset, TqDBTableScheme** out) {
  TQDB_REQUIRE(recordset && out);
  return recordset->GetScheme(out);
}

// No new record is made. The recordset object itself is handed out as the record, with one more
// reference counted for the caller.
TQDB_API TqErr TqDBGetRecordFromRecordset(TqDBRecordset* recordset, TqDBRecord** out) {
  TQDB_REQUIRE(recordset && out);
  recordset->AddRef();
  *out = recordset;
  return 0;
}

// resultScheme is optional; the query and out are required.
TQDB_API TqErr TqDBExecutePreparedQuery(TqDBPreparedQuery* query, TqDBTableScheme* resultScheme,
                                        TqDBRecordset** out) {
  TQDB_REQUIRE(query && out);
  return query->Execute(resultScheme, out);
}

TQDB_API TqErr TqDBExecutePreparedQueryNonQuery(TqDBPreparedQuery* query) {
  TQDB_REQUIRE(query);
  return query->ExecuteNonQuery();
}

TQDB_API TqErr TqDBFreePreparedQuery(TqDBPreparedQuery* query) {
  TQDB_REQUIRE(query);
  query->Release();
  return 0;
}

// ----------------------------------------------------------------------------- records

TQDB_API TqErr TqDBInsertRecord(TqDBRecord* record) {
  TQDB_REQUIRE(record);
  return record->Insert();
}

TQDB_API TqErr TqDBUpdateRecord(TqDBRecord* record) {
  TQDB_REQUIRE(record);
  return record->Update();
}

TQDB_API TqErr TqDBDeleteRecord(TqDBRecord* record) {
  TQDB_REQUIRE(record);
  return record->Delete();
}

TQDB_API TqErr TqDBPrepareRecordForUpdate(TqDBRecord* record) {
  TQDB_REQUIRE(record);
  return record->PrepareForUpdate();
}

// fields and count go to the driver unchecked; only the record is required.
TQDB_API TqErr TqDBPrepareRecordForUpdateEx(TqDBRecord* record, const uint32_t* fields,
                                            uint32_t count) {
  TQDB_REQUIRE(record);
  return record->PrepareForUpdateEx(fields, count);
}

TQDB_API TqErr TqDBPrepareRecordForInsert(TqDBRecord* record) {
  TQDB_REQUIRE(record);
  return record->PrepareForInsert();
}

// The record accessors are the core library's, unchanged.
TQDB_API TqErr TqDBGetField(TqDBRecord* record, const char* name, void* buffer, size_t* size) {
  // Unlike the shells above, these accessors check nothing here, so their argument rules are those
  // of the TqRecord functions they call.
  return TqRecordGetField(record, name, buffer, size);
}
TQDB_API TqErr TqDBGetFieldEx(TqDBRecord* record, const char* name, void* buffer, size_t* size,
                              int* isNull) {
  return TqRecordGetFieldEx(record, name, buffer, size, isNull);
}
TQDB_API TqErr TqDBGetFieldByIndex(TqDBRecord* record, uint32_t index, void* buffer,
                                   size_t* size) {
  return TqRecordGetFieldByIndex(record, index, buffer, size);
}
TQDB_API TqErr TqDBGetFieldByIndexEx(TqDBRecord* record, uint32_t index, void* buffer,
                                     size_t* size, int* isNull) {
  return TqRecordGetFieldByIndexEx(record, index, buffer, size, isNull);
}
TQDB_API TqErr TqDBGetFieldByIndexWithoutScheme(TqDBRecord* record, uint32_t index, void* buffer,
                                                size_t* size, const char* type,
                                                uint32_t typeSize, uint32_t scale) {
  return TqRecordGetFieldByIndexWithoutScheme(record, index, buffer, size, type, typeSize, scale);
}
TQDB_API TqErr TqDBGetFieldByIndexWithoutSchemeEx(TqDBRecord* record, uint32_t index,
                                                  void* buffer, size_t* size, int* isNull,
                                                  const char* type, uint32_t typeSize,
                                                  uint32_t scale) {
  return TqRecordGetFieldByIndexWithoutSchemeEx(record, index, buffer, size, isNull, type,
                                                typeSize, scale);
}
TQDB_API TqErr TqDBGetFieldsCount(TqDBRecord* record, size_t* count) {
  return TqRecordGetFieldsCount(record, count);
}
TQDB_API TqErr TqDBSetField(TqDBRecord* record, const char* name, const void* data, size_t size) {
  return TqRecordSetField(record, name, data, size);
}
TQDB_API TqErr TqDBSetFieldByIndex(TqDBRecord* record, uint32_t index, const void* data,
                                   size_t size) {
  return TqRecordSetFieldByIndex(record, index, data, size);
}
TQDB_API TqErr TqDBSetFieldNull(TqDBRecord* record, const char* name) {
  return TqRecordSetFieldNull(record, name);
}
TQDB_API TqErr TqDBCopyToStruct(TqDBRecord* record, void* image, size_t* size) {
  return TqRecordCopyToStruct(record, image, size);
}
TQDB_API TqErr TqDBCopyFromStruct(TqDBRecord* record, const void* image, size_t size) {
  return TqRecordCopyFromStruct(record, image, size);
}
TQDB_API TqErr TqDBCopyRecord(TqDBRecord* destination, TqDBRecord* source) {
  return TqRecordCopyRecord(destination, source);
}
TQDB_API TqErr TqDBGetSchemeFromRecord(TqDBRecord* record, TqDBTableScheme** out) {
  return TqRecordGetSchemeFromRecord(record, out);
}
TQDB_API TqErr TqDBFreeRecord(TqDBRecord* record) { return TqRecordFree(record); }

// Each use defines three getters for one type (by name, by index, and by index without a scheme),
// pasting T onto each name.
#define TQDB_TYPED_GETTER_BODIES_(T, CT)                                                       \
  TQDB_API TqErr TqDBGetField##T(TqDBRecord* record, const char* name, CT* value) {           \
    return TqRecordGetField##T(record, name, value);                                          \
  }                                                                                           \
  TQDB_API TqErr TqDBGetFieldByIndex##T(TqDBRecord* record, uint32_t index, CT* value) {      \
    return TqRecordGetFieldByIndex##T(record, index, value);                                  \
  }                                                                                           \
  TQDB_API TqErr TqDBGetFieldByIndexWithoutScheme##T(TqDBRecord* record, uint32_t index,      \
                                                     CT* value) {                             \
    return TqRecordGetFieldByIndexWithoutScheme##T(record, index, value);                     \
  }
// Nine types give 27 exported getters.
TQDB_TYPED_GETTER_BODIES_(INT8, int8_t)
TQDB_TYPED_GETTER_BODIES_(INT16, int16_t)
TQDB_TYPED_GETTER_BODIES_(INT32, int32_t)
TQDB_TYPED_GETTER_BODIES_(INT64, int64_t)
TQDB_TYPED_GETTER_BODIES_(UINT8, uint8_t)
TQDB_TYPED_GETTER_BODIES_(UINT16, uint16_t)
TQDB_TYPED_GETTER_BODIES_(UINT32, uint32_t)
TQDB_TYPED_GETTER_BODIES_(UINT64, uint64_t)
TQDB_TYPED_GETTER_BODIES_(TqTIME, TqTIME)

}  // extern "C"

// Forwards to the core record library like the accessors above.
TQDB_API TqErr TqDBSetFieldNullByIndex(TqDBRecord* record, uint32_t index) {
  return TqRecordSetFieldNullByIndex(record, index);
}
