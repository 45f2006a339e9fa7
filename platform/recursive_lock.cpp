#include "platform/recursive_lock.h"

#include "platform/futex.h"

namespace platform {

void RecursiveLock::lockContended(uint32_t seen) {
  std::atomic_ref<uint32_t> state(state_);
  if (seen != 2) seen = state.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    futexWait(&state_, 2, nullptr, false);  // returns at once when state_ is no longer 2
    seen = state.exchange(2, std::memory_order_acquire);
  }
}

void RecursiveLock::wakeOne() { futexWake(&state_, 1, false); }

}  // namespace platform
