/*
 * Holds the router's process-wide state and the lighter CModule methods. The compress switch, the
 * black list, the write-once links factory and the one CModule all live in function-local statics
 * or atomics. Connect and CloseConnections forward to the connection manager made from the
 * registered factory, and fall back when none was made. The dedicated-thread methods forward to
 * Calls(), and RunDedicatedCall brackets each call with the watchdog. consoleTitle builds the
 * terminal title, and registerRouterStat announces a module's statistics to the host's IStat.
 */
#include "router/core/host/module.h"

#include <cstring>

#include "platform/service.h"

namespace module {

namespace {

// Relaxed ordering: a change to the flag orders no other memory, and readers need only the flag
// itself.
std::atomic<bool> g_compress{false};

// Function-local statics are built on first call, so the lock and the slot exist whatever order
// the files' globals are initialised in.
std::mutex& linksFactoryLock() {
  static std::mutex lock;
  return lock;
}
RouterLinksFactory& linksFactorySlot() {
  static RouterLinksFactory factory = nullptr;
  return factory;
}

}  // namespace

bool routerCompress() { return g_compress.load(std::memory_order_relaxed); }
void setRouterCompress(bool on) { g_compress.store(on, std::memory_order_relaxed); }

CIPList& processBlackList() {
  static CIPList list;
  return list;
}

void registerRouterLinks(RouterLinksFactory factory) {
  std::lock_guard<std::mutex> g(linksFactoryLock());
  // The first non-null factory wins and later registrations are ignored. Registering null leaves
  // the slot empty for a later one.
  if (!linksFactorySlot()) linksFactorySlot() = factory;
}

RouterLinksFactory routerLinksFactory() {
  std::lock_guard<std::mutex> g(linksFactoryLock());
  return linksFactorySlot();
}

// Built on first call and destroyed at process exit, where ~CModule unloads whatever UnloadModules
// left loaded.
CModule& theModule() {
  static CModule module;
  return module;
}

CModule::CModule() = default;

CModule::~CModule() {
  // Normally UnloadModules has run at the stop; this only catches a process that ends
  // without it. Extra modules in list order, then the eleven holders in reverse.
  for (auto& holder : extra_) holder->Unload();
  extra_.clear();
  replica_.driver.Unload();
  timeSync_.driver.Unload();
  splitter_.driver.Unload();
  grnt_.driver.Unload();
  pm_.driver.Unload();
  stat_.driver.Unload();
  services_.driver.Unload();
  auth_.driver.Unload();
  user_.driver.Unload();
  reply_.driver.Unload();
  route_.driver.Unload();
  links_.reset();
}

TqErr CModule::Connect(const char* host, uint32_t port, IMsgConnection** link, bool isDefault) {
  // The out-pointer is cleared first, so a caller sees null on the not-initialised path; otherwise
  // the connection manager fills it.
  if (link) *link = nullptr;
  if (!links_) return TQERR_COMMON_OBJECT_NOT_INITED;
  return links_->Connect(host, port, isDefault, link);
}

uint64_t CModule::GetSequence() {
  // Read and increment share one lock. NextSequence returns the new value, so the first number
  // handed out is 1 and GetSequence gives the last one handed out (0 before any).
  std::lock_guard<std::mutex> g(sequenceLock_);
  return sequence_;
}

uint64_t CModule::NextSequence() {
  std::lock_guard<std::mutex> g(sequenceLock_);
  return ++sequence_;
}

TqErr CModule::CloseConnections(bool setDead, bool graceful, uint32_t flags, uint32_t limitLow,
                                uint32_t limitHigh) {
  if (links_) {
    // The 64-bit limit arrives as two halves; e.g. limitHigh 1 and limitLow 5 give 0x100000005.
    // With no connection manager nothing is closed and 0 is still returned.
    uint64_t limit = (static_cast<uint64_t>(limitHigh) << 32) | limitLow;
    links_->CloseConnections(setDead, graceful, flags, limit);
  }
  return 0;
}

int32_t CModule::CallInDedicatedThread(ICallInDeducatedThread* call) {
  return Calls().CallInDedicatedThread(call);
}

void CModule::FuncallInDedicatedThread(void (*function)(void*), void* argument) {
  Calls().FuncallInDedicatedThread(function, argument);
}

bool CModule::IsDedicatedThread() { return Calls().IsDedicatedThread(); }

void CModule::Shutdown(uint32_t exitCode) {
  // The code is stored before the stop is requested, so GetExitCode sees it after the stop; a
  // later Shutdown overwrites an earlier code.
  exitCode_.exchange(exitCode, std::memory_order_acq_rel);
  RequestStop();
}

int32_t CModule::PumpDedicatedCalls() {
  // Drains the queued dedicated calls with the current watchdog, which is null before LoadModules
  // and after Cleanup; the result is always 0.
  Calls().Drain(watchdog_.get());
  return 0;
}

uint32_t CModule::WaitWithPump(uint32_t count, const platform::WaitItem* items,
                               uint32_t timeoutMs) {
  return Calls().WaitWithPump(count, items, timeoutMs);
}

void CModule::RunDedicatedCall(ICallInDeducatedThread* call) {
  IThreadWatchDog* watchdog = watchdog_.get();
  // Busy and idle bracket the call for the watchdog. Release follows Run, so the call object is
  // given up only after it has run.
  if (watchdog) watchdog->SetBusy();
  call->Run();
  call->Release();
  if (watchdog) watchdog->SetIdle();
}

std::string consoleTitle(const char* node, uint32_t port, int32_t role) {
  // Role 1 reads server and 2 reads root. Anything else reads client, including 0 when no router
  // is loaded.
  const char* roleText = role == 1 ? "server" : role == 2 ? "root" : "client";
  char title[200];
  int n = TqSysSNPrintf(title, sizeof title, "TqMQRouter - %s.router : %d, %s", node ? node : "",
                        static_cast<int>(port), roleText);
  if (n < 1) return std::string();
  // A result of exactly 199 characters, the most the 200-byte buffer holds, is taken as cut and
  // ends in "..>" in place of its last three characters.
  if (n == static_cast<int>(sizeof title) - 1) std::memcpy(title + n - 3, "..>", 3);
  return std::string(title, static_cast<size_t>(n));
}

std::string CModule::ConsoleTitle() {
  // Zero-filled so a missing router leaves an empty name; a failing GetNodeName empties it too.
  char node[1025] = {};
  int32_t role = 0;
  if (IRouter* router = GetRouter()) {
    uint32_t size = sizeof node;
    if (router->GetNodeName(node, &size) != 0) node[0] = 0;
    role = router->GetRole();
  }
  return consoleTitle(node, port_, role);
}

void CModule::SetConsoleTitle() {
  if (RunAsService()) return;
  platform::setTerminalTitle(ConsoleTitle().c_str());
}

void registerRouterStat(IModuleServices* host, const RouterStatEntry* entries, uint32_t count,
                        const void* instance, const char* moduleName, StatModule** module) {
  IStat* stat = host ? host->GetStat() : nullptr;
  StatModule* id = nullptr;
  if (module) *module = nullptr;
  // A host without IStat counts as not-initialised, so both failures take the same logged return
  // with *module left null.
  TqErr rc = stat ? stat->RegisterModule(instance, moduleName, &id) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (rc) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "router_stat", "Couldn't register stat module;module '%s'",
                moduleName);
    return;
  }
  if (module) *module = id;
  // Entries are announced one by one; a failing entry is logged and the rest still go ahead.
  for (uint32_t i = 0; i < count; ++i) {
    const RouterStatEntry& e = entries[i];
    // Types 14 and 15 carry an IStatFunctor in data, with const cast away for the call, and 15
    // passes true for the hidden flag. Other types pass data and size as given.
    if (e.type == 14 || e.type == 15) {
      rc = stat->AnnounceFunctor(id, e.name,
                                 static_cast<IStatFunctor*>(const_cast<void*>(e.data)), false,
                                 e.type == 15, nullptr);
    } else {
      rc = stat->AnnounceStatisticForUserData(id, e.name, e.type, e.data, e.size, false, nullptr);
    }
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, "router_stat",
                  "Couldn't register stat data;module '%s';data '%s'", moduleName, e.name);
    }
  }
}

}  // namespace module
