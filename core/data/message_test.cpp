/*
 * Tests the message C API by checking both return codes and the inside of TqMessage: its arena,
 * its custom-field array and its fixed fields. Each fixture test gets a fresh message from
 * TqMsgCreateMessage, and TearDown frees it, so every test must leave exactly one reference. The
 * tests cover handle and reference rules, fixed fields of exact width, string fields stored with
 * their NUL, and custom fields kept in first-set order. They also cover sized and typed copies,
 * body size rules, whether a value lands in the shared arena or in its own block, setting a field
 * from itself, body compose and parse, and the refusal of null arguments.
 */
#include "core/data/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using NS_TqSys::CTqMessage;

// Owns the message under test: SetUp creates it, TearDown releases the one reference the test must
// leave behind.
struct MsgFixture : ::testing::Test {
  TqMessage* m = nullptr;
  void SetUp() override { ASSERT_EQ(TqMsgCreateMessage(&m), TQERR_OK); }
  void TearDown() override { TqMsgFreeMessage(m); }

  // True only when p lies in [arena, arena + arenaCapacity); while no arena exists yet, every
  // pointer counts as outside.
  bool InArena(const void* p) const {
    auto q = static_cast<const uint8_t*>(p);
    return m->arena != nullptr && q >= m->arena && q < m->arena + m->arenaCapacity;
  }
};

TEST_F(MsgFixture, NewMessageIsEmptyAndHandleSitsOnePointerIntoTheObject) {
  EXPECT_EQ(m->arena, nullptr);
  EXPECT_EQ(m->type, 0);
  EXPECT_EQ(m->sendId, 0u);
  EXPECT_EQ(m->from, nullptr);
  EXPECT_EQ(m->body, nullptr);
  EXPECT_EQ(m->customCount, 0u);
  // The handle minus the object address is one pointer size, for example 8 bytes on a 64-bit
  // build, so FromHandle steps back by that much.
  EXPECT_EQ(reinterpret_cast<char*>(m) - reinterpret_cast<char*>(CTqMessage::FromHandle(m)),
            static_cast<std::ptrdiff_t>(sizeof(void*)));
  // Fixed and custom names alike report not found while unset, even when both out-pointers are
  // null.
  for (const char* name : {"Tq_From", "Tq_To", "Tq_Body", "Tq_Category", "Custom"}) {
    EXPECT_EQ(TqMsgGetBinaryField(m, name, nullptr, nullptr), TQERR_MSG_FIELD_NOT_FOUND) << name;
  }
}

TEST_F(MsgFixture, ReferenceCounting) {
  TqMessage* dup = nullptr;
  // Duplicating returns the same pointer with one more reference, so freeing dup only drops the
  // count back to one.
  ASSERT_EQ(TqMsgDuplicateMessageHandle(m, &dup), TQERR_OK);
  EXPECT_EQ(dup, m);
  EXPECT_EQ(TqMsgFreeMessage(dup), TQERR_OK);
  // Still alive: one reference left (freed in TearDown; ASan would flag a use after free).
  EXPECT_EQ(TqMsgSetFieldStr(m, "Tq_To", "b.x"), TQERR_OK);
  // Freeing a null handle is accepted and does nothing visible.
  EXPECT_EQ(TqMsgFreeMessage(nullptr), TQERR_OK);
  // AddRef and Release return the new count: 1 becomes 2 and goes back to 1, which leaves the
  // single reference for TearDown.
  EXPECT_EQ(CTqMessage::FromHandle(m)->AddRef(), 2);
  EXPECT_EQ(CTqMessage::FromHandle(m)->Release(), 1);
}

TEST_F(MsgFixture, FixedFieldsNeedTheirExactSize) {
  EXPECT_EQ(TqMsgSetFieldUINT32(m, "Tq_Type", 7), TQERR_OK);
  EXPECT_EQ(m->type, 7);
  // Tq_Type takes exactly 4 bytes, so an 8-byte value is refused. Tq_SendId, given 8 bytes with
  // null data, is refused all the same, and Tq_ReplyId refuses 4 bytes.
  EXPECT_EQ(TqMsgSetFieldUINT64(m, "Tq_Type", 7), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgSetField(m, "Tq_SendId", nullptr, 8), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgSetFieldUINT32(m, "Tq_ReplyId", 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgSetFieldUINT64(m, "Tq_SendId", 0x1122334455667788ull), TQERR_OK);
  EXPECT_EQ(TqMsgSetFieldINT64(m, "Tq_ReplyId", -2), TQERR_OK);

  const void* p;
  size_t n;
  ASSERT_EQ(TqMsgGetBinaryField(m, "Tq_SendId", &p, &n), TQERR_OK);
  EXPECT_EQ(n, 8u);
  // The fixed field is returned in place: the pointer is the sendId member itself, not a copy.
  EXPECT_EQ(p, &m->sendId);
  uint64_t reply = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT64(m, "Tq_ReplyId", &reply), TQERR_OK);
  // INT64 -2 and UINT64 ~1 have the same bits, 0xFFFFFFFFFFFFFFFE, so the value reads back
  // unchanged across signedness.
  EXPECT_EQ(reply, ~uint64_t{1});
  // Names are case sensitive: a different case is a custom field.
  EXPECT_EQ(TqMsgSetFieldUINT64(m, "tq_type", 1), TQERR_OK);
  // Because "tq_type" is not a fixed name, it becomes the first custom entry.
  EXPECT_EQ(m->customCount, 1u);
}

TEST_F(MsgFixture, StringFieldsMeasureTheirText) {
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_From", "ab.cd"), TQERR_OK);
  const void* p;
  size_t n;
  ASSERT_EQ(TqMsgGetBinaryField(m, "Tq_From", &p, &n), TQERR_OK);
  // The reported size counts the terminating NUL: "ab.cd" is 5 characters and gives 6.
  EXPECT_EQ(n, 6u);
  EXPECT_STREQ(static_cast<const char*>(p), "ab.cd");
  // Bytes given without their NUL are still stored as a terminated string.
  ASSERT_EQ(TqMsgSetField(m, "Tq_To", "xyz", 3), TQERR_OK);
  ASSERT_EQ(TqMsgGetBinaryField(m, "Tq_To", &p, &n), TQERR_OK);
  // Three bytes without a NUL are stored with one added, giving 4.
  EXPECT_EQ(n, 4u);
  EXPECT_STREQ(static_cast<const char*>(p), "xyz");
  ASSERT_EQ(TqMsgSetField(m, "Tq_Category", "", 0), TQERR_OK);
  ASSERT_EQ(TqMsgGetBinaryField(m, "Tq_Category", &p, &n), TQERR_OK);
  // An empty string still occupies one byte, its NUL.
  EXPECT_EQ(n, 1u);
  // Null clears.
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_From", nullptr), TQERR_OK);
  EXPECT_EQ(TqMsgGetBinaryField(m, "Tq_From", &p, &n), TQERR_MSG_FIELD_NOT_FOUND);
}

TEST_F(MsgFixture, CustomFieldReplacedKeepsOneEntryAndArrayGrowsBy8) {
  uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(TqMsgSetField(m, "X", ten, 10), TQERR_OK);
  ASSERT_EQ(TqMsgSetField(m, "X", "abc", 3), TQERR_OK);
  EXPECT_EQ(m->customCount, 1u);
  EXPECT_EQ(m->custom[0].size, 3u);
  // Replacing X keeps the first-set slot and the count of 1, and its size becomes 3. The first
  // custom field gives the array a capacity of 16.
  EXPECT_EQ(m->customCapacity, 16u);

  // F1 to F15 bring the total to exactly 16 entries, so the array does not grow yet.
  for (int i = 1; i < 16; ++i) ASSERT_EQ(TqMsgSetFieldINT32(m, ("F" + std::to_string(i)).c_str(), i), 0);
  EXPECT_EQ(m->customCapacity, 16u);
  // One entry past capacity grows it by 8, from 16 to 24.
  ASSERT_EQ(TqMsgSetFieldINT32(m, "F16", 16), TQERR_OK);  // the 17th
  EXPECT_EQ(m->customCapacity, 24u);
  for (int i = 17; i < 24; ++i) ASSERT_EQ(TqMsgSetFieldINT32(m, ("F" + std::to_string(i)).c_str(), i), 0);
  EXPECT_EQ(m->customCapacity, 24u);
  // Entry 25 grows it again, from 24 to 32.
  ASSERT_EQ(TqMsgSetFieldINT32(m, "F24", 24), TQERR_OK);  // the 25th
  EXPECT_EQ(m->customCapacity, 32u);
  // Order is the order of first setting; values survive the growth.
  EXPECT_STREQ(m->custom[0].name, "X");
  int32_t v = 0;
  EXPECT_EQ(TqMsgCopyFieldINT32(m, "F9", &v), TQERR_OK);
  EXPECT_EQ(v, 9);
  // A custom field set to null exists with a null value: found as missing.
  ASSERT_EQ(TqMsgSetField(m, "N", nullptr, 5), TQERR_OK);
  // Null data with a size of 5 is stored with size 0: the entry exists, but lookups treat it as
  // missing.
  EXPECT_EQ(m->custom[m->customCount - 1].size, 0u);
  EXPECT_EQ(TqMsgGetBinaryField(m, "N", nullptr, nullptr), TQERR_MSG_FIELD_NOT_FOUND);
}

TEST_F(MsgFixture, TypedCopies) {
  ASSERT_EQ(TqMsgSetFieldUINT32(m, "Four", 0xA1B2C3D4u), TQERR_OK);
  uint8_t u8 = 0;
  // A typed copy needs a destination at least as wide as the stored value, so a 4-byte value does
  // not fit in a uint8_t.
  EXPECT_EQ(TqMsgCopyFieldUINT8(m, "Four", &u8), TQERR_COMMON_BUFFER_TOO_SMALL);
  uint64_t u64 = 0xFFFFFFFFFFFFFFFFull;
  EXPECT_EQ(TqMsgCopyFieldUINT64(m, "Four", &u64), TQERR_OK);
  // A narrower stored value fills only its own bytes of a wider destination. The untouched upper
  // half keeps its 0xFF bytes.
  EXPECT_EQ(u64, 0xFFFFFFFFA1B2C3D4ull);  // only the four bytes copied
  ASSERT_EQ(TqMsgSetFieldINT16(m, "Two", -2), TQERR_OK);
  uint32_t u32 = 0x55555555;
  EXPECT_EQ(TqMsgCopyFieldUINT32(m, "Two", &u32), TQERR_OK);
  // INT16 -2 is 0xFFFE and replaces only the low half of 0x55555555.
  EXPECT_EQ(u32, 0x5555FFFEu);
  int8_t i8 = 0;
  ASSERT_EQ(TqMsgSetFieldINT8(m, "One", -5), TQERR_OK);
  EXPECT_EQ(TqMsgCopyFieldINT8(m, "One", &i8), TQERR_OK);
  EXPECT_EQ(i8, -5);
  // A null destination is refused as wrong arguments before the name is looked up.
  EXPECT_EQ(TqMsgCopyFieldUINT16(m, "None", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  uint16_t u16;
  EXPECT_EQ(TqMsgCopyFieldUINT16(m, "None", &u16), TQERR_MSG_FIELD_NOT_FOUND);
}

TEST_F(MsgFixture, CopyFieldSizes) {
  ASSERT_EQ(TqMsgSetField(m, "Data", "12345", 5), TQERR_OK);
  char buf[8] = {};
  size_t size = 4;
  EXPECT_EQ(TqMsgCopyField(m, "Data", buf, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  // On BUFFER_TOO_SMALL, CopyField leaves the size as passed rather than reporting the real size
  // (compare CopyBody below).
  EXPECT_EQ(size, 4u);  // unchanged
  size = sizeof buf;
  EXPECT_EQ(TqMsgCopyField(m, "Data", buf, &size), TQERR_OK);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(buf, "12345", 5), 0);
  size = 0xFFFFFFFFull;
  // A size of 0xFFFFFFFF is refused as too large whether it is a buffer size for reading or a
  // value size for setting.
  EXPECT_EQ(TqMsgCopyField(m, "Data", buf, &size), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(TqMsgSetField(m, "Big", buf, 0xFFFFFFFFull), TQERR_COMMON_BUFFER_TOO_LARGE);
}

TEST_F(MsgFixture, BodyCopyAndNullRules) {
  EXPECT_EQ(TqMsgCopyBody(m, nullptr, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  size_t size = 10;
  char buf[16];
  // With no body set, the copy is refused as wrong arguments rather than reported as not found.
  EXPECT_EQ(TqMsgCopyBody(m, buf, &size), TQERR_COMMON_WRONG_ARGUMENTS);  // no body

  ASSERT_EQ(TqMsgSetBody(m, "body bytes", 10), TQERR_OK);
  size = 4;
  EXPECT_EQ(TqMsgCopyBody(m, buf, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  // Unlike CopyField, CopyBody writes the needed size, 10, back on BUFFER_TOO_SMALL.
  EXPECT_EQ(size, 10u);
  size = 0;
  // A null buffer asks for the size only: the result is REAL_SIZE_RETURNED with the size set to
  // 10.
  EXPECT_EQ(TqMsgCopyBody(m, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 10u);
  size = sizeof buf;
  EXPECT_EQ(TqMsgCopyBody(m, buf, &size), TQERR_OK);
  EXPECT_EQ(std::memcmp(buf, "body bytes", 10), 0);

  ASSERT_EQ(TqMsgSetBodyStr(m, "hi"), TQERR_OK);
  const void* p;
  ASSERT_EQ(TqMsgGetBody(m, &p, &size), TQERR_OK);
  // SetBodyStr stores the NUL too, so "hi" has a size of 3.
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(static_cast<const char*>(p), "hi");
  // An empty body is present; a null one has no size, whatever size was passed.
  ASSERT_EQ(TqMsgSetBody(m, "", 0), TQERR_OK);
  ASSERT_EQ(TqMsgGetBinaryField(m, "Tq_Body", &p, &size), TQERR_OK);
  EXPECT_NE(p, nullptr);
  // A binary body gets no added NUL, unlike a string field: an empty body has a non-null pointer
  // and size 0.
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(TqMsgSetBody(m, nullptr, 5), TQERR_OK);
  ASSERT_EQ(TqMsgGetBody(m, &p, &size), TQERR_OK);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TqMsgSetBody(m, buf, 0xFFFFFFFFull), TQERR_COMMON_BUFFER_TOO_LARGE);
}

TEST_F(MsgFixture, SmallValuesShareTheArenaLargeOnesGetTheirOwnBlock) {
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_From", "node.app"), TQERR_OK);
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_Category", "cat"), TQERR_OK);
  ASSERT_EQ(TqMsgSetFieldUINT32(m, "Custom", 1), TQERR_OK);
  ASSERT_NE(m->arena, nullptr);
  // The first small value creates a 2048-byte arena, and later small values are placed in it one
  // after another.
  EXPECT_EQ(m->arenaCapacity, 2048u);
  EXPECT_TRUE(InArena(m->from));
  EXPECT_TRUE(InArena(m->category));
  EXPECT_TRUE(InArena(m->custom[0].name));
  EXPECT_TRUE(InArena(m->custom[0].data));
  // Consecutive bytes: "node.app\0" then "cat\0".
  EXPECT_EQ(m->category, m->from + 9);

  std::vector<uint8_t> big(3000, 0x5A);
  ASSERT_EQ(TqMsgSetBody(m, big.data(), big.size()), TQERR_OK);
  // 3000 bytes exceed the 2048-byte arena, so the body gets its own block.
  EXPECT_FALSE(InArena(m->body));
  // Replacing an arena value puts the new one outside the arena; replacing that again may
  // use the arena (ASan checks that the own block is freed and not leaked).
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_From", "other.app"), TQERR_OK);
  EXPECT_FALSE(InArena(m->from));
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_From", "third.app"), TQERR_OK);
  EXPECT_TRUE(InArena(m->from));
  ASSERT_EQ(TqMsgSetBody(m, "x", 1), TQERR_OK);
  // A 1-byte body replacing the large one fits in the arena again.
  EXPECT_TRUE(InArena(m->body));
}

TEST_F(MsgFixture, SettingAFieldFromItsOwnValue) {
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_To", "one.two"), TQERR_OK);
  // The source is the very value being replaced. The text has to survive a move from the arena to
  // its own block and then back.
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_To", m->to), TQERR_OK);  // arena -> own block
  ASSERT_EQ(TqMsgSetFieldStr(m, "Tq_To", m->to), TQERR_OK);  // own block -> arena
  EXPECT_STREQ(m->to, "one.two");
}

TEST_F(MsgFixture, ComposeAndParseBody) {
  ASSERT_EQ(TqMsgComposeBody(m, "i4c", 7, "ab"), TQERR_OK);
  // "i4c" gives a 4-byte little-endian 7, a length word of 3 (2 characters and the NUL), then
  // "ab\0": 11 bytes in all.
  const uint8_t expected[] = {7, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0};
  const void* p;
  size_t n;
  ASSERT_EQ(TqMsgGetBody(m, &p, &n), TQERR_OK);
  ASSERT_EQ(n, sizeof expected);
  EXPECT_EQ(std::memcmp(p, expected, n), 0);

  int32_t i = 0;
  const char* s = nullptr;
  ASSERT_EQ(TqMsgParseBodyGetPointer(m, "i4c", &i, &s), TQERR_OK);
  EXPECT_EQ(i, 7);
  // In pointer mode the string points into the body itself, at 8 = 4 bytes of integer + 4 bytes of
  // length word.
  EXPECT_EQ(s, static_cast<const char*>(p) + 8);
  char copy[3] = {};
  i = 0;
  // Copying needs a bounded code: c2 allows 2 characters plus the NUL, which fits copy[3].
  ASSERT_EQ(TqMsgParseBodyCopy(m, "i4c2", &i, copy), TQERR_OK);
  EXPECT_STREQ(copy, "ab");

  // Composing "abc" under c2 is refused, since it exceeds its limit of 2 characters.
  EXPECT_EQ(TqMsgComposeBody(m, "c2", "abc"), TQERR_COMMON_WRONG_ARGUMENTS);
  TqMessage* empty;
  ASSERT_EQ(TqMsgCreateMessage(&empty), TQERR_OK);
  // Parsing a message that has no body is refused as wrong arguments.
  EXPECT_EQ(TqMsgParseBodyGetPointer(empty, "i4", &i), TQERR_COMMON_WRONG_ARGUMENTS);
  TqMsgFreeMessage(empty);
}

TEST(MsgArgs, NullArgumentsAreRefused) {
  TqMessage* m;
  ASSERT_EQ(TqMsgCreateMessage(&m), TQERR_OK);
  const void* p;
  size_t n;
  // Each entry point checks its required pointers first and answers WRONG_ARGUMENTS.
  EXPECT_EQ(TqMsgCreateMessage(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgDuplicateMessageHandle(m, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgSetField(nullptr, "a", "b", 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgSetField(m, nullptr, "b", 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgGetBinaryField(m, nullptr, &p, &n), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgGetBody(m, nullptr, &n), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgGetBodySize(m, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMsgCopyMessage(nullptr, m), TQERR_COMMON_WRONG_ARGUMENTS);
  TqMsgFreeMessage(m);
}

}  // namespace
