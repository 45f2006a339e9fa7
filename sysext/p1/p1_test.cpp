// P1 composer and parser through the core's generic calls, as their users drive them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TqSysExt.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Creates a P1 composer per holder and frees it at scope exit. bytes() copies out the used part of
// the buffer, or returns nothing when no byte is used.
struct ComposerHolder {
  ITqSysComposer* c = nullptr;
  ComposerHolder() { EXPECT_EQ(TqSysCreateP1Composer(&c), 0u); }
  ~ComposerHolder() { TqSysFreeComposer(c); }
  Bytes bytes() const {
    void* data = nullptr;
    size_t size = 0;
    TqSysComposeGetBuffer(c, &data);
    TqSysComposeGetSize(c, &size);
    return size ? Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size) : Bytes();
  }
};

struct ParserHolder {
  ITqSysParser* p = nullptr;
  ParserHolder() { EXPECT_EQ(TqSysCreateP1Parser(&p), 0u); }
  ~ParserHolder() { TqSysFreeParser(p); }
};

// The type is set before the text is read, so the value comes out at precision p and scale s.
TqBCDII decimal(int p, int s, const char* text) {
  TqBCDII v{};
  v.type = TQBCDII_TYPE(p, s);
  EXPECT_EQ(TqBCDIIGetFromStr(&v, text) & TQBCDII_FAILED, 0u) << text;
  return v;
}

// One composer call, the code it must return, and the bytes left in the buffer afterwards, which
// also show what a failing call kept.
struct ComposeCase {
  const char* name;
  std::function<TqErr(ITqSysComposer*)> compose;
  TqErr code;
  Bytes bytes;  // what the buffer holds afterwards
};

TEST(P1Composer, FieldsAsTheFormatDrawsThem) {
  // 999 ms is written as (999 + 5) / 10 = 100 hundredths, the last byte the t case expects.
  static const TqTIME lastMoment{2024, 12, 31, 23, 59, 59, 0, 999};
  // s3.1 adds 8 x 10^2 to the three digits. 1.5 is 015, and 015 + 800 = 815, packed 81 50. -1.5
  // gives -15 + 800 = 785, packed 78 50. Zero gives 800, packed 80 00.
  static const TqBCDII plus = decimal(3, 1, "1.5"), minus = decimal(3, 1, "-1.5"),
                       zero = decimal(3, 1, "0");
  static const uint16_t wide[] = {'a', 'b', 0};
  // Fields before a failing one stay: the blank after 'a' fails with 'x' already written, and
  // "i1x" keeps the 7. i1 and i2 keep the low bytes of 0x1FF and -2. A bound of 4 refuses five
  // bytes, and unsigned d3.1 refuses -1.5 with nothing written.
  const std::vector<ComposeCase> cases = {
      {"blank between fields", [](auto c) { return TqSysCompose(c, "a i4", 'x', 5); }, 2, {'x'}},
      {"a then i4", [](auto c) { return TqSysCompose(c, "ai4", 'x', 5); }, 0, {'x', 5, 0, 0, 0}},
      {"i1 i2 u4 low bytes", [](auto c) { return TqSysCompose(c, "i1i2u4", 0x1FF, -2, 0x01020304); },
       0, {0xFF, 0xFE, 0xFF, 4, 3, 2, 1}},
      {"c5 five chars", [](auto c) { return TqSysCompose(c, "c5", "abcde"); }, 0,
       {'a', 'b', 'c', 'd', 'e', 0}},
      {"c5 six chars", [](auto c) { return TqSysCompose(c, "c5", "abcdef"); }, 2, {}},
      {"c empty", [](auto c) { return TqSysCompose(c, "c", ""); }, 0, {0}},
      {"c null", [](auto c) { return TqSysCompose(c, "c", static_cast<const char*>(nullptr)); }, 2, {}},
      {"w two units", [](auto c) { return TqSysCompose(c, "w", wide); }, 0, {'a', 0, 'b', 0, 0, 0}},
      {"b null length 0", [](auto c) { return TqSysCompose(c, "b", static_cast<const void*>(nullptr), size_t{0}); },
       0, {0, 0, 0, 0}},
      {"b4 five bytes", [](auto c) { return TqSysCompose(c, "b4", "12345", size_t{5}); }, 2, {}},
      {"b2 two bytes", [](auto c) { return TqSysCompose(c, "b2", "xy", size_t{2}); }, 0, {2, 0, 0, 0, 'x', 'y'}},
      {"z null", [](auto c) { return TqSysCompose(c, "z", static_cast<const void*>(nullptr)); }, 2, {}},
      {"t 23:59:59.999", [](auto c) { return TqSysCompose(c, "t", &lastMoment); }, 0,
       {0xE8, 0x07, 12, 31, 23, 59, 59, 100}},
      {"s3.1 1.5", [](auto c) { return TqSysCompose(c, "s3.1", &plus); }, 0, {0x81, 0x50}},
      {"s3.1 -1.5", [](auto c) { return TqSysCompose(c, "s3.1", &minus); }, 0, {0x78, 0x50}},
      {"s3.1 0", [](auto c) { return TqSysCompose(c, "s3.1", &zero); }, 0, {0x80, 0x00}},
      {"d3.1 1.5", [](auto c) { return TqSysCompose(c, "d3.1", &plus); }, 0, {0x01, 0x50}},
      {"d3.1 -1.5", [](auto c) { return TqSysCompose(c, "d3.1", &minus); }, 14, {}},
      {"d80 too long", [](auto c) { return TqSysCompose(c, "d80", &plus); }, 2, {}},
      {"i8 without option", [](auto c) { return TqSysCompose(c, "i8", 5LL); }, 2, {}},
      {"u8", [](auto c) { return TqSysCompose(c, "u8", 5LL); }, 2, {}},
      {"i3", [](auto c) { return TqSysCompose(c, "i3", 5); }, 2, {}},
      {"unknown letter", [](auto c) { return TqSysCompose(c, "i1x", 7, 1); }, 2, {7}},
      {"upper-case letter", [](auto c) { return TqSysCompose(c, "A", 'x'); }, 2, {}},
      {"f", [](auto c) { return TqSysCompose(c, "f", 1.0); }, 0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  // Each case gets a fresh composer, so no bytes carry over from the case before.
  for (const ComposeCase& tc : cases) {
    ComposerHolder h;
    EXPECT_EQ(tc.compose(h.c), tc.code) << tc.name;
    EXPECT_EQ(h.bytes(), tc.bytes) << tc.name;
  }
}

TEST(P1Composer, I8NeedsOptionBit0AndAFourByteValue) {
  ComposerHolder h;
  // With bit 0 set, i8 is accepted but its value must fit 0..4294967295. So -1 and 4294967296 are
  // refused and add nothing after the first four bytes.
  ASSERT_EQ(h.c->SetOption(1), 0u);
  EXPECT_EQ(TqSysCompose(h.c, "i8", 4294967295LL), 0u);
  EXPECT_EQ(TqSysCompose(h.c, "i8", -1LL), 2u);
  EXPECT_EQ(TqSysCompose(h.c, "i8", 4294967296LL), 2u);
  EXPECT_EQ(h.bytes(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(P1Composer, ComposeAtIndexOverwritesAndExtends) {
  ComposerHolder h;
  EXPECT_EQ(TqSysComposeAtIndex(h.c, 0, "i1", 1), 2u);  // nothing composed yet
  ASSERT_EQ(TqSysCompose(h.c, "i4", 0x04030201), 0u);
  EXPECT_EQ(TqSysComposeAtIndex(h.c, 4, "i1", 9), 2u);  // index at the used size
  // Index 2 is below the used size 4. The i4 ends at 6, so bytes 2 and 3 are overwritten and the
  // used size grows from 4 to 6.
  EXPECT_EQ(TqSysComposeAtIndex(h.c, 2, "i4", 0x0A0B0C0D), 0u);
  EXPECT_EQ(h.bytes(), (Bytes{1, 2, 0x0D, 0x0C, 0x0B, 0x0A}));
  // The new end 2 is below the old used size 6, which is kept.
  EXPECT_EQ(TqSysComposeAtIndex(h.c, 1, "i1", 7), 0u);
  EXPECT_EQ(h.bytes(), (Bytes{1, 7, 0x0D, 0x0C, 0x0B, 0x0A}));
  // A failing field leaves the used size at the end of the last good one.
  EXPECT_EQ(TqSysComposeAtIndex(h.c, 0, "i1?", 5), 2u);
  // The i1 ended at 1 before '?' failed, so only the byte 5 is left of the six.
  EXPECT_EQ(h.bytes(), (Bytes{5}));
  // Reset keeps the buffer; a large field grows it.
  EXPECT_EQ(TqSysResetComposer(h.c), 0u);
  std::string big(2000, 'q');
  // 2000 characters plus the NUL are 2001 bytes, more than the earlier small fields made room for,
  // so reserve must grow the buffer.
  EXPECT_EQ(TqSysCompose(h.c, "c", big.c_str()), 0u);
  EXPECT_EQ(h.bytes().size(), 2001u);
}

TEST(P1Parser, ReadsFieldsAndRefusesWhatItCannotBound) {
  ParserHolder h;
  uint8_t one = 0;
  size_t index = 0;
  // Before Init there is no data, so Parse and GetIndex take their not-initialized return, seen
  // here as 6. A size of 0 is refused as a wrong argument.
  EXPECT_EQ(TqSysParse(h.p, "i1", &one), 6u);
  EXPECT_EQ(TqSysGetIndex(h.p, &index), 6u);
  EXPECT_EQ(TqSysInitParser(h.p, "x", 0), 2u);

  // The bytes follow "ai4c7ts3.1b4": 'x'; i4 5; "hi" and its NUL; eight time bytes with the year
  // little-endian and 100 hundredths; 78 50, which is -1.5 under s3.1; and a b field of length 2
  // holding "ab". That is 24 bytes in all.
  const uint8_t data[] = {'x', 5, 0, 0, 0, 'h', 'i', 0, 0xE8, 0x07, 12, 31, 23, 59, 59, 100,
                          0x78, 0x50, 2, 0, 0, 0, 'a', 'b'};
  ASSERT_EQ(TqSysInitParser(h.p, data, sizeof data), 0u);
  char a = 0;
  int32_t i4 = 0;
  char text[8] = {};
  TqTIME t{};
  TqBCDII d{};
  // The type is set beforehand, so the parser keeps it instead of writing the field's own.
  d.type = TQBCDII_TYPE(3, 1);
  uint8_t blob[4] = {};
  uint32_t blobLen = 0;
  ASSERT_EQ(TqSysParse(h.p, "ai4c7ts3.1b4", &a, &i4, text, &t, &d, blob, &blobLen), 0u);
  EXPECT_EQ(a, 'x');
  EXPECT_EQ(i4, 5);
  EXPECT_STREQ(text, "hi");
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.msec, 1000);  // 100 hundredths
  EXPECT_EQ(TqBCDIICmp(&d, &(const TqBCDII&)decimal(3, 1, "-1.5")), 0);
  EXPECT_EQ(blobLen, 2u);
  EXPECT_EQ(std::memcmp(blob, "ab", 2), 0);
  ASSERT_EQ(TqSysGetIndex(h.p, &index), 0u);
  // All 24 bytes were consumed, so the index equals the data size and one more field finds nothing
  // left.
  EXPECT_EQ(index, sizeof data);
  EXPECT_EQ(TqSysParse(h.p, "a", &a), 2u);  // nothing left

  struct Refused {
    const char* format;
    Bytes data;
  };
  // Every body here must be refused: no bound or a zero one, a text or length longer than the
  // bound or the data, a nibble above 9, a precision over 79, or a letter that starts no field.
  const std::vector<Refused> refused = {
      {"i8", {1, 0, 0, 0, 0, 0, 0, 0}},     // no 8-byte integers, whatever wrote them
      {"c", {'a', 0}},                      // no size: the data would decide the copy
      {"w", {'a', 0, 0, 0}},
      {"b", {1, 0, 0, 0, 'a'}},
      {"b0", {1, 0, 0, 0, 'a'}},
      {"z", {1, 0, 0, 0, 'a'}},
      {"c3", {'a', 'b', 'c', 'd', 0}},      // no NUL within n + 1 bytes
      {"b4", {5, 0, 0, 0, 1, 2, 3, 4, 5}},  // longer than n
      {"b8", {5, 0, 0, 0, 1, 2}},           // longer than the data
      {"d3", {0x1A, 0}},                    // a nibble above 9
      {"d80", {0}},
      {"q", {0}},
  };
  // Each refusal runs on a fresh parser. The index must still be 0, because a failing field never
  // moves pos_.
  for (const Refused& r : refused) {
    ParserHolder p;
    ASSERT_EQ(TqSysInitParser(p.p, r.data.data(), r.data.size()), 0u);
    uint8_t out[64] = {};
    uint32_t len = 0;
    TqBCDII dec{};
    dec.type = TQBCDII_TYPE(3, 0);
    // A d field needs a decimal destination and the other letters get a 64-byte buffer. len is the
    // length destination that b takes next.
    void* first = (r.format[0] == 'd') ? static_cast<void*>(&dec) : static_cast<void*>(out);
    EXPECT_EQ(TqSysParse(p.p, r.format, first, &len), 2u) << r.format;
    size_t at = 99;
    TqSysGetIndex(p.p, &at);
    EXPECT_EQ(at, 0u) << r.format;
  }
}

TEST(P1Parser, WideTextWithoutTerminatorStoresNothing) {
  ParserHolder h;
  const uint8_t data[] = {'a', 0, 'b', 0};
  ASSERT_EQ(TqSysInitParser(h.p, data, sizeof data), 0u);
  // w7 over 'a' 0 'b' 0 has two units and no NUL unit, so the field fails and out keeps its marker
  // 0x7777.
  uint16_t out[8] = {0x7777, 0x7777};
  EXPECT_EQ(TqSysParse(h.p, "w7", out), 2u);
  EXPECT_EQ(out[0], 0x7777);
}

// A record of every type the parser reads travels through the core's record glue.
TEST(P1Record, RoundTripsThroughTheRecordGlue) {
  // The scheme has one field of every type the parser reads, so composing from in and parsing into
  // out passes through each case once.
  tqtest::TempDir dir("tqp1");
  const std::string ini = dir.write("s.ini",
                                    "[dbscheme:S]\ntable=T\n[table:S:T]\n"
                                    "field=a,a\nfield=b1,i1\nfield=b2,u2\nfield=b4,i4\nfield=c,c20\n"
                                    "field=w,w10\nfield=bin,b16\nfield=z,z16\nfield=f,f\nfield=t,t\n"
                                    "field=d,d10.2\nfield=s,s10.2\n");
  TqDBScheme* scheme = nullptr;
  ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "S"), 0u);
  TqDBTableScheme* table = nullptr;
  ASSERT_EQ(TqSchemeGetTableByIndex(scheme, 0, &table), 0u);
  TqDBRecord* in = nullptr;
  TqDBRecord* out = nullptr;
  ASSERT_EQ(TqRecordCreateInMemory(&in, table), 0u);
  ASSERT_EQ(TqRecordCreateInMemory(&out, table), 0u);

  const char a = 'Q';
  const int8_t b1 = -3;
  const uint16_t b2 = 65000;
  const int32_t b4 = -123456;
  const uint16_t w[] = {'w', 0x263A, 0};
  const uint8_t bin[] = {0, 1, 2, 0xFF};
  const uint8_t z[] = {3, 0, 0, 0, 'z', 'z', 'z'};
  const double f = -2.25;
  const TqTIME t{2001, 2, 3, 4, 5, 6, 0, 780};
  // d10.2 and s10.2 each pack into (10 + 1) / 2 = 5 bytes of the body.
  const TqBCDII d = decimal(10, 2, "12345678.91"), s = decimal(10, 2, "-7.5");
  ASSERT_EQ(TqRecordSetField(in, "a", &a, 1), 0u);
  ASSERT_EQ(TqRecordSetField(in, "b1", &b1, 1), 0u);
  ASSERT_EQ(TqRecordSetField(in, "b2", &b2, 2), 0u);
  ASSERT_EQ(TqRecordSetField(in, "b4", &b4, 4), 0u);
  // The five bytes are the text and its NUL, which the c20 field writes as 5 bytes of the body.
  ASSERT_EQ(TqRecordSetField(in, "c", "text", 5), 0u);
  ASSERT_EQ(TqRecordSetField(in, "w", w, sizeof w), 0u);
  ASSERT_EQ(TqRecordSetField(in, "bin", bin, sizeof bin), 0u);
  ASSERT_EQ(TqRecordSetField(in, "z", z, sizeof z), 0u);
  ASSERT_EQ(TqRecordSetField(in, "f", &f, 8), 0u);
  ASSERT_EQ(TqRecordSetField(in, "t", &t, sizeof t), 0u);
  ASSERT_EQ(TqRecordSetField(in, "d", &d, 2 + 5), 0u);
  ASSERT_EQ(TqRecordSetField(in, "s", &s, 2 + 5), 0u);

  ComposerHolder c;
  ASSERT_EQ(TqSysComposeFromRecord(c.c, in), 0u);
  const Bytes body = c.bytes();
  // 1+1+2+4 + 5 + 6 + (4+4) + (4+3) + 8 + 8 + 5 + 5
  EXPECT_EQ(body.size(), 60u);
  ParserHolder p;
  ASSERT_EQ(TqSysInitParser(p.p, body.data(), body.size()), 0u);
  ASSERT_EQ(TqSysParseToRecord(p.p, out), 0u);

  size_t size = 0;
  ASSERT_EQ(TqRecordGetStructSize(table, &size), 0u);
  std::vector<uint8_t> imageIn(size), imageOut(size);
  ASSERT_EQ(TqRecordCopyToStruct(in, imageIn.data(), &size), 0u);
  ASSERT_EQ(TqRecordCopyToStruct(out, imageOut.data(), &size), 0u);
  // Equal struct images show that every field came back unchanged, including the sign of s and the
  // 780 ms of t, which travel as a sign-biased packed number and 78 hundredths.
  EXPECT_EQ(imageIn, imageOut);
  TqRecordFree(in);
  TqRecordFree(out);
  TqSchemeFreeTableScheme(table);
  TqSchemeFreeScheme(scheme);
}

}  // namespace
