/*
 * Checks that Rand15 stays within 0 to 32767, repeats for one seed and changes with the seed.
 */
#include "platform/rand15.h"

#include <gtest/gtest.h>

TEST(Rand15, FifteenBitsAndRepeatableBySeed) {
  platform::Rand15 a(1234), b(1234), c(1235);
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    int x = a.next();
    ASSERT_GE(x, 0);
    ASSERT_LE(x, 32767);
    ASSERT_EQ(x, b.next());
    differs = differs || x != c.next();
  }
  EXPECT_TRUE(differs);
}
