// The bind exports: from arguments or from an INI section "repl:<section>" of the process INI,
// over a data source or over a DB connection; the unbind, the forced reconnection of clients and
// the change of the life number.
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "TqReplServer.h"
#include "repl/server/custom_ds.h"
#include "repl/server/repl_db.h"
#include "repl/server/repl_server.h"
#include "repl/server/server_library.h"

using nm_TqReplServer::CReplServer;
using nm_TqReplServer::kLog;
using nm_TqReplServer::runLocked;
using nm_TqReplServer::ScopedDataSource;

namespace {

// The longest section name that "repl:" + name fits in 127 characters.
constexpr size_t kMaxSectionName = 122;

// Frees the scheme it holds when it leaves scope, so each early return in bindFromSection frees
// the schemes already made from the INI; this also happens after a successful bind.
struct SchemeRef {
  TqDBScheme* scheme = nullptr;
  ~SchemeRef() {
    if (scheme) TqSchemeFreeScheme(scheme);
  }
};

// A kilobyte key of the section as bytes, multiplied in 64 bits; false for a negative value
// or one beyond max.
bool kilobytes(const char* section, const char* key, int32_t def, uint64_t max, uint64_t* bytes) {
  // Read as int32 with the given default in kilobytes. Negative values fail. The cast through
  // uint32_t and 64-bit multiply keep large values exact: 4194304 KB x 1024 = 4294967296, one more
  // than UINT32_MAX, so false.
  int32_t value = TqIniCustGetInt(TQINI_PROCESS, section, key, def);
  if (value < 0) return false;
  *bytes = uint64_t(uint32_t(value)) * 1024;
  return *bytes <= max;
}

TqErr bindFromSection(CReplServer* server, TQMQ_CONN_HANDLE conn, ITqReplDS* ds,
                      const char* sectionName, uint32_t flags) {
  // The caller caps sectionName at 122 characters, so "repl:" plus the name is at most 127.
  std::string section = std::string("repl:") + sectionName;
  char name[128];
  // A missing key and an empty value both leave name empty and are refused before any size is
  // read.
  TqIniCustGetStr(TQINI_PROCESS, name, sizeof name, section.c_str(), "name", "");
  if (name[0] == 0) {
    TQLOG_GATED(TqLogErrorEx, kLog, "No stream name;section '%s'", section.c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // Every size is checked before anything is bound.
  uint64_t linkBuffer = 0, maxMsg = 0, maxUnacked = 0, snapshot = 0;
  // key, default in kilobytes, largest byte count, target. snapshot_size may reach INT64_MAX since
  // it is later passed as int64_t; the others go out as uint32_t and stop at UINT32_MAX. Default
  // 64 gives 65536 bytes.
  const struct {
    const char* key;
    int32_t def;
    uint64_t max;
    uint64_t* bytes;
  } sizes[] = {
      {"lrpcq_link_buffer_size", 0, UINT32_MAX, &linkBuffer},
      {"msg_max_size", 64, UINT32_MAX, &maxMsg},
      {"max_unacked_size", 256, UINT32_MAX, &maxUnacked},
      {"snapshot_size", 0, INT64_MAX, &snapshot},
  };
  // The first bad key stops the loop; the log names that key.
  for (const auto& size : sizes) {
    if (!kilobytes(section.c_str(), size.key, size.def, size.max, size.bytes)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_INI_PARAMETER, kLog,
                  "Wrong value;section '%s';key '%s'", section.c_str(), size.key);
      return TQERR_COMMON_WRONG_INI_PARAMETER;
    }
  }
  // Both scheme keys are optional; an empty value leaves the pointer null for the bind.
  SchemeRef scheme, filterScheme;
  char text[128];
  TqIniCustGetStr(TQINI_PROCESS, text, sizeof text, section.c_str(), "scheme", "");
  if (text[0] != 0) {
    TqErr e = TqSchemeCreateSchemeFromIni(&scheme.scheme, text);
    if (e != 0) return e;
  }
  TqIniCustGetStr(TQINI_PROCESS, text, sizeof text, section.c_str(), "filterscheme", "");
  if (text[0] != 0) {
    TqErr e = TqSchemeCreateSchemeFromIni(&filterScheme.scheme, text);
    if (e != 0) return e;
  }
  // Flag bit 0 copies the data source scheme's life number into the INI schemes before binding. A
  // data source that reports no scheme fails with TQERR_DB_WRONG_DB_SCHEME; dsScheme is freed by
  // its own SchemeRef.
  if (flags & 1) {
    SchemeRef dsScheme;
    TqErr e = ds->GetScheme(&dsScheme.scheme);
    if (e == 0 && !dsScheme.scheme) e = TQERR_DB_WRONG_DB_SCHEME;
    uint32_t lifeNum = 0;
    if (e == 0) e = TqSchemeGetLifeNum(dsScheme.scheme, &lifeNum);
    if (e == 0 && scheme.scheme) e = TqSchemeSetLifeNum(scheme.scheme, lifeNum);
    if (e == 0 && filterScheme.scheme) e = TqSchemeSetLifeNum(filterScheme.scheme, lifeNum);
    if (e != 0) return e;
  }
  // Assigned before the bind call and not undone if that call fails.
  server->fastLinkBufferSize = static_cast<uint32_t>(linkBuffer);
  TqErr e = TqReplServerBindWithDSInt(server, name, conn, ds, scheme.scheme, filterScheme.scheme);
  if (e != 0) return e;
  // From here a failure leaves the server bound with the settings made so far.
  e = TqReplServerSetLimits(server, static_cast<uint32_t>(maxMsg), static_cast<uint32_t>(maxUnacked));
  if (e == 0) e = TqReplServerSetSnapshotSize(server, snapshot != 0, static_cast<int64_t>(snapshot));
  if (e == 0) {
    // The int32 INI value is cast to uint32_t, so a negative value becomes a large timeout; the
    // default is 1000.
    uint32_t timeout = static_cast<uint32_t>(
        TqIniCustGetInt(TQINI_PROCESS, section.c_str(), "snapshot_timeout", 1000));
    e = TqReplServerSetSnapshotComposeTimeout(server, timeout);
  }
  if (e == 0) {
    e = TqReplServerSetCompressionType(
        server, TqIniCustGetInt(TQINI_PROCESS, section.c_str(), "compression_type", 1));
  }
  if (e == 0) {
    // Up to 255 characters; a missing key passes the empty string.
    char token[256];
    TqIniCustGetStr(TQINI_PROCESS, token, sizeof token, section.c_str(), "token_id", "");
    e = TqReplServerSetToken(server, token);
  }
  return e;
}

// A new DB data source over a duplicate of the connection handle; 1 when it cannot be made.
TqErr makeDbDataSource(TqDBConnection* db, ScopedDataSource* out) {
  // The data source gets its own duplicate handle. If the object cannot be allocated, the
  // duplicate is freed here because nothing else owns it yet.
  TqDBConnection* copy = nullptr;
  TqErr e = TqDBDuplicateConnectionHandle(db, &copy);
  if (e != 0) return e;
  nm_TqReplUtils::TqReplDB* ds = new (std::nothrow) nm_TqReplUtils::TqReplDB(copy);
  if (!ds) {
    TqDBFreeConnection(copy);
    return TQERR_COMMON_NO_MEMORY;
  }
  out->reset(ds);
  return 0;
}

}  // namespace

extern "C" {

TQREPLSERVER_API TqErr TqReplServerBindWithDSInt(TqReplServerHandle server, const char* name,
                                                 TQMQ_CONN_HANDLE conn, ITqReplDS* ds,
                                                 TqDBScheme* scheme, TqDBScheme* filterScheme) {
  // An empty name would leave a bound server that reads as unbound.
  if (!server || !name || !name[0] || !conn || !ds) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return server->Bind(name, conn, ds, scheme, filterScheme); });
}

TQREPLSERVER_API TqErr TqReplServerBindFromSectionWithDSInt(TqReplServerHandle server,
                                                            TQMQ_CONN_HANDLE conn, ITqReplDS* ds,
                                                            const char* section, uint32_t flags) {
  if (!server || !conn || !ds || !section) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A 123-character name is refused before anything is read.
  if (std::strlen(section) > kMaxSectionName) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return bindFromSection(server, conn, ds, section, flags); });
}

TQREPLSERVER_API TqErr TqReplServerBind2(TqReplServerHandle server, const char* name,
                                         TQMQ_CONN_HANDLE conn, TqDBConnection* db,
                                         TqDBScheme* scheme, TqDBScheme* filterScheme) {
  return runLocked([&]() -> TqErr {
    // db is checked inside runLocked; the data source is made for this call from a duplicate
    // handle and held by ds only until the lambda returns.
    if (!db) return TQERR_COMMON_WRONG_ARGUMENTS;
    ScopedDataSource ds;
    TqErr e = makeDbDataSource(db, &ds);
    if (e != 0) return e;
    return TqReplServerBindWithDSInt(server, name, conn, ds.get(), scheme, filterScheme);
  });
}

TQREPLSERVER_API TqErr TqReplServerBind(TqReplServerHandle server, const char* name,
                                        TQMQ_CONN_HANDLE conn, TqDBConnection* db,
                                        TqDBScheme* scheme) {
  // Bind2 with no filter scheme.
  return TqReplServerBind2(server, name, conn, db, scheme, nullptr);
}

TQREPLSERVER_API TqErr TqReplServerBindFromSection2(TqReplServerHandle server,
                                                    TQMQ_CONN_HANDLE conn, TqDBConnection* db,
                                                    const char* section, uint32_t flags) {
  return runLocked([&]() -> TqErr {
    if (!db) return TQERR_COMMON_WRONG_ARGUMENTS;
    ScopedDataSource ds;
    TqErr e = makeDbDataSource(db, &ds);
    if (e != 0) return e;
    return TqReplServerBindFromSectionWithDSInt(server, conn, ds.get(), section, flags);
  });
}

TQREPLSERVER_API TqErr TqReplServerBindFromSection(TqReplServerHandle server,
                                                   TQMQ_CONN_HANDLE conn, TqDBConnection* db,
                                                   const char* section) {
  // Flags 0: the life number is not copied from the data source.
  return TqReplServerBindFromSection2(server, conn, db, section, 0);
}

TQREPLSERVER_API TqErr TqReplServerUnbind(TqReplServerHandle server) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  return runLocked([&]() { return server->Unbind(); });
}

TQREPLSERVER_API TqErr TqReplServerReconnectClients(TqReplServerHandle server, int32_t clear) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  // clear is narrowed to uint8_t, so 256 arrives as 0.
  return runLocked([&]() { return server->ReconnectClients(static_cast<uint8_t>(clear)); });
}

TQREPLSERVER_API TqErr TqReplServerSetLifeNum(TqReplServerHandle server, uint32_t lifeNum) {
  if (!server) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Runs SetLifeNum through runLocked and returns its result.
  return runLocked([&]() { return server->SetLifeNum(lifeNum); });
}

}  // extern "C"
