#include "router/modules/route/route.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "platform/tick_count.h"
#include "router/common/live_counter.h"

namespace RouterRoute {

namespace {

tq::LiveCounter kLiveRouter("TqMQ_Router");
tq::LiveCounter kLiveProcessAsync("TqMQ_Router::CProcessAsync");
tq::LiveCounter kLiveProcessAsyncFn("CProcessAsyncFn");
tq::LiveCounter kLivePostWithUser("CPostWithUserModule");
tq::LiveCounter kLiveProcessAsyncLL("CProcessAsyncLL");

constexpr const char* kCat = "route";
constexpr uint32_t kExchangeFlags = 0x0D00;
constexpr const char* kDetails = ";name '%s';iMsgConn 0x%X;LUID 0x%I64X;host '%s';port %u";

// The process-wide copy of the node name that ParseAddress reads.
std::mutex g_nodeLock;
std::string g_nodeName;

std::string processNodeName() {
  std::lock_guard<std::mutex> g(g_nodeLock);
  return g_nodeName;
}

uint32_t ptr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The copy-out rule of GetNodeName and SplitAddress.
TqErr copyOut(const std::string& text, char* buffer, uint32_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t need = static_cast<uint32_t>(text.size() + 1);
  if (!buffer) {
    *size = need;
    return TQERR_COMMON_REAL_SIZE_RETURNED;
  }
  if (*size < need) {
    if (*size) {
      std::memcpy(buffer, text.data(), *size - 1);
      buffer[*size - 1] = '\0';
    }
    *size = need;
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.c_str(), need);
  *size = need;
  return 0;
}

// Copies the text with its NUL; 7 (with the text cut) when it does not fit.
TqErr copyCut(const std::string& text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (text.size() + 1 > size) {
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

std::string iniStr(const char* section, const char* key) {
  char buf[1100];
  TqIniCustGetStr(TQINI_PROCESS, buf, sizeof buf, section, key, "");
  return buf;
}

bool iequals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Work queued to the dedicated thread.
template <tq::LiveCounter& Counter>
class CTask : public tq::RefCounted<ICallInDeducatedThread> {
 private:
  tq::LiveMark<Counter> live_;
};

void queue(IModuleServices* host, ICallInDeducatedThread* task) {
  host->CallInDedicatedThread(task);
  task->Release();
}

class CProcessAsyncFn final : public CTask<kLiveProcessAsyncFn> {
 public:
  CProcessAsyncFn(TqMQ_Router* module, std::string name, IMsgConnection* link, Handler handler)
      : module_(module), name_(std::move(name)), link_(link), handler_(handler) {
    module_->AddRef();
  }
  ~CProcessAsyncFn() override { module_->Release(); }
  void Run() override { (module_->*handler_)(name_, link_.get()); }

 private:
  TqMQ_Router* module_;
  std::string name_;
  LinkRef link_;
  Handler handler_;
};

class CPostWithUserModule final : public CTask<kLivePostWithUser> {
 public:
  CPostWithUserModule(TqMessage* message, IModuleServices* host)
      : message_(message), host_(host) {}
  ~CPostWithUserModule() override { TqMsgFreeMessage(message_); }
  void Run() override {
    IUser* user = host_->GetUser();
    TqErr e = user ? user->TqMsgPost(message_, 0x4000, nullptr) : TQERR_COMMON_NOT_INITIALIZED;
    if (e) TqLogErrorWithCodeEx(e, kCat, "NotifyOverseer(): GetUser()->TqMsgPost() failed;");
  }

 private:
  TqMessage* message_;
  IModuleServices* host_;
};

class CProcessAsyncLL final : public CTask<kLiveProcessAsyncLL> {
 public:
  CProcessAsyncLL(IModuleServices* host, uint32_t type, const void* body, uint32_t size,
                  uint32_t flags)
      : host_(host), type_(type), body_(static_cast<const char*>(body), body ? size : 0),
        size_(size), flags_(flags) {}
  void Run() override {
    host_->ProcessLLMsgRaw(type_, body_.empty() ? nullptr : body_.data(), size_, nullptr,
                           flags_);
  }

 private:
  IModuleServices* host_;
  uint32_t type_;
  std::string body_;
  uint32_t size_;
  uint32_t flags_;
};

}  // namespace

class TqMQ_Router::CProcessAsync final : public CTask<kLiveProcessAsync> {
 public:
  CProcessAsync(TqMQ_Router* module, IMsgConnection* link, const char* name)
      : module_(module), link_(link), name_(name ? name : "") {}
  void Run() override { module_->RegisterLocal(link_.get(), name_.c_str()); }

 private:
  TqMQ_Router* module_;
  LinkRef link_;
  std::string name_;
};

// ----------------------------------------------------------------------------- LinkIndex

bool LinkIndex::Insert(const std::string& name, IMsgConnection* link, bool isDefault) {
  auto [it, added] = byName_.try_emplace(name);
  if (!added) return false;
  it->second.link = LinkRef(link);
  it->second.isDefault = isDefault;
  byLink_[link] = name;
  return true;
}

LinkEntry* LinkIndex::Find(const std::string& name) {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &it->second;
}

LinkEntry* LinkIndex::FindByLink(IMsgConnection* link, std::string* name) {
  for (auto& [key, entry] : byName_) {
    if (entry.link.get() == link) {
      if (name) *name = key;
      return &entry;
    }
  }
  return nullptr;
}

bool LinkIndex::Remove(IMsgConnection* link, std::string* name) {
  auto it = byLink_.find(link);
  if (it == byLink_.end()) return false;
  if (name) *name = it->second;
  byName_.erase(it->second);
  byLink_.erase(it);
  return true;
}

// ----------------------------------------------------------------------------- construction

TqMQ_Router::TqMQ_Router(IModuleServices* host) : host_(host) {
  kLiveRouter.count.fetch_add(1, std::memory_order_relaxed);
  pingTimeout_ = static_cast<uint32_t>(
      TqIniCustGetInt(TQINI_PROCESS, "TQMQROUTER", "ping_timeout", 240000));
  host_->AddLinkNotifHandler(this);
  ReadTransit();
  IStat* stat = host_->GetStat();
  if (stat) {
    TqErr e = stat->RegisterModule(this, "Route@Router", &stat_);
    if (e) {
      stat_ = nullptr;
      TqLogErrorWithCodeEx(e, kCat, "TqMQ_Router::TqMQ_Router, IStat::RegisterModule failed;");
    } else {
      static const char* const kNames[3] = {"Count of incoming local connections",
                                            "Count of incoming remote connections",
                                            "Count of outgoing remote connections"};
      for (int i = 0; i < 3; ++i) {
        e = stat->AnnounceStatisticForUserData(stat_, kNames[i], 5, &counters_[i],
                                               sizeof counters_[i], false, nullptr);
        if (e)
          TqLogErrorWithCodeEx(e, kCat,
                               "TqMQ_Router::TqMQ_Router, IStat::AnnounceStatisticData failed; "
                               "statistic %s",
                               kNames[i]);
      }
    }
  }
}

TqMQ_Router::~TqMQ_Router() {
  if (stat_ && host_->GetStat()) host_->GetStat()->UnregisterModule(stat_);
  kLiveRouter.count.fetch_sub(1, std::memory_order_relaxed);
}

void TqMQ_Router::ReadTransit() {
  auto proc = [](const char* section, const char* key, char* value, void* context) -> TqErr {
    if (!section || !key) return TQERR_COMMON_CANCEL_ENUM;
    auto* self = static_cast<TqMQ_Router*>(context);
    const char* v = value ? value : "";
    if (iequals(key, "transit_default_link")) {
      if (*v) self->transitDefault_ = v[0] != '0';
    } else if (iequals(key, "transit_direct_link")) {
      if (*v) self->transitDirect_ = v[0] != '0';
    } else if (!self->transit_.AddRule(key, v)) {
      TqLogInfoEx(kCat, "Error in transit info;node '%s'", key);
      self->transit_.RemoveRule(key);
    }
    return 0;
  };
  TqErr e = TqIniCustEnumKeys(TQINI_PROCESS, "TqMQRouter:transit", proc, this);
  if (e && e != TQERR_COMMON_CANCEL_ENUM)
    TqLogErrorWithCodeEx(e, kCat, "TqMQ_Router::TqMQ_Router, TqIniEnumKeys failed;section %s",
                         "TqMQRouter:transit");
}

// ----------------------------------------------------------------------------- addresses

bool TqMQ_Router::ParseAddress(const char* address, bool fillOwn, std::string* node,
                               std::string* app, std::string* normal) const {
  node->clear();
  app->clear();
  if (normal) normal->clear();
  if (!address || !*address) return false;
  const char* dot = std::strchr(address, '.');
  if (!dot) {
    node->assign(address);
  } else {
    node->assign(address, dot - address);
    app->assign(dot + 1);
  }
  if (node->empty() && fillOwn) *node = processNodeName();
  if (normal) *normal = *node + "." + *app;
  return true;
}

namespace {
// Whether an address or one of its parts is longer than the module handles.
bool tooLong(const char* address) {
  if (!address) return false;
  return std::strlen(address) > TqMQ_Router::kMaxName;
}
}  // namespace

TqErr TqMQ_Router::GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) {
  if (link) *link = nullptr;
  if (!address || !std::strchr(address, '.')) {
    TqLogErrorEx(kCat, "TqMQ_Router::GetRoute; invalid address, no dot at '%s'",
                 address ? address : "");
    return 0x3001;
  }
  if (tooLong(address)) return 0x3001;
  uint32_t k = 128;
  if (kind) *kind = k;
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string node, app;
  ParseAddress(address, false, &node, &app, nullptr);
  IMsgConnection* found = nullptr;
  if (!node.empty() && node != nodeName_) {
    if (!uplinkName_.empty() && node == uplinkName_ && uplink_.get()) {
      found = uplink_.get(), k = 1;
    } else if (auto n = neighbours_.find(node); n != neighbours_.end()) {
      found = n->second.get(), k = 4;
    } else if (auto d = dynRoutes_.find(node); d != dynRoutes_.end()) {
      found = d->second.get(), k = 2;
    } else if (uplink_.get()) {
      found = uplink_.get(), k = 1;
    }
  } else {
    if (app == "router") return 0x3003;
    if (LinkEntry* e = local_.Find(app)) found = e->link.get(), k = 8;
  }
  if (!found) {
    TqLogErrorEx(kCat, "GetRoute failed, no info for '%s'", address);
    return 0x3000;
  }
  if (kind) *kind = k;
  if (link) *link = LinkRef(found).share();
  TqLogInfoEx(kCat, "GetRoute succeeded, send via '%s'", LinkAddress(found, 128).c_str());
  return 0;
}

TqErr TqMQ_Router::GetNodeName(char* buffer, uint32_t* size) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return copyOut(nodeName_, buffer, size);
}

TqErr TqMQ_Router::GetRouterAddress(char* buffer, uint32_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    text = nodeName_ + ".router";
  }
  TqErr e = copyCut(text, buffer, *size);
  *size = static_cast<uint32_t>(text.size() + 1);
  return e;
}

TqErr TqMQ_Router::CheckAddress(const char* address, uint32_t forms) {
  if (!address) return 0x3001;
  const char* dot = std::strchr(address, '.');
  if (!dot) return (forms & 4) ? 0 : 0x3001;
  if (dot[1] == '\0' && (forms & 4)) return 0;
  if (dot == address) return (forms & 2) ? 0 : 0x3001;
  return (dot[1] != '\0' && (forms & 1)) ? 0 : 0x3001;
}

TqErr TqMQ_Router::GetRouterAddressOf(const char* address, char* buffer, uint32_t size) {
  if (tooLong(address)) return 0x3001;
  std::string node, app;
  ParseAddress(address, true, &node, &app, nullptr);
  return copyCut(node + ".router", buffer, size);
}

std::string TqMQ_Router::LinkAddress(IMsgConnection* link, uint32_t hint) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string name;
  auto inImmediate = [&]() -> bool {
    if (!immediate_.FindByLink(link, &name)) return false;
    name += ".router";
    return true;
  };
  auto inLocal = [&]() -> bool {
    if (!local_.FindByLink(link, &name)) return false;
    name = nodeName_ + "." + name;
    return true;
  };
  bool found = hint == 8 ? (inLocal() || inImmediate()) : (inImmediate() || inLocal());
  return found ? name : std::string();
}

TqErr TqMQ_Router::GetLinkAddress(IMsgConnection* link, char* buffer, uint32_t size,
                                  uint32_t kindHint) {
  std::string text = LinkAddress(link, kindHint);
  if (text.empty()) return 0x3001;
  if (text.size() > 2 * kMaxName + 1) {
    TqLogErrorWithCodeEx(TQERR_COMMON_BUFFER_TOO_SMALL, kCat, "couldn't hold addr %s with buf %d",
                         text.c_str(), 1025);
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  return copyCut(text, buffer, size);
}

int32_t TqMQ_Router::GetRole() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return role_;
}

bool TqMQ_Router::IsLocalLoginAllowed() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return (rolePermits_ & loginState_ & 1) != 0;
}

bool TqMQ_Router::IsRemoteLoginAllowed() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return (rolePermits_ & loginState_ & 2) != 0;
}

uint32_t TqMQ_Router::GetConfiguredLinkCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return configuredLinks_;
}

TqErr TqMQ_Router::SplitAddress(const char* address, char* node, uint32_t* nodeSize, char* app,
                                 uint32_t* appSize) {
  if (!address || !nodeSize || !appSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (tooLong(address)) return 0x3001;
  const char* dot = std::strchr(address, '.');
  std::string n, a;
  if (!dot) {
    n = address;
  } else if (dot == address) {
    n = processNodeName();
    a = dot + 1;
  } else {
    // The node buffer holds the whole address, cut at the dot.
    n.assign(address, dot - address);
    a = dot + 1;
    uint32_t whole = static_cast<uint32_t>(std::strlen(address) + 1);
    if (!node) {
      *nodeSize = whole;
      return TQERR_COMMON_REAL_SIZE_RETURNED;
    }
    if (*nodeSize < whole) {
      copyOut(address, node, nodeSize);
      *nodeSize = whole;
      return TQERR_COMMON_BUFFER_TOO_SMALL;
    }
  }
  TqErr e = copyOut(n, node, nodeSize);
  if (e) return e;
  return copyOut(a, app, appSize);
}

TqErr TqMQ_Router::CompareAddresses(const char* a, const char* b, bool fillOwnNode,
                                    bool* sameNode, bool* sameApp) {
  std::string na, aa, nb, ab;
  ParseAddress(a, fillOwnNode, &na, &aa, nullptr);
  ParseAddress(b, fillOwnNode, &nb, &ab, nullptr);
  if (sameNode) *sameNode = na == nb;
  if (sameApp) *sameApp = aa == ab;
  return 0;
}

uint32_t TqMQ_Router::KindOf(IMsgConnection* link, const LinkEntry& entry) const {
  if (!entry.isDefault) return 4;
  return link->IsOutgoing() ? 1 : 2;
}

TqErr TqMQ_Router::GetLinkKind(IMsgConnection* link, uint32_t* kind) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  uint32_t k = 128;
  if (LinkEntry* e = immediate_.FindByLink(link, nullptr))
    k = KindOf(link, *e);
  else if (local_.FindByLink(link, nullptr))
    k = 8;
  if (kind) *kind = k;
  return 0;
}

TqErr TqMQ_Router::NormalizeAddress(const char* address, char* buffer, uint32_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (tooLong(address)) return 0x3001;
  std::string node, app, normal;
  ParseAddress(address, true, &node, &app, &normal);
  uint32_t need = static_cast<uint32_t>(normal.size() + 1);
  if (!buffer || *size < need) {
    *size = need;
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, normal.c_str(), need);
  *size = need;
  return 0;
}

// ----------------------------------------------------------------------------- admin list

TqErr TqMQ_Router::SetAdminList(char* list) {
  if (!list) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t length = strnlen(list, 65536);
  if (length > 65535) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> g(lock_);
  adminText_.assign(list, length);
  admins_.clear();
  char* p = list;
  for (;;) {
    while (*p == ' ') ++p;
    char* start = p;
    while (*p && *p != ',' && *p != ' ') ++p;
    char* end = p;
    while (*p && *p != ',') ++p;
    bool more = *p == ',';
    *end = '\0';
    admins_.insert(start);
    if (!more) break;
    ++p;
  }
  return 0;
}

TqErr TqMQ_Router::GetAdminList(char* buffer, uint32_t size) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!buffer || size < adminText_.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, adminText_.c_str(), adminText_.size() + 1);
  return 0;
}

bool TqMQ_Router::IsAdmin(const char* name) {
  if (!name) return false;
  std::lock_guard<std::recursive_mutex> g(lock_);
  return admins_.count("*") != 0 || admins_.count(name) != 0;
}

TqErr TqMQ_Router::GetLLMsgAddresses(uint32_t flags, uint32_t bodySize, const void* body,
                                     const char** sender, const char** destination) {
  if (!(flags & 1)) {
    if (sender) *sender = nullptr;
    if (destination) *destination = nullptr;
    return 0x3005;
  }
  if (flags & 2) {
    if (!body) return TQERR_COMMON_WRONG_ARGUMENTS;
    return TqMsgGetStandartFieldsFromBlock(body, bodySize, nullptr, nullptr, nullptr, sender,
                                           destination, nullptr, nullptr, nullptr);
  }
  if (!destination) return 0;
  if (!body) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (bodySize < 4) return 0x1004;
  uint32_t n;
  std::memcpy(&n, body, 4);
  if (n > bodySize - 4) return 0x1004;
  const char* text = static_cast<const char*>(body) + 4;
  if (n == 0 || !std::memchr(text, '\0', n)) return 0x1004;
  *destination = text;
  return 0;
}

TqErr TqMQ_Router::CheckTransit(const char* linkNode, const char* originNode, bool direct) {
  return transit_.Check(linkNode, originNode, direct ? transitDirect_ : transitDefault_) ? 0
                                                                                         : 9;
}

// ----------------------------------------------------------------------------- posting

TqErr TqMQ_Router::Post(const char* address, IBytesWLenPriority* buffer, uint32_t type,
                        const void* body, uint32_t size, uint32_t flags) {
  if (!address) {
    const char* destination = nullptr;
    GetLLMsgAddresses(flags, size, body, nullptr, &destination);
    if (!destination) return 0x1004;
    address = destination;
  }
  TqLogInfoEx("post_route", "Posting LLMsg;type 0x%X;addr_to '%s';size %u;flags 0x%X", type,
              address, size, flags);
  IMsgConnection* link = nullptr;
  TqErr e = GetRoute(address, &link, nullptr);
  if (e == 0) {
    e = buffer ? link->PostBuffer(buffer) : link->PostLLMsg(type, body, size, flags);
    link->Release();
    if (e != 0x3000) return e;
  } else if (e == 0x3003) {
    queue(host_, new CProcessAsyncLL(host_, type, body, size, flags));
    return 0;
  } else if (e != 0x3000) {
    return e;
  }
  std::string hole;
  int32_t role;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    hole = hole_;
    role = role_;
  }
  if (role != 2 || hole.empty() || !(flags & 2)) return 0x3000;
  const void* from = nullptr;
  size_t fromSize = 0;
  e = TqMsgGetBinaryFieldFromBlock(body, size, "Tq_From", &from, &fromSize);
  if (e) return e;
  std::string sender(static_cast<const char*>(from), fromSize);
  sender.resize(strnlen(sender.c_str(), sender.size()));
  std::string node, app, normal;
  if (sender.size() <= kMaxName) ParseAddress(sender.c_str(), true, &node, &app, &normal);
  if (normal == hole) return 0;
  e = GetRoute(hole.c_str(), &link, nullptr);
  if (e) return e;
  e = link->PostLLMsg(type, body, size, flags);
  link->Release();
  return e;
}

TqErr TqMQ_Router::PostBuffer(const char* address, IBytesWLenPriority* buffer) {
  if (!buffer || buffer->GetLength() < sizeof(LLMsgHeader)) return TQERR_COMMON_WRONG_ARGUMENTS;
  LLMsgHeader header;
  std::memcpy(&header, buffer->GetData(), sizeof header);
  if (header.size > buffer->GetLength() - sizeof header) return 0x1004;
  return Post(address, buffer, header.type, buffer->GetData() + sizeof header, header.size,
              header.flags);
}

TqErr TqMQ_Router::PostLLMsg(const char* address, uint32_t type, const void* body,
                             uint32_t size, uint32_t flags) {
  return Post(address, nullptr, type, body, size, flags);
}

TqErr TqMQ_Router::PostIfForeign(const char* address, uint32_t type, const void* body,
                                 uint32_t size, uint32_t flags) {
  if (tooLong(address)) return 0x3001;
  std::string node, app;
  ParseAddress(address, false, &node, &app, nullptr);
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (node.empty() || node == nodeName_) return 0;
  }
  TqErr e = PostLLMsg(address, type, body, size, flags);
  return e ? e : 0x3002;
}

TqErr TqMQ_Router::Broadcast(uint32_t type, const void* body, uint32_t size, uint32_t flags,
                             uint32_t mask) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto post = [&](const std::string& name, LinkEntry& entry, uint32_t kind, bool isLocal) {
    IMsgConnection* link = entry.link.get();
    if (mask & 0x300) {
      uint32_t need = link->IsOutgoing() ? 0x200 : 0x100;
      if (!(mask & need)) return;
    }
    if (!(mask & kind)) return;
    LinkRef hold(link);
    TqErr e = link->PostLLMsg(type, body, size, flags);
    if (e)
      TqLogErrorWithCodeEx(e, kCat,
                           "Couldn't post broadcast LLMsg to the single connection;name '%s';"
                           "msg_conn 0x%X;is_def %d;is_local %d",
                           name.c_str(), ptr32(link), entry.isDefault ? 1 : 0, isLocal ? 1 : 0);
  };
  for (auto& [name, entry] : local_.entries()) post(name, entry, 8, true);
  for (auto& [name, entry] : immediate_.entries())
    post(name, entry, KindOf(entry.link.get(), entry), false);
  return 0;
}

void TqMQ_Router::NotifyOverseer(uint32_t type, const std::string& body) {
  std::string from;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (role_ != 2 || hole_.empty()) return;
    from = nodeName_ + ".router";
  }
  TqLogInfoEx(kCat, "Overseer message type %x body:'%s'", type, body.c_str());
  TqMessage* msg = nullptr;
  TqErr e = TqMsgCreateMessage(&msg);
  if (e) {
    TqLogErrorWithCodeEx(e, kCat, "NotifyOverseer(): TqMsgCreateMessage() failed");
    return;
  }
  auto fail = [&](TqErr code, const char* format, const char* field) {
    TqLogErrorWithCodeEx(code, kCat, format, field);
    TqMsgFreeMessage(msg);
  };
  if ((e = TqMsgSetFieldStr(msg, "Tq_Category", "Tq_QUEUE_CORE")))
    return fail(e, "NotifyOverseer(): TqMsgSetFieldStr() failed; field %s", "Tq_Category");
  if ((e = TqMsgSetFieldStr(msg, "Tq_To", "ROOT.Overseer")))
    return fail(e, "NotifyOverseer(): TqMsgSetFieldStr() failed;field %s", "Tq_To");
  if ((e = TqMsgSetFieldStr(msg, "Tq_From", from.c_str())))
    return fail(e, "NotifyOverseer(): TqMsgSetFieldStr() failed;field %s", "Tq_From");
  if ((e = TqMsgSetFieldUINT32(msg, "Tq_Type", type)))
    return fail(e, "NotifyOverseer(): TqMsgSetFieldUINT32() failed;field %s", "Tq_Type");
  if ((e = TqMsgSetFieldUINT8(msg, "Tq_Priority", 5)))
    return fail(e, "NotifyOverseer(): TqMsgSetFieldUINT8() failed;field %s", "Tq_Priority");
  if (type == 0x342 || type == 0xFF19) {
    e = TqMsgSetBody(msg, body.c_str(), body.size() + 1);
  } else if (type == 0xFF18) {
    std::string text = body.substr(0, 1025);
    text.push_back('\0');
    e = TqMsgSetBody(msg, text.c_str(), text.size() + 1);
  } else {
    TqMsgFreeMessage(msg);
    return;
  }
  if (e) return fail(e, "NotifyOverseer(): TqMsgSetBody() failed;field %s", "Tq_Body");
  auto* task = new (std::nothrow) CPostWithUserModule(msg, host_);
  if (!task) {
    TqLogErrorEx(kCat, "No memory to post message to Overseer");
    TqMsgFreeMessage(msg);
    return;
  }
  queue(host_, task);
}

// ----------------------------------------------------------------------------- transit

TqErr TqMQ_Router::ProcessStack(const LLMsgHeader* header, const void* body,
                                IMsgConnection* link) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!(header->flags & 1)) return 0;
  const char* sender = nullptr;
  const char* destination = nullptr;
  GetLLMsgAddresses(header->flags, header->size, body, &sender, &destination);
  if (!destination) return 0x1004;
  const char* dot = std::strchr(destination, '.');
  if (dot && std::strcmp(dot + 1, "router") == 0 &&
      (dot == destination ||
       (static_cast<size_t>(dot - destination) == nodeName_.size() &&
        std::memcmp(destination, nodeName_.data(), nodeName_.size()) == 0)))
    return 0;
  uint32_t kind = 128;
  GetLinkKind(link, &kind);
  std::string senderNode;
  if (sender) {
    const char* sdot = std::strchr(sender, '.');
    senderNode = sdot ? std::string(sender, sdot - sender) : std::string(sender);
  }
  if (kind == 2 || kind == 4) {
    std::string address = LinkAddress(link, 4);
    if (address.empty()) {
      TqLogErrorWithCodeEx(0x3001, kCat,
                           "TqMQ_Router::ProcessStack, transit check; IMsgConnection 0x%X",
                           ptr32(link));
      return 0x3001;
    }
    std::string linkNode = address.substr(0, address.find('.'));
    if (CheckTransit(linkNode.c_str(), senderNode.c_str(), kind == 4)) {
      TqLogErrorWithCodeEx(9, kCat, "TqMQ_Router::ProcessStack, transit check; IMsgConnection 0x%X",
                           ptr32(link));
      return 9;
    }
  } else if (kind == 128) {
    TqLogInfoEx(kCat, "Message was intercepted: unknown connection type; from %s; "
                "IMsgConnection 0x%X", sender ? sender : "", ptr32(link));
    return 9;
  }
  if (header->type >= 0x9000 && header->type <= 0x9FFF) {
    std::string destNode = dot ? std::string(destination, dot - destination) : destination;
    if (destNode == nodeName_) return 0;
  }
  if (kind == 8) {
    // A local program speaks only for itself: its messages carry its own address.
    bool own = false;
    if ((header->flags & 2) && sender && std::strlen(sender) <= kMaxName) {
      std::string node, app, normal;
      ParseAddress(sender, true, &node, &app, &normal);
      own = normal == LinkAddress(link, 8);
    }
    if (!own) {
      TqLogErrorWithCodeEx(9, kCat,
                           "Message from a local program with a foreign sender was dropped;"
                           "from '%s'; IMsgConnection 0x%X",
                           sender ? sender : "", ptr32(link));
      return 9;
    }
  }
  TqErr e = PostLLMsg(destination, header->type, body, header->size, header->flags);
  return e ? e : 9;
}

// ----------------------------------------------------------------------------- route exchange

TqErr TqMQ_Router::ProcessLLMsg(const LLMsgHeader* header, const void* body,
                                IMsgConnection* link) {
  Handler handler = nullptr;
  switch (header->type) {
    case 0x1000: handler = &TqMQ_Router::OnLLMsgAddRoute; break;
    case 0x1001: handler = &TqMQ_Router::OnLLMsgDelRoute; break;
    case 0x1002: handler = &TqMQ_Router::OnLLMsgPing; break;
    case 0x1003: handler = &TqMQ_Router::OnLLMsgPingReply; break;
    case 0x1004: handler = &TqMQ_Router::OnLLMsgDelExtraRouter; break;
    default: return 0;
  }
  const char* text = static_cast<const char*>(body);
  if (!text || !std::memchr(text, '\0', header->size)) {
    TqLogErrorEx(kCat, "Route exchange LLMsg 0x%X without a node name dropped; IMsgConnection 0x%X",
                 header->type, ptr32(link));
    return 0;
  }
  std::string name(text);
  if (name.size() > kMaxName) return 0;
  if (header->type == 0x1000) {
    uint32_t kind = 128;
    GetLinkKind(link, &kind);
    std::string address = LinkAddress(link, 128);
    if (address.empty()) {
      TqLogErrorWithCodeEx(0x3001, kCat, "LLMsg:ADDRoute, transit check; IMsgConnection 0x%X",
                           ptr32(link));
      return 0;
    }
    std::string linkNode = address.substr(0, address.find('.'));
    std::string origin = name.substr(0, name.find('.'));
    if (CheckTransit(linkNode.c_str(), origin.c_str(), kind == 4)) {
      TqLogErrorWithCodeEx(9, kCat, "LLMsg:ADDRoute, transit check; IMsgConnection 0x%X",
                           ptr32(link));
      return 0;
    }
  }
  queue(host_, new CProcessAsyncFn(this, name, link, handler));
  return 0;
}

namespace {
// Logs one line that ends with a link's details.
void logLink(int severity, const char* prefix, const std::string& name, IMsgConnection* link,
             const char* tail = "") {
  char host[256] = {};
  if (link) link->GetHost(host, sizeof host);
  std::string format = std::string(prefix) + kDetails + tail;
  TqLogEx(severity, kCat, format.c_str(), name.c_str(), ptr32(link),
          static_cast<unsigned long long>(link ? link->GetLUID() : 0), host,
          link ? link->GetPort() : 0u, link && link->IsOutgoing() ? 1 : 0,
          link && link->IsDefault() ? 1 : 0);
}
constexpr int kInfo = 0, kError = 2;
}  // namespace

TqErr TqMQ_Router::SendAddRoute(const std::string& name) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  if (!uplink_.get()) {
    g.unlock();
    NotifyOverseer(0xFF19, name);
    return 0;
  }
  TqLogInfoEx(kCat, "SEND_ADD_ROUTE '%s' via us  --> '%s'", name.c_str(), uplinkName_.c_str());
  return uplink_.get()->PostLLMsg(0x1000, name.c_str(), name.size() + 1, kExchangeFlags);
}

TqErr TqMQ_Router::SendDelRoute(const std::string& name) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  if (!uplink_.get()) {
    g.unlock();
    NotifyOverseer(0xFF18, name);
    return 0;
  }
  TqLogInfoEx(kCat, "SEND_DEL_ROUTE '%s' via us  --> '%s'", name.c_str(), uplinkName_.c_str());
  return uplink_.get()->PostLLMsg(0x1001, name.c_str(), name.size() + 1, kExchangeFlags);
}

void TqMQ_Router::SendLLMsgPing(IMsgConnection* link, const std::string& name) {
  if (!link) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (LinkEntry* e = immediate_.Find(name)) {
    uint32_t now = platform::tickCount();
    if (e->pingSent == 0) {
      e->pingSent = now ? now : 1;
    } else if (now - e->pingSent > pingTimeout_) {
      TqLogWarningEx(kCat, "Ping reply from %s was lost", name.c_str());
      e->pingSent = 0;
    }
  }
  link->PostLLMsg(0x1002, name.c_str(), name.size() + 1, kExchangeFlags);
  TqLogInfoEx(kCat, "SendLLMsgPing '%s' via '%s' send llmsg for PING router", name.c_str(),
              LinkAddress(link, 128).c_str());
}

void TqMQ_Router::SendLLMsgDelExtraRouter(IMsgConnection* link, const std::string& name) {
  if (!link) return;
  link->PostLLMsg(0x1004, name.c_str(), name.size() + 1, kExchangeFlags);
  TqLogInfoEx(kCat, "SendLLMsgDelExtraRouter '%s' via '%s' send llmsg for delete router",
              name.c_str(), LinkAddress(link, 128).c_str());
}

namespace {
bool fromUplink(IMsgConnection* link) { return link && link->IsOutgoing() && link->IsDefault(); }
}  // namespace

void TqMQ_Router::OnLLMsgAddRoute(const std::string& name, IMsgConnection* link) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  TqLogInfoEx(kCat, "ADD_ROUTE '%s' via '%s'", name.c_str(), LinkAddress(link, 128).c_str());
  if (LinkEntry* e = immediate_.Find(name); e && e->link.get()) {
    LinkRef registered = e->link;
    SendLLMsgDelExtraRouter(link, name);
    logLink(kError,
            "(OnLLMsgAddRoute)Can't accept remote immediate connection  - this node is already "
            "exist (find in imediate list connections). Node will be disconnected.",
            name, link, ";");
    SendLLMsgPing(registered.get(), name);
    return;
  }
  if (auto d = dynRoutes_.find(name); d != dynRoutes_.end()) {
    LinkRef registered = d->second;
    SendLLMsgDelExtraRouter(link, name);
    logLink(kError,
            "(OnLLMsgAddRoute)Can't accept remote immediate connection  - this node is already "
            "exist(find in m_dyn_routes). Node will be disconnected.",
            name, link, ";");
    SendLLMsgPing(registered.get(), name);
    return;
  }
  dynRoutes_[name] = LinkRef(link);
  SendAddRoute(name);
}

void TqMQ_Router::OnLLMsgDelRoute(const std::string& name, IMsgConnection* link) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string via = LinkAddress(link, 128);
  TqLogInfoEx(kCat, "DEL_ROUTE '%s' via '%s'", name.c_str(), via.c_str());
  auto d = dynRoutes_.find(name);
  if (d == dynRoutes_.end() || d->second.get() != link) {
    TqLogInfoEx(kCat, "DEL_ROUTE '%s' via '%s' error, no such route", name.c_str(), via.c_str());
    return;
  }
  dynRoutes_.erase(d);
  SendDelRoute(name);
}

void TqMQ_Router::OnLLMsgPing(const std::string& name, IMsgConnection* link) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string via = LinkAddress(link, 128);
  if (!fromUplink(link)) {
    TqLogWarningEx(kCat, "!!!ATTENTION!!! PING  from downlink '%s' via '%s' received llmsg.",
                   name.c_str(), via.c_str());
    return;
  }
  TqLogInfoEx(kCat, "OnLLMsgPing '%s' via '%s' received llmsg for PING extra router",
              name.c_str(), via.c_str());
  if (name == nodeName_) link->PostLLMsg(0x1003, name.c_str(), name.size() + 1, kExchangeFlags);
  if (LinkEntry* e = immediate_.Find(name); e && e->link.get()) {
    LinkRef target = e->link;
    SendLLMsgPing(target.get(), name);
  } else if (auto d = dynRoutes_.find(name); d != dynRoutes_.end()) {
    LinkRef target = d->second;
    SendLLMsgPing(target.get(), name);
    logLink(kInfo, "(OnLLMsgPing)Retransmit message fo PING extra router.", name, link, ";");
  }
}

void TqMQ_Router::OnLLMsgPingReply(const std::string& name, IMsgConnection* link) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (fromUplink(link)) {
    TqLogWarningEx(kCat,
                   "!!!ATTENTION!!! (OnLLMsgPingReply) PingReply  from UpLink '%s' via '%s' "
                   "received llmsg for router",
                   name.c_str(), LinkAddress(link, 128).c_str());
    return;
  }
  if (LinkEntry* e = immediate_.Find(name))
    e->pingSent = 0;
  else
    TqLogErrorEx(kCat, "!!!ATTENTION!!! (OnLLMsgPingReply) addres - '%s'  not found in map.",
                 name.c_str());
}

void TqMQ_Router::OnLLMsgDelExtraRouter(const std::string& name, IMsgConnection* link) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  std::string via = LinkAddress(link, 128);
  if (!fromUplink(link)) {
    TqLogWarningEx(kCat,
                   "!!!ATTENTION!!! DEL_EXTRA_ROUTER  from downlink '%s' via '%s' received llmsg "
                   "for delete router",
                   name.c_str(), via.c_str());
    return;
  }
  TqLogInfoEx(kCat, "OnLLMsgDelExtraRouter '%s' via '%s' received llmsg for delete router",
              name.c_str(), via.c_str());
  if (LinkEntry* e = immediate_.Find(name); e && e->link.get()) {
    LinkRef target = e->link;
    g.unlock();
    target.get()->Close(true, false, nullptr);
    TqLogInfoEx(kCat, "+++DEL_EXTRA_ROUTER '%s' router was disconnected", name.c_str());
    return;
  }
  if (auto d = dynRoutes_.find(name); d != dynRoutes_.end()) {
    LinkRef target = d->second;
    SendLLMsgDelExtraRouter(target.get(), name);
    logLink(kInfo, "(OnLLMsgDelExtraRouter)Retransmit message fo deleting extra router.", name,
            link, ";");
  }
}

// ----------------------------------------------------------------------------- node login

void TqMQ_Router::ConnectConfigured(const std::string& address, bool isDefault) {
  IMsgConnection* link = nullptr;
  if (host_->Connect(address.c_str(), 0, &link, isDefault) == 0 && link) {
    link->Connect(nullptr);
    link->Release();
  }
}

TqErr TqMQ_Router::SetNodeName(const char* nodeName, uint32_t loginId) {
  std::string name = nodeName ? nodeName : "";
  if (name.size() > kMaxName) return 0x3001;
  std::unique_lock<std::recursive_mutex> g(lock_);
  if (!nodeName_.empty() && !name.empty()) return 0x3004;
  nodeName_ = name;
  std::string roleText = "client";
  if (!name.empty()) {
    loginState_ |= 2;
    loginLuid_ = host_->GetSequence();
    if (IUser* user = host_->GetUser()) user->ResetLinkCounters(loginLuid_);
    std::string type = iniStr("routeinfo", "type");
    role_ = iequals(type.c_str(), "server") ? 1 : iequals(type.c_str(), "root") ? 2 : 0;
    if (role_) {
      rolePermits_ |= 2;
      roleText = type;
    } else {
      rolePermits_ &= ~2u;
    }
    std::string uplink = iniStr("routeinfo", "default");
    if (role_ != 2 && uplink.empty())
      TqLogWarningEx(kCat, "Non-root node '%s' has no uplink", name.c_str());
    if (role_ == 2 && !uplink.empty()) {
      TqLogErrorEx(kCat, "Root(!) node '%s' has unexpected uplink '%s'", name.c_str(),
                   uplink.c_str());
      host_->Shutdown(13);
    }
    g.unlock();
    if (!uplink.empty()) ConnectConfigured(uplink, true);
    std::vector<std::string> direct;
    auto proc = [](const char* section, const char* key, char* value, void* context) -> TqErr {
      if (!section || !key) return TQERR_COMMON_CANCEL_ENUM;
      if (iequals(key, "direct") && value && *value)
        static_cast<std::vector<std::string>*>(context)->emplace_back(value);
      return 0;
    };
    TqIniCustEnumKeys(TQINI_PROCESS, "routeinfo", proc, &direct);
    for (const std::string& d : direct) ConnectConfigured(d, false);
    g.lock();
    configuredLinks_ = (uplink.empty() ? 0 : 1) + static_cast<uint32_t>(direct.size());
  } else {
    loginState_ &= ~2u;
    TqLogInfoEx(kCat, "All routers will be disconnected, because this router is logged out");
    for (auto& [key, entry] : immediate_.entries()) {
      if (entry.visited) continue;
      entry.visited = true;
      entry.link.get()->Disconnect(true, true);
    }
    g.unlock();
    host_->CloseConnections(true, true, 1, 0xFFFFFFFFu, 0xFFFFFFFFu);
    g.lock();
    configuredLinks_ = 0;
    roleText = role_ == 0 ? "client" : role_ == 1 ? "server" : "root";
  }
  {
    std::lock_guard<std::mutex> n(g_nodeLock);
    g_nodeName = nodeName_;
  }
  std::string hole = iniStr("routeinfo", "p1Hole");
  if (hole.empty() || hole.size() > kMaxName) {
    hole_.clear(), holeNode_.clear(), holeApp_.clear();
  } else {
    ParseAddress(hole.c_str(), true, &holeNode_, &holeApp_, &hole_);
  }
  int32_t role = role_;
  g.unlock();
  if (IUser* user = host_->GetUser()) user->SetNodeName(name.c_str(), role, loginId);
  if (IServices* services = host_->GetServices()) services->ChangeNodeName(name.c_str(), role);
  if (IRouterReplica* replica = host_->GetRouterReplica())
    replica->ChangeNodeName(name.c_str(), role);
  TqLogInfoEx(kCat, "Nodename '%s' set, role: %s", name.c_str(), roleText.c_str());
  return 0;
}

uint32_t TqMQ_Router::CountOutgoing() {
  uint32_t n = 0;
  for (auto& [key, entry] : immediate_.entries())
    if (entry.link.get()->IsOutgoing()) ++n;
  return n;
}

void TqMQ_Router::OnLoginSucceeded(IMsgConnection* link, bool local, bool oppositeDefault,
                                   const char* oppositeAddress) {
  if (!link) return;
  const char* peer = oppositeAddress ? oppositeAddress : "";
  if (!local) {
    std::unique_lock<std::recursive_mutex> g(lock_);
    if (nodeName_.empty()) {
      g.unlock();
      link->Close(true, true, nullptr);
      return;
    }
    if (link->GetLUID() <= loginLuid_) {
      g.unlock();
      TqLogWarningEx(kCat,
                     "   Connection was created before this router was logged in - will be "
                     "disconnected. oposAddr - '%s'; LUID 0x%x",
                     peer, static_cast<uint32_t>(link->GetLUID()));
      link->Close(true, true, nullptr);
      return;
    }
  }
  if (link->IsOutgoing())
    RegisterOutgoing(link, link->IsDefault(), peer);
  else if (local)
    RegisterLocal(link, peer);
  else
    RegisterIncoming(link, oppositeDefault, peer);
}

void TqMQ_Router::RegisterOutgoing(IMsgConnection* link, bool isDefault, const char* peer) {
  if (tooLong(peer)) return link->Close(true, true, nullptr);
  std::string key, app;
  ParseAddress(peer, true, &key, &app, nullptr);
  std::unique_lock<std::recursive_mutex> g(lock_);
  if (!immediate_.Insert(key, link, isDefault)) {
    g.unlock();
    logLink(kError,
            "Can't establish remote connection  - this node is possible already exist (can't "
            "add node to connection map). Node will be disconnected.",
            key, link, ";outgoing %d;def %d");
    link->Close(true, true, nullptr);
    return;
  }
  ++counters_[2];
  if (!isDefault) {
    neighbours_[key] = LinkRef(link);
  } else {
    uplinkName_ = key;
    uplink_ = LinkRef(link);
    for (auto& [node, route] : dynRoutes_) SendAddRoute(node);
  }
  uint32_t outgoing = CountOutgoing();
  g.unlock();
  if (IUser* user = host_->GetUser()) user->NotifyRouterLinksUp(outgoing, link->GetLUID());
  std::string prefix = std::string("Outgoing connection with ") +
                       (isDefault ? "uplink" : "neighbour") + " established";
  logLink(kInfo, prefix.c_str(), key, link, ";outgoing %d;def %d");
}

void TqMQ_Router::RegisterLocal(IMsgConnection* link, const char* name) {
  if (!link) return;
  if (!name) name = "";
  if (*name == '.') ++name;
  if (std::strcmp(name, "router") == 0 || std::strlen(name) > kMaxName) {
    logLink(kError, "Can't accept local connection due to bad name. Node will be disconnected.",
            name, link);
    link->Close(true, true, nullptr);
    return;
  }
  std::unique_lock<std::recursive_mutex> g(lock_);
  bool added = local_.Insert(name, link, false);
  if (added) ++counters_[0];
  if (role_ == 2 && !holeApp_.empty() && holeApp_ == name) {
    std::string list = "Name,Index,Level,,\n";
    for (auto& [node, route] : dynRoutes_) list += node + ",,\n";
    NotifyOverseer(0x342, list);
  }
  g.unlock();
  if (added) {
    logLink(kInfo, "Incoming local connection accepted", name, link);
    return;
  }
  logLink(kError,
          "Can't accept local connection  - this node is possible already exist (can't add node "
          "to connection map). Node will be disconnected.",
          name, link);
  link->Close(true, true, nullptr);
  PostLLMsg((std::string(".") + name).c_str(), 0x1002, nullptr, 0, 0);
}

void TqMQ_Router::RegisterIncoming(IMsgConnection* link, bool isDefault, const char* peer) {
  if (tooLong(peer)) return link->Close(true, false, nullptr);
  std::string key, app;
  ParseAddress(peer, true, &key, &app, nullptr);
  std::unique_lock<std::recursive_mutex> g(lock_);
  if (key == nodeName_) {
    g.unlock();
    logLink(kError, "Can't accept remote connection due to the same name. Node will be disconnected.",
            key, link, ";outgoing %d;def %d");
    link->Close(true, false, nullptr);
    return;
  }
  if (!immediate_.Insert(key, link, isDefault)) {
    LinkRef registered = immediate_.Find(key)->link;
    g.unlock();
    logLink(kError,
            "Can't accept remote immediate connection  - this node is already exist (find in "
            "imediate list connections). Node will be disconnected.",
            key, link, ";outgoing %d;def %d");
    link->Close(true, false, nullptr);
    g.lock();
    SendLLMsgPing(registered.get(), key);
    return;
  }
  ++counters_[1];
  if (auto d = dynRoutes_.find(key); d != dynRoutes_.end()) {
    LinkRef route = d->second;
    g.unlock();
    logLink(kError,
            "Can't accept remote immediate connection  - this node is already exist(find in "
            "m_dyn_routes). Node will be disconnected.",
            key, link, ";outgoing %d;def %d");
    link->Close(true, true, nullptr);
    g.lock();
    SendLLMsgPing(route.get(), key);
    return;
  }
  if (!isDefault) {
    neighbours_[key] = LinkRef(link);
  } else {
    dynRoutes_[key] = LinkRef(link);
    SendAddRoute(key);
  }
  g.unlock();
  std::string prefix = std::string("Incoming connection from ") +
                       (isDefault ? "downlink" : "neighbour") + " accepted";
  logLink(kInfo, prefix.c_str(), key, link, ";outgoing %d;def %d");
}

void TqMQ_Router::OnLoginFailed(IMsgConnection*, TqErr) {
  if (IUser* user = host_->GetUser()) user->NotifyLoginFailed();
}

void TqMQ_Router::OnClose(IMsgConnection* link, uint32_t, uint32_t, const char*) {
  if (!link) return;
  TqLogInfoEx(kCat, "OnClose started. %s", LinkAddress(link, 128).c_str());
  std::unique_lock<std::recursive_mutex> g(lock_);
  LinkRef hold(link);
  std::string key;
  if (immediate_.Remove(link, &key)) {
    bool outgoing = link->IsOutgoing();
    if (outgoing && counters_[2]) --counters_[2];
    if (!outgoing && counters_[1]) --counters_[1];
    neighbours_.erase(key);
    if (key == uplinkName_) {
      uplink_ = LinkRef();
      uplinkName_.clear();
    } else {
      // Every route that led through the closed link is withdrawn, each node once.
      for (;;) {
        auto it = dynRoutes_.begin();
        while (it != dynRoutes_.end() && it->second.get() != link) ++it;
        if (it == dynRoutes_.end()) break;
        std::string node = it->first;
        dynRoutes_.erase(it);
        SendDelRoute(node);
      }
    }
    uint32_t left = CountOutgoing();
    g.unlock();
    if (IUser* user = host_->GetUser()) user->SetRouterLinksUp(left);
    std::string prefix = std::string(outgoing ? "Outgoing" : "Incoming") + " connection closed";
    logLink(kInfo, prefix.c_str(), key, link, ";outgoing %d;def %d");
    return;
  }
  if (local_.Remove(link, &key)) {
    if (counters_[0]) --counters_[0];
    logLink(kInfo, "Incoming local connection closed", key, link);
  }
}

TqErr TqMQ_Router::RegisterVirtualConnection(IMsgConnection* link, const char* appName) {
  if (!link) return TQERR_COMMON_WRONG_ARGUMENTS;
  queue(host_, new CProcessAsync(this, link, appName));
  return 0;
}

TqErr TqMQ_Router::UnregisterVirtualConnection(IMsgConnection* link) {
  OnClose(link, 0, 8, "");
  return 0;
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  auto* router = new (std::nothrow) TqMQ_Router(host);
  if (!router) return false;
  *service = static_cast<IRouter*>(router);
  return host->AddTypeProc(0x1000, 0x1FFF, static_cast<ILLMsgTypeProc*>(router)) == 0;
}

void freeService(void* service) {
  if (!service) return;
  auto* router = static_cast<TqMQ_Router*>(static_cast<IRouter*>(service));
  router->host()->RemoveLinkNotifHandler(router);
  router->Release();
}

// The routing module takes no load-once guard.
TQ_PLUGIN_ENTRY_PAIR("RouterRoute", getService, freeService);

}  // namespace

}  // namespace RouterRoute
