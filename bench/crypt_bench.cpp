// Throughput of the crypto library against the same cipher or digest driven through OpenSSL's
// EVP interface directly, in the same run: Blowfish-CFB, triple-DES-CBC and SHA-1 over 1 KB
// and 64 KB buffers. Target: the library keeps at least 90% of raw OpenSSL's throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TqCrypt.h"
#include "bench_report.h"

namespace {

// Both sides read their key from the start of kKey: 16 bytes for Blowfish and all 24 for
// triple-DES. The IV comes from kIv.
const uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                          0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
const uint8_t kIv[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// Raw OpenSSL gets the same kind of library context the crypto library uses.
OSSL_LIB_CTX* rawLibrary() {
  // Built once, on the first call. The legacy provider supplies Blowfish and the default provider
  // supplies triple-DES and SHA-1.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    OSSL_PROVIDER_load(c, "default");
    return c;
  }();
  return ctx;
}

// Brackets each benchmark run with the library's startup and cleanup.
struct Started {
  Started() { TqCryptStartup(); }
  ~Started() { TqCryptCleanup(); }
};

void cryptCipher(benchmark::State& state, int32_t algorithm, int32_t mode, int keyBytes) {
  Started started;
  TqCryptContext ctx = nullptr;
  // The library takes the key length in bits, so Blowfish gets 16 * 8 = 128.
  if (TqCryptContextCreate(&ctx, algorithm, 0, mode, 0) != 0 ||
      TqCryptContextSetAttr(ctx, TQCRYPT_ATTR_IV, kIv, 8) != 0 ||
      TqCryptContextSetAttr(ctx, TQCRYPT_ATTR_KEY, kKey, keyBytes * 8) != 0) {
    state.SkipWithError("context");
    return;
  }
  // range(0) is 1024 or 65536, both multiples of the 8-byte block that CBC and CFB here work in.
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  const int32_t length = static_cast<int32_t>(buffer.size());
  for (auto _ : state) {
    // Encrypts in place, so every pass works on the ciphertext of the pass before it, at the same
    // length.
    TqCryptEncrypt(ctx, buffer.data(), &length);
    benchmark::DoNotOptimize(buffer.data());
  }
  // Bytes processed is iterations times length, which the framework reports as bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  TqCryptContextFree(ctx);
}

void rawCipher(benchmark::State& state, const char* name, int keyBytes) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(rawLibrary(), name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding is turned off so that each update of whole blocks writes out every byte. The key
  // length is set between the two inits so that the key in the second init is read at keyBytes.
  if (cipher == nullptr || ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx, keyBytes) != 1 ||
      EVP_EncryptInit_ex2(ctx, nullptr, kKey, kIv, nullptr) != 1) {
    state.SkipWithError("EVP");
    return;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  const int length = static_cast<int>(buffer.size());
  for (auto _ : state) {
    int outl = 0;
    // Encrypts in place, like the library side. The context carries the chaining state from one
    // pass to the next.
    EVP_EncryptUpdate(ctx, buffer.data(), &outl, buffer.data(), length);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_TqCrypt_BlowfishCfb(benchmark::State& s) { cryptCipher(s, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, 16); }
void BM_Evp_BlowfishCfb(benchmark::State& s) { rawCipher(s, "BF-CFB", 16); }
void BM_TqCrypt_TripleDesCbc(benchmark::State& s) { cryptCipher(s, TQCRYPT_ALG_3DES, TQCRYPT_MODE_CBC, 24); }
void BM_Evp_TripleDesCbc(benchmark::State& s) { rawCipher(s, "DES-EDE3-CBC", 24); }

void BM_TqCrypt_Sha1(benchmark::State& state) {
  Started started;
  TqCryptContext ctx = nullptr;
  if (TqCryptContextCreate(&ctx, TQCRYPT_ALG_SHA, 0, 0, 0) != 0) {
    state.SkipWithError("context");
    return;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  // Room for SHA-1's 20-byte digest.
  uint8_t digest[20];
  for (auto _ : state) {
    // size is passed by pointer, so it is reset to the buffer size on every pass.
    uint32_t size = sizeof digest;
    TqCryptHash(ctx, digest, &size, buffer.data(), static_cast<int32_t>(buffer.size()),
                TQCRYPT_HASH_ONESHOT);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  TqCryptContextFree(ctx);
}

void BM_Evp_Sha1(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(rawLibrary(), "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t digest[20];
  for (auto _ : state) {
    // Init, Update and Final on every pass make one complete digest, the same unit of work as the
    // one-shot call on the library side.
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// Each benchmark is registered at two sizes, giving keys such as "BM_TqCrypt_Sha1/65536" that the
// summary looks up.
BENCHMARK(BM_TqCrypt_BlowfishCfb)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Evp_BlowfishCfb)->Arg(1024)->Arg(65536);
BENCHMARK(BM_TqCrypt_TripleDesCbc)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Evp_TripleDesCbc)->Arg(1024)->Arg(65536);
BENCHMARK(BM_TqCrypt_Sha1)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Evp_Sha1)->Arg(1024)->Arg(65536);

class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nTqCrypt throughput / raw EVP throughput (target: at least 0.90; medians, "
                "spread of each side)\n");
    for (const char* what : {"BlowfishCfb", "TripleDesCbc", "Sha1"}) {
      for (const char* size : {"1024", "65536"}) {
        const tqbench::Figure ours = time(std::string("BM_TqCrypt_") + what + "/" + size);
        const tqbench::Figure raw = time(std::string("BM_Evp_") + what + "/" + size);
        if (!ours.valid() || !raw.valid()) continue;
        // raw.median / ours.median is the library's throughput over EVP's. For example, 10 µs raw
        // against 11 µs for the library gives 0.91, which meets the target.
        std::printf("  %-13s %6s bytes  %.2f  (%s, %s)\n", what, size, raw.median / ours.median,
                    spread(ours).c_str(), spread(raw).c_str());
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
