// CTimeProfiler: a small set of named time counters on the monotonic high-resolution counter
// (platform/clock.h), logged under the category "***TP***". Modules register their counters
// when they are constructed; a counter's index is its position in registration order.
//
// One owner thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CTimeProfiler {
 public:
  struct CCounter {
    std::string name;
    int64_t startTick = 0;  // 0: not running
    int64_t totalTicks = 0;
    uint32_t count = 0;
    char text[128] = {};
  };

  CTimeProfiler();

  // The index of the new counter; a name already registered is logged ("Counter '%s' has
  // already registered") and gives the existing index.
  int AddCounter(const char* name);
  void Reset();

  double TicksPerMicrosecond() const { return ticksPerUs_; }
  const std::vector<CCounter>& Counters() const { return counters_; }

 private:
  double ticksPerUs_;
  std::vector<CCounter> counters_;
  std::string text_;
};
