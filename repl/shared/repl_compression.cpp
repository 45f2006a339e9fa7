#include "repl/shared/repl_compression.h"

#include <lzo/lzo1x.h>
#include <snappy-c.h>

#include <cstring>
#include <new>

#include "common/wire/repl_protocol.h"

namespace nm_TqReplShared {

namespace {

// The most a decompressor can write per byte it reads. LZO1X: a match length continues in zero
// bytes that add 255 each, and no instruction yields more than 256 bytes per byte of it.
// Snappy: a copy with a two-byte offset, three bytes in all, yields at most 64 bytes; every
// other element yields less per byte.
constexpr size_t kLzoMaxExpansion = 256;
constexpr size_t kSnappyMaxPerThreeBytes = 64;

bool lzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

}  // namespace

TqErr compressBody(const uint8_t* data, size_t size, uint32_t method, std::vector<uint8_t>* out,
                   uint32_t* used, const char** failure) {
  using namespace nm_TqReplWire;
  if (failure) *failure = nullptr;
  if (size >= 0xFFFFFFFFu) {
    if (failure) *failure = "Wrong 'unpacked size' for PostData to channel";
    return TQERR_COMMON_BUFFER_TOO_LARGE;
  }
  if (size < kCompressFrom && method <= kCompressionSnappy) method = kCompressionNone;
  if (TqErr err = compressBlock(data, size, method, out, failure)) return err;
  *used = method;
  return 0;
}

TqErr compressBlock(const uint8_t* data, size_t size, uint32_t method, std::vector<uint8_t>* out,
                    const char** failure) {
  using namespace nm_TqReplWire;
  const char* ignored = nullptr;
  const char*& why = failure ? *failure : ignored;
  why = nullptr;
  if (method > kCompressionSnappy) {
    why = "invalid compress type";
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  if (method == kCompressionNone) {
    try {
      out->assign(data, data + size);
    } catch (const std::bad_alloc&) {
      return TQERR_COMMON_NO_MEMORY;
    }
    return 0;
  }
  if (size == 0) {
    why = "Trying to compress zero block";
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  if (!data) {
    why = "Unexpected null block";
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  // The compressors write into a scratch buffer kept per thread, which only grows: sizing the
  // output for the worst case would clear it on every call.
  thread_local std::vector<uint8_t> scratch;
  thread_local std::vector<unsigned char> work;
  try {
    if (method == kCompressionLZO && work.empty()) work.resize(LZO1X_1_MEM_COMPRESS);
  } catch (const std::bad_alloc&) {
    why = "can't alloc work compress data";
    return TQERR_COMMON_NO_MEMORY;
  }
  size_t bound = method == kCompressionLZO ? size + size / 16 + 64 + 3
                                           : snappy_max_compressed_length(size);
  try {
    if (scratch.size() < bound) scratch.resize(bound);
  } catch (const std::bad_alloc&) {
    why = "can't alloc output compress buffer";
    return TQERR_COMMON_NO_MEMORY;
  }
  size_t produced = bound;
  bool good;
  if (method == kCompressionLZO) {
    lzo_uint lzoProduced = bound;
    good = lzoReady() &&
           lzo1x_1_compress(data, size, scratch.data(), &lzoProduced, work.data()) == LZO_E_OK;
    produced = lzoProduced;
  } else {
    good = snappy_compress(reinterpret_cast<const char*>(data), size,
                           reinterpret_cast<char*>(scratch.data()), &produced) == SNAPPY_OK;
  }
  if (!good) {
    why = "can't compress data";
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  try {
    out->assign(scratch.data(), scratch.data() + produced);
  } catch (const std::bad_alloc&) {
    why = "can't alloc output compress buffer";
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TqErr decompressBody(const uint8_t* data, size_t size, uint32_t method, uint32_t statedSize,
                     std::vector<uint8_t>* out) {
  using namespace nm_TqReplWire;
  // A refused body gives back whatever the buffer held: a peer's claim must not leave memory
  // taken behind it.
  auto refuse = [out](TqErr err) {
    std::vector<uint8_t>().swap(*out);
    return err;
  };
  if (statedSize > kMaxUncompressedSize) return refuse(TQERR_COMMON_INTERNAL_ERROR);
  if (method == kCompressionNone) {
    if (size != statedSize) return TQERR_REPL_PROTOCOL_ERROR;
    out->assign(data, data + size);
    return 0;
  }
  if (method != kCompressionLZO && method != kCompressionSnappy)
    return refuse(TQERR_COMMON_INTERNAL_ERROR);
  // The buffer is sized for what the compressed bytes can yield, never for the claim alone.
  size_t room = statedSize;
  if (method == kCompressionLZO) {
    if (room > size * kLzoMaxExpansion) return refuse(TQERR_COMMON_INTERNAL_ERROR);
  } else {
    size_t length = 0;
    if (snappy_uncompressed_length(reinterpret_cast<const char*>(data), size, &length) !=
            SNAPPY_OK ||
        length > room || length > size / 3 * kSnappyMaxPerThreeBytes + kSnappyMaxPerThreeBytes)
      return refuse(TQERR_COMMON_INTERNAL_ERROR);
    room = length;
  }
  try {
    out->resize(room);
  } catch (const std::bad_alloc&) {
    return refuse(TQERR_COMMON_NO_MEMORY);
  }
  if (method == kCompressionLZO) {
    if (!lzoReady()) return refuse(TQERR_COMMON_INTERNAL_ERROR);
    lzo_uint produced = room;
    if (lzo1x_decompress_safe(data, size, out->data(), &produced, nullptr) != LZO_E_OK)
      return refuse(TQERR_COMMON_INTERNAL_ERROR);
    out->resize(produced);
    return 0;
  }
  size_t produced = room;
  if (snappy_uncompress(reinterpret_cast<const char*>(data), size,
                        reinterpret_cast<char*>(out->data()), &produced) != SNAPPY_OK)
    return refuse(TQERR_COMMON_INTERNAL_ERROR);
  out->resize(produced);
  return 0;
}

}  // namespace nm_TqReplShared
