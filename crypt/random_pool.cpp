#include "crypt/random_pool.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "TqCrypt.h"
#include "crypt/algorithm_table.h"
#include "crypt/crypt_library.h"
#include "crypt/openssl_lib.h"
#include "platform/area.h"

namespace NS_TqCrypt {
namespace {

std::mutex randomPoolMutex;
CryptRandomPool* thePool = nullptr;  // guarded by randomPoolMutex

std::mutex entropyLock;
bool stopFlag = false;  // guarded by entropyLock: asks a running slow poll to end

bool (*outputCheck)(const uint8_t*, uint32_t) = bitPairTest;  // guarded by randomPoolMutex

bool stopRequested() {
  std::lock_guard<std::mutex> guard(entropyLock);
  return stopFlag;
}

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void stirPool(CryptRandomPool& p) {
  stirBuffer(p.sha1, p.pool);
  p.writePosition = 0;
  if (p.stirCount < 10) ++p.stirCount;
}

// XORs bytes into the pool at the write position, stirring whenever the pool was walked.
void addToPool(CryptRandomPool& p, const void* data, size_t size) {
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (p.writePosition >= kPoolSize) stirPool(p);
    p.pool[p.writePosition++] ^= b[i];
  }
  p.entropyBytes += static_cast<int32_t>(size);
}

// Credits a poll with quality q, which needs at least q / 2 bytes added since the last credit.
TqErr creditQuality(CryptRandomPool& p, int32_t q) {
  if (p.entropyBytes <= 0 || p.entropyBytes < q / 2) return TQERR_CRYPT_RANDOM;
  p.entropyBytes = 0;
  if (p.quality < 100) p.quality += q;
  return 0;
}

class PoolSink final : public IEntropySink {
 public:
  explicit PoolSink(CryptRandomPool& p) : p_(p) {}
  void add(const void* data, size_t size) override { addToPool(p_, data, size); }

 private:
  CryptRandomPool& p_;
};

// Collects a fast poll's values and XORs them into the pool in 4096-byte batches.
class StagingSink final : public IEntropySink {
 public:
  explicit StagingSink(CryptRandomPool& p) : p_(p) {}
  ~StagingSink() { OPENSSL_cleanse(buffer_, sizeof buffer_); }

  void add(const void* data, size_t size) override {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    if (size > sizeof buffer_ - position_) {
      // Split once: fill the buffer, flush it, and keep what fits of the rest.
      const size_t first = sizeof buffer_ - position_;
      std::memcpy(buffer_ + position_, b, first);
      addToPool(p_, buffer_, sizeof buffer_);
      position_ = 0;
      b += first;
      size -= first;
      if (size > sizeof buffer_) size = sizeof buffer_;
    }
    std::memcpy(buffer_ + position_, b, size);
    position_ += size;
  }

  TqErr end(int32_t quality) {
    addToPool(p_, buffer_, position_);
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    position_ = 0;
    return creditQuality(p_, quality);
  }

 private:
  CryptRandomPool& p_;
  uint8_t buffer_[4096];
  size_t position_ = 0;
};

void fastPoll(CryptRandomPool& p) {
  if (stopRequested()) return;
  StagingSink staging(p);
  p.sources->fastPoll(1, staging);
  if (!stopRequested()) {
    for (int group = 2; group <= 5; ++group) p.sources->fastPoll(group, staging);
  }
  // Only the quality decides whether output may be drawn; a poll that adds too little simply
  // earns no credit.
  (void)staging.end(34);
}

// Runs on its own thread; the drawing thread waits for it, so the pool is not touched by
// anyone else meanwhile.
void slowPollMain(CryptRandomPool* p) {
  const std::function<bool()> stop = stopRequested;
  PoolSink sink(*p);
  if (stop()) return;
  p->sources->pollNetwork(sink, stop);
  if (stop()) return;
  p->sources->pollDisks(sink, stop);
  if (stop()) return;
  if (p->sources->pollSystemInformation(sink, stop) > 15) {
    (void)creditQuality(*p, 100);
    return;
  }
  if (stop()) return;
  if (p->sources->pollResourceUsage(sink, stop) > 0) (void)creditQuality(*p, 100);
}

void pollForEntropy(CryptRandomPool& p) {
  if (stopRequested()) return;
  uint8_t system[64];
  if (p.sources->systemGenerator(system, sizeof system)) {
    addToPool(p, system, sizeof system);
    (void)creditQuality(p, 90);
  }
  OPENSSL_cleanse(system, sizeof system);
  // Without a thread the slow poll's credit is missing and the quality decides.
  if (!p.slowPoll.attached()) (void)p.slowPoll.start("TqSlowPoll", [&p] { slowPollMain(&p); });
}

TqErr encryptBlock(CryptRandomPool& p, uint8_t* block) {
  int outl = 0;
  return EVP_EncryptUpdate(p.generator, block, &outl, block, 8) == 1 && outl == 8
             ? 0
             : TQERR_CRYPT_RANDOM;
}

}  // namespace

TqErr keyGenerator(CryptRandomPool& p) {
  p.keyed = false;
  uint8_t* k = p.pool;
  setOddParity(k);
  setOddParity(k + 8);
  if (isWeakDesKey(k) || isWeakDesKey(k + 8)) return TQERR_CRYPT_RANDOM;
  uint8_t ede[24];
  std::memcpy(ede, k, 16);
  std::memcpy(ede + 16, k, 8);
  const EVP_CIPHER* cipher = opensslCipher(TQCRYPT_ALG_3DES, TQCRYPT_MODE_ECB);
  const bool ok = cipher != nullptr &&
                  EVP_EncryptInit_ex2(p.generator, cipher, ede, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(p.generator, 0) == 1;
  OPENSSL_cleanse(ede, sizeof ede);
  if (!ok) return TQERR_CRYPT_RANDOM;
  std::memcpy(p.value, k + 16, 8);
  p.steps = 0;
  p.keyed = true;
  return 0;
}

namespace {

bool inSamples(const uint32_t* samples, uint32_t v) {
  for (int i = 0; i < kSamples; ++i)
    if (samples[i] == v) return true;
  return false;
}

// One draw into the buffer; see drawRandom for the retries around it.
TqErr draw(CryptRandomPool& p, uint8_t* buffer, uint32_t length) {
  std::memset(buffer, 0, length);
  if (p.quality < 100) {
    pollForEntropy(p);
    p.slowPoll.join();
    if (p.quality < 100) return TQERR_CRYPT_RANDOM;
  }
  do {
    fastPoll(p);
    stirPool(p);
  } while (p.stirCount < 10);
  for (uint32_t offset = 0; offset < length; offset += kChunkSize) {
    const uint32_t n = length - offset < kChunkSize ? length - offset : kChunkSize;
    if (TqErr err = chunkStep(p, buffer + offset, static_cast<int>(n))) return err;
  }
  return 0;
}

void destroyPool(CryptRandomPool* p) {
  if (p->slowPoll.attached()) {
    {
      std::lock_guard<std::mutex> guard(entropyLock);
      stopFlag = true;
    }
    // The poll looks at the flag between sources, each a short read of a counter file.
    p->slowPoll.join();
  }
  EVP_CIPHER_CTX_free(p->generator);
  EVP_MD_CTX_free(p->sha1);
  p->~CryptRandomPool();
  OPENSSL_cleanse(p, sizeof *p);
  platform::areaFree(p);
}

}  // namespace

std::mutex& poolMutex() { return randomPoolMutex; }
CryptRandomPool* currentPool() { return thePool; }

void setOutputCheckForTesting(bool (*check)(const uint8_t*, uint32_t)) {
  outputCheck = check != nullptr ? check : bitPairTest;
}

bool bitPairTest(const uint8_t* bytes, uint32_t size) {
  uint64_t count[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < size; ++i) {
    const uint8_t b = bytes[i];
    ++count[b & 3];
    ++count[(b >> 2) & 3];
    ++count[(b >> 4) & 3];
    ++count[(b >> 6) & 3];
  }
  const uint64_t n = size;
  const uint64_t ones = count[1] + count[2] + 2 * count[3];
  if (ones < 2 * n || ones > 6 * n) return false;
  const uint64_t half = n / 2;
  const uint64_t slack = n < 16 ? 1 : 0;
  for (uint64_t c : count)
    if (c + slack < half) return false;
  return true;
}

void stirBuffer(EVP_MD_CTX* sha1, uint8_t* buffer) {
  const EVP_MD* md = opensslDigest(TQCRYPT_ALG_SHA);
  // 13 blocks at 0, 20, ..., 240; each hashes the 20 bytes before its start (wrapping) and the
  // 64 bytes from its start (wrapping at 256) and writes the digest over its start, the last
  // one into the 4 spill bytes.
  for (int start = 0; start < kPoolSize; start += 20) {
    uint8_t in[84];
    for (int i = 0; i < 20; ++i) in[i] = buffer[(start - 20 + i + kPoolSize) % kPoolSize];
    for (int i = 0; i < 64; ++i) in[20 + i] = buffer[(start + i) % kPoolSize];
    EVP_DigestInit_ex2(sha1, md, nullptr);
    EVP_DigestUpdate(sha1, in, sizeof in);
    EVP_DigestFinal_ex(sha1, buffer + start, nullptr);
  }
}

TqErr runGenerator(CryptRandomPool& p, uint8_t* buffer) {
  if (!p.keyed) return TQERR_CRYPT_RANDOM;
  uint8_t t[8] = {};
  for (int offset = 0; offset < kPoolBuffer; offset += 8) {
    const int k = kPoolBuffer - offset < 8 ? kPoolBuffer - offset : 8;
    std::memcpy(t, buffer + offset, static_cast<size_t>(k));  // the rest of T stays as it was
    if (TqErr err = encryptBlock(p, t)) return err;
    for (int i = 0; i < 8; ++i) p.value[i] ^= t[i];
    if (TqErr err = encryptBlock(p, p.value)) return err;
    std::memcpy(buffer + offset, p.value, static_cast<size_t>(k));
    for (int i = 0; i < 8; ++i) p.value[i] ^= t[i];
    if (TqErr err = encryptBlock(p, p.value)) return err;
    ++p.steps;
  }
  OPENSSL_cleanse(t, sizeof t);
  return 0;
}

TqErr chunkStep(CryptRandomPool& p, uint8_t* out, int n) {
  if (!p.keyed || p.steps >= 1024) {
    stirPool(p);
    if (TqErr err = keyGenerator(p)) return err;
    stirPool(p);
    if (TqErr err = runGenerator(p, p.pool)) return err;
    stirPool(p);
    if (TqErr err = runGenerator(p, p.pool)) return err;
  }
  uint8_t candidate[kPoolBuffer];
  bool fresh = false;
  TqErr err = 0;
  for (int attempt = 0; attempt < 5 && err == 0 && !fresh; ++attempt) {
    for (int i = 0; i < kPoolBuffer; ++i) candidate[i] = static_cast<uint8_t>(~p.pool[i]);
    stirPool(p);
    stirBuffer(p.sha1, candidate);
    if (inSamples(p.poolSamples, bigEndian32(p.pool))) continue;
    err = runGenerator(p, candidate);
    if (err == 0 && !inSamples(p.outputSamples, bigEndian32(candidate))) fresh = true;
  }
  if (!fresh) {
    // Five repeated samples, or the generator failed: poll afresh before the next output.
    OPENSSL_cleanse(candidate, sizeof candidate);
    p.quality = 0;
    return TQERR_CRYPT_RANDOM;
  }
  p.poolSamples[p.sampleIndex] = bigEndian32(p.pool);
  p.outputSamples[p.sampleIndex] = bigEndian32(candidate);
  p.sampleIndex = (p.sampleIndex + 1) % kSamples;
  for (int i = 0; i < n; ++i) out[i] = candidate[i] ^ candidate[i + kChunkSize];
  OPENSSL_cleanse(candidate, sizeof candidate);
  return 0;
}

TqErr poolSetUp(IEntropySources* sources) {
  if (selfTestSha1() != 0 || selfTestTripleDes() != 0) return TQERR_COMMON_INTERNAL_ERROR;
  std::lock_guard<std::mutex> guard(randomPoolMutex);
  if (thePool != nullptr) return 0;
  void* memory = platform::areaCalloc(1, sizeof(CryptRandomPool));
  if (memory == nullptr) return TQERR_COMMON_NO_MEMORY;
  CryptRandomPool* p = new (memory) CryptRandomPool();
  p->generator = EVP_CIPHER_CTX_new();
  p->sha1 = EVP_MD_CTX_new();
  if (p->generator == nullptr || p->sha1 == nullptr) {
    destroyPool(p);
    return TQERR_COMMON_NO_MEMORY;
  }
  p->sources = sources != nullptr ? sources : &linuxEntropySources();
  {
    std::lock_guard<std::mutex> stopGuard(entropyLock);
    stopFlag = false;
  }
  thePool = p;
  return 0;
}

void poolRelease() {
  std::lock_guard<std::mutex> guard(randomPoolMutex);
  if (thePool == nullptr) return;
  destroyPool(thePool);
  thePool = nullptr;
}

TqErr drawRandom(uint8_t* buffer, uint32_t length) {
  std::lock_guard<std::mutex> guard(randomPoolMutex);
  if (thePool == nullptr) return TQERR_CRYPT_NOT_INITED;
  TqErr err = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    err = draw(*thePool, buffer, length);
    if (err == 0 && (length < 8 || outputCheck(buffer, length))) return 0;
  }
  // Output that failed the bit-pair test on every attempt is not handed out either.
  std::memset(buffer, 0, length);
  return err != 0 ? err : TQERR_CRYPT_RANDOM;
}

}  // namespace NS_TqCrypt

extern "C" TQCRYPT_API TqErr TqCryptGetRandomBuf(void* buffer, uint32_t length) {
  if (TqErr err = NS_TqCrypt::passGate()) return err;
  if (buffer == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  return NS_TqCrypt::drawRandom(static_cast<uint8_t*>(buffer), length);
}
