/*
 * Converts field values between the ODBC C forms that a driver stores and the caller's forms.
 * `WriteCValue` checks the caller's value against the field's letter, then stores it as the C
 * value together with its indicator. `ReadCValue` handles NULL and bad indicators, then hands off
 * to `convert`, which picks a branch by the pair of field letter and requested letter. `copyOut`
 * and `integerOut` build every answer: they first set *length to the needed size, then report it
 * when there is no buffer, refuse a short buffer, or copy. Decimals pass through `TqBCDII`, with
 * `BcdResult` turning its status flags into errors.
 */
#include "value_conversion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tq {
namespace db {
namespace {

// Sign-extends to 64 bits. Any width other than 1, 2 or 4 reads 8 bytes, and `memcpy` keeps
// unaligned reads defined.
int64_t readSigned(const uint8_t* p, size_t size) {
  switch (size) {
    case 1: { int8_t v; std::memcpy(&v, p, 1); return v; }
    case 2: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, p, 4); return v; }
    default: { int64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// Zero-extends to 64 bits, with the same width rule as `readSigned`.
uint64_t readUnsigned(const uint8_t* p, size_t size) {
  switch (size) {
    case 1: return *p;
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// The low n bytes of a 64-bit value (little-endian: the first n bytes).
void storeInteger(void* out, uint64_t v, size_t n) { std::memcpy(out, &v, n); }

// Copy-out: the needed size first, then 15 without a buffer, 7 when short, else the bytes.
TqErr copyOut(const void* value, size_t needed, void* buffer, size_t* length) {
  // The given size is saved before *length is overwritten, so the caller learns the needed size
  // even when the call fails.
  size_t given = *length;
  *length = needed;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (given < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value, needed);
  return 0;
}

TqErr convert(const CValueType& t, const uint8_t* value, SQLLEN indicator, void* buffer,
              size_t* length, char letter, uint32_t n, int32_t m) {
  const char field = t.letter;
  const size_t cbuf = t.cBufferSize;
  // `ReadCValue` has already rejected negative indicators, so for b, c, w and z fields this is the
  // stored byte count.
  size_t count = static_cast<size_t>(indicator);
  auto pair = [&](char f, char r) { return field == f && letter == r; };
  auto isDecimal = [](char c) { return c == 'd' || c == 's'; };
  auto isInteger = [](char c) { return c == 'i' || c == 'u'; };

  // The field's numeric as a decimal of its own precision and scale.
  auto fieldDecimal = [&](TqBCDII* bcd) {
    TqBCDIIInit(bcd, TQBCDII_TYPE(t.n, t.m));
    TqSqlNumeric numeric;
    std::memcpy(&numeric, value, sizeof numeric);
    return BcdResult(TqBCDIIGetFromSqlNumericStruct(bcd, &numeric));
  };
  // An integer answer: the requested width must be the given length.
  auto integerOut = [&](uint64_t v, size_t width) -> TqErr {
    // Only the four integer widths are accepted; a requested N of 3 gives an invalid type.
    if (width != 1 && width != 2 && width != 4 && width != 8) return TQERR_DB_INVALID_TYPE;
    size_t given = *length;
    *length = width;
    if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
    // Unlike `copyOut`, a larger buffer is refused too: an 8-byte buffer for a 4-byte answer gives
    // wrong arguments.
    if (given != width)
      return given < width ? TQERR_COMMON_BUFFER_TOO_SMALL : TQERR_COMMON_WRONG_ARGUMENTS;
    storeInteger(buffer, v, width);
    return 0;
  };
  auto decimalOut = [&](TqBCDII* bcd) -> TqErr {
    // The answer's size is that of the requested type; for example, ValueSize('d', 18, 2) = 9 + 2
    // + 0 = 11 bytes.
    return copyOut(bcd, ValueSize(letter, n, m), buffer, length);
  };

  if (pair('a', 'a')) return copyOut(value, 1, buffer, length);
  if (pair('a', 'c')) {
    // A character read as text becomes 2 bytes: the character and a NUL.
    char text[2] = {static_cast<char>(value[0]), 0};
    return copyOut(text, 2, buffer, length);
  }
  // The bytes are capped at the C buffer size.
  if ((field == 'b' || field == 'z') && letter == 'b')
    return copyOut(value, std::min(count, cbuf), buffer, length);
  if ((field == 'b' || field == 'z') && letter == 'z') {
    uint32_t k = static_cast<uint32_t>(std::min(count, cbuf));
    // The length prefix is written in native byte order before the bytes, so 3 bytes give 7 in
    // all.
    std::string out(reinterpret_cast<const char*>(&k), 4);
    out.append(reinterpret_cast<const char*>(value), k);
    return copyOut(out.data(), out.size(), buffer, length);
  }
  if (field == 'c') {
    // The C buffer also holds the NUL, so the text is at most cbuf - 1 bytes; a cbuf of 21 allows
    // 20. A zero cbuf leaves the indicator's count as it is.
    if (cbuf > 0) count = std::min(count, cbuf - 1);
    std::string text(reinterpret_cast<const char*>(value), count);
    // Copies only the first byte, which is the NUL for an empty text.
    if (letter == 'a') return copyOut(text.c_str(), 1, buffer, length);
    if (letter == 'c') return copyOut(text.c_str(), count + 1, buffer, length);
    if (isDecimal(letter)) {
      TqBCDII bcd;
      TqBCDIIInit(&bcd, TQBCDII_TYPE(n, m));
      TqErr rc = BcdResult(TqBCDIIGetFromStr(&bcd, text.c_str()));
      if (rc != 0) return rc;
      return decimalOut(&bcd);
    }
    if (letter == 'f') {
      // `strtod` stops at the first byte it cannot read, so unreadable text gives 0.0 with no
      // error.
      double d = std::strtod(text.c_str(), nullptr);
      return copyOut(&d, 8, buffer, length);
    }
    if (isInteger(letter)) {
      // With a buffer, the given length must equal the requested width before any parsing is done.
      if (buffer && *length != n) return TQERR_COMMON_WRONG_ARGUMENTS;
      // Parses in base 10; the result is then cut to n bytes by `integerOut`.
      int64_t v = std::strtoll(text.c_str(), nullptr, 10);
      return integerOut(static_cast<uint64_t>(v), n);
    }
    if (letter == 't') {
      TqTIME time;
      TqErr rc = TqTimeGetFromStr(&time, text.c_str());
      if (rc != 0) return rc;
      return copyOut(&time, 10, buffer, length);
    }
    return TQERR_DB_INVALID_TYPE;
  }
  // d and s fields store `SQL_NUMERIC_STRUCT`, which `fieldDecimal` reads at the field's own N and
  // M.
  if (isDecimal(field)) {
    TqBCDII bcd;
    TqErr rc = fieldDecimal(&bcd);
    if (rc != 0) return rc;
    if (letter == 'c') {
      char text[80] = {};
      rc = TqBCDIIFormat(text, &bcd, -1, 0);
      if (rc != 0) return rc;
      // The needed size comes from the field's precision, not the text's length: for NUMERIC(18,2)
      // it is 21 even for "-5.00".
      size_t needed = size_t(t.n) + 3;
      size_t given = *length;
      *length = needed;
      if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
      if (given < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
      // Copies only the formatted text and its NUL, which can be shorter than the needed size
      // reported.
      std::memcpy(buffer, text, std::strlen(text) + 1);
      return 0;
    }
    if (isDecimal(letter)) {
      TqBCDII out;
      TqBCDIIInit(&out, TQBCDII_TYPE(n, m));
      // When precision and scale match, the value is copied unchanged.
      if (TQBCDII_TYPE(n, m) == TQBCDII_TYPE(t.n, t.m)) {
        out = bcd;
      } else {
        // Another precision or scale: through the exact text of the value.
        char text[80] = {};
        // The target type reads the formatted text, and `BcdResult` maps the flags of that read.
        rc = TqBCDIIFormat(text, &bcd, -1, 0);
        if (rc != 0) return rc;
        rc = BcdResult(TqBCDIIGetFromStr(&out, text));
        if (rc != 0) return rc;
      }
      return decimalOut(&out);
    }
    if (letter == 'f') {
      double d = 0;
      // An inexact result still succeeds, because `BcdResult` accepts the inexact flag on its own.
      rc = BcdResult(TqBCDII2Double(&d, &bcd));
      if (rc != 0) return rc;
      return copyOut(&d, 8, buffer, length);
    }
    if (letter == 'i') {
      if (buffer && *length != n) return TQERR_COMMON_WRONG_ARGUMENTS;
      int64_t v = 0;
      // For example, -5.00 stored as NUMERIC(18,2) gives -5, which is then stored in n bytes.
      rc = BcdResult(TqBCDII2Int64(&v, &bcd, 0));
      if (rc != 0) return rc;
      return integerOut(static_cast<uint64_t>(v), n);
    }
    if (letter == 'u') {
      if (buffer && *length != n) return TQERR_COMMON_WRONG_ARGUMENTS;
      uint64_t v = 0;
      rc = BcdResult(TqBCDII2UInt64(&v, &bcd, 0));
      if (rc != 0) return rc;
      return integerOut(v, n);
    }
    return TQERR_DB_INVALID_TYPE;
  }
  if (field == 'f') {
    double d;
    // A double field can be answered only as f or as a decimal.
    std::memcpy(&d, value, 8);
    if (letter == 'f') return copyOut(&d, 8, buffer, length);
    if (isDecimal(letter)) {
      TqBCDII bcd;
      TqBCDIIInit(&bcd, TQBCDII_TYPE(n, m));
      TqErr rc = BcdResult(TqBCDIIGetFromDouble(&bcd, d));
      if (rc != 0) return rc;
      return decimalOut(&bcd);
    }
    return TQERR_DB_INVALID_TYPE;
  }
  if (isInteger(field)) {
    // The field's C width chooses the read. Signed fields sign-extend, so -1 stored in 2 bytes
    // stays -1 at any width.
    uint64_t raw = field == 'i' ? static_cast<uint64_t>(readSigned(value, cbuf))
                                : readUnsigned(value, cbuf);
    if (letter == 'f') {
      double d = field == 'i' ? static_cast<double>(static_cast<int64_t>(raw))
                              : static_cast<double>(raw);
      return copyOut(&d, 8, buffer, length);
    }
    // Integers change width only by truncation or extension; 300 read into 1 byte stores 44.
    if (isInteger(letter)) return integerOut(raw, n);
    return TQERR_DB_INVALID_TYPE;
  }
  // Only a timestamp field reads as a time. Nanoseconds drop to milliseconds, so a fraction of
  // 123456789 becomes 123.
  if (pair('t', 't')) {
    SQL_TIMESTAMP_STRUCT ts;
    std::memcpy(&ts, value, sizeof ts);
    TqTIME time{};
    time.year = static_cast<uint16_t>(ts.year);
    time.month = static_cast<uint8_t>(ts.month);
    time.day = static_cast<uint8_t>(ts.day);
    time.hour = static_cast<uint8_t>(ts.hour);
    time.minute = static_cast<uint8_t>(ts.minute);
    time.second = static_cast<uint8_t>(ts.second);
    time.msec = static_cast<uint16_t>(ts.fraction / 1000000u);
    return copyOut(&time, 10, buffer, length);
  }
  if (field == 'w') {
    // The byte count is capped at the C buffer less its wide NUL, then halved into code units;
    // indicator 6 with cbuf 8 gives 3 units.
    size_t units = std::min(count, cbuf >= 2 ? cbuf - 2 : 0) / 2;
    const auto* w = reinterpret_cast<const uint16_t*>(value);
    if (letter == 'w') {
      // The wide answer gets a fresh two-byte NUL.
      std::string out(reinterpret_cast<const char*>(w), units * 2);
      out.append(2, '\0');
      return copyOut(out.data(), out.size(), buffer, length);
    }
    if (letter == 'c') {
      std::string out;
      // An unpaired surrogate makes the call fail; on success the UTF-8 text is followed by one
      // NUL.
      if (!Utf16ToUtf8(w, units, &out)) return TQERR_COMMON_SYSCALL_FAILED;
      return copyOut(out.c_str(), out.size() + 1, buffer, length);
    }
  }
  // Every other pair, including w read as anything but w or c, is an invalid type.
  return TQERR_DB_INVALID_TYPE;
}

}  // namespace

TqErr BcdResult(uint32_t flags) {
  // Success when no flag other than zero, negative or inexact is set. Failure is tested first, so
  // failure together with NaN gives overflow.
  if ((flags & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE | TQBCDII_INEXACT)) == 0) return 0;
  if (flags & TQBCDII_FAILED) return TQERR_COMMON_OVERFLOW;
  if (flags & (TQBCDII_NAN | TQBCDII_INVALID)) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TQERR_COMMON_INTERNAL_ERROR;
}

size_t ValueSize(char letter, uint32_t n, int32_t m) {
  switch (letter) {
    case 'a': return 1;
    case 'b':
    case 'i':
    case 'u': return n;
    case 'c': return size_t(n) + 1;
    case 'd':
    case 's':
      if (n == 0) return 0;
      // For example, N 18 and M 2 give 9 + 2 + 0 = 11, and N 5 gives 2 + 2 + 1 = 5.
      return n / 2 + 2 + (((n | static_cast<uint32_t>(m)) & 1) ? 1 : 0);
    case 'f': return 8;
    case 't': return 10;
    case 'w': return 2 * size_t(n) + 2;
    // Rounds the bytes up to a multiple of four and adds the length word, so N 5 gives 8 + 4 = 12.
    case 'z': return ((size_t(n) + 3) & ~size_t(3)) + 4;
    default: return 0;
  }
}

TqErr FillNull(const char* type, uint32_t n, int32_t m, void* buffer, size_t size) {
  if (!type || !buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  char letter = type[0];
  size_t needed = ValueSize(letter, n, m);
  // c and w skip the size check, because they zero whatever buffer they are given.
  if (letter != 'c' && letter != 'w' && size < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
  switch (letter) {
    case 'a':
      static_cast<uint8_t*>(buffer)[0] = 0;
      return 0;
    case 'b':
    case 'i':
    case 'u':
    case 'z':
      std::memset(buffer, 0, needed);
      return 0;
    case 'c':
    case 'w':
      std::memset(buffer, 0, size);
      return 0;
    case 'd':
    case 's': {
      TqBCDII bcd;
      TqBCDIIInit(&bcd, TQBCDII_TYPE(n, m));
      // The NULL decimal is zero at type N, M; the first ValueSize bytes of the `TqBCDII` are
      // copied.
      TqBCDIISetZero(&bcd);
      std::memcpy(buffer, &bcd, needed);
      return 0;
    }
    case 'f': {
      double zero = 0.0;
      std::memcpy(buffer, &zero, 8);
      return 0;
    }
    case 't': {
      TqTIME t;
      // `WriteCValue` treats year 0 as the NULL time.
      TqTimeSetNULL(&t);
      std::memcpy(buffer, &t, 10);
      return 0;
    }
    default:
      return TQERR_COMMON_WRONG_ARGUMENTS;
  }
}

TqErr WriteCValue(const CValueType& type, uint8_t* p, const void* value, size_t length,
                  SQLLEN* out) {
  if (!value) return TQERR_COMMON_WRONG_ARGUMENTS;
  const auto* v = static_cast<const uint8_t*>(value);
  const size_t cbuf = type.cBufferSize;
  SQLLEN indicator = 0;
  switch (type.letter) {
    case 'a':
      // The value must be exactly one byte; the rest of the C buffer is cleared.
      if (length != 1) return TQERR_COMMON_BUFFER_TOO_LARGE;
      std::memset(p, 0, cbuf);
      p[0] = v[0];
      indicator = 1;
      break;
    case 'b':
      if (length > cbuf) return TQERR_COMMON_BUFFER_TOO_LARGE;
      std::memcpy(p, v, length);
      // The padding keeps bytes from an earlier value out of the C buffer.
      std::memset(p + length, 0, cbuf - length);
      indicator = static_cast<SQLLEN>(length);
      break;
    case 'c': {
      if (length > cbuf) return TQERR_COMMON_BUFFER_TOO_LARGE;
      // The text must end inside the length the caller gave.
      const void* nul = std::memchr(v, 0, length);
      if (!nul) return TQERR_COMMON_WRONG_ARGUMENTS;
      size_t text = static_cast<size_t>(static_cast<const uint8_t*>(nul) - v);
      // Only the text and its NUL are stored. "abc" given with length 21 stores 4 bytes and gets
      // indicator 3.
      std::memcpy(p, v, text + 1);
      indicator = static_cast<SQLLEN>(text);
      break;
    }
    case 'd':
    case 's': {
      // The value is copied into a zeroed `TqBCDII`, so a short length leaves the rest zero. Its
      // type must match the field's N and M.
      if (length < 2) return TQERR_COMMON_WRONG_ARGUMENTS;
      TqBCDII bcd;
      std::memset(&bcd, 0, sizeof bcd);
      std::memcpy(&bcd, v, std::min(length, sizeof bcd));
      if (TqBCDIIGetType(&bcd) != TQBCDII_TYPE(type.n, type.m)) return TQERR_COMMON_WRONG_ARGUMENTS;
      TqSqlNumeric numeric;
      TqErr rc = BcdResult(TqBCDII2SqlNumericStruct(&numeric, &bcd));
      if (rc != 0) return rc;
      std::memcpy(p, &numeric, sizeof numeric);
      indicator = sizeof numeric;
      break;
    }
    case 'f':
      if (length != 8) return TQERR_COMMON_WRONG_ARGUMENTS;
      std::memcpy(p, v, 8);
      indicator = 8;
      break;
    case 'i':
    case 'u':
      // The width must equal the C buffer; 2 bytes for a 4-byte field is refused.
      if (length != cbuf) return TQERR_COMMON_WRONG_ARGUMENTS;
      std::memcpy(p, v, length);
      indicator = static_cast<SQLLEN>(length);
      break;
    case 't': {
      if (length != 10) return TQERR_COMMON_WRONG_ARGUMENTS;
      TqTIME t;
      std::memcpy(&t, v, 10);
      // For year 0 the C value is left untouched, and only the indicator marks NULL.
      if (t.year == 0) {
        indicator = SQL_NULL_DATA;
        break;
      }
      SQL_TIMESTAMP_STRUCT ts{};
      ts.year = static_cast<SQLSMALLINT>(t.year);
      ts.month = t.month;
      ts.day = t.day;
      ts.hour = t.hour;
      ts.minute = t.minute;
      ts.second = t.second;
      // Milliseconds are scaled to the structure's nanosecond fraction.
      ts.fraction = static_cast<SQLUINTEGER>(t.msec) * 1000000u;
      std::memcpy(p, &ts, std::min(sizeof ts, cbuf));
      indicator = static_cast<SQLLEN>(cbuf);
      break;
    }
    case 'w':
      if (length > cbuf) return TQERR_COMMON_BUFFER_TOO_LARGE;
      if (length < 2) return TQERR_COMMON_WRONG_ARGUMENTS;
      // An odd last byte is not copied. The indicator leaves out the two-byte wide NUL, so 8 bytes
      // give 6.
      std::memcpy(p, v, length / 2 * 2);
      std::memset(p + length / 2 * 2, 0, cbuf - length / 2 * 2);
      indicator = static_cast<SQLLEN>(length) - 2;
      break;
    case 'z': {
      uint32_t n = 0;
      // Fewer than 4 bytes cannot hold the length word.
      if (length < 4) return TQERR_COMMON_BUFFER_TOO_LARGE;
      std::memcpy(&n, v, 4);
      // The count must fit both the given length and the C buffer, so a count of 9 with cbuf 8 is
      // refused.
      if (size_t(n) + 4 > length || n > cbuf) return TQERR_COMMON_BUFFER_TOO_LARGE;
      std::memcpy(p, v + 4, n);
      std::memset(p + n, 0, cbuf - n);
      indicator = n;
      break;
    }
    default:
      return TQERR_DB_INVALID_TYPE;
  }
  *out = indicator;
  return 0;
}

TqErr ReadCValue(const CValueType& field, const uint8_t* value, SQLLEN indicator, void* buffer,
                 size_t* length, int* isNull, const char* type, uint32_t n, int32_t m,
                 const char* category) {
  if (!length) return TQERR_COMMON_WRONG_ARGUMENTS;
  // With no requested type, the field's own letter, N and M are used.
  char letter = type ? type[0] : field.letter;
  if (!type) {
    n = field.n;
    m = field.m;
    // An integer field's own width is its C size.
    if (letter == 'i' || letter == 'u') n = static_cast<uint32_t>(field.cBufferSize);
  }
  // For NULL, *length always ends at 0. With a buffer, the requested type's NULL value is written,
  // and a `FillNull` error is returned as it is.
  if (indicator == SQL_NULL_DATA) {
    if (isNull) *isNull = 1;
    if (!buffer) {
      *length = 0;
      return TQERR_COMMON_REAL_SIZE_RETURNED;
    }
    // `FillNull` looks only at the first letter of its type string.
    char t[2] = {letter, 0};
    TqErr rc = FillNull(t, n, m, buffer, *length);
    *length = 0;
    return rc;
  }
  // Any other negative indicator is treated as an internal error.
  if (indicator < 0) {
    TqLogFatalEx(category, "Error in %s (%d) (Unexpected value in the len_or_ind variable)",
                 __FILE__, __LINE__);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  if (isNull) *isNull = 0;
  // `convert` gets the requested letter, N and M separately from the field's own type.
  return convert(field, value, indicator, buffer, length, letter, n, m);
}

bool Utf16ToUtf8(const uint16_t* w, size_t count, std::string* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = w[i];
    // A high surrogate needs a low one right after it. D83D DE00 combines to 0x10000 + 0x3D * 1024
    // + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    // Uses one to four bytes by code point range: U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Appends to *out without clearing it, so characters converted before a failure stay in *out.
  return true;
}

}  // namespace db
}  // namespace tq
