// The run loop of the filter VM over a program's byte code (byte_code.h).
#pragma once

#include "sysext/vm/environment.h"
#include "sysext/vm/program.h"

namespace NS_TqVM {

// Runs the program from its first byte with an emptied operand stack, mark stack and argument
// base 0. On success and with result given, the top value is handed over (a program without
// code yields a value of kind 0). Errors raise CExcErr; what is on the stack stays there.
void execute(CVmProgram& program, TqVMEnvironment& environment, VariantPtr* result);

// The built-in operations FIELD, CHECK, EMPTY, FIRM, SUBSTR and NULL (builtins.cpp); at is the
// opcode's byte, for errors positioned there.
void runBuiltin(uint8_t opcode, CVmProgram& program, const uint8_t* at, const uint8_t* codeStart);

}  // namespace NS_TqVM
