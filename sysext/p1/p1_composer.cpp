/*
 * Turns values, given as a format string plus variadic arguments, into a growable byte buffer.
 * Compose appends fields after the used length, and ComposeAtIndex rewrites from an earlier
 * position. Both go through writeFields, which gets each field's letter and number from nextField
 * and makes room with reserve. Multi-byte integers and lengths are little-endian, text keeps its
 * terminator, and blobs get a 4-byte length prefix. GetBuffer and GetSize read out the result;
 * Reset rewinds the used length but keeps the allocation.
 */
#include "sysext/p1/p1_composer.h"

#include <cstdarg>
#include <cstring>

#include "common/bytes.h"
#include "sysext/p1/p1_format.h"

namespace NS_TqP1 {

namespace {

constexpr uint64_t kGrowth = 512;
// A text or blob whose byte length (plus its length word) reaches this cannot be written.
constexpr uint64_t kSizeLimit = 0xFFFFFFFFull;

// Counts 16-bit units up to the zero unit that ends the text; the zero itself is not counted.
size_t wideLength(const uint16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

CP1Composer::~CP1Composer() { platform::areaFree(buffer_); }

TqErr CP1Composer::SetOption(uint32_t option) {
  // Only bit 1 is read, by the i8 case of writeFields.
  options_ = option;
  return TQERR_OK;
}

bool CP1Composer::reserve(size_t pos, uint64_t len) {
  // Room is judged from pos, not the used length, so ComposeAtIndex can overwrite in place without
  // growing. Growth adds 512 spare bytes, so capacity 0 with len 8 grows to 520.
  if (capacity_ - pos >= len) return true;
  const uint64_t want = capacity_ + len + kGrowth;
  // Refuses any size above half the address range before asking for memory.
  if (want > SIZE_MAX / 2) return false;
  void* grown = platform::areaRealloc(buffer_, static_cast<size_t>(want));
  if (!grown) return false;
  buffer_ = static_cast<uint8_t*>(grown);
  capacity_ = want;
  return true;
}

TqErr CP1Composer::writeFields(size_t* pos, const char* cursor, va_list args) {
  while (*cursor != '\0') {
    Field f;
    if (!nextField(&cursor, &f)) return TQERR_COMMON_WRONG_ARGUMENTS;
    // Each case works out the field's bytes, reserves room, then writes at *pos.
    switch (f.letter) {
      case 'a': {
        // Variadic chars arrive promoted to int; only the low byte is written.
        const int c = va_arg(args, int);
        if (!reserve(*pos, 1)) return TQERR_COMMON_NO_MEMORY;
        buffer_[(*pos)++] = static_cast<uint8_t>(c);
        break;
      }
      case 'i':
      case 'u': {
        uint32_t width = 0;
        uint32_t value = 0;
        if (f.number == 1 || f.number == 2 || f.number == 4) {
          width = f.number;
          // Widths 1 and 2 also arrive as int, and the loop below keeps only the low bytes: i2
          // with 0x1234 is written 34 12.
          value = static_cast<uint32_t>(va_arg(args, int));
        } else if (f.letter == 'i' && f.number == 8) {
          const long long v = va_arg(args, long long);
          // An i8 value is accepted only with option bit 1 set and a value in 0..0xFFFFFFFF, and
          // is then written as 4 bytes.
          if (!(options_ & 1u) || v < 0 || v > 0xFFFFFFFFll) return TQERR_COMMON_WRONG_ARGUMENTS;
          width = 4;
          value = static_cast<uint32_t>(v);
        } else {
          return TQERR_COMMON_WRONG_ARGUMENTS;
        }
        if (!reserve(*pos, width)) return TQERR_COMMON_NO_MEMORY;
        for (uint32_t i = 0; i < width; ++i) buffer_[*pos + i] = static_cast<uint8_t>(value >> (8 * i));
        *pos += width;
        break;
      }
      case 'f': {
        const double d = va_arg(args, double);
        if (!reserve(*pos, 8)) return TQERR_COMMON_NO_MEMORY;
        std::memcpy(buffer_ + *pos, &d, 8);
        *pos += 8;
        break;
      }
      case 't': {
        const TqTIME* t = va_arg(args, const TqTIME*);
        if (!t) return TQERR_COMMON_WRONG_ARGUMENTS;
        if (!reserve(*pos, 8)) return TQERR_COMMON_NO_MEMORY;
        uint8_t* out = buffer_ + *pos;
        tq::storeLE16(out, t->year);
        out[2] = t->month;
        out[3] = t->day;
        out[4] = t->hour;
        out[5] = t->minute;
        out[6] = t->second;
        // Milliseconds become hundredths, rounded half up: 994 gives 99 and 995 gives 100.
        out[7] = static_cast<uint8_t>((t->msec + 5) / 10);
        *pos += 8;
        break;
      }
      case 'd':
      case 's': {
        const TqBCDII* value = va_arg(args, const TqBCDII*);
        if (!value || f.number > kMaxDecimalDigits) return TQERR_COMMON_WRONG_ARGUMENTS;
        uint8_t packed[(kMaxDecimalDigits + 1) / 2];
        const TqErr err = TqBCDII2BCD(packed, packedDescriptor(f), value);
        if (err != TQERR_OK) return err;
        // Packed decimal holds two digits per byte, so 5 digits need 3 bytes.
        const uint32_t len = (f.number + 1) / 2;
        if (!reserve(*pos, len)) return TQERR_COMMON_NO_MEMORY;
        std::memcpy(buffer_ + *pos, packed, len);
        *pos += len;
        break;
      }
      case 'c': {
        const char* text = va_arg(args, const char*);
        if (!text) return TQERR_COMMON_WRONG_ARGUMENTS;
        const uint64_t len = std::strlen(text);
        if (len >= kSizeLimit) return TQERR_COMMON_BUFFER_TOO_LARGE;
        // The bound is the field's number, or kDefaultTextBound when the field has none; the
        // terminator is copied as well.
        if (len > (f.hasNumber ? f.number : kDefaultTextBound)) return TQERR_COMMON_WRONG_ARGUMENTS;
        if (!reserve(*pos, len + 1)) return TQERR_COMMON_NO_MEMORY;
        std::memcpy(buffer_ + *pos, text, len + 1);
        *pos += len + 1;
        break;
      }
      case 'w': {
        const uint16_t* text = va_arg(args, const uint16_t*);
        if (!text) return TQERR_COMMON_WRONG_ARGUMENTS;
        const uint64_t len = wideLength(text);
        if (2 * len >= kSizeLimit) return TQERR_COMMON_BUFFER_TOO_LARGE;
        if (len > (f.hasNumber ? f.number : kDefaultTextBound)) return TQERR_COMMON_WRONG_ARGUMENTS;
        // The length and the bound count 16-bit units; the bytes written include the 2-byte
        // terminator.
        if (!reserve(*pos, 2 * len + 2)) return TQERR_COMMON_NO_MEMORY;
        std::memcpy(buffer_ + *pos, text, 2 * len + 2);
        *pos += 2 * len + 2;
        break;
      }
      case 'b':
      case 'z': {
        const uint8_t* bytes = nullptr;
        uint32_t len = 0;
        if (f.letter == 'b') {
          bytes = va_arg(args, const uint8_t*);
          // The length is a u32 in its own 8-byte slot; only the low half counts.
          len = va_arg(args, uint32_t);
          if (!bytes && len != 0) return TQERR_COMMON_WRONG_ARGUMENTS;
        } else {
          const uint8_t* blob = va_arg(args, const uint8_t*);
          if (!blob) return TQERR_COMMON_WRONG_ARGUMENTS;
          // A 'z' argument carries its own little-endian length in its first 4 bytes, followed by
          // the data.
          len = tq::loadLE32(blob);
          bytes = blob + 4;
        }
        // A number of 0, or no number, leaves the length unbounded.
        if (f.hasNumber && f.number != 0 && len > f.number) return TQERR_COMMON_WRONG_ARGUMENTS;
        if (uint64_t{len} + 4 >= kSizeLimit) return TQERR_COMMON_BUFFER_TOO_LARGE;
        if (!reserve(*pos, uint64_t{len} + 4)) return TQERR_COMMON_NO_MEMORY;
        // Both forms are written the same way: a 4-byte length, then the bytes.
        tq::storeLE32(buffer_ + *pos, len);
        if (len != 0) std::memcpy(buffer_ + *pos + 4, bytes, len);
        *pos += uint64_t{len} + 4;
        break;
      }
      default:
        return TQERR_COMMON_WRONG_ARGUMENTS;
    }
  }
  return TQERR_OK;
}

TqErr CP1Composer::Compose(const char* format, va_list args) {
  if (!format) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Fields are appended after the bytes already used.
  size_t pos = used_;
  va_list ap;
  // Works on a copy, so the caller's va_list is left unconsumed.
  va_copy(ap, args);
  const TqErr err = writeFields(&pos, format, ap);
  va_end(ap);
  // used_ takes the end position even on failure, so fields written before the failing one stay
  // counted.
  used_ = pos;
  return err;
}

TqErr CP1Composer::ComposeAtIndex(size_t index, const char* format, va_list args) {
  // Only a position inside the bytes already written may be rewritten.
  if (!format || index >= used_) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t pos = index;
  va_list ap;
  va_copy(ap, args);
  const TqErr err = writeFields(&pos, format, ap);
  va_end(ap);
  // On failure, used_ becomes the point where writing stopped, which may be below the old length.
  // On success it only grows: with used 20, index 4 and 8 bytes written, it stays 20.
  if (err != TQERR_OK)
    used_ = pos;
  else if (pos > used_)
    used_ = pos;
  return err;
}

TqErr CP1Composer::GetBuffer(void** data) {
  if (!data) return TQERR_COMMON_WRONG_ARGUMENTS;
  *data = buffer_;
  return TQERR_OK;
}

TqErr CP1Composer::GetSize(size_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  *size = used_;
  return TQERR_OK;
}

TqErr CP1Composer::Reset() {
  // The allocation is kept for the next compose.
  used_ = 0;
  return TQERR_OK;
}

}  // namespace NS_TqP1
