// Decimal conversions to and from double, 64-bit integers, packed BCD, the ODBC numeric
// structure and the OLE DECIMAL.
#include <cmath>

#include "core/runtime/bcd_internal.h"
#include "TqSys.h"

using namespace NS_TqSys::bcd;

// The ODBC numeric layout is precision, scale and sign bytes followed by 16 value bytes; the
// conversions below fill those fields directly, so the struct must have no padding.
static_assert(sizeof(TqSqlNumeric) == 19, "SQL_NUMERIC_STRUCT is 19 bytes");
// The OLE DECIMAL puts the reserved word, scale and sign in the first four bytes, then Hi32 at
// offset 4 and Lo64 at offset 8; the conversions write hi32 and lo64 as whole fields, so these
// offsets must hold.
static_assert(sizeof(TqOleDecimal) == 16 && offsetof(TqOleDecimal, hi32) == 4 &&
                  offsetof(TqOleDecimal, lo64) == 8,
              "DECIMAL layout");

namespace {

// Integer scales beyond this change nothing (every digit is dropped, or nothing fits) and
// keep the scale arithmetic far from int overflow.
constexpr int kScaleClamp = 2000;

// For example, 5000 becomes 2000, -3000 becomes -2000, and 7 stays 7.
int clampScale(int scale) {
  return scale > kScaleClamp ? kScaleClamp : (scale < -kScaleClamp ? -kScaleClamp : scale);
}

// 10^k (k >= 0) built by factors of 1e8 and 10.
double powerOfTen(int k) {
  // Every intermediate is a power of ten, so the result is exact up to k = 22 (the largest power
  // of ten a double holds exactly); from k = 309 on it is infinity.
  double p = 1.0;
  for (; k >= 8; k -= 8) p *= 1e8;
  for (; k > 0; --k) p *= 10.0;
  return p;
}

// The value's unscaled integer, value x 10^s, which is the magnitude over 10 for an odd
// scale (the unused last digit) and the magnitude itself otherwise.
void unscaledWide(const uint8_t* d, const TypeInfo& t, Wide& r) {
  // For an odd scale e = s + 1, so the bytes carry one extra trailing zero. For s = 3, 1.234 is
  // stored as 12340, and dividing by 10 gives 1234.
  loadWide(d, t, r);
  if (t.e != t.s) r.divSmall(10);
}

// Rounds the value to `scale` into r, refusing results of more than maxDigits digits.
bool roundedInteger(const uint8_t* d, const Operand& o, int scale, int mode, int maxDigits,
                    Wide& r, bool& inexact) {
  u128 m;
  // The 128-bit path is taken only when the value has at most 19 bytes and the rescale fits 128
  // bits. Otherwise m is undefined, so the magnitude is reloaded from the bytes into the Wide
  // form.
  if (loadSmall(d, o.t, m) && rescaleSmall(m, o.t.e, scale, mode, o.neg, false, inexact)) {
    r.setU128(m);
  } else {
    loadWide(d, o.t, r);
    if (!rescaleWide(r, o.t.e, scale, mode, o.neg, false, maxDigits, inexact)) return false;
  }
  // The result is value x 10^scale, rounded. maxDigits is 20 for the unsigned caller and 19 for
  // the signed one, which keeps the later 128-bit read in range.
  return lessPow10(r, maxDigits);
}

}  // namespace

// ------------------------------------------------------------------------------ double

extern "C" TQSYS_API uint32_t TqBCDIIGetFromDoubleTL(uint8_t* digits, uint16_t type, double x) {
  TypeInfo t = typeInfo(type);
  // Both NaN and the infinities become the type's NaN, with the overflow flag.
  if (!std::isfinite(x)) {
    setNan(digits, t);
    return kFlagOverflow;
  }
  // The sign is taken from the sign bit, so -0.0 is seen as negative; it still ends up as zero
  // below.
  bool neg = std::signbit(x);
  double m = std::fabs(x);
  // This scales the magnitude to the destination scale: multiply for a positive scale, divide for
  // a negative one.
  double y = t.s >= 0 ? m * powerOfTen(t.s) : m / powerOfTen(-t.s);
  // This rounds the magnitude half up, which is half away from zero on the signed value.
  y = std::floor(y + 0.5);
  // After floor, y is a non-negative integer, so this test is true only when y is zero.
  if (y < 0.125) {
    setZero(digits, t);
    return kFlagZero;
  }
  // 3.4e38 is below 2^128 (about 3.40282e38), so the cast to u128 is defined.
  if (y < 3.4e38) return storeScaledSmall(digits, t, neg, static_cast<u128>(y), false);
  // y can be infinite only when the scaling multiplication overflowed.
  if (!std::isfinite(y)) {
    setNan(digits, t);
    return kFlagOverflow;
  }
  // An integral double beyond 128 bits: its exact value is mantissa x 2^shift.
  int exponent;
  // frexp gives y = mantissa x 2^exponent with mantissa in [0.5, 1); ldexp(mantissa, 53) is then
  // the exact 53-bit integer significand.
  double mantissa = std::frexp(y, &exponent);
  Wide w;
  w.setU128(static_cast<uint64_t>(std::ldexp(mantissa, 53)));
  // Because y >= 3.4e38, exponent is at least 128 and shift is at least 75. The loop multiplies by
  // 2^16 per step and by the remainder last; for exponent 130, shift 77 is four steps of 2^16 and
  // one of 2^13.
  for (int shift = exponent - 53; shift > 0; shift -= 16) w.mulAdd(1u << (shift < 16 ? shift : 16), 0);
  // This checks that the value is below 10^p; a larger value is stored as NaN with the overflow
  // flag.
  return storeScaledWide(digits, t, neg, w, false);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromDouble(TqBCDII* value, double x) {
  // The plain form forwards the value's own digits and type word.
  return TqBCDIIGetFromDoubleTL(value->digits, value->type, x);
}

extern "C" TQSYS_API uint32_t TqBCDII2DoubleTL(double* out, const uint8_t* digits, uint16_t type) {
  Operand o = inspect(digits, type);
  if (o.nan) return kFlagNanOperand;
  // allZero ignores the sign bit, so a negative zero returns +0.0 with only the zero flag.
  if (allZero(digits, o.t.n)) {
    *out = 0.0;
    return kFlagZero;
  }
  double acc = 0.0;
  int j = 0;
  while (j < o.t.n && (j == 0 ? (digits[0] & 0x7F) : digits[j]) == 0) ++j;
  // This is Horner evaluation in base 100, starting after the leading zero bytes. The first byte
  // is masked so the sign bit does not count as a digit.
  for (; j < o.t.n; ++j) acc = acc * 100.0 + (j == 0 ? (digits[0] & 0x7F) : digits[j]);
  // The bytes hold value x 10^e. For type 5.2 (e = 2), the bytes 01 23 45 give acc = 12345, and
  // dividing by 100 gives 123.45.
  double v = o.t.e >= 0 ? acc / powerOfTen(o.t.e) : acc * powerOfTen(-o.t.e);
  *out = o.neg ? -v : v;
  return o.neg ? kFlagNegative : 0;
}

extern "C" TQSYS_API uint32_t TqBCDII2Double(double* out, const TqBCDII* value) {
  return TqBCDII2DoubleTL(out, value->digits, value->type);
}

extern "C" TQSYS_API uint16_t TqBCDIITypeForDouble(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // The high word holds the sign, the 11 exponent bits and the top 20 mantissa bits; the masks
  // below drop the sign.
  int32_t hi = static_cast<int32_t>(bits >> 32);
  // floor(v x 0x268826AF / 2^51) is v's exponent bits times log10(2); +1 rounds negatives up.
  auto q = [](int32_t v) {
    int64_t f = (static_cast<int64_t>(v) * 0x268826AF) >> 51;
    return f < 0 ? f + 1 : f;
  };
  // b uses the exponent bits plus the first mantissa bit; c uses the exponent bits alone.
  int64_t b = q((hi & 0x7FF80000) - 0x295220) - 306;
  int64_t c = 323 - q(hi & 0x7FF00000);
  // The clamps keep both b and c within a signed byte. When b is capped at 63, c is held at -62 or
  // more; when c is capped at 62, b is held at -61 or more.
  if (b > 63) {
    b = 63;
    if (c < -62) c = -62;
  } else if (c >= 63) {
    c = 62;
    if (b < -61) b = -61;
  }
  // The high byte is the precision b + c and the low byte is the scale c, which is the layout
  // typeInfo reads back.
  return static_cast<uint16_t>(((b + c) << 8) | (c & 0xFF));
}

// ---------------------------------------------------------------------- 64-bit integers

extern "C" TQSYS_API uint32_t TqBCDIIGetFromUInt64TL(uint8_t* digits, uint16_t type, uint64_t v,
                                                     int scale) {
  // The stored value is v x 10^-scale; for example, v = 12345 with scale 2 gives 123.45. Mode 4
  // never rounds up, so digits below the destination scale are cut toward zero.
  return storeSmall(digits, typeInfo(type), false, v, clampScale(scale), 4);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromUInt64(TqBCDII* value, uint64_t v, int scale) {
  return TqBCDIIGetFromUInt64TL(value->digits, value->type, v, scale);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromInt64TL(uint8_t* digits, uint16_t type, int64_t v,
                                                    int scale) {
  TypeInfo t = typeInfo(type);
  bool neg = v < 0;
  // This forms |v| without signed overflow. For INT64_MIN, -(v + 1) is INT64_MAX, and adding 1 in
  // unsigned arithmetic gives 2^63.
  uint64_t mag = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  uint32_t flags = storeSmall(digits, t, neg, mag, clampScale(scale), 4);
  // storeSmall returns exactly kFlagOverflow when it wrote NaN, so only that outcome gets the sign
  // bit added.
  if (neg && flags == kFlagOverflow) {
    // The NaN of a negative integer that did not fit keeps the sign.
    if (t.n > 0) digits[0] |= kSignBit;
    flags |= kFlagNegative;
  }
  return flags;
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromInt64(TqBCDII* value, int64_t v, int scale) {
  return TqBCDIIGetFromInt64TL(value->digits, value->type, v, scale);
}

extern "C" TQSYS_API uint32_t TqBCDII2UInt64TL(uint64_t* out, const uint8_t* digits,
                                               uint16_t type, int scale, int mode) {
  Operand o = inspect(digits, type);
  if (o.nan) return kFlagNanOperand;
  Wide r;
  bool inexact;
  // The result is value x 10^scale, rounded with mode. 20 digits is the width of UINT64_MAX, and
  // anything wider fails here.
  if (!roundedInteger(digits, o, clampScale(scale), mode, 20, r, inexact)) return kFlagOverflow;
  if (r.isZero()) {
    *out = 0;
    // A non-zero value that rounds to zero, such as -0.4 at scale 0, lands here and reports zero,
    // with the inexact flag when a digit was dropped.
    return inexact ? (kFlagInexact | kFlagZero) : kFlagZero;
  }
  u128 v = r.toU128();
  // A negative value that is still non-zero after rounding has no unsigned result. A 20-digit
  // value above UINT64_MAX is also refused.
  if (o.neg || v > UINT64_MAX) return kFlagOverflow;
  *out = static_cast<uint64_t>(v);
  return inexact ? kFlagInexact : 0;
}

extern "C" TQSYS_API uint32_t TqBCDII2UInt64(uint64_t* out, const TqBCDII* value, int scale) {
  // Mode 0 rounds a dropped part of one half or more up in magnitude.
  return TqBCDII2UInt64TL(out, value->digits, value->type, scale, 0);
}

extern "C" TQSYS_API uint32_t TqBCDII2Int64TL(int64_t* out, const uint8_t* digits, uint16_t type,
                                              int scale, int mode) {
  Operand o = inspect(digits, type);
  if (o.nan) return kFlagNanOperand;
  Wide r;
  bool inexact;
  if (!roundedInteger(digits, o, clampScale(scale), mode, 19, r, inexact)) return kFlagOverflow;
  if (r.isZero()) {
    *out = 0;
    return inexact ? (kFlagInexact | kFlagZero) : kFlagZero;
  }
  u128 v = r.toU128();
  const u128 limit = static_cast<u128>(INT64_MAX);
  // The negative side allows one more than INT64_MAX, that is 2^63.
  if (v > limit + (o.neg ? 1 : 0)) return kFlagOverflow;
  *out = o.neg ? static_cast<int64_t>(-static_cast<int64_t>(v - 1) - 1) : static_cast<int64_t>(v);
  return (o.neg ? kFlagNegative : 0) | (inexact ? kFlagInexact : 0);
}

extern "C" TQSYS_API uint32_t TqBCDII2Int64(int64_t* out, const TqBCDII* value, int scale) {
  return TqBCDII2Int64TL(out, value->digits, value->type, scale, 0);
}

// -------------------------------------------------------------------------- packed BCD

namespace {

// Nibble j holds the digit at 10^(D - r - 1 - j), so the D nibbles span the powers from 10^(D-r-1)
// down to 10^-r.
struct PackedDescriptor {
  int digits;     // D
  bool isSigned;  // stored with the excess 8 x 10^(D-1)
  int scale;      // r
};

// The high 16 bits hold D, bit 15 marks the signed form, and the low 15 bits hold r, so r is never
// negative.
PackedDescriptor packedDescriptor(uint32_t descriptor) {
  return {static_cast<int>(descriptor >> 16), (descriptor & 0x8000u) != 0,
          static_cast<int>(descriptor & 0x7FFFu)};
}

int nibbleAt(const uint8_t* bytes, int j) {
  // Even j reads the high nibble. For example, j = 3 is the low nibble of byte 1.
  return (j & 1) ? (bytes[j >> 1] & 0x0F) : (bytes[j >> 1] >> 4);
}

TqErr toPacked(uint8_t* out, uint32_t descriptor, const uint8_t* digits, uint16_t type) {
  PackedDescriptor pd = packedDescriptor(descriptor);
  Operand o = inspect(digits, type);
  // NaN has no packed form.
  if (o.nan) return TQERR_COMMON_WRONG_ARGUMENTS;
  int high = 0, low = 0;
  bool zero = !significantRange(digits, o.t, high, low);
  // A negative zero is written as positive zero.
  bool neg = o.neg && !zero;
  if (neg && !pd.isSigned) return TQERR_COMMON_OVERFLOW;
  // Nibble j holds the digit at position top - j.
  const int top = pd.digits - pd.scale - 1;
  // There is no rounding: every significant digit must land in a nibble. With D = 5 and r = 2 (top
  // 2), 123.45 fits, while 1234.5 (high 3) and 1.234 (low -3) both overflow.
  if (!zero && (low < -pd.scale || high > top)) return TQERR_COMMON_OVERFLOW;
  if (pd.digits == 0) return TQERR_OK;
  // In the signed form the leading digit plus the excess of 8 must stay within one nibble, so a
  // leading digit above 7 is refused for either sign.
  if (pd.isSigned && !zero && digitAt(digits, o.t, top) > 7) return TQERR_COMMON_OVERFLOW;

  // put ORs nibbles into place, so all (D + 1) / 2 bytes are cleared first; for an odd D, the last
  // low nibble stays 0.
  std::memset(out, 0, (pd.digits + 1) / 2);
  auto put = [out](int j, int nibble) {
    out[j >> 1] |= static_cast<uint8_t>((j & 1) ? nibble : nibble << 4);
  };
  if (!neg) {
    for (int j = 0; j < pd.digits; ++j) {
      int digit = digitAt(digits, o.t, top - j);
      // For example, 42 signed with D = 3 and r = 0 has digits 0, 4, 2, which become the nibbles
      // 8, 4, 2.
      put(j, j == 0 && pd.isSigned ? digit + 8 : digit);
    }
    return TQERR_OK;
  }
  // Negative: 8 x 10^(D-1) - |N|, that is the ten's complement of |N| less 2 x 10^(D-1).
  int lowest = top - low;  // nibble of the lowest non-zero digit
  for (int j = 0; j < pd.digits; ++j) {
    int digit = digitAt(digits, o.t, top - j);
    int c = j < lowest ? 9 - digit : (j == lowest ? 10 - digit : 0);
    put(j, j == 0 ? c - 2 : c);
  }
  return TQERR_OK;
}

TqErr fromPacked(uint8_t* digits, uint16_t type, const uint8_t* bytes, uint32_t descriptor) {
  PackedDescriptor pd = packedDescriptor(descriptor);
  TypeInfo t = typeInfo(type);
  for (int j = 0; j < pd.digits; ++j) {
    int nibble = nibbleAt(bytes, j);
    // Only the leading nibble of a signed number may exceed 9, since it carries the excess.
    if (nibble > 9 && !(j == 0 && pd.isSigned)) return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  if (pd.digits == 0) {
    setZero(digits, t);
    return TQERR_OK;
  }
  // Digits of |N|, nibble by nibble, with the excess removed.
  bool neg = false;
  int lowestStored = -1;  // lowest non-zero nibble of the stored number
  // In the signed form, a stored number below 8 x 10^(D-1) means the value is negative.
  if (pd.isSigned && nibbleAt(bytes, 0) < 8) {
    neg = true;
    for (int j = pd.digits - 1; j >= 0; --j)
      if (nibbleAt(bytes, j) != 0) {
        lowestStored = j;
        break;
      }
  }
  auto digitOf = [&](int j) {
    int nibble = nibbleAt(bytes, j);
    if (!pd.isSigned) return nibble;
    if (!neg) return j == 0 ? nibble - 8 : nibble;
    // A stored value of all zero nibbles decodes to the most negative value, with 8 as the leading
    // digit.
    if (lowestStored < 0) return j == 0 ? 8 : 0;  // the stored zero is -8 x 10^(D-1)
    // This reverses the complement. For the nibbles 7, 5, 8 (lowestStored 2), it gives 0, 4, 2,
    // which is -42.
    int c = j < lowestStored ? 9 - nibble : (j == lowestStored ? 10 - nibble : 0);
    return j == 0 ? c - 2 : c;
  };
  int first = -1, last = -1;
  for (int j = 0; j < pd.digits; ++j)
    if (digitOf(j) != 0) {
      if (first < 0) first = j;
      last = j;
    }
  if (first < 0) {
    setZero(digits, t);
    return TQERR_OK;
  }
  const int top = pd.digits - pd.scale - 1;
  int high = top - first, low = top - last;
  // The digits must fit the destination's integer and fraction widths; otherwise this reports
  // overflow rather than rounding.
  if (high >= t.i || low < -t.s) return TQERR_COMMON_OVERFLOW;
  // At most p digits remain: exact, no rounding.
  Wide w;
  w.setZero();
  // This builds the integer of digits first..last. For 1.50 with D = 3 and r = 2, w is 15 and low
  // is -1.
  for (int j = first; j <= last; ++j) w.mulAdd(10, static_cast<uint32_t>(digitOf(j)));
  // A scale of -low places w back at its power of ten, so the example above stores 1.5.
  storeWide(digits, t, neg, w, -low, 0);
  return TQERR_OK;
}

}  // namespace

// The TL forms take digits and type separately; the plain forms take them from one TqBCDII.
extern "C" TQSYS_API TqErr TqBCDII2BCDTL(uint8_t* out, uint32_t descriptor, const uint8_t* digits,
                                         uint16_t type) {
  return toPacked(out, descriptor, digits, type);
}

extern "C" TQSYS_API TqErr TqBCDII2BCD(uint8_t* out, uint32_t descriptor, const TqBCDII* value) {
  return toPacked(out, descriptor, value->digits, value->type);
}

extern "C" TQSYS_API TqErr TqBCDIIGetFromBCDTL(uint8_t* digits, uint16_t type,
                                               const uint8_t* bytes, uint32_t descriptor) {
  return fromPacked(digits, type, bytes, descriptor);
}

extern "C" TQSYS_API TqErr TqBCDIIGetFromBCD(TqBCDII* value, const uint8_t* bytes,
                                             uint32_t descriptor) {
  return fromPacked(value->digits, value->type, bytes, descriptor);
}

// ------------------------------------------------------------- ODBC numeric, OLE DECIMAL

extern "C" TQSYS_API uint32_t TqBCDII2SqlNumericStructTL(TqSqlNumeric* out, const uint8_t* digits,
                                                         uint16_t type) {
  Operand o = inspect(digits, type);
  if (o.nan) return kFlagNanOperand;
  Wide r;
  // This produces the unscaled integer at the type's own scale s, as ODBC expects.
  unscaledWide(digits, o.t, r);
  bool overflow = r.bitLength() > 128;
  for (int j = 0; j < 16; ++j) {
    int limb = j / 4;
    // This writes the low 128 bits little endian, four bytes per 32-bit limb; bytes past the used
    // limbs are zero.
    out->val[j] = limb < r.len ? static_cast<uint8_t>(r.w[limb] >> (8 * (j % 4))) : 0;
  }
  // On overflow, val already holds the truncated low 128 bits, but sign, precision and scale are
  // left untouched.
  if (overflow) return kFlagOverflow;
  bool zero = r.isZero();
  bool neg = o.neg && !zero;
  // ODBC uses 1 for positive and 0 for negative.
  out->sign = neg ? 0 : 1;
  out->precision = static_cast<uint8_t>(o.t.p);
  out->scale = static_cast<int8_t>(o.t.s);
  return zero ? kFlagZero : (neg ? kFlagNegative : 0);
}

extern "C" TQSYS_API uint32_t TqBCDII2SqlNumericStruct(TqSqlNumeric* out, const TqBCDII* value) {
  return TqBCDII2SqlNumericStructTL(out, value->digits, value->type);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromSqlNumericStructTL(uint8_t* digits, uint16_t type,
                                                               const TqSqlNumeric* numeric) {
  u128 v = 0;
  // val[15] is the most significant byte.
  for (int j = 15; j >= 0; --j) v = (v << 8) | numeric->val[j];
  // The numeric's own precision and scale fields are not read; val is taken as an integer at the
  // destination type's scale, and a sign of 0 means negative.
  return storeScaledSmall(digits, typeInfo(type), numeric->sign == 0, v, false);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromSqlNumericStruct(TqBCDII* value,
                                                             const TqSqlNumeric* numeric) {
  return TqBCDIIGetFromSqlNumericStructTL(value->digits, value->type, numeric);
}

extern "C" TQSYS_API uint32_t TqBCDII2DECIMALTL(TqOleDecimal* out, const uint8_t* digits,
                                                uint16_t type) {
  Operand o = inspect(digits, type);
  if (o.nan) return kFlagNanOperand;
  Wide r;
  unscaledWide(digits, o.t, r);
  // lo64 is built from limbs 0 and 1, and hi32 from limb 2, so the low 96 bits are written even
  // when the value overflows.
  out->lo64 = (r.len > 0 ? r.w[0] : 0) | (static_cast<uint64_t>(r.len > 1 ? r.w[1] : 0) << 32);
  out->hi32 = r.len > 2 ? r.w[2] : 0;
  if (r.bitLength() > 96) return kFlagOverflow;
  bool zero = r.isZero();
  bool neg = o.neg && !zero;
  // 0x80 is the DECIMAL negative sign.
  out->sign = neg ? 0x80 : 0;
  // The scale is the type word's low byte as is.
  out->scale = static_cast<uint8_t>(type & 0xFF);
  return zero ? kFlagZero : (neg ? kFlagNegative : 0);
}

extern "C" TQSYS_API uint32_t TqBCDII2DECIMAL(TqOleDecimal* out, const TqBCDII* value) {
  return TqBCDII2DECIMALTL(out, value->digits, value->type);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromDECIMALTL(uint8_t* digits, uint16_t type,
                                                      const TqOleDecimal* decimal) {
  // The 96-bit integer is read at the destination's scale, and the decimal's scale field is not
  // used. Only the sign 0x80 counts as negative.
  u128 v = (static_cast<u128>(decimal->hi32) << 64) | decimal->lo64;
  return storeScaledSmall(digits, typeInfo(type), decimal->sign == 0x80, v, false);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromDECIMAL(TqBCDII* value, const TqOleDecimal* decimal) {
  return TqBCDIIGetFromDECIMALTL(value->digits, value->type, decimal);
}
