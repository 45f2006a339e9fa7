// The process-wide random pool behind TqCryptGetRandomBuf and the random IVs and keys of
// contexts.
//
// System entropy is XORed into a 256-byte pool, the pool is stirred with SHA-1 and output is
// drawn through an ANSI X9.17 generator keyed from the pool with two-key triple DES. Every
// chunk of output is checked against the last 16 pool and output samples (repeat test) and
// every result of 8 bytes or more against the bit-pair test; a failed check never passes as
// success.
//
// Locking: the pool record is guarded by the random-pool mutex (poolMutex()); every draw,
// set-up and release holds it. The slow poll runs on a thread of its own while the drawing
// thread, still holding the mutex, waits for it; the only state shared with a running slow
// poll outside that wait is the stop flag, guarded by the entropy lock.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <mutex>

#include "TqSys.h"
#include "crypt/entropy_sources.h"
#include "platform/thread.h"

namespace NS_TqCrypt {

constexpr int kPoolSize = 256;
constexpr int kPoolBuffer = kPoolSize + 4;  // the last SHA-1 block of a stir spills 4 bytes
constexpr int kChunkSize = 128;
constexpr int kSamples = 16;

struct CryptRandomPool {
  uint8_t pool[kPoolBuffer];
  int32_t writePosition;      // next pool byte to XOR into; kPoolSize or more: stir first
  int32_t quality;            // entropy estimate; output needs 100
  int32_t stirCount;          // stirs done, counted up to 10
  uint8_t value[8];           // X9.17 state V
  EVP_CIPHER_CTX* generator;  // X9.17 key schedules: key 1, key 2, key 1 (EDE)
  bool keyed;
  int32_t steps;              // 8-byte generator steps since the last keying
  uint32_t poolSamples[kSamples];
  uint32_t outputSamples[kSamples];
  int32_t sampleIndex;
  int32_t entropyBytes;       // bytes added since the last quality credit
  EVP_MD_CTX* sha1;           // for stirring
  IEntropySources* sources;
  platform::Thread slowPoll;  // the running slow poll, not attached when none
};

// Start-up: self-tests of SHA-1 and triple DES ("COMMON:INTERNAL_ERROR" when one fails), then
// a new empty pool polling `sources` (the Linux sources when null).
TqErr poolSetUp(IEntropySources* sources = nullptr);
// Clean-up: stops a running slow poll, wipes and frees the pool. Nothing when there is none.
void poolRelease();

// TqCryptGetRandomBuf after its gate and argument checks: up to five draws; the buffer is all
// zeros unless the result is 0. "CRYPT:NOT_INITED" when there is no pool.
TqErr drawRandom(uint8_t* buffer, uint32_t length);

// The statistical check of a result of 8 bytes or more.
bool bitPairTest(const uint8_t* bytes, uint32_t size);

// ---- Internals, exposed for the tests; every one with poolMutex() held.
std::mutex& poolMutex();
CryptRandomPool* currentPool();
// Replaces the check drawRandom applies to results of 8 bytes or more (null: bitPairTest).
void setOutputCheckForTesting(bool (*check)(const uint8_t*, uint32_t));
// SHA-1 stir of a 260-byte buffer (the pool or an output buffer).
void stirBuffer(EVP_MD_CTX* sha1, uint8_t* buffer);
// Keys the X9.17 generator from the pool: key 1 from bytes 0-7, key 2 from bytes 8-15 (odd
// parity set in place; a weak key is "CRYPT:RANDOM"), V from bytes 16-23.
TqErr keyGenerator(CryptRandomPool& p);
// The X9.17 generator over a 260-byte buffer in place.
TqErr runGenerator(CryptRandomPool& p, uint8_t* buffer);
// One chunk of at most 128 bytes.
TqErr chunkStep(CryptRandomPool& p, uint8_t* out, int n);

}  // namespace NS_TqCrypt
