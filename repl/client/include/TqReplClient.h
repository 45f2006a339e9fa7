/* libTqReplClient.so: the replication client library.

   Start it with TqReplStartup, open datastreams on MQ connections and feed it every message
   the program receives (TqReplProcessMessage). The replication DB utilities for programs that keep replicated tables themselves (tables whose
   first fields are id, rev and act, each i8; a row whose act is not 0 is deleted), and the view
   through which the library reads a server's messages, whether they come as MQ messages or as
   fast-link messages (low-level type 0x12001).

   Names that the functions put into SQL text come from the schemes and are checked first: a
   table or field name that is empty, longer than 64 characters or holds '"' or a control
   character, or a field source whose table or column is not a plain identifier, answers 0x2
   (COMMON:WRONG_ARGUMENTS) and nothing runs. */
#ifndef TQREPLCLIENT_H
#define TQREPLCLIENT_H

#include "TqDB.h"


#if defined(__GNUC__)
#define TQREPLCLIENT_API __attribute__((visibility("default")))
#else
#define TQREPLCLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* Counted start and stop of the library. The first TqReplStartup starts it: LZO, the MQ client
   (TqMQStartup) and the handler of the fast-link messages 0x12001 (TqMQRegisterLLMsgHandler);
   0x11 (COMMON:ALREADY_INITIALIZED) when it finds the library started, else the first failing
   step's code. A start that failed still counts and is paired with one TqReplCleanup; while
   the library is not started, every later TqReplStartup runs the steps still missing and
   answers their result. The TqReplCleanup that brings the count to 0 closes every open
   datastream (CLOSE with reason 0, the storage's OnClose), undoes the steps that succeeded
   and stops; the others answer 0 at once. Any thread. */
TQREPLCLIENT_API TqErr TqReplStartup(void);
TQREPLCLIENT_API TqErr TqReplCleanup(void);

/* Feeds the library a message that the program's MQ loop received on connection, or null
   when none came (the idle tick). Every datastream opened on the connection runs its timers;
   a replication message from a server (Tq_Category "Tq_Replication_S2C") goes to the stream
   whose server and channel it comes from. Answers 1 when the message was a server's
   replication message (taken by a stream or dropped), else 0: the program then handles the
   message itself. Not a TqErr. The message stays the caller's. */
TQREPLCLIENT_API int TqReplProcessMessage(TQMQ_CONN_HANDLE connection, TqMessage* message);

/* ------------------------------------------------------------------ datastreams

   A datastream handle (TqReplStream*) lives from TqReplCreateDatastream to TqReplFreeDatastream
   and may be opened and closed any number of times in between. An open stream belongs to the MQ
   connection it was opened on: it sends through it and is fed from the messages of that
   connection that the program passes to TqReplProcessMessage. Everything a stream receives and
   every event goes to its storage, which for the callback opens calls the program's function
   on the thread inside TqReplProcessMessage (or the library call that raised the event), with
   the stream's lock left: a callback may call any function of the library on the same stream,
   close and reopen included. Every call taking a handle answers 0x2 for a null one. */
typedef struct TqReplStream TqReplStream;

/* ReplOpenFlags: the flags argument of the open calls. */
#define TQREPL_OPEN_ONLINE 0x1u            /* go online at the end of the snapshot */
#define TQREPL_OPEN_START_ONLINE 0x2u      /* no snapshot: START_ONLINE instead of COMBINE */
#define TQREPL_OPEN_MANUAL_REQUEST 0x100u  /* the program requests the data itself */
#define TQREPL_OPEN_MANUAL_SCHEME 0x200u   /* without a scheme: the program sets it itself */
#define TQREPL_OPEN_SCHEME_REQUIRED 0x400u
#define TQREPL_OPEN_DELETE_DELETED 0x800u
#define TQREPL_OPEN_USER_TRANSACTION 0x1000u /* storages leave the store's transaction alone */
#define TQREPL_OPEN_NO_PREPARED 0x2000u
#define TQREPL_OPEN_PREPROCESS 0x4000u     /* notification 18 before each record is applied */
#define TQREPL_OPEN_STRICT_INSERT 0x8000u
#define TQREPL_OPEN_REDUCED_DELETED 0x20000u /* COMBINE flags 3 */
#define TQREPL_OPEN_HISTORY 0x40000u
/* Flags the callback opens refuse (0x2). */
#define TQREPL_OPEN_STORAGE_FLAGS 0xFC00u

/* ReplStreamState. */
#define TQREPL_STATE_CLOSED 0
#define TQREPL_STATE_ERROR 1
#define TQREPL_STATE_OPENING 10
#define TQREPL_STATE_OPENED 15
#define TQREPL_STATE_SCHEME_SETTING 20
#define TQREPL_STATE_SCHEME_SET 25
#define TQREPL_STATE_SNAPSHOT 30
#define TQREPL_STATE_ONLINE 35

/* ReplNotifCode: what a storage hands to the program. Codes 2, 4, 8, 9 and 10 are failures (the
   reason is the error) after which the stream is in state 1 until the program closes it. */
#define TQREPL_CLIENT_NOTIF_RECORD 0          /* a received record (not a notification) */
#define TQREPL_CLIENT_NOTIF_OPENED 1
#define TQREPL_CLIENT_NOTIF_OPEN_REJECTED 2   /* reason: the server's code */
#define TQREPL_CLIENT_NOTIF_SCHEME_IS_SET 3
#define TQREPL_CLIENT_NOTIF_SCHEME_FAILED 4
#define TQREPL_CLIENT_NOTIF_ONLINE 5          /* "TqReplRevs": the revisions */
#define TQREPL_CLIENT_NOTIF_CLOSED 7          /* by the server: its reason; 0xA00F with the
                                                 redirect address; 0xA00B after RECONNECT */
#define TQREPL_CLIENT_NOTIF_ERROR 8
#define TQREPL_CLIENT_NOTIF_TIMEOUT 9         /* nothing from the server for 300000 ms */
#define TQREPL_CLIENT_NOTIF_REQUEST_FAILED 10
#define TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE 11
#define TQREPL_CLIENT_NOTIF_DB_CLEARING 12
#define TQREPL_CLIENT_NOTIF_DATA_BEGIN 13
#define TQREPL_CLIENT_NOTIF_DATA_END 14
#define TQREPL_CLIENT_NOTIF_DELETED_CLEARED 15 /* body: the CLEAR_DELETED body */
#define TQREPL_CLIENT_NOTIF_LIFE_NUM_CHANGED 16
#define TQREPL_CLIENT_NOTIF_TABLE_END 17
#define TQREPL_CLIENT_NOTIF_PREPROCESS 18
#define TQREPL_CLIENT_NOTIF_RECORD_VA 19      /* a record, variadic callback only */

/* The callback of TqReplOpenDatastream: a received record with its client table index and no
   message, or a notification message (Tq_Category "Tq_Replication_C2S", Tq_Type the code,
   Tq_Body the reason as u32 or the notification's data, "Tq_Redirect_Address" and
   "TqReplRevs" where they apply) with no record, except code 18 which carries both. Record and
   message are valid during the call only. The result is not used. */
typedef TqErr (*TqReplCallback)(TqDBRecord* record, size_t tableIndex, TqMessage* notification,
                                void* user);
/* The variadic callback of TqReplOpenDatastreamVA: (code, user, ...) with, by code:
     19 (a record)      TqDBRecord* record, size_t tableIndex
     5 (online)         const int64_t* revisions (null when none), size_t count
     7 (closed)         uint32_t reason, const int64_t* revisions, size_t count,
                        const char* redirect address
     15 (cleared)       const void* body, size_t size
     17 (table end)     size_t tableIndex, size_t tableIndex
     18 (preprocess)    TqDBRecord* record, size_t tableIndex
     any other          uint32_t reason, size_t tableIndex */
typedef TqErr (*TqReplCallbackVA)(uint32_t code, void* user, ...);

/* The scheme argument of the callback opens: this value instead of a scheme takes the scheme
   of the stream's resume state. */
#define TQREPL_RESUME_SCHEME ((TqDBScheme*)(intptr_t)-1)

/* 0x1 when memory runs out. */
TQREPLCLIENT_API TqErr TqReplCreateDatastream(TqReplStream** stream);
/* Closes an open stream (its result dropped) and releases the handle; null gives 0. */
TQREPLCLIENT_API TqErr TqReplFreeDatastream(TqReplStream* stream);

/* Opens the stream: resolves the service name (at most 63 characters, else 0x2) on the
   connection's router and sends OPEN; everything later comes through the callback. scheme (or
   null: the server's scheme) is the scheme to ask for; revisions (count of them, one per table
   of the scheme) where to start, when flag 0x100 is clear. 0x2 for a null connection or name
   or a flag in 0xFC00; 0x11 when the stream is already open; 0xA000 (REPL:WRONG_STATE) when
   it is not closed; the MQ client's errors. */
TQREPLCLIENT_API TqErr TqReplOpenDatastream(TqReplStream* stream, TQMQ_CONN_HANDLE connection,
                                            const char* service, uint32_t flags,
                                            TqReplCallback callback, void* user,
                                            TqDBScheme* scheme, const int64_t* revisions,
                                            size_t count);
TQREPLCLIENT_API TqErr TqReplOpenDatastreamVA(TqReplStream* stream, TQMQ_CONN_HANDLE connection,
                                              const char* service, uint32_t flags,
                                              TqReplCallbackVA callback, void* user,
                                              TqDBScheme* scheme, const int64_t* revisions,
                                              size_t count);

/* The callback opens resuming from a blob of TqReplGetResumeData: the blob's scheme, revisions
   and server token become the stream's resume state before it opens (scheme
   TQREPL_RESUME_SCHEME asks for the blob's scheme). A damaged blob or one of an unknown version
   gives 0x15 (NOT_OK!) and the stream keeps its previous state; a missing blob (null or size 0)
   empties the state, and with TQREPL_RESUME_SCHEME gives 0x2. Otherwise as the opens above. */
TQREPLCLIENT_API TqErr TqReplOpenDatastreamEx(TqReplStream* stream, TQMQ_CONN_HANDLE connection,
                                              const char* service, uint32_t flags,
                                              TqReplCallback callback, void* user,
                                              TqDBScheme* scheme, const void* blob,
                                              size_t blobSize);
TQREPLCLIENT_API TqErr TqReplOpenDatastreamVAEx(TqReplStream* stream,
                                                TQMQ_CONN_HANDLE connection, const char* service,
                                                uint32_t flags, TqReplCallbackVA callback,
                                                void* user, TqDBScheme* scheme, const void* blob,
                                                size_t blobSize);

/* Opens the stream into a database: the stream's tables are written through a connection that
   the library opens from the DB connection string ("<driver>;<settings INI>;<driver text>", for
   example "TqDBSQLite3.dll;;/path/file.db"), in one DB transaction per DATA message, and its
   resume state is kept in the table "TqReplDbSchemeV2" of the same database under the service
   name (cut before a final "_SNAPSHOT"). Each table's next revision is its greatest rev plus 1,
   so a stream reopened after a crash asks only for what was not committed. When the stored state
   does not match the agreed scheme or the server's token, the tables are dropped and created
   afresh (notification 12 first) unless flag 0x400 is set. The callback (may be null) gets the
   notifications and each stored record. 0x2 for a null connection string, flag 0x2, or flag
   0x400 without a scheme. */
TQREPLCLIENT_API TqErr TqReplOpenDatastreamDB(TqReplStream* stream, TQMQ_CONN_HANDLE connection,
                                              const char* service, uint32_t flags,
                                              const char* connectString,
                                              TqReplCallback callback, void* user,
                                              TqDBScheme* scheme);
/* The same, starting from the given revisions (one per table of the scheme) where they are not
   below the tables' own; a given revision below a table's next revision fails the data request
   with 0x3 (notification 10). */
TQREPLCLIENT_API TqErr TqReplOpenDatastreamDBWithRevisions(
    TqReplStream* stream, TQMQ_CONN_HANDLE connection, const char* service, uint32_t flags,
    const char* connectString, TqReplCallback callback, void* user, TqDBScheme* scheme,
    const int64_t* revisions, size_t count);
/* The same on the program's own DB connection (the stream keeps a reference on it): no resume
   state is kept, and a change of scheme or server empties the tables instead of dropping them.
   0x2 for a null DB connection or flag 0x2. */
TQREPLCLIENT_API TqErr TqReplOpenDatastreamDBConn(TqReplStream* stream,
                                                  TQMQ_CONN_HANDLE connection,
                                                  const char* service, uint32_t flags,
                                                  TqDBConnection* dbConnection,
                                                  TqReplCallback callback, void* user,
                                                  TqDBScheme* scheme);

/* The stream's resume state as a self-checking blob for TqReplOpenDatastreamEx: *size receives
   the size needed; 0xF without a buffer, 0x7 for a short one. A stream that never had a scheme
   has no state: size 0, and 0xF without a buffer, 0 with one. From state 25 on the revisions
   are those the storage has applied. */
TQREPLCLIENT_API TqErr TqReplGetResumeData(TqReplStream* stream, void* buffer, size_t* size);

/* Resume blobs in a DB table of the name/value layout ("name" c64, "value" b65535), one row per
   stream name (at most 63 characters, no control character, else 0x2). Reading a missing table
   or row gives size 0 and 0; a short buffer 0x7 with the size needed. Saving replaces the row in
   one transaction, creating the table when missing; deleting a row of a missing table gives 0.
   The ...2 forms open a connection from a DB connection string for the call. */
TQREPLCLIENT_API TqErr TqReplReadStateBlobFromDB(TqDBConnection* connection, const char* table,
                                                 const char* streamName, void* buffer,
                                                 size_t* size);
TQREPLCLIENT_API TqErr TqReplReadStateBlobFromDB2(const char* connectString, const char* table,
                                                  const char* streamName, void* buffer,
                                                  size_t* size);
TQREPLCLIENT_API TqErr TqReplSaveStateBlobToDB(TqDBConnection* connection, const char* table,
                                               const char* streamName, const void* blob,
                                               size_t size);
TQREPLCLIENT_API TqErr TqReplDeleteStateBlobFromDB(TqDBConnection* connection,
                                                   const char* table, const char* streamName);
TQREPLCLIENT_API TqErr TqReplDeleteStateBlobFromDB2(const char* connectString, const char* table,
                                                    const char* streamName);

/* Closes the stream: CLOSE with reason 0 goes to the server when the stream was opened or
   further; the result is the storage's OnClose. */
TQREPLCLIENT_API TqErr TqReplCloseDatastream(TqReplStream* stream);

/* Sets the client scheme of a stream opened with flag 0x200 and no scheme, and sends SCHEME.
   Only in state 15 (else 0xA000), after the server's scheme arrived (else 0xA00C), for such a
   stream (else 0xA001). */
TQREPLCLIENT_API TqErr TqReplSetDatastreamScheme(TqReplStream* stream, TqDBScheme* scheme);
/* A new reference to the client scheme / the server's scheme (null when none); the caller
   frees it. */
TQREPLCLIENT_API TqErr TqReplGetDatastreamScheme(TqReplStream* stream, TqDBScheme** scheme);
TQREPLCLIENT_API TqErr TqReplGetDatastreamSrvScheme(TqReplStream* stream, TqDBScheme** scheme);
/* The data request of a stream opened with flag 0x100 (states 25, 30, 35, else 0xA000):
   revisions and count, or without them the resume state's. */
TQREPLCLIENT_API TqErr TqReplRequestDatastream(TqReplStream* stream, const int64_t* revisions,
                                               size_t count);
/* The same for a stream with a persistent storage, from the revisions of its resume state;
   0xA000 for a storage that is not persistent. */
TQREPLCLIENT_API TqErr TqReplRequestDatastreamDB(TqReplStream* stream);
/* The ReplStreamState. */
TQREPLCLIENT_API TqErr TqReplGetDatastreamState(TqReplStream* stream, int32_t* state);
/* The storage's DB connection, a reference the caller frees; 0x10 for the callback storages,
   0x1B without a storage. */
TQREPLCLIENT_API TqErr TqReplGetDBConnection(TqReplStream* stream, TqDBConnection** connection);
/* The resolved server address, with its NUL: *size receives the size needed; 0xF without a
   buffer, 0x7 for a short one; 0xA000 before the stream was opened. */
TQREPLCLIENT_API TqErr TqReplGetServerAddress(TqReplStream* stream, char* buffer, size_t* size);
/* Compiles one filter per entry (source text for the client table at that index) with the
   extension library, to go with the next SCHEME. Only below state 20 (else 0xA000). The
   previous filters are dropped first; on an error (the compiler's code, 0x10 when the extension
   library cannot be loaded) none are kept. */
TQREPLCLIENT_API TqErr TqReplSetFilter(TqReplStream* stream, size_t count,
                                       const size_t* tableIndexes, const char* const* sources);
/* The process-wide DB busy retries and their pause: both above 0, else 0x2. */
TQREPLCLIENT_API TqErr TqReplSetDBBusyRetryOpt(uint32_t count, uint32_t pauseMs);
/* The storage's next revision of a table: only in states 30 and 35 (else 0x1B); 0x8003 for an
   index beyond the storage's tables. */
TQREPLCLIENT_API TqErr TqReplClientGetNextRevision(TqReplStream* stream, size_t tableIndex,
                                                   int64_t* revision);

/* The table's next revision: its greatest revision plus 1, 0 when it is empty. */
TQREPLCLIENT_API TqErr TqReplClientGetNextTableRevision(TqDBConnection* connection,
                                                        TqDBTableScheme* table, int64_t* next);
/* Deletes the rows whose revision is below the bound, at most 500000 revisions a statement. */
TQREPLCLIENT_API TqErr TqReplClientClearOldRev(TqDBConnection* connection, TqDBTableScheme* table,
                                               int64_t bound);
/* Writes a row by its id: mode 0 counts the rows of the id (two or more: 0x8018
   DB:DUPLICATE_KEYS, nothing written), otherwise bit 0x2 updates and its absence inserts.
   insertRecord and updateRecord (either may be null) are records of the table prepared for
   insert and update that the row is copied into. revision (may be null) receives the row's
   rev, tableName (65 bytes, may be null) the table's name. With deletePhysically a row whose
   act is not 0 is deleted (a missing one is left alone); without, a row arriving with act
   equal to its id changes only the id, rev and act columns. */
TQREPLCLIENT_API TqErr TqReplClientInsertOrUpdatePreparedRecord(
    TqDBConnection* connection, TqDBRecord* record, TqDBRecord* insertRecord,
    TqDBRecord* updateRecord, int64_t* revision, char* tableName, bool deletePhysically,
    uint32_t mode);

#ifdef __cplusplus
} /* extern "C" */

namespace nm_TqReplClient {

/* A received server message, read the same way whatever form it came in. Views live on the
   stack of the call that builds them and are not reference counted; pointers they hand out
   point into the message and stay valid for that call. Getters answer 0, or 0x1000
   (MSG:FIELD_NOT_FOUND) when the message lacks the field; a text field without its NUL inside
   the field counts as missing. */
class IReplLLMsg {
 public:
  virtual bool IsNull() = 0;
  /* A replication message from a server (Tq_Category "Tq_Replication_S2C"). */
  virtual bool IsReplS2C() = 0;
  virtual TqErr GetFrom(const char** from) = 0;
  /* The 16-byte channel header: u64 channel id, u32 session, u32 counter. */
  virtual TqErr GetChan(const uint8_t** chan) = 0;
  virtual TqErr GetType(uint32_t* type) = 0;
  virtual TqErr GetBody(const void** data, size_t* size) = 0;
  virtual TqErr GetRedirectAddress(const char** address) = 0;
  virtual TqErr GetDataInfo(const void** data, size_t* size) = 0;
  virtual TqErr GetRDI2(const void** data, size_t* size) = 0;
  virtual TqErr GetNullFields(const void** data, size_t* size) = 0;

 protected:
  ~IReplLLMsg() = default;
};

}  // namespace nm_TqReplClient

/* What a storage sees of its datastream. Called only while the datastream's work that called the
   storage runs, on its thread. */
struct IStreamTools {
  /* The ReplStreamState. */
  virtual int32_t GetState() = 0;
  /* A notification through the storage; false when the stream has no storage or changed (was
     closed, reopened, failed) while it was delivered: the caller then stops what it does. */
  virtual bool Notify(uint32_t code, uint32_t reason) = 0;
  virtual bool NotifyEx(uint32_t code, uint32_t reason, size_t tableIndex, const void* data,
                        size_t size, TqDBRecord* record, bool isNotification) = 0;
  virtual uint32_t GetDBBusyRetryCount() = 0;
  virtual uint32_t GetDBBusyRetryPause() = 0;
  /* The row image of a received record (its C structure), null when it has none. */
  virtual void* GetRecordData(TqDBRecord* record) = 0;
  /* The replication revision of a received record: the i64 after its id; INT64_MAX without an
     image. */
  virtual int64_t GetRecordRevision(TqDBRecord* record) = 0;

 protected:
  ~IStreamTools() = default;
};

/* The storage of a datastream: everything the stream receives and every event goes through it.
   Reference counted (IRc); a storage also derives from the plug-in handshake
   (IMQPluginImpl<8, 0, IReplClientStorage> of common/plugin.h, with the host version of
   repl/client/storage_base.h), which the stream runs before it takes the storage: an object
   without it is refused with 0xA (COMMON:INVALID_INTERFACE_VERSION). The stream calls every slot on its own thread with its lock held, except Notify.
   Scheme arguments are the stream's, valid during the call. Every slot answers a TqErr unless
   stated; none throws. */
struct IReplClientStorage : IRc {
  virtual TqErr OnServerScheme(TqDBScheme* server) = 0;
  virtual TqErr OnOpenRejected(uint32_t reason) = 0;
  /* The server's life number is above the client scheme's. */
  virtual TqErr OnLifeNumChanged(TqDBScheme* server, TqDBScheme* client) = 0;
  virtual TqErr InitWithScheme(TqDBScheme* client) = 0;
  virtual TqErr OnSetSchemeRejected(uint32_t reason) = 0;
  virtual TqErr OnClose(uint32_t reason) = 0;
  virtual TqErr OnReconnect(TqDBScheme* client, uint32_t reserved) = 0;
  virtual TqErr OnError(uint32_t error) = 0;
  virtual bool IsPersistent() = 0;
  /* The revisions of the next data request (revisions may be null with count 0). */
  virtual TqErr SetRevisions(TqDBScheme* client, const int64_t* revisions, uint64_t count) = 0;
  /* Writes the revision list (one i64 per table) as the message's body. */
  virtual TqErr ComposeRevisions(TqMessage* message) = 0;
  /* Applies a DATA's TqRDI2: 12-byte entries {u32 table, i64 revision}, size bytes. */
  virtual TqErr UpdateRevisions(const void* entries, uint64_t size, uint32_t dataFlags) = 0;
  virtual TqErr BeginTransaction() = 0;
  virtual TqErr Commit() = 0;
  /* rollbackStore false: the store itself is left alone (it rolled back already). */
  virtual TqErr Rollback(bool rollbackStore) = 0;
  /* 0xA011 (REPL:CLIENT_INCORRECT_REVISION): skipped, which the stream takes as success. */
  virtual TqErr ProcessRecord(uint32_t tableIndex, TqDBRecord* record, bool deleted) = 0;
  virtual TqErr ClearDeleted(TqDBScheme* client, uint32_t tableIndex, int64_t bound) = 0;
  /* Delivers a notification to the program; the result is not used. */
  virtual TqErr Notify(uint32_t code, uint32_t reason, uint64_t tableIndex, const void* body,
                       uint64_t size, TqDBRecord* record, bool makeMessage,
                       const char* redirect) = 0;
  virtual TqErr GetDBConnection(TqDBConnection** connection) = 0;
  /* The busy-retry counter after decrementing it; 0: no more retries. */
  virtual int32_t DecBusyRetries() = 0;
  virtual void ResetBusyRetries() = 0;
  /* The stream, kept without a reference. */
  virtual void AttachStream(IStreamTools* stream) = 0;
  virtual TqErr ReadStateBlob(void* buffer, uint64_t* size) = 0;
  virtual TqErr SaveStateBlob(const void* blob, uint64_t size) = 0;
  /* The revisions (the committed ones inside a transaction) and their count; not a TqErr. */
  virtual uint64_t GetRevisions(const int64_t** revisions) = 0;
  virtual TqErr ClearStorage(TqDBScheme* scheme) = 0;
  virtual TqErr CreateStorage(TqDBScheme* client) = 0;
};

/* Opens the stream with the caller's storage, which the stream keeps a reference on. No flag is
   refused; a storage refusing the handshake gives the handshake's code. */
TQREPLCLIENT_API TqErr TqReplOpenDatastreamWithCustomStorage(TqReplStream* stream,
                                                             TQMQ_CONN_HANDLE connection,
                                                             const char* service,
                                                             uint32_t flags, TqDBScheme* scheme,
                                                             IReplClientStorage* storage);

/* TqReplProcessMessage over any view of a received message (null: the idle tick); connection
   is the TQMQ_CONN_HANDLE as a pointer. C++ linkage. */
TQREPLCLIENT_API int TqReplProcessMessageInternal(void* connection,
                                                  nm_TqReplClient::IReplLLMsg* message);
#endif

#endif /* TQREPLCLIENT_H */
