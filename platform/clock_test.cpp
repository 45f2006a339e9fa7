#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include "platform/tick_count.h"

namespace {

// A clock that a test sets by hand.
struct ManualClock {
  static inline uint64_t ns = 0;
  static inline struct timespec wall = {};
  static uint64_t monotonic() { return ns; }
  static struct timespec wallTime() { return wall; }
};

TEST(Clock, SystemClocksFollowTheKernel) {
  struct timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  uint64_t ms = platform::monotonicMs();
  uint64_t beforeMs = static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000;
  EXPECT_GE(ms, beforeMs);
  EXPECT_LT(ms - beforeMs, 60000u);
  EXPECT_LE(platform::counter() / 1000000, platform::monotonicMs());
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  EXPECT_LE(wall.tv_sec, platform::wallTime().tv_sec);
}

TEST(Clock, ATestClockReplacesEveryReading) {
  static const platform::ClockSource manual{&ManualClock::monotonic, &ManualClock::wallTime};
  ManualClock::ns = (uint64_t{1} << 32) * 1000000 + 5 * 1000000 + 999;  // past the 32-bit wrap
  ManualClock::wall = {1700000000, 5};
  EXPECT_EQ(platform::setClockSource(&manual), nullptr);
  EXPECT_EQ(platform::monotonicMs(), (uint64_t{1} << 32) + 5);
  EXPECT_EQ(platform::tickCount(), 5u);
  EXPECT_EQ(platform::counter(), ManualClock::ns);
  EXPECT_EQ(platform::tickOfCounter(platform::counter()), 5u) << "the tick of the same reading";
  EXPECT_EQ(platform::wallTime().tv_sec, 1700000000);
  // The local calendar reading is the same instant (mktime is its inverse).
  struct tm local = platform::localWallTime();
  EXPECT_EQ(mktime(&local), 1700000000);
  // A jump forward is seen at once.
  ManualClock::ns += 3600ull * 1000000000;
  EXPECT_EQ(platform::monotonicMs(), (uint64_t{1} << 32) + 5 + 3600000);
  EXPECT_EQ(platform::setClockSource(nullptr), &manual);
  EXPECT_NE(platform::counter(), ManualClock::ns);
}

uint64_t g_fakeNs = 0;
uint64_t fakeNs() { return g_fakeNs; }
struct timespec fakeWall() { return timespec{}; }

TEST(Clock, CoarseReadsTheSameClock) {
  // The coarse reading lags by at most a scheduler tick (a few ms) and never leads.
  for (int i = 0; i < 100; ++i) {
    const uint64_t coarse = platform::monotonicCoarseMs();
    const uint64_t fine = platform::monotonicMs();
    EXPECT_LE(coarse, fine);
    EXPECT_LE(fine - coarse, 50u);  // generous: the tick is 1 to 10 ms
  }
}

TEST(Clock, CoarseFollowsATestSource) {
  const platform::ClockSource fake{&fakeNs, &fakeWall};
  g_fakeNs = 7000000000u + 123456789u;
  const platform::ClockSource* previous = platform::setClockSource(&fake);
  EXPECT_EQ(platform::monotonicCoarseMs(), 7123u);
  EXPECT_EQ(platform::coarseTickCount(), 7123u);
  platform::setClockSource(previous);
}

}  // namespace
