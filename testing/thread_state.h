// Waiting on what another thread of the test is doing, instead of sleeping and hoping: a test
// that must act while a thread is blocked inside a call (a read, an event wait) waits until
// the kernel shows that thread asleep.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tqtest {

// The kernel's id of the calling thread.
pid_t currentThreadId();

// Waits until thread tid of this process sleeps in the kernel (state S or D in
// /proc/self/task/<tid>/stat), polling; false when it did not within timeoutMs.
bool waitUntilBlocked(pid_t tid, uint32_t timeoutMs = 20000);

}  // namespace tqtest
