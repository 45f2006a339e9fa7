/*
 * Keeps named counters in a vector whose positions are their indexes. AddCounter searches it
 * linearly for a duplicate before it appends.
 */
#include "router/core/engine/time_profiler.h"

#include "TqSys.h"
#include "platform/clock.h"

CTimeProfiler::CTimeProfiler()
    : ticksPerUs_(static_cast<double>(platform::kCounterFrequency) * 0.000001) {
  Reset();
  text_.reserve(256);
}

int CTimeProfiler::AddCounter(const char* name) {
  // A null name is stored as empty, so a second null name counts as a duplicate.
  std::string n = name ? name : "";
  for (size_t i = 0; i < counters_.size(); ++i) {
    if (counters_[i].name == n) {
      TQLOG_GATED(TqLogErrorEx, "***TP***", "Counter '%s' has already registered", n.c_str());
      return static_cast<int>(i);
    }
  }
  counters_.push_back(CCounter{});
  counters_.back().name = n;
  return static_cast<int>(counters_.size() - 1);
}

void CTimeProfiler::Reset() {
  for (CCounter& c : counters_) {
    c.startTick = 0;
    c.totalTicks = 0;
    c.count = 0;
  }
}
