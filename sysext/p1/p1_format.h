// The P1 body format: a flat, header-less encoding of a format text's values, written by
// CP1Composer and read by CP1Parser.
//
// A format text is a sequence of fields; a field is one lower-case letter, optionally followed
// by a decimal number, nothing between fields. Bytes of each field (integers little-endian,
// no alignment, no separators, no absent values):
//
//   a            1 byte, the character
//   i1 u1        1 byte        i2 u2   2 bytes        i4 u4   4 bytes
//   i8           4 bytes, 0..4294967295 only, and only when the composer's option bit 0 is set;
//                never parsed (there is no 8-byte integer in P1)
//   f[n]         8 bytes, IEEE 754 binary64 (n is ignored)
//   t[n]         8 bytes: +0 year u16, +2 month, +3 day, +4 hour, +5 minute, +6 second,
//                +7 hundredths of a second ((ms + 5) / 10, so 995..999 ms give 100)
//   dP[.S]       (P + 1) / 2 bytes of packed decimal, P digits of which S are the fraction,
//                high nibble first, an odd P leaving the last low nibble 0; unsigned
//   sP[.S]       as d, signed: the stored number is N + 8 x 10^(P-1), so zero is 0x80 0..,
//                a positive value has bit 7 of the first byte set and a negative one clear
//                (sP.S 1.5 -> 81 50, -1.5 -> 78 50); P is at most 79 (40 bytes)
//   c[n]         the text and its NUL (no length prefix); at most n characters
//   w[n]         the UTF-16 units and a 2-byte NUL; at most n units
//   b[n] z[n]    u32 length L, then L bytes; at most n bytes when n is given and not 0
//
// The packed forms are the core library's (TqBCDII2BCD / TqBCDIIGetFromBCD).
#pragma once

#include <cstdint>

#include "TqSys.h"

namespace NS_TqP1 {

// Largest number of decimal digits in one d or s field (40 bytes packed).
constexpr uint32_t kMaxDecimalDigits = 79;
// Bound of c and w texts and b and z lengths when the field has no number.
constexpr uint32_t kDefaultTextBound = 4294967280u;

// One field of a format text as read by nextField.
struct Field {
  char letter = 0;
  bool hasNumber = false;
  uint32_t number = 0;  // the number after the letter (d, s: the precision)
  uint32_t scale = 0;   // d, s: the digits after the point, 0 when absent
};

// Reads the field at *cursor and moves *cursor past it. False for a character that cannot
// start a field or a number that does not fit 32 bits; *cursor is then left where it was.
bool nextField(const char** cursor, Field* field);

// The packed-decimal descriptor of a d or s field.
inline uint32_t packedDescriptor(const Field& f) {
  return TQBCDII_BCD_DESCRIPTOR(f.number, f.scale, f.letter == 's');
}

}  // namespace NS_TqP1
