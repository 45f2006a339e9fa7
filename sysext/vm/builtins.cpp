#include "sysext/vm/executor.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

void runBuiltin(uint8_t opcode, CVmProgram& program, const uint8_t* at, const uint8_t* codeStart) {
  raise(TQERR_COMMON_NOT_IMPLEMENTED, "execute", at, codeStart);
}

}  // namespace NS_TqVM
