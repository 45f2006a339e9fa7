// The replication server's data source: the interface through which a replication server
// reads the tables it publishes. One declaration for the server library (its DB data source
// and the custom data sources it loads), the replicated ISAM cache and the table library (a
// table connection may hand one out through TqTblConnection::GetReplDS; the table library
// only passes the pointer on and never calls it).
//
// Reference counted through IRc (slot 0 deleting destructor, 1 AddRef, 2 Release). The slots
// after Release are the binary contract between separately built modules: their order never
// changes, new ones go after the last.
//
// Cookie: the value a data source gives a server in AttachServer (the ISAM cache hands out a
// pointer, so it is pointer-sized). The server passes it back as the first argument of every
// later call it makes for itself. Data sources are called on the server library's thread
// inside its process-wide lock; their reference count is atomic, so a holder outside the lock
// may release.
//
// A holder of a custom data source (one made by a plug-in) releases it through
// TqReplServerFreeCustomDS rather than Release alone: the release that drops the last
// reference also unloads the plug-in.
#pragma once

#include <cstdint>

#include "core/include/TqSys.h"
#include "common/plugin.h"
#include "common/service_driver.h"

// The compiled ACL of the system extensions (TqSysExt.h), passed through untouched.
namespace NS_TqACL {
class TqACL;
}
typedef NS_TqACL::TqACL TqACL;

// One row of EnumRecords: the record is the data source's and is overwritten by the next row;
// a non-zero result stops the enumeration and becomes its result.
typedef TqErr (*TqReplDSEnumProc)(TqDBRecord* record, void* context);

// EnumRecords flags.
constexpr uint32_t kReplDSEnumToHigh = 0x1;    // stop at `high` (both bounds included)
constexpr uint32_t kReplDSEnumLiveOnly = 0x2;  // only rows whose act is 0

// The empty marker base that every data source names besides ITqReplDS.
struct ITqReplDSVersion {};

struct ITqReplDS : IRc {
  // 3: a server binds the data source with its stream scheme; *cookie receives what the data
  // source wants back in later calls (left as it is by a data source that uses none).
  virtual TqErr AttachServer(TqDBScheme* streamScheme, uintptr_t* cookie) = 0;
  // 4: the server is unbound.
  virtual TqErr DetachServer(uintptr_t cookie) = 0;
  // 5: the plug-in holder that a data source made by a plug-in received at its creation; 16
  // (COMMON:NOT_SUPPORTED) from any other data source.
  virtual TqErr GetServiceDriver(tq::CServiceDriver** holder) = 0;
  // 6: the scheme of the data source's tables, a new reference for the caller.
  virtual TqErr GetScheme(TqDBScheme** scheme) = 0;
  // 7: whether the transaction key names this data source (false for null).
  virtual bool IsSameSource(const void* key) = 0;
  // 8: calls proc once a row in ascending revision order for the rows with revision >= low
  // (with kReplDSEnumToHigh also <= high) and, with kReplDSEnumLiveOnly, only live rows (5
  // COMMON:NOT_IMPLEMENTED from a data source that cannot select them). acl and clientNode are
  // the requesting channel's (null on the online path); no data source uses them.
  virtual TqErr EnumRecords(uintptr_t cookie, TqACL* acl, const char* clientNode,
                            TqDBTableScheme* table, int64_t low, int64_t high, uint32_t flags,
                            TqReplDSEnumProc proc, void* context) = 0;
  // 9: the smallest revision of the table, INT64_MAX when it is empty.
  virtual TqErr GetMinRevision(uintptr_t cookie, TqDBTableScheme* table, int64_t* out) = 0;
  // 10: the smallest revision of a live row, INT64_MAX when there is none.
  virtual TqErr GetFirstLiveRevision(uintptr_t cookie, TqDBTableScheme* table,
                                     int64_t* out) = 0;
  // 11: whether the table keeps only its recent revisions.
  virtual TqErr IsOnlineServerTable(uintptr_t cookie, TqDBTableScheme* table, uint8_t* out) = 0;
  // 12: the first revision an online server table can still serve (0: cannot tell).
  virtual TqErr GetFirstOnlineRevision(uintptr_t cookie, TqDBTableScheme* table,
                                       int64_t* out) = 0;
  // 13: the revision the table's next change gets: greatest revision + 1, 0 when empty.
  virtual TqErr GetNextRevision(uintptr_t cookie, TqDBTableScheme* table, int64_t* out) = 0;
  // 14: sets the revision the table's next change gets (the server library never calls it).
  virtual TqErr SetNextRevision(uintptr_t cookie, TqDBTableScheme* table, int64_t revision) = 0;
};

// ----------------------------------------------------------------------------- custom data
// sources: plug-ins loaded by name through tq::CServiceDriver ("GetService"/"FreeService").

// The host side of the handshake: the server library presents version 1.0 and wants a
// plug-in of major version 1.
struct TqReplDSHost;
template <>
struct PluginHostVersion<TqReplDSHost> {
  static constexpr int32_t kMajor = 1;
  static constexpr int32_t kMinMinor = 0;
};
constexpr int32_t kReplDSDriverMajor = 1;

// The service object of a custom data-source plug-in; GetService hands it out typed as
// ITqReplDSDriver*. The derived plug-in states its own version through IMQPluginImpl.
struct ITqReplDSDriver : virtual IMQPlugin {
  // A new data source (one reference for the caller) over the DB connection (may be null), for
  // the out-stream section named. holder is the plug-in's loader: the data source keeps it and
  // gives it back through GetServiceDriver; it must not unload it.
  virtual TqErr CreateDS(ITqReplDS** out, TqDBConnection* connection, tq::CServiceDriver* holder,
                         const char* section) = 0;

 protected:
  ~ITqReplDSDriver() = default;
};
