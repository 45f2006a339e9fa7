/*
 * Compresses and decompresses byte buffers with LZO1X-1, starting the LZO library lazily through
 * lzoReady before either operation. Compression sizes the output vector for the worst case,
 * compresses into it, then shrinks it to the bytes written. Decompression uses the bounds-checked
 * decoder and accepts only output of exactly the expected size.
 */
#include "sysext/acl/lzo_codec.h"

#include <lzo/lzo1x.h>

#include <atomic>

namespace NS_TqACL {

namespace {

// Initialising twice is harmless, so a plain flag is enough.
std::atomic<bool> g_lzoReady{false};

bool lzoReady() {
  if (g_lzoReady.load(std::memory_order_acquire)) return true;
  if (lzo_init() != LZO_E_OK) return false;
  g_lzoReady.store(true, std::memory_order_release);
  return true;
}

constexpr size_t kWorkMemory = 131072;
static_assert(LZO1X_1_MEM_COMPRESS <= kWorkMemory, "LZO1X-1 needs more work memory");

}  // namespace

TqErr lzoCompress(const uint8_t* data, size_t size, platform::AreaVector<uint8_t>* out) {
  if (!lzoReady()) return TQERR_ACL_LZO_INIT;
  // LZO1X's worst case for incompressible input.
  out->resize(size + size / 16 + 64 + 3);
  // Work memory is allocated per call, so concurrent compressions never share it.
  platform::AreaVector<uint8_t> work(kWorkMemory);
  // Goes in as the output capacity and comes back as the number of bytes written.
  lzo_uint packed = out->size();
  if (lzo1x_1_compress(data, size, out->data(), &packed, work.data()) != LZO_E_OK)
    return TQERR_ACL_LZO_COMPRESS;
  // Shrinks from the worst-case size, e.g. 1767 bytes reserved for 1600 input bytes, to the packed
  // length.
  out->resize(packed);
  return 0;
}

TqErr lzoDecompress(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size) {
  if (!lzoReady()) return TQERR_ACL_LZO_INIT;
  // Goes in as the capacity of out, so the decoder stops before writing past size bytes, and comes
  // back as the bytes it decoded.
  lzo_uint produced = size;
  int rc = lzo1x_decompress_safe(packed, packedSize, out, &produced, nullptr);
  // A body that decodes to fewer bytes than expected fails with the same code as a decoding error.
  if (rc != LZO_E_OK || produced != size) return TQERR_ACL_LZO_COMPRESS;
  return 0;
}

}  // namespace NS_TqACL
