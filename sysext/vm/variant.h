// Filter values (TqVMVariant, TqSysExt.h) and the operators the byte code applies to them.
// Values live in the library's heap; a value of kind 7 owns its text buffer, every other kind
// owns nothing beyond the value itself. Failures raise NS_TqVM::CExcErr without a position;
// the executor reports them.
#pragma once

#include <cstdint>
#include <memory>

#include "TqSysExt.h"

namespace NS_TqVM {

// Opcodes of the two-operand operators (their numbers in the byte code).
enum Operator : uint8_t {
  kOpAdd = 5, kOpSub = 6, kOpMul = 7, kOpDiv = 8,
  kOpEq = 9, kOpNe = 10, kOpGe = 11, kOpGt = 12, kOpLe = 13, kOpLt = 14,
  kOpBitAnd = 25,
};

// A zeroed value of the given kind.
TqVMVariant* variantNew(uint32_t type);
void variantFree(TqVMVariant* value) noexcept;

struct VariantDeleter {
  void operator()(TqVMVariant* value) const noexcept { variantFree(value); }
};
using VariantPtr = std::unique_ptr<TqVMVariant, VariantDeleter>;

// A copy: an owned string's text is copied, every other kind copies its payload bytes.
VariantPtr variantCopy(const TqVMVariant& source);

// Kinds 1, 3 read 4 bytes, 2, 4, 5 read 8, 9 and 10 the 8-byte handle; any other kind raises
// VM:WRONG_VARIABLE_TYPE "construct variant from string".
VariantPtr variantFromRaw(uint32_t type, const void* data);
// Kind 6 keeps the pointer, kind 7 copies length bytes (0: no buffer); kind 8 reads a TqBCDII
// at data and copies it into the decimal type bcdType. Any other kind raises 0xD006
// "construct variant with len or type".
VariantPtr variantFromText(uint32_t type, const void* data, uint64_t length,
                           uint16_t bcdType = 0);

// ADD, SUB, MUL, DIV and BITAND: left becomes left op right (value and kind).
void applyArithmetic(uint8_t op, TqVMVariant& left, const TqVMVariant& right);
// EQ .. LT: true or false.
bool applyComparison(uint8_t op, const TqVMVariant& left, const TqVMVariant& right);
// The truth value of kinds 1 to 5; others raise 0xD006 "get as bool".
bool truthOf(const TqVMVariant& value);

}  // namespace NS_TqVM
