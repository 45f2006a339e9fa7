/*
 * Two handles on one named semaphore are tested together. Create must refuse a duplicate name with
 * EEXIST and leave the object at mode 0600. Release is bounded by the maximum and reports the
 * previous count, and zero-timeout and timed waits behave. A waiter on one handle is woken by a
 * release through the other. An unnamed semaphore's argument checks and bounds, and opening a
 * missing name, are also tested.
 */
#include "platform/named_semaphore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/shared_memory.h"

namespace {

std::string name(const char* what) {
  // The pid keeps names from parallel runs apart.
  return std::string("Global\\tq_sem_test_") + what + "_" + std::to_string(getpid());
}

TEST(NamedSemaphore, CountsUpToItsMaximumAndReportsThePreviousCount) {
  const std::string n = name("max");
  platform::Semaphore a, b;
  bool existed = true;
  ASSERT_EQ(platform::semaphoreCreate(n.c_str(), 0, 2, &a, &existed), 0);
  EXPECT_FALSE(existed);
  platform::Semaphore again;
  EXPECT_EQ(platform::semaphoreCreate(n.c_str(), 0, 2, &again, &existed), EEXIST);
  EXPECT_TRUE(existed);
  struct stat st;
  ASSERT_EQ(stat(platform::sharedObjectPath(n.c_str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(platform::semaphoreOpen(n.c_str(), &b), 0);
  uint32_t previous = 99;
  EXPECT_EQ(platform::semaphoreRelease(&a, 2, &previous), 0);
  EXPECT_EQ(previous, 0u);
  // Count 2 at maximum 2, so adding 1 is refused, nothing changes, and previous reads 2.
  EXPECT_EQ(platform::semaphoreRelease(&b, 1, &previous), EOVERFLOW);
  EXPECT_EQ(previous, 2u);
  EXPECT_EQ(platform::semaphoreCount(&a), 2u);
  EXPECT_EQ(platform::semaphoreWait(&b, 0), 0);
  EXPECT_EQ(platform::semaphoreWait(&b, 0), 0);
  EXPECT_EQ(platform::semaphoreWait(&a, 0), ETIMEDOUT);
  // With count 0, the 30 ms wait spins, sleeps on the futex and then times out.
  EXPECT_EQ(platform::semaphoreWait(&a, 30), ETIMEDOUT);

  // A sleeping waiter of one handle is woken by a release through the other.
  std::thread waiter([&] { EXPECT_EQ(platform::semaphoreWait(&a, 10000), 0); });
  // 50 ms is far longer than the 20 µs spin, so the waiter is normally asleep when the release
  // comes, which tests the futex wake path.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(platform::semaphoreRelease(&b, 1, nullptr), 0);
  waiter.join();
  // The woken waiter took the single count.
  EXPECT_EQ(platform::semaphoreCount(&b), 0u);

  platform::semaphoreClose(&a);
  platform::semaphoreClose(&b);
  EXPECT_EQ(platform::semaphoreUnlink(n.c_str()), 0);
}

TEST(NamedSemaphore, UnnamedOneAndBadArguments) {
  platform::Semaphore s;
  EXPECT_EQ(platform::semaphoreInit(&s, 3, 2), EINVAL);
  EXPECT_EQ(platform::semaphoreInit(&s, 0, 0), EINVAL);
  ASSERT_EQ(platform::semaphoreInit(&s, 1, 1), 0);
  EXPECT_EQ(platform::semaphoreWait(&s, 0), 0);
  EXPECT_EQ(platform::semaphoreWait(&s, 0), ETIMEDOUT);
  EXPECT_EQ(platform::semaphoreRelease(&s, 1, nullptr), 0);
  EXPECT_EQ(platform::semaphoreRelease(&s, 1, nullptr), EOVERFLOW);
  platform::semaphoreClose(&s);
  platform::Semaphore missing;
  // A name that was never created makes the open fail with ENOENT.
  EXPECT_EQ(platform::semaphoreOpen(name("none").c_str(), &missing), ENOENT);
}

}  // namespace
