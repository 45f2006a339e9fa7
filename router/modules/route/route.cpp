#include "router/modules/route/route.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "platform/process_info.h"
#include "platform/tick_count.h"
#include "router/common/kept_work.h"
#include "router/common/live_counter.h"

namespace RouterRoute {

namespace {

// kLiveRouter is raised and lowered by the router's constructor and destructor; each of the others
// is the Counter argument of CTask for the task type named alike.
tq::LiveCounter kLiveRouter("TqMQ_Router");
tq::LiveCounter kLiveProcessAsync("TqMQ_Router::CProcessAsync");
tq::LiveCounter kLiveProcessAsyncFn("CProcessAsyncFn");
tq::LiveCounter kLivePostWithUser("CPostWithUserModule");
tq::LiveCounter kLiveProcessAsyncLL("CProcessAsyncLL");

// Log category of this module's lines; Post logs its posting line under its own category instead.
constexpr const char* kCat = "route";

// A request on its way through reply tracking (LLT_ROUTED_SEND): the type that the reply
// module handles on whichever thread delivers a link's messages.
constexpr uint32_t kRoutedSend = 0x3000;

// Route exchange between routers: one LLMsg on one link, the body a node name with its NUL,
// header flags 0x0D00 (not addressed, no message block, send priority 13).
constexpr uint32_t kAddRoute = 0x1000;        // to the uplink: the node is reachable through us
constexpr uint32_t kDelRoute = 0x1001;        // to the uplink: the node is no longer
constexpr uint32_t kPing = 0x1002;            // down a registered path
constexpr uint32_t kPingReply = 0x1003;       // back on the link the ping came on
constexpr uint32_t kDelExtraRouter = 0x1004;  // down towards a node that must leave
constexpr uint32_t kExchangeFlags = 0x0D00;

// Overseer notices of the root.
constexpr uint32_t kOverseerRouteList = 0x342;
// NotifyOverseer sets a body only for these two and for the route list; any other type ends there
// without a message being sent.
constexpr uint32_t kOverseerDeleted = 0xFF18;
constexpr uint32_t kOverseerAdded = 0xFF19;

// The process-wide copy of the node name that ParseAddress reads.
std::mutex g_nodeLock;
// Written by SetNodeName after every change of nodeName_ and read through processNodeName, so
// address parsing does not take the router lock.
std::string g_nodeName;

// Returns a copy, so the caller keeps a stable name even if SetNodeName runs meanwhile.
std::string processNodeName() {
  std::lock_guard<std::mutex> g(g_nodeLock);
  return g_nodeName;
}

// Keeps only the low 32 bits of a pointer, for the %X link field of log lines.
uint32_t ptr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The copy-out rule of GetNodeName and SplitAddress.
TqErr copyOut(std::string_view text, char* buffer, uint32_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t need = static_cast<uint32_t>(text.size() + 1);
  if (!buffer) {
    *size = need;
    return TQERR_COMMON_REAL_SIZE_RETURNED;
  }
  // A size of zero takes no bytes at all, not even the NUL, but still learns the needed size.
  if (*size < need) {
    if (*size) {
      std::memcpy(buffer, text.data(), *size - 1);
      buffer[*size - 1] = '\0';
    }
    *size = need;
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  *size = need;
  return 0;
}

// Copies the text with its NUL; 7 (with the text cut) when it does not fit.
TqErr copyCut(std::string_view text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (text.size() + 1 > size) {
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return 0;
}

// Reads one value from the process INI into a fixed local buffer; a missing key yields the empty
// default.
std::string iniStr(const char* section, const char* key) {
  char buf[1100];
  TqIniCustGetStr(TQINI_PROCESS, buf, sizeof buf, section, key, "");
  return buf;
}

// Case-insensitive match, used for INI keys and role words.
bool iequals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Work queued to the dedicated thread.
template <tq::LiveCounter& Counter>
class CTask : public tq::RefCounted<ICallInDeducatedThread> {
 private:
  tq::LiveMark<Counter> live_;
};

// Hands a newly made task to the dedicated thread and drops the caller's reference, so callers
// pass a task they do not touch afterwards.
void queue(IModuleServices* host, ICallInDeducatedThread* task) {
  host->CallInDedicatedThread(task);
  task->Release();
}

// Carries one route exchange message from the reading thread to the dedicated thread.
class CProcessAsyncFn final : public CTask<kLiveProcessAsyncFn> {
 public:
  CProcessAsyncFn(TqMQ_Router* module, uint32_t type, std::string name, IMsgConnection* link,
                  Handler handler)
      : module_(module), type_(type), name_(std::move(name)), link_(link), handler_(handler) {
    // The router stays referenced until the task is destroyed, so Run never reaches a released
    // module; the destructor gives the reference back.
    module_->AddRef();
  }
  ~CProcessAsyncFn() override { module_->Release(); }
  // link_ keeps the link an object even if it closed since the message was read; OnExchange checks
  // for that case.
  void Run() override { module_->OnExchange(type_, handler_, name_, link_.get()); }

 private:
  TqMQ_Router* module_;
  uint32_t type_;
  std::string name_;
  LinkRef link_;
  Handler handler_;
};

// Posts a finished overseer message through the user module on the dedicated thread.
class CPostWithUserModule final : public CTask<kLivePostWithUser> {
 public:
  CPostWithUserModule(TqMessage* message, IModuleServices* host)
      : message_(message), host_(host) {}
  // The message is freed here after Run, whatever the post returned; NotifyOverseer gives up its
  // ownership only once this task exists.
  ~CPostWithUserModule() override { TqMsgFreeMessage(message_); }
  void Run() override {
    IUser* user = host_->GetUser();
    // With no user module the failure is logged as TQERR_COMMON_NOT_INITIALIZED.
    TqErr e = user ? user->TqMsgPost(message_, 0x4000, nullptr) : TQERR_COMMON_NOT_INITIALIZED;
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "NotifyOverseer(): GetUser()->TqMsgPost() failed;");
  }

 private:
  TqMessage* message_;
  IModuleServices* host_;
};

// Processes an LLMsg addressed to this router later, from a copy: the body is copied into body_,
// so the poster's buffer may go away once Post returns.
class CProcessAsyncLL final : public CTask<kLiveProcessAsyncLL> {
 public:
  CProcessAsyncLL(IModuleServices* host, uint32_t type, const void* body, uint32_t size,
                  uint32_t flags)
      : host_(host), type_(type), body_(static_cast<const char*>(body), body ? size : 0),
        size_(size), flags_(flags) {}
  void Run() override {
    // A null or empty body is passed as null; size_ is still the size the poster gave.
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

// The same processing kept for the thread that handles the event at hand, which runs it once
// that is done, with no lock held (router/common/kept_work.h).
class CProcessKeptLL final : public tq::RefCounted<IIocpTask> {
 public:
  // Takes over one reference to process that the caller added for this wrapper.
  explicit CProcessKeptLL(CProcessAsyncLL* process) : process_(process) {}
  ~CProcessKeptLL() override { process_->Release(); }
  // Leaves the order lock first, so the processing never runs with it held.
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    process_->Run();
  }
  const char* GetName() override { return "CProcessAsyncLL"; }
  // Callback form for KeepWorkOnThisThread: runs the task with no order lock.
  static void runKept(IIocpTask* task) { task->Run(nullptr); }

 private:
  CProcessAsyncLL* process_;  // one reference
};

// An LLMsg addressed to this router itself is processed later, never on the poster's stack
// (module locks may be held there). A request routed through reply tracking stays on the
// thread that handles the event at hand when that thread keeps work and is not the dedicated
// thread, as it would if the request had come in on a link; everything else, and a request
// posted elsewhere, goes to the dedicated thread.
void processLater(IModuleServices* host, uint32_t type, const void* body, uint32_t size,
                  uint32_t flags) {
  // The new task's reference belongs to this function until it is passed on.
  auto* process = new CProcessAsyncLL(host, type, body, size, flags);
  // Example: a kRoutedSend posted from a worker thread that keeps work stays on that thread; the
  // same type posted on the dedicated thread, or any other type, is queued.
  if (type == kRoutedSend && tq::ThreadKeepsWork() && !host->IsDedicatedThread()) {
    // The extra reference is the one CProcessKeptLL owns and drops in its destructor.
    process->AddRef();
    auto* task = new CProcessKeptLL(process);
    const bool kept = tq::KeepWorkOnThisThread(task, &CProcessKeptLL::runKept);
    // The wrapper's creation reference is dropped here whether or not the work was kept.
    task->Release();
    if (kept) {
      // Kept: the wrapper now holds process, so this function's own reference is dropped instead
      // of being queued.
      process->Release();
      return;
    }
  }
  // Not kept, or not eligible: the dedicated thread gets this function's reference.
  queue(host, process);
}

}  // namespace

// Registers a virtual connection as a local program on the dedicated thread, as queued by
// RegisterVirtualConnection.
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
  // A name already present leaves both maps unchanged and returns false; the first holder keeps
  // the name.
  auto [it, added] = byName_.try_emplace(name);
  if (!added) return false;
  it->second.link = LinkRef(link);
  it->second.isDefault = isDefault;
  // byLink_ keeps only the latest name per link and how many names it was given; FindByLink and
  // NameOf rely on a count of 1 to skip the scan.
  Names& names = byLink_[link];
  names.last = name;
  ++names.count;
  return true;
}

LinkEntry* LinkIndex::Find(std::string_view name) {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &it->second;
}

// Returns the entry and, when asked, a pointer to its key, both valid until the maps change. With
// one indexed name the lookup is direct; when the link has several names or some names are left
// without an index, byName_ is scanned for the first entry on the link.
LinkEntry* LinkIndex::FindByLink(IMsgConnection* link, const std::string** name) {
  // A link has one name: found through the index, without a walk over every link per message.
  auto at = byLink_.find(link);
  if (at != byLink_.end() && at->second.count == 1) {
    auto it = byName_.find(at->second.last);
    if (name) *name = &it->first;
    return &it->second;
  }
  // A link never indexed, while every name is indexed, cannot be in byName_, so the scan is
  // skipped.
  if (at == byLink_.end() && unindexed_ == 0) return nullptr;
  for (auto& [key, entry] : byName_) {
    if (entry.link.get() == link) {
      if (name) *name = &key;
      return &entry;
    }
  }
  return nullptr;
}

// Returns null when the link holds no name in this index.
const std::string* LinkIndex::NameOf(IMsgConnection* link) {
  // A link with one name: that name is the one the index keeps for it.
  auto at = byLink_.find(link);
  if (at != byLink_.end() && at->second.count == 1) return &at->second.last;
  const std::string* name = nullptr;
  FindByLink(link, &name);
  return name;
}

// Removes only the name kept in byLink_; when the link had more names, those stay in byName_ and
// are counted in unindexed_, which makes FindByLink fall back to scanning. Example: a link
// inserted under "a" then "b" has last "b" and count 2; Remove erases "b" and raises unindexed_ by
// 1.
bool LinkIndex::Remove(IMsgConnection* link, std::string* name) {
  auto it = byLink_.find(link);
  if (it == byLink_.end()) return false;
  if (name) *name = it->second.last;
  byName_.erase(it->second.last);
  unindexed_ += it->second.count - 1;
  byLink_.erase(it);
  return true;
}

// ----------------------------------------------------------------------------- construction

TqMQ_Router::TqMQ_Router(IModuleServices* host) : host_(host) {
  kLiveRouter.count.fetch_add(1, std::memory_order_relaxed);
  // ping_timeout from the TQMQROUTER section, default 240000, compared with tick-count differences
  // in SendLLMsgPing.
  pingTimeout_ = static_cast<uint32_t>(
      TqIniCustGetInt(TQINI_PROCESS, "TQMQROUTER", "ping_timeout", 240000));
  // From here on link notifications reach this object; freeService removes it again before the
  // last release.
  host_->AddLinkNotifHandler(this);
  ReadTransit();
  IStat* stat = host_->GetStat();
  if (stat) {
    // On failure stat_ is reset, so no statistic is announced and the destructor does not
    // unregister.
    TqErr e = stat->RegisterModule(this, "Route@Router", &stat_);
    if (e) {
      stat_ = nullptr;
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "TqMQ_Router::TqMQ_Router, IStat::RegisterModule failed;");
    } else {
      static const char* const kNames[3] = {"Count of incoming local connections",
                                            "Count of incoming remote connections",
                                            "Count of outgoing remote connections"};
      for (int i = 0; i < 3; ++i) {
        // Each statistic reads counters_ in place: index 0 counts local incoming links, 1 remote
        // incoming, 2 remote outgoing, kept current by the Register methods and OnClose.
        e = stat->AnnounceStatisticForUserData(stat_, kNames[i], 5, &counters_[i],
                                               sizeof counters_[i], false, nullptr);
        if (e)
          TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                      "TqMQ_Router::TqMQ_Router, IStat::AnnounceStatisticData failed; "
                      "statistic %s",
                      kNames[i]);
      }
    }
  }
}

TqMQ_Router::~TqMQ_Router() {
  // Unregisters only when registration succeeded and the stat service is still there.
  if (stat_ && host_->GetStat()) host_->GetStat()->UnregisterModule(stat_);
  kLiveRouter.count.fetch_sub(1, std::memory_order_relaxed);
}

// Reads the TqMQRouter:transit section: two keys set the defaults used by CheckTransit, every
// other key is a rule for the node it names.
void TqMQ_Router::ReadTransit() {
  auto proc = [](const char* section, const char* key, char* value, void* context) -> TqErr {
    // Returning TQERR_COMMON_CANCEL_ENUM ends the walk; the caller treats that code as no error.
    if (!section || !key) return TQERR_COMMON_CANCEL_ENUM;
    auto* self = static_cast<TqMQ_Router*>(context);
    const char* v = value ? value : "";
    if (iequals(key, "transit_default_link")) {
      // An empty value keeps the current setting; otherwise only a leading '0' means false, so
      // "yes" and "1" both mean true.
      if (*v) self->transitDefault_ = v[0] != '0';
    } else if (iequals(key, "transit_direct_link")) {
      if (*v) self->transitDirect_ = v[0] != '0';
    } else if (!self->transit_.AddRule(key, v)) {
      TQLOG_GATED(TqLogInfoEx, kCat, "Error in transit info;node '%s'", key);
      // A rule that AddRule refuses is removed again, so a bad line leaves no partial rule for
      // that node.
      self->transit_.RemoveRule(key);
    }
    return 0;
  };
  TqErr e = TqIniCustEnumKeys(TQINI_PROCESS, "TqMQRouter:transit", proc, this);
  if (e && e != TQERR_COMMON_CANCEL_ENUM)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "TqMQ_Router::TqMQ_Router, TqIniEnumKeys failed;section %s", "TqMQRouter:transit");
}

// ----------------------------------------------------------------------------- addresses

bool TqMQ_Router::ParseAddress(const char* address, bool fillOwn, std::string* node,
                               std::string* app, std::string* normal) const {
  // Outputs are cleared first, so on false they are empty. Splitting happens at the first dot:
  // "N1.mail" gives node N1 and app mail, "mail" with no dot gives node mail and an empty app,
  // ".mail" gives an empty node.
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
  // With fillOwn an empty node becomes this process's node name, so ".mail" on node N normalises
  // to "N.mail"; the name comes from g_nodeName, not nodeName_, so no router lock is taken.
  if (node->empty() && fillOwn) *node = processNodeName();
  // The normal form always has a dot, even with an empty app: "mail" normalises to "mail.".
  if (normal) *normal = *node + "." + *app;
  return true;
}

namespace {
// Whether an address or one of its parts is longer than the module handles.
bool tooLong(const char* address) {
  // A null address is not too long; callers check null on their own or let ParseAddress return
  // false.
  if (!address) return false;
  return std::strlen(address) > TqMQ_Router::kMaxName;
}
}  // namespace

// A link's address put together on the stack. The room holds any: a node name and a name are
// each at most kMaxName long (a longer text would be cut at the room).
class TqMQ_Router::AddressText {
 public:
  // Empty parts give an empty text. The text is first, then middle, then last if present: an
  // immediate link gives "B.router", a local one "N.mail".
  explicit AddressText(const AddressParts& parts) {
    text_[0] = '\0';  // only the used part of the room is written
    if (!parts.first) return;
    put(parts.first->data(), parts.first->size());
    put(parts.middle, std::strlen(parts.middle));
    if (parts.last) put(parts.last->data(), parts.last->size());
  }
  const char* c_str() const { return text_; }
  std::string_view view() const { return std::string_view(text_, length_); }

 private:
  void put(const char* data, size_t n) {
    // Clamps each piece to the room left, one byte kept for the NUL, so length_ never passes
    // sizeof text_ - 1.
    n = std::min(n, sizeof text_ - 1 - length_);
    std::memcpy(text_ + length_, data, n);
    length_ += n;
    text_[length_] = '\0';
  }
  char text_[2 * kMaxName + 16];
  size_t length_ = 0;
};

// Resolves an address to one link and a kind: 1 the uplink, 4 a neighbour, 2 a dynamic route, 8 a
// local program. The returned link carries a reference the caller releases, as Post does.
TqErr TqMQ_Router::GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) {
  if (link) *link = nullptr;
  if (!address || !std::strchr(address, '.')) {
    TQLOG_GATED(TqLogErrorEx, kCat, "TqMQ_Router::GetRoute; invalid address, no dot at '%s'",
                address ? address : "");
    return TQERR_ROUTE_INVALID_ADDRESS;
  }
  if (tooLong(address)) return TQERR_ROUTE_INVALID_ADDRESS;
  // 128 is written before the lookup, so a failed route, or an address of this router itself,
  // reports that kind.
  uint32_t k = 128;
  if (kind) *kind = k;
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // The parts as ParseAddress gives them (an empty node stays empty), read in place.
  const char* dot = std::strchr(address, '.');
  const std::string_view node(address, dot - address), app(dot + 1);
  IMsgConnection* found = nullptr;
  // A foreign node is tried in order: the uplink by its name, a neighbour, a route learned from a
  // downlink, and last the uplink as default way. Example: "B.app" with B a neighbour gives kind
  // 4; an unknown "Z.app" with an uplink up gives kind 1.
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
    // Any address of this router itself, "N.router" or ".router", is reported as
    // TQERR_ROUTE_ME_ITSELF, which Post turns into local processing.
    if (app == "router") return TQERR_ROUTE_ME_ITSELF;
    // An empty node is treated as this node here, without reading the process-wide name.
    if (LinkEntry* e = local_.Find(app)) found = e->link.get(), k = 8;
  }
  if (!found) {
    TQLOG_GATED(TqLogErrorEx, kCat, "GetRoute failed, no info for '%s'", address);
    return TQERR_ROUTE_NO_ROUTE;
  }
  if (kind) *kind = k;
  // The reference for the caller is taken while the lock still holds the table entry.
  if (link) *link = LinkRef(found).share();
  // Written per message: the address is put together on the stack, under the lock held.
  TQLOG_GATED(TqLogInfoEx, kCat, "GetRoute succeeded, send via '%s'",
              AddressText(LinkAddressLocked(found, 128)).c_str());
  return 0;
}

// Reports the name under copyOut's rules; an unnamed node yields the empty text with size 1.
TqErr TqMQ_Router::GetNodeName(char* buffer, uint32_t* size) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  return copyOut(nodeName_, buffer, size);
}

// *size is always set to the whole length with NUL, even when copyCut cut the text. Example: node
// N gives "N.router" and *size 9.
TqErr TqMQ_Router::GetRouterAddress(char* buffer, uint32_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string text;
  {
    std::lock_guard<platform::RecursiveLock> g(lock_);
    text = nodeName_ + ".router";
  }
  TqErr e = copyCut(text, buffer, *size);
  *size = static_cast<uint32_t>(text.size() + 1);
  return e;
}

// forms is a mask of accepted shapes: 1 for "node.app", 2 for ".app", 4 for a bare "node" or
// "node.". Example: "mail" passes only with 4, ".mail" only with 2, "N.mail" only with 1.
TqErr TqMQ_Router::CheckAddress(const char* address, uint32_t forms) {
  if (!address) return TQERR_ROUTE_INVALID_ADDRESS;
  const char* dot = std::strchr(address, '.');
  if (!dot) return (forms & 4) ? 0 : TQERR_ROUTE_INVALID_ADDRESS;
  // A trailing dot counts as the bare-node shape when 4 is allowed; otherwise the checks below
  // decide.
  if (dot[1] == '\0' && (forms & 4)) return 0;
  if (dot == address) return (forms & 2) ? 0 : TQERR_ROUTE_INVALID_ADDRESS;
  return (dot[1] != '\0' && (forms & 1)) ? 0 : TQERR_ROUTE_INVALID_ADDRESS;
}

// Builds the router address of the address's node, this node for an empty one. Example: "B.mail"
// gives "B.router"; "mail" has no dot and so gives "mail.router".
TqErr TqMQ_Router::GetRouterAddressOf(const char* address, char* buffer, uint32_t size) {
  if (tooLong(address)) return TQERR_ROUTE_INVALID_ADDRESS;
  std::string node, app;
  ParseAddress(address, true, &node, &app, nullptr);
  return copyCut(node + ".router", buffer, size);
}

// Returns pointers into the link tables and nodeName_, so the result is good only while lock_ is
// held and the tables stay as they are; AddressText copies it before the lock goes. A hint of 8
// asks the local tables first, any other hint the router links first.
TqMQ_Router::AddressParts TqMQ_Router::LinkAddressLocked(IMsgConnection* link, uint32_t hint) {
  AddressParts parts;
  auto inImmediate = [&]() -> bool {
    if (!(parts.first = immediate_.NameOf(link))) return false;
    parts.middle = ".router";
    return true;
  };
  auto inLocal = [&]() -> bool {
    // A local name whose link was set aside by ReplaceGoneHolder still yields its address until
    // that link closes.
    if (!(parts.last = local_.NameOf(link))) {
      auto r = replacedLocal_.find(link);
      if (r == replacedLocal_.end()) return false;
      parts.last = &r->second.first;
    }
    parts.first = &nodeName_;
    parts.middle = ".";
    return true;
  };
  if (hint == 8 ? !(inLocal() || inImmediate()) : !(inImmediate() || inLocal()))
    return AddressParts{};
  return parts;
}

std::string TqMQ_Router::LinkAddress(IMsgConnection* link, uint32_t hint) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // The text is copied into a std::string before the lock goes; an unknown link gives the empty
  // string.
  return std::string(AddressText(LinkAddressLocked(link, hint)).view());
}

TqErr TqMQ_Router::GetLinkAddress(IMsgConnection* link, char* buffer, uint32_t size,
                                  uint32_t kindHint) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  AddressParts parts = LinkAddressLocked(link, kindHint);
  if (!parts.first) return TQERR_ROUTE_INVALID_ADDRESS;
  // Refuses an address longer than two names and a dot before anything is copied.
  if (parts.size() > 2 * kMaxName + 1) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_BUFFER_TOO_SMALL, kCat,
                "couldn't hold addr %s with buf %d", AddressText(parts).c_str(), 1025);
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  return copyCut(AddressText(parts).view(), buffer, size);
}

int32_t TqMQ_Router::GetRole() {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  return role_;
}

bool TqMQ_Router::IsLocalLoginAllowed() {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // Bit 1 must be set both in the role's permits and in the login state.
  return (rolePermits_ & loginState_ & 1) != 0;
}

bool TqMQ_Router::IsRemoteLoginAllowed() {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // rolePermits_ gets bit 2 for a server or root role and loginState_ gets it while a node name is
  // set, so only such a named node lets remote links log in.
  return (rolePermits_ & loginState_ & 2) != 0;
}

uint32_t TqMQ_Router::GetConfiguredLinkCount() {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // Set by SetNodeName: one for a configured uplink plus one per direct key, zero after logout.
  return configuredLinks_;
}

// Splits an address into node and app buffers under copyOut's rules, stopping at the node buffer's
// error. Without a dot the whole text is the node and the app is empty; with a leading dot the
// node is this process's node name.
TqErr TqMQ_Router::SplitAddress(const char* address, char* node, uint32_t* nodeSize, char* app,
                                 uint32_t* appSize) {
  if (!address || !nodeSize || !appSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (tooLong(address)) return TQERR_ROUTE_INVALID_ADDRESS;
  // Per posted message: the parts are read in place, the own node name only when asked for.
  const char* dot = std::strchr(address, '.');
  std::string own;
  std::string_view n, a;
  if (!dot) {
    n = address;
  } else if (dot == address) {
    own = processNodeName();
    n = own;
    a = dot + 1;
  } else {
    // The node buffer holds the whole address, cut at the dot.
    n = std::string_view(address, dot - address);
    a = dot + 1;
    uint32_t whole = static_cast<uint32_t>(std::strlen(address) + 1);
    if (!node) {
      *nodeSize = whole;
      return TQERR_COMMON_REAL_SIZE_RETURNED;
    }
    if (*nodeSize < whole) {
      // A short buffer gets the whole address cut to fit, and *nodeSize the size of the whole
      // address.
      copyOut(address, node, nodeSize);
      *nodeSize = whole;
      return TQERR_COMMON_BUFFER_TOO_SMALL;
    }
  }
  TqErr e = copyOut(n, node, nodeSize);
  if (e) return e;
  return copyOut(a, app, appSize);
}

// Always returns 0. With fillOwnNode, ".mail" and "N.mail" on node N have the same node; without
// it the empty node differs.
TqErr TqMQ_Router::CompareAddresses(const char* a, const char* b, bool fillOwnNode,
                                    bool* sameNode, bool* sameApp) {
  std::string na, aa, nb, ab;
  ParseAddress(a, fillOwnNode, &na, &aa, nullptr);
  ParseAddress(b, fillOwnNode, &nb, &ab, nullptr);
  if (sameNode) *sameNode = na == nb;
  if (sameApp) *sameApp = aa == ab;
  return 0;
}

// Kind of a router link: non-default links are neighbours (4); default ones are the uplink when
// outgoing (1), a downlink when incoming (2).
uint32_t TqMQ_Router::KindOf(IMsgConnection* link, const LinkEntry& entry) const {
  if (!entry.isDefault) return 4;
  return link->IsOutgoing() ? 1 : 2;
}

// Router links are looked up first, then local and set-aside local links (8); an unknown link gets
// 128. Always returns 0.
TqErr TqMQ_Router::GetLinkKind(IMsgConnection* link, uint32_t* kind) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  uint32_t k = 128;
  if (LinkEntry* e = immediate_.FindByLink(link, nullptr))
    k = KindOf(link, *e);
  else if (local_.FindByLink(link, nullptr) || replacedLocal_.count(link))
    k = 8;
  if (kind) *kind = k;
  return 0;
}

// Unlike copyOut, a null buffer is reported as TQERR_COMMON_BUFFER_TOO_SMALL with the needed size.
// The normal form comes from ParseAddress with this node filled in: ".mail" on node N gives
// "N.mail", 7 bytes.
TqErr TqMQ_Router::NormalizeAddress(const char* address, char* buffer, uint32_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (tooLong(address)) return TQERR_ROUTE_INVALID_ADDRESS;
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
  // Splits a comma list of names in place, so the caller's buffer gets NULs written into it.
  // Leading spaces are skipped and anything after a space inside an item is ignored. Example: "a,
  // b c,d" gives the names a, b and d; an empty item adds the empty name.
  if (!list) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t length = strnlen(list, 65536);
  // A text with no NUL within 65536 bytes is refused before the lock.
  if (length > 65535) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // The text is kept as given, before the in-place split changes the buffer; GetAdminList returns
  // this copy.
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
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // The whole list with its NUL must fit; otherwise nothing is copied and the needed size is not
  // reported.
  if (!buffer || size < adminText_.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, adminText_.c_str(), adminText_.size() + 1);
  return 0;
}

bool TqMQ_Router::IsAdmin(const char* name) {
  if (!name) return false;
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // A "*" entry admits every name.
  return admins_.count("*") != 0 || admins_.count(name) != 0;
}

// Finds sender and destination of a routed LLMsg. Flag bit 1 marks it routed; bit 2 means the body
// is a message block read by TqMsgGetStandartFieldsFromBlock. Otherwise the body starts with a
// 4-byte length n and n bytes holding the destination with its NUL, and the sender is left as the
// caller set it.
TqErr TqMQ_Router::GetLLMsgAddresses(uint32_t flags, uint32_t bodySize, const void* body,
                                     const char** sender, const char** destination) {
  if (!(flags & 1)) {
    if (sender) *sender = nullptr;
    if (destination) *destination = nullptr;
    return TQERR_ROUTE_NO_FLAG_TO_ROUTE;
  }
  if (flags & 2) {
    if (!body) return TQERR_COMMON_WRONG_ARGUMENTS;
    return TqMsgGetStandartFieldsFromBlock(body, bodySize, nullptr, nullptr, nullptr, sender,
                                           destination, nullptr, nullptr, nullptr);
  }
  if (!destination) return 0;
  if (!body) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (bodySize < 4) return TQERR_MSG_BAD_PARSE_BLOCK;
  uint32_t n;
  std::memcpy(&n, body, 4);
  // Example: bodySize 10 with n 6 and the bytes "B.app" plus NUL gives destination "B.app"; n 7
  // would run past the body and fails.
  if (n > bodySize - 4) return TQERR_MSG_BAD_PARSE_BLOCK;
  const char* text = static_cast<const char*>(body) + 4;
  if (n == 0 || !std::memchr(text, '\0', n)) return TQERR_MSG_BAD_PARSE_BLOCK;
  *destination = text;
  return 0;
}

// A direct link uses transitDirect_ as default, any other link transitDefault_; 0 means the
// message may pass.
TqErr TqMQ_Router::CheckTransit(const char* linkNode, const char* originNode, bool direct) {
  return transit_.Check(linkNode, originNode, direct ? transitDirect_ : transitDefault_)
             ? 0
             : TQERR_COMMON_MESSAGE_WAS_INTERCEPTED;
}

// ----------------------------------------------------------------------------- posting

TqErr TqMQ_Router::Post(const char* address, IBytesWLenPriority* buffer, uint32_t type,
                        const void* body, uint32_t size, uint32_t flags) {
  // Without an address the destination is read from the body; a body without one is refused.
  if (!address) {
    const char* destination = nullptr;
    GetLLMsgAddresses(flags, size, body, nullptr, &destination);
    if (!destination) return TQERR_MSG_BAD_PARSE_BLOCK;
    address = destination;
  }
  TQLOG_GATED(TqLogInfoEx, "post_route", "Posting LLMsg;type 0x%X;addr_to '%s';size %u;flags 0x%X",
              type, address, size, flags);
  IMsgConnection* link = nullptr;
  // The link from GetRoute carries a reference, released right after posting.
  TqErr e = GetRoute(address, &link, nullptr);
  if (e == 0) {
    e = buffer ? link->PostBuffer(buffer) : link->PostLLMsg(type, body, size, flags);
    link->Release();
    // A post that itself reports TQERR_ROUTE_NO_ROUTE goes on to the fallback below like a missing
    // route.
    if (e != TQERR_ROUTE_NO_ROUTE) return e;
  } else if (e == TQERR_ROUTE_ME_ITSELF) {
    // A message for this router itself is processed later from a copy, never on the caller's
    // stack, and counts as posted.
    processLater(host_, type, body, size, flags);
    return 0;
  } else if (e != TQERR_ROUTE_NO_ROUTE) {
    return e;
  }
  // Fallback for an unknown route: copies of the hole address and role are taken under the lock,
  // then used without it.
  std::string hole;
  int32_t role;
  {
    std::lock_guard<platform::RecursiveLock> g(lock_);
    hole = hole_;
    role = role_;
  }
  // Only a root node with a hole configured forwards there, and only message blocks, which carry
  // the sender field read below.
  if (role != 2 || hole.empty() || !(flags & 2)) return TQERR_ROUTE_NO_ROUTE;
  const void* from = nullptr;
  size_t fromSize = 0;
  e = TqMsgGetBinaryFieldFromBlock(body, size, "Tq_From", &from, &fromSize);
  if (e) return e;
  std::string sender(static_cast<const char*>(from), fromSize);
  // The sender text is cut at its first NUL, if any.
  sender.resize(strnlen(sender.c_str(), sender.size()));
  std::string node, app, normal;
  // A sender longer than kMaxName is not parsed and so never matches the hole.
  if (sender.size() <= kMaxName) ParseAddress(sender.c_str(), true, &node, &app, &normal);
  // A message that came from the hole address is not sent back there; it is dropped with 0.
  // Example: hole "N.gate" and sender ".gate" on node N normalise alike.
  if (normal == hole) return 0;
  e = GetRoute(hole.c_str(), &link, nullptr);
  if (e) return e;
  e = link->PostLLMsg(type, body, size, flags);
  link->Release();
  return e;
}

TqErr TqMQ_Router::PostBuffer(const char* address, IBytesWLenPriority* buffer) {
  // The buffer must hold a header, and the header's body size must fit in what follows it.
  if (!buffer || buffer->GetLength() < sizeof(LLMsgHeader)) return TQERR_COMMON_WRONG_ARGUMENTS;
  LLMsgHeader header;
  // The header is copied out rather than read in place, so the buffer's alignment does not matter.
  std::memcpy(&header, buffer->GetData(), sizeof header);
  if (header.size > buffer->GetLength() - sizeof header) return TQERR_MSG_BAD_PARSE_BLOCK;
  return Post(address, buffer, header.type, buffer->GetData() + sizeof header, header.size,
              header.flags);
}

TqErr TqMQ_Router::PostLLMsg(const char* address, uint32_t type, const void* body,
                             uint32_t size, uint32_t flags) {
  return Post(address, nullptr, type, body, size, flags);
}

TqErr TqMQ_Router::PostIfForeign(const char* address, uint32_t type, const void* body,
                                 uint32_t size, uint32_t flags) {
  // Posts only to another node: an empty node or this node's name gives 0 and nothing is sent. A
  // successful post returns TQERR_ROUTE_POSTED_TO_FOREIGN_ADDRESS rather than 0, so 0 always means
  // the message stays for this node.
  if (tooLong(address)) return TQERR_ROUTE_INVALID_ADDRESS;
  std::string node, app;
  ParseAddress(address, false, &node, &app, nullptr);
  {
    std::lock_guard<platform::RecursiveLock> g(lock_);
    if (node.empty() || node == nodeName_) return 0;
  }
  TqErr e = PostLLMsg(address, type, body, size, flags);
  return e ? e : TQERR_ROUTE_POSTED_TO_FOREIGN_ADDRESS;
}

TqErr TqMQ_Router::Broadcast(uint32_t type, const void* body, uint32_t size, uint32_t flags,
                             uint32_t mask) {
  // The whole walk runs under the lock, so the link tables cannot change between posts.
  std::lock_guard<platform::RecursiveLock> g(lock_);
  auto post = [&](const std::string& name, LinkEntry& entry, uint32_t kind, bool isLocal) {
    IMsgConnection* link = entry.link.get();
    // Bits 0x100 and 0x200 filter by direction only when either is set: 0x100 lets incoming links
    // through, 0x200 outgoing ones.
    if (mask & 0x300) {
      uint32_t need = link->IsOutgoing() ? 0x200 : 0x100;
      if (!(mask & need)) return;
    }
    // The kind bits then select: 8 local programs, 1 the uplink, 2 downlinks, 4 neighbours.
    // Example: mask 0x9 reaches local programs and the uplink.
    if (!(mask & kind)) return;
    // A reference is held across the post so the link stays an object while it is used.
    LinkRef hold(link);
    TqErr e = link->PostLLMsg(type, body, size, flags);
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't post broadcast LLMsg to the single connection;name '%s';"
                  "msg_conn 0x%X;is_def %d;is_local %d",
                  name.c_str(), ptr32(link), entry.isDefault ? 1 : 0, isLocal ? 1 : 0);
  };
  for (auto& [name, entry] : local_.entries()) post(name, entry, 8, true);
  for (auto& [name, entry] : immediate_.entries())
    post(name, entry, KindOf(entry.link.get(), entry), false);
  // Failures are only logged; the result is always 0.
  return 0;
}

// Only a root node with a hole address sends overseer notices, as "<node>.router" to
// ROOT.Overseer. The message is posted by the dedicated thread through CPostWithUserModule, never
// on the caller's stack.
void TqMQ_Router::NotifyOverseer(uint32_t type, const std::string& body) {
  std::string from;
  {
    std::lock_guard<platform::RecursiveLock> g(lock_);
    if (role_ != 2 || hole_.empty()) return;
    from = nodeName_ + ".router";
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "Overseer message type %x body:'%s'", type, body.c_str());
  TqMessage* msg = nullptr;
  TqErr e = TqMsgCreateMessage(&msg);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "NotifyOverseer(): TqMsgCreateMessage() failed");
    return;
  }
  // The message is freed on every way out but the one that hands it to the task.
  std::unique_ptr<TqMessage, TqErr (*)(TqMessage*)> owned(msg, &TqMsgFreeMessage);
  if ((e = TqMsgSetFieldStr(msg, "Tq_Category", "Tq_QUEUE_CORE"))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "NotifyOverseer(): TqMsgSetFieldStr() failed; field %s", "Tq_Category");
    return;
  }
  if ((e = TqMsgSetFieldStr(msg, "Tq_To", "ROOT.Overseer"))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "NotifyOverseer(): TqMsgSetFieldStr() failed;field %s", "Tq_To");
    return;
  }
  if ((e = TqMsgSetFieldStr(msg, "Tq_From", from.c_str()))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "NotifyOverseer(): TqMsgSetFieldStr() failed;field %s", "Tq_From");
    return;
  }
  if ((e = TqMsgSetFieldUINT32(msg, "Tq_Type", type))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "NotifyOverseer(): TqMsgSetFieldUINT32() failed;field %s", "Tq_Type");
    return;
  }
  if ((e = TqMsgSetFieldUINT8(msg, "Tq_Priority", 5))) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "NotifyOverseer(): TqMsgSetFieldUINT8() failed;field %s", "Tq_Priority");
    return;
  }
  // The route list and the added notice carry the text with its NUL; the deleted notice carries a
  // cut copy; any other type ends here and owned frees the message.
  if (type == kOverseerRouteList || type == kOverseerAdded) {
    e = TqMsgSetBody(msg, body.c_str(), body.size() + 1);
  } else if (type == kOverseerDeleted) {
    std::string text = body.substr(0, 1025);
    text.push_back('\0');
    e = TqMsgSetBody(msg, text.c_str(), text.size() + 1);
  } else {
    return;
  }
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "NotifyOverseer(): TqMsgSetBody() failed;field %s",
                "Tq_Body");
    return;
  }
  auto* task = new (std::nothrow) CPostWithUserModule(msg, host_);
  if (!task) {
    TQLOG_GATED(TqLogErrorEx, kCat, "No memory to post message to Overseer");
    return;
  }
  // From here the task owns the message and frees it in its destructor.
  owned.release();
  queue(host_, task);
}

// ----------------------------------------------------------------------------- transit

TqErr TqMQ_Router::ProcessStack(const LLMsgHeader* header, const void* body,
                                IMsgConnection* link) {
  // Decides for an LLMsg arriving on link: 0 leaves it to be processed on this node, any other
  // result means the router took it, forwarded or dropped.
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // Messages without the routed flag are left alone.
  if (!(header->flags & 1)) return 0;
  const char* sender = nullptr;
  const char* destination = nullptr;
  GetLLMsgAddresses(header->flags, header->size, body, &sender, &destination);
  if (!destination) return TQERR_MSG_BAD_PARSE_BLOCK;
  const char* dot = std::strchr(destination, '.');
  // A message for this router itself, "N.router" or ".router", is left to local processing.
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
  // Downlinks (2) and neighbours (4) pass the transit rules for their node and the sender's node,
  // neighbours with transitDirect_ as default. The uplink (1) is not checked.
  if (kind == 2 || kind == 4) {
    std::string address = LinkAddress(link, 4);
    if (address.empty()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_ROUTE_INVALID_ADDRESS, kCat,
                  "TqMQ_Router::ProcessStack, transit check; IMsgConnection 0x%X", ptr32(link));
      return TQERR_ROUTE_INVALID_ADDRESS;
    }
    // The link's node is its address up to the dot: "B.router" gives B.
    std::string linkNode = address.substr(0, address.find('.'));
    if (CheckTransit(linkNode.c_str(), senderNode.c_str(), kind == 4)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_MESSAGE_WAS_INTERCEPTED, kCat,
                  "TqMQ_Router::ProcessStack, transit check; IMsgConnection 0x%X", ptr32(link));
      return TQERR_COMMON_MESSAGE_WAS_INTERCEPTED;
    }
  } else if (kind == 128) {
    // A link known to no table gets nothing through.
    TQLOG_GATED(TqLogInfoEx, kCat,
                "Message was intercepted: unknown connection type; from %s; "
                "IMsgConnection 0x%X",
                sender ? sender : "", ptr32(link));
    return TQERR_COMMON_MESSAGE_WAS_INTERCEPTED;
  }
  // In this type range a message naming this node stays local instead of being forwarded.
  if (header->type >= 0x9000 && header->type <= 0x9FFF) {
    std::string destNode = dot ? std::string(destination, dot - destination) : destination;
    if (destNode == nodeName_) return 0;
  }
  if (kind == 8) {
    // A local program speaks only for itself: its messages carry its own address.
    bool own = false;
    // Example: a link registered as mail on node N has the address "N.mail"; a sender ".mail"
    // normalises to the same text and passes, "M.mail" does not. A message without a block has no
    // sender and is dropped.
    if ((header->flags & 2) && sender && std::strlen(sender) <= kMaxName) {
      std::string node, app, normal;
      ParseAddress(sender, true, &node, &app, &normal);
      own = normal == LinkAddress(link, 8);
    }
    if (!own) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_MESSAGE_WAS_INTERCEPTED, kCat,
                  "Message from a local program with a foreign sender was dropped;"
                  "from '%s'; IMsgConnection 0x%X",
                  sender ? sender : "", ptr32(link));
      return TQERR_COMMON_MESSAGE_WAS_INTERCEPTED;
    }
  }
  // Success is reported as TQERR_COMMON_MESSAGE_WAS_INTERCEPTED too, since 0 is kept for messages
  // left to this node.
  TqErr e = PostLLMsg(destination, header->type, body, header->size, header->flags);
  return e ? e : TQERR_COMMON_MESSAGE_WAS_INTERCEPTED;
}

// ----------------------------------------------------------------------------- route exchange

TqErr TqMQ_Router::ProcessLLMsg(const LLMsgHeader* header, const void* body,
                                IMsgConnection* link) {
  // Runs on the thread that read the message, for the types registered in getService; types other
  // than the five route exchange ones are ignored with 0.
  Handler handler = nullptr;
  switch (header->type) {
    case kAddRoute:
      handler = &TqMQ_Router::OnLLMsgAddRoute;
      break;
    case kDelRoute:
      handler = &TqMQ_Router::OnLLMsgDelRoute;
      break;
    case kPing:
      handler = &TqMQ_Router::OnLLMsgPing;
      break;
    case kPingReply:
      handler = &TqMQ_Router::OnLLMsgPingReply;
      break;
    case kDelExtraRouter:
      handler = &TqMQ_Router::OnLLMsgDelExtraRouter;
      break;
    default: return 0;
  }
  const char* text = static_cast<const char*>(body);
  // The node name must end within the body's declared size; an empty or unterminated body is
  // dropped.
  if (!text || !std::memchr(text, '\0', header->size)) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Route exchange LLMsg 0x%X without a node name dropped; IMsgConnection 0x%X",
                header->type, ptr32(link));
    return 0;
  }
  std::string name(text);
  // An over-long name is dropped without a log line.
  if (name.size() > kMaxName) return 0;
  // An add route is checked against the transit rules here, before queueing, with the link's node
  // and the announced name's part before its dot.
  if (header->type == kAddRoute) {
    uint32_t kind = 128;
    GetLinkKind(link, &kind);
    std::string address = LinkAddress(link, 128);
    if (address.empty()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_ROUTE_INVALID_ADDRESS, kCat,
                  "LLMsg:ADDRoute, transit check; IMsgConnection 0x%X", ptr32(link));
      return 0;
    }
    std::string linkNode = address.substr(0, address.find('.'));
    std::string origin = name.substr(0, name.find('.'));
    if (CheckTransit(linkNode.c_str(), origin.c_str(), kind == 4)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_MESSAGE_WAS_INTERCEPTED, kCat,
                  "LLMsg:ADDRoute, transit check; IMsgConnection 0x%X", ptr32(link));
      return 0;
    }
  }
  // All checks passed: the handler runs later on the dedicated thread, and the result is 0
  // whatever happens there.
  queue(host_, new CProcessAsyncFn(this, header->type, name, link, handler));
  return 0;
}

// Router links are kinds 1, 2 and 4; add and delete notices are taken only from downlinks (2). The
// handler runs after the lock block ends and takes the lock itself.
void TqMQ_Router::OnExchange(uint32_t type, Handler handler, const std::string& name,
                             IMsgConnection* link) {
  {
    // Checked here, on the dedicated thread, where the link notifications run too: a link
    // that closed after the message was read is no router link any more.
    std::lock_guard<platform::RecursiveLock> g(lock_);
    uint32_t kind = 128;
    GetLinkKind(link, &kind);
    if (kind != 1 && kind != 2 && kind != 4) {
      TQLOG_GATED(TqLogWarningEx, kCat,
                  "!!!ATTENTION!!! Route exchange LLMsg 0x%X '%s' from a link that is not a "
                  "router link dropped;IMsgConnection 0x%X;kind %u",
                  type, name.c_str(), ptr32(link), kind);
      return;
    }
    if ((type == kAddRoute || type == kDelRoute) && kind != 2) {
      TQLOG_GATED(TqLogWarningEx, kCat,
                  "!!!ATTENTION!!! Route exchange LLMsg 0x%X '%s' from a router link that is not "
                  "a downlink dropped;via '%s'",
                  type, name.c_str(), LinkAddress(link, 128).c_str());
      return;
    }
  }
  (this->*handler)(name, link);
}

namespace {
// The details that end every line about one link, as arguments for ROUTE_LINK_DETAILS: name, link,
// LUID, host, port, then the link's outgoing and default flags for the formats that show them.
struct LinkDetails {
  // A null link gives zeros and an empty host.
  explicit LinkDetails(IMsgConnection* link)
      : id(ptr32(link)),
        luid(link ? link->GetLUID() : 0),
        port(link ? link->GetPort() : 0u),
        outgoing(link && link->IsOutgoing() ? 1 : 0),
        isDefault(link && link->IsDefault() ? 1 : 0) {
    if (link) link->GetHost(host, sizeof host);
  }
  uint32_t id;
  unsigned long long luid;
  uint32_t port;
  int outgoing;
  int isDefault;
  // Zeroed, so a null link logs an empty host.
  char host[256] = {};
};
}  // namespace

// One line about a link behind its own trace gate: the format is a literal whose arguments
// are the link's details (ROUTE_LINK_DETAILS, for router links followed by ROUTE_LINK_FLAGS),
// in the second form after one word of text.
#define ROUTE_LINK_DETAILS ";name '%s';iMsgConn 0x%X;LUID 0x%I64X;host '%s';port %u"
#define ROUTE_LINK_FLAGS ";outgoing %d;def %d"
// The outgoing and default flags are always passed; a format without ROUTE_LINK_FLAGS leaves them
// unused. name may be a C string or a std::string.
#define ROUTE_LOG_LINK(fn, format, name, link)                                           \
  do {                                                                                   \
    const LinkDetails details_(link);                                                    \
    TQLOG_GATED(fn, kCat, format, std::string(name).c_str(), details_.id, details_.luid, \
                details_.host, details_.port, details_.outgoing, details_.isDefault);    \
  } while (0)
#define ROUTE_LOG_LINK_WORD(fn, format, word, name, link)                                      \
  do {                                                                                         \
    const LinkDetails details_(link);                                                          \
    TQLOG_GATED(fn, kCat, format, word, std::string(name).c_str(), details_.id, details_.luid, \
                details_.host, details_.port, details_.outgoing, details_.isDefault);          \
  } while (0)

// Announces a node to the uplink, name sent with its NUL; a node without an uplink tells the
// overseer instead. Returns the post's result, or 0 on the overseer way.
TqErr TqMQ_Router::SendAddRoute(const std::string& name) {
  std::unique_lock<platform::RecursiveLock> g(lock_);
  if (!uplink_.get()) {
    // unlock releases only this call's level of the recursive lock; a caller holding lock_ keeps
    // it through NotifyOverseer.
    g.unlock();
    NotifyOverseer(kOverseerAdded, name);
    return 0;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "SEND_ADD_ROUTE '%s' via us  --> '%s'", name.c_str(),
              uplinkName_.c_str());
  return uplink_.get()->PostLLMsg(kAddRoute, name.c_str(), name.size() + 1, kExchangeFlags);
}

// The delete counterpart of SendAddRoute, with the same uplink-or-overseer choice.
TqErr TqMQ_Router::SendDelRoute(const std::string& name) {
  std::unique_lock<platform::RecursiveLock> g(lock_);
  if (!uplink_.get()) {
    g.unlock();
    NotifyOverseer(kOverseerDeleted, name);
    return 0;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "SEND_DEL_ROUTE '%s' via us  --> '%s'", name.c_str(),
              uplinkName_.c_str());
  return uplink_.get()->PostLLMsg(kDelRoute, name.c_str(), name.size() + 1, kExchangeFlags);
}

// Sends a ping for name down link and keeps the time of the outstanding ping in the immediate
// entry of that name, if there is one.
void TqMQ_Router::SendLLMsgPing(IMsgConnection* link, const std::string& name) {
  if (!link) return;
  std::lock_guard<platform::RecursiveLock> g(lock_);
  if (LinkEntry* e = immediate_.Find(name)) {
    uint32_t now = platform::tickCount();
    if (e->pingSent == 0) {
      // 0 means no ping outstanding, so a tick count of 0 is stored as 1.
      e->pingSent = now ? now : 1;
    } else if (now - e->pingSent > pingTimeout_) {
      TQLOG_GATED(TqLogWarningEx, kCat, "Ping reply from %s was lost", name.c_str());
      e->pingSent = 0;
    }
  }
  // The ping is posted whether or not a reply is outstanding.
  link->PostLLMsg(kPing, name.c_str(), name.size() + 1, kExchangeFlags);
  TQLOG_GATED(TqLogInfoEx, kCat, "SendLLMsgPing '%s' via '%s' send llmsg for PING router",
              name.c_str(), LinkAddress(link, 128).c_str());
}

// Asks the router behind link to drop the router named name; OnLLMsgDelExtraRouter on the other
// side acts only when it came from its uplink.
void TqMQ_Router::SendLLMsgDelExtraRouter(IMsgConnection* link, const std::string& name) {
  if (!link) return;
  link->PostLLMsg(kDelExtraRouter, name.c_str(), name.size() + 1, kExchangeFlags);
  TQLOG_GATED(TqLogInfoEx, kCat,
              "SendLLMsgDelExtraRouter '%s' via '%s' send llmsg for delete router", name.c_str(),
              LinkAddress(link, 128).c_str());
}

namespace {
// The uplink is the outgoing default link; pings and extra-router deletions are taken only from
// it.
bool fromUplink(IMsgConnection* link) { return link && link->IsOutgoing() && link->IsDefault(); }
}  // namespace

// A downlink announces a node. A node already reachable, as an immediate link or a dynamic route,
// is refused: the announcing side is told to drop its extra router and the known path is pinged.
// Otherwise the route is recorded through link and passed up.
void TqMQ_Router::OnLLMsgAddRoute(const std::string& name, IMsgConnection* link) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  TQLOG_GATED(TqLogInfoEx, kCat, "ADD_ROUTE '%s' via '%s'", name.c_str(),
              LinkAddress(link, 128).c_str());
  if (LinkEntry* e = immediate_.Find(name); e && e->link.get()) {
    // The copy keeps the registered link referenced while messages go out.
    LinkRef registered = e->link;
    SendLLMsgDelExtraRouter(link, name);
    ROUTE_LOG_LINK(
        TqLogErrorEx,
        "(OnLLMsgAddRoute)Can't accept remote immediate connection  - this node is already exist "
        "(find in imediate list connections). Node will be disconnected." ROUTE_LINK_DETAILS ";",
        name, link);
    SendLLMsgPing(registered.get(), name);
    return;
  }
  if (auto d = dynRoutes_.find(name); d != dynRoutes_.end()) {
    LinkRef registered = d->second;
    SendLLMsgDelExtraRouter(link, name);
    ROUTE_LOG_LINK(
        TqLogErrorEx,
        "(OnLLMsgAddRoute)Can't accept remote immediate connection  - this node is already "
        "exist(find in m_dyn_routes). Node will be disconnected." ROUTE_LINK_DETAILS ";",
        name, link);
    SendLLMsgPing(registered.get(), name);
    return;
  }
  dynRoutes_[name] = LinkRef(link);
  SendAddRoute(name);
}

// Removes a route only when it runs through the link that sends the delete; a delete from another
// link is logged and ignored, so one downlink cannot withdraw another's route.
void TqMQ_Router::OnLLMsgDelRoute(const std::string& name, IMsgConnection* link) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  std::string via = LinkAddress(link, 128);
  TQLOG_GATED(TqLogInfoEx, kCat, "DEL_ROUTE '%s' via '%s'", name.c_str(), via.c_str());
  auto d = dynRoutes_.find(name);
  if (d == dynRoutes_.end() || d->second.get() != link) {
    TQLOG_GATED(TqLogInfoEx, kCat, "DEL_ROUTE '%s' via '%s' error, no such route", name.c_str(),
                via.c_str());
    return;
  }
  dynRoutes_.erase(d);
  SendDelRoute(name);
}

// A ping comes only from the uplink: it is answered when it names this node, and passed on down
// toward the name through an immediate link or a dynamic route.
void TqMQ_Router::OnLLMsgPing(const std::string& name, IMsgConnection* link) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  std::string via = LinkAddress(link, 128);
  if (!fromUplink(link)) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "!!!ATTENTION!!! PING  from downlink '%s' via '%s' received llmsg.", name.c_str(),
                via.c_str());
    return;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "OnLLMsgPing '%s' via '%s' received llmsg for PING extra router",
              name.c_str(), via.c_str());
  if (name == nodeName_) link->PostLLMsg(kPingReply, name.c_str(), name.size() + 1, kExchangeFlags);
  if (LinkEntry* e = immediate_.Find(name); e && e->link.get()) {
    LinkRef target = e->link;
    SendLLMsgPing(target.get(), name);
  } else if (auto d = dynRoutes_.find(name); d != dynRoutes_.end()) {
    LinkRef target = d->second;
    SendLLMsgPing(target.get(), name);
    ROUTE_LOG_LINK(TqLogInfoEx,
                   "(OnLLMsgPing)Retransmit message fo PING extra router." ROUTE_LINK_DETAILS ";",
                   name, link);
  }
}

// A reply is taken only from a link other than the uplink; it clears the outstanding ping of the
// immediate entry with that name.
void TqMQ_Router::OnLLMsgPingReply(const std::string& name, IMsgConnection* link) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  if (fromUplink(link)) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "!!!ATTENTION!!! (OnLLMsgPingReply) PingReply  from UpLink '%s' via '%s' "
                "received llmsg for router",
                name.c_str(), LinkAddress(link, 128).c_str());
    return;
  }
  if (LinkEntry* e = immediate_.Find(name))
    e->pingSent = 0;
  else
    TQLOG_GATED(TqLogErrorEx, kCat,
                "!!!ATTENTION!!! (OnLLMsgPingReply) addres - '%s'  not found in map.",
                name.c_str());
}

// Taken only from the uplink: an immediate link with the name is closed; a dynamic route passes
// the request on down toward it.
void TqMQ_Router::OnLLMsgDelExtraRouter(const std::string& name, IMsgConnection* link) {
  std::unique_lock<platform::RecursiveLock> g(lock_);
  std::string via = LinkAddress(link, 128);
  if (!fromUplink(link)) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "!!!ATTENTION!!! DEL_EXTRA_ROUTER  from downlink '%s' via '%s' received llmsg "
                "for delete router",
                name.c_str(), via.c_str());
    return;
  }
  TQLOG_GATED(TqLogInfoEx, kCat,
              "OnLLMsgDelExtraRouter '%s' via '%s' received llmsg for delete router", name.c_str(),
              via.c_str());
  if (LinkEntry* e = immediate_.Find(name); e && e->link.get()) {
    LinkRef target = e->link;
    // The lock is released before Close, while target keeps the link referenced through it.
    g.unlock();
    target.get()->Close(true, false, nullptr);
    TQLOG_GATED(TqLogInfoEx, kCat, "+++DEL_EXTRA_ROUTER '%s' router was disconnected",
                name.c_str());
    return;
  }
  if (auto d = dynRoutes_.find(name); d != dynRoutes_.end()) {
    LinkRef target = d->second;
    SendLLMsgDelExtraRouter(target.get(), name);
    ROUTE_LOG_LINK(
        TqLogInfoEx,
        "(OnLLMsgDelExtraRouter)Retransmit message fo deleting extra router." ROUTE_LINK_DETAILS
        ";",
        name, link);
  }
}

// ----------------------------------------------------------------------------- node login

void TqMQ_Router::ConnectConfigured(const std::string& address, bool isDefault) {
  // Starts a configured link; failures are silent. The reference Connect hands back is released
  // once the link is asked to connect.
  IMsgConnection* link = nullptr;
  if (host_->Connect(address.c_str(), 0, &link, isDefault) == 0 && link) {
    link->Connect(nullptr);
    link->Release();
  }
}

// Logs in with a name or logs out with an empty or null one; a named node cannot be renamed
// without a logout first. Login reads the role, connects the configured uplink and direct links
// and remembers a LUID; logout disconnects the router links and closes connections. Both mirror
// the name, reread the hole address and tell the user module, services and replica with no lock
// held.
TqErr TqMQ_Router::SetNodeName(const char* nodeName, uint32_t loginId) {
  std::string name = nodeName ? nodeName : "";
  if (name.size() > kMaxName) return TQERR_ROUTE_INVALID_ADDRESS;
  std::unique_lock<platform::RecursiveLock> g(lock_);
  if (!nodeName_.empty() && !name.empty()) return TQERR_ROUTE_NODE_NAME_YET_ASSIGNED;
  nodeName_ = name;
  std::string roleText = "client";
  if (!name.empty()) {
    loginState_ |= 2;
    // Remote links whose LUID is not above this sequence are closed by OnLoginSucceeded as made
    // before the login.
    loginLuid_ = host_->GetSequence();
    if (IUser* user = host_->GetUser()) user->ResetLinkCounters(loginLuid_);
    std::string type = iniStr("routeinfo", "type");
    // Example: type "Root" gives role 2, "server" 1, an empty or any other word 0.
    role_ = iequals(type.c_str(), "server") ? 1 : iequals(type.c_str(), "root") ? 2 : 0;
    // Any other word runs the node as a client; a misspelt role should not do so silently.
    if (role_ == 0 && !type.empty() && !iequals(type.c_str(), "client"))
      TqLogWarningEx(kCat, "Invalid INI value;section 'routeinfo';key 'type';value '%s';role client assumed",
                     type.c_str());
    if (role_) {
      rolePermits_ |= 2;
      roleText = type;
    } else {
      rolePermits_ &= ~2u;
    }
    std::string uplink = iniStr("routeinfo", "default");
    if (role_ != 2 && uplink.empty())
      TQLOG_GATED(TqLogWarningEx, kCat, "Non-root node '%s' has no uplink", name.c_str());
    if (role_ == 2 && !uplink.empty()) {
      TQLOG_GATED(TqLogErrorEx, kCat, "Root(!) node '%s' has unexpected uplink '%s'", name.c_str(),
                  uplink.c_str());
      // A root with an uplink shuts the process down; the rest of the login still runs.
      host_->Shutdown(13);
    }
    // Connections are started with the lock released.
    g.unlock();
    if (!uplink.empty()) ConnectConfigured(uplink, true);
    std::vector<std::string> direct;
    auto proc = [](const char* section, const char* key, char* value, void* context) -> TqErr {
      if (!section || !key) return TQERR_COMMON_CANCEL_ENUM;
      // Each key named direct adds one address, connected as a non-default link, which
      // RegisterOutgoing files as a neighbour.
      if (iequals(key, "direct") && value && *value)
        static_cast<std::vector<std::string>*>(context)->emplace_back(value);
      return 0;
    };
    TqIniCustEnumKeys(TQINI_PROCESS, "routeinfo", proc, &direct);
    for (const std::string& d : direct) ConnectConfigured(d, false);
    g.lock();
    // Counts the links configured, not the ones that came up.
    configuredLinks_ = (uplink.empty() ? 0 : 1) + static_cast<uint32_t>(direct.size());
  } else {
    loginState_ &= ~2u;
    TQLOG_GATED(TqLogInfoEx, kCat,
                "All routers will be disconnected, because this router is logged out");
    for (auto& [key, entry] : immediate_.entries()) {
      if (entry.visited) continue;
      entry.visited = true;
      entry.link.get()->Disconnect(true, true);
    }
    g.unlock();
    // All other connections are then closed, outside the lock.
    host_->CloseConnections(true, true, 1, 0xFFFFFFFFu, 0xFFFFFFFFu);
    g.lock();
    configuredLinks_ = 0;
    // On logout the role word reported is the role kept from the login.
    roleText = role_ == 0 ? "client" : role_ == 1 ? "server" : "root";
  }
  {
    std::lock_guard<std::mutex> n(g_nodeLock);
    // ParseAddress reads the new name from here on.
    g_nodeName = nodeName_;
  }
  std::string hole = iniStr("routeinfo", "p1Hole");
  // An empty or over-long p1Hole clears the hole; otherwise it is kept in normal form, which Post
  // compares normalised senders with.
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
  TQLOG_GATED(TqLogInfoEx, kCat, "Nodename '%s' set, role: %s", name.c_str(), roleText.c_str());
  return 0;
}

// Caller holds lock_; counts the router links this router opened, the uplink and configured
// neighbours.
uint32_t TqMQ_Router::CountOutgoing() {
  uint32_t n = 0;
  for (auto& [key, entry] : immediate_.entries())
    if (entry.link.get()->IsOutgoing()) ++n;
  return n;
}

// Files a link that finished its login. Remote links are closed when this node has no name or the
// link's LUID is not above the one taken at login; then outgoing links go to RegisterOutgoing,
// local ones to RegisterLocal, the rest to RegisterIncoming.
void TqMQ_Router::OnLoginSucceeded(IMsgConnection* link, bool local, bool oppositeDefault,
                                   const char* oppositeAddress) {
  if (!link) return;
  const char* peer = oppositeAddress ? oppositeAddress : "";
  if (!local) {
    std::unique_lock<platform::RecursiveLock> g(lock_);
    if (nodeName_.empty()) {
      g.unlock();
      link->Close(true, true, nullptr);
      return;
    }
    if (link->GetLUID() <= loginLuid_) {
      g.unlock();
      TQLOG_GATED(TqLogWarningEx, kCat,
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

// The key is the node part of the peer's address, and a node already in immediate_ closes the new
// link. A non-default link becomes a neighbour; the default one becomes the uplink and every
// dynamic route is announced to it.
void TqMQ_Router::RegisterOutgoing(IMsgConnection* link, bool isDefault, const char* peer) {
  if (tooLong(peer)) return link->Close(true, true, nullptr);
  std::string key, app;
  ParseAddress(peer, true, &key, &app, nullptr);
  std::unique_lock<platform::RecursiveLock> g(lock_);
  if (!immediate_.Insert(key, link, isDefault)) {
    g.unlock();
    ROUTE_LOG_LINK(
        TqLogErrorEx,
        "Can't establish remote connection  - this node is possible already exist (can't add node "
        "to connection map). Node will be disconnected." ROUTE_LINK_DETAILS ROUTE_LINK_FLAGS,
        key, link);
    link->Close(true, true, nullptr);
    return;
  }
  ++counters_[2];
  if (!isDefault) {
    neighbours_[key] = LinkRef(link);
  } else {
    uplinkName_ = key;
    uplink_ = LinkRef(link);
    // Example: routes B and C learned from downlinks are each sent up as an add route once the
    // uplink comes.
    for (auto& [node, route] : dynRoutes_) SendAddRoute(node);
  }
  uint32_t outgoing = CountOutgoing();
  g.unlock();
  // The user module hears the new count of outgoing router links outside the lock.
  if (IUser* user = host_->GetUser()) user->NotifyRouterLinksUp(outgoing, link->GetLUID());
  ROUTE_LOG_LINK_WORD(TqLogInfoEx,
                      "Outgoing connection with %s established" ROUTE_LINK_DETAILS ROUTE_LINK_FLAGS,
                      isDefault ? "uplink" : "neighbour", key, link);
}

// Accepts a local program under its name, a leading dot dropped; the name router is reserved, and
// it and over-long names are refused with a close.
void TqMQ_Router::RegisterLocal(IMsgConnection* link, const char* name) {
  if (!link) return;
  if (!name) name = "";
  if (*name == '.') ++name;
  if (std::strcmp(name, "router") == 0 || std::strlen(name) > kMaxName) {
    ROUTE_LOG_LINK(TqLogErrorEx,
                   "Can't accept local connection due to bad name. Node will be "
                   "disconnected." ROUTE_LINK_DETAILS,
                   name, link);
    link->Close(true, true, nullptr);
    return;
  }
  std::unique_lock<platform::RecursiveLock> g(lock_);
  LinkRef gone;
  // When the name is taken, ReplaceGoneHolder frees it only if the holder's process is gone, and
  // the second Insert then takes it.
  bool added = local_.Insert(name, link, false) ||
               (ReplaceGoneHolder(name, &gone) && local_.Insert(name, link, false));
  if (added) ++counters_[0];
  // On a root, the login of the hole's program sends the overseer the current routes: a header
  // line, then one line per node such as "B,,".
  if (role_ == 2 && !holeApp_.empty() && holeApp_ == name) {
    std::string list = "Name,Index,Level,,\n";
    for (auto& [node, route] : dynRoutes_) list += node + ",,\n";
    NotifyOverseer(kOverseerRouteList, list);
  }
  g.unlock();
  if (gone.get()) {
    // Nothing the old link still holds can reach a program that is gone.
    ROUTE_LOG_LINK(TqLogWarningEx,
                   "Local connection closed: its program's process is gone and a new login "
                   "takes the name" ROUTE_LINK_DETAILS,
                   name, gone.get());
    gone.get()->Close(true, false, nullptr);
  }
  if (added) {
    ROUTE_LOG_LINK(TqLogInfoEx, "Incoming local connection accepted" ROUTE_LINK_DETAILS, name,
                   link);
    return;
  }
  ROUTE_LOG_LINK(TqLogErrorEx,
                 "Can't accept local connection  - this node is possible already exist (can't add "
                 "node to connection map). Node will be disconnected." ROUTE_LINK_DETAILS,
                 name, link);
  link->Close(true, true, nullptr);
  // After refusing the new link, a ping-type LLMsg with no body and flags 0 is posted to the
  // holder's local address.
  PostLLMsg((std::string(".") + name).c_str(), kPing, nullptr, 0, 0);
}

// Caller holds lock_. On true the holder's link is taken out of local_ and kept in replacedLocal_
// with its name and a reference, so LinkAddress and GetLinkKind still know it until OnClose; *gone
// gets that link for the caller to close.
bool TqMQ_Router::ReplaceGoneHolder(const std::string& name, LinkRef* gone) {
  LinkEntry* holder = local_.Find(name);
  if (!holder) return false;
  // The kernel named the process at the other end when the local queue accepted the link; a
  // link without one (TCP, a virtual connection) is never taken for gone here. A process id
  // that another process reuses meanwhile keeps the name held, as before.
  IMsgConnection* link = holder->link.get();
  uint32_t pid = link->GetPeerProcessId();
  if (pid == 0 || platform::processExists(pid)) return false;
  *gone = holder->link;
  local_.Remove(link, nullptr);
  if (counters_[0]) --counters_[0];
  replacedLocal_[link] = {name, *gone};
  return true;
}

// Files an incoming router link under its peer's node. A peer with this node's name, or a node
// already in immediate_ or in the dynamic routes, is refused; in the last two cases the known path
// is pinged. A non-default link is a neighbour; a default one is a downlink, recorded as a route
// to its own node and announced up.
void TqMQ_Router::RegisterIncoming(IMsgConnection* link, bool isDefault, const char* peer) {
  if (tooLong(peer)) return link->Close(true, false, nullptr);
  std::string key, app;
  ParseAddress(peer, true, &key, &app, nullptr);
  std::unique_lock<platform::RecursiveLock> g(lock_);
  if (key == nodeName_) {
    g.unlock();
    ROUTE_LOG_LINK(TqLogErrorEx,
                   "Can't accept remote connection due to the same name. Node will be "
                   "disconnected." ROUTE_LINK_DETAILS ROUTE_LINK_FLAGS,
                   key, link);
    link->Close(true, false, nullptr);
    return;
  }
  if (!immediate_.Insert(key, link, isDefault)) {
    // Insert failed, so the entry exists and Find does not return null here.
    LinkRef registered = immediate_.Find(key)->link;
    g.unlock();
    ROUTE_LOG_LINK(
        TqLogErrorEx,
        "Can't accept remote immediate connection  - this node is already exist (find in imediate "
        "list connections). Node will be disconnected." ROUTE_LINK_DETAILS ROUTE_LINK_FLAGS,
        key, link);
    link->Close(true, false, nullptr);
    g.lock();
    // The ping runs with the lock taken again.
    SendLLMsgPing(registered.get(), key);
    return;
  }
  // The link is in immediate_ from here on, also when the dynamic route check below refuses it.
  ++counters_[1];
  if (auto d = dynRoutes_.find(key); d != dynRoutes_.end()) {
    LinkRef route = d->second;
    g.unlock();
    ROUTE_LOG_LINK(TqLogErrorEx,
                   "Can't accept remote immediate connection  - this node is already exist(find in "
                   "m_dyn_routes). Node will be disconnected." ROUTE_LINK_DETAILS ROUTE_LINK_FLAGS,
                   key, link);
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
  ROUTE_LOG_LINK_WORD(TqLogInfoEx,
                      "Incoming connection from %s accepted" ROUTE_LINK_DETAILS ROUTE_LINK_FLAGS,
                      isDefault ? "downlink" : "neighbour", key, link);
}

void TqMQ_Router::OnLoginFailed(IMsgConnection*, TqErr) {
  if (IUser* user = host_->GetUser()) user->NotifyLoginFailed();
}

// Removes a closed link from every table. A router link also leaves the neighbours, the uplink if
// it was one, and every dynamic route through it, and the user module hears the outgoing count
// left. The counters never go below zero.
void TqMQ_Router::OnClose(IMsgConnection* link, uint32_t, uint32_t, const char*) {
  if (!link) return;
  TQLOG_GATED(TqLogInfoEx, kCat, "OnClose started. %s", LinkAddress(link, 128).c_str());
  std::unique_lock<platform::RecursiveLock> g(lock_);
  // Keeps link referenced while the tables that hold it are cleared.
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
    }
    WithdrawRoutesThrough(link);
    uint32_t left = CountOutgoing();
    g.unlock();
    if (IUser* user = host_->GetUser()) user->SetRouterLinksUp(left);
    ROUTE_LOG_LINK_WORD(TqLogInfoEx, "%s connection closed" ROUTE_LINK_DETAILS ROUTE_LINK_FLAGS,
                        outgoing ? "Outgoing" : "Incoming", key, link);
    return;
  }
  // Only a downlink announces routes, but whatever link a route points at, it goes with it:
  // a route left behind would name a closed link and refuse its node for good.
  WithdrawRoutesThrough(link);
  if (local_.Remove(link, &key)) {
    if (counters_[0]) --counters_[0];
    ROUTE_LOG_LINK(TqLogInfoEx, "Incoming local connection closed" ROUTE_LINK_DETAILS, key, link);
  } else if (auto r = replacedLocal_.find(link); r != replacedLocal_.end()) {
    // A local link set aside by ReplaceGoneHolder is forgotten only now; its name already belongs
    // to the newer link.
    key = r->second.first;
    replacedLocal_.erase(r);
    ROUTE_LOG_LINK(TqLogInfoEx, "Incoming local connection closed" ROUTE_LINK_DETAILS, key, link);
  }
}

// A caller may hold lock_ already, which the recursive lock allows. The scan restarts from the
// beginning after each erase instead of keeping an iterator across SendDelRoute.
void TqMQ_Router::WithdrawRoutesThrough(IMsgConnection* link) {
  std::lock_guard<platform::RecursiveLock> g(lock_);
  // Each node once, in key order; SendDelRoute posts or tells the overseer.
  for (;;) {
    auto it = dynRoutes_.begin();
    while (it != dynRoutes_.end() && it->second.get() != link) ++it;
    if (it == dynRoutes_.end()) break;
    std::string node = it->first;
    dynRoutes_.erase(it);
    SendDelRoute(node);
  }
}

// Registration runs later on the dedicated thread, as a local program named appName; a bad name
// closes the link there.
TqErr TqMQ_Router::RegisterVirtualConnection(IMsgConnection* link, const char* appName) {
  if (!link) return TQERR_COMMON_WRONG_ARGUMENTS;
  queue(host_, new CProcessAsync(this, link, appName));
  return 0;
}

TqErr TqMQ_Router::UnregisterVirtualConnection(IMsgConnection* link) {
  // Undone at once by the same path as a close, on the caller's thread.
  OnClose(link, 0, 8, "");
  return 0;
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

// Creates the router and hands it out as IRouter, then registers it for LLMsg types 0x1000 to
// 0x1FFF, the range that holds the route exchange types. A failed registration returns false with
// *service already set.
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
  // The link notification handler added in the constructor goes first, then this module's
  // reference.
  router->host()->RemoveLinkNotifHandler(router);
  router->Release();
}

// The routing module takes no load-once guard.
TQ_PLUGIN_ENTRY_PAIR("RouterRoute", getService, freeService);

}  // namespace

}  // namespace RouterRoute
