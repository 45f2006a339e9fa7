// The completion port, the stand-in for a Windows IO completion port: one epoll instance that
// carries two kinds of packets to the threads waiting on it:
//
//   posted packets  {key, bytes, context} queued by post() from any thread, handed out in
//                   posting order, each to exactly one waiter;
//   readiness       of the descriptors associated with a key: a packet {key, 0, null, epoll
//                   events} for each readiness report.
//
// One wake-up per posted packet: a waiter takes a queued packet without sleeping when there is
// one; otherwise it counts itself as a sleeper and blocks in epoll_wait, and post() writes one
// unit to the wake-up eventfd (semaphore mode) only while there are more sleepers than
// units already written, so a packet costs at most one write, one wake-up and one read.
//
// Any thread may post and wait. The owner creates the port before use and destroys it after
// every waiter has left.
#pragma once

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
  int wake_ = -1;  // eventfd in semaphore mode, registered in epoll_ with the data kWakeTag

  std::mutex lock_;
  std::deque<Packet> packets_;  // guarded by lock_
  int sleepers_ = 0;            // waiters in epoll_wait; guarded by lock_
  int wakes_ = 0;               // units written to wake_ and not yet read; guarded by lock_
};

}  // namespace platform
