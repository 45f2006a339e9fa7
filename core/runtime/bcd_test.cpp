// Decimal representation and conversions: byte images, checks, setters, text, double,
// 64-bit integers, packed BCD, the ODBC numeric structure and the OLE DECIMAL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TqSys.h"

namespace {

// The storage is first filled with 0xEE, so bytes that the list doesn't cover read 0xEE
// afterwards. With an empty list every byte does, which shows what a call left untouched.
TqBCDII make(int p, int s, std::vector<uint8_t> bytes) {
  TqBCDII v;
  std::memset(&v, 0xEE, sizeof v);
  v.type = TQBCDII_TYPE(p, s);
  if (!bytes.empty()) std::memcpy(v.digits, bytes.data(), bytes.size());
  return v;
}

// Parses text into a fresh value of type (p, s). The test fails when flag bit 1 comes back, which
// goes with each overflow result (17) below.
TqBCDII parse(int p, int s, const char* text) {
  TqBCDII v;
  std::memset(&v, 0xEE, sizeof v);
  TqBCDIIInit(&v, TQBCDII_TYPE(p, s));
  uint32_t flags = TqBCDIIGetFromStr(&v, text);
  EXPECT_EQ(flags & 1, 0u) << text;
  return v;
}

std::vector<uint8_t> bytes(const TqBCDII& v, int n) { return {v.digits, v.digits + n}; }

// The buffer is pre-filled with 'X' so a missing terminator shows. An error returns "err N"
// followed by whatever text was left.
std::string format(const TqBCDII& v, int decimals = -1, uint32_t flags = 0) {
  char out[128];
  std::memset(out, 'X', sizeof out);
  TqErr err = TqBCDIIFormat(out, &v, decimals, flags);
  return err == 0 ? std::string(out) : "err " + std::to_string(err) + " '" + out + "'";
}

TEST(BcdLayout, DocumentedImages) {
  // Each byte holds two decimal digits aligned on the point, and the first byte's 0x80 bit carries
  // the sign. So 123.45 in (5, 2) is 1 | 23 | 45, and 123.4 in (4, 1) pads its last byte to 40.
  EXPECT_EQ(bytes(parse(5, 2, "123.45"), 3), (std::vector<uint8_t>{1, 23, 45}));
  EXPECT_EQ(bytes(parse(5, 2, "-123.45"), 3), (std::vector<uint8_t>{129, 23, 45}));
  EXPECT_EQ(bytes(parse(4, 1, "123.4"), 3), (std::vector<uint8_t>{1, 23, 40}));
  // Scale -2 counts hundreds, so 12300 is stored as 123 in two bytes.
  EXPECT_EQ(bytes(parse(3, -2, "12300"), 2), (std::vector<uint8_t>{1, 23}));
  // Nothing beyond the type's bytes is touched.
  TqBCDII v = parse(5, 2, "123.45");
  EXPECT_EQ(v.digits[3], 0xEE);

  TqBCDII max = make(3, -2, {0, 0});
  TqBCDIISetMax(&max);
  // The largest (3, -2) value is 999 hundreds. The smallest (4, 1) value is -999.9, so its first
  // byte is the sign bit plus 9.
  EXPECT_EQ(bytes(max, 2), (std::vector<uint8_t>{9, 99}));
  EXPECT_EQ(format(max), "99900");
  TqBCDII min = make(4, 1, {0, 0, 0});
  TqBCDIISetMin(&min);
  EXPECT_EQ(bytes(min, 3), (std::vector<uint8_t>{0x80 | 9, 99, 90}));
  EXPECT_EQ(format(min), "-999.9");
}

TEST(BcdLayout, Check) {
  struct Case {
    int p, s;
    std::vector<uint8_t> digits;
    uint32_t flags;
  } cases[] = {
      {5, 2, {1, 23, 45}, 0},       {5, 2, {129, 23, 45}, 4}, {5, 2, {0, 0, 0}, 2},
      {5, 2, {128, 0, 0}, 32},      // negative zero
      {5, 2, {101, 0, 0}, 160},     // the NaN byte
      {5, 2, {100, 0, 0}, 32},      // NaN to the operations, but not the NaN byte
      {5, 2, {10, 0, 0}, 32},       // an odd integer width leaves one digit in the first byte
      {4, 2, {10, 0}, 0},           // an even one does not
      {5, 2, {1, 100, 0}, 32},      {4, 1, {1, 23, 41}, 32},  // odd scale: last units digit 0
      {0, 0, {0}, 32},              {64, 0, {0}, 32},         {5, 63, {0}, 32},
      {5, -63, {0}, 32},
  };
  // Flags seen here: 0 for a positive value, 4 negative, 2 zero, 32 for any invalid image or type,
  // and 160 (128 + 32) for the byte 101. A first byte of 100 counts only as 32.
  for (const Case& c : cases) {
    TqBCDII v = make(c.p, c.s, c.digits);
    EXPECT_EQ(TqBCDIICheck(&v), c.flags) << c.p << "." << c.s << " first " << int(c.digits[0]);
  }
  // Precision 1..63 with scale up to ±62 is accepted; precision 0 or 64 is not.
  EXPECT_EQ(TqBCDIICheckTypeTL(TQBCDII_TYPE(63, 62)), 1);
  EXPECT_EQ(TqBCDIICheckTypeTL(TQBCDII_TYPE(63, -62)), 1);
  EXPECT_EQ(TqBCDIICheckTypeTL(TQBCDII_TYPE(1, 0)), 1);
  EXPECT_EQ(TqBCDIICheckTypeTL(TQBCDII_TYPE(0, 0)), 0);
  EXPECT_EQ(TqBCDIICheckTypeTL(TQBCDII_TYPE(64, 0)), 0);
}

TEST(BcdLayout, SettersAndInspectors) {
  TqBCDII v;
  // Init leaves the value as NaN, with first byte 101.
  TqBCDIIInit(&v, TQBCDII_TYPE(5, 2));
  EXPECT_EQ(TqBCDIIGetType(&v), 0x0502);
  EXPECT_EQ(v.digits[0], 101);
  EXPECT_EQ(TqBCDIIIsNAN(&v), 1);
  // The byte 100 with the sign bit set also counts as NaN here.
  uint8_t nan2[1] = {0x80 | 100};
  EXPECT_EQ(TqBCDIIIsNANTL(nan2), 1);

  // SetZero clears all three bytes and drops the NaN.
  TqBCDIISetZero(&v);
  EXPECT_EQ(bytes(v, 3), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(TqBCDIISign(&v), 0);
  EXPECT_EQ(TqBCDIIIsNAN(&v), 0);
  TqBCDIISetNAN(&v);
  EXPECT_EQ(v.digits[0], 101);

  TqBCDII n = parse(5, 2, "-123.45");
  EXPECT_EQ(TqBCDIISign(&n), -1);
  EXPECT_EQ(TqBCDIISign(&(v = parse(5, 2, "0.01"))), 1);

  // Digits by position: 0 units, 1 tens, -1 the first decimal; 0 outside the type.
  TqBCDII d = parse(5, 2, "-123.45");
  // For -123.45 the hundreds digit 1 sits at position 2 and the hundredths digit 5 at -2.
  // Positions 3 and -3 fall outside (5, 2) and read 0, and the sign never shows.
  int expected[] = {0, 1, 2, 3, 4, 5, 0};  // positions 3 .. -3
  for (int pos = 3; pos >= -3; --pos) EXPECT_EQ(TqBCDIIGetDigit(&d, pos), expected[3 - pos]) << pos;
}

TEST(BcdLayout, ValueType) {
  struct Case {
    int p, s;
    const char* text;
    int exP, exS, p2, s2;
  } cases[] = {
      {6, 0, "1200", 2, -2, 4, 0},   {5, 4, "0.001", 1, 3, 3, 3},  {5, 2, "123.45", 5, 2, 5, 2},
      {5, 2, "-120", 2, -1, 3, 0},   {6, 3, "0.5", 1, 1, 1, 1},    {4, 1, "10.1", 3, 1, 3, 1},
  };
  // Ex gives the narrowest exact type, so 1200 becomes 12 hundreds, (2, -2). The plain form keeps
  // the scale at least 0 and the precision at least the scale, so 1200 is (4, 0) and 0.001 is (3,
  // 3).
  for (const Case& c : cases) {
    TqBCDII v = parse(c.p, c.s, c.text);
    EXPECT_EQ(TqBCDIIGetValueTypeEx(&v), TQBCDII_TYPE(c.exP, c.exS)) << c.text;
    EXPECT_EQ(TqBCDIIGetValueType(&v), TQBCDII_TYPE(c.p2, c.s2)) << c.text;
  }
  // Zero has Ex type 0. Zero and NaN both get TQBCDII_TYPE(1, 0), which is 256.
  TqBCDII zero = parse(5, 2, "0");
  EXPECT_EQ(TqBCDIIGetValueTypeEx(&zero), 0);
  EXPECT_EQ(TqBCDIIGetValueType(&zero), 256);
  TqBCDII nan;
  TqBCDIIInit(&nan, TQBCDII_TYPE(5, 2));
  EXPECT_EQ(TqBCDIIGetValueType(&nan), 256);
}

TEST(BcdText, Parse) {
  struct Case {
    const char* text;
    uint32_t flags;
    const char* value;  // formatted result, "nan" for NaN
    int consumed;
  } cases[] = {
      {"123.456", 64, "123.46", 7},   {"123,456", 64, "123.46", 7}, {" -0.0", 2, "0.00", 5},
      {"abc", 48, "nan", 0},          {"1234", 17, "nan", 4},       {"12e3", 0, "12.00", 2},
      {"\t\r\n 007.5x", 0, "7.50", 9}, {"+.5", 0, "0.50", 3},       {"12.", 0, "12.00", 3},
      {"-", 48, "nan", 1},            {".", 48, "nan", 1},          {"0", 2, "0.00", 1},
      {"-0.004", 66, "0.00", 6},      {"-0.005", 68, "-0.01", 6},   {"999.995", 17, "nan", 7},
      {"0.00000000000000000000000000000000000000000000000001", 66, "0.00", 52},
  };
  // Every case uses (5, 2) and mode 0. Flags are 64 for a rounded result, 2 zero, 4 negative, 48
  // for text with no number and 17 for overflow. A comma reads as the point, and 12e3 stops before
  // the e. -0.004 becomes an unsigned zero while -0.005 rounds away to -0.01. 999.995 rounds past
  // three integer digits.
  for (const Case& c : cases) {
    TqBCDII v;
    TqBCDIIInit(&v, TQBCDII_TYPE(5, 2));
    const char* end = nullptr;
    EXPECT_EQ(TqBCDIIGetFromStrEx(&v, c.text, 0, &end), c.flags) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
    if (std::string(c.value) == "nan")
      EXPECT_EQ(TqBCDIIIsNAN(&v), 1) << c.text;
    else
      EXPECT_EQ(format(v), c.value) << c.text;
  }
  // A decimal tail far beyond the kept digits still decides directed rounding.
  TqBCDII v;
  TqBCDIIInit(&v, TQBCDII_TYPE(5, 2));
  // Mode 3 lifts 1.0000...1 to 1.01 because a non-zero digit far past the kept ones is still seen.
  EXPECT_EQ(TqBCDIIGetFromStrEx(&v, "1.0000000000000000000000000000000000000000001", 3, nullptr), 64u);
  EXPECT_EQ(format(v), "1.01");
  // A type without integer digits takes a number below its first digit position.
  TqBCDIIInit(&v, TQBCDII_TYPE(5, 6));
  EXPECT_EQ(TqBCDIIGetFromStr(&v, "0.095"), 0u);
  EXPECT_EQ(format(v), "0.095000");
}

TEST(BcdText, FormatFlags) {
  // Decimals of -1 keep the type's scale; other counts round or pad. 0x40 or 0x80 adds a point
  // after zero decimals. 3 signs every value, 1 signs all but zero, and 0x20 puts a blank where a
  // sign would go.
  TqBCDII v = parse(5, 2, "123.40");
  EXPECT_EQ(format(v, -1, 0), "123.40");
  EXPECT_EQ(format(v, 0, 0), "123");
  EXPECT_EQ(format(v, 1, 0), "123.4");
  EXPECT_EQ(format(v, 4, 0), "123.4000");
  EXPECT_EQ(format(v, 0, 0x40), "123.");
  EXPECT_EQ(format(v, 0, 0x80), "123.");
  EXPECT_EQ(format(v, -1, 3), "+123.40");
  EXPECT_EQ(format(v, -1, 1), "+123.40");
  EXPECT_EQ(format(v, -1, 0x20), " 123.40");

  TqBCDII zero = parse(5, 2, "0");
  EXPECT_EQ(format(zero, -1, 3), "+0.00");
  EXPECT_EQ(format(zero, -1, 1), "0.00");

  // -1.5 has one integer digit, two short of the type's three.
  TqBCDII m = parse(5, 2, "-1.5");
  EXPECT_EQ(format(m, -1, 0x10), "  -1.50");  // integer part right-aligned in 3 positions
  EXPECT_EQ(format(m, -1, 0x08), "-001.50");  // or zero-filled after the sign
  EXPECT_EQ(format(m, -1, 0x20), "-1.50");

  TqBCDII small = parse(5, 2, "0.25");
  // 0x04 drops the 0 before the point when decimals follow. 0x0C does the same and fills nothing.
  // 0x14 drops it and pads all three integer places with blanks.
  EXPECT_EQ(format(small, -1, 0x04), ".25");
  EXPECT_EQ(format(small, -1, 0x0C), ".25");
  EXPECT_EQ(format(small, 0, 0x04), "0");  // no decimals follow: the 0 stays
  EXPECT_EQ(format(small, -1, 0x14), "   .25");

  // A negative-scale type printed in its own form takes a point only for 0x40 without 0x80. One
  // decimal rescales it and it prints normally.
  TqBCDII neg = parse(3, -2, "12300");
  EXPECT_EQ(format(neg), "12300");
  EXPECT_EQ(format(neg, 0, 0x40), "12300.");
  EXPECT_EQ(format(neg, 0, 0xC0), "12300");
  EXPECT_EQ(format(neg, 1, 0), "12300.0");

  // (2, 3) has no integer digit, so a 0 goes before the point and one 0 between the point and 12.
  TqBCDII noInt = parse(2, 3, "-0.012");
  EXPECT_EQ(format(noInt), "-0.012");

  TqBCDII nan;
  TqBCDIIInit(&nan, TQBCDII_TYPE(5, 2));
  char out[16] = "junk";
  // A NaN is not printed; it gives an error and an empty string.
  EXPECT_EQ(TqBCDIIFormat(out, &nan, -1, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_STREQ(out, "");
  TqBCDII nines = parse(3, 2, "9.99");
  // At one decimal the type becomes precision 3 + 1 - 2 = 2, which the rounded 10.0 exceeds; the
  // string is emptied.
  EXPECT_EQ(TqBCDIIFormat(out, &nines, 1, 0), TQERR_COMMON_OVERFLOW);  // 10.0 needs 2 digits
  EXPECT_STREQ(out, "");
  // Rounding mode of the TL form.
  EXPECT_EQ(TqBCDIIFormatTL(out, v.digits, v.type, 0, 0, 3), 0u);
  EXPECT_STREQ(out, "124");

  uint16_t wide[16];
  // The UTF-16 form writes the same characters as 16-bit units.
  EXPECT_EQ(TqBCDIIWFormat(wide, &m, -1, 0x08), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), u"-001.50");
}

TEST(BcdDouble, FromDouble) {
  TqBCDII v = make(5, 2, {});
  // 0.125 is exact in binary and goes up to 0.13.
  EXPECT_EQ(TqBCDIIGetFromDouble(&v, 0.125), 0u);
  EXPECT_EQ(bytes(v, 3), (std::vector<uint8_t>{0, 0, 13}));
  v = make(10, 0, {});
  // 10^30 does not fit ten integer digits, so the result is 17 and a NaN.
  EXPECT_EQ(TqBCDIIGetFromDouble(&v, 1e30), 17u);
  EXPECT_EQ(TqBCDIIIsNAN(&v), 1);
  v = make(3, 1, {});
  EXPECT_EQ(TqBCDIIGetFromDouble(&v, -2.5), 4u);
  EXPECT_EQ(bytes(v, 2), (std::vector<uint8_t>{0x80 | 2, 50}));
  // Only flag 2 comes back here, without 64.
  EXPECT_EQ(TqBCDIIGetFromDouble(&v, -0.04), 2u);  // below half a unit: zero, no sign
  EXPECT_EQ(bytes(v, 2), (std::vector<uint8_t>{0, 0}));
  v = make(40, 0, {});
  EXPECT_EQ(TqBCDIIGetFromDouble(&v, 1e39), 0u);  // beyond 128 bits: exact digits of the double
  EXPECT_EQ(format(v), "999999999999999939709166371603178586112");
  // Scale -3 rounds 123456789 to thousands, stored as 123457.
  v = make(6, -3, {});
  EXPECT_EQ(TqBCDIIGetFromDouble(&v, 123456789.0), 0u);
  EXPECT_EQ(format(v), "123457000");
  // The infinity from 1e300 squared overflows as well.
  EXPECT_EQ(TqBCDIIGetFromDouble(&v, 1e300 * 1e300), 17u);
}

TEST(BcdDouble, ToDoubleAndTypeFor) {
  double d = 7.0;
  TqBCDII v = parse(5, 2, "-123.45");
  EXPECT_EQ(TqBCDII2Double(&d, &v), 4u);
  EXPECT_EQ(d, -123.45);
  v = parse(3, -2, "12300");
  EXPECT_EQ(TqBCDII2Double(&d, &v), 0u);
  EXPECT_EQ(d, 12300.0);
  v = parse(4, 1, "0");
  EXPECT_EQ(TqBCDII2Double(&d, &v), 2u);
  EXPECT_EQ(d, 0.0);
  // A NaN returns 176 (128 + 32 + 16) and leaves the output at 7.0.
  TqBCDIIInit(&v, TQBCDII_TYPE(4, 1));
  d = 7.0;
  EXPECT_EQ(TqBCDII2Double(&d, &v), 176u);
  EXPECT_EQ(d, 7.0);

  struct Case {
    double x;
    int p, s;
  } cases[] = {{1.0, 17, 16}, {1000.0, 17, 13}, {0.5, 16, 16}, {1e20, 17, -4}, {0.0, 1, 62}};
  // A double's type keeps 17 significant digits: 1000 has 4 integer digits, leaving scale 13, and
  // 1e20 has 21, giving scale -4. 0.5 gets (16, 16) and zero gets (1, 62).
  for (const Case& c : cases) EXPECT_EQ(TqBCDIITypeForDouble(c.x), TQBCDII_TYPE(c.p, c.s)) << c.x;
}

TEST(BcdInteger, ToInteger) {
  int64_t out = 0;
  uint8_t half[2] = {2, 50};  // 2.5 in precision 3 scale 1
  // The fourth argument is the power of ten applied before the value becomes an integer. Mode 0
  // takes 2.5 to 3 and -2.5 to -3, while mode 4 takes -2.5 to -2.
  EXPECT_EQ(TqBCDII2Int64TL(&out, half, TQBCDII_TYPE(3, 1), 0, 0), 64u);
  EXPECT_EQ(out, 3);
  uint8_t minusHalf[2] = {0x80 | 2, 50};
  EXPECT_EQ(TqBCDII2Int64TL(&out, minusHalf, TQBCDII_TYPE(3, 1), 0, 0), 68u);
  EXPECT_EQ(out, -3);
  EXPECT_EQ(TqBCDII2Int64TL(&out, minusHalf, TQBCDII_TYPE(3, 1), 0, 4), 68u);
  EXPECT_EQ(out, -2);
  EXPECT_EQ(TqBCDII2Int64TL(&out, half, TQBCDII_TYPE(3, 1), 2, 0), 0u);  // scale 2: 250
  EXPECT_EQ(out, 250);

  uint64_t u = 5;
  TqBCDII v = parse(3, 1, "-0.4");
  // -0.4 rounds to an unsigned 0 with 66, while -1 cannot be unsigned and overflows.
  EXPECT_EQ(TqBCDII2UInt64(&u, &v, 0), 66u);
  EXPECT_EQ(u, 0u);
  v = parse(3, 1, "-1");
  EXPECT_EQ(TqBCDII2UInt64(&u, &v, 0), 17u);

  // Each limit is tried from both sides: UINT64_MAX fits and one more overflows, INT64_MIN fits
  // and 2^63 overflows.
  TqBCDII big = parse(25, 0, "18446744073709551615");
  EXPECT_EQ(TqBCDII2UInt64(&u, &big, 0), 0u);
  EXPECT_EQ(u, UINT64_MAX);
  big = parse(25, 0, "18446744073709551616");
  EXPECT_EQ(TqBCDII2UInt64(&u, &big, 0), 17u);
  big = parse(25, 0, "-9223372036854775808");
  EXPECT_EQ(TqBCDII2Int64(&out, &big, 0), 4u);
  EXPECT_EQ(out, INT64_MIN);
  big = parse(25, 0, "9223372036854775808");
  EXPECT_EQ(TqBCDII2Int64(&out, &big, 0), 17u);
  // Sixty digits: 123456789012345678901234567890.5 times 10^-20 is 1234567890.12..., which rounds
  // to 1234567890 with 64.
  big = parse(60, 30, "123456789012345678901234567890.5");  // the wide path
  EXPECT_EQ(TqBCDII2Int64(&out, &big, -20), 64u);
  EXPECT_EQ(out, 1234567890);
  // A NaN input gives 176 and leaves the output at 9.
  TqBCDIIInit(&v, TQBCDII_TYPE(3, 1));
  out = 9;
  EXPECT_EQ(TqBCDII2Int64(&out, &v, 0), 176u);
  EXPECT_EQ(out, 9);
}

TEST(BcdInteger, FromInteger) {
  TqBCDII v = make(5, 1, {});
  // 12345 at scale 2 is 123.45; in scale 1 the 5 is cut, and flag 64 marks it.
  EXPECT_EQ(TqBCDIIGetFromUInt64(&v, 12345, 2), 64u);  // 123.45 truncated
  EXPECT_EQ(bytes(v, 3), (std::vector<uint8_t>{1, 23, 40}));
  // Zero gives 2, while 123456 needs six integer digits against the type's four and overflows.
  EXPECT_EQ(TqBCDIIGetFromUInt64(&v, 0, 0), 2u);
  EXPECT_EQ(TqBCDIIGetFromUInt64(&v, 123456, 0), 17u);
  EXPECT_EQ(TqBCDIIGetFromInt64(&v, -12345, 3), 68u);
  EXPECT_EQ(format(v), "-12.3");
  EXPECT_EQ(TqBCDIIGetFromInt64(&v, -123456, 0), 21u);  // the NaN keeps the sign
  // 21 is the overflow 17 plus the negative 4, and the first byte is the NaN byte 101 with the
  // sign bit.
  EXPECT_EQ(v.digits[0], 0x80 | 101);
  EXPECT_EQ(TqBCDIIGetFromInt64(&v, -5, 2), 66u);  // -0.05 truncates to zero, no sign
  EXPECT_EQ(bytes(v, 3), (std::vector<uint8_t>{0, 0, 0}));

  TqBCDII w = make(19, 0, {});
  EXPECT_EQ(TqBCDIIGetFromInt64(&w, INT64_MIN, 0), 4u);
  EXPECT_EQ(format(w), "-9223372036854775808");
  TqBCDII x = make(21, -2, {});
  // (21, -2) holds 23 integer digits stored as hundreds. UINT64_MAX times 1000 has 23 digits
  // ending in 00, so it fits exactly.
  EXPECT_EQ(TqBCDIIGetFromUInt64(&x, UINT64_MAX, -3), 0u);  // 18446744073709551615000
  EXPECT_EQ(format(x), "18446744073709551615000");
  // A scale of minus a billion overflows, while plus a billion leaves a cut-off zero, 66.
  EXPECT_EQ(TqBCDIIGetFromUInt64(&x, 1, -1000000000), 17u);
  EXPECT_EQ(TqBCDIIGetFromUInt64(&x, 1, 1000000000), 66u);
}

TEST(BcdPacked, Signed) {
  // Four digits, no decimals, signed. In every case here the image reads as the value plus 8000 in
  // packed digits, with the top nibble reaching 15 for 7999. So 1 gives 8001, -1 gives 7999, and
  // -7999 gives 0001.
  const uint32_t desc = TQBCDII_BCD_DESCRIPTOR(4, 0, 1);
  struct Case {
    const char* value;
    uint8_t b0, b1;
  } cases[] = {{"1", 0x80, 0x01}, {"-1", 0x79, 0x99}, {"7999", 0xF9, 0x99},
               {"0", 0x80, 0x00}, {"-7999", 0x00, 0x01}};
  for (const Case& c : cases) {
    TqBCDII v = parse(6, 0, c.value);
    uint8_t out[2] = {0xEE, 0xEE};
    ASSERT_EQ(TqBCDII2BCD(out, desc, &v), 0u) << c.value;
    EXPECT_EQ(out[0], c.b0) << c.value;
    EXPECT_EQ(out[1], c.b1) << c.value;
    // Reading the image back restores the text exactly.
    TqBCDII back = make(6, 0, {});
    EXPECT_EQ(TqBCDIIGetFromBCD(&back, out, desc), 0u) << c.value;
    EXPECT_EQ(format(back), c.value);
  }
  TqBCDII v = parse(6, 0, "8000");
  uint8_t out[2];
  EXPECT_EQ(TqBCDII2BCD(out, desc, &v), TQERR_COMMON_OVERFLOW);
  v = parse(6, 0, "-8000");
  EXPECT_EQ(TqBCDII2BCD(out, desc, &v), TQERR_COMMON_OVERFLOW);
}

TEST(BcdPacked, UnsignedScaleAndErrors) {
  // 123.45 packs as 1 2 | 3 4 | 5 0, from the top nibble down.
  const uint32_t desc = TQBCDII_BCD_DESCRIPTOR(5, 2, 0);  // 3 bytes, last low nibble unused
  TqBCDII v = parse(5, 2, "123.45");
  uint8_t out[3];
  ASSERT_EQ(TqBCDII2BCDTL(out, desc, v.digits, v.type), 0u);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0x50);
  TqBCDII back = make(4, 2, {});
  // (4, 2) has only two integer digits for 123.
  EXPECT_EQ(TqBCDIIGetFromBCDTL(back.digits, back.type, out, desc), TQERR_COMMON_OVERFLOW);
  back = make(7, 3, {});
  EXPECT_EQ(TqBCDIIGetFromBCD(&back, out, desc), 0u);
  EXPECT_EQ(format(back), "123.450");

  // The unsigned form refuses a negative value, a third significant decimal and a fourth integer
  // digit.
  TqBCDII negative = parse(5, 2, "-1");
  EXPECT_EQ(TqBCDII2BCD(out, desc, &negative), TQERR_COMMON_OVERFLOW);
  TqBCDII decimals = parse(5, 3, "1.234");
  EXPECT_EQ(TqBCDII2BCD(out, desc, &decimals), TQERR_COMMON_OVERFLOW);  // never rounded
  TqBCDII large = parse(6, 2, "1234.5");
  EXPECT_EQ(TqBCDII2BCD(out, desc, &large), TQERR_COMMON_OVERFLOW);
  decimals = parse(5, 3, "1.230");  // trailing zeros are no significant decimals
  EXPECT_EQ(TqBCDII2BCD(out, desc, &decimals), 0u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[2], 0x30);

  // A nibble above 9 is rejected.
  uint8_t bad[3] = {0x1A, 0x00, 0x00};
  EXPECT_EQ(TqBCDIIGetFromBCD(&back, bad, desc), TQERR_COMMON_WRONG_ARGUMENTS);
  uint8_t fifteen[2] = {0x15, 0x00};  // 3 digits, 2 decimals: 1.50, whose 0 is not significant
  TqBCDII small = make(2, 1, {});
  EXPECT_EQ(TqBCDIIGetFromBCD(&small, fifteen, TQBCDII_BCD_DESCRIPTOR(3, 2, 0)), 0u);
  EXPECT_EQ(format(small), "1.5");
  // Packed bytes of the signed form sort like the numbers.
  const uint32_t sdesc = TQBCDII_BCD_DESCRIPTOR(6, 2, 1);
  const char* ordered[] = {"-999.99", "-12.5", "-0.01", "0", "0.01", "12.5", "7999.99"};
  std::vector<std::vector<uint8_t>> images;
  for (const char* text : ordered) {
    TqBCDII x = parse(8, 2, text);
    uint8_t img[3];
    ASSERT_EQ(TqBCDII2BCD(img, sdesc, &x), 0u) << text;
    images.emplace_back(img, img + 3);
  }
  // The vectors compare byte by byte, so each image must be strictly greater than the one before
  // it.
  for (size_t j = 1; j < images.size(); ++j) EXPECT_LT(images[j - 1], images[j]) << ordered[j];
}

TEST(BcdExternal, SqlNumeric) {
  TqSqlNumeric n;
  std::memset(&n, 0xEE, sizeof n);
  TqBCDII v = parse(5, 2, "-123.45");
  // Flag 4 marks the negative value. Precision and scale come from the type, and sign 0 means
  // negative.
  EXPECT_EQ(TqBCDII2SqlNumericStruct(&n, &v), 4u);
  EXPECT_EQ(n.precision, 5);
  EXPECT_EQ(n.scale, 2);
  EXPECT_EQ(n.sign, 0);
  EXPECT_EQ(n.val[0], 0x39);  // 12345 = 0x3039, little endian
  EXPECT_EQ(n.val[1], 0x30);
  for (int j = 2; j < 16; ++j) EXPECT_EQ(n.val[j], 0);

  // The stored integer 12345 is placed at the destination's scale: -123.45 at scale 2 and -12.345
  // at scale 3. (4, 2), with its two integer digits, overflows.
  TqBCDII back = make(7, 2, {});
  EXPECT_EQ(TqBCDIIGetFromSqlNumericStruct(&back, &n), 4u);  // val read at the destination's scale
  EXPECT_EQ(format(back), "-123.45");
  TqBCDII other = make(7, 3, {});
  EXPECT_EQ(TqBCDIIGetFromSqlNumericStruct(&other, &n), 4u);
  EXPECT_EQ(format(other), "-12.345");
  TqBCDII tooSmall = make(4, 2, {});
  EXPECT_EQ(TqBCDIIGetFromSqlNumericStruct(&tooSmall, &n), 17u);
  EXPECT_EQ(TqBCDIIIsNAN(&tooSmall), 1);

  // Zero sets sign 1, and an all-zero structure with sign 0 still reads as plain zero.
  v = parse(5, 1, "0");
  EXPECT_EQ(TqBCDII2SqlNumericStruct(&n, &v), 2u);
  EXPECT_EQ(n.sign, 1);
  std::memset(&n, 0, sizeof n);
  EXPECT_EQ(TqBCDIIGetFromSqlNumericStruct(&back, &n), 2u);  // sign 0 and zero: zero
  EXPECT_EQ(format(back), "0.00");

  // 10^40 needs 133 bits.
  TqBCDII big = parse(50, 0, "10000000000000000000000000000000000000000");
  // On overflow the structure keeps its 0xEE fill in precision.
  std::memset(&n, 0xEE, sizeof n);
  EXPECT_EQ(TqBCDII2SqlNumericStruct(&n, &big), 17u);
  EXPECT_EQ(n.precision, 0xEE);
  // A NaN source returns 176.
  TqBCDIIInit(&v, TQBCDII_TYPE(5, 2));
  EXPECT_EQ(TqBCDII2SqlNumericStruct(&n, &v), 176u);
}

TEST(BcdExternal, OleDecimal) {
  TqOleDecimal d;
  std::memset(&d, 0xEE, sizeof d);
  // reserved gets a marker so any write to it would show.
  d.reserved = 0xABCD;
  TqBCDII v = parse(5, 2, "-123.45");
  EXPECT_EQ(TqBCDII2DECIMAL(&d, &v), 4u);
  EXPECT_EQ(d.reserved, 0xABCD);
  EXPECT_EQ(d.scale, 2);
  // Sign 0x80 marks a negative value, and the magnitude is split into a 64-bit low word and a
  // 32-bit high word.
  EXPECT_EQ(d.sign, 0x80);
  EXPECT_EQ(d.hi32, 0u);
  EXPECT_EQ(d.lo64, 12345u);

  TqBCDII back = make(6, 2, {});
  EXPECT_EQ(TqBCDIIGetFromDECIMAL(&back, &d), 4u);
  EXPECT_EQ(format(back), "-123.45");
  d.sign = 0x01;  // only exactly 0x80 is negative
  EXPECT_EQ(TqBCDIIGetFromDECIMAL(&back, &d), 0u);
  EXPECT_EQ(format(back), "123.45");

  // 2^96 + 5: the low 96 bits are written, sign and scale are not.
  TqBCDII big = parse(40, 0, "79228162514264337593543950341");
  // On overflow the magnitude is cut to its low 96 bits: 2^96 + 5 leaves 5 low and 0 high, while
  // sign keeps its fill.
  std::memset(&d, 0xEE, sizeof d);
  EXPECT_EQ(TqBCDII2DECIMAL(&d, &big), 17u);
  EXPECT_EQ(d.lo64, 5u);
  EXPECT_EQ(d.hi32, 0u);
  EXPECT_EQ(d.sign, 0xEE);
  // 2^96 - 1 fits.
  big = parse(40, 0, "79228162514264337593543950335");
  EXPECT_EQ(TqBCDII2DECIMAL(&d, &big), 0u);
  EXPECT_EQ(d.lo64, UINT64_MAX);
  EXPECT_EQ(d.hi32, 0xFFFFFFFFu);
  // 2^96 - 1 has 29 digits, one more than precision 28 holds.
  TqBCDII into = make(28, 0, {});
  EXPECT_EQ(TqBCDIIGetFromDECIMAL(&into, &d), 17u);  // 29 digits
  into = make(29, 0, {});
  EXPECT_EQ(TqBCDIIGetFromDECIMAL(&into, &d), 0u);
  EXPECT_EQ(format(into), "79228162514264337593543950335");
}

}  // namespace
