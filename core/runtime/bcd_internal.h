// Internals shared by the decimal (TqBCDII) sources: the type geometry, the fixed-capacity big
// integer behind values that do not fit 128 bits, and the two steps every operation ends
// with (read the operands' magnitudes, store an exact result rounded into a destination).
//
// Digit bytes, as TqSys.h draws them: a type (precision p, scale s) has n bytes that hold the
// integer value x 10^e in base 100, most significant byte first, where e = 2 * ((s + 1) >> 1)
// is the scale rounded up to even. For an odd s that integer ends in a 0 digit (the unused
// units digit of the last byte); an odd integer width i = p - s leaves the first byte below
// 10. Bit 7 of the first byte is the sign, a first byte whose low 7 bits are 100 or more is NaN.
// So reading a value is "base-100 integer C, value = C x 10^-e", and writing one is "round the
// exact result to scale s, check it is below 10^p, multiply by 10^(e - s), write n bytes".
//
// Everything works on the caller's memory and the stack; nothing allocates.
#pragma once

#include <cstdint>
#include <cstring>

namespace NS_TqSys {
namespace bcd {

using u128 = unsigned __int128;

constexpr uint8_t kNanByte = 101;
constexpr uint8_t kSignBit = 0x80;

// Geometry of a type word. Any 16-bit word gives sane numbers (0 <= n <= 128), so operations
// stay memory-safe on their own buffers even for types that TqBCDIICheckTypeTL refuses.
struct TypeInfo {
  int p;  // precision, 0..255
  int s;  // scale, -128..127
  int i;  // integer digits p - s
  int n;  // digit bytes
  int e;  // even scale: the bytes hold value x 10^e
};

inline TypeInfo typeInfo(uint16_t type) {
  TypeInfo t;
  t.p = type >> 8;
  t.s = static_cast<int8_t>(type & 0xFF);
  t.i = t.p - t.s;
  t.n = ((t.s + 1) >> 1) + ((t.i + 1) >> 1);
  t.e = 2 * ((t.s + 1) >> 1);
  return t;
}

inline bool isNanByte(uint8_t first) { return (first & 0x7F) >= 100; }

// Powers of ten and, for dividing by them without a hardware division, floor(2^64 / 10^k).
struct Pow10Tables {
  uint64_t p64[20];     // 10^0 .. 10^19
  uint64_t recip[20];   // floor(2^64 / 10^k) for k >= 1
  u128 p128[39];        // 10^0 .. 10^38
  constexpr Pow10Tables() : p64(), recip(), p128() {
    u128 v = 1;
    for (int k = 0; k < 39; ++k, v *= 10) {
      p128[k] = v;
      if (k < 20) {
        p64[k] = static_cast<uint64_t>(v);
        recip[k] = k == 0 ? 0 : static_cast<uint64_t>((static_cast<u128>(1) << 64) / v);
      }
    }
  }
};
inline constexpr Pow10Tables kPow10{};
inline constexpr const uint64_t* kPow10u64 = kPow10.p64;

inline u128 pow10u128(int k) { return kPow10.p128[k]; }  // 0 <= k <= 38

// m / 10^k for 1 <= k <= 19 with the remainder: the reciprocal estimate is the quotient or one
// below it (the error m x (2^64/10^k - recip) / 2^64 is below 1), so one correction suffices.
inline uint64_t divPow10(uint64_t m, int k, uint64_t& rem) {
  uint64_t d = kPow10.p64[k];
  uint64_t q = static_cast<uint64_t>((static_cast<u128>(m) * kPow10.recip[k]) >> 64);
  uint64_t r = m - q * d;
  if (r >= d) {
    ++q;
    r -= d;
  }
  rem = r;
  return q;
}

// (hi x 2^64 + lo) / d with hi < d, so that the quotient fits 64 bits: one hardware division.
inline uint64_t divNarrow(uint64_t hi, uint64_t lo, uint64_t d, uint64_t& rem) {
#if defined(__x86_64__)
  uint64_t q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
  rem = r;
  return q;
#else
  u128 n = (static_cast<u128>(hi) << 64) | lo;
  uint64_t q = static_cast<uint64_t>(n / d);
  rem = static_cast<uint64_t>(n - static_cast<u128>(q) * d);
  return q;
#endif
}

// v / d and v % d for a divisor of 64 bits: two narrow divisions.
inline u128 divWide(u128 v, uint64_t d, uint64_t& rem) {
  uint64_t hi = static_cast<uint64_t>(v >> 64);
  uint64_t qhi = hi / d;
  uint64_t qlo = divNarrow(hi - qhi * d, static_cast<uint64_t>(v), d, rem);
  return (static_cast<u128>(qhi) << 64) | qlo;
}

// v / 10^k and v % 10^k for 1 <= k <= 38, without the generic 128-bit division where the
// divisor fits 64 bits.
inline u128 divPow10(u128 v, int k, u128& rem) {
  if (k <= 19) {
    uint64_t hiRem, lowRem;
    uint64_t hi = divPow10(static_cast<uint64_t>(v >> 64), k, hiRem);
    uint64_t lo = divNarrow(hiRem, static_cast<uint64_t>(v), kPow10.p64[k], lowRem);
    rem = lowRem;
    return (static_cast<u128>(hi) << 64) | lo;
  }
  u128 q = v / kPow10.p128[k];
  rem = v - q * kPow10.p128[k];
  return q;
}

// Eight base-100 bytes (most significant first) as one integer below 10^16, lane by lane:
// pairs of bytes, then pairs of pairs, then the two halves.
inline uint64_t readEight(const uint8_t* d) {
  uint64_t v;
  std::memcpy(&v, d, 8);  // little endian: the first byte is the low lane
  v = (v & 0x00FF00FF00FF00FFULL) * 100 + ((v >> 8) & 0x00FF00FF00FF00FFULL);
  v = (v & 0x0000FFFF0000FFFFULL) * 10000 + ((v >> 16) & 0x0000FFFF0000FFFFULL);
  return (v & 0xFFFFFFFFULL) * 100000000ULL + (v >> 32);
}

inline uint32_t readFour(const uint8_t* d) {
  return (d[0] * 100u + d[1]) * 10000u + d[2] * 100u + d[3];
}

// Continues acc with n (<= 9) more base-100 bytes, taken as they are.
inline uint64_t readDigits(const uint8_t* d, int n, uint64_t acc) {
  int j = 0;
  if (n >= 8) {
    acc = acc * 10000000000000000ULL + readEight(d);
    j = 8;
  } else if (n >= 4) {
    acc = acc * 100000000ULL + readFour(d);
    j = 4;
  }
  for (; j < n; ++j) acc = acc * 100 + d[j];
  return acc;
}

// Reads n (<= 9) digit bytes as an integer below 10^18, bit 7 of the first byte masked.
inline uint64_t readU64(const uint8_t* d, int n) {
  return n <= 0 ? 0 : readDigits(d + 1, n - 1, d[0] & 0x7F);
}

// Writes four base-100 bytes of c (< 10^8).
inline void writeFour(uint8_t* d, uint32_t c) {
  uint32_t hi = c / 10000, lo = c % 10000;
  d[0] = static_cast<uint8_t>(hi / 100);
  d[1] = static_cast<uint8_t>(hi % 100);
  d[2] = static_cast<uint8_t>(lo / 100);
  d[3] = static_cast<uint8_t>(lo % 100);
}

// Writes v into n base-100 bytes (most significant first); v must be below 100^n.
inline void writeU64(uint8_t* d, int n, uint64_t v) {
  int j = n;
  while (j >= 4 && v != 0) {
    writeFour(d + j - 4, static_cast<uint32_t>(v % 100000000u));
    v /= 100000000u;
    j -= 4;
  }
  while (j > 0) {
    d[--j] = static_cast<uint8_t>(v % 100);
    v /= 100;
  }
}

// Reads the n (<= 19) digit bytes as a base-100 integer, bit 7 of the first byte masked.
inline u128 readSmall(const uint8_t* d, int n) {
  if (n <= 9) return readU64(d, n);
  const uint64_t e18 = 1000000000000000000ULL;
  int head = n - 9;  // 1..10 bytes, then 9 more
  u128 hi = head <= 9 ? static_cast<u128>(readU64(d, head))
                      : static_cast<u128>(d[0] & 0x7F) * e18 + readDigits(d + 1, 9, 0);
  return hi * e18 + readDigits(d + head, 9, 0);
}

// Writes v into n base-100 bytes (most significant first); v must be below 100^n.
void writeSmall(uint8_t* d, int n, u128 v);

// Unsigned big integer with 32-bit limbs, least significant first; len limbs are in use and
// the top one is not zero (len 0 is zero). The capacity holds 770 decimal digits: enough for
// any operand of any type word (256 digits) scaled by any difference of two scales, and for
// the product of two operands.
struct Wide {
  static constexpr int kCap = 80;
  int len;
  uint32_t w[kCap];

  bool isZero() const { return len == 0; }
  void setZero() { len = 0; }
  void setU128(u128 v);
  bool fitsU128() const { return len <= 4; }
  u128 toU128() const;
  int bitLength() const;
  // Multiplies by m and adds a; false (value undefined) when the capacity is exceeded.
  bool mulAdd(uint32_t m, uint32_t a);
  // Divides by d (not 0) in place and returns the remainder.
  uint32_t divSmall(uint32_t d);
  bool mulPow10(int k);
  void setPow10(int k);  // k <= 770
  void fromBytes(const uint8_t* d, int n);  // bit 7 of the first byte masked
  // Writes the value into n base-100 bytes; it must be below 100^n. Destroys the value.
  void toBytes(uint8_t* d, int n);
};

int compare(const Wide& a, const Wide& b);
bool add(Wide& r, const Wide& a, const Wide& b);  // r may be a or b
void sub(Wide& r, const Wide& a, const Wide& b);  // a >= b; r may be a or b
bool mul(Wide& r, const Wide& a, const Wide& b);  // r must be neither a nor b
// q = a / b, rem = a % b; b not zero; q and rem distinct from a, b and each other.
void divmod(Wide& q, Wide& rem, const Wide& a, const Wide& b);
// True when a < 10^k.
bool lessPow10(const Wide& a, int k);

// Rounding decision for a dropped part: half = the dropped part is at least half a unit of
// the last kept position (its first digit is 5 or more), any = it is not zero.
inline bool roundsUp(int mode, bool negative, bool half, bool any) {
  switch (mode) {
    case 1: return any && !negative;
    case 2: return any && negative;
    case 3: return any;
    case 4: return false;
    default: return half;
  }
}

// Result flags (TqSys.h names them TQBCDII_*).
constexpr uint32_t kFlagZero = 0x02;
constexpr uint32_t kFlagNegative = 0x04;
constexpr uint32_t kFlagOverflow = 0x11;  // with the failure bit
constexpr uint32_t kFlagInexact = 0x40;
constexpr uint32_t kFlagNanOperand = 0xB0;

// Operand as read from its digit bytes: value = (-1)^neg x magnitude x 10^-t.e.
struct Operand {
  TypeInfo t;
  bool nan;
  bool neg;  // sign bit
};

inline Operand inspect(const uint8_t* d, uint16_t type) {
  Operand o;
  o.t = typeInfo(type);
  if (o.t.n <= 0) {
    o.nan = o.neg = false;
  } else {
    o.nan = isNanByte(d[0]);
    o.neg = (d[0] & kSignBit) != 0;
  }
  return o;
}

// Every digit byte zero, bit 7 of the first masked.
bool allZero(const uint8_t* d, int n);

// Loads the magnitude; false when it needs the Wide form (more than 19 bytes).
inline bool loadSmall(const uint8_t* d, const TypeInfo& t, u128& mag) {
  if (t.n > 19) return false;
  mag = readSmall(d, t.n);
  return true;
}
inline void loadWide(const uint8_t* d, const TypeInfo& t, Wide& mag) { mag.fromBytes(d, t.n); }

inline void setNan(uint8_t* d, const TypeInfo& t) {
  if (t.n > 0) d[0] = kNanByte;
}
inline void setZero(uint8_t* d, const TypeInfo& t) {
  if (t.n > 0) std::memset(d, 0, t.n);
}

// Rounds mag, a magnitude at scale magScale, to `scale` in place with mode (neg: the value's
// sign, for the directed modes). sticky says that non-zero digits lie below mag's last digit
// (text with more decimals than were kept); it must only be set when scale < magScale.
// inexact receives whether a non-zero digit was dropped. The small form returns false when
// the result does not fit 128 bits (mag undefined); the wide form returns false when it would
// have more than maxDigits digits.
bool rescaleSmall(u128& mag, int magScale, int scale, int mode, bool neg, bool sticky,
                  bool& inexact);
bool rescaleWide(Wide& mag, int magScale, int scale, int mode, bool neg, bool sticky,
                 int maxDigits, bool& inexact);

// Stores (-1)^neg x r x 10^-t.s, r already at the destination scale: 17 and NaN when
// r >= 10^p; zero gives 66 when inexact, else 2; otherwise 0/4 plus 64 when inexact.
uint32_t storeScaledSmall(uint8_t* d, const TypeInfo& t, bool neg, u128 r, bool inexact);
uint32_t storeScaledWide(uint8_t* d, const TypeInfo& t, bool neg, Wide& r, bool inexact);

// Stores the exact value (-1)^neg x mag x 10^-scale (plus the sticky tail, see rescale) into
// the type, rounding with mode. The wide form uses mag as scratch.
uint32_t storeSmall(uint8_t* d, const TypeInfo& t, bool neg, u128 mag, int scale, int mode,
                    bool sticky = false);
uint32_t storeWide(uint8_t* d, const TypeInfo& t, bool neg, Wide& mag, int scale, int mode,
                   bool sticky = false);

// Copies the value of (srcDigits, src) into the destination with mode; the common end of
// copy, the integer conversions and the arithmetic on values read from bytes.
uint32_t copyValue(uint8_t* dst, const TypeInfo& dt, const uint8_t* src, const Operand& so,
                   int mode);

// Positions of the highest and lowest non-zero digit (bit 7 masked); false for zero.
bool significantRange(const uint8_t* d, const TypeInfo& t, int& high, int& low);

// Digit (0..9) at a position of the digit bytes, whatever the type's bounds; 0 outside the
// bytes. Used where a value is read digit by digit (hash, packed BCD).
int digitAt(const uint8_t* d, const TypeInfo& t, int position);

}  // namespace bcd
}  // namespace NS_TqSys
