/*
 * Defines AreaModuleName to return the fixed text PlatformTest.
 */
#include "platform/area.h"

namespace platform {
const char* AreaModuleName() { return "PlatformTest"; }
}  // namespace platform
