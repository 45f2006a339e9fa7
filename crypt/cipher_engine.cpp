// OpenSSL runs the chaining modes: its CFB and OFB with 64-bit feedback keep a position in the
// block exactly as the context does, so a stream may be split into calls of any sizes. What
// this file adds is the hand-over of the chaining state between the context's storage and
// the OpenSSL context of the direction in use (see crypt_context.h).
//
// One exception: Blowfish in CFB (the cipher of every encrypted router link) runs a walk of
// its own, a block at a time where OpenSSL's goes byte by byte. A CFB keystream block is the
// encryption of the ciphertext block before it; in decryption all of these are at hand, so
// eight blocks are encrypted side by side and the table lookups of one overlap those of the
// others. Encryption cannot do this: each keystream block needs the ciphertext block that
// the one before produced.
// The key schedule comes from OpenSSL's Blowfish key setup (a call of the 3.0 API that is
// marked deprecated, hence the define, which must precede every OpenSSL header).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypt/algorithm_table.h"
#include "crypt/crypt_context.h"
#include "crypt/openssl_lib.h"

namespace NS_TqCrypt {
namespace {

constexpr int32_t kBlowfishId = 8;
constexpr int kSideBySide = 8;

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

// ------------------------------------------------------------------------------ Blowfish CFB

static_assert(sizeof(BF_LONG) == sizeof(uint32_t), "the key schedule is copied as 32-bit words");

uint32_t loadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

void storeBE32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

void makeBlowfishSchedule(CipherEngine& e) {
  BF_KEY k;
  BF_set_key(&k, e.evpKeyLength, e.evpKey);
  std::memcpy(e.blowfishP, k.P, sizeof e.blowfishP);
  std::memcpy(e.blowfishS, k.S, sizeof e.blowfishS);
  OPENSSL_cleanse(&k, sizeof k);
  e.blowfishKeyed = true;
}

// Encrypts n blocks, each held as its big-endian halves l and r (as OpenSSL's BF_encrypt
// takes them), side by side.
template <int n>
inline void blowfishEncrypt(const CipherEngine& e, uint32_t* l, uint32_t* r) {
  const uint32_t* p = e.blowfishP;
  const uint32_t* s = e.blowfishS;
  auto f = [s](uint32_t x) {
    return ((s[x >> 24] + s[0x100 + ((x >> 16) & 0xFF)]) ^ s[0x200 + ((x >> 8) & 0xFF)]) +
           s[0x300 + (x & 0xFF)];
  };
  for (int j = 0; j < n; ++j) l[j] ^= p[0];
  for (int round = 1; round <= 16; round += 2) {
    for (int j = 0; j < n; ++j) r[j] ^= p[round] ^ f(l[j]);
    for (int j = 0; j < n; ++j) l[j] ^= p[round + 1] ^ f(r[j]);
  }
  for (int j = 0; j < n; ++j) {
    const uint32_t t = l[j];
    l[j] = r[j] ^ p[17];
    r[j] = t;
  }
}

// XORs the keystream block (l, r) into the 8 bytes at b.
inline void xorBlock(uint8_t* b, uint32_t l, uint32_t r) {
  uint8_t k[8];
  storeBE32(k, l);
  storeBE32(k + 4, r);
  uint64_t x, y;
  std::memcpy(&x, b, 8);
  std::memcpy(&y, k, 8);
  x ^= y;
  std::memcpy(b, &x, 8);
}

// The CFB walk over the stored chaining state (feedback block and position), with the same
// results as OpenSSL's: each ciphertext byte replaces the keystream byte it used.
void blowfishCfb(CipherEngine& e, CipherStorage& c, bool encrypt, uint8_t* b, size_t length) {
  uint8_t* fb = c.feedback;
  size_t pos = static_cast<size_t>(c.position);
  // The rest of a block begun earlier: its keystream bytes are in the feedback block.
  while (pos != 0 && length > 0) {
    const uint8_t x = *b;
    *b++ ^= fb[pos];
    fb[pos] = encrypt ? *(b - 1) : x;
    pos = (pos + 1) % 8;
    --length;
  }
  size_t blocks = length / 8;
  while (!encrypt && blocks >= kSideBySide) {
    // Keystream inputs: the feedback block, then the ciphertext blocks but the last, which
    // becomes the feedback block; all are read before the buffer is overwritten.
    uint32_t l[kSideBySide], r[kSideBySide];
    l[0] = loadBE32(fb);
    r[0] = loadBE32(fb + 4);
    for (int j = 1; j < kSideBySide; ++j) {
      l[j] = loadBE32(b + 8 * (j - 1));
      r[j] = loadBE32(b + 8 * (j - 1) + 4);
    }
    std::memcpy(fb, b + 8 * (kSideBySide - 1), 8);
    blowfishEncrypt<kSideBySide>(e, l, r);
    for (int j = 0; j < kSideBySide; ++j) xorBlock(b + 8 * j, l[j], r[j]);
    b += 8 * kSideBySide;
    blocks -= kSideBySide;
  }
  for (; blocks > 0; --blocks) {
    uint32_t l = loadBE32(fb);
    uint32_t r = loadBE32(fb + 4);
    if (!encrypt) std::memcpy(fb, b, 8);
    blowfishEncrypt<1>(e, &l, &r);
    xorBlock(b, l, r);
    if (encrypt) std::memcpy(fb, b, 8);
    b += 8;
  }
  length %= 8;
  if (length > 0) {
    // A block begun here: its keystream goes into the feedback block, and each byte used is
    // replaced by its ciphertext byte.
    uint32_t l = loadBE32(fb);
    uint32_t r = loadBE32(fb + 4);
    blowfishEncrypt<1>(e, &l, &r);
    storeBE32(fb, l);
    storeBE32(fb + 4, r);
    for (; pos < length; ++pos) {
      const uint8_t x = b[pos];
      b[pos] ^= fb[pos];
      fb[pos] = encrypt ? b[pos] : x;
    }
  }
  c.position = static_cast<int32_t>(pos);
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
  ctx->engine.blowfishKeyed = false;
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
  if (mode == TQCRYPT_MODE_CFB && ctx->algorithm->id == kBlowfishId && e.evpKeyLength > 0 &&
      opensslCipher(kBlowfishId, mode) != nullptr) {
    syncCipherState(ctx);  // the storage holds the chaining state from here on
    if (!e.blowfishKeyed) makeBlowfishSchedule(e);
    blowfishCfb(e, ctx->cipher, encrypt != 0, buffer, static_cast<size_t>(n));
    return 0;
  }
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
  d.blowfishKeyed = s.blowfishKeyed;
  std::memcpy(d.blowfishP, s.blowfishP, sizeof d.blowfishP);
  std::memcpy(d.blowfishS, s.blowfishS, sizeof d.blowfishS);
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
