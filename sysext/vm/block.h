// Saving a program as a block and loading one (the layout is drawn in byte_code.h).
#pragma once

#include <cstdint>

#include "sysext/vm/program.h"

namespace NS_TqVM {

uint64_t blockSize(const CVmProgram& program);
// Writes the block into buffer of at least blockSize bytes.
void writeBlock(const CVmProgram& program, uint8_t* buffer);
// Loads a block into an empty program: header and offsets checked (TqErr codes returned for
// the header's size checks, VM:WRONG_BLOCK_FORMAT raised for a bad layout), the code verified,
// then every define entry loaded. Returns 0 or the size-check code.
TqErr readBlock(CVmProgram& program, const uint8_t* block, uint64_t size);

}  // namespace NS_TqVM
