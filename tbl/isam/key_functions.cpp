/*
 * Builds the compare and key-hash functions that GetKeyCmpFunc and GetKeyHashFunc hand out by type
 * letter and size, and the two-stage record comparison that uses them. Each hash packs the leading
 * part of a value into an unsigned 64-bit number so that hash order never contradicts the compare
 * function. CompareDescr and LessDescr first compare the stored hashes of the first key field.
 * They call the per-field compare functions only when those hashes tie. Values are read through
 * memcpy, so fields need not be aligned within a record.
 */
#include "tbl/isam/key_functions.h"

#include <cstring>

namespace NS_TqISAM {
namespace {

// Reads a T from any place in a record; memcpy needs no alignment and avoids reading one type
// through a pointer to another.
template <class T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Plain numeric order for one integer width; the size argument is unused because T fixes the
// width.
template <class T>
int32_t cmpOrder(const void* a, const void* b, size_t) {
  T x = load<T>(a), y = load<T>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Difference of the two bytes taken as unsigned, from -255 to 255; for example, 1 against 200
// gives -199.
int32_t cmpByte(const void* a, const void* b, size_t) {
  return int32_t(*static_cast<const uint8_t*>(a)) - int32_t(*static_cast<const uint8_t*>(b));
}

// The whole field as unsigned bytes; no terminator is honoured, so bytes after a zero still count.
int32_t cmpBinary(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size); }

// Unit by unit, stopping where the first value holds a zero or the two differ.
// Up to the first difference or the first zero byte, bytes as unsigned: strncmp, which the C
// library compares many bytes at a time.
int32_t cmpChars(const void* a, const void* b, size_t size) {
  return std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), size);
}

// Reads size / 2 units of 16 bits in host byte order, so a 10-byte field holds 5 units and an odd
// last byte is ignored. A zero unit in the first value ends the walk, like a terminator.
int32_t cmpWide(const void* a, const void* b, size_t size) {
  auto* x = static_cast<const uint8_t*>(a);
  auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < size / 2; ++i) {
    uint16_t u = load<uint16_t>(x + 2 * i), v = load<uint16_t>(y + 2 * i);
    if (u == 0 || u != v) return int32_t(u) - int32_t(v);
  }
  return 0;
}

int32_t cmpDecimal(const void* a, const void* b, size_t) {
  auto* x = static_cast<const uint8_t*>(a);
  auto* y = static_cast<const uint8_t*>(b);
  // The leading u16 of each value is passed together with the bytes after it to the core's decimal
  // compare; the field size is not used.
  return TqBCDIICmpTL(x + 2, load<uint16_t>(x), y + 2, load<uint16_t>(y));
}

// NaN compares equal to everything; -0.0 equals 0.0.
int32_t cmpDouble(const void* a, const void* b, size_t) {
  double x = load<double>(a), y = load<double>(b);
  if (x > y) return 1;
  if (x < y) return -1;
  return 0;
}

int32_t cmpTime(const void* a, const void* b, size_t) {
  TqTIME x = load<TqTIME>(a), y = load<TqTIME>(b);
  return TqTimeCmp(&x, &y);
}

// A u32 length, then that many bytes. The length is bounded by the field's capacity so that a
// damaged value never reads past its field.
int32_t cmpLenPrefixed(const void* a, const void* b, size_t size) {
  auto* x = static_cast<const uint8_t*>(a);
  auto* y = static_cast<const uint8_t*>(b);
  // cap is the room after the 4-byte length: a size of 16 gives 12, so a stored length of 20 is
  // read as 12.
  size_t cap = size >= 4 ? size - 4 : 0;
  size_t lx = load<uint32_t>(x), ly = load<uint32_t>(y);
  if (lx > cap) lx = cap;
  if (ly > cap) ly = cap;
  int c = std::memcmp(x + 4, y + 4, lx < ly ? lx : ly);
  if (c != 0) return c;
  // After an equal common prefix, the shorter value sorts first: "AB" against "ABC" compares 2
  // bytes equal, then 2 < 3 gives -1.
  return lx < ly ? -1 : (lx > ly ? 1 : 0);
}

// The first up to 8 bytes, the first byte in bits 63..56.
uint64_t leadingBytes(const uint8_t* p, size_t n) {
  uint64_t h = 0;
  // Bytes past n count as zero, so a shorter value hashes below any longer one that shares its
  // prefix, as memcmp and strncmp order them; "AB" gives 0x4142000000000000.
  for (size_t i = 0; i < 8; ++i) h = (h << 8) | (i < n ? p[i] : 0);
  return h;
}

// The byte itself is the whole value, which is why GetKeyHashFunc marks 'a' as an integer hash.
uint64_t hashByte(const void* v, size_t) { return *static_cast<const uint8_t*>(v); }

uint64_t hashBinary(const void* v, size_t size) {
  // Only the first 8 bytes count; values that differ later tie on the hash and are ordered by
  // cmpBinary.
  return leadingBytes(static_cast<const uint8_t*>(v), size < 8 ? size : 8);
}

uint64_t hashChars(const void* v, size_t size) {
  auto* p = static_cast<const uint8_t*>(v);
  size_t n = 0;
  while (n < 8 && n < size && p[n] != 0) ++n;
  return leadingBytes(p, n);
}

uint64_t hashWide(const void* v, size_t size) {
  auto* p = static_cast<const uint8_t*>(v);
  uint64_t h = 0;
  bool ended = false;
  // Four 16-bit units fill the 64 bits, the first unit highest; once a zero unit is seen, every
  // later unit counts as zero, matching where cmpWide stops.
  for (size_t i = 0; i < 4; ++i) {
    uint16_t u = 0;
    if (!ended && i < size / 2) u = load<uint16_t>(p + 2 * i);
    if (u == 0) ended = true;
    h = (h << 16) | u;
  }
  return h;
}

uint64_t hashLenPrefixed(const void* v, size_t size) {
  auto* p = static_cast<const uint8_t*>(v);
  size_t cap = size >= 4 ? size - 4 : 0;
  size_t len = load<uint32_t>(p);
  // Clamped like cmpLenPrefixed, so the hash and the compare see the same bytes.
  if (len > cap) len = cap;
  return leadingBytes(p + 4, len < 8 ? len : 8);
}

uint64_t hashDecimal(const void* v, size_t) {
  auto* p = static_cast<const uint8_t*>(v);
  return TqBCDIICalcHashTL(p + 2, load<uint16_t>(p));
}

uint64_t hashDouble(const void* v, size_t) {
  uint64_t x = load<uint64_t>(v);
  // Maps IEEE bit patterns onto unsigned order. Negatives, above 0x8000000000000000 as unsigned,
  // are inverted, so larger magnitudes land lower. Zero and positives get the sign bit set. -0.0
  // is exactly 0x8000000000000000, so it is not inverted; it stays 0x8000000000000000, the same
  // value that 0.0 gets, which matches cmpDouble's equality.
  if (x > 0x8000000000000000ull) return ~x;
  return x | 0x8000000000000000ull;
}

uint64_t hashTime(const void* v, size_t) {
  TqTIME t = load<TqTIME>(v);
  // Packs year, then month into 4 bits, day and hour into 5, minute and second into 6, and msec
  // into 16. Unsigned order then follows time order as long as each field keeps within its width.
  uint64_t h = t.year;
  h = h * 16 + t.month;
  h = h * 32 + t.day;
  h = h * 32 + t.hour;
  h = h * 64 + t.minute;
  h = h * 64 + t.second;
  return (h << 16) + t.msec;
}

template <class S, class U>
uint64_t hashSigned(const void* v, size_t) {
  U u = static_cast<U>(load<S>(v));
  // Flipping the sign bit of the unsigned view maps signed order onto unsigned order: int8 -128
  // becomes 0, -1 becomes 0x7F and 0 becomes 0x80.
  return static_cast<uint64_t>(static_cast<U>(u ^ (U(1) << (sizeof(U) * 8 - 1))));
}

template <class U>
uint64_t hashUnsigned(const void* v, size_t) {
  return load<U>(v);
}

}  // namespace

// Only 'i' and 'u' look at schemeSize, and only widths 1, 2, 4 and 8 are known; out is written
// only on success.
TqErr GetKeyCmpFunc(char letter, size_t schemeSize, KeyCmpFunc* out) {
  KeyCmpFunc f = nullptr;
  switch (letter) {
    case 'a': f = cmpByte; break;
    case 'b': f = cmpBinary; break;
    case 'c': f = cmpChars; break;
    case 'd':
    // 'd' and 's' share the decimal compare.
    case 's': f = cmpDecimal; break;
    case 'f': f = cmpDouble; break;
    case 't': f = cmpTime; break;
    case 'w': f = cmpWide; break;
    case 'z': f = cmpLenPrefixed; break;
    case 'i':
      switch (schemeSize) {
        case 1: f = cmpOrder<int8_t>; break;
        case 2: f = cmpOrder<int16_t>; break;
        case 4: f = cmpOrder<int32_t>; break;
        case 8: f = cmpOrder<int64_t>; break;
      }
      break;
    case 'u':
      switch (schemeSize) {
        case 1: f = cmpOrder<uint8_t>; break;
        case 2: f = cmpOrder<uint16_t>; break;
        case 4: f = cmpOrder<uint32_t>; break;
        case 8: f = cmpOrder<uint64_t>; break;
      }
      break;
  }
  if (!f) {
    TQLOG_GATED(TqLogErrorEx, "tqisam", "Couldn't get cmp-function for unknown type;tqtype %c;tqsize %u",
                letter, static_cast<unsigned>(schemeSize));
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  *out = f;
  return 0;
}

// Sets intHash for 'a', 't', 'i' and 'u', whose hash holds the whole value; neither output is
// written on failure.
TqErr GetKeyHashFunc(char letter, size_t schemeSize, KeyHashFunc* out, bool* intHash) {
  KeyHashFunc f = nullptr;
  bool integer = false;
  switch (letter) {
    case 'a': f = hashByte; integer = true; break;
    case 'b': f = hashBinary; break;
    case 'c': f = hashChars; break;
    case 'd':
    case 's': f = hashDecimal; break;
    case 'f': f = hashDouble; break;
    case 't': f = hashTime; integer = true; break;
    case 'w': f = hashWide; break;
    case 'z': f = hashLenPrefixed; break;
    case 'i':
      integer = true;
      switch (schemeSize) {
        case 1: f = hashSigned<int8_t, uint8_t>; break;
        case 2: f = hashSigned<int16_t, uint16_t>; break;
        case 4: f = hashSigned<int32_t, uint32_t>; break;
        case 8: f = hashSigned<int64_t, uint64_t>; break;
      }
      break;
    case 'u':
      integer = true;
      switch (schemeSize) {
        case 1: f = hashUnsigned<uint8_t>; break;
        case 2: f = hashUnsigned<uint16_t>; break;
        case 4: f = hashUnsigned<uint32_t>; break;
        case 8: f = hashUnsigned<uint64_t>; break;
      }
      break;
  }
  if (!f) {
    TQLOG_GATED(TqLogErrorEx, "tqisam", "Couldn't get hash-function for unknown type;tqtype %c;tqsize %u",
                letter, static_cast<unsigned>(schemeSize));
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  *out = f;
  *intHash = integer;
  return 0;
}

int32_t CompareDescr(const IndexKeyField* keys, size_t count, const CRecDescr& a,
                     const CRecDescr& b) {
  // Differing hashes decide alone: a larger hash gives the first key's direction, +1 when
  // ascending and -1 when descending.
  if (a.hash != b.hash) return a.hash > b.hash ? keys[0].direction : -keys[0].direction;
  auto* ra = static_cast<const char*>(a.rec);
  auto* rb = static_cast<const char*>(b.rec);
  // With an integer hash, equal hashes already mean equal first fields, so that field's compare is
  // skipped.
  for (size_t i = keys[0].field->intHash ? 1 : 0; i < count; ++i) {
    const TableFieldInfo* f = keys[i].field;
    int32_t c = f->cmp(ra + f->offset, rb + f->offset, f->size);
    if (keys[i].direction < 0) c = -c;
    // Answers the first nonzero field result, negated for a descending field; the result is not
    // normalised to ±1.
    if (c != 0) return c;
  }
  return 0;
}

bool LessDescr(const IndexKeyField* keys, size_t count, const CRecDescr& a, const CRecDescr& b) {
  // The same decision as CompareDescr, answering a < b directly; records equal on every key answer
  // false.
  if (a.hash != b.hash) return keys[0].direction > 0 ? a.hash < b.hash : a.hash > b.hash;
  auto* ra = static_cast<const char*>(a.rec);
  auto* rb = static_cast<const char*>(b.rec);
  for (size_t i = keys[0].field->intHash ? 1 : 0; i < count; ++i) {
    const TableFieldInfo* f = keys[i].field;
    int32_t c = f->cmp(ra + f->offset, rb + f->offset, f->size);
    if (c != 0) return keys[i].direction > 0 ? c < 0 : c > 0;
  }
  return false;
}

}  // namespace NS_TqISAM
