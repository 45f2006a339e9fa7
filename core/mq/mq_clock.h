// Time accounting of the MQ client: every wait counts down a remaining time in ticks of a
// high-resolution counter (here the monotonic clock in nanoseconds, F = 1e9 per second).
//
// A remaining time is a signed 64-bit tick count. Milliseconds convert to ticks saturating
// at INT64_MAX; ticks convert back to milliseconds rounded to nearest, and a negative count
// (an overflowed or unlimited time) converts to 0xFFFFFFFF, a wait without limit.
#pragma once

#include <cstdint>

namespace NS_TqSys::NS_TqMQ {

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

int64_t counterFrequency();
int64_t counterNow();

int64_t msToTicks(uint64_t ms);
uint32_t ticksToMs(int64_t ticks);

// Counts a remaining time down by the counter time that passed since the last reading.
// Construct it when the wait starts; call CountDown after each step. A step whose callee
// counted the same time down itself (the value changed under the budget) is not counted
// twice: the budget only takes a new reading.
class CTimeBudget {
 public:
  explicit CTimeBudget(int64_t* remaining)
      : remaining_(remaining), seen_(*remaining), last_(counterNow()) {}

  void CountDown() {
    if (*remaining_ > 0) {
      int64_t now = counterNow();
      if (*remaining_ != seen_) {
        last_ = now;
      } else {
        int64_t d = now - last_;
        if (d > 0) {
          last_ = now;
          *remaining_ = d > *remaining_ ? 0 : *remaining_ - d;
        }
      }
    }
    seen_ = *remaining_;
  }

 private:
  int64_t* remaining_;
  int64_t seen_;  // the value after the last step
  int64_t last_;
};

}  // namespace NS_TqSys::NS_TqMQ
