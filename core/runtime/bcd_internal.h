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

extern const uint64_t kPow10u64[20];  // 10^0 .. 10^19
u128 pow10u128(int k);                // 10^k for 0 <= k <= 38

// Reads the n (<= 19) digit bytes as a base-100 integer, bit 7 of the first byte masked.
inline u128 readSmall(const uint8_t* d, int n) {
  if (n <= 0) return 0;
  uint64_t acc = d[0] & 0x7F;
  int j = 1;
  int first = n < 9 ? n : 9;
  for (; j + 1 < first; j += 2) acc = acc * 10000 + d[j] * 100u + d[j + 1];
  for (; j < first; ++j) acc = acc * 100 + d[j];
  if (n <= 9) return acc;
  u128 wide = acc;
  while (j < n) {
    int chunk = n - j < 9 ? n - j : 9;
    uint64_t part = 0;
    for (int k = 0; k < chunk; ++k) part = part * 100 + d[j + k];
    wide = wide * kPow10u64[2 * chunk] + part;
    j += chunk;
  }
  return wide;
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
constexpr uint32_t kFlagFailed = 0x01;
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

void setNan(uint8_t* d, const TypeInfo& t);
void setZero(uint8_t* d, const TypeInfo& t);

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
