// The table library as a module of the process: its private heap "TqArea: TqTbl", its
// load-once guard "TqTbl", its version note and its "BinaryModule" statistics.
#include "common/module_identity.h"
#include "platform/area.h"

TQ_MODULE_IDENTITY("TqTbl");

namespace platform {
const char* AreaModuleName() { return "TqTbl"; }
}  // namespace platform
