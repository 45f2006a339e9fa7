// The C API of the ACL replication client (include/TqACLReplClient.h) over CReplACLClient.
#include <new>

#include "TqACLReplClient.h"
#include "common/module_identity.h"
#include "repl/aclclient/acl_client.h"

TQ_MODULE_IDENTITY("TqACLReplClient");

using nm_TqACLReplClient::CReplACLClient;
using nm_TqACLReplClient::kLog;

namespace {
// The handle is the object's own address, so converting back is a plain cast with no check.
CReplACLClient* object(TqReplACLClient* handle) { return reinterpret_cast<CReplACLClient*>(handle); }
}  // namespace

extern "C" {

TQACLREPLCLIENT_API TqErr TqReplACLCreate(TqReplACLClient** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  // With nothrow, a failed allocation becomes code 1 instead of an exception crossing the C
  // boundary.
  CReplACLClient* client = new (std::nothrow) CReplACLClient;
  if (!client) return TQERR_COMMON_NO_MEMORY;
  *out = reinterpret_cast<TqReplACLClient*>(client);
  // *out is set before Create runs, so the caller holds the handle even when Create fails and can
  // still free it.
  return client->Create();
}

TQACLREPLCLIENT_API TqErr TqReplACLOpen(TqReplACLClient* handle, TQMQ_CONN_HANDLE conn,
                                        const char* streams, const char* dbConnect,
                                        TqReplACLCallback callback, void* user) {
  // Only this entry point requires a non-empty connection string; the DB-connection variant passes
  // an empty one together with its connection object.
  if (!handle || !dbConnect || !*dbConnect) return TQERR_COMMON_WRONG_ARGUMENTS;
  // No connection object here, so Open works from the connection string.
  return object(handle)->Open(conn, streams, dbConnect, nullptr, callback, user);
}

TQACLREPLCLIENT_API TqErr TqReplACLOpenDBConn(TqReplACLClient* handle, TQMQ_CONN_HANDLE conn,
                                              const char* streams, TqDBConnection* db,
                                              TqReplACLCallback callback, void* user) {
  if (!handle || !db) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The host's connection is given, so the connection string passed is empty.
  return object(handle)->Open(conn, streams, "", db, callback, user);
}

TQACLREPLCLIENT_API TqErr TqReplACLClose(TqReplACLClient* handle) {
  if (!handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  return object(handle)->Close();
}

TQACLREPLCLIENT_API TqErr TqReplACLFree(TqReplACLClient* handle) {
  if (!handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  return object(handle)->Free();
}

TQACLREPLCLIENT_API TqErr TqReplACLGetTableState(TqReplACLClient* handle) {
  if (!handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  return object(handle)->TableState();
}

TQACLREPLCLIENT_API TqErr TqReplACLGetACLScheme(TqReplACLClient* handle, TqDBScheme** out) {
  if (!handle || !out) return TQERR_COMMON_WRONG_ARGUMENTS;
  return object(handle)->GetScheme(out);
}

TQACLREPLCLIENT_API TqErr TqReplACLGetParameters(TqReplACLClient* handle, char* stream,
                                                 size_t* streamSize, char* table,
                                                 size_t* tableSize) {
  if (!handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  return object(handle)->GetParameters(stream, streamSize, table, tableSize);
}

TQACLREPLCLIENT_API void TqREPLACLSetParameters(TqReplACLClient* handle, const char* stream,
                                                const char* table) {
  // This entry point returns no code, so a null handle can only be logged.
  if (!handle) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                " TqREPLACLSetParameters handle is NULL");
    return;
  }
  object(handle)->SetParameters(stream, table);
}

}  // extern "C"
