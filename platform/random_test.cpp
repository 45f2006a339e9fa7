/*
 * Checks that randomBytes fills buffers larger than one getrandom call, and that a swapped-in
 * source decides both the bytes and the result until restored.
 */
#include "platform/random.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Random, FillsLargeBuffersFromTheKernel) {
  // Beyond the 32 MiB a single getrandom call hands out.
  std::vector<unsigned char> a(33u << 20), b(16);
  ASSERT_TRUE(platform::randomBytes(a.data(), a.size()));
  ASSERT_TRUE(platform::randomBytes(b.data(), b.size()));
  // 16 zero bytes at the end would mean the tail was never written.
  static const unsigned char kZero[16] = {};
  EXPECT_NE(std::memcmp(a.data() + a.size() - 16, kZero, 16), 0);
  EXPECT_NE(std::memcmp(a.data(), b.data(), 16), 0);
}

TEST(Random, ATestSourceReplacesTheKernel) {
  // Static, so the sources outlive their use as setRandomSource requires.
  static const platform::RandomSource fixed{[](void* out, size_t size) {
    std::memset(out, 0xAB, size);
    return true;
  }};
  static const platform::RandomSource failing{[](void*, size_t) {
    errno = ENOSYS;
    return false;
  }};
  // The first swap returns null for the system source; each later one returns the source it
  // replaces.
  EXPECT_EQ(platform::setRandomSource(&fixed), nullptr);
  unsigned char v[4] = {};
  ASSERT_TRUE(platform::randomBytes(v, sizeof v));
  EXPECT_EQ(v[0], 0xAB);
  EXPECT_EQ(v[3], 0xAB);
  EXPECT_EQ(platform::setRandomSource(&failing), &fixed);
  EXPECT_FALSE(platform::randomBytes(v, sizeof v));
  EXPECT_EQ(platform::setRandomSource(nullptr), &failing);
  // With null restored, the kernel fills again and succeeds.
  EXPECT_TRUE(platform::randomBytes(v, sizeof v));
}

}  // namespace
