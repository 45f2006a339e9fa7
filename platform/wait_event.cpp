#include "platform/wait_event.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/filetime.h"

namespace platform {
namespace {

// Reads the whole counter of an eventfd or the expirations of a timerfd. True when something
// was there.
bool drain(int fd) {
  uint64_t v;
  for (;;) {
    ssize_t n = ::read(fd, &v, sizeof v);
    if (n == static_cast<ssize_t>(sizeof v)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Waits use the real monotonic clock even when a test replaced the clocks.
uint64_t nowMs() { return systemClockSource().monotonicNs() / 1000000u; }

}  // namespace

EventFd::~EventFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool EventFd::create(bool manualReset, bool initialState) {
  if (fd_ >= 0) return false;
  fd_ = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  manual_ = manualReset;
  return fd_ >= 0;
}

bool EventFd::set() {
  uint64_t one = 1;
  for (;;) {
    ssize_t n = ::write(fd_, &one, sizeof one);
    if (n == static_cast<ssize_t>(sizeof one)) return true;
    if (n < 0 && errno == EINTR) continue;
    // A full counter (EAGAIN) is a set event already.
    return n < 0 && errno == EAGAIN;
  }
}

bool EventFd::reset() {
  if (fd_ < 0) return false;
  drain(fd_);
  return true;
}

bool EventFd::tryWait() {
  if (!manual_) return drain(fd_);
  struct pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TimerFd::~TimerFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool TimerFd::create() {
  if (fd_ >= 0) return false;
  fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  return fd_ >= 0;
}

bool TimerFd::setAbsolute(uint64_t fileTime) {
  struct itimerspec spec{};
  spec.it_value = fileTimeToTimespec(fileTime);
  // A zero value would disarm the timer: a time at or before 1970 is simply past.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  // Setting the timer clears its expirations, so a fired timer stops being signalled.
  return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

bool TimerFd::disarm() {
  struct itimerspec spec{};
  return ::timerfd_settime(fd_, 0, &spec, nullptr) == 0;
}

bool descriptorReady(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool setEventDescriptor(int fd) {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof one);
}

int waitAny(const WaitItem* items, int count, uint32_t timeoutMs) {
  if (count <= 0 || count > 64) return kWaitFailed;
  struct pollfd fds[64];
  for (int i = 0; i < count; ++i) fds[i] = {items[i].fd, POLLIN, 0};
  const uint64_t deadline = timeoutMs == kWaitInfinite ? 0 : nowMs() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (timeoutMs != kWaitInfinite) {
      uint64_t now = nowMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    int n = ::poll(fds, static_cast<nfds_t>(count), wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    for (int i = 0; i < count && n > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].revents & (POLLERR | POLLNVAL)) return kWaitFailed;
      // Another waiter may have consumed an auto-reset event first: then wait on.
      if (!items[i].consume || drain(items[i].fd)) return i;
    }
    if (timeoutMs != kWaitInfinite && nowMs() >= deadline) return kWaitTimeout;
  }
}

}  // namespace platform
