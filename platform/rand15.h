// The small pseudo-random generator of the platform's C runtime, the stand-in for rand/srand:
// values 0 to 32767 from a 32-bit linear congruential state (glibc's rand goes up to 2^31-1, so
// code that packs values in 16-bit lanes needs this one). Not for secrets: platform/random.h is.
//
// One generator per object; not shared between threads.
#pragma once

#include <cstdint>

namespace platform {

class Rand15 {
 public:
  explicit Rand15(uint32_t seed) : state_(seed) {}
  int next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  uint32_t state_;
};

}  // namespace platform
