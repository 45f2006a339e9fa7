// The six exports of the library beside the plug-in entry pair: binds of replication servers to
// a cache connection's data source and posts of its changes.
#include "TqReplISAMCache.h"

#include "common/repl_ds.h"
#include "common/tbl_driver.h"
#include "repl/isamcache/cache_lock.h"
#include "repl/isamcache/server_hand_on.h"

bool NS_TqReplISAMCache::serverStarted() { return TqReplServerIsStartedInt() != 0; }

using NS_TqReplISAMCache::kLog;
using NS_TqReplISAMCache::ServerGuard;

extern "C" TQREPLISAMCACHE_API TqErr TqReplServerBindFromSectionISAM(TqReplServerHandle server,
                                                                     TQMQ_CONN_HANDLE conn,
                                                                     TqTblConnection* tbl,
                                                                     const char* section) {
  // Passes flags 0 to the flagged form.
  return TqReplServerBindFromSectionISAM2(server, conn, tbl, section, 0);
}

extern "C" TQREPLISAMCACHE_API TqErr TqReplServerBindFromSectionISAM2(
    TqReplServerHandle server, TQMQ_CONN_HANDLE conn, TqTblConnection* tbl, const char* section,
    uint32_t flags) {
  ITqReplDS* ds = nullptr;
  // Binding goes through the connection's data source, so any connection that yields none refuses
  // the bind with that code.
  if (TqErr rc = TqTBLGetReplDS(tbl, &ds)) return rc;
  return TqReplServerBindFromSectionWithDSInt(server, conn, ds, section, flags);
}

extern "C" TQREPLISAMCACHE_API TqErr TqReplServerBind2ISAM(TqReplServerHandle server,
                                                           const char* name,
                                                           TQMQ_CONN_HANDLE conn,
                                                           TqTblConnection* tbl,
                                                           TqDBScheme* scheme,
                                                           TqDBScheme* filterScheme) {
  // A null connection is refused before the "New server" line is logged.
  if (!tbl) return TQERR_COMMON_WRONG_ARGUMENTS;
  TQLOG_GATED(TqLogInfoEx, kLog, "New server: name '%s'", name ? name : "");
  ITqReplDS* ds = nullptr;
  if (TqErr rc = TqTBLGetReplDS(tbl, &ds)) return rc;
  return TqReplServerBindWithDSInt(server, name, conn, ds, scheme, filterScheme);
}

// Resolves the table name through a scheme taken from the connection. The table scheme is freed
// even when the post fails, and the connection's scheme is freed on every path after it is
// obtained.
extern "C" TQREPLISAMCACHE_API TqErr TqReplPostOnlineISAM(TqTblConnection* tbl, const char* table,
                                                          uint64_t* next) {
  if (!tbl || !table) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBScheme* scheme = nullptr;
  if (TqErr rc = TqTBLGetSchemeFromConnection(tbl, &scheme)) return rc;
  TqDBTableScheme* tableScheme = nullptr;
  TqErr rc = TqSchemeGetTableByName(scheme, table, &tableScheme);
  if (rc == 0) rc = TqReplPostOnline2ISAM(tbl, tableScheme, next);
  if (tableScheme) TqSchemeFreeTableScheme(tableScheme);
  TqSchemeFreeScheme(scheme);
  return rc;
}

extern "C" TQREPLISAMCACHE_API TqErr TqReplPostOnline2ISAM(TqTblConnection* tbl,
                                                           TqDBTableScheme* table,
                                                           uint64_t* next) {
  // Taken before the argument checks and held for the whole call, so the server lock comes before
  // the connection lock taken by GetNextRevision.
  ServerGuard server;
  if (!tbl || !table || !next) return TQERR_COMMON_WRONG_ARGUMENTS;
  ITqReplDS* ds = nullptr;
  if (TqErr rc = TqTBLGetReplDS(tbl, &ds)) return rc;
  char primary[65] = {};
  size_t size = sizeof primary;
  if (TqErr rc = TqSchemeGetPrimaryTableName(table, primary, &size)) return rc;
  int64_t nextRevision = 0;
  if (TqErr rc = ds->GetNextRevision(0, table, &nextRevision)) return rc;
  // The last used revision is next revision − 1. With next revision 5 and *next 2, revisions 2–4
  // are handed on and *next becomes 5. A table with next revision 0 gives last −1, and a *next
  // above last means nothing is handed on.
  int64_t last = nextRevision - 1;
  if (last < 0 || static_cast<uint64_t>(last) < *next) return 0;
  if (TqErr rc = NS_TqReplISAMCache::handOnRange(tbl, primary, static_cast<int64_t>(*next), last))
    return rc;
  *next = static_cast<uint64_t>(last) + 1;
  return 0;
}

// The steps chain on rc, so each one runs only after the one before it succeeded. The connection
// from TqTBLGetTableInfo and the table scheme are both freed at the end.
extern "C" TQREPLISAMCACHE_API TqErr TqReplServerPostClearedISAM(TqTblTable* table) {
  ServerGuard server;
  if (!table) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqDBTableScheme* scheme = nullptr;
  if (TqErr rc = TqTBLGetSchemeFromTable(table, &scheme)) return rc;
  TqTblConnection* tbl = nullptr;
  TqErr rc = TqTBLGetTableInfo(table, nullptr, &tbl);
  ITqReplDS* ds = nullptr;
  if (rc == 0) rc = TqTBLGetReplDS(tbl, &ds);
  char primary[65] = {};
  size_t size = sizeof primary;
  if (rc == 0) rc = TqSchemeGetPrimaryTableName(scheme, primary, &size);
  int64_t minimum = 0;
  if (rc == 0) rc = ds->GetMinRevision(0, scheme, &minimum);
  // The clearing of deleted rows is handed on with the table's minimum revision from the data
  // source.
  if (rc == 0) rc = NS_TqReplISAMCache::handOnClearDeleted(tbl, primary, minimum, true);
  if (tbl) TqTBLFreeConnection(tbl);
  TqSchemeFreeTableScheme(scheme);
  return rc;
}
