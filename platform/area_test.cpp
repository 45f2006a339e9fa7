#include "platform/area.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <thread>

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

// Rounds of three 4 MiB blocks, written and freed, on a thread of its own (the router's pool
// threads allocate from heaps of their own): once the first round has faulted the pages in,
// later rounds reuse them instead of faulting them in again.
TEST(Area, KeptLargeBlocksAreNotFaultedInAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators take no allocator settings";
#endif
  ASSERT_TRUE(platform::areaKeepLargeBlocks(size_t{64} << 20));
  long laterFaults = -1;
  std::thread worker([&] {
    constexpr size_t kBlock = size_t{4} << 20;
    long afterFirst = 0;
    for (int round = 0; round < 8; ++round) {
      void* blocks[3];
      for (void*& b : blocks) {
        b = platform::areaMalloc(kBlock);
        if (b) std::memset(b, round, kBlock);
      }
      for (void* b : blocks) platform::areaFree(b);
      struct rusage usage {};
      getrusage(RUSAGE_THREAD, &usage);
      if (round == 0) afterFirst = usage.ru_minflt;
      else laterFaults = usage.ru_minflt - afterFirst;
    }
  });
  worker.join();
  // Given back and taken again, each later round would fault all 3 x 1024 pages in.
  EXPECT_GE(laterFaults, 0);
  EXPECT_LT(laterFaults, 1024);
}

}  // namespace
