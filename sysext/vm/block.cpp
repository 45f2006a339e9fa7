/*
 * Turns a program's code and define entries into one contiguous block, and a block back into a
 * program. The header holds a 4-byte signature, then three little-endian 32-bit fields: code
 * offset, defines offset (0 when there are no defines) and total size. writeBlock expects a buffer
 * of blockSize bytes. readBlock checks the header first, then verifies the code, copies both
 * sections, and finally loads the define entries.
 */
#include "sysext/vm/block.h"

#include <cstring>

#include "common/bytes.h"
#include "sysext/vm/byte_code.h"
#include "sysext/vm/define_loader.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

uint64_t blockSize(const CVmProgram& program) {
  // Header, code and defines with no padding; an empty program is just the header.
  return kBlockHeaderSize + program.code.size() + program.defines.size();
}

void writeBlock(const CVmProgram& program, uint8_t* buffer) {
  uint64_t codeLength = program.code.size();
  std::memcpy(buffer, kBlockSignature, 4);
  tq::storeLE32(buffer + 4, kBlockHeaderSize);
  // A zero defines offset marks "no defines", so readBlock must not mistake it for a real offset.
  tq::storeLE32(buffer + 8, program.defines.empty()
                                ? 0
                                : static_cast<uint32_t>(kBlockHeaderSize + codeLength));
  tq::storeLE32(buffer + 12, static_cast<uint32_t>(blockSize(program)));
  if (codeLength) std::memcpy(buffer + kBlockHeaderSize, program.code.data(), codeLength);
  if (!program.defines.empty())
    std::memcpy(buffer + kBlockHeaderSize + codeLength, program.defines.data(),
                program.defines.size());
}

TqErr readBlock(CVmProgram& program, const uint8_t* block, uint64_t size) {
  if (!block || size == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size < kBlockHeaderSize) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (std::memcmp(block, kBlockSignature, 4) != 0)
    raise(TQERR_VM_WRONG_BLOCK_FORMAT, "block signature");
  uint32_t codeOffset = tq::loadLE32(block + 4);
  uint32_t definesOffset = tq::loadLE32(block + 8);
  uint32_t total = tq::loadLE32(block + 12);
  // Compared against the header's total and not against kBlockHeaderSize plus the sections, so a
  // buffer larger than the total is accepted and its excess is ignored.
  if (size < total) return TQERR_COMMON_BUFFER_TOO_SMALL;
  // Offsets in order inside the block: the code at 16, the defines (if any) after it.
  if (codeOffset != kBlockHeaderSize || total < kBlockHeaderSize ||
      (definesOffset != 0 && (definesOffset < codeOffset || definesOffset > total)))
    raise(TQERR_VM_WRONG_BLOCK_FORMAT, "block offsets");
  // Checked only after the layout is known good, so a bad block is reported as such even when
  // given a filled program.
  if (!program.code.empty() || !program.defines.empty())
    raise(TQERR_VM_OPERATION_NOT_ALLOWED, "program already has code");
  // Without defines, the code runs up to the total. Example: offsets 16 and 0 with total 33 give
  // 17 code bytes.
  uint32_t codeEnd = definesOffset ? definesOffset : total;
  verifyCode(block + codeOffset, codeEnd - codeOffset);
  program.code.assign(block + codeOffset, block + codeEnd);
  if (definesOffset) program.defines.assign(block + definesOffset, block + total);
  // Runs last, so the define libraries are touched only after the code has passed verification.
  loadDefinesArea(program);
  return 0;
}

}  // namespace NS_TqVM
