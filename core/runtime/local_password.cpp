// Local-password scrambler; the record layout is drawn in local_password.h.
#include "core/runtime/local_password.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/bytes.h"
#include "platform/clock.h"

namespace NS_TqSys::localpwd {

namespace {

// The built-in key is kept as two pieces and a running byte, so that its six bytes never sit
// together in the binary. A piece byte equal to the running byte at its place keeps its stored
// value, since XORing would make it zero.
constexpr uint8_t kKeyPiece4[4] = {0x4B, 0xE2, 0x19, 0xDB};
constexpr uint8_t kKeyPiece2[2] = {0x3D, 0x90};
constexpr uint8_t kKeyRunStart = 0x6C;
constexpr uint8_t kKeyRunStep = 0x25;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// XORs bytes [4, 4 + count) of record with the key (cycling from key byte 0 at offset 4) and
// the salt byte; the same pass scrambles and unscrambles.
void xorScramble(uint8_t* record, size_t count, const LocalPasswordKey& key) {
  const uint8_t salt = record[0];
  for (size_t j = 0; j < count; ++j) record[4 + j] ^= key.bytes[j % key.length] ^ salt;
}

}  // namespace

int CRand15::next() {
  state_ = state_ * 1103515245u + 12345u;
  return int((state_ >> 16) & 0x7FFF);
}

LocalPasswordKey builtInLocalPasswordKey() {
  LocalPasswordKey key{};
  std::memcpy(key.bytes, kKeyPiece4, 4);
  std::memcpy(key.bytes + 4, kKeyPiece2, 2);
  key.length = kMaxKeyLength;
  uint8_t run = kKeyRunStart;
  for (uint32_t i = 0; i < key.length; ++i) {
    const uint8_t mixed = key.bytes[i] ^ run;
    if (mixed != 0) key.bytes[i] = mixed;
    run = uint8_t(run + kKeyRunStep);
  }
  return key;
}

TqErr buildLocalPasswordKey(const char* setting, LocalPasswordKey* key) {
  if (key == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (setting == nullptr || *setting == '\0') {
    *key = builtInLocalPasswordKey();
    return TQERR_OK;
  }
  if (std::strlen(setting) != 2 * kMaxKeyLength) return TQERR_COMMON_BAD_STRING;
  LocalPasswordKey parsed{};
  parsed.length = kMaxKeyLength;
  for (uint32_t i = 0; i < kMaxKeyLength; ++i) {
    const int hi = hexValue(setting[2 * i]);
    const int lo = hexValue(setting[2 * i + 1]);
    if (hi < 0 || lo < 0) return TQERR_COMMON_BAD_STRING;
    parsed.bytes[i] = uint8_t(hi << 4 | lo);
  }
  *key = parsed;
  return TQERR_OK;
}

uint64_t recordRoom(uint64_t n) { return n + kRecordOverhead + kMaxPad; }

char hexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }
char lowHexDigit(uint8_t byte) { return hexDigit(byte); }
char highHexDigit(uint8_t byte) { return hexDigit(byte >> 4); }

uint32_t reflectBits(uint32_t value, unsigned bits) {
  uint32_t out = 0;
  for (unsigned i = 0; i < bits && i < 32; ++i) {
    if (value & (1u << i)) out |= 1u << (bits - 1 - i);
  }
  return out;
}

uint32_t crc32Of(const void* data, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* p = static_cast<const Bytef*>(data);
  // zlib takes 32-bit lengths; feed larger buffers in slices.
  while (length > 0) {
    const uInt chunk = length > 0x40000000u ? 0x40000000u : uInt(length);
    crc = crc32(crc, p, chunk);
    p += chunk;
    length -= chunk;
  }
  return uint32_t(crc);
}

CLocalPasswordScrambler::CLocalPasswordScrambler(const LocalPasswordKey& key, uint32_t seed)
    : key_(key), rand_(seed) {}

uint8_t CLocalPasswordScrambler::randomByte() {
  return uint8_t(uint32_t(rand_.next()) * 255u / uint32_t(CRand15::kMax));
}

uint32_t CLocalPasswordScrambler::randomSalt() {
  uint32_t salt = 0;
  for (int i = 0; i < 4; ++i) salt = salt << 8 | randomByte();
  return salt;
}

uint32_t CLocalPasswordScrambler::randomPadCount() { return randomByte() / 51u + 1u; }

TqErr CLocalPasswordScrambler::scrambleLocalPassword(uint8_t* record, const void* data, uint32_t n,
                                                     uint32_t* room) {
  if (record == nullptr || data == nullptr || room == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  const uint64_t needed = recordRoom(n);
  if (needed > UINT32_MAX) return TQERR_COMMON_BUFFER_TOO_LARGE;
  if (*room < needed) {
    *room = uint32_t(needed);
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  tq::storeLE32(record, randomSalt());
  tq::storeLE32(record + 4, n);
  std::memmove(record + 8, data, n);
  xorScramble(record, size_t(n) + 4, key_);
  const uint32_t pad = randomPadCount();
  for (uint32_t i = 0; i < pad; ++i) record[8 + n + i] = randomByte();
  tq::storeLE32(record + 8 + n + pad, crc32Of(record + 4, size_t(n) + 4));
  *room = n + pad + kRecordOverhead;
  return TQERR_OK;
}

TqErr CLocalPasswordScrambler::hexEncodeRecord(char* text, const void* data, uint32_t n,
                                               uint32_t* size) {
  if (text == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Checked before scrambling, so that a 7 can always report the text size it needs.
  if (2 * recordRoom(n) + 1 > UINT32_MAX) return TQERR_COMMON_BUFFER_TOO_LARGE;
  uint8_t* record = reinterpret_cast<uint8_t*>(text);
  uint32_t length = *size;
  const TqErr err = scrambleLocalPassword(record, data, n, &length);
  if (err == TQERR_COMMON_BUFFER_TOO_SMALL) {
    *size = uint32_t(2 * recordRoom(n) + 1);
    return err;
  }
  if (err != TQERR_OK) return err;
  const uint32_t textSize = 2 * length + 1;
  if (*size < textSize) {
    *size = textSize;
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  // Expanded in place from the end: byte i lands at 2i and 2i + 1, never below i, so every byte
  // is read before anything overwrites it.
  text[2 * length] = '\0';
  for (uint32_t i = length; i-- > 0;) {
    const uint8_t byte = record[i];
    text[2 * i] = highHexDigit(byte);
    text[2 * i + 1] = lowHexDigit(byte);
  }
  *size = textSize;
  return TQERR_OK;
}

TqErr unscrambleLocalPassword(const LocalPasswordKey& key, const char* text, void* data,
                              uint32_t* size) {
  if (text == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  const size_t chars = std::strlen(text);
  if (chars == 0) {
    *size = 0;
    return TQERR_OK;
  }
  if (chars % 2 != 0) return TQERR_MQCRYPT_NOT_HEX_STRING;
  std::vector<uint8_t> record;
  try {
    record.resize(chars / 2);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  for (size_t i = 0; i < record.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return TQERR_MQCRYPT_NOT_HEX_STRING;
    record[i] = uint8_t(hi << 4 | lo);
  }
  const size_t n = record.size();
  if (n < kRecordOverhead + 1) return TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD;

  uint8_t lengthField[4];
  for (uint32_t j = 0; j < 4; ++j)
    lengthField[j] = record[4 + j] ^ record[0] ^ key.bytes[j % key.length];
  const uint32_t length = tq::loadLE32(lengthField);
  // At least one pad byte must remain between the data and the CRC.
  if (length == 0 || uint64_t(length) > n - (kRecordOverhead + 1))
    return TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD;
  if (crc32Of(record.data() + 4, size_t(length) + 4) != tq::loadLE32(record.data() + n - 4))
    return TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD;
  if (length > *size) {
    *size = length;
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  xorScramble(record.data(), size_t(length) + 4, key);
  std::memcpy(data, record.data() + 8, length);
  *size = length;
  return TQERR_OK;
}

namespace {

// The key and generator every caller in the process shares, built on first use.
struct ProcessScrambler {
  std::mutex lock;
  LocalPasswordKey key = builtInLocalPasswordKey();  // kept when the setting is malformed
  TqErr keyError = buildLocalPasswordKey(std::getenv(kKeySetting), &key);  // set once
  CLocalPasswordScrambler scrambler{key, uint32_t(platform::wallTime().tv_sec)};    // guarded by lock
};

ProcessScrambler& processScrambler() {
  static ProcessScrambler instance;
  return instance;
}

}  // namespace

}  // namespace NS_TqSys::localpwd

using namespace NS_TqSys::localpwd;

extern "C" TQSYS_API TqErr TqSysScrambleLocalPassword(char* text, uint32_t* size, const void* data,
                                                      uint32_t length) {
  if (text == nullptr || size == nullptr || data == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  ProcessScrambler& ps = processScrambler();
  if (ps.keyError != TQERR_OK) return ps.keyError;
  std::lock_guard<std::mutex> guard(ps.lock);
  return ps.scrambler.hexEncodeRecord(text, data, length, size);
}

extern "C" TQSYS_API TqErr TqSysUnscrambleLocalPassword(const char* text, void* data,
                                                        uint32_t* size) {
  if (text == nullptr || size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  ProcessScrambler& ps = processScrambler();
  if (ps.keyError != TQERR_OK) return ps.keyError;
  // The key is never changed after construction, so reading it needs no lock.
  return unscrambleLocalPassword(ps.scrambler.key(), text, data, size);
}
