/*
 * Passes the cache's notifications on to the replication server library, each naming its source by
 * the pointer the caller gives. A commit's changed tables go as one registered transaction;
 * clearings and program-posted ranges go as posts. The static_assert above lets the commit's
 * vector be handed over in place by reinterpret_cast.
 */
#include "repl/isamcache/server_hand_on.h"

#include <cstddef>

#include "TqReplServer.h"

// A commit's changed tables go to the server as its own array type: the two layouts agree.
static_assert(sizeof(NS_TqReplISAMCache::ChangedTable) == sizeof(ReplChangedTableByIndex) &&
                  offsetof(NS_TqReplISAMCache::ChangedTable, tableIndex) ==
                      offsetof(ReplChangedTableByIndex, tableIndex) &&
                  offsetof(NS_TqReplISAMCache::ChangedTable, revision) ==
                      offsetof(ReplChangedTableByIndex, revision),
              "ChangedTable is laid out as ReplChangedTableByIndex");

namespace NS_TqReplISAMCache {

TqErr handOnCommit(const void* source, const std::vector<ChangedTable>& tables) {
  // An empty commit, or no started server library, answers 0 without calling the server.
  if (tables.empty() || !serverStarted()) return 0;
  return TqReplServerRegTransactionTmp2(
      source, reinterpret_cast<const ReplChangedTableByIndex*>(tables.data()),
      static_cast<uint32_t>(tables.size()));
}

TqErr handOnClearDeleted(const void* source, const char* primaryTable, int64_t revision,
                         bool fromProgram) {
  // A clearing asked for by the program always reaches the server and gets its answer; the cache's
  // own clearing is skipped while no server is started.
  if (!fromProgram && !serverStarted()) return 0;
  return TqReplServerPostClearDeletedInt(source, primaryTable, revision);
}

// Always posted: the program gets the server's answer.
TqErr handOnRange(const void* source, const char* primaryTable, int64_t low, int64_t high) {
  return TqReplServerPostOnlineFromRevRangeInt(source, primaryTable, low, high);
}

}  // namespace NS_TqReplISAMCache
