/*
 * Registers the eight per-datastream time counters with a profiler, in the order of the
 * StreamCounter enumeration.
 */
#include "repl/client/time_profiler.h"

namespace nm_TqReplClient {

void registerStreamCounters(TimeProfiler* profiler) {
  for (const char* name :
       {"data", "begin trans", "process_tables", "commit", "parse", "stat", "user cbk", "5"})
    profiler->Register(name);
}

}  // namespace nm_TqReplClient
