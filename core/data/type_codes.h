// Type codes (TqType) as the core library reads them, and the C layout they imply.
//
// The C sizes and alignments below are the record image and file format of the system: an
// image is a structure packed to 4 on every platform (i8, u8 and f align to 4, never 8), so
// they are computed here from the table, never taken from the compiler's own layout.
//
//   code   C size                                    align   binary form: see binary_codec.h
//   a      1                                         1
//   bN     N                                         1
//   cN     N + 1                                     1
//   wN     2N + 2                                    2
//   zN     N rounded up to 4, plus 4                 4
//   dP.S   0 when P % 256 == 0, else                 1
//   sP.S     (P % 256) / 2 + (P or S odd) + 2
//   f      8                                         4
//   iW/uW  W (1, 2, 4, 8)                            1, 2, 4, 4
//   t      10                                        2
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"

namespace NS_TqSys {

// How the length of a type is written after its letter.
enum class TypeLength : uint8_t {
  None,     // a, f, t: the letter alone
  Count,    // b, c, w, z: N, the characters or bytes
  Width,    // i, u: one digit, the integer width 1, 2, 4 or 8
  Decimal,  // d, s: the precision P, then optionally '.' and the scale S
};

// What trails the letter of a type without a length in a format string.
enum class TypeDigits : uint8_t {
  None,         // nothing (a)
  BinaryFloat,  // digits that only the binary composer and parser skip (f)
  Always,       // digits that every reader skips (t)
};

// The facts of one type letter: the one table that every user of type letters asks (the
// table in the file comment, as data).
struct TypeFacts {
  char letter;
  TypeLength length;
  TypeDigits digits;   // None types only
  uint8_t codeSize;    // None types: the size readTypeCode reports (a 1, f 8, t 0)
  uint8_t align;       // C alignment; Width types: the width up to 4 instead
  uint8_t fixedSize;   // None types: the C size (a 1, f 8, t 10)
  uint8_t perUnit;     // Count types: C bytes per unit of N (w 2, else 1)
  uint8_t roundTo;     // Count types: N is first rounded up to a multiple of this (z 4, else 1)
  uint8_t extra;       // Count types: C bytes after the N units (c 1, w 2, z 4, b 0)
};

// The facts of a letter; null when the letter is not a type.
const TypeFacts* typeFacts(char letter);

inline bool isIntWidth(size_t w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// C size of a type, without the checks of typeSizeAndAlign (for types already checked, and
// for the typed-value helpers that size a buffer): 0 for an unknown letter.
size_t typeCSize(char letter, size_t size, size_t scale);

// One code of a format string as read by readTypeCode.
struct TypeCode {
  char letter = 0;       // 0 at the end of the format
  uint32_t size = 0;     // N, the precision P, the integer width, 8 for f, 1 for a, 0 for t
  uint32_t scale = 0;    // S of a decimal, else 0
  size_t consumed = 0;   // characters of the format that the code takes
};

// Reads the code at the start of text. With skipFloatDigits (the binary composer and parser)
// digits after 'f' belong to the code. 0x2 for every text that is not a code; numbers that do
// not fit 32 bits are refused too, so no size computed from them can wrap.
TqErr readTypeCode(const char* text, bool skipFloatDigits, TypeCode* out);

// The decimal's type word: precision in the high byte, scale in the low byte. Only the low 8
// bits of either count.
inline uint16_t decimalTypeWord(size_t precision, size_t scale) {
  return static_cast<uint16_t>(((precision & 0xFF) << 8) | (scale & 0xFF));
}

// Bytes of a TqBCDII image of this precision and scale (type word included); 0 when the
// precision's low byte is 0.
size_t decimalImageSize(size_t precision, size_t scale);

// C size and alignment of a code; 0x800A DB:INVALID_TYPE for an unknown letter, an i/u width
// other than 1, 2, 4, 8, or a length whose C size does not fit 32 bits. For i/u *cSize is the
// given width even when the width is refused.
TqErr typeSizeAndAlign(char letter, size_t size, size_t scale, size_t* cSize, size_t* align);

// The canonical type text of a field: a, f, t alone; b, c, i, u, w, z with N (c20, i4); d, s
// with P, a point and S (d16.5; a scheme block may carry a negative scale, written with its
// sign). 0x800A for another letter; 0x7 COMMON:BUFFER_TOO_SMALL when the text and its NUL do
// not fit outSize.
TqErr canonicalTypeText(char letter, uint32_t size, int64_t scale, char* out, size_t outSize);

// Lays fields out one after another as a C structure image: each field at the next multiple
// of its alignment; the image's size is the end rounded up to the largest alignment met.
class CStructLayout {
 public:
  // Places a field; *offset (optional) receives its offset. Errors of typeSizeAndAlign leave
  // the layout unchanged.
  TqErr add(char letter, size_t size, size_t scale, size_t* offset = nullptr);
  // Size of the image so far (at least rounded to alignment 1, so 0 for no field).
  size_t size() const { return roundUp(end_, maxAlign_); }
  size_t maxAlign() const { return maxAlign_; }

  static size_t roundUp(size_t value, size_t align) { return (value + align - 1) / align * align; }

 private:
  size_t end_ = 0;
  size_t maxAlign_ = 1;
};

}  // namespace NS_TqSys
