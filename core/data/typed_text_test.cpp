/*
 * Tests the round trip between C-form values and their text. TqTypeToStr and TqStrToTqType are
 * checked for every type letter, along with the size helpers of typed_text.h. The helpers toStr
 * and strTo wrap the size protocol in buffers prefilled with a marker byte, so each test only
 * compares codes, texts, sizes and bytes. Most tests walk a table of cases and tag each one with
 * SCOPED_TRACE, so a failing row names its type and text.
 */
#include "core/data/typed_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// TqTypeToStr into a buffer of room bytes; the text ("" on failure), the code and the size.
struct ToStrResult {
  TqErr err;
  std::string text;
  size_t size;
};

// Calls TqTypeToStr with room bytes of space. The buffer gets one extra byte beyond room, and the
// returned size is whatever the call stored back.
ToStrResult toStr(const char* type, uint32_t n, uint32_t s, const void* value, size_t valueSize,
                  size_t room = 256, int flags = 0) {
  std::vector<char> buffer(room + 1, '#');
  size_t size = room;
  TqErr err = TqTypeToStr(buffer.data(), &size, type, n, s, value, valueSize, flags);
  // A text is only read on TQERR_OK, so a failure yields "". The size is kept in both cases, which
  // on TQERR_COMMON_BUFFER_TOO_SMALL is the needed size.
  return {err, err == TQERR_OK ? std::string(buffer.data()) : std::string(), size};
}

// Builds a decimal of precision p and scale s from text, on zeroed memory. The flags from
// TqBCDIIGetFromStr are ignored, so a bad text leaves the NaN byte written by TqBCDIIInit.
TqBCDII decimal(const char* text, uint32_t p, uint32_t s) {
  TqBCDII d;
  std::memset(&d, 0, sizeof d);
  TqBCDIIInit(&d, TQBCDII_TYPE(p, s));
  TqBCDIIGetFromStr(&d, text);
  return d;
}

TEST(TypedText, ToStrIntegersAtTheirLimits) {
  struct Case {
    const char* type;
    uint32_t n;
    std::vector<uint8_t> bytes;  // little endian
    const char* text;
    size_t width;
  };
  const Case cases[] = {
      {"i", 1, {0x80}, "-128", 5},
      {"u", 1, {0xFF}, "255", 4},
      {"i", 2, {0x00, 0x80}, "-32768", 7},
      {"u", 2, {0xFF, 0xFF}, "65535", 6},
      {"i", 4, {0x00, 0x00, 0x00, 0x80}, "-2147483648", 12},
      {"u", 4, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295", 11},
      {"i", 8, {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775808", 21},
      {"u", 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615", 21},
      {"i", 4, {0xFB, 0xFF, 0xFF, 0xFF}, "-5", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + std::to_string(c.n) + " " + c.text);
    ToStrResult r = toStr(c.type, c.n, 0, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.err, TQERR_OK);
    EXPECT_EQ(r.text, c.text);
    // After a successful write the size is the real text plus its NUL. The size-only query below
    // gives the fixed width of the type instead, so i4 -5 reports 3 here but 12 there.
    EXPECT_EQ(r.size, std::strlen(c.text) + 1);

    size_t size = 0;
    EXPECT_EQ(TqTypeToStr(nullptr, &size, c.type, c.n, 0, c.bytes.data(), c.bytes.size(), 0),
              TQERR_COMMON_REAL_SIZE_RETURNED);
    EXPECT_EQ(size, c.width);
  }
}

TEST(TypedText, ToStrSizeProtocol) {
  const int32_t minusFive = -5;
  char text[16];
  size_t size = 11;
  // Room 11 is refused even though "-5" needs only 3 bytes. The check uses the i4 width of 12, not
  // the text produced.
  EXPECT_EQ(TqTypeToStr(text, &size, "i", 4, 0, &minusFive, 4, 0), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  size = 12;
  ASSERT_EQ(TqTypeToStr(text, &size, "i", 4, 0, &minusFive, 4, 0), TQERR_OK);
  EXPECT_STREQ(text, "-5");
  EXPECT_EQ(size, 3u);

  // Bad arguments, value sizes and letters.
  EXPECT_EQ(TqTypeToStr(text, nullptr, "i", 4, 0, &minusFive, 4, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTypeToStr(text, &size, nullptr, 4, 0, &minusFive, 4, 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTypeToStr(text, &size, "i", 4, 0, nullptr, 4, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  size = sizeof text;
  // Two value bytes do not fit an i4.
  EXPECT_EQ(TqTypeToStr(text, &size, "i", 4, 0, &minusFive, 2, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  // 3 is not an i/u width.
  EXPECT_EQ(TqTypeToStr(text, &size, "i", 3, 0, &minusFive, 3, 0), TQERR_DB_INVALID_TYPE);
  EXPECT_EQ(TqTypeToStr(text, &size, "x", 4, 0, &minusFive, 4, 0), TQERR_DB_INVALID_TYPE);
  // An 'a' value must be exactly one byte, so 2 bytes are refused.
  EXPECT_EQ(TqTypeToStr(text, &size, "a", 0, 0, "ab", 2, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  size = 1;
  EXPECT_EQ(TqTypeToStr(text, &size, "a", 0, 0, "q", 1, 0), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(toStr("a", 0, 0, "q", 1).text, "q");
}

TEST(TypedText, ToStrBinaryAndBlob) {
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  ToStrResult spaced = toStr("b", 3, 0, bytes, 3);
  EXPECT_EQ(spaced.text, "01 AB FF");
  EXPECT_EQ(spaced.size, 9u);
  ToStrResult compact = toStr("b", 0, 0, bytes, 3, 256, TQTYPETEXT_HEX);
  EXPECT_EQ(compact.text, "01ABFF");
  EXPECT_EQ(compact.size, 7u);
  // b2 holds at most 2 bytes; with N 0 there is no limit.
  EXPECT_EQ(toStr("b", 2, 0, bytes, 3).err, TQERR_COMMON_WRONG_ARGUMENTS);  // longer than N
  // An empty value gives the empty text, whose size is its NUL alone.
  EXPECT_EQ(toStr("b", 0, 0, bytes, 0).size, 1u);
  // "01 AB FF" plus NUL needs 9 bytes, one more than room.
  EXPECT_EQ(toStr("b", 0, 0, bytes, 3, 8).err, TQERR_COMMON_BUFFER_TOO_SMALL);

  // z: a u32 length, then the bytes; the length must stay inside the value.
  const uint8_t blob[] = {3, 0, 0, 0, 0x01, 0xAB, 0xFF, 0x99};
  EXPECT_EQ(toStr("z", 4, 0, blob, sizeof blob).text, "01 AB FF");
  EXPECT_EQ(toStr("z", 4, 0, blob, sizeof blob, 256, TQTYPETEXT_HEX).text, "01ABFF");
  // Six bytes hold the length word and only 2 of the 3 bytes it announces.
  EXPECT_EQ(toStr("z", 4, 0, blob, 6).err, TQERR_COMMON_WRONG_ARGUMENTS);
  const uint8_t lying[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x00};
  EXPECT_EQ(toStr("z", 0, 0, lying, sizeof lying).err, TQERR_COMMON_WRONG_ARGUMENTS);
  // Three bytes cannot even hold the u32 length word.
  EXPECT_EQ(toStr("z", 0, 0, lying, 3).err, TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(TypedText, ToStrStringsTimesDoublesDecimals) {
  EXPECT_EQ(toStr("c", 3, 0, "abc", 4).text, "abc");
  EXPECT_EQ(toStr("c", 3, 0, "abc", 4).size, 4u);
  // The text ends at the first NUL inside the value.
  EXPECT_EQ(toStr("c", 10, 0, "ab\0zz", 5).text, "ab");
  EXPECT_EQ(toStr("c", 3, 0, "abcd", 4).err, TQERR_COMMON_BAD_STRING);  // no NUL in the value
  // A c2 value is at most N + 1 = 3 bytes, so 4 bytes are too long.
  EXPECT_EQ(toStr("c", 2, 0, "abc", 4).err, TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(toStr("c", 3, 0, "abc", 4, 3).err, TQERR_COMMON_BUFFER_TOO_SMALL);

  const TqTIME t = {2024, 3, 5, 7, 8, 9, 0, 12};
  ToStrResult time = toStr("t", 0, 0, &t, 10);
  EXPECT_EQ(time.text, "2024/03/05 07:08:09.012");
  EXPECT_EQ(time.size, 24u);
  // The time width is 24, so 23 bytes of room are too few.
  EXPECT_EQ(toStr("t", 0, 0, &t, 10, 23).err, TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(toStr("t", 0, 0, &t, 9).err, TQERR_COMMON_WRONG_ARGUMENTS);

  // Expected texts: python3 '%.12e' % x.
  const double values[] = {1.5, -0.1, 6.02214076e23};
  const char* texts[] = {"1.500000000000e+00", "-1.000000000000e-01", "6.022140760000e+23"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(toStr("f", 0, 0, &values[i], 8).text, texts[i]);
  size_t size = 5;
  // The 4-byte value is refused, yet the f width 23 is still stored into size.
  EXPECT_EQ(TqTypeToStr(nullptr, &size, "f", 0, 0, values, 4, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(size, 23u);

  TqBCDII d = decimal("123.45", 5, 2);
  EXPECT_EQ(toStr("d", 5, 2, &d, 5).text, "123.45");
  EXPECT_EQ(toStr("s", 5, 2, &d, sizeof d).text, "123.45");
  // The image's type word says 5.2, so a 5.3 type is refused.
  EXPECT_EQ(toStr("d", 5, 3, &d, sizeof d).err, TQERR_COMMON_WRONG_ARGUMENTS);  // type word
  EXPECT_EQ(toStr("d", 5, 2, &d, 4).err, TQERR_COMMON_WRONG_ARGUMENTS);  // not the whole image
  size = 0;
  EXPECT_EQ(TqTypeToStr(nullptr, &size, "d", 5, 2, &d, sizeof d, 0),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  // The width asked for a d is precision + 3, here 5 + 3 = 8.
  EXPECT_EQ(size, 8u);
  // precision + 3 does not hold "-0.12" of d2.2: the text is refused, not overrun.
  TqBCDII small = decimal("-0.12", 2, 2);
  ToStrResult cut = toStr("d", 2, 2, &small, sizeof small, 5);
  EXPECT_EQ(cut.err, TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(cut.size, 6u);
  EXPECT_EQ(toStr("d", 2, 2, &small, sizeof small, 6).text, "-0.12");
  TqBCDII nan;
  TqBCDIIInit(&nan, TQBCDII_TYPE(5, 2));
  TqBCDIISetNAN(&nan);
  // A NaN decimal has no text and is refused.
  EXPECT_EQ(toStr("d", 5, 2, &nan, sizeof nan).err, TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(TypedText, ToStrWideInUtf8) {
  // "héllo" and "日本" (python3: .encode('utf-16-le') / .encode('utf-8')).
  const uint16_t hello[] = {0x68, 0xE9, 0x6C, 0x6C, 0x6F, 0, 0x41};
  // sizeof hello - 2 is 12 bytes: six units up to and including the 0. The trailing 'A' lies
  // outside the value.
  EXPECT_EQ(toStr("w", 6, 0, hello, sizeof hello - 2).text, "h\xC3\xA9llo");
  EXPECT_EQ(toStr("w", 6, 0, hello, sizeof hello - 2).size, 7u);
  // w2 allows 2 * 2 + 2 = 6 bytes, fewer than the 12 given.
  EXPECT_EQ(toStr("w", 2, 0, hello, sizeof hello - 2).err, TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(toStr("w", 0, 0, hello, 4).err, TQERR_COMMON_BAD_STRING);  // no 0 unit inside

  const uint16_t japan[] = {0x65E5, 0x672C, 0};
  size_t size = 0;
  // Three UTF-8 bytes per unit: more than the UTF-16 byte size (6), and the size says so.
  EXPECT_EQ(TqTypeToStr(nullptr, &size, "w", 0, 0, japan, sizeof japan, 0),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  // Two units of three UTF-8 bytes each, plus the NUL: 2 * 3 + 1 = 7.
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(toStr("w", 0, 0, japan, sizeof japan, 6).err, TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(toStr("w", 0, 0, japan, sizeof japan, 7).text, "\xE6\x97\xA5\xE6\x9C\xAC");

  const uint16_t smile[] = {0xD83D, 0xDE00, 0xD800, 0};  // U+1F600, then a lone surrogate
  // The surrogate pair becomes one 4-byte UTF-8 sequence. The lone high surrogate before the 0
  // becomes '?'.
  EXPECT_EQ(toStr("w", 0, 0, smile, sizeof smile).text, "\xF0\x9F\x98\x80?");
}

struct StrToResult {
  TqErr err;
  std::vector<uint8_t> bytes;
  int isNull;
};

// Calls TqStrToTqType with room bytes of space. bytes holds the value's size bytes on TQERR_OK and
// is empty otherwise. isNull starts at -1, so a test can tell that the call wrote it.
StrToResult strTo(const char* type, uint32_t n, uint32_t s, const char* text, int flags = 0,
                  size_t room = 64) {
  std::vector<uint8_t> buffer(room + 1, 0xEE);  // never empty: room 0 is still a buffer
  size_t size = room;
  int isNull = -1;
  TqErr err = TqStrToTqType(buffer.data(), &size, &isNull, type, n, s, text, flags);
  buffer.resize(err == TQERR_OK ? size : 0);
  return {err, buffer, isNull};
}

// Assembles the bytes as a little-endian integer, byte i shifted by 8 * i.
uint64_t asInt(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

TEST(TypedText, StrToIntegers) {
  struct Case {
    const char* type;
    uint32_t n;
    const char* text;
    uint64_t value;
  };
  // u4 "-5" is read as a signed number and its low bytes are stored. u1 "300" is 0x12C, which
  // keeps 0x2C.
  const Case cases[] = {
      {"u", 4, "4000000000", 4000000000u},  // unsigned values above the signed range
      {"u", 8, "4000000000", 4000000000u},
      {"u", 4, "99999999999", 0xFFFFFFFFu},
      {"u", 4, "-5", 0xFFFFFFFBu},
      {"i", 4, "99999999999", 0x7FFFFFFFu},
      {"i", 4, "-99999999999", 0x80000000u},
      {"i", 4, "  -17xyz", 0xFFFFFFEFu},
      {"i", 2, "-2", 0xFFFEu},
      {"u", 1, "300", 300 & 0xFF},  // the low byte of the 32-bit value
      {"i", 8, "9223372036854775808", 0x7FFFFFFFFFFFFFFFu},
      {"i", 8, "-9223372036854775808", 0x8000000000000000u},
      {"u", 8, "18446744073709551615", 0xFFFFFFFFFFFFFFFFu},
      {"i", 4, "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + std::to_string(c.n) + " " + c.text);
    StrToResult r = strTo(c.type, c.n, 0, c.text);
    ASSERT_EQ(r.err, TQERR_OK);
    EXPECT_EQ(r.isNull, 0);
    ASSERT_EQ(r.bytes.size(), c.n);
    EXPECT_EQ(asInt(r.bytes), c.value);
  }
  EXPECT_EQ(strTo("i", 3, 0, "1").err, TQERR_DB_INVALID_TYPE);
  // An i8 needs 8 bytes, one more than room.
  EXPECT_EQ(strTo("i", 8, 0, "1", 0, 7).err, TQERR_COMMON_BUFFER_TOO_SMALL);
}

TEST(TypedText, StrToTimes) {
  struct Case {
    const char* text;
    TqErr err;
    TqTIME time;
  };
  const Case cases[] = {
      {"2024-03-05T07:08:09.123", TQERR_OK, {2024, 3, 5, 7, 8, 9, 0, 123}},
      {"2024/03/05 07:08:09.012", TQERR_OK, {2024, 3, 5, 7, 8, 9, 0, 12}},
      {"2024/03/05", TQERR_OK, {2024, 3, 5, 0, 0, 0, 0, 0}},
      {"2024/03/05 07", TQERR_OK, {2024, 3, 5, 7, 0, 0, 0, 0}},
      {"2024/03/05 07:08", TQERR_OK, {2024, 3, 5, 7, 8, 0, 0, 0}},
      {"2024/02/31", TQERR_OK, {2024, 2, 31, 0, 0, 0, 0, 0}},  // day not checked by month
      {"0000/00/00", TQERR_OK, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"2024/13/01", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"2024/03", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"2024", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"2024/00/05", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"2024/03/32", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"2024/03/05 24:00", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"2024/03/05 23:60", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"2024/03/05 23:59:60", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"2024/03/05 23:59:59.1000", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
      {"70000/01/01", TQERR_DB_WRONG_TQTIME_DATA_FORMAT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StrToResult r = strTo("t", 0, 0, c.text);
    ASSERT_EQ(r.err, c.err);
    // Only successful parses have a time to compare.
    if (c.err != TQERR_OK) continue;
    ASSERT_EQ(r.bytes.size(), 10u);
    TqTIME t;
    // The ten value bytes are copied into a TqTIME so each field can be compared.
    std::memcpy(&t, r.bytes.data(), 10);
    EXPECT_EQ(t.year, c.time.year);
    EXPECT_EQ(t.month, c.time.month);
    EXPECT_EQ(t.day, c.time.day);
    EXPECT_EQ(t.hour, c.time.hour);
    EXPECT_EQ(t.minute, c.time.minute);
    EXPECT_EQ(t.second, c.time.second);
    EXPECT_EQ(t.msec, c.time.msec);
  }
}

TEST(TypedText, StrToNullWritesTheEmptyValue) {
  StrToResult t = strTo("t", 0, 0, "NULL");
  EXPECT_EQ(t.err, TQERR_OK);
  EXPECT_EQ(t.isNull, 1);
  // "NULL" sets isNull to 1 and size to 0, so no value bytes are kept.
  EXPECT_TRUE(t.bytes.empty());  // size 0

  uint8_t buffer[16];
  std::memset(buffer, 0xEE, sizeof buffer);
  size_t size = sizeof buffer;
  int isNull = 0;
  // A null text is the null value as well, and writes the null time as ten zero bytes.
  ASSERT_EQ(TqStrToTqType(buffer, &size, &isNull, "t", 0, 0, nullptr, 0), TQERR_OK);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], 0) << i;  // the null time

  std::memset(buffer, 0xEE, sizeof buffer);
  size = sizeof buffer;
  ASSERT_EQ(TqStrToTqType(buffer, &size, &isNull, "d", 10, 2, "nUlL", 0), TQERR_OK);
  const uint8_t zeroD102[] = {0x02, 0x0A, 0, 0, 0, 0, 0};
  // Seven bytes is the d10.2 size, as in StrToNeededSizes. Byte 7 still holds its 0xEE marker, so
  // nothing is written past the value.
  EXPECT_EQ(0, std::memcmp(buffer, zeroD102, sizeof zeroD102));
  EXPECT_EQ(buffer[7], 0xEE);

  size = 3;
  // The empty value of an i4 needs 4 bytes, so 3 are too small.
  EXPECT_EQ(TqStrToTqType(buffer, &size, &isNull, "i", 4, 0, "null", 0),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  size = 3;  // c and w clear what the buffer holds
  // c and w clear as much of the buffer as there is, so 3 bytes succeed.
  EXPECT_EQ(TqStrToTqType(buffer, &size, &isNull, "c", 20, 0, "null", 0), TQERR_OK);
  size = 8;
  EXPECT_EQ(TqStrToTqType(nullptr, &size, &isNull, "c", 20, 0, "null", 0),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  // A null text reports size 0 even when the needed size is asked for.
  EXPECT_EQ(size, 0u);
}

TEST(TypedText, StrToOtherTypes) {
  StrToResult d = strTo("d", 5, 2, "123.456");
  ASSERT_EQ(d.err, TQERR_OK);
  // Five bytes are the type word plus 3 digit bytes. With i = 3 and s = 2: (3 >> 1) + (4 >> 1) =
  // 3. The third decimal 6 rounds half up.
  const uint8_t rounded[] = {0x02, 0x05, 1, 23, 46};  // 123.46, digits 1 | 23 | 46
  EXPECT_EQ(d.bytes, std::vector<uint8_t>(rounded, rounded + 5));
  // d5.2 has 3 integer digits, and "1234" needs 4.
  EXPECT_EQ(strTo("d", 5, 2, "1234").err, TQERR_COMMON_OVERFLOW);
  EXPECT_EQ(strTo("d", 5, 2, "abc").err, TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(strTo("d", 5, 2, "1", 0, 4).err, TQERR_COMMON_BUFFER_TOO_SMALL);

  EXPECT_EQ(strTo("b", 3, 0, "01abFF", TQTYPETEXT_HEX).bytes,
            (std::vector<uint8_t>{0x01, 0xAB, 0xFF}));
  EXPECT_EQ(strTo("b", 0, 0, "0g", TQTYPETEXT_HEX).bytes, (std::vector<uint8_t>{0x00}));
  // Without TQTYPETEXT_HEX each character gives one byte; "1aZ" gives 1, 10 and 0.
  EXPECT_EQ(strTo("b", 0, 0, "1aZ").bytes, (std::vector<uint8_t>{1, 10, 0}));
  // Hex pairs need an even count of digits, and "abc" has 3.
  EXPECT_EQ(strTo("b", 0, 0, "abc", TQTYPETEXT_HEX).err, TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(strTo("z", 4, 0, "01AB", TQTYPETEXT_HEX).bytes,
            (std::vector<uint8_t>{2, 0, 0, 0, 0x01, 0xAB}));
  // The length word plus 2 bytes need 6 bytes.
  EXPECT_EQ(strTo("z", 4, 0, "01AB", TQTYPETEXT_HEX, 5).err, TQERR_COMMON_BUFFER_TOO_SMALL);

  EXPECT_EQ(strTo("c", 5, 0, "hey").bytes, (std::vector<uint8_t>{'h', 'e', 'y', 0}));
  EXPECT_EQ(strTo("c", 5, 0, "hey", 0, 3).err, TQERR_COMMON_BUFFER_TOO_SMALL);
  // Only the first character of the text is stored.
  EXPECT_EQ(strTo("a", 0, 0, "xyz").bytes, (std::vector<uint8_t>{'x'}));
  EXPECT_EQ(strTo("a", 0, 0, "x", 0, 0).err, TQERR_COMMON_BUFFER_TOO_SMALL);

  StrToResult f = strTo("f", 0, 0, "1.5e3xyz");
  double v = 0;
  ASSERT_EQ(f.bytes.size(), 8u);
  std::memcpy(&v, f.bytes.data(), 8);
  // As atof, reading stops at the first character that is not part of the number.
  EXPECT_EQ(v, 1500.0);

  // "héllo" in UTF-8 to UTF-16 (python3: 'héllo'.encode('utf-16-le')), NUL included.
  StrToResult w = strTo("w", 10, 0, "h\xC3\xA9llo\xF0\x9F\x98\x80");
  // U+1F600 becomes a surrogate pair, then the 0 unit ends the value. The 16 bytes stay within
  // w10's 2 * 10 + 2 = 22.
  EXPECT_EQ(w.bytes, (std::vector<uint8_t>{0x68, 0, 0xE9, 0, 0x6C, 0, 0x6C, 0, 0x6F, 0, 0x3D,
                                           0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(strTo("x", 0, 0, "1").err, TQERR_DB_INVALID_TYPE);
}

TEST(TypedText, StrToNeededSizes) {
  struct Case {
    const char* type;
    uint32_t n, s;
    const char* text;
    int flags;
    size_t size;
  };
  // Needed sizes come from the text for c ("abc" gives 4) and w ((3 + 1) * 2 = 8). z hex gives the
  // length word plus the pairs (4 + 2). b asks for its N whatever the text. t reports 10 even for
  // "2024", which a real parse refuses.
  const Case cases[] = {
      {"a", 0, 0, "x", 0, 1},       {"i", 4, 0, "1", 0, 4},   {"u", 8, 0, "1", 0, 8},
      {"c", 9, 0, "abc", 0, 4},     {"d", 5, 2, "1", 0, 5},   {"d", 10, 2, "1", 0, 7},
      {"f", 0, 0, "1", 0, 8},       {"t", 0, 0, "2024", 0, 10}, {"w", 4, 0, "abc", 0, 8},
      {"z", 8, 0, "0102", 1, 6},    {"b", 8, 0, "0102", 1, 8}, {"b", 8, 0, "0102", 0, 8},
      {"b", 8, 0, "01ABff", 1, 8},  {"b", 2, 0, "01ABff", 1, 2},  // b asks for its N
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    // The start values 99 and -1 show that both outputs are overwritten.
    size_t size = 99;
    int isNull = -1;
    EXPECT_EQ(TqStrToTqType(nullptr, &size, &isNull, c.type, c.n, c.s, c.text, c.flags),
              TQERR_COMMON_REAL_SIZE_RETURNED);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(isNull, 0);
  }
}

TEST(TypedText, TextRoundTripsEveryType) {
  struct Case {
    const char* type;
    uint32_t n, s;
    const char* text;
    int flags;
  };
  const Case cases[] = {
      {"a", 0, 0, "Q", 0},
      {"c", 20, 0, "hello world", 0},
      {"i", 2, 0, "-12345", 0},
      {"u", 4, 0, "3000000000", 0},
      {"i", 8, 0, "-1234567890123", 0},
      {"t", 0, 0, "1999/12/31 23:59:58.999", 0},
      {"d", 16, 5, "-12345678901.23456", 0},
      {"s", 3, 3, "0.125", 0},
      {"b", 4, 0, "DEADBEEF", TQTYPETEXT_HEX},
      {"z", 5, 0, "00 11 22", 0},
      {"w", 8, 0, "h\xC3\xA9llo", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    std::vector<uint8_t> value(64);
    size_t size = value.size();
    int isNull = -1;
    if (std::string(c.type) == "z") {
      // The spaced form reads back through the per-digit form only as hex pairs.
      ASSERT_EQ(TqStrToTqType(value.data(), &size, &isNull, c.type, c.n, c.s, "001122",
                              TQTYPETEXT_HEX),
                TQERR_OK);
    } else {
      ASSERT_EQ(TqStrToTqType(value.data(), &size, &isNull, c.type, c.n, c.s, c.text, c.flags),
                TQERR_OK);
    }
    // The size stored by the parse is the value size handed back to toStr.
    ToStrResult back = toStr(c.type, c.n, c.s, value.data(), size, 256, c.flags);
    ASSERT_EQ(back.err, TQERR_OK);
    EXPECT_EQ(back.text, c.text);
  }
}

TEST(TypedText, HelperSizesAndEmptyValues) {
  // Worked sizes: z5 is roundup(5, 4) + 4 = 12; w10 is 2 * 10 + 2 = 22. d16.5 has i = 11, s = 5,
  // so 2 + 3 + 6 = 11 bytes.
  EXPECT_EQ(NS_TqSys::typeValueSize('z', 5, 0), 12u);
  EXPECT_EQ(NS_TqSys::typeValueSize('w', 10, 0), 22u);
  EXPECT_EQ(NS_TqSys::typeValueSize('d', 16, 5), 11u);
  // 256 & 0xFF is 0, so the decimal size is 0.
  EXPECT_EQ(NS_TqSys::typeValueSize('d', 256, 0), 0u);
  EXPECT_EQ(NS_TqSys::typeValueSize('x', 5, 0), 0u);
  EXPECT_EQ(NS_TqSys::typeStrValueSize("abc"), 4u);
  EXPECT_EQ(NS_TqSys::typeStrValueSize(nullptr), 0u);
  uint8_t area[8];
  EXPECT_EQ(NS_TqSys::typeValueSetEmpty('x', 1, 0, area, sizeof area),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // An f needs 8 bytes, so an area of 7 is refused.
  EXPECT_EQ(NS_TqSys::typeValueSetEmpty('f', 0, 0, area, 7), TQERR_COMMON_BUFFER_TOO_SMALL);
}

}  // namespace
