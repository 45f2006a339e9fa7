// The crypto library as a module of the process: its load-once guard "TqCrypt", its version
// note and its "BinaryModule" statistics.
//
// Load: the guard first (a static initialiser of the first priority), then the registration
// with the core library's statistics registry; unload undoes them in reverse.
#include "TqSys.h"
#include "core/runtime/tqsys_version.h"
#include "platform/load_guard.h"
#include "platform/version_note.h"

// The crypto library ships with the core library it is built with and carries its FileVersion.
TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION));

namespace NS_TqCrypt {
namespace {

struct Registration {
  const void* owner = nullptr;
  const char* name = nullptr;
  StatModule* module = nullptr;
  char version[255] = {};
  char path[260] = {};
};

struct LoadGuard {
  int atom = platform::moduleLoadGuard("TqCrypt");
  ~LoadGuard() { platform::moduleLoadGuardRelease(atom); }
};

// The library's entry point: attach registers the module's statistics (the result is not
// checked: a library without statistics still works), detach unregisters them.
struct EntryPoint {
  Registration reg;
  EntryPoint() {
    const void* self = reinterpret_cast<const void*>(&platform::moduleLoadGuard);
    TqMQStatSetBinaryModuleVersion(self, &reg.owner, &reg.name, &reg.module, reg.version,
                                   static_cast<int32_t>(sizeof reg.version), reg.path,
                                   static_cast<int32_t>(sizeof reg.path));
  }
  ~EntryPoint() {
    if (reg.module) TqMQStatUnregisterModule(reg.module);
  }
};

__attribute__((init_priority(101))) LoadGuard g_guard;
__attribute__((init_priority(102))) EntryPoint g_entry;

}  // namespace
}  // namespace NS_TqCrypt
