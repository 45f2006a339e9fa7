// Helpers shared by the crypto library's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TqCrypt.h"
#include "testing/bytes.h"

namespace crypt_test {

using tqtest::Bytes;
using tqtest::toHex;

inline Bytes fromHex(const std::string& hex) { return tqtest::hex(hex.c_str()); }

inline Bytes fromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The library started for the test's duration.
class CryptStarted : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqCryptStartup(), 0u); }
  void TearDown() override { EXPECT_EQ(TqCryptCleanup(), 0u); }
};

// A context the test frees at its end.
struct Context {
  TqCryptContext ctx = nullptr;
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (ctx != nullptr) TqCryptContextFree(ctx);
  }
};

// A cipher context with key and IV (none for an empty IV).
inline TqErr makeCipher(Context& c, int32_t algorithm, int32_t mode, const Bytes& key,
                        const Bytes& iv) {
  if (TqErr err = TqCryptContextCreate(&c.ctx, algorithm, 0, mode, 0)) return err;
  if (!iv.empty()) {
    if (TqErr err = TqCryptContextSetAttr(c.ctx, TQCRYPT_ATTR_IV, iv.data(),
                                          static_cast<int32_t>(iv.size())))
      return err;
  }
  return TqCryptContextSetAttr(c.ctx, TQCRYPT_ATTR_KEY, key.data(),
                               static_cast<int32_t>(key.size() * 8));
}

inline TqErr encrypt(TqCryptContext ctx, uint8_t* data, size_t size) {
  const int32_t length = static_cast<int32_t>(size);
  return TqCryptEncrypt(ctx, data, &length);
}

inline TqErr decrypt(TqCryptContext ctx, uint8_t* data, size_t size) {
  const int32_t length = static_cast<int32_t>(size);
  return TqCryptDecrypt(ctx, data, &length);
}

// The context's blob.
inline Bytes exportBlob(TqCryptContext ctx) {
  uint32_t size = 0;
  EXPECT_EQ(TqCryptContextExport(ctx, 0, TQCRYPT_BLOB_VERSION, nullptr, &size),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  Bytes blob(size);
  EXPECT_EQ(TqCryptContextExport(ctx, 0, TQCRYPT_BLOB_VERSION, blob.data(), &size), 0u);
  blob.resize(size);
  return blob;
}

// The position in the block, as the blob's last field carries it.
inline int32_t streamPosition(TqCryptContext ctx) {
  const Bytes blob = exportBlob(ctx);
  if (blob.size() < 4) return -1;
  const size_t p = blob.size() - 4;
  return static_cast<int32_t>(blob[p] | (blob[p + 1] << 8) | (blob[p + 2] << 16) |
                              (uint32_t{blob[p + 3]} << 24));
}

}  // namespace crypt_test
