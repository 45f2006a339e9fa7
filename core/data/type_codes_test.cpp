/*
 * Checks the type-code functions against expected values: TqSysGetNextType,
 * TqSysTypeGetSizeAndAlign and TqSysTypeGetAlign through their C entry points, and
 * canonicalTypeText and CStructLayout directly. Most tests run a case table and compare every
 * output. The canonical-text test feeds each written text back to the reader, and the layout test
 * compares CStructLayout with real structures compiled under pack(4).
 */
#include "core/data/type_codes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

using NS_TqSys::CStructLayout;

struct NextTypeCase {
  const char* text;
  TqErr err;
  size_t consumed, size, scale;
};

// "d16.5i4" takes 5 characters and stops at i; "f8" takes only the f, because this reader does not
// skip digits after f; "t3" takes 2, because every reader skips digits after t.
TEST(TypeCodes, GetNextTypeReadsEachCode) {
  const NextTypeCase cases[] = {
      {"", 0, 0, 0, 0},
      {"a", 0, 1, 1, 0},
      {"c", 0, 1, 0, 0},
      {"c20i4", 0, 3, 20, 0},
      {"b16", 0, 3, 16, 0},
      {"w10", 0, 3, 10, 0},
      {"z5", 0, 2, 5, 0},
      {"d16.5i4", 0, 5, 16, 5},
      {"s10", 0, 3, 10, 0},
      {"d10.", 0, 4, 10, 0},
      {"f", 0, 1, 8, 0},
      {"f8", 0, 1, 8, 0},  // the digit is not part of f here
      {"t", 0, 1, 0, 0},
      {"t3", 0, 2, 0, 0},
      {"i1", 0, 2, 1, 0},
      {"u8", 0, 2, 8, 0},
      {"d", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {"d0", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {"d.5", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {"i3", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {"u", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {"8", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {" a", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {"A", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {"x", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},
      {"c99999999999", TQERR_COMMON_WRONG_ARGUMENTS, 0, 0, 0},  // does not fit 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Outputs start at 77, so a value the call never writes shows up as a mismatch instead of
    // passing by matching 0.
    size_t consumed = 77, size = 77, scale = 77;
    ASSERT_EQ(TqSysGetNextType(c.text, &consumed, &size, &scale), c.err);
    if (c.err != 0) continue;
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(scale, c.scale);
  }
}

// The format is walked by adding consumed to the pointer; at the end of the text the call succeeds
// with consumed 0, which ends the walk.
TEST(TypeCodes, GetNextTypeWalksAFormat) {
  const char* p = "d16.5i4";
  size_t consumed = 0, size = 0;
  ASSERT_EQ(TqSysGetNextType(p, &consumed, &size, nullptr), 0u);
  EXPECT_EQ(consumed, 5u);
  p += consumed;
  ASSERT_EQ(TqSysGetNextType(p, &consumed, &size, nullptr), 0u);
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(size, 4u);
  p += consumed;
  ASSERT_EQ(TqSysGetNextType(p, &consumed, nullptr, nullptr), 0u);
  EXPECT_EQ(consumed, 0u);

  // A null text or a null consumed is refused, while null size and scale pointers are allowed.
  EXPECT_EQ(TqSysGetNextType(nullptr, &consumed, nullptr, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSysGetNextType("a", nullptr, nullptr, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

struct SizeCase {
  char letter;
  size_t size, scale;
  TqErr err;
  size_t cSize, align;
};

// Worked sizes: w10 is 2*10+2 = 22; z5 is 5 rounded to 8, plus 4, giving 12; d16.5 is 16/2 + 1
// (odd scale) + 2 = 11; d263 uses 263 % 256 = 7, so 3 + 1 + 2 = 6.
TEST(TypeCodes, SizeAndAlignFollowTheTable) {
  const SizeCase cases[] = {
      {'a', 0, 0, 0, 1, 1},      {'b', 7, 0, 0, 7, 1},     {'c', 20, 0, 0, 21, 1},
      {'c', 0, 0, 0, 1, 1},      {'w', 10, 0, 0, 22, 2},   {'z', 5, 0, 0, 12, 4},
      {'z', 8, 0, 0, 12, 4},     {'z', 0, 0, 0, 4, 4},     {'d', 16, 5, 0, 11, 1},
      {'d', 10, 2, 0, 7, 1},     {'s', 10, 3, 0, 8, 1},    {'d', 0, 0, 0, 0, 1},
      {'d', 256, 0, 0, 0, 1},    {'d', 263, 0, 0, 6, 1},   {'f', 0, 0, 0, 8, 4},
      {'i', 1, 0, 0, 1, 1},      {'i', 2, 0, 0, 2, 2},     {'u', 4, 0, 0, 4, 4},
      {'u', 8, 0, 0, 8, 4},      {'i', 8, 0, 0, 8, 4},     {'t', 0, 0, 0, 10, 2},
      {'i', 3, 0, TQERR_DB_INVALID_TYPE, 3, 0},
      {'x', 0, 0, TQERR_DB_INVALID_TYPE, 0, 0},
      {'c', size_t{1} << 40, 0, TQERR_DB_INVALID_TYPE, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.size) + "." + std::to_string(c.scale));
    size_t cSize = 0, align = 0;
    ASSERT_EQ(TqSysTypeGetSizeAndAlign(c.letter, c.size, c.scale, &cSize, &align), c.err);
    // For i the width is written to cSize even when it is refused (i3 gives 3), so cSize is
    // checked for i whatever the error.
    if (c.letter == 'i' || c.err == 0) {
      EXPECT_EQ(cSize, c.cSize);  // i/u: set before the check
    }
    if (c.err != 0) continue;
    EXPECT_EQ(align, c.align);
    size_t alignOnly = 0;
    // The align-only call must agree with the full call on every valid case.
    ASSERT_EQ(TqSysTypeGetAlign(c.letter, c.size, &alignOnly), 0u);
    EXPECT_EQ(alignOnly, c.align);
  }
  size_t align = 0;
  EXPECT_EQ(TqSysTypeGetAlign('i', 3, &align), TQERR_DB_INVALID_TYPE);
  EXPECT_EQ(TqSysTypeGetAlign('x', 1, &align), TQERR_DB_INVALID_TYPE);
  // The alignment of c does not depend on N, so any N is accepted.
  EXPECT_EQ(TqSysTypeGetAlign('c', 12345, &align), 0u);
  EXPECT_EQ(align, 1u);
  EXPECT_EQ(TqSysTypeGetSizeAndAlign('a', 0, 0, nullptr, &align), TQERR_COMMON_WRONG_ARGUMENTS);
}

// t with size 3 is written as "t" alone, and s with scale 0 still gets ".0"; consumed equal to the
// text length proves the text reads back as a single code.
TEST(TypeCodes, CanonicalTextReadsBackAsTheSameCode) {
  struct Case {
    char letter;
    uint32_t size, scale;
    const char* text;
  };
  const Case cases[] = {{'a', 1, 0, "a"},     {'f', 8, 0, "f"},     {'t', 3, 0, "t"},
                        {'c', 20, 0, "c20"},  {'i', 4, 0, "i4"},    {'u', 8, 0, "u8"},
                        {'z', 1024, 0, "z1024"}, {'w', 32, 0, "w32"}, {'b', 0, 0, "b0"},
                        {'d', 16, 5, "d16.5"}, {'s', 10, 0, "s10.0"}};
  for (const auto& c : cases) {
    char text[64];
    ASSERT_EQ(NS_TqSys::canonicalTypeText(c.letter, c.size, c.scale, text, sizeof text), 0u);
    EXPECT_STREQ(text, c.text);
    size_t consumed = 0;
    ASSERT_EQ(TqSysGetNextType(text, &consumed, nullptr, nullptr), 0u);
    EXPECT_EQ(consumed, strlen(text));
  }
  // A scheme block may carry a negative scale: it is written with its sign.
  char text[64];
  ASSERT_EQ(NS_TqSys::canonicalTypeText('d', 10, -2, text, sizeof text), 0u);
  EXPECT_STREQ(text, "d10.-2");
  ASSERT_EQ(NS_TqSys::canonicalTypeText('s', 4294967295u, INT32_MIN, text, sizeof text), 0u);
  EXPECT_STREQ(text, "s4294967295.-2147483648");
  // "d16.5" needs 6 bytes with its NUL, one more than small holds.
  char small[5];
  EXPECT_EQ(NS_TqSys::canonicalTypeText('d', 16, 5, small, sizeof small), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(NS_TqSys::canonicalTypeText('x', 1, 0, small, sizeof small), TQERR_DB_INVALID_TYPE);
}

// The same fields as C structures packed to 4, the packing of every record image.
#pragma pack(push, 4)
struct LayoutExample {  // c3 i8 t
  // c3 takes 3 + 1 = 4 bytes.
  char c3[4];
  int64_t i8;
  TqTIME t;
};
// Offsets: a 0; f 4, because it aligns to 4 and not 8; w3 12; z5 20; i2 32; d16.5 34; u8 48; t 56;
// c0 66; b3 67; i4 72; s7.1 76; u1 82. The end is 83, rounded up to 84.
struct AllCodes {  // a f w3 z5 i2 d16.5 u8 t c0 b3 i4 s7.1 u1
  char a;
  double f;
  // w3 takes 2*3+2 = 8 bytes, and uint16_t gives it alignment 2.
  uint16_t w3[4];
  // z5 is a 4-byte length word plus 5 bytes rounded up to 8, aligned to 4 by the uint32_t.
  struct {
    uint32_t length;
    uint8_t bytes[8];
  } z5;
  int16_t i2;
  uint8_t d16_5[11];
  uint64_t u8;
  TqTIME t;
  char c0[1];
  uint8_t b3[3];
  int32_t i4;
  // s7.1 takes 7/2 + 1 + 2 = 6 bytes.
  uint8_t s7_1[6];
  uint8_t u1;
};
#pragma pack(pop)

struct Field {
  char letter;
  size_t size, scale;
};

// Adds the fields in order and compares each offset and the final size; an ASSERT failure leaves
// only this helper, not the calling test.
void checkLayout(const Field* fields, size_t count, const size_t* offsets, size_t size) {
  CStructLayout layout;
  for (size_t i = 0; i < count; ++i) {
    size_t at = 0;
    ASSERT_EQ(layout.add(fields[i].letter, fields[i].size, fields[i].scale, &at), 0u) << i;
    EXPECT_EQ(at, offsets[i]) << "field " << i;
  }
  EXPECT_EQ(layout.size(), size);
}

TEST(TypeCodes, LayoutMatchesStructuresPackedTo4) {
  {
    const Field f[] = {{'c', 3, 0}, {'i', 8, 0}, {'t', 0, 0}};
    const size_t off[] = {offsetof(LayoutExample, c3), offsetof(LayoutExample, i8),
                          offsetof(LayoutExample, t)};
    checkLayout(f, 3, off, sizeof(LayoutExample));
    // c3 sits at 0 and i8 at 4, because 8-byte integers align to 4; t sits at 12 and ends at 22.
    EXPECT_EQ(sizeof(LayoutExample), 24u);  // the example's own numbers: 0, 4, 12; end 22 -> 24
    EXPECT_EQ(off[2], 12u);
  }
  {
    const Field f[] = {{'a', 0, 0},  {'f', 0, 0}, {'w', 3, 0}, {'z', 5, 0}, {'i', 2, 0},
                       {'d', 16, 5}, {'u', 8, 0}, {'t', 0, 0}, {'c', 0, 0}, {'b', 3, 0},
                       {'i', 4, 0},  {'s', 7, 1}, {'u', 1, 0}};
    const size_t off[] = {offsetof(AllCodes, a),     offsetof(AllCodes, f),
                          offsetof(AllCodes, w3),    offsetof(AllCodes, z5),
                          offsetof(AllCodes, i2),    offsetof(AllCodes, d16_5),
                          offsetof(AllCodes, u8),    offsetof(AllCodes, t),
                          offsetof(AllCodes, c0),    offsetof(AllCodes, b3),
                          offsetof(AllCodes, i4),    offsetof(AllCodes, s7_1),
                          offsetof(AllCodes, u1)};
    checkLayout(f, 13, off, sizeof(AllCodes));
  }
  {
    // Only byte-aligned fields: no padding at all.
    const Field f[] = {{'c', 2, 0}, {'a', 0, 0}};
    const size_t off[] = {0, 3};
    checkLayout(f, 2, off, 4);
  }
  CStructLayout empty;
  EXPECT_EQ(empty.size(), 0u);
  // An unknown letter is refused by add.
  EXPECT_EQ(empty.add('x', 0, 0), TQERR_DB_INVALID_TYPE);
}

}  // namespace
