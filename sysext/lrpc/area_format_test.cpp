// The block allocator on a plain buffer: frames, first fit, splitting, merging, and damage.
#include "sysext/lrpc/area_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace NS_TqLRPC {
namespace {

// An area in ordinary memory with an independent reader of its frames.
struct Area {
  std::vector<uint8_t> bytes;
  AreaView v;
  explicit Area(uint32_t size) : bytes(size, 0xEE) {
    v.base = bytes.data();
    v.size = size;
    writeFreshArea(v, 4);
  }
  int32_t at(uint32_t offset) const {
    int32_t x;
    std::memcpy(&x, bytes.data() + offset, 4);
    return x;
  }
  uint32_t alloc(uint32_t size) {
    uint32_t payload = 0;
    EXPECT_EQ(allocateBlock(v, size, -1, &payload), 0u) << size;
    return payload;
  }
  // The blocks from 56 on as {offset, size, free}.
  struct Block {
    uint32_t offset, size;
    bool free;
  };
  std::vector<Block> blocks() const {
    std::vector<Block> out;
    for (uint32_t off = kHeaderSize; off < v.size;) {
      const uint32_t size = static_cast<uint32_t>(at(off + 4));
      out.push_back({off, size, static_cast<uint32_t>(at(off)) == kFreeTag});
      if (size == 0) break;
      off += size;
    }
    return out;
  }
};

TEST(LrpcAllocator, FreshAreaIsOneFreeBlockListedFromTheHeader) {
  Area a(1000);
  EXPECT_EQ(a.at(0), 3);
  EXPECT_EQ(a.at(4), -1);
  EXPECT_EQ(a.at(8), 1000);
  EXPECT_EQ(static_cast<uint32_t>(a.at(36)), kFreeTag);
  EXPECT_EQ(a.at(44), 56);  // m_avail next
  EXPECT_EQ(a.at(48), 36);
  EXPECT_EQ(static_cast<uint32_t>(a.at(52)), kUsedTag);
  EXPECT_EQ(a.at(56 + 4), 944);
  EXPECT_EQ(a.at(56 + 8), -1);
  EXPECT_EQ(a.at(56 + 12), 36);
  EXPECT_EQ(a.at(1000 - 8), 944);
  uint32_t total = 0, largest = 0;
  ASSERT_EQ(freeMemoryInfo(a.v, &total, &largest), 0u);
  EXPECT_EQ(total, 920u);
  EXPECT_EQ(largest, 920u);
}

TEST(LrpcAllocator, BlocksComeFromTheTopWithTheirFrames) {
  Area a(1000);
  uint32_t payload = 0;
  ASSERT_EQ(allocateBlock(a.v, 0, 7, &payload), 0u);  // 0 counts as 1: a block of 25
  EXPECT_EQ(payload, 1000u - 25 + 20);
  const uint32_t block = payload - 20;
  EXPECT_EQ(static_cast<uint32_t>(a.at(block)), kUsedTag);
  EXPECT_EQ(a.at(block + 4), 25);
  EXPECT_EQ(a.at(block + 8), -1);
  EXPECT_EQ(a.at(block + 12), 7);
  EXPECT_EQ(a.at(block + 16), -1);
  EXPECT_EQ(static_cast<uint32_t>(a.at(block + 21)), kUsedTag);
  EXPECT_EQ(a.at(56 + 4), 944 - 25);
}

TEST(LrpcAllocator, SizeLimitAndFullArea) {
  Area a(1000);
  uint32_t payload = 0;
  EXPECT_EQ(allocateBlock(a.v, 1000 - 79, -1, &payload), TQERR_COMMON_BUFFER_TOO_LARGE);
  // 920 passes the size check but needs a 944-byte block; the free one has exactly 944.
  EXPECT_EQ(allocateBlock(a.v, 1000 - 80, -1, &payload), 0u);
  EXPECT_EQ(allocateBlock(a.v, 1, -1, &payload), TQERR_COMMON_NO_MEMORY);
  Area b(1000);
  b.alloc(100);
  EXPECT_EQ(allocateBlock(b.v, 1000 - 80, -1, &payload), TQERR_COMMON_NO_MEMORY);
}

TEST(LrpcAllocator, OverweightOf24IsTakenWholeAnd25IsSplit) {
  for (uint32_t overweight : {24u, 25u}) {
    Area a(1000);
    const uint32_t size = 944 - 24 - overweight;
    const uint32_t payload = a.alloc(size);
    const auto blocks = a.blocks();
    if (overweight == 24) {
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(payload, 56u + 20);
      EXPECT_EQ(blocks[0].size, 944u);  // keeps its size
      EXPECT_EQ(a.at(44), -1);          // and left the list
    } else {
      ASSERT_EQ(blocks.size(), 2u);
      EXPECT_TRUE(blocks[0].free);
      EXPECT_EQ(blocks[0].size, 25u);
      EXPECT_EQ(blocks[1].size, size + 24);
    }
  }
}

TEST(LrpcAllocator, NeighboursMergeInEitherOrder) {
  for (bool lowFirst : {true, false}) {
    Area a(1000);
    const uint32_t high = a.alloc(100);  // top of the area
    const uint32_t low = a.alloc(100);   // just below it
    const uint32_t guard = a.alloc(100); // keeps the rest apart
    (void)guard;
    ASSERT_EQ(freeBlock(a.v, lowFirst ? low : high), 0u);
    ASSERT_EQ(freeBlock(a.v, lowFirst ? high : low), 0u);
    uint32_t total = 0, largest = 0;
    ASSERT_EQ(freeMemoryInfo(a.v, &total, &largest), 0u);
    EXPECT_EQ(total, (944u - 3 * 124 - 24) + (2 * 124 - 24)) << lowFirst;  // two free blocks
    const auto blocks = a.blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2].size, 248u);
    EXPECT_TRUE(blocks[2].free);
    EXPECT_EQ(a.at(44), static_cast<int32_t>(blocks[2].offset));  // freed last, listed first
  }
}

TEST(LrpcAllocator, TheFirstBlockNeverMergesDownIntoTheHeader) {
  Area a(200);
  const uint32_t whole = a.alloc(200 - 56 - 24);  // the whole area
  EXPECT_EQ(whole, 56u + 20);
  ASSERT_EQ(freeBlock(a.v, whole), 0u);
  EXPECT_EQ(a.at(44), 56);
  EXPECT_EQ(a.at(56 + 4), 144);
  EXPECT_EQ(static_cast<uint32_t>(a.at(52)), kUsedTag);
}

TEST(LrpcAllocator, BadReleasesAndDamagedListsChangeNothing) {
  Area a(1000);
  const uint32_t payload = a.alloc(40);
  const std::vector<uint8_t> before = a.bytes;
  for (uint32_t bad : {10u, 55u, 60u, 1000u, 5000u, payload + 4, payload - 1})
    EXPECT_EQ(freeBlock(a.v, bad), TQERR_COMMON_INTERNAL_ERROR) << bad;
  EXPECT_EQ(a.bytes, before);

  // A free list that points outside the area, into the header, or round in a circle.
  for (int32_t link : {5000, 20, 56}) {
    Area d(1000);
    d.alloc(40);
    if (link == 56)
      d.v.set(56 + kNextFree, 56);  // the block lists itself as its successor
    else
      d.v.set(kAvailOffset + kNextFree, link);
    const std::vector<uint8_t> snapshot = d.bytes;
    uint32_t p = 0, total = 0, largest = 0;
    EXPECT_EQ(allocateBlock(d.v, 900, -1, &p), TQERR_COMMON_INTERNAL_ERROR) << link;
    EXPECT_EQ(freeMemoryInfo(d.v, &total, &largest), TQERR_COMMON_INTERNAL_ERROR) << link;
    EXPECT_EQ(d.bytes, snapshot);
  }
  // A block size that reaches past the end of the area.
  Area s(1000);
  const uint32_t p = s.alloc(40);
  s.v.set(p - 20 + 4, 100000);
  EXPECT_EQ(freeBlock(s.v, p), TQERR_COMMON_INTERNAL_ERROR);
}

}  // namespace
}  // namespace NS_TqLRPC
