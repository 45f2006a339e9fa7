// The binary composer over a caller's ComposeBuffer (wire format: binary_codec.h).
#include <cstring>

#include "core/data/binary_codec.h"
#include "core/data/type_codes.h"
#include "platform/area.h"

namespace NS_TqSys {
namespace {

// A value's length word must stay below the null marker.
constexpr size_t kMaxValueBytes = 0xFFFFFFFEu;
// Decimal image of the largest precision byte: type word + 127 digit bytes + 1.
constexpr size_t kMaxDecimalImage = 2 + 255 / 2 + 1;

// Makes room for need more bytes after length. The capacity grows by twice itself when that
// is enough, else by need + 512, so long runs of small values cost few reallocations.
TqErr reserve(ComposeBuffer* b, size_t need) {
  // In measure-only mode nothing is allocated, and put only advances length, so the final length
  // is the image size.
  if (b->measureOnly) return TQERR_OK;
  // A buffer freed by TqMsgFreeCompose keeps its capacity number but has no memory.
  size_t cap = b->data ? b->capacity : 0;
  // The test cap >= length matters after TqMsgFreeCompose, when cap reads 0 while length may be
  // larger; the buffer must then be rebuilt to cover both.
  if (cap >= b->length && cap - b->length >= need) return TQERR_OK;
  // Refuses needs whose sums below would wrap past SIZE_MAX.
  if (need > SIZE_MAX - 512 || b->length > SIZE_MAX - need) return TQERR_COMMON_NO_MEMORY;
  // For example, an empty buffer asking for 1 gets 0 + (1 + 512) = 513, because 2 × 0 < 1. A full
  // 513-byte buffer asking for 1 more grows to 513 + 1026 = 1539.
  size_t grow = (cap <= SIZE_MAX / 2 && 2 * cap >= need) ? 2 * cap : need + 512;
  if (cap > SIZE_MAX - grow) return TQERR_COMMON_NO_MEMORY;
  size_t newCap = cap + grow;
  // When cap is below length, as after a free, cap + grow can still fall short: cap 0, length 1000
  // and need 1 give 513, which is raised to 1001.
  if (newCap < b->length + need) newCap = b->length + need;
  void* p = platform::areaRealloc(b->data, newCap);
  // On failure data and capacity stay unchanged, so the buffer keeps its earlier state.
  if (!p) return TQERR_COMMON_NO_MEMORY;
  b->data = static_cast<uint8_t*>(p);
  b->capacity = newCap;
  return TQERR_OK;
}

// Writes n bytes at length (room already reserved); in measure-only mode just counts them.
void put(ComposeBuffer* b, const void* src, size_t n) {
  // memcpy is skipped in measure mode, where data may be null, and for zero bytes; length still
  // advances.
  if (!b->measureOnly && n) memcpy(b->data + b->length, src, n);
  b->length += n;
}

// Writes the low width bytes of value, least significant first: 0x12345 at width 2 gives 45 23,
// and -2 gives FE FF.
void putLE(ComposeBuffer* b, uint64_t value, size_t width) {
  uint8_t bytes[8];
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  put(b, bytes, width);
}

TqErr appendLE(ComposeBuffer* b, uint64_t value, size_t width) {
  TqErr err = reserve(b, width);
  if (err != TQERR_OK) return err;
  putLE(b, value, width);
  return TQERR_OK;
}

// A null pointer is written as the length word TQ_NULL_LENGTH alone, with no bytes after it.
TqErr appendNull(ComposeBuffer* b) { return appendLE(b, TQ_NULL_LENGTH, 4); }

// Length word and bytes; need is what reserve asks for (the rule counts 8 for b and z).
TqErr appendCounted(ComposeBuffer* b, const void* bytes, size_t length, size_t need) {
  // One reservation covers the word and the bytes together, so a failure writes neither.
  TqErr err = reserve(b, need);
  if (err != TQERR_OK) return err;
  putLE(b, length, 4);
  put(b, bytes, length);
  return TQERR_OK;
}

// A null time writes nine zero bytes. Each field reserves separately, so a failure midway leaves
// the earlier fields written. The reserved field is never sent.
TqErr composeTime(ComposeBuffer* b, const TqTIME* t) {
  TqTIME zero;
  memset(&zero, 0, sizeof zero);
  if (!t) t = &zero;
  // Field by field, as the format "u2u1u1u1u1u1u2" would.
  const uint64_t fields[7] = {t->year, t->month, t->day, t->hour, t->minute, t->second, t->msec};
  const size_t widths[7] = {2, 1, 1, 1, 1, 1, 2};
  for (int i = 0; i < 7; ++i) {
    TqErr err = appendLE(b, fields[i], widths[i]);
    if (err != TQERR_OK) return err;
  }
  return TQERR_OK;
}

TqErr composeDecimal(ComposeBuffer* b, const TypeCode& code, const uint8_t* value) {
  size_t image = decimalImageSize(code.size, code.scale);
  // A code for which decimalImageSize gives 0 writes nothing. composeOne has already taken the
  // pointer argument, so the list stays in step with the format.
  if (image == 0) return TQERR_OK;
  uint16_t word = decimalTypeWord(code.size, code.scale);
  uint8_t zero[kMaxDecimalImage] = {};
  const uint8_t* digits = zero;
  if (value) {
    uint16_t stored;
    memcpy(&stored, value, 2);
    // The value's first two bytes must match the code's type word, 0x1005 for d16.5. A mismatch is
    // refused before anything is reserved.
    if (stored != word) return TQERR_COMMON_WRONG_ARGUMENTS;
    digits = value + 2;
  }
  TqErr err = reserve(b, image);
  if (err != TQERR_OK) return err;
  putLE(b, word, 2);
  put(b, digits, image - 2);
  return TQERR_OK;
}

TqErr composeOne(ComposeBuffer* b, const TypeCode& code, va_list& args) {
  switch (code.letter) {
    case 'a':
      // The a code reads an int, since variadic chars are promoted, and keeps the low byte.
      return appendLE(b, static_cast<uint8_t>(va_arg(args, int)), 1);
    case 'i':
    case 'u':
      // Only width 8 reads a 64-bit argument. Narrower widths read an int and keep code.size low
      // bytes, so 0x1FF as i1 gives FF.
      if (code.size == 8) return appendLE(b, va_arg(args, uint64_t), 8);
      return appendLE(b, static_cast<uint32_t>(va_arg(args, int)), code.size);
    case 'f': {
      // The f code always reads a double and writes eight little-endian bytes, whatever width the
      // code names.
      double v = va_arg(args, double);
      uint64_t bits;
      memcpy(&bits, &v, 8);
      return appendLE(b, bits, 8);
    }
    case 'b': {
      const void* p = va_arg(args, const void*);
      size_t n = va_arg(args, size_t);
      // A null pointer is allowed only with count 0, and then writes the null marker. A non-null
      // pointer with count 0 writes a zero length word.
      if (!p) return n ? TQERR_COMMON_WRONG_ARGUMENTS : appendNull(b);
      // A size in the code is an upper limit on the count; a code with no size has no limit.
      if (code.size && n > code.size) return TQERR_COMMON_WRONG_ARGUMENTS;
      if (n > kMaxValueBytes) return TQERR_COMMON_BUFFER_TOO_LARGE;
      return appendCounted(b, p, n, n + 8);
    }
    case 'c': {
      const char* s = va_arg(args, const char*);
      if (!s) return appendNull(b);
      size_t len = strlen(s);
      if (code.size && len > code.size) return TQERR_COMMON_WRONG_ARGUMENTS;
      // The terminator is sent too, so a len equal to kMaxValueBytes is already refused. The text
      // "ab" gives length word 3, then 61 62 00.
      if (len >= kMaxValueBytes) return TQERR_COMMON_BUFFER_TOO_LARGE;
      return appendCounted(b, s, len + 1, len + 5);
    }
    case 'w': {
      const uint16_t* s = va_arg(args, const uint16_t*);
      if (!s) return appendNull(b);
      size_t units = 0;
      while (s[units]) ++units;
      if (code.size && units > code.size) return TQERR_COMMON_WRONG_ARGUMENTS;
      if (units >= kMaxValueBytes / 2) return TQERR_COMMON_BUFFER_TOO_LARGE;
      size_t bytes = 2 * (units + 1);
      return appendCounted(b, s, bytes, bytes + 4);
    }
    case 'z': {
      const uint8_t* blob = va_arg(args, const uint8_t*);
      if (!blob) return appendNull(b);
      uint32_t len;
      // The blob's first four bytes hold its length in native order. The bytes after them are
      // written behind a little-endian length word.
      memcpy(&len, blob, 4);
      if (code.size && len > code.size) return TQERR_COMMON_WRONG_ARGUMENTS;
      if (len > kMaxValueBytes) return TQERR_COMMON_BUFFER_TOO_LARGE;
      return appendCounted(b, blob + 4, len, size_t{len} + 8);
    }
    case 'd':
    case 's':
      return composeDecimal(b, code, va_arg(args, const uint8_t*));
    case 't':
      return composeTime(b, va_arg(args, const TqTIME*));
  }
  // A letter that no case handles is refused here.
  return TQERR_COMMON_WRONG_ARGUMENTS;
}

}  // namespace

// Composes each type code as soon as it is read. Values before a failing code therefore stay in
// the buffer and are counted in its length. A code that consumes nothing marks the end of the
// format, and every case advances the one shared list.
TqErr composeValues(ComposeBuffer* buffer, const char* format, va_list& args) {
  const char* p = format;
  for (;;) {
    TypeCode code;
    TqErr err = readTypeCode(p, true, &code);
    if (err != TQERR_OK) return err;
    if (code.consumed == 0) return TQERR_OK;
    p += code.consumed;
    err = composeOne(buffer, code, args);
    if (err != TQERR_OK) return err;
  }
}

}  // namespace NS_TqSys

using namespace NS_TqSys;

// Zeroes every field, measureOnly included, so the first compose allocates.
extern "C" TQSYS_API TqErr TqMsgInitCompose(ComposeBuffer* buffer) {
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  memset(buffer, 0, sizeof *buffer);
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgInitComposeForAppend(ComposeBuffer* buffer, const void* data,
                                                     size_t size) {
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  memset(buffer, 0, sizeof *buffer);
  // Null data or size 0 leave an empty buffer with no memory. Otherwise capacity equals size, so
  // the first append grows it: 3 bytes plus 1 needed gives 3 + 6 = 9.
  if (!data || size == 0) return TQERR_OK;
  void* p = platform::areaMalloc(size);
  if (!p) return TQERR_COMMON_NO_MEMORY;
  memcpy(p, data, size);
  buffer->data = static_cast<uint8_t*>(p);
  buffer->length = buffer->capacity = size;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgInitComposeForAppend2(ComposeBuffer* buffer, const void* data,
                                                      size_t size, size_t minCapacity) {
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  memset(buffer, 0, sizeof *buffer);
  // Null data is allowed only with size 0. Capacity is the larger of size and minCapacity, and
  // nothing is allocated when both are 0.
  if (!data && size != 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t cap = size > minCapacity ? size : minCapacity;
  if (cap == 0) return TQERR_OK;
  void* p = platform::areaMalloc(cap);
  if (!p) return TQERR_COMMON_NO_MEMORY;
  if (data) memcpy(p, data, size);
  buffer->data = static_cast<uint8_t*>(p);
  buffer->capacity = cap;
  buffer->length = size;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgResetCompose(ComposeBuffer* buffer) {
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  buffer->length = 0;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgResetComposeForAppend(ComposeBuffer* buffer, const void* data,
                                                      size_t size) {
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Empties the buffer but keeps its memory.
  if (!data || size == 0) {
    buffer->length = 0;
    return TQERR_OK;
  }
  // Memory is reallocated only when it is missing or too small, and then to exactly size.
  if (!buffer->data || buffer->capacity < size) {
    void* p = platform::areaRealloc(buffer->data, size);
    if (!p) return TQERR_COMMON_NO_MEMORY;
    buffer->data = static_cast<uint8_t*>(p);
    buffer->capacity = size;
  }
  memmove(buffer->data, data, size);
  buffer->length = size;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgFreeCompose(ComposeBuffer* buffer) {
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  // length and capacity are left as they were. reserve sees the null data and treats capacity as
  // 0, so the next compose allocates afresh.
  platform::areaFree(buffer->data);
  buffer->data = nullptr;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqMsgVCompose(ComposeBuffer* buffer, const char* format,
                                         va_list args) {
  if (!buffer || !format) return TQERR_COMMON_WRONG_ARGUMENTS;
  va_list ap;
  // composeValues advances the list it is given by reference, so it gets a local copy, which is
  // ended here.
  va_copy(ap, args);
  TqErr err = composeValues(buffer, format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqMsgCompose(ComposeBuffer* buffer, const char* format, ...) {
  if (!buffer || !format) return TQERR_COMMON_WRONG_ARGUMENTS;
  va_list ap;
  va_start(ap, format);
  TqErr err = composeValues(buffer, format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqMsgComposeFromParser(ComposeBuffer* buffer, ParseState* state) {
  if (!buffer || !state) return TQERR_COMMON_WRONG_ARGUMENTS;
  // An offset past the end is refused before anything is appended.
  if (state->offset > state->size) return TQERR_MSG_BAD_PARSE_BLOCK;
  size_t rest = state->size - state->offset;
  if (rest == 0) return TQERR_OK;
  if (!state->data) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Copies every unparsed byte and marks them all parsed: offset 3 of 10 appends 7 bytes. In
  // measure-only mode the bytes are only counted.
  TqErr err = reserve(buffer, rest);
  if (err != TQERR_OK) return err;
  put(buffer, state->data + state->offset, rest);
  state->offset = state->size;
  return TQERR_OK;
}
