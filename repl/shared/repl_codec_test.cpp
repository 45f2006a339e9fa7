/*
 * Tests of the DATA codecs: type texts turned into field codecs, records built by DataComposer and
 * read back by readRecord, the DataInfo head and entries, the revision list, and the reader's
 * refusals. Expected wire bytes are drawn by hand with Image and compared as hex, so a mismatch
 * shows the exact byte. Target keeps what readRecord hands over, per field index, so each value
 * can be checked after the read. Composing runs beginTable, addRecord, endTable, then finish, and
 * only finish's outputs are parsed back.
 */
#include "repl/shared/repl_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "testing/bytes.h"

namespace nm_TqReplShared {
namespace {

using namespace nm_TqReplWire;
using tqtest::Bytes;
using tqtest::hex;
using tqtest::toHex;

// Chains little-endian appends (u8, u16, u32, u64, raw); the bytes collect in v.
struct Image : tqtest::ByteWriter<Image> {};

// A refused type fails the test through EXPECT_EQ but still appends a default codec (kRead1), so
// the caller goes on with a list of the right length.
std::vector<FieldCodec> codecs(std::initializer_list<const char*> types) {
  std::vector<FieldCodec> out;
  for (const char* t : types) {
    FieldCodec f;
    EXPECT_EQ(fieldCodecOf(t, &f), 0u) << t;
    out.push_back(f);
  }
  return out;
}

// Keeps what the reader sets, by field.
struct Target : IFieldTarget {
  // A copy of each value's bytes; a field set twice keeps the last.
  std::map<uint32_t, Bytes> values;
  std::map<uint32_t, bool> nulls;
  TqErr SetField(uint32_t index, const void* value, size_t size) override {
    auto* p = static_cast<const uint8_t*>(value);
    values[index] = Bytes(p, p + size);
    return 0;
  }
  TqErr SetNull(uint32_t index) override {
    nulls[index] = true;
    return 0;
  }
};

// Largest sizes follow the header: c20 is N + 1 = 21, w10 is 2N + 2 = 22, z10 is N + 4 = 14, and
// d16.5 is 16 / 2 + 2 + 1 (16 | 5 is odd) = 11.
TEST(ReplCodec, ReadKindsAndLargestSizes) {
  struct Case {
    const char* type;
    ReadKind kind;
    uint64_t largest;
  } cases[] = {
      {"c20", kReadString, 21}, {"w10", kReadWString, 22}, {"b16", kReadBinary, 16},
      {"z10", kReadBlob, 14},   {"a", kRead1, 1},          {"i1", kRead1, 1},
      {"u2", kRead2, 2},        {"i4", kRead4, 4},         {"u8", kRead8, 8},
      {"t", kReadTime, 10},     {"d16.5", kReadDecimal, 11}, {"s5.2", kReadDecimal, 5},
      {"f", kReadDouble, 8},
  };
  for (const Case& c : cases) {
    FieldCodec f;
    ASSERT_EQ(fieldCodecOf(c.type, &f), 0u) << c.type;
    EXPECT_EQ(f.kind, c.kind) << c.type;
    EXPECT_EQ(f.largest, c.largest) << c.type;
  }
  FieldCodec f;
  // i3 is an integer of a width other than 1, 2, 4 or 8; x is no type letter.
  EXPECT_EQ(fieldCodecOf("i3", &f), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(fieldCodecOf("x4", &f), TQERR_COMMON_WRONG_ARGUMENTS);
}

// One record of every type letter, written and read back; the expected bytes are drawn here
// from the record layout, field by field.
TEST(ReplCodec, RecordOfEveryTypeLetter) {
  auto fields = codecs({"a", "i1", "u2", "i4", "u8", "f", "t", "d5.2", "c10", "w4", "b3", "z8"});
  char a = 'Q';
  int8_t i1 = -2;
  uint16_t u2 = 0x1234;
  int32_t i4 = -5;
  uint64_t u8 = 0x0102030405060708ull;
  double f = 1.5;
  TqTIME t{2024, 3, 5, 7, 8, 9, 0xEE, 12};
  TqBCDII d{};
  d.type = TQBCDII_TYPE(5, 2);
  d.digits[0] = 1; d.digits[1] = 23; d.digits[2] = 45;
  char c[11] = "abc";
  uint16_t w[5] = {'h', 'i', 0, 0, 0};
  uint8_t b[3] = {9, 8, 7};
  uint8_t z[12] = {2, 0, 0, 0, 0xAA, 0xBB};
  const void* values[] = {&a, &i1, &u2, &i4, &u8, &f, &t, &d, c, w, b, z};
  size_t sizes[] = {1, 1, 2, 4, 8, 8, sizeof t, sizeof d, sizeof c, sizeof w, 3, sizeof z};
  bool nulls[12] = {};
  // Field 3 holds -5, yet the expected image has u32(0): a null field sends its type's empty
  // value.
  nulls[3] = true;  // a null field still sends its bytes
  DataComposer composer;
  composer.beginTable(0);
  ASSERT_EQ(composer.addRecord(fields, values, sizes, nulls, false), 0u);
  composer.endTable(true, 77);

  uint64_t fbits;
  std::memcpy(&fbits, &f, 8);
  Image want;
  // i1 -2 goes as 0xFE; t as 9 bytes (year, five bytes, msec) without the 0xEE byte; d5.2 as its
  // type word 0x0502 and 5 / 2 + 1 = 3 digit bytes; c as length 4 with its NUL; w as 6 bytes,
  // three units; z as length 2 and those 2 bytes only, not its 12.
  want.u8('Q').u8(0xFE).u16(0x1234).u32(0).u64(0x0102030405060708ull).u64(fbits)
      .u16(2024).u8(3).u8(5).u8(7).u8(8).u8(9).u16(12)
      .u16(0x0502).u8(1).u8(23).u8(45)
      .u32(4).raw("abc", 4)
      .u32(6).u16('h').u16('i').u16(0)
      .u32(3).u8(9).u8(8).u8(7)
      .u32(2).u8(0xAA).u8(0xBB);
  EXPECT_EQ(toHex(composer.rawBody()), toHex(want.v));

  Bytes dataInfo, rdi2, nullFields, body;
  ASSERT_EQ(composer.finish(kDataEndOfSnapshot, kCompressionNone, &dataInfo, &rdi2, &nullFields,
                            &body), 0u);
  // Twelve fields need ceil(12 / 8) = 2 bytes; field 3 sets bit 3 of the first, 0x08.
  EXPECT_EQ(toHex(nullFields), "0800");  // field 3 null: bit 3 of the first of two bytes
  // One TqRDI2 entry of 12 bytes: client table 0 and the reached revision 77.
  EXPECT_EQ(toHex(rdi2), toHex(Image().u32(0).u64(77).v));

  Cursor bc{body.data(), body.size(), 0}, nc{nullFields.data(), nullFields.size(), 0};
  Target target;
  RecordRead read;
  ASSERT_EQ(readRecord(fields, false, &bc, &nc, &target, &read), 0u);
  EXPECT_EQ(read.fields, 12u);
  EXPECT_EQ(bc.pos, body.size());
  EXPECT_EQ(nc.pos, 2u);
  EXPECT_TRUE(target.nulls[3]);
  EXPECT_EQ(target.nulls.size(), 1u);
  TqTIME back;
  ASSERT_EQ(target.values[6].size(), 10u);
  std::memcpy(&back, target.values[6].data(), 10);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.second, 9);
  // Only 9 bytes travel, so the 0xEE put in reserved comes back as 0.
  EXPECT_EQ(back.reserved, 0);  // not sent
  EXPECT_EQ(back.msec, 12);
  // The type word 0x0502 in little-endian order, then the digits 1, 23, 45.
  EXPECT_EQ(toHex(target.values[7]), "020501172d");
  EXPECT_EQ(target.values[8], Bytes({'a', 'b', 'c', 0}));
  EXPECT_EQ(toHex(target.values[11]), "02000000aabb");  // z keeps its length word
}

TEST(ReplCodec, ReducedDeletedRowIsIdRevActAndOneNullByte) {
  auto fields = codecs({"i8", "i8", "i8", "c20", "i4", "i4", "i4", "i4", "i4", "i4"});
  int64_t id = 7, rev = 100, act = 7;
  char name[21] = "gone";
  int32_t v = 1;
  const void* values[] = {&id, &rev, &act, name, &v, &v, &v, &v, &v, &v};
  size_t sizes[] = {8, 8, 8, 21, 4, 4, 4, 4, 4, 4};
  DataComposer composer(true);
  composer.beginTable(3);
  // No null array: no field is null. Deleted under reduced rows, so only id, rev and act are
  // written.
  ASSERT_EQ(composer.addRecord(fields, values, sizes, nullptr, true), 0u);
  composer.endTable(false, 100);
  Bytes dataInfo, rdi2, nullFields, body;
  ASSERT_EQ(composer.finish(kDataReducedDeleted, kCompressionLZO, &dataInfo, &rdi2, &nullFields,
                            &body), 0u);
  // 24 bytes is under the 500-byte rule, so the LZO method is not applied and the body stays raw.
  EXPECT_EQ(toHex(body), toHex(Image().u64(7).u64(100).u64(7).v));
  // The null flags cover the three fields sent: one byte, not the two that ten fields would take.
  EXPECT_EQ(toHex(nullFields), "00");

  Cursor bc{body.data(), body.size(), 0}, nc{nullFields.data(), nullFields.size(), 0};
  Target target;
  RecordRead read;
  ASSERT_EQ(readRecord(fields, true, &bc, &nc, &target, &read), 0u);
  EXPECT_TRUE(read.deleted);
  EXPECT_EQ(read.fields, 3u);
  EXPECT_EQ(nc.pos, 1u);
  EXPECT_EQ(target.values.size(), 3u);
}

// With no table begun, finish gives a 12-byte head with no entries, no TqRDI2 entry and an empty
// body.
TEST(ReplCodec, EmptyEndOfSnapshotDataInfo) {
  DataComposer composer;
  Bytes dataInfo, rdi2, nullFields, body;
  ASSERT_EQ(composer.finish(kDataEndOfSnapshot, kCompressionLZO, &dataInfo, &rdi2, &nullFields,
                            &body), 0u);
  EXPECT_EQ(toHex(dataInfo), "040000000000000000000000");
  EXPECT_TRUE(rdi2.empty());
  EXPECT_TRUE(body.empty());
}

TEST(ReplCodec, TwoTablesShareOneBodyAndATableWithoutRecordsOnlyInRDI2) {
  auto t0 = codecs({"i8", "i8", "i8"});
  auto t1 = codecs({"i8", "i8", "i8", "c4"});
  int64_t id = 1, rev = 2, act = 0;
  char c[5] = "xy";
  const void* v0[] = {&id, &rev, &act};
  size_t s0[] = {8, 8, 8};
  const void* v1[] = {&id, &rev, &act, c};
  size_t s1[] = {8, 8, 8, 5};
  DataComposer composer;
  composer.beginTable(0);
  ASSERT_EQ(composer.addRecord(t0, v0, s0, nullptr, false), 0u);
  ASSERT_EQ(composer.addRecord(t0, v0, s0, nullptr, false), 0u);
  composer.endTable(false, 2);
  composer.beginTable(2);
  // A table ended without records gets a TqRDI2 entry but no table entry.
  composer.endTable(true, 40);  // completed without records
  composer.beginTable(1);
  ASSERT_EQ(composer.addRecord(t1, v1, s1, nullptr, false), 0u);
  composer.endTable(true, 2);
  Bytes dataInfo, rdi2, nullFields, body;
  ASSERT_EQ(composer.finish(0, kCompressionNone, &dataInfo, &rdi2, &nullFields, &body), 0u);
  Image want;
  // 79 is the body length: table 0 has two rows of 3 × 8 = 48 bytes, and table 1 has 24 bytes plus
  // c4 "xy" as length 3 and 3 bytes = 31.
  want.u32(0).u32(48 + 31).u32(0);
  want.u32(0).u32(2).u32(0).u32(0).u8(0);
  // Table 1's records start at offset 48 of the body, after table 0's two rows.
  want.u32(1).u32(1).u32(48).u32(2).u8(1);
  EXPECT_EQ(toHex(dataInfo), toHex(want.v));
  EXPECT_EQ(toHex(rdi2), toHex(Image().u32(0).u64(2).u32(2).u64(40).u32(1).u64(2).v));
  // One null byte for each of the three records.
  EXPECT_EQ(nullFields.size(), 3u);

  DataInfo parsed;
  ASSERT_EQ(parseDataInfo(dataInfo.data(), dataInfo.size(), 3, &parsed), 0u);
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[1].recordsOffset, 48u);
  EXPECT_EQ(parsed.entries[1].endOfTable, 1);
  // Table index 1 is not below a table count of 1.
  EXPECT_EQ(parseDataInfo(dataInfo.data(), dataInfo.size(), 1, &parsed), TQERR_REPL_PROTOCOL_ERROR);
  // One byte short cuts the last entry; 11 bytes are under the 12-byte head.
  EXPECT_EQ(parseDataInfo(dataInfo.data(), dataInfo.size() - 1, 3, &parsed),
            TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(parseDataInfo(dataInfo.data(), 11, 3, &parsed), TQERR_MSG_BAD_PARSE_BLOCK);
  // The refusals left the earlier parse's two entries in place.
  EXPECT_EQ(parsed.entries.size(), 2u);  // refused input changes nothing
  std::vector<TableRevision> revs;
  // 35 is not a multiple of 12.
  EXPECT_EQ(parseRevisions(rdi2.data(), rdi2.size() - 1, &revs), TQERR_MSG_BAD_PARSE_BLOCK);
  ASSERT_EQ(parseRevisions(rdi2.data(), rdi2.size(), &revs), 0u);
  EXPECT_EQ(revs[1].revision, 40);
}

// Every read is bounded by the body: each case is one field's bytes and what reading them gives.
TEST(ReplCodec, ReaderRefusesBadFieldBytes) {
  // Lengths are little-endian u32. c2 allows 3 bytes, so length 4 gives 7. Type word 0x1000 means
  // P 16: 16 / 2 + 2 = 10 bytes, above d5.2's 5. 0x0205 needs 5 bytes and gets 4. t needs 9 bytes
  // and gets 7.
  struct Case {
    const char* type;
    const char* bytes;
    TqErr want;
  } cases[] = {
      {"c10", "05000000 616263", TQERR_MSG_BAD_PARSE_BLOCK},      // length past the body
      {"c10", "04000000 616200", TQERR_MSG_BAD_PARSE_BLOCK},      // one byte past the body
      {"b4", "04000000 010203", TQERR_MSG_BAD_PARSE_BLOCK},
      {"b4", "04000000 01020304", 0},                             // ends with the body
      {"c10", "03000000 616263", TQERR_MSG_BAD_PARSE_BLOCK},      // no final NUL
      {"c10", "00000000", TQERR_MSG_BAD_PARSE_BLOCK},             // empty, no NUL
      {"c2", "04000000 61626300", TQERR_COMMON_BUFFER_TOO_SMALL}, // above N + 1
      {"w4", "03000000 610000", TQERR_MSG_BAD_PARSE_BLOCK},       // odd length
      {"w4", "04000000 61006200", TQERR_MSG_BAD_PARSE_BLOCK},     // no final 0 unit
      {"w1", "06000000 610062000000", TQERR_COMMON_BUFFER_TOO_SMALL},
      {"b2", "03000000 010203", TQERR_COMMON_BUFFER_TOO_SMALL},
      {"z2", "03000000 010203", TQERR_COMMON_BUFFER_TOO_SMALL},
      {"d5.2", "0000", TQERR_MSG_BAD_PARSE_BLOCK},                // precision 0
      {"d5.2", "0010 00000000000000", TQERR_COMMON_BUFFER_TOO_SMALL},  // 16 digits in d5.2
      {"d5.2", "0205 0117", TQERR_MSG_BAD_PARSE_BLOCK},          // digits missing
      {"i4", "010203", TQERR_MSG_BAD_PARSE_BLOCK},
      {"t", "e8070305070809", TQERR_MSG_BAD_PARSE_BLOCK},
      {"c10", "03000000 616200", 0},
      {"w4", "04000000 61000000", 0},
  };
  for (const Case& c : cases) {
    auto fields = codecs({c.type});
    Bytes body = hex(c.bytes);
    Cursor bc{body.data(), body.size(), 0};
    Target target;
    RecordRead read;
    // No null cursor, so only the body bytes are read.
    EXPECT_EQ(readRecord(fields, false, &bc, nullptr, &target, &read), c.want)
        << c.type << " " << c.bytes;
    // A refused field reaches the target with no value.
    if (c.want) {
      EXPECT_TRUE(target.values.empty()) << c.type << " " << c.bytes;
    }
  }
}

// Two fields need one null byte, and the null cursor holds none.
TEST(ReplCodec, NullBytesMissingFailTheRecord) {
  auto fields = codecs({"i4", "i4"});
  Bytes body = hex("01000000 02000000");
  Cursor bc{body.data(), body.size(), 0}, nc{nullptr, 0, 0};
  Target target;
  RecordRead read;
  EXPECT_EQ(readRecord(fields, false, &bc, &nc, &target, &read), TQERR_MSG_BAD_PARSE_BLOCK);
}

TEST(ReplCodec, WriterRefusesValuesThatDoNotFitTheirField) {
  Bytes out;
  FieldCodec c, z;
  ASSERT_EQ(fieldCodecOf("c3", &c), 0u);
  ASSERT_EQ(fieldCodecOf("z2", &z), 0u);
  // "abcd" has its NUL at byte 4, outside c3's N + 1 = 4 bytes.
  EXPECT_EQ(writeField(c, "abcd", 5, &out), TQERR_COMMON_BUFFER_TOO_SMALL);
  uint8_t blob[8] = {3, 0, 0, 0, 1, 2, 3};
  // The blob's length word 3 is above z2's N of 2.
  EXPECT_EQ(writeField(z, blob, sizeof blob, &out), TQERR_COMMON_BUFFER_TOO_SMALL);
  // Refused values append nothing to out.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace nm_TqReplShared
