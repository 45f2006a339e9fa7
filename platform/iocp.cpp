#include "platform/iocp.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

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
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(ep);
    errno = e;
    return false;
  }
  struct epoll_event ev{};
  // Edge-triggered: one write wakes one waiter, and a woken waiter's read does not wake others.
  ev.events = EPOLLIN | EPOLLET;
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

bool CompletionPort::wakePollerLocked() {
  if (wakeInFlight_) return true;
  uint64_t one = 1;
  for (;;) {
    if (::write(wake_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
      wakeInFlight_ = true;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool CompletionPort::post(uint32_t key, uint32_t bytes, void* context) {
  bool signal = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    packets_.push_back(Packet{key, bytes, context, 0});
    if (sleepers_ > signalled_) {
      ++signalled_;
      signal = true;
    } else if (pollers_ > 0 && !wakePollerLocked()) {
      return false;
    }
  }
  if (signal) idle_.notify_one();
  return true;
}

namespace {

uint32_t toEpoll(uint32_t interest) {
  uint32_t e = 0;
  if (interest & CompletionPort::kReadable) e |= EPOLLIN;
  if (interest & CompletionPort::kWritable) e |= EPOLLOUT;
  if (interest & CompletionPort::kPeerClosed) e |= EPOLLRDHUP;
  if (interest & CompletionPort::kEdgeTriggered) e |= EPOLLET;
  return e;
}

uint32_t fromEpoll(uint32_t events) {
  uint32_t r = 0;
  if (events & EPOLLIN) r |= CompletionPort::kReadable;
  if (events & EPOLLOUT) r |= CompletionPort::kWritable;
  if (events & EPOLLRDHUP) r |= CompletionPort::kPeerClosed;
  if (events & EPOLLHUP) r |= CompletionPort::kHangUp;
  if (events & EPOLLERR) r |= CompletionPort::kError;
  return r;
}

}  // namespace

bool CompletionPort::associate(int fd, uint32_t key, uint32_t interest) {
  struct epoll_event ev{};
  ev.events = toEpoll(interest);
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  bool signal = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    ++associated_;
    // Idle waiters watch the descriptors from now on: the sleepers move to epoll_wait.
    if (sleepers_ > signalled_) {
      signalled_ = sleepers_;
      signal = true;
    }
  }
  if (signal) idle_.notify_all();
  return true;
}

bool CompletionPort::dissociate(int fd) {
  if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr) != 0) return false;
  std::lock_guard<std::mutex> g(lock_);
  --associated_;
  return true;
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

    if (associated_ > 0) {
      ++pollers_;
      g.unlock();
      struct epoll_event ev{};
      int n = ::epoll_wait(epoll_, &ev, 1, wait);
      int e = errno;
      if (n == 1 && ev.data.u64 == kWakeTag) {
        // Taken: the next post writes again. Read before the lock, so that a write made
        // after this point is a new edge.
        uint64_t count;
        (void)::read(wake_, &count, sizeof count);
      }
      g.lock();
      --pollers_;
      if (n < 0) {
        if (e == EINTR) continue;
        errno = e;
        return false;
      }
      if (n == 0) continue;  // time-out: the next round takes a late packet or reports it
      if (ev.data.u64 == kWakeTag) {
        wakeInFlight_ = false;
        if (packets_.empty()) continue;
        *packet = packets_.front();
        packets_.pop_front();
        // Packets left for others: wake the next waiter.
        if (!packets_.empty()) {
          if (sleepers_ > signalled_) {
            ++signalled_;
            idle_.notify_one();
          } else if (pollers_ > 0) {
            wakePollerLocked();
          }
        }
        return true;
      }
      packet->key = static_cast<uint32_t>(ev.data.u64);
      packet->bytes = 0;
      packet->context = nullptr;
      packet->events = fromEpoll(ev.events);
      return true;
    }

    ++sleepers_;
    if (infinite)
      idle_.wait(g);
    else
      idle_.wait_for(g, std::chrono::milliseconds(wait));
    --sleepers_;
    // Taken a signal meant for a sleeper (or a spurious wake-up while one was pending).
    if (signalled_ > 0) --signalled_;
  }
}

}  // namespace platform
