// Type codes: reading them from format strings, their C sizes and alignments.
#include "core/data/type_codes.h"

#include <cstdio>
#include <cstring>

namespace NS_TqSys {
namespace {

// Only the ASCII digits '0' to '9' count.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits at text[*pos]; false when the number does not fit 32 bits.
bool readNumber(const char* text, size_t* pos, uint32_t* value, size_t* digits) {
  // v is 64-bit and is checked after every digit, so v * 10 + digit cannot wrap. For example,
  // "4294967296" fails on its last digit. With no digits at all, the result is true with value 0.
  uint64_t v = 0;
  size_t n = 0;
  while (isDigit(text[*pos])) {
    v = v * 10 + static_cast<uint64_t>(text[*pos] - '0');
    if (v > UINT32_MAX) return false;
    ++*pos;
    ++n;
  }
  *value = static_cast<uint32_t>(v);
  if (digits) *digits = n;
  return true;
}

// {letter, length, digits, codeSize, align, fixedSize, perUnit, roundTo, extra}
constexpr TypeFacts kTypes[] = {
    {'a', TypeLength::None, TypeDigits::None, 1, 1, 1, 0, 0, 0},
    {'b', TypeLength::Count, TypeDigits::None, 0, 1, 0, 1, 1, 0},
    {'c', TypeLength::Count, TypeDigits::None, 0, 1, 0, 1, 1, 1},
    {'w', TypeLength::Count, TypeDigits::None, 0, 2, 0, 2, 1, 2},
    {'z', TypeLength::Count, TypeDigits::None, 0, 4, 0, 1, 4, 4},
    {'d', TypeLength::Decimal, TypeDigits::None, 0, 1, 0, 0, 0, 0},
    {'s', TypeLength::Decimal, TypeDigits::None, 0, 1, 0, 0, 0, 0},
    {'f', TypeLength::None, TypeDigits::BinaryFloat, 8, 4, 8, 0, 0, 0},
    {'i', TypeLength::Width, TypeDigits::None, 0, 0, 0, 0, 0, 0},
    {'u', TypeLength::Width, TypeDigits::None, 0, 0, 0, 0, 0, 0},
    {'t', TypeLength::None, TypeDigits::Always, 0, 2, 10, 0, 0, 0},
};

// For 'c' with 64: 64 * 1 + 1 = 65 bytes. For 'w' with 10: 10 * 2 + 2 = 22.
size_t countSize(const TypeFacts& f, size_t n) {
  return CStructLayout::roundUp(n, f.roundTo) * f.perUnit + f.extra;
}

}  // namespace

const TypeFacts* typeFacts(char letter) {
  for (const TypeFacts& f : kTypes)
    if (f.letter == letter) return &f;
  return nullptr;
}

size_t typeCSize(char letter, size_t size, size_t scale) {
  const TypeFacts* f = typeFacts(letter);
  if (!f) return 0;
  switch (f->length) {
    case TypeLength::None: return f->fixedSize;
    case TypeLength::Count: return countSize(*f, size);
    case TypeLength::Width: return size;
    case TypeLength::Decimal: return decimalImageSize(size, scale);
  }
  return 0;
}

// Reads one type code at the start of text and sets consumed to the characters it used. For
// example, "d16.5" gives size 16, scale 5 and consumed 5, and "i4" gives size 4 and consumed 2.
TqErr readTypeCode(const char* text, bool skipFloatDigits, TypeCode* out) {
  TypeCode code;
  size_t pos = 1;
  code.letter = text[0];
  // An empty text is not an error; it yields a default TypeCode.
  if (code.letter == '\0') {
    *out = TypeCode{};
    return TQERR_OK;
  }
  const TypeFacts* f = typeFacts(code.letter);
  if (!f) return TQERR_COMMON_WRONG_ARGUMENTS;
  switch (f->length) {
    case TypeLength::None:
      code.size = f->codeSize;
      // For 't', and for 'f' when asked, any trailing digits are consumed but ignored. The size
      // always comes from the table.
      if (f->digits == TypeDigits::Always ||
          (f->digits == TypeDigits::BinaryFloat && skipFloatDigits)) {
        while (isDigit(text[pos])) ++pos;
      }
      break;
    case TypeLength::Count:
      // A count with no digits is accepted as size 0, so "c" reads as c0.
      if (!readNumber(text, &pos, &code.size, nullptr)) return TQERR_COMMON_WRONG_ARGUMENTS;
      break;
    case TypeLength::Decimal: {
      size_t digits = 0;
      if (!readNumber(text, &pos, &code.size, &digits)) return TQERR_COMMON_WRONG_ARGUMENTS;
      // A decimal needs at least one digit and a non-zero precision. The ".scale" part is
      // optional.
      if (digits == 0 || code.size == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
      if (text[pos] == '.') {
        ++pos;
        if (!readNumber(text, &pos, &code.scale, nullptr)) return TQERR_COMMON_WRONG_ARGUMENTS;
      }
      break;
    }
    case TypeLength::Width:
      // Only one digit is read, and isIntWidth decides which widths are allowed.
      if (!isDigit(text[1]) || !isIntWidth(static_cast<size_t>(text[1] - '0')))
        return TQERR_COMMON_WRONG_ARGUMENTS;
      code.size = static_cast<uint32_t>(text[1] - '0');
      pos = 2;
      break;
  }
  code.consumed = pos;
  *out = code;
  return TQERR_OK;
}

// Only the low 8 bits of the precision count. For example, precision 16 with scale 5 gives 8 + 1
// (since 16|5 is odd) + 2 = 11 bytes.
size_t decimalImageSize(size_t precision, size_t scale) {
  size_t p = precision & 0xFF;
  if (p == 0) return 0;
  return p / 2 + (((p | scale) & 1) ? 1 : 0) + 2;
}

TqErr typeSizeAndAlign(char letter, size_t size, size_t scale, size_t* cSize, size_t* align) {
  // Record images and their offsets are 32-bit quantities in every stored form.
  const size_t kMaxLength = UINT32_MAX - 8;
  const TypeFacts* f = typeFacts(letter);
  if (!f) return TQERR_DB_INVALID_TYPE;
  size_t a = f->align;
  switch (f->length) {
    case TypeLength::Count:
      // Dividing the limit by perUnit keeps size * perUnit under kMaxLength. For 'w', with 2 bytes
      // per unit, that means about half the limit.
      if (size > kMaxLength / f->perUnit) return TQERR_DB_INVALID_TYPE;
      break;
    case TypeLength::Width:
      *cSize = size;
      if (!isIntWidth(size)) return TQERR_DB_INVALID_TYPE;
      // Alignment is the width itself, capped at 4, so an 8-byte integer aligns to 4.
      a = size > 4 ? 4 : size;
      break;
    case TypeLength::None:
    case TypeLength::Decimal:
      break;
  }
  *cSize = typeCSize(letter, size, scale);
  *align = a;
  return TQERR_OK;
}

// Formats into a local buffer first and copies only when the text plus its terminator fits. For
// example, 'd' with 16 and 5 gives "d16.5", which needs 6 bytes. A null or short out is left
// untouched.
TqErr canonicalTypeText(char letter, uint32_t size, int64_t scale, char* out, size_t outSize) {
  const TypeFacts* f = typeFacts(letter);
  if (!f) return TQERR_DB_INVALID_TYPE;
  char text[48];
  int n = 0;
  switch (f->length) {
    case TypeLength::None:
      n = snprintf(text, sizeof text, "%c", letter);
      break;
    case TypeLength::Count:
    case TypeLength::Width:
      n = snprintf(text, sizeof text, "%c%u", letter, size);
      break;
    case TypeLength::Decimal:
      n = snprintf(text, sizeof text, "%c%u.%lld", letter, size, static_cast<long long>(scale));
      break;
  }
  if (!out || static_cast<size_t>(n) + 1 > outSize) return TQERR_COMMON_BUFFER_TOO_SMALL;
  memcpy(out, text, static_cast<size_t>(n) + 1);
  return TQERR_OK;
}

// Places a field at the current end rounded to its alignment, then moves the end past it. For
// example, after a c64 at 0 (end 65), a u4 lands at 68 and the end becomes 72.
TqErr CStructLayout::add(char letter, size_t size, size_t scale, size_t* offset) {
  size_t cSize = 0;
  size_t align = 1;
  TqErr err = typeSizeAndAlign(letter, size, scale, &cSize, &align);
  if (err != TQERR_OK) return err;
  size_t at = roundUp(end_, align);
  end_ = at + cSize;
  if (align > maxAlign_) maxAlign_ = align;
  if (offset) *offset = at;
  return TQERR_OK;
}

}  // namespace NS_TqSys

using namespace NS_TqSys;

// Passes skipFloatDigits as false, so for "f8" only the letter is consumed and size reports 8.
extern "C" TQSYS_API TqErr TqSysGetNextType(const char* text, size_t* consumed, size_t* size,
                                            size_t* scale) {
  if (!text || !consumed) return TQERR_COMMON_WRONG_ARGUMENTS;
  TypeCode code;
  TqErr err = readTypeCode(text, false, &code);
  if (err != TQERR_OK) return err;
  *consumed = code.consumed;
  if (size) *size = code.size;
  if (scale) *scale = code.scale;
  return TQERR_OK;
}

// Gives the same alignment as typeSizeAndAlign without its size checks for count types.
extern "C" TQSYS_API TqErr TqSysTypeGetAlign(char letter, size_t size, size_t* align) {
  if (!align) return TQERR_COMMON_WRONG_ARGUMENTS;
  const TypeFacts* f = typeFacts(letter);
  if (!f) return TQERR_DB_INVALID_TYPE;
  if (f->length == TypeLength::Width) {
    if (!isIntWidth(size)) return TQERR_DB_INVALID_TYPE;
    *align = size > 4 ? 4 : size;
    return TQERR_OK;
  }
  *align = f->align;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSysTypeGetSizeAndAlign(char letter, size_t size, size_t scale,
                                                    size_t* cSize, size_t* align) {
  if (!cSize || !align) return TQERR_COMMON_WRONG_ARGUMENTS;
  return typeSizeAndAlign(letter, size, scale, cSize, align);
}
