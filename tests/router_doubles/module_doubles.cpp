// Doubles of the router's eleven linked-in modules and of its connection manager, linked into
// the test variant of the router program (TqMQRouterTest) in place of the real ones. Each
// registers under the real registry name; what they do is read from the section
// "RouterDoubles" of the router's INI file:
//
//   role=N                the routing double's node role (0 client, 1 server, 2 root)
//   auth_result=N         what the authentication double's ReadAuthData answers
//   grnt_result=N         what guaranteed delivery's Start answers
//   shutdown_with_calls=N time synchronisation's Start queues a call that queues N more
//                         calls and then calls IModuleServices::Shutdown(shutdown_code)
//   shutdown_code=N       (default 5)
//   leak=1                one object counted as "CLeakDouble" is never released
//
// Time synchronisation's Start also writes "double ISNTSERVICE '<value>'".
//
// Every double writes "double <name> created" (category "double") when it is made, and the
// routing double "double admin list '<text>'" when it is given an admin list.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/service_driver.h"
#include "router/core/engine/live_counter.h"
#include "router/core/host/links_seam.h"
#include "testing/router_doubles.h"

namespace {

constexpr const char* kSection = "RouterDoubles";

int32_t iniInt(const char* key, int32_t def) {
  return TqIniCustGetInt(TQINI_PROCESS, kSection, key, def);
}

IModuleServices* g_host = nullptr;

void created(const char* name) { TqLogInfoEx("double", "double %s created", name); }

struct RouteDouble final : tqtest::NullRouter {
  TqErr GetNodeName(char* buffer, uint32_t* size) override {
    static const char kName[] = "DOUBLENODE";
    if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
    if (!buffer || *size < sizeof kName) {
      *size = sizeof kName;
      return buffer ? TQERR_COMMON_BUFFER_TOO_SMALL : TQERR_COMMON_REAL_SIZE_RETURNED;
    }
    std::memcpy(buffer, kName, sizeof kName);
    *size = sizeof kName;
    return 0;
  }
  int32_t GetRole() override { return iniInt("role", 0); }
  TqErr SetAdminList(char* list) override {
    TqLogInfoEx("double", "double admin list '%s'", list);
    return 0;
  }
};

struct ReplyDouble final : IReplyService {
  TqErr SendNew(const char*, const void*, uint32_t, int64_t, uint32_t, IReplyCallback*,
                uint64_t*, uint32_t) override { return 5; }
  TqErr PostReplyFor(const void*, uint32_t, const ReplyRequestInfo*, uint32_t) override {
    return 5;
  }
  TqErr PostReply(const void*, uint32_t, const uint64_t*, uint32_t) override { return 5; }
  TqErr GetSendId(const ReplyRequestInfo*, uint64_t*) override { return 5; }
  TqErr GetOrigAddress(const ReplyRequestInfo*, char*, uint32_t) override { return 5; }
  TqErr NewSendId(uint64_t*) override { return 5; }
  TqErr Send(const char*, const void*, uint32_t, int64_t, uint32_t, IReplyCallback*,
             const uint64_t*, uint32_t) override { return 5; }
  TqErr ReSendFor(const char*, const void*, uint32_t, const ReplyRequestInfo*,
                  uint32_t) override { return 5; }
  TqErr ReSend(const char*, const void*, uint32_t, uint32_t, const uint64_t*, uint32_t) override {
    return 5;
  }
};

struct UserDouble final : tqtest::NullUser {};

struct AuthDouble final : IAuthService {
  TqErr ReadAuthData() override { return static_cast<TqErr>(iniInt("auth_result", 0)); }
  TqErr Login(const char*, uint32_t, ILoginCallback*) override { return 5; }
  void Logout(ILogoutCallback*) override {}
  TqErr CreateConnCrypto(IConnHandler**, IConnCrypto**, IConnection*, ICryptoConnHandler*,
                         bool) override { return 5; }
  void GetConnHandler(IConnHandler*, ICryptoConnHandler** out) override {
    if (out) *out = nullptr;
  }
  TqErr CheckLocalPassword(const char*, const char*, bool) override { return 5; }
  TqErr CheckServiceProvider(const char*, const char*) override { return 0; }
};

struct ServicesDouble final : IServices {
  void Resolve(IServResolveCallback*, const char*, uint32_t, const char* const*,
               uint32_t) override {}
  void Register(IServOperCallback*, const char*, const char*, uint8_t, IMsgConnection*) override {}
  void Unregister(IServOperCallback*, const char*, const char*, IMsgConnection*) override {}
  void ChangeNodeName(const char*, int32_t) override {}
};

struct PMDouble final : IProgramMonitor {
  TqErr Start() override { return 0; }
  void Stop() override {}
};

struct GRNTDouble final : IGRNT {
  TqErr Start() override { return static_cast<TqErr>(iniInt("grnt_result", 0)); }
  void Stop() override {}
  TqErr Post(TqMessage*, uint32_t, uint64_t*) override { return 5; }
};

struct SplitterDouble final : ISplitterService {
  TqErr Split(IBytesWLenPriority*, IBytesPriorProtPtrList*, IMsgConnection*) override { return 5; }
  TqErr Start() override { return 0; }
  TqErr AllocReassemblyBuffer(SplitterRecord*) override { return 5; }
  void ReleaseReassemblyBuffer(SplitterRecord*) override {}
};

// A call that only says it ran.
struct MarkerCall final : tq::RefCounted<ICallInDeducatedThread> {
  void Run() override { TqLogInfoEx("double", "double call ran"); }
};

// Queues its calls, then shuts the router down: the queued ones must be released unrun.
struct ShutdownCall final : tq::RefCounted<ICallInDeducatedThread> {
  explicit ShutdownCall(int32_t calls) : calls_(calls) {}
  void Run() override {
    for (int32_t i = 0; i < calls_; ++i) {
      auto* call = new MarkerCall;
      g_host->CallInDedicatedThread(call);
      call->Release();
    }
    g_host->Shutdown(static_cast<uint32_t>(iniInt("shutdown_code", 5)));
  }
  int32_t calls_;
};

engine::LiveCounter g_leakCounter("CLeakDouble");

struct LeakedObject {
  engine::LiveMark<g_leakCounter> live;
};

LeakedObject* g_leaked = nullptr;  // reachable, so the leak checker leaves it alone

struct TimeSyncDouble final : ITimeSyncService {
  TqErr Start() override {
    const char* service = std::getenv("ISNTSERVICE");
    TqLogInfoEx("double", "double ISNTSERVICE '%s'", service ? service : "");
    if (int32_t calls = iniInt("shutdown_with_calls", 0)) {
      auto* call = new ShutdownCall(calls);
      g_host->CallInDedicatedThread(call);
      call->Release();
    }
    if (iniInt("leak", 0) && !g_leaked) g_leaked = new LeakedObject;  // never freed
    return 0;
  }
};

struct ReplicaDouble final : IRouterReplica {
  void Stop() override {}
  void ChangeNodeName(const char*, int32_t) override {}
};

// The plug-in entries of one double: Interface is what its GetService hands out.
template <class Double, class Interface>
struct Entries {
  static bool get(IModuleServices* host, void** service) {
    if (!host || !service) return false;
    g_host = host;
    *service = static_cast<Interface*>(new Double);
    created(name);
    return true;
  }
  static void free(void* service) {
    delete static_cast<Double*>(static_cast<Interface*>(service));
  }
  static void add(const char* registryName) {
    name = registryName;
    tq::registerStaticService({&get, &free}, registryName);
  }
  static inline const char* name = "";
};

struct LinksDouble final : module::IRouterLinks {
  iocp::IKeyResolver* KeyResolver() override { return nullptr; }
  TqErr Init(uint32_t, iocp::CIocp*) override { return 0; }
  void Shutdown() override {}
  TqErr Connect(const char*, uint32_t, bool, IMsgConnection** link) override {
    if (link) *link = nullptr;
    return 5;
  }
  TqErr CloseConnections(bool, bool, uint32_t, uint64_t) override { return 0; }
};

module::IRouterLinks* makeLinks(IModuleServices*) { return new LinksDouble; }

struct Registrar {
  Registrar() {
    Entries<RouteDouble, IRouter>::add("RouterRoute");
    Entries<ReplyDouble, IReplyService>::add("RouterReply");
    Entries<UserDouble, IUser>::add("RouterUser");
    Entries<AuthDouble, IAuthService>::add("RouterCrypto");
    Entries<ServicesDouble, IServices>::add("RouterServices");
    Entries<PMDouble, IProgramMonitor>::add("RouterPM");
    Entries<GRNTDouble, IGRNT>::add("RouterGRNT");
    Entries<SplitterDouble, ISplitterService>::add("RouterSplitter");
    Entries<TimeSyncDouble, ITimeSyncService>::add("RouterTimeSync");
    Entries<ReplicaDouble, IRouterReplica>::add("RouterReplica");
    module::registerRouterLinks(&makeLinks);
  }
} g_registrar;

}  // namespace
