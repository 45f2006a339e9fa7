// The crypto context behind a TqCryptContext handle, and the internal steps that creation,
// import and the algorithm routines share.
//
// A context is one allocation from the library's heap. Everything in it is guarded by its own
// mutex: the exports take it for the whole operation, the algorithm routines run with it held.
//
// Cipher contexts keep their chaining state (feedback block and position in the block) in
// the cipher storage, as the context blob carries it. The key schedule lives in two OpenSSL
// cipher contexts of the current mode, one per direction, which also carry the chaining state
// while a run of operations in one direction goes on (the engine's `live` side). Anything that
// reads or replaces the stored chaining state first pulls it back from the live side
// (syncCipherState), so the stored fields are always what the next operation continues from.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <mutex>

#include "TqCrypt.h"

namespace NS_TqCrypt {

struct CryptCapability;

// CryptContextClass.
constexpr int32_t kClassCipher = 1;
constexpr int32_t kClassHash = 3;
constexpr int32_t kClassKeyed = 4;

// Context flags.
constexpr uint32_t kFlagIvSet = 0x4;
constexpr uint32_t kFlagHashUnderWay = 0x100;

constexpr int kKeyFieldSize = 256;
constexpr int kIvFieldSize = 32;

struct CipherStorage {
  int32_t mode;                  // 1 ECB, 2 CBC, 3 CFB, 4 OFB
  uint8_t key[kKeyFieldSize];    // as loaded (DES keys with the parity the key routine forced)
  uint8_t iv[kIvFieldSize];
  int32_t keyLength;             // bytes
  int32_t ivLength;              // bytes
  uint8_t feedback[kIvFieldSize];  // the current chaining value
  int32_t position;              // 0..block size - 1, CFB and OFB
};

// The OpenSSL side of a cipher context.
struct CipherEngine {
  EVP_CIPHER_CTX* evp[2];     // [0] decryption, [1] encryption, of the current mode
  bool keyed[2];              // evp[i] holds the current key schedule and mode
  int live;                   // -1: the storage holds the chaining state; 0 or 1: evp[live]
  uint8_t evpKey[72];         // the key as OpenSSL takes it (3DES: key 1, key 2, key 3)
  int32_t evpKeyLength;
  // Blowfish in CFB decrypts many blocks side by side (cipher_engine.cpp): the key schedule
  // of the current key (P-array, then the four S-boxes), made on first use.
  bool blowfishKeyed;
  uint32_t blowfishP[18];
  uint32_t blowfishS[4 * 256];
};

struct HashStorage {
  uint8_t digest[32];  // written by the block-form hash only
};

struct HashEngine {
  const EVP_MD* md;     // MD5 or SHA-1
  EVP_MD_CTX* state;    // the running hash
  EVP_MD_CTX* scratch;  // one-shot digests, so that they leave the running hash alone
  bool finished;        // the running hash was finished; only a fresh start continues
};

using KeyRoutine = TqErr (*)(TqCryptContextRec* ctx, const uint8_t* key, int32_t length);
using KeyGenRoutine = TqErr (*)(TqCryptContextRec* ctx, int32_t keyBits);
using BlockRoutine = TqErr (*)(TqCryptContextRec* ctx, uint8_t* buffer, int32_t length);

}  // namespace NS_TqCrypt

struct TqCryptContextRec {
  uint32_t recordSize;
  int32_t contextClass;
  const NS_TqCrypt::CryptCapability* algorithm;
  uint32_t flags;
  std::mutex mutex;
  NS_TqCrypt::KeyRoutine keyRoutine;
  NS_TqCrypt::KeyGenRoutine keyGenRoutine;
  NS_TqCrypt::BlockRoutine encrypt;
  NS_TqCrypt::BlockRoutine decrypt;
  NS_TqCrypt::CipherStorage cipher;
  NS_TqCrypt::CipherEngine engine;
  NS_TqCrypt::HashStorage hash;
  NS_TqCrypt::HashEngine hashEngine;
};

namespace NS_TqCrypt {

// Creation steps after the liveness gate, without flags: looks the id up, allocates the
// context and sets the mode (0 keeps CFB). Shared by TqCryptContextCreate and the import.
TqErr createContext(int32_t algorithm, int32_t mode, TqCryptContextRec** out);
// Wipes and releases a context; the caller does not hold its mutex.
void destroyContext(TqCryptContextRec* ctx);
// The first half of destroyContext: releases the OpenSSL objects and overwrites the whole
// record, keys and key schedules included, with zeros; the memory itself stays.
void wipeContext(TqCryptContextRec* ctx);

// Random IV (32 drawn bytes, of which the parameter routine takes one block) and random key
// of keyBits (0: the largest key), as creation and reset make them. Mutex held.
TqErr setRandomIv(TqCryptContextRec* ctx);
TqErr setRandomKey(TqCryptContextRec* ctx, int32_t keyBits);

// Cipher engine (cipher_engine.cpp); all with the context's mutex held.
// Pulls the chaining state back into the storage; the storage is then the only copy, so it
// may be changed freely.
void syncCipherState(TqCryptContextRec* ctx);
// The key or the mode changed: both OpenSSL contexts must be keyed again before use.
void invalidateCipherKey(TqCryptContextRec* ctx);
// Runs the current mode over the buffer in place; encrypt 1 or 0 (decrypt).
TqErr runCipher(TqCryptContextRec* ctx, int encrypt, uint8_t* buffer, int32_t length);
// Makes dst's engine a copy of src's (keys, chaining state); dst's contexts exist already.
TqErr copyCipherEngine(TqCryptContextRec* dst, const TqCryptContextRec* src);

}  // namespace NS_TqCrypt
