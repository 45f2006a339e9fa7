// Type codes: reading them from format strings, their C sizes and alignments.
#include "core/data/type_codes.h"

#include <cstdio>
#include <cstring>

namespace NS_TqSys {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits at text[*pos]; false when the number does not fit 32 bits.
bool readNumber(const char* text, size_t* pos, uint32_t* value, size_t* digits) {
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

bool isIntWidth(size_t w) { return w == 1 || w == 2 || w == 4 || w == 8; }

}  // namespace

TqErr readTypeCode(const char* text, bool skipFloatDigits, TypeCode* out) {
  TypeCode code;
  size_t pos = 1;
  code.letter = text[0];
  switch (code.letter) {
    case '\0':
      pos = 0;
      break;
    case 'a':
      code.size = 1;
      break;
    case 'b':
    case 'c':
    case 'w':
    case 'z':
      if (!readNumber(text, &pos, &code.size, nullptr)) return TQERR_COMMON_WRONG_ARGUMENTS;
      break;
    case 'd':
    case 's': {
      size_t digits = 0;
      if (!readNumber(text, &pos, &code.size, &digits)) return TQERR_COMMON_WRONG_ARGUMENTS;
      if (digits == 0 || code.size == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
      if (text[pos] == '.') {
        ++pos;
        if (!readNumber(text, &pos, &code.scale, nullptr)) return TQERR_COMMON_WRONG_ARGUMENTS;
      }
      break;
    }
    case 'f':
      code.size = 8;
      if (skipFloatDigits) {
        while (isDigit(text[pos])) ++pos;
      }
      break;
    case 'i':
    case 'u':
      if (!isDigit(text[1]) || !isIntWidth(static_cast<size_t>(text[1] - '0')))
        return TQERR_COMMON_WRONG_ARGUMENTS;
      code.size = static_cast<uint32_t>(text[1] - '0');
      pos = 2;
      break;
    case 't':
      // Digits after t carry nothing; every reader skips them.
      while (isDigit(text[pos])) ++pos;
      break;
    default:
      return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  code.consumed = pos;
  *out = code;
  return TQERR_OK;
}

size_t decimalImageSize(size_t precision, size_t scale) {
  size_t p = precision & 0xFF;
  if (p == 0) return 0;
  return p / 2 + (((p | scale) & 1) ? 1 : 0) + 2;
}

TqErr typeSizeAndAlign(char letter, size_t size, size_t scale, size_t* cSize, size_t* align) {
  // Record images and their offsets are 32-bit quantities in every stored form.
  const size_t kMaxLength = UINT32_MAX - 8;
  size_t s = 0;
  size_t a = 1;
  switch (letter) {
    case 'a':
      s = 1;
      break;
    case 'b':
      if (size > kMaxLength) return TQERR_DB_INVALID_TYPE;
      s = size;
      break;
    case 'c':
      if (size > kMaxLength) return TQERR_DB_INVALID_TYPE;
      s = size + 1;
      break;
    case 'w':
      if (size > kMaxLength / 2) return TQERR_DB_INVALID_TYPE;
      s = 2 * size + 2;
      a = 2;
      break;
    case 'z':
      if (size > kMaxLength) return TQERR_DB_INVALID_TYPE;
      s = CStructLayout::roundUp(size, 4) + 4;
      a = 4;
      break;
    case 'd':
    case 's':
      s = decimalImageSize(size, scale);
      break;
    case 'f':
      s = 8;
      a = 4;
      break;
    case 'i':
    case 'u':
      *cSize = size;
      if (!isIntWidth(size)) return TQERR_DB_INVALID_TYPE;
      s = size;
      a = size > 4 ? 4 : size;
      break;
    case 't':
      s = 10;
      a = 2;
      break;
    default:
      return TQERR_DB_INVALID_TYPE;
  }
  *cSize = s;
  *align = a;
  return TQERR_OK;
}

TqErr canonicalTypeText(char letter, uint32_t size, uint32_t scale, char* out, size_t outSize) {
  char text[32];
  int n = 0;
  switch (letter) {
    case 'a':
    case 'f':
    case 't':
      n = snprintf(text, sizeof text, "%c", letter);
      break;
    case 'b':
    case 'c':
    case 'i':
    case 'u':
    case 'w':
    case 'z':
      n = snprintf(text, sizeof text, "%c%u", letter, size);
      break;
    case 'd':
    case 's':
      n = snprintf(text, sizeof text, "%c%u.%u", letter, size, scale);
      break;
    default:
      return TQERR_DB_INVALID_TYPE;
  }
  if (!out || static_cast<size_t>(n) + 1 > outSize) return TQERR_COMMON_BUFFER_TOO_SMALL;
  memcpy(out, text, static_cast<size_t>(n) + 1);
  return TQERR_OK;
}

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

extern "C" TQSYS_API TqErr TqSysTypeGetAlign(char letter, size_t size, size_t* align) {
  if (!align) return TQERR_COMMON_WRONG_ARGUMENTS;
  switch (letter) {
    case 'a':
    case 'b':
    case 'c':
    case 'd':
    case 's':
      *align = 1;
      return TQERR_OK;
    case 'w':
    case 't':
      *align = 2;
      return TQERR_OK;
    case 'z':
    case 'f':
      *align = 4;
      return TQERR_OK;
    case 'i':
    case 'u':
      if (!isIntWidth(size)) return TQERR_DB_INVALID_TYPE;
      *align = size > 4 ? 4 : size;
      return TQERR_OK;
    default:
      return TQERR_DB_INVALID_TYPE;
  }
}

extern "C" TQSYS_API TqErr TqSysTypeGetSizeAndAlign(char letter, size_t size, size_t scale,
                                                    size_t* cSize, size_t* align) {
  if (!cSize || !align) return TQERR_COMMON_WRONG_ARGUMENTS;
  return typeSizeAndAlign(letter, size, scale, cSize, align);
}
