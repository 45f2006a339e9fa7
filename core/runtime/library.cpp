// Identity of the core library as a module of the system.
#include "platform/area.h"

namespace platform {
// The core library's private heap is "TqArea: TqSys".
const char* AreaModuleName() { return "TqSys"; }
}  // namespace platform
