/*
 * Tests the local-password key, helpers, writer and reader by setting them against small
 * independent models: a reference generator, a decoder that needs the data length, and an encoder
 * that lets a test choose the salt, pad count and length field. Writer tests check the exact draw
 * order and the buffer-size answers. Reader tests feed it hand-built records, both good and bad.
 * The last test goes through the exported functions with the process key. Only the process key is
 * shared state, so every test other than the last builds its own scrambler from a seed.
 */
#include "core/runtime/local_password.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace NS_TqSys::localpwd;

namespace {

// The built-in key, worked out by hand from the stored pieces.
const uint8_t kBuiltInKey[6] = {0x27, 0x73, 0xAF, 0xDB, 0x3D, 0xB5};

// Builds a key that cycles over all six bytes, as the built-in key does.
LocalPasswordKey keyOf(const uint8_t (&bytes)[6]) {
  LocalPasswordKey k{};
  std::memcpy(k.bytes, bytes, 6);
  k.length = 6;
  return k;
}

// The C standard's sample generator and the draws of a record, written from their description.
struct ReferenceDraws {
  uint32_t state;
  explicit ReferenceDraws(uint32_t seed) : state(seed) {}
  int rand15() {
    state = state * 1103515245u + 12345u;
    // Divides and takes the remainder instead of shifting and masking as CRand15::next does, so
    // the two forms check each other.
    return int(state / 65536 % 32768);
  }
  // Int arithmetic is enough: 32767 * 255 is far below INT_MAX.
  uint8_t byte() { return uint8_t(rand15() * 255 / 32767); }
};

struct Decoded {
  // Set only from the CRC comparison; length and data are filled in either way.
  bool ok = false;
  uint8_t salt[4] = {};
  uint32_t length = 0;
  std::string data;
  std::vector<uint8_t> pad;
};

std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> out;
  // Reads pairs of digits; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// p[3] is widened first because a byte of 0x80 or more shifted by 24 would overflow int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Independent reader: knows the data length n (the record alone does not give the pad length).
Decoded decode(const std::vector<uint8_t>& rec, size_t n, const uint8_t (&key)[6]) {
  Decoded d;
  // Accepts only pad counts 1 to 6, the range the writer draws.
  if (rec.size() < n + 13 || rec.size() > n + 18) return d;
  std::memcpy(d.salt, rec.data(), 4);
  uint8_t plain[4];
  for (int j = 0; j < 4; ++j) plain[j] = rec[4 + j] ^ key[j % 6] ^ rec[0];
  d.length = le32(plain);
  // The key index goes on from 4 at the first data byte, because the length field used key bytes 0
  // to 3.
  for (size_t i = 0; i < n; ++i) d.data.push_back(char(rec[8 + i] ^ key[(4 + i) % 6] ^ rec[0]));
  d.pad.assign(rec.begin() + 8 + n, rec.end() - 4);
  const uLong crc = crc32(crc32(0, Z_NULL, 0), rec.data() + 4, uInt(n + 4));
  d.ok = crc == le32(rec.data() + rec.size() - 4);
  return d;
}

// Independent writer for reader tests: lets a test pick the pad, the length field and the salt.
std::string encode(const std::string& data, uint32_t lengthField, size_t pad,
                   const uint8_t (&key)[6], uint8_t salt = 0x5C) {
  // Only byte 0 of the salt enters the scrambling, so the other three are fixed filler.
  std::vector<uint8_t> rec = {salt, 0x11, 0x22, 0x33};
  for (int j = 0; j < 4; ++j) rec.push_back(uint8_t(lengthField >> (8 * j)) ^ key[j] ^ salt);
  for (size_t i = 0; i < data.size(); ++i)
    rec.push_back(uint8_t(data[i]) ^ key[(4 + i) % 6] ^ salt);
  // The pad count is free here (0, or more than 6), which lets tests reach the reader's bounds.
  rec.insert(rec.end(), pad, 0xA5);
  const uLong crc = crc32(crc32(0, Z_NULL, 0), rec.data() + 4, uInt(data.size() + 4));
  for (int j = 0; j < 4; ++j) rec.push_back(uint8_t(crc >> (8 * j)));
  std::string text;
  char buf[3];
  for (uint8_t b : rec) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    text += buf;
  }
  return text;
}

}  // namespace

TEST(LocalPasswordKey, BuiltInAndSetting) {
  LocalPasswordKey k = builtInLocalPasswordKey();
  ASSERT_EQ(k.length, 6u);
  EXPECT_EQ(0, std::memcmp(k.bytes, kBuiltInKey, 6));

  struct Case {
    const char* setting;
    TqErr err;
    uint8_t bytes[6];
  } cases[] = {
      {nullptr, TQERR_OK, {0x27, 0x73, 0xAF, 0xDB, 0x3D, 0xB5}},
      {"", TQERR_OK, {0x27, 0x73, 0xAF, 0xDB, 0x3D, 0xB5}},
      {"A1b2C3d4E5f6", TQERR_OK, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
      {"000000000000", TQERR_OK, {0, 0, 0, 0, 0, 0}},
      {"A1B2C3D4E5F", TQERR_COMMON_BAD_STRING, {}},
      {"A1B2C3D4E5F60", TQERR_COMMON_BAD_STRING, {}},
      {"A1B2C3D4E5FG", TQERR_COMMON_BAD_STRING, {}},
      {" 1B2C3D4E5F6", TQERR_COMMON_BAD_STRING, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(null)");
    LocalPasswordKey out{};
    out.length = 99;
    EXPECT_EQ(buildLocalPasswordKey(c.setting, &out), c.err);
    if (c.err == TQERR_OK) {
      EXPECT_EQ(out.length, 6u);
      EXPECT_EQ(0, std::memcmp(out.bytes, c.bytes, 6));
    } else {
      // The 99 sentinel shows that a rejected setting leaves *key untouched.
      EXPECT_EQ(out.length, 99u);  // left alone
    }
  }
}

TEST(LocalPasswordHelpers, GeneratorDigitsReflectionCrc) {
  // First values of the C standard's sample generator seeded with 1.
  CRand15 r(1);
  for (int expected : {16838, 5758, 10113, 17515, 31051}) EXPECT_EQ(r.next(), expected);

  EXPECT_EQ(hexDigit(0), '0');
  EXPECT_EQ(hexDigit(9), '9');
  EXPECT_EQ(hexDigit(10), 'A');
  EXPECT_EQ(hexDigit(15), 'F');
  EXPECT_EQ(highHexDigit(0x7C), '7');
  EXPECT_EQ(lowHexDigit(0x7C), 'C');

  EXPECT_EQ(reflectBits(0x04C11DB7u, 32), 0xEDB88320u);  // the CRC-32 polynomial, reflected
  EXPECT_EQ(reflectBits(0x01, 8), 0x80u);
  EXPECT_EQ(reflectBits(0xD, 4), 0xBu);
  // Bit 8 lies outside the 8 bits reflected, so it is dropped.
  EXPECT_EQ(reflectBits(0x100, 8), 0u);  // only the low bits count

  EXPECT_EQ(crc32Of("123456789", 9), 0xCBF43926u);  // the standard check value
  // Zero is zlib's starting CRC, which no byte changes.
  EXPECT_EQ(crc32Of("", 0), 0u);
  EXPECT_EQ(recordRoom(0), 18u);
}

// The record and its text, read back by the decoder above, for several lengths and seeds; the
// salt, pad count and pad bytes come from the generator in the documented order.
TEST(LocalPasswordScrambler, RecordMatchesIndependentDecoder) {
  for (uint32_t seed : {0u, 1u, 42u, 1700000000u, 0xFFFFFFFFu}) {
    // At 494 the longest record, 494 + 6 + 12 = 512 bytes, takes exactly 1024 digits plus the
    // terminator in the 1025-character buffer.
    for (size_t n : {0u, 1u, 5u, 6u, 7u, 100u, 494u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n));
      std::string data;
      // Bytes run from 1 to 255 and are never zero.
      for (size_t i = 0; i < n; ++i) data.push_back(char(1 + (i * 37) % 255));
      CLocalPasswordScrambler s(keyOf(kBuiltInKey), seed);
      char text[1025];
      uint32_t size = sizeof text;
      ASSERT_EQ(s.hexEncodeRecord(text, data.data(), uint32_t(n), &size), TQERR_OK);
      const std::string t(text);
      ASSERT_EQ(size, t.size() + 1);
      ASSERT_GE(t.size(), 2 * (n + 13));
      ASSERT_LE(t.size(), 2 * (n + 18));
      EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF"), std::string::npos);

      const Decoded d = decode(fromHex(t), n, kBuiltInKey);
      EXPECT_TRUE(d.ok);
      EXPECT_EQ(d.length, n);
      EXPECT_EQ(d.data, data);

      ReferenceDraws ref(seed);
      const uint8_t b0 = ref.byte(), b1 = ref.byte(), b2 = ref.byte(), b3 = ref.byte();
      // randomSalt shifts each new byte in at the bottom, so b0 ends in the top byte, and
      // storeLE32 writes the bottom byte first.
      EXPECT_EQ(d.salt[0], b3);  // little-endian: the last drawn byte comes first
      EXPECT_EQ(d.salt[1], b2);
      EXPECT_EQ(d.salt[2], b1);
      EXPECT_EQ(d.salt[3], b0);
      // The fifth draw gives the pad count, and the pad bytes follow in order.
      const size_t pad = ref.byte() / 51 + 1;
      ASSERT_EQ(d.pad.size(), pad);
      for (size_t i = 0; i < pad; ++i) EXPECT_EQ(d.pad[i], ref.byte());
    }
  }
}

TEST(LocalPasswordScrambler, SameSeedSameTextOtherSeedOther) {
  auto textFor = [](uint32_t seed) {
    CLocalPasswordScrambler s(keyOf(kBuiltInKey), seed);
    char text[1025];
    uint32_t size = sizeof text;
    EXPECT_EQ(s.hexEncodeRecord(text, "secret", 6, &size), TQERR_OK);
    return std::string(text);
  };
  EXPECT_EQ(textFor(1700000000), textFor(1700000000));
  // The seed alone fixes salt, pad and text, so seeds one apart still give different text.
  EXPECT_NE(textFor(1700000000), textFor(1700000001));
}

// In a 1025-character buffer: up to 494 bytes always fit, from 500 never, in between only when
// the drawn pad keeps n + p at 500 or less.
TEST(LocalPasswordScrambler, TextBufferBounds) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    for (uint32_t n : {494u, 495u, 497u, 499u, 500u, 700u, 1007u, 1008u, 5000u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n));
      std::string data(n, 'x');
      CLocalPasswordScrambler s(keyOf(kBuiltInKey), seed);
      std::vector<char> text(1025 + 8, '#');  // guard bytes past the buffer
      uint32_t size = 1025;
      const TqErr err = s.hexEncodeRecord(text.data(), data.data(), n, &size);

      ReferenceDraws ref(seed);
      for (int i = 0; i < 4; ++i) ref.byte();
      const uint32_t pad = ref.byte() / 51 + 1;
      // The first check treats the text buffer as the record's room: n + 18 bytes must fit in
      // 1025, so n = 1007 passes and n = 1008 is refused with 2 x 1026 + 1 = 2053.
      if (n + 18 > 1025) {
        EXPECT_EQ(err, TQERR_COMMON_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 2 * (n + 18) + 1);
      } else if (n + pad > 500) {
        EXPECT_EQ(err, TQERR_COMMON_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 2 * (n + pad + 12) + 1);
      } else {
        EXPECT_EQ(err, TQERR_OK);
        EXPECT_EQ(size, 2 * (n + pad + 12) + 1);
      }
      if (n <= 494) {
        EXPECT_EQ(err, TQERR_OK);
      }
      if (n >= 500) {
        EXPECT_NE(err, TQERR_OK);
      }
      // The eight '#' bytes past 1025 catch any write beyond the stated size.
      for (size_t i = 1025; i < text.size(); ++i) EXPECT_EQ(text[i], '#');
    }
  }
}

TEST(LocalPasswordScrambler, ArgumentErrors) {
  CLocalPasswordScrambler s(keyOf(kBuiltInKey), 7);
  char text[64];
  uint32_t size = sizeof text;
  EXPECT_EQ(s.hexEncodeRecord(nullptr, "a", 1, &size), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(s.hexEncodeRecord(text, "a", 1, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(s.hexEncodeRecord(text, nullptr, 1, &size), TQERR_COMMON_WRONG_ARGUMENTS);

  uint8_t rec[32];
  uint32_t room = 19;
  EXPECT_EQ(s.scrambleLocalPassword(rec, "ab", 2, &room), TQERR_COMMON_BUFFER_TOO_SMALL);
  // A 2-byte record needs 2 + 18 = 20 bytes of room.
  EXPECT_EQ(room, 20u);
  EXPECT_EQ(s.scrambleLocalPassword(nullptr, "ab", 2, &room), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(s.scrambleLocalPassword(rec, "ab", 2, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  room = UINT32_MAX;
  // UINT32_MAX - 10 + 18 does not fit in 32 bits, so no room check or write takes place.
  EXPECT_EQ(s.scrambleLocalPassword(rec, "ab", UINT32_MAX - 10, &room),
            TQERR_COMMON_BUFFER_TOO_LARGE);
  // A size that cannot be reported in 32 bits is refused before anything is written.
  size = sizeof text;
  // 2 x (0x80000000 + 18) + 1 is beyond 32 bits. The check comes before scrambling, so the 2-byte
  // data is never read for the claimed length.
  EXPECT_EQ(s.hexEncodeRecord(text, "ab", 0x80000000u, &size), TQERR_COMMON_BUFFER_TOO_LARGE);
}

TEST(LocalPasswordReader, ReadsValidRecordsAndRejectsBadOnes) {
  const LocalPasswordKey key = keyOf(kBuiltInKey);
  char out[64];
  uint32_t size;

  struct Case {
    const char* what;
    std::string text;
    TqErr err;
    std::string data;
  } cases[] = {
      {"one pad byte", encode("pw", 2, 1, kBuiltInKey), TQERR_OK, "pw"},
      {"six pad bytes", encode("secret!", 7, 6, kBuiltInKey, 0x00), TQERR_OK, "secret!"},
      {"more pad than the writer makes", encode("x", 1, 40, kBuiltInKey), TQERR_OK, "x"},
      {"empty text", "", TQERR_OK, ""},
      {"odd length", encode("pw", 2, 1, kBuiltInKey) + "0", TQERR_MQCRYPT_NOT_HEX_STRING, ""},
      {"not hex", "ZZ" + encode("pw", 2, 1, kBuiltInKey).substr(2), TQERR_MQCRYPT_NOT_HEX_STRING,
       ""},
      {"12 bytes", std::string(24, '0'), TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD, ""},
      {"length 0", encode("", 0, 3, kBuiltInKey), TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD, ""},
      {"no pad byte", encode("pw", 2, 0, kBuiltInKey), TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD, ""},
      {"length beyond record", encode("pw", 200, 3, kBuiltInKey),
       TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD, ""},
      {"huge length", encode("pw", 0xFFFFFFFF, 3, kBuiltInKey), TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size = sizeof out;
    ASSERT_EQ(unscrambleLocalPassword(key, c.text.c_str(), out, &size), c.err);
    if (c.err == TQERR_OK) {
      EXPECT_EQ(std::string(out, size), c.data);
    }
  }

  // Lower-case digits read like upper-case ones.
  std::string lower = encode("Mixed", 5, 2, kBuiltInKey);
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  size = sizeof out;
  ASSERT_EQ(unscrambleLocalPassword(key, lower.c_str(), out, &size), TQERR_OK);
  EXPECT_EQ(std::string(out, size), "Mixed");

  // Too small a buffer reports the length; a null buffer with room is refused.
  const std::string valid = encode("password", 8, 2, kBuiltInKey);
  size = 7;
  EXPECT_EQ(unscrambleLocalPassword(key, valid.c_str(), out, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  // The length is checked and reported before the data pointer.
  EXPECT_EQ(size, 8u);
  // With room 0 and a null buffer, the too-small answer still comes first.
  size = 0;
  EXPECT_EQ(unscrambleLocalPassword(key, valid.c_str(), nullptr, &size),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  // Now *size is 8, so the room check passes and the null buffer is refused.
  EXPECT_EQ(unscrambleLocalPassword(key, valid.c_str(), nullptr, &size),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(unscrambleLocalPassword(key, valid.c_str(), out, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(unscrambleLocalPassword(key, nullptr, out, &size), TQERR_COMMON_WRONG_ARGUMENTS);

  // Another key does not read the record.
  const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
  size = sizeof out;
  // The CRC covers scrambled bytes, so the key changes only how the length field reads; this
  // record is refused with the wrong key.
  EXPECT_EQ(unscrambleLocalPassword(keyOf(other), valid.c_str(), out, &size),
            TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD);
}

// Any changed digit of the length field or the data breaks the CRC; a changed pad digit does not.
TEST(LocalPasswordReader, FlippedDigits) {
  const LocalPasswordKey key = keyOf(kBuiltInKey);
  const std::string data = "abc";
  const std::string text = encode(data, 3, 4, kBuiltInKey);
  char out[16];
  // Skips the eight salt digits and the eight CRC digits. Salt byte 0 does change unscrambling,
  // but that is not checked here.
  for (size_t pos = 8; pos < text.size() - 8; ++pos) {
    std::string bad = text;
    // Swapping '7' and '8' always changes the digit and keeps it hexadecimal.
    bad[pos] = bad[pos] == '7' ? '8' : '7';
    uint32_t size = sizeof out;
    const TqErr err = unscrambleLocalPassword(key, bad.c_str(), out, &size);
    // For 3 data bytes the pad starts at record byte 11, which is digit 22.
    const bool inPad = pos >= 2 * (8 + data.size());
    SCOPED_TRACE(pos);
    if (inPad) {
      ASSERT_EQ(err, TQERR_OK);
      EXPECT_EQ(std::string(out, size), data);
    } else {
      EXPECT_EQ(err, TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD);
    }
  }
}

TEST(LocalPasswordExports, RoundTripWithProcessKey) {
  // The process key comes from the environment, so the built-in key is checked only when no key is
  // set.
  if (const char* k = std::getenv(kKeySetting); k && *k)
    GTEST_SKIP() << "custom key in environment";
  const std::string data = "router-login";
  char text[128];
  uint32_t size = sizeof text;
  ASSERT_EQ(TqSysScrambleLocalPassword(text, &size, data.data(), uint32_t(data.size())), TQERR_OK);
  const Decoded d = decode(fromHex(text), data.size(), kBuiltInKey);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.data, data);

  char out[64];
  uint32_t outSize = sizeof out;
  ASSERT_EQ(TqSysUnscrambleLocalPassword(text, out, &outSize), TQERR_OK);
  EXPECT_EQ(std::string(out, outSize), data);

  size = 10;
  EXPECT_EQ(TqSysScrambleLocalPassword(text, &size, "ab", 2), TQERR_COMMON_BUFFER_TOO_SMALL);
  // Two bytes need record room 2 + 18 = 20, so the text needs 41 characters.
  EXPECT_EQ(size, 2u * 20 + 1);
  EXPECT_EQ(TqSysScrambleLocalPassword(text, nullptr, "ab", 2), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqSysUnscrambleLocalPassword(nullptr, out, &outSize), TQERR_COMMON_WRONG_ARGUMENTS);
}
