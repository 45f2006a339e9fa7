/* libTqACLReplClient.so: follows the replicated access-control table of a node and hands its
   host one compiled ACL per datastream.

   A central server publishes the table svr_acl (scheme below) as a datastream. The client
   subscribes to it through the replication client with a DB storage (the rows land in a
   local table), filtered to the rows of its own router node and of the streams named at open
   (plus "*", the node's common rows), and whenever the table becomes valid or changes it reads
   the table back and calls the host once per stream with that stream's ACL: the newest live
   stream-specific row, else the newest live "*" row, else an empty ACL that denies everyone.

   Scheme "svr_acl", table <ACL table name>: id, rev, act i8; server c256 (node name), stream
   c64 (stream name or "*"); ACL b131072 (a compiled-ACL block); indexes IDX_id_ACL unique id,
   IDX_rev_ACL unique rev, IDX_server_ACL server, IDX_stream_ACL stream.

   No thread of its own and no lock: the callback runs on the thread that drives the
   replication client (TqReplProcessMessage), and the host calls this library for one handle
   from that thread only. Log category "tqacl_repl". */
#ifndef TQACLREPLCLIENT_H
#define TQACLREPLCLIENT_H

#include "TqReplClient.h"

#if defined(__GNUC__)
#define TQACLREPLCLIENT_API __attribute__((visibility("default")))
#else
#define TQACLREPLCLIENT_API
#endif

#ifdef __cplusplus
namespace NS_TqACL { class TqACL; }
typedef NS_TqACL::TqACL TqACL; /* TqSysExt.h */
extern "C" {
#else
typedef struct TqACL TqACL;
#endif

typedef struct TqReplACLClient TqReplACLClient;

/* Codes of the callback. */
#define TQREPLACL_TABLE_VALID 100   /* once per stream: the stream, its ACL */
#define TQREPLACL_TABLE_INVALID 101 /* null, null: back to opened */
#define TQREPLACL_RESTART 102       /* null, null: the datastream has to be restarted */
#define TQREPLACL_CHANGED 103       /* once per stream: the stream, its ACL */
#define TQREPLACL_ERROR 104         /* null, null: the replication failed; close and open again */

/* Results of TqReplACLGetTableState. */
#define TQREPLACL_TBL_VALID 1000
#define TQREPLACL_TBL_INVALID 1001
#define TQREPLACL_TBL_ERROR 1002

/* The host's function: the ACL belongs to the library and is valid during the call only. The
   result is ignored. The host may close or free the handle from inside: the remaining calls of
   that round are skipped. */
typedef TqErr (*TqReplACLCallback)(uint32_t code, const char* stream, TqACL* acl, void* user);

/* A new handle with its datastream. 2 null out; 1 no memory; the replication client's code
   when the datastream cannot be created (the handle is stored all the same). */
TQACLREPLCLIENT_API TqErr TqReplACLCreate(TqReplACLClient** out);
/* Opens the replication of the ACL table for the streams (names separated by ';', empty pieces
   dropped; an empty list: no filter, and no stream is reported) into the database of the
   connection string. 2 a null handle, argument or empty connection string, or a handle never
   created; 19 (COMMON:ALREADY_DEFINED) already open; 3 in error (close first); the replication
   client's codes. */
TQACLREPLCLIENT_API TqErr TqReplACLOpen(TqReplACLClient* handle, TQMQ_CONN_HANDLE conn,
                                        const char* streams, const char* dbConnect,
                                        TqReplACLCallback callback, void* user);
/* The same on the host's DB connection. */
TQACLREPLCLIENT_API TqErr TqReplACLOpenDBConn(TqReplACLClient* handle, TQMQ_CONN_HANDLE conn,
                                              const char* streams, TqDBConnection* db,
                                              TqReplACLCallback callback, void* user);
/* Closes the replication (nothing to do when not open). 2 null handle. */
TQACLREPLCLIENT_API TqErr TqReplACLClose(TqReplACLClient* handle);
/* Closes and releases the handle; inside the callback its destruction waits for the callback's
   return. 2 null handle; the datastream's release result. */
TQACLREPLCLIENT_API TqErr TqReplACLFree(TqReplACLClient* handle);
/* TQREPLACL_TBL_*; 2 null handle. */
TQACLREPLCLIENT_API TqErr TqReplACLGetTableState(TqReplACLClient* handle);
/* The scheme svr_acl for the current table name (free it with TqSchemeFreeScheme). 2 null
   handle or out. */
TQACLREPLCLIENT_API TqErr TqReplACLGetACLScheme(TqReplACLClient* handle, TqDBScheme** out);
/* The datastream name and the ACL table name (defaults "ReplBLTSRights", "WorkstationRights"):
   for each buffer given, *size in: its size, out: the size needed; 7 when it is smaller (an
   empty text written when the size is at least 1; the table part is skipped when the stream
   part fails). 2 null handle or a given buffer without its size. */
TQACLREPLCLIENT_API TqErr TqReplACLGetParameters(TqReplACLClient* handle, char* stream,
                                                 size_t* streamSize, char* table,
                                                 size_t* tableSize);
/* Sets the datastream and table names used at the next open; a null name keeps the current
   one. */
TQACLREPLCLIENT_API void TqREPLACLSetParameters(TqReplACLClient* handle, const char* stream,
                                                const char* table);

#ifdef __cplusplus
}
#endif

#endif /* TQACLREPLCLIENT_H */
