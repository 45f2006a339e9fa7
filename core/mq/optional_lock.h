// COptionalLock: the re-entrant lock that MQ connections, their receive tasks, the client
// globals and the local-queue channels carry. "Enabled" is fixed at construction; a disabled
// lock makes Enter and Leave do nothing (for objects that one thread owns).
#pragma once

#include "platform/recursive_lock.h"

namespace NS_TqSys::NS_TqMQ {

class COptionalLock {
 public:
  explicit COptionalLock(bool enabled = true) : enabled_(enabled) {}
  COptionalLock(const COptionalLock&) = delete;
  COptionalLock& operator=(const COptionalLock&) = delete;

  void Enter() {
    if (enabled_) mutex_.lock();
  }
  void Leave() {
    if (enabled_) mutex_.unlock();
  }
  bool enabled() const { return enabled_; }

 private:
  const bool enabled_;
  platform::RecursiveLock mutex_;
};

// Holds a lock for a scope; Unlock/Relock let a scope step out of the lock around a wait
// (the lock is left on every path out of the scope).
class COptionalLockGuard {
 public:
  explicit COptionalLockGuard(COptionalLock& lock) : lock_(lock) { lock_.Enter(); }
  ~COptionalLockGuard() {
    if (held_) lock_.Leave();
  }
  COptionalLockGuard(const COptionalLockGuard&) = delete;
  COptionalLockGuard& operator=(const COptionalLockGuard&) = delete;

  void Unlock() {
    if (held_) {
      lock_.Leave();
      held_ = false;
    }
  }
  void Relock() {
    if (!held_) {
      lock_.Enter();
      held_ = true;
    }
  }

 private:
  COptionalLock& lock_;
  bool held_ = true;
};

}  // namespace NS_TqSys::NS_TqMQ
