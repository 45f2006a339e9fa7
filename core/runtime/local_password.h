// Local-password scrambler: the record that the local password tool writes into the router's
// "AS:Local" section and that the router's local-password reader undoes with the same key.
//
// Record layout (all u32 little-endian; n = data length, p = pad count 1..6):
//
//   offset      size  field
//   0           4     salt: four random bytes; its low byte (offset 0) is the salt byte
//   4           4     n, scrambled
//   8           n     data bytes, scrambled
//   8 + n       p     pad bytes, random, not scrambled
//   8 + n + p   4     CRC-32 (zlib's) of the n + 4 scrambled bytes at offsets 4 .. 7 + n
//
// Scrambling: the byte at offset 4 + j (0 <= j < n + 4) is plain XOR key[j mod key length]
// XOR salt byte; the key runs on from the length field into the data without restarting.
// The record is n + p + 12 bytes (n + 13 .. n + 18); a writer needs room for n + 18. The text
// form is every record byte as two uppercase hex digits, high nibble first. The pad count is not
// stored: a reader takes the CRC from the last four bytes.
//
// Everything in this file is free of shared state; the exported functions in
// local_password.cpp hold the one process-wide key and generator.
#ifndef TQSYS_RUNTIME_LOCAL_PASSWORD_H
#define TQSYS_RUNTIME_LOCAL_PASSWORD_H

#include <cstddef>
#include <cstdint>

#include "TqSys.h"

namespace NS_TqSys::localpwd {

constexpr uint32_t kMaxKeyLength = 6;
constexpr uint32_t kRecordOverhead = 12;  // salt, length field, CRC
constexpr uint32_t kMaxPad = 6;
constexpr const char* kKeySetting = "TQ_LOCAL_PASSWORD_KEY";

struct LocalPasswordKey {
  uint8_t bytes[kMaxKeyLength];
  uint32_t length;  // the scrambling cycles over this many bytes
};

// 15-bit linear congruential generator (the C standard's sample rand): 0 .. 32767. The random
// byte and pad arithmetic below depends on that exact range, which the C library's rand()
// does not have here.
class CRand15 {
 public:
  static constexpr int kMax = 32767;
  explicit CRand15(uint32_t seed = 1) : state_(seed) {}
  void seed(uint32_t seed) { state_ = seed; }
  int next();

 private:
  uint32_t state_;
};

// The built-in key, rebuilt from its stored pieces (the whole key is never stored).
LocalPasswordKey builtInLocalPasswordKey();

// The key from the setting's text: null or empty gives the built-in key; otherwise exactly 12
// hexadecimal digits (either case), else TQERR_COMMON_BAD_STRING and *key is left alone.
TqErr buildLocalPasswordKey(const char* setting, LocalPasswordKey* key);

uint64_t recordRoom(uint64_t n);  // n + 18
char hexDigit(unsigned value);    // low 4 bits as '0'-'9', 'A'-'F'
char lowHexDigit(uint8_t byte);
char highHexDigit(uint8_t byte);
uint32_t reflectBits(uint32_t value, unsigned bits);  // low `bits` bits in reverse order
uint32_t crc32Of(const void* data, size_t length);    // standard (zlib) CRC-32

class CLocalPasswordScrambler {
 public:
  CLocalPasswordScrambler(const LocalPasswordKey& key, uint32_t seed);

  uint8_t randomByte();       // r * 255 / 32767
  uint32_t randomSalt();      // b0 << 24 | b1 << 16 | b2 << 8 | b3, drawn in that order
  uint32_t randomPadCount();  // randomByte / 51 + 1

  // Writes the record for n bytes of data into record. *room is the room in bytes on entry,
  // the record length on success. 2: a null argument. 7: room < n + 18, *room = n + 18.
  // 8: n + 18 is beyond 32 bits. data may not overlap record.
  TqErr scrambleLocalPassword(uint8_t* record, const void* data, uint32_t n, uint32_t* room);

  // The record's text into text, sharing that buffer with the record. *size is its room in
  // characters on entry, the text length + 1 on success. 2: null text or size (or data).
  // 7: *size = 2 x (n + 18) + 1 when the record does not fit, 2 x record length + 1 when the
  // text does not. 8: the needed size is beyond 32 bits.
  TqErr hexEncodeRecord(char* text, const void* data, uint32_t n, uint32_t* size);

  const LocalPasswordKey& key() const { return key_; }

 private:
  LocalPasswordKey key_;
  CRand15 rand_;
};

// Reads a record's text back (either digit case). The contract is TqSysUnscrambleLocalPassword's.
TqErr unscrambleLocalPassword(const LocalPasswordKey& key, const char* text, void* data,
                              uint32_t* size);

}  // namespace NS_TqSys::localpwd

#endif  // TQSYS_RUNTIME_LOCAL_PASSWORD_H
