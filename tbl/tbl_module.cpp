// The table library as a module of the process: its private heap "TqArea: TqTbl", its
// load-once guard "TqTbl", its version note and its "BinaryModule" statistics.
#include "common/module_identity.h"
#include "platform/area.h"
#include "platform/version_note.h"

TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION));

namespace platform {
const char* AreaModuleName() { return "TqTbl"; }
}  // namespace platform

namespace NS_TqTbl {
namespace {

__attribute__((init_priority(101))) tq::ModuleLoadGuards g_guards{"TqTbl"};
__attribute__((init_priority(102))) tq::BinaryModuleRegistration g_registration;

}  // namespace
}  // namespace NS_TqTbl
