// The completion port, the stand-in for a Windows IO completion port: one epoll instance and a
// packet queue that carry two kinds of packets to the threads waiting on the port:
//
//   posted packets  {key, bytes, context} queued by post() from any thread, handed out in
//                   posting order, each to exactly one waiter;
//   readiness       of the descriptors associated with a key: a packet {key, 0, null, epoll
//                   events} for each readiness report.
//
// Waiters follow a leader/follower scheme. A waiter takes a queued packet without sleeping
// when there is one. Otherwise, while descriptors are associated and no other waiter is in
// epoll_wait, it becomes the poller and sleeps in epoll_wait (a post wakes it through an
// eventfd, written once per sleep); every other waiter sleeps on a condition variable, and a
// post signals one of them (only as many signals as there are sleepers not yet signalled).
// A poller that wakes hands polling on to a sleeping waiter, so the descriptors stay watched
// while it works. Without associated descriptors nobody polls and a posted packet costs one
// condition-variable signal at most.
//
// Any thread may post and wait. The owner creates the port before use and destroys it after
// every waiter has left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace platform {

class CompletionPort {
 public:
  struct Packet {
    uint32_t key = 0;
    uint32_t bytes = 0;
    void* context = nullptr;
    uint32_t events = 0;  // epoll events of a readiness packet, 0 for a posted one
  };

  CompletionPort() = default;
  ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // False when the port cannot be made (errno tells why) or exists already.
  bool create();
  bool created() const { return epoll_ >= 0; }

  // Queues a packet and wakes one sleeping waiter; false when the wake-up cannot be written
  // (the packet stays queued for the next waiter).
  bool post(uint32_t key, uint32_t bytes, void* context);

  // Reports the descriptor's readiness (epoll events, e.g. EPOLLIN | EPOLLOUT | EPOLLET) as
  // packets with the key. False with errno on failure.
  bool associate(int fd, uint32_t key, uint32_t events);
  bool dissociate(int fd);

  // Waits up to timeoutMs (0xFFFFFFFF: no limit) for a packet. False on a time-out (errno
  // ETIMEDOUT) or a failing wait (errno of epoll_wait).
  bool get(Packet* packet, uint32_t timeoutMs);

  // Posted packets not yet taken.
  size_t queued();

 private:
  int epoll_ = -1;

  int wake_ = -1;  // eventfd, registered in epoll_ with the data kWakeTag

  // All guarded by lock_.
  std::mutex lock_;
  std::condition_variable idle_;
  std::deque<Packet> packets_;
  int sleepers_ = 0;       // waiters sleeping on idle_
  int signalled_ = 0;      // signals sent to idle_ and not yet taken by a sleeper
  int associated_ = 0;     // descriptors associated
  bool polling_ = false;   // a waiter is in epoll_wait
  bool pollerWoken_ = false;  // the eventfd was written for the current poll
};

}  // namespace platform
