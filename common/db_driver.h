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
#include <new>

#include "TqSys.h"
#include "common/plugin.h"
#include "common/rc.h"
#include "common/service_driver.h"

// The library's record of one loaded driver, one per created connection: the plug-in holder of
// common/service_driver.h (library, GetService, FreeService, service, load count, in-process
// flag). The connection keeps it and hands it back through GetHostControl; the library
// unloads the driver when the connection's last reference goes. A driver that must stay in
// memory (a connection it could not close) calls AddLoad on it first.
struct TqDBHostControl : tq::CServiceDriver {};

// Which host versions a DB driver accepts: the DB library asks with 1.0.
template <>
struct PluginHostVersion<TqDBHostControl> {
  static constexpr int32_t kMajor = 1;
  static constexpr int32_t kMinMinor = 0;
};

struct TqDBTable;
struct TqDBRecordset;
struct TqDBPreparedQuery;
struct TqDBClausePart;
struct TqDBHints;       // a connection's SQL hint texts (the Prv hint helpers)
struct TqDBThresholds;  // a connection's execution-time thresholds (the Prv threshold helpers)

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
  // A new reference to the scheme given at Connect.
  virtual TqErr GetScheme(TqDBScheme** out) = 0;
  // *exists non-zero when a table of that name exists.
  virtual TqErr CheckTableExistence(const char* name, int32_t* exists) = 0;
  virtual TqErr LoadHintsFromIni(CIniImpl* ini) = 0;
  // Copy-out of hint n: *size in = buffer size, out = length + 1; 7 when it is too small.
  virtual TqErr GetHint(uint32_t number, char* buffer, size_t* size) = 0;
  virtual TqErr SetHint(uint32_t number, const char* text) = 0;
  virtual TqErr LoadThresholdsFromIni(CIniImpl* ini) = 0;
  virtual TqErr GetThresholdValue(uint32_t number, uint64_t* value) = 0;
  // *record receives the parameter record exactly when paramScheme is given.
  virtual TqErr CreatePreparedQuery(TqDBPreparedQuery** query, TqDBRecord** record,
                                    const char* sql, TqDBTableScheme* paramScheme) = 0;
};

// The service object of a DB driver plug-in (module version 8.0 for host 1.0, build 'r').
// FreeService releases it.
struct TqDBDriver : IRc, virtual IMQPluginImpl<8, 0, TqDBHostControl> {
  // An unconnected connection bound to the record, which it keeps and hands back.
  virtual TqErr CreateConnection(TqDBConnection** out, TqDBHostControl* host) = 0;
};

namespace tq {

// The service object of a driver whose connections are Connection objects made for their host
// record (Connection(TqDBHostControl*)): 2 for a null out, TQERR_COMMON_NO_MEMORY without memory.
template <class Connection>
class DBDriverOf final : public RefCounted<TqDBDriver> {
 public:
  TqErr CreateConnection(TqDBConnection** out, TqDBHostControl* host) override {
    if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
    *out = new (std::nothrow) Connection(host);
    return *out ? 0 : TQERR_COMMON_NO_MEMORY;
  }
};

}  // namespace tq

// A WHERE, ORDER BY or SET clause. GetText: *size in = buffer size; out = length + 1; 7 when
// the buffer is smaller.
struct TqDBClausePart : virtual IRc {
  virtual TqErr GetText(char* buffer, size_t* size) = 0;
};

// One table of a connection.
struct TqDBTable : IRc {
  virtual TqErr DeleteTable() = 0;
  virtual TqErr Truncate() = 0;
  virtual TqErr DeleteRecords(TqDBClausePart* where) = 0;
  virtual TqErr UpdateRecords(TqDBClausePart* set, TqDBClausePart* where) = 0;
  virtual TqErr ToRecordset(TqDBRecordset** out, TqDBClausePart* where,
                            TqDBClausePart* orderBy) = 0;
  virtual TqErr NewRecord(TqDBRecord** out) = 0;
  virtual TqErr GetScheme(TqDBTableScheme** out) = 0;
  virtual TqErr GetRecordForUpdate(TqDBRecord** out, TqDBClausePart* where) = 0;
};

// The rows of a statement; the recordset itself is the record of its current row.
struct TqDBRecordset : TqDBRecord {
  virtual TqErr Reserved1() = 0;
  virtual TqErr Reserved2() = 0;
  // The next row becomes current; 0x8006 DB:EOF after the last.
  virtual TqErr FetchNext() = 0;
  virtual TqErr Reserved3() = 0;
};

struct TqDBPreparedQuery : IRc {
  // The parameter record on the parameter scheme; none when the query has no scheme.
  virtual TqErr CreateParamsRecord(TqDBRecord** out) = 0;
  virtual TqErr Prepare() = 0;
  virtual TqErr ExecuteNonQuery() = 0;
  virtual TqErr Execute(TqDBTableScheme* resultScheme, TqDBRecordset** out) = 0;
};
