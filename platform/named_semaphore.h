// Counting semaphores with a maximum, the stand-in for Windows semaphores: named ones that
// processes of one user share (named as shared memory is, see shared_memory.h), and unnamed
// ones inside one process. Waits and wake-ups are futexes on the count word itself, so a
// release with nobody waiting costs no system call and a wake-up costs no descriptor.
//
//   /dev/shm/N   16 bytes, native u32 words:
//                  offset 0   magic    0x6d537154 ("TqSm"), written last by the creator
//                  offset 4   maximum  the largest count
//                  offset 8   count    0..maximum; the futex word
//                  offset 12  waiters  threads (of all processes) inside a wait
//
//   release(n)  count += n by compare-and-swap, refused (nothing changed) when that passes
//               the maximum; the count before is reported. Then, when waiters is not 0, wake
//               n waiters.
//   wait        waiters += 1; loop { count > 0: take one by compare-and-swap -> done;
//               futex-wait while count is 0 } waiters -= 1.
// A waiter first looks at the count for up to 20 us (yielding between looks), then sleeps.
// No wake-up is lost: the futex wait only sleeps while the count word is still 0, and a
// releaser raises the count before it looks at waiters (both sequentially consistent).
//
// The words are writable by the other user of the semaphore: a peer that scribbles on them
// can only give itself or us spurious or missing counts, never make us read outside them.
//
// Any thread may use any function; a Semaphore value belongs to its caller.
#pragma once

#include <cstdint>

#include "platform/shared_memory.h"

namespace platform {

struct SemaphoreWords;

struct Semaphore {
  SemaphoreWords* words = nullptr;
  SharedMemory shm;      // named semaphores: the mapping
  bool named = false;
  uint32_t maximum = 0;  // as read at create or open; the shared copy is not trusted
};

// Creates a named semaphore; the name must be new (*existed set, EEXIST otherwise).
// initial <= maximum, maximum >= 1, else EINVAL. 0 or an errno value.
int semaphoreCreate(const char* name, uint32_t initial, uint32_t maximum, Semaphore* out,
                    bool* existed);
// Opens a named semaphore this user created. EINVAL: not a semaphore object.
int semaphoreOpen(const char* name, Semaphore* out);
// An unnamed semaphore of this process (its words on the heap).
int semaphoreInit(Semaphore* out, uint32_t initial, uint32_t maximum);

// Takes one count, waiting up to timeoutMs (0xFFFFFFFF: no limit; 0: only look).
// 0, ETIMEDOUT, or an errno value.
int semaphoreWait(Semaphore* sem, uint32_t timeoutMs);
// Adds n (>= 1) counts. EOVERFLOW when the count would pass the maximum (nothing changed);
// *previous (when given) receives the count before, also on EOVERFLOW. 0 or an errno value.
int semaphoreRelease(Semaphore* sem, uint32_t n, uint32_t* previous);
// The count at this moment (for diagnostics and tests).
uint32_t semaphoreCount(const Semaphore* sem);

// Unmaps or frees this process's handle; a named object stays until unlinked.
void semaphoreClose(Semaphore* sem);
int semaphoreUnlink(const char* name);

}  // namespace platform
