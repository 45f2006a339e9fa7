/*
 * Checks the crypt context exports against fixed answers and against the rules they keep. Each
 * cipher case encrypts the same 24-byte text in one call and in pieces, compares the result with a
 * hex ciphertext, and decrypts it back. Other tests create contexts through TqCryptContextCreate
 * or the makeCipher helper and read fields of TqCryptContextRec directly (cipher.mode, cipher.key,
 * cipher.ivLength, hash.digest), so they depend on the record layout in crypt_context.h. Further
 * tests cover hashing in steps and through the block routines, cloning mid-stream, reset, wiping,
 * and one context used from several threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "TqCrypt.h"
#include "crypt/crypt_context.h"
#include "crypt/testing/crypt.h"
#include "platform/area.h"

namespace {

using namespace crypt_test;

using CryptContexts = CryptStarted;

// 24 bytes is three 8-byte DES or Blowfish blocks, so ECB and CBC need no padding and the one-call
// stream modes end on a block boundary.
const std::string kNowIsTheTime = "Now is the time for all ";  // 24 bytes

// Expected ciphertexts from the openssl command-line tool, e.g. for DES in CFB:
//   printf 'Now is the time for all ' |
//     openssl enc -des-cfb -K 0123456789abcdef -iv 1234567890abcdef -nopad
//     -provider legacy -provider default | xxd -p
// (-des-ecb without -iv; -des-ede3[-cbc|-cfb|-ofb] for 3DES; -bf-ecb/-bf-cbc/-bf-cfb/-bf-ofb
// for Blowfish). The DES ones are also the published FIPS 81 examples.
struct KnownAnswer {
  // Also becomes the suffix of each instantiated test's name.
  const char* name;
  int32_t algorithm;
  int32_t mode;
  // Hex text; the triple DES entries hold the three 8-byte keys in a row, and the two-key entry
  // holds only two.
  const char* key;
  // Hex text; the ECB entries give no IV.
  const char* iv;
  // Compared directly with toHex output, so it is written in the same lowercase hex.
  const char* cipher;
};

// Each row is run by OneCallPiecesAndDecryption; the later tests reuse the des_cfb, des_ofb,
// bf_cfb and bf_ofb answers as their expected streams.
const KnownAnswer kKnownAnswers[] = {
    {"des_ecb", TQCRYPT_ALG_DES, TQCRYPT_MODE_ECB, "0123456789abcdef", "",
     "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    {"des_cbc", TQCRYPT_ALG_DES, TQCRYPT_MODE_CBC, "0123456789abcdef", "1234567890abcdef",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"des_cfb", TQCRYPT_ALG_DES, TQCRYPT_MODE_CFB, "0123456789abcdef", "1234567890abcdef",
     "f3096249c7f46e51a69e839b1a92f78403467133898ea622"},
    {"des_ofb", TQCRYPT_ALG_DES, TQCRYPT_MODE_OFB, "0123456789abcdef", "1234567890abcdef",
     "f3096249c7f46e5135f24a242eeb3d3f3d6d5be3255af8c3"},
    {"3des_ecb", TQCRYPT_ALG_3DES, TQCRYPT_MODE_ECB,
     "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "314f8327fa7a09a84362760cc13ba7daff55c5f80faaac45"},
    {"3des_cbc", TQCRYPT_ALG_3DES, TQCRYPT_MODE_CBC,
     "0123456789abcdef23456789abcdef01456789abcdef0123", "1234567890abcdef",
     "f3c0ff026c023089656fbb169def7edb30ba36075d6f0176"},
    {"3des_cfb", TQCRYPT_ALG_3DES, TQCRYPT_MODE_CFB,
     "0123456789abcdef23456789abcdef01456789abcdef0123", "1234567890abcdef",
     "ee7ec75c1a101301c4ab2f10462e5dd417400b445b5f2a72"},
    {"3des_ofb", TQCRYPT_ALG_3DES, TQCRYPT_MODE_OFB,
     "0123456789abcdef23456789abcdef01456789abcdef0123", "1234567890abcdef",
     "ee7ec75c1a1013019a8a610002668e0787e28af9ec26b889"},
    // openssl enc -des-ede -K 0123456789abcdef23456789abcdef01 -nopad: two-key EDE, key 3 = key 1.
    {"3des_two_key_ecb", TQCRYPT_ALG_3DES, TQCRYPT_MODE_ECB, "0123456789abcdef23456789abcdef01",
     "", "b7835779ee26acb75d2731a8d9b401623dd3fc69a08cc6d9"},
    {"bf_ecb", TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_ECB, "0123456789abcdeff0e1d2c3b4a59687", "",
     "8616468cc29cf6e1291e817cc740982d267da606ef44ecb0"},
    {"bf_cbc", TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CBC, "0123456789abcdeff0e1d2c3b4a59687",
     "fedcba9876543210", "31571cb8bc4ed3dbbbc75f94ddeecd48b0438a0d0123a1ac"},
    {"bf_cfb", TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, "0123456789abcdeff0e1d2c3b4a59687",
     "fedcba9876543210", "9e6b56b6d860289ef3901ab601f3e81a4ac69d444d7f40d7"},
    {"bf_ofb", TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_OFB, "0123456789abcdeff0e1d2c3b4a59687",
     "fedcba9876543210", "9e6b56b6d860289e44b914985b7b1d271ed7c2d904251222"},
};

class CipherKnownAnswer : public CryptStarted,
                          public ::testing::WithParamInterface<KnownAnswer> {};

// Three separate contexts are built from the same key and IV, so each run starts from the same
// chaining state and must produce the same bytes.
TEST_P(CipherKnownAnswer, OneCallPiecesAndDecryption) {
  const KnownAnswer& ka = GetParam();
  const Bytes plain = fromText(kNowIsTheTime);
  const Bytes expected = fromHex(ka.cipher);

  Context whole;
  ASSERT_EQ(makeCipher(whole, ka.algorithm, ka.mode, fromHex(ka.key), fromHex(ka.iv)), 0u);
  Bytes data = plain;
  ASSERT_EQ(encrypt(whole.ctx, data.data(), data.size()), 0u);
  EXPECT_EQ(toHex(data), ka.cipher);

  // The same bytes in pieces: whole blocks for ECB and CBC, odd sizes for the stream modes.
  const bool stream = ka.mode == TQCRYPT_MODE_CFB || ka.mode == TQCRYPT_MODE_OFB;
  // Both lists add up to 24. The stream pieces end at 1, 7, 12, 21, 21 and 24, mostly inside a
  // block, so the position in the block must carry across calls; the zero-length pieces must be
  // accepted and change nothing.
  const std::vector<size_t> pieces = stream ? std::vector<size_t>{1, 6, 5, 9, 0, 3}
                                            : std::vector<size_t>{8, 0, 16};
  Context split;
  ASSERT_EQ(makeCipher(split, ka.algorithm, ka.mode, fromHex(ka.key), fromHex(ka.iv)), 0u);
  data = plain;
  size_t offset = 0;
  for (size_t n : pieces) {
    ASSERT_EQ(encrypt(split.ctx, data.data() + offset, n), 0u);
    offset += n;
  }
  // Without this check, a piece list that fell short would compare bytes that were never
  // encrypted.
  ASSERT_EQ(offset, data.size());
  EXPECT_EQ(toHex(data), ka.cipher);

  Context back;
  ASSERT_EQ(makeCipher(back, ka.algorithm, ka.mode, fromHex(ka.key), fromHex(ka.iv)), 0u);
  // Decryption uses the same pieces, starting from the expected ciphertext rather than from the
  // output above.
  data = expected;
  offset = 0;
  for (size_t n : pieces) {
    ASSERT_EQ(decrypt(back.ctx, data.data() + offset, n), 0u);
    offset += n;
  }
  EXPECT_EQ(data, plain);
}

// gtest shows a parameter in messages (and in its test list) by this; the default is a dump of
// the object's bytes, pointers included.
void PrintTo(const KnownAnswer& ka, std::ostream* os) { *os << ka.name; }

// The name generator makes instances such as
// Crypt/CipherKnownAnswer.OneCallPiecesAndDecryption/des_cfb, which a test filter can select one
// by one.
INSTANTIATE_TEST_SUITE_P(Crypt, CipherKnownAnswer, ::testing::ValuesIn(kKnownAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CryptContexts, CfbPositionFollowsTheStream) {
  Context c;
  ASSERT_EQ(makeCipher(c, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB,
                       fromHex("0123456789abcdeff0e1d2c3b4a59687"), fromHex("fedcba9876543210")),
            0u);
  Bytes data = fromText(kNowIsTheTime);
  // 13 bytes is one whole block plus 5, so the position in the second block is 5.
  ASSERT_EQ(encrypt(c.ctx, data.data(), 13), 0u);
  EXPECT_EQ(streamPosition(c.ctx), 5);
  // 3 more bytes bring the total to 16, a block boundary, so the position returns to 0.
  ASSERT_EQ(encrypt(c.ctx, data.data() + 13, 3), 0u);
  EXPECT_EQ(streamPosition(c.ctx), 0);
  // A prefix of the stream is a prefix of the one-call ciphertext.
  EXPECT_EQ(toHex(data.data(), 16), std::string("9e6b56b6d860289ef3901ab601f3e81a"));
}

// 10 encrypted plus 14 decrypted bytes must equal the des_ofb one-call ciphertext, which holds
// only if both directions continue from the same feedback and position.
TEST_F(CryptContexts, EncryptionAndDecryptionShareTheChain) {
  // OFB decryption is the same walk as encryption, so a context may alternate the two.
  Context c;
  ASSERT_EQ(makeCipher(c, TQCRYPT_ALG_DES, TQCRYPT_MODE_OFB, fromHex("0123456789abcdef"),
                       fromHex("1234567890abcdef")),
            0u);
  Bytes data = fromText(kNowIsTheTime);
  ASSERT_EQ(encrypt(c.ctx, data.data(), 10), 0u);
  ASSERT_EQ(decrypt(c.ctx, data.data() + 10, 14), 0u);
  EXPECT_EQ(toHex(data), "f3096249c7f46e5135f24a242eeb3d3f3d6d5be3255af8c3");
}

// 12 bytes is one whole DES block plus 4. The block is processed and the 4 trailing bytes stay
// plaintext; the check from byte 8 also covers bytes 12 to 23, which were never passed.
TEST_F(CryptContexts, BlockModesLeaveAPartialBlockAlone) {
  for (int32_t mode : {TQCRYPT_MODE_ECB, TQCRYPT_MODE_CBC}) {
    Context c;
    ASSERT_EQ(makeCipher(c, TQCRYPT_ALG_DES, mode, fromHex("0123456789abcdef"),
                         fromHex("1234567890abcdef")),
              0u);
    Bytes data = fromText(kNowIsTheTime);
    ASSERT_EQ(encrypt(c.ctx, data.data(), 12), 0u);
    // The first blocks of the des_ecb and des_cbc known answers.
    const std::string first = mode == TQCRYPT_MODE_ECB ? "3fa40e8a984d4815" : "e5c7cdde872bf27c";
    EXPECT_EQ(toHex(data.data(), 8), first);
    EXPECT_EQ(std::string(data.begin() + 8, data.end()), kNowIsTheTime.substr(8)) << mode;
  }
}

TEST_F(CryptContexts, DesKeyParityIsCorrectedAndWeakKeysRefused) {
  // 0x00 and 0x22 have even parity; the key routine stores them as 0x01 and 0x23.
  Context c;
  // The key differs from 0123456789abcdef only in the two parity-corrected bytes.
  ASSERT_EQ(makeCipher(c, TQCRYPT_ALG_DES, TQCRYPT_MODE_ECB, fromHex("0022456789abcdef"), {}), 0u);
  const Bytes blob = exportBlob(c.ctx);
  ASSERT_GE(blob.size(), 32u);
  // The test expects the stored key at bytes 24 to 31 of the exported blob, already carrying the
  // corrected parity.
  EXPECT_EQ(toHex(blob.data() + 24, 8), "0123456789abcdef");
  Bytes data = fromText(kNowIsTheTime);
  ASSERT_EQ(encrypt(c.ctx, data.data(), 8), 0u);
  // Matches the des_ecb answer's first block, because DES does not use the parity bits, so the
  // corrected and the uncorrected key encrypt alike.
  EXPECT_EQ(toHex(data.data(), 8), "3fa40e8a984d4815");

  const char* weak[] = {"0101010101010101", "fefefefefefefefe", "1f1f1f1f0e0e0e0e",
                        "01fe01fe01fe01fe", "e0fee0fef1fef1fe", "0000000000000000"};
  // Each key must be refused at key loading with TQERR_COMMON_WRONG_ARGUMENTS, and the test
  // expects the same error for each one.
  for (const char* key : weak) {
    Context w;
    EXPECT_EQ(makeCipher(w, TQCRYPT_ALG_DES, TQCRYPT_MODE_CBC, fromHex(key), {}),
              TQERR_COMMON_WRONG_ARGUMENTS)
        << key;
  }
  // Any of the three keys of triple DES.
  Context t;
  // Only the middle 8-byte key is in the weak list, yet the whole 24-byte key is refused.
  EXPECT_EQ(makeCipher(t, TQCRYPT_ALG_3DES, TQCRYPT_MODE_CBC,
                       fromHex("0123456789abcdef0101010101010101456789abcdef0123"), {}),
            TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(CryptContexts, CreationArguments) {
  // Preset to a non-null value so the checks below prove that a failed create writes nullptr into
  // the handle.
  TqCryptContext ctx = reinterpret_cast<TqCryptContext>(uintptr_t{1});
  // These ids are refused as wrong arguments; the next group, also unknown to the caller, is
  // refused as not available, and the handle is nulled in both cases.
  for (int32_t id : {0, 203, -1}) {
    EXPECT_EQ(TqCryptContextCreate(&ctx, id, 0, 0, 0), TQERR_COMMON_WRONG_ARGUMENTS) << id;
    EXPECT_EQ(ctx, nullptr);
  }
  for (int32_t id : {3, 101, 200}) {
    EXPECT_EQ(TqCryptContextCreate(&ctx, id, 0, 0, 0), TQERR_CRYPT_NOTAVAIL) << id;
    EXPECT_EQ(ctx, nullptr);
  }
  EXPECT_EQ(TqCryptContextCreate(nullptr, TQCRYPT_ALG_DES, 0, 0, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  // Mode 5 lies outside 1 to 4 and yields TQERR_CRYPT_ERROR rather than a wrong-argument error.
  EXPECT_EQ(TqCryptContextCreate(&ctx, TQCRYPT_ALG_DES, 0, 5, 0), TQERR_CRYPT_ERROR);
  // ECB with a random IV is refused as not available.
  EXPECT_EQ(TqCryptContextCreate(&ctx, TQCRYPT_ALG_DES, 0, TQCRYPT_MODE_ECB,
                                 TQCRYPT_FLAG_RANDOM_IV),
            TQERR_CRYPT_NOTAVAIL);
  EXPECT_EQ(ctx, nullptr);
  // A random Blowfish key of 32 bits is refused as a wrong argument.
  EXPECT_EQ(TqCryptContextCreate(&ctx, TQCRYPT_ALG_BLOWFISH, 4 * 8, 0, TQCRYPT_FLAG_RANDOM_KEY),
            TQERR_COMMON_WRONG_ARGUMENTS);

  Context plain;
  ASSERT_EQ(TqCryptContextCreate(&plain.ctx, TQCRYPT_ALG_BLOWFISH, 0, 0, 0), 0u);
  // Mode 0 leaves the context in CFB.
  EXPECT_EQ(plain.ctx->cipher.mode, TQCRYPT_MODE_CFB);
}

TEST_F(CryptContexts, RandomKeysAndIvs) {
  // Key sizes: the bits asked for, or the largest key limited to 32 bytes.
  struct {
    int32_t algorithm;
    int32_t bits;
    int32_t bytes;
  } sizes[] = {{TQCRYPT_ALG_BLOWFISH, 128, 16}, {TQCRYPT_ALG_BLOWFISH, 0, 32},
               {TQCRYPT_ALG_BLOWFISH, 40 * 8, 32}, {TQCRYPT_ALG_3DES, 0, 24},
               {TQCRYPT_ALG_DES, 64, 8}};
  for (const auto& s : sizes) {
    Context c;
    ASSERT_EQ(TqCryptContextCreate(&c.ctx, s.algorithm, s.bits, TQCRYPT_MODE_CBC,
                                   TQCRYPT_FLAG_RANDOM_KEY | TQCRYPT_FLAG_RANDOM_IV),
              0u);
    EXPECT_EQ(c.ctx->cipher.keyLength, s.bytes) << s.algorithm << " " << s.bits;
    // Only one 8-byte block of the random IV is kept, whatever the key size.
    EXPECT_EQ(c.ctx->cipher.ivLength, 8);
  }
  Context a;
  Context b;
  // Two contexts made alike must still draw different keys and IVs; a chance match of 16 random
  // bytes is negligible.
  ASSERT_EQ(TqCryptContextCreate(&a.ctx, TQCRYPT_ALG_BLOWFISH, 128, 0, 3), 0u);
  ASSERT_EQ(TqCryptContextCreate(&b.ctx, TQCRYPT_ALG_BLOWFISH, 128, 0, 3), 0u);
  EXPECT_NE(toHex(a.ctx->cipher.key, 16), toHex(b.ctx->cipher.key, 16));
  EXPECT_NE(toHex(a.ctx->cipher.iv, 8), toHex(b.ctx->cipher.iv, 8));
}

TEST_F(CryptContexts, Attributes) {
  Context bf;
  Context sha;
  Context md5;
  ASSERT_EQ(TqCryptContextCreate(&bf.ctx, TQCRYPT_ALG_BLOWFISH, 0, 0, 0), 0u);
  ASSERT_EQ(TqCryptContextCreate(&sha.ctx, TQCRYPT_ALG_SHA, 0, 0, 0), 0u);
  ASSERT_EQ(TqCryptContextCreate(&md5.ctx, TQCRYPT_ALG_MD5, 0, 0, 0), 0u);
  int32_t value = 0;
  // For hash contexts the block size is the digest length: 20 for SHA-1, 16 for MD5.
  EXPECT_EQ(TqCryptContextGetAttr(bf.ctx, TQCRYPT_ATTR_BLOCK_SIZE, &value), 0u);
  EXPECT_EQ(value, 8);
  EXPECT_EQ(TqCryptContextGetAttr(sha.ctx, TQCRYPT_ATTR_BLOCK_SIZE, &value), 0u);
  EXPECT_EQ(value, 20);
  EXPECT_EQ(TqCryptContextGetAttr(md5.ctx, TQCRYPT_ATTR_BLOCK_SIZE, &value), 0u);
  EXPECT_EQ(value, 16);
  // The key cannot be read back through the attribute call.
  EXPECT_EQ(TqCryptContextGetAttr(bf.ctx, TQCRYPT_ATTR_KEY, &value), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqCryptContextGetAttr(bf.ctx, TQCRYPT_ATTR_BLOCK_SIZE, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // The failed call left the context's lock free for another thread.
  std::thread([&] {
    int32_t v = 0;
    EXPECT_EQ(TqCryptContextGetAttr(bf.ctx, TQCRYPT_ATTR_BLOCK_SIZE, &v), 0u);
  }).join();

  const uint8_t key[300] = {1, 2, 3, 4, 5};
  // The mode attribute is passed as an integer carried in the pointer argument.
  auto mode = [](intptr_t m) { return reinterpret_cast<const void*>(m); };
  // Mode 2 is in range but switching a Blowfish context to it is not implemented; mode 7 is out of
  // range.
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, TQCRYPT_ATTR_MODE, mode(2), 0),
            TQERR_COMMON_NOT_IMPLEMENTED);
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, TQCRYPT_ATTR_MODE, mode(7), 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, 3, key, 8), TQERR_CRYPT_NOTAVAIL);
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, 7, key, 8), TQERR_COMMON_WRONG_ARGUMENTS);
  // A null key is refused even when a length is given.
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, TQCRYPT_ATTR_KEY, nullptr, 64),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // IV lengths are in bytes and zero is refused.
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, TQCRYPT_ATTR_IV, key, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  // Hash contexts have no key or IV, so both are refused as not available.
  EXPECT_EQ(TqCryptContextSetAttr(sha.ctx, TQCRYPT_ATTR_KEY, key, 64), TQERR_CRYPT_NOTAVAIL);
  EXPECT_EQ(TqCryptContextSetAttr(sha.ctx, TQCRYPT_ATTR_IV, key, 8), TQERR_CRYPT_NOTAVAIL);
  // Keys and IVs that would not fit their fields are refused, not copied past them.
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, TQCRYPT_ATTR_KEY, key, 257 * 8),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // 33 bytes is one more than kIvFieldSize.
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, TQCRYPT_ATTR_IV, key, 33), TQERR_COMMON_WRONG_ARGUMENTS);
  // Each accepted key is used at once to encrypt, so both the full 256-byte key and a key shorter
  // than a byte must give a working schedule.
  for (int32_t bits : {256 * 8, 3}) {  // the whole field; one byte
    EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, TQCRYPT_ATTR_KEY, key, bits), 0u);
    Bytes data(8);
    EXPECT_EQ(encrypt(bf.ctx, data.data(), data.size()), 0u) << bits;
  }
  EXPECT_EQ(TqCryptContextSetAttr(bf.ctx, TQCRYPT_ATTR_IV, key, 32), 0u);
}

TEST_F(CryptContexts, CloneContinuesTheStream) {
  const Bytes key = fromHex("0123456789abcdeff0e1d2c3b4a59687");
  const Bytes iv = fromHex("fedcba9876543210");
  Context source;
  ASSERT_EQ(makeCipher(source, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, key, iv), 0u);
  Bytes data = fromText(kNowIsTheTime);
  // After 5 bytes the source is mid-block, so the clone must copy both the feedback and the
  // position.
  ASSERT_EQ(encrypt(source.ctx, data.data(), 5), 0u);
  Context clone;
  ASSERT_EQ(TqCryptContextClone(source.ctx, &clone.ctx), 0u);
  Bytes rest = Bytes(data.begin() + 5, data.end());
  ASSERT_EQ(encrypt(clone.ctx, rest.data(), rest.size()), 0u);
  // The source's first 5 bytes and the clone's 19 together must equal the bf_cfb one-call answer.
  EXPECT_EQ(toHex(data.data(), 5) + toHex(rest), "9e6b56b6d860289ef3901ab601f3e81a4ac69d444d7f40d7");
  // The source goes on independently.
  ASSERT_EQ(encrypt(source.ctx, data.data() + 5, 19), 0u);
  EXPECT_EQ(toHex(data), "9e6b56b6d860289ef3901ab601f3e81a4ac69d444d7f40d7");
  EXPECT_EQ(TqCryptContextClone(nullptr, &clone.ctx), TQERR_COMMON_WRONG_ARGUMENTS);
}

// Blowfish CFB over a longer stream (runs of eight blocks and more), decrypted and encrypted
// in one call and in pieces that start and end inside blocks, and a clone taken mid-block
// that finishes a decryption.
// Ciphertext from: openssl enc -bf-cfb -K 0123456789abcdeff0e1d2c3b4a59687
//                  -iv fedcba9876543210 -nopad (legacy provider), plain byte i = 7 i + 3.
TEST_F(CryptContexts, BlowfishCfbLongStreamsInAnyPieces) {
  // 203 bytes is 25 whole blocks plus 3, long enough for runs of eight or more blocks in one call.
  const char* kCipher =
      "d30e308eae3525defb8b38f3c19f097a6482dd402886b2e5556b3d0df63bba6836633398590efd0ccea47a"
      "38a8fcf9c25f62dc6dd85468db9dcc8484da1c2e984b856a72a99bc690e28e5066de6c07218c3d1f420f7a"
      "e73c7a3959ea1658a31aca1df2d255f0c3b81b9e04c73214e6a3e9d9bc68556651d8875fcc4b5d825a0117"
      "6cb3b19d1282b94d8903c61a90082ace90d26baf681c9a8030eaaa9282dbba1d5854d5145033d7d9e30318"
      "063a45cd5edf723b0115ad54c3df199a4b9a315bc394f0a39b9c0f992d2ce5";
  const Bytes key = fromHex("0123456789abcdeff0e1d2c3b4a59687");
  const Bytes iv = fromHex("fedcba9876543210");
  Bytes plain(203);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  // The splits reach offsets such as 3, 73, 74, 138 and 203, and 8, 72, 144, 203, mixing runs that
  // start and end inside blocks with runs on boundaries.
  const std::vector<std::vector<size_t>> splits = {
      {203}, {3, 70, 1, 64, 65}, {8, 64, 72, 59}, {1, 1, 1, 1, 1, 1, 1, 196}};
  for (const auto& pieces : splits) {
    Context c;
    ASSERT_EQ(makeCipher(c, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, key, iv), 0u);
    Bytes data = fromHex(kCipher);
    size_t offset = 0;
    for (size_t n : pieces) {
      ASSERT_EQ(decrypt(c.ctx, data.data() + offset, n), 0u);
      offset += n;
      // After each piece the stored position must be the total length so far modulo 8, for example
      // 73 gives 1.
      EXPECT_EQ(streamPosition(c.ctx), static_cast<int>(offset % 8));
    }
    EXPECT_EQ(data, plain) << pieces.size() << " pieces";
    // The decrypted bytes are encrypted again in the same pieces and must reproduce kCipher.
    Context e;
    ASSERT_EQ(makeCipher(e, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, key, iv), 0u);
    offset = 0;
    for (size_t n : pieces) {
      ASSERT_EQ(encrypt(e.ctx, data.data() + offset, n), 0u);
      offset += n;
    }
    EXPECT_EQ(toHex(data), kCipher) << pieces.size() << " pieces";
  }
  Context source;
  ASSERT_EQ(makeCipher(source, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB, key, iv), 0u);
  Bytes data = fromHex(kCipher);
  // 101 is 12 blocks plus 5, so the clone is taken mid-block and must finish the remaining 102
  // bytes.
  ASSERT_EQ(decrypt(source.ctx, data.data(), 101), 0u);
  Context clone;
  ASSERT_EQ(TqCryptContextClone(source.ctx, &clone.ctx), 0u);
  ASSERT_EQ(decrypt(clone.ctx, data.data() + 101, 102), 0u);
  EXPECT_EQ(data, plain);
}

TEST_F(CryptContexts, ResetRestartsFromTheStoredIv) {
  Context c;
  ASSERT_EQ(makeCipher(c, TQCRYPT_ALG_DES, TQCRYPT_MODE_CFB, fromHex("0123456789abcdef"),
                       fromHex("1234567890abcdef")),
            0u);
  Bytes data = fromText(kNowIsTheTime);
  ASSERT_EQ(encrypt(c.ctx, data.data(), 11), 0u);
  // 11 bytes moved the chaining state; reset with both arguments 0 must restore the stored IV, so
  // the full encryption matches the des_cfb answer.
  ASSERT_EQ(TqCryptContextReset(c.ctx, 0, 0), 0u);
  data = fromText(kNowIsTheTime);
  ASSERT_EQ(encrypt(c.ctx, data.data(), data.size()), 0u);
  EXPECT_EQ(toHex(data), "f3096249c7f46e51a69e839b1a92f78403467133898ea622");

  // A new IV and key change the stream.
  ASSERT_EQ(TqCryptContextReset(c.ctx, 1, 1), 0u);
  data = fromText(kNowIsTheTime);
  ASSERT_EQ(encrypt(c.ctx, data.data(), data.size()), 0u);
  EXPECT_NE(toHex(data), "f3096249c7f46e51a69e839b1a92f78403467133898ea622");

  Context sha;
  ASSERT_EQ(TqCryptContextCreate(&sha.ctx, TQCRYPT_ALG_SHA, 0, 0, 0), 0u);
  // On a hash context the reset with a nonzero first argument is not available, while the plain
  // reset succeeds.
  EXPECT_EQ(TqCryptContextReset(sha.ctx, 1, 0), TQERR_CRYPT_NOTAVAIL);
  EXPECT_EQ(TqCryptContextReset(sha.ctx, 0, 0), 0u);
  EXPECT_EQ(TqCryptContextReset(nullptr, 0, 0), TQERR_COMMON_WRONG_ARGUMENTS);
}

// Digests from RFC 1321 (MD5 of "") and FIPS 180-1 (SHA-1 of "abc" and of the 448-bit message).
TEST_F(CryptContexts, HashInSteps) {
  Context sha;
  ASSERT_EQ(TqCryptContextCreate(&sha.ctx, TQCRYPT_ALG_SHA, 0, 0, 0), 0u);
  uint8_t digest[20] = {};
  // 10 is smaller than a SHA-1 digest, so finishing reports the real size 20 and
  // TQERR_COMMON_REAL_SIZE_RETURNED.
  uint32_t size = 10;
  EXPECT_EQ(TqCryptHash(sha.ctx, digest, &size, nullptr, 0, TQCRYPT_HASH_FINISH),
            TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 20u);
  size = 0;
  // A start with no digest buffer still reports the digest size.
  EXPECT_EQ(TqCryptHash(sha.ctx, nullptr, &size, nullptr, 0, TQCRYPT_HASH_START), 0u);
  EXPECT_EQ(size, 20u);

  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The message goes in as 10, 30 and the remaining bytes; the one-shot in between must use the
  // scratch context so the final digest covers the whole message.
  EXPECT_EQ(TqCryptHash(sha.ctx, nullptr, &size, msg.data(), 10, TQCRYPT_HASH_CONTINUE), 0u);
  // A one-shot digest between the steps leaves the running hash alone.
  EXPECT_EQ(TqCryptHash(sha.ctx, digest, &size, "abc", 3, TQCRYPT_HASH_ONESHOT), 0u);
  EXPECT_EQ(toHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(TqCryptHash(sha.ctx, nullptr, &size, msg.data() + 10, 30, TQCRYPT_HASH_CONTINUE), 0u);
  EXPECT_EQ(TqCryptHash(sha.ctx, digest, &size, msg.data() + 40,
                        static_cast<int32_t>(msg.size() - 40), TQCRYPT_HASH_FINISH),
            0u);
  EXPECT_EQ(toHex(digest, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

  Context md5;
  ASSERT_EQ(TqCryptContextCreate(&md5.ctx, TQCRYPT_ALG_MD5, 0, 0, 0), 0u);
  size = 20;
  // Start then finish with no data gives MD5 of the empty message, and size is reset from 20 to
  // 16.
  EXPECT_EQ(TqCryptHash(md5.ctx, digest, &size, nullptr, 0, TQCRYPT_HASH_START), 0u);
  EXPECT_EQ(TqCryptHash(md5.ctx, digest, &size, nullptr, 0, TQCRYPT_HASH_FINISH), 0u);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(toHex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");

  Context des;
  ASSERT_EQ(TqCryptContextCreate(&des.ctx, TQCRYPT_ALG_DES, 0, 0, 0), 0u);
  // A cipher context has no hash, so hashing through it is a wrong argument, as is a null size
  // pointer.
  EXPECT_EQ(TqCryptHash(des.ctx, digest, &size, nullptr, 0, TQCRYPT_HASH_START),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqCryptHash(sha.ctx, digest, nullptr, nullptr, 0, TQCRYPT_HASH_START),
            TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(CryptContexts, HashThroughEncrypt) {
  // The block form: positive lengths absorb, 0 finishes into the context's digest field, and
  // the buffer stays as it was.
  Context sha;
  ASSERT_EQ(TqCryptContextCreate(&sha.ctx, TQCRYPT_ALG_SHA, 0, 0, 0), 0u);
  char text[] = "abc";
  // Both the encrypt and the decrypt routine absorb on a hash context: 2 bytes, then 1, form
  // "abc".
  ASSERT_EQ(encrypt(sha.ctx, reinterpret_cast<uint8_t*>(text), 2), 0u);
  ASSERT_EQ(decrypt(sha.ctx, reinterpret_cast<uint8_t*>(text) + 2, 1), 0u);
  // A zero length finishes the hash into the context's digest field.
  ASSERT_EQ(encrypt(sha.ctx, reinterpret_cast<uint8_t*>(text), 0), 0u);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(toHex(sha.ctx->hash.digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(CryptContexts, FreeingWipesTheKey) {
  Context c;
  ASSERT_EQ(makeCipher(c, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_CFB,
                       fromHex("0123456789abcdeff0e1d2c3b4a59687"), fromHex("fedcba9876543210")),
            0u);
  Bytes data(8);
  // Encrypting first makes sure the OpenSSL contexts and key schedule are set up, so the wipe has
  // them to clear.
  ASSERT_EQ(encrypt(c.ctx, data.data(), data.size()), 0u);
  TqCryptContextRec* record = c.ctx;
  // The record is detached from c so the test can wipe it, inspect it and release the memory
  // itself; wipeContext leaves the allocation in place.
  c.ctx = nullptr;
  NS_TqCrypt::wipeContext(record);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
  size_t nonZero = 0;
  // Every byte of the record is counted, the mutex and padding included, so any surviving key byte
  // or pointer fails the test.
  for (size_t i = 0; i < sizeof *record; ++i) nonZero += bytes[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  // Releases the memory that the wipe left allocated.
  platform::areaFree(record);
}

TEST_F(CryptContexts, ContextsWorkFromManyThreads) {
  // One shared context serialises; every thread's own context gives the one-call answer.
  Context shared;
  ASSERT_EQ(makeCipher(shared, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_OFB,
                       fromHex("0123456789abcdeff0e1d2c3b4a59687"), fromHex("fedcba9876543210")),
            0u);
  // 4 threads times 50 calls of 64 bytes take 12800 bytes of key stream from the shared context.
  constexpr size_t kThreads = 4, kCalls = 50, kChunk = 64;
  std::vector<std::string> results(kThreads);
  std::vector<std::vector<Bytes>> chunks(kThreads);  // what each shared call produced
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      // Each thread interleaves 50 calls on the shared context with one call on its own context,
      // so the private contexts run alongside the shared traffic.
      threads.emplace_back([&, t] {
        Context own;
        if (makeCipher(own, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_OFB,
                       fromHex("0123456789abcdeff0e1d2c3b4a59687"),
                       fromHex("fedcba9876543210")) != 0)
          return;
        Bytes data = fromText(kNowIsTheTime);
        for (size_t i = 0; i < kCalls; ++i) {
          // In OFB the ciphertext of zeros is the key stream itself, so each chunk is one stretch
          // of the shared stream.
          Bytes zeros(kChunk);  // encrypting zeros shows the key stream itself
          if (encrypt(shared.ctx, zeros.data(), zeros.size()) == 0) chunks[t].push_back(zeros);
        }
        encrypt(own.ctx, data.data(), data.size());
        results[t] = toHex(data);
      });
    }
  }  // every thread joined here
  // Every private context must give the bf_ofb one-call answer despite the concurrent calls.
  for (const auto& r : results) EXPECT_EQ(r, "9e6b56b6d860289e44b914985b7b1d271ed7c2d904251222");

  // Serialised, each call on the shared context took the next whole 64 bytes of its key
  // stream: together the calls hold every step of the stream exactly once, in some order.
  Context serial;
  ASSERT_EQ(makeCipher(serial, TQCRYPT_ALG_BLOWFISH, TQCRYPT_MODE_OFB,
                       fromHex("0123456789abcdeff0e1d2c3b4a59687"), fromHex("fedcba9876543210")),
            0u);
  Bytes stream(kThreads * kCalls * kChunk);
  // The same 12800 bytes produced in one call on a fresh context give the reference stream.
  ASSERT_EQ(encrypt(serial.ctx, stream.data(), stream.size()), 0u);
  std::map<Bytes, int> steps;
  // Each 64-byte step of the reference stream is counted; the test assumes no two steps are equal.
  for (size_t off = 0; off < stream.size(); off += kChunk)
    ++steps[Bytes(stream.begin() + off, stream.begin() + off + kChunk)];
  for (const auto& list : chunks) {
    EXPECT_EQ(list.size(), kCalls);
    // Each chunk a thread received removes one count; any chunk torn by interleaving, or repeated,
    // leaves a nonzero count.
    for (const Bytes& c : list) --steps[c];
  }
  for (const auto& [step, count] : steps) EXPECT_EQ(count, 0) << toHex(step);
}

}  // namespace
