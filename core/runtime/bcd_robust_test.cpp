// Every decimal export on arbitrary type words and arbitrary bytes (invalid ones included):
// nothing may read or write outside the bytes its type gives (the sanitizers watch the reads,
// guard bytes the writes), and nothing may crash.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "TqSys.h"

namespace {

// Fill byte for everything past a value's type size; any other byte found there means a call wrote
// too far.
constexpr uint8_t kGuard = 0xA5;

// The high byte of the word is the precision p and the low byte the signed scale s, so i = p - s
// integer digits; each side is rounded up to whole two-digit bytes. For p 5, s 2: i is 3, giving 1
// + 2 = 3 bytes. For p 3, s -2: i is 5, (-1 >> 1) gives -1 and 6 >> 1 gives 3, so 2 bytes.
int bytesOf(uint16_t type) {
  int p = type >> 8, s = static_cast<int8_t>(type & 0xFF), i = p - s;
  return ((s + 1) >> 1) + ((i + 1) >> 1);
}

// A value buffer of exactly the type's size plus a guard area.
struct Value {
  uint16_t type;
  std::vector<uint8_t> bytes;
  // When valid, each data byte gets 0..99, two decimal digits; otherwise it gets any byte. The 8
  // bytes after the type's size keep kGuard.
  Value(uint16_t t, std::mt19937& rng, bool valid) : type(t), bytes(bytesOf(t) + 8, kGuard) {
    for (int j = 0; j < bytesOf(t); ++j) {
      bytes[j] = valid ? static_cast<uint8_t>(rng() % 100) : static_cast<uint8_t>(rng());
    }
    if (valid && bytesOf(t) > 0) {
      // With an odd count of integer digits the first byte holds a single digit, so it is cut to
      // 0..9; the sign bit is then set half the time.
      if (t >> 8 != 0 && ((((t >> 8) - static_cast<int8_t>(t & 0xFF)) & 1) != 0)) bytes[0] %= 10;
      if (rng() % 2) bytes[0] |= 0x80;
    }
  }
  uint8_t* d() { return bytes.data(); }
  // Fails at the first byte after the type's size that no longer holds kGuard.
  void expectGuard(const char* what) const {
    for (size_t j = bytesOf(type); j < bytes.size(); ++j)
      ASSERT_EQ(bytes[j], kGuard) << what << " wrote beyond type " << std::hex << type;
  }
};

// Mixes raw 16-bit words with well-formed types of precision 1..63 and scale -62..62, and small
// ones of precision 1..20 and scale 0..7.
uint16_t randomType(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0: return static_cast<uint16_t>(rng());  // any word at all
    case 1: return TQBCDII_TYPE(1 + rng() % 63, static_cast<int>(rng() % 125) - 62);
    default: return TQBCDII_TYPE(1 + rng() % 20, rng() % 8);
  }
}

TEST(BcdRobust, AnyTypeWordAnyBytes) {
  std::mt19937 rng(99);
  using Binary = uint32_t (*)(uint8_t*, uint16_t, const uint8_t*, uint16_t, const uint8_t*,
                              uint16_t, int);
  // The trailing null ends the loop below.
  const Binary binaries[] = {TqBCDIIAddTL, TqBCDIISubTL, TqBCDIIMulTL, TqBCDIIDivTL,
                             TqBCDIIModTL, nullptr};
  for (int round = 0; round < 1500; ++round) {
    const bool valid = rng() % 2;
    Value a(randomType(rng), rng, valid), b(randomType(rng), rng, valid);
    // One round in four gives b the type of a, so the same-type paths run too.
    if (rng() % 4 == 0) b = Value(a.type, rng, valid);
    const int mode = static_cast<int>(rng() % 7) - 1;

    // The result starts as arbitrary bytes; in two rounds out of three it gets a type of its own,
    // otherwise a's type.
    Value r(rng() % 3 ? randomType(rng) : a.type, rng, false);
    for (const Binary op : binaries) {
      if (op == nullptr) break;
      op(r.d(), r.type, a.d(), a.type, b.d(), b.type, mode);
      r.expectGuard("arithmetic");
    }
    TqBCDIICopyTL(r.d(), r.type, a.d(), a.type, mode);
    r.expectGuard("copy");

    // Round and negate work on a copy, so a stays as generated for the calls that follow.
    Value v = a;
    TqBCDIIRoundTL(v.d(), v.type, static_cast<int>(rng() % 300) - 150, mode);
    TqBCDIINegTL(v.d(), v.type);
    v.expectGuard("round/negate");
    TqBCDIICheckTL(a.d(), a.type);
    TqBCDIISignTL(a.d(), a.type);
    TqBCDIIIsRoundTL(a.d(), a.type, static_cast<int>(rng() % 300) - 150);
    TqBCDIIGetDigitTL(a.d(), a.type, static_cast<int>(rng() % 800) - 400);
    TqBCDIIGetValueTypeTL(a.d(), a.type);
    TqBCDIICmpTL(a.d(), a.type, b.d(), b.type);
    TqBCDIIFastCmpTL(a.d(), b.d(), a.type == b.type ? a.type : a.type);
    TqBCDIICalcHashTL(a.d(), a.type);

    double x = 0;
    TqBCDII2DoubleTL(&x, a.d(), a.type);
    int64_t i64 = 0;
    uint64_t u64 = 0;
    // One time in five the scale is any int; otherwise it is -40..39.
    const int scale = rng() % 5 == 0 ? static_cast<int>(rng()) : static_cast<int>(rng() % 80) - 40;
    TqBCDII2Int64TL(&i64, a.d(), a.type, scale, mode);
    TqBCDII2UInt64TL(&u64, a.d(), a.type, scale, mode);
    TqBCDIIGetFromInt64TL(r.d(), r.type, static_cast<int64_t>(rng()) << (rng() % 32), scale);
    TqBCDIIGetFromUInt64TL(r.d(), r.type, static_cast<uint64_t>(rng()) << 32 | rng(), scale);
    double values[] = {x, 1e300, -1e-300, 123.456, 5e18, -0.0};
    TqBCDIIGetFromDoubleTL(r.d(), r.type, values[rng() % 6]);
    TqBCDIITypeForDouble(values[rng() % 6]);
    r.expectGuard("integer/double");

    char text[700];
    uint16_t wtext[700];
    const uint32_t flags = rng() & 0xFF;
    const int decimals = static_cast<int>(rng() % 300) - 20;
    // Only successful output is measured and read back.
    if (TqBCDIIFormatTL(text, a.d(), a.type, flags, decimals, mode) == 0) {
      // The documented room for a valid value: max(i, 1) + d + 3 bytes with the NUL.
      const int s = static_cast<int8_t>(a.type & 0xFF), i = (a.type >> 8) - s;
      // d follows the decimals argument, or the type's positive scale when that argument is
      // negative.
      const int d = decimals >= 0 ? decimals : (s > 0 ? s : 0);
      if ((TqBCDIICheckTL(a.d(), a.type) & TQBCDII_INVALID) == 0) {
        ASSERT_LE(static_cast<int>(strlen(text)) + 1, (i > 1 ? i : 1) + d + 3) << text;
      }
      TqBCDIIGetFromStrTL(r.d(), r.type, text, mode, nullptr);
    }
    TqBCDIIWFormatTL(wtext, a.d(), a.type, flags, decimals, mode);
    const char* junk[] = {"", "-", "12.5e3", "  +000.000001", "99999999999999999999999999999999999999999999999999"};
    TqBCDIIGetFromStrTL(r.d(), r.type, junk[rng() % 5], mode, nullptr);
    r.expectGuard("text");

    // Packed BCD with any descriptor: (D + 1) / 2 bytes.
    const uint32_t desc = (rng() % 4 == 0) ? static_cast<uint32_t>(rng())
                                           : TQBCDII_BCD_DESCRIPTOR(rng() % 40, rng() % 20, rng() % 2);
    // This leaves room for D/2 + 1 bytes before the guard, with D taken from the high 16 bits of
    // the descriptor. For even D that is one spare byte, and the check below expects it untouched
    // too.
    std::vector<uint8_t> packed((desc >> 16) / 2 + 1 + 8, kGuard);
    TqBCDII2BCDTL(packed.data(), desc, a.d(), a.type);
    for (size_t j = ((desc >> 16) + 1) / 2; j < packed.size(); ++j) ASSERT_EQ(packed[j], kGuard);
    // The packed bytes are then refilled at random, guard excepted, to feed the reverse
    // conversion.
    for (size_t j = 0; j + 8 < packed.size(); ++j) packed[j] = static_cast<uint8_t>(rng());
    TqBCDIIGetFromBCDTL(r.d(), r.type, packed.data(), desc);
    r.expectGuard("packed");

    TqSqlNumeric numeric;
    // Every byte of the structure gets one random value before it is written and read back.
    std::memset(&numeric, static_cast<int>(rng()), sizeof numeric);
    TqBCDII2SqlNumericStructTL(&numeric, a.d(), a.type);
    TqBCDIIGetFromSqlNumericStructTL(r.d(), r.type, &numeric);
    TqOleDecimal dec;
    std::memset(&dec, static_cast<int>(rng()), sizeof dec);
    TqBCDII2DECIMALTL(&dec, a.d(), a.type);
    TqBCDIIGetFromDECIMALTL(r.d(), r.type, &dec);
    r.expectGuard("external");

    // Extreme int arguments.
    for (int extreme : {INT_MIN, INT_MIN + 1, -1000000, 1000000, INT_MAX}) {
      // Round, digit, integer and format calls at the ends of the int range and at a million
      // either way.
      Value w = a;
      TqBCDIIRoundTL(w.d(), w.type, extreme, mode);
      w.expectGuard("round at an extreme scale");
      TqBCDIIIsRoundTL(a.d(), a.type, extreme);
      TqBCDIIGetDigitTL(a.d(), a.type, extreme);
      TqBCDII2Int64TL(&i64, a.d(), a.type, extreme, mode);
      TqBCDII2UInt64TL(&u64, a.d(), a.type, extreme, mode);
      TqBCDIIGetFromInt64TL(r.d(), r.type, -7, extreme);
      TqBCDIIFormatTL(text, a.d(), a.type, flags, extreme, mode);
    }
    // The setters run last, on r in whatever state the earlier calls left it.
    TqBCDIISetMinTL(r.d(), r.type);
    TqBCDIISetMaxTL(r.d(), r.type);
    TqBCDIISetZeroTL(r.d(), r.type);
    r.expectGuard("setters");
  }
}

}  // namespace
