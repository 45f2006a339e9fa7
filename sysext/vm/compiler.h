// The one-pass compiler of the filter language: each form writes its byte code (byte_code.h)
// while it is read, forward jumps as placeholders filled in once their target is known;
// define forms load their library at once (define_loader.h). Nesting is compiled by
// recursion, one level per parenthesis.
#pragma once

#include "sysext/vm/program.h"

namespace NS_TqVM {

// Compiles source into the (empty) program. Errors raise CExcErr positioned in the source:
// at the offending lexeme for lexeme errors, just after the last good lexeme for form errors.
void compileSource(CVmProgram& program, const char* source);

}  // namespace NS_TqVM
