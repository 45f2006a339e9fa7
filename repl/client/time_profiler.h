// The counters of a client datastream's time profiler (the profiler itself is shared by the
// replication deliverables: repl/shared/time_profiler.h).
#pragma once

#include <cstddef>

#include "repl/shared/time_profiler.h"

namespace nm_TqReplClient {

using nm_TqReplShared::ProfileScope;
using nm_TqReplShared::TimeProfiler;

// The counters of a datastream, registered in this order when it is made: one DATA message,
// notification 13, the application of the tables (busy retries included), notification 14, the
// field reading of one record, the statistics update of one record, notification 0 of one
// record, and the storage's beginning of its transaction.
enum StreamCounter : size_t {
  kTpData,
  kTpBeginTrans,
  kTpProcessTables,
  kTpCommit,
  kTpParse,
  kTpStat,
  kTpUserCallback,
  kTpStorageBegin,
};
void registerStreamCounters(TimeProfiler* profiler);

}  // namespace nm_TqReplClient
