// The crypto library as a module of the process: its load-once guard "TqCrypt", its version
// note and its "BinaryModule" statistics (common/module_identity.h).
#include "common/module_identity.h"
#include "platform/version_note.h"

// The crypto library ships with the core library it is built with and carries its FileVersion.
TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION));

namespace NS_TqCrypt {
namespace {

__attribute__((init_priority(101))) tq::ModuleLoadGuards g_guards{"TqCrypt"};
__attribute__((init_priority(102))) tq::BinaryModuleRegistration g_registration;

}  // namespace
}  // namespace NS_TqCrypt
