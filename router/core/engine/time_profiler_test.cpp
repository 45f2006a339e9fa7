/*
 * Checks that counter indexes follow registration order and that a repeated name gives its first
 * index with exactly one error line. Also checks that Reset zeroes totals and counts.
 */
#include "router/core/engine/time_profiler.h"

#include "router/core/engine/testing/engine.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;

class TimeProfilerTest : public LoggedTest {};

TEST_F(TimeProfilerTest, IndexesFollowRegistrationAndADuplicateIsLoggedOnce) {
  CTimeProfiler tp;
  EXPECT_EQ(tp.TicksPerMicrosecond(), 1000.0);  // a nanosecond counter
  EXPECT_EQ(tp.AddCounter("Post"), 0);
  EXPECT_EQ(tp.AddCounter("GetRoute"), 1);
  // The repeated "Post" adds no counter, so "r2" still takes index 2 and the size stays 3.
  EXPECT_EQ(tp.AddCounter("Post"), 0);
  EXPECT_EQ(tp.AddCounter("r2"), 2);
  EXPECT_EQ(LogCapture::count({";***TP***;error;Counter 'Post' has already registered"}), 1)
      << LogCapture::all();
  EXPECT_EQ(LogCapture::count({"has already registered"}), 1);
  ASSERT_EQ(tp.Counters().size(), 3u);
  tp.Reset();
  for (const auto& c : tp.Counters()) {
    EXPECT_EQ(c.totalTicks, 0);
    EXPECT_EQ(c.count, 0u);
  }
}

}  // namespace
