/* libTqReplISAMCache.so: the replicated ISAM cache.

   A table driver of the table library: a program opens a table connection with the library's
   file as the driver and a DB connection string as the driver string,
     TqTBLOpenConnection(scheme, "TqReplISAMCache.dll;TqDBSQLite3.dll;;cache.db", &conn)
   and gets one in-memory table per table of its replicated scheme (first fields id, rev, act,
   each i8; index 0 unique on id, index 1 unique on rev), mirrored into the database by each
   table's "cache_type" (WRITETHROUGH, WRITEBACK, NOCACHE (the default), CACHEONLY, REPLNOCACHE,
   REPLNOCACHESI). LoadDatabase reads the tables; Insert, Update and Delete inside a
   transaction give ids, revisions and tombstones; a commit hands the changed revisions to the
   replication servers bound to the connection. Custom fields "history_limit" and
   "history_limit_delta" (or connection option 0x400) keep an online-server table's history
   bounded.

   The connection is also a replication data source (TqTBLGetReplDS): the functions below bind
   replication servers to it and post its changes. Every function answers a TqErr; 2 for a null
   required argument. The replication server library's lock is taken before the connection's. */
#ifndef TQREPLISAMCACHE_H
#define TQREPLISAMCACHE_H

#include "TqReplServer.h"
#include "TqTbl.h"

#if defined(__GNUC__)
#define TQREPLISAMCACHE_API __attribute__((visibility("default")))
#else
#define TQREPLISAMCACHE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the server from INI section "repl:<section>" over the connection's data source
   (TqReplServerBindFromSectionWithDSInt); the 2 form passes its flags. */
TQREPLISAMCACHE_API TqErr TqReplServerBindFromSectionISAM(TqReplServerHandle server,
                                                          TQMQ_CONN_HANDLE conn,
                                                          TqTblConnection* tbl,
                                                          const char* section);
TQREPLISAMCACHE_API TqErr TqReplServerBindFromSectionISAM2(TqReplServerHandle server,
                                                           TQMQ_CONN_HANDLE conn,
                                                           TqTblConnection* tbl,
                                                           const char* section, uint32_t flags);
/* Binds the server under the stream name over the connection's data source
   (TqReplServerBindWithDSInt); logs "New server: name '%s'". */
TQREPLISAMCACHE_API TqErr TqReplServerBind2ISAM(TqReplServerHandle server, const char* name,
                                                TQMQ_CONN_HANDLE conn, TqTblConnection* tbl,
                                                TqDBScheme* scheme, TqDBScheme* filterScheme);
/* Posts the table's revisions from *next to its last revision to the bound servers and sets
   *next past them; nothing when *next is above the last revision. A failed post leaves *next. */
TQREPLISAMCACHE_API TqErr TqReplPostOnlineISAM(TqTblConnection* tbl, const char* table,
                                               uint64_t* next);
TQREPLISAMCACHE_API TqErr TqReplPostOnline2ISAM(TqTblConnection* tbl, TqDBTableScheme* table,
                                                uint64_t* next);
/* Tells the bound servers that the table's revisions below its minimum revision are gone. */
TQREPLISAMCACHE_API TqErr TqReplServerPostClearedISAM(TqTblTable* table);

#ifdef __cplusplus
}
#endif

#endif /* TQREPLISAMCACHE_H */
