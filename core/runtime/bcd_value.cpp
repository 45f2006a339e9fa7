// Decimal values: reading and storing digit bytes, the rescaling step every operation ends
// with, and the setters and inspectors of TqSys.h's "Decimal numbers" section.
#include "core/runtime/bcd_internal.h"
#include "TqSys.h"

namespace NS_TqSys {
namespace bcd {

// Reports whether n digit bytes hold zero. The sign bit of the first byte is ignored, so a
// negative zero also counts as zero, and an n of zero or less counts as zero too.
bool allZero(const uint8_t* d, int n) {
  if (n <= 0) return true;
  if ((d[0] & 0x7F) != 0) return false;
  for (int j = 1; j < n; ++j)
    if (d[j] != 0) return false;
  return true;
}

// Returns the decimal digit at a position counted from the units digit, where negative positions
// are fractional. Each byte holds two digits, and the first byte's sign bit is masked off.
// Positions outside the 2*t.n stored digits read as 0. With t.n 2 and t.e 2, position 0 gives q 2,
// the units digit of byte 0, and position -1 gives q 1, the tens digit of byte 1.
int digitAt(const uint8_t* d, const TypeInfo& t, int position) {
  int q = position + t.e;  // digit index from the end of the bytes
  if (q < 0 || q >= 2 * t.n) return 0;
  int j = t.n - 1 - (q >> 1);
  int byte = j == 0 ? (d[0] & 0x7F) : d[j];
  return (q & 1) ? byte / 10 : byte % 10;
}

// Brings mag from magScale fractional digits to scale. Dropped digits are rounded by mode, and
// inexact is set if any of them, or sticky, was non-zero. It returns false only when scaling up
// would not fit 128 bits. Example: mag 12345 at scale 3 going to scale 1 gives k 2, quotient 123
// and remainder 45. So half is false, any is true, and roundsUp decides whether the result becomes
// 124.
bool rescaleSmall(u128& mag, int magScale, int scale, int mode, bool neg, bool sticky,
                  bool& inexact) {
  // Scales are bounded by the type words and callers (|scale| well below 2^20), so the
  // difference cannot overflow an int.
  int k = magScale - scale;
  inexact = false;
  if (k > 0) {
    bool half, any;
    if (k > 38) {
      // mag < 2^128 < 5 x 10^38: below half a unit.
      half = false;
      any = mag != 0 || sticky;
      mag = 0;
    } else if (mag <= UINT64_MAX && k <= 19) {
      uint64_t rem;
      mag = divPow10(static_cast<uint64_t>(mag), k, rem);
      // half means the dropped part is at least half a unit, and any tells roundsUp whether that
      // part was exactly zero.
      half = rem >= 5 * kPow10u64[k - 1];
      any = rem != 0 || sticky;
    } else {
      u128 rem;
      mag = divPow10(mag, k, rem);
      half = rem >= 5 * pow10u128(k - 1);
      any = rem != 0 || sticky;
    }
    inexact = any;
    if (roundsUp(mode, neg, half, any)) mag += 1;
    return true;
  }
  // Scaling up a zero never fails. Otherwise 10^-k must exist in 128 bits, and the product must
  // not pass the 128-bit maximum.
  if (k < 0 && mag != 0) {
    if (-k > 38) return false;
    u128 p = pow10u128(-k);
    if (mag > ~static_cast<u128>(0) / p) return false;
    mag *= p;
  }
  return true;
}

// Wide counterpart of rescaleSmall, with one more rule: scaling up also fails when the result
// would reach 10^maxDigits.
bool rescaleWide(Wide& mag, int magScale, int scale, int mode, bool neg, bool sticky,
                 int maxDigits, bool& inexact) {
  int k = magScale - scale;
  inexact = false;
  if (k > 0) {
    bool half, any;
    // Dropping this many digits clears the value and counts it as below half a unit.
    if (k > 32 * Wide::kCap * 3 / 10 + 1) {
      half = false;
      any = !mag.isZero() || sticky;
      mag.setZero();
    } else {
      // Drop all but the first dropped digit, remembering whether anything non-zero went.
      bool tail = sticky;
      int drop = k - 1;
      // Dividing by 10^9 keeps each divisor within 32 bits. For k 12, one 10^9 step and one 10^2
      // step drop eleven digits, and the divide by 10 then yields the twelfth digit, which decides
      // half.
      for (; drop >= 9; drop -= 9) tail |= mag.divSmall(1000000000u) != 0;
      if (drop > 0) tail |= mag.divSmall(static_cast<uint32_t>(kPow10u64[drop])) != 0;
      uint32_t first = mag.divSmall(10);
      half = first >= 5;
      any = first != 0 || tail;
    }
    inexact = any;
    if (roundsUp(mode, neg, half, any)) mag.mulAdd(1, 1);
    return true;
  }
  if (k < 0 && !mag.isZero()) {
    // mag times 10^-k stays below 10^maxDigits only when mag is below 10^(maxDigits+k). For
    // example, maxDigits 20 with k -3 needs mag below 10^17.
    if (-k > maxDigits || !lessPow10(mag, maxDigits + k)) return false;
    mag.mulPow10(-k);  // below 10^maxDigits, which the callers keep within the capacity
  }
  return true;
}

// Writes r, already at the type's byte scale, into the digit bytes and returns the result flags. A
// zero result is written unsigned and reports kFlagZero without kFlagNegative, so a negative zero
// is never stored.
uint32_t storeScaledSmall(uint8_t* d, const TypeInfo& t, bool neg, u128 r, bool inexact) {
  // Only types of up to 38 digits can overflow here, because 10^39 is already beyond 128 bits.
  if (t.p <= 38 && r >= pow10u128(t.p)) {
    setNan(d, t);
    return kFlagOverflow;
  }
  if (r == 0) {
    setZero(d, t);
    return inexact ? (kFlagInexact | kFlagZero) : kFlagZero;
  }
  if (r <= UINT64_MAX) {
    uint64_t x = static_cast<uint64_t>(r);
    // With an odd scale, x 12345 puts 50 in the last byte and writes 1234 into the bytes before
    // it.
    if (t.e != t.s) {
      // Odd scale: the last byte's units digit is the unused 0.
      d[t.n - 1] = static_cast<uint8_t>((x % 10) * 10);
      writeU64(d, t.n - 1, x / 10);
    } else {
      writeU64(d, t.n, x);
    }
  } else if (t.e != t.s) {
    u128 units;
    r = divPow10(r, 1, units);
    d[t.n - 1] = static_cast<uint8_t>(units * 10);
    writeSmall(d, t.n - 1, r);
  } else {
    writeSmall(d, t.n, r);
  }
  // The sign goes in last because the digit writers fill d[0] with digits.
  if (neg) d[0] |= kSignBit;
  return (neg ? kFlagNegative : 0) | (inexact ? kFlagInexact : 0);
}

// Values that fit 128 bits take the small path. toBytes consumes r, so r is passed by reference
// and is left changed.
uint32_t storeScaledWide(uint8_t* d, const TypeInfo& t, bool neg, Wide& r, bool inexact) {
  if (r.fitsU128()) return storeScaledSmall(d, t, neg, r.toU128(), inexact);
  if (!lessPow10(r, t.p)) {
    setNan(d, t);
    return kFlagOverflow;
  }
  if (t.e != t.s) {
    // Splits off the last digit into the tens place of the last byte before toBytes consumes the
    // rest.
    uint8_t last = static_cast<uint8_t>(r.divSmall(10) * 10);
    r.toBytes(d, t.n - 1);
    d[t.n - 1] = last;
  } else {
    r.toBytes(d, t.n);
  }
  if (neg) d[0] |= kSignBit;
  return (neg ? kFlagNegative : 0) | (inexact ? kFlagInexact : 0);
}

// Stores mag, held at scale, into a value of type t, rescaling to the type's scale with rounding
// mode and sticky. When scaling up overflows 128 bits, the value is retried in Wide. The exception
// is a type of at most 38 digits: such a result is at least 2^128, which exceeds 10^38, so it
// overflows anyway.
uint32_t storeSmall(uint8_t* d, const TypeInfo& t, bool neg, u128 mag, int scale, int mode,
                    bool sticky) {
  u128 r = mag;
  bool inexact;
  if (!rescaleSmall(r, scale, t.s, mode, neg, sticky, inexact)) {
    if (t.p <= 38) {
      setNan(d, t);
      return kFlagOverflow;
    }
    Wide w;
    w.setU128(mag);
    // The original mag is passed on, because r was never scaled.
    return storeWide(d, t, neg, w, scale, mode, sticky);
  }
  return storeScaledSmall(d, t, neg, r, inexact);
}

// Rescales mag in place to the type's byte scale, limited to t.p digits, and stores it. A result
// that needs more digits becomes NaN with kFlagOverflow.
uint32_t storeWide(uint8_t* d, const TypeInfo& t, bool neg, Wide& mag, int scale, int mode,
                   bool sticky) {
  bool inexact;
  if (!rescaleWide(mag, scale, t.s, mode, neg, sticky, t.p, inexact)) {
    setNan(d, t);
    return kFlagOverflow;
  }
  return storeScaledWide(d, t, neg, mag, inexact);
}

// Finds the positions, numbered as in digitAt, of the most and least significant non-zero digits;
// returns false for zero. units is the position of a byte's units digit, and its tens digit is one
// higher. Example: t.n 2, t.e 2, bytes 5 and 30 (value 5.30). First byte 0 gives units 0, so high
// is 0. Last byte 1 gives units -2, and 30 ends in 0, so low is -1.
bool significantRange(const uint8_t* d, const TypeInfo& t, int& high, int& low) {
  int first = -1, last = -1;
  for (int j = 0; j < t.n; ++j) {
    int b = j == 0 ? (d[0] & 0x7F) : d[j];
    if (b != 0) {
      if (first < 0) first = j;
      last = j;
    }
  }
  if (first < 0) return false;
  int units = 2 * (t.n - 1 - first) - t.e;
  int fb = first == 0 ? (d[0] & 0x7F) : d[first];
  high = fb >= 10 ? units + 1 : units;
  units = 2 * (t.n - 1 - last) - t.e;
  int lb = last == 0 ? (d[0] & 0x7F) : d[last];
  low = lb % 10 != 0 ? units : units + 1;
  return true;
}

// Loads the source magnitude, in 128 bits when it fits, and stores it at the source's byte scale.
// storeSmall or storeWide then does all rescaling and rounding into the destination type.
uint32_t copyValue(uint8_t* dst, const TypeInfo& dt, const uint8_t* src, const Operand& so,
                   int mode) {
  u128 mag;
  if (loadSmall(src, so.t, mag)) return storeSmall(dst, dt, so.neg, mag, so.t.e, mode);
  Wide w;
  loadWide(src, so.t, w);
  return storeWide(dst, dt, so.neg, w, so.t.e, mode);
}

}  // namespace bcd
}  // namespace NS_TqSys

using namespace NS_TqSys::bcd;

namespace {

// Returns the narrowest type that holds exactly the significant digits: precision high-low+1 and
// scale -low. It returns 0 for a NaN, a zero or a byteless value. 5.30 has high 0 and low -1,
// giving two digits at scale 1; 1200 gives two digits at scale -2.
uint16_t valueTypeEx(const uint8_t* d, uint16_t type) {
  TypeInfo t = typeInfo(type);
  if (t.n <= 0 || isNanByte(d[0])) return 0;
  int high, low;
  if (!significantRange(d, t, high, low)) return 0;
  return TQBCDII_TYPE(high - low + 1, -low);
}

// Like valueTypeEx, but the result never has a negative scale or fewer digits than its scale, and
// zero or NaN give 1 digit at scale 0. Precision is the high byte and scale the signed low byte.
// 1200 becomes 4 digits at scale 0, and 0.005 (1 digit, scale 3) becomes 3 digits at scale 3.
uint16_t valueType(const uint8_t* d, uint16_t type) {
  uint16_t ex = valueTypeEx(d, type);
  if (ex == 0) return TQBCDII_TYPE(1, 0);
  int p = ex >> 8, s = static_cast<int8_t>(ex & 0xFF);
  if (s < 0) return TQBCDII_TYPE(p - s, 0);
  if (p < s) return TQBCDII_TYPE(s, s);
  return ex;
}

// Writes the largest magnitude the type holds, all nines, adding the sign bit for the minimum. An
// odd integer digit count leaves only one digit in the first byte. An odd scale leaves the last
// byte's units digit at 0, as TqBCDIICheckTL requires.
void setExtreme(uint8_t* d, uint16_t type, bool negative) {
  TypeInfo t = typeInfo(type);
  if (t.n <= 0) return;
  std::memset(d, 99, t.n);
  if (t.i & 1) d[0] = 9;
  if (t.s & 1) d[t.n - 1] = static_cast<uint8_t>(d[t.n - 1] - d[t.n - 1] % 10);
  if (negative) d[0] |= kSignBit;
}

}  // namespace

extern "C" TQSYS_API void TqBCDIIInit(TqBCDII* value, uint16_t type) {
  value->type = type;
  setNan(value->digits, typeInfo(type));
}

extern "C" TQSYS_API uint16_t TqBCDIIGetType(const TqBCDII* value) { return value->type; }

// Accepts a precision byte of 1 to 63 (type 256 to 16383) and a signed scale byte from -62 to 62.
extern "C" TQSYS_API int TqBCDIICheckTypeTL(uint16_t type) {
  int s = static_cast<int8_t>(type & 0xFF);
  return type >= 256 && type <= 16383 && s >= -62 && s <= 62 ? 1 : 0;
}

// Returns INVALID for a bad type or digit byte, and NAN with INVALID for the NaN marker. Otherwise
// it returns ZERO for zero, NEGATIVE for a negative value and 0 for a positive one. A negative
// zero is invalid, which matches storeScaledSmall storing zero unsigned.
extern "C" TQSYS_API uint32_t TqBCDIICheckTL(const uint8_t* digits, uint16_t type) {
  if (!TqBCDIICheckTypeTL(type)) return TQBCDII_INVALID;
  TypeInfo t = typeInfo(type);
  if (digits[0] == kNanByte) return TQBCDII_NAN | TQBCDII_INVALID;
  int first = digits[0] & 0x7F;
  if (first > ((t.i & 1) ? 9 : 99)) return TQBCDII_INVALID;
  for (int j = 1; j < t.n; ++j)
    if (digits[j] >= 100) return TQBCDII_INVALID;
  // With a single byte, first already has the sign bit removed.
  int last = t.n == 1 ? first : digits[t.n - 1];
  if ((t.s & 1) && last % 10 != 0) return TQBCDII_INVALID;
  bool negative = (digits[0] & kSignBit) != 0;
  if (allZero(digits, t.n)) return negative ? TQBCDII_INVALID : TQBCDII_ZERO;
  return negative ? TQBCDII_NEGATIVE : 0;
}

extern "C" TQSYS_API uint32_t TqBCDIICheck(const TqBCDII* value) {
  return TqBCDIICheckTL(value->digits, value->type);
}

extern "C" TQSYS_API void TqBCDIISetZeroTL(uint8_t* digits, uint16_t type) {
  setZero(digits, typeInfo(type));
}

extern "C" TQSYS_API void TqBCDIISetZero(TqBCDII* value) {
  TqBCDIISetZeroTL(value->digits, value->type);
}

// Only the first byte marks a NaN, so no type is needed.
extern "C" TQSYS_API void TqBCDIISetNANTL(uint8_t* digits) { digits[0] = kNanByte; }

extern "C" TQSYS_API void TqBCDIISetNAN(TqBCDII* value) {
  setNan(value->digits, typeInfo(value->type));
}

extern "C" TQSYS_API int TqBCDIIIsNANTL(const uint8_t* digits) {
  return isNanByte(digits[0]) ? 1 : 0;
}

extern "C" TQSYS_API int TqBCDIIIsNAN(const TqBCDII* value) {
  // A type with no bytes is never NaN, and its digits are not read.
  return typeInfo(value->type).n > 0 && isNanByte(value->digits[0]) ? 1 : 0;
}

extern "C" TQSYS_API int TqBCDIISignTL(const uint8_t* digits, uint16_t type) {
  TypeInfo t = typeInfo(type);
  if (t.n <= 0) return 0;
  // Any set sign bit reads as negative without the digits being checked.
  if (digits[0] & kSignBit) return -1;
  return allZero(digits, t.n) ? 0 : 1;
}

extern "C" TQSYS_API int TqBCDIISign(const TqBCDII* value) {
  return TqBCDIISignTL(value->digits, value->type);
}

extern "C" TQSYS_API void TqBCDIISetMinTL(uint8_t* digits, uint16_t type) {
  setExtreme(digits, type, true);
}

extern "C" TQSYS_API void TqBCDIISetMaxTL(uint8_t* digits, uint16_t type) {
  setExtreme(digits, type, false);
}

extern "C" TQSYS_API void TqBCDIISetMin(TqBCDII* value) { setExtreme(value->digits, value->type, true); }

extern "C" TQSYS_API void TqBCDIISetMax(TqBCDII* value) { setExtreme(value->digits, value->type, false); }

extern "C" TQSYS_API int TqBCDIIGetDigitTL(const uint8_t* digits, uint16_t type, int position) {
  TypeInfo t = typeInfo(type);
  // Only positions from -t.s up to t.i-1 belong to the type, and all others read as 0.
  if (position >= t.i || position < -t.s) return 0;
  return digitAt(digits, t, position);
}

extern "C" TQSYS_API int TqBCDIIGetDigit(const TqBCDII* value, int position) {
  return TqBCDIIGetDigitTL(value->digits, value->type, position);
}

extern "C" TQSYS_API uint32_t TqBCDIICopyTL(uint8_t* dstDigits, uint16_t dstType,
                                            const uint8_t* srcDigits, uint16_t srcType,
                                            int mode) {
  Operand so = inspect(srcDigits, srcType);
  TypeInfo dt = typeInfo(dstType);
  // A NaN source gives a NaN destination and kFlagNanOperand, with no rounding.
  if (so.nan) {
    setNan(dstDigits, dt);
    return kFlagNanOperand;
  }
  return copyValue(dstDigits, dt, srcDigits, so, mode);
}

extern "C" TQSYS_API uint32_t TqBCDIICopy(TqBCDII* destination, const TqBCDII* source) {
  // Plain copies use mode 0.
  return TqBCDIICopyTL(destination->digits, destination->type, source->digits, source->type, 0);
}

extern "C" TQSYS_API uint16_t TqBCDIIGetValueTypeExTL(const uint8_t* digits, uint16_t type) {
  return valueTypeEx(digits, type);
}

extern "C" TQSYS_API uint16_t TqBCDIIGetValueTypeEx(const TqBCDII* value) {
  return valueTypeEx(value->digits, value->type);
}

extern "C" TQSYS_API uint16_t TqBCDIIGetValueTypeTL(const uint8_t* digits, uint16_t type) {
  return valueType(digits, type);
}

extern "C" TQSYS_API uint16_t TqBCDIIGetValueType(const TqBCDII* value) {
  return valueType(value->digits, value->type);
}
