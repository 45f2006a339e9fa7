#include "core/mq/optional_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using NS_TqSys::NS_TqMQ::COptionalLock;
using NS_TqSys::NS_TqMQ::COptionalLockGuard;

// A thread that steps out of the lock with Unlock lets another thread in; Relock waits until
// that one has left, and the guard leaves the lock once at the end of its scope.
TEST(COptionalLock, GuardStepsOutAroundAWait) {
  COptionalLock lock;
  std::atomic<int> stage{0};
  std::thread other;
  {
    COptionalLockGuard outer(lock);
    COptionalLockGuard inner(lock);  // re-entered by the same thread
    inner.Unlock();
    outer.Unlock();
    other = std::thread([&] {
      COptionalLockGuard g(lock);
      stage = 1;
      while (stage.load() != 2) std::this_thread::yield();  // holds it until told
      stage = 3;  // the last thing it does before leaving
    });
    while (stage.load() != 1) std::this_thread::yield();
    stage = 2;
    outer.Relock();  // waits for the other thread to leave
    EXPECT_EQ(stage.load(), 3);
    inner.Relock();
    inner.Unlock();
    inner.Unlock();  // a second Unlock does nothing
  }
  other.join();
  // Nothing is held any more: another thread gets in.
  std::thread([&] { COptionalLockGuard g(lock); }).join();
}

TEST(COptionalLock, DisabledLockDoesNotExclude) {
  COptionalLock lock(false);
  EXPECT_FALSE(lock.enabled());
  COptionalLockGuard held(lock);
  std::thread([&] { COptionalLockGuard g(lock); }).join();  // would deadlock if it locked
}

}  // namespace
