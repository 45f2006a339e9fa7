// What the cache tells the replication servers bound to it: the changed revision ranges of a
// commit, a clearing of old revisions or deleted rows, and a range posted by a program. Each
// names the source by the connection's TqTblConnection pointer, which the cache's data source
// recognises (IsSameSource). Called with the server lock held, before the connection lock.
//
// While the server library is not started no server can be bound: the hand-on of a commit or
// of the cache's own clearings is skipped and answers 0 (a datastream storing into a cache
// would otherwise take the server's 24 for a failed DATA). The exports that a program calls to
// post answer what the server answers.
#pragma once

#include <cstdint>
#include <vector>

#include "TqSys.h"

namespace NS_TqReplISAMCache {

// One changed table of a commit: its index in the cache's scheme and the first revision the
// commit wrote.
struct ChangedTable {
  uint32_t tableIndex;
  int64_t revision;
};

// Whether the replication server library is started (exports.cpp).
bool serverStarted();

TqErr handOnCommit(const void* source, const std::vector<ChangedTable>& tables);
TqErr handOnClearDeleted(const void* source, const char* primaryTable, int64_t revision,
                         bool fromProgram);
TqErr handOnRange(const void* source, const char* primaryTable, int64_t low, int64_t high);

}  // namespace NS_TqReplISAMCache
