// The binary parser over a caller's ParseState (wire format: binary_codec.h).
//
// Every read first checks the bytes left (size - offset, with offset <= size), so a length
// word, a string or a position taken from the input can never move a read outside the
// caller's bytes.
#include <cstring>

#include "core/data/binary_codec.h"
#include "core/data/type_codes.h"

namespace NS_TqSys {
namespace {

// Tests offset <= size first so that size - offset cannot wrap. With size 4 and offset 100 it
// returns false instead of a huge remainder.
bool has(const ParseState* st, size_t n) {
  return st->offset <= st->size && st->size - st->offset >= n;
}

// Only valid after has() has confirmed the bytes about to be read.
const uint8_t* cur(const ParseState* st) { return st->data + st->offset; }

// Builds the value byte by byte, least significant first, so the result does not depend on host
// byte order: 07 00 00 00 gives 7.
uint64_t readLE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Stores an integer of the given width into a variable of that width.
void storeInt(void* dst, uint64_t v, size_t width) {
  // The narrowing casts keep the low bytes, and memcpy writes without needing dst to be aligned.
  // Any width other than 1, 2 or 4 writes 8 bytes.
  switch (width) {
    case 1: {
      uint8_t x = static_cast<uint8_t>(v);
      memcpy(dst, &x, 1);
      break;
    }
    case 2: {
      uint16_t x = static_cast<uint16_t>(v);
      memcpy(dst, &x, 2);
      break;
    }
    case 4: {
      uint32_t x = static_cast<uint32_t>(v);
      memcpy(dst, &x, 4);
      break;
    }
    default:
      memcpy(dst, &v, 8);
      break;
  }
}

// Where a string, blob or decimal value goes, once the mode has been resolved.
struct Target {
  int mode;      // effective mode: 1 pointer, 2 copy, 3 allocate, 4 into the argument, else none
  void* arg;     // the pointer variable's address (1-3) or the destination itself (4)
  // Used only in allocate mode. When it is null, allocate mode stores nothing and leaves the
  // pointer variable as it was.
  TqParserAllocFn alloc;
};

void** pointerVar(const Target& t) { return static_cast<void**>(t.arg); }

// True when the value will be written into caller memory whose size only the code bounds.
bool copiesIntoFixedBuffer(const Target& t) {
  // Copy mode with a null variable writes nothing, so only a non-null variable needs a size bound.
  return t.mode == TQPARSE_INTO || (t.mode == TQPARSE_COPY && *pointerVar(t) != nullptr);
}

// Pointer mode aliases the input bytes, so they must outlive the caller's use. Allocate mode
// stores whatever alloc returns and copies only into a non-null block. An unknown mode stores
// nothing.
void store(const Target& t, const uint8_t* value, size_t size) {
  switch (t.mode) {
    case TQPARSE_POINTER:
      *pointerVar(t) = const_cast<uint8_t*>(value);
      break;
    case TQPARSE_COPY:
      if (*pointerVar(t)) memcpy(*pointerVar(t), value, size);
      break;
    case TQPARSE_ALLOC:
      if (t.alloc) {
        void* p = t.alloc(size);
        *pointerVar(t) = p;
        if (p) memcpy(p, value, size);
      }
      break;
    case TQPARSE_INTO:
      memcpy(t.arg, value, size);
      break;
    default:
      break;
  }
}

// A zero image size reads and consumes nothing. Otherwise the whole image must be present, and its
// first 2 bytes must equal the type word expected for this size and scale. On refusal the offset
// is left unchanged.
TqErr parseDecimal(ParseState* st, const TypeCode& code, const Target& t) {
  size_t image = decimalImageSize(code.size, code.scale);
  if (image == 0) return TQERR_OK;
  if (!has(st, image)) return TQERR_MSG_BAD_PARSE_BLOCK;
  if (readLE(cur(st), 2) != decimalTypeWord(code.size, code.scale)) return TQERR_MSG_BAD_PARSE_BLOCK;
  store(t, cur(st), image);
  st->offset += image;
  return TQERR_OK;
}

// b, c, w, z: the length word, then the value.
TqErr parseCounted(ParseState* st, const TypeCode& code, const Target& t, size_t* sizeOut) {
  // Fails before any byte is read, so the offset stays put when an unbounded code would write into
  // fixed caller memory.
  if (code.size == 0 && copiesIntoFixedBuffer(t)) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!has(st, 4)) return TQERR_MSG_BAD_PARSE_BLOCK;
  const uint64_t len = readLE(cur(st), 4);
  // The length word is consumed before the value is checked, so every later refusal leaves the
  // offset 4 bytes further on.
  st->offset += 4;
  const uint64_t n = code.size;

  if (len == TQ_NULL_LENGTH) {
    // A null value can only go where a pointer can say "none".
    if (t.mode != TQPARSE_POINTER && t.mode != TQPARSE_ALLOC) return TQERR_COMMON_WRONG_ARGUMENTS;
    *pointerVar(t) = nullptr;
    if (sizeOut) *sizeOut = 0;
    return TQERR_OK;
  }

  const uint8_t* value = cur(st);
  size_t valueSize = static_cast<size_t>(len);
  switch (code.letter) {
    case 'b':
    case 'z':
      // For b and z, exceeding the declared limit is reported as wrong arguments, while c and w
      // report a bad block.
      if (n && len > n) return TQERR_COMMON_WRONG_ARGUMENTS;
      if (!has(st, len)) return TQERR_MSG_BAD_PARSE_BLOCK;
      if (code.letter == 'z') {
        // The value is the counted blob itself, length word included.
        value -= 4;
        valueSize += 4;
      }
      break;
    case 'c':
      // c allows n characters plus the NUL: c2 accepts a length of 3 and refuses 4. The value must
      // also end in a zero byte, which rules out length 0.
      if (n && len > n + 1) return TQERR_MSG_BAD_PARSE_BLOCK;
      if (!has(st, len)) return TQERR_MSG_BAD_PARSE_BLOCK;
      if (len == 0 || value[len - 1] != 0) return TQERR_MSG_BAD_PARSE_BLOCK;
      break;
    case 'w':
      // w allows n wide characters plus a 2-byte terminator: w1 accepts up to 4 bytes and refuses
      // 6. The length must be even and end in two zero bytes.
      if (n && len > 2 * (n + 1)) return TQERR_MSG_BAD_PARSE_BLOCK;
      if (len & 1) return TQERR_MSG_BAD_PARSE_BLOCK;
      if (!has(st, len)) return TQERR_MSG_BAD_PARSE_BLOCK;
      if (len == 0 || value[len - 1] != 0 || value[len - 2] != 0) return TQERR_MSG_BAD_PARSE_BLOCK;
      break;
  }
  store(t, value, valueSize);
  // The reported size is len, without the length word, and is written only for the known modes.
  // For an unknown mode nothing is stored, yet the value is still consumed.
  if (sizeOut && t.mode >= TQPARSE_AUTO && t.mode <= TQPARSE_INTO) *sizeOut = static_cast<size_t>(len);
  // Advances by len rather than valueSize, because the length word of z was already consumed
  // above.
  st->offset += static_cast<size_t>(len);
  return TQERR_OK;
}

// Takes one pointer argument per code, and b takes a size_t* after it. Fixed codes ignore the mode
// and always write straight into the argument: a is 1 byte, while i, u and f use the code's size
// as the width.
TqErr parseOne(ParseState* st, int mode, TqParserAllocFn alloc, const TypeCode& code,
               va_list& args) {
  void* arg = va_arg(args, void*);
  switch (code.letter) {
    case 'a':
    case 'i':
    case 'u':
    case 'f': {
      if (!arg) return TQERR_COMMON_WRONG_ARGUMENTS;
      size_t width = code.letter == 'a' ? 1 : code.size;
      if (!has(st, width)) return TQERR_MSG_BAD_PARSE_BLOCK;
      storeInt(arg, readLE(cur(st), width), width);
      st->offset += width;
      return TQERR_OK;
    }
    case 't': {
      if (!arg) return TQERR_COMMON_WRONG_ARGUMENTS;
      // The time is 9 bytes on the wire: a 2-byte year, five 1-byte fields and a 2-byte msec.
      if (!has(st, 9)) return TQERR_MSG_BAD_PARSE_BLOCK;
      const uint8_t* p = cur(st);
      TqTIME* t = static_cast<TqTIME*>(arg);
      // Field by field: the pad byte of the caller's structure stays as it was.
      t->year = static_cast<uint16_t>(readLE(p, 2));
      t->month = p[2];
      t->day = p[3];
      t->hour = p[4];
      t->minute = p[5];
      t->second = p[6];
      t->msec = static_cast<uint16_t>(readLE(p + 7, 2));
      st->offset += 9;
      return TQERR_OK;
    }
    default:
      break;
  }

  // b is the only code with a second argument, its size pointer, which may be null.
  size_t* sizeOut = code.letter == 'b' ? va_arg(args, size_t*) : nullptr;
  if (!arg) return TQERR_COMMON_WRONG_ARGUMENTS;
  Target t{mode, arg, alloc};
  // Automatic mode copies when the variable is already non-null. Otherwise it allocates when there
  // is a callback and points into the input when there is none.
  if (mode == TQPARSE_AUTO) {
    if (*pointerVar(t))
      t.mode = TQPARSE_COPY;
    else
      t.mode = alloc ? TQPARSE_ALLOC : TQPARSE_POINTER;
  }
  if (code.letter == 'd' || code.letter == 's') return parseDecimal(st, code, t);
  return parseCounted(st, code, t, sizeOut);
}

}  // namespace

// Reads codes until one consumes no characters, which marks the end of the format. The first error
// stops the loop: values parsed before it are already stored, and the offset stays where the
// failing code left it.
TqErr parseValues(ParseState* state, int mode, TqParserAllocFn alloc, const char* format,
                  va_list& args) {
  const char* p = format;
  for (;;) {
    TypeCode code;
    TqErr err = readTypeCode(p, true, &code);
    if (err != TQERR_OK) return err;
    if (code.consumed == 0) return TQERR_OK;
    p += code.consumed;
    err = parseOne(state, mode, alloc, code, args);
    if (err != TQERR_OK) return err;
  }
}

}  // namespace NS_TqSys

using namespace NS_TqSys;

namespace {

TqErr vparse(ParseState* state, int mode, TqParserAllocFn alloc, const char* format,
             va_list& args) {
  // Null data is refused even when the format is empty.
  if (!state || !state->data || !format) return TQERR_COMMON_WRONG_ARGUMENTS;
  return parseValues(state, mode, alloc, format, args);
}

}  // namespace

// The data pointer is not checked here; a later parse call refuses null data.
extern "C" TQSYS_API TqErr TqMsgInitParse(ParseState* state, const void* data, size_t size) {
  if (!state) return TQERR_COMMON_WRONG_ARGUMENTS;
  state->data = static_cast<const uint8_t*>(data);
  state->size = size;
  state->offset = 0;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgResetParse(ParseState* state) {
  if (!state) return TQERR_COMMON_WRONG_ARGUMENTS;
  state->offset = 0;
  return TQERR_OK;
}

// The state owns nothing, so there is nothing to release.
extern "C" TQSYS_API TqErr TqMsgFreeParse(ParseState* state) { return TQERR_OK; }

extern "C" TQSYS_API TqErr TqMsgParseGetCurrentIndex(ParseState* state, size_t* offset) {
  if (!state || !offset) return TQERR_COMMON_WRONG_ARGUMENTS;
  *offset = state->offset;
  return TQERR_OK;
}

// Any offset is accepted; reads beyond size then fail through has().
extern "C" TQSYS_API TqErr TqMsgParseSetCurrentIndex(ParseState* state, size_t offset) {
  if (!state) return TQERR_COMMON_WRONG_ARGUMENTS;
  state->offset = offset;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgVParse(ParseState* state, int mode, TqParserAllocFn alloc,
                                       const char* format, va_list args) {
  va_list ap;
  // parseValues advances the list it receives, so it works on a copy and leaves the caller's
  // va_list as it was.
  va_copy(ap, args);
  TqErr err = vparse(state, mode, alloc, format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqMsgParse(ParseState* state, TqParserAllocFn alloc,
                                      const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  TqErr err = vparse(state, TQPARSE_AUTO, alloc, format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqMsgParseGetPointer(ParseState* state, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  TqErr err = vparse(state, TQPARSE_POINTER, nullptr, format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqMsgParseCopy(ParseState* state, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  TqErr err = vparse(state, TQPARSE_COPY, nullptr, format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqMsgParseAllocCopy(ParseState* state, TqParserAllocFn alloc,
                                               const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  TqErr err = vparse(state, TQPARSE_ALLOC, alloc, format, ap);
  va_end(ap);
  return err;
}
