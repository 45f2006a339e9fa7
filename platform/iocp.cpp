#include "platform/iocp.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/clock.h"

namespace platform {
namespace {

// epoll data of the wake-up eventfd; associated descriptors carry their key (< 2^32).
constexpr uint64_t kWakeTag = ~0ull;

uint64_t nowMs() { return systemClockSource().monotonicNs() / 1000000u; }

}  // namespace

CompletionPort::~CompletionPort() {
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool CompletionPort::create() {
  if (epoll_ >= 0) {
    errno = EEXIST;
    return false;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (wake < 0) {
    int e = errno;
    ::close(ep);
    errno = e;
    return false;
  }
  struct epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int e = errno;
    ::close(wake);
    ::close(ep);
    errno = e;
    return false;
  }
  epoll_ = ep;
  wake_ = wake;
  return true;
}

bool CompletionPort::post(uint32_t key, uint32_t bytes, void* context) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(lock_);
    packets_.push_back(Packet{key, bytes, context, 0});
    // A sleeper that no unit is on its way to yet.
    wake = sleepers_ > wakes_;
    if (wake) ++wakes_;
  }
  if (!wake) return true;
  uint64_t one = 1;
  for (;;) {
    if (::write(wake_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    if (errno == EINTR) continue;
    int e = errno;
    std::lock_guard<std::mutex> g(lock_);
    --wakes_;
    errno = e;
    return false;
  }
}

bool CompletionPort::associate(int fd, uint32_t key, uint32_t events) {
  struct epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool CompletionPort::dissociate(int fd) {
  return ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr) == 0;
}

size_t CompletionPort::queued() {
  std::lock_guard<std::mutex> g(lock_);
  return packets_.size();
}

bool CompletionPort::get(Packet* packet, uint32_t timeoutMs) {
  const bool infinite = timeoutMs == 0xFFFFFFFFu;
  const uint64_t deadline = infinite ? 0 : nowMs() + timeoutMs;
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (!packets_.empty()) {
      *packet = packets_.front();
      packets_.pop_front();
      return true;
    }
    int wait = -1;
    if (!infinite) {
      uint64_t now = nowMs();
      if (now >= deadline) {
        errno = ETIMEDOUT;
        return false;
      }
      wait = static_cast<int>(deadline - now);
    }
    // Counted as a sleeper under the lock that post() reads, so no packet is posted between
    // the empty queue seen above and the sleep without a unit being written for us.
    ++sleepers_;
    g.unlock();
    struct epoll_event ev{};
    int n = ::epoll_wait(epoll_, &ev, 1, wait);
    int e = errno;
    g.lock();
    --sleepers_;
    if (n < 0) {
      if (e == EINTR) continue;
      errno = e;
      return false;
    }
    if (n == 0) continue;  // time-out: the next round takes a late packet or reports it
    if (ev.data.u64 == kWakeTag) {
      // Take one unit; another waiter may have taken it first (then the read fails and the
      // queue check decides).
      uint64_t unit;
      if (::read(wake_, &unit, sizeof unit) == static_cast<ssize_t>(sizeof unit)) --wakes_;
      continue;
    }
    packet->key = static_cast<uint32_t>(ev.data.u64);
    packet->bytes = 0;
    packet->context = nullptr;
    packet->events = ev.events;
    return true;
  }
}

}  // namespace platform
