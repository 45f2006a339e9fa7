/*
 * Thin wrappers over the Linux futex system calls to wait on one word, wait on several through
 * futex_waitv, and wake waiters; shared picks the cross-process form.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

int futexWait(uint32_t* addr, uint32_t expected, const timespec* relative, bool shared) {
  const int op = shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
  if (syscall(SYS_futex, addr, op, expected, relative, nullptr, 0) == 0) return 0;
  return errno;
}

int futexWaitAny(const FutexWord* words, size_t count, const timespec* deadline) {
  // futex_waitv takes at most FUTEX_WAITV_MAX words, which also sizes the array on the stack.
  if (count == 0 || count > FUTEX_WAITV_MAX) return EINVAL;
  futex_waitv waiters[FUTEX_WAITV_MAX];
  for (size_t i = 0; i < count; ++i)
    waiters[i] = futex_waitv{words[i].expected, reinterpret_cast<uintptr_t>(words[i].addr),
                             FUTEX_32 | (words[i].shared ? 0u : FUTEX_PRIVATE_FLAG), 0};
  // Unlike futexWait's relative timeout, the deadline here is absolute on CLOCK_MONOTONIC.
  if (syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u, deadline,
              CLOCK_MONOTONIC) >= 0)
    return 0;
  return errno;
}

void futexWake(uint32_t* addr, uint32_t n, bool shared) {
  const int op = shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE;
  syscall(SYS_futex, addr, op, n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n), nullptr,
          nullptr, 0);
}

}  // namespace platform
