/*
 * Decodes and checks the operands of byte code instructions at a cursor, and verifies a whole code
 * buffer before a program keeps it. Each CodeReader read checks the bytes left against end_ before
 * it loads and advances pos_, so a short operand is raised rather than read past the code.
 * verifyCode walks the code once with a CodeReader, recording instruction starts, pending jumps
 * and open SEQBEGINs. It checks the jump targets only after the walk, because forward targets are
 * known only once all the code has been read.
 */
#include "sysext/vm/byte_code.h"

#include <cstring>

#include "common/bytes.h"
#include "platform/area_allocator.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

void CodeReader::fail(TqErr code, const char* message) const {
  // Reports the last byte consumed rather than the cursor, so after a whole u32 operand the error
  // names its final byte. Before anything is consumed, start_ itself is used.
  raise(code, message, pos_ > start_ ? pos_ - 1 : pos_, start_);
}

uint32_t CodeReader::u32() {
  if (end_ - pos_ < 4) fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code data copy");
  uint32_t v = tq::loadLE32(pos_);
  pos_ += 4;
  return v;
}

const char* CodeReader::text(uint64_t* length) {
  uint32_t n = u32();
  // n counts the NUL, so "a" is stored as n = 2 with pos_[1] == 0. The bound is tested first and n
  // = 0 second, so pos_[n - 1] is never read before the text or past end_.
  if (static_cast<uint64_t>(end_ - pos_) < n || n == 0 || pos_[n - 1] != 0)
    fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code string pointer ");
  const char* t = reinterpret_cast<const char*>(pos_);
  pos_ += n;
  *length = n;
  return t;
}

void CodeReader::constant(TqVMVariant& value) {
  uint32_t tag = u32();
  size_t size;
  switch (tag) {
    case TQVM_TYPE_INT32:
    case TQVM_TYPE_UINT32: size = 4; break;
    case TQVM_TYPE_INT64:
    case TQVM_TYPE_UINT64:
    case TQVM_TYPE_DOUBLE: size = 8; break;
    // fail does not return, so size is set on every path that reaches the bound check below.
    default: fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code var of LDC");
  }
  if (static_cast<size_t>(end_ - pos_) < size) fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code data copy");
  value.type = tag;
  value.v.u64 = size == 4 ? tq::loadLE32(pos_) : tq::loadLE64(pos_);
  pos_ += size;
}

const char* CodeReader::stringConstant(uint64_t* length) {
  if (u32() != TQVM_TYPE_STRING) fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code var of LDCS");
  return text(length);
}

void CodeReader::decimal(TqBCDII& value) {
  if (u32() != TQVM_TYPE_BCD) fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code var of LDCB");
  uint32_t n = u32();
  // A decimal is its 2-byte type and at most 32 digit bytes; anything longer is not one.
  if (n < 2 || n > kMaxBcdBytes) fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code var of LDCB");
  if (static_cast<uint64_t>(end_ - pos_) < n) fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code data copy");
  // Zeroing first leaves every digit byte past the n - 2 copied ones at zero, since a shorter
  // decimal carries fewer digit bytes.
  std::memset(&value, 0, sizeof value);
  value.type = static_cast<uint16_t>(pos_[0] | pos_[1] << 8);
  std::memcpy(value.digits, pos_ + 2, n - 2);
  pos_ += n;
  uint32_t flags = TqBCDIICheck(&value);
  // Zero, negative and inexact are the only flags accepted. Any other flag fails, and FAILED takes
  // precedence over NAN or INVALID when choosing the code.
  if (flags & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE | TQBCDII_INEXACT)) {
    TqErr code = (flags & TQBCDII_FAILED)                       ? TQERR_COMMON_OVERFLOW
                 : (flags & (TQBCDII_NAN | TQBCDII_INVALID)) ? TQERR_COMMON_WRONG_ARGUMENTS
                                                                : TQERR_COMMON_INTERNAL_ERROR;
    fail(code, "get byte code var of LDCB");
  }
}

uint32_t CodeReader::target() {
  uint32_t t = u32();
  if (t > static_cast<uint64_t>(end_ - start_)) fail(TQERR_VM_ILLEGAL_OPCODE, "get byte code jump");
  return t;
}

void verifyCode(const uint8_t* code, uint64_t length) {
  CodeReader reader(code, code + length);
  // Instruction starts, and the jumps to check against them once all are known.
  platform::AreaVector<bool> isStart(length + 1, false);
  struct Jump {
    uint32_t target;
    uint64_t at;  // offset of the last byte of the TARGET
  };
  platform::AreaVector<Jump> jumps;
  platform::AreaVector<uint64_t> openSeqs;  // offsets of SEQBEGINs not yet closed

  while (!reader.atEnd()) {
    uint64_t at = reader.position() - code;
    isStart[at] = true;
    uint8_t op = reader.opcode();
    uint64_t n;
    TqVMVariant constant{};
    TqBCDII bcd;
    switch (op) {
      case kPushVar:
      case kSetVar: reader.text(&n); break;
      case kLdc: reader.constant(constant); break;
      case kLdcs: reader.stringConstant(&n); break;
      case kLdcb: reader.decimal(bcd); break;
      case kJmpFalse:
      case kJmp:
      case kOrJmp:
      case kAndJmp: {
        uint32_t t = reader.target();
        // last is the final byte of the TARGET, so last + 1 is the next instruction, the nearest
        // forward target that passes.
        uint64_t last = reader.position() - code - 1;
        // Forward only: the target lies after this instruction.
        if (t <= last) raise(TQERR_VM_ILLEGAL_OPCODE, "get byte code jump", code + last, code);
        jumps.push_back({t, last});
        break;
      }
      case kSeqBegin: openSeqs.push_back(at); break;
      case kSeqEnd:
        if (openSeqs.empty())
          raise(TQERR_VM_FUNCTION_EXEC_ERROR, "Unexpected stack size", code + at, code);
        openSeqs.pop_back();
        break;
      default:
        if (op > kLastOpcode) raise(TQERR_VM_ILLEGAL_OPCODE, "execute", code + at, code);
    }
  }
  if (!openSeqs.empty())
    raise(TQERR_VM_FUNCTION_EXEC_ERROR, "Unexpected stack size", code + openSeqs.back(), code);
  // Marking the end as a start lets a jump land just past the last instruction, which target()
  // allows.
  isStart[length] = true;
  for (const Jump& j : jumps)
    if (!isStart[j.target])
      raise(TQERR_VM_ILLEGAL_OPCODE, "get byte code jump", code + j.at, code);
}

}  // namespace NS_TqVM
