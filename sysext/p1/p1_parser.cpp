/*
 * Reads a P1 body field by field into destinations the caller passes, and exports the C factories
 * of the composer and the parser. Init points the parser at the caller's bytes, which it does not
 * own, and sets the read position to 0. Parse walks the format with nextField, checks each field
 * against the bytes left after pos_, stores it through the next variadic argument and advances
 * pos_. GetIndex reports pos_ and Reset rewinds it to 0. Until an Init succeeds, the other calls
 * return not-initialized.
 */
#include <cstdarg>
#include <cstring>

#include "common/bytes.h"
#include "sysext/p1/p1_composer.h"
#include "sysext/p1/p1_format.h"

namespace NS_TqP1 {

TqErr CP1Parser::Init(const void* data, size_t size) {
  // A null or empty body is refused before any member changes, so a parser that never got data
  // keeps returning not-initialized.
  if (!data || size == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  data_ = static_cast<const uint8_t*>(data);
  size_ = size;
  pos_ = 0;
  return TQERR_OK;
}

TqErr CP1Parser::Reset() {
  if (!data_) return TQERR_COMMON_OBJECT_NOT_INITED;
  pos_ = 0;
  return TQERR_OK;
}

TqErr CP1Parser::GetIndex(size_t* offset) {
  if (!data_) return TQERR_COMMON_OBJECT_NOT_INITED;
  if (!offset) return TQERR_COMMON_WRONG_ARGUMENTS;
  *offset = pos_;
  return TQERR_OK;
}

// Every field checks what is left before it reads, and the caller's buffer sizes come from
// the format's numbers, never from the data: c, w, b and z need their number (b and z a
// non-zero one), which is the size the caller's buffer was made for.
TqErr CP1Parser::Parse(const char* format, va_list args) {
  if (!data_) return TQERR_COMMON_OBJECT_NOT_INITED;
  if (!format) return TQERR_COMMON_WRONG_ARGUMENTS;
  va_list ap;
  // Parse works on a copy, so the caller's va_list is left as it was; the va_end at the end closes
  // this copy.
  va_copy(ap, args);
  TqErr err = TQERR_OK;
  const char* cursor = format;
  // A break inside the switch only leaves the switch. This err test is what stops the loop after a
  // failing field, with pos_ left at the end of the last field stored.
  while (*cursor != '\0' && err == TQERR_OK) {
    Field f;
    if (!nextField(&cursor, &f)) {
      err = TQERR_COMMON_WRONG_ARGUMENTS;
      break;
    }
    const uint64_t left = size_ - pos_;
    const uint8_t* in = data_ + pos_;
    switch (f.letter) {
      case 'a':
      case 'i':
      case 'u': {
        uint32_t width = 1;
        if (f.letter != 'a') {
          if (f.number != 1 && f.number != 2 && f.number != 4) {
            err = TQERR_COMMON_WRONG_ARGUMENTS;
            break;
          }
          width = f.number;
        }
        void* out = va_arg(ap, void*);
        if (!out || left < width) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        std::memcpy(out, in, width);
        pos_ += width;
        break;
      }
      case 'f': {
        void* out = va_arg(ap, void*);
        if (!out || left < 8) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        std::memcpy(out, in, 8);
        pos_ += 8;
        break;
      }
      case 't': {
        TqTIME* out = va_arg(ap, TqTIME*);
        if (!out || left < 8) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        out->year = tq::loadLE16(in);
        out->month = in[2];
        out->day = in[3];
        out->hour = in[4];
        out->minute = in[5];
        out->second = in[6];
        // The byte holds hundredths, so 100 (written for 995..999 ms) reads back as 1000 ms.
        out->msec = static_cast<uint16_t>(in[7] * 10);
        pos_ += 8;
        break;
      }
      case 'd':
      case 's': {
        TqBCDII* out = va_arg(ap, TqBCDII*);
        // Packed length in bytes: s3.1 takes (3 + 1) / 2 = 2 and d10.2 takes 5.
        const uint32_t len = (f.number + 1) / 2;
        if (!out || f.number > kMaxDecimalDigits || left < len) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        // A destination without a type (a zero-filled value area) takes the field's own.
        if (out->type == 0) out->type = TQBCDII_TYPE(f.number, f.scale);
        // pos_ moves only when the conversion succeeds, so a bad nibble such as 0x1A under d3
        // leaves the position on this field.
        err = TqBCDIIGetFromBCD(out, in, packedDescriptor(f));
        if (err == TQERR_OK) pos_ += len;
        break;
      }
      case 'c': {
        char* out = va_arg(ap, char*);
        if (!out || !f.hasNumber) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        // The NUL must lie within n + 1 bytes and within the data. For c3 over "abcd" and NUL the
        // window is min(4, 5) = 4, no NUL is found and nothing is copied. The copy includes the
        // NUL.
        const uint64_t window = std::min<uint64_t>(uint64_t{f.number} + 1, left);
        const void* nul = std::memchr(in, 0, static_cast<size_t>(window));
        if (!nul) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        const size_t n = static_cast<const uint8_t*>(nul) - in + 1;
        std::memcpy(out, in, n);
        pos_ += n;
        break;
      }
      case 'w': {
        uint8_t* out = va_arg(ap, uint8_t*);
        if (!out || !f.hasNumber) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        // The window is counted in 2-byte units: at most n + 1, and no more than the whole units
        // left. For w7 over 'a' 0 'b' 0 it is min(8, 2) = 2, both units are non-zero, and the
        // field fails with nothing stored.
        const uint64_t window = std::min<uint64_t>(uint64_t{f.number} + 1, left / 2);
        uint64_t units = 0;
        while (units < window && tq::loadLE16(in + 2 * units) != 0) ++units;
        if (units == window) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        std::memcpy(out, in, static_cast<size_t>(2 * units + 2));
        pos_ += 2 * units + 2;
        break;
      }
      case 'b':
      case 'z': {
        uint8_t* out = va_arg(ap, uint8_t*);
        uint32_t* lengthOut = nullptr;
        if (f.letter == 'b') lengthOut = va_arg(ap, uint32_t*);
        // The bound n must be given and non-zero, because it is the only size the caller's buffer
        // is known to have. With fewer than 4 bytes left there is no length word.
        if (!out || (f.letter == 'b' && !lengthOut) || !f.hasNumber || f.number == 0 || left < 4) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        const uint32_t len = tq::loadLE32(in);
        // For b8 over a length of 5 with only 2 bytes after it, 5 > 2 fails. b4 with a length of 5
        // fails on the bound.
        if (uint64_t{len} > left - 4 || len > f.number) {
          err = TQERR_COMMON_WRONG_ARGUMENTS;
          break;
        }
        // b stores the bytes and hands the length back separately. z stores the length word first,
        // so its destination takes 4 + len bytes.
        if (f.letter == 'b') {
          if (len != 0) std::memcpy(out, in + 4, len);
          *lengthOut = len;
        } else {
          tq::storeLE32(out, len);
          if (len != 0) std::memcpy(out + 4, in + 4, len);
        }
        pos_ += uint64_t{len} + 4;
        break;
      }
      default:
        err = TQERR_COMMON_WRONG_ARGUMENTS;
        break;
    }
  }
  va_end(ap);
  return err;
}

}  // namespace NS_TqP1

using NS_TqP1::CP1Composer;
using NS_TqP1::CP1Parser;

extern "C" TQSYSEXT_API TqErr TqSysCreateP1Composer(ITqSysComposer** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    *out = new CP1Composer();
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return TQERR_OK;
}

extern "C" TQSYSEXT_API TqErr TqSysCreateP1Parser(ITqSysParser** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    *out = new CP1Parser();
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return TQERR_OK;
}
