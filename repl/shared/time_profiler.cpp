/*
 * Keeps named tick counters in registration order: Register finds or appends one by name, Start
 * takes a tick, Stop adds the elapsed ticks and counts a run, and Report turns the totals into
 * microseconds, logs them as one line and zeroes them. A start of 0 means not running, so a
 * reading of 0 is stored as 1.
 */
#include "repl/shared/time_profiler.h"

#include <cstdio>

#include "TqSys.h"
#include "platform/clock.h"

namespace nm_TqReplShared {

namespace {
constexpr char kProfilerLog[] = "***TP***";
}

// Ticks per microsecond: a 10 MHz counter gives 10.
TimeProfiler::TimeProfiler(bool restartIsError)
    : ticksPerMicrosecond_(static_cast<double>(platform::kCounterFrequency) / 1e6),
      restartIsError_(restartIsError) {}

size_t TimeProfiler::Register(const char* name) {
  for (size_t i = 0; i < counters_.size(); ++i) {
    if (counters_[i].name == name) {
      TQLOG_GATED(TqLogWarningEx, kProfilerLog, "Counter '%s' has already registered", name);
      return i;
    }
  }
  counters_.push_back(Counter{name});
  return counters_.size() - 1;
}

uint64_t TimeProfiler::Now() { return platform::counter(); }

void TimeProfiler::Start(size_t index, uint64_t now) {
  Counter& c = counters_[index];
  // A second Start discards what the counter gathered so far: its total and count are zeroed.
  if (c.start != 0) {
    if (restartIsError_) {
      TQLOG_GATED(TqLogErrorEx, kProfilerLog, "Counter '%s' has already started", c.name.c_str());
    } else {
      TQLOG_GATED(TqLogWarningEx, kProfilerLog, "Counter '%s' has already started",
                  c.name.c_str());
    }
    c.total = 0;
    c.count = 0;
  }
  c.start = now;
  // A start tick of 0 reads as "not running".
  if (c.start == 0) c.start = 1;
}

// Checks before reading the clock, so stopping an idle counter costs no clock read.
void TimeProfiler::Stop(size_t index) {
  if (counters_[index].start != 0) Stop(index, Now());
}

void TimeProfiler::Stop(size_t index, uint64_t now) {
  Counter& c = counters_[index];
  if (c.start == 0) return;
  c.total += now - c.start;
  c.start = 0;
  ++c.count;
}

std::string TimeProfiler::Report() {
  std::string line;
  char text[128];
  for (Counter& c : counters_) {
    const double total = static_cast<double>(c.total) / ticksPerMicrosecond_;
    if (!line.empty()) line += "  ";
    std::snprintf(text, sizeof text, "%s: %.2f mcs", c.name.c_str(), total);
    line += text;
    // At 10 ticks per microsecond, 3000 ticks over 3 runs print "x: 300.00 mcs (3 x 100.00 mcs)".
    if (c.count > 1) {
      std::snprintf(text, sizeof text, " (%d x %.2f mcs)", static_cast<int>(c.count),
                    total / static_cast<double>(c.count));
      line += text;
    }
  }
  TQLOG_GATED(TqLogInfoEx, kProfilerLog, "%s", line.c_str());
  // A counter still running loses its start tick here.
  Reset();
  return line;
}

void TimeProfiler::Reset() {
  for (Counter& c : counters_) {
    c.start = 0;
    c.total = 0;
    c.count = 0;
  }
}

}  // namespace nm_TqReplShared
