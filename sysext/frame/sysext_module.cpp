// The extension library as a module of the process: load-once guards of its components, its
// version note, its "BinaryModule" statistics (common/module_identity.h) and its private heap.
#include "common/module_identity.h"
#include "platform/area.h"
#include "platform/version_note.h"

TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION));

namespace platform {
// Every allocation of the library, containers and strings included, goes to
// "TqArea: TqSysExt" (platform/area_allocator.h).
const char* AreaModuleName() { return "TqSysExt"; }
}  // namespace platform

namespace NS_TqSysExt {
namespace {

// One name per component, none for the library as a whole; released in reverse at unload.
__attribute__((init_priority(101))) tq::ModuleLoadGuards g_guards{"TqACL", "TqLRPC", "TqVM"};
__attribute__((init_priority(102))) tq::BinaryModuleRegistration g_registration;

}  // namespace
}  // namespace NS_TqSysExt
