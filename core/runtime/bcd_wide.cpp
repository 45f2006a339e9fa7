// The fixed-capacity big integer behind decimal values that do not fit 128 bits. Plain
// schoolbook arithmetic on 32-bit limbs; division is Knuth's algorithm D.
#include "core/runtime/bcd_internal.h"

namespace NS_TqSys {
namespace bcd {

namespace {

// Removes zero limbs from the top, so len is exact and zero has len 0. compare and bitLength rely
// on this.
void trim(Wide& a) {
  while (a.len > 0 && a.w[a.len - 1] == 0) --a.len;
}

}  // namespace

// Writes v as two-digit bytes into d[0..n), filling from the end. While v exceeds 64 bits and 8
// bytes remain, it splits off 16 digits as two 8-digit groups of four bytes each. The rest, now
// within 64 bits, goes to writeU64. A 39-digit v takes two such steps.
void writeSmall(uint8_t* d, int n, u128 v) {
  int j = n;
  while (v > UINT64_MAX && j >= 8) {
    u128 rem;
    v = divPow10(v, 16, rem);
    uint64_t lo = static_cast<uint64_t>(rem);
    writeFour(d + j - 4, static_cast<uint32_t>(lo % 100000000u));
    writeFour(d + j - 8, static_cast<uint32_t>(lo / 100000000u));
    j -= 8;
  }
  writeU64(d, j, static_cast<uint64_t>(v));
}

void Wide::setU128(u128 v) {
  len = 0;
  while (v != 0) {
    w[len++] = static_cast<uint32_t>(v);
    v >>= 32;
  }
}

u128 Wide::toU128() const {
  u128 v = 0;
  // Correct only when len is at most 4; storeScaledWide checks fitsU128 before calling this.
  for (int k = len - 1; k >= 0; --k) v = (v << 32) | w[k];
  return v;
}

int Wide::bitLength() const {
  if (len == 0) return 0;
  // The top limb is non-zero after trim, so __builtin_clz is defined here.
  return 32 * (len - 1) + (32 - __builtin_clz(w[len - 1]));
}

// Sets the value to value times m plus a. It returns false if a new top limb would exceed kCap, by
// which point the low limbs have already been replaced. On a zero value it yields a, which
// fromBytes relies on.
bool Wide::mulAdd(uint32_t m, uint32_t a) {
  uint64_t carry = a;
  for (int k = 0; k < len; ++k) {
    uint64_t t = static_cast<uint64_t>(w[k]) * m + carry;
    w[k] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) {
    if (len >= kCap) return false;
    w[len++] = static_cast<uint32_t>(carry);
  }
  trim(*this);
  return true;
}

// Divides in place by a non-zero d and returns the remainder. Each step's quotient fits 32 bits
// because rem stays below d.
uint32_t Wide::divSmall(uint32_t d) {
  uint64_t rem = 0;
  for (int k = len - 1; k >= 0; --k) {
    uint64_t cur = (rem << 32) | w[k];
    w[k] = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
  trim(*this);
  return static_cast<uint32_t>(rem);
}

// Multiplies by 10^k in steps of 10^9, the largest power of ten that fits a 32-bit multiplier.
// Zero stays zero, and false means the capacity was exceeded.
bool Wide::mulPow10(int k) {
  if (len == 0) return true;
  for (; k >= 9; k -= 9)
    if (!mulAdd(1000000000u, 0)) return false;
  return k == 0 || mulAdd(static_cast<uint32_t>(kPow10u64[k]), 0);
}

void Wide::setPow10(int k) {
  len = 1;
  w[0] = 1;
  // The result of mulPow10 is not checked; lessPow10 only calls this with k inside its capacity
  // bound.
  mulPow10(k);
}

void Wide::fromBytes(const uint8_t* d, int n) {
  len = 0;
  int j = 0;
  // Leading groups of up to four bytes (10^8 fits a limb multiplier).
  int head = n % 4;
  if (head == 0 && n > 0) head = 4;
  uint32_t c = 0;
  for (; j < head; ++j) c = c * 100 + (j == 0 ? (d[0] & 0x7Fu) : d[j]);
  if (c != 0) {
    w[0] = c;
    len = 1;
  }
  for (; j < n; j += 4) {
    c = ((d[j] * 100u + d[j + 1]) * 100u + d[j + 2]) * 100u + d[j + 3];
    // This also works while len is still 0, because mulAdd on zero yields c.
    mulAdd(100000000u, c);
  }
}

// Writes the value into n two-digit bytes, last byte first, and zero-fills the leading ones. It
// consumes the value by dividing it down and writes no sign bit.
void Wide::toBytes(uint8_t* d, int n) {
  int j = n;
  while (j >= 4) {
    uint32_t c = divSmall(100000000u);
    uint32_t hi = c / 10000, lo = c % 10000;
    d[j - 4] = static_cast<uint8_t>(hi / 100);
    d[j - 3] = static_cast<uint8_t>(hi % 100);
    d[j - 2] = static_cast<uint8_t>(lo / 100);
    d[j - 1] = static_cast<uint8_t>(lo % 100);
    j -= 4;
  }
  while (j > 0) d[--j] = static_cast<uint8_t>(divSmall(100));
}

int compare(const Wide& a, const Wide& b) {
  // Comparing limb counts first is valid because both operands are trimmed.
  if (a.len != b.len) return a.len < b.len ? -1 : 1;
  for (int k = a.len - 1; k >= 0; --k)
    if (a.w[k] != b.w[k]) return a.w[k] < b.w[k] ? -1 : 1;
  return 0;
}

// r may be a or b, because each limb is read before the same index is written; the test's
// add(back, back, r) uses this. The carry is at most 1.
bool add(Wide& r, const Wide& a, const Wide& b) {
  const Wide& longer = a.len >= b.len ? a : b;
  const Wide& shorter = a.len >= b.len ? b : a;
  uint64_t carry = 0;
  int k = 0;
  for (; k < shorter.len; ++k) {
    uint64_t t = static_cast<uint64_t>(longer.w[k]) + shorter.w[k] + carry;
    r.w[k] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  for (; k < longer.len; ++k) {
    uint64_t t = static_cast<uint64_t>(longer.w[k]) + carry;
    r.w[k] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  int len = longer.len;
  if (carry != 0) {
    if (len >= Wide::kCap) return false;
    r.w[len++] = 1;
  }
  r.len = len;
  return true;
}

// Requires a to be at least b, and r may alias either operand.
void sub(Wide& r, const Wide& a, const Wide& b) {
  int64_t borrow = 0;
  int k = 0;
  for (; k < b.len; ++k) {
    int64_t t = static_cast<int64_t>(a.w[k]) - b.w[k] - borrow;
    borrow = t < 0;
    r.w[k] = static_cast<uint32_t>(t + (borrow << 32));
  }
  for (; k < a.len; ++k) {
    int64_t t = static_cast<int64_t>(a.w[k]) - borrow;
    borrow = t < 0;
    r.w[k] = static_cast<uint32_t>(t + (borrow << 32));
  }
  r.len = a.len;
  trim(r);
}

// r must be distinct from a and b, since it is zeroed before they are read.
bool mul(Wide& r, const Wide& a, const Wide& b) {
  if (a.len == 0 || b.len == 0) {
    r.len = 0;
    return true;
  }
  int len = a.len + b.len;
  if (len > Wide::kCap) {
    // The top limb may still be zero; only then does the product fit.
    if (len - 1 > Wide::kCap || a.bitLength() + b.bitLength() > 32 * Wide::kCap) return false;
  }
  // If the product has one limb more than kCap, the bit-length guard above shows that limb is
  // zero, so kCap limbs suffice.
  int stored = len < Wide::kCap ? len : Wide::kCap;
  for (int k = 0; k < stored; ++k) r.w[k] = 0;
  for (int x = 0; x < a.len; ++x) {
    uint64_t carry = 0;
    for (int y = 0; y < b.len; ++y) {
      uint64_t t = static_cast<uint64_t>(a.w[x]) * b.w[y] + r.w[x + y] + carry;
      r.w[x + y] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    // A carry into index stored can only go to that zero top limb, so skipping the write loses
    // nothing.
    if (x + b.len < stored) r.w[x + b.len] = static_cast<uint32_t>(carry);
  }
  r.len = stored;
  trim(r);
  return true;
}

// Sets q to a / b and rem to a mod b for a non-zero b. A single-limb divisor uses divSmall. Longer
// divisors use algorithm D on shifted copies, which is why un has one limb more than a.
void divmod(Wide& q, Wide& rem, const Wide& a, const Wide& b) {
  if (compare(a, b) < 0) {
    q.len = 0;
    rem = a;
    return;
  }
  if (b.len == 1) {
    q = a;
    uint32_t r = q.divSmall(b.w[0]);
    rem.setU128(r);
    return;
  }
  // Normalise so that the divisor's top limb has its high bit set.
  const int n = b.len, m = a.len - b.len;
  const int shift = __builtin_clz(b.w[n - 1]);
  uint32_t vn[Wide::kCap];
  uint32_t un[Wide::kCap + 1];
  for (int k = n - 1; k > 0; --k)
    vn[k] = (b.w[k] << shift) | (shift ? static_cast<uint32_t>(static_cast<uint64_t>(b.w[k - 1]) >> (32 - shift)) : 0);
  vn[0] = b.w[0] << shift;
  un[a.len] = shift ? static_cast<uint32_t>(static_cast<uint64_t>(a.w[a.len - 1]) >> (32 - shift)) : 0;
  for (int k = a.len - 1; k > 0; --k)
    un[k] = (a.w[k] << shift) | (shift ? static_cast<uint32_t>(static_cast<uint64_t>(a.w[k - 1]) >> (32 - shift)) : 0);
  un[0] = a.w[0] << shift;

  const uint64_t base = 1ULL << 32;
  for (int j = m; j >= 0; --j) {
    uint64_t num = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
    // qhat estimates the next quotient limb from the top two limbs. The loop lowers it while it
    // reaches the base or overshoots against the second divisor limb. It stops once rhat reaches
    // the base, which is algorithm D's stopping rule.
    uint64_t qhat = num / vn[n - 1];
    uint64_t rhat = num % vn[n - 1];
    while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= base) break;
    }
    int64_t borrow = 0;
    uint64_t carry = 0;
    // Multiplies the divisor by qhat and subtracts it from the current window of un in one pass,
    // carrying the product's high halves and the borrow separately.
    for (int k = 0; k < n; ++k) {
      uint64_t p = qhat * vn[k] + carry;
      carry = p >> 32;
      int64_t t = static_cast<int64_t>(un[k + j]) - static_cast<int64_t>(p & 0xFFFFFFFFu) - borrow;
      un[k + j] = static_cast<uint32_t>(t);
      borrow = t < 0;
    }
    int64_t t = static_cast<int64_t>(un[j + n]) - static_cast<int64_t>(carry) - borrow;
    un[j + n] = static_cast<uint32_t>(t);
    if (t < 0) {
      // qhat was one too large: add the divisor back.
      --qhat;
      uint64_t c = 0;
      for (int k = 0; k < n; ++k) {
        uint64_t s = static_cast<uint64_t>(un[k + j]) + vn[k] + c;
        un[k + j] = static_cast<uint32_t>(s);
        c = s >> 32;
      }
      un[j + n] = static_cast<uint32_t>(un[j + n] + c);
    }
    q.w[j] = static_cast<uint32_t>(qhat);
  }
  q.len = m + 1;
  trim(q);
  // The remainder is the low n limbs of un, shifted back to the right.
  for (int k = 0; k < n; ++k)
    rem.w[k] = (un[k] >> shift) | (shift ? static_cast<uint32_t>(static_cast<uint64_t>(un[k + 1]) << (32 - shift)) : 0);
  rem.len = n;
  trim(rem);
}

// Reports whether a is below 10^k. If bits ≤ 3k, then a < 8^k < 10^k. If bits - 1 ≥ 4k, then a ≥
// 16^k > 10^k for k ≥ 1, or a ≥ 1 when k is 0. Only values between these bounds build 10^k;
// 10^100, with 333 bits, falls there.
bool lessPow10(const Wide& a, int k) {
  if (a.len == 0) return true;
  if (k > 32 * Wide::kCap * 3 / 10) return true;  // beyond the capacity
  // 10^k has more than k * log2(10) bits; settle the clear cases without building it.
  int bits = a.bitLength();
  if (bits <= k * 3) return true;     // a < 2^(3k) < 10^k
  if (bits - 1 >= k * 4) return false;  // a >= 2^(4k) > 10^k (k >= 1), or k == 0 and a >= 1
  Wide p;
  p.setPow10(k);
  return compare(a, p) < 0;
}

}  // namespace bcd
}  // namespace NS_TqSys
