// Auto-reset events for the receive tasks of one connection, with a wait for any of several.
//
// The events of one connection share one CEventHub (a mutex and a condition variable), so a
// thread can wait for "the receiver role is free or my task may be done" in one wait.
// Set marks an event signalled and wakes the hub's waiters; a wait that returns an event
// consumes its signal (auto-reset), so each wake-up re-tests what it waits for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace NS_TqSys::NS_TqMQ {

class CEventHub {
 public:
  CEventHub() = default;
  CEventHub(const CEventHub&) = delete;
  CEventHub& operator=(const CEventHub&) = delete;

 private:
  friend class CAutoEvent;
  friend int waitAnyEvent(CEventHub& hub, class CAutoEvent* const* events, int count,
                          uint32_t timeoutMs);
  std::mutex mutex_;
  std::condition_variable changed_;
};

class CAutoEvent {
 public:
  CAutoEvent(CEventHub& hub, bool signalled) : hub_(hub), signalled_(signalled) {}
  CAutoEvent(const CAutoEvent&) = delete;
  CAutoEvent& operator=(const CAutoEvent&) = delete;

  void Set();

 private:
  friend int waitAnyEvent(CEventHub& hub, CAutoEvent* const* events, int count,
                          uint32_t timeoutMs);
  CEventHub& hub_;
  bool signalled_;  // guarded by hub_.mutex_
};

// Waits until one of the events (all of this hub) is signalled, resets the first signalled
// one in array order and returns its index; -1 when timeoutMs passed first (0xFFFFFFFF waits
// without limit, 0 only looks).
int waitAnyEvent(CEventHub& hub, CAutoEvent* const* events, int count, uint32_t timeoutMs);

}  // namespace NS_TqSys::NS_TqMQ
