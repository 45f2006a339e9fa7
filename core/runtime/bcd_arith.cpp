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

inline int digitByte(const uint8_t* d, int j) { return j == 0 ? (d[0] & 0x7F) : d[j]; }

// Up to eight digit bytes as the lanes of one word, the last byte in the lowest lane, so that a
// binary carry runs from the less to the more significant digit.
inline uint64_t loadLanes(const uint8_t* d, int m) {
  if (m == 8) {
    uint64_t v;
    std::memcpy(&v, d, 8);
    return __builtin_bswap64(v);
  }
  uint64_t v = 0;
  for (int j = 0; j < m; ++j) v = (v << 8) | d[j];
  return v;
}

inline void storeLanes(uint8_t* d, int m, uint64_t v) {
  if (m == 8) {
    v = __builtin_bswap64(v);
    std::memcpy(d, &v, 8);
    return;
  }
  for (int j = m - 1; j >= 0; --j, v >>= 8) d[j] = static_cast<uint8_t>(v);
}

// 99 in each of the m low lanes.
inline uint64_t laneNines(int m) {
  return m == 8 ? 0x6363636363636363ULL : 0x6363636363636363ULL & ((1ULL << (8 * m)) - 1);
}

// x + y + carryIn over m base-100 lanes (each 0..99): carryOut receives the carry out of the
// top lane. Adding 156 to a lane makes the binary carry leave it exactly when its decimal sum
// reaches 100; the lanes that kept their carry get the 156 back.
inline uint64_t addLanes(uint64_t x, uint64_t y, unsigned carryIn, int m, unsigned& carryOut) {
  const uint64_t k = 0x9C9C9C9C9C9C9C9CULL;
  const uint64_t s = x + y + carryIn;  // lanes up to 199: no carry between them yet
  uint64_t t;
  const bool top = __builtin_add_overflow(s, k, &t);
  // Bit 8(i+1) of s ^ k ^ t is the carry out of lane i.
  uint64_t out = ((s ^ k ^ t) >> 8) & 0x0001010101010101ULL;
  if (top) out |= 1ULL << 56;
  t -= (~out & 0x0101010101010101ULL) * 0x9C;
  if (m == 8) {
    carryOut = top;
    return t;
  }
  // Lanes above m were zero: lane m now holds the carry, the ones above it nothing.
  carryOut = static_cast<unsigned>((t >> (8 * m)) & 1);
  return t & ((1ULL << (8 * m)) - 1);
}

// a + b when both operands and the result have one type: base-100 digits added or subtracted
// byte by byte, no conversion. The result is exact.
uint32_t addSameType(uint8_t* rd, uint16_t type, const uint8_t* ad, const uint8_t* bd,
                     bool negateB) {
  const TypeInfo t = typeInfo(type);
  const int n = t.n;
  if (n <= 0) return kFlagZero;
  if (isNanByte(ad[0]) || isNanByte(bd[0])) {
    setNan(rd, t);
    return kFlagNanOperand;
  }
  const bool an = (ad[0] & kSignBit) != 0, bn = ((bd[0] & kSignBit) != 0) != negateB;
  if (n <= 9) {
    // The first byte apart, the other (up to eight) bytes as lanes of one word.
    const int m = n - 1;
    const uint64_t x = loadLanes(ad + 1, m), y = loadLanes(bd + 1, m);
    const int fx = ad[0] & 0x7F, fy = bd[0] & 0x7F;
    // Both the sum and the difference are computed and one is picked: signs of prices are
    // not predictable, and a mispredicted branch costs more than the second small sum.
    // The difference is |larger| + (99..9 - |smaller|) + 1 with the final carry dropped.
    const bool same = an == bn;
    const bool xLarger = fx != fy ? fx > fy : x >= y;
    const uint64_t big = xLarger ? x : y, small = xLarger ? y : x;
    const int fbig = xLarger ? fx : fy, fsmall = xLarger ? fy : fx;
    unsigned sumCarry, diffCarry;
    const uint64_t sum = addLanes(x, y, 0, m, sumCarry);
    const uint64_t diff = addLanes(big, laneNines(m) - small, 1, m, diffCarry);
    const uint64_t lanes = same ? sum : diff;
    const int first = same ? fx + fy + static_cast<int>(sumCarry)
                           : fbig - fsmall - 1 + static_cast<int>(diffCarry);
    const bool neg = same ? an : (xLarger ? an : bn);
    if (same && first > ((t.i & 1) ? 9 : 99)) {
      setNan(rd, t);
      return kFlagOverflow;
    }
    storeLanes(rd + 1, m, lanes);
    rd[0] = static_cast<uint8_t>(first);
    if (first == 0 && lanes == 0) return kFlagZero;
    if (neg) rd[0] |= kSignBit;
    return neg ? kFlagNegative : 0;
  }
  bool neg;
  if (an == bn) {
    int carry = 0;
    for (int j = n - 1; j >= 0; --j) {
      int v = digitByte(ad, j) + digitByte(bd, j) + carry;
      carry = v >= 100;
      rd[j] = static_cast<uint8_t>(carry ? v - 100 : v);
    }
    if (carry || rd[0] > ((t.i & 1) ? 9 : 99)) {
      setNan(rd, t);
      return kFlagOverflow;
    }
    neg = an;
  } else {
    int c = 0;
    for (int j = 0; j < n && c == 0; ++j) c = digitByte(ad, j) - digitByte(bd, j);
    if (c == 0) {
      std::memset(rd, 0, n);
      return kFlagZero;
    }
    // Larger magnitude minus the smaller; the larger one's sign.
    const uint8_t* big = c > 0 ? ad : bd;
    const uint8_t* small = c > 0 ? bd : ad;
    neg = c > 0 ? an : bn;
    int borrow = 0;
    for (int j = n - 1; j >= 0; --j) {
      int v = digitByte(big, j) - digitByte(small, j) - borrow;
      borrow = v < 0;
      rd[j] = static_cast<uint8_t>(borrow ? v + 100 : v);
    }
  }
  if (neg) {
    if (allZero(rd, n)) return kFlagZero;
    rd[0] |= kSignBit;
    return kFlagNegative;
  }
  return allZero(rd, n) ? kFlagZero : 0;
}

// Any types; kept out of line so that the same-type path stays small.
__attribute__((noinline)) uint32_t addAnyTypes(uint8_t* rd, uint16_t rt, const uint8_t* ad,
                                               uint16_t at, const uint8_t* bd, uint16_t bt,
                                               int mode, bool negateB) {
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

inline uint32_t addValues(uint8_t* rd, uint16_t rt, const uint8_t* ad, uint16_t at,
                          const uint8_t* bd, uint16_t bt, int mode, bool negateB) {
  if (at == rt && bt == rt) return addSameType(rd, rt, ad, bd, negateB);
  return addAnyTypes(rd, rt, ad, at, bd, bt, mode, negateB);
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
      } else if (d <= UINT64_MAX) {
        uint64_t r64;
        q = divWide(n, static_cast<uint64_t>(d), r64);
        rem = r64;
      } else {
        q = n / d;
        rem = n - q * d;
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
  // The zero divisor is checked first: NaN by zero is still a NaN result, not an unwritten one.
  if (allZero(bd, b.t.n)) {
    setNan(rd, r);
    return kFlagOverflow;
  }
  if (a.nan || b.nan) return kFlagOverflow;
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
  // Beyond +-1000 nothing changes (no type has that many digits); the bound keeps -scale safe.
  if (scale < -1000) scale = -1000;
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
  // Digit slots count from the end of the bytes (slot q is position q - e); the slots below
  // c are dropped. -scale < i keeps slot c inside the bytes.
  const int n = t.n, c = t.e - scale;
  const int kb = n - 1 - (c >> 1);  // the byte that holds slot c, the last kept digit
  int first;                         // the first dropped digit
  bool tail = false;                 // any non-zero digit below it
  int j = kb + 1;
  if (c & 1) {
    first = digitByte(dd, kb) % 10;
  } else {
    first = dd[j] / 10;
    tail = dd[j] % 10 != 0;
    ++j;
  }
  for (; j < n && !tail; ++j) tail = dd[j] != 0;
  if (first == 0 && !tail) return signFlag;

  const bool up = roundsUp(mode, o.neg, first >= 5, true);
  const uint8_t sign = dd[0] & kSignBit;
  if (kb + 1 < n) std::memset(dd + kb + 1, 0, n - kb - 1);
  int v = digitByte(dd, kb);
  if (c & 1) v -= v % 10;
  if (up) {
    // One unit of the last kept position, carried through the bytes.
    v += (c & 1) ? 10 : 1;
    for (j = kb; v >= 100; v = digitByte(dd, j) + 1) {
      dd[j] = static_cast<uint8_t>(v - 100);
      if (--j < 0) {
        setNan(dd, t);
        return kFlagOverflow;
      }
    }
    dd[j] = static_cast<uint8_t>(v);
    if ((dd[0] & 0x7F) > ((t.i & 1) ? 9 : 99)) {
      setNan(dd, t);
      return kFlagOverflow;
    }
    dd[0] |= sign;
    return kFlagInexact | signFlag;
  }
  dd[kb] = static_cast<uint8_t>(v);
  if (allZero(dd, n)) {
    dd[0] = 0;
    return kFlagInexact | kFlagZero;
  }
  dd[0] |= sign;
  return kFlagInexact | signFlag;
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
