/*
 * Converts between FILETIME counts and Unix timespecs by shifting by the epoch gap and scaling
 * 100-ns units, clamping values outside either range.
 */
#include "platform/filetime.h"

#include <limits>

#include "platform/clock.h"

namespace platform {

uint64_t fileTimeNow() { return timespecToFileTime(wallTime()); }

struct timespec fileTimeToTimespec(uint64_t fileTime) {
  struct timespec ts{};
  if (fileTime <= kFileTimeUnixEpoch) return ts;
  uint64_t since = fileTime - kFileTimeUnixEpoch;
  uint64_t sec = since / kFileTimeUnitsPerSecond;
  if (sec > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) {
    ts.tv_sec = std::numeric_limits<time_t>::max();
    return ts;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  // The remainder is in 100-ns units: 1234560 units past a second give 123456000 ns.
  ts.tv_nsec = static_cast<long>((since % kFileTimeUnitsPerSecond) * 100);
  return ts;
}

uint64_t timespecToFileTime(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kFileTimeUnitsPerSecond +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace platform
