// Binary composer and parser: the format-string encoding of every structured payload
// (message bodies, low-level bodies, scheme blocks, statistics replies, message blocks).
//
// A format string is a run of type codes (type_codes.h); each code writes one value, values
// follow one another with no gap, no padding and no type tag, so writer and reader must use
// the same format. All integers are little endian and unaligned.
//
//   code        bytes on the wire
//   a           +0 u8 character
//   i1 u1       +0 u8
//   i2 u2       +0 u16
//   i4 u4       +0 u32
//   i8 u8       +0 u64
//   f           +0 8-byte IEEE 754 double
//   bN          +0 u32 L (at most N when N > 0)    +4 L bytes
//   cN          +0 u32 L = strlen + 1 (L <= N+1)   +4 L-1 characters, then NUL
//   wN          +0 u32 L = 2 * (units + 1)         +4 16-bit units, then a 16-bit 0
//                 (L even, L <= 2(N+1))
//   zN          +0 u32 L (at most N when N > 0)    +4 L bytes   (in memory: the same, a
//                                                                 counted blob)
//   dP.S sP.S   +0 u16 type word P<<8|S            +2 (P%256)/2 digit bytes, one more when P
//                                                     or S is odd; nothing at all when
//                                                     P % 256 == 0
//   t           +0 u16 year  +2 u8 month  +3 u8 day  +4 u8 hour  +5 u8 minute  +6 u8 second
//               +7 u16 milliseconds   (9 bytes: TqTIME's pad byte is not sent)
//
// Null values of b, c, w, z are the length word 0xFFFFFFFF alone. Decimals and times have no
// null form: a null TqBCDII pointer composes the zero of the format's type, a null TqTIME
// the null time (nine zero bytes).
//
// The reader never reads past ParseState::size: every length is checked against the bytes
// left before it is used, strings must end with their NUL inside their length, and copies
// into a caller's fixed buffer need a length in the code to bound them.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TqSys.h"
#include "common/rc.h"

namespace NS_TqSys {

// Appends one value per code of format, taking the arguments from args.
TqErr composeValues(ComposeBuffer* buffer, const char* format, va_list& args);
// Reads one value per code of format in the given parse mode (TQPARSE_*).
TqErr parseValues(ParseState* state, int mode, TqParserAllocFn alloc, const char* format,
                  va_list& args);

// Objects of the private heap: plain operator new would mix heaps across modules.
class CAreaObject {
 public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* block) noexcept;
};

// ITqBinComposer: a reference-counted ComposeBuffer. Single-threaded use; the count alone is
// atomic.
class ITqBinComposer final : public tq::RefCounted<ITqSysComposer>, public CAreaObject {
 public:
  ITqBinComposer();
  ~ITqBinComposer() override;

  TqErr SetOption(uint32_t option) override { return TQERR_OK; }
  TqErr Compose(const char* format, va_list args) override;
  TqErr ComposeAtIndex(size_t index, const char* format, va_list args) override;
  TqErr GetBuffer(void** data) override;
  TqErr GetSize(size_t* size) override;
  TqErr Reset() override;

 private:
  ComposeBuffer buffer_;
};

// ITqBinParser: a reference-counted ParseState over bytes it does not own; parses in mode 4
// (into the arguments).
class ITqBinParser final : public tq::RefCounted<ITqSysParser>, public CAreaObject {
 public:
  ITqBinParser();

  TqErr SetOption(uint32_t option) override { return TQERR_OK; }
  TqErr Init(const void* data, size_t size) override;
  TqErr Reset() override;
  TqErr Parse(const char* format, va_list args) override;
  TqErr GetIndex(size_t* offset) override;

 private:
  ParseState state_;
};

}  // namespace NS_TqSys
