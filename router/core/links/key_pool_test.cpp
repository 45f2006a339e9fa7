/*
 * Tests of CKeyPool with its default maximum of 2000: rising order before the maximum is reached,
 * gap reuse and refusal once it is full, and restart at 1 after every key is freed.
 */
#include "router/core/links/key_pool.h"

#include <gtest/gtest.h>

namespace conn {
namespace {

// Takes one key and records a test failure if Get does not return 0.
uint32_t take(CKeyPool& pool) {
  uint32_t k = 0;
  EXPECT_EQ(pool.Get(&k), 0u);
  return k;
}

TEST(KeyPoolTest, FreedKeyIsNotReusedBeforeTheHighWaterMarkReachesMax) {
  CKeyPool pool;
  for (uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(take(pool), i);
  pool.Free(5);
  EXPECT_EQ(take(pool), 11u);
}

TEST(KeyPoolTest, OnceAllWereGivenAFreedKeyComesBackAndAFullPoolRefuses) {
  CKeyPool pool;
  for (uint32_t i = 1; i <= 2000; ++i) ASSERT_EQ(take(pool), i);
  uint32_t k = 0;
  EXPECT_EQ(pool.Get(&k), TQERR_CONN_NO_FREE_KEYS);
  pool.Free(5);
  // Free(5) moved the cursor to 4, so the walk from 4 finds 5 missing.
  EXPECT_EQ(take(pool), 5u);
  pool.Free(1);
  pool.Free(2000);
  // The walk from the cursor (5) upwards reaches the top, then wraps to 1.
  EXPECT_EQ(take(pool), 2000u);
  EXPECT_EQ(take(pool), 1u);
  EXPECT_EQ(pool.Get(&k), TQERR_CONN_NO_FREE_KEYS);
}

TEST(KeyPoolTest, NumberingRestartsWhenEveryKeyIsBack) {
  CKeyPool pool;
  for (int i = 0; i < 3; ++i) take(pool);
  for (uint32_t k = 1; k <= 3; ++k) pool.Free(k);
  EXPECT_EQ(take(pool), 1u);
}

}  // namespace
}  // namespace conn
