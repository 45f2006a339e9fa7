// Futex waits and wake-ups on a 32-bit word, the one primitive under the locks and
// semaphores of this layer. shared: the word lies in memory that other processes map too;
// otherwise the cheaper process-private futex is used.
//
// Any thread.
#pragma once

#include <time.h>

#include <cstdint>

namespace platform {

// Sleeps while *addr holds expected, until a wake-up, the relative time-out (nullptr: none) or
// a signal. Returns 0 after a wake-up, else the errno value (EAGAIN: the word differed,
// ETIMEDOUT, EINTR).
int futexWait(uint32_t* addr, uint32_t expected, const timespec* relative, bool shared);
// Wakes up to n threads sleeping on addr.
void futexWake(uint32_t* addr, uint32_t n, bool shared);

}  // namespace platform
