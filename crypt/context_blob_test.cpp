/*
 * Exercises context blob export and import: the exact bytes an exported Blowfish CFB context
 * produces, an imported blob resuming the stream where the exporter stopped, round trips for each
 * cipher and mode, hand-built blobs the exporter would not write, and refusal of malformed,
 * oversized or truncated blobs. makeBlob builds blobs field by field, so each case can alter a
 * single field. The expected ciphertext kBfCfb ties the results to an independent OpenSSL run.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TqCrypt.h"
#include "crypt/crypt_context.h"
#include "crypt/testing/crypt.h"

namespace {

using namespace crypt_test;

using ContextBlob = CryptStarted;

const Bytes kBfKey = fromHex("0123456789abcdeff0e1d2c3b4a59687");
const Bytes kBfIv = fromHex("fedcba9876543210");
// printf 'Now is the time for all ' |
//   openssl enc -bf-cfb -K 0123456789abcdeff0e1d2c3b4a59687 -iv fedcba9876543210 -nopad
//   -provider legacy -provider default | xxd -p
const char kBfCfb[] = "9e6b56b6d860289ef3901ab601f3e81a4ac69d444d7f40d7";

// Appends v as four little-endian bytes, the byte order of every word in the blob.
void putLe32(Bytes& b, uint32_t v) { tqtest::put32(&b, v); }

// A length word followed by the bytes: the layout of the key, IV and feedback fields.
void putBlock(Bytes& b, const Bytes& bytes) {
  putLe32(b, static_cast<uint32_t>(bytes.size()));
  b.insert(b.end(), bytes.begin(), bytes.end());
}

// A blob laid out field by field as the format gives it.
Bytes makeBlob(uint32_t flags, uint32_t version, int32_t algorithm, int32_t mode, const Bytes& key,
               const Bytes& iv, const Bytes& feedback, int32_t position) {
  Bytes b;
  putLe32(b, flags);
  putLe32(b, version);
  // Context class 1, cipher; import reads this word but does not check it.
  putLe32(b, 1);
  putLe32(b, static_cast<uint32_t>(algorithm));
  putLe32(b, static_cast<uint32_t>(mode));
  putBlock(b, key);
  putBlock(b, iv);
  // The feedback field is written apart from the IV so that cases can give the two different
  // lengths.
  putBlock(b, feedback);
  putLe32(b, static_cast<uint32_t>(position));
  return b;
}

TqErr import(Context& c, const Bytes& blob) {
  return TqCryptContextImport(&c.ctx, blob.data(), static_cast<uint32_t>(blob.size()));
}

TEST_F(ContextBlob, ExportWritesTheBlobLayout) {
  Context c;
  ASSERT_EQ(makeCipher(c, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, kBfKey, kBfIv), 0u);
  uint32_t size = 0;
  // A null buffer asks for the size only: six words up to the key length (24), the 16-byte key,
  // the IV and the feedback block with their length words (24) and the position (4) make 68.
  EXPECT_EQ(TqCryptContextExport(c.ctx, 0, TQCRYPT_BLOB_VERSION, nullptr, &size),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 68u);
  Bytes blob(68);
  // A buffer one byte short is treated like a null buffer: nothing is copied and the real size
  // comes back.
  uint32_t shortSize = 67;
  EXPECT_EQ(TqCryptContextExport(c.ctx, 0, TQCRYPT_BLOB_VERSION, blob.data(), &shortSize),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(shortSize, 68u);
  ASSERT_EQ(TqCryptContextExport(c.ctx, 0, TQCRYPT_BLOB_VERSION, blob.data(), &size), 0u);
  // The first six words: flags 0, version 256, class 1, algorithm 8, mode 3 and key length 16,
  // each little-endian.
  EXPECT_EQ(toHex(blob.data(), 24), "00000000" "00010000" "01000000" "08000000" "03000000"
                                    "10000000");
  // A context that has not run yet exports its IV as the feedback block, with position 0.
  EXPECT_EQ(blob, makeBlob(0, 256, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, kBfKey, kBfIv, kBfIv, 0));

  Context sha;
  ASSERT_EQ(TqCryptContextCreate(&sha.ctx, TQCRYPT_ALG_SHA, 0, 0, 0), 0u);
  // Only cipher contexts export. The hash context gets past the flag and version checks and is
  // refused afterwards.
  EXPECT_EQ(TqCryptContextExport(sha.ctx, 0, TQCRYPT_BLOB_VERSION, blob.data(), &size),
            TQERR_COMMON_NOT_IMPLEMENTED);
  EXPECT_EQ(TqCryptContextExport(c.ctx, 1, TQCRYPT_BLOB_VERSION, blob.data(), &size),
            TQERR_CRYPT_UNKNOWN_CTX_TYPE);
  EXPECT_EQ(TqCryptContextExport(c.ctx, 0, 257, blob.data(), &size),
            TQERR_CRYPT_UNSUPPORTED_CTX_VERSION);
  EXPECT_EQ(TqCryptContextExport(c.ctx, 0, TQCRYPT_BLOB_VERSION, blob.data(), nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(ContextBlob, ImportedContextContinuesTheStream) {
  Context source;
  ASSERT_EQ(makeCipher(source, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, kBfKey, kBfIv), 0u);
  Bytes data = fromText("Now is the time for all ");
  // Encrypting 13 bytes uses 5 bytes of the second 8-byte block, so the position word at offset 64
  // reads 5.
  ASSERT_EQ(encrypt(source.ctx, data.data(), 13), 0u);
  const Bytes blob = exportBlob(source.ctx);
  ASSERT_EQ(blob.size(), 68u);
  EXPECT_EQ(toHex(blob.data() + 64, 4), "05000000");  // the position in the block

  Context copy;
  ASSERT_EQ(import(copy, blob), 0u);
  // The other 11 bytes go through the imported context. The whole buffer must then match one
  // 24-byte encryption, so the feedback block and position carried over exactly.
  ASSERT_EQ(encrypt(copy.ctx, data.data() + 13, 11), 0u);
  EXPECT_EQ(toHex(data), kBfCfb);
  EXPECT_EQ(exportBlob(copy.ctx).size(), 68u);
}

TEST_F(ContextBlob, ImportRoundTripsEveryCipherAndMode) {
  for (int32_t algorithm : {TQCRYPT_ALG_DES, TQCRYPT_ALG_3DES, TQCRYPT_ALG_BLOWFISH}) {
    // Modes run from ECB to OFB in id order. ECB gets no random IV because setRandomIv refuses it.
    for (int32_t mode = TQCRYPT_MODE_ECB; mode <= TQCRYPT_MODE_OFB; ++mode) {
      Context a;
      ASSERT_EQ(TqCryptContextCreate(&a.ctx, algorithm, 0, mode,
                                     TQCRYPT_FLAG_RANDOM_KEY |
                                         (mode == TQCRYPT_MODE_ECB ? 0 : TQCRYPT_FLAG_RANDOM_IV)),
                0u);
      Bytes head(16, 0x5A);
      // In the chaining modes, sixteen bytes of traffic before the export move the chaining state
      // away from the IV, so the blob must carry the feedback block and not just the IV.
      ASSERT_EQ(encrypt(a.ctx, head.data(), head.size()), 0u);
      Context b;
      ASSERT_EQ(import(b, exportBlob(a.ctx)), 0u) << algorithm << "/" << mode;
      Bytes one(24, 0xA5);
      Bytes two = one;
      ASSERT_EQ(encrypt(a.ctx, one.data(), one.size()), 0u);
      ASSERT_EQ(encrypt(b.ctx, two.data(), two.size()), 0u);
      // The exported and the imported context must turn the same input into the same bytes.
      EXPECT_EQ(one, two) << algorithm << "/" << mode;
    }
  }
}

TEST_F(ContextBlob, ImportOfHandBuiltBlobs) {
  // Mode 0 gives CFB; a key with wrong parity is loaded with it corrected.
  Context cfb;
  ASSERT_EQ(import(cfb, makeBlob(0, 256, TQCRYPT_ALG_BLOWFISH, 0, kBfKey, kBfIv, kBfIv, 0)), 0u);
  EXPECT_EQ(cfb.ctx->cipher.mode, TQCRYPT_MODE_CFB);
  Bytes data = fromText("Now is the time for all ");
  ASSERT_EQ(encrypt(cfb.ctx, data.data(), data.size()), 0u);
  EXPECT_EQ(toHex(data), kBfCfb);

  // An ECB context has no IV; its blob's empty IV stands for one block read at the IV's place.
  Context ecb;
  // 0022456789abcdef lacks odd parity. The key routine loads it as 0123456789abcdef, the key the
  // parity test produces.
  ASSERT_EQ(import(ecb, makeBlob(0, 256, TQCRYPT_ALG_DES, TQCRYPT_MODE_ECB,
                                 fromHex("0022456789abcdef"), {}, {}, 0)),
            0u);
  data = fromText("Now is the time for all ");
  ASSERT_EQ(encrypt(ecb.ctx, data.data(), data.size()), 0u);
  EXPECT_EQ(toHex(data), "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53");
}

TEST_F(ContextBlob, ImportRefusesBadBlobs) {
  const Bytes good = makeBlob(0, 256, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, kBfKey, kBfIv, kBfIv, 0);
  // Each case alters one field of good. Id 500 fails createContext's 1..202 range check, while id
  // 9 passes it but has no table entry. The SHA id yields a hash context, which import refuses.
  struct Case {
    const char* name;
    Bytes blob;
    TqErr code;
  } cases[] = {
      {"version 257", makeBlob(0, 257, 8, 3, kBfKey, kBfIv, kBfIv, 0),
       TQERR_CRYPT_UNSUPPORTED_CTX_VERSION},
      {"flags 1", makeBlob(1, 256, 8, 3, kBfKey, kBfIv, kBfIv, 0), TQERR_CRYPT_UNKNOWN_CTX_TYPE},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), TQERR_MSG_BAD_PARSE_BLOCK},
      {"unknown algorithm", makeBlob(0, 256, 9, 3, kBfKey, kBfIv, kBfIv, 0), TQERR_CRYPT_NOTAVAIL},
      {"algorithm out of range", makeBlob(0, 256, 500, 3, kBfKey, kBfIv, kBfIv, 0),
       TQERR_COMMON_WRONG_ARGUMENTS},
      {"hash algorithm", makeBlob(0, 256, TQCRYPT_ALG_SHA, 3, kBfKey, kBfIv, kBfIv, 0),
       TQERR_CRYPT_NOTAVAIL},
      {"mode 7", makeBlob(0, 256, 8, 7, kBfKey, kBfIv, kBfIv, 0), TQERR_CRYPT_ERROR},
      {"weak DES key", makeBlob(0, 256, 1, 3, fromHex("0101010101010101"), kBfIv, kBfIv, 0),
       TQERR_COMMON_WRONG_ARGUMENTS},
      // What does not fit the context's fields is refused, never copied past them.
      {"key of 257 bytes", makeBlob(0, 256, 8, 3, Bytes(257, 7), kBfIv, kBfIv, 0),
       TQERR_CRYPT_INVALID_CTX},
      {"IV of 33 bytes", makeBlob(0, 256, 8, 3, kBfKey, Bytes(33, 7), Bytes(8, 7), 0),
       TQERR_CRYPT_INVALID_CTX},
      {"feedback of 33 bytes", makeBlob(0, 256, 8, 3, kBfKey, kBfIv, Bytes(33, 7), 0),
       TQERR_CRYPT_INVALID_CTX},
      {"position 8", makeBlob(0, 256, 8, 3, kBfKey, kBfIv, kBfIv, 8), TQERR_CRYPT_INVALID_CTX},
      {"position -1", makeBlob(0, 256, 8, 3, kBfKey, kBfIv, kBfIv, -1), TQERR_CRYPT_INVALID_CTX},
  };
  for (const Case& c : cases) {
    Context ctx;
    // A non-null handle shows that a failed import writes null into *out.
    ctx.ctx = reinterpret_cast<TqCryptContext>(uintptr_t{1});
    EXPECT_EQ(import(ctx, c.blob), c.code) << c.name;
    EXPECT_EQ(ctx.ctx, nullptr) << c.name;
  }

  // Every truncation fails cleanly.
  for (size_t n = 1; n < good.size(); ++n) {
    // Each prefix from 1 to 67 bytes must fail and leave no context behind.
    Context ctx;
    EXPECT_NE(import(ctx, Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n))), 0u) << n;
    EXPECT_EQ(ctx.ctx, nullptr);
  }
  // A length word that runs past the end.
  Bytes bad = good;
  // Bytes 20 and 21 are the low half of the key length word, raising it from 16 to 65535, far past
  // the 68-byte blob; the parser must refuse to read on.
  bad[20] = 0xFF;
  bad[21] = 0xFF;
  Context ctx;
  EXPECT_EQ(import(ctx, bad), TQERR_MSG_BAD_PARSE_BLOCK);

  // Zero length, a null blob and a null out are each refused before parsing starts.
  TqCryptContext out = nullptr;
  EXPECT_EQ(TqCryptContextImport(&out, good.data(), 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqCryptContextImport(&out, nullptr, 68), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqCryptContextImport(nullptr, good.data(), 68), TQERR_COMMON_WRONG_ARGUMENTS);
}

// Without the CryptStarted fixture the library is not started, so the gate turns the import away.
TEST(CryptBlob, ImportBeforeStartup) {
  const Bytes good = makeBlob(0, 256, TQCRYPT_ALG_BLOWFISH, 3, kBfKey, kBfIv, kBfIv, 0);
  TqCryptContext out = nullptr;
  EXPECT_EQ(TqCryptContextImport(&out, good.data(), static_cast<uint32_t>(good.size())),
            TQERR_CRYPT_NOT_INITED);
  // The version is looked at before the gate, the flags after it.
  const Bytes v257 = makeBlob(1, 257, TQCRYPT_ALG_BLOWFISH, 3, kBfKey, kBfIv, kBfIv, 0);
  // Flags 1 alone would give TQERR_CRYPT_UNKNOWN_CTX_TYPE; only the version error appears, and out
  // stays null.
  EXPECT_EQ(TqCryptContextImport(&out, v257.data(), static_cast<uint32_t>(v257.size())),
            TQERR_CRYPT_UNSUPPORTED_CTX_VERSION);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
