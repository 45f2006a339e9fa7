/*
 * Set and waitAnyEvent touch the event flags only under the hub's mutex, which closes the gap
 * between a waiter's scan and its sleep.
 */
#include "core/mq/mq_events.h"

#include <chrono>

#include "core/mq/mq_clock.h"

namespace NS_TqSys::NS_TqMQ {

void CAutoEvent::Set() {
  {
    std::lock_guard<std::mutex> g(hub_.mutex_);
    signalled_ = true;
  }
  hub_.changed_.notify_all();
}

int waitAnyEvent(CEventHub& hub, CAutoEvent* const* events, int count, uint32_t timeoutMs) {
  // The deadline is fixed once, so wake-ups for other events do not stretch the total wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> g(hub.mutex_);
  for (;;) {
    // Scanning before waiting returns an event that is already signalled at once. With a timeout
    // of 0, wait_until times out immediately and the rescan decides.
    for (int i = 0; i < count; ++i) {
      if (events[i]->signalled_) {
        events[i]->signalled_ = false;
        return i;
      }
    }
    if (timeoutMs == kWaitForever) {
      hub.changed_.wait(g);
    } else if (hub.changed_.wait_until(g, deadline) == std::cv_status::timeout) {
      // One last look: a signal that came with the timeout still counts.
      for (int i = 0; i < count; ++i) {
        if (events[i]->signalled_) {
          events[i]->signalled_ = false;
          return i;
        }
      }
      return -1;
    }
  }
}

}  // namespace NS_TqSys::NS_TqMQ
