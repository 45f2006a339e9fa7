// The formatted-text engine behind TqSysMPrintf / TqSysSNPrintf and the log writer.
//
// Each conversion builds its text in a fixed area on the stack, then hands it to the sink
// with its padding. Texts whose length is not bounded (strings, quoted strings, byte dumps,
// wide strings, error texts) are measured first and then streamed piece by piece, so no
// conversion needs a heap block and only a growing sink ever allocates.
#include "core/runtime/format_engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "TqSys.h"
#include "platform/area.h"

namespace NS_TqSys {

// ------------------------------------------------------------------------------ the sink

void formatSinkInitFixed(FormatSink* sink, char* buffer, int size) {
  sink->initial = buffer;
  sink->current = buffer;
  sink->stored = 0;
  sink->total = 0;
  sink->capacity = (buffer != nullptr && size > 0) ? size : 0;
  sink->grow = nullptr;
  sink->release = nullptr;
}

// Adapters that store the area allocator as plain function pointers in the sink.
static void* growOnArea(void* block, size_t size) { return platform::areaRealloc(block, size); }
static void releaseOnArea(void* block) { platform::areaFree(block); }

// The initial area stays the caller's own (a stack array in TqSysVMPrintf): the first growth
// copies out of it into a new block and never passes it to realloc.
void formatSinkInitGrowing(FormatSink* sink, char* initial, int size) {
  formatSinkInitFixed(sink, initial, size);
  sink->grow = growOnArea;
  sink->release = releaseOnArea;
}

// total counts every character asked for, cut or not, so it gives the full length; stored counts
// what is in the buffer, which stays NUL-terminated whenever current is set and capacity exceeds
// stored.
void formatSinkAppend(FormatSink* sink, const char* text, int n) {
  if (n < 0) n = 0;
  // Counts saturate rather than wrap: a caller sizing a buffer from `total` must never see
  // a small or negative number for a huge output.
  sink->total = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(sink->total) + n, INT32_MAX));
  // current is null for a fixed sink without a buffer, or after a failed growth: from then on only
  // total moves.
  if (sink->current == nullptr) return;

  // The + 1 keeps room for the terminating NUL.
  if (static_cast<int64_t>(sink->stored) + n + 1 > sink->capacity) {
    if (sink->grow == nullptr) {
      // A fixed sink cuts to what fits: capacity 10, stored 7 and n 5 give n = 2, stored 9 and the
      // NUL at index 9.
      n = sink->capacity - sink->stored - 1;
      if (n < 0) n = 0;
    } else {
      // Room for twice the new text, so a run of small appends does not grow each time: stored 180
      // and n 50 ask for 281. Past INT32_MAX it asks for the exact size, and when even that is too
      // large block stays null and the sink fails.
      int64_t capacity = static_cast<int64_t>(sink->stored) + 2 * static_cast<int64_t>(n) + 1;
      if (capacity > INT32_MAX) capacity = static_cast<int64_t>(sink->stored) + n + 1;
      char* block = nullptr;
      if (capacity <= INT32_MAX) {
        // The initial area is not a heap block, so the first growth allocates anew and copies the
        // stored text over.
        if (sink->current == sink->initial) {
          block = static_cast<char*>(sink->grow(nullptr, static_cast<size_t>(capacity)));
          if (block != nullptr && sink->stored > 0) memcpy(block, sink->initial, sink->stored);
        } else {
          block = static_cast<char*>(sink->grow(sink->current, static_cast<size_t>(capacity)));
        }
      }
      if (block == nullptr) {
        // The old block stays valid after a failed reallocation; nobody else holds it, so
        // drop it here instead of leaking it.
        if (sink->current != sink->initial && sink->release != nullptr) {
          sink->release(sink->current);
        }
        sink->current = nullptr;
        return;
      }
      sink->current = block;
      sink->capacity = static_cast<int32_t>(capacity);
    }
  }
  // Reached only when capacity is 0; with any capacity the code above leaves room for at least the
  // NUL.
  if (sink->capacity <= sink->stored) return;  // a zero-sized fixed buffer: nothing fits
  if (n > 0) {
    memcpy(sink->current + sink->stored, text, static_cast<size_t>(n));
    sink->stored += n;
  }
  sink->current[sink->stored] = '\0';
}

// ------------------------------------------------------------------------------ the engine

namespace {

// The caps below keep every number and every float built in area_ inside its 1000 bytes: at most
// 990 zero-padded digits plus a sign and a two-character prefix.
constexpr int kAreaSize = 1000;     // the per-conversion text area
constexpr int kWideAreaSize = 256;  // the area in which %w text is converted
constexpr int kMaxWidth = 990;
constexpr int kMaxPrecision = 960;  // for every conversion that is not a string kind
// Pieces stay below INT_MAX because the append function takes an int count.
constexpr int kPieceMax = 1 << 30;  // longest piece handed to the sink in one append

const char kUpperDigits[] = "0123456789ABCDEF";
const char kLowerDigits[] = "0123456789abcdef";
// A row of 64 blanks, from which blanks() hands out slices.
const char kBlanks[] = "                                                                ";
constexpr int kBlankRow = sizeof(kBlanks) - 1;

enum class Kind : uint8_t {
  Unknown,
  Integer,
  Pointer,
  FixedFloat,
  ExpFloat,
  GeneralFloat,
  String,
  Quoted,
  QuotedInQuotes,
  Char,
  CountStore,
  Percent,
  Time,
  DecimalDigits,
  Decimal,
  Dump,
  SysError,
  ErrCode,
  Hex32,
  Unsigned64,
  Wide,
};

// One row per ASCII letter; letters the table does not set keep the default kind Unknown.
struct ConversionRow {
  Kind kind = Kind::Unknown;
  uint8_t base = 0;
  bool isSigned = false;
  bool stringKind = false;  // the precision cap does not apply
  bool upper = false;       // digit set or exponent letter
  const char* altPrefix = nullptr;
};

// Built at compile time; rows() zero-initialises every row before the letters are set.
struct ConversionTable {
  ConversionRow rows[128];
  constexpr void set(char letter, Kind kind, uint8_t base, bool isSigned, bool stringKind,
                     bool upper, const char* prefix) {
    rows[static_cast<unsigned char>(letter)] = {kind, base, isSigned, stringKind, upper, prefix};
  }
  constexpr ConversionTable() : rows() {
    set('d', Kind::Integer, 10, true, false, false, nullptr);
    set('i', Kind::Integer, 10, true, false, false, nullptr);
    set('u', Kind::Integer, 10, false, false, false, nullptr);
    set('o', Kind::Integer, 8, false, false, false, "0");
    set('x', Kind::Integer, 16, false, false, false, "0x");
    set('X', Kind::Integer, 16, false, false, true, "0X");
    set('p', Kind::Pointer, 16, false, false, true, "0x");
    set('f', Kind::FixedFloat, 0, true, false, false, nullptr);
    set('e', Kind::ExpFloat, 0, true, false, false, nullptr);
    set('E', Kind::ExpFloat, 0, true, false, true, nullptr);
    set('g', Kind::GeneralFloat, 0, true, false, false, nullptr);
    set('G', Kind::GeneralFloat, 0, true, false, true, nullptr);
    set('s', Kind::String, 0, false, true, false, nullptr);
    set('q', Kind::Quoted, 0, false, true, false, nullptr);
    set('Q', Kind::QuotedInQuotes, 0, false, true, false, nullptr);
    set('c', Kind::Char, 0, false, false, false, nullptr);
    set('n', Kind::CountStore, 0, false, false, false, nullptr);
    set('%', Kind::Percent, 0, false, false, false, nullptr);
    set('t', Kind::Time, 0, false, false, false, nullptr);
    set('b', Kind::DecimalDigits, 0, false, false, false, nullptr);
    set('B', Kind::Decimal, 0, false, false, false, nullptr);
    set('z', Kind::Dump, 0, false, true, false, nullptr);
    set('Z', Kind::Dump, 0, false, true, true, nullptr);
    set('r', Kind::SysError, 0, false, false, false, nullptr);
    set('R', Kind::ErrCode, 0, false, false, false, nullptr);
    set('H', Kind::Hex32, 0, false, false, false, nullptr);
    set('P', Kind::Unsigned64, 0, false, false, false, nullptr);
    set('w', Kind::Wide, 0, false, true, false, nullptr);
  }
};

constexpr ConversionTable kConversions;

// Flags, width and precision of one conversion, reset to these defaults for each '%'.
struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  bool wide64 = false;  // "ll" / "I64"
  int width = 0;
  int precision = -1;   // -1: none
};

// The precision after a '.': digits, or '*' for an int argument (a negative one counts as its
// magnitude); at most INT_MAX. p is past the '.', and ends past the precision.
int readPrecision(const char** p, va_list* args) {
  int64_t prec = 0;
  if (**p == '*') {
    prec = va_arg(*args, int);
    if (prec < 0) prec = -prec;
    ++*p;
  } else {
    for (; **p >= '0' && **p <= '9'; ++*p) {
      if (prec <= INT_MAX / 10) prec = prec * 10 + (**p - '0');
    }
  }
  return static_cast<int>(std::min<int64_t>(prec, INT_MAX));
}

// One byte of a dump (%z, %Z): with alt two hexadecimal digits, a space before all but the
// first; else the byte itself, a control byte as a dot. Returns the end of what it wrote.
inline char* putDumpByte(char* out, uint8_t b, bool alt, bool first, const char* digits) {
  // Only bytes below 0x20 become dots; bytes from 0x80 up are written as they are. With alt, the
  // bytes 0A and 1F give "0A 1F" (or lower case).
  if (!alt) {
    *out++ = b < 0x20 ? '.' : static_cast<char>(b);
    return out;
  }
  if (!first) *out++ = ' ';
  *out++ = digits[b >> 4];
  *out++ = digits[b & 15];
  return out;
}

// Writes v in the base backwards, ending at `end`; returns the first character.
char* digitsBackwards(char* end, uint64_t v, int base, const char* digits) {
  char* p = end;
  if (base == 10) {
    if (v <= UINT32_MAX) {
      uint32_t w = static_cast<uint32_t>(v);
      do {
        *--p = static_cast<char>('0' + w % 10);
        w /= 10;
      } while (w != 0);
    } else {
      do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
    }
  } else if (base == 16) {
    do {
      *--p = digits[v & 15];
      v >>= 4;
    } while (v != 0);
  } else {
    do {
      *--p = digits[v & 7];
      v >>= 3;
    } while (v != 0);
  }
  return p;
}

// Number of bytes of the UTF-8 form of one code point ('?' for what is no character).
inline int utf8Length(uint32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0xD800 && c <= 0xDFFF) return 1;
  if (c < 0x10000) return 3;
  if (c <= 0x10FFFF) return 4;
  return 1;
}

inline int utf8Encode(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    out[0] = '?';
    return 1;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// One Formatter serves one formatEngine call; d_ and area_ are reused by each conversion in turn,
// and args_ points to the engine's copy of the argument list, so every conversion advances the
// same list.
class Formatter {
 public:
  Formatter(FormatAppendFn append, FormatSink* sink, va_list* args)
      : append_(append), sink_(sink), args_(args) {}

  // Returns 0, or -1 when formatting stopped on an error.
  int run(const char* format);

 private:
  // The append function takes an int, so longer texts go in pieces of at most kPieceMax.
  void put(const char* text, size_t n) {
    while (n > static_cast<size_t>(kPieceMax)) {
      append_(sink_, text, kPieceMax);
      text += kPieceMax;
      n -= kPieceMax;
    }
    append_(sink_, text, static_cast<int>(n));
  }
  void blanks(int64_t count) {
    while (count > 0) {
      int k = count < kBlankRow ? static_cast<int>(count) : kBlankRow;
      append_(sink_, kBlanks, k);
      count -= k;
    }
  }
  // Blanks that go before a text of `length` characters (none when left-justified).
  void padBefore(int64_t length) {
    if (!d_.left && d_.width > length) blanks(d_.width - length);
  }
  void padAfter(int64_t length) {
    if (d_.left && d_.width > length) blanks(d_.width - length);
  }
  void emit(const char* text, size_t n) {
    padBefore(static_cast<int64_t>(n));
    put(text, n);
    padAfter(static_cast<int64_t>(n));
  }

  void integer(const ConversionRow& row, char letter);
  void floating(const ConversionRow& row, Kind kind);
  void string(const char* s);
  void quoted(const char* s, bool inQuotes);
  void character();
  void time();
  void decimal(const uint8_t* digits, int type);
  void dump(const uint8_t* bytes, bool upper);
  void sysError();
  void errCode();
  void wide(const char16_t* s);

  FormatAppendFn append_;
  FormatSink* sink_;
  va_list* args_;
  Directive d_;
  char area_[kAreaSize];
};

int Formatter::run(const char* format) {
  const char* p = format;
  for (;;) {
    const char* run = strchrnul(p, '%');
    if (run != p) put(p, static_cast<size_t>(run - p));
    if (*run == '\0') return 0;
    p = run + 1;
    if (*p == '\0') {
      append_(sink_, "%", 1);
      return -1;
    }

    d_ = Directive();
    for (;; ++p) {
      if (*p == '-') d_.left = true;
      else if (*p == '+') d_.plus = true;
      else if (*p == ' ') d_.space = true;
      else if (*p == '#') d_.alt = true;
      else if (*p == '0') d_.zero = true;
      else break;
    }

    // A negative '*' width means left-justify with its magnitude; the width is capped at 990.
    if (*p == '*') {
      int64_t w = va_arg(*args_, int);
      if (w < 0) {
        d_.left = true;
        w = -w;
      }
      d_.width = static_cast<int>(std::min<int64_t>(w, kMaxWidth));
      ++p;
    } else {
      int w = 0;
      // Accumulation stops once w passes 990, so long digit runs cannot overflow: "12345" stops at
      // 1234 and is capped to 990.
      for (; *p >= '0' && *p <= '9'; ++p) {
        if (w <= kMaxWidth) w = w * 10 + (*p - '0');
      }
      d_.width = std::min(w, kMaxWidth);
    }

    if (*p == '.') {
      ++p;
      d_.precision = readPrecision(&p, args_);
    }

    // A single 'l' is consumed and leaves the argument read as int; "ll" and "I64" read 64 bits,
    // and "I32" is skipped.
    if (*p == 'l') {
      ++p;
      if (*p == 'l') {
        d_.wide64 = true;
        ++p;
      }
    } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
      d_.wide64 = true;
      p += 3;
    } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
      p += 3;
    }

    const char letter = *p;
    const auto code = static_cast<unsigned char>(letter);
    const ConversionRow& row = code < 128 ? kConversions.rows[code] : kConversions.rows[0];
    if (row.kind == Kind::Unknown) {
      append_(sink_, "???", 3);
      return -1;
    }
    ++p;
    // Precision caps number digits and float decimals, but for strings it limits length, so string
    // kinds are left uncapped.
    if (!row.stringKind && d_.precision > kMaxPrecision) d_.precision = kMaxPrecision;

    switch (row.kind) {
      case Kind::Integer:
      case Kind::Pointer:
        integer(row, letter);
        break;
      case Kind::FixedFloat:
      case Kind::ExpFloat:
      case Kind::GeneralFloat:
        floating(row, row.kind);
        break;
      case Kind::String:
        string(va_arg(*args_, const char*));
        break;
      case Kind::Quoted:
        quoted(va_arg(*args_, const char*), false);
        break;
      case Kind::QuotedInQuotes:
        quoted(va_arg(*args_, const char*), true);
        break;
      case Kind::Char:
        character();
        break;
      // %n stores the saturated total so far, which counts text cut by a fixed sink as well.
      case Kind::CountStore: {
        int* slot = va_arg(*args_, int*);
        if (slot != nullptr) *slot = sink_->total;
        break;
      }
      case Kind::Percent:
        emit("%", 1);
        break;
      case Kind::Time:
        time();
        break;
      case Kind::DecimalDigits: {
        // Both arguments are taken even when nothing is printed, so the conversions that
        // follow read their own arguments.
        const auto* digits = va_arg(*args_, const uint8_t*);
        const int type = va_arg(*args_, int);
        decimal(digits, type);
        break;
      }
      case Kind::Decimal: {
        const auto* value = va_arg(*args_, const TqBCDII*);
        // A null %B pointer prints as empty text with its padding, as a null %b does.
        if (value != nullptr) decimal(value->digits, value->type);
        else decimal(nullptr, 0);
        break;
      }
      case Kind::Dump:
        dump(va_arg(*args_, const uint8_t*), row.upper);
        break;
      case Kind::SysError:
        sysError();
        break;
      case Kind::ErrCode:
        errCode();
        break;
      case Kind::Hex32: {
        // %H is "0x" followed by uppercase hexadecimal, 255 giving "0xFF"; width applies and
        // precision does not.
        const uint32_t v = va_arg(*args_, unsigned int);
        char* end = area_ + kAreaSize;
        char* s = digitsBackwards(end, v, 16, kUpperDigits);
        *--s = 'x';
        *--s = '0';
        emit(s, static_cast<size_t>(end - s));
        break;
      }
      case Kind::Unsigned64: {
        const uint64_t v = va_arg(*args_, unsigned long long);
        char* end = area_ + kAreaSize;
        char* s = digitsBackwards(end, v, 10, kLowerDigits);
        emit(s, static_cast<size_t>(end - s));
        break;
      }
      case Kind::Wide:
        wide(va_arg(*args_, const char16_t*));
        break;
      case Kind::Unknown:
        break;
    }
  }
}

// Builds digits backwards from the end of area_, then zero fill, then the alt prefix, then the
// sign, and pads the result as a whole.
void Formatter::integer(const ConversionRow& row, char letter) {
  uint64_t magnitude;
  char sign = 0;
  if (row.kind == Kind::Pointer) {
    magnitude = reinterpret_cast<uintptr_t>(va_arg(*args_, void*));
  } else if (row.isSigned) {
    const int64_t v = d_.wide64 ? static_cast<int64_t>(va_arg(*args_, long long))
                                : static_cast<int64_t>(va_arg(*args_, int));
    if (v < 0) {
      sign = '-';
      // Subtracting in unsigned arithmetic gives the magnitude of INT64_MIN without overflow.
      magnitude = 0 - static_cast<uint64_t>(v);
    } else {
      magnitude = static_cast<uint64_t>(v);
      if (d_.plus) sign = '+';
      else if (d_.space) sign = ' ';
    }
  } else {
    magnitude = d_.wide64 ? static_cast<uint64_t>(va_arg(*args_, unsigned long long))
                          : static_cast<uint64_t>(va_arg(*args_, unsigned int));
  }

  char* end = area_ + kAreaSize;
  char* s = digitsBackwards(end, magnitude, row.base, row.upper ? kUpperDigits : kLowerDigits);
  int minDigits = d_.precision;
  // With the '0' flag the width minus the sign becomes the minimum digit count: "%05d" of -42
  // gives "-0042". The prefix comes on top of the zeros, so "%#06x" of 255 gives "0x0000ff".
  if (d_.zero) {
    const int fill = d_.width - (sign != 0 ? 1 : 0);
    if (fill > minDigits) minDigits = fill;
  }
  // At most 990 digits, a two-character prefix and nothing else: the area always suffices.
  while (end - s < minDigits) *--s = '0';
  if (d_.alt && magnitude != 0 && row.altPrefix != nullptr) {
    // Octal alt needs only one leading zero, and a zero from precision padding already counts as
    // that one.
    if (letter == 'o') {
      if (*s != '0') *--s = '0';
    } else {
      *--s = row.altPrefix[1];
      *--s = row.altPrefix[0];
    }
  }
  if (sign != 0) *--s = sign;
  emit(s, static_cast<size_t>(end - s));
}

// Digits are taken from the double one at a time after scaling it into [1, 10); past sixteen
// significant digits only zeros follow.
void Formatter::floating(const ConversionRow& row, Kind kind) {
  double v = va_arg(*args_, double);
  char* const text = area_;
  char* out = text;

  // Normalization cannot take digits from a NaN, so it prints "NaN", padded by width.
  if (std::isnan(v)) {
    // Digits of a NaN cannot be taken; it prints like an infinity.
    emit("NaN", 3);
    return;
  }
  if (v < 0) {
    *out++ = '-';
    v = -v;
  } else if (d_.plus) {
    *out++ = '+';
  } else if (d_.space) {
    *out++ = ' ';
  }
  const char* const digitsStart = out;

  int precision = d_.precision < 0 ? 6 : d_.precision;
  // In %g the precision counts significant digits, and the leading digit takes one of them.
  if (kind == Kind::GeneralFloat && precision > 0) --precision;
  double rounder = 0.5;
  // Half a unit in the last place shown: precision 2 gives a rounder of 0.005.
  for (int i = 0; i < precision; ++i) rounder *= 0.1;
  // %f rounds at a fixed decimal place, so the rounder goes in before scaling; %e and %g round the
  // mantissa, after it.
  if (kind == Kind::FixedFloat) v += rounder;

  int exponent = 0;
  if (v > 0) {
    // Scales by 1e8 and then by 10 into [1, 10). An infinity never gets smaller, so its exponent
    // passes 350 and it prints as "NaN"; zero skips the scaling with exponent 0.
    while (v >= 1e8 && exponent <= 350) {
      v /= 1e8;
      exponent += 8;
    }
    while (v >= 10 && exponent <= 350) {
      v /= 10;
      exponent += 1;
    }
    while (v < 1e-8 && exponent >= -350) {
      v *= 1e8;
      exponent -= 8;
    }
    while (v < 1 && exponent >= -350) {
      v *= 10;
      exponent -= 1;
    }
    if (exponent > 350 || exponent < -350) {
      emit("NaN", 3);
      return;
    }
  }
  if (kind != Kind::FixedFloat) {
    v += rounder;
    // Rounding can carry 9.9999995 up to 10, which moves up one decade.
    if (v >= 10) {
      v /= 10;
      ++exponent;
    }
  }

  bool fixedForm = kind == Kind::FixedFloat;
  if (kind == Kind::GeneralFloat) {
    // %g uses the fixed form for exponents from -4 to its precision: for 123.456 the precision 6
    // drops to 5, the exponent is 2, and 3 decimals give "123.456".
    if (exponent < -4 || exponent > precision) {
      fixedForm = false;
    } else {
      fixedForm = true;
      precision -= exponent;
    }
  }
  // A fixed form this long would overrun area_, so such values switch to the exponent form.
  if (fixedForm && exponent + precision >= 970) fixedForm = false;

  // Digits come from v one at a time; a double holds no more than sixteen of them.
  int significant = 0;
  auto nextDigit = [&]() -> char {
    if (significant >= 16) return '0';
    ++significant;
    int digit = static_cast<int>(v);
    // Clamping keeps rounding residue of the double from producing a digit beyond 9.
    if (digit > 9) digit = 9;
    v = (v - digit) * 10;
    return static_cast<char>('0' + digit);
  };

  if (fixedForm) {
    // Below 1, "0." comes first, then -exponent - 1 zeros: "%.3f" of 0.05 is rounded to 0.0505,
    // scaled to 5.05 with exponent -2, and prints "0.050".
    if (exponent < 0) {
      *out++ = '0';
    } else {
      for (int i = 0; i <= exponent; ++i) *out++ = nextDigit();
    }
    if (precision > 0 || d_.alt) *out++ = '.';
    int remaining = precision;
    if (exponent < 0) {
      const int zeros = std::min(-exponent - 1, remaining);
      memset(out, '0', static_cast<size_t>(zeros));
      out += zeros;
      remaining -= zeros;
    }
    for (int i = 0; i < remaining; ++i) *out++ = nextDigit();
  } else {
    *out++ = nextDigit();
    if (precision > 0 || d_.alt) *out++ = '.';
    for (int i = 0; i < precision; ++i) *out++ = nextDigit();
  }

  // %g drops trailing zeros and then a bare point, unless '#' keeps them.
  if (kind == Kind::GeneralFloat && !d_.alt && memchr(digitsStart, '.', out - digitsStart)) {
    while (out[-1] == '0') --out;
    if (out[-1] == '.') --out;
  }

  if (!fixedForm && (kind == Kind::ExpFloat || exponent != 0)) {
    *out++ = row.upper ? 'E' : 'e';
    int e = exponent;
    if (e < 0) {
      *out++ = '-';
      e = -e;
    } else {
      *out++ = '+';
    }
    // The exponent has at least two digits and a third from 100 up: 1e-5 in %e gives "e-05".
    if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
    *out++ = static_cast<char>('0' + e / 10 % 10);
    *out++ = static_cast<char>('0' + e % 10);
  }

  size_t length = static_cast<size_t>(out - text);
  // Zeros go between sign and digits: "%08.2f" of -3.5 turns "-3.50" into "-0003.50".
  if (d_.zero && !d_.left && static_cast<int>(length) < d_.width) {
    const size_t fill = static_cast<size_t>(d_.width) - length;
    const size_t signLength = static_cast<size_t>(digitsStart - text);
    memmove(text + signLength + fill, text + signLength, length - signLength);
    memset(text + signLength, '0', fill);
    length += fill;
  }
  emit(text, length);
}

void Formatter::string(const char* s) {
  if (s == nullptr) s = "(NULL)";
  // With a precision, strnlen reads no byte past that limit, so a precision also bounds reading an
  // array that has no NUL.
  const size_t n = d_.precision >= 0 ? strnlen(s, static_cast<size_t>(d_.precision)) : strlen(s);
  emit(s, n);
}

// Each single quote is doubled; %Q also puts the text in quotes. Precision limits the escaped
// length and can fall between the two quotes of a pair: "it's" with ".3" prints "it'".
void Formatter::quoted(const char* s, bool inQuotes) {
  if (s == nullptr) {
    string(inQuotes ? "NULL" : "(NULL)");
    return;
  }
  // Length of the escaped text, cut at the precision.
  const size_t limit = d_.precision >= 0 ? static_cast<size_t>(d_.precision) : SIZE_MAX;
  size_t length = 0;
  for (const char* c = s; *c != '\0' && length < limit; ++c) {
    length += (*c == '\'') ? 2 : 1;
  }
  if (length > limit) length = limit;

  const int64_t shown = static_cast<int64_t>(length) + (inQuotes ? 2 : 0);
  padBefore(shown);
  if (inQuotes) append_(sink_, "'", 1);
  // Source characters and escaped characters run in step, so the source cannot end before
  // `left` does.
  size_t left = length;
  const char* c = s;
  while (left > 0) {
    size_t plain = 0;
    while (plain < left && c[plain] != '\'') ++plain;
    if (plain == left) {
      put(c, plain);
      break;
    }
    put(c, plain + 1);  // the run and its quote
    left -= plain + 1;
    if (left > 0) {
      append_(sink_, "'", 1);
      --left;
    }
    c += plain + 1;
  }
  if (inQuotes) append_(sink_, "'", 1);
  padAfter(shown);
}

// Precision repeats the character: "%.3c" of 'a' gives "aaa", and ".0" prints nothing; the cap of
// 960 keeps the count inside area_.
void Formatter::character() {
  const char c = static_cast<char>(va_arg(*args_, int));
  const int count = d_.precision >= 0 ? d_.precision : 1;
  memset(area_, c, static_cast<size_t>(count));
  emit(area_, static_cast<size_t>(count));
}

// The parts go year/month/day hour:minute:second.msec. '#' starts at the hour, and precision
// counts parts, by default 6, or 3 with '#': "%#.4t" prints "hh:mm:ss.mmm". A null time or
// precision 0 gives empty text with its padding.
void Formatter::time() {
  const auto* t = va_arg(*args_, const TqTIME*);
  if (t == nullptr || d_.precision == 0) {
    emit("", 0);
    return;
  }
  // Parts in print order, each with the separator that stands before it and its digits.
  struct Part {
    char separator;
    int minDigits;
    unsigned value;
  };
  const Part parts[] = {{0, 1, t->year},   {'/', 2, t->month},  {'/', 2, t->day},
                        {' ', 2, t->hour}, {':', 2, t->minute}, {':', 2, t->second},
                        {'.', 3, t->msec}};
  const int first = d_.alt ? 3 : 0;
  int count = d_.precision < 0 ? (d_.alt ? 3 : 6) : d_.precision;
  count = std::min(count, 7 - first);

  char* out = area_;
  char digits[8];
  for (int i = first; i < first + count; ++i) {
    const Part& part = parts[i];
    if (i != first) *out++ = part.separator;
    // Year 0 is how a null date shows; it keeps the width of a year.
    const int minDigits = (i == 0 && part.value == 0) ? 4 : part.minDigits;
    char* end = digits + sizeof(digits);
    char* s = digitsBackwards(end, part.value, 10, kLowerDigits);
    while (end - s < minDigits) *--s = '0';
    memcpy(out, s, static_cast<size_t>(end - s));
    out += end - s;
  }
  emit(area_, static_cast<size_t>(out - area_));
}

// Hands the digits and type to TqBCDIIFormatTL, with 3 when '+' is set and 0 otherwise; a null
// pointer or a failed conversion prints empty text.
void Formatter::decimal(const uint8_t* digits, int type) {
  // Up to 63 integer digits plus the zeros of a scale down to -128, up to 960 decimals, sign,
  // point and NUL.
  char text[kAreaSize + 256];
  if (digits == nullptr ||
      TqBCDIIFormatTL(text, digits, static_cast<uint16_t>(type), d_.plus ? 3 : 0,
                      d_.precision, 0) != 0) {
    emit("", 0);
    return;
  }
  emit(text, strlen(text));
}

// Precision is a byte count, 16 by default; with '#' each byte takes two digits and a blank, so n
// bytes take 3n - 1 characters.
void Formatter::dump(const uint8_t* bytes, bool upper) {
  const size_t count = d_.precision < 0 ? 16 : static_cast<size_t>(d_.precision);
  if (bytes == nullptr || count == 0) {
    emit("", 0);
    return;
  }
  const int64_t length = d_.alt ? 3 * static_cast<int64_t>(count) - 1 : static_cast<int64_t>(count);
  padBefore(length);
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  // Built in area-sized chunks: a dump of any length needs no heap block.
  char* out = area_;
  for (size_t i = 0; i < count; ++i) {
    // Flushes while three characters still fit, the most that one byte writes.
    if (out - area_ > kAreaSize - 3) {
      put(area_, static_cast<size_t>(out - area_));
      out = area_;
    }
    out = putDumpByte(out, bytes[i], d_.alt, i == 0, digits);
  }
  put(area_, static_cast<size_t>(out - area_));
  padAfter(length);
}

// Prints "N-'text'" for codes the system names and only N otherwise. The number is built backwards
// into the first 16 bytes of area_, and the text goes after them.
void Formatter::sysError() {
  const int code = va_arg(*args_, int);
  char* end = area_ + 16;
  char* number = digitsBackwards(end, code < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(code))
                                                : static_cast<uint64_t>(code),
                                 10, kLowerDigits);
  if (code < 0) *--number = '-';
  const size_t numberLength = static_cast<size_t>(end - number);

  // Only codes the system knows have a text; the rest would read "Unknown error N".
  char* message = area_ + 16;
  size_t messageLength = 0;
  if (strerrorname_np(code) != nullptr) {
    // This strerror_r returns a char pointer that may point at a string of its own instead of the
    // buffer; such a text is copied in, cut to fit.
    const char* text = strerror_r(code, message, kAreaSize - 16);
    if (text != message) {
      strncpy(message, text, kAreaSize - 17);
      message[kAreaSize - 17] = '\0';
    }
    messageLength = strlen(message);
    // Trailing line ends are dropped and inner ones become blanks, so the text stays on one log
    // line.
    while (messageLength > 0 &&
           (message[messageLength - 1] == '\r' || message[messageLength - 1] == '\n')) {
      --messageLength;
    }
    for (size_t i = 0; i < messageLength; ++i) {
      if (message[i] == '\r' || message[i] == '\n') message[i] = ' ';
    }
  }
  if (messageLength == 0) {
    emit(number, numberLength);
    return;
  }
  const int64_t length = static_cast<int64_t>(numberLength + 2 + messageLength + 1);
  padBefore(length);
  put(number, numberLength);
  append_(sink_, "-'", 2);
  put(message, messageLength);
  append_(sink_, "'", 1);
  padAfter(length);
}

// Prints "0xHEX-'description'": 0x5001 gives "0x5001-'LOG:NOT_OPENED_YET'". A null description
// leaves empty quotes.
void Formatter::errCode() {
  const TqErr code = va_arg(*args_, unsigned int);
  char* end = area_ + kAreaSize;
  char* s = digitsBackwards(end, code, 16, kUpperDigits);
  *--s = 'x';
  *--s = '0';
  const size_t numberLength = static_cast<size_t>(end - s);
  const char* text = TqErrGetDescrStr(code);
  if (text == nullptr) text = "";
  const size_t textLength = strlen(text);
  const int64_t length = static_cast<int64_t>(numberLength + 2 + textLength + 1);
  padBefore(length);
  put(s, numberLength);
  append_(sink_, "-'", 2);
  put(text, textLength);
  append_(sink_, "'", 1);
  padAfter(length);
}

// One character of NUL-terminated UTF-16 text at s[*at]: a surrogate pair is one character, a
// lone surrogate stays a surrogate (utf8Encode turns it into '?').
inline uint32_t nextUtf16(const char16_t* s, size_t* at) {
  const uint32_t unit = s[*at];
  ++*at;
  // A high surrogate followed by a low one gives one code point: D83D DE00 gives 0x1F600. Reading
  // the next unit stays within the text, because the NUL is no low surrogate.
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const uint32_t low = s[*at];
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++*at;
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return unit;
}

// Precision counts code points, a pair counting once, while width is measured in UTF-8 bytes. The
// first pass measures, and the second encodes into a 256-byte area that is flushed while four
// bytes still fit.
void Formatter::wide(const char16_t* s) {
  if (s == nullptr) {
    string("(NULL)");
    return;
  }
  const size_t limit = d_.precision >= 0 ? static_cast<size_t>(d_.precision) : SIZE_MAX;
  size_t units = 0;
  int64_t length = 0;
  for (size_t count = 0; count < limit && s[units] != u'\0'; ++count) {
    length += utf8Length(nextUtf16(s, &units));
  }

  padBefore(length);
  char area[kWideAreaSize];
  char* out = area;
  for (size_t at = 0; at < units;) {
    if (out - area > kWideAreaSize - 4) {
      put(area, static_cast<size_t>(out - area));
      out = area;
    }
    out += utf8Encode(nextUtf16(s, &at), out);
  }
  put(area, static_cast<size_t>(out - area));
  padAfter(length);
}

}  // namespace

// A fast path for formats made only of literal text, %d %i %u %x %X %p %s %c %% with the length
// modifiers, and plain %z/%Z dumps. It gives the length when everything fits, and -1 for any other
// directive or any text that does not fit; TqSysVSNPrintf then formats again with the engine, over
// whatever was written. va_copy leaves the caller's list unread.
int formatPlain(char* buffer, int size, const char* format, va_list args) {
  if (buffer == nullptr || size <= 0 || format == nullptr) return -1;
  va_list ap;
  va_copy(ap, args);
  char* out = buffer;
  char* const last = buffer + size - 1;  // room for the NUL
  char area[24];
  char* const areaEnd = area + sizeof area;
  int result = -1;
  const char* p = format;
  for (;;) {
    // Literal text up to the next conversion, found and copied a run at a time.
    {
      const char* stop = strchrnul(p, '%');
      const size_t run = static_cast<size_t>(stop - p);
      // Text that does not fit is left to the engine, which cuts it; this path only ever writes
      // whole output.
      if (run > static_cast<size_t>(last - out)) goto done;
      memcpy(out, p, run);
      out += run;
      p = stop;
    }
    if (*p == '\0') {
      *out = '\0';
      result = static_cast<int>(out - buffer);
      goto done;
    }
    ++p;
    // Here '#' and '.' are accepted only in front of z or Z; any other flag or precision returns
    // -1.
    if (*p == '#' || *p == '.' || *p == 'z' || *p == 'Z') {
      // A byte dump: %z or %Z with an optional '#' and an optional precision, nothing else.
      const bool alt = *p == '#';
      if (alt) ++p;
      int64_t precision = -1;
      if (*p == '.') {
        ++p;
        precision = readPrecision(&p, &ap);
      }
      if (*p != 'z' && *p != 'Z') goto done;
      const char* digits = *p == 'Z' ? kUpperDigits : kLowerDigits;
      ++p;
      const uint8_t* bytes = va_arg(ap, const uint8_t*);
      const int64_t count = precision < 0 ? 16 : precision;
      if (bytes == nullptr || count == 0) continue;
      const int64_t length = alt ? 3 * count - 1 : count;
      if (length > last - out) goto done;
      for (int64_t i = 0; i < count; ++i) out = putDumpByte(out, bytes[i], alt, i == 0, digits);
      continue;
    }
    bool wide64 = false;
    if (*p == 'l') {
      ++p;
      if (*p == 'l') {
        wide64 = true;
        ++p;
      }
    } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
      wide64 = true;
      p += 3;
    } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
      p += 3;
    }
    const char* text = area;
    size_t n;
    switch (*p) {
      case 'd':
      case 'i': {
        const int64_t v = wide64 ? static_cast<int64_t>(va_arg(ap, long long))
                                 : static_cast<int64_t>(va_arg(ap, int));
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        // Base 10 uses only the digits 0 to 9, so the choice of digit set does not matter here.
        char* s = digitsBackwards(areaEnd, magnitude, 10, kUpperDigits);
        if (v < 0) *--s = '-';
        text = s;
        n = static_cast<size_t>(areaEnd - s);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const uint64_t v = wide64 ? static_cast<uint64_t>(va_arg(ap, unsigned long long))
                                  : static_cast<uint64_t>(va_arg(ap, unsigned int));
        char* s = digitsBackwards(areaEnd, v, *p == 'u' ? 10 : 16,
                                  *p == 'x' ? kLowerDigits : kUpperDigits);
        text = s;
        n = static_cast<size_t>(areaEnd - s);
        break;
      }
      case 'p': {
        char* s = digitsBackwards(areaEnd, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), 16,
                                  kUpperDigits);
        text = s;
        n = static_cast<size_t>(areaEnd - s);
        break;
      }
      case 's':
        text = va_arg(ap, const char*);
        if (text == nullptr) text = "(NULL)";
        n = strlen(text);
        break;
      case 'c':
        area[0] = static_cast<char>(va_arg(ap, int));
        n = 1;
        break;
      case '%':
        area[0] = '%';
        n = 1;
        break;
      default:
        // Flags, a width, a precision or a conversion of the engine's own.
        goto done;
    }
    ++p;
    if (n > static_cast<size_t>(last - out)) goto done;
    memcpy(out, text, n);
    out += n;
  }
done:
  va_end(ap);
  return result;
}

// The empty append writes a NUL into the buffer first, so even a null format leaves "" without
// allocating. Formatting runs on a local copy of the list whose address the Formatter can advance;
// the result is the uncut length, or -1.
int formatEngine(FormatAppendFn append, FormatSink* sink, const char* format, va_list args) {
  append(sink, "", 0);
  if (format == nullptr) return 0;
  va_list ap;
  va_copy(ap, args);
  Formatter formatter(append, sink, &ap);
  const int rc = formatter.run(format);
  va_end(ap);
  return rc < 0 ? -1 : sink->total;
}

}  // namespace NS_TqSys
