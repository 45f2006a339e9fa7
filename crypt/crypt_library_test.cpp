/*
 * Checks the library frame from outside: which exports answer the gate while the library is not
 * started, how start-up and clean-up are counted, how a failed start-up is undone, and that the
 * memory functions work without a start. The tests depend on running in this order within the
 * process, since each one expects the library stopped when it begins and leaves it stopped when it
 * ends.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "TqCrypt.h"
#include "crypt/crypt_library.h"

namespace {

TEST(CryptLibrary, ExportsBeforeStartupAnswerNotInited) {
  // A non-null handle that is never dereferenced, because every call below is refused before the
  // handle is used.
  TqCryptContext ctx = reinterpret_cast<TqCryptContext>(uintptr_t{1});
  uint8_t buffer[16] = {};
  int32_t value = 0;
  int32_t length = 8;
  uint32_t size = sizeof buffer;
  // Preset to a non-null value, so the next check shows that Create writes null even when the gate
  // refuses it.
  TqCryptContext out = ctx;
  EXPECT_EQ(TqCryptThreadStartup(), TQERR_CRYPT_NOT_INITED);
  EXPECT_EQ(TqCryptThreadCleanup(), TQERR_CRYPT_NOT_INITED);
  EXPECT_EQ(TqCryptContextCreate(&out, TQCRYPT_ALG_DES, 0, 0, 0), TQERR_CRYPT_NOT_INITED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(TqCryptGetRandomBuf(buffer, sizeof buffer), TQERR_CRYPT_NOT_INITED);
  // The gate comes before the handle is looked at.
  EXPECT_EQ(TqCryptContextGetAttr(ctx, TQCRYPT_ATTR_BLOCK_SIZE, &value), TQERR_CRYPT_NOT_INITED);
  EXPECT_EQ(TqCryptEncrypt(ctx, buffer, &length), TQERR_CRYPT_NOT_INITED);
  // Valid flags and version, so only the gate can refuse this call.
  EXPECT_EQ(TqCryptContextExport(ctx, 0, TQCRYPT_BLOB_VERSION, buffer, &size),
            TQERR_CRYPT_NOT_INITED);
  // Checks that need no state come first.
  EXPECT_EQ(TqCryptContextExport(ctx, 1, TQCRYPT_BLOB_VERSION, buffer, &size),
            TQERR_CRYPT_UNKNOWN_CTX_TYPE);
  EXPECT_EQ(TqCryptContextExport(ctx, 0, 257, buffer, &size),
            TQERR_CRYPT_UNSUPPORTED_CTX_VERSION);
  // The gate also comes before the null-buffer check, which would otherwise answer wrong
  // arguments.
  EXPECT_EQ(TqCryptGetRandomBuf(nullptr, 8), TQERR_CRYPT_NOT_INITED);
}

TEST(CryptLibrary, StartupIsCounted) {
  // With the count at 0, clean-up refuses and the count stays at 0 instead of going negative.
  EXPECT_EQ(TqCryptCleanup(), TQERR_COMMON_NOT_INITIALIZED);
  ASSERT_EQ(TqCryptStartup(), 0u);
  // A second start-up only raises the count to 2 and does no work.
  ASSERT_EQ(TqCryptStartup(), 0u);
  // The count drops from 2 to 1 and nothing is torn down.
  EXPECT_EQ(TqCryptCleanup(), 0u);
  EXPECT_EQ(TqCryptThreadStartup(), 0u);  // still started
  TqCryptContext ctx = nullptr;
  ASSERT_EQ(TqCryptContextCreate(&ctx, TQCRYPT_ALG_SHA, 0, 0, 0), 0u);
  EXPECT_EQ(TqCryptContextFree(ctx), 0u);
  EXPECT_EQ(TqCryptCleanup(), 0u);  // the last one tears down
  EXPECT_EQ(TqCryptThreadStartup(), TQERR_CRYPT_NOT_INITED);
  EXPECT_EQ(TqCryptCleanup(), TQERR_COMMON_NOT_INITIALIZED);
  // And it starts again.
  ASSERT_EQ(TqCryptStartup(), 0u);
  EXPECT_EQ(TqCryptThreadCleanup(), 0u);
  EXPECT_EQ(TqCryptCleanup(), 0u);
}

// Returns a failure code, so start-up stops at its self-test step.
TqErr failingSelfTests() { return TQERR_CRYPT_ERROR; }

TEST(CryptLibrary, FailedStartupUndoesItsCount) {
  NS_TqCrypt::setSelfTestsForTesting(failingSelfTests);
  EXPECT_EQ(TqCryptStartup(), TQERR_CRYPT_ERROR);
  // Restores the real self-tests before the next start-up.
  NS_TqCrypt::setSelfTestsForTesting(nullptr);
  EXPECT_EQ(TqCryptThreadStartup(), TQERR_CRYPT_NOT_INITED);
  // Nothing is left to clean up, and the next start-up does the work afresh.
  EXPECT_EQ(TqCryptCleanup(), TQERR_COMMON_NOT_INITIALIZED);
  ASSERT_EQ(TqCryptStartup(), 0u);
  EXPECT_EQ(TqCryptThreadStartup(), 0u);
  EXPECT_EQ(TqCryptCleanup(), 0u);
}

TEST(CryptLibrary, MemoryWorksWithoutStartup) {
  void* block = nullptr;
  ASSERT_EQ(TqCryptMemAlloc(&block, 64), 0u);
  ASSERT_NE(block, nullptr);
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  // The block must come back zero-filled.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(TqCryptMemFree(block), 0u);

  void* empty = nullptr;
  // A size of 0 still gives a non-null block that must be freed.
  ASSERT_EQ(TqCryptMemAlloc(&empty, 0), 0u);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(TqCryptMemFree(empty), 0u);

  EXPECT_EQ(TqCryptMemAlloc(nullptr, 8), TQERR_COMMON_WRONG_ARGUMENTS);
  // Freeing a null block answers 0.
  EXPECT_EQ(TqCryptMemFree(nullptr), 0u);
}

}  // namespace
