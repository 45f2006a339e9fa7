#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int futexWait(uint32_t* addr, uint32_t expected, const timespec* relative, bool shared) {
  const int op = shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
  if (syscall(SYS_futex, addr, op, expected, relative, nullptr, 0) == 0) return 0;
  return errno;
}

void futexWake(uint32_t* addr, uint32_t n, bool shared) {
  const int op = shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE;
  syscall(SYS_futex, addr, op, n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n), nullptr,
          nullptr, 0);
}

}  // namespace platform
