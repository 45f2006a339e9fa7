/*
 * Converts field values between the C forms of the field types and SQLite: integers are
 * range-checked into their exact width, texts and blobs are copied with their terminators or
 * length words, and times and decimals pass through text. fieldTypeOf, requestedType and
 * columnType produce the FieldType that every other function switches on by its letter, so a type
 * must be resolved before a value is bound or read. bindRecordField and bindValue carry a record's
 * value into a statement parameter, while readValue and copyOut carry a column value back to a
 * caller's buffer. The size and null conventions of copyOut match those that bindRecordField
 * expects from GetFieldByIndex.
 */
#include "values.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace NS_TqDBSQLite3 {
namespace {

// upper must already be upper-cased, since find is case-sensitive; columnType upper-cases the
// declared type before asking.
bool contains(const std::string& upper, const char* piece) {
  return upper.find(piece) != std::string::npos;
}

// Replaces the whole content of out with the raw bytes of v in host byte order, so the vector's
// size equals sizeof v afterwards.
template <typename T>
void putInt(std::vector<uint8_t>* out, T v) {
  out->resize(sizeof v);
  std::memcpy(out->data(), &v, sizeof v);
}

// An integer of the type from a 64-bit value, with its range checked (u8 keeps its bits).
TqErr storeInteger(const FieldType& t, int64_t v, bool fromUnsigned, std::vector<uint8_t>* out) {
  // Only 'i' is signed here; every other letter, in practice 'u', takes the unsigned branch below,
  // and an n outside 1, 2, 4 and 8 gives TQERR_DB_INVALID_TYPE.
  if (t.letter == 'i') {
    switch (t.n) {
      case 1:
        if (v < INT8_MIN || v > INT8_MAX) return TQERR_COMMON_OVERFLOW;
        putInt(out, static_cast<int8_t>(v));
        return 0;
      case 2:
        if (v < INT16_MIN || v > INT16_MAX) return TQERR_COMMON_OVERFLOW;
        putInt(out, static_cast<int16_t>(v));
        return 0;
      case 4:
        if (v < INT32_MIN || v > INT32_MAX) return TQERR_COMMON_OVERFLOW;
        putInt(out, static_cast<int32_t>(v));
        return 0;
      case 8:
        // A u8 text above INT64_MAX arrives as a negative int64 with fromUnsigned set, so an i8
        // refuses it instead of storing a wrapped value.
        if (fromUnsigned && v < 0) return TQERR_COMMON_OVERFLOW;
        putInt(out, v);
        return 0;
    }
    return TQERR_DB_INVALID_TYPE;
  }
  switch (t.n) {
    case 1:
      if (v < 0 || v > UINT8_MAX) return TQERR_COMMON_OVERFLOW;
      putInt(out, static_cast<uint8_t>(v));
      return 0;
    case 2:
      if (v < 0 || v > UINT16_MAX) return TQERR_COMMON_OVERFLOW;
      putInt(out, static_cast<uint16_t>(v));
      return 0;
    case 4:
      if (v < 0 || v > UINT32_MAX) return TQERR_COMMON_OVERFLOW;
      putInt(out, static_cast<uint32_t>(v));
      return 0;
    // All 64 bits are kept, so a negative v comes back as the same bit pattern, for example -1 as
    // 0xFFFFFFFFFFFFFFFF.
    case 8:
      putInt(out, static_cast<uint64_t>(v));
      return 0;
  }
  return TQERR_DB_INVALID_TYPE;
}

TqErr integerFromText(const FieldType& t, const char* text, std::vector<uint8_t>* out) {
  errno = 0;
  char* end = nullptr;
  while (*text == ' ') ++text;
  // strtoull accepts a leading '-' and wraps the value, so a minus sign is refused before parsing,
  // for example " -5" gives TQERR_COMMON_OVERFLOW.
  if (t.letter == 'u' && t.n == 8) {
    if (*text == '-') return TQERR_COMMON_OVERFLOW;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || errno == ERANGE) return TQERR_COMMON_WRONG_ARGUMENTS;
    return storeInteger(t, static_cast<int64_t>(v), true, out);
  }
  // Text after the digits is not checked, so "42abc" stores 42 and "1.9" stores 1, because strtoll
  // stops at the '.'.
  long long v = std::strtoll(text, &end, 10);
  // Only when no integer digits lead does the text go through strtod, for example ".75", which is
  // then truncated toward zero to 0.
  if (end == text) {
    double d = std::strtod(text, &end);
    if (end == text) return TQERR_COMMON_WRONG_ARGUMENTS;
    return storeInteger(t, static_cast<int64_t>(d), false, out);
  }
  if (errno == ERANGE) return TQERR_COMMON_OVERFLOW;
  return storeInteger(t, v, false, out);
}

TqErr decimalFromText(const FieldType& t, const char* text, std::vector<uint8_t>* out) {
  // The buffer starts zeroed and at the size of the largest decimal form, and size tells
  // TqStrToTqType how much room there is.
  out->assign(sizeof(TqBCDII), 0);
  size_t size = out->size();
  int isNull = 0;
  TqErr rc =
      TqStrToTqType(out->data(), &size, &isNull, "d", t.n, static_cast<uint32_t>(t.s), text, 0);
  if (rc != 0) return rc;
  // A known C size of the type wins over the length that the conversion reported, so every value
  // of one field has the same length.
  out->resize(t.cSize ? t.cSize : size);
  return 0;
}

}  // namespace

TqErr fieldTypeOf(TqDBTableScheme* table, size_t position, FieldType* out) {
  FieldInfo info;
  TqErr rc = TqSchemeGetFieldInfoByIndex(table, position, &info);
  if (rc != 0) return rc;
  *out = requestedType(info.type, info.size, static_cast<uint32_t>(info.scale));
  size_t cSize = 0;
  // The scheme's own maximum size, when it has one, replaces the size derived from the type text.
  if (TqSchemeGetFieldMaxSizeByIndex(table, position, &cSize) == 0) out->cSize = cSize;
  return 0;
}

FieldType requestedType(const char* type, uint32_t n, uint32_t s) {
  FieldType t;
  t.letter = type ? type[0] : 0;
  t.n = n;
  t.s = static_cast<int32_t>(s);
  size_t cSize = 0, align = 0;
  // cSize stays 0 when the letter is missing or the size lookup fails.
  if (t.letter && TqSysTypeGetSizeAndAlign(t.letter, n, s, &cSize, &align) == 0) t.cSize = cSize;
  // For binary and text types an N of 0 means unbounded, so cSize is forced to 0, the "no limit"
  // that bindRecordField and readValue test.
  if (t.letter == 'b' || t.letter == 'c' || t.letter == 'w' || t.letter == 'z') {
    if (n == 0) t.cSize = 0;
  }
  return t;
}

FieldType columnType(const char* declared, int storageClass) {
  std::string upper;
  for (const char* p = declared ? declared : ""; *p; ++p)
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  FieldType t;
  // The substring tests run in this order, so "POINT" becomes an integer because it contains
  // "INT", and "CHARBLOB" becomes text before "BLOB" is tried.
  if (contains(upper, "INT")) {
    t.letter = 'i';
    t.n = 8;
    t.cSize = 8;
  } else if (contains(upper, "CHAR") || contains(upper, "CLOB") || contains(upper, "TEXT")) {
    t.letter = 'c';
  } else if (contains(upper, "BLOB")) {
    t.letter = 'b';
  } else if (contains(upper, "REAL") || contains(upper, "FLOA") || contains(upper, "DOUB")) {
    t.letter = 'f';
    t.n = 8;
    t.cSize = 8;
  } else {
    // With no declared type, or one that matches no test, the storage class of the value decides,
    // and NULL falls to text.
    switch (storageClass) {
      case SQLITE_INTEGER:
        t.letter = 'i';
        t.n = 8;
        t.cSize = 8;
        break;
      case SQLITE_FLOAT:
        t.letter = 'f';
        t.n = 8;
        t.cSize = 8;
        break;
      case SQLITE_BLOB:
        t.letter = 'b';
        break;
      default:
        t.letter = 'c';
        break;
    }
  }
  return t;
}

TqErr columnDefinition(const char* typeText, uint32_t n, std::string* out) {
  // Only the first letter of the type text is looked at, and integers are accepted just for widths
  // of 1, 2, 4 and 8 bytes.
  switch (typeText ? typeText[0] : 0) {
    case 'i':
    case 'u':
      if (n != 1 && n != 2 && n != 4 && n != 8) return TQERR_DB_INVALID_TYPE;
      *out = "INTEGER";
      return 0;
    case 'f':
      *out = "REAL";
      return 0;
    case 'a':
    case 'c':
    case 'w':
    case 'd':
    case 's':
    case 't':
      *out = "TEXT";
      return 0;
    case 'b':
    case 'z':
      *out = "BLOB";
      return 0;
  }
  return TQERR_DB_INVALID_TYPE;
}

int bindValue(sqlite3_stmt* stmt, int p, const FieldType& t, const uint8_t* v, size_t size) {
  switch (t.letter) {
    case 'i': {
      int64_t x = 0;
      // The narrow widths are sign-extended into the int64; an n outside 1, 2, 4 and 8 binds 0.
      if (t.n == 1) x = static_cast<int8_t>(v[0]);
      if (t.n == 2) {
        int16_t y;
        std::memcpy(&y, v, 2);
        x = y;
      }
      if (t.n == 4) {
        int32_t y;
        std::memcpy(&y, v, 4);
        x = y;
      }
      if (t.n == 8) std::memcpy(&x, v, 8);
      return sqlite3_bind_int64(stmt, p, x);
    }
    case 'u': {
      uint64_t x = 0;
      if (t.n == 1) x = v[0];
      if (t.n == 2) {
        uint16_t y;
        std::memcpy(&y, v, 2);
        x = y;
      }
      if (t.n == 4) {
        uint32_t y;
        std::memcpy(&y, v, 4);
        x = y;
      }
      if (t.n == 8) std::memcpy(&x, v, 8);
      // A u8 of 2^63 or more binds as a negative int64 with the same bits, which readValue turns
      // back into the same unsigned value.
      return sqlite3_bind_int64(stmt, p, static_cast<int64_t>(x));
    }
    case 'f': {
      double d = 0;
      std::memcpy(&d, v, 8);
      return sqlite3_bind_double(stmt, p, d);
    }
    case 'a':
      // A single character binds as one byte of text, and a zero character binds as the empty
      // text.
      return sqlite3_bind_text(stmt, p, reinterpret_cast<const char*>(v), v[0] ? 1 : 0,
                               SQLITE_TRANSIENT);
    case 'c':
      // strnlen keeps the bound within size when the value has no terminator.
      return sqlite3_bind_text(stmt, p, reinterpret_cast<const char*>(v),
                               static_cast<int>(strnlen(reinterpret_cast<const char*>(v), size)),
                               SQLITE_TRANSIENT);
    case 'w': {
      size_t units = 0;
      while (2 * units + 1 < size && (v[2 * units] || v[2 * units + 1])) ++units;
      return sqlite3_bind_text16(stmt, p, v, static_cast<int>(units * 2), SQLITE_TRANSIENT);
    }
    case 'b':
      return sqlite3_bind_blob(stmt, p, v, static_cast<int>(size), SQLITE_TRANSIENT);
    case 'z': {
      uint32_t n = 0;
      if (size >= 4) std::memcpy(&n, v, 4);
      // The length word is limited to the bytes that follow it, so a word of 100 with size 10
      // binds 6 bytes.
      if (n > size - 4) n = static_cast<uint32_t>(size - 4);
      return sqlite3_bind_blob(stmt, p, v + 4, static_cast<int>(n), SQLITE_TRANSIENT);
    }
    case 't': {
      TqTIME tm;
      std::memcpy(&tm, v, sizeof tm);
      std::string text = timeText(tm);
      return sqlite3_bind_text(stmt, p, text.c_str(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    }
    case 'd':
    case 's': {
      char text[96] = {0};
      size_t textSize = sizeof text;
      // The decimal is rendered as text with its own N and S, and a failed rendering is reported
      // to the caller as SQLITE_MISMATCH.
      if (TqTypeToStr(text, &textSize, "d", t.n, static_cast<uint32_t>(t.s), v, size, 0) != 0)
        return SQLITE_MISMATCH;
      return sqlite3_bind_text(stmt, p, text, -1, SQLITE_TRANSIENT);
    }
  }
  return SQLITE_MISMATCH;
}

TqErr bindRecordField(sqlite3_stmt* stmt, int p, TqDBRecord* record, uint32_t index,
                      const FieldType& type, std::vector<uint8_t>* scratch) {
  // One read into a buffer of the type's size; a value of no fixed bound may ask for more.
  if (scratch->size() < type.cSize + 2 || scratch->size() < 64)
    scratch->resize(std::max<size_t>(type.cSize + 2, 64));
  size_t got = scratch->size();
  int isNull = 0;
  TqErr rc = record->GetFieldByIndex(index, scratch->data(), &got, &isNull);
  // After a too-small read got holds the size that is needed, so a 300-byte blob grows scratch to
  // 302 bytes and is read a second time; a second failure is returned.
  if (rc == TQERR_COMMON_BUFFER_TOO_SMALL) {
    scratch->resize(got + 2);
    got = scratch->size();
    rc = record->GetFieldByIndex(index, scratch->data(), &got, &isNull);
  }
  if (rc != 0) return rc;
  if (isNull) return sqlite3_bind_null(stmt, p) == SQLITE_OK ? 0 : TQERR_DB_DRIVER_ERROR;
  int r = bindValue(stmt, p, type, scratch->data(), got);
  return r == SQLITE_OK ? 0 : TQERR_DB_DRIVER_ERROR;
}

TqErr readValue(sqlite3_value* value, const FieldType& t, std::vector<uint8_t>* out, bool* isNull) {
  out->clear();
  int cls = sqlite3_value_type(value);
  *isNull = cls == SQLITE_NULL;
  if (*isNull) return 0;
  switch (t.letter) {
    case 'i':
    case 'u':
      if (cls == SQLITE_INTEGER) return storeInteger(t, sqlite3_value_int64(value), false, out);
      if (cls == SQLITE_FLOAT)
        return storeInteger(t, static_cast<int64_t>(sqlite3_value_double(value)), false, out);
      // Any other class, text or blob, is read as text and parsed, so "12" in a TEXT column still
      // fills an integer.
      return integerFromText(t, reinterpret_cast<const char*>(sqlite3_value_text(value)), out);
    case 'f': {
      double d = sqlite3_value_double(value);
      putInt(out, d);
      return 0;
    }
    case 'a': {
      const unsigned char* text = sqlite3_value_text(value);
      // Only the first character is kept, and NULL text or empty text gives 0.
      out->assign(1, text && text[0] ? text[0] : 0);
      return 0;
    }
    case 'c': {
      const unsigned char* text = sqlite3_value_text(value);
      // sqlite3_value_bytes is called after sqlite3_value_text so that the count is that of the
      // UTF-8 text just produced.
      int bytes = sqlite3_value_bytes(value);
      // For c20, 20 bytes of text pass and 21 give TQERR_COMMON_BUFFER_TOO_LARGE; the added
      // terminator is what makes the C size 21.
      if (t.n && static_cast<uint32_t>(bytes) > t.n) return TQERR_COMMON_BUFFER_TOO_LARGE;
      out->assign(text, text + bytes);
      out->push_back(0);
      return 0;
    }
    case 'w': {
      const uint8_t* text = static_cast<const uint8_t*>(sqlite3_value_text16(value));
      int bytes = sqlite3_value_bytes16(value);
      // The limit counts UTF-16 units, two bytes each, and the value ends with a two-byte zero
      // terminator.
      if (t.n && static_cast<uint32_t>(bytes) / 2 > t.n) return TQERR_COMMON_BUFFER_TOO_LARGE;
      out->assign(text, text + bytes);
      out->push_back(0);
      out->push_back(0);
      return 0;
    }
    case 'b':
    case 'z': {
      const uint8_t* blob = static_cast<const uint8_t*>(sqlite3_value_blob(value));
      uint32_t bytes = static_cast<uint32_t>(sqlite3_value_bytes(value));
      if (t.n && bytes > t.n) return TQERR_COMMON_BUFFER_TOO_LARGE;
      // A 'z' value is a 4-byte length word followed by the bytes, the form that bindValue expects
      // for 'z'.
      if (t.letter == 'z') {
        out->resize(4);
        std::memcpy(out->data(), &bytes, 4);
      }
      if (bytes) out->insert(out->end(), blob, blob + bytes);
      return 0;
    }
    case 't': {
      TqTIME tm;
      if (!parseTime(reinterpret_cast<const char*>(sqlite3_value_text(value)), &tm))
        return TQERR_DB_WRONG_TQTIME_DATA_FORMAT;
      out->resize(sizeof tm);
      std::memcpy(out->data(), &tm, sizeof tm);
      return 0;
    }
    case 'd':
    case 's':
      return decimalFromText(t, reinterpret_cast<const char*>(sqlite3_value_text(value)), out);
  }
  return TQERR_DB_INVALID_TYPE;
}

TqErr copyOut(const std::vector<uint8_t>& bytes, bool isNull, const FieldType& type, void* buffer,
              size_t* size, int* isNullOut) {
  // size is required even for a null value, because it always receives the length.
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (isNullOut) *isNullOut = isNull ? 1 : 0;
  if (isNull) {
    // At most the type's C size is cleared, and one byte when that size is unbounded.
    if (buffer && *size) std::memset(buffer, 0, std::min(*size, type.cSize ? type.cSize : 1));
    *size = 0;
    return 0;
  }
  size_t given = *size;
  *size = bytes.size();
  // With no buffer only the length is reported; with a buffer of 5 and a value of 8 bytes *size
  // becomes 8 and nothing is copied.
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (given < bytes.size()) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return 0;
}

std::string timeText(const TqTIME& t) {
  char text[40];
  // Fixed-width zero-padded fields make text order the same as time order while years keep four
  // digits.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                static_cast<unsigned>(t.year), static_cast<unsigned>(t.month),
                static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second),
                static_cast<unsigned>(t.msec));
  return text;
}

bool parseTime(const char* text, TqTIME* t) {
  std::memset(t, 0, sizeof *t);
  if (!text) return false;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  char sep = 0;
  // sscanf stops at the first field that does not match, so n counts what the text contains: 3 for
  // a date alone, 7 without milliseconds.
  int n = std::sscanf(text, "%4u-%2u-%2u%c%2u:%2u:%2u.%3u", &y, &mo, &d, &sep, &h, &mi, &s, &ms);
  // The date alone is accepted; once more follows, the separator must be a blank or 'T', and any
  // missing time fields stay 0 from the memset.
  if (n < 3 || (n > 3 && sep != ' ' && sep != 'T')) return false;
  if (mo > 12 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  t->year = static_cast<uint16_t>(y);
  t->month = static_cast<uint8_t>(mo);
  t->day = static_cast<uint8_t>(d);
  t->hour = static_cast<uint8_t>(h);
  t->minute = static_cast<uint8_t>(mi);
  t->second = static_cast<uint8_t>(s);
  t->msec = static_cast<uint16_t>(ms);
  return true;
}

}  // namespace NS_TqDBSQLite3
