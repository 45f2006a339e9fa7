/*
 * Keeps the router's table of service names and addresses: registrations made by local programs,
 * static entries read from the process INI, and entries learned from direct and down router links.
 * It resolves a name from these tables and, failing that, asks the up link. Public requests and
 * received LLMsgs are wrapped in ref-counted task objects and handed to the host's
 * CallInDedicatedThread, so the Run* methods do the table work there. Login and close
 * notifications announce or withdraw entries on the up link and on direct connections. Start must
 * succeed before use, and Free ends the module's life.
 */
#include "router/modules/services/serv_man.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "common/module_identity.h"
#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "router/common/live_counter.h"

namespace NS_RouterServices {

namespace {

// kLiveServMan is adjusted by hand in the constructor and destructor; the other counters are tied
// to their task classes through the LiveMark member that Counted adds.
tq::LiveCounter kLiveServMan("NS_RouterServices::CServMan");
tq::LiveCounter kLiveResolveData("NS_RouterServices::CServMan::CResolveData");
tq::LiveCounter kLiveRegisterData("NS_RouterServices::CServMan::CRegisterData");
tq::LiveCounter kLiveProcessData("NS_RouterServices::CServMan::CProcessData");
tq::LiveCounter kLiveResolveRequestCb("NS_RouterServices::CServMan::CResolveRequestCb");

constexpr const char* kCat = "MqServices";
// Room for a node, application or address text, passed to router calls together with its size.
constexpr size_t kAddressRoom = 1025;
// Link kinds compared with the kind given to OnClose and returned by GetLinkKind, and passed to
// GetLinkAddress and Broadcast to pick a link class.
constexpr uint32_t kKindUp = 1, kKindDown = 2, kKindDirect = 4, kKindLocal = 8;
// Address prefix that ExpandSelf replaces with the own node name; sizeof counts the terminating
// NUL, so kSelfLength is 8.
constexpr const char kSelf[] = "$(SELF).";
constexpr size_t kSelfLength = sizeof kSelf - 1;

// Owns one ComposeBuffer from init to free; copying is deleted because two copies would free the
// same buffer. length() narrows the buffer length to the uint32_t that send calls take.
class Composed {
 public:
  Composed() { TqMsgInitCompose(&buffer_); }
  ~Composed() { TqMsgFreeCompose(&buffer_); }
  Composed(const Composed&) = delete;
  Composed& operator=(const Composed&) = delete;
  ComposeBuffer* get() { return &buffer_; }
  const void* data() const { return buffer_.data; }
  uint32_t length() const { return static_cast<uint32_t>(buffer_.length); }

 private:
  ComposeBuffer buffer_;
};

// Adds to RefCounted<Base> a LiveMark member, so each object of the class is tied to Counter for
// its whole life.
template <class Base, tq::LiveCounter& Counter>
class Counted : public tq::RefCounted<Base> {
 private:
  tq::LiveMark<Counter> live_;
};

// A counted interface pointer held for a task's life.
template <class T>
class Held {
 public:
  // A null pointer is allowed and is then never touched; the deleted copy operations keep each
  // AddRef matched by exactly one Release.
  explicit Held(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ~Held() {
    if (p_) p_->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* get() const { return p_; }

 private:
  T* p_;
};

}  // namespace

// ----------------------------------------------------------------------------- tasks

class CServMan::CResolveData final : public Counted<ICallInDeducatedThread, kLiveResolveData> {
 public:
  // The service name is copied into a string, with null read as empty, so the caller's text need
  // not outlive Resolve; the Held members keep the module and the callback alive until the task is
  // destroyed.
  CResolveData(CServMan* module, IServResolveCallback* callback, const char* service,
               uint32_t timeoutMs, std::vector<ExcludeAddress> exclusions)
      : module_(module), callback_(callback), service_(service ? service : ""),
        timeoutMs_(timeoutMs), exclusions_(std::move(exclusions)) {}
  // Moves the exclusions out, so Run can usefully run only once.
  void Run() override {
    module_.get()->RunResolve(callback_.get(), service_, timeoutMs_, std::move(exclusions_));
  }

 private:
  Held<CServMan> module_;
  Held<IServResolveCallback> callback_;
  std::string service_;
  uint32_t timeoutMs_;
  std::vector<ExcludeAddress> exclusions_;
};

class CServMan::CRegisterData final : public Counted<ICallInDeducatedThread, kLiveRegisterData> {
 public:
  // Null service or address texts become empty strings; an empty address later makes RunRegister
  // use the link's own local address.
  CRegisterData(CServMan* module, IServOperCallback* callback, const char* service,
                const char* address, uint32_t global, IMsgConnection* link, bool unregister)
      : module_(module), callback_(callback), service_(service ? service : ""),
        address_(address ? address : ""), global_(global), link_(link),
        unregister_(unregister) {}
  void Run() override {
    module_.get()->RunRegister(callback_.get(), service_, address_, global_, link_.get(),
                               unregister_);
  }

 private:
  Held<CServMan> module_;
  Held<IServOperCallback> callback_;
  std::string service_;
  std::string address_;
  uint32_t global_;
  LinkRef link_;
  bool unregister_;
};

class CServMan::CProcessData final : public Counted<ICallInDeducatedThread, kLiveProcessData> {
 public:
  // Copies the header and header->size bytes of the body, so the message can be processed after
  // ProcessLLMsg has returned; a null body gives an empty string.
  CProcessData(CServMan* module, const LLMsgHeader* header, const void* body,
               IMsgConnection* link, uint64_t sendId)
      : module_(module), header_(*header),
        body_(body ? std::string(static_cast<const char*>(body), header->size) : std::string()),
        link_(link), sendId_(sendId) {}
  void Run() override { module_.get()->RunProcess(header_, body_, link_.get(), sendId_); }

 private:
  Held<CServMan> module_;
  LLMsgHeader header_;
  std::string body_;
  LinkRef link_;
  uint64_t sendId_;  // the SendId of a request that reply tracking handed on
};

// Reply callback for a resolve request sent up by AskUp; every path through Reply and ReplyFailed
// reports to the resolve callback exactly once, either OnResolved or OnFailed.
class CServMan::CResolveRequestCb final : public Counted<IReplyCallback, kLiveResolveRequestCb> {
 public:
  CResolveRequestCb(IServResolveCallback* callback, std::string service)
      : callback_(callback), service_(std::move(service)) {}

  TqErr Reply(const LLMsgHeader* header, const void* block, IMsgConnection*) override {
    // A reply without a header, body or size cannot be parsed and is reported as an internal
    // error.
    if (!header || header->size == 0 || !block) {
      TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect resolve result reply block received from up;service '%s'",
                  service_.c_str());
      callback_.get()->OnFailed(service_.c_str(), TQERR_COMMON_INTERNAL_ERROR);
      return 0;
    }
    ParseState parse;
    TqMsgInitParse(&parse, block, header->size);
    uint32_t result = 0;
    const char* address = nullptr;
    TqErr e = TqMsgParseGetPointer(&parse, "u4", &result);
    // The block starts with a u4 result; an address string follows only when the result is 0, and
    // a nonzero result is itself the error code passed to OnFailed.
    if (!e && result == 0) {
      e = TqMsgParseGetPointer(&parse, "c", &address);
      if (!e && !address) e = TQERR_MSG_BAD_PARSE_BLOCK;
    }
    if (e) {
      TqLogFatalWithCodeEx(e, kCat, "Couldn't parse resolve reply block;service '%s'",
                           service_.c_str());
      callback_.get()->OnFailed(service_.c_str(), e);
    } else if (result) {
      TQLOG_GATED(TqLogErrorWithCodeEx, result, kCat, "Resolve failed;service '%s'",
                  service_.c_str());
      callback_.get()->OnFailed(service_.c_str(), result);
    } else {
      callback_.get()->OnResolved(service_.c_str(), address);
    }
    return 0;
  }
  TqErr ReplyFailed(TqErr code, const uint64_t*) override {
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kCat, "Service resolve reply failed;service '%s'",
                service_.c_str());
    callback_.get()->OnFailed(service_.c_str(), code);
    return 0;
  }

 private:
  Held<IServResolveCallback> callback_;
  std::string service_;
};

// ----------------------------------------------------------------------------- module

CServMan::CServMan(IModuleServices* host)
    : host_(host), local_(host), static_(host), direct_(host), down_(host) {
  kLiveServMan.count.fetch_add(1, std::memory_order_relaxed);
}

// Unregisters the statistics module of each local registration still present, without logging
// failures.
CServMan::~CServMan() {
  for (auto& [service, record] : local_.records())
    for (ServiceAddress& a : record.addresses) ReleaseStatistics(a, false);
  kLiveServMan.count.fetch_sub(1, std::memory_order_relaxed);
}

// The static table is loaded first, and a failure there returns before the type processor or the
// link handler is registered. Message types 0x6000 through 0x6FFF are routed to ProcessLLMsg.
TqErr CServMan::Start() {
  TqErr e = LoadStatic();
  if (e) return e;
  e = host_->AddTypeProc(0x6000, 0x6FFF, static_cast<ILLMsgTypeProc*>(this));
  if (e) {
    TqLogFatalWithCodeEx(e, kCat, "Couldn't register LLMsg type processor");
    return e;
  }
  host_->AddLinkNotifHandler(this);
  return 0;
}

// The link handler is removed before the module's reference is dropped, since Release may destroy
// the object.
void CServMan::Free() {
  host_->RemoveLinkNotifHandler(this);
  Release();
}

// Rebuilds the static table from the "TqMqSvcInfo" section of the process INI, each key a service
// name and each value its address. The callback returns 0 even for skipped or failed entries, so
// one bad line never stops the enumeration; only the enumeration's own result is returned.
TqErr CServMan::LoadStatic() {
  static_.Clear();
  auto line = [](const char*, const char* key, char* value, void* context) -> TqErr {
    auto* self = static_cast<CServMan*>(context);
    const char* service = key ? key : "";
    const char* address = value ? value : "";
    if (!*address) {
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Incorrect static service entry are ignored;service '%s';address '%s'", service,
                  address);
      return 0;
    }
    IRouter* router = self->host_->GetRouter();
    // A missing router or a failed CheckAddress skips the entry.
    if (!router || router->CheckAddress(address, 1) != 0) {
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Static service entry with incorrect address are ignored;service '%s';"
                  "address '%s'",
                  service, address);
      return 0;
    }
    // Static entries are stored with no link and 1 as the global value.
    TqErr e = self->static_.Add(service, address, nullptr, 1);
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Coldn't register static service entry;service '%s';address '%s'", service,
                  address);
    return 0;
  };
  return TqIniCustEnumKeys(TQINI_PROCESS, "TqMqSvcInfo", line, this);
}

// ----------------------------------------------------------------------------- requests

void CServMan::Resolve(IServResolveCallback* callback, const char* service, uint32_t timeoutMs,
                       const char* const* exclusions, uint32_t exclusionCount) {
  // With no callback nobody could learn the result, so the request is dropped.
  if (!callback) return;
  std::vector<ExcludeAddress> list;
  // Null or empty exclusion texts are skipped; nodeOnly is set later, in RunResolve.
  for (uint32_t i = 0; exclusions && i < exclusionCount; ++i)
    if (exclusions[i] && *exclusions[i]) list.push_back({exclusions[i], 0});
  // Release drops the reference that new gave; after it the task lives on only through references
  // the host took in CallInDedicatedThread.
  auto* task = new CResolveData(this, callback, service, timeoutMs, std::move(list));
  host_->CallInDedicatedThread(task);
  task->Release();
}

void CServMan::Register(IServOperCallback* callback, const char* service, const char* address,
                        uint8_t global, IMsgConnection* link) {
  if (!callback) return;
  auto* task = new CRegisterData(this, callback, service, address, global, link, false);
  host_->CallInDedicatedThread(task);
  task->Release();
}

void CServMan::Unregister(IServOperCallback* callback, const char* service, const char* address,
                          IMsgConnection* link) {
  if (!callback) return;
  // An unregister carries 0 as global; RunRegister takes the value to announce from the removed
  // entry.
  auto* task = new CRegisterData(this, callback, service, address, 0, link, true);
  host_->CallInDedicatedThread(task);
  task->Release();
}

// For example "$(SELF).app" on node "N1" becomes "N1.app". The prefix match ignores case, and the
// address comes back unchanged when the prefix is missing, the router is missing, GetNodeName
// fails or the node name is empty.
std::string CServMan::ExpandSelf(const std::string& address) {
  if (address.size() < kSelfLength || strncasecmp(address.c_str(), kSelf, kSelfLength) != 0)
    return address;
  IRouter* router = host_->GetRouter();
  char node[kAddressRoom];
  uint32_t size = sizeof node;
  if (!router || router->GetNodeName(node, &size) != 0 || !node[0]) return address;
  return std::string(node) + "." + address.substr(kSelfLength);
}

// The candidate is expanded first so static "$(SELF)." addresses compare as real ones. An
// exclusion matches when the node is the same and either the exclusion is node only or the
// application is the same too; exclusions that cannot be compared are skipped, and no router means
// nothing is excluded.
bool CServMan::IsExcluded(const std::string& candidate,
                          const std::vector<ExcludeAddress>& exclusions) {
  IRouter* router = host_->GetRouter();
  if (!router) return false;
  const std::string expanded = ExpandSelf(candidate);
  for (const ExcludeAddress& x : exclusions) {
    bool sameNode = false, sameApp = false;
    if (router->CompareAddresses(expanded.c_str(), x.address.c_str(), true, &sameNode,
                                 &sameApp) != 0)
      continue;
    if (sameNode && (x.nodeOnly || sameApp)) return true;
  }
  return false;
}

std::string CServMan::Lookup(const std::string& service,
                             const std::vector<ExcludeAddress>& exclusions) {
  // The filter stays empty when there are no exclusions, so IsExcluded is never called then.
  Excluded excluded;
  if (!exclusions.empty())
    excluded = [&](const std::string& a) { return IsExcluded(a, exclusions); };
  // Tables are tried in order local, static, direct, and down only when role_ is 2; static
  // addresses are expanded, and an empty result means nothing was found.
  if (const ServiceAddress* a = local_.Pick(service, excluded)) return a->address;
  if (const ServiceAddress* a = static_.Pick(service, excluded)) return ExpandSelf(a->address);
  if (const ServiceAddress* a = direct_.Pick(service, excluded)) return a->address;
  if (role_ == 2)
    if (const ServiceAddress* a = down_.Pick(service, excluded)) return a->address;
  return std::string();
}

void CServMan::RunResolve(IServResolveCallback* callback, const std::string& service,
                          uint32_t timeoutMs, std::vector<ExcludeAddress> exclusions) {
  // Exclusions become "node.app" or "node" (a leading '.' is the own node).
  IRouter* router = host_->GetRouter();
  // A single exclusion that does not split makes the whole resolve fail with
  // TQERR_SERV_INCORRECT_EXCLUDE_ADDR.
  for (ExcludeAddress& x : exclusions) {
    char node[kAddressRoom], app[kAddressRoom];
    uint32_t nodeSize = sizeof node, appSize = sizeof app;
    TqErr e = router ? router->SplitAddress(x.address.c_str(), node, &nodeSize, app, &appSize)
                     : TQERR_COMMON_OBJECT_NOT_INITED;
    if (e) {
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Incorrect exclude address specified for resolve service;service '%s';addr '%s'",
                  service.c_str(), x.address.c_str());
      callback->OnFailed(service.c_str(), TQERR_SERV_INCORRECT_EXCLUDE_ADDR);
      return;
    }
    // For example "N1.A" becomes "N1.A" with nodeOnly 0, and "N1" becomes "N1" with nodeOnly 1,
    // the form IsExcluded expects.
    x.nodeOnly = app[0] ? 0 : 1;
    x.address = app[0] ? std::string(node) + "." + app : std::string(node);
  }
  std::string found = Lookup(service, exclusions);
  if (!found.empty()) {
    callback->OnResolved(service.c_str(), found.c_str());
    return;
  }
  // When role_ is 2 the up link is never asked, and a local miss is final.
  if (role_ == 2) {
    callback->OnFailed(service.c_str(), TQERR_SERV_NO_SERVICE);
    return;
  }
  AskUp(callback, service, timeoutMs, exclusions);
}

void CServMan::AskUp(IServResolveCallback* callback, const std::string& service,
                     uint32_t timeoutMs, const std::vector<ExcludeAddress>& exclusions) {
  const char* name = service.c_str();
  // upAddress_ is set by OnLoginSucceededDone and cleared when the up link closes, so an empty one
  // means there is no up link to ask.
  if (upAddress_.empty()) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Couldn't make service resolve request to the up link - connection not "
                "established;service '%s'",
                name);
    callback->OnFailed(name, TQERR_SERV_NO_SERVICE);
    return;
  }
  IReplyService* reply = host_->GetReplyService();
  uint64_t id = 0;
  TqErr e = reply ? reply->NewSendId(&id) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (e) {
    TqLogFatalWithCodeEx(e, kCat,
                         "Couldn't get send_id for make service resolve request to the up link;"
                         "service '%s'",
                         name);
    callback->OnFailed(name, e);
    return;
  }
  Composed body;
  // Body layout: own node name, send id, service name and exclusion count, then an address and a
  // nodeOnly byte per exclusion, the same layout ResolveForBelow parses.
  e = TqMsgCompose(body.get(), "cu8cu4", nodeName_.c_str(), id, name,
                   static_cast<uint32_t>(exclusions.size()));
  for (size_t i = 0; !e && i < exclusions.size(); ++i)
    e = TqMsgCompose(body.get(), "cu1", exclusions[i].address.c_str(),
                     static_cast<uint32_t>(exclusions[i].nodeOnly));
  if (e) {
    TqLogFatalWithCodeEx(e, kCat,
                         "Couldn't prepare block for make service resolve request to the up link;"
                         "service '%s'",
                         name);
    callback->OnFailed(name, e);
    return;
  }
  // The callback is created only after the body is ready, so earlier failures leave nothing to
  // release.
  auto* cb = new (std::nothrow) CResolveRequestCb(callback, service);
  if (!cb) {
    TqLogFatalEx(kCat, "Couldn't create service resolve request callback;service '%s'", name);
    callback->OnFailed(name, TQERR_COMMON_NO_MEMORY);
    return;
  }
  // The timeout is widened before scaling by 10000 per millisecond: 5000 ms gives 50,000,000,
  // while 500,000 ms gives 5,000,000,000, which would overflow 32 bits.
  e = reply->Send(upAddress_.c_str(), body.data(), body.length(),
                  static_cast<int64_t>(timeoutMs) * 10000, kResolveUp, cb, &id, kFlags);
  // The creator's reference is dropped right after Send, whether or not Send succeeded.
  cb->Release();
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't send block to the up link for make service resolve request;service '%s'",
                name);
    callback->OnFailed(name, e);
  }
}

// statModule is cleared and statOwner reset on every path, so a second call does nothing; an
// unregister failure is logged only when logFailure is set.
void CServMan::ReleaseStatistics(ServiceAddress& entry, bool logFailure) {
  if (entry.statModule) {
    IStat* stat = host_->GetStat();
    TqErr e = stat ? stat->UnregisterModule(entry.statModule) : 0;
    if (e && logFailure) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't unregister module");
    entry.statModule = nullptr;
  }
  entry.statOwner.reset();
}

void CServMan::RunRegister(IServOperCallback* callback, const std::string& service,
                           std::string address, uint32_t global, IMsgConnection* link,
                           bool unregister) {
  const char* name = service.c_str();
  // An empty address means the registering program's own local address on its link; failure to get
  // it ends the request.
  if (address.empty()) {
    char own[kAddressRoom];
    IRouter* router = host_->GetRouter();
    TqErr e = router ? router->GetLinkAddress(link, own, sizeof own, kKindLocal)
                     : TQERR_COMMON_OBJECT_NOT_INITED;
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't get address of service connection;service '%s';conn 0x%p;register %d",
                  name, static_cast<void*>(link), unregister ? 0 : 1);
      callback->OnFailed(e);
      return;
    }
    address = own;
  }
  const char* addr = address.c_str();

  // Some names are reserved to trusted programs (the authentication server's): such a
  // program registers and withdraws only its own address.
  if (TqErr e = CheckProvider(service, address, link)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Service registration by a program that may not provide this service refused;"
                "service '%s';addr '%s';conn 0x%p;register %d",
                name, addr, static_cast<void*>(link), unregister ? 0 : 1);
    callback->OnFailed(e);
    return;
  }

  // Unregister requests pass the same provider check, so a reserved name can be withdrawn only by
  // its own program.
  if (!unregister) {
    ServiceAddress* entry = nullptr;
    // Add hands back the stored entry, so the statistics below attach to that entry.
    TqErr e = local_.Add(service, address, link, global, &entry);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't register local service;service '%s';addr '%s';global %d", name, addr,
                  global);
      callback->OnFailed(e);
      return;
    }
    TQLOG_GATED(TqLogInfoEx, kCat,
                "Local service successfully registered;service '%s';addr '%s';global %d", name,
                addr, global);
    // Each registration shows as a statistics module "ServiceName" whose one statistic,
    // named after the service, is the address.
    entry->statOwner = std::make_unique<std::string>(address);
    // statOwner holds the address text whose pointer and size, NUL included, are given to the
    // statistic; it is released only in ReleaseStatistics, after the module is unregistered. A
    // failed RegisterModule leaves statModule null.
    if (IStat* stat = host_->GetStat()) {
      if (stat->RegisterModule(entry->statOwner.get(), "ServiceName", &entry->statModule) == 0)
        stat->AnnounceStatisticForUserData(entry->statModule, name, 11,
                                           entry->statOwner->c_str(),
                                           entry->statOwner->size() + 1, false, nullptr);
      else
        entry->statModule = nullptr;
    }
    // Success is reported before announcing; only a nonzero global value is announced.
    callback->OnSucceeded();
    if (global) AnnounceLocal(service, address, global, false);
    return;
  }

  // Statistics are released while the entry can still be found, since Remove takes it away.
  if (ServiceAddress* entry = local_.Find(service, address)) ReleaseStatistics(*entry, false);
  uint32_t removedGlobal = 0;
  // Remove reports the removed entry's global value, which decides the withdrawal announcement
  // below.
  if (!local_.Remove(service, address, &removedGlobal)) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Couldn't find local service for unregister;service '%s';addr '%s';global %d",
                name, addr, 0);
    callback->OnFailed(TQERR_SERV_NO_SERVICE);
    return;
  }
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Local service successfully unregistered;service '%s';addr '%s';global %d", name,
              addr, removedGlobal);
  if (removedGlobal) AnnounceLocal(service, address, removedGlobal, true);
  callback->OnSucceeded();
}

// The provider's application is the part of its link's local address after the first '.', or the
// whole address without a dot, and stays empty without a link or when the lookup fails. A name for
// which the check without an application fails counts as reserved, and then the address must match
// the link's own address in node and application: with link "N1.auth", address "N1.auth" passes
// and "N1.other" is refused.
TqErr CServMan::CheckProvider(const std::string& service, const std::string& address,
                              IMsgConnection* link) {
  IAuthService* auth = host_->GetAuthService();
  IRouter* router = host_->GetRouter();
  if (!auth || !router) return TQERR_COMMON_OBJECT_NOT_INITED;
  char own[kAddressRoom] = "";
  std::string app;
  if (link && router->GetLinkAddress(link, own, sizeof own, kKindLocal) == 0) {
    const char* dot = std::strchr(own, '.');
    app = dot ? dot + 1 : own;
  }
  TqErr e = auth->CheckServiceProvider(service.c_str(), app.c_str());
  if (e) return e;
  const bool reserved = auth->CheckServiceProvider(service.c_str(), nullptr) != 0;
  if (!reserved) return 0;
  bool sameNode = false, sameApp = false;
  if (router->CompareAddresses(address.c_str(), own, true, &sameNode, &sameApp) != 0 ||
      !sameNode || !sameApp)
    return TQERR_MQCRYPT_LOGIN_NOT_PERMITTED;
  return 0;
}

// Each local address keeps its application part under the new node name, so "OLD.app" becomes
// "NEW.app", and with an empty name ".app". Addresses that do not split are logged and left
// unchanged.
void CServMan::ChangeNodeName(const char* nodeName, int32_t role) {
  role_ = role;
  nodeName_ = nodeName ? nodeName : "";
  IRouter* router = host_->GetRouter();
  for (auto& [service, record] : local_.records()) {
    for (ServiceAddress& a : record.addresses) {
      char node[kAddressRoom], app[kAddressRoom];
      uint32_t nodeSize = sizeof node, appSize = sizeof app;
      if (!router || router->SplitAddress(a.address.c_str(), node, &nodeSize, app, &appSize)) {
        TqLogFatalEx(kCat,
                     "Couldn't rename node name in the local service address;service '%s';"
                     "addr '%s'",
                     service.c_str(), a.address.c_str());
        continue;
      }
      a.address = nodeName_ + "." + app;
    }
  }
  // An empty node name drops everything learned from direct and down links; local and static
  // entries stay.
  if (nodeName_.empty()) {
    direct_.Clear();
    down_.Clear();
  }
}

// ----------------------------------------------------------------------------- announcements

TqErr CServMan::SendBlock(IMsgConnection* link, uint32_t type, const ServiceEntries& entries,
                          bool* composeFailed) {
  *composeFailed = false;
  // composeFailed lets callers tell a compose error from a send error in their logs.
  Composed body;
  TqErr e = ComposeServicesBlock(body.get(), entries);
  if (e) {
    *composeFailed = true;
    return e;
  }
  // An empty block or a null link sends nothing and counts as success.
  if (body.length() == 0 || !link) return 0;
  return link->SendLLMsg(type, body.data(), body.length(), nullptr, kFlags);
}

TqErr CServMan::BroadcastBlock(uint32_t type, const ServiceEntries& entries, bool* composeFailed) {
  *composeFailed = false;
  Composed body;
  TqErr e = ComposeServicesBlock(body.get(), entries);
  if (e) {
    *composeFailed = true;
    return e;
  }
  // A composed block is broadcast on every link of the direct kind; an empty one is not sent.
  if (body.length() == 0) return 0;
  IRouter* router = host_->GetRouter();
  return router ? router->Broadcast(type, body.data(), body.length(), kFlags, kKindDirect)
                : TQERR_COMMON_OBJECT_NOT_INITED;
}

// Entries whose global value is 1 also go to the up link when one is known; every call broadcasts
// to direct connections. Empty names or addresses are refused before anything is sent.
void CServMan::AnnounceLocal(const std::string& service, const std::string& address,
                             uint32_t global, bool del) {
  const char* name = service.c_str();
  const char* addr = address.c_str();
  if (service.empty() || address.empty()) {
    TqLogFatalWithCodeEx(TQERR_COMMON_WRONG_ARGUMENTS, kCat,
                         del ? "Couldn't compose unregister local service info for notify "
                               "peer(s);service '%s';address '%s'"
                             : "Couldn't compose register local service info for notify "
                               "peer(s);service '%s';address '%s'",
                         name, addr);
    return;
  }
  ServiceEntries one{{service, address}};
  bool composeFailed = false;
  if (global == 1 && !upAddress_.empty()) {
    TqErr e = SendBlock(upLink_.get(), del ? kDelFromDown : kFromDown, one, &composeFailed);
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  del ? "Couldn't send unregister local service info to the up;service '%s';"
                        "addr '%s';global %d"
                      : "Couldn't send register local service info to the up;service '%s';"
                        "addr '%s';global %d",
                  name, addr, global);
  }
  TqErr e = BroadcastBlock(del ? kDelFromDirect : kFromDirect, one, &composeFailed);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                del ? "Couldn't send unregister local service info to the direct connection(s);"
                      "service '%s';addr '%s';global %d"
                    : "Couldn't send register local service info to the direct connection(s);"
                      "service '%s';addr '%s';global %d",
                name, addr, global);
}

// Local links get no announcement. An outgoing default link is taken as the up link: it is
// remembered and receives all down entries plus own registrations whose global value is 1. Any
// other router link whose opposite is not default receives own registrations with a nonzero global
// value.
void CServMan::OnLoginSucceededDone(IMsgConnection* link, bool local, bool oppositeDefault,
                                    const char* oppositeAddress) {
  if (!link || local) return;
  bool composeFailed = false;
  if (link->IsOutgoing() && link->IsDefault()) {
    // The up link: everything below us and our own global registrations.
    upLink_ = LinkRef(link);
    upAddress_ = oppositeAddress ? oppositeAddress : "";
    ServiceEntries entries = down_.Entries(nullptr);
    ServiceEntries own = local_.Entries([](const ServiceAddress& a) { return a.global == 1; });
    entries.insert(entries.end(), own.begin(), own.end());
    TqErr e = SendBlock(link, kFromDown, entries, &composeFailed);
    if (composeFailed)
      TqLogFatalWithCodeEx(e, kCat, "Couldn't compose services info for send to the up link");
    else if (e)
      TqLogFatalWithCodeEx(e, kCat, "Couldn't send services info to the up link");
    return;
  }
  if (oppositeDefault) return;  // a router below announces itself
  ServiceEntries entries = local_.Entries([](const ServiceAddress& a) { return a.global != 0; });
  TqErr e = SendBlock(link, kFromDirect, entries, &composeFailed);
  if (composeFailed)
    TqLogFatalWithCodeEx(e, kCat, "Couldn't compose services info for send to the direct link");
  else if (e)
    TqLogFatalWithCodeEx(e, kCat, "Couldn't send services info to the direct link");
}

// Statistics are released with logging, then entries of this link are withdrawn on the up link
// (global value 1) and on direct connections (any nonzero global); RemoveLink comes last because
// the filters need the entries still present.
void CServMan::LocalLinkClosed(IMsgConnection* link) {
  const uint64_t luid = link->GetLUID();
  for (auto& [service, record] : local_.records())
    for (ServiceAddress& a : record.addresses)
      if (a.link.get() == link) ReleaseStatistics(a, true);
  bool composeFailed = false;
  if (!upAddress_.empty()) {
    ServiceEntries up = local_.Entries(
        [link](const ServiceAddress& a) { return a.link.get() == link && a.global == 1; });
    TqErr e = SendBlock(upLink_.get(), kDelFromDown, up, &composeFailed);
    if (composeFailed)
      TqLogFatalWithCodeEx(e, kCat, "Couldn't compose services info by closed local connection;LUID 0x%I64X",
                           luid);
    else if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't send service info by closed local connection to the up;LUID 0x%I64X",
                  luid);
  }
  ServiceEntries direct = local_.Entries(
      [link](const ServiceAddress& a) { return a.link.get() == link && a.global != 0; });
  TqErr e = BroadcastBlock(kDelFromDirect, direct, &composeFailed);
  if (composeFailed)
    TqLogFatalWithCodeEx(e, kCat, "Couldn't compose services info by closed local connection;LUID 0x%I64X",
                         luid);
  else if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't send service info by closed local connection to the direct "
                "connection(s);LUID 0x%I64X",
                luid);
  local_.RemoveLink(link);
}

// Entries learned from the closed down link are withdrawn on the up link before they are dropped;
// direct connections hear nothing of them.
void CServMan::DownLinkClosed(IMsgConnection* link) {
  const uint64_t luid = link->GetLUID();
  if (!upAddress_.empty()) {
    ServiceEntries learned =
        down_.Entries([link](const ServiceAddress& a) { return a.link.get() == link; });
    bool composeFailed = false;
    TqErr e = SendBlock(upLink_.get(), kDelFromDown, learned, &composeFailed);
    if (composeFailed)
      TqLogFatalWithCodeEx(e, kCat, "Couldn't compose services info by closed down connection;LUID 0x%I64X",
                           luid);
    else if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't send service info by closed down connection to the up;LUID 0x%I64X",
                  luid);
  }
  down_.RemoveLink(link);
}

// Each link kind maps to the table its entries came from; closing the up link clears upAddress_
// and upLink_, so AskUp, PassUp and the announcements skip the up link afterwards. Unknown kinds
// are ignored.
void CServMan::OnClose(IMsgConnection* link, uint32_t, uint32_t kind, const char*) {
  if (!link) return;
  switch (kind) {
    case kKindUp:
      upAddress_.clear();
      upLink_ = LinkRef();
      break;
    case kKindDown:
      DownLinkClosed(link);
      break;
    case kKindDirect:
      direct_.RemoveLink(link);
      break;
    case kKindLocal:
      LocalLinkClosed(link);
      break;
    default:
      break;
  }
}

// ----------------------------------------------------------------------------- received messages

TqErr CServMan::ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) {
  if (!header) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint64_t sendId = 0;
  if (header->type == kResolveUp) {
    // A resolve request is answered through reply tracking under its SendId, on the link it
    // came on: one that reached us in any other way could close another router's request.
    const ReplyRequestInfo* info = ReplyRequestScope::IsCurrent(header);
    if (!info) {
      TQLOG_GATED(TqLogWarningEx, kCat,
                  "Service resolve request not handed on by reply tracking dropped;conn 0x%p",
                  static_cast<void*>(link));
      return 0;
    }
    // This sendId is later compared with the id inside the request body by ResolveForBelow.
    sendId = info->sendId;
  }
  // Processing runs in the dedicated thread; a queued message returns 0, and only a failed
  // allocation is reported to the caller.
  auto* task = new (std::nothrow) CProcessData(this, header, body, link, sendId);
  if (!task) return TQERR_COMMON_NO_MEMORY;
  host_->CallInDedicatedThread(task);
  task->Release();
  return 0;
}

// Every pair in the block is stored with this link and 1 as the global value; a pair that cannot
// be added is logged and the rest still go in, while a broken block is logged with the failure
// text.
void CServMan::ReadBlockInto(CSvcsInfo& table, const std::string& body, IMsgConnection* link,
                             const char* failure) {
  TqErr e = ReadServicesBlock(body.data(), static_cast<uint32_t>(body.size()),
                              [&](const char* service, const char* address) {
                                TqErr added = table.Add(service, address, link, 1);
                                if (added)
                                  TQLOG_GATED(TqLogErrorWithCodeEx, added, kCat,
                                              "Couldn't add service address info;service '%s';"
                                              "address '%s'",
                                              service, address);
                              });
  if (e) TqLogFatalWithCodeEx(e, kCat, "%s", failure);
}

void CServMan::RemoveBlockFrom(CSvcsInfo& table, const std::string& body, IMsgConnection* link,
                               const char* failure) {
  // A router withdraws only what it announced itself: entries learned through other links
  // stay.
  TqErr e = ReadServicesBlock(body.data(), static_cast<uint32_t>(body.size()),
                              [&](const char* service, const char* address) {
                                // Removal is matched against this link as well as the name and
                                // address.
                                if (!table.Remove(service, address, nullptr, link))
                                  TQLOG_GATED(TqLogErrorEx, kCat,
                                              "Couldn't find service address info for remove;"
                                              "service '%s';address '%s'",
                                              service, address);
                              });
  if (e) TqLogFatalWithCodeEx(e, kCat, "%s", failure);
}

// The block is forwarded unchanged, so routers above learn or drop the same entries.
void CServMan::PassUp(uint32_t type, const std::string& body) {
  if (upAddress_.empty() || !upLink_.get()) return;
  TqErr e = upLink_.get()->SendLLMsg(type, body.data(), static_cast<uint32_t>(body.size()),
                                     nullptr, kFlags);
  if (e) TqLogFatalWithCodeEx(e, kCat, "Couldn't send service(s) info from down to the up link");
}

void CServMan::RunProcess(const LLMsgHeader& header, const std::string& body,
                          IMsgConnection* link, uint64_t sendId) {
  // Only resolve requests may come from a link other than a router link; they were already checked
  // in ProcessLLMsg.
  if (header.type != kResolveUp && !FromRouterLink(link)) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Services LLMsg from a link that is not a router link dropped;type:0x%X;"
                "conn 0x%p",
                header.type, static_cast<void*>(link));
    return;
  }
  switch (header.type) {
    case kResolveUp:
      if (!body.empty()) ResolveForBelow(body, sendId);
      break;
    // Down announcements are stored and passed up, while direct ones are stored only; empty bodies
    // are ignored for every type.
    case kFromDown:
      if (body.empty()) break;
      ReadBlockInto(down_, body, link, "Couldn't add service(s) info from down");
      PassUp(kFromDown, body);
      break;
    case kFromDirect:
      if (!body.empty()) ReadBlockInto(direct_, body, link, "Couldn't add service(s) info from direct");
      break;
    case kDelFromDown:
      if (body.empty()) break;
      RemoveBlockFrom(down_, body, link, "Couldn't delete service(s) info from down");
      PassUp(kDelFromDown, body);
      break;
    case kDelFromDirect:
      if (!body.empty())
        RemoveBlockFrom(direct_, body, link, "Couldn't delete service(s) info from direct");
      break;
    default:
      TQLOG_GATED(TqLogErrorEx, kCat, "Unexpected LLMsg received;type:0x%X", header.type);
      break;
  }
}

// kind starts at 128, which matches none of the router kinds; a missing link or router or a failed
// GetLinkKind gives false.
bool CServMan::FromRouterLink(IMsgConnection* link) {
  IRouter* router = host_->GetRouter();
  uint32_t kind = 128;
  if (!link || !router || router->GetLinkKind(link, &kind) != 0) return false;
  return kind == kKindUp || kind == kKindDown || kind == kKindDirect;
}

// Parses the layout AskUp composes; a block whose id differs from the SendId given by reply
// tracking is dropped without a reply.
void CServMan::ResolveForBelow(const std::string& body, uint64_t sendId) {
  ParseState parse;
  TqMsgInitParse(&parse, body.data(), body.size());
  const char* requester = nullptr;
  const char* service = nullptr;
  uint64_t id = 0;
  uint32_t count = 0;
  std::vector<ExcludeAddress> exclusions;
  TqErr e = TqMsgParseGetPointer(&parse, "cu8cu4", &requester, &id, &service, &count);
  if (!e && !service) e = TQERR_MSG_BAD_PARSE_BLOCK;
  for (uint32_t i = 0; !e && i < count; ++i) {
    const char* address = nullptr;
    uint8_t nodeOnly = 0;
    e = TqMsgParseGetPointer(&parse, "cu1", &address, &nodeOnly);
    if (!e && !address) e = TQERR_MSG_BAD_PARSE_BLOCK;
    if (!e) exclusions.push_back({address, nodeOnly});
  }
  if (e) {
    TqLogFatalWithCodeEx(e, kCat, "Couldn't parse service resolve block from the down link");
    return;
  }
  if (id != sendId) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Service resolve request for another request id dropped;id 0x%I64X;"
                "send_id 0x%I64X",
                static_cast<unsigned long long>(id), static_cast<unsigned long long>(sendId));
    return;
  }
  const std::string name = service;
  IReplyService* reply = host_->GetReplyService();
  if (!reply) return;

  TqErr result = 0;
  std::string found = Lookup(name, exclusions);
  if (found.empty()) {
    // When role_ is 2, or there is no up link, a miss is answered with TQERR_SERV_NO_SERVICE.
    if (role_ == 2) {
      result = TQERR_SERV_NO_SERVICE;
    } else if (!upAddress_.empty()) {
      // The router above answers the asking router directly.
      result = reply->ReSend(upAddress_.c_str(), body.data(), static_cast<uint32_t>(body.size()),
                             kResolveUp, &id, kFlags);
      // After a forwarded request nothing is posted here; a failed ReSend falls through and its
      // error becomes the reply.
      if (result == 0) return;
      TQLOG_GATED(TqLogErrorWithCodeEx, result, kCat,
                  "Couldn't send block to the up link for make service resolve request;service '%s'",
                  name.c_str());
    } else {
      TQLOG_GATED(TqLogWarningEx, kCat,
                  "Couldn't make service resolve request to the up link - connection not "
                  "established;service '%s'",
                  name.c_str());
      result = TQERR_SERV_NO_SERVICE;
    }
  }
  Composed answer;
  // Reply layout: a u4 error code alone, or 0 followed by the address, as CResolveRequestCb parses
  // it.
  e = result ? TqMsgCompose(answer.get(), "u4", result)
             : TqMsgCompose(answer.get(), "u4c", 0u, found.c_str());
  if (e) {
    TqLogFatalWithCodeEx(e, kCat,
                         "Couldn't prepare resolve result block for reply to request from down;"
                         "service '%s'",
                         name.c_str());
    return;
  }
  e = reply->PostReply(answer.data(), answer.length(), &id, kFlags);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't send resolve result reply to down;service '%s'",
                name.c_str());
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

// A module whose Start fails is released and no service is returned.
bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  auto* man = new (std::nothrow) CServMan(host);
  if (!man) {
    TqLogFatalEx(kCat, "Not enough memory");
    return false;
  }
  if (man->Start() != 0) {
    man->Release();
    return false;
  }
  *service = static_cast<IServices*>(man);
  return true;
}

void freeService(void* service) {
  // Casting through IServices* first undoes the same conversion getService made, so the pointer
  // reaches the right CServMan even where base classes sit at different offsets.
  if (service) static_cast<CServMan*>(static_cast<IServices*>(service))->Free();
}

TQ_LINKED_MODULE_IDENTITY("TqMQRouterServices");
TQ_PLUGIN_ENTRY_PAIR("RouterServices", getService, freeService);

}  // namespace

}  // namespace NS_RouterServices
