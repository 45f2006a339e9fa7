/*
 * Unpacks a batch LLMsg body. It checks the four-byte little-endian length prefix and inflates the
 * LZO1X data into the caller's storage. It then walks the result as back-to-back LLMsg headers and
 * bodies, and each message it returns points into that storage.
 */
#include "router/core/links/ll_batch.h"

#include <lzo/lzo1x.h>

#include <cstring>
#include <mutex>

#include "common/bytes.h"

namespace conn {

bool lzoReady() {
  static std::once_flag once;
  static bool ok = false;
  // call_once runs lzo_init a single time even when several threads make the first call together;
  // every later call returns the cached result.
  std::call_once(once, [] { ok = lzo_init() == LZO_E_OK; });
  return ok;
}

TqErr unpackLLBatch(const void* body, uint32_t size, std::vector<uint8_t>* storage,
                    std::vector<UnpackedLLMsg>* messages) {
  messages->clear();
  if (!lzoReady() || !body || size < 4) return TQERR_CONN_LL_INVALID_SYS_TYPE;
  const auto* in = static_cast<const uint8_t*>(body);
  uint32_t expected = tq::loadLE32(in);
  // A length of zero, or one above kLLBatchMaxUnpacked, is refused before anything is allocated
  // for it.
  if (expected == 0 || expected > kLLBatchMaxUnpacked) return TQERR_CONN_LL_INVALID_SYS_TYPE;
  storage->resize(expected ? expected : 1);
  // outLen goes in as the room in storage and comes back as the count actually produced, so data
  // that inflates short is refused.
  lzo_uint outLen = expected;
  int rc = lzo1x_decompress_safe(in + 4, size - 4, storage->data(), &outLen, nullptr);
  if (rc != LZO_E_OK || outLen != expected) return TQERR_CONN_LL_INVALID_SYS_TYPE;
  size_t pos = 0;
  while (pos < expected) {
    if (expected - pos < NS_TqSys::kLLHeaderSize) return TQERR_CONN_LL_INVALID_SYS_TYPE;
    UnpackedLLMsg m;
    NS_TqSys::loadLLMsgHeader(storage->data() + pos, &m.header);
    if (m.header.sign != NS_TqSys::kLLSign) return TQERR_CONN_LL_BAD_SIGNATURE;
    if (m.header.size > NS_TqSys::kLLMaxBodySize) return TQERR_CONN_LL_SIZE_TOOBIG;
    if (m.header.type == kLLBatchType) return TQERR_CONN_LL_INVALID_SYS_TYPE;
    pos += NS_TqSys::kLLHeaderSize;
    // For example, with 100 bytes unpacked and a 20-byte header read at pos 60, pos becomes 80,
    // and a body size above 20 is refused.
    if (expected - pos < m.header.size) return TQERR_CONN_LL_INVALID_SYS_TYPE;
    m.body = m.header.size ? storage->data() + pos : nullptr;
    pos += m.header.size;
    messages->push_back(m);
  }
  return 0;
}

}  // namespace conn
