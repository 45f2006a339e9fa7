// How the filter VM reports failures: every failure inside compiling, loading and running is
// raised as NS_TqVM::CExcErr and caught at the exported function, which logs one line under
// "tqvm" (logVmError) and returns the code. The line depends on what the error carries:
//   no position                     "Error <message>"
//   position and code start         "Error <message> byte code offset <position - start>"
//   position, no code start         "Error <message> at <rest of the source from position>"
#pragma once

#include <cstdint>
#include <stdexcept>

#include "TqSys.h"

namespace NS_TqVM {

class CExcErr : public std::runtime_error {
 public:
  CExcErr(const char* message, TqErr code, const void* position = nullptr,
          const void* codeStart = nullptr)
      : std::runtime_error(message),
        code_(code),
        position_(static_cast<const char*>(position)),
        codeStart_(static_cast<const char*>(codeStart)) {}

  TqErr code() const { return code_; }
  const char* position() const { return position_; }
  const char* codeStart() const { return codeStart_; }

 private:
  TqErr code_;
  const char* position_;   // into the source (compiling) or the code (running); may be null
  const char* codeStart_;  // first byte of the code; null for compile errors
};

[[noreturn]] void raise(TqErr code, const char* message, const void* position = nullptr,
                        const void* codeStart = nullptr);

// Decimal result flags: 0 and the bits 0x02, 0x04, 0x40 are success; otherwise 0x01 raises
// COMMON:OVERFLOW, 0x80 or 0x20 COMMON:WRONG_ARGUMENTS, anything else COMMON:INTERNAL_ERROR.
void checkBcdFlags(uint32_t flags, const char* message);

// The error line of an exception that reached an exported function.
void logVmError(const CExcErr& error);

// Runs body at the boundary of an exported function: CExcErr is logged and turned into its
// code, running out of memory into COMMON:NO MEMORY (not logged), anything else into
// COMMON:INTERNAL_ERROR.
template <class Body>
TqErr guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const CExcErr& error) {
    logVmError(error);
    return error.code();
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  } catch (...) {
    return TQERR_COMMON_INTERNAL_ERROR;
  }
}

}  // namespace NS_TqVM
