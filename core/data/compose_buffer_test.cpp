// Expected images are the documented examples, or bytes worked out by hand / with Python's
// struct module ('<HBBBBBH' for a time, '<d' for a double), never our composer's own output.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/bytes.h"
#include "platform/area.h"

namespace {

using tqtest::Bytes;
using tqtest::hex;

// Copies exactly length bytes, so an empty buffer with null data gives an empty vector.
Bytes contents(const ComposeBuffer& b) { return Bytes(b.data, b.data + b.length); }

// Owns one buffer per test and frees it on destruction, even when an assertion returns early.
struct Composed {
  ComposeBuffer buf;
  Composed() { TqMsgInitCompose(&buf); }
  ~Composed() { TqMsgFreeCompose(&buf); }
};

// The expected image is E807 03 05 07 08 09 0C00: year 2024 in two bytes, month to second in one
// byte each, and msec in two bytes.
TqTIME sampleTime() {
  TqTIME t{};
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = 7;
  t.minute = 8;
  t.second = 9;
  t.reserved = 0xAA;  // not sent
  t.msec = 12;
  return t;
}

struct ImageCase {
  const char* name;
  std::function<TqErr(ComposeBuffer*)> compose;
  const char* expected;
};

TEST(Composer, WritesTheDocumentedImages) {
  static const uint16_t kHi[] = {'h', 'i', 0};
  static const uint8_t kBlob[] = {3, 0, 0, 0, 'x', 'y', 'z'};
  static TqBCDII dec;  // 123.45 as d16.5: 11 digits to the left (6 bytes), 5 to the right (3)
  // 0x1005 is the type word that composeDecimal checks for d16.5 and writes as 05 10.
  dec.type = 0x1005;
  // The digits 1, 23 and 45 appear in the image as 01 17 2D.
  const uint8_t digits[9] = {0, 0, 0, 0, 1, 23, 45, 0, 0};
  memcpy(dec.digits, digits, 9);
  static const TqTIME time = sampleTime();

  // Each case composes into a fresh buffer. "b16i4" shows that a null b still consumes its count.
  // "d256a" shows that the decimal pointer is taken although nothing is written for it.
  const ImageCase cases[] = {
      {"i4c", [](ComposeBuffer* b) { return TqMsgCompose(b, "i4c", 7, "ab"); },
       "07000000 03000000 616200"},
      {"null b", [](ComposeBuffer* b) { return TqMsgCompose(b, "b", nullptr, size_t{0}); },
       "FFFFFFFF"},
      {"b16i4", [](ComposeBuffer* b) { return TqMsgCompose(b, "b16i4", nullptr, size_t{0}, 3); },
       "FFFFFFFF 03000000"},
      {"b", [](ComposeBuffer* b) { return TqMsgCompose(b, "b", "\x01\x02", size_t{2}); },
       "02000000 0102"},
      {"empty b", [](ComposeBuffer* b) { return TqMsgCompose(b, "b", "", size_t{0}); }, "00000000"},
      {"null c", [](ComposeBuffer* b) { return TqMsgCompose(b, "c", nullptr); }, "FFFFFFFF"},
      {"null d", [](ComposeBuffer* b) { return TqMsgCompose(b, "d10.2", nullptr); },
       "020A 0000000000"},
      {"d16.5", [](ComposeBuffer* b) { return TqMsgCompose(b, "d16.5", &dec); },
       "0510 000000000117 2D0000"},
      {"d256 writes nothing", [](ComposeBuffer* b) { return TqMsgCompose(b, "d256a", &dec, 'k'); },
       "6B"},
      {"null t", [](ComposeBuffer* b) { return TqMsgCompose(b, "t", nullptr); },
       "000000000000000000"},
      {"t", [](ComposeBuffer* b) { return TqMsgCompose(b, "t3", &time); }, "E807 03 05 07 08 09 0C00"},
      {"a i1 u2 i2", [](ComposeBuffer* b) { return TqMsgCompose(b, "ai1u2i2", 'Q', 0x1FF, 0x12345, -2); },
       "51 FF 4523 FEFF"},
      {"u4 i8 u8",
       [](ComposeBuffer* b) {
         // The value -5 as i8 is FB followed by seven FF bytes, and the u8 value comes out
         // byte-reversed.
         return TqMsgCompose(b, "u4i8u8", 0xDEADBEEFu, int64_t{-5}, uint64_t{0x0102030405060708});
       },
       "EFBEADDE FBFFFFFFFFFFFFFF 0807060504030201"},
      {"f and f8", [](ComposeBuffer* b) { return TqMsgCompose(b, "ff8", 1.5, -0.0); },
       "000000000000F83F 0000000000000080"},
      {"w", [](ComposeBuffer* b) { return TqMsgCompose(b, "w2", kHi); }, "06000000 68006900 0000"},
      {"null w z", [](ComposeBuffer* b) { return TqMsgCompose(b, "wz", nullptr, nullptr); },
       "FFFFFFFF FFFFFFFF"},
      {"z", [](ComposeBuffer* b) { return TqMsgCompose(b, "z3", kBlob); }, "03000000 78797A"},
      {"empty format", [](ComposeBuffer* b) { return TqMsgCompose(b, ""); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Composed cb;
    ASSERT_EQ(c.compose(&cb.buf), 0u);
    EXPECT_EQ(contents(cb.buf), hex(c.expected));
  }
}

struct ErrorCase {
  const char* name;
  std::function<TqErr(ComposeBuffer*)> compose;
  TqErr err;
  size_t lengthAfter;  // what was composed before the failing code stays
};

TEST(Composer, RefusesBadCodesAndValues) {
  static const uint16_t kHi[] = {'h', 'i', 0};
  static const uint8_t kBlob[] = {3, 0, 0, 0, 'x', 'y', 'z'};
  static TqBCDII dec;
  dec.type = 0x0A03;
  // lengthAfter counts what came before the failing code: the i1 byte before c2, the four u4 bytes
  // before x, and the first u1 before the blank.
  const ErrorCase cases[] = {
      {"c2 too long", [](ComposeBuffer* b) { return TqMsgCompose(b, "i1c2", 1, "abc"); },
       TQERR_COMMON_WRONG_ARGUMENTS, 1},
      {"b null with size", [](ComposeBuffer* b) { return TqMsgCompose(b, "b", nullptr, size_t{5}); },
       TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"b4 too long", [](ComposeBuffer* b) { return TqMsgCompose(b, "b4", "12345", size_t{5}); },
       TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"w1 too long", [](ComposeBuffer* b) { return TqMsgCompose(b, "w1", kHi); },
       TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"z2 too long", [](ComposeBuffer* b) { return TqMsgCompose(b, "z2", kBlob); },
       TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"decimal of another type", [](ComposeBuffer* b) { return TqMsgCompose(b, "d10.2", &dec); },
       TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"unknown code", [](ComposeBuffer* b) { return TqMsgCompose(b, "u4x", 1); },
       TQERR_COMMON_WRONG_ARGUMENTS, 4},
      {"blank", [](ComposeBuffer* b) { return TqMsgCompose(b, "u1 u1", 1, 2); },
       TQERR_COMMON_WRONG_ARGUMENTS, 1},
      {"bad width", [](ComposeBuffer* b) { return TqMsgCompose(b, "i3", 1); },
       TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"bad decimal", [](ComposeBuffer* b) { return TqMsgCompose(b, "d0", &dec); },
       TQERR_COMMON_WRONG_ARGUMENTS, 0},
      {"null format", [](ComposeBuffer* b) { return TqMsgCompose(b, nullptr); },
       TQERR_COMMON_WRONG_ARGUMENTS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Composed cb;
    EXPECT_EQ(c.compose(&cb.buf), c.err);
    EXPECT_EQ(cb.buf.length, c.lengthAfter);
  }
  // A null buffer is refused before the format is read.
  EXPECT_EQ(TqMsgCompose(nullptr, "a", 'x'), TQERR_COMMON_WRONG_ARGUMENTS);

  // "c" without a length takes any length.
  Composed cb;
  std::string longText(1000, 'q');
  ASSERT_EQ(TqMsgCompose(&cb.buf, "c", longText.c_str()), 0u);
  // The length is a four-byte word plus 1000 characters and their terminator.
  EXPECT_EQ(cb.buf.length, 4u + 1001u);
}

TEST(Composer, RefusesValuesOfFourGigabytes) {
  // Measuring only: the check runs but nothing is read or allocated.
  static const uint8_t kBlob[] = {0xFF, 0xFF, 0xFF, 0xFF};
  Composed cb;
  // Measure-only mode lets the size checks run on four-gigabyte counts without reading "x" or
  // allocating.
  cb.buf.measureOnly = 1;
  // The count 0xFFFFFFFF is above kMaxValueBytes, the largest count a length word may carry.
  EXPECT_EQ(TqMsgCompose(&cb.buf, "b", "x", size_t{0xFFFFFFFF}), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(TqMsgCompose(&cb.buf, "z", kBlob), TQERR_COMMON_BUFFER_TOO_LARGE);
  // The count 0xFFFFFFFE is the largest accepted, so the image is a four-byte word plus the value.
  EXPECT_EQ(TqMsgCompose(&cb.buf, "b", "x", size_t{0xFFFFFFFE}), 0u);
  EXPECT_EQ(cb.buf.length, size_t{4} + 0xFFFFFFFEu);
  EXPECT_EQ(cb.buf.data, nullptr);
}

TEST(Composer, GrowsByTheDocumentedRule) {
  Composed cb;
  ASSERT_EQ(TqMsgCompose(&cb.buf, "i1", 1), 0u);
  // An empty buffer asking for 1 byte grows by 1 + 512, because twice 0 is too little.
  EXPECT_EQ(cb.buf.capacity, 513u);
  EXPECT_GE(platform::areaMSize(cb.buf.data), 513u);
  for (int i = 1; i < 513; ++i) ASSERT_EQ(TqMsgCompose(&cb.buf, "u1", i), 0u);
  // 512 more single bytes fill the 513 exactly, so there is no growth.
  EXPECT_EQ(cb.buf.capacity, 513u);
  ASSERT_EQ(TqMsgCompose(&cb.buf, "i1", 2), 0u);
  // At full 513, one more byte grows by twice the capacity: 513 + 1026 = 1539.
  EXPECT_EQ(cb.buf.capacity, 1539u);
  EXPECT_EQ(cb.buf.length, 514u);
  // The bytes composed before the reallocation are still in place.
  for (int i = 1; i < 513; ++i) ASSERT_EQ(cb.buf.data[i], static_cast<uint8_t>(i));

  // A large value grows the buffer by its need plus 512 (b and z reserve size + 8).
  Composed big;
  std::vector<uint8_t> bytes(5000, 7);
  ASSERT_EQ(TqMsgCompose(&big.buf, "b", bytes.data(), bytes.size()), 0u);
  // b reserves 5000 + 8, and twice an empty capacity is too little, so the capacity becomes 5008 +
  // 512, while only 4 + 5000 bytes are written.
  EXPECT_EQ(big.buf.capacity, 5000u + 8 + 512);
  EXPECT_EQ(big.buf.length, 5004u);
}

TEST(Composer, MeasureOnlyCountsWithoutWriting) {
  Composed cb;
  cb.buf.measureOnly = 1;
  TqTIME t = sampleTime();
  ASSERT_EQ(TqMsgCompose(&cb.buf, "c", "abc"), 0u);
  EXPECT_EQ(cb.buf.length, 8u);
  EXPECT_EQ(cb.buf.data, nullptr);
  ASSERT_EQ(TqMsgCompose(&cb.buf, "tb", &t, "xy", size_t{2}), 0u);
  // The time counts 9 bytes and the b counts 4 + 2; no memory or capacity appears.
  EXPECT_EQ(cb.buf.length, 8u + 9 + 6);
  EXPECT_EQ(cb.buf.data, nullptr);
  EXPECT_EQ(cb.buf.capacity, 0u);
}

TEST(Composer, InitResetAndFree) {
  const uint8_t seed[] = {1, 2, 3};
  ComposeBuffer b;
  ASSERT_EQ(TqMsgInitComposeForAppend(&b, seed, 3), 0u);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.capacity, 3u);
  ASSERT_EQ(TqMsgCompose(&b, "u1", 4), 0u);  // 1 missing: grows by 2 x 3
  EXPECT_EQ(b.capacity, 9u);
  EXPECT_EQ(contents(b), hex("01020304"));
  ASSERT_EQ(TqMsgFreeCompose(&b), 0u);
  EXPECT_EQ(b.data, nullptr);

  // Null data makes an empty buffer even with a size given.
  ASSERT_EQ(TqMsgInitComposeForAppend(&b, nullptr, 5), 0u);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 0u);

  EXPECT_EQ(TqMsgInitComposeForAppend2(&b, nullptr, 2, 10), TQERR_COMMON_WRONG_ARGUMENTS);
  ASSERT_EQ(TqMsgInitComposeForAppend2(&b, seed, 3, 100), 0u);
  // Capacity is the larger of 3 and 100, and the three seed bytes are copied in.
  EXPECT_EQ(b.capacity, 100u);
  EXPECT_EQ(contents(b), hex("010203"));
  ASSERT_EQ(TqMsgResetComposeForAppend(&b, seed + 1, 2), 0u);
  EXPECT_EQ(contents(b), hex("0203"));
  // Two bytes fit in the 100 already there, so the capacity is kept.
  EXPECT_EQ(b.capacity, 100u);
  std::vector<uint8_t> more(300, 9);
  ASSERT_EQ(TqMsgResetComposeForAppend(&b, more.data(), more.size()), 0u);
  // 300 exceeds 100, so the memory is reallocated to exactly 300.
  EXPECT_EQ(b.capacity, 300u);
  EXPECT_EQ(b.length, 300u);
  // Null data only empties the buffer, whatever size is passed.
  ASSERT_EQ(TqMsgResetComposeForAppend(&b, nullptr, 7), 0u);
  EXPECT_EQ(b.length, 0u);
  ASSERT_EQ(TqMsgResetCompose(&b), 0u);
  ASSERT_EQ(TqMsgFreeCompose(&b), 0u);

  // Composing into a freed buffer that was not initialised again must not touch freed memory.
  ASSERT_EQ(TqMsgInitComposeForAppend(&b, seed, 3), 0u);
  ASSERT_EQ(TqMsgFreeCompose(&b), 0u);
  // After the free, data is null while length is still 3, so reserve allocates afresh and the
  // value lands at offset 3.
  ASSERT_EQ(TqMsgCompose(&b, "u1", 4), 0u);
  EXPECT_EQ(b.length, 4u);
  EXPECT_EQ(b.data[3], 4);
  TqMsgFreeCompose(&b);

  // A zero size and a zero minimum capacity allocate nothing.
  ASSERT_EQ(TqMsgInitComposeForAppend2(&b, nullptr, 0, 0), 0u);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(TqMsgInitCompose(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgFreeCompose(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(Composer, AppendsTheRestOfAParseState) {
  const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ParseState st;
  TqMsgInitParse(&st, bytes, 10);
  // From offset 3, the seven bytes 3 to 9 remain to be appended after EE.
  TqMsgParseSetCurrentIndex(&st, 3);
  Composed cb;
  ASSERT_EQ(TqMsgCompose(&cb.buf, "u1", 0xEE), 0u);
  ASSERT_EQ(TqMsgComposeFromParser(&cb.buf, &st), 0u);
  EXPECT_EQ(contents(cb.buf), hex("EE 03040506070809"));
  EXPECT_EQ(st.offset, 10u);
  ASSERT_EQ(TqMsgComposeFromParser(&cb.buf, &st), 0u);  // nothing left
  EXPECT_EQ(cb.buf.length, 8u);

  TqMsgParseSetCurrentIndex(&st, 11);  // beyond the bytes
  // Offset 11 lies beyond the 10 bytes, so the call is refused and the buffer is unchanged.
  EXPECT_EQ(TqMsgComposeFromParser(&cb.buf, &st), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(cb.buf.length, 8u);

  Composed measure;
  measure.buf.measureOnly = 1;
  TqMsgResetParse(&st);
  // After the reset, all 10 bytes are counted in measure-only mode with no memory allocated.
  ASSERT_EQ(TqMsgComposeFromParser(&measure.buf, &st), 0u);
  EXPECT_EQ(measure.buf.length, 10u);
  EXPECT_EQ(measure.buf.data, nullptr);
}

}  // namespace
