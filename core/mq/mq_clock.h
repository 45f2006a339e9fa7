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
//
// A budget made with kFromFirstWait takes its first reading only at Start, called just before
// a step that may block, or when a callee counted time down: the steps before it ran on bytes
// already at hand, and a message whose bytes are all buffered is taken without reading the
// clock. Every wait is still counted, so a caller's limit still ends its call; what is not
// counted is the work before the first wait.
class CTimeBudget {
 public:
  enum FromFirstWait { kFromFirstWait };

  explicit CTimeBudget(int64_t* remaining)
      : remaining_(remaining), seen_(*remaining), last_(counterNow()), started_(true) {}
  CTimeBudget(int64_t* remaining, FromFirstWait)
      : remaining_(remaining), seen_(*remaining), last_(0), started_(false) {}

  // The next step may block: from here on, the time counts.
  void Start() {
    if (!started_ && *remaining_ > 0) {
      last_ = counterNow();
      started_ = true;
      seen_ = *remaining_;
    }
  }

  void CountDown() {
    if (*remaining_ > 0) {
      if (!started_) {
        // Not counting yet; a callee that counted its wait down starts the count here.
        if (*remaining_ != seen_) {
          last_ = counterNow();
          started_ = true;
        }
      } else {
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
    }
    seen_ = *remaining_;
  }

 private:
  int64_t* remaining_;
  int64_t seen_;  // the value after the last step
  int64_t last_;
  bool started_;
};

}  // namespace NS_TqSys::NS_TqMQ
