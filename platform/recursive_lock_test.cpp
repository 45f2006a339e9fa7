#include "platform/recursive_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Threads that enter twice and update a plain counter in several steps: any overlap of two
// holders loses updates.
TEST(RecursiveLock, KeepsThreadsApartThroughNestedEntries) {
  platform::RecursiveLock lock;
  constexpr int kThreads = 4, kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lock();
        lock.lock();
        long seen = counter;
        if (i % 64 == 0) std::this_thread::yield();  // let the others pile up on the futex
        counter = seen + 1;
        lock.unlock();
        lock.unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// A holder that entered twice keeps the lock after its first unlock; a thread waiting for it
// gets it after the last one. Run alone (as ctest runs each case), the process has a single
// thread when it first locks, so this also covers a lock taken without atomics and left with
// them once a second thread exists.
TEST(RecursiveLock, OnlyTheLastUnlockLetsAWaiterIn) {
  platform::RecursiveLock lock;
  std::atomic<bool> entered{false};
  lock.lock();
  lock.lock();
  std::thread other([&] {
    lock.lock();
    entered = true;
    lock.unlock();
  });
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  lock.unlock();
  other.join();
  EXPECT_TRUE(entered.load());
  // Free again, and enterable by this thread after another thread held it.
  lock.lock();
  lock.unlock();
}

}  // namespace
