#include "platform/iocp.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(CompletionPortTest, EveryPostedPacketReachesExactlyOneWaiterInOrder) {
  platform::CompletionPort port;
  ASSERT_TRUE(port.create());
  EXPECT_FALSE(port.create());
  constexpr int kPosters = 4, kPerPoster = 5000, kWaiters = 3;
  std::vector<std::atomic<int>> seen(kPosters * kPerPoster);
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      for (;;) {
        platform::CompletionPort::Packet p;
        ASSERT_TRUE(port.get(&p, 0xFFFFFFFFu));
        if (p.key == 0) return;
        seen[p.bytes].fetch_add(1);
        got.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerPoster; ++i)
        ASSERT_TRUE(port.post(1, static_cast<uint32_t>(t * kPerPoster + i), nullptr));
    });
  for (auto& t : posters) t.join();
  for (int w = 0; w < kWaiters; ++w) ASSERT_TRUE(port.post(0, 0, nullptr));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), kPosters * kPerPoster);
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);

  // One waiter sees the packets in posting order.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(port.post(2, i, nullptr));
  for (uint32_t i = 0; i < 10; ++i) {
    platform::CompletionPort::Packet p;
    ASSERT_TRUE(port.get(&p, 1000));
    EXPECT_EQ(p.bytes, i);
  }
}

TEST(CompletionPortTest, WaitEndsWithATimeOut) {
  platform::CompletionPort port;
  ASSERT_TRUE(port.create());
  platform::CompletionPort::Packet p;
  EXPECT_FALSE(port.get(&p, 50));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_FALSE(port.get(&p, 0));
}

}  // namespace
