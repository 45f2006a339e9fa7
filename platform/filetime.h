// FILETIME values: the system's time stamps for timers and due times, 100-nanosecond units
// since 1601-01-01 UTC, as unsigned 64-bit numbers. The one place they meet Unix time.
//
// Any thread.
#pragma once

#include <time.h>

#include <cstdint>

namespace platform {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;

// The wall clock (platform::wallTime, so a test's clock applies) as a FILETIME value.
uint64_t fileTimeNow();

// Times before 1970 become the Unix epoch; the seconds saturate at the largest time_t.
struct timespec fileTimeToTimespec(uint64_t fileTime);
// A negative Unix time becomes 0.
uint64_t timespecToFileTime(const struct timespec& ts);

}  // namespace platform
