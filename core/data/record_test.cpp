// In-memory records: layout, reads and writes with their size rules, null values, whole-image
// copies, external images, the error lines, and the two record copies.
#include <cstring>
#include <string>
#include <vector>

#include "core/data/record.h"
#include "testing/schemes.h"

namespace {

// The type letters and widths in this text scheme set the image layouts the tests assert: row
// takes 24 bytes and money takes 32. Each view field names a source table.column. Only the deals.*
// columns map onto the deals table; other points at quotes, which is not in the scheme.
const char* const kIni = R"([dbscheme:S]
table=row
table=money
table=deals
view=v_deals
[table:S:row]
field=name,c3
field=count,i8
field=at,t
[table:S:money]
field=price,d10.2
field=qty,u4
field=tag,c5
field=blob,z5
[table:S:deals]
field=id,u4
field=price,d10.2
field=note,c10
[view:S:v_deals]
field=deal_id,u4,deals.id
field=other,i4,quotes.x
field=deal_note,c10,deals.note
field=deal_price,d10.2,deals.price
)";

// Records created directly through TqRecordCreateInMemoryEx are pushed onto records_ by hand in
// the tests below. Records returned by create() are not.
class Records : public schemetest::RecordFixture {
 protected:
  Records() : RecordFixture(kIni) {}
};

TEST_F(Records, LayoutOfTheImage) {
  TqDBRecord* r = nullptr;
  // The pointers array gets one address per field, so its length matches row's three fields. With
  // no caller image, the record owns its image and reports that image's size through imageSize.
  void* pointers[3] = {};
  size_t imageSize = 0;
  ASSERT_EQ(TqRecordCreateInMemoryEx(&r, table("row"), pointers, &imageSize, nullptr), 0u);
  records_.push_back(r);
  EXPECT_EQ(imageSize, 24u);  // c3 at 0, i8 at 4, t at 12, end 22 rounded to 4
  void* image = nullptr;
  uint8_t* nulls = nullptr;
  ASSERT_EQ(TqRecordGetBuffers(r, &image, &nulls), 0u);
  EXPECT_EQ(pointers[0], image);
  EXPECT_EQ(pointers[1], static_cast<uint8_t*>(image) + 4);
  EXPECT_EQ(pointers[2], static_cast<uint8_t*>(image) + 12);
  EXPECT_NE(nulls, nullptr);
  size_t size = 0;
  // GetStructSize works from the scheme alone, with no record, and gives the same 24 as imageSize.
  EXPECT_EQ(TqRecordGetStructSize(table("row"), &size), 0u);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(TqRecordGetStructSize(table("money"), &size), 0u);
  EXPECT_EQ(size, 32u);  // d10.2 7 at 0, u4 at 8, c5 6 at 12, z5 12 at 20
  size_t count = 0;
  EXPECT_EQ(TqRecordGetFieldsCount(r, &count), 0u);
  EXPECT_EQ(count, 3u);

  // A scheme with no fields is refused at creation, and out stays null. GetStructSize refuses it
  // with the same code.
  TqDBTableScheme* empty = IntCreateTableScheme("empty", 1);
  TqDBRecord* none = nullptr;
  EXPECT_EQ(TqRecordCreateInMemory(&none, empty), TQERR_DB_EMPTY_SCHEME);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(TqRecordGetStructSize(empty, &size), TQERR_DB_EMPTY_SCHEME);
  TqSchemeFreeTableScheme(empty);
  EXPECT_EQ(TqRecordCreateInMemory(nullptr, table("row")), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(Records, WritesAndReadsFollowTheSizeRules) {
  TqDBRecord* r = create("row");
  char text[8] = {};
  size_t size = sizeof text;
  // A field that was never written is "not set", which is not the same as null. Both the read and
  // the null query fail with FIELD_NOT_SET rather than returning zeros.
  EXPECT_EQ(TqRecordGetFieldByIndex(r, 0, text, &size), TQERR_DB_FIELD_NOT_SET);
  int isNull = -1;
  EXPECT_EQ(TqRecordIsFieldNullByIndex(r, 0, &isNull), TQERR_DB_FIELD_NOT_SET);

  // The size counts the NUL, so "a" is written as 2 bytes, and the read reports 2 back.
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 0, "a", 2), 0u);
  size = sizeof text;
  ASSERT_EQ(TqRecordGetFieldByIndexEx(r, 0, text, &size, &isNull), 0u);
  EXPECT_STREQ(text, "a");
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(isNull, 0);
  size = 0;
  // A null buffer with size 0 asks for the size. The call returns REAL_SIZE_RETURNED rather than
  // 0, and size becomes 2.
  EXPECT_EQ(TqRecordGetFieldByIndex(r, 0, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 2u);
  size = 1;
  // A 1-byte buffer cannot hold 2 bytes. Even on failure, size is set to the 2 bytes that are
  // needed.
  EXPECT_EQ(TqRecordGetField(r, "name", text, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);

  const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // i8 has an 8-byte C size, so a 9-byte value is refused whole.
  EXPECT_EQ(TqRecordSetFieldByIndex(r, 1, nine, 9), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(TqRecordIsFieldNullByIndex(r, 1, &isNull), TQERR_DB_FIELD_NOT_SET);  // unchanged
  // A shorter value is accepted. The read then reports the value's own size of 4, not the slot's
  // 8.
  ASSERT_EQ(TqRecordSetField(r, "count", nine, 4), 0u);
  uint8_t value[8];
  std::memset(value, 0xEE, sizeof value);
  size = sizeof value;
  ASSERT_EQ(TqRecordGetFieldByIndex(r, 1, value, &size), 0u);
  EXPECT_EQ(size, 4u);
  void* image = nullptr;
  TqRecordGetBuffer(r, &image);
  const uint8_t expected[8] = {1, 2, 3, 4, 0, 0, 0, 0};  // the rest of the C size zero-filled
  // Offset 4 is where count starts in the image, as LayoutOfTheImage checks.
  EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(image) + 4, expected, 8));
  uint32_t u32 = 0;
  // The typed getter reads the 4 stored bytes 1,2,3,4 as 0x04030201, which is little-endian order.
  EXPECT_EQ(TqRecordGetFieldUINT32(r, "count", &u32), 0u);
  EXPECT_EQ(u32, 0x04030201u);
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 1, nine, 8), 0u);
  // Once all 8 bytes are stored, the value no longer fits the UINT32 getter. The INT64 getter
  // still reads it whole.
  EXPECT_EQ(TqRecordGetFieldUINT32(r, "count", &u32), TQERR_COMMON_BUFFER_TOO_SMALL);
  int64_t i64 = 0;
  EXPECT_EQ(TqRecordGetFieldByIndexINT64(r, 1, &i64), 0u);
  EXPECT_EQ(i64, 0x0807060504030201);

  const TqTIME t = {2024, 3, 5, 7, 8, 9, 0, 12};
  // The whole TqTIME struct is the value. The round trip below compares it byte for byte.
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 2, &t, sizeof t), 0u);
  TqTIME back = {};
  EXPECT_EQ(TqRecordGetFieldTqTIME(r, "at", &back), 0u);
  EXPECT_EQ(0, std::memcmp(&back, &t, sizeof t));

  // Failures keep their codes.
  EXPECT_EQ(TqRecordSetFieldByIndex(r, 3, "x", 1), TQERR_DB_NO_SUCH_FIELD);
  // Index 3 is one past row's last field, so both the write and the read report NO_SUCH_FIELD.
  EXPECT_EQ(TqRecordGetFieldByIndex(r, 3, value, &size), TQERR_DB_NO_SUCH_FIELD);
  EXPECT_EQ(TqRecordSetField(r, "nope", "x", 1), TQERR_DB_NO_SUCH_FIELD);
  // A null data pointer with a non-zero size is an argument error, and so is a null record.
  EXPECT_EQ(TqRecordSetFieldByIndex(r, 0, nullptr, 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqRecordSetFieldByIndex(nullptr, 0, "x", 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqRecordGetFieldINT8(r, "name", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  // In-memory records refuse database operations with NOT_SUPPORTED_BY_DRIVER.
  EXPECT_EQ(r->Insert(), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_EQ(r->PrepareForUpdateEx(nullptr, 0), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
}

TEST_F(Records, StringWithoutItsNulIsNotReadPastTheField) {
  TqDBRecord* r = create("row");
  // The four characters fill the c3 slot, 0 to 3, with no NUL. The next write fills count, which
  // sits right after it, so the string read must stop at the field's end and report BAD_STRING.
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 0, "abcd", 4), 0u);  // c3: no NUL inside
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 1, "\x41\x41\x41\x41\x41\x41\x41\x41", 8), 0u);
  char text[16];
  size_t size = sizeof text;
  EXPECT_EQ(TqRecordGetFieldByIndex(r, 0, text, &size), TQERR_COMMON_BAD_STRING);
}

TEST_F(Records, NullFields) {
  TqDBRecord* r = create("money");
  // Setting a d10.2 field null writes an empty value that carries its type word into the image,
  // and sets its flag in the null array.
  ASSERT_EQ(TqRecordSetFieldNullByIndex(r, 0), 0u);
  void* image = nullptr;
  uint8_t* nulls = nullptr;
  ASSERT_EQ(TqRecordGetBuffers(r, &image, &nulls), 0u);
  const uint8_t zeroD102[7] = {0x02, 0x0A, 0, 0, 0, 0, 0};  // type word 10 << 8 | 2
  EXPECT_EQ(0, std::memcmp(image, zeroD102, 7));
  EXPECT_EQ(nulls[0], 1);
  uint8_t value[16];
  std::memset(value, 0xEE, sizeof value);
  size_t size = sizeof value;
  int isNull = 0;
  // Reading a null field succeeds with isNull 1 and size 0, yet the empty value's 7 bytes are
  // still copied out.
  ASSERT_EQ(TqRecordGetFieldByIndexEx(r, 0, value, &size, &isNull), 0u);
  EXPECT_EQ(isNull, 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(0, std::memcmp(value, zeroD102, 7));  // the empty value is written out
  // Because those 7 bytes are written out, a 6-byte buffer is still too small even though the
  // field is null.
  size = 6;
  EXPECT_EQ(TqRecordGetFieldByIndexEx(r, 0, value, &size, &isNull),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(TqRecordIsFieldNullByIndex(r, 0, &isNull), 0u);
  EXPECT_EQ(isNull, 1);

  ASSERT_EQ(TqRecordSetFieldNull(r, "tag"), 0u);
  size = 2;  // a c field fills what the buffer holds
  // tag is c5, and its read succeeds with a 2-byte buffer.
  EXPECT_EQ(TqRecordGetFieldByIndexEx(r, 2, value, &size, &isNull), 0u);
  // money has four fields, so index 9 does not exist.
  EXPECT_EQ(TqRecordSetFieldNullByIndex(r, 9), TQERR_DB_NO_SUCH_FIELD);

  // A value clears the null flag again.
  const uint32_t qty = 7;
  ASSERT_EQ(TqRecordSetFieldNullByIndex(r, 1), 0u);
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 1, &qty, 4), 0u);
  EXPECT_EQ(TqRecordIsFieldNullByIndex(r, 1, &isNull), 0u);
  EXPECT_EQ(isNull, 0);
}

TEST_F(Records, WholeImageCopies) {
  TqDBRecord* r = create("row");
  size_t size = 0;
  // The size query for the whole image gives row's 24 bytes.
  EXPECT_EQ(TqRecordCopyToStruct(r, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 24u);
  uint8_t out[24];
  size = sizeof out;
  EXPECT_EQ(TqRecordCopyToStruct(r, out, &size), TQERR_DB_FIELD_NOT_SET);
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 0, "ab", 3), 0u);
  // A null field counts as set for the whole-image copy.
  ASSERT_EQ(TqRecordSetFieldNullByIndex(r, 1), 0u);
  EXPECT_EQ(TqRecordCopyToStruct(r, out, &size), TQERR_DB_FIELD_NOT_SET);
  const TqTIME t = {2024, 3, 5, 7, 8, 9, 0, 12};
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 2, &t, sizeof t), 0u);
  size = 23;
  EXPECT_EQ(TqRecordCopyToStruct(r, out, &size), TQERR_COMMON_BUFFER_SIZES_MISMATCH);
  size = sizeof out;
  ASSERT_EQ(TqRecordCopyToStruct(r, out, &size), 0u);
  // "ab" is written with its NUL, and the rest of the 4-byte slot is zero.
  EXPECT_EQ(0, std::memcmp(out, "ab\0\0", 4));
  EXPECT_EQ(0, std::memcmp(out + 12, &t, 10));
  for (int i = 4; i < 12; ++i) EXPECT_EQ(out[i], 0) << i;  // the null i8

  TqDBRecord* copy = create("row");
  EXPECT_EQ(TqRecordCopyFromStruct(copy, out, 25), TQERR_COMMON_BUFFER_SIZES_MISMATCH);
  // Copying in marks every field set and not null. The null i8 comes back as a zero value, so
  // nullness does not survive the round trip through a struct.
  ASSERT_EQ(TqRecordCopyFromStruct(copy, out, sizeof out), 0u);
  int isNull = -1;
  EXPECT_EQ(TqRecordIsFieldNullByIndex(copy, 1, &isNull), 0u);  // set, not null
  EXPECT_EQ(isNull, 0);
  size_t fieldSize = 0;
  EXPECT_EQ(TqRecordGetFieldByIndex(copy, 1, nullptr, &fieldSize),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  // The copied-in field reports its full slot size of 8, not the size of the value first written.
  EXPECT_EQ(fieldSize, 8u);  // the full C size

  // Clear returns every field to not set.
  ASSERT_EQ(TqRecordClear(copy), 0u);
  EXPECT_EQ(TqRecordIsFieldNullByIndex(copy, 0, &isNull), TQERR_DB_FIELD_NOT_SET);
}

TEST_F(Records, ExternalImage) {
  uint8_t image[24];
  std::memset(image, 0x5A, sizeof image);
  std::memcpy(image, "xy", 3);
  TqDBRecord* r = nullptr;
  size_t size = 23;
  // An external image must come with its size, and that size must equal the struct size. 23 fails,
  // and so does a null size pointer; r stays null in both cases.
  EXPECT_EQ(TqRecordCreateInMemoryEx(&r, table("row"), nullptr, &size, image),
            TQERR_COMMON_BUFFER_SIZES_MISMATCH);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(TqRecordCreateInMemoryEx(&r, table("row"), nullptr, nullptr, image),
            TQERR_COMMON_BUFFER_SIZES_MISMATCH);
  size = sizeof image;
  ASSERT_EQ(TqRecordCreateInMemoryEx(&r, table("row"), nullptr, &size, image), 0u);
  records_.push_back(r);

  char text[4];
  size_t textSize = sizeof text;
  ASSERT_EQ(TqRecordGetFieldByIndex(r, 0, text, &textSize), 0u);  // the caller's bytes
  EXPECT_STREQ(text, "xy");
  uint8_t out[24];
  size = sizeof out;
  EXPECT_EQ(TqRecordCopyToStruct(r, out, &size), 0u);  // every field counts as set
  // Writes go straight into the caller's buffer.
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 0, "q", 2), 0u);
  EXPECT_EQ(image[0], 'q');  // works in place
  ASSERT_EQ(TqRecordClear(r), 0u);
  for (uint8_t b : image) EXPECT_EQ(b, 0);
  EXPECT_EQ(TqRecordCopyToStruct(r, out, &size), 0u);  // still set

  // Reload points an owned-image record at another caller image.
  TqDBRecord* owned = create("row");
  uint8_t other[24] = {'k', 0};
  // Reload checks the exact size as well, so 20 is a mismatch. After a successful reload, reads
  // come from other.
  size = 20;
  EXPECT_EQ(TqRecordReloadBufferInMemory(owned, &size, other),
            TQERR_COMMON_BUFFER_SIZES_MISMATCH);
  size = sizeof other;
  ASSERT_EQ(TqRecordReloadBufferInMemory(owned, &size, other), 0u);
  textSize = sizeof text;
  ASSERT_EQ(TqRecordGetFieldByIndex(owned, 0, text, &textSize), 0u);
  EXPECT_STREQ(text, "k");
}

TEST_F(Records, ErrorLinesNameTheRecordAndField) {
  TqDBRecord* r = create("row");
  size_t size = 8;
  char buffer[8];
  // Reading without a scheme is not supported on in-memory records. The call logs a line naming
  // the function, the record address, the table, the field index and the type details given.
  EXPECT_EQ(TqRecordGetFieldByIndexWithoutScheme(r, 1, buffer, &size, "i8", 8, 0),
            TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_TRUE(logged({"TqRecordGetFieldByIndexWithoutScheme error;rec 0x", ";tbl_name 'row';"
                      "fld_idx 1;tqtype i;tqsize 8;tqprec 0",
                      "0x8004"}));
  int8_t i8 = 0;
  EXPECT_EQ(TqRecordGetFieldByIndexWithoutSchemeINT8(r, 0, &i8),
            TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  EXPECT_EQ(TqRecordSetField(r, "nope", "x", 1), TQERR_DB_NO_SUCH_FIELD);
  EXPECT_TRUE(logged({"TqRecordSetField error;rec 0x", ";tbl_name 'row';fld_name 'nope'"}));
  EXPECT_EQ(TqRecordGetField(r, "name", buffer, &size), TQERR_DB_FIELD_NOT_SET);
  EXPECT_TRUE(logged({"TqRecordGetField error;rec 0x", ";tbl_name row;fld_name 'name'"}));
  // A null record is logged as address 0x0 along with the field index.
  EXPECT_EQ(TqRecordSetFieldNullByIndex(nullptr, 4), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_TRUE(logged({"TqRecordSetFieldNullByIndex error;rec 0x0;fld_idx 4"}));

  // A size report is not a failure worth a line.
  clearLines();
  ASSERT_EQ(TqRecordSetFieldByIndex(r, 0, "a", 2), 0u);
  EXPECT_EQ(TqRecordGetFieldByIndex(r, 0, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_FALSE(logged({"error"}));
}

TEST_F(Records, BlindCopyByIndex) {
  TqDBRecord* source = create("money");
  TqDBRecord* destination = create("money");
  TqBCDII price;
  // The price is built as a d10.2 value from text and written with 7 bytes, the size of the d10.2
  // slot.
  TqBCDIIInit(&price, TQBCDII_TYPE(10, 2));
  TqBCDIIGetFromStr(&price, "12.5");
  const uint8_t blob[] = {2, 0, 0, 0, 0xAA, 0xBB};
  ASSERT_EQ(TqRecordSetFieldByIndex(source, 0, &price, 7), 0u);
  ASSERT_EQ(TqRecordSetFieldNullByIndex(source, 1), 0u);
  ASSERT_EQ(TqRecordSetFieldByIndex(source, 2, "hi", 3), 0u);
  // A blind copy needs every source field set. The blob is unset here, so the copy fails.
  EXPECT_EQ(TqRecordBlindCopyRecord(destination, source), TQERR_DB_FIELD_NOT_SET);  // blob unset
  ASSERT_EQ(TqRecordSetFieldByIndex(source, 3, blob, sizeof blob), 0u);
  ASSERT_EQ(TqRecordBlindCopyRecord(destination, source), 0u);

  uint8_t a[32], b[32];
  size_t sa = sizeof a, sb = sizeof b;
  ASSERT_EQ(TqRecordCopyToStruct(source, a, &sa), 0u);
  ASSERT_EQ(TqRecordCopyToStruct(destination, b, &sb), 0u);
  // After the copy, the two images match byte for byte. The null flag on qty also carries over, as
  // does the blob's own 6-byte size rather than its slot size.
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
  int isNull = 0;
  EXPECT_EQ(TqRecordIsFieldNullByIndex(destination, 1, &isNull), 0u);
  EXPECT_EQ(isNull, 1);
  size_t size = 0;
  EXPECT_EQ(TqRecordGetFieldByIndex(destination, 3, nullptr, &size),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, sizeof blob);  // the value's own size travels
}

TEST_F(Records, CopyFromViewToItsTable) {
  TqDBRecord* view = create("v_deals");
  TqDBRecord* deal = create("deals");
  const uint32_t id = 42;
  const int32_t other = -1;
  // other maps to quotes.x rather than deals, so the copy into deals ignores it.
  ASSERT_EQ(TqRecordSetFieldByIndex(view, 0, &id, 4), 0u);
  ASSERT_EQ(TqRecordSetFieldByIndex(view, 1, &other, 4), 0u);
  ASSERT_EQ(TqRecordSetFieldByIndex(view, 2, "note", 5), 0u);
  ASSERT_EQ(TqRecordSetFieldNullByIndex(view, 3), 0u);
  // The copy takes each view field whose source table is the destination and writes it to the
  // destination field named by its column. It logs a header naming both items, plus per-field
  // lines.
  ASSERT_EQ(TqRecordCopyRecord(deal, view), 0u);
  EXPECT_TRUE(logged({"Record copy v_deals->deals"}));
  EXPECT_TRUE(logged({"-src field 1 deals "}));

  uint32_t gotId = 0;
  EXPECT_EQ(TqRecordGetFieldUINT32(deal, "id", &gotId), 0u);
  EXPECT_EQ(gotId, 42u);
  char note[11];
  size_t size = sizeof note;
  ASSERT_EQ(TqRecordGetField(deal, "note", note, &size), 0u);
  EXPECT_STREQ(note, "note");
  int isNull = 0;
  EXPECT_EQ(TqRecordIsFieldNullByIndex(deal, 1, &isNull), 0u);
  EXPECT_EQ(isNull, 1);

  // Only fields whose source table is the destination are read: nothing maps to v_deals, and
  // an unset field that does map stops the copy.
  TqDBRecord* fresh = create("v_deals");
  // The second v_deals is a fresh, unset record.
  EXPECT_EQ(TqRecordCopyRecord(create("v_deals"), fresh), 0u);
  EXPECT_EQ(TqRecordCopyRecord(deal, fresh), TQERR_DB_FIELD_NOT_SET);
}

}  // namespace
