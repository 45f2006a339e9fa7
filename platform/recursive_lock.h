// RecursiveLock: the re-entrant lock of one process's threads, the stand-in for a critical
// section. On the paths that a lock held by one thread at a time takes, it is cheaper than
// std::recursive_mutex: taking a free lock is one compare-exchange, leaving it one exchange,
// re-entering it by its holder no atomic operation at all, and while the process has a single
// thread (__libc_single_threaded, which only thread creation clears, itself a synchronisation
// point) none at all either. A thread sleeps (private futex) only while another thread holds
// it.
//
//   state_  0 free, 1 held, 2 held and a thread may sleep on it ("Futexes are tricky",
//           U. Drepper, mutex 3): whoever finds it held sets 2 before sleeping, so the holder's
//           exchange to 0 on leaving sees 2 and wakes one sleeper, which sets 2 again when it
//           takes the lock (another sleeper may still be there).
//   owner_  the holder's thread, or 0. Only the holder stores its own id, and clears it before
//           it leaves; so a thread that reads its own id holds the lock, and one that does not
//           hold it reads another id or 0 (never its own: its own last store was the 0).
//   depth_  how often the holder entered; touched by the holder only.
//
// lock/unlock in pairs, unlock by the holder only (as with the standard mutexes).
#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <cstdint>

namespace platform {

class RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() {
    const uintptr_t self = currentThread();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    std::atomic_ref<uint32_t> state(state_);
    uint32_t seen = 0;
    if (__libc_single_threaded)
      state.store(1, std::memory_order_relaxed);
    else if (!state.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
      lockContended(seen);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }

  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t> state(state_);
    if (__libc_single_threaded)
      state.store(0, std::memory_order_relaxed);
    else if (state.exchange(0, std::memory_order_release) == 2)
      wakeOne();
  }

 private:
  static uintptr_t currentThread() {
    // The thread pointer: unique among the live threads and read without a call.
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  }
  void lockContended(uint32_t seen);
  void wakeOne();

  alignas(4) uint32_t state_ = 0;  // the futex word
  std::atomic<uintptr_t> owner_{0};
  uint32_t depth_ = 0;
};

}  // namespace platform
