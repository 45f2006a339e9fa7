#include "repl/shared/repl_compression.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <snappy-c.h>

#include "common/wire/repl_protocol.h"

namespace nm_TqReplShared {
namespace {

using namespace nm_TqReplWire;

// Compressible bytes of a given size: a short pattern with a counter in it.
std::vector<uint8_t> sample(size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i % 16 == 0 ? i / 16 : 'a' + i % 7);
  return v;
}

// What the libraries themselves make of raw bytes.
std::vector<uint8_t> lzoPacked(const std::vector<uint8_t>& raw) {
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS), out(raw.size() + raw.size() / 16 + 67);
  lzo_uint size = out.size();
  EXPECT_EQ(lzo1x_1_compress(raw.data(), raw.size(), out.data(), &size, work.data()), LZO_E_OK);
  out.resize(size);
  return out;
}
std::vector<uint8_t> snappyPacked(const std::vector<uint8_t>& raw) {
  size_t size = snappy_max_compressed_length(raw.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(snappy_compress(reinterpret_cast<const char*>(raw.data()), raw.size(),
                            reinterpret_cast<char*>(out.data()), &size),
            SNAPPY_OK);
  out.resize(size);
  return out;
}

TEST(ReplCompression, Under500BytesGoesRawFrom500Compressed) {
  for (uint32_t method : {kCompressionLZO, kCompressionSnappy}) {
    std::vector<uint8_t> out;
    uint32_t used = 99;
    auto small = sample(499);
    ASSERT_EQ(compressBody(small.data(), small.size(), method, &out, &used), 0u);
    EXPECT_EQ(used, kCompressionNone);
    EXPECT_EQ(out, small);
    auto large = sample(500);
    ASSERT_EQ(compressBody(large.data(), large.size(), method, &out, &used), 0u);
    EXPECT_EQ(used, method);
    EXPECT_LT(out.size(), large.size());
  }
}

TEST(ReplCompression, RefusedBlocksNameTheirStep) {
  const uint8_t byte = 1;
  struct {
    const uint8_t* data;
    size_t size;
    uint32_t method;
    TqErr code;
    const char* failure;
  } cases[] = {
      {&byte, 1, 3, TQERR_COMMON_WRONG_ARGUMENTS, "invalid compress type"},
      {&byte, 0, kCompressionLZO, TQERR_COMMON_INTERNAL_ERROR, "Trying to compress zero block"},
      {&byte, 0, kCompressionSnappy, TQERR_COMMON_INTERNAL_ERROR, "Trying to compress zero block"},
      {nullptr, 600, kCompressionLZO, TQERR_COMMON_INTERNAL_ERROR, "Unexpected null block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    std::vector<uint8_t> out;
    const char* failure = nullptr;
    EXPECT_EQ(compressBlock(c.data, c.size, c.method, &out, &failure), c.code);
    EXPECT_STREQ(failure, c.failure);
  }
  // A whole body never meets the zero-block refusal: an empty one goes as it is.
  std::vector<uint8_t> out;
  uint32_t used = 9;
  EXPECT_EQ(compressBody(&byte, 0, kCompressionLZO, &out, &used), 0u);
  EXPECT_EQ(used, kCompressionNone);
}

// Ours unpacked by the libraries called directly, and theirs unpacked by ours.
TEST(ReplCompression, InteroperatesWithTheLibraries) {
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  auto raw = sample(5000);
  std::vector<uint8_t> packed, back;
  uint32_t used = 0;

  ASSERT_EQ(compressBody(raw.data(), raw.size(), kCompressionLZO, &packed, &used), 0u);
  back.assign(raw.size(), 0);
  lzo_uint produced = back.size();
  ASSERT_EQ(lzo1x_decompress_safe(packed.data(), packed.size(), back.data(), &produced, nullptr),
            LZO_E_OK);
  EXPECT_EQ(produced, raw.size());
  EXPECT_EQ(back, raw);

  ASSERT_EQ(compressBody(raw.data(), raw.size(), kCompressionSnappy, &packed, &used), 0u);
  size_t length = 0;
  ASSERT_EQ(snappy_uncompressed_length(reinterpret_cast<const char*>(packed.data()), packed.size(),
                                       &length), SNAPPY_OK);
  back.assign(length, 0);
  ASSERT_EQ(snappy_uncompress(reinterpret_cast<const char*>(packed.data()), packed.size(),
                              reinterpret_cast<char*>(back.data()), &length), SNAPPY_OK);
  EXPECT_EQ(back, raw);

  std::vector<uint8_t> theirs = lzoPacked(raw);
  ASSERT_EQ(decompressBody(theirs.data(), theirs.size(), kCompressionLZO,
                           static_cast<uint32_t>(raw.size()), &back), 0u);
  EXPECT_EQ(back, raw);
  theirs = snappyPacked(raw);
  ASSERT_EQ(decompressBody(theirs.data(), theirs.size(), kCompressionSnappy,
                           static_cast<uint32_t>(raw.size()), &back), 0u);
  EXPECT_EQ(back, raw);
}

TEST(ReplCompression, BadBodiesAreRefused) {
  auto raw = sample(2000);
  std::vector<uint8_t> packed, out;
  uint32_t used = 0;
  ASSERT_EQ(compressBody(raw.data(), raw.size(), kCompressionLZO, &packed, &used), 0u);
  // A stated size above 256 MiB is refused before anything is allocated.
  EXPECT_EQ(decompressBody(packed.data(), packed.size(), kCompressionLZO,
                           kMaxUncompressedSize + 1, &out), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_EQ(out.capacity(), 0u);
  // A stated size smaller than the content: the decompressor stops at it.
  EXPECT_EQ(decompressBody(packed.data(), packed.size(), kCompressionLZO, 100, &out),
            TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_EQ(decompressBody(packed.data(), packed.size() / 2, kCompressionLZO, 2000, &out),
            TQERR_COMMON_INTERNAL_ERROR);
  ASSERT_EQ(compressBody(raw.data(), raw.size(), kCompressionSnappy, &packed, &used), 0u);
  EXPECT_EQ(decompressBody(packed.data(), packed.size(), kCompressionSnappy, 1000, &out),
            TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_EQ(decompressBody(raw.data(), 99, kCompressionNone, 100, &out), TQERR_REPL_PROTOCOL_ERROR);
  EXPECT_EQ(decompressBody(raw.data(), 10, 3, 10, &out), TQERR_COMMON_INTERNAL_ERROR);
}

// A short body stating a large size is refused by what its bytes can yield, without the
// allocation, and a buffer grown by earlier bodies is given back.
TEST(ReplCompression, StatedSizeIsBoundByWhatTheBytesCanYield) {
  // 45 bytes: an LZO match run, and a snappy header that claims 64 MiB.
  std::vector<uint8_t> lzo(45, 0);
  lzo[0] = 0x20;
  std::vector<uint8_t> snappy = {0x80, 0x80, 0x80, 0x20};  // varint 64 MiB
  snappy.resize(45, 0);
  // A valid body, which the library would unpack: only the bound refuses it.
  const std::vector<uint8_t> valid = lzoPacked(sample(600));
  struct Case {
    const char* what;
    uint32_t method;
    const std::vector<uint8_t>& body;
    uint32_t stated;
  } cases[] = {
      {"lzo 45 bytes, 64 MiB", kCompressionLZO, lzo, 64u << 20},
      {"lzo 45 bytes, one past 256 per byte", kCompressionLZO, lzo, 45 * 256 + 1},
      {"valid lzo, one past 256 per byte", kCompressionLZO, valid,
       static_cast<uint32_t>(valid.size() * 256 + 1)},
      {"snappy header 64 MiB", kCompressionSnappy, snappy, 64u << 20},
      {"snappy header above the stated size", kCompressionSnappy, snappy, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(1u << 20, 1);  // what an earlier body left
    EXPECT_EQ(decompressBody(c.body.data(), c.body.size(), c.method, c.stated, &out),
              TQERR_COMMON_INTERNAL_ERROR);
    EXPECT_EQ(out.capacity(), 0u);
  }

  // The bounds hold for the most compressible input the libraries produce.
  std::vector<uint8_t> zeros(4u << 20, 0), back;
  for (auto [method, packed] : {std::pair{kCompressionLZO, lzoPacked(zeros)},
                                std::pair{kCompressionSnappy, snappyPacked(zeros)}}) {
    ASSERT_EQ(decompressBody(packed.data(), packed.size(), method,
                             static_cast<uint32_t>(zeros.size()), &back), 0u) << method;
    EXPECT_EQ(back, zeros) << method;
  }
}

}  // namespace
}  // namespace nm_TqReplShared
