/*
 * Holds the ciphers and digests the crypto library uses, fetched from a private OpenSSL library
 * context. loadOpenSslAlgorithms fills one shared record under a lock and keeps whatever it has
 * already fetched, so a retry after a failure resumes where it stopped. It publishes the result
 * through an atomic flag. The lookups read that record only once the flag is set, and map
 * algorithm ids and modes onto it.
 */
#include "crypt/openssl_lib.h"

#include <openssl/provider.h>

#include <atomic>
#include <mutex>

namespace NS_TqCrypt {
namespace {

// The arrays are indexed by mode − 1, so mode 1 (ECB) is index 0 and mode 4 (OFB) is index 3.
constexpr int kModes = 4;

struct OpenSslAlgorithms {
  OSSL_LIB_CTX* libctx = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* deflt = nullptr;
  EVP_CIPHER* des[kModes] = {};
  EVP_CIPHER* des3[kModes] = {};
  EVP_CIPHER* blowfish[kModes] = {};
  EVP_MD* md5 = nullptr;
  EVP_MD* sha1 = nullptr;
};

std::mutex loadLock;
OpenSslAlgorithms algorithms;  // written under loadLock until loaded is set, then constant
std::atomic<bool> loaded{false};

// Keeps entries that were already fetched and stops at the first name that fails, so a later call
// fetches only what is still missing.
bool fetchCiphers(EVP_CIPHER* (&out)[kModes], const char* const (&names)[kModes]) {
  for (int i = 0; i < kModes; ++i) {
    if (out[i] == nullptr) out[i] = EVP_CIPHER_fetch(algorithms.libctx, names[i], nullptr);
    if (out[i] == nullptr) return false;
  }
  return true;
}

}  // namespace

bool loadOpenSslAlgorithms() {
  std::lock_guard<std::mutex> guard(loadLock);
  // A relaxed read is enough here because writers hold loadLock.
  if (loaded.load(std::memory_order_relaxed)) return true;
  OpenSslAlgorithms& a = algorithms;
  if (a.libctx == nullptr) a.libctx = OSSL_LIB_CTX_new();
  if (a.libctx == nullptr) return false;
  if (a.legacy == nullptr) a.legacy = OSSL_PROVIDER_load(a.libctx, "legacy");
  if (a.deflt == nullptr) a.deflt = OSSL_PROVIDER_load(a.libctx, "default");
  // A missing provider stops the load. Any provider that did load stays loaded for the next
  // attempt.
  if (a.legacy == nullptr || a.deflt == nullptr) return false;
  static const char* const desNames[kModes] = {"DES-ECB", "DES-CBC", "DES-CFB", "DES-OFB"};
  static const char* const des3Names[kModes] = {"DES-EDE3-ECB", "DES-EDE3-CBC", "DES-EDE3-CFB",
                                                "DES-EDE3-OFB"};
  static const char* const bfNames[kModes] = {"BF-ECB", "BF-CBC", "BF-CFB", "BF-OFB"};
  if (!fetchCiphers(a.des, desNames) || !fetchCiphers(a.des3, des3Names) ||
      !fetchCiphers(a.blowfish, bfNames))
    return false;
  if (a.md5 == nullptr) a.md5 = EVP_MD_fetch(a.libctx, "MD5", nullptr);
  if (a.sha1 == nullptr) a.sha1 = EVP_MD_fetch(a.libctx, "SHA1", nullptr);
  if (a.md5 == nullptr || a.sha1 == nullptr) return false;
  // This release store pairs with the acquire in isLoaded, so a reader that sees true also sees
  // every fetched pointer.
  loaded.store(true, std::memory_order_release);
  return true;
}

namespace {
bool isLoaded() { return loaded.load(std::memory_order_acquire); }
}  // namespace

const EVP_CIPHER* opensslCipher(int32_t algorithm, int32_t mode) {
  // Checks the range before indexing; for example, mode 0 or 5 returns null instead of reading
  // outside the array.
  if (mode < 1 || mode > kModes || !isLoaded()) return nullptr;
  switch (algorithm) {
    case 1: return algorithms.des[mode - 1];
    // For example, opensslCipher(2, 3) returns des3[2], the "DES-EDE3-CFB" cipher.
    case 2: return algorithms.des3[mode - 1];
    case 8: return algorithms.blowfish[mode - 1];
    default: return nullptr;
  }
}

const EVP_MD* opensslDigest(int32_t algorithm) {
  if (!isLoaded()) return nullptr;
  switch (algorithm) {
    case 102: return algorithms.md5;
    case 103: return algorithms.sha1;
    default: return nullptr;
  }
}

}  // namespace NS_TqCrypt
