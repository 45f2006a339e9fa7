#include "platform/area.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Area, NamedAfterModule) {
  void* p = platform::areaMalloc(1);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(platform::areaName(), nullptr);
  EXPECT_STREQ(platform::areaName(), "TqArea: PlatformTest");
  EXPECT_FALSE(platform::areaInit());  // already there
  platform::areaFree(p);
}

TEST(Area, CallocOverflowOf32BitProductFails) {
  EXPECT_EQ(platform::areaCalloc(65536, 65537), nullptr);
  EXPECT_EQ(platform::areaRecalloc(nullptr, 65536, 65537), nullptr);
  int err = 5;
  EXPECT_EQ(platform::areaCallocErr(65536, 65537, &err), nullptr);
  EXPECT_EQ(err, 0);
  // Large factors whose product fits are fine.
  void* p = platform::areaCalloc(65536, 2);
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < 131072; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], 0);
  platform::areaFree(p);
}

TEST(Area, RecallocZeroFillsGrowth) {
  auto* p = static_cast<unsigned char*>(platform::areaMalloc(10));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, platform::areaMSize(p));
  uint32_t old_usable = platform::areaMSize(p);
  auto* q = static_cast<unsigned char*>(platform::areaRecalloc(p, 100, 1));
  ASSERT_NE(q, nullptr);
  ASSERT_GE(platform::areaMSize(q), 100u);
  for (uint32_t i = 0; i < old_usable; ++i) ASSERT_EQ(q[i], 0xAB);
  for (uint32_t i = old_usable; i < 100; ++i) ASSERT_EQ(q[i], 0) << i;
  platform::areaFree(q);
}

TEST(Area, NullConventions) {
  EXPECT_EQ(platform::areaMSize(nullptr), 0u);
  platform::areaFree(nullptr);
  void* p = platform::areaRealloc(nullptr, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(platform::areaMSize(p), 8u);
  platform::areaFreeSafe(&p);
  EXPECT_EQ(p, nullptr);
  platform::areaFreeSafe(&p);
}

}  // namespace
