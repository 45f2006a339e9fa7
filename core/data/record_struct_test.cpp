// Struct composer and parser over a scheme's C image, and records composed into and parsed from
// any composer or parser.
#include <cstring>
#include <string>
#include <vector>

#include "core/data/record.h"
#include "core/data/scheme_objects.h"
#include "testing/schemes.h"

namespace {

// Three tables are defined: small checks offsets and padding, every has one field of each type
// letter, and blobs uses odd N values to show the z and b size rules.
const char* const kIni = R"([dbscheme:S]
table=small
table=every
table=blobs
[table:S:small]
field=n,i4
field=s,c3
field=at,t
[table:S:every]
field=a,a
field=b,b4
field=c,c5
field=w,w3
field=z,z5
field=d,d10.2
field=s,s4.1
field=f,f
field=i1,i1
field=i2,i2
field=i4,i4
field=i8,i8
field=u1,u1
field=u2,u2
field=u4,u4
field=u8,u8
field=t,t
[table:S:blobs]
field=z,z5
field=b,b3
)";

// Only the first 10 bytes are compared below, the size fillEvery stores for a t field.
const TqTIME kTime = {2024, 3, 5, 7, 8, 9, 0, 12};

// Every composer and parser created is kept so that TearDown frees them before the fixture frees
// its records and schemes.
class StructCodec : public schemetest::RecordFixture {
 protected:
  StructCodec() : RecordFixture(kIni) {}
  void TearDown() override {
    for (ITqSysComposer* c : composers_) TqSysFreeComposer(c);
    for (ITqSysParser* p : parsers_) TqSysFreeParser(p);
    RecordFixture::TearDown();
  }
  ITqSysComposer* structComposer(const char* name) {
    ITqSysComposer* c = nullptr;
    EXPECT_EQ(TqSysCreateStructComposer(&c, table(name)), 0u);
    composers_.push_back(c);
    return c;
  }
  ITqSysParser* structParser(const char* name) {
    ITqSysParser* p = nullptr;
    EXPECT_EQ(TqSysCreateStructParser(&p, table(name)), 0u);
    parsers_.push_back(p);
    return p;
  }
  ITqSysComposer* binaryComposer() {
    ITqSysComposer* c = nullptr;
    TqSysCreateBinaryComposer(&c);
    composers_.push_back(c);
    return c;
  }
  ITqSysParser* binaryParser() {
    ITqSysParser* p = nullptr;
    TqSysCreateBinaryParser(&p);
    parsers_.push_back(p);
    return p;
  }
  static size_t sizeOf(ITqSysComposer* c) {
    size_t size = 0;
    EXPECT_EQ(TqSysComposeGetSize(c, &size), 0u);
    return size;
  }
  // Copies only up to the current size, which for a struct composer is the start of the next
  // unfilled field.
  static std::vector<uint8_t> bytesOf(ITqSysComposer* c) {
    void* data = nullptr;
    EXPECT_EQ(TqSysComposeGetBuffer(c, &data), 0u);
    const auto* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + sizeOf(c));
  }

  std::vector<ITqSysComposer*> composers_;
  std::vector<ITqSysParser*> parsers_;
};

TEST_F(StructCodec, ComposerFillsTheImageFieldByField) {
  ITqSysComposer* c = structComposer("small");
  EXPECT_EQ(sizeOf(c), 0u);
  ASSERT_EQ(TqSysCompose(c, "i4", 5), 0u);
  EXPECT_EQ(sizeOf(c), 4u);
  ASSERT_EQ(TqSysCompose(c, "c3", "ab"), 0u);
  EXPECT_EQ(sizeOf(c), 8u);
  ASSERT_EQ(TqSysCompose(c, "t", &kTime), 0u);
  // The t field starts at offset 8, so the image runs to 20 bytes.
  EXPECT_EQ(sizeOf(c), 20u);  // i4 at 0, c3 at 4, t at 8, end 18 rounded to 4
  std::vector<uint8_t> image = bytesOf(c);
  // c3 holds "ab", its terminator and a zero pad byte.
  const uint8_t head[8] = {5, 0, 0, 0, 'a', 'b', 0, 0};
  EXPECT_EQ(0, std::memcmp(image.data(), head, 8));
  EXPECT_EQ(0, std::memcmp(image.data() + 8, &kTime, 10));
  EXPECT_EQ(TqSysCompose(c, "i4", 1), TQERR_COMMON_WRONG_ARGUMENTS);  // more codes than fields

  // Lengths must be the field's (or none); widths and letters must match.
  ASSERT_EQ(TqSysResetComposer(c), 0u);
  // i4 is stored first; then c5 fails against c3, so the position stays at 4.
  EXPECT_EQ(TqSysCompose(c, "i4c5t", 5, "ab", &kTime), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(sizeOf(c), 4u);  // the first code was stored
  ASSERT_EQ(TqSysResetComposer(c), 0u);
  // A c code with no length is accepted when composing.
  EXPECT_EQ(TqSysCompose(c, "i4ct", 6, "xyz", &kTime), 0u);
  ASSERT_EQ(TqSysResetComposer(c), 0u);
  // Width and letter mismatches do not move the position, so the i4 below still fills field 0.
  EXPECT_EQ(TqSysCompose(c, "i2", 5), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSysCompose(c, "u4", 5), TQERR_COMMON_WRONG_ARGUMENTS);
  ASSERT_EQ(TqSysCompose(c, "i4", 5), 0u);
  // Four characters are one more than c3 holds.
  EXPECT_EQ(TqSysCompose(c, "c3", "abcd"), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(TqSysCompose(c, "c3", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(c->SetOption(0), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(StructCodec, ComposeAtIndexTakesAFieldStart) {
  ITqSysComposer* c = structComposer("small");
  ASSERT_EQ(TqSysCompose(c, "i4c3t", 5, "ab", &kTime), 0u);
  // Offset 4 is the start of the c3 field.
  ASSERT_EQ(TqSysComposeAtIndex(c, 4, "c3", "yz"), 0u);
  EXPECT_EQ(sizeOf(c), 20u);  // the larger of the old and the new position
  EXPECT_EQ(0, std::memcmp(bytesOf(c).data() + 4, "yz", 3));
  // Offset 5 falls inside a field, and offset 20 is the end of the image, not a field start.
  EXPECT_EQ(TqSysComposeAtIndex(c, 5, "c3", "yz"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSysComposeAtIndex(c, 20, "i4", 1), TQERR_COMMON_WRONG_ARGUMENTS);

  ITqSysComposer* fresh = structComposer("small");
  // Composing only field 1 of a fresh composer moves its position to the start of field 2.
  ASSERT_EQ(TqSysComposeAtIndex(fresh, 4, "c3", "hi"), 0u);
  EXPECT_EQ(sizeOf(fresh), 8u);
}

TEST_F(StructCodec, ParserReadsTheCallersImage) {
  ITqSysComposer* c = structComposer("small");
  ASSERT_EQ(TqSysCompose(c, "i4c3t", 5, "ab", &kTime), 0u);
  std::vector<uint8_t> image = bytesOf(c);

  ITqSysParser* p = structParser("small");
  int32_t n = 0;
  char s[4] = {};
  TqTIME t = {};
  // No image has been given yet.
  EXPECT_EQ(TqSysParse(p, "i4", &n), TQERR_COMMON_WRONG_ARGUMENTS);  // no image yet
  EXPECT_EQ(p->Reset(), TQERR_COMMON_OBJECT_NOT_INITED);
  EXPECT_EQ(TqSysInitParser(p, nullptr, 20), TQERR_COMMON_WRONG_ARGUMENTS);
  // The image is 20 bytes, so 19 does not match.
  EXPECT_EQ(TqSysInitParser(p, image.data(), 19), TQERR_COMMON_BUFFER_SIZES_MISMATCH);
  ASSERT_EQ(TqSysInitParser(p, image.data(), image.size()), 0u);
  // After i4 and c3, the parser stands at the t field's offset, 8.
  ASSERT_EQ(TqSysParse(p, "i4c3", &n, s), 0u);
  size_t offset = 0;
  EXPECT_EQ(TqSysGetIndex(p, &offset), 0u);
  EXPECT_EQ(offset, 8u);
  ASSERT_EQ(TqSysParse(p, "t", &t), 0u);
  EXPECT_EQ(TqSysGetIndex(p, &offset), 0u);
  EXPECT_EQ(offset, 20u);
  EXPECT_EQ(n, 5);
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(0, std::memcmp(&t, &kTime, 10));

  ASSERT_EQ(p->Reset(), 0u);
  // Parsing needs the field's exact N, unlike composing.
  EXPECT_EQ(TqSysParse(p, "i4c", &n, s), TQERR_COMMON_WRONG_ARGUMENTS);  // c needs the length
  ASSERT_EQ(TqSysInitParser(p, image.data(), image.size()), 0u);
  // Three codes match the three fields; the fourth is one past the last field.
  EXPECT_EQ(TqSysParse(p, "i4c3ti4", &n, s, &t, &n), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(StructCodec, OddBlobFieldsReadAtTheSizeTheyOccupy) {
  // z5 occupies 12 bytes (5 rounded to 8, plus 4); the caller's z5 destination holds 9.
  ITqSysComposer* c = structComposer("blobs");
  const uint8_t blob[] = {5, 0, 0, 0, 1, 2, 3, 4, 5};
  const uint8_t three[] = {7, 8, 9};
  // z5 takes a counted blob; b3 takes bytes and a length.
  ASSERT_EQ(TqSysCompose(c, "z5b3", blob, three, sizeof three), 0u);
  std::vector<uint8_t> image = bytesOf(c);
  // 12 bytes for z5 plus b3 at offset 12, padded to 16.
  ASSERT_EQ(image.size(), 16u);

  ITqSysParser* p = structParser("blobs");
  ASSERT_EQ(TqSysInitParser(p, image.data(), image.size()), 0u);
  // The guard bytes show that only length + 4 bytes are written, not the 12 the field occupies.
  std::vector<uint8_t> counted(9 + 8, 0xEE);  // guard bytes after the 9 the code allows
  uint8_t bytes[3] = {};
  size_t length = 0;
  ASSERT_EQ(TqSysParse(p, "z5b3", counted.data(), bytes, &length), 0u);
  EXPECT_EQ(0, std::memcmp(counted.data(), blob, sizeof blob));
  for (size_t i = 9; i < counted.size(); ++i) EXPECT_EQ(counted[i], 0xEE) << i;
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(0, std::memcmp(bytes, three, 3));

  // Crossed codes: a b code on the z field, a z code on the b field.
  ASSERT_EQ(p->Reset(), 0u);
  uint8_t five[5 + 4] = {};
  uint8_t blobOfB[3 + 4] = {};
  // The b5 code on the z5 field takes the bare bytes and a length, and the z3 code on the b3 field
  // takes a counted form.
  ASSERT_EQ(TqSysParse(p, "b5z3", five, &length, blobOfB), 0u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(0, std::memcmp(five, blob + 4, 5));
  const uint8_t expectedB[] = {3, 0, 0, 0, 7, 8, 9};
  EXPECT_EQ(0, std::memcmp(blobOfB, expectedB, sizeof expectedB));

  // A length word beyond N in the caller's image is refused, not copied.
  image[0] = 8;
  ASSERT_EQ(TqSysInitParser(p, image.data(), image.size()), 0u);
  EXPECT_EQ(TqSysParse(p, "z5", counted.data()), TQERR_COMMON_BUFFER_TOO_SMALL);

  // Composing crossed codes builds the field's own form.
  ITqSysComposer* crossed = structComposer("blobs");
  const uint8_t twoBytes[] = {0xAA, 0xBB};
  const uint8_t zOfTwo[] = {2, 0, 0, 0, 0xCC, 0xDD};
  // The b code builds the z field's counted form, and the z code's bytes are stored bare in the b
  // field.
  ASSERT_EQ(TqSysCompose(crossed, "bz", twoBytes, sizeof twoBytes, zOfTwo), 0u);
  std::vector<uint8_t> built = bytesOf(crossed);
  const uint8_t zField[] = {2, 0, 0, 0, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(built.data(), zField, sizeof zField));
  EXPECT_EQ(0, std::memcmp(built.data() + 12, "\xCC\xDD\0", 3));
  ASSERT_EQ(TqSysResetComposer(crossed), 0u);
  const uint8_t nine[9] = {};
  // Nine bytes exceed the 8 that fit after z5's length word.
  EXPECT_EQ(TqSysCompose(crossed, "b", nine, sizeof nine), TQERR_COMMON_BUFFER_TOO_LARGE);
}

// Fills every field of an "every" record with a value of its type.
void fillEvery(TqDBRecord* r) {
  TqBCDII d, s;
  TqBCDIIInit(&d, TQBCDII_TYPE(10, 2));
  TqBCDIIGetFromStr(&d, "-1234.56");
  TqBCDIIInit(&s, TQBCDII_TYPE(4, 1));
  TqBCDIIGetFromStr(&s, "99.5");
  const uint16_t wide[] = {0x68, 0xE9, 0x21, 0};
  const uint8_t blob[] = {5, 0, 0, 0, 'z', 'z', 'z', 'z', 'z'};
  const double f = -2.5;
  const int8_t i1 = -1;
  const int16_t i2 = -300;
  const int32_t i4 = -70000;
  const int64_t i8 = -5000000000;
  const uint8_t u1 = 200;
  const uint16_t u2 = 60000;
  const uint32_t u4 = 4000000000u;
  const uint64_t u8 = 18000000000000000000u;
  struct Value {
    const void* data;
    size_t size;
  } values[] = {{"Q", 1},     {"\x01\x02\x03", 3}, {"hello", 6}, {wide, 8},  {blob, 9},
                {&d, 7},      {&s, 5},             {&f, 8},      {&i1, 1},   {&i2, 2},
                {&i4, 4},     {&i8, 8},            {&u1, 1},     {&u2, 2},   {&u4, 4},
                {&u8, 8},     {&kTime, 10}};
  // 17 is the number of fields in the every table.
  for (uint32_t i = 0; i < 17; ++i)
    ASSERT_EQ(TqRecordSetFieldByIndex(r, i, values[i].data, values[i].size), 0u) << i;
}

std::vector<uint8_t> imageOf(TqDBRecord* r) {
  size_t size = 0;
  // A null buffer asks only for the struct size, so the vector can be sized before the copy.
  TqRecordCopyToStruct(r, nullptr, &size);
  std::vector<uint8_t> image(size);
  EXPECT_EQ(TqRecordCopyToStruct(r, image.data(), &size), 0u);
  return image;
}

TEST_F(StructCodec, RecordRoundTripsThroughTheBinaryForm) {
  TqDBRecord* source = create("every");
  fillEvery(source);
  ITqSysComposer* c = binaryComposer();
  ASSERT_EQ(TqSysComposeFromRecord(c, source), 0u);
  // a 1, b 4+3, c 4+6, w 4+8, z 4+5, d 7, s 5, f 8, i 1+2+4+8, u 1+2+4+8, t 9
  EXPECT_EQ(sizeOf(c), 1u + 7 + 10 + 12 + 9 + 7 + 5 + 8 + 15 + 15 + 9);
  std::vector<uint8_t> wire = bytesOf(c);
  EXPECT_EQ(wire[0], 'Q');
  // In the binary form a b field is a 4-byte length followed by its bytes.
  const uint8_t bField[] = {3, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(0, std::memcmp(wire.data() + 1, bField, sizeof bField));

  ITqSysParser* p = binaryParser();
  ASSERT_EQ(TqSysInitParser(p, wire.data(), wire.size()), 0u);
  TqDBRecord* copy = create("every");
  ASSERT_EQ(TqSysParseToRecord(p, copy), 0u);
  for (uint32_t i = 0; i < 17; ++i) {
    int isNull = -1;
    ASSERT_EQ(TqRecordIsFieldNullByIndex(copy, i, &isNull), 0u) << i;
    EXPECT_EQ(isNull, 0) << i;
  }
  EXPECT_EQ(imageOf(copy), imageOf(source));
  size_t size = 0;
  // A null buffer returns the stored size with TQERR_COMMON_REAL_SIZE_RETURNED.
  EXPECT_EQ(TqRecordGetFieldByIndex(copy, 1, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 3u);  // b keeps the size parsed
}

TEST_F(StructCodec, RecordRoundTripsThroughTheStructForm) {
  TqDBRecord* source = create("every");
  fillEvery(source);
  ITqSysComposer* c = structComposer("every");
  ASSERT_EQ(TqSysComposeFromRecord(c, source), 0u);
  std::vector<uint8_t> image = bytesOf(c);
  // The struct composer's image matches the record's own struct copy, so both lay out fields the
  // same way.
  EXPECT_EQ(image, imageOf(source));

  ITqSysParser* p = structParser("every");
  ASSERT_EQ(TqSysInitParser(p, image.data(), image.size()), 0u);
  TqDBRecord* copy = create("every");
  ASSERT_EQ(TqSysParseToRecord(p, copy), 0u);
  EXPECT_EQ(imageOf(copy), image);
}

TEST_F(StructCodec, ComposeFieldOfANullString) {
  TqDBRecord* r = create("small");
  ASSERT_EQ(TqRecordSetFieldNullByIndex(r, 1), 0u);
  ITqSysComposer* c = binaryComposer();
  int isNull = 0;
  ASSERT_EQ(TqSysComposeFieldEx(c, r, 1, &isNull), 0u);
  EXPECT_EQ(isNull, 1);
  // A null c3 field is composed from the empty value the read leaves in the area.
  EXPECT_EQ(bytesOf(c), (std::vector<uint8_t>{1, 0, 0, 0, 0}));  // the empty string

  // Field 0 was never set, so reading it fails.
  EXPECT_EQ(TqSysComposeFieldEx(c, r, 0, &isNull), TQERR_DB_FIELD_NOT_SET);
  // The small table has three fields, so index 3 is past the end.
  EXPECT_EQ(TqSysComposeFieldEx(c, r, 3, &isNull), TQERR_COMMON_WRONG_ARGUMENTS);
  // An index above 32 bits is refused before the scheme is read.
  EXPECT_EQ(TqSysComposeFieldEx(c, r, 0x1FFFFFFFFull, &isNull), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(TqSysComposeFieldEx(c, r, 1, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  // Composing the whole record stops at unset field 0.
  EXPECT_EQ(TqSysComposeFromRecord(c, r), TQERR_DB_FIELD_NOT_SET);
}

TEST_F(StructCodec, TypesOutsideTheAlphabetAreRefused) {
  TqDBRecord* r = create("small");
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 0, "\x01\0\0\0", 4), 0u);
  // Records refuse such a scheme outright; a scheme changed under a record shows the check.
  TqDBTableScheme* t = table("small");
  NS_TqSysScheme::TqDBField* field = t->fields[0];
  // The letter is changed after the record was created, so only the compose and parse checks see
  // it.
  field->type[0] = 'x';
  ITqSysComposer* c = binaryComposer();
  int isNull = 0;
  EXPECT_EQ(TqSysComposeFieldEx(c, r, 0, &isNull), TQERR_DB_WRONG_DB_SCHEME);
  ITqSysParser* p = binaryParser();
  const uint8_t wire[] = {1, 0, 0, 0};
  ASSERT_EQ(TqSysInitParser(p, wire, sizeof wire), 0u);
  EXPECT_EQ(TqSysParseToRecord(p, r), TQERR_DB_WRONG_DB_SCHEME);
  // Restored so that later use and teardown see a valid scheme.
  field->type[0] = 'i';

  TqDBTableScheme* empty = IntCreateTableScheme("empty", 1);
  ITqSysComposer* none = nullptr;
  // A table with no fields builds no composer, and the output stays null.
  EXPECT_EQ(TqSysCreateStructComposer(&none, empty), TQERR_DB_EMPTY_SCHEME);
  EXPECT_EQ(none, nullptr);
  ITqSysParser* noParser = nullptr;
  EXPECT_EQ(TqSysCreateStructParser(&noParser, empty), TQERR_DB_EMPTY_SCHEME);
  TqSchemeFreeTableScheme(empty);
}

}  // namespace
