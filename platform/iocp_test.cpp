#include "platform/iocp.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using platform::CompletionPort;
using Packet = platform::CompletionPort::Packet;

// n threads that wait on the port and hand every packet to onPacket; a packet of key 0 ends
// one of them (stopWaiters posts one per thread).
std::vector<std::thread> startWaiters(platform::CompletionPort& port, int n,
                                      std::function<void(const Packet&)> onPacket) {
  std::vector<std::thread> waiters;
  for (int w = 0; w < n; ++w)
    waiters.emplace_back([&port, onPacket] {
      for (;;) {
        Packet p;
        ASSERT_TRUE(port.get(&p, 0xFFFFFFFFu));
        if (p.key == 0) return;
        onPacket(p);
      }
    });
  return waiters;
}

void stopWaiters(platform::CompletionPort& port, std::vector<std::thread>& waiters) {
  for (size_t w = 0; w < waiters.size(); ++w) ASSERT_TRUE(port.post(0, 0, nullptr));
  for (auto& t : waiters) t.join();
}

bool waitUntil(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return cond();
}

// Waiters sleep on the condition variable (nothing associated) or all in epoll_wait (a socket
// associated, never ready): either way each packet reaches one waiter.
class CompletionPortPostTest : public testing::TestWithParam<bool> {};

TEST_P(CompletionPortPostTest, EveryPostedPacketReachesExactlyOneWaiterInOrder) {
  platform::CompletionPort port;
  ASSERT_TRUE(port.create());
  EXPECT_FALSE(port.create());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  if (GetParam()) {
    ASSERT_TRUE(port.associate(sv[0], 9, CompletionPort::kReadable | CompletionPort::kEdgeTriggered));
  }
  constexpr int kPosters = 4, kPerPoster = 5000, kWaiters = 3;
  std::vector<std::atomic<int>> seen(kPosters * kPerPoster);
  std::atomic<int> got{0};
  auto waiters = startWaiters(port, kWaiters, [&](const Packet& p) {
    seen[p.bytes].fetch_add(1);
    got.fetch_add(1);
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerPoster; ++i)
        ASSERT_TRUE(port.post(1, static_cast<uint32_t>(t * kPerPoster + i), nullptr));
    });
  for (auto& t : posters) t.join();
  stopWaiters(port, waiters);
  EXPECT_EQ(got.load(), kPosters * kPerPoster);
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);

  // One waiter sees the packets in posting order.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(port.post(2, i, nullptr));
  for (uint32_t i = 0; i < 10; ++i) {
    Packet p;
    ASSERT_TRUE(port.get(&p, 1000));
    EXPECT_EQ(p.bytes, i);
  }
  close(sv[0]);
  close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(SleepingOrPolling, CompletionPortPostTest, testing::Bool());

// With every idle waiter in epoll_wait, a waiter busy with one socket's readiness leaves the
// others watching: a second socket's readiness and a post reach the second waiter meanwhile.
TEST(CompletionPortTest, BusyWaiterLeavesTheOthersWatching) {
  platform::CompletionPort port;
  ASSERT_TRUE(port.create());
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  ASSERT_TRUE(port.associate(a[0], 1, CompletionPort::kReadable | CompletionPort::kEdgeTriggered));
  ASSERT_TRUE(port.associate(b[0], 2, CompletionPort::kReadable | CompletionPort::kEdgeTriggered));
  std::atomic<bool> release{false};
  std::atomic<int> busy{0}, sawB{0}, sawPost{0};
  auto waiters = startWaiters(port, 2, [&](const Packet& p) {
    if (p.key == 1) {
      busy.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (p.key == 2) sawB.fetch_add(1);
    if (p.key == 3) sawPost.fetch_add(1);
  });
  ASSERT_EQ(write(a[1], "x", 1), 1);
  ASSERT_TRUE(waitUntil([&] { return busy.load() == 1; }));
  ASSERT_EQ(write(b[1], "y", 1), 1);
  EXPECT_TRUE(waitUntil([&] { return sawB.load() == 1; }));
  ASSERT_TRUE(port.post(3, 0, nullptr));
  EXPECT_TRUE(waitUntil([&] { return sawPost.load() == 1; }));
  release = true;
  stopWaiters(port, waiters);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(CompletionPortTest, ReadinessAndPostsReachWaitersWhileOneOfThemPolls) {
  platform::CompletionPort port;
  ASSERT_TRUE(port.create());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<int> posted{0}, ready{0};
  auto waiters = startWaiters(port, 2, [&](const Packet& p) {
    if (p.key == 9 && (p.events & CompletionPort::kReadable)) ready.fetch_add(1);
    if (p.key == 1) posted.fetch_add(1);
  });
  // Both waiters asleep (nothing associated): the association sends them to epoll_wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(port.associate(sv[0], 9, CompletionPort::kReadable | CompletionPort::kEdgeTriggered));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_TRUE(waitUntil([&] { return ready.load() == 1; }));
  // Posts reach the waiters in epoll_wait, in bursts and one by one.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(port.post(1, 0, nullptr));
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(write(sv[1], "y", 1), 1);
  EXPECT_TRUE(waitUntil([&] { return posted.load() == 100 && ready.load() == 2; }));
  EXPECT_EQ(posted.load(), 100);
  EXPECT_EQ(ready.load(), 2);
  stopWaiters(port, waiters);
  EXPECT_TRUE(port.dissociate(sv[0]));
  close(sv[0]);
  close(sv[1]);
}

TEST(CompletionPortTest, WaitEndsWithATimeOut) {
  platform::CompletionPort port;
  ASSERT_TRUE(port.create());
  Packet p;
  EXPECT_FALSE(port.get(&p, 50));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_FALSE(port.get(&p, 0));
}

}  // namespace
