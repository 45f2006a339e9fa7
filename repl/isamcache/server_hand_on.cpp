#include "repl/isamcache/server_hand_on.h"

// The server library's entries for data sources that keep their own storage. They are bound
// weakly: a server library without its online path has no channel that could receive a
// change, and the cache then has nothing to hand on. This file does not include the server's
// header, so that these declarations stand on their own (the array is declared untyped).
//
// The changed-table array is the server's ReplChangedTableByIndex: {u32 table index, 4 bytes of
// padding, i64 first revision}, 16 bytes an element, the layout of ChangedTable.
extern "C" {
__attribute__((weak)) TqErr TqReplServerRegTransactionTmp2(void* key, const void* tables,
                                                           uint32_t count);
__attribute__((weak)) TqErr TqReplServerPostClearDeletedInt(void* key, const char* table,
                                                            int64_t revision);
__attribute__((weak)) TqErr TqReplServerPostOnlineFromRevRangeInt(void* key, const char* table,
                                                                  int64_t low, int64_t high);
}

static_assert(sizeof(NS_TqReplISAMCache::ChangedTable) == 16, "ReplChangedTableByIndex layout");

namespace NS_TqReplISAMCache {

TqErr handOnCommit(const void* source, const std::vector<ChangedTable>& tables) {
  if (tables.empty() || !serverStarted() || !TqReplServerRegTransactionTmp2) return 0;
  return TqReplServerRegTransactionTmp2(const_cast<void*>(source), tables.data(),
                                        static_cast<uint32_t>(tables.size()));
}

TqErr handOnClearDeleted(const void* source, const char* primaryTable, int64_t revision,
                         bool fromProgram) {
  if (!TqReplServerPostClearDeletedInt || (!fromProgram && !serverStarted())) return 0;
  return TqReplServerPostClearDeletedInt(const_cast<void*>(source), primaryTable, revision);
}

TqErr handOnRange(const void* source, const char* primaryTable, int64_t low, int64_t high) {
  if (!TqReplServerPostOnlineFromRevRangeInt) return 0;
  return TqReplServerPostOnlineFromRevRangeInt(const_cast<void*>(source), primaryTable, low,
                                               high);
}

}  // namespace NS_TqReplISAMCache
