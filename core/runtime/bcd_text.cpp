// Decimal text: reading numbers from narrow and UTF-16 text, and formatting values.
#include "core/runtime/bcd_internal.h"
#include "TqSys.h"

using namespace NS_TqSys::bcd;

namespace {

// Longest digit string either direction handles: 383 integer digits (precision 255, scale
// -128) plus 128 decimals, and a formatted value of precision 255 with 127 decimals.
constexpr int kMaxDigits = 520;

template <typename Char>
bool isDigit(Char c) {
  return c >= '0' && c <= '9';
}

// Builds the magnitude of ds[0..count) (decimal digits 0..9) and stores it at `scale`.
uint32_t storeDigits(uint8_t* d, const TypeInfo& t, bool neg, const uint8_t* ds, int count,
                     int scale, int mode, bool sticky) {
  // Up to 38 digits fit 128 bits, since 38 nines is below 2^128; longer strings go through the
  // wide form.
  if (count <= 38) {
    u128 m = 0;
    for (int j = 0; j < count; ++j) m = m * 10 + ds[j];
    return storeSmall(d, t, neg, m, scale, mode, sticky);
  }
  Wide w;
  w.setZero();
  int j = 0;
  // The count % 9 leading digits go in one at a time, so the rest splits into whole 9-digit
  // chunks, each below 10^9 and so within a uint32_t. For example, 40 digits are 4 singles and
  // four chunks.
  for (int head = count % 9; j < head; ++j) w.mulAdd(10, ds[j]);
  for (; j < count; j += 9) {
    uint32_t chunk = 0;
    for (int k = 0; k < 9; ++k) chunk = chunk * 10 + ds[j + k];
    w.mulAdd(1000000000u, chunk);
  }
  return storeWide(d, t, neg, w, scale, mode, sticky);
}

template <typename Char>
uint32_t parseNumber(uint8_t* d, uint16_t type, const Char* text, int mode, const Char** end) {
  TypeInfo t = typeInfo(type);
  // For null text, end (if asked for) stays null, the value becomes NaN and 48 is returned, as for
  // text with no number.
  if (text == nullptr) {
    if (end) *end = text;
    setNan(d, t);
    return TQBCDII_INVALID | 0x10;
  }
  const Char* p = text;
  while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ') ++p;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  // Leading zeros are dropped but remembered, so a lone 0 reads as zero rather than as no number.
  bool sawZero = false;
  while (*p == '0') {
    sawZero = true;
    ++p;
  }
  // Integer digits are kept while they can still fit the type; more mean overflow anyway.
  uint8_t ds[kMaxDigits];
  // A type whose scale is above its precision allows no integer digits. With leading zeros gone,
  // intCount counts only significant digits, and p still moves past all of them.
  const int maxInt = t.i > 0 ? t.i : 0;
  int intCount = 0;
  for (; isDigit(*p); ++p, ++intCount)
    if (intCount < maxInt) ds[intCount] = static_cast<uint8_t>(*p - '0');
  // Decimals are kept to one beyond the type's scale; below that only "non-zero" matters.
  const int keepFrac = (t.s > 0 ? t.s : 0) + 1;
  // kept counts the stored decimals, and sticky records any non-zero digit past them so the store
  // can still round on it.
  int fracCount = 0, kept = 0;
  bool sticky = false;
  if (*p == '.' || *p == ',') {
    ++p;
    for (; isDigit(*p); ++p, ++fracCount) {
      if (kept < keepFrac) {
        // Once the integer part has overflowed nothing more is stored, which keeps the writes
        // inside ds.
        if (intCount <= maxInt) ds[intCount + kept] = static_cast<uint8_t>(*p - '0');
        ++kept;
      } else if (*p != '0') {
        sticky = true;
      }
    }
  }
  // end points after the last digit read, before any exponent or other character: 12e3 ends after
  // 12, and "-" or "." ends after that one character.
  if (end) *end = p;
  if (intCount == 0 && fracCount == 0) {
    if (sawZero) {
      setZero(d, t);
      return TQBCDII_ZERO;
    }
    setNan(d, t);
    return TQBCDII_INVALID | 0x10;
  }
  // For (5, 2), 1234 has four integer digits against three: the result is NaN with the overflow
  // flags, and end lies after the 4.
  if (intCount > maxInt) {
    setNan(d, t);
    return kFlagOverflow;
  }
  // The kept decimals are the scale of the digit string: 999.995 in (5, 2) is 999995 at scale 3,
  // which the store brings to 1000.00 and reports as overflow.
  return storeDigits(d, t, neg, ds, intCount + kept, kept, mode, sticky);
}

// The value rounded to `scale` as decimal digits (most significant first, no leading zeros,
// nothing for zero); false when it needs more than maxDigits digits.
bool roundedDigits(const uint8_t* d, const Operand& o, int scale, int mode, int maxDigits,
                   char* ds, int& count) {
  bool inexact;
  u128 m;
  Wide w;
  // The 128-bit path is used when both the load and the rescale succeed; otherwise the value is
  // redone in the wide form.
  bool small = loadSmall(d, o.t, m) && rescaleSmall(m, o.t.e, scale, mode, o.neg, false, inexact);
  if (small) {
    // Only limits of up to 38 digits can be exceeded in 128 bits, since 2^128 is below 10^39.
    if (maxDigits <= 38 && m >= pow10u128(maxDigits)) return false;
    w.setU128(m);
  } else {
    loadWide(d, o.t, w);
    if (!rescaleWide(w, o.t.e, scale, mode, o.neg, false, maxDigits, inexact) ||
        !lessPow10(w, maxDigits))
      return false;
  }
  // Each chunk yields exactly 9 digits, low first, so up to 8 padding zeros land past the real
  // digits. rev is sized for them, and they are stripped as its trailing zeros.
  char rev[kMaxDigits + 9];
  int n = 0;
  while (!w.isZero()) {
    uint32_t chunk = w.divSmall(1000000000u);
    for (int k = 0; k < 9; ++k) {
      rev[n++] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  while (n > 0 && rev[n - 1] == '0') --n;
  // Reversed into ds with the most significant digit first; zero leaves count at 0.
  for (int k = 0; k < n; ++k) ds[k] = rev[n - 1 - k];
  count = n;
  return true;
}

template <typename Char>
TqErr formatNumber(Char* out, const uint8_t* d, uint16_t type, uint32_t flags, int decimals,
                   int mode) {
  Operand o = inspect(d, type);
  const TypeInfo& t = o.t;
  if (o.nan) {
    out[0] = 0;
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // Without a decimal count the type's scale is used, or 0 for a negative scale.
  int dec = decimals < 0 ? (t.s < 0 ? 0 : t.s) : decimals;
  // A negative-scale type printed with 0 decimals is in its own form, not a rescale.
  bool rescaled = dec != t.s && !(dec == 0 && t.s < 0);
  int maxDigits = kMaxDigits - 2;
  if (rescaled) {
    // The value is rounded into the type of precision p + dec - s and scale dec.
    int precision = dec > 127 ? 0 : t.p + dec - t.s;
    if (precision < 1 || precision > 255) {
      out[0] = 0;
      return TQERR_COMMON_OVERFLOW;
    }
    maxDigits = precision;
  }
  char ds[kMaxDigits];
  int count = 0;
  if (!roundedDigits(d, o, dec, mode, maxDigits, ds, count)) {
    out[0] = 0;
    return TQERR_COMMON_OVERFLOW;
  }
  const bool zero = count == 0;
  const bool negative = o.neg && !zero;
  // ds holds value x 10^dec: the last dec digits are the decimals.
  int intCount = count > dec ? count - dec : 0;

  char sign = 0;
  if (negative)
    sign = '-';
  else if ((flags & 3) == 3 || ((flags & 3) == 1 && !zero))
    sign = '+';
  else if (flags & 0x20)
    sign = ' ';

  const uint32_t zeroMode = flags & 0x0C;
  int intWidth = intCount;  // characters of the integer part
  bool leadZero = false;
  if (intCount == 0) {
    // With no integer digit a 0 is printed, unless zero mode 4 or 12 is set and decimals follow.
    leadZero = !((zeroMode == 4 || zeroMode == 12) && dec > 0);
    intWidth = leadZero ? 1 : 0;
  }
  int zeroFill = 0, blanks = 0;
  // Only zero mode 8 exactly fills zeros. Blanks need 0x10, and both pad up to the type's integer
  // digits.
  if (zeroMode == 8) {
    if (t.i > intWidth) zeroFill = t.i - intWidth;
  } else if ((flags & 0x10) && t.i > intWidth) {
    blanks = t.i - intWidth;
  }

  Char* q = out;
  for (int k = 0; k < blanks; ++k) *q++ = ' ';
  if (sign) *q++ = static_cast<Char>(sign);
  for (int k = 0; k < zeroFill; ++k) *q++ = '0';
  if (leadZero) *q++ = '0';
  for (int k = 0; k < intCount; ++k) *q++ = static_cast<Char>(ds[k]);
  if (dec > 0) {
    *q++ = '.';
    // Leading zeros of the decimals that the digit string does not hold.
    for (int k = count - intCount; k < dec; ++k) *q++ = '0';
    for (int k = intCount; k < count; ++k) *q++ = static_cast<Char>(ds[k]);
  } else {
    // With no decimals, a negative-scale type in its own form takes the point only for 0x40
    // without 0x80; any other type takes it for either bit.
    bool point = (t.s < 0 && !rescaled) ? ((flags & 0x40) && !(flags & 0x80)) : (flags & 0xC0) != 0;
    if (point) *q++ = '.';
  }
  *q = 0;
  return TQERR_OK;
}

}  // namespace

extern "C" TQSYS_API uint32_t TqBCDIIGetFromStrTL(uint8_t* digits, uint16_t type,
                                                  const char* text, int mode, const char** end) {
  return parseNumber(digits, type, text, mode, end);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromStrEx(TqBCDII* value, const char* text, int mode,
                                                  const char** end) {
  return parseNumber(value->digits, value->type, text, mode, end);
}

// The plain form reads digits and type from the value, uses mode 0 and reports no end.
extern "C" TQSYS_API uint32_t TqBCDIIGetFromStr(TqBCDII* value, const char* text) {
  return parseNumber<char>(value->digits, value->type, text, 0, nullptr);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromWStrTL(uint8_t* digits, uint16_t type,
                                                   const uint16_t* text, int mode,
                                                   const uint16_t** end) {
  return parseNumber(digits, type, text, mode, end);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromWStrEx(TqBCDII* value, const uint16_t* text,
                                                   int mode, const uint16_t** end) {
  return parseNumber(value->digits, value->type, text, mode, end);
}

extern "C" TQSYS_API uint32_t TqBCDIIGetFromWStr(TqBCDII* value, const uint16_t* text) {
  return parseNumber<uint16_t>(value->digits, value->type, text, 0, nullptr);
}

extern "C" TQSYS_API TqErr TqBCDIIFormatTL(char* out, const uint8_t* digits, uint16_t type,
                                           uint32_t flags, int decimals, int mode) {
  return formatNumber(out, digits, type, flags, decimals, mode);
}

// Unlike the TL form, decimals come before flags here, and mode is 0.
extern "C" TQSYS_API TqErr TqBCDIIFormat(char* out, const TqBCDII* value, int decimals,
                                         uint32_t flags) {
  return formatNumber(out, value->digits, value->type, flags, decimals, 0);
}

extern "C" TQSYS_API TqErr TqBCDIIWFormatTL(uint16_t* out, const uint8_t* digits, uint16_t type,
                                            uint32_t flags, int decimals, int mode) {
  return formatNumber(out, digits, type, flags, decimals, mode);
}

extern "C" TQSYS_API TqErr TqBCDIIWFormat(uint16_t* out, const TqBCDII* value, int decimals,
                                          uint32_t flags) {
  return formatNumber(out, value->digits, value->type, flags, decimals, 0);
}
