#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/tick_count.h"

namespace {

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
