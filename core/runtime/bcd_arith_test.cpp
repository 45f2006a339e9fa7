// Decimal arithmetic: the documented examples, comparison, the order-preserving hash and the
// cases the oracle table does not reach (aliasing, negation, the remainder's limits).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TqSys.h"

namespace {

// Fills the value with 0xEE before initialising and parsing, so that a byte the parse leaves
// unwritten shows up as a wrong result rather than as a zero. The parse must return with its low
// bit clear.
TqBCDII dec(int p, int s, const char* text) {
  TqBCDII v;
  std::memset(&v, 0xEE, sizeof v);
  TqBCDIIInit(&v, TQBCDII_TYPE(p, s));
  EXPECT_EQ(TqBCDIIGetFromStr(&v, text) & 1, 0u) << text;
  return v;
}

// Only the type is set; the digit bytes stay 0xEE, so every operation that writes into this value
// must write all of them itself.
TqBCDII empty(int p, int s) {
  TqBCDII v;
  std::memset(&v, 0xEE, sizeof v);
  v.type = TQBCDII_TYPE(p, s);
  return v;
}

// Returns "nan" before formatting, so that the case tables can compare a NaN result as text.
std::string text(const TqBCDII& v) {
  if (TqBCDIIIsNAN(&v)) return "nan";
  char out[128];
  EXPECT_EQ(TqBCDIIFormat(out, &v, -1, 0), 0u);
  return out;
}

// The modes as the cases show them: 0 rounds a half away from zero (2.45 to 2.50), 4 truncates
// (2.40), 1 moves towards plus infinity (-2.45 to -2.40) and 2 towards minus infinity (-2.45 to
// -2.50). Flags read 64 inexact, 2 zero, 4 negative and 17 overflow, so 66 is inexact zero and 21
// is overflow with the negative bit.
TEST(BcdRound, DocumentedCases) {
  struct Case {
    int p, s;
    const char* value;
    int scale, mode;
    uint32_t flags;
    const char* result;
  } cases[] = {
      {3, 2, "2.45", 1, 0, 64, "2.50"},    {3, 2, "2.45", 1, 4, 64, "2.40"},
      {3, 2, "-2.45", 1, 1, 68, "-2.40"},  {3, 2, "-2.45", 1, 2, 68, "-2.50"},
      {3, 2, "9.99", 0, 0, 17, "nan"},     {2, 2, "0.40", 0, 0, 66, "0.00"},
      {2, 2, "0.40", 0, 3, 17, "nan"},     {2, 2, "0.40", 0, 1, 21, "nan"},
      {2, 2, "-0.40", 0, 2, 21, "nan"},    {2, 2, "-0.40", 0, 1, 66, "0.00"},
      {2, 2, "0.50", 0, 0, 17, "nan"},     {2, 2, "0.40", 0, 4, 66, "0.00"},
      {3, 2, "2.40", 1, 0, 0, "2.40"},     {3, 2, "-2.45", 2, 0, 4, "-2.45"},
      {5, 2, "0", 0, 0, 2, "0.00"},        {5, 2, "123.45", -1, 0, 64, "120.00"},
      {5, 2, "-0.04", 1, 0, 66, "0.00"},   {5, 2, "953.00", -2, 0, 17, "nan"},
  };
  // Rounding is in place and must keep the type. For 0.40 in precision 2 scale 2 no integer digit
  // exists, so rounding to scale 0 either gives zero or needs a digit the type lacks (NaN). For
  // 953.00 at scale -2, the result 1000 needs a fourth integer digit.
  for (const Case& c : cases) {
    TqBCDII v = dec(c.p, c.s, c.value);
    EXPECT_EQ(TqBCDIIRound(&v, c.scale, c.mode), c.flags) << c.value << " to " << c.scale;
    EXPECT_EQ(text(v), c.result) << c.value << " to " << c.scale << " mode " << c.mode;
    EXPECT_EQ(v.type, TQBCDII_TYPE(c.p, c.s));
  }
  TqBCDII nan;
  TqBCDIIInit(&nan, TQBCDII_TYPE(3, 2));
  // A value that was initialised but never parsed is expected to count as NaN, so rounding reports
  // 176.
  EXPECT_EQ(TqBCDIIRound(&nan, 0, 0), 176u);
}

TEST(BcdArith, DocumentedCases) {
  TqBCDII r = empty(4, 1);
  TqBCDII a = dec(2, 1, "1.5"), b = dec(2, 1, "-1.5");
  // 1.5 + -1.5 into precision 4 scale 1 mixes types, so it takes the general path; the exact
  // result is zero, flag 2.
  EXPECT_EQ(TqBCDIIAdd(&r, &a, &b), 2u);
  EXPECT_EQ(text(r), "0.0");
  r = empty(3, 1);
  a = dec(3, 1, "99.9");
  b = dec(3, 1, "0.1");
  // All three have one type, so the byte-wise path runs; 100.0 needs three integer digits and
  // precision 3 scale 1 has two, so the result is NaN with 17.
  EXPECT_EQ(TqBCDIIAdd(&r, &a, &b), 17u);
  EXPECT_EQ(text(r), "nan");

  r = empty(5, 2);
  a = dec(3, 2, "1.25");
  // 1.25 x 1.25 = 1.5625; at scale 2 the first dropped digit is 2, so mode 0 gives 1.56 and mode 3
  // rounds up to 1.57.
  EXPECT_EQ(TqBCDIIMul(&r, &a, &a), 64u);
  EXPECT_EQ(text(r), "1.56");
  EXPECT_EQ(TqBCDIIMulEx(&r, &a, &a, 3), 64u);
  EXPECT_EQ(text(r), "1.57");

  r = empty(5, 4);
  TqBCDII one = dec(1, 0, "1"), two = dec(1, 0, "2"), three = dec(1, 0, "3"), zero = dec(1, 0, "0");
  // Division rounds at the result's scale of 4: 2/3 gives 0.6667 by default and 0.6666 with mode
  // 4.
  EXPECT_EQ(TqBCDIIDiv(&r, &one, &three), 64u);
  EXPECT_EQ(text(r), "0.3333");
  EXPECT_EQ(TqBCDIIDiv(&r, &two, &three), 64u);
  EXPECT_EQ(text(r), "0.6667");
  EXPECT_EQ(TqBCDIIDivEx(&r, &two, &three, 4), 64u);
  EXPECT_EQ(text(r), "0.6666");
  EXPECT_EQ(TqBCDIIDiv(&r, &one, &zero), 17u);
  EXPECT_EQ(text(r), "nan");
  EXPECT_EQ(TqBCDIIDiv(&r, &zero, &three), 2u);

  r = empty(3, 0);
  TqBCDII seven = dec(2, 0, "7"), mseven = dec(2, 0, "-7"), mthree = dec(2, 0, "-3");
  // The remainder takes the dividend's sign: -7 mod 3 is -1 (flag 4) and 7 mod -3 is 1.
  EXPECT_EQ(TqBCDIIMod(&r, &seven, &three), 0u);
  EXPECT_EQ(text(r), "1");
  EXPECT_EQ(TqBCDIIMod(&r, &mseven, &three), 4u);
  EXPECT_EQ(text(r), "-1");
  EXPECT_EQ(TqBCDIIMod(&r, &seven, &mthree), 0u);
  EXPECT_EQ(text(r), "1");
  EXPECT_EQ(TqBCDIIMod(&r, &seven, &zero), 17u);
  EXPECT_EQ(text(r), "nan");

  TqBCDII nan = empty(3, 0);
  TqBCDIISetNAN(&nan);
  EXPECT_EQ(TqBCDIIAdd(&r, &nan, &one), 176u);
  EXPECT_EQ(text(r), "nan");
  EXPECT_EQ(TqBCDIISub(&(r = empty(3, 0)), &one, &nan), 176u);
  // The NaN check comes before the zero shortcut in multiplication, so NaN x 0 is still a NaN
  // operand (176).
  EXPECT_EQ(TqBCDIIMul(&(r = empty(3, 0)), &nan, &zero), 176u);
  EXPECT_EQ(TqBCDIIDiv(&(r = empty(3, 0)), &one, &nan), 176u);
  EXPECT_EQ(text(r), "nan");
}

TEST(BcdArith, RemainderLimitsLeaveResultUnwritten) {
  TqBCDII r = dec(5, 0, "42");
  TqBCDII huge = dec(40, 0, "10000000000000000000000000000000"), one = dec(1, 0, "1");
  // 10^31 / 1 has a quotient of 32 digits, past the 31 allowed, so Mod returns 17 and leaves r
  // unwritten.
  EXPECT_EQ(TqBCDIIMod(&r, &huge, &one), 17u);  // quotient of 32 digits
  EXPECT_EQ(text(r), "42");
  TqBCDII nan = empty(3, 0);
  TqBCDIISetNAN(&nan);
  // A NaN dividend with a non-zero divisor returns 17 without writing the result.
  EXPECT_EQ(TqBCDIIMod(&r, &nan, &one), 17u);
  EXPECT_EQ(text(r), "42");
  // The zero divisor comes first: NaN by zero is written as NaN.
  TqBCDII zero = dec(3, 0, "0");
  EXPECT_EQ(TqBCDIIMod(&r, &nan, &zero), 17u);
  EXPECT_EQ(text(r), "nan");
  r = dec(5, 0, "42");
  EXPECT_EQ(TqBCDIIMod(&r, &one, &nan), 17u);
  EXPECT_EQ(text(r), "42");
  TqBCDII fine = dec(40, 0, "1000000000000000000000000000000");  // 31 digits
  // one is reassigned to 7 inside the call.
  EXPECT_EQ(TqBCDIIMod(&r, &fine, &(one = dec(2, 0, "7"))), 0u);
  EXPECT_EQ(text(r), "1");  // 10^6 leaves 1 modulo 7, so 10^30 does too
}

TEST(BcdArith, ResultMayShareOperandMemory) {
  TqBCDII a = dec(7, 2, "123.45"), b = dec(5, 1, "1.5");
  EXPECT_EQ(TqBCDIIAdd(&a, &a, &b), 0u);
  EXPECT_EQ(text(a), "124.95");
  // 124.95 - 1.5 = 123.45, which does not fit scale 1 and rounds half away from zero to 123.5.
  EXPECT_EQ(TqBCDIISub(&b, &a, &b), 64u);  // 123.45 rounded into scale 1
  EXPECT_EQ(text(b), "123.5");
  a = dec(7, 2, "-12.5");
  EXPECT_EQ(TqBCDIIMul(&a, &a, &a), 0u);
  EXPECT_EQ(text(a), "156.25");
  EXPECT_EQ(TqBCDIIDiv(&a, &a, &a), 0u);
  EXPECT_EQ(text(a), "1.00");
  // Wide operands in place as well.
  TqBCDII w = dec(60, 10, "12345678901234567890123456789012345678901234.5");
  // Precision 60 is beyond the 38 digits of the 128-bit path, so this sum runs on wide integers
  // while the result and both operands share memory.
  EXPECT_EQ(TqBCDIIAdd(&w, &w, &w), 0u);
  EXPECT_EQ(text(w), "24691357802469135780246913578024691357802469.0000000000");
  // TL form on digits inside a record: only the digit bytes are touched.
  uint8_t record[8] = {0xAA, 0, 1, 23, 45, 0xBB, 0, 0};
  // 0x0702 is precision 7 scale 2, four digit bytes holding 123.45 as base-100 bytes 0 1 23 45;
  // doubling gives 246.90, that is 0 2 46 90. The guard bytes on both sides must stay unchanged.
  EXPECT_EQ(TqBCDIIAddTL(record + 1, 0x0702, record + 1, 0x0702, record + 1, 0x0702, 0), 0u);
  EXPECT_EQ(record[0], 0xAA);
  EXPECT_EQ(record[5], 0xBB);
  EXPECT_EQ(std::vector<uint8_t>(record + 1, record + 5), (std::vector<uint8_t>{0, 2, 46, 90}));
}

TEST(BcdArith, NegateAndIsRound) {
  TqBCDII v = dec(5, 2, "123.45");
  EXPECT_EQ(TqBCDIINeg(&v), 4u);
  EXPECT_EQ(text(v), "-123.45");
  EXPECT_EQ(TqBCDIINeg(&v), 0u);
  EXPECT_EQ(text(v), "123.45");
  v = dec(5, 2, "0");
  EXPECT_EQ(TqBCDIINeg(&v), 2u);
  EXPECT_EQ(v.digits[0], 0);
  uint8_t negZero[3] = {0x80, 0, 0};
  // The first byte of this negative zero is not 0, so Neg only flips the sign and returns 0, not
  // the zero flag.
  EXPECT_EQ(TqBCDIINegTL(negZero, 0x0502), 0u);
  EXPECT_EQ(negZero[0], 0);
  TqBCDIISetNAN(&v);
  EXPECT_EQ(TqBCDIINeg(&v), 176u);

  struct Case {
    int p, s;
    const char* value;
    int scale, round;
  } cases[] = {
      {3, 2, "1.50", 1, 1}, {3, 2, "1.50", 0, 0}, {3, 2, "1.55", 1, 0}, {3, 2, "1.55", 2, 1},
      {5, 0, "1200", 0, 1}, {5, 0, "1200", -2, 0}, {3, 2, "0", 0, 1},   {3, 2, "0", -1, 0},
  };
  // 1.50 is round at scale 1 but not 0; the integer 1200 is round at scale 0 but not at -2, so
  // trailing zeros do not count.
  for (const Case& c : cases) {
    TqBCDII x = dec(c.p, c.s, c.value);
    EXPECT_EQ(TqBCDIIIsRound(&x, c.scale), c.round) << c.value << " at " << c.scale;
  }
}

TEST(BcdCompare, AcrossTypes) {
  struct Case {
    int ap, as;
    const char* a;
    int bp, bs;
    const char* b;
    int sign;
  } cases[] = {
      {3, 2, "1.50", 2, 1, "1.5", 0},      {1, 0, "-2", 1, 0, "1", -1},
      {3, 2, "-1.50", 2, 1, "-1.5", 0},    {1, 0, "-2", 2, 1, "-1.5", -1},
      {5, 2, "123.45", 5, 2, "123.46", -1}, {5, 2, "-123.45", 5, 2, "-123.46", 1},
      {3, -2, "12300", 6, 1, "12300.0", 0}, {3, -2, "12300", 6, 1, "12300.1", -1},
      {50, 20, "1.00000000000000000001", 60, 30, "1.000000000000000000010000000001", -1},
      {2, 0, "0", 3, 2, "0", 0},
  };
  // Both argument orders are checked, so the comparison must be antisymmetric; the 50- and
  // 60-digit case exercises the wide comparison.
  for (const Case& c : cases) {
    TqBCDII a = dec(c.ap, c.as, c.a), b = dec(c.bp, c.bs, c.b);
    int r = TqBCDIICmp(&a, &b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    r = TqBCDIICmp(&b, &a);
    EXPECT_EQ((r > 0) - (r < 0), -c.sign) << c.b << " vs " << c.a;
  }
  TqBCDII a = dec(5, 2, "-1"), b = dec(5, 2, "1");
  // With one type and different signs the sign decides, even though the magnitudes are equal.
  EXPECT_LT(TqBCDIIFastCmpTL(a.digits, b.digits, a.type), 0);
  EXPECT_GT(TqBCDIIFastCmpTL(b.digits, a.digits, a.type), 0);
}

TEST(BcdHash, DocumentedValues) {
  TqBCDII zero = dec(5, 2, "0");
  EXPECT_EQ(TqBCDIICalcHash(&zero), 0x8000000000000000ULL);
  // For 123.45 in precision 5 scale 2 the leading digit is at the type's top position, so 31 goes
  // in the top bits and 17 digits follow: 12345 then 12 zeros.
  const uint64_t x = (31ULL << 59) | (12345ULL * 1000000000000ULL);
  TqBCDII v = dec(5, 2, "123.45");
  EXPECT_EQ(TqBCDIICalcHash(&v), x + 1);
  v = dec(5, 2, "-123.45");
  EXPECT_EQ(TqBCDIICalcHash(&v), ~x);
  // A negative hash is the complement, so its top bit is clear; positives have it set and lie
  // above zero's hash.
  EXPECT_LT(TqBCDIICalcHash(&v), 0x8000000000000000ULL);
  // Even type: index 0 is a tens digit, so 16 digits are taken. 12.5 in precision 4 scale 2:
  // digit string 1 2 5 0, first non-zero at index 0, weights 10^16 .. 10^1.
  v = dec(4, 2, "12.5");
  EXPECT_EQ(TqBCDIICalcHashTL(v.digits, v.type), ((31ULL << 59) | (125ULL * 100000000000000ULL)) + 1);
}

TEST(BcdHash, OrdersLikeTheValues) {
  const char* values[] = {"-99999999999.999999", "-123456789.5", "-123456789.4", "-1", "-0.000002",
                          "-0.000001", "0", "0.000001", "0.5", "0.500001", "1", "10", "99.99",
                          "123456789012", "99999999999.999999", "1234.000001", "1234.000002"};
  // Types whose 17 leading digit positions reach the smallest step between these values.
  for (uint16_t type : {TQBCDII_TYPE(18, 6), TQBCDII_TYPE(19, 6), TQBCDII_TYPE(30, 12)}) {
    std::vector<TqBCDII> sorted;
    // The type packs precision in the high byte and scale in the low byte.
    for (const char* t : values) sorted.push_back(dec(type >> 8, type & 0xFF, t));
    std::sort(sorted.begin(), sorted.end(),
              [](const TqBCDII& a, const TqBCDII& b) { return TqBCDIICmp(&a, &b) < 0; });
    // Only neighbours in value order are compared, and the hashes must rise strictly, so equal
    // hashes for different values fail.
    for (size_t j = 1; j < sorted.size(); ++j)
      EXPECT_LT(TqBCDIICalcHash(&sorted[j - 1]), TqBCDIICalcHash(&sorted[j]))
          << text(sorted[j - 1]) << " < " << text(sorted[j]) << " type " << type;
  }
}

}  // namespace
