// Inputs are hand-built byte images (the documented examples and their corruptions), so the
// parser is never checked against our own composer's idea of the format, except in the round
// trip, which checks that the two agree.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/bytes.h"
#include "platform/area.h"

namespace {

using tqtest::Bytes;
using tqtest::hex;

// Any mode, through the va_list entry point.
TqErr parseMode(ParseState* st, int mode, TqParserAllocFn alloc, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  TqErr err = TqMsgVParse(st, mode, alloc, format, ap);
  va_end(ap);
  return err;
}

struct Parser {
  Bytes bytes;
  ParseState st;
  // The state points into this object's own bytes and starts at offset 0.
  explicit Parser(const char* hexText) : bytes(hex(hexText)) {
    TqMsgInitParse(&st, bytes.data(), bytes.size());
  }
  const uint8_t* at(size_t offset) const { return bytes.data() + offset; }
};

TEST(Parser, ReadsTheDocumentedImageByPointer) {
  Parser p("07000000 03000000 616200");
  int32_t i = 0;
  const char* s = nullptr;
  ASSERT_EQ(TqMsgParseGetPointer(&p.st, "i4c", &i, &s), 0u);
  EXPECT_EQ(i, 7);
  // The string lies at offset 8, after the 4-byte integer and the 4-byte length word, and the
  // parse ends at 11 = 8 + 3.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(s), p.at(8));  // no copy
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(p.st.offset, 11u);
}

TEST(Parser, ReadsFixedCodes) {
  // a, u1, i2, u4, i8, f (1.5), t
  Parser p("51 FF FEFF EFBEADDE FBFFFFFFFFFFFFFF 000000000000F83F E807 03 05 07 08 09 0C00");
  char a = 0;
  uint8_t u1 = 0;
  int16_t i2 = 0;
  uint32_t u4 = 0;
  int64_t i8 = 0;
  double f = 0;
  TqTIME t;
  // Filling with 0x5A shows which bytes the parser leaves untouched.
  memset(&t, 0x5A, sizeof t);
  ASSERT_EQ(TqMsgParseGetPointer(&p.st, "au1i2u4i8f3t9", &a, &u1, &i2, &u4, &i8, &f, &t), 0u);
  EXPECT_EQ(a, 'Q');
  EXPECT_EQ(u1, 0xFF);
  EXPECT_EQ(i2, -2);
  EXPECT_EQ(u4, 0xDEADBEEFu);
  EXPECT_EQ(i8, -5);
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 5);
  EXPECT_EQ(t.hour, 7);
  EXPECT_EQ(t.minute, 8);
  EXPECT_EQ(t.second, 9);
  EXPECT_EQ(t.msec, 12);
  EXPECT_EQ(t.reserved, 0x5A);  // the pad byte is not on the wire and stays as it was
  // Every byte of the image is consumed.
  EXPECT_EQ(p.st.offset, p.bytes.size());
}

TEST(Parser, NullMarkerFollowsTheMode) {
  struct Case {
    int mode;
    bool preset;
    TqErr err;
  };
  // Automatic mode with a preset variable resolves to copy and is refused. Without a preset
  // variable and with a callback it resolves to allocate and is accepted. Mode 9 is unknown and is
  // refused.
  const Case cases[] = {
      {TQPARSE_POINTER, false, 0},
      {TQPARSE_ALLOC, false, 0},
      {TQPARSE_AUTO, false, 0},
      {TQPARSE_AUTO, true, TQERR_COMMON_WRONG_ARGUMENTS},
      {TQPARSE_COPY, true, TQERR_COMMON_WRONG_ARGUMENTS},
      {TQPARSE_COPY, false, TQERR_COMMON_WRONG_ARGUMENTS},
      {TQPARSE_INTO, false, TQERR_COMMON_WRONG_ARGUMENTS},
      {9, false, TQERR_COMMON_WRONG_ARGUMENTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Parser p("FFFFFFFF");
    uint8_t dest[16];
    void* var = c.preset ? dest : nullptr;
    size_t size = 99;
    void* arg = c.mode == TQPARSE_INTO ? static_cast<void*>(dest) : static_cast<void*>(&var);
    EXPECT_EQ(parseMode(&p.st, c.mode, TqSysParserMemAlloc, "b16", arg, &size), c.err);
    // The length word is consumed before the mode is checked, so even refused cases end at 4.
    EXPECT_EQ(p.st.offset, 4u);  // past the length word in every case
    if (c.err == 0) {
      EXPECT_EQ(var, nullptr);
      // The size starts at 99, so 0 shows that it was written.
      EXPECT_EQ(size, 0u);
    }
  }
  Parser c("FFFFFFFF");
  const char* s = "preset";
  // Pointer mode accepts a null value even without a length, and it overwrites the preset pointer
  // with null.
  ASSERT_EQ(TqMsgParseGetPointer(&c.st, "c", &s), 0u);
  EXPECT_EQ(s, nullptr);
}

TEST(Parser, ModesDecideWhereValuesGo) {
  // c10 "hello", b4 {1,2,3}, z8 {2: AA BB}, d10.2
  const char* image = "06000000 68656C6C6F00 03000000 010203 02000000 AABB 020A 0000000C22";
  // The c value starts at 4, after its length word. b starts at 14 = 4 + 6 + 4, z data at 21 = 14
  // + 3 + 4, and d at 23 = 21 + 2.
  const size_t kC = 4, kB = 14, kZ = 21, kD = 23;

  {  // pointer
    Parser p(image);
    const void *c = nullptr, *b = nullptr, *z = nullptr, *d = nullptr;
    size_t bn = 0;
    ASSERT_EQ(TqMsgParseGetPointer(&p.st, "c10b4z8d10.2", &c, &b, &bn, &z, &d), 0u);
    EXPECT_EQ(c, p.at(kC));
    EXPECT_EQ(b, p.at(kB));
    EXPECT_EQ(bn, 3u);
    // z points at 17, its own length word.
    EXPECT_EQ(z, p.at(kZ - 4));  // the counted blob, length word included
    EXPECT_EQ(d, p.at(kD));
  }
  {  // copy into preset buffers; into the argument
    for (int mode : {TQPARSE_COPY, TQPARSE_AUTO, TQPARSE_INTO}) {
      SCOPED_TRACE(mode);
      Parser p(image);
      char c[11] = {};
      // The buffers are sized by the limits: c needs 10 + 1 bytes and z needs 8 plus its 4-byte
      // length word.
      uint8_t b[4] = {}, z[12] = {}, d[7] = {};
      void *cv = c, *bv = b, *zv = z, *dv = d;
      size_t bn = 0;
      TqErr err = mode == TQPARSE_INTO
                      ? parseMode(&p.st, mode, nullptr, "c10b4z8d10.2", c, b, &bn, z, d)
                      : parseMode(&p.st, mode, nullptr, "c10b4z8d10.2", &cv, &bv, &bn, &zv, &dv);
      ASSERT_EQ(err, 0u);
      EXPECT_STREQ(c, "hello");
      EXPECT_EQ(Bytes(b, b + 3), hex("010203"));
      EXPECT_EQ(bn, 3u);
      // z copies its length word plus its 2 bytes of data, 6 in all.
      EXPECT_EQ(Bytes(z, z + 6), hex("02000000 AABB"));
      EXPECT_EQ(Bytes(d, d + 7), hex("020A 0000000C22"));
    }
  }
  {  // copy with a null variable stores nothing but consumes the value
    Parser p(image);
    void* cv = nullptr;
    ASSERT_EQ(TqMsgParseCopy(&p.st, "c", &cv), 0u);
    EXPECT_EQ(cv, nullptr);
    // 10 = kB - 4 is the end of the whole c value, past its 6 bytes.
    EXPECT_EQ(p.st.offset, kB - 4);
  }
  {  // allocate, directly and through automatic mode
    for (int mode : {TQPARSE_ALLOC, TQPARSE_AUTO}) {
      Parser p(image);
      void *c = nullptr, *b = nullptr;
      size_t bn = 0;
      // Null variables with a callback make automatic mode allocate, and each block is returned
      // through TqSysParserMemFree.
      ASSERT_EQ(parseMode(&p.st, mode, TqSysParserMemAlloc, "cb", &c, &b, &bn), 0u);
      ASSERT_NE(c, nullptr);
      EXPECT_STREQ(static_cast<char*>(c), "hello");
      EXPECT_EQ(platform::areaMSize(c) >= 6, true);  // from the library's heap
      EXPECT_EQ(Bytes(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + 3), hex("010203"));
      TqSysParserMemFree(c);
      TqSysParserMemFree(b);
    }
  }
  {  // allocate without a callback copies nothing; an unknown mode stores nothing
    for (int mode : {TQPARSE_ALLOC, 7}) {
      Parser p(image);
      void* c = nullptr;
      ASSERT_EQ(parseMode(&p.st, mode, nullptr, "c", &c), 0u);
      EXPECT_EQ(c, nullptr);
      // Both cases still consume the value, up to 10.
      EXPECT_EQ(p.st.offset, kB - 4);
    }
  }
}

TEST(Parser, CopiesNeedALengthToBoundTheDestination) {
  // "c" and "b" without a length say nothing about the size of the caller's buffer.
  Parser p("06000000 68656C6C6F00");
  char small[2] = {};
  void* var = small;
  // Each of these four calls is refused before the length word is read, so the offset stays at 0
  // and small stays untouched throughout.
  EXPECT_EQ(parseMode(&p.st, TQPARSE_INTO, nullptr, "c", small), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgParseCopy(&p.st, "c", &var), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgParse(&p.st, nullptr, "c", &var), TQERR_COMMON_WRONG_ARGUMENTS);
  size_t n = 0;
  EXPECT_EQ(parseMode(&p.st, TQPARSE_INTO, nullptr, "b", small, &n), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(p.st.offset, 0u);
  EXPECT_EQ(small[0], 0);
  // With a length that the value exceeds, the value is refused before anything is copied.
  EXPECT_EQ(parseMode(&p.st, TQPARSE_INTO, nullptr, "c1", small), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(small[0], 0);
}

struct BadCase {
  const char* name;
  const char* format;
  const char* image;
  TqErr err;
  // How far the parser had read when it returned.
  size_t offsetAfter;
};

TEST(Parser, RefusesMalformedValues) {
  // Counted codes fail after their length word, leaving the offset at 4. Fixed and decimal codes
  // check before consuming, leaving it at 0. In u1c and u1q the u1 value is consumed first, which
  // leaves the offset at 1.
  const BadCase cases[] = {
      {"c without NUL", "c", "03000000 616263", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"c past the end", "c", "08000000 61626300", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"c of length 0", "c", "00000000", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"c2 too long", "c2", "04000000 61626300", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"c2 at its limit", "c2", "03000000 616200", 0, 7},
      {"b2 too long", "b2", "03000000 616263", TQERR_COMMON_WRONG_ARGUMENTS, 4},
      {"b past the end", "b", "05000000 6162", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"huge b", "b", "FEFFFFFF 00", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"z2 too long", "z2", "03000000 616263", TQERR_COMMON_WRONG_ARGUMENTS, 4},
      {"w odd", "w", "03000000 610000", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"w without 0", "w", "04000000 61006200", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"w1 too long", "w1", "06000000 610062000000", TQERR_MSG_BAD_PARSE_BLOCK, 4},
      {"decimal of another type", "d10.3", "020A 0000000000", TQERR_MSG_BAD_PARSE_BLOCK, 0},
      {"type word differs", "d10.3", "020A 000000000000", TQERR_MSG_BAD_PARSE_BLOCK, 0},
      {"type word matches", "d10.3", "030A 000000000000", 0, 8},
      {"decimal cut", "d10.2", "020A 00000000", TQERR_MSG_BAD_PARSE_BLOCK, 0},
      {"length word cut", "u1c", "01 030000", TQERR_MSG_BAD_PARSE_BLOCK, 1},
      {"t cut", "t", "E807030507080900", TQERR_MSG_BAD_PARSE_BLOCK, 0},
      {"u8 cut", "u8", "01020304050607", TQERR_MSG_BAD_PARSE_BLOCK, 0},
      {"unknown code", "u1q", "0102", TQERR_COMMON_WRONG_ARGUMENTS, 1},
      {"bad width", "i3", "010203", TQERR_COMMON_WRONG_ARGUMENTS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parser p(c.image);
    void* slots[2] = {};
    size_t n = 0;
    uint64_t fixed[2] = {};
    // For fixed first codes, fixed[0] takes that value, and slots and n absorb whatever arguments
    // follow.
    TqErr err = c.format[0] == 'u' || c.format[0] == 'i' || c.format[0] == 't'
                    ? TqMsgParseGetPointer(&p.st, c.format, &fixed[0], &slots[0], &n)
                    : TqMsgParseGetPointer(&p.st, c.format, &slots[0], &n);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(p.st.offset, c.offsetAfter);
  }
}

TEST(Parser, RefusesMissingArguments) {
  Parser p("01000000");
  uint32_t v = 0;
  for (const char* format : {"u4", "a", "f", "t", "c", "b", "z", "w", "d4"}) {
    SCOPED_TRACE(format);
    // A null first argument is refused before anything is read, for every code.
    EXPECT_EQ(TqMsgParseGetPointer(&p.st, format, nullptr, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
    EXPECT_EQ(p.st.offset, 0u);
  }
  EXPECT_EQ(TqMsgParseGetPointer(nullptr, "u4", &v), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgParseGetPointer(&p.st, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  ParseState empty;
  TqMsgInitParse(&empty, nullptr, 0);
  // A state with null data is refused even with an empty format, while an empty format on real
  // bytes succeeds and reads nothing.
  EXPECT_EQ(TqMsgParseGetPointer(&empty, ""), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgParseGetPointer(&p.st, ""), 0u);
}

TEST(Parser, PositionBeyondTheSizeReadsNothing) {
  Parser p("01020304");
  size_t at = 0;
  uint8_t v = 0;
  // The position is stored as given, even past the 4-byte size.
  ASSERT_EQ(TqMsgParseSetCurrentIndex(&p.st, 100), 0u);
  ASSERT_EQ(TqMsgParseGetCurrentIndex(&p.st, &at), 0u);
  EXPECT_EQ(at, 100u);
  EXPECT_EQ(TqMsgParseGetPointer(&p.st, "u1", &v), TQERR_MSG_BAD_PARSE_BLOCK);
  ASSERT_EQ(TqMsgParseSetCurrentIndex(&p.st, 4), 0u);
  // Offset 4 equals the size, so no byte is left for u1.
  EXPECT_EQ(TqMsgParseGetPointer(&p.st, "u1", &v), TQERR_MSG_BAD_PARSE_BLOCK);
  ASSERT_EQ(TqMsgResetParse(&p.st), 0u);
  ASSERT_EQ(TqMsgParseGetPointer(&p.st, "u1", &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(TqMsgFreeParse(&p.st), 0u);
}

// Every code, composed and read back: the composer and the parser agree, and a cut anywhere
// inside the image is an error (never a read past the bytes, which ASan would report).
TEST(Parser, RoundTripAndEveryTruncation) {
  const char* format = "ai1u2i4u8fb8c12w4z6d9.3tb";
  TqBCDII dec{};
  dec.type = 0x0903;
  dec.digits[0] = 1;
  dec.digits[4] = 50;
  const uint16_t wide[] = {'w', 'i', 0};
  const uint8_t blob[] = {2, 0, 0, 0, 0xCA, 0xFE};
  TqTIME time{};
  time.year = 1999;
  time.month = 12;
  time.day = 31;
  time.msec = 999;
  ComposeBuffer cb;
  TqMsgInitCompose(&cb);
  ASSERT_EQ(TqMsgCompose(&cb, format, 'z', -3, 65535, -100000, uint64_t{1} << 63, 2.25, "\x00\x01",
                         size_t{2}, "text", wide, blob, &dec, &time, nullptr, size_t{0}),
            0u);
  const Bytes image(cb.data, cb.data + cb.length);
  TqMsgFreeCompose(&cb);
  // b8 with 2 bytes takes 4 + 2 = 6 and c12 "text" takes 4 + 5 = 9. w4 with "wi" and its
  // terminator takes 4 + 6 = 10, and the blob already holds its own length word. The final null b
  // is a bare 4-byte length word, so the total is 75.
  ASSERT_EQ(image.size(), 1 + 1 + 2 + 4 + 8 + 8 + 6 + 9 + 10 + 6 + 7 + 9 + 4u);

  // Every proper prefix, down to 0 bytes, must fail as a bad block without the offset passing the
  // cut; only the full image parses.
  for (size_t cut = 0; cut <= image.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A copy of exactly cut bytes on the heap, so any overread is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[cut ? cut : 1]);
    memcpy(bytes.get(), image.data(), cut);
    ParseState st;
    TqMsgInitParse(&st, bytes.get(), cut);
    char a = 0;
    int8_t i1 = 0;
    uint16_t u2 = 0;
    int32_t i4 = 0;
    uint64_t u8 = 0;
    double f = 0;
    const uint8_t* b = nullptr;
    size_t bn = 0;
    const char* c = nullptr;
    const uint16_t* w = nullptr;
    const uint8_t* z = nullptr;
    const uint8_t* d = nullptr;
    TqTIME t{};
    // These start non-null and non-zero, so the checks below show that the null value overwrote
    // them.
    const uint8_t* nb = reinterpret_cast<const uint8_t*>(1);
    size_t nbn = 5;
    TqErr err = TqMsgParseGetPointer(&st, format, &a, &i1, &u2, &i4, &u8, &f, &b, &bn, &c, &w, &z,
                                     &d, &t, &nb, &nbn);
    EXPECT_LE(st.offset, cut);
    if (cut < image.size()) {
      EXPECT_EQ(err, TQERR_MSG_BAD_PARSE_BLOCK);
      continue;
    }
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(a, 'z');
    EXPECT_EQ(i1, -3);
    EXPECT_EQ(u2, 65535);
    EXPECT_EQ(i4, -100000);
    EXPECT_EQ(u8, uint64_t{1} << 63);
    EXPECT_EQ(f, 2.25);
    EXPECT_EQ(bn, 2u);
    EXPECT_EQ(b[1], 1);
    EXPECT_STREQ(c, "text");
    EXPECT_EQ(memcmp(w, wide, sizeof wide), 0);
    EXPECT_EQ(memcmp(z, blob, sizeof blob), 0);
    // The d9.3 image is 7 bytes, matching its share of the total above.
    EXPECT_EQ(memcmp(d, &dec, 7), 0);
    EXPECT_EQ(memcmp(&t, &time, sizeof t), 0);
    EXPECT_EQ(nb, nullptr);
    EXPECT_EQ(nbn, 0u);
  }
}

}  // namespace
