/*
 * Builds expected block images with a byte writer that is independent of the encoder. It then
 * checks that encoding a message gives exactly those bytes and that decoding restores every field.
 * It also checks that the in-place readers, the send-id patcher and the composer and parser paths
 * follow the same layout. The fault tests feed in prefixes, single-byte corruptions and hand-made
 * bad elements, and require the documented error code with no message produced. FullMessage is the
 * shared fixture: its constructor sets the fields and appends the matching expected bytes, so the
 * custom entries appear in the block in the order of the set calls.
 */
#include "core/data/message_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/data/message.h"
#include "platform/area.h"
#include "testing/bytes.h"

namespace {

// Builds block bytes element by element, independently of the encoder under test.
struct Bytes : tqtest::ByteWriter<Bytes> {
  // The length word counts the NUL, so "a" gives u32 2 followed by 'a' and 0. A null pointer gives
  // only the null word.
  Bytes& str(const char* s) { return s ? u32(std::strlen(s) + 1).raw(s, std::strlen(s) + 1) : u32(0xFFFFFFFF); }
  // A null pointer writes the null word whatever n is. A non-null pointer with n 0 writes u32 0, a
  // present but empty blob.
  Bytes& blob(const void* p, size_t n) { return p ? u32(n).raw(p, n) : u32(0xFFFFFFFF); }
  Bytes& head(int32_t type, uint64_t sendId, uint64_t replyId) {
    // The literal "ZORK" supplies the signature's trailing NUL, so 5 bytes are written. The type
    // is cast to u32, so -3 is stored as FD FF FF FF. The head is 33 bytes and ends where Tq_From
    // begins.
    return u32(5).raw("ZORK", 5).u32(1).u32(static_cast<uint32_t>(type)).u64(sendId).u64(replyId);
  }
  // The end marker is two null words: a null name and then a null value.
  Bytes& end() { return u32(0xFFFFFFFF).u32(0xFFFFFFFF); }
};

// The empty message's block, byte by byte as the format describes it.
const uint8_t kEmptyBlock[57] = {
    0x05, 0, 0, 0, 'Z', 'O', 'R', 'K', 0,  // signature
    0x01, 0, 0, 0,                          // version
    0, 0, 0, 0,                             // Tq_Type
    0, 0, 0, 0, 0, 0, 0, 0,                 // Tq_SendId
    0, 0, 0, 0, 0, 0, 0, 0,                 // Tq_ReplyId
    0xFF, 0xFF, 0xFF, 0xFF,                 // Tq_From
    0xFF, 0xFF, 0xFF, 0xFF,                 // Tq_To
    0xFF, 0xFF, 0xFF, 0xFF,                 // Tq_Body
    0xFF, 0xFF, 0xFF, 0xFF,                 // Tq_Category
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // end
};

// The body contains a zero byte, 0xFF and the bytes on both sides of 0x80, so the body is checked
// as raw bytes rather than as a string.
const uint8_t kBody[] = {0x00, 0x01, 0xFF, 0x7F, 0x80};

// A message with every standard field and custom fields of each kind, and its bytes.
struct FullMessage {
  TqMessage* m = nullptr;
  // These are the bytes the encoder must produce for m. They are appended in the constructor
  // alongside each set call.
  Bytes expected;
  FullMessage() {
    TqMsgCreateMessage(&m);
    TqMsgSetFieldINT32(m, "Tq_Type", -3);
    TqMsgSetFieldUINT64(m, "Tq_SendId", 0x0102030405060708ull);
    TqMsgSetFieldUINT64(m, "Tq_ReplyId", 0xF0E0D0C0B0A09080ull);
    TqMsgSetFieldStr(m, "Tq_From", "NODE1.client");
    TqMsgSetFieldStr(m, "Tq_To", "NODE2.server");
    TqMsgSetBody(m, kBody, sizeof kBody);
    TqMsgSetFieldStr(m, "Tq_Category", "Tq_System");
    // Tq_LoginId is not a standard field, so it becomes custom entry 0 with a 4-byte value.
    TqMsgSetFieldUINT32(m, "Tq_LoginId", 0xDEADBEEF);
    // Custom entry 1 has a null value, written as the null word. Entry 2, "Empty", is present with
    // zero length; the decode test tells the two apart.
    TqMsgSetField(m, "Null", nullptr, 0);
    TqMsgSetField(m, "Empty", "", 0);
    // The string value is stored with its NUL, 6 bytes, as the blob on the Text line of expected
    // shows.
    TqMsgSetFieldStr(m, "Text", "hello");
    // The standard fields are written in their fixed order whatever the set order was: the body
    // sits between Tq_To and Tq_Category.
    expected.head(-3, 0x0102030405060708ull, 0xF0E0D0C0B0A09080ull)
        .str("NODE1.client").str("NODE2.server").blob(kBody, sizeof kBody).str("Tq_System");
    // The local's memory bytes are copied as they are. They equal the little-endian u32 only on a
    // little-endian host.
    uint32_t login = 0xDEADBEEF;
    expected.str("Tq_LoginId").blob(&login, 4).str("Null").blob(nullptr, 0);
    expected.str("Empty").blob("", 0).str("Text").blob("hello", 6).end();
  }
  ~FullMessage() { TqMsgFreeMessage(m); }
};

// The helper measures first and then saves into a buffer of exactly that size. EXPECT is used
// rather than ASSERT, so a failure still returns a vector and the caller's comparison then fails
// as well.
std::vector<uint8_t> Encode(TqMessage* m) {
  size_t size = 0;
  EXPECT_EQ(TqMsgGetMessageBlockSize(m, &size), TQERR_OK);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(TqMsgSaveMessageToBlock(m, out.data(), out.size()), TQERR_OK);
  return out;
}

TEST(MessageBlock, EmptyMessageIsThe57ByteImage) {
  TqMessage* m;
  ASSERT_EQ(TqMsgCreateMessage(&m), TQERR_OK);
  EXPECT_EQ(Encode(m), std::vector<uint8_t>(kEmptyBlock, kEmptyBlock + 57));

  ComposeBuffer cb;
  TqMsgInitCompose(&cb);
  // The with-length form adds a 4-byte size word in front: 0x39 = 57, for 61 bytes in all.
  ASSERT_EQ(TqMsgSaveMessageToComposerWithLength(&cb, m), TQERR_OK);
  ASSERT_EQ(cb.length, 61u);
  EXPECT_EQ(std::vector<uint8_t>(cb.data, cb.data + 4), (std::vector<uint8_t>{0x39, 0, 0, 0}));
  EXPECT_EQ(std::memcmp(cb.data + 4, kEmptyBlock, 57), 0);
  TqMsgFreeCompose(&cb);
  TqMsgFreeMessage(m);
}

// The size is 57 plus 2 for "a" (its character and NUL; the length word is already counted) plus 3
// for the body, giving 62.
TEST(MessageBlock, SizeFormula) {
  TqMessage* m;
  ASSERT_EQ(TqMsgCreateMessage(&m), TQERR_OK);
  TqMsgSetFieldStr(m, "Tq_From", "a");
  TqMsgSetBody(m, "xyz", 3);
  size_t size = 0;
  ASSERT_EQ(TqMsgGetMessageBlockSize(m, &size), TQERR_OK);
  EXPECT_EQ(size, 62u);
  Bytes b;
  b.head(0, 0, 0).str("a").str(nullptr).blob("xyz", 3).str(nullptr).end();
  EXPECT_EQ(Encode(m), b.v);
  TqMsgFreeMessage(m);
}

TEST(MessageBlock, EveryFieldEncodesAsDrawnAndDecodesBack) {
  FullMessage f;
  std::vector<uint8_t> block = Encode(f.m);
  ASSERT_EQ(block, f.expected.v);
  // The same message built with Python's struct (fuzz/corpus/make_msg_seeds.py).
  std::ifstream in(std::string(TQ_SOURCE_DIR "/fuzz/corpus/message_block/full.bin"), std::ios::binary);
  std::vector<uint8_t> python((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(block, python);

  // Trailing bytes are not part of the block.
  std::vector<uint8_t> input = block;
  // Five extra bytes follow the block; the decoder must stop at the end words and ignore them.
  input.insert(input.end(), {1, 2, 3, 4, 5});
  TqMessage* d = nullptr;
  size_t consumed = 0;
  ASSERT_EQ(TqMsgCreateMessageFromBlock(input.data(), input.size(), &d, &consumed), TQERR_OK);
  // consumed is the block's size, not the input's.
  EXPECT_EQ(consumed, block.size());
  EXPECT_EQ(d->type, -3);
  EXPECT_EQ(d->sendId, 0x0102030405060708ull);
  EXPECT_EQ(d->replyId, 0xF0E0D0C0B0A09080ull);
  EXPECT_STREQ(d->from, "NODE1.client");
  EXPECT_STREQ(d->to, "NODE2.server");
  EXPECT_STREQ(d->category, "Tq_System");
  ASSERT_EQ(d->bodySize, sizeof kBody);
  EXPECT_EQ(std::memcmp(d->body, kBody, sizeof kBody), 0);
  // The four custom entries are Tq_LoginId, Null, Empty and Text, in that order.
  ASSERT_EQ(d->customCount, 4u);
  EXPECT_STREQ(d->custom[1].name, "Null");
  // A null value decodes to null data, while the present empty value at index 2 decodes to
  // non-null data of size 0. The two stay distinct.
  EXPECT_EQ(d->custom[1].data, nullptr);
  EXPECT_NE(d->custom[2].data, nullptr);
  EXPECT_EQ(d->custom[2].size, 0u);
  uint32_t login = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT32(d, "Tq_LoginId", &login), TQERR_OK);
  EXPECT_EQ(login, 0xDEADBEEFu);
  // The decoded message points into one copy of the block: its arena.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(d->from), d->arena + 37);
  // The arena is at least 2048 bytes even though the block is shorter, leaving room after the copy
  // for later values.
  EXPECT_GE(d->arenaCapacity, 2048u);
  EXPECT_EQ(Encode(d), block);
  // Its arena serves later values; re-setting works on decoded values too.
  ASSERT_EQ(TqMsgSetFieldStr(d, "Tq_From", "N.x"), TQERR_OK);
  ASSERT_EQ(TqMsgSetFieldStr(d, "Text", "bye"), TQERR_OK);
  EXPECT_STREQ(d->from, "N.x");
  TqMsgFreeMessage(d);
}

// A block of the private heap: lead bytes of filler, then the bytes.
uint8_t* ownedBlock(size_t lead, const std::vector<uint8_t>& bytes) {
  // The bytes come from the private heap because msgCreateOverBlock takes ownership of such a
  // block. The 0xAB filler makes the offset non-zero, so readers must add it.
  auto* p = static_cast<uint8_t*>(platform::areaMalloc(lead + bytes.size()));
  std::memset(p, 0xAB, lead);
  // The copy is skipped for empty input, where bytes.data() may be null.
  if (!bytes.empty()) std::memcpy(p + lead, bytes.data(), bytes.size());
  return p;
}

TEST(MessageBlock, MessageOverAnOwnedBlockReadsItInPlace) {
  FullMessage f;
  const std::vector<uint8_t>& full = f.expected.v;
  uint8_t* owned = ownedBlock(20, full);
  TqMessage* d = nullptr;
  // capacity is the lead plus the block, and the block starts at offset 20.
  ASSERT_EQ(NS_TqSys::msgCreateOverBlock(owned, 20 + full.size(), 20, &d), TQERR_OK);
  // Nothing copied: the fields point into the block, which is the message's arena.
  EXPECT_EQ(d->arena, owned);
  // 20 lead bytes + 37 bytes to Tq_From's characters.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(d->from), owned + 20 + 37);
  ASSERT_EQ(d->bodySize, sizeof kBody);
  EXPECT_EQ(std::memcmp(d->body, kBody, sizeof kBody), 0);
  EXPECT_EQ(Encode(d), full);
  // Later values take blocks of their own; the message frees them and the block (ASan).
  ASSERT_EQ(TqMsgSetFieldStr(d, "Tq_From", "N.x"), TQERR_OK);
  ASSERT_EQ(TqMsgSetBody(d, "longer body", 11), TQERR_OK);
  ASSERT_EQ(TqMsgSetFieldStr(d, "Added", "new"), TQERR_OK);
  EXPECT_STREQ(d->from, "N.x");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->body), d->bodySize), "longer body");
  // The new field follows the four decoded custom entries, so it lands at index 4.
  EXPECT_STREQ(d->custom[4].name, "Added");
  TqMsgFreeMessage(d);

  // A block that does not read leaves the bytes with the caller, whole.
  for (size_t cut : {size_t{0}, size_t{30}, full.size() - 1}) {
    std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    uint8_t* kept = ownedBlock(20, part);
    TqMessage* none = nullptr;
    EXPECT_EQ(NS_TqSys::msgCreateOverBlock(kept, 20 + cut, 20, &none), TQERR_MSG_BAD_PARSE_BLOCK) << cut;
    // On failure, out stays null and the bytes are untouched; the caller still frees them with
    // areaFree.
    EXPECT_EQ(none, nullptr);
    if (cut > 0) {
      EXPECT_EQ(std::memcmp(kept + 20, part.data(), cut), 0);
    }
    platform::areaFree(kept);
  }
}

TEST(MessageBlock, CopyMessageIsIndependent) {
  FullMessage f;
  TqMessage* c = nullptr;
  ASSERT_EQ(TqMsgCopyMessage(&c, f.m), TQERR_OK);
  ASSERT_NE(c, f.m);
  // The original is changed after copying, in a standard field and in a custom one; the copy must
  // keep the old bytes.
  TqMsgSetFieldStr(f.m, "Tq_To", "changed");
  TqMsgSetFieldStr(f.m, "Text", "changed");
  EXPECT_STREQ(c->to, "NODE2.server");
  EXPECT_EQ(Encode(c), f.expected.v);
  TqMsgFreeMessage(c);
}

TEST(MessageBlock, ManyCustomFieldsRoundTrip) {
  TqMessage* m;
  ASSERT_EQ(TqMsgCreateMessage(&m), TQERR_OK);
  Bytes b;
  b.head(0, 0, 0).str(nullptr).str(nullptr).blob(nullptr, 0).str(nullptr);
  for (uint32_t i = 0; i < 40; ++i) {
    std::string name = "F" + std::to_string(i);
    ASSERT_EQ(TqMsgSetFieldUINT32(m, name.c_str(), i), TQERR_OK);
    // Each entry is written by hand: the name string, then a 4-byte blob holding i.
    b.str(name.c_str()).u32(4).u32(i);
  }
  b.end();
  ASSERT_EQ(Encode(m), b.v);
  TqMessage* d;
  ASSERT_EQ(TqMsgCreateMessageFromBlock(b.v.data(), b.v.size(), &d, nullptr), TQERR_OK);
  EXPECT_EQ(d->customCount, 40u);
  EXPECT_EQ(d->customCapacity, 40u);  // 16, 24, 32, 40
  uint32_t v = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT32(d, "F39", &v), TQERR_OK);
  EXPECT_EQ(v, 39u);
  TqMsgFreeMessage(d);
  TqMsgFreeMessage(m);
}

TEST(MessageBlock, SignatureAndVersionFaults) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    TqErr expect;
  };
  // The helper copies the empty block and replaces one byte. Offsets 4 to 7 hold ZORK, 8 holds its
  // NUL and 9 holds the version's low byte.
  auto withByte = [](size_t at, uint8_t value) {
    std::vector<uint8_t> v(kEmptyBlock, kEmptyBlock + 57);
    v[at] = value;
    return v;
  };
  // The length word 0xFFFFFFF0 runs past the input, so it is a parse error rather than a signature
  // error. 30 falls inside Tq_ReplyId, and 49 is 57 minus the 8 end bytes.
  std::vector<Case> cases = {
      {"letters differ", withByte(7, 'X'), TQERR_MSG_BAD_MESSAGE_SIGNATURE},
      {"no NUL after ZORK", withByte(8, '!'), TQERR_MSG_BAD_MESSAGE_SIGNATURE},
      {"version 2", withByte(9, 2), TQERR_MSG_BAD_MESSAGE_SIGNATURE},
      {"null signature", Bytes().u32(0xFFFFFFFF).u32(1).v, TQERR_MSG_BAD_MESSAGE_SIGNATURE},
      {"short signature", Bytes().u32(4).raw("ZORK", 4).u32(1).v, TQERR_MSG_BAD_MESSAGE_SIGNATURE},
      {"signature past the end", Bytes().u32(0xFFFFFFF0).raw("ZORK", 5).v, TQERR_MSG_BAD_PARSE_BLOCK},
      {"cut inside Tq_ReplyId", std::vector<uint8_t>(kEmptyBlock, kEmptyBlock + 30), TQERR_MSG_BAD_PARSE_BLOCK},
      {"cut before the end words", std::vector<uint8_t>(kEmptyBlock, kEmptyBlock + 49), TQERR_MSG_BAD_PARSE_BLOCK},
      {"string without NUL",
       Bytes().head(0, 0, 0).u32(3).raw("abc", 3).str(nullptr).blob(nullptr, 0).str(nullptr).end().v,
       TQERR_MSG_BAD_PARSE_BLOCK},
      {"empty string", Bytes().head(0, 0, 0).u32(0).str(nullptr).blob(nullptr, 0).str(nullptr).end().v,
       TQERR_MSG_BAD_PARSE_BLOCK},
      {"custom name without NUL",
       Bytes().head(0, 0, 0).str(nullptr).str(nullptr).blob(nullptr, 0).str(nullptr).u32(2).raw("ab", 2).u32(0).end().v,
       TQERR_MSG_BAD_PARSE_BLOCK},
      {"body length past the end",
       Bytes().head(0, 0, 0).str(nullptr).str(nullptr).u32(0xFFFFFFFE).raw("xx", 2).v,
       TQERR_MSG_BAD_PARSE_BLOCK},
  };
  for (const Case& c : cases) {
    TqMessage* m = nullptr;
    // Every case must fail with the exact code and must not produce a message.
    EXPECT_EQ(TqMsgCreateMessageFromBlock(c.bytes.data(), c.bytes.size(), &m, nullptr), c.expect) << c.what;
    EXPECT_EQ(m, nullptr) << c.what;
    // The header reader alone sees the faults that lie in the header.
    bool inHeader = std::strcmp(c.what, "cut before the end words") != 0 &&
                    std::strcmp(c.what, "custom name without NUL") != 0;
    // All outputs are null, yet the header reader still checks the block. Faults that lie after
    // Tq_Category, such as missing end words or a bad custom name, pass it.
    EXPECT_EQ(TqMsgGetStandartFieldsFromBlock(c.bytes.data(), c.bytes.size(), nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr),
              inHeader ? c.expect : TQERR_OK)
        << c.what;
  }
}

// Every prefix of a block and every single-byte corruption: errors, never a read outside.
TEST(MessageBlock, TruncatedAndCorruptedBlocksGiveErrors) {
  FullMessage f;
  const std::vector<uint8_t>& full = f.expected.v;
  // Every strict prefix lacks at least one byte of the end words, so full decoding must fail for
  // each of them.
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so that ASan sees any read past them.
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    const uint8_t* p = n ? cut.data() : kEmptyBlock;  // a valid pointer even for 0 bytes
    TqMessage* m = nullptr;
    EXPECT_EQ(TqMsgCreateMessageFromBlock(p, n, &m, nullptr), TQERR_MSG_BAD_PARSE_BLOCK) << n;
    const void* data;
    size_t size;
    // "Text" is the last entry: it is found once its value is inside, end words or not.
    TqErr e = TqMsgGetBinaryFieldFromBlock(p, n, "Text", &data, &size);
    // Text's value ends right before the 8 end bytes, so every prefix from that length on holds
    // the whole entry.
    if (n >= full.size() - 8) {
      EXPECT_EQ(e, TQERR_OK) << n;
    } else {
      // Shorter prefixes may end inside an element, which is a parse error, or before the entry
      // starts, which is not found.
      EXPECT_TRUE(e == TQERR_MSG_BAD_PARSE_BLOCK || e == TQERR_MSG_FIELD_NOT_FOUND) << n;
    }
    e = TqMsgGetBinaryFieldFromBlock(p, n, "Tq_LoginId", &data, &size);
    if (e == TQERR_OK) {
      // Whenever the field is found, its bytes must lie inside the prefix.
      EXPECT_LE(static_cast<const uint8_t*>(data) + size, p + n);
    }
    uint64_t id = 7;
    // The patch needs the bytes only up to 25 (17 + 8), so it succeeds on prefixes that full
    // decoding rejects. A null pointer with n 0 fails.
    e = TqMsgSetStandartFieldToBlock(n ? cut.data() : nullptr, n, "Tq_SendId", &id, 8);
    EXPECT_EQ(e, n >= 25 ? TQERR_OK : TQERR_MSG_BAD_PARSE_BLOCK) << n;
  }
  for (size_t at = 0; at < full.size(); ++at) {
    // Each byte is tried with four replacements: 0x00, 0xFF, its value plus 1, and its value with
    // the top bit flipped.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t(full[at] + 1), uint8_t(full[at] ^ 0x80)}) {
      std::vector<uint8_t> bad = full;
      bad[at] = value;
      TqMessage* m = nullptr;
      size_t consumed = 0;
      // A corruption may still parse, for example a changed id. In that case consumed must stay
      // within the input and the re-encoded size must not exceed it.
      if (TqMsgCreateMessageFromBlock(bad.data(), bad.size(), &m, &consumed) == TQERR_OK) {
        EXPECT_LE(consumed, bad.size());
        size_t size = 0;
        TqMsgGetMessageBlockSize(m, &size);
        EXPECT_LE(size, consumed);  // strings may only get shorter (inner NULs)
        TqMsgFreeMessage(m);
      }
      const void* data;
      size_t size;
      for (const char* name : {"Tq_To", "Tq_Body", "Text", "Missing"}) {
        // The data check is needed because a found entry with a null value returns null data.
        if (TqMsgGetBinaryFieldFromBlock(bad.data(), bad.size(), name, &data, &size) == TQERR_OK && data) {
          EXPECT_LE(static_cast<const uint8_t*>(data) + size, bad.data() + bad.size());
        }
      }
    }
  }
}

TEST(MessageBlock, InPlaceReads) {
  FullMessage f;
  const std::vector<uint8_t>& b = f.expected.v;
  const void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(TqMsgGetBinaryFieldFromBlock(b.data(), b.size(), "Tq_SendId", &data, &size), TQERR_OK);
  // 17 is the send id's offset after the 5-byte signature.
  EXPECT_EQ(data, b.data() + 17);
  EXPECT_EQ(size, 8u);
  ASSERT_EQ(TqMsgGetBinaryFieldFromBlock(b.data(), b.size(), "Tq_To", &data, &size), TQERR_OK);
  // 33 header + 4 + 13 for "NODE1.client" with its NUL + 4 gives 54. The size 13 includes the NUL.
  EXPECT_EQ(data, b.data() + 33 + 4 + 13 + 4);
  EXPECT_EQ(size, 13u);
  ASSERT_EQ(TqMsgGetBinaryFieldFromBlock(b.data(), b.size(), "Null", &data, &size), TQERR_OK);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TqMsgGetBinaryFieldFromBlock(b.data(), b.size(), "Absent", &data, &size), TQERR_MSG_FIELD_NOT_FOUND);
  // Tq_To is null in the empty block, and a null standard field counts as missing.
  EXPECT_EQ(TqMsgGetBinaryFieldFromBlock(kEmptyBlock, 57, "Tq_To", &data, &size), TQERR_MSG_FIELD_NOT_FOUND);
  // A size of 0xFFFFFFFF is rejected as too large even though the block itself is valid.
  EXPECT_EQ(TqMsgGetBinaryFieldFromBlock(b.data(), 0xFFFFFFFFull, "Tq_To", &data, &size),
            TQERR_COMMON_BUFFER_TOO_LARGE);

  uint32_t u32 = 0;
  // Tq_SendId is 8 bytes and does not fit a u32. Tq_Type is 4 bytes, so -3 reads back as
  // 0xFFFFFFFD.
  EXPECT_EQ(TqMsgCopyFieldFromBlockUINT32(b.data(), b.size(), "Tq_SendId", &u32), TQERR_COMMON_BUFFER_TOO_SMALL);
  ASSERT_EQ(TqMsgCopyFieldFromBlockUINT32(b.data(), b.size(), "Tq_Type", &u32), TQERR_OK);
  EXPECT_EQ(u32, 0xFFFFFFFDu);
  uint64_t u64 = ~0ull;
  // Only the field's 4 bytes are copied into the u64. Its upper bytes keep the initial ~0, so the
  // result is 0xFFFFFFFFDEADBEEF.
  ASSERT_EQ(TqMsgCopyFieldFromBlockUINT64(b.data(), b.size(), "Tq_LoginId", &u64), TQERR_OK);
  EXPECT_EQ(u64, 0xFFFFFFFFDEADBEEFull);
  int8_t i8;
  EXPECT_EQ(TqMsgCopyFieldFromBlockINT8(b.data(), b.size(), "Tq_ReplyId", &i8), TQERR_COMMON_BUFFER_TOO_SMALL);

  char buf[8];
  // size is the buffer size going in. On too small it receives the field's size, 6, the string
  // with its NUL.
  size = 3;
  EXPECT_EQ(TqMsgCopyFieldFromBlock(b.data(), b.size(), "Text", buf, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  size = sizeof buf;
  ASSERT_EQ(TqMsgCopyFieldFromBlock(b.data(), b.size(), "Text", buf, &size), TQERR_OK);
  EXPECT_STREQ(buf, "hello");

  int32_t type = 0;
  uint64_t send = 0, reply = 0;
  const char *from = nullptr, *to = nullptr, *cat = nullptr;
  const void* body = nullptr;
  size_t bodySize = 99;
  ASSERT_EQ(TqMsgGetStandartFieldsFromBlock(b.data(), b.size(), &type, &send, &reply, &from, &to, &cat,
                                            &body, nullptr),
            TQERR_OK);
  EXPECT_EQ(body, nullptr);  // body needs both outputs
  ASSERT_EQ(TqMsgGetStandartFieldsFromBlock(b.data(), b.size(), &type, &send, &reply, &from, &to, &cat,
                                            &body, &bodySize),
            TQERR_OK);
  EXPECT_EQ(type, -3);
  EXPECT_EQ(send, 0x0102030405060708ull);
  EXPECT_EQ(reply, 0xF0E0D0C0B0A09080ull);
  EXPECT_STREQ(from, "NODE1.client");
  EXPECT_STREQ(to, "NODE2.server");
  EXPECT_STREQ(cat, "Tq_System");
  EXPECT_EQ(bodySize, sizeof kBody);
  EXPECT_EQ(std::memcmp(body, kBody, sizeof kBody), 0);
  // The empty block reports a null from, a null body and a body size of 0.
  ASSERT_EQ(TqMsgGetStandartFieldsFromBlock(kEmptyBlock, 57, nullptr, nullptr, nullptr, &from, nullptr,
                                            nullptr, &body, &bodySize),
            TQERR_OK);
  EXPECT_EQ(from, nullptr);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(bodySize, 0u);
}

TEST(MessageBlock, PatchSendIdInPlace) {
  FullMessage f;
  std::vector<uint8_t> b = f.expected.v;
  uint64_t id = 0x1122334455667788ull;
  uint32_t small = 1;
  // Only Tq_SendId can be patched: Tq_ReplyId is not supported and a 4-byte value is rejected.
  EXPECT_EQ(TqMsgSetStandartFieldToBlock(b.data(), b.size(), "Tq_ReplyId", &id, 8), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_EQ(TqMsgSetStandartFieldToBlock(b.data(), b.size(), "Tq_SendId", &small, 4), TQERR_COMMON_WRONG_ARGUMENTS);
  // 20 bytes do not reach the end of the send id at 25, and a null block fails the same way.
  EXPECT_EQ(TqMsgSetStandartFieldToBlock(b.data(), 20, "Tq_SendId", &id, 8), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(TqMsgSetStandartFieldToBlock(nullptr, 100, "Tq_SendId", &id, 8), TQERR_MSG_BAD_PARSE_BLOCK);
  std::vector<uint8_t> before = b;
  ASSERT_EQ(TqMsgSetStandartFieldToBlock(b.data(), b.size(), "Tq_SendId", &id, 8), TQERR_OK);
  for (size_t i = 0; i < b.size(); ++i) {
    // Bytes 17 to 24 must hold the id little endian, low byte first; every other byte stays as it
    // was.
    uint8_t want = (i >= 17 && i < 25) ? static_cast<uint8_t>(id >> (8 * (i - 17))) : before[i];
    EXPECT_EQ(b[i], want) << i;
  }
  std::vector<uint8_t> badSig = b;
  // Changing 'O' to 'o' at offset 5 breaks the signature, so the patch is refused.
  badSig[5] = 'o';
  EXPECT_EQ(TqMsgSetStandartFieldToBlock(badSig.data(), badSig.size(), "Tq_SendId", &id, 8),
            TQERR_MSG_BAD_MESSAGE_SIGNATURE);
}

TEST(MessageBlock, SaveToBlockLimits) {
  FullMessage f;
  // One byte short: the save fails and the 0xAA fill is left whole.
  std::vector<uint8_t> buf(f.expected.v.size() - 1, 0xAA);
  EXPECT_EQ(TqMsgSaveMessageToBlock(f.m, buf.data(), buf.size()), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0xAA));  // nothing written
  // A buffer size of 0xFFFFFFFF is refused before any size comparison can succeed.
  EXPECT_EQ(TqMsgSaveMessageToBlock(f.m, buf.data(), 0xFFFFFFFFull), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(TqMsgSaveMessageToBlock(f.m, nullptr, 100), TQERR_COMMON_WRONG_ARGUMENTS);
  TqMessage* m;
  EXPECT_EQ(TqMsgCreateMessageFromBlock(kEmptyBlock, 0xFFFFFFFFull, &m, nullptr), TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(TqMsgCreateMessageFromBlock(nullptr, 57, &m, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(MessageBlock, ComposerAndParserCarrySeveralBlocks) {
  FullMessage f;
  TqMessage* empty;
  ASSERT_EQ(TqMsgCreateMessage(&empty), TQERR_OK);
  ComposeBuffer cb;
  TqMsgInitCompose(&cb);
  // The "u1" value takes one byte, so the first block starts at offset 1.
  ASSERT_EQ(TqMsgCompose(&cb, "u1", 0x42), TQERR_OK);
  cb.measureOnly = 1;  // the message forms write regardless
  ASSERT_EQ(TqMsgSaveMessageToComposer(&cb, f.m), TQERR_OK);
  ASSERT_EQ(TqMsgSaveMessageToComposer(&cb, empty), TQERR_OK);
  ASSERT_EQ(cb.length, 1 + f.expected.v.size() + 57);
  EXPECT_EQ(std::memcmp(cb.data + 1, f.expected.v.data(), f.expected.v.size()), 0);
  EXPECT_EQ(std::memcmp(cb.data + 1 + f.expected.v.size(), kEmptyBlock, 57), 0);

  ParseState ps;
  TqMsgInitParse(&ps, cb.data, cb.length);
  // The parse starts past the one-byte value, at the first block.
  ps.offset = 1;
  TqMessage *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(TqMsgCreateMessageFromParser(&ps, &a), TQERR_OK);
  // Each successful read advances the offset by exactly one block.
  EXPECT_EQ(ps.offset, 1 + f.expected.v.size());
  ASSERT_EQ(TqMsgCreateMessageFromParser(&ps, &b), TQERR_OK);
  EXPECT_EQ(ps.offset, cb.length);
  EXPECT_EQ(TqMsgCreateMessageFromParser(&ps, &c), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(ps.offset, cb.length);  // unchanged on error
  ps.offset = cb.length + 10;       // set beyond the size
  // An offset past the data's length is a parse error as well.
  EXPECT_EQ(TqMsgCreateMessageFromParser(&ps, &c), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_STREQ(a->to, "NODE2.server");
  EXPECT_EQ(b->to, nullptr);
  // Only the block's own bytes went into each message.
  EXPECT_EQ(a->arenaUsed, f.expected.v.size());
  TqMsgFreeMessage(a);
  TqMsgFreeMessage(b);
  TqMsgFreeMessage(empty);
  TqMsgFreeCompose(&cb);
}

TEST(MessageBlock, ComposerAfterMeasuringNeverWritesPastItsBytes) {
  // A buffer that measured first has a length but no allocation.
  TqMessage* m;
  ASSERT_EQ(TqMsgCreateMessage(&m), TQERR_OK);
  ComposeBuffer cb;
  TqMsgInitCompose(&cb);
  cb.measureOnly = 1;
  // Measuring counts a 4-byte count word plus 1000 bytes, 1004 in all, without allocating.
  ASSERT_EQ(TqMsgCompose(&cb, "b", std::vector<uint8_t>(1000).data(), size_t{1000}), TQERR_OK);
  ASSERT_EQ(cb.length, 1004u);
  // Saving with length allocates and writes: the size word sits at 1004 and the block at 1008, 61
  // bytes after the measured 1004.
  ASSERT_EQ(TqMsgSaveMessageToComposerWithLength(&cb, m), TQERR_OK);
  EXPECT_EQ(cb.length, 1004u + 61);
  EXPECT_GE(cb.capacity, cb.length);
  EXPECT_EQ(std::memcmp(cb.data + 1008, kEmptyBlock, 57), 0);
  TqMsgFreeCompose(&cb);
  TqMsgFreeMessage(m);
}

}  // namespace
