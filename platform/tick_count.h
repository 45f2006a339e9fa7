// The millisecond tick, the stand-in for GetTickCount: milliseconds of the system-wide
// monotonic clock, wrapping at 32 bits. Every process of the machine reads the same clock, so a
// tick stored by one process can be compared with the tick of another (as unsigned
// differences, which survive the wrap).
//
// Any thread.
#pragma once

#include <cstdint>

namespace platform {

uint32_t tickCount();
// tickCount() at a reading of counter() (clock.h), which counts the same clock in nanoseconds:
// for a caller that already read the counter.
uint32_t tickOfCounter(uint64_t reading);
// tickCount() at the scheduler tick's resolution (monotonicCoarseMs), for hot paths.
uint32_t coarseTickCount();

}  // namespace platform
