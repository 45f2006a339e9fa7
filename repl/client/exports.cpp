// The exports of the replication client library over the replication DB utilities, and the
// library's identity in its process.
#include "TqReplClient.h"
#include "common/module_identity.h"
#include "repl/shared/repl_db_utils.h"

TQ_MODULE_IDENTITY("TqReplClient");

extern "C" TQREPLCLIENT_API TqErr TqReplClientGetNextTableRevision(TqDBConnection* connection,
                                                                   TqDBTableScheme* table,
                                                                   int64_t* next) {
  // Forwards its arguments unchanged to the shared replication utility and returns that result
  // code as it is, so this export adds no null checks of its own.
  return nm_TqReplShared::replGetNextRevision(connection, table, next);
}

extern "C" TQREPLCLIENT_API TqErr TqReplClientClearOldRev(TqDBConnection* connection,
                                                          TqDBTableScheme* table, int64_t bound) {
  // Rows below bound are removed by the shared utility; this wrapper only passes the connection,
  // table and bound through and returns the utility's code.
  return nm_TqReplShared::replClearOldRevisions(connection, table, bound);
}

extern "C" TQREPLCLIENT_API TqErr TqReplClientInsertOrUpdatePreparedRecord(
    TqDBConnection* connection, TqDBRecord* record, TqDBRecord* insertRecord,
    TqDBRecord* updateRecord, int64_t* revision, char* tableName, bool deletePhysically,
    uint32_t mode) {
  // All eight arguments pass through in the same order; mode and deletePhysically are read only by
  // the shared utility, which gives the result code.
  return nm_TqReplShared::replInsertOrUpdatePreparedRecord(
      connection, record, insertRecord, updateRecord, revision, tableName, deletePhysically, mode);
}

// ------------------------------------------------------------------------ datastreams

#include <cstring>
#include <new>

#include "repl/client/callback_storage.h"
#include "repl/client/db_storage.h"
#include "repl/client/library.h"
#include "repl/client/stream.h"
#include "repl/client/tbl_storage.h"

namespace {

using nm_TqReplClient::CStream;

// A reference on the stream for the duration of an export.
struct StreamCall {
  // The stream object behind the handle; FromHandle is applied without a null check, so each
  // caller refuses a null handle before it builds a StreamCall.
  CStream* s;
  // Taking a reference here keeps the stream object alive until the export returns, whatever the
  // calls made through it release meanwhile.
  explicit StreamCall(TqReplStream* h) : s(CStream::FromHandle(h)) { s->AddRef(); }
  // Because the Release sits in the destructor, it runs on every return path, early error returns
  // included.
  ~StreamCall() { s->Release(); }
};

// The common steps of the opens after the storage is made: the stream's open, its registry
// entry, and the release of the local reference on the storage.
TqErr openWith(TqReplStream* stream, IReplClientStorage* storage, TQMQ_CONN_HANDLE connection,
               const char* service, uint32_t flags, TqDBScheme* scheme) {
  // Null here means the nothrow new in the caller failed; the stream is not opened then, though
  // any resume state the caller already loaded stays loaded.
  if (!storage) return TQERR_COMMON_NO_MEMORY;
  StreamCall call(stream);
  // The local reference is released below whatever Open returns, so the storage lives past this
  // call only through a reference Open takes.
  TqErr err = call.s->Open(storage, connection, service, flags, scheme);
  // Only a successful open is registered with its MQ connection, so a failed open leaves no entry
  // for Close or Free to remove.
  if (err == 0) nm_TqReplClient::registryInsert(connection, call.s);
  storage->Release();
  return err;
}

bool callbackOpenRefused(TqReplStream* stream, uint32_t flags) {
  // For example, flags 0x401 give 0x401 & 0xFC00 = 0x400 and are refused, while flags 0x101 give
  // 0x101 & 0xFC00 = 0 and pass.
  return !stream || (flags & TQREPL_OPEN_STORAGE_FLAGS) != 0;
}

// The resume state an open starts from: the caller's blob for the ...Ex opens, else none.
TqErr loadResume(TqReplStream* stream, const void* blob, size_t size) {
  // The caller checks the handle for null first, since StreamCall dereferences it; a load failure
  // returns before any storage is allocated.
  StreamCall call(stream);
  return call.s->LoadResumeState(blob, size);
}

bool dbOpenRefused(TqReplStream* stream, uint32_t flags) {
  // Unlike the callback check, storage flags such as 0x400 pass here; only bit 0x2 is refused,
  // e.g. flags 0x402 give 0x402 & 0x2 = 0x2.
  return !stream || (flags & TQREPL_OPEN_START_ONLINE) != 0;
}

TqErr openDB(TqReplStream* stream, TQMQ_CONN_HANDLE connection, const char* service,
             uint32_t flags, const char* connectString, TqReplCallback callback, void* user,
             TqDBScheme* scheme, const int64_t* revisions, size_t count) {
  // A null connect string is refused before the resume state is touched.
  if (dbOpenRefused(stream, flags) || !connectString) return TQERR_COMMON_WRONG_ARGUMENTS;
  // This is the only check of the scheme in the DB opens; without SCHEME_REQUIRED a null scheme is
  // accepted.
  if ((flags & TQREPL_OPEN_SCHEME_REQUIRED) && !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The DB opens load no blob, and a failure here returns before the storage is allocated.
  if (TqErr err = loadResume(stream, nullptr, 0)) return err;
  // The storage gets the raw stream object, the service name and the revisions; revisions is null
  // with count 0 when TqReplOpenDatastreamDB calls.
  auto* storage = new (std::nothrow) nm_TqReplClientTools::CTqDBStrStorage(
      connectString, CStream::FromHandle(stream), callback, user, flags, service, revisions,
      count);
  return openWith(stream, storage, connection, service, flags, scheme);
}

}  // namespace

extern "C" TQREPLCLIENT_API TqErr TqReplCreateDatastream(TqReplStream** stream) {
  if (!stream) return TQERR_COMMON_WRONG_ARGUMENTS;
  // *stream is written even when Create fails, so the caller's handle becomes null instead of
  // keeping an old value.
  CStream* s = CStream::Create();
  *stream = s;
  return s ? 0 : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQREPLCLIENT_API TqErr TqReplFreeDatastream(TqReplStream* stream) {
  // Freeing null succeeds, unlike the other stream exports, which answer WRONG_ARGUMENTS.
  if (!stream) return 0;
  CStream* s = CStream::FromHandle(stream);
  // The stream leaves the registry before it is closed, and the result of Close is dropped, so
  // Free always answers 0.
  nm_TqReplClient::registryRemove(s);
  s->Close();
  s->DropPendingReplies();
  // This drops the reference the handle has carried since Create; the handle must not be used
  // afterwards.
  s->Release();
  return 0;
}

extern "C" TQREPLCLIENT_API TqErr TqReplOpenDatastream(TqReplStream* stream,
                                                       TQMQ_CONN_HANDLE connection,
                                                       const char* service, uint32_t flags,
                                                       TqReplCallback callback, void* user,
                                                       TqDBScheme* scheme,
                                                       const int64_t* revisions, size_t count) {
  if (callbackOpenRefused(stream, flags)) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = loadResume(stream, nullptr, 0)) return err;
  // TQREPL_RESUME_SCHEME is the pointer value -1 and not a real scheme, so it counts as no scheme
  // for the storage: null or the sentinel give false, any other pointer gives true.
  bool haveScheme = scheme && scheme != TQREPL_RESUME_SCHEME;
  // Revisions and count go to the storage as given; nothing here checks count against the scheme's
  // tables.
  auto* storage = new (std::nothrow) nm_TqReplClientTools::CBaselessStorage(
      callback, user, flags, haveScheme, revisions, count);
  return openWith(stream, storage, connection, service, flags, scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplOpenDatastreamEx(TqReplStream* stream,
                                                         TQMQ_CONN_HANDLE connection,
                                                         const char* service, uint32_t flags,
                                                         TqReplCallback callback, void* user,
                                                         TqDBScheme* scheme, const void* blob,
                                                         size_t blobSize) {
  if (callbackOpenRefused(stream, flags)) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The sentinel needs a blob to take its scheme from, so a null blob or size 0 is refused with
  // it; any other scheme accepts a missing blob.
  if ((!blob || blobSize == 0) && scheme == TQREPL_RESUME_SCHEME)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = loadResume(stream, blob, blobSize)) return err;
  // No starting revisions are given to the storage here, and haveScheme is false; only the blob
  // loaded above carries revisions.
  auto* storage = new (std::nothrow)
      nm_TqReplClientTools::CBaselessStorage(callback, user, flags, false, nullptr, 0);
  return openWith(stream, storage, connection, service, flags, scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplOpenDatastreamVAEx(TqReplStream* stream,
                                                           TQMQ_CONN_HANDLE connection,
                                                           const char* service, uint32_t flags,
                                                           TqReplCallbackVA callback, void* user,
                                                           TqDBScheme* scheme, const void* blob,
                                                           size_t blobSize) {
  if (callbackOpenRefused(stream, flags)) return TQERR_COMMON_WRONG_ARGUMENTS;
  if ((!blob || blobSize == 0) && scheme == TQREPL_RESUME_SCHEME)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = loadResume(stream, blob, blobSize)) return err;
  // Same as TqReplOpenDatastreamEx except that the storage calls the variadic callback.
  auto* storage = new (std::nothrow)
      nm_TqReplClientTools::CBaselessStorageVarArgs(callback, user, flags, false, nullptr, 0);
  return openWith(stream, storage, connection, service, flags, scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplOpenDatastreamDB(TqReplStream* stream,
                                                         TQMQ_CONN_HANDLE connection,
                                                         const char* service, uint32_t flags,
                                                         const char* connectString,
                                                         TqReplCallback callback, void* user,
                                                         TqDBScheme* scheme) {
  // Passes no starting revisions: null with count 0.
  return openDB(stream, connection, service, flags, connectString, callback, user, scheme,
                nullptr, 0);
}

extern "C" TQREPLCLIENT_API TqErr TqReplOpenDatastreamDBWithRevisions(
    TqReplStream* stream, TQMQ_CONN_HANDLE connection, const char* service, uint32_t flags,
    const char* connectString, TqReplCallback callback, void* user, TqDBScheme* scheme,
    const int64_t* revisions, size_t count) {
  return openDB(stream, connection, service, flags, connectString, callback, user, scheme,
                revisions, count);
}

extern "C" TQREPLCLIENT_API TqErr TqReplOpenDatastreamDBConn(TqReplStream* stream,
                                                             TQMQ_CONN_HANDLE connection,
                                                             const char* service,
                                                             uint32_t flags,
                                                             TqDBConnection* dbConnection,
                                                             TqReplCallback callback, void* user,
                                                             TqDBScheme* scheme) {
  // A null DB connection is refused before the resume state is reset.
  if (dbOpenRefused(stream, flags) || !dbConnection) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = loadResume(stream, nullptr, 0)) return err;
  auto* storage = new (std::nothrow) nm_TqReplClientTools::CTqDBConnStorage(
      CStream::FromHandle(stream), callback, user, flags, service);
  // The connection is set only when the allocation succeeded; on failure openWith answers
  // NO_MEMORY and the storage never sees the connection.
  if (storage) storage->SetConnection(dbConnection);
  return openWith(stream, storage, connection, service, flags, scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplGetResumeData(TqReplStream* stream, void* buffer,
                                                      size_t* size) {
  if (!stream) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  // buffer and size pass unchecked to the stream, which applies the size rules.
  return call.s->GetResumeData(buffer, size);
}

extern "C" TQREPLCLIENT_API TqErr TqReplOpenDatastreamVA(TqReplStream* stream,
                                                         TQMQ_CONN_HANDLE connection,
                                                         const char* service, uint32_t flags,
                                                         TqReplCallbackVA callback, void* user,
                                                         TqDBScheme* scheme,
                                                         const int64_t* revisions,
                                                         size_t count) {
  if (callbackOpenRefused(stream, flags)) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = loadResume(stream, nullptr, 0)) return err;
  // Same sentinel handling as TqReplOpenDatastream, with the variadic storage.
  bool haveScheme = scheme && scheme != TQREPL_RESUME_SCHEME;
  auto* storage = new (std::nothrow) nm_TqReplClientTools::CBaselessStorageVarArgs(
      callback, user, flags, haveScheme, revisions, count);
  return openWith(stream, storage, connection, service, flags, scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplOpenDatastreamISAMConn(TqReplStream* stream,
                                                               TQMQ_CONN_HANDLE connection,
                                                               const char* service,
                                                               uint32_t flags,
                                                               TqTblConnection* tbl,
                                                               TqReplCallback callback,
                                                               void* user, TqDBScheme* scheme) {
  // The ISAM open checks its arguments inline and, unlike the other opens, does not load any
  // resume state before opening.
  if (!stream || !tbl || (flags & TQREPL_OPEN_START_ONLINE)) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqTblConnection* own = nullptr;
  // The storage is given a duplicate handle, own, not the caller's tbl; a failed duplication
  // answers its code before anything is allocated.
  if (TqErr err = TqTBLDuplicateConnectionHandle(tbl, &own)) return err;
  auto* storage =
      new (std::nothrow) nm_TqReplClientTools::CTqTblStorage(callback, user, flags, own);
  // When the storage cannot be made, no object holds the duplicate, so it is freed here; openWith
  // then answers NO_MEMORY.
  if (!storage) TqTBLFreeConnection(own);
  return openWith(stream, storage, connection, service, flags, scheme);
}

TQREPLCLIENT_API TqErr TqReplOpenDatastreamWithCustomStorage(TqReplStream* stream,
                                                             TQMQ_CONN_HANDLE connection,
                                                             const char* service,
                                                             uint32_t flags, TqDBScheme* scheme,
                                                             IReplClientStorage* storage) {
  // Only the handle and storage are checked; no flag is refused. The AddRef below balances the
  // release inside openWith, so the caller keeps its own reference.
  if (!stream || !storage) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = loadResume(stream, nullptr, 0)) return err;
  storage->AddRef();  // openWith releases the local reference
  return openWith(stream, storage, connection, service, flags, scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplCloseDatastream(TqReplStream* stream) {
  if (!stream) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  // Unlike TqReplFreeDatastream, the handle stays valid and can be reopened, and the result is the
  // one Close gives.
  nm_TqReplClient::registryRemove(call.s);
  return call.s->Close();
}

extern "C" TQREPLCLIENT_API TqErr TqReplSetDatastreamScheme(TqReplStream* stream,
                                                            TqDBScheme* scheme) {
  if (!stream) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  // scheme passes unchecked, so the stream decides what a null scheme means.
  return call.s->SetScheme(scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplGetDatastreamScheme(TqReplStream* stream,
                                                            TqDBScheme** scheme) {
  if (!stream || !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  // The out pointer is checked here, so the stream always has somewhere to write.
  return call.s->GetClientScheme(scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplGetDatastreamSrvScheme(TqReplStream* stream,
                                                               TqDBScheme** scheme) {
  if (!stream || !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  return call.s->GetServerScheme(scheme);
}

extern "C" TQREPLCLIENT_API TqErr TqReplRequestDatastream(TqReplStream* stream,
                                                          const int64_t* revisions,
                                                          size_t count) {
  if (!stream) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  // revisions may be null; the stream decides what a null list or count 0 means.
  return call.s->Request(revisions, count);
}

extern "C" TQREPLCLIENT_API TqErr TqReplRequestDatastreamDB(TqReplStream* stream) {
  if (!stream) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  return call.s->RequestPersistent();
}

extern "C" TQREPLCLIENT_API TqErr TqReplGetDatastreamState(TqReplStream* stream,
                                                           int32_t* state) {
  if (!stream || !state) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  *state = call.s->State();
  return 0;
}

extern "C" TQREPLCLIENT_API TqErr TqReplGetDBConnection(TqReplStream* stream,
                                                        TqDBConnection** connection) {
  if (!stream || !connection) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  return call.s->GetDBConnection(connection);
}

extern "C" TQREPLCLIENT_API TqErr TqReplGetServerAddress(TqReplStream* stream, char* buffer,
                                                         size_t* size) {
  // Only size is required here; buffer may be null and goes to the stream as given.
  if (!stream || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  return call.s->GetServerAddress(buffer, size);
}

extern "C" TQREPLCLIENT_API TqErr TqReplSetFilter(TqReplStream* stream, size_t count,
                                                  const size_t* tableIndexes,
                                                  const char* const* sources) {
  if (!stream) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  // count, the indexes and the sources pass unchecked to the stream.
  return call.s->SetFilter(count, tableIndexes, sources);
}

extern "C" TQREPLCLIENT_API TqErr TqReplSetDBBusyRetryOpt(uint32_t count, uint32_t pauseMs) {
  // This setting takes no stream; setBusyRetryOptions applies the range rule and gives the result.
  return nm_TqReplClient::setBusyRetryOptions(count, pauseMs);
}

extern "C" TQREPLCLIENT_API TqErr TqReplClientGetNextRevision(TqReplStream* stream,
                                                              size_t tableIndex,
                                                              int64_t* revision) {
  if (!stream || !revision) return TQERR_COMMON_WRONG_ARGUMENTS;
  StreamCall call(stream);
  // The out pointer and handle are checked here, while the table index is checked by the stream.
  return call.s->GetNextRevision(tableIndex, revision);
}
