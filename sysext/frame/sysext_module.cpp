// The extension library as a module of the process: load-once guards of its components, its
// version note, its "BinaryModule" statistics (common/module_identity.h) and its private heap.
#include "common/module_identity.h"
#include "platform/area.h"

// One name per component, none for the library as a whole; released in reverse at unload.
TQ_MODULE_IDENTITY("TqACL", "TqLRPC", "TqVM");

namespace platform {
// Every allocation of the library, containers and strings included, goes to
// "TqArea: TqSysExt" (platform/area_allocator.h).
const char* AreaModuleName() { return "TqSysExt"; }
}  // namespace platform
