// Reading stored C values in the requested types, and writing the caller's values, by the
// rules of the conversion table; expected values from the ODBC structures' definitions.
#include "value_conversion.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tq {
namespace db {
namespace {

// SQL_NUMERIC_STRUCT of -5.00 as NUMERIC(18,2): 500 little-endian, sign 0 (negative).
SQL_NUMERIC_STRUCT minusFive() {
  SQL_NUMERIC_STRUCT n{};
  n.precision = 18;
  n.scale = 2;
  n.sign = 0;
  n.val[0] = 500 & 0xFF;
  n.val[1] = 500 >> 8;
  return n;
}

TEST(ValueConversionTest, ReadsInTheRequestedType) {
  SQL_NUMERIC_STRUCT numeric = minusFive();
  const CValueType d{'d', 18, 2, sizeof numeric};
  int64_t i8 = 0;
  size_t length = 8;
  int isNull = -1;
  ASSERT_EQ(ReadCValue(d, reinterpret_cast<uint8_t*>(&numeric), 19, &i8, &length, &isNull, "i", 8, 0), 0u);
  EXPECT_EQ(i8, -5);
  EXPECT_EQ(isNull, 0);
  char text[32];
  length = sizeof text;
  ASSERT_EQ(ReadCValue(d, reinterpret_cast<uint8_t*>(&numeric), 19, text, &length, nullptr, "c", 0, 0), 0u);
  EXPECT_STREQ(text, "-5.00");
  EXPECT_EQ(length, 21u) << "N + 3 of the field";

  double value = 2.5;
  const CValueType f{'f', 8, 0, 8};
  float small = 0;
  length = sizeof small;
  EXPECT_EQ(ReadCValue(f, reinterpret_cast<uint8_t*>(&value), 8, &small, &length, nullptr, "f", 8, 0), 7u);
  EXPECT_EQ(length, 8u);
  length = 0;
  EXPECT_EQ(ReadCValue(f, reinterpret_cast<uint8_t*>(&value), 8, nullptr, &length, nullptr, nullptr, 0, 0), 15u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(ReadCValue(f, reinterpret_cast<uint8_t*>(&value), 8, &value, &length, nullptr, "t", 0, 0), 0x800Au);

  // The NULL timestamp reads as the NULL time with null 1.
  SQL_TIMESTAMP_STRUCT ts{};
  const CValueType t{'t', 0, 0, sizeof ts};
  TqTIME time{2024, 1, 1, 0, 0, 0, 0, 0};
  length = 10;
  ASSERT_EQ(ReadCValue(t, reinterpret_cast<uint8_t*>(&ts), SQL_NULL_DATA, &time, &length, &isNull, nullptr, 0, 0), 0u);
  EXPECT_EQ(isNull, 1);
  EXPECT_EQ(time.year, 0);
  EXPECT_EQ(length, 0u);

  // A wide text read as narrow text is UTF-8.
  uint16_t wide[4] = {0x00E9, 0x20AC, 'a', 0};
  const CValueType w{'w', 3, 0, 8};
  length = sizeof text;
  ASSERT_EQ(ReadCValue(w, reinterpret_cast<uint8_t*>(wide), 6, text, &length, nullptr, "c", 10, 0), 0u);
  EXPECT_STREQ(text, "\xC3\xA9\xE2\x82\xAC" "a");
}

TEST(ValueConversionTest, WritesTheCallersForm) {
  struct Case {
    CValueType type;
    const char* value;
    size_t length;
    TqErr rc;
    SQLLEN indicator;
  } cases[] = {
      {{'c', 20, 0, 21}, "abc", 21, 0, 3},
      {{'c', 20, 0, 21}, "abc", 22, 8, 0},
      {{'c', 3, 0, 4}, "abcd", 4, 2, 0},  // no NUL inside the given length
      {{'a', 1, 0, 1}, "x", 1, 0, 1},
      {{'b', 4, 0, 4}, "\1\2", 2, 0, 2},
      {{'i', 4, 0, 4}, "\1\0", 2, 2, 0},
      {{'z', 8, 0, 8}, "\3\0\0\0xyz", 7, 0, 3},
      {{'z', 8, 0, 8}, "\11\0\0\0xyz", 13, 8, 0},
      {{'q', 1, 0, 1}, "x", 1, 0x800A, 0},
  };
  for (const Case& c : cases) {
    uint8_t place[32] = {};
    SQLLEN indicator = -7;
    EXPECT_EQ(WriteCValue(c.type, place, c.value, c.length, &indicator), c.rc)
        << c.type.letter << " " << c.length;
    EXPECT_EQ(indicator, c.rc == 0 ? c.indicator : -7) << c.type.letter << " " << c.length;
  }
  TqTIME null{};
  uint8_t place[16];
  SQLLEN indicator = 0;
  ASSERT_EQ(WriteCValue({'t', 0, 0, 16}, place, &null, 10, &indicator), 0u);
  EXPECT_EQ(indicator, SQL_NULL_DATA);
}

}  // namespace
}  // namespace db
}  // namespace tq
