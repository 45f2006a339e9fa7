// Export and import of cipher contexts.
//
// TqCryptContextBlob, written and read with the core library's composer and parser under the
// format "i4u4i4i4i4bbbi4", little-endian, no padding:
//
//   offset      size  field
//   0           4     flags: 0 (anything else is refused)
//   4           4     version: 256 (anything else is refused)
//   8           4     context class: 1, cipher (not checked on import)
//   12          4     algorithm id
//   16          4     mode: 1 ECB, 2 CBC, 3 CFB, 4 OFB (0 on import: CFB)
//   20          4     K, key length
//   24          K     key bytes as loaded (DES keys with the parity the key routine forced)
//   24+K        4     V, IV length
//   28+K        V     IV bytes
//   28+K+V      4     V again, feedback block length
//   32+K+V      V     the first V bytes of the current feedback block
//   32+K+2V     4     position in the block, 0 .. block size - 1
//
// 36 + K + 2V bytes; a Blowfish context with a 16-byte key and an 8-byte IV gives 68. A length
// word 0xFFFFFFFF stands for no bytes at all (the composer's null form); the exporter never
// writes it. The blob may come off the network: a key longer than the 256-byte key field, an
// IV or feedback block longer than the 32-byte IV field or a position outside the block is
// refused with "CRYPT:INVALID_CTX".
#include <openssl/crypto.h>

#include <cstring>

#include "TqCrypt.h"
#include "crypt/algorithm_table.h"
#include "crypt/crypt_context.h"
#include "crypt/crypt_library.h"

using namespace NS_TqCrypt;

namespace {

const char kHeadFormat[] = "i4u4";
const char kBodyFormat[] = "i4i4i4bbbi4";

}  // namespace

extern "C" TQCRYPT_API TqErr TqCryptContextExport(TqCryptContext ctx, int32_t flags,
                                                  uint32_t version, void* buffer,
                                                  uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (flags != TQCRYPT_BLOB_FLAGS) return TQERR_CRYPT_UNKNOWN_CTX_TYPE;
  if (version != TQCRYPT_BLOB_VERSION) return TQERR_CRYPT_UNSUPPORTED_CTX_VERSION;
  if (TqErr err = passGate()) return err;
  std::lock_guard<std::mutex> lock(ctx->mutex);
  if (ctx->contextClass != kClassCipher) return TQERR_COMMON_NOT_IMPLEMENTED;
  syncCipherState(ctx);
  const CipherStorage& c = ctx->cipher;

  ComposeBuffer compose;
  TqErr err = TqMsgInitCompose(&compose);
  if (err == 0) {
    const size_t ivLength = static_cast<size_t>(c.ivLength);
    err = TqMsgCompose(&compose, "i4u4i4i4i4bbbi4", TQCRYPT_BLOB_FLAGS, TQCRYPT_BLOB_VERSION,
                       ctx->contextClass, ctx->algorithm->id, c.mode,
                       static_cast<const void*>(c.key), static_cast<size_t>(c.keyLength),
                       static_cast<const void*>(c.iv), ivLength,
                       static_cast<const void*>(c.feedback), ivLength, c.position);
  }
  if (err == 0) {
    if (compose.length > UINT32_MAX) {
      err = TQERR_COMMON_BUFFER_TOO_LARGE;
    } else if (buffer == nullptr || *length < compose.length) {
      *length = static_cast<uint32_t>(compose.length);
      err = TQERR_COMMON_REAL_SIZE_RETURNED;
    } else {
      std::memcpy(buffer, compose.data, compose.length);
      *length = static_cast<uint32_t>(compose.length);
    }
  }
  // The composed bytes hold the key.
  if (compose.data != nullptr) OPENSSL_cleanse(compose.data, compose.length);
  TqMsgFreeCompose(&compose);
  return err;
}

extern "C" TQCRYPT_API TqErr TqCryptContextImport(TqCryptContext* out, const void* blob,
                                                  uint32_t blobLength) {
  if (out == nullptr || blob == nullptr || blobLength == 0) {
    if (out != nullptr) *out = nullptr;
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  *out = nullptr;
  ParseState parse;
  TqErr err = TqMsgInitParse(&parse, blob, blobLength);
  if (err != 0) return err;

  int32_t flags = 0;
  uint32_t version = 0;
  int32_t contextClass = 0;
  int32_t algorithm = 0;
  int32_t mode = 0;
  const uint8_t* key = nullptr;
  size_t keyLength = 0;
  const uint8_t* iv = nullptr;
  size_t ivLength = 0;
  const uint8_t* feedback = nullptr;
  size_t feedbackLength = 0;
  int32_t position = 0;
  TqCryptContextRec* ctx = nullptr;

  err = TqMsgParseGetPointer(&parse, kHeadFormat, &flags, &version);
  if (err == 0 && version != TQCRYPT_BLOB_VERSION) err = TQERR_CRYPT_UNSUPPORTED_CTX_VERSION;
  if (err == 0) err = passGate();
  if (err == 0 && flags != TQCRYPT_BLOB_FLAGS) err = TQERR_CRYPT_UNKNOWN_CTX_TYPE;
  if (err == 0)
    err = TqMsgParseGetPointer(&parse, kBodyFormat, &contextClass, &algorithm, &mode, &key,
                               &keyLength, &iv, &ivLength, &feedback, &feedbackLength, &position);
  (void)contextClass;
  if (err == 0) err = createContext(algorithm, mode, &ctx);
  // A hash id in a blob would make a context without a cipher to load.
  if (err == 0 && ctx->contextClass != kClassCipher) err = TQERR_CRYPT_NOTAVAIL;
  if (err == 0) {
    const uint8_t* end = static_cast<const uint8_t*>(blob) + blobLength;
    const size_t block = static_cast<size_t>(ctx->algorithm->blockSize);
    // The IV is read with the feedback block's length (the exporter makes the two equal); an
    // empty one stands for one block read at the IV's place, which must lie in the blob.
    const size_t ivRead = feedbackLength != 0 ? feedbackLength : block;
    if (keyLength > kKeyFieldSize || ivLength > kIvFieldSize ||
        feedbackLength > kIvFieldSize || position < 0 ||
        static_cast<size_t>(position) >= block ||
        (iv != nullptr && ivRead > static_cast<size_t>(end - iv)))
      err = TQERR_CRYPT_INVALID_CTX;
  }
  if (err == 0) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    err = ctx->algorithm->param(ctx, iv, static_cast<int32_t>(feedbackLength), 0);
    if (err == 0) {
      CipherStorage& c = ctx->cipher;
      std::memset(c.feedback, 0, sizeof c.feedback);
      if (feedbackLength != 0) std::memcpy(c.feedback, feedback, feedbackLength);
      c.position = position;
      static const uint8_t noKey[1] = {0};
      err = ctx->keyRoutine(ctx, key != nullptr ? key : noKey, static_cast<int32_t>(keyLength));
    }
  }
  if (err != 0 && ctx != nullptr) {
    destroyContext(ctx);
    ctx = nullptr;
  }
  TqMsgFreeParse(&parse);
  *out = ctx;
  return err;
}
