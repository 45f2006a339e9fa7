/*
 * A forked child opens the mutex by name, locks it and exits while holding it. The parent must
 * then see kAbandoned exactly once, mark the mutex consistent and get kAcquired on the next lock.
 * While the parent holds it, another thread's 30 ms lock must time out.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

TEST(NamedMutex, ADeadOwnerLeavesItAbandonedOnce) {
  // The pid in the name keeps concurrent runs of the test apart.
  const std::string n = "Global\\tq_mutex_test_" + std::to_string(getpid());
  platform::NamedMutex m;
  bool existed = true;
  ASSERT_EQ(platform::namedMutexCreate(n.c_str(), &m, &existed), 0);
  const pid_t child = fork();
  if (child == 0) {
    platform::NamedMutex mine;
    if (platform::namedMutexOpen(n.c_str(), &mine) != 0) _exit(2);
    // Exit status 0 means the lock was taken; exiting while holding it leaves the robust mutex
    // abandoned.
    _exit(platform::namedMutexLock(&mine, 1000) == platform::LockResult::kAcquired ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(platform::namedMutexLock(&m, 1000), platform::LockResult::kAbandoned);
  platform::namedMutexMarkConsistent(&m);
  EXPECT_EQ(platform::namedMutexUnlock(&m), 0);
  EXPECT_EQ(platform::namedMutexLock(&m, 1000), platform::LockResult::kAcquired);
  // Held here: another thread times out.
  std::thread other([&] { EXPECT_EQ(platform::namedMutexLock(&m, 30), platform::LockResult::kTimeout); });
  other.join();
  EXPECT_EQ(platform::namedMutexUnlock(&m), 0);
  platform::namedMutexClose(&m);
  EXPECT_EQ(platform::namedMutexUnlink(n.c_str()), 0);
}

}  // namespace
