/*
 * Reads the platform counter and converts between milliseconds and its ticks, saturating instead
 * of overflowing in both directions.
 */
#include "core/mq/mq_clock.h"

#include <limits>

#include "platform/clock.h"

namespace NS_TqSys::NS_TqMQ {

namespace {
constexpr int64_t kFrequency = static_cast<int64_t>(platform::kCounterFrequency);
}

int64_t counterFrequency() { return kFrequency; }

int64_t counterNow() { return static_cast<int64_t>(platform::counter()); }

int64_t msToTicks(uint64_t ms) {
  int64_t product;
  if (ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<int64_t>(ms), kFrequency, &product))
    return std::numeric_limits<int64_t>::max();
  // Multiplying before dividing keeps sub-millisecond precision: 3 ms at 10,000,000 ticks per
  // second gives 30,000,000 / 1000 = 30,000 ticks.
  return product / 1000;
}

uint32_t ticksToMs(int64_t ticks) {
  int64_t scaled;
  if (ticks < 0 || __builtin_mul_overflow(ticks, int64_t{1000}, &scaled)) return kWaitForever;
  // Adding half the frequency rounds to nearest: at 3 ticks per second, 2 ticks scale to 2000, and
  // (2000 + 1) / 3 gives 667 ms.
  int64_t ms = (scaled + kFrequency / 2) / kFrequency;
  return ms >= static_cast<int64_t>(kWaitForever) ? kWaitForever : static_cast<uint32_t>(ms);
}

}  // namespace NS_TqSys::NS_TqMQ
