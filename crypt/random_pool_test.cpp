#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TqCrypt.h"
#include "crypt/testing/crypt.h"
#include "crypt/random_pool.h"

namespace {

using namespace crypt_test;

using RandomPool = CryptStarted;
using namespace NS_TqCrypt;

TEST(CryptRandom, BitPairTest) {
  const Bytes mixed(16, 0x1B);  // each byte holds the pairs 3, 2, 1, 0 once
  EXPECT_TRUE(bitPairTest(mixed.data(), 16));
  EXPECT_FALSE(bitPairTest(Bytes(16, 0x00).data(), 16));
  EXPECT_FALSE(bitPairTest(Bytes(16, 0xFF).data(), 16));
  // Too few of one pair value: 0x55 holds only the pair 1.
  EXPECT_FALSE(bitPairTest(Bytes(16, 0x55).data(), 16));
  // Below 16 bytes each count gets one of slack. 0x24 holds the pairs 0, 1, 2, 0, so these
  // 8 bytes count the pair 3 three times, one short of half of 8; twice them, at 16 bytes,
  // count it six times, with no slack.
  const Bytes slack = fromHex("1b1b1b2424242424" "1b1b1b2424242424");
  EXPECT_TRUE(bitPairTest(slack.data(), 8));
  EXPECT_FALSE(bitPairTest(slack.data(), 16));
}

// Expected bytes from python3's hashlib, walking the stir as drawn: 13 blocks at 0, 20, ..,
// 240, each SHA-1 over the 20 bytes before it and the 64 from it (wrapping at 256):
//   p = bytearray(list(range(256)) + [0]*4)
//   for s in range(0, 256, 20):
//       i = bytes(p[(s-20+k) % 256] for k in range(20)) + bytes(p[(s+k) % 256] for k in range(64))
//       p[s:s+20] = hashlib.sha1(i).digest()
TEST(CryptRandom, StirMatchesAnIndependentWalk) {
  ASSERT_EQ(TqCryptStartup(), 0u);
  uint8_t buffer[kPoolBuffer];
  for (int i = 0; i < kPoolSize; ++i) buffer[i] = static_cast<uint8_t>(i);
  std::memset(buffer + kPoolSize, 0, 4);
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  stirBuffer(sha1, buffer);
  EVP_MD_CTX_free(sha1);
  EXPECT_EQ(
      toHex(buffer, kPoolBuffer),
      "8df3935a1f44b6a72eb8af0dcf2e4f4fbe8e7e1d5602238827f563fd2944ea2c3c6dda156a02c5240389ae8d"
      "542ea3ffcf83da3b7778ed65b9eba96ca3ef125f48ed3d9c7eec6bd223a12ef342e5bf4967e89dc41b635a47"
      "a6f37a97ab46e97f0777e7027fb29687f752fd695cfce3effd61767d85694cc2e786f50fbb3fb1454f75356e"
      "714f3708f0e0cded629cbe14c39e6c0dd384074ae5b2beb518e693352219c4672c225fc858f2621321a91f2b"
      "2ce3b250476646467b7903cb0563abb61fc1ac153b6ee80deb824ca614257c7fb5b67470b8c93f75fa510862"
      "fb8691f07194af0559c9f0d59714b69b49af3a86a434e860534e3c962a8cc82e17825eaf2f5f269b");
  EXPECT_EQ(TqCryptCleanup(), 0u);
}

// Expected bytes from python3 with each E computed by the openssl command-line tool
// (openssl enc -des-ede -K 0123456789abcdef23456789abcdef01 -nopad, two-key EDE), walking the
// generator as drawn: per step T[:k] = buf[off:off+k]; T = E(T); V = E(V ^ T);
// buf[off:off+k] = V[:k]; V = E(V ^ T); over buf[i] = 7 * i mod 256, V = 0011223344556677.
TEST(CryptRandom, GeneratorMatchesAnIndependentWalk) {
  ASSERT_EQ(TqCryptStartup(), 0u);
  {
    std::lock_guard<std::mutex> lock(poolMutex());
    CryptRandomPool& p = *currentPool();
    const Bytes keys = fromHex("0123456789abcdef23456789abcdef010011223344556677");
    std::memcpy(p.pool, keys.data(), keys.size());
    ASSERT_EQ(keyGenerator(p), 0u);
    EXPECT_EQ(p.steps, 0);
    uint8_t buffer[kPoolBuffer];
    for (int i = 0; i < kPoolBuffer; ++i) buffer[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(runGenerator(p, buffer), 0u);
    EXPECT_EQ(p.steps, 33);
    EXPECT_EQ(
        toHex(buffer, kPoolBuffer),
        "c3d422782811025bbfb8ad247d57af709056a71b2e8be7c89c6fc80a3f58c48dea59baaac00707c79cab1e"
        "a238b2a4782a3da0f5f48774d752af8bdb2b7b2934055b4901b9998ef9ae5a174aa3f9eda1397cdcab5c01"
        "76e4054cb2251bfc057b84e4f56b47527fd043da7359031ce73dd8ecbbd0c9258e1db5726d99213055ee0b"
        "39c41307980b021d3e369f338134786d39fc469106c2d391ff514f0668e86bc58f3e8f7143232a14831984"
        "d78cbdf65380c128a3e904d88426e99ebee4c07ff4a6ee6bd3c17cb3961075eab1e508f5299262c35eee40"
        "1360511745f4354df8b40ba6bfab4208df225777d1c1899a46ffba0024bf162097d13778c6c2a5f3ddb42f"
        "5dcc");
    EXPECT_EQ(toHex(p.value, 8), "680e4e43af5f4170");

    // A weak key drawn from the pool is refused.
    std::memset(p.pool, 0x01, 16);
    EXPECT_EQ(keyGenerator(p), TQERR_CRYPT_RANDOM);
    EXPECT_FALSE(p.keyed);
  }
  EXPECT_EQ(TqCryptCleanup(), 0u);
}

TEST_F(RandomPool, RandomBuffers) {
  Bytes a(300);
  Bytes b(300);
  ASSERT_EQ(TqCryptGetRandomBuf(a.data(), 8), 0u);  // keys the generator
  int32_t before = 0;
  {
    std::lock_guard<std::mutex> lock(poolMutex());
    before = currentPool()->steps;
    EXPECT_GE(currentPool()->quality, 100);
  }
  ASSERT_EQ(TqCryptGetRandomBuf(a.data(), 300), 0u);
  {
    // 128, 128 and 44 bytes: three chunks of one 33-step generator run each.
    std::lock_guard<std::mutex> lock(poolMutex());
    EXPECT_EQ(currentPool()->steps - before, 3 * 33);
  }
  ASSERT_EQ(TqCryptGetRandomBuf(b.data(), 300), 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(bitPairTest(a.data(), 300));
  EXPECT_NE(toHex(a.data() + 256, 44), std::string(88, '0'));
  EXPECT_EQ(TqCryptGetRandomBuf(nullptr, 8), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqCryptGetRandomBuf(a.data(), 0), 0u);
}

int outputChecks = 0;
bool countingCheck(const uint8_t* bytes, uint32_t size) {
  ++outputChecks;
  return bitPairTest(bytes, size);
}
bool failingCheck(const uint8_t*, uint32_t) { return false; }

TEST_F(RandomPool, OnlyResultsOfEightBytesOrMoreAreChecked) {
  uint8_t buffer[8];
  {
    std::lock_guard<std::mutex> lock(poolMutex());
    setOutputCheckForTesting(countingCheck);
  }
  outputChecks = 0;
  EXPECT_EQ(TqCryptGetRandomBuf(buffer, 7), 0u);
  EXPECT_EQ(outputChecks, 0);
  EXPECT_EQ(TqCryptGetRandomBuf(buffer, 8), 0u);
  EXPECT_GE(outputChecks, 1);

  // Output that keeps failing the check is not handed out as a success.
  {
    std::lock_guard<std::mutex> lock(poolMutex());
    setOutputCheckForTesting(failingCheck);
  }
  std::memset(buffer, 0x77, sizeof buffer);
  EXPECT_EQ(TqCryptGetRandomBuf(buffer, 8), TQERR_CRYPT_RANDOM);
  EXPECT_EQ(toHex(buffer, 8), "0000000000000000");
  std::lock_guard<std::mutex> lock(poolMutex());
  setOutputCheckForTesting(nullptr);
}

TEST_F(RandomPool, RepeatedSamplesFailTheChunk) {
  ASSERT_EQ(TqCryptGetRandomBuf(Bytes(16).data(), 16), 0u);
  std::lock_guard<std::mutex> lock(poolMutex());
  CryptRandomPool& p = *currentPool();
  // Each of the five candidates stirs the pool once more; put the first four bytes every
  // stirred pool will have into the pool samples.
  uint8_t copy[kPoolBuffer];
  std::memcpy(copy, p.pool, sizeof copy);
  for (int i = 0; i < 5; ++i) {
    stirBuffer(p.sha1, copy);
    p.poolSamples[i] = (uint32_t{copy[0]} << 24) | (uint32_t{copy[1]} << 16) |
                       (uint32_t{copy[2]} << 8) | copy[3];
  }
  uint8_t out[16];
  EXPECT_EQ(chunkStep(p, out, 16), TQERR_CRYPT_RANDOM);
  EXPECT_EQ(p.quality, 0);
}

// Sources that yield nothing: no poll earns a credit.
class NoEntropy final : public IEntropySources {
 public:
  bool systemGenerator(uint8_t*, size_t) override { return false; }
  int pollNetwork(IEntropySink&, const std::function<bool()>&) override { return 0; }
  int pollDisks(IEntropySink&, const std::function<bool()>&) override { return 0; }
  int pollSystemInformation(IEntropySink&, const std::function<bool()>&) override { return 0; }
  int pollResourceUsage(IEntropySink&, const std::function<bool()>&) override { return 0; }
  void fastPoll(int, IEntropySink&) override {}
};

// The system generator answers once (credit 90, short of the 100 that output needs), and
// the slow poll finds too little to earn its credit.
class OnceSystemGenerator final : public IEntropySources {
 public:
  bool systemGenerator(uint8_t* out, size_t size) override {
    if (answered_) return false;
    answered_ = true;
    std::memset(out, 0x3C, size);
    return true;
  }
  int pollNetwork(IEntropySink&, const std::function<bool()>&) override { return 0; }
  int pollDisks(IEntropySink&, const std::function<bool()>&) override { return 0; }
  int pollSystemInformation(IEntropySink& sink, const std::function<bool()>&) override {
    sink.add("x", 1);
    return 1;  // far from the 16 answers the credit needs
  }
  int pollResourceUsage(IEntropySink&, const std::function<bool()>&) override { return 0; }
  void fastPoll(int, IEntropySink&) override {}

 private:
  bool answered_ = false;
};

TEST_F(RandomPool, WithoutEnoughEntropyNothingIsDrawn) {
  NoEntropy none;
  OnceSystemGenerator weak;
  for (IEntropySources* sources : {static_cast<IEntropySources*>(&none),
                                   static_cast<IEntropySources*>(&weak)}) {
    poolRelease();
    ASSERT_EQ(poolSetUp(sources), 0u);
    uint8_t buffer[20];
    std::memset(buffer, 0x77, sizeof buffer);
    EXPECT_EQ(TqCryptGetRandomBuf(buffer, sizeof buffer), TQERR_CRYPT_RANDOM);
    EXPECT_EQ(toHex(buffer, sizeof buffer), std::string(40, '0'));
    // Random IVs and keys fail with it.
    TqCryptContext ctx = reinterpret_cast<TqCryptContext>(uintptr_t{1});
    EXPECT_EQ(TqCryptContextCreate(&ctx, TQCRYPT_ALG_BLOWFISH, 128, 0, TQCRYPT_FLAG_RANDOM_KEY),
              TQERR_CRYPT_RANDOM);
    EXPECT_EQ(ctx, nullptr);
  }
  poolRelease();
  ASSERT_EQ(poolSetUp(), 0u);
}

}  // namespace
