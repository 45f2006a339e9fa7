/*
 * Exercises the C exports over the binary composer and parser. For the composer it covers
 * composing, rewriting at an index, resetting and reference counting; for the parser, parsing into
 * arguments and reading the offset; and for both, the refusal of null objects. A recording
 * composer checks that the generic exports pass format, arguments and results through to any
 * implementation. A last test covers the parser heap functions and the debug-heap stubs.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "TqSys.h"
#include "platform/area.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the composer's current image through the generic exports, so each check sees exactly
// length bytes.
Bytes composed(ITqSysComposer* c) {
  void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(TqSysComposeGetBuffer(c, &data), 0u);
  EXPECT_EQ(TqSysComposeGetSize(c, &size), 0u);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return Bytes(p, p + size);
}

TEST(BinaryComposer, ComposesAndRewritesAtAnIndex) {
  ITqSysComposer* c = nullptr;
  ASSERT_EQ(TqSysCreateBinaryComposer(&c), 0u);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->SetOption(12345), 0u);
  // Three four-byte values give the 12-byte image that the rewrites below work on.
  ASSERT_EQ(TqSysCompose(c, "u4u4u4", 1, 2, 3), 0u);
  ASSERT_EQ(composed(c).size(), 12u);

  // Over a 12-byte buffer: rewrite the first four bytes, the length stays 12.
  ASSERT_EQ(TqSysComposeAtIndex(c, 0, "i4", 0x0A0B0C0D), 0u);
  EXPECT_EQ(composed(c), (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 2, 0, 0, 0, 3, 0, 0, 0}));
  // Twelve equals the length, so the index is refused and the image is left as it was.
  EXPECT_EQ(TqSysComposeAtIndex(c, 12, "i4", 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(composed(c).size(), 12u);

  // Past the old end: the length becomes the new end.
  ASSERT_EQ(TqSysComposeAtIndex(c, 10, "i4", -1), 0u);
  // The value -1 as i4 is FF FF FF FF at offsets 10 to 13. It replaces the two zero bytes at the
  // tail of the third value and extends the image to 14.
  EXPECT_EQ(composed(c), (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 2, 0, 0, 0, 3, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  // A failure leaves the length where composing stopped.
  EXPECT_EQ(TqSysComposeAtIndex(c, 2, "u1x", 7), TQERR_COMMON_WRONG_ARGUMENTS);
  // Composing restarts at 2 and u1 puts one byte there; then the code x fails, leaving the length
  // at 2 + 1.
  EXPECT_EQ(composed(c).size(), 3u);

  ASSERT_EQ(TqSysResetComposer(c), 0u);
  EXPECT_EQ(composed(c).size(), 0u);
  ASSERT_EQ(TqSysCompose(c, "c", "ab"), 0u);
  // The c code writes a length word that counts the terminator, then the text with its zero byte.
  EXPECT_EQ(composed(c), (Bytes{3, 0, 0, 0, 'a', 'b', 0}));

  // The count: a second reference keeps the object alive through one Free.
  EXPECT_EQ(c->AddRef(), 2);
  // Free drops one of the two references, so the buffer stays readable; the last Release brings
  // the count to 0.
  EXPECT_EQ(TqSysFreeComposer(c), 0u);
  EXPECT_EQ(composed(c).size(), 7u);
  EXPECT_EQ(c->Release(), 0);

  EXPECT_EQ(TqSysCreateBinaryComposer(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSysCompose(nullptr, "u1", 1), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSysFreeComposer(nullptr), 0u);
}

TEST(BinaryParser, ParsesIntoTheArguments) {
  // u4 5, c10 "hello", b4 {1,2,3}
  const uint8_t image[] = {5, 0, 0, 0, 6, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0,
                           3, 0, 0, 0, 1, 2, 3};
  ITqSysParser* p = nullptr;
  ASSERT_EQ(TqSysCreateBinaryParser(&p), 0u);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->SetOption(1), 0u);
  ASSERT_EQ(TqSysInitParser(p, image, sizeof image), 0u);

  uint32_t u = 0;
  char text[11] = {};
  uint8_t bytes[4] = {};
  size_t n = 0, at = 0;
  ASSERT_EQ(TqSysParse(p, "u4c10", &u, text), 0u);
  EXPECT_EQ(u, 5u);
  EXPECT_STREQ(text, "hello");
  ASSERT_EQ(TqSysGetIndex(p, &at), 0u);
  // The 14 is four bytes of u4, a four-byte length word, and six bytes of text with its
  // terminator.
  EXPECT_EQ(at, 14u);
  // The b4 code takes a destination and a size_t pointer, which receives the byte count, here 3.
  ASSERT_EQ(TqSysParse(p, "b4", bytes, &n), 0u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(bytes[2], 3);
  // All 21 image bytes have been consumed, so even one more byte cannot be read.
  EXPECT_EQ(TqSysParse(p, "u1", &u), TQERR_MSG_BAD_PARSE_BLOCK);

  // Copying into the argument needs a length in the code.
  ASSERT_EQ(p->Reset(), 0u);
  ASSERT_EQ(TqSysParse(p, "u4", &u), 0u);
  EXPECT_EQ(TqSysParse(p, "c", text), TQERR_COMMON_WRONG_ARGUMENTS);

  EXPECT_EQ(TqSysFreeParser(p), 0u);
  EXPECT_EQ(TqSysCreateBinaryParser(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSysParse(nullptr, "u1", &u), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSysFreeParser(nullptr), 0u);
}

// The generic calls must pass format and arguments to any implementation unchanged.
class RecordingComposer final : public ITqSysComposer {
 public:
  // refs starts at 1 and Release never deletes, because the object lives on the stack.
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  TqErr SetOption(uint32_t) override { return 0; }
  TqErr Compose(const char* format, va_list args) override {
    seen = format;
    // Reading one int shows that the first variadic argument reached the implementation unchanged.
    value = va_arg(args, int);
    // Each method returns its own code, from 42 to 45, so a test can tell whether an export passed
    // the implementation's result through.
    return 42;
  }
  TqErr ComposeAtIndex(size_t index, const char* format, va_list args) override {
    at = index;
    return Compose(format, args);
  }
  TqErr GetBuffer(void** data) override { return 43; }
  TqErr GetSize(size_t* size) override { return 44; }
  TqErr Reset() override {
    ++resets;
    return 45;
  }
  int32_t refs = 1;
  std::string seen;
  int value = 0;
  size_t at = 0;
  int resets = 0;
};

TEST(BinaryComposer, GenericCallsReachAnyImplementation) {
  RecordingComposer r;
  EXPECT_EQ(TqSysCompose(&r, "i4", 77), 42u);
  EXPECT_EQ(r.seen, "i4");
  EXPECT_EQ(r.value, 77);
  EXPECT_EQ(TqSysComposeAtIndex(&r, 9, "u2", 5), 42u);
  EXPECT_EQ(r.at, 9u);
  EXPECT_EQ(r.value, 5);
  void* data;
  size_t size;
  EXPECT_EQ(TqSysComposeGetBuffer(&r, &data), 43u);
  EXPECT_EQ(TqSysComposeGetSize(&r, &size), 44u);
  EXPECT_EQ(TqSysResetComposer(&r), 0u);  // always 0
  EXPECT_EQ(r.resets, 1);
  EXPECT_EQ(TqSysFreeComposer(&r), 0u);
  // Free called Release exactly once, taking the count from 1 to 0.
  EXPECT_EQ(r.refs, 0);
}

TEST(BinaryComposer, ParserMemoryComesFromTheLibraryHeap) {
  void* p = TqSysParserMemAlloc(10);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(platform::areaMSize(p), 10u);
  memset(p, 1, 10);
  p = TqSysParserMemRealloc(p, 100);
  ASSERT_NE(p, nullptr);
  // The realloc kept the ten bytes written before it.
  EXPECT_EQ(static_cast<uint8_t*>(p)[9], 1);
  TqSysParserMemFree(p);
  TqSysParserMemFree(nullptr);
  // Reallocating null behaves as an allocation.
  void* q = TqSysParserMemRealloc(nullptr, 8);
  ASSERT_NE(q, nullptr);
  TqSysParserMemFree(q);
  // The debug-heap stubs answer 0 even for null states.
  EXPECT_EQ(TqParserMemDiff(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(TqMsgMemDiff(nullptr, nullptr, nullptr), 0);
}

}  // namespace
