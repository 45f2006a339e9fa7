// TimeProfiler: named counters of the time a datastream spends in the stages of its DATA
// processing, read from the high-resolution counter (platform/clock.h), and their totals written
// to the log as one info line (source "***TP***") when the stream reports them. Counters keep
// their order of registration; Report zeroes them. Not locked: its stream uses it under the
// stream's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nm_TqReplClient {

class TimeProfiler {
 public:
  TimeProfiler();

  // The index of the counter of that name: the existing one (logged) or a new one at the end.
  size_t Register(const char* name);
  // Takes the start tick; a counter already running is logged and zeroed first.
  void Start(size_t index);
  // Adds the time since Start to the counter's total and counts one run; nothing for a counter
  // that is not running.
  void Stop(size_t index);
  // Logs "<name>: <total> mcs[ (<count> x <average> mcs)]" of every counter, joined by two
  // blanks, as one line, and zeroes every counter. The line, for tests.
  std::string Report();

  uint64_t total(size_t index) const { return counters_[index].total; }
  uint64_t count(size_t index) const { return counters_[index].count; }

 private:
  struct Counter {
    std::string name;
    uint64_t start = 0;  // 0: not running
    uint64_t total = 0;  // ticks
    uint64_t count = 0;
  };
  double ticksPerMicrosecond_;
  std::vector<Counter> counters_;
};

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

// Runs one counter over a scope.
class ProfileScope {
 public:
  ProfileScope(TimeProfiler& profiler, size_t index) : profiler_(profiler), index_(index) {
    profiler_.Start(index_);
  }
  ~ProfileScope() { profiler_.Stop(index_); }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  TimeProfiler& profiler_;
  size_t index_;
};

}  // namespace nm_TqReplClient
