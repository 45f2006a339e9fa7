/*
 * Checks round trips of FILETIME values through timespec against fixed cases, and that a value
 * before 1970 becomes the Unix epoch.
 */
#include "platform/filetime.h"

#include <gtest/gtest.h>

namespace {

// Expected values from Python's datetime: (d - datetime(1601, 1, 1)) in 100-ns units.
TEST(FileTimeTest, ConvertsBothWays) {
  struct Case {
    uint64_t fileTime;
    time_t sec;
    long nsec;
  } cases[] = {
      {116444736000000000ull, 0, 0},
      {125911584000000000ull, 946684800, 0},
      {134416728001234560ull, 1797199200, 123456000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileTime);
    struct timespec ts = platform::fileTimeToTimespec(c.fileTime);
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
    // The round trip is exact because each case's nanoseconds are a whole number of 100-ns units.
    EXPECT_EQ(platform::timespecToFileTime(ts), c.fileTime);
  }
  // Before 1970: the Unix epoch.
  struct timespec early = platform::fileTimeToTimespec(1);
  EXPECT_EQ(early.tv_sec, 0);
  EXPECT_EQ(early.tv_nsec, 0);
}

}  // namespace
