// The filter byte code and the block that carries it.
//
// Block (VmBlock), integers little-endian, no padding:
//   offset 0   4  signature "!BC\0" (21 42 43 00)
//   offset 4   4  u32 code offset: 16
//   offset 8   4  u32 defines offset: 16 + code length when there are define entries, else 0
//   offset 12  4  u32 total size: 16 + code length + defines length
//   offset 16     the byte code, then (at the defines offset) the defines area
// Define entry (one per define form, in source order): six NUL-terminated texts (NAME, library
// file, function export, init export, deinit export, init text), then one more NUL.
//
// Instruction: one opcode byte, then its operands:
//   NAME    u32 n, n bytes: the text and its NUL (n counts the NUL)
//   TARGET  u32 offset from the first code byte
//   LDC     u32 tag (1 int32, 3 uint32: 4 value bytes; 2 int64, 4 uint64, 5 double: 8 bytes)
//   LDCS    u32 7, then a NAME-shaped text (pushed as a reference into the code)
//   LDCB    u32 8, u32 n, n bytes of a TqBCDII (u16 type, digit bytes), n at most 34
#pragma once

#include <cstdint>

#include "TqSysExt.h"

namespace NS_TqVM {

enum Opcode : uint8_t {
  kPushVar = 0, kLdc = 1, kLdcs = 2, kLdcb = 3, kSetVar = 4,
  kAdd = 5, kSub = 6, kMul = 7, kDiv = 8,
  kEq = 9, kNe = 10, kGe = 11, kGt = 12, kLe = 13, kLt = 14,
  kJmpFalse = 15, kJmp = 16, kOrJmp = 17, kAndJmp = 18, kPop = 19,
  kField = 20, kCheck = 21, kEmpty = 22, kFirm = 23, kExtern = 24, kBitAnd = 25,
  kSubstr = 26, kNull = 27, kSeqBegin = 28, kSeqEnd = 29,
};
constexpr uint8_t kLastOpcode = kSeqEnd;

constexpr uint32_t kBlockHeaderSize = 16;
constexpr uint8_t kBlockSignature[4] = {0x21, 0x42, 0x43, 0x00};
constexpr uint32_t kMaxBcdBytes = sizeof(TqBCDII);  // 34

// Decodes operands at a cursor over code [start, end). Every failure raises
// VM:ILLEGAL_OPCODE with the executor's message, positioned at the last byte consumed
// (cursor - 1), so the error line names its byte code offset.
class CodeReader {
 public:
  CodeReader(const uint8_t* start, const uint8_t* end) : start_(start), end_(end), pos_(start) {}

  const uint8_t* start() const { return start_; }
  const uint8_t* end() const { return end_; }
  const uint8_t* position() const { return pos_; }
  bool atEnd() const { return pos_ >= end_; }
  void jumpTo(uint32_t offset) { pos_ = start_ + offset; }
  uint8_t opcode() { return *pos_++; }

  [[noreturn]] void fail(TqErr code, const char* message) const;

  uint32_t u32();
  // NAME or LDCS text: n >= 1 bytes ending in their NUL; returns the text, n in *length.
  const char* text(uint64_t* length);
  // LDC's constant into value (kind = tag).
  void constant(TqVMVariant& value);
  // LDCS: the tag, then the text.
  const char* stringConstant(uint64_t* length);
  // LDCB's decimal, checked with TqBCDIICheck.
  void decimal(TqBCDII& value);
  // A TARGET: within the code (the end included).
  uint32_t target();

 private:
  const uint8_t* start_;
  const uint8_t* end_;
  const uint8_t* pos_;
};

// Checks byte code before a program keeps it: every opcode known, every operand complete and
// valid, every jump forward to an instruction start or the code end, SEQBEGIN and SEQEND
// paired as brackets. Raises the executor's error for the first fault.
void verifyCode(const uint8_t* code, uint64_t length);

}  // namespace NS_TqVM
