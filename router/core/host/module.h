// module::CModule: the router's one module object. It owns the router's infrastructure (task
// pool, connection manager, scheduler, LLMsg tables, link notifications, watchdog) and the
// holders of every plug-in, implements IModuleServices (the host interface every module gets
// in its GetService) and, through its CService base, the start, run and stop of the process.
//
// The program keeps one instance for the whole process (theModule()); tests make their own.
//
// Threads: the getters read pointers that change only during start and stop on the main
// thread. The sequence has its own lock; the exit code changes by atomic exchange. Loading,
// starting, stopping and unloading run on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/router_module.h"
#include "common/service_driver.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/ip_list.h"
#include "router/core/engine/scheduler.h"
#include "router/core/engine/watchdog.h"
#include "router/core/host/host_hooks.h"
#include "router/core/host/link_notif.h"
#include "router/core/host/links_seam.h"
#include "router/core/host/llmsg_dispatch.h"
#include "router/core/host/service.h"

namespace module {

// The host version the router passes in every handshake.
constexpr tq::PluginVersion kHostVersion{15, 1};

// One plug-in holder and the module interface its GetService handed out.
template <class Service>
struct ModuleHolder {
  tq::CServiceDriver driver;
  Service* service = nullptr;
};

// The process-wide "compress" switch (LZO batching of link traffic), read by the per-link
// dispatchers.
bool routerCompress();
void setRouterCompress(bool on);

// The process's black list of TCP callers ("black_list"), filled at the start; the listener
// refuses the callers it matches.
CIPList& processBlackList();

class CModule : public IModuleServices, public CService, private IHostHooks {
 public:
  CModule();
  virtual ~CModule();

  // ---- IModuleServices
  IRouter* GetRouter() override { return route_.service; }
  IIocp* GetIocp() override { return &iocp_; }
  IScheduler* GetScheduler() override { return &scheduler_; }
  IReplyService* GetReplyService() override { return reply_.service; }
  IAuthService* GetAuthService() override { return auth_.service; }
  IUser* GetUser() override { return user_.service; }
  IServices* GetServices() override { return services_.service; }
  IStat* GetStat() override { return stat_.service; }
  IProgramMonitor* GetProgramMonitor() override { return pm_.service; }
  IGRNT* GetGRNT() override { return grnt_.service; }
  ISplitterService* GetSplitter() override { return splitter_.service; }
  ITimeSyncService* GetTimeSync() override { return timeSync_.service; }
  IThreadWatchDog* GetThreadWatchDog() override { return watchdog_.get(); }
  IRouterReplica* GetRouterReplica() override { return replica_.service; }
  TqErr Connect(const char* host, uint32_t port, IMsgConnection** link, bool isDefault) override;
  uint64_t GetSequence() override;
  uint64_t NextSequence() override;
  TqErr CloseConnections(bool setDead, bool graceful, uint32_t flags, uint32_t limitLow,
                         uint32_t limitHigh) override;
  TqErr ProcessLLMsgBuffer(IBytesWLenPriority* buffer, IMsgConnection* link) override;
  TqErr ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                        uint32_t flags) override;
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) override;
  TqErr AddBufferTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc* proc) override;
  TqErr AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc* proc) override;
  void AddLinkNotifHandler(ILinkNotifHandler* handler) override;
  void RemoveLinkNotifHandler(ILinkNotifHandler* handler) override;
  void LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) override;
  void LogoutInDedicatedThread(ILogoutCallback* callback) override;
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override;
  void FuncallInDedicatedThread(void (*function)(void*), void* argument) override;
  bool IsDedicatedThread() override;
  void Shutdown(uint32_t exitCode) override;
  char* LLMsgToText(const LLMsgHeader* header, const void* body, char* text,
                    uint32_t size) override;
  char* LLMsgHeaderToText(const LLMsgHeader* header, const void* body, char* text,
                          uint32_t size) override;
  int32_t PumpDedicatedCalls() override;
  uint32_t WaitWithPump(uint32_t count, const platform::WaitItem* items,
                        uint32_t timeoutMs) override;
  void SetConsoleTitle() override;

  // ---- CService steps
  TqErr OnStart() override;
  void OnStarted() override;
  void RunDedicatedCall(ICallInDeducatedThread* call) override;
  void OnStop() override;
  uint32_t GetExitCode() override { return exitCode_.load(std::memory_order_acquire); }

  // The whole life of the process from its command line: INI, log, switches, then install,
  // uninstall or the run. The process's exit code.
  uint32_t Run(int argc, char** argv);

  // The start's own steps (0 or the failing code; a bad "port" ends the process with 13).
  TqErr Init();
  void Cleanup();
  TqErr LoadModules();
  void UnloadModules();
  // Appends a processor that sees every LLMsg first; null is skipped with a warning.
  void AddStackProc(ILLMsgStackProc* proc);

  // The link notification manager, to which the per-link dispatchers report their events.
  CLinkNotifMan& LinkNotifMan() { return linkNotif_; }

  // consoleTitle of the routing module's node name and role and the port.
  std::string ConsoleTitle();
  uint32_t Port() const { return port_; }

 protected:
  IThreadWatchDog* DedicatedWatchDog() override { return watchdog_.get(); }

 private:
  // ---- IHostHooks (the dedicated login and logout calls and the link notifications)
  TqErr AuthLogin(IAuthService* auth, const char* authInfo, uint32_t length,
                  ILoginCallback* callback) override;
  void AuthLogout(IAuthService* auth, ILogoutCallback* callback) override;
  uint32_t GetLinkKind(IMsgConnection* link) override;
  void PostRouterStatusTo(IMsgConnection* link) override;

  friend TqErr loadExtraModule(const char*, const char* key, char* value, void* context);

  std::string dir_;                       // "/DIR:"
  uint32_t port_ = 0;
  std::atomic<uint32_t> exitCode_{0};
  iocp::CIocp iocp_;
  std::unique_ptr<IRouterLinks> links_;   // the connection manager
  std::mutex sequenceLock_;
  uint64_t sequence_ = 0;                 // guarded by sequenceLock_
  CScheduler scheduler_;
  CLLMsgDispatch dispatch_;               // the LLMsg stack and the type-range registry
  CLinkNotifMan linkNotif_{this};

  ModuleHolder<IRouter> route_;
  ModuleHolder<IReplyService> reply_;
  ModuleHolder<IUser> user_;
  ModuleHolder<IAuthService> auth_;
  ModuleHolder<IServices> services_;
  ModuleHolder<IStat> stat_;
  ModuleHolder<IProgramMonitor> pm_;
  ModuleHolder<IGRNT> grnt_;
  ModuleHolder<ISplitterService> splitter_;
  ModuleHolder<ITimeSyncService> timeSync_;
  ModuleHolder<IRouterReplica> replica_;

  std::unique_ptr<CThreadWatchDog> watchdog_;
  std::vector<std::unique_ptr<tq::CServiceDriver>> extra_;  // section "Modules"

  bool iocpStarted_ = false;
  bool schedulerStarted_ = false;
  std::string iniPath_;
};

// The INI file of the command line (argv[0] is the program): the last "/INI:" path (its case
// kept), else the program's base name + ".ini"; "/DIR:" changes the current directory at
// once (dir receives it). 0, 4 or 13 (the directory could not be entered).
uint32_t resolveIniPath(int argc, char** argv, std::string* path, std::string* dir);
// --help, -h or /? among the arguments: the program prints usageText() (its switches and the
// INI file it reads by default) and ends with 0.
bool wantsUsage(int argc, char** argv);
std::string usageText();
// The arguments of the installed service's command line (each token quoted for systemd, the
// install switches left out, " /service" added unless given).
std::string makeServiceCommandLine(int argc, char** argv);

// "TqMQRouter - <node>.router : <port>, <role>" (role 1 server, 2 root, else client), cut to
// 199 characters with "..>" at the end when longer.
std::string consoleTitle(const char* node, uint32_t port, int32_t role);

// The program's one module object.
CModule& theModule();

// Registers a statistics module for the instance under name with IStat of the host, then
// announces each entry: types 14 and 15 as on-demand values (data is the IStatFunctor; 15 is
// hidden), every other type as plain data. Failures are logged; the module id may stay null.
struct RouterStatEntry {
  const char* name;
  uint32_t type;
  uint32_t size;
  const void* data;
};
void registerRouterStat(IModuleServices* host, const RouterStatEntry* entries, uint32_t count,
                        const void* instance, const char* moduleName, StatModule** module);

}  // namespace module
