/* libTqReplServer.so: the replication server library.

   A server program publishes tables as datastreams: it starts the library, creates a server
   handle, binds it to a data source (its own DB connection, an INI section "repl:<section>",
   or a data source such as the replicated ISAM cache) under a stream (service) name, and feeds
   every message of its MQ connection, or NULL as the idle tick, to
   TqReplServerProcessMessage from its loop. The library has no threads; everything runs on
   the caller's thread under one process-wide recursive lock.

   Results: 0 success; 2 (COMMON:WRONG_ARGUMENTS) a null handle or required pointer; 24
   (COMMON:NOT_INITIALIZED, logged "Need to call TqReplServerStartup() first") before
   TqReplServerStartup; any other code is the failing step's, logged under "TqReplServer".
   A server handle stays the caller's until TqReplServerFreeHandle. */
#ifndef TQREPLSERVER_H
#define TQREPLSERVER_H

#include "TqDB.h"

#if defined(__GNUC__)
#define TQREPLSERVER_API __attribute__((visibility("default")))
#else
#define TQREPLSERVER_API
#endif

#ifdef __cplusplus
struct ITqReplDS; /* common/repl_ds.h */
struct TqTblTable; /* TqTbl.h */

/* One subscribed client as native filters see it. Called under the library lock, on the
   thread that runs the server's calls.
   GetFrom: the client's node name (owned by the channel, valid while the channel lives).
   Compose: adds one record of the stream table (its index in the server's filter scheme) to the
   client's online data; a failure is kept by the channel and reported when the posting ends,
   only a fast-link failure leaves the call (as an exception of the library). */
struct IComposable {
  virtual const char* GetFrom() = 0;
  virtual void Compose(TqDBRecord* record, uint32_t serverTableIndex) = 0;

 protected:
  ~IComposable() = default;
};

namespace nm_TqReplServer { class CReplServer; }
namespace NS_TqACL { class TqACL; }
typedef NS_TqACL::TqACL TqACL; /* TqSysExt.h */
typedef nm_TqReplServer::CReplServer* TqReplServerHandle;
extern "C" {
#else
typedef struct ITqReplDS ITqReplDS;
typedef struct IComposable IComposable;
typedef struct TqTblTable TqTblTable;
typedef struct TqACL TqACL;
typedef struct CReplServer* TqReplServerHandle;
#endif

/* ----------------------------------------------------------------------------- native filters

   A native filter plug-in is a shared library (a table's filter description names it as
   "X.dll", loaded as libX.so, then X.so, from [options:tqrepl] native_filter_dir, by default
   the program's directory) exporting with C linkage:
     the filter function named by the description (required): 0 success, pass 0 drops the
     record for that client; the record is the server's, valid during the call; acl is the
     server's ACL or null;
     NativeFilter_Init, NativeFilter_Deinit (required): 0 success; Init when the first table
     starts using the library, Deinit when the last one stops;
     NativeFilter_AddChannel, NativeFilter_DeleteChannel, NativeFilter_ChangeACL,
     NativeFilter_Enumerate (all four, or none): channel opened / dropped, the server's ACL or
     filters changed, and for an enumerative table each changed record of an online posting,
     which the library composes into the channels of its choice through IComposable.
   All are called under the library lock on the thread that drives the server. */
typedef int32_t (*TqReplNativeFilterFunc)(TqDBRecord* record, TqACL* acl, const char* clientNode,
                                          int32_t* pass);
typedef int32_t (*TqReplNativeFilterInitFunc)(void);
typedef int32_t (*TqReplNativeFilterDeinitFunc)(void);
typedef void (*TqReplNativeFilterChannelFunc)(IComposable* channel);
typedef void (*TqReplNativeFilterACLFunc)(TqACL* acl);
typedef void (*TqReplNativeFilterEnumerateFunc)(TqDBRecord* record, uint32_t serverTableIndex,
                                                uint32_t reserved);

/* ----------------------------------------------------------------------------- library */

/* Counted start: the first one creates the library lock, initialises LZO (3 on failure; the
   library stays started) and reads [options:tqrepl] futuo_novus_tabula of the process INI
   once (1: OPEN requests of protocol 12 are refused). */
TQREPLSERVER_API TqErr TqReplServerStartup(void);
/* Counted stop: 24 without a start; the last one deletes the lock. Servers are unbound and
   freed by the program before. */
TQREPLSERVER_API TqErr TqReplServerCleanup(void);
/* Enter and leave the library lock (recursive) across several calls; nothing before the
   start. */
TQREPLSERVER_API void TqReplServerLockInt(void);
TQREPLSERVER_API void TqReplServerUnlockInt(void);
/* Whether the library is started: a data source that hands its own changes on (the ISAM cache)
   skips that while no server can be bound. 1 started, 0 not. */
TQREPLSERVER_API int32_t TqReplServerIsStartedInt(void);

/* ----------------------------------------------------------------------------- server objects */

/* A new unbound server (limits 64 KB message and 256 KB unacknowledged, compression 1,
   snapshot compose timeout 1000 ms). 2 for a null out; 1 no memory. */
TQREPLSERVER_API TqErr TqReplServerCreateHandle(TqReplServerHandle* out);
/* Destroys the server; a bound server is unbound first. Null does nothing (0). */
TQREPLSERVER_API TqErr TqReplServerFreeHandle(TqReplServerHandle server);
/* The options word: bit 0 announces the stream on this node only, else bit 1 to the direct
   links only, else to the uplink and the direct links. Used at the next bind. */
TQREPLSERVER_API TqErr TqReplServerGetOptions(TqReplServerHandle server, int32_t* options);
TQREPLSERVER_API TqErr TqReplServerSetOptions(TqReplServerHandle server, int32_t options);
/* Limits copied into every channel opened later: maximum DATA size and maximum unacknowledged
   bytes. */
TQREPLSERVER_API TqErr TqReplServerSetLimits(TqReplServerHandle server, uint32_t maxMsgSize,
                                             uint32_t maxUnackedSize);
/* Compression of DATA bodies (0 none, 1 LZO, 2 snappy). */
TQREPLSERVER_API TqErr TqReplServerSetCompressionType(TqReplServerHandle server, int32_t type);
/* on (its low byte) non-zero: snapshots above limit bytes are redirected to the server
   "<stream name>_SNAPSHOT" (call it after the bind); 0 switches the limit off and keeps the
   rest. */
TQREPLSERVER_API TqErr TqReplServerSetSnapshotSize(TqReplServerHandle server, int32_t on,
                                                   int64_t limit);
/* Values below 50 ms store 1000. */
TQREPLSERVER_API TqErr TqReplServerSetSnapshotComposeTimeout(TqReplServerHandle server,
                                                             uint32_t ms);
/* The fast link's buffer in kilobytes for its next connect; 0 keeps the queue's default; 2
   when the bytes do not fit 32 bits. */
TQREPLSERVER_API TqErr TqReplServerSetLrpcqLinkBufferSize(TqReplServerHandle server,
                                                          uint32_t kilobytes);
/* The token sent to clients in OPEN_ANS. */
TQREPLSERVER_API TqErr TqReplServerSetToken(TqReplServerHandle server, const char* token);
/* Copies the token with its NUL; *size in: the buffer's size, out: the size needed. 7
   (COMMON:BUFFER_TOO_SMALL) for a null or small buffer. */
TQREPLSERVER_API TqErr TqReplServerGetToken(TqReplServerHandle server, char* buffer,
                                            uint32_t* size);

/* 1 when the message was a replication request of a client (category "Tq_Replication_C2S"),
   else 0; NULL is the idle tick. Never an error code. The message stays the caller's. */
TQREPLSERVER_API int32_t TqReplServerProcessMessage(TqMessage* msg);

/* ----------------------------------------------------------------------------- bindings */

/* Binds the server under the stream name to the data source (the bind takes its own
   reference). scheme: the scheme clients receive, filterScheme: the scheme whose tables the
   stream reads; null takes the filter scheme, respectively the data source's. 2 null server,
   name, connection or data source; 40960 (REPL:WRONG_STATE) a bound server; 19
   (COMMON:ALREADY_DEFINED) a stream name bound in this process; 32776 no scheme from the data
   source; 40972 a scheme that cannot be published; 40970 a scheme of another life number;
   32797 a stream table whose primary table the data source lacks; the fast link's connect
   error. A failed bind leaves the server unbound. */
TQREPLSERVER_API TqErr TqReplServerBindWithDSInt(TqReplServerHandle server, const char* name,
                                                 TQMQ_CONN_HANDLE conn, ITqReplDS* ds,
                                                 TqDBScheme* scheme, TqDBScheme* filterScheme);
/* Binds from INI section "repl:<section>" of the process INI (keys name, scheme,
   filterscheme, lrpcq_link_buffer_size, msg_max_size, max_unacked_size, snapshot_size,
   snapshot_timeout, compression_type, token_id). flags bit 0: the data source's life number is
   set into the section's schemes first. 2 a section name over 122 characters or no name; 23
   (COMMON:WRONG_INI_PARAMETER) a negative size or one whose bytes do not fit 32 bits, before
   anything is bound. A failure after the bind leaves the server bound. */
TQREPLSERVER_API TqErr TqReplServerBindFromSectionWithDSInt(TqReplServerHandle server,
                                                            TQMQ_CONN_HANDLE conn, ITqReplDS* ds,
                                                            const char* section, uint32_t flags);
/* The same over a DB connection (the server keeps its own reference to it). */
TQREPLSERVER_API TqErr TqReplServerBind(TqReplServerHandle server, const char* name,
                                        TQMQ_CONN_HANDLE conn, TqDBConnection* db,
                                        TqDBScheme* scheme);
TQREPLSERVER_API TqErr TqReplServerBind2(TqReplServerHandle server, const char* name,
                                         TQMQ_CONN_HANDLE conn, TqDBConnection* db,
                                         TqDBScheme* scheme, TqDBScheme* filterScheme);
TQREPLSERVER_API TqErr TqReplServerBindFromSection(TqReplServerHandle server,
                                                   TQMQ_CONN_HANDLE conn, TqDBConnection* db,
                                                   const char* section);
TQREPLSERVER_API TqErr TqReplServerBindFromSection2(TqReplServerHandle server,
                                                    TQMQ_CONN_HANDLE conn, TqDBConnection* db,
                                                    const char* section, uint32_t flags);
/* Withdraws the stream: channels closed, service unregistered, data source released, fast
   link disconnected. An unbound server answers 0. */
TQREPLSERVER_API TqErr TqReplServerUnbind(TqReplServerHandle server);
/* Sends RECONNECT (with the low byte of clear) to every channel and drops them; the stream
   stays bound. */
TQREPLSERVER_API TqErr TqReplServerReconnectClients(TqReplServerHandle server, int32_t clear);
/* Gives the server scheme (and the filter scheme) a new life number and reconnects every
   client with clear 1. */
TQREPLSERVER_API TqErr TqReplServerSetLifeNum(TqReplServerHandle server, uint32_t lifeNum);

/* ----------------------------------------------------------------------------- online changes

   A program that changes replicated tables (id, rev, act first) tells the library which
   revisions of which table changed; the library reads those rows back from the data source of
   every bound server that recognises the transaction key (the DB connection handle for the
   TqRepl* and DB-connection functions; for the *Int functions any pointer that a data source
   recognises, such as the ISAM cache's table connection) and sends them to its online clients.
   Inside a transaction of the key the ranges are collected by table and handed on at commit.
   A second post of a table inside one transaction must start above the pending low revision
   (else 40964, REPL:PROTOCOL_ERROR, nothing changed) and widens the pending range to cover both.
   A range whose low is above its high is refused with 40964. Failures of the DB calls are
   returned as they are. */

/* One changed table by name: its first changed revision. */
typedef struct ReplChangedTableByName {
  int64_t revision;
  const char* table;
} ReplChangedTableByName;
/* One changed table by its index in the data source's scheme. An index beyond the scheme's
   tables contributes nothing. */
typedef struct ReplChangedTableByIndex {
  uint32_t tableIndex;
  int64_t revision;
} ReplChangedTableByIndex;

/* The table by name in the connection's scheme, then TqReplPostOnline2. */
TQREPLSERVER_API TqErr TqReplPostOnline(TqDBConnection* db, const char* table,
                                        int64_t* fromRevision);
/* When *fromRevision is not above the table's last revision, posts *fromRevision..last and sets
   *fromRevision to last + 1; otherwise nothing. */
TQREPLSERVER_API TqErr TqReplPostOnline2(TqDBConnection* db, TqDBTableScheme* table,
                                         int64_t* fromRevision);
TQREPLSERVER_API TqErr TqReplServerPostOnlineFromRevInt(const void* key, const char* table,
                                                        int64_t fromRevision);
TQREPLSERVER_API TqErr TqReplServerPostOnlineFromRevRangeInt(const void* key, const char* table,
                                                             int64_t low, int64_t high);
/* Hands open ranges to every server at once, bypassing any transaction of the key. */
TQREPLSERVER_API TqErr TqReplServerRegTransactionTmp(const void* key,
                                                     const ReplChangedTableByName* tables,
                                                     uint32_t count);
TQREPLSERVER_API TqErr TqReplServerRegTransactionTmp2(const void* key,
                                                      const ReplChangedTableByIndex* tables,
                                                      uint32_t count);
/* CLEAR_DELETED (table, revision) to the clients of every server of the key. */
TQREPLSERVER_API TqErr TqReplServerPostClearDeletedInt(const void* key, const char* table,
                                                       int64_t revision);
/* DB transaction and the key's pending set: begin replaces any pending set with an empty one;
   commit hands the set on only when the DB commit succeeds (else the set stays until the
   rollback); rollback drops the set whatever the DB answers. */
TQREPLSERVER_API TqErr TqReplBeginTransaction(TqDBConnection* db);
TQREPLSERVER_API TqErr TqReplCommit(TqDBConnection* db);
TQREPLSERVER_API TqErr TqReplRollback(TqDBConnection* db);
TQREPLSERVER_API TqErr TqReplServerBeginReplTransactionInt(const void* key);
TQREPLSERVER_API TqErr TqReplServerCommitInt(const void* key);
TQREPLSERVER_API TqErr TqReplServerRollbackInt(const void* key);
/* Deletes the table's rows below the revision, then CLEAR_DELETED (table, revision). */
TQREPLSERVER_API TqErr TqReplServerClearPrepared(TqDBConnection* db, TqDBTableScheme* table,
                                                 int64_t revision);
/* CLEAR_DELETED with the table's smallest revision (INT64_MAX for an empty table). */
TQREPLSERVER_API TqErr TqReplServerPostCleared(TqDBConnection* db, TqDBTableScheme* table);
/* In one DB transaction: removes the deleted rows below the first live row and, when the
   smallest revision rose, clears below it and tells the clients. */
TQREPLSERVER_API TqErr TqReplServerClearDeleted(TqDBConnection* db, TqDBTableScheme* table);
/* Marks the row deleted (act = its id) with the table's next revision and posts it. */
TQREPLSERVER_API TqErr TqReplServerDeleteRecord(TqDBConnection* db, TqDBTableScheme* table,
                                                int64_t id);
/* Writes the record as a new row (fresh id and revision, act 0), respectively over its row
   (fresh revision, act 0), and posts the revision. */
TQREPLSERVER_API TqErr TqReplServerInsertRecord(TqDBConnection* db, TqDBRecord* record);
TQREPLSERVER_API TqErr TqReplServerUpdateRecord(TqDBConnection* db, TqDBRecord* record);
/* Stores a record whose id, rev and act the caller set (by its id; mode as the replicated-table
   writer takes it, insertRecord and updateRecord prepared records of its table, both or
   neither) and posts the open range from its revision. */
TQREPLSERVER_API TqErr TqReplServerPostPreparedOnlineEx2(TqDBConnection* db, TqDBRecord* record,
                                                         TqDBRecord* insertRecord,
                                                         TqDBRecord* updateRecord, uint32_t mode);
TQREPLSERVER_API TqErr TqReplServerPostPreparedOnline(TqDBConnection* db, TqDBRecord* record);
TQREPLSERVER_API TqErr TqReplServerPostPreparedOnlineEx(TqDBConnection* db, TqDBRecord* record,
                                                        TqDBRecord* insertRecord,
                                                        TqDBRecord* updateRecord);

/* ----------------------------------------------------------------------------- ACL and filters

   Table schemes (created anew each call, freed by the caller with TqSchemeFreeScheme; neither
   a server nor the start is needed):
     "svr_ACL", table "ACL": id, rev, act i8; server c256 (node name), stream c64 (stream name
     or "*" for every stream of the node); ACL b131072 (form 2: z131072), a compiled-ACL block;
     indexes IDX_id_ACL unique id, IDX_rev_ACL unique rev, IDX_server_ACL, IDX_stream_ACL.
     "svr_filters", table "filter": id, rev, act i8; svr_name c64 (stream name), tbl_name c64
     (a table of the stream's filter scheme), code b7000 (VM byte code block, or a native filter
     description); indexes IDX_id_svr_filter unique id, IDX_rev_svr_filter unique rev,
     IDX_svr_name_svr_filter.
   The ACL operations need a bound server, the filter operations a filter scheme and a stream
   name: else 40960 (REPL:WRONG_STATE). A load builds the new ACL or filters aside and installs
   them only when it succeeded: a failure returns its code and keeps what was in force. Of the
   rows of one node and stream, the newest live stream row wins over the newest live "*" row;
   the newest row of a kind being deleted leaves that kind absent; none of either: no ACL (every
   node may open). Of the filter rows of the stream, the newest live row of each table counts;
   a table name not in the filter scheme is skipped. */
TQREPLSERVER_API TqErr TqReplServerGetACLTableScheme(TqDBScheme** out);
TQREPLSERVER_API TqErr TqReplServerGetACLTableScheme2(TqDBScheme** out);
TQREPLSERVER_API TqErr TqReplServerGetFilterTableScheme(TqDBScheme** out);
/* The server keeps its own copy of the ACL. 2 null server or ACL. */
TQREPLSERVER_API TqErr TqReplServerSetACL(TqReplServerHandle server, TqACL* acl);
/* From a DB table of svr_ACL (form 1 or 2) on the connection. 2 any null argument. */
TQREPLSERVER_API TqErr TqReplServerSetACLFromTable(TqReplServerHandle server, TqDBConnection* db,
                                                   TqDBTable* table);
/* From a table-library table of svr_ACL form 1, respectively form 2. 2 null server or table. */
TQREPLSERVER_API TqErr TqReplServerSetACLFromTableISAM(TqReplServerHandle server,
                                                       TqTblTable* table);
TQREPLSERVER_API TqErr TqReplServerSetACLFromTableISAM2(TqReplServerHandle server,
                                                        TqTblTable* table);
/* One table's filter: a null code with size 0 removes it; code and size must agree and the
   name must not be empty (2); 32797 (DB:NO_SUCH_ITEM) a name the filter scheme lacks. The
   channels are regrouped afterwards. */
TQREPLSERVER_API TqErr TqReplServerSetFilter(TqReplServerHandle server, const char* table,
                                             const void* code, uint32_t size);
/* Replace every filter of the server from svr_filters rows of its stream. 2 null server. */
TQREPLSERVER_API TqErr TqReplServerSetFilterFromTable(TqReplServerHandle server,
                                                      TqDBConnection* db, TqDBTable* table);
TQREPLSERVER_API TqErr TqReplServerSetFilterTable(TqReplServerHandle server, TqDBConnection* db,
                                                  TqDBTable* table);
TQREPLSERVER_API TqErr TqReplServerSetFilterFromTableISAM(TqReplServerHandle server,
                                                          TqTblTable* table);

/* ----------------------------------------------------------------------------- data sources */

/* Loads the custom data-source plug-in driver (":name:" in-process, else a library
   "X"/"X.dll" = libX.so, handshake 1.0 'r', plug-in major 1) and has it create a data source
   for the section over the DB connection (may be null). 2 null driver or out, or a driver
   that cannot be loaded; 32769 (DB:DRIVER_ERROR) no service or another version; the driver's
   code when it refuses. */
TQREPLSERVER_API TqErr TqReplServerCreateCustomDS(const char* driver, const char* section,
                                                  TqDBConnection* db, ITqReplDS** out);
/* Releases one reference of any data source; the last reference of a custom one also
   unloads its plug-in. */
TQREPLSERVER_API TqErr TqReplServerFreeCustomDS(ITqReplDS* ds);

#ifdef __cplusplus
}
#endif

#endif /* TQREPLSERVER_H */
