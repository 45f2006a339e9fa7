// Waitable kernel objects, the stand-ins for Windows events and waitable timers:
//
//   EventFd   an event over eventfd(2): set, reset, and waited for with waitAny; an
//             auto-reset event is consumed by the one waiter that sees it set, a manual-reset
//             event stays set until reset
//   TimerFd   a manual-reset timer over timerfd(2) on CLOCK_REALTIME with absolute due times
//             (FILETIME values, filetime.h): signalled from the due time until set again
//   waitAny   waits until one of a few objects is signalled or the time-out passes
//
// Nothing here ends the process: a failing call returns false (errno tells why) and the
// caller decides. Objects may be set and waited for from any thread; creating and destroying
// one belongs to its owner.
#pragma once

#include <cstdint>

#include "platform/wait_result.h"

namespace platform {

class EventFd {
 public:
  EventFd() = default;
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  // False when the descriptor cannot be made (or this object has one already).
  bool create(bool manualReset, bool initialState);
  bool set();
  bool reset();
  // Signalled now; an auto-reset event is consumed when it was.
  bool tryWait();
  bool manualReset() const { return manual_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool manual_ = false;
};

class TimerFd {
 public:
  TimerFd() = default;
  ~TimerFd();
  TimerFd(const TimerFd&) = delete;
  TimerFd& operator=(const TimerFd&) = delete;

  bool create();
  // Signalled from the absolute due time (a time already past signals at once) until the next
  // set or disarm.
  bool setAbsolute(uint64_t fileTime);
  bool disarm();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One object of a wait: its descriptor, and whether a wait that sees it signalled consumes
// the signal (an auto-reset event).
struct WaitItem {
  int fd;
  bool consume;
};
inline WaitItem waitItem(EventFd& e) { return {e.fd(), !e.manualReset()}; }
inline WaitItem waitItem(TimerFd& t) { return {t.fd(), false}; }

// Whether the descriptor polls readable (or shows an error or hang-up) now, without waiting.
bool descriptorReady(int fd);

// Sets an eventfd that this process holds only as a descriptor (one inherited from its parent,
// platform/process.h). False with errno when the write fails.
bool setEventDescriptor(int fd);

// The index of the first signalled object (lowest index first when several are), kWaitTimeout
// when none was within timeoutMs (kWaitInfinite: no limit), kWaitFailed on a failing call.
// At most 64 objects.
int waitAny(const WaitItem* items, int count, uint32_t timeoutMs);

}  // namespace platform
