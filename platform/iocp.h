// The completion port, the stand-in for a Windows IO completion port: one epoll instance and a
// packet queue that carry two kinds of packets to the threads waiting on the port:
//
//   posted packets  {key, bytes, context} queued by post() from any thread, handed out in
//                   posting order, each to exactly one waiter;
//   readiness       of the descriptors associated with a key: a packet {key, 0, null, events}
//                   for each readiness report, the events in the port's own terms below.
//
// While descriptors are associated, every idle waiter sleeps in epoll_wait on the one epoll
// instance, whose waiters the kernel wakes one at a time: a readiness report wakes exactly one
// of them, and nobody has to hand polling on before working, since the other idle waiters
// keep watching. A waiter takes a queued packet without sleeping when there is one. A post
// wakes one waiter through the eventfd (registered edge-triggered): at most one such wake-up
// is in flight, and the waiter it wakes takes a packet and passes it on (writes the eventfd
// again) while packets are left. Without associated descriptors nobody polls: waiters sleep on
// a condition variable, and a posted packet costs one signal at most (only as many signals as
// there are sleepers not yet signalled); an association sends them all to epoll_wait.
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
  // Readiness, as asked for by associate and reported in a readiness packet's events.
  static constexpr uint32_t kReadable = 1u << 0;    // data, an end of stream or a caller to accept
  static constexpr uint32_t kWritable = 1u << 1;    // room to write
  static constexpr uint32_t kPeerClosed = 1u << 2;  // the peer shut its sending half down
  static constexpr uint32_t kHangUp = 1u << 3;      // both directions ended (always reported)
  static constexpr uint32_t kError = 1u << 4;       // an error is pending (always reported)
  // Interest only: report each change of readiness once instead of the state on every wait.
  static constexpr uint32_t kEdgeTriggered = 1u << 5;

  struct Packet {
    uint32_t key = 0;
    uint32_t bytes = 0;
    void* context = nullptr;
    uint32_t events = 0;  // readiness of a readiness packet (kReadable, ...), 0 for a posted one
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

  // Reports the descriptor's readiness (interest: kReadable, kWritable, kPeerClosed,
  // kEdgeTriggered) as packets with the key. False with errno on failure.
  bool associate(int fd, uint32_t key, uint32_t interest);
  bool dissociate(int fd);

  // Waits up to timeoutMs (0xFFFFFFFF: no limit) for a packet. False on a time-out (errno
  // ETIMEDOUT) or a failing wait (errno of epoll_wait).
  bool get(Packet* packet, uint32_t timeoutMs);

  // Posted packets not yet taken.
  size_t queued();

 private:
  int epoll_ = -1;

  int wake_ = -1;  // eventfd, registered in epoll_ with the data kWakeTag

  // Lock held: writes the eventfd unless a write is in flight (false when it fails).
  bool wakePollerLocked();

  // All guarded by lock_.
  std::mutex lock_;
  std::condition_variable idle_;
  std::deque<Packet> packets_;
  int sleepers_ = 0;       // waiters sleeping on idle_
  int signalled_ = 0;      // signals sent to idle_ and not yet taken by a sleeper
  int associated_ = 0;     // descriptors associated
  int pollers_ = 0;        // waiters in (or about to enter) epoll_wait
  bool wakeInFlight_ = false;  // the eventfd was written and no poller has taken it yet
};

}  // namespace platform
