// Identity of the core library as a module of the system, and its start and stop.
//
// Load (the first constructor of the library, before its other static initialisers):
//   1. load-once guards "TqSysScheme", "TqSysStructParser"
//   2. guard "TqMQStat" (the statistics registry's creation lock is constant-initialised)
//   3. guards "TqSysRecordParser", "TqSysMsg", "TqSysLog", "TqSysRecord", "TqSysIni"
//   4. the INI registry
//   5. guard "TqMQ"; the MQ client's process-wide tables
//   6. the high-resolution counter of the MQ client's clocks
//   7. guard "TqSysParser"; the C random generator seeded with the tick count
//   8. attach: the log registry, then the library's own "BinaryModule" statistics (the first
//      use of the statistics registry)
// Unload runs backwards through exit handlers registered at these steps, so whatever the
// library made after its start is gone before its stop: detach (the "BinaryModule" module
// unregistered, the version cache and the statistics registry freed), then the log and INI
// registries, and last the guards' atoms.
//
// A guard whose name another copy of a module already holds in the process reports "Module
// has already been loaded" (standard error and the system log) and the load goes on; its
// copy adds no atom, so the first copy's atom stays until the first copy goes.
#include <stdlib.h>

#include <optional>

#include "TqSys.h"
#include "common/module_identity.h"
#include "core/mq/conn_factory.h"
#include "core/mq/mq_clock.h"
#include "core/mq/stat_registry.h"
#include "core/runtime/log_impl.h"
#include "core/runtime/version_info.h"
#include "platform/area.h"
#include "platform/tick_count.h"
#include "platform/version_note.h"

namespace platform {
// The core library's private heap is "TqArea: TqSys".
const char* AreaModuleName() { return "TqSys"; }
}  // namespace platform

namespace NS_TqSys {

namespace {

void libraryStart();

// The library entry point: attach at construction, detach at destruction. Constructed last in
// the load, so its destructor runs first in the unload. The registration's buffers hold the
// values of "Name" and "Version" for as long as the library is loaded.
struct EntryPoint {
  EntryPoint() {
    NS_TqSysLog::logRegistry();
    registration.emplace(platform::moduleHandle(reinterpret_cast<const void*>(&libraryStart)));
  }
  ~EntryPoint() {
    registration.reset();
    libraryVersionCache().Clear();
    NS_Stat::destroyStatRegistry();
  }
  std::optional<tq::BinaryModuleRegistration> registration;
};

__attribute__((constructor(101))) void libraryStart() {
  // Made first, so its destructor runs last: the atoms go after everything else.
  static tq::ModuleLoadGuards guards;
  for (const char* name : {"TqSysScheme", "TqSysStructParser", "TqMQStat", "TqSysRecordParser",
                           "TqSysMsg", "TqSysLog", "TqSysRecord", "TqSysIni"})
    guards.add(name);
  TqIniIsOpened();  // makes the INI registry
  guards.add("TqMQ");
  NS_TqMQ::mqClientLock();  // makes the MQ client's tables
  NS_TqMQ::counterFrequency();
  guards.add("TqSysParser");
  srand(platform::tickCount());
  static EntryPoint entry;
}

}  // namespace

}  // namespace NS_TqSys
