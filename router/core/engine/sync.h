// Locks, events and timers of the router.
//
//   CCSI      an ICs over a recursive mutex: Enter and Leave always lock and unlock
//   CCS       a recursive mutex with a use-lock switch (Enter and Leave do nothing while it is
//             clear; every user in the router sets it); CCSGuard holds one for a scope
//   CEvent    an event (auto- or manual-reset) over an eventfd
//   CWTimer   a manual-reset timer over a timerfd, set to an absolute FILETIME due time
//
// Locks are recursive for the owning thread and not fair. An event or timer that cannot be
// made, set or reset ends the process (critical.h): the router cannot run on without them.
// The one exception is an event made for one link (CEvent::kMayFail): the operating system
// may refuse it when the process is out of descriptors, which must cost that link alone, so
// such an event is left without its descriptor and its owner refuses the link.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/router_module.h"
#include "platform/wait_event.h"

class CCSI : public ICs {
 public:
  CCSI() = default;
  CCSI(const CCSI&) = delete;
  CCSI& operator=(const CCSI&) = delete;
  ~CCSI() override = default;

  void Enter() override { mutex_.lock(); }
  void Leave() override { mutex_.unlock(); }
  // Enter without waiting: false when another thread holds the lock.
  bool TryEnter() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

class CCS {
 public:
  explicit CCS(bool useLock = true) : useLock_(useLock) {}
  CCS(const CCS&) = delete;
  CCS& operator=(const CCS&) = delete;

  void SetUseLock(bool useLock) { useLock_ = useLock; }
  void Enter() {
    if (useLock_) mutex_.lock();
  }
  void Leave() {
    if (useLock_) mutex_.unlock();
  }

 private:
  std::recursive_mutex mutex_;
  bool useLock_;  // set before the lock is shared, never changed while it is held
};

class CCSGuard {
 public:
  explicit CCSGuard(CCS* cs) : cs_(cs) { cs_->Enter(); }
  ~CCSGuard() { cs_->Leave(); }
  CCSGuard(const CCSGuard&) = delete;
  CCSGuard& operator=(const CCSGuard&) = delete;

 private:
  CCS* cs_;
};

// The scoped form for an ICs.
class ICsGuard {
 public:
  explicit ICsGuard(ICs* cs) : cs_(cs) { cs_->Enter(); }
  ~ICsGuard() { cs_->Leave(); }
  ICsGuard(const ICsGuard&) = delete;
  ICsGuard& operator=(const ICsGuard&) = delete;

 private:
  ICs* cs_;
};

class CEvent {
 public:
  enum MayFail { kMayFail };

  CEvent(bool manualReset, bool initialState);
  // An event whose failure to be made does not end the process: Made() is false then and
  // MakeError() holds the errno. Set, Reset and Wait may be called only on an event made.
  CEvent(bool manualReset, bool initialState, MayFail);
  virtual ~CEvent() = default;
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  void Set();
  void Reset();
  // Signalled now (an auto-reset event is consumed when it was).
  bool IsSet() { return event_.tryWait(); }
  // True when signalled within timeoutMs (platform::kWaitInfinite: no limit).
  bool Wait(uint32_t timeoutMs);
  platform::EventFd& Handle() { return event_; }
  bool Made() const { return event_.fd() >= 0; }
  int MakeError() const { return makeError_; }

 private:
  platform::EventFd event_;
  int makeError_ = 0;  // set once by the constructor
};

class CWTimer {
 public:
  CWTimer();
  virtual ~CWTimer() = default;
  CWTimer(const CWTimer&) = delete;
  CWTimer& operator=(const CWTimer&) = delete;

  // Signalled from the absolute due time (UTC FILETIME) until set again.
  void Set(uint64_t dueFileTime);
  // Never signalled until set again.
  void Cancel();
  platform::TimerFd& Handle() { return timer_; }

 private:
  platform::TimerFd timer_;
};
