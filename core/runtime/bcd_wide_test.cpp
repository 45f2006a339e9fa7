// The big integer behind wide decimals: division checked by its defining identity
// (q x b + r == a, r < b) on random operands and on the operands that need Knuth's add-back.
#include <gtest/gtest.h>

#include <random>

#include "core/runtime/bcd_internal.h"

namespace NS_TqSys {
namespace bcd {
namespace {

Wide fromLimbs(std::initializer_list<uint32_t> limbs) {
  Wide w;
  w.len = 0;
  for (uint32_t l : limbs) w.w[w.len++] = l;
  while (w.len > 0 && w.w[w.len - 1] == 0) --w.len;
  return w;
}

void expectDivision(const Wide& a, const Wide& b) {
  Wide q, r, back;
  divmod(q, r, a, b);
  EXPECT_LT(compare(r, b), 0);
  ASSERT_TRUE(mul(back, q, b));
  ASSERT_TRUE(add(back, back, r));
  EXPECT_EQ(compare(back, a), 0);
}

TEST(BcdWide, DivisionIdentity) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    Wide a, b;
    a.len = 1 + rng() % 60;
    b.len = 1 + rng() % a.len;
    for (int j = 0; j < a.len; ++j) a.w[j] = rng();
    for (int j = 0; j < b.len; ++j) b.w[j] = (round % 3 == 0) ? 0xFFFFFFFFu - rng() % 3 : rng();
    if (a.w[a.len - 1] == 0) a.w[a.len - 1] = 1;
    if (b.w[b.len - 1] == 0) b.w[b.len - 1] = 1;
    expectDivision(a, b);
  }
  // Quotient digits whose first estimate is two too large, so the product must be added back.
  expectDivision(fromLimbs({0, 0, 0x80000000u, 0x7FFFFFFFu}), fromLimbs({1, 0, 0x80000000u}));
  expectDivision(fromLimbs({0, 0xFFFFFFFEu, 0, 0x80000000u}), fromLimbs({0xFFFFFFFFu, 0, 0x80000000u}));
  expectDivision(fromLimbs({3, 0, 0x80000000u}), fromLimbs({1, 0, 0x20000000u}));
}

TEST(BcdWide, DecimalDigitsAndBytes) {
  Wide p;
  p.setPow10(100);
  EXPECT_TRUE(lessPow10(p, 101));
  EXPECT_FALSE(lessPow10(p, 100));
  Wide m = p;
  sub(m, m, fromLimbs({1}));
  EXPECT_TRUE(lessPow10(m, 100));
  EXPECT_FALSE(lessPow10(m, 99));
  // 10^100 - 1 is 50 bytes of 99.
  uint8_t bytes[51];
  Wide t = m;
  t.toBytes(bytes, 51);
  EXPECT_EQ(bytes[0], 0);
  for (int j = 1; j < 51; ++j) ASSERT_EQ(bytes[j], 99);
  Wide back;
  back.fromBytes(bytes, 51);
  EXPECT_EQ(compare(back, m), 0);
}

}  // namespace
}  // namespace bcd
}  // namespace NS_TqSys
