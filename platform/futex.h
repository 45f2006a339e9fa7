// Futex waits and wake-ups on a 32-bit word, the one primitive under the locks and
// semaphores of this layer. shared: the word lies in memory that other processes map too;
// otherwise the cheaper process-private futex is used.
//
// Any thread.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// Sleeps while *addr holds expected, until a wake-up, the relative time-out (nullptr: none) or
// a signal. Returns 0 after a wake-up, else the errno value (EAGAIN: the word differed,
// ETIMEDOUT, EINTR).
int futexWait(uint32_t* addr, uint32_t expected, const timespec* relative, bool shared);
// Wakes up to n threads sleeping on addr.
void futexWake(uint32_t* addr, uint32_t n, bool shared);

// One word of a vectored wait: sleeps while *addr holds expected.
struct FutexWord {
  uint32_t* addr;
  uint32_t expected;
  bool shared;
};
// Sleeps while every word (1 to 128 of them) holds its expected value, until a wake-up on one
// of them, the absolute CLOCK_MONOTONIC deadline (nullptr: none) or a signal. Returns 0 after
// a wake-up, else the errno value (EAGAIN: a word differed, ETIMEDOUT, EINTR; ENOSYS: the
// kernel has no vectored wait, before 5.16).
int futexWaitAny(const FutexWord* words, size_t count, const timespec* deadline);

}  // namespace platform
