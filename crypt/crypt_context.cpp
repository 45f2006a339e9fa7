/*
 * Creates, clones, resets, frees and drives crypt contexts behind the C entry points.
 * createContext puts a record in zeroed area memory and sorts the algorithm id into cipher (below
 * 100), hash (100 to 199) or keyed (200 to 202). It then wires the algorithm's routines and
 * OpenSSL contexts. destroyContext undoes this through wipeContext. The entry points check their
 * arguments, pass the library gate and then work under the context's mutex, calling into the
 * cipher engine or the algorithm's routines, so operations on one context run one at a time.
 */
#include "crypt/crypt_context.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "crypt/algorithm_table.h"
#include "crypt/crypt_library.h"
#include "crypt/openssl_lib.h"
#include "crypt/random_pool.h"
#include "platform/area.h"

namespace NS_TqCrypt {

// The range check comes before the lookup: an id inside 1..202 with no table entry gives NOTAVAIL,
// and any id outside it gives WRONG_ARGUMENTS. The class follows from the id alone: 50 is cipher,
// 150 hash and 201 keyed. Each failure after allocation destroys the half-built record, leaving
// *out null.
TqErr createContext(int32_t algorithm, int32_t mode, TqCryptContextRec** out) {
  *out = nullptr;
  if (algorithm < 1 || algorithm > 202) return TQERR_COMMON_WRONG_ARGUMENTS;
  const CryptCapability* cap = findAlgorithm(algorithm);
  if (cap == nullptr) return TQERR_CRYPT_NOTAVAIL;
  const int32_t cls = algorithm < 100 ? kClassCipher : algorithm < 200 ? kClassHash : kClassKeyed;

  // The memory is zeroed, so pointers the constructor leaves unset, such as the OpenSSL contexts,
  // are null if creation stops early; the OpenSSL free calls in wipeContext accept null.
  void* memory = platform::areaCalloc(1, sizeof(TqCryptContextRec));
  if (memory == nullptr) return TQERR_COMMON_NO_MEMORY;
  TqCryptContextRec* ctx = new (memory) TqCryptContextRec();
  ctx->recordSize = sizeof(TqCryptContextRec);
  ctx->contextClass = cls;
  ctx->algorithm = cap;
  // -1 means no OpenSSL direction holds the chaining state, so syncCipherState has nothing to pull
  // back and the stored state is current.
  ctx->engine.live = -1;

  if (cls == kClassHash) {
    ctx->encrypt = cap->ecbEncrypt;
    ctx->decrypt = cap->ecbDecrypt;
    HashEngine& h = ctx->hashEngine;
    // md is null when OpenSSL offers no digest for the id; the check below catches that together
    // with a failed init.
    h.md = opensslDigest(algorithm);
    h.state = EVP_MD_CTX_new();
    h.scratch = EVP_MD_CTX_new();
    if (h.state == nullptr || h.scratch == nullptr) {
      destroyContext(ctx);
      return TQERR_COMMON_NO_MEMORY;
    }
    // A running hash that nobody started still hashes from the initial values.
    if (h.md == nullptr || EVP_DigestInit_ex2(h.state, h.md, nullptr) != 1) {
      destroyContext(ctx);
      return TQERR_CRYPT_ERROR;
    }
    *out = ctx;
    return 0;
  }

  // CFB is the starting mode. param below applies the requested one; mode 0 leaves CFB, as the
  // blob import tests show.
  ctx->cipher.mode = TQCRYPT_MODE_CFB;
  ctx->encrypt = cap->cfbEncrypt;
  ctx->decrypt = cap->cfbDecrypt;
  ctx->keyRoutine = cap->key;
  ctx->keyGenRoutine = cap->keyGen;
  CipherEngine& e = ctx->engine;
  // Until a key is loaded the cipher runs with the zero key field.
  e.evpKeyLength = cap->defaultKeySize;
  e.evp[0] = EVP_CIPHER_CTX_new();
  e.evp[1] = EVP_CIPHER_CTX_new();
  if (e.evp[0] == nullptr || e.evp[1] == nullptr) {
    destroyContext(ctx);
    return TQERR_COMMON_NO_MEMORY;
  }
  // param gets no IV and the requested mode. A failure here destroys the context.
  if (TqErr err = cap->param(ctx, nullptr, 0, mode)) {
    destroyContext(ctx);
    return err;
  }
  *out = ctx;
  return 0;
}

// The end routine runs first, while the OpenSSL contexts still exist. Then they are freed, the
// destructor runs, and the whole record is scrubbed so no key bytes remain in the freed memory.
void wipeContext(TqCryptContextRec* ctx) {
  if (ctx->algorithm != nullptr && ctx->algorithm->end != nullptr) ctx->algorithm->end(ctx);
  // OpenSSL wipes its key schedules when the contexts are freed.
  EVP_CIPHER_CTX_free(ctx->engine.evp[0]);
  EVP_CIPHER_CTX_free(ctx->engine.evp[1]);
  EVP_MD_CTX_free(ctx->hashEngine.state);
  EVP_MD_CTX_free(ctx->hashEngine.scratch);
  ctx->~TqCryptContextRec();
  OPENSSL_cleanse(ctx, sizeof *ctx);
}

void destroyContext(TqCryptContextRec* ctx) {
  wipeContext(ctx);
  platform::areaFree(ctx);
}

// ECB has no IV, so a random one is refused. A full 32-byte field is drawn and passed with length
// 0, which import's handling shows makes param read one block. The local copy is scrubbed on
// success and on failure.
TqErr setRandomIv(TqCryptContextRec* ctx) {
  if (ctx->cipher.mode == TQCRYPT_MODE_ECB) return TQERR_CRYPT_NOTAVAIL;
  uint8_t iv[kIvFieldSize];
  TqErr err = drawRandom(iv, sizeof iv);
  if (err == 0) err = ctx->algorithm->param(ctx, iv, 0, 0);
  OPENSSL_cleanse(iv, sizeof iv);
  return err;
}

// info turns the requested bits, rounded up to bytes, into the size to use: 128 bits give 16, and
// 0 bits ask for the default, 32 for Blowfish in the table tests. An algorithm with its own
// generator takes over; otherwise random bytes fill the key field and pass through the key
// routine.
TqErr setRandomKey(TqCryptContextRec* ctx, int32_t keyBits) {
  int32_t size = 0;
  if (TqErr err = ctx->algorithm->info(kQueryKeySize, ctx, (keyBits + 7) >> 3, &size)) return err;
  if (ctx->keyGenRoutine != nullptr) return ctx->keyGenRoutine(ctx, keyBits);
  if (TqErr err = drawRandom(ctx->cipher.key, static_cast<uint32_t>(size))) return err;
  return ctx->keyRoutine(ctx, ctx->cipher.key, size);
}

}  // namespace NS_TqCrypt

using namespace NS_TqCrypt;

namespace {

// The context's mutex for the rest of an export.
using ContextLock = std::lock_guard<std::mutex>;

bool isCipher(const TqCryptContextRec* ctx) { return ctx->contextClass == kClassCipher; }

}  // namespace

// The class is known only after createContext, and the random flags are applied only to cipher
// contexts. The IV is drawn before the key, and a failure in either discards the new context.
extern "C" TQCRYPT_API TqErr TqCryptContextCreate(TqCryptContext* out, int32_t algorithm,
                                                  int32_t keyBits, int32_t mode, uint32_t flags) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  if (TqErr err = passGate()) return err;
  TqCryptContextRec* ctx = nullptr;
  if (TqErr err = createContext(algorithm, mode, &ctx)) return err;
  if (isCipher(ctx)) {
    TqErr err = 0;
    {
      ContextLock lock(ctx->mutex);
      if (flags & TQCRYPT_FLAG_RANDOM_IV) err = setRandomIv(ctx);
      if (err == 0 && (flags & TQCRYPT_FLAG_RANDOM_KEY)) err = setRandomKey(ctx, keyBits);
    }
    if (err != 0) {
      destroyContext(ctx);
      return err;
    }
  }
  *out = ctx;
  return 0;
}

// The source stays locked throughout, so the copy sees a consistent state. The new context is
// built with mode 0 and then takes the source's whole cipher storage, mode included, plus a copy
// of its engine. A hash copies its running OpenSSL state only while it is unfinished.
extern "C" TQCRYPT_API TqErr TqCryptContextClone(TqCryptContext source, TqCryptContext* out) {
  if (source == nullptr || out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  if (TqErr err = passGate()) return err;
  ContextLock lock(source->mutex);
  TqCryptContextRec* ctx = nullptr;
  if (TqErr err = createContext(source->algorithm->id, 0, &ctx)) return err;
  ctx->flags = source->flags;
  ctx->encrypt = source->encrypt;
  ctx->decrypt = source->decrypt;
  TqErr err = 0;
  if (isCipher(source)) {
    ctx->cipher = source->cipher;
    err = copyCipherEngine(ctx, source);
  } else {
    ctx->hash = source->hash;
    HashEngine& h = ctx->hashEngine;
    h.finished = source->hashEngine.finished;
    if (!h.finished && EVP_MD_CTX_copy_ex(h.state, source->hashEngine.state) != 1)
      err = TQERR_CRYPT_ERROR;
  }
  if (err != 0) {
    destroyContext(ctx);
    return err;
  }
  *out = ctx;
  return 0;
}

extern "C" TQCRYPT_API TqErr TqCryptContextFree(TqCryptContext ctx) {
  if (ctx == nullptr) return 0;
  if (TqErr err = passGate()) return err;
  // Waits for an operation in progress; the caller guarantees no one starts another.
  ctx->mutex.lock();
  ctx->mutex.unlock();
  destroyContext(ctx);
  return 0;
}

// Only the value 1 requests a new IV or key. Without a new IV, the chaining state is first pulled
// back from OpenSSL, then feedback restarts from the stored IV at position 0. A new key keeps the
// current length: 16 bytes are requested as 128 bits.
extern "C" TQCRYPT_API TqErr TqCryptContextReset(TqCryptContext ctx, uint8_t newIv,
                                                 uint8_t newKey) {
  if (ctx == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = passGate()) return err;
  ContextLock lock(ctx->mutex);
  // A hash context has nothing to reset, but a request for a new IV or key is refused.
  if (!isCipher(ctx)) return newIv == 1 || newKey == 1 ? TQERR_CRYPT_NOTAVAIL : 0;
  if (newIv == 1) {
    if (TqErr err = setRandomIv(ctx)) return err;
  } else {
    syncCipherState(ctx);
    std::memcpy(ctx->cipher.feedback, ctx->cipher.iv, sizeof ctx->cipher.feedback);
    ctx->cipher.position = 0;
  }
  if (newKey == 1) return setRandomKey(ctx, ctx->cipher.keyLength * 8);
  return 0;
}

extern "C" TQCRYPT_API TqErr TqCryptContextGetAttr(TqCryptContext ctx, int32_t attribute,
                                                   int32_t* value) {
  if (ctx == nullptr || value == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = passGate()) return err;
  ContextLock lock(ctx->mutex);
  // Only the block size can be read; for a hash context it is the digest length that TqCryptHash
  // also uses.
  if (attribute != TQCRYPT_ATTR_BLOCK_SIZE) return TQERR_COMMON_WRONG_ARGUMENTS;
  *value = ctx->algorithm->blockSize;
  return 0;
}

extern "C" TQCRYPT_API TqErr TqCryptContextSetAttr(TqCryptContext ctx, int32_t attribute,
                                                   const void* value, int32_t length) {
  if (ctx == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Attributes below KEY are unavailable and those above IV are unknown. These checks come before
  // the gate, so bad arguments are reported even when the library is not started.
  if (attribute < TQCRYPT_ATTR_KEY) return TQERR_CRYPT_NOTAVAIL;
  if (attribute > TQCRYPT_ATTR_IV) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (attribute == TQCRYPT_ATTR_MODE) {
    // The mode is carried in the pointer value itself rather than through it; an in-range mode
    // still ends in NOT_IMPLEMENTED below.
    const intptr_t mode = reinterpret_cast<intptr_t>(value);
    if (mode < TQCRYPT_MODE_ECB || mode > TQCRYPT_MODE_OFB) return TQERR_COMMON_WRONG_ARGUMENTS;
  } else if (value == nullptr || length == 0) {
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  if (TqErr err = passGate()) return err;
  ContextLock lock(ctx->mutex);
  if (attribute == TQCRYPT_ATTR_MODE) return TQERR_COMMON_NOT_IMPLEMENTED;
  if (!isCipher(ctx)) return TQERR_CRYPT_NOTAVAIL;
  const uint8_t* bytes = static_cast<const uint8_t*>(value);
  if (attribute == TQCRYPT_ATTR_KEY) {
    // The length is in bits; a key that does not fit the 256-byte key field is refused.
    if (length < 0 || length > kKeyFieldSize * 8) return TQERR_COMMON_WRONG_ARGUMENTS;
    // Bits round up to whole bytes: 57 bits give 8, and 2048 bits give the full 256-byte field.
    return ctx->keyRoutine(ctx, bytes, (length + 7) / 8);
  }
  // The one attribute left, the IV, goes to param with its length as the caller gave it.
  return ctx->algorithm->param(ctx, bytes, length, 0);
}

extern "C" TQCRYPT_API TqErr TqCryptEncrypt(TqCryptContext ctx, void* buffer,
                                            const int32_t* length) {
  if (ctx == nullptr || buffer == nullptr || length == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = passGate()) return err;
  ContextLock lock(ctx->mutex);
  // The routine chosen at creation runs under the lock. *length is read but not written back.
  return ctx->encrypt(ctx, static_cast<uint8_t*>(buffer), *length);
}

extern "C" TQCRYPT_API TqErr TqCryptDecrypt(TqCryptContext ctx, void* buffer,
                                            const int32_t* length) {
  if (ctx == nullptr || buffer == nullptr || length == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = passGate()) return err;
  ContextLock lock(ctx->mutex);
  return ctx->decrypt(ctx, static_cast<uint8_t*>(buffer), *length);
}

extern "C" TQCRYPT_API TqErr TqCryptHash(TqCryptContext ctx, void* digest, uint32_t* digestLength,
                                         const void* data, int32_t dataLength, int32_t step) {
  if (ctx == nullptr || digestLength == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (TqErr err = passGate()) return err;
  ContextLock lock(ctx->mutex);
  const uint32_t size = static_cast<uint32_t>(ctx->algorithm->blockSize);
  // Finishing steps need a buffer of the digest size. With MD5's 16 bytes, a null digest or a
  // digestLength of 15 gets 16 back and REAL_SIZE_RETURNED, and nothing is hashed.
  if ((step == TQCRYPT_HASH_FINISH || step == TQCRYPT_HASH_ONESHOT) &&
      (digest == nullptr || *digestLength < size)) {
    *digestLength = size;
    return TQERR_COMMON_REAL_SIZE_RETURNED;
  }
  // Only ids 100 to 199 hash, so cipher contexts are refused here.
  if (ctx->algorithm->id < 100 || ctx->algorithm->id > 199) return TQERR_COMMON_WRONG_ARGUMENTS;
  *digestLength = size;
  return hashStep(ctx, static_cast<uint8_t*>(digest), static_cast<const uint8_t*>(data),
                  dataLength, step);
}
