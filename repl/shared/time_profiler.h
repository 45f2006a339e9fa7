// TimeProfiler: named counters of the time spent in the stages of a replication stream's work,
// read from the high-resolution counter (platform/clock.h), and their totals written to the log
// as one info line (source "***TP***") when the stream reports them. Counters keep their order
// of registration; Report and Reset zero them. Not locked: its owner serialises the calls.
//
// The client's datastreams and the intermediary's in-streams both keep one; they differ only in
// how loudly a counter started twice is reported (a warning for the client, an error for the
// intermediary).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nm_TqReplShared {

class TimeProfiler {
 public:
  // restartIsError: "Counter '%s' has already started" is an error line, else a warning.
  explicit TimeProfiler(bool restartIsError = false);

  // The index of the counter of that name: the existing one (logged) or a new one at the end.
  size_t Register(const char* name);
  // The counters' clock (ticks of platform::counter()). A caller that stops one counter and
  // starts the next, or needs the time itself, reads it once and passes it to both.
  static uint64_t Now();
  // Takes the start tick; a counter already running is logged and zeroed first.
  void Start(size_t index) { Start(index, Now()); }
  void Start(size_t index, uint64_t now);
  // Adds the time since Start to the counter's total and counts one run; nothing for a counter
  // that is not running.
  void Stop(size_t index);
  void Stop(size_t index, uint64_t now);
  // Logs "<name>: <total> mcs[ (<count> x <average> mcs)]" of every counter, joined by two
  // blanks, as one line, and zeroes every counter. The line, for tests.
  std::string Report();
  // Zeroes the start tick, the total and the count of every counter.
  void Reset();

  size_t size() const { return counters_.size(); }
  uint64_t total(size_t index) const { return counters_[index].total; }
  uint64_t count(size_t index) const { return counters_[index].count; }
  bool running(size_t index) const { return counters_[index].start != 0; }

 private:
  struct Counter {
    std::string name;
    uint64_t start = 0;  // 0: not running
    uint64_t total = 0;  // ticks
    uint64_t count = 0;
  };
  double ticksPerMicrosecond_;
  bool restartIsError_;
  std::vector<Counter> counters_;
};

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

}  // namespace nm_TqReplShared
