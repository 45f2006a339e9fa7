// The table-driver interfaces: the contract between the TqTbl library and its table drivers
// (the built-in in-memory driver ":TQISAM:" and driver libraries such as the replicated ISAM
// cache).
//
// Internal to the system: the table library and every table driver include this one header; it
// is not part of any library's public C API. The virtual slots are the binary contract between
// separately built modules, so their order must never change: new operations go after the last.
//
// Every operation returns a TqErr (0 success) unless noted. Connections and tables are
// reference counted through IRc (slot 0 deleting destructor, AddRef, Release returning the new
// count; the last Release destroys the object).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/plugin.h"
#include "common/service_driver.h"
#include "common/repl_ds.h"
#include "core/include/TqSys.h"

struct TqTblDriver;
struct TqTblConnection;
struct TqTblTable;

// The driver manager's record of one loaded driver; one per connection created: the loaded
// plug-in (library handle or registry entry, entry functions, service object, load count).
// The library unloads the driver through it when the last count goes (tbl/driver_manager.h).
// A driver takes a count (AddLoad) for every connection it creates and gives it back (Unload)
// when that connection is destroyed; the driver manager holds the first count until the last
// reference of the connection is released, so a driver is never unloaded under its own code.
struct TqTblHostControl {
  tq::CServiceDriver driver;
};

// A table driver is a plug-in for the host interface TqTblHostControl, version 1.0.
template <>
struct PluginHostVersion<TqTblHostControl> {
  static constexpr int32_t kMajor = 1;
  static constexpr int32_t kMinMinor = 0;
};

// The module version the table library wants of a driver: major 3, minor at least 7.
constexpr int32_t kTblDriverMajor = 3;
constexpr int32_t kTblDriverMinMinor = 7;

// The service object of a table driver. GetService hands it out typed as TqTblDriver*.
struct TqTblDriver : virtual IMQPluginImpl<3, 7, TqTblHostControl> {
  // A new unconnected connection bound to the host control (one reference for the caller);
  // 1 on memory exhaustion.
  virtual TqErr CreateConnection(TqTblConnection** out, TqTblHostControl* host) = 0;

 protected:
  ~TqTblDriver() = default;
};

// Enumeration callback: ordinal from 0, the stored record (not a copy), the user value. A
// non-zero result stops the enumeration and becomes its result.
typedef uint32_t (*TqTblEnumProc)(uint32_t ordinal, void* record, void* user);

// One connection of a driver: its scheme, tables, transactions and options.
struct TqTblConnection : IRc {
  virtual TqErr Connect(TqDBScheme* scheme, const char* driverString) = 0;
  virtual TqErr Disconnect() = 0;
  virtual TqErr GetHostControl(TqTblHostControl** out) = 0;
  virtual TqErr BeginTransaction() = 0;
  virtual TqErr Commit() = 0;
  virtual TqErr Rollback() = 0;
  // The table at that position among the scheme's tables, with a reference added.
  virtual TqErr OpenTableByIndex(TqTblTable** out, size_t tableNumber) = 0;
  // The connected scheme with a reference added.
  virtual TqErr GetScheme(TqDBScheme** out) = 0;
  virtual TqErr LoadDatabase() = 0;
  virtual TqErr SaveDatabase() = 0;
  virtual TqErr GetDBConnection(TqDBConnection** out) = 0;
  virtual TqErr FlushChanges() = 0;
  virtual TqErr SetOptions(uint32_t options) = 0;
  virtual TqErr GetOptions(uint32_t* options) = 0;
  virtual TqErr GetReplDS(ITqReplDS** out) = 0;
  // The five database and scheme operations run on a connection that was never connected.
  virtual TqErr CreateDatabase(const char* driverString, TqDBScheme* scheme, uint32_t flags) = 0;
  virtual TqErr DeleteDatabase(const char* driverString, TqDBScheme* scheme) = 0;
  virtual TqErr CreateSchemeFromDatabase(TqDBScheme** out, const char* driverString,
                                         const char* schemesTable, const char* schemeName) = 0;
  virtual TqErr SaveSchemeToDatabase(TqDBScheme* scheme, const char* driverString,
                                     const char* schemesTable, const char* schemeName) = 0;
  virtual TqErr DeleteSchemeFromDatabase(const char* driverString, const char* schemesTable,
                                         const char* schemeName) = 0;
  // No driver of the system implements it: COMMON:NOT_SUPPORTED.
  virtual TqErr Commit2(void* argument) = 0;
};

// One table of a connected scheme. Records are the caller's buffers laid out as the C
// structure of the table scheme; index numbers are positions in the table scheme.
struct TqTblTable : IRc {
  virtual TqErr Truncate() = 0;
  virtual TqErr GetScheme(TqDBTableScheme** out) = 0;
  // The buffer holds the key fields on entry and the whole record on return.
  virtual TqErr GetRec(void* record, size_t indexNumber) = 0;
  virtual TqErr GetRecsCount(uint64_t* count) = 0;
  // flags bit 0: reverse order. from and to may be null (open ends); both ends inclusive.
  virtual TqErr EnumRecs(size_t indexNumber, uint32_t flags, TqTblEnumProc callback, void* user,
                         const void* from, const void* to) = 0;
  virtual TqErr GetRecMin(void* out, size_t indexNumber, const void* from, const void* to) = 0;
  virtual TqErr GetRecMax(void* out, size_t indexNumber, const void* from, const void* to) = 0;
  virtual TqErr Insert(const void* record) = 0;
  virtual TqErr Update(size_t indexNumber, const void* record) = 0;
  virtual TqErr Delete(size_t indexNumber, const void* keyRecord) = 0;
  virtual TqErr GetRecSize(uint64_t* size) = 0;
  virtual TqErr Load() = 0;
  virtual TqErr Save() = 0;
  virtual TqErr PostPrepared(const void* record) = 0;
  // Each out pointer is optional; the connection comes with a reference added.
  virtual TqErr GetTableInfo(uint64_t* tableNumber, TqTblConnection** connection) = 0;
  virtual TqErr ClearOldRev(uint64_t revision) = 0;
  virtual TqErr ClearDeleted() = 0;
  virtual TqErr GetLatestTableIdRevision(uint64_t* lastId, uint64_t* lastRevision) = 0;
  virtual TqErr PostPreparedEx(const void* record, uint32_t flags) = 0;
  virtual TqErr ClearOldRev2(uint64_t revision, uint32_t flags) = 0;
};

// A table of the in-memory driver: one more operation, the stored record found by key without
// copying it (valid until the record is deleted, the table truncated or disconnected).
struct TqISAMTblTable : TqTblTable {
  virtual TqErr GetRecPtr(size_t indexNumber, const void* keyRecord, void** out) = 0;
};
