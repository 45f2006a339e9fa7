/*
 * Gives the platform area layer this library's module name, "TqSysExt".
 */
#include "platform/area.h"
namespace platform {
const char* AreaModuleName() { return "TqSysExt"; }
}  // namespace platform
