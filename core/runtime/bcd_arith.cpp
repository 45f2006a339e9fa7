// Decimal arithmetic, rounding, comparison and the order-preserving hash.
//
// Every operation computes the exact result and rounds it once into the destination's type.
// Operands of up to 19 digit bytes (38 digits) run on 128-bit integers; anything larger, or an
// intermediate that outgrows 128 bits, takes the Wide path with the same rules.
#include "core/runtime/bcd_internal.h"
#include "TqSys.h"

using namespace NS_TqSys::bcd;

namespace {

constexpr u128 kHalfU128 = static_cast<u128>(1) << 127;

// a x 10^k when that stays below 2^127 (so a sum of two such stays below 2^128).
bool scaleUpSmall(u128& a, int k) {
  if (k == 0 || a == 0) return true;
  if (k > 38) return false;
  u128 p = pow10u128(k);
  if (a >= kHalfU128 / p) return false;
  a *= p;
  return true;
}

uint32_t addValues(uint8_t* rd, uint16_t rt, const uint8_t* ad, uint16_t at, const uint8_t* bd,
                   uint16_t bt, int mode, bool negateB) {
  Operand a = inspect(ad, at), b = inspect(bd, bt);
  TypeInfo r = typeInfo(rt);
  if (a.nan || b.nan) {
    setNan(rd, r);
    return kFlagNanOperand;
  }
  bool an = a.neg, bn = b.neg != negateB;
  int scale = a.t.e > b.t.e ? a.t.e : b.t.e;
  u128 ma, mb;
  if (loadSmall(ad, a.t, ma) && loadSmall(bd, b.t, mb) && scaleUpSmall(ma, scale - a.t.e) &&
      scaleUpSmall(mb, scale - b.t.e)) {
    if (an == bn) return storeSmall(rd, r, an, ma + mb, scale, mode);
    if (ma >= mb) return storeSmall(rd, r, an, ma - mb, scale, mode);
    return storeSmall(rd, r, bn, mb - ma, scale, mode);
  }
  Wide wa, wb;
  loadWide(ad, a.t, wa);
  loadWide(bd, b.t, wb);
  wa.mulPow10(scale - a.t.e);  // at most 256 + 256 digits: within the capacity
  wb.mulPow10(scale - b.t.e);
  if (an == bn) {
    add(wa, wa, wb);
    return storeWide(rd, r, an, wa, scale, mode);
  }
  if (compare(wa, wb) >= 0) {
    sub(wa, wa, wb);
    return storeWide(rd, r, an, wa, scale, mode);
  }
  sub(wb, wb, wa);
  return storeWide(rd, r, bn, wb, scale, mode);
}

uint32_t mulValues(uint8_t* rd, uint16_t rt, const uint8_t* ad, uint16_t at, const uint8_t* bd,
                   uint16_t bt, int mode) {
  Operand a = inspect(ad, at), b = inspect(bd, bt);
  TypeInfo r = typeInfo(rt);
  if (a.nan || b.nan) {
    setNan(rd, r);
    return kFlagNanOperand;
  }
  bool neg = a.neg != b.neg;
  int scale = a.t.e + b.t.e;
  u128 ma, mb;
  if (loadSmall(ad, a.t, ma) && loadSmall(bd, b.t, mb)) {
    if (ma == 0 || mb == 0) {
      setZero(rd, r);
      return kFlagZero;
    }
    u128 product;
    if (ma <= UINT64_MAX && mb <= UINT64_MAX) {
      product = static_cast<u128>(static_cast<uint64_t>(ma)) * static_cast<uint64_t>(mb);
      return storeSmall(rd, r, neg, product, scale, mode);
    }
    if (!__builtin_mul_overflow(ma, mb, &product)) return storeSmall(rd, r, neg, product, scale, mode);
  }
  Wide wa, wb, product;
  loadWide(ad, a.t, wa);
  loadWide(bd, b.t, wb);
  if (wa.isZero() || wb.isZero()) {
    setZero(rd, r);
    return kFlagZero;
  }
  mul(product, wa, wb);
  return storeWide(rd, r, neg, product, scale, mode);
}

uint32_t divValues(uint8_t* rd, uint16_t rt, const uint8_t* ad, uint16_t at, const uint8_t* bd,
                   uint16_t bt, int mode) {
  Operand a = inspect(ad, at), b = inspect(bd, bt);
  TypeInfo r = typeInfo(rt);
  if (a.nan || b.nan) {
    setNan(rd, r);
    return kFlagNanOperand;
  }
  if (allZero(bd, b.t.n)) {
    setNan(rd, r);
    return kFlagOverflow;
  }
  if (allZero(ad, a.t.n)) {
    setZero(rd, r);
    return kFlagZero;
  }
  bool neg = a.neg != b.neg;
  // Quotient at the result's scale: a x 10^x / b with the operands' magnitudes.
  int x = r.s + b.t.e - a.t.e;
  u128 n, d;
  if (loadSmall(ad, a.t, n) && loadSmall(bd, b.t, d)) {
    if (x >= 0 ? scaleUpSmall(n, x) : scaleUpSmall(d, -x)) {
      u128 q, rem;
      if (n <= UINT64_MAX && d <= UINT64_MAX) {
        q = static_cast<uint64_t>(n) / static_cast<uint64_t>(d);
        rem = static_cast<uint64_t>(n) % static_cast<uint64_t>(d);
      } else {
        q = n / d;
        rem = n % d;
      }
      if (roundsUp(mode, neg, rem >= d - rem, rem != 0)) q += 1;
      return storeScaledSmall(rd, r, neg, q, rem != 0);
    }
  }
  Wide wn, wd, q, rem;
  loadWide(ad, a.t, wn);
  loadWide(bd, b.t, wd);
  // Both stay within 256 + 384 digits, inside the capacity.
  if (x >= 0)
    wn.mulPow10(x);
  else
    wd.mulPow10(-x);
  divmod(q, rem, wn, wd);
  bool any = !rem.isZero();
  add(rem, rem, rem);
  if (roundsUp(mode, neg, compare(rem, wd) >= 0, any)) q.mulAdd(1, 1);
  return storeScaledWide(rd, r, neg, q, any);
}

uint32_t modValues(uint8_t* rd, uint16_t rt, const uint8_t* ad, uint16_t at, const uint8_t* bd,
                   uint16_t bt, int mode) {
  Operand a = inspect(ad, at), b = inspect(bd, bt);
  TypeInfo r = typeInfo(rt);
  if (a.nan || b.nan) return kFlagOverflow;
  if (allZero(bd, b.t.n)) {
    setNan(rd, r);
    return kFlagOverflow;
  }
  Wide wa, wb, n, d, q, rem;
  loadWide(ad, a.t, wa);
  loadWide(bd, b.t, wb);
  // Truncated quotient |a| / |b|, limited to 31 integer digits.
  n = wa;
  d = wb;
  if (b.t.e >= a.t.e)
    n.mulPow10(b.t.e - a.t.e);
  else
    d.mulPow10(a.t.e - b.t.e);
  divmod(q, rem, n, d);
  if (!lessPow10(q, 31)) return kFlagOverflow;
  // t = q x |b| at b's scale must fit precision 62.
  Wide t;
  mul(t, q, wb);
  if (!lessPow10(t, 62 + b.t.e - b.t.s)) return kFlagOverflow;
  // |a| - |t| >= 0 at the finer of the two scales; the remainder keeps a's sign.
  int scale = a.t.e > b.t.e ? a.t.e : b.t.e;
  wa.mulPow10(scale - a.t.e);
  t.mulPow10(scale - b.t.e);
  sub(wa, wa, t);
  return storeWide(rd, r, a.neg, wa, scale, mode);
}

uint32_t roundValue(uint8_t* dd, uint16_t type, int scale, int mode) {
  Operand o = inspect(dd, type);
  const TypeInfo& t = o.t;
  if (o.nan) return kFlagNanOperand;
  if (allZero(dd, t.n)) return kFlagZero;
  uint32_t signFlag = o.neg ? kFlagNegative : 0;
  if (scale >= t.s) return signFlag;
  if (-scale >= t.i) {
    // No digit of the type survives: the value becomes zero, or needs a digit the type lacks.
    if ((mode == 1 && !o.neg) || (mode == 2 && o.neg)) {
      setNan(dd, t);
      return kFlagOverflow | kFlagNegative;
    }
    bool up = mode == 3 || (mode != 1 && mode != 2 && mode != 4 &&
                            TqBCDIIGetDigitTL(dd, type, -scale - 1) >= 5);
    if (up) {
      setNan(dd, t);
      return kFlagOverflow;
    }
    setZero(dd, t);
    return kFlagInexact | kFlagZero;
  }
  bool inexact;
  u128 m;
  if (loadSmall(dd, t, m)) {
    rescaleSmall(m, t.e, scale, mode, o.neg, false, inexact);
    if (!inexact) return signFlag;
    // Back to the type's own scale; a carry beyond its integer digits overflows.
    bool unused;
    if (!rescaleSmall(m, scale, t.s, 0, o.neg, false, unused)) {
      setNan(dd, t);
      return kFlagOverflow;
    }
    return storeScaledSmall(dd, t, o.neg, m, true);
  }
  Wide w;
  loadWide(dd, t, w);
  rescaleWide(w, t.e, scale, mode, o.neg, false, t.p, inexact);
  if (!inexact) return signFlag;
  bool unused;
  if (!rescaleWide(w, scale, t.s, 0, o.neg, false, t.p, unused)) {
    setNan(dd, t);
    return kFlagOverflow;
  }
  return storeScaledWide(dd, t, o.neg, w, true);
}

// Magnitudes aligned on the point: -1, 0, 1.
int compareMagnitudes(const uint8_t* ad, const TypeInfo& at, const uint8_t* bd,
                      const TypeInfo& bt) {
  int scale = at.e > bt.e ? at.e : bt.e;
  u128 ma, mb;
  if (loadSmall(ad, at, ma) && loadSmall(bd, bt, mb) && scaleUpSmall(ma, scale - at.e) &&
      scaleUpSmall(mb, scale - bt.e))
    return ma < mb ? -1 : (ma > mb ? 1 : 0);
  Wide wa, wb;
  loadWide(ad, at, wa);
  loadWide(bd, bt, wb);
  wa.mulPow10(scale - at.e);
  wb.mulPow10(scale - bt.e);
  return compare(wa, wb);
}

int signBit(const uint8_t* d, const TypeInfo& t) { return t.n > 0 ? (d[0] & kSignBit) : 0; }

int compareSameType(const uint8_t* ad, const uint8_t* bd, int n) {
  for (int j = 0; j < n; ++j)
    if (ad[j] != bd[j]) return static_cast<int>(ad[j]) - static_cast<int>(bd[j]);
  return 0;
}

}  // namespace

extern "C" TQSYS_API uint32_t TqBCDIIAddTL(uint8_t* rDigits, uint16_t rType,
                                           const uint8_t* aDigits, uint16_t aType,
                                           const uint8_t* bDigits, uint16_t bType, int mode) {
  return addValues(rDigits, rType, aDigits, aType, bDigits, bType, mode, false);
}

extern "C" TQSYS_API uint32_t TqBCDIIAdd(TqBCDII* result, const TqBCDII* a, const TqBCDII* b) {
  return addValues(result->digits, result->type, a->digits, a->type, b->digits, b->type, 0,
                   false);
}

extern "C" TQSYS_API uint32_t TqBCDIISubTL(uint8_t* rDigits, uint16_t rType,
                                           const uint8_t* aDigits, uint16_t aType,
                                           const uint8_t* bDigits, uint16_t bType, int mode) {
  return addValues(rDigits, rType, aDigits, aType, bDigits, bType, mode, true);
}

extern "C" TQSYS_API uint32_t TqBCDIISub(TqBCDII* result, const TqBCDII* a, const TqBCDII* b) {
  return addValues(result->digits, result->type, a->digits, a->type, b->digits, b->type, 0,
                   true);
}

extern "C" TQSYS_API uint32_t TqBCDIIMulTL(uint8_t* rDigits, uint16_t rType,
                                           const uint8_t* aDigits, uint16_t aType,
                                           const uint8_t* bDigits, uint16_t bType, int mode) {
  return mulValues(rDigits, rType, aDigits, aType, bDigits, bType, mode);
}

extern "C" TQSYS_API uint32_t TqBCDIIMulEx(TqBCDII* result, const TqBCDII* a, const TqBCDII* b,
                                           int mode) {
  return mulValues(result->digits, result->type, a->digits, a->type, b->digits, b->type, mode);
}

extern "C" TQSYS_API uint32_t TqBCDIIMul(TqBCDII* result, const TqBCDII* a, const TqBCDII* b) {
  return TqBCDIIMulEx(result, a, b, 0);
}

extern "C" TQSYS_API uint32_t TqBCDIIDivTL(uint8_t* rDigits, uint16_t rType,
                                           const uint8_t* aDigits, uint16_t aType,
                                           const uint8_t* bDigits, uint16_t bType, int mode) {
  return divValues(rDigits, rType, aDigits, aType, bDigits, bType, mode);
}

extern "C" TQSYS_API uint32_t TqBCDIIDivEx(TqBCDII* result, const TqBCDII* a, const TqBCDII* b,
                                           int mode) {
  return divValues(result->digits, result->type, a->digits, a->type, b->digits, b->type, mode);
}

extern "C" TQSYS_API uint32_t TqBCDIIDiv(TqBCDII* result, const TqBCDII* a, const TqBCDII* b) {
  return TqBCDIIDivEx(result, a, b, 0);
}

extern "C" TQSYS_API uint32_t TqBCDIIModTL(uint8_t* rDigits, uint16_t rType,
                                           const uint8_t* aDigits, uint16_t aType,
                                           const uint8_t* bDigits, uint16_t bType, int mode) {
  return modValues(rDigits, rType, aDigits, aType, bDigits, bType, mode);
}

extern "C" TQSYS_API uint32_t TqBCDIIMod(TqBCDII* result, const TqBCDII* a, const TqBCDII* b) {
  return modValues(result->digits, result->type, a->digits, a->type, b->digits, b->type, 0);
}

extern "C" TQSYS_API uint32_t TqBCDIINegTL(uint8_t* digits, uint16_t type) {
  TypeInfo t = typeInfo(type);
  if (t.n <= 0) return kFlagZero;
  if (isNanByte(digits[0])) return kFlagNanOperand;
  bool bytesZero = digits[0] == 0 && allZero(digits, t.n);
  if (bytesZero) return kFlagZero;
  digits[0] ^= kSignBit;
  return (digits[0] & kSignBit) ? kFlagNegative : 0;
}

extern "C" TQSYS_API uint32_t TqBCDIINeg(TqBCDII* value) {
  return TqBCDIINegTL(value->digits, value->type);
}

extern "C" TQSYS_API uint32_t TqBCDIIRoundTL(uint8_t* digits, uint16_t type, int scale,
                                             int mode) {
  return roundValue(digits, type, scale, mode);
}

extern "C" TQSYS_API uint32_t TqBCDIIRound(TqBCDII* value, int scale, int mode) {
  return roundValue(value->digits, value->type, scale, mode);
}

extern "C" TQSYS_API int TqBCDIIIsRoundTL(const uint8_t* digits, uint16_t type, int scale) {
  uint16_t ex = TqBCDIIGetValueTypeExTL(digits, type);
  int p = ex >> 8, s = static_cast<int8_t>(ex & 0xFF);
  if (p != 0 && s >= 0) return scale >= s ? 1 : 0;
  return scale >= 0 ? 1 : 0;
}

extern "C" TQSYS_API int TqBCDIIIsRound(const TqBCDII* value, int scale) {
  return TqBCDIIIsRoundTL(value->digits, value->type, scale);
}

extern "C" TQSYS_API int TqBCDIIFastCmpTL(const uint8_t* aDigits, const uint8_t* bDigits,
                                          uint16_t type) {
  TypeInfo t = typeInfo(type);
  int sa = signBit(aDigits, t), sb = signBit(bDigits, t);
  if (sa != sb) return sa ? -1 : 1;
  return sa ? compareSameType(bDigits, aDigits, t.n) : compareSameType(aDigits, bDigits, t.n);
}

extern "C" TQSYS_API int TqBCDIICmpTL(const uint8_t* aDigits, uint16_t aType,
                                      const uint8_t* bDigits, uint16_t bType) {
  if (aType == bType) return TqBCDIIFastCmpTL(aDigits, bDigits, aType);
  TypeInfo at = typeInfo(aType), bt = typeInfo(bType);
  int sa = signBit(aDigits, at), sb = signBit(bDigits, bt);
  if (sa != sb) return sa ? -1 : 1;
  int c = compareMagnitudes(aDigits, at, bDigits, bt);
  return sa ? -c : c;
}

extern "C" TQSYS_API int TqBCDIICmp(const TqBCDII* a, const TqBCDII* b) {
  return TqBCDIICmpTL(a->digits, a->type, b->digits, b->type);
}

extern "C" TQSYS_API uint64_t TqBCDIICalcHashTL(const uint8_t* digits, uint16_t type) {
  TypeInfo t = typeInfo(type);
  int high, low;
  if (!significantRange(digits, t, high, low)) return 0x8000000000000000ULL;
  // Index x of the type's digit string is position i - 1 - x.
  int g = t.i - 1 - high;
  if (g > 15) g = 15;
  int last = ((t.i + g) & 1) ? 16 : 15;
  uint64_t m = 0;
  for (int j = 0; j <= last; ++j) m = m * 10 + static_cast<uint64_t>(digitAt(digits, t, t.i - 1 - g - j));
  if (last == 15) m *= 10;
  uint64_t x = m | (static_cast<uint64_t>(31 - g) << 59);
  return (digits[0] & kSignBit) ? ~x : x + 1;
}

extern "C" TQSYS_API uint64_t TqBCDIICalcHash(const TqBCDII* value) {
  return TqBCDIICalcHashTL(value->digits, value->type);
}
