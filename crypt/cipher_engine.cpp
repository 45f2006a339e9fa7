// OpenSSL runs the chaining modes: its CFB and OFB with 64-bit feedback keep a position in the
// block exactly as the context does, so a stream may be split into calls of any sizes. What
// this file adds is the hand-over of the chaining state between the context's storage and
// the OpenSSL context of the direction in use (see crypt_context.h).
#include <openssl/evp.h>

#include <cstring>

#include "crypt/algorithm_table.h"
#include "crypt/crypt_context.h"
#include "crypt/openssl_lib.h"

namespace NS_TqCrypt {
namespace {

bool chains(int32_t mode) { return mode != TQCRYPT_MODE_ECB; }
bool isStream(int32_t mode) { return mode == TQCRYPT_MODE_CFB || mode == TQCRYPT_MODE_OFB; }

// Gives evp[dir] the current key (when it lacks it) and the stored chaining state.
TqErr loadDirection(TqCryptContextRec* ctx, int dir) {
  CipherEngine& e = ctx->engine;
  CipherStorage& c = ctx->cipher;
  EVP_CIPHER_CTX* evp = e.evp[dir];
  const uint8_t* iv = chains(c.mode) ? c.feedback : nullptr;
  if (!e.keyed[dir]) {
    const EVP_CIPHER* cipher = opensslCipher(ctx->algorithm->id, c.mode);
    if (cipher == nullptr) return TQERR_CRYPT_NOTAVAIL;
    if (EVP_CipherInit_ex2(evp, cipher, nullptr, nullptr, dir, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(evp, 0) != 1 ||
        EVP_CIPHER_CTX_set_key_length(evp, e.evpKeyLength) != 1 ||
        EVP_CipherInit_ex2(evp, nullptr, e.evpKey, iv, dir, nullptr) != 1)
      return TQERR_CRYPT_ERROR;
    e.keyed[dir] = true;
  } else if (iv != nullptr && EVP_CipherInit_ex2(evp, nullptr, nullptr, iv, dir, nullptr) != 1) {
    return TQERR_CRYPT_ERROR;
  }
  if (isStream(c.mode) && EVP_CIPHER_CTX_set_num(evp, c.position) != 1) return TQERR_CRYPT_ERROR;
  e.live = dir;
  return 0;
}

}  // namespace

void syncCipherState(TqCryptContextRec* ctx) {
  CipherEngine& e = ctx->engine;
  if (e.live < 0) return;
  CipherStorage& c = ctx->cipher;
  EVP_CIPHER_CTX* evp = e.evp[e.live];
  e.live = -1;
  if (!chains(c.mode)) return;
  const int32_t block = ctx->algorithm->blockSize;
  uint8_t iv[EVP_MAX_IV_LENGTH];
  // These cannot fail for the ciphers of the table; should they, the stored state stays as
  // the last load left it.
  if (EVP_CIPHER_CTX_get_updated_iv(evp, iv, static_cast<size_t>(block)) == 1)
    std::memcpy(c.feedback, iv, static_cast<size_t>(block));
  if (isStream(c.mode)) {
    const int num = EVP_CIPHER_CTX_get_num(evp);
    if (num >= 0 && num < block) c.position = num;
  }
}

void invalidateCipherKey(TqCryptContextRec* ctx) {
  syncCipherState(ctx);
  ctx->engine.keyed[0] = false;
  ctx->engine.keyed[1] = false;
}

TqErr runCipher(TqCryptContextRec* ctx, int encrypt, uint8_t* buffer, int32_t length) {
  if (length < 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  const int32_t mode = ctx->cipher.mode;
  const int32_t block = ctx->algorithm->blockSize;
  // ECB and CBC take whole blocks; a trailing partial block is left as it is rather than
  // being padded out past the caller's length.
  const int32_t n = isStream(mode) ? length : length / block * block;
  if (n == 0) return 0;
  const int dir = encrypt ? 1 : 0;
  CipherEngine& e = ctx->engine;
  if (e.live != dir || !e.keyed[dir]) {
    syncCipherState(ctx);
    if (TqErr err = loadDirection(ctx, dir)) return err;
  }
  int outl = 0;
  if (EVP_CipherUpdate(e.evp[dir], buffer, &outl, buffer, n) != 1 || outl != n)
    return TQERR_CRYPT_ERROR;
  return 0;
}

TqErr copyCipherEngine(TqCryptContextRec* dst, const TqCryptContextRec* src) {
  const CipherEngine& s = src->engine;
  CipherEngine& d = dst->engine;
  std::memcpy(d.evpKey, s.evpKey, sizeof d.evpKey);
  d.evpKeyLength = s.evpKeyLength;
  for (int dir = 0; dir < 2; ++dir) {
    d.keyed[dir] = false;
    if (s.keyed[dir]) {
      if (EVP_CIPHER_CTX_copy(d.evp[dir], s.evp[dir]) != 1) return TQERR_CRYPT_ERROR;
      d.keyed[dir] = true;
    }
  }
  d.live = s.live;
  return 0;
}

}  // namespace NS_TqCrypt
