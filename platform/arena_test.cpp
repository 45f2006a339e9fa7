#include "platform/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(Arena, BlocksAreUsableAlignedAndCounted) {
  platform::Arena* arena = platform::arenaCreate(10000000, false);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(platform::arenaCapacity(arena), 10000000u);
  void* a = platform::arenaAlloc(arena, 28);
  void* b = platform::arenaAlloc(arena, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
  std::memcpy(a, "TQISAM Transaction log heap", 28);
  EXPECT_EQ(platform::arenaInUse(arena), 29u);
  platform::arenaFree(arena, b);
  EXPECT_EQ(platform::arenaInUse(arena), 28u);
  EXPECT_STREQ(static_cast<char*>(a), "TQISAM Transaction log heap");
  platform::arenaFree(arena, nullptr);
  platform::arenaFree(nullptr, a);  // a null arena is ignored; a stays allocated
  // Destroy frees what is left (the sanitizer build reports a leak otherwise).
  platform::arenaDestroy(arena);
  platform::arenaDestroy(nullptr);
  EXPECT_EQ(platform::arenaAlloc(nullptr, 8), nullptr);
}

TEST(Arena, BlocksComeFromChunksThatAreReusedOnceEmpty) {
  platform::Arena* arena = platform::arenaCreate(4096, false);
  ASSERT_NE(arena, nullptr);
  // Blocks of one chunk lie one after the other.
  auto* a = static_cast<char*>(platform::arenaAlloc(arena, 40));
  auto* b = static_cast<char*>(platform::arenaAlloc(arena, 40));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_GT(b, a);
  EXPECT_LT(static_cast<size_t>(b - a), 128u);
  // Once all its blocks are freed, the chunk is used again from its start.
  platform::arenaFree(arena, b);
  platform::arenaFree(arena, a);
  EXPECT_EQ(platform::arenaAlloc(arena, 8), a);
  // A block larger than the capacity gets a chunk of its own; blocks beyond the first chunk
  // keep working, and everything is counted.
  void* big = platform::arenaAlloc(arena, 100000);
  ASSERT_NE(big, nullptr);
  std::memset(big, 0x5A, 100000);
  std::vector<void*> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(platform::arenaAlloc(arena, 24));
    ASSERT_NE(many.back(), nullptr);
    std::memset(many.back(), i & 0xFF, 24);
  }
  EXPECT_EQ(platform::arenaInUse(arena), 8u + 100000u + 1000u * 24u);
  for (void* p : many) platform::arenaFree(arena, p);
  platform::arenaFree(arena, big);
  EXPECT_EQ(platform::arenaInUse(arena), 8u);
  platform::arenaDestroy(arena);
}

TEST(Arena, LockedArenaServesSeveralThreads) {
  platform::Arena* arena = platform::arenaCreate(1 << 20, true);
  ASSERT_NE(arena, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([arena] {
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; ++i) blocks.push_back(platform::arenaAlloc(arena, 16 + i % 64));
      for (size_t i = 0; i < blocks.size(); i += 2) platform::arenaFree(arena, blocks[i]);
    });
  }
  for (auto& t : threads) t.join();
  size_t expected = 0;
  for (int i = 1; i < 2000; i += 2) expected += 16 + i % 64;
  EXPECT_EQ(platform::arenaInUse(arena), 4 * expected);
  platform::arenaDestroy(arena);
}

}  // namespace
