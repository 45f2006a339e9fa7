// Clocks: the one place the system reads time from the operating system.
//
//   monotonicMs()   milliseconds of the system-wide monotonic clock (never jumps; every
//                   process of the machine reads the same clock)
//   counter()       high-resolution counter in nanoseconds of the same clock, for profiling
//                   and short waits (the stand-in for a performance counter; frequency 1e9)
//   wallTime()      wall-clock time as a timespec (CLOCK_REALTIME): it jumps when the clock
//                   is set
//   localWallTime() the same broken down in the local time zone
//
// A test swaps the clocks with setClockSource to inject a jump or a frozen clock; the
// replacement applies to every thread of the process until restored. tickCount()
// (tick_count.h) is monotonicMs() cut to 32 bits.
//
// Any thread.
#pragma once

#include <time.h>

#include <cstdint>

namespace platform {

struct ClockSource {
  uint64_t (*monotonicNs)();      // monotonic nanoseconds
  struct timespec (*wallTime)();  // CLOCK_REALTIME
};

uint64_t monotonicMs();
// The same clock read at the scheduler tick's resolution (up to a few ms behind) for a
// fraction of the cost: for stamps taken on hot paths and compared with limits of many ms.
// Follows a test's clock source like the others.
uint64_t monotonicCoarseMs();
uint64_t counter();
constexpr uint64_t kCounterFrequency = 1000000000u;
struct timespec wallTime();
// The wall clock's reading as calendar time of the machine's time zone (follows a test's clock
// source like wallTime).
struct tm localWallTime();
// A wall-clock reading as calendar time of the machine's time zone.
struct tm localTime(const struct timespec& wall);

// The absolute time timeoutMs from now on a system clock (CLOCK_REALTIME, CLOCK_MONOTONIC), as
// the timed pthread waits take it. Read from the kernel's clock itself, whatever a test's source
// says: the kernel compares the deadline against that clock.
struct timespec deadlineAfterMs(clockid_t clock, uint32_t timeoutMs);

// The clocks in use; the system clocks unless a test replaced them.
const ClockSource& systemClockSource();
// Replaces the clocks (null restores the system's) and returns the previous source. The
// source must outlive its use.
const ClockSource* setClockSource(const ClockSource* source);

}  // namespace platform
