/*
 * Holds the crypt algorithm table: one capability entry each for DES, 3DES, Blowfish, MD5 and
 * SHA-1, with its sizes and routines. For ciphers, cipherParam picks the mode routines and the IV,
 * and the key routines store the key in the context before handing an engine key to OpenSSL
 * through useEngineKey. For hashes, one HashEngine is driven by hashBlock or hashStep. The
 * self-tests check OpenSSL against known-answer vectors in fresh ECB or digest contexts.
 * linkAlgorithmTable must run before firstAlgorithm, findAlgorithm or runAlgorithmSelfTests, since
 * all of them walk the next pointers it sets.
 */
#include "crypt/algorithm_table.h"

#include <openssl/core_names.h>

#include <cstring>
#include <memory>

#include "crypt/des_vectors.h"
#include "crypt/openssl_lib.h"

namespace NS_TqCrypt {
namespace {

// ---------------------------------------------------------------- information queries

// Sizes of each algorithm's own state, as the information query reports them: one DES key
// schedule, three of them, the Blowfish P-array and S-boxes, the MD5 and the SHA-1 state.
constexpr int32_t kStateDes = 192;
constexpr int32_t kState3Des = 576;
constexpr int32_t kStateBlowfish = 4168;
constexpr int32_t kStateMd5 = 92;
constexpr int32_t kStateSha = 96;

// A generated key is never longer than this, whatever the algorithm allows.
constexpr int32_t kMaxGeneratedKey = 32;

// The key-size query with value 0 gives the largest key, capped at kMaxGeneratedKey. For 3DES 24
// stays 24, but Blowfish's 56 becomes 32. A value inside [minKey, maxKey] is returned as is, again
// capped. Anything else writes -1 and fails: DES with 4 is refused. An unknown query fails without
// touching *out.
TqErr answerInfo(int32_t minKey, int32_t maxKey, int32_t stateSize, int32_t query, int32_t value,
                 int32_t* out) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  switch (query) {
    case kQueryKeySize: {
      int32_t size;
      if (value == 0) {
        size = maxKey;
      } else if (value >= minKey && value <= maxKey) {
        size = value;
      } else {
        *out = -1;
        return TQERR_COMMON_WRONG_ARGUMENTS;
      }
      *out = size > kMaxGeneratedKey ? kMaxGeneratedKey : size;
      return 0;
    }
    case kQueryStateSize:
      *out = stateSize;
      return 0;
    default:
      return TQERR_CRYPT_ERROR;
  }
}

TqErr infoDes(int32_t q, TqCryptContextRec*, int32_t v, int32_t* out) {
  return answerInfo(5, 8, kStateDes, q, v, out);
}
TqErr info3Des(int32_t q, TqCryptContextRec*, int32_t v, int32_t* out) {
  return answerInfo(9, 24, kState3Des, q, v, out);
}
TqErr infoBlowfish(int32_t q, TqCryptContextRec*, int32_t v, int32_t* out) {
  return answerInfo(5, 56, kStateBlowfish, q, v, out);
}
// With min and max both 0, a hash answers the key-size query only for value 0, and the answer is
// 0.
TqErr infoMd5(int32_t q, TqCryptContextRec*, int32_t v, int32_t* out) {
  return answerInfo(0, 0, kStateMd5, q, v, out);
}
TqErr infoSha(int32_t q, TqCryptContextRec*, int32_t v, int32_t* out) {
  return answerInfo(0, 0, kStateSha, q, v, out);
}

// ---------------------------------------------------------------- parameter routine

TqErr cipherParam(TqCryptContextRec* ctx, const uint8_t* iv, int32_t ivLength, int32_t mode) {
  const CryptCapability* cap = ctx->algorithm;
  // An IV length of 0 means one block, for example 8 bytes for DES.
  if (ivLength == 0) ivLength = cap->blockSize;
  // Mode 0 keeps the current mode and its routines, so a call can set only the IV.
  if (mode != 0) {
    BlockRoutine enc;
    BlockRoutine dec;
    switch (mode) {
      case TQCRYPT_MODE_ECB: enc = cap->ecbEncrypt; dec = cap->ecbDecrypt; break;
      case TQCRYPT_MODE_CBC: enc = cap->cbcEncrypt; dec = cap->cbcDecrypt; break;
      case TQCRYPT_MODE_CFB: enc = cap->cfbEncrypt; dec = cap->cfbDecrypt; break;
      case TQCRYPT_MODE_OFB: enc = cap->ofbEncrypt; dec = cap->ofbDecrypt; break;
      default: return TQERR_CRYPT_ERROR;
    }
    // Checked before any context state changes, so an unavailable mode leaves the context as it
    // was.
    if (enc == nullptr) return TQERR_CRYPT_NOTAVAIL;
    // Switching modes uses the same order as useEngineKey: the chaining state is pulled back, the
    // mode is changed, then the engine key is invalidated.
    if (mode != ctx->cipher.mode) {
      syncCipherState(ctx);
      ctx->cipher.mode = mode;
      invalidateCipherKey(ctx);
    }
    ctx->encrypt = enc;
    ctx->decrypt = dec;
  }
  if (iv != nullptr) {
    // The IV field is 32 bytes; a longer IV (it may come off the network in a blob) is refused
    // rather than copied past the field.
    if (ivLength < 0 || ivLength > kIvFieldSize) return TQERR_COMMON_WRONG_ARGUMENTS;
    syncCipherState(ctx);
    CipherStorage& c = ctx->cipher;
    c.ivLength = ivLength;
    // Zeroing first means a shorter IV leaves no bytes from an earlier, longer one. An 8-byte IV
    // leaves bytes 8 to 31 at zero.
    std::memset(c.iv, 0, sizeof c.iv);
    // memmove, because the source may lie inside the context itself.
    std::memmove(c.iv, iv, static_cast<size_t>(ivLength));
    // The feedback register starts over from the new IV.
    std::memcpy(c.feedback, c.iv, sizeof c.feedback);
    c.position = 0;
    ctx->flags |= kFlagIvSet;
  }
  return 0;
}

// ---------------------------------------------------------------- key routines

// Copies the key into the key field unless it already lies there and records its length.
TqErr storeKey(TqCryptContextRec* ctx, const uint8_t* key, int32_t length) {
  // A length of 0 passes here. blowfishKey refuses it itself.
  if (key == nullptr || length < 0 || length > kKeyFieldSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Skipping the copy lets a caller re-key from the key already stored in the field.
  if (key != ctx->cipher.key) std::memmove(ctx->cipher.key, key, static_cast<size_t>(length));
  ctx->cipher.keyLength = length;
  return 0;
}

// Sets the OpenSSL key: the chaining state is pulled back first, since re-keying the OpenSSL
// contexts starts them afresh.
void useEngineKey(TqCryptContextRec* ctx, const uint8_t* key, int32_t length) {
  syncCipherState(ctx);
  std::memcpy(ctx->engine.evpKey, key, static_cast<size_t>(length));
  ctx->engine.evpKeyLength = length;
  invalidateCipherKey(ctx);
}

TqErr desKey(TqCryptContextRec* ctx, const uint8_t* key, int32_t length) {
  if (TqErr err = storeKey(ctx, key, length)) return err;
  uint8_t* k = ctx->cipher.key;
  // Parity is forced before the weak-key check, because the weak-key list holds keys with odd
  // parity. An all-zero key becomes all 0x01 bytes and is refused.
  setOddParity(k);
  if (isWeakDesKey(k)) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The engine always gets the first 8 bytes of the key field, whatever length was stored.
  useEngineKey(ctx, k, 8);
  return 0;
}

TqErr tripleDesKey(TqCryptContextRec* ctx, const uint8_t* key, int32_t length) {
  if (TqErr err = storeKey(ctx, key, length)) return err;
  uint8_t* k = ctx->cipher.key;
  // Up to 16 bytes is two-key EDE: K1, K2, K1. Longer keys use three separate 8-byte keys.
  const bool twoKey = length <= 16;
  for (int i = 0; i < (twoKey ? 2 : 3); ++i) {
    setOddParity(k + 8 * i);
    if (isWeakDesKey(k + 8 * i)) return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  uint8_t ede[24];
  std::memcpy(ede, k, 16);
  // With length 16 the last 8 bytes repeat bytes 0 to 7. With 24 they are bytes 16 to 23.
  std::memcpy(ede + 16, twoKey ? k : k + 16, 8);
  useEngineKey(ctx, ede, 24);
  // The temporary EDE key is wiped once OpenSSL has it.
  OPENSSL_cleanse(ede, sizeof ede);
  return 0;
}

TqErr blowfishKey(TqCryptContextRec* ctx, const uint8_t* key, int32_t length) {
  if (TqErr err = storeKey(ctx, key, length)) return err;
  // OpenSSL takes no empty Blowfish key; only a blob can carry one.
  if (length == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Blowfish's key schedule uses at most 72 key bytes.
  useEngineKey(ctx, ctx->cipher.key, length > 72 ? 72 : length);
  return 0;
}

// ---------------------------------------------------------------- mode routines

// The mode itself is in the context; OpenSSL runs it (see cipher_engine.cpp).
TqErr cipherEncrypt(TqCryptContextRec* ctx, uint8_t* buffer, int32_t length) {
  // 1 selects encryption and 0 decryption in runCipher.
  return runCipher(ctx, 1, buffer, length);
}
TqErr cipherDecrypt(TqCryptContextRec* ctx, uint8_t* buffer, int32_t length) {
  return runCipher(ctx, 0, buffer, length);
}

// ---------------------------------------------------------------- hash routines

TqErr startHash(HashEngine& h) {
  if (EVP_DigestInit_ex2(h.state, h.md, nullptr) != 1) return TQERR_CRYPT_ERROR;
  h.finished = false;
  return 0;
}

TqErr absorb(HashEngine& h, const uint8_t* data, int32_t length) {
  // Empty or absent data is a successful no-op, even after the hash has finished.
  if (data == nullptr || length <= 0) return 0;
  // After a finish, only a restart allows more data.
  if (h.finished) return TQERR_CRYPT_ERROR;
  return EVP_DigestUpdate(h.state, data, static_cast<size_t>(length)) == 1 ? 0 : TQERR_CRYPT_ERROR;
}

TqErr finishHash(HashEngine& h, uint8_t* digest) {
  // A second finish without a restart is refused.
  if (h.finished) return TQERR_CRYPT_ERROR;
  h.finished = true;
  return EVP_DigestFinal_ex(h.state, digest, nullptr) == 1 ? 0 : TQERR_CRYPT_ERROR;
}

// Block form in the ECB slots of a hash: a positive length absorbs, 0 or less finishes into
// the context's digest field. The buffer is never changed.
TqErr hashBlock(TqCryptContextRec* ctx, uint8_t* buffer, int32_t length) {
  HashEngine& h = ctx->hashEngine;
  // The first block after a finish, or the very first block, restarts the hash.
  if ((ctx->flags & kFlagHashUnderWay) == 0) {
    if (TqErr err = startHash(h)) return err;
    ctx->flags |= kFlagHashUnderWay;
  }
  if (length > 0) return absorb(h, buffer, length);
  // The flag is cleared before finishing, so the next call restarts even when the finish fails.
  ctx->flags &= ~kFlagHashUnderWay;
  return finishHash(h, ctx->hash.digest);
}

// ---------------------------------------------------------------- self-tests

void put64(uint8_t* out, uint64_t v) {
  // Big-endian: 0x0102030405060708 becomes the bytes 01 02 03 04 05 06 07 08.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Runs every record through a DES or EDE cipher in ECB; decrypt runs output back to input.
// The key schedules are built without the weak-key check: the validation keys include them.
bool runDesRecords(EVP_CIPHER_CTX* c, const DesRecord* records, int count, bool triple,
                   bool decrypt) {
  for (int i = 0; i < count; ++i) {
    uint8_t key[24];
    uint8_t in[8];
    uint8_t want[8];
    uint8_t out[8];
    // With triple, K1, K2 and K3 are all equal, so EDE gives the same result as single DES and the
    // DES records also check 3DES.
    put64(key, records[i].key);
    if (triple) {
      std::memcpy(key + 8, key, 8);
      std::memcpy(key + 16, key, 8);
    }
    put64(in, decrypt ? records[i].output : records[i].input);
    put64(want, decrypt ? records[i].input : records[i].output);
    int outl = 0;
    // A null cipher keeps the one chosen in newEcbContext and only loads the key and direction.
    // Padding is off, so one 8-byte block yields exactly 8 bytes.
    if (EVP_CipherInit_ex2(c, nullptr, key, nullptr, decrypt ? 0 : 1, nullptr) != 1 ||
        EVP_CipherUpdate(c, out, &outl, in, 8) != 1 || outl != 8 ||
        std::memcmp(out, want, 8) != 0)
      return false;
  }
  return true;
}

CipherCtxPtr newEcbContext(int32_t algorithm) {
  const EVP_CIPHER* cipher = opensslCipher(algorithm, TQCRYPT_MODE_ECB);
  if (cipher == nullptr) return nullptr;
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  // Padding has to be off: otherwise a decrypting update holds back the last block and outl would
  // be 0.
  if (!c || EVP_CipherInit_ex2(c.get(), cipher, nullptr, nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1)
    return nullptr;
  return c;
}

TqErr selfTestDes() {
  CipherCtxPtr c = newEcbContext(TQCRYPT_ALG_DES);
  if (!c) return TQERR_CRYPT_ERROR;
  EVP_CIPHER_CTX* e = c.get();
  // Only the variable-key set is also run in the decrypt direction.
  const bool ok = runDesRecords(e, kDesInversePermutation, 64, false, false) &&
                  runDesRecords(e, kDesVariablePlaintext, 64, false, false) &&
                  runDesRecords(e, kDesVariableKey, 56, false, false) &&
                  runDesRecords(e, kDesVariableKey, 56, false, true) &&
                  runDesRecords(e, kDesPermutationOperation, 32, false, false) &&
                  runDesRecords(e, kDesSubstitutionTable, 19, false, false);
  return ok ? 0 : TQERR_CRYPT_ERROR;
}

// The two reference vectors published with Blowfish that use text keys.
TqErr selfTestBlowfish() {
  struct Vector {
    const char* key;
    uint8_t plain[8];
    uint8_t cipher[8];
  };
  static const Vector vectors[] = {
      {"abcdefghijklmnopqrstuvwxyz",
       {'B', 'L', 'O', 'W', 'F', 'I', 'S', 'H'},
       {0x32, 0x4E, 0xD0, 0xFE, 0xF4, 0x13, 0xA2, 0x03}},
      {"Who is John Galt?",
       {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
       {0xCC, 0x91, 0x73, 0x2B, 0x80, 0x22, 0xF6, 0x84}},
  };
  CipherCtxPtr c = newEcbContext(TQCRYPT_ALG_BLOWFISH);
  if (!c) return TQERR_CRYPT_ERROR;
  for (const Vector& v : vectors) {
    const int keyLength = static_cast<int>(std::strlen(v.key));
    uint8_t out[8];
    uint8_t back[8];
    int outl = 0;
    int backl = 0;
    // The key length comes from the text key and has to be set before the key is loaded.
    if (EVP_CIPHER_CTX_set_key_length(c.get(), keyLength) != 1 ||
        EVP_CipherInit_ex2(c.get(), nullptr, reinterpret_cast<const uint8_t*>(v.key), nullptr, 1,
                           nullptr) != 1 ||
        EVP_CipherUpdate(c.get(), out, &outl, v.plain, 8) != 1 || outl != 8 ||
        std::memcmp(out, v.cipher, 8) != 0)
      return TQERR_CRYPT_ERROR;
    // The same key decrypts the result, which must give back the plaintext.
    if (EVP_CipherInit_ex2(c.get(), nullptr, reinterpret_cast<const uint8_t*>(v.key), nullptr, 0,
                           nullptr) != 1 ||
        EVP_CipherUpdate(c.get(), back, &backl, out, 8) != 1 || backl != 8 ||
        std::memcmp(back, v.plain, 8) != 0)
      return TQERR_CRYPT_ERROR;
  }
  return 0;
}

struct DigestVector {
  const char* message;
  const char* digestHex;
};

bool hexEquals(const uint8_t* bytes, unsigned size, const char* hex) {
  static const char digits[] = "0123456789abcdef";
  // Only lower-case hex of exactly the digest's size matches.
  if (std::strlen(hex) != size * 2) return false;
  for (unsigned i = 0; i < size; ++i) {
    if (hex[2 * i] != digits[bytes[i] >> 4] || hex[2 * i + 1] != digits[bytes[i] & 15]) return false;
  }
  return true;
}

TqErr runDigestVectors(int32_t algorithm, const DigestVector* vectors, int count) {
  const EVP_MD* md = opensslDigest(algorithm);
  if (md == nullptr) return TQERR_CRYPT_ERROR;
  for (int i = 0; i < count; ++i) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // A one-shot digest in a temporary context. size receives the digest's length.
    if (EVP_Digest(vectors[i].message, std::strlen(vectors[i].message), digest, &size, md,
                   nullptr) != 1 ||
        !hexEquals(digest, size, vectors[i].digestHex))
      return TQERR_CRYPT_ERROR;
  }
  return 0;
}

// RFC 1321, appendix A.5.
TqErr selfTestMd5() {
  static const DigestVector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  return runDigestVectors(TQCRYPT_ALG_MD5, vectors, 7);
}

// ---------------------------------------------------------------- the table

CryptCapability table[] = {
    {TQCRYPT_ALG_DES, 8, "DES", 5, 8, 8, selfTestDes, infoDes, nullptr, cipherParam, desKey,
     nullptr, cipherEncrypt, cipherDecrypt, cipherEncrypt, cipherDecrypt, cipherEncrypt,
     cipherDecrypt, cipherEncrypt, cipherDecrypt, nullptr, nullptr, nullptr},
    {TQCRYPT_ALG_3DES, 8, "3DES", 9, 24, 24, selfTestTripleDes, info3Des, nullptr, cipherParam,
     tripleDesKey, nullptr, cipherEncrypt, cipherDecrypt, cipherEncrypt, cipherDecrypt,
     cipherEncrypt, cipherDecrypt, cipherEncrypt, cipherDecrypt, nullptr, nullptr, nullptr},
    {TQCRYPT_ALG_BLOWFISH, 8, "Blowfish", 5, 16, 56, selfTestBlowfish, infoBlowfish, nullptr,
     cipherParam, blowfishKey, nullptr, cipherEncrypt, cipherDecrypt, cipherEncrypt,
     cipherDecrypt, cipherEncrypt, cipherDecrypt, cipherEncrypt, cipherDecrypt, nullptr, nullptr,
     nullptr},
    {TQCRYPT_ALG_MD5, 16, "MD5", 0, 0, 0, selfTestMd5, infoMd5, nullptr, nullptr, nullptr,
     nullptr, hashBlock, hashBlock, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {TQCRYPT_ALG_SHA, 20, "SHA", 0, 0, 0, selfTestSha1, infoSha, nullptr, nullptr, nullptr,
     nullptr, hashBlock, hashBlock, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {0, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Null until linking, so every lookup before then finds nothing.
CryptCapability* first = nullptr;  // set by linkAlgorithmTable under the global mutex

}  // namespace

// NBS SP 500-20 encryption sets, each record's key as all three keys of the EDE cipher.
TqErr selfTestTripleDes() {
  CipherCtxPtr c = newEcbContext(TQCRYPT_ALG_3DES);
  if (!c) return TQERR_CRYPT_ERROR;
  EVP_CIPHER_CTX* e = c.get();
  // Unlike DES, all sets run in the encrypt direction only.
  const bool ok = runDesRecords(e, kDesInversePermutation, 64, true, false) &&
                  runDesRecords(e, kDesVariablePlaintext, 64, true, false) &&
                  runDesRecords(e, kDesVariableKey, 56, true, false) &&
                  runDesRecords(e, kDesPermutationOperation, 32, true, false) &&
                  runDesRecords(e, kDesSubstitutionTable, 19, true, false);
  return ok ? 0 : TQERR_CRYPT_ERROR;
}

// FIPS 180-1: the three-letter message and the 448-bit message.
TqErr selfTestSha1() {
  static const DigestVector vectors[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  return runDigestVectors(TQCRYPT_ALG_SHA, vectors, 2);
}

void linkAlgorithmTable() {
  // The id-0 terminator ends the walk. The last real entry gets a null next pointer, and running
  // this again sets the same links.
  for (size_t i = 0; table[i].id != 0; ++i)
    table[i].next = table[i + 1].id != 0 ? &table[i + 1] : nullptr;
  first = &table[0];
}

const CryptCapability* firstAlgorithm() { return first; }

const CryptCapability* findAlgorithm(int32_t id) {
  // Linear walk in table order; an unknown id gives null.
  for (const CryptCapability* c = first; c != nullptr; c = c->next)
    if (c->id == id) return c;
  return nullptr;
}

TqErr runAlgorithmSelfTests() {
  // Runs in table order (DES, 3DES, Blowfish, MD5, SHA) and stops at the first failure, so later
  // entries stay untested.
  for (const CryptCapability* c = first; c != nullptr; c = c->next)
    if (TqErr err = c->selfTest()) return err;
  return 0;
}

void setOddParity(uint8_t* key8) {
  for (int i = 0; i < 8; ++i) {
    // The top seven bits are kept and the low bit makes the count of set bits odd. 0x00 becomes
    // 0x01, and 0x03 becomes 0x02.
    const uint8_t high = key8[i] & 0xFE;
    key8[i] = static_cast<uint8_t>(high | (__builtin_popcount(high) % 2 == 0 ? 1 : 0));
  }
}

bool isWeakDesKey(const uint8_t* key8) {
  // The four weak and twelve semi-weak keys of DES (FIPS 74), with odd parity.
  static const uint64_t weak[16] = {
      0x0101010101010101ULL, 0xFEFEFEFEFEFEFEFEULL, 0x1F1F1F1F0E0E0E0EULL, 0xE0E0E0E0F1F1F1F1ULL,
      0x01FE01FE01FE01FEULL, 0xFE01FE01FE01FE01ULL, 0x1FE01FE00EF10EF1ULL, 0xE01FE01FF10EF10EULL,
      0x01E001E001F101F1ULL, 0xE001E001F101F101ULL, 0x1FFE1FFE0EFE0EFEULL, 0xFE1FFE1FFE0EFE0EULL,
      0x011F011F010E010EULL, 0x1F011F010E010E01ULL, 0xE0FEE0FEF1FEF1FEULL, 0xFEE0FEE0FEF1FEF1ULL,
  };
  uint64_t k = 0;
  // The bytes are packed big-endian so they compare with the constants as written.
  for (int i = 0; i < 8; ++i) k = (k << 8) | key8[i];
  for (uint64_t w : weak)
    if (k == w) return true;
  return false;
}

TqErr hashStep(TqCryptContextRec* ctx, uint8_t* digest, const uint8_t* data, int32_t length,
               int32_t step) {
  HashEngine& h = ctx->hashEngine;
  switch (step) {
    // Start resets the running hash, then absorbs any data.
    case TQCRYPT_HASH_START:
      if (TqErr err = startHash(h)) return err;
      return absorb(h, data, length);
    case TQCRYPT_HASH_CONTINUE:
      return absorb(h, data, length);
    case TQCRYPT_HASH_FINISH:
      if (TqErr err = absorb(h, data, length)) return err;
      return finishHash(h, digest);
    // Uses the scratch state, so a running hash in the main state is left untouched.
    case TQCRYPT_HASH_ONESHOT: {
      const bool ok =
          EVP_DigestInit_ex2(h.scratch, h.md, nullptr) == 1 &&
          (data == nullptr || length <= 0 ||
           EVP_DigestUpdate(h.scratch, data, static_cast<size_t>(length)) == 1) &&
          EVP_DigestFinal_ex(h.scratch, digest, nullptr) == 1;
      return ok ? 0 : TQERR_CRYPT_ERROR;
    }
    // Any other step value does nothing and reports success.
    default:
      return 0;
  }
}

}  // namespace NS_TqCrypt
