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
#include <time.h>


#include "TqSys.h"
#include "core/mq/conn_factory.h"
#include "core/mq/mq_clock.h"
#include "core/mq/stat_registry.h"
#include "core/runtime/log_impl.h"
#include "core/runtime/version_info.h"
#include "platform/area.h"
#include "platform/load_guard.h"
#include "platform/version_note.h"

namespace platform {
// The core library's private heap is "TqArea: TqSys".
const char* AreaModuleName() { return "TqSys"; }
}  // namespace platform

namespace NS_TqSys {

namespace {

enum GuardIndex {
  kGuardScheme,
  kGuardStructParser,
  kGuardStat,
  kGuardRecordParser,
  kGuardMsg,
  kGuardLog,
  kGuardRecord,
  kGuardIni,
  kGuardMQ,
  kGuardParser,
  kGuardCount
};

constexpr const char* kGuardNames[kGuardCount] = {
    "TqSysScheme", "TqSysStructParser", "TqMQStat", "TqSysRecordParser", "TqSysMsg",
    "TqSysLog",    "TqSysRecord",       "TqSysIni", "TqMQ",              "TqSysParser"};

int g_atoms[kGuardCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// The library's registration record: the values of "Name" and "Version" live in these buffers
// for as long as the library is loaded.
struct Registration {
  const void* owner = nullptr;
  const char* name = nullptr;
  StatModule* module = nullptr;
  char version[255] = {};
  char path[260] = {};
} g_registration;

void runGuard(GuardIndex index) { g_atoms[index] = platform::moduleLoadGuard(kGuardNames[index]); }

// Registered first, so its destructor runs last.
struct GuardRelease {
  ~GuardRelease() {
    for (int i = kGuardCount - 1; i >= 0; --i) {
      platform::moduleLoadGuardRelease(g_atoms[i]);
      g_atoms[i] = -1;
    }
  }
};

// The library entry point: attach at construction, detach at destruction. Constructed last in
// the load, so its destructor runs first in the unload.
struct EntryPoint {
  EntryPoint() {
    NS_TqSysLog::logRegistry();
    const void* handle = platform::moduleHandle(reinterpret_cast<const void*>(&runGuard));
    TqMQStatSetBinaryModuleVersion(handle, &g_registration.owner, &g_registration.name,
                                   &g_registration.module, g_registration.version,
                                   static_cast<int32_t>(sizeof g_registration.version),
                                   g_registration.path,
                                   static_cast<int32_t>(sizeof g_registration.path));
  }
  ~EntryPoint() {
    if (g_registration.module) TqMQStatUnregisterModule(g_registration.module);
    g_registration.module = nullptr;
    libraryVersionCache().Clear();
    NS_Stat::destroyStatRegistry();
  }
};

uint32_t tickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

__attribute__((constructor(101))) void libraryStart() {
  static GuardRelease release;
  runGuard(kGuardScheme);
  runGuard(kGuardStructParser);
  runGuard(kGuardStat);
  runGuard(kGuardRecordParser);
  runGuard(kGuardMsg);
  runGuard(kGuardLog);
  runGuard(kGuardRecord);
  runGuard(kGuardIni);
  TqIniIsOpened();  // makes the INI registry
  runGuard(kGuardMQ);
  NS_TqMQ::mqClientLock();  // makes the MQ client's tables
  NS_TqMQ::counterFrequency();
  runGuard(kGuardParser);
  srand(tickCount());
  static EntryPoint entry;
}

}  // namespace

}  // namespace NS_TqSys
