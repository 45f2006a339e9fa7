// The DB driver interfaces: the contract between the TqDB library, its driver plug-ins and
// the core library's CREATE TABLE builder (which asks a connection for column types).
//
// Internal to the system: the DB library and every DB driver include this one header; it is
// not part of any library's public C API. Interfaces are abstract C++ classes whose virtual
// slots are the binary contract between separately built modules, so their order must never
// change: new operations go after the last one.
//
// Every interface is reference counted through IRc (slot 0 deleting destructor, AddRef,
// Release returning the new count); every other operation returns a TqErr.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"

struct TqDBHostControl;  // the library's record of one loaded driver
struct TqDBTable;
struct TqDBRecordset;
struct TqDBRecord;
struct TqDBClausePart;

// Row callback of SQLStatement2Enum: a non-zero result stops the walk and becomes its result.
typedef TqErr (*TqDBRecordEnumProc)(TqDBRecord* record, void* user);

// One database connection made by a driver. Created unconnected; Connect binds it to a
// scheme and the driver part of the DB connection string.
struct TqDBConnection : IRc {
  virtual TqErr Connect(TqDBScheme* scheme, const char* connectText) = 0;
  virtual TqErr Disconnect() = 0;
  virtual TqErr GetHostControl(TqDBHostControl** out) = 0;
  virtual TqErr BeginTransaction() = 0;
  virtual TqErr Commit() = 0;
  virtual TqErr Rollback() = 0;
  virtual TqErr CreateTable(TqDBTableScheme* table) = 0;
  virtual TqErr DeleteTable(TqDBTableScheme* table) = 0;
  virtual TqErr OpenTableByName(const char* name, TqDBTable** out) = 0;
  virtual TqErr OpenTable(TqDBTableScheme* table, TqDBTable** out) = 0;
  virtual TqErr CreateWhere(const char* text, TqDBClausePart** out) = 0;
  virtual TqErr CreateOrderBy(const char* text, TqDBClausePart** out) = 0;
  virtual TqErr CreateSet(const char* text, TqDBClausePart** out) = 0;
  // No driver supports it; its five arguments have no fixed meaning.
  virtual TqErr JoinedTablesToRecordset(void* a1, void* a2, void* a3, void* a4, void* a5) = 0;
  virtual TqErr SQLStatementToRecordset(const char* sql, TqDBRecordset** out,
                                        TqDBTableScheme* resultScheme) = 0;
  virtual TqErr SQLStatement2Enum(const char* sql, TqDBRecordEnumProc proc, void* user) = 0;
  virtual TqErr Execute(const char* sql) = 0;
  // The column type of a field for CREATE TABLE, NUL-terminated into buffer (*size bytes in;
  // the core builder passes 64). The mapping from type text to column type is the driver's.
  virtual TqErr GetColumnType(const char* typeText, uint32_t size, int32_t scale, char* buffer,
                              size_t* bufferSize) = 0;
  // The DB library continues the slots here, in this order: GetScheme, CheckTableExistence,
  // LoadHintsFromIni, GetHint, SetHint, LoadThresholdsFromIni, GetThresholdValue,
  // CreatePreparedQuery.
};
