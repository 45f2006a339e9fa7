// Typed value text: a value of any field type to text and back (TqTypeToStr, TqStrToTqType),
// and the per-type size and empty-value helpers of typed_text.h.
//
// Every read of a value is bounded by the value size the caller gives, and every write by the
// buffer size: a c or w value must hold its NUL inside its size, a z value's length word must
// fit the value, and a text that turns out longer than the buffer is refused with 0x7.
//
// The system's "ANSI code page" is UTF-8 in this build (the printf engine writes wide strings
// the same way), so a w value may need more text bytes than its UTF-16 byte size: the size a
// caller is told to allocate always covers the converted text.
#include "core/data/typed_text.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/data/type_codes.h"

namespace NS_TqSys {

namespace {

bool isKnownLetter(char letter) { return typeFacts(letter) != nullptr; }

// Bytes a decimal text needs: TqBCDIIFormat writes at most max(i, 1) + d + 4 characters, and
// with a precision of at most 63 and a scale of -62..62 that stays far below this.
constexpr size_t kDecimalTextArea = 256;

// Text widths of i/u values (NUL included): the longest decimal of each width.
size_t intTextWidth(char letter, uint32_t n) {
  if (letter == 'i') return n == 1 ? 5 : n == 2 ? 7 : n == 4 ? 12 : 21;
  return n == 1 ? 4 : n == 2 ? 6 : n == 4 ? 11 : 21;
}

// Stores a text of len characters with its NUL: the needed size always goes to *size.
TqErr putText(char* out, size_t* size, size_t room, const char* text, size_t len) {
  *size = len + 1;
  if (!out) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (room < len + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(out, text, len);
  out[len] = '\0';
  return TQERR_OK;
}

// Bytes as hexadecimal text: "01ABFF" (compact) or "01 AB FF" (pairs separated by blanks, the
// engine's %#Z form). The compact form needs 2L + 1 bytes, the spaced one 3L (1 for L = 0).
TqErr putHex(char* out, size_t* size, size_t room, const uint8_t* bytes, size_t length,
             bool compact) {
  static const char kDigits[] = "0123456789ABCDEF";
  const size_t need = compact ? 2 * length + 1 : (length ? 3 * length : 1);
  *size = need;
  if (!out) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (room < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  char* p = out;
  for (size_t i = 0; i < length; ++i) {
    if (!compact && i) *p++ = ' ';
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0xF];
  }
  *p = '\0';
  return TQERR_OK;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // anything else counts as 0
}

// Bytes a b or z text decodes to: a byte per pair of digits, or a byte per character.
size_t hexDecodedSize(size_t len, bool pairs) { return pairs ? len / 2 : len; }

void hexDecode(const char* text, size_t len, bool pairs, uint8_t* out) {
  if (pairs) {
    for (size_t i = 0; i + 1 < len; i += 2)
      out[i / 2] = static_cast<uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1]));
  } else {
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(hexValue(text[i]));
  }
}

uint16_t unitAt(const uint8_t* bytes, size_t i) {
  return static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

// UTF-16 units [0, count) as UTF-8 into out (null: only measured); an unpaired surrogate
// becomes '?'. Returns the bytes (no NUL).
size_t utf8FromUtf16(const uint8_t* units, size_t count, char* out) {
  size_t n = 0;
  auto put = [&](uint8_t b) {
    if (out) out[n] = static_cast<char>(b);
    ++n;
  };
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = unitAt(units, i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      uint32_t low = unitAt(units, i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      put('?');
    } else if (c < 0x80) {
      put(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      put(static_cast<uint8_t>(0xC0 | c >> 6));
      put(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      put(static_cast<uint8_t>(0xE0 | c >> 12));
      put(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
      put(static_cast<uint8_t>(0xF0 | c >> 18));
      put(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
      put(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return n;
}

// UTF-8 text of len bytes as UTF-16 units into out, followed by a 0 unit; a byte that does not
// start a valid sequence stands for itself. Never more units than len + 1. Returns the units
// written, the 0 included.
size_t utf16FromUtf8(const char* text, size_t len, uint8_t* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t n = 0;
  auto put = [&](uint32_t unit) {
    out[2 * n] = static_cast<uint8_t>(unit);
    out[2 * n + 1] = static_cast<uint8_t>(unit >> 8);
    ++n;
  };
  size_t i = 0;
  while (i < len) {
    uint32_t c = s[i];
    // Continuation bytes that follow a lead byte; 0 for a byte that leads nothing.
    const size_t extra = c >= 0xF0 && c <= 0xF4   ? 3
                         : c >= 0xE0 && c < 0xF0 ? 2
                         : c >= 0xC2 && c < 0xE0 ? 1
                                                 : 0;
    if (extra && i + extra < len) {
      uint32_t cp = c & (extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07);
      bool ok = true;
      for (size_t k = 1; ok && k <= extra; ++k) {
        ok = (s[i + k] & 0xC0) == 0x80;
        cp = cp << 6 | (s[i + k] & 0x3F);
      }
      const uint32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
      if (ok && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        if (cp >= 0x10000) {
          cp -= 0x10000;
          put(0xD800 + (cp >> 10));
          put(0xDC00 + (cp & 0x3FF));
        } else {
          put(cp);
        }
        i += extra + 1;
        continue;
      }
    }
    put(c);
    ++i;
  }
  put(0);
  return n;
}

// One part of a time text: a run of digits, ended by exactly one character of any kind that is
// skipped, or by the end of the text. Returns true when the text ended with this part.
bool readTimePart(const char** p, uint32_t* value) {
  uint32_t v = 0;
  while (**p >= '0' && **p <= '9') {
    if (v < 100000000) v = v * 10 + static_cast<uint32_t>(**p - '0');
    ++*p;
  }
  *value = v;
  if (**p == '\0') return true;
  ++*p;
  return false;
}

// "year/month/day[ hour[:minute[:second[.msec]]]]" with any one character between the parts;
// a text beginning with "0000" is the null time.
TqErr parseTimeText(const char* text, TqTIME* out) {
  TqTIME t;
  std::memset(&t, 0, sizeof t);
  if (std::strncmp(text, "0000", 4) == 0) {
    *out = t;
    return TQERR_OK;
  }
  const TqErr bad = TQERR_DB_WRONG_TQTIME_DATA_FORMAT;
  const char* p = text;
  uint32_t v = 0;
  if (readTimePart(&p, &v) || v > 0xFFFF) return bad;
  t.year = static_cast<uint16_t>(v);
  if (readTimePart(&p, &v) || v < 1 || v > 12) return bad;  // a day must follow the month
  t.month = static_cast<uint8_t>(v);
  bool ended = readTimePart(&p, &v);
  if (v < 1 || v > 31) return bad;
  t.day = static_cast<uint8_t>(v);
  if (!ended) {
    ended = readTimePart(&p, &v);
    if (v > 23) return bad;
    t.hour = static_cast<uint8_t>(v);
  }
  if (!ended) {
    ended = readTimePart(&p, &v);
    if (v > 59) return bad;
    t.minute = static_cast<uint8_t>(v);
  }
  if (!ended) {
    ended = readTimePart(&p, &v);
    if (v > 59) return bad;
    t.second = static_cast<uint8_t>(v);
  }
  if (!ended) {
    v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (v < 100000) v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (v > 999) return bad;
    t.msec = static_cast<uint16_t>(v);
  }
  *out = t;
  return TQERR_OK;
}

// strtol of a 32-bit long: saturation at the 32-bit range.
int64_t readInt32(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  return std::clamp<long long>(v, INT32_MIN, INT32_MAX);
}

void storeLe(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t loadLe(const uint8_t* in, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

// The decimal type of N and S when it is one the decimal code accepts.
bool decimalType(uint32_t n, uint32_t s, uint16_t* word) {
  if (n > 0xFF || s > 0xFF) return false;
  *word = decimalTypeWord(n, s);
  return TqBCDIICheckTypeTL(*word) != 0;
}

}  // namespace

size_t typeValueSize(char letter, uint32_t n, uint32_t s) { return typeCSize(letter, n, s); }

size_t typeStrValueSize(const char* text) { return text ? std::strlen(text) + 1 : 0; }

TqErr typeValueSetEmpty(char letter, uint32_t n, uint32_t s, void* buffer, size_t size) {
  if (!buffer || !isKnownLetter(letter)) return TQERR_COMMON_WRONG_ARGUMENTS;
  const size_t need = typeValueSize(letter, n, s);
  if (letter == 'c' || letter == 'w') {
    std::memset(buffer, 0, std::min(size, need));
    return TQERR_OK;
  }
  if (size < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  return typeValueSetEmptyUnchecked(letter, n, s, buffer);
}

TqErr typeValueSetEmptyUnchecked(char letter, uint32_t n, uint32_t s, void* buffer) {
  if (!buffer || !isKnownLetter(letter)) return TQERR_COMMON_WRONG_ARGUMENTS;
  const size_t need = typeValueSize(letter, n, s);
  auto* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, need);
  if ((letter == 'd' || letter == 's') && need >= 2) storeLe(out, decimalTypeWord(n, s), 2);
  return TQERR_OK;
}

}  // namespace NS_TqSys

using namespace NS_TqSys;

extern "C" TQSYS_API TqErr TqTypeToStr(char* text, size_t* size, const char* type, uint32_t n,
                                       uint32_t s, const void* value, size_t valueSize,
                                       int flags) {
  if (!size || !type || !value) return TQERR_COMMON_WRONG_ARGUMENTS;
  const auto* v = static_cast<const uint8_t*>(value);
  const size_t room = *size;
  const bool compactHex = (flags & TQTYPETEXT_HEX) != 0;
  switch (type[0]) {
    case 'a':
      if (valueSize != 1) return TQERR_COMMON_WRONG_ARGUMENTS;
      return putText(text, size, room, reinterpret_cast<const char*>(v), 1);
    case 'c': {
      if (n != 0 && static_cast<size_t>(n) + 1 < valueSize) return TQERR_COMMON_WRONG_ARGUMENTS;
      const void* nul = std::memchr(v, 0, valueSize);
      if (!nul) return TQERR_COMMON_BAD_STRING;
      const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - v);
      return putText(text, size, room, reinterpret_cast<const char*>(v), len);
    }
    case 'd':
    case 's': {
      uint16_t word = 0;
      if (!decimalType(n, s, &word) || valueSize < decimalImageSize(n, s) ||
          loadLe(v, 2) != word)
        return TQERR_COMMON_WRONG_ARGUMENTS;
      const size_t need = static_cast<size_t>(n) + 3;
      if (!text || room < need) {
        *size = need;
        return text ? TQERR_COMMON_BUFFER_TOO_SMALL : TQERR_COMMON_REAL_SIZE_RETURNED;
      }
      // Formatted aside: a negative value whose scale reaches its precision (-0.12 of d2.2)
      // takes one character more than precision + 3.
      char area[kDecimalTextArea];
      TqErr err = TqBCDIIFormatTL(area, v + 2, word, 0, -1, TQBCDII_ROUND_HALF_UP);
      if (err != TQERR_OK) return err;
      return putText(text, size, room, area, std::strlen(area));
    }
    case 'f': {
      const size_t need = 23;
      if (valueSize != 8) {
        *size = need;
        return TQERR_COMMON_WRONG_ARGUMENTS;
      }
      if (!text || room < need) {
        *size = need;
        return text ? TQERR_COMMON_BUFFER_TOO_SMALL : TQERR_COMMON_REAL_SIZE_RETURNED;
      }
      double d;
      std::memcpy(&d, v, sizeof d);
      char area[64];
      TqSysSNPrintf(area, sizeof area, "%.12e", d);
      return putText(text, size, room, area, std::strlen(area));
    }
    case 'i':
    case 'u': {
      if (!isIntWidth(n)) return TQERR_DB_INVALID_TYPE;
      if (valueSize != n) return TQERR_COMMON_WRONG_ARGUMENTS;
      const size_t need = intTextWidth(type[0], n);
      if (!text || room < need) {
        *size = need;
        return text ? TQERR_COMMON_BUFFER_TOO_SMALL : TQERR_COMMON_REAL_SIZE_RETURNED;
      }
      const uint64_t raw = loadLe(v, n);
      char area[32];
      if (type[0] == 'i') {
        const unsigned shift = 64 - 8 * n;  // sign-extends the value's own width
        const long long value64 =
            static_cast<long long>(static_cast<int64_t>(raw << shift) >> shift);
        TqSysSNPrintf(area, sizeof area, "%lld", value64);
      } else {
        TqSysSNPrintf(area, sizeof area, "%llu", static_cast<unsigned long long>(raw));
      }
      return putText(text, size, room, area, std::strlen(area));
    }
    case 't': {
      if (valueSize != 10) return TQERR_COMMON_WRONG_ARGUMENTS;
      const size_t need = 24;
      if (!text || room < need) {
        *size = need;
        return text ? TQERR_COMMON_BUFFER_TOO_SMALL : TQERR_COMMON_REAL_SIZE_RETURNED;
      }
      TqTIME t;
      std::memcpy(&t, v, sizeof t);
      char area[64];
      TqSysSNPrintf(area, sizeof area, "%.7t", &t);
      // Out-of-range parts (a five-digit year) print longer than a valid time.
      TqErr err = putText(text, size, room, area, std::strlen(area));
      if (err == TQERR_OK) *size = std::max<size_t>(*size, need);
      return err;
    }
    case 'w': {
      if (n != 0 && 2 * (static_cast<size_t>(n) + 1) < valueSize)
        return TQERR_COMMON_WRONG_ARGUMENTS;
      size_t units = 0;
      while (units < valueSize / 2 && unitAt(v, units) != 0) ++units;
      if (units == valueSize / 2) return TQERR_COMMON_BAD_STRING;
      const size_t bytes = utf8FromUtf16(v, units, nullptr);
      if (!text) {
        *size = std::max(2 * units + 2, bytes + 1);
        return TQERR_COMMON_REAL_SIZE_RETURNED;
      }
      *size = bytes + 1;
      if (room < bytes + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
      utf8FromUtf16(v, units, text);
      text[bytes] = '\0';
      return TQERR_OK;
    }
    case 'b':
      if (n != 0 && n < valueSize) return TQERR_COMMON_WRONG_ARGUMENTS;
      return putHex(text, size, room, v, valueSize, compactHex);
    case 'z': {
      if (valueSize < 4) return TQERR_COMMON_WRONG_ARGUMENTS;
      const uint64_t length = loadLe(v, 4);
      if (length > valueSize - 4) return TQERR_COMMON_WRONG_ARGUMENTS;
      return putHex(text, size, room, v + 4, static_cast<size_t>(length), compactHex);
    }
    default:
      return TQERR_DB_INVALID_TYPE;
  }
}

extern "C" TQSYS_API TqErr TqStrToTqType(void* value, size_t* size, int* isNull,
                                         const char* type, uint32_t n, uint32_t s,
                                         const char* text, int flags) {
  if (!size || !type) return TQERR_COMMON_WRONG_ARGUMENTS;
  const char letter = type[0];
  const size_t room = *size;
  auto* out = static_cast<uint8_t*>(value);

  if (!text || strcasecmp(text, "null") == 0) {
    *size = 0;
    if (isNull) *isNull = 1;
    if (!out) return TQERR_COMMON_REAL_SIZE_RETURNED;
    return typeValueSetEmpty(letter, n, s, out, room);
  }
  if (isNull) *isNull = 0;

  const size_t len = std::strlen(text);
  const bool pairs = (flags & TQTYPETEXT_HEX) != 0;
  uint16_t word = 0;
  size_t need = 0;
  switch (letter) {
    case 'a':
      need = 1;
      break;
    case 'b':
      need = hexDecodedSize(len, pairs);
      break;
    case 'c':
      need = len + 1;
      break;
    case 'd':
    case 's':
      if (!decimalType(n, s, &word)) return TQERR_COMMON_WRONG_ARGUMENTS;
      need = decimalImageSize(n, s);
      break;
    case 'f':
      need = 8;
      break;
    case 'i':
    case 'u':
      if (!isIntWidth(n)) return TQERR_DB_INVALID_TYPE;
      need = n;
      break;
    case 't':
      need = 10;
      break;
    case 'w':
      need = 2 * len + 2;
      break;
    case 'z':
      need = hexDecodedSize(len, pairs) + 4;
      break;
    default:
      return TQERR_DB_INVALID_TYPE;
  }
  if (!out) {
    // A binary field asks for its declared size N; the decoded size only counts once written.
    *size = letter == 'b' ? n : need;
    return TQERR_COMMON_REAL_SIZE_RETURNED;
  }
  if (room < need) {
    *size = need;
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }

  switch (letter) {
    case 'a':
      out[0] = static_cast<uint8_t>(text[0]);
      break;
    case 'b':
      if (pairs && (len & 1)) return TQERR_COMMON_WRONG_ARGUMENTS;
      hexDecode(text, len, pairs, out);
      break;
    case 'c':
      std::memcpy(out, text, len + 1);
      break;
    case 'd':
    case 's': {
      storeLe(out, word, 2);
      *size = need;
      const uint32_t r = TqBCDIIGetFromStrTL(out + 2, word, text, TQBCDII_ROUND_HALF_UP, nullptr);
      if ((r & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE | TQBCDII_INEXACT)) == 0) return TQERR_OK;
      if ((r & TQBCDII_OVERFLOW) && !(r & TQBCDII_INVALID)) return TQERR_COMMON_OVERFLOW;
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    case 'f': {
      const double d = std::strtod(text, nullptr);
      std::memcpy(out, &d, sizeof d);
      break;
    }
    case 'i':
    case 'u':
      if (n == 8) {
        if (letter == 'i')
          storeLe(out, static_cast<uint64_t>(std::strtoll(text, nullptr, 10)), 8);
        else
          storeLe(out, std::strtoull(text, nullptr, 10), 8);
      } else if (letter == 'u' && n == 4) {
        // Unsigned 32-bit values above the signed range are read as what they are.
        const long long v = std::strtoll(text, nullptr, 10);
        storeLe(out, static_cast<uint64_t>(v > INT32_MAX ? std::min<long long>(v, UINT32_MAX)
                                                         : readInt32(text)),
                4);
      } else {
        storeLe(out, static_cast<uint64_t>(readInt32(text)), n);
      }
      break;
    case 't': {
      TqTIME t;
      const TqErr err = parseTimeText(text, &t);
      if (err != TQERR_OK) return err;
      std::memcpy(out, &t, sizeof t);
      break;
    }
    case 'w':
      *size = 2 * utf16FromUtf8(text, len, out);
      return TQERR_OK;
    case 'z': {
      if (pairs && (len & 1)) return TQERR_COMMON_WRONG_ARGUMENTS;
      const size_t decoded = hexDecodedSize(len, pairs);
      if (decoded > UINT32_MAX) return TQERR_COMMON_BUFFER_TOO_LARGE;
      hexDecode(text, len, pairs, out + 4);
      storeLe(out, decoded, 4);
      break;
    }
  }
  *size = need;
  return TQERR_OK;
}
