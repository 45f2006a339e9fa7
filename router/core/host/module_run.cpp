// The life of the router process: INI, log, switches, then install, uninstall or the run
// with its start and stop steps; and the loading and unloading of the plug-ins.
#include <errno.h>
#include <lzo/lzo1x.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/program_start.h"
#include "platform/file.h"
#include "platform/process_info.h"
#include "platform/service.h"
#include "router/core/engine/live_counter.h"
#include "router/core/engine/thread.h"
#include "router/core/host/module.h"

namespace module {

namespace {

// Section of the router's own keys read by Init: compress, port, threads, threads_concur and
// black_list.
constexpr const char* kSection = "TQMQROUTER";

// The program's file name without directory and extension.
std::string programBaseName() {
  std::string base;
  // Falls back to a fixed name when the base name cannot be found, so the usage text always names
  // a program.
  return tq::programBaseName(&base) ? base : "TqMQRouter";
}

}  // namespace

bool wantsUsage(int argc, char** argv) { return tq::wantsUsage(argc, argv); }

std::string usageText() {
  const std::string base = programBaseName();
  return "Usage: " + base +
         " [/INI:<ini file>] [/DIR:<directory>] [/INSTALL | /UNINSTALL | /SERVICE] [/N:<service name>]\n"
         "  /INI:<ini file>    the router's INI file; default: " + base +
         ".ini in the current directory\n"
         "  /DIR:<directory>   the current directory to run in (set before the INI is looked for)\n"
         "  /INSTALL           install the router as a service (a systemd unit) and exit\n"
         "  /UNINSTALL         remove the service and exit\n"
         "  /SERVICE           run as a service\n"
         "  /N:<service name>  the service's name; default TqMqRouter\n"
         "Every switch may also begin with '-'. --help, -h or /? prints this text.\n";
}

namespace {

// Why the INI at path cannot be read, for the line that reports it.
std::string iniFailureReason(const std::string& path) {
  if (path.empty()) return "no path";
  // A nonzero result is taken as an errno value and described by strerror. A file that reads but
  // was still rejected is reported as not a readable INI.
  if (int err = platform::fileReadable(path.c_str())) return std::strerror(err);
  return "not a readable INI file";
}

}  // namespace

// The INI file: the last "/INI:" switch with a path, else the program's base name + ".ini"
// in the current directory; "/DIR:" changes the current directory at once. 0, 4 or 13.
uint32_t resolveIniPath(int argc, char** argv, std::string* path, std::string* dir) {
  uint32_t rc = platform::serviceIniPath(argc, argv, path, dir);
  // Code 4 also writes a fatal line; 13 is left to the caller's INI report.
  if (rc == 4) TqLogFatalEx("module", "Error in %s (%d)", "Module", __LINE__);
  return rc;
}

// The arguments the installed service gets: every token but the install switches, each
// quoted for systemd, and "/service" at the end unless a service switch was given.
std::string makeServiceCommandLine(int argc, char** argv) {
  return platform::serviceCommandLine(argc, argv);
}

uint32_t CModule::Run(int argc, char** argv) {
  // Before the log's writer and every other thread start: they inherit the blocked mask.
  BlockControls();

  if (wantsUsage(argc, argv)) {
    std::fputs(usageText().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }

  uint32_t rc = resolveIniPath(argc, argv, &iniPath_, &dir_);
  // TqIniOpen runs only on a resolved path; a failure of either step is reported and ends the run
  // with 13.
  if (rc == 0) rc = TqIniOpen(iniPath_.c_str());
  if (rc) {
    // errno is saved at once, before building the message can change it. It explains a 13 from
    // resolveIniPath (the directory change); other codes are explained by probing the path.
    int err = errno;
    std::string reason = rc == 13 && !iniPath_.empty() ? std::strerror(err) : iniFailureReason(iniPath_);
    TqSystemLogEx(3, "module", 1, "Couldn't open INI;error 0x%X;path '%s';reason '%s'", rc,
                  iniPath_.c_str(), reason.c_str());
    return 13;
  }
  // The log directory is checked before the log opens; an unusable one ends the run with 13.
  if (!tq::processLogDirectoryUsable("module")) return 13;
  // The option list ends with an all-null entry.
  LogOption options[] = {{"logasync", "1", 1}, {"addthreadid", "1", 1}, {nullptr, nullptr, 0}};
  rc = TqLogOpenWithOption(nullptr, TQINI_PROCESS, options);
  if (rc) {
    TqSystemLogEx(3, "module", 1, "Couldn't open LOG;error 0x%X", rc);
    return 13;
  }
  TQLOG_GATED(TqLogInfoEx, "module", "--- Log opened ---------------------------------------");
  TQLOG_GATED(TqLogInfoEx, "module", "Current PID:%d", static_cast<int>(platform::currentProcessId()));

  InitServiceRecord();
  platform::ServiceSwitches switches = platform::parseServiceSwitches(argc, argv);
  for (const std::string& token : switches.ignored)
    TQLOG_GATED(TqLogWarningEx, "module", "Incorrect command line argument. It was ignored;arg '%s'",
                token.c_str());
  // An /N: name replaces the service name before install, uninstall or the run reads
  // ServiceName().
  if (!switches.name.empty()) SetServiceName(switches.name.c_str());
  if (switches.service && setenv("ISNTSERVICE", "1", 1) != 0)
    TqLogFatalEx("module", "Can't put environment variable ISNTSERVICE");
  bool install = switches.install;
  bool uninstall = switches.uninstall;
  bool service = switches.service;

  if (install || uninstall) {
    // Install wins when both switches are given; the unit's command line is rebuilt from these
    // same arguments.
    uint32_t result = install ? Install(makeServiceCommandLine(argc, argv).c_str(), ServiceName())
                              : Uninstall(ServiceName());
    // The process ends now: the closes flush the log's writer.
    TqLogClose();
    TqIniClose();
    return result;
  }

  uint32_t code = CService::Run(service);
  // Live objects are logged before the log closes, so those lines still reach it.
  engine::logLiveObjects();
  TqLogClose();
  TqIniClose();
  return code;
}

TqErr CModule::OnStart() {
  if (RunAsService()) {
    TQLOG_GATED(TqLogInfoEx, "module", "TqMQRouter starting as service..;name '%s'",
                ServiceName());
  } else {
    TQLOG_GATED(TqLogInfoEx, "module", "TqMQRouter starting not as service..");
  }
  // Sockets need no library start on this platform.
  if (Init() != 0) return 13;

  IAuthService* auth = GetAuthService();
  // Init has loaded the modules by now, and a missing auth module counts as not-initialised. Init
  // has succeeded, so Cleanup here undoes its whole start.
  TqErr rc = auth ? auth->ReadAuthData() : TQERR_COMMON_OBJECT_NOT_INITED;
  if (rc) {
    TqLogFatalWithCodeEx(rc, "module", "Couldn't start authenticator");
    Cleanup();
    return rc;
  }

  IRouter* router = GetRouter();
  // Only role 2 (root in the title) sets an admin list, and only when the AS scheme is not
  // VERYSIMPLE; the default NS is not.
  if (router && router->GetRole() == 2) {
    // The 65535-byte zeroed buffers take the strings; strcmp and SetAdminList stop at the first
    // NUL, so only the text read counts.
    std::string scheme(65535, '\0');
    TqIniCustGetStr(TQINI_PROCESS, scheme.data(), scheme.size(), "TqMqRouter", "AS", "NS");
    // Upper-casing lets any case match, e.g. "verysimple".
    strToUpper(scheme.data());
    if (std::strcmp(scheme.c_str(), "VERYSIMPLE") != 0) {
      std::string oper(65535, '\0');
      TqIniCustGetStr(TQINI_PROCESS, oper.data(), oper.size(), "ROUTEINFO", "oper", "");
      router->SetAdminList(oper.data());
    }
  }

  // lzo_init must succeed before the library is used to compress or decompress link traffic; a
  // failure returns 3.
  if (lzo_init() != LZO_E_OK) {
    TQLOG_GATED(TqLogErrorEx, "module", "Couldn't initialize LZO library");
    return 3;
  }
  return 0;
}

void CModule::OnStarted() {
  TQLOG_GATED(TqLogInfoEx, "module", "TqMQRouter started.");
  SetConsoleTitle();
}

void CModule::OnStop() {
  Cleanup();
  TQLOG_GATED(TqLogInfoEx, "module", "TqMQRouter stopped.");
}

TqErr CModule::Init() {
  // A failing step after the port check: undo what was started and hand back its code.
  auto fail = [this](TqErr code) {
    Cleanup();
    return code;
  };

  // Any nonzero compress value turns compression on; a missing key means off.
  setRouterCompress(TqIniCustGetInt(TQINI_PROCESS, kSection, "compress", 0) != 0);

  int32_t port = TqIniCustGetInt(TQINI_PROCESS, kSection, "port", 0);
  // A port outside 1..65535, including a missing key read as 0, ends the process at once with 13
  // after closing the log and INI.
  if (port < 1 || port > 65535) {
    TqLogFatalEx("TqMQRouter::Module", "Incomin port in section [TqMqRouter] not specified.");
    TqLogFatalEx("TqMQRouter::Modude", "Error in INI file");
    TqLogClose();
    TqIniClose();
    std::exit(13);
  }
  port_ = static_cast<uint32_t>(port);

  // Every later step uses the modules, so they load first; after a successful LoadModules,
  // GetRouter is non-null.
  TqErr rc = LoadModules();
  if (rc) return fail(rc);

  AddStackProc(GetRouter()->GetStackProc());

  // Without a registered factory, links_ stays null: the IOCP starts without a key resolver, and
  // the connection manager's Init step returns not implemented.
  if (RouterLinksFactory factory = routerLinksFactory()) links_.reset(factory(this));
  // threads defaults to 3 and threads_concur to 2; Start takes the concurrency before the thread
  // count.
  int32_t threads = TqIniCustGetInt(TQINI_PROCESS, kSection, "threads", 3);
  int32_t concurrency = TqIniCustGetInt(TQINI_PROCESS, kSection, "threads_concur", 2);
  rc = iocp_.Start(links_ ? links_->KeyResolver() : nullptr, concurrency, threads,
                   watchdog_.get());
  if (rc) {
    TqLogFatalWithCodeEx(rc, "module", "Couldn't initialize IOCP");
    return fail(rc);
  }
  // These flags tell Cleanup which of the IOCP and scheduler it has to stop.
  iocpStarted_ = true;

  rc = scheduler_.Start(watchdog_.get());
  if (rc) {
    TqLogFatalWithCodeEx(rc, "module", "Couldn't initialize Scheduler");
    return fail(rc);
  }
  schedulerStarted_ = true;

  char blackList[2048] = {};
  TqIniCustGetStr(TQINI_PROCESS, blackList, sizeof blackList, kSection, "black_list", "");
  // The list is filled before the connection manager is initialised with the port. A nonzero Parse
  // result is both the logged code and Init's return.
  if (int parsed = processBlackList().Parse(blackList)) {
    char reason[2048];
    TqLogFatalWithCodeEx(static_cast<TqErr>(parsed), "module",
                         "Couldn't initialize black IP list. Reason: %s.",
                         processBlackList().GetReason(reason));
    return fail(static_cast<TqErr>(parsed));
  }

  rc = GetProgramMonitor()->Start();
  if (rc) {
    TqLogFatalWithCodeEx(rc, "module", "Couldn't start program monitor");
    return fail(rc);
  }

  rc = links_ ? links_->Init(port_, &iocp_) : TQERR_COMMON_NOT_IMPLEMENTED;
  if (rc) {
    TqLogFatalWithCodeEx(rc, "module", "Couldn't initialize connection manager");
    return fail(rc);
  }

  rc = GetGRNT()->Start();
  if (rc) TqLogFatalWithCodeEx(rc, "module", "Couldn't start GRNT-subsystem");

  rc = GetSplitter()->Start();
  if (rc) {
    TqLogFatalWithCodeEx(rc, "module", "Couldn't start Splitter-subsystem");
    return fail(rc);
  }

  rc = GetTimeSync()->Start();
  if (rc) {
    TqLogFatalWithCodeEx(rc, "module", "Couldn't start TimeSync-subsystem");
    return fail(rc);
  }
  return 0;
}

void CModule::Cleanup() {
  // Stops run roughly in reverse of the start. Monitors and links come first, then the scheduler
  // stops taking new jobs before the IOCP stops. Dedicated calls are closed and modules unloaded,
  // with the scheduler and watchdog stopped last.
  if (IProgramMonitor* pm = GetProgramMonitor()) pm->Stop();
  if (links_) links_->Shutdown();
  if (IGRNT* grnt = GetGRNT()) grnt->Stop();
  if (IRouterReplica* replica = GetRouterReplica()) replica->Stop();
  scheduler_.CloseToNewJobs();
  // The flags are cleared, so a second Cleanup (after a failed Init, then OnStop) does not stop
  // the IOCP or scheduler again.
  if (iocpStarted_) {
    iocp_.Stop();
    iocpStarted_ = false;
  }
  Calls().Close();
  UnloadModules();
  if (schedulerStarted_) {
    scheduler_.Stop();
    schedulerStarted_ = false;
  }
  // The watchdog is made in LoadModules, so it is released here and remade on the next start.
  if (watchdog_) {
    watchdog_->StopMonitor();
    watchdog_.reset();
  }
}

namespace {

// Loads one holder from its name and keeps the typed service; false when either fails.
template <class Service>
bool loadHolder(ModuleHolder<Service>& holder, IModuleServices* host, const char* name,
                tq::PluginVersion wanted) {
  // service is cleared first, so a failed load leaves null, which the getters and Cleanup treat as
  // absent.
  holder.service = nullptr;
  holder.driver.Load(name);
  // Hands this host and both versions to the module's GetService; a null result fails the load.
  holder.service = holder.driver.template GetServiceAs<Service>(host, kHostVersion, wanted);
  return holder.service != nullptr;
}

template <class Service>
void unloadHolder(ModuleHolder<Service>& holder) {
  holder.driver.Unload();
  // The service pointer is dropped only when the driver reports it is unloaded.
  if (!holder.driver.loaded()) holder.service = nullptr;
}

}  // namespace

TqErr loadExtraModule(const char*, const char* key, char* value, void* context) {
  // Called for each key of section Modules; only keys named module, in any case, load a plug-in,
  // and others return 0.
  if (strcasecmp(key, "module") != 0) return 0;
  auto* self = static_cast<CModule*>(context);
  auto holder = std::make_unique<tq::CServiceDriver>();
  holder->Load(value);
  // Extra plug-ins must offer IMQPlugin 1.0; a failed one is unloaded at once and 3 is returned.
  if (!holder->GetServiceAs<IMQPlugin>(self, kHostVersion, {1, 0})) {
    TqLogFatalEx("module", "Couldn't load additional module;dll '%s'", value);
    holder->Unload();
    return 3;
  }
  // Kept in load order; UnloadModules and ~CModule unload them in that same order, before the
  // fixed holders.
  self->extra_.push_back(std::move(holder));
  TQLOG_GATED(TqLogInfoEx, "module", "Additional module loaded;dll '%s'", value);
  return 0;
}

TqErr CModule::LoadModules() {
  // One linked-in module: false after the fatal line naming it (the message's '%s').
  auto load = [this](auto& holder, const char* name, tq::PluginVersion wanted,
                     const char* message) {
    if (loadHolder(holder, this, name, wanted)) return true;
    TqLogFatalEx("module", message, name);
    return false;
  };
  // Statistics load first and the router second, so OnRouterStarted joins them before the rest
  // load. On a failure, the modules already loaded stay held for Cleanup.
  if (!load(stat_, "TqSys.dll", {7, 1}, "Couldn't load statistic module;dll '%s'")) return 3;
  if (!load(route_, ":RouterRoute:", {9, 1}, "Couldn't load router module;dll '%s'")) return 3;
  TqErr rc = stat_.service->OnRouterStarted(route_.service);
  if (rc) {
    TqLogErrorWithCodeEx(rc, "module", "Couldn't init statistic module");
    return rc;
  }
  // The || chain stops at the first module that fails, and the later ones are not attempted.
  if (!load(reply_, ":RouterReply:", {2, 0}, "Couldn't load replayer module;dll '%s'") ||
      !load(user_, ":RouterUser:", {6, 0}, "Couldn't load user module;dll '%s'") ||
      !load(auth_, ":RouterCrypto:", {5, 0}, "Couldn't load auth module;dll '%s'") ||
      !load(services_, ":RouterServices:", {3, 0}, "Couldn't load services module;dll '%s'") ||
      !load(pm_, ":RouterPM:", {1, 0}, "Couldn't load program monitor module;dll '%s'") ||
      !load(grnt_, ":RouterGRNT:", {2, 0}, "Couldn't load GRNT-module;dll '%s'") ||
      !load(splitter_, ":RouterSplitter:", {1, 0}, "Couldn't load SPLITTER-module;dll '%s'") ||
      !load(timeSync_, ":RouterTimeSync:", {1, 0}, "Couldn't load TimeSync-module;dll '%s'") ||
      !load(replica_, ":RouterReplica:", {1, 0}, "Couldn't load RouterReplica module;name '%s'"))
    return 3;

  // The watchdog is made only once every fixed module has loaded, and the main thread is
  // registered with it under the two limits given.
  watchdog_ = std::make_unique<CThreadWatchDog>();
  watchdog_->RegisterThread(currentThreadId(), "MainThread", 30000, 300000);
  watchdog_->StartMonitor();

  // Extra modules load with the watchdog already running; a nonzero code from the enumeration ends
  // LoadModules before LogBinaryModules.
  rc = TqIniCustEnumKeys(TQINI_PROCESS, "Modules", &loadExtraModule, this);
  if (rc) return rc;

  stat_.service->LogBinaryModules();
  return 0;
}

void CModule::UnloadModules() {
  // Extras go first, then the fixed holders from GRNT to replica, an order unlike the load order.
  for (auto& holder : extra_) holder->Unload();
  extra_.clear();
  unloadHolder(grnt_);
  unloadHolder(pm_);
  unloadHolder(services_);
  unloadHolder(auth_);
  unloadHolder(user_);
  unloadHolder(reply_);
  unloadHolder(route_);
  unloadHolder(stat_);
  unloadHolder(splitter_);
  unloadHolder(timeSync_);
  unloadHolder(replica_);
}

}  // namespace module
