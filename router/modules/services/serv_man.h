// The service directory ":RouterServices:": maps service names to program addresses. Programs
// register services at their router (IServices::Register through the local-client service);
// programs and modules resolve a name to one address, round robin. A router looks in its local
// registrations, its static INI entries ("TqMqSvcInfo"), the addresses its direct links
// announced and, at the root, those the subtree announced; elsewhere it asks its up link,
// hop by hop up to the root, through reply tracking.
//
// Router-to-router messages (0x6000 to 0x6004, header flags 0x0D00: send priority 13):
//   0x6000 LLT_SERVICE_RESOLVE_UP        request inside reply tracking; ServiceResolveRequest
//   0x6001 LLT_SERVICES_FROM_DOWN        on the up link; ServicesInfoBlock (svcs_info.h)
//   0x6002 LLT_SERVICES_FROM_DIRECT      on a direct link; ServicesInfoBlock
//   0x6003 LLT_SERVICES_DEL_FROM_DOWN    on the up link; ServicesInfoBlock
//   0x6004 LLT_SERVICES_DEL_FROM_DIRECT  on a direct link; ServicesInfoBlock
//
// ServiceResolveRequest (composer encoding, little-endian; "c" = u32 length with the NUL, text,
// NUL):
//   "c"  requester node name (not used by the receiver)
//   "u8" request id: the SendId reply tracking carries it under; answers and resends use it
//   "c"  service name
//   "u4" exclusion count, then per exclusion "c" normalised address and "u1" nodeOnly (0/1)
// ServiceResolveAnswer: "u4" result (a TqErr, 0 found), then for 0 the address "c".
//
// Threads: all table work runs on the router's dedicated thread (the requests, the received
// messages and the link notifications are queued or delivered there); the tables have no lock.
// Results from the up link reach the resolve callback on the thread that delivers the answer
// or its time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/router_module.h"
#include "router/modules/services/svcs_info.h"

namespace NS_RouterServices {

struct ExcludeAddress {
  std::string address;
  uint8_t nodeOnly = 0;  // 1: the exclusion names a node without an application
};

class CServMan final : public IServices, public ILinkNotifHandler, public ILLMsgTypeProc {
 public:
  static constexpr uint32_t kFlags = 0x0D00;
  static constexpr uint32_t kResolveUp = 0x6000;
  static constexpr uint32_t kFromDown = 0x6001;
  static constexpr uint32_t kFromDirect = 0x6002;
  static constexpr uint32_t kDelFromDown = 0x6003;
  static constexpr uint32_t kDelFromDirect = 0x6004;

  class CResolveData;
  class CRegisterData;
  class CProcessData;
  class CResolveRequestCb;

  explicit CServMan(IModuleServices* host);
  ~CServMan();

  // Module start: the static table, the type range, the link notifications. 0 or the code
  // that fails the start.
  TqErr Start();
  // Module free: leaves the notifications and drops the creation reference.
  void Free();

  // IServices
  void Resolve(IServResolveCallback* callback, const char* service, uint32_t timeoutMs,
               const char* const* exclusions, uint32_t exclusionCount) override;
  void Register(IServOperCallback* callback, const char* service, const char* address,
                uint8_t global, IMsgConnection* link) override;
  void Unregister(IServOperCallback* callback, const char* service, const char* address,
                  IMsgConnection* link) override;
  void ChangeNodeName(const char* nodeName, int32_t role) override;

  // ILinkNotifHandler (dedicated thread)
  void OnLoginSucceeded(IMsgConnection*, bool, bool, const char*) override {}
  void OnLoginSucceededDone(IMsgConnection* link, bool local, bool oppositeDefault,
                            const char* oppositeAddress) override;
  void OnLoginFailed(IMsgConnection*, TqErr) override {}
  void OnClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind,
               const char* address) override;

  // ILLMsgTypeProc: 0x6000 to 0x6FFF, copied and queued to the dedicated thread.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                     IMsgConnection* link) override;

  int32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() override {
    int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // The work of the queued tasks (dedicated thread).
  void RunResolve(IServResolveCallback* callback, const std::string& service, uint32_t timeoutMs,
                  std::vector<ExcludeAddress> exclusions);
  void RunRegister(IServOperCallback* callback, const std::string& service, std::string address,
                   uint32_t global, IMsgConnection* link, bool unregister);
  // sendId: for a resolve request, the SendId reply tracking handed it on under.
  void RunProcess(const LLMsgHeader& header, const std::string& body, IMsgConnection* link,
                  uint64_t sendId);

  // For tests.
  CSvcsInfo& local() { return local_; }
  CSvcsInfo& statics() { return static_; }
  CSvcsInfo& direct() { return direct_; }
  CSvcsInfo& down() { return down_; }
  bool upLinkKnown() const { return !upAddress_.empty(); }
  IModuleServices* host() const { return host_; }

 private:
  TqErr LoadStatic();
  // 0 when the program on the link may register or withdraw the service at the address; the
  // authentication service decides which names are reserved to trusted programs, and such a
  // program speaks only for its own address.
  TqErr CheckProvider(const std::string& service, const std::string& address,
                      IMsgConnection* link);
  // Local, static, direct and (at the root) down tables; "" when nothing is found.
  std::string Lookup(const std::string& service, const std::vector<ExcludeAddress>& exclusions);
  bool IsExcluded(const std::string& candidate, const std::vector<ExcludeAddress>& exclusions);
  std::string ExpandSelf(const std::string& address);
  void AskUp(IServResolveCallback* callback, const std::string& service, uint32_t timeoutMs,
             const std::vector<ExcludeAddress>& exclusions);
  // Answers (or passes up) a request from below; its body's request id must be the SendId
  // that reply tracking keeps it under, so that the answer ends that request and no other.
  void ResolveForBelow(const std::string& body, uint64_t sendId);
  // Directory announcements come from other routers only.
  bool FromRouterLink(IMsgConnection* link);
  // The announcements of one local registration (del: its withdrawal).
  void AnnounceLocal(const std::string& service, const std::string& address, uint32_t global,
                     bool del);
  // Sends a non-empty block of the entries on the link; the code of the compose or the send.
  TqErr SendBlock(IMsgConnection* link, uint32_t type, const ServiceEntries& entries,
                  bool* composeFailed);
  TqErr BroadcastBlock(uint32_t type, const ServiceEntries& entries, bool* composeFailed);
  void ReadBlockInto(CSvcsInfo& table, const std::string& body, IMsgConnection* link,
                     const char* failure);
  void RemoveBlockFrom(CSvcsInfo& table, const std::string& body, IMsgConnection* link,
                       const char* failure);
  void PassUp(uint32_t type, const std::string& body);
  void ReleaseStatistics(ServiceAddress& entry, bool logFailure);
  void LocalLinkClosed(IMsgConnection* link);
  void DownLinkClosed(IMsgConnection* link);

  std::atomic<int32_t> refs_{1};
  IModuleServices* host_;
  CSvcsInfoLocal local_;
  CSvcsInfoStatic static_;
  CSvcsInfo direct_;
  CSvcsInfoDown down_;
  int32_t role_ = 0;  // 0 client, 1 server, 2 root
  std::string nodeName_;
  LinkRef upLink_;
  std::string upAddress_;  // the up link counts as known exactly when this is not empty
};

}  // namespace NS_RouterServices
