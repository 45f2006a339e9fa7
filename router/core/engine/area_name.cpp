#include "platform/area.h"

namespace platform {
// The router's private heap is "TqArea: TqMQRouter".
const char* AreaModuleName() { return "TqMQRouter"; }
}  // namespace platform
