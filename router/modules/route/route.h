// The routing module ":RouterRoute:": the router's node name and role, its uplink, the links
// to neighbours, to routers below and to local programs, the routes learned from below, the
// route lookup, posting and broadcast, route exchange with other routers and the transit
// rules that every incoming LLMsg passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/router_module.h"
#include "platform/recursive_lock.h"
#include "router/common/link_ref.h"
#include "router/modules/route/transit_map.h"

namespace RouterRoute {

using LinkRef = tq::LinkRef;

struct LinkEntry {
  LinkRef link;
  bool isDefault = false;
  bool visited = false;
  uint32_t pingSent = 0;
};

// Links by name and names by link; a name is present at most once.
class LinkIndex {
 public:
  bool Insert(const std::string& name, IMsgConnection* link, bool isDefault);
  LinkEntry* Find(std::string_view name);
  // The entry of the link (first in name order) and its name (valid until the index changes).
  LinkEntry* FindByLink(IMsgConnection* link, const std::string** name);
  // The link's name alone (as FindByLink gives it), null when it has none here.
  const std::string* NameOf(IMsgConnection* link);
  // Removes the link's entry; false when it is not there.
  bool Remove(IMsgConnection* link, std::string* name);
  std::map<std::string, LinkEntry, std::less<>>& entries() { return byName_; }

 private:
  struct Names {
    std::string last;    // the name inserted last, the one Remove takes
    uint32_t count = 0;  // names inserted for the link
  };
  std::map<std::string, LinkEntry, std::less<>> byName_;
  std::map<IMsgConnection*, Names> byLink_;
  // Names left in byName_ when Remove took a link that had more than one: only FindByLink's
  // full walk still sees them.
  size_t unindexed_ = 0;
};

class TqMQ_Router;
using Handler = void (TqMQ_Router::*)(const std::string& name, IMsgConnection* link);

class TqMQ_Router final : public IRouter,
                          public ILLMsgTypeProc,
                          public ILinkNotifHandler,
                          public ILLMsgStackProc {
 public:
  static constexpr size_t kMaxName = 1023;

  explicit TqMQ_Router(IModuleServices* host);
  ~TqMQ_Router();

  // IRouter
  TqErr GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) override;
  TqErr GetNodeName(char* buffer, uint32_t* size) override;
  TqErr GetRouterAddress(char* buffer, uint32_t* size) override;
  TqErr CheckAddress(const char* address, uint32_t forms) override;
  TqErr GetRouterAddressOf(const char* address, char* buffer, uint32_t size) override;
  TqErr GetLinkAddress(IMsgConnection* link, char* buffer, uint32_t size,
                       uint32_t kindHint) override;
  int32_t GetRole() override;
  TqErr PostBuffer(const char* address, IBytesWLenPriority* buffer) override;
  TqErr PostLLMsg(const char* address, uint32_t type, const void* body, uint32_t size,
                  uint32_t flags) override;
  TqErr PostIfForeign(const char* address, uint32_t type, const void* body, uint32_t size,
                      uint32_t flags) override;
  bool IsLocalLoginAllowed() override;
  bool IsRemoteLoginAllowed() override;
  uint32_t GetConfiguredLinkCount() override;
  TqErr SetNodeName(const char* nodeName, uint32_t loginId) override;
  ILLMsgStackProc* GetStackProc() override { return this; }
  TqErr SplitAddress(const char* address, char* node, uint32_t* nodeSize, char* app,
                     uint32_t* appSize) override;
  TqErr Broadcast(uint32_t type, const void* body, uint32_t size, uint32_t flags,
                  uint32_t kindMask) override;
  TqErr CompareAddresses(const char* a, const char* b, bool fillOwnNode, bool* sameNode,
                         bool* sameApp) override;
  TqErr GetLinkKind(IMsgConnection* link, uint32_t* kind) override;
  TqErr RegisterVirtualConnection(IMsgConnection* link, const char* appName) override;
  TqErr UnregisterVirtualConnection(IMsgConnection* link) override;
  TqErr NormalizeAddress(const char* address, char* buffer, uint32_t* size) override;
  TqErr SetAdminList(char* list) override;
  TqErr GetAdminList(char* buffer, uint32_t size) override;
  bool IsAdmin(const char* name) override;
  TqErr GetLLMsgAddresses(uint32_t flags, uint32_t bodySize, const void* body,
                          const char** sender, const char** destination) override;
  TqErr CheckTransit(const char* linkNode, const char* originNode, bool direct) override;

  // ILLMsgTypeProc: route exchange.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                     IMsgConnection* link) override;
  // ILinkNotifHandler
  void OnLoginSucceeded(IMsgConnection* link, bool local, bool oppositeDefault,
                        const char* oppositeAddress) override;
  void OnLoginSucceededDone(IMsgConnection*, bool, bool, const char*) override {}
  void OnLoginFailed(IMsgConnection* link, TqErr code) override;
  void OnClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind,
               const char* address) override;
  // ILLMsgStackProc
  TqErr ProcessStack(const LLMsgHeader* header, const void* body,
                     IMsgConnection* link) override;

  // Route exchange (dedicated thread). OnExchange runs the message's handler when the link it
  // came on may send it: ADD_ROUTE and DEL_ROUTE a downlink, PING and DEL_EXTRA_ROUTER the
  // uplink (the handlers check the direction), a PING reply any router link; a message from a
  // program's link or from a link no longer registered is dropped with a warning.
  void OnExchange(uint32_t type, Handler handler, const std::string& name, IMsgConnection* link);
  void OnLLMsgAddRoute(const std::string& name, IMsgConnection* link);
  void OnLLMsgDelRoute(const std::string& name, IMsgConnection* link);
  void OnLLMsgPing(const std::string& name, IMsgConnection* link);
  void OnLLMsgPingReply(const std::string& name, IMsgConnection* link);
  void OnLLMsgDelExtraRouter(const std::string& name, IMsgConnection* link);
  TqErr SendAddRoute(const std::string& name);
  TqErr SendDelRoute(const std::string& name);
  void SendLLMsgPing(IMsgConnection* link, const std::string& name);
  void SendLLMsgDelExtraRouter(IMsgConnection* link, const std::string& name);
  void NotifyOverseer(uint32_t type, const std::string& body);
  // The registration of a local program or a virtual connection.
  void RegisterLocal(IMsgConnection* link, const char* name);

  IModuleServices* host() const { return host_; }
  uint32_t counter(int i) const { return counters_[i]; }

 private:
  class CProcessAsync;

  bool ParseAddress(const char* address, bool fillOwn, std::string* node, std::string* app,
                    std::string* normal) const;
  TqErr Post(const char* address, IBytesWLenPriority* buffer, uint32_t type, const void* body,
             uint32_t size, uint32_t flags);
  // A link's address: "<name>.router" for a router's link, "<own node>.<name>" for a
  // program's; hint 8 looks among the programs' links first. The parts point into the
  // indexes, so they are read with the lock held.
  struct AddressParts {
    const std::string* first = nullptr;  // null: the link has no name here
    const char* middle = "";
    const std::string* last = nullptr;
    size_t size() const { return first->size() + std::strlen(middle) + (last ? last->size() : 0); }
  };
  AddressParts LinkAddressLocked(IMsgConnection* link, uint32_t hint);
  class AddressText;
  std::string LinkAddress(IMsgConnection* link, uint32_t hint);
  uint32_t CountOutgoing();
  void RegisterOutgoing(IMsgConnection* link, bool isDefault, const char* peer);
  void RegisterIncoming(IMsgConnection* link, bool isDefault, const char* peer);
  void ConnectConfigured(const std::string& address, bool isDefault);
  void ReadTransit();
  // The holder of a local program's name, when its process is gone and a new login may take
  // the name: it leaves local_ for replacedLocal_. Lock held.
  bool ReplaceGoneHolder(const std::string& name, LinkRef* gone);
  // Withdraws every learned route that points at the link (DEL_ROUTE up, or the overseer told).
  void WithdrawRoutesThrough(IMsgConnection* link);
  uint32_t KindOf(IMsgConnection* link, const LinkEntry& entry) const;

  IModuleServices* host_;
  platform::RecursiveLock lock_;
  std::string nodeName_;
  std::string uplinkName_;
  LinkRef uplink_;
  uint64_t loginLuid_ = 0;
  uint32_t rolePermits_ = 1;
  uint32_t loginState_ = 1;
  uint32_t configuredLinks_ = 0;
  LinkIndex immediate_;
  LinkIndex local_;
  // Links of local programs whose process was gone when a new login took their name: out of
  // local_ (the name routes to the new link) and closing, but still a local link with that
  // name to GetLinkKind and GetLinkAddress until OnClose, so that their close reaches every
  // module as any program's close does.
  std::map<IMsgConnection*, std::pair<std::string, LinkRef>> replacedLocal_;
  uint32_t pingTimeout_ = 240000;
  int32_t role_ = 0;
  std::map<std::string, LinkRef, std::less<>> dynRoutes_;
  std::map<std::string, LinkRef, std::less<>> neighbours_;
  std::string adminText_;
  std::set<std::string> admins_;
  std::string hole_, holeNode_, holeApp_;
  bool transitDefault_ = true;
  bool transitDirect_ = true;
  CTransitMap transit_;
  StatModule* stat_ = nullptr;
  // incoming local, incoming remote, outgoing remote
  uint32_t counters_[3] = {0, 0, 0};
  std::atomic<int32_t> refs_{1};

 public:
  // ILinkNotifHandler's count (the module's).
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    int32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
};

}  // namespace RouterRoute
