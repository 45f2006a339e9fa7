/*
 * Raises VM errors as CExcErr, turns decimal result flags into error codes, and writes the log
 * line of an error that reached an exported function.
 */
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

void raise(TqErr code, const char* message, const void* position, const void* codeStart) {
  throw CExcErr(message, code, position, codeStart);
}

void checkBcdFlags(uint32_t flags, const char* message) {
  // Success allows only ZERO, NEGATIVE and INEXACT. FAILED is tested first, so it wins when NAN or
  // INVALID is also set.
  if ((flags & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE | TQBCDII_INEXACT)) == 0) return;
  if (flags & TQBCDII_FAILED) raise(TQERR_COMMON_OVERFLOW, message);
  if (flags & (TQBCDII_NAN | TQBCDII_INVALID)) raise(TQERR_COMMON_WRONG_ARGUMENTS, message);
  raise(TQERR_COMMON_INTERNAL_ERROR, message);
}

void logVmError(const CExcErr& error) {
  if (!error.position()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, error.code(), "tqvm", "Error %s", error.what());
  } else if (error.codeStart()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, error.code(), "tqvm", "Error %s byte code offset %u",
                error.what(), static_cast<unsigned>(error.position() - error.codeStart()));
  } else {
    TQLOG_GATED(TqLogErrorWithCodeEx, error.code(), "tqvm", "Error %s at %s", error.what(),
                error.position());
  }
}

}  // namespace NS_TqVM
