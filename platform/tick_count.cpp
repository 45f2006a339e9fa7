/*
 * Each tick is a millisecond reading truncated to 32 bits, so it wraps about every 49.7 days.
 */
#include "platform/tick_count.h"

#include "platform/clock.h"

namespace platform {

uint32_t tickCount() { return static_cast<uint32_t>(monotonicMs()); }
uint32_t tickOfCounter(uint64_t reading) {
  // Turns counter units into milliseconds by dividing by counts per millisecond.
  return static_cast<uint32_t>(reading / (kCounterFrequency / 1000));
}
uint32_t coarseTickCount() { return static_cast<uint32_t>(monotonicCoarseMs()); }

}  // namespace platform
