// The statistics plug-in of the router: the core library, loaded by the router through the
// plug-in contract (common/plugin.h, common/router_module.h), hands out the process's
// statistics registry and attaches a pseudo-connection to the router as the local application
// "@MQ_STAT@". Statistics requests routed to that application arrive on the connection's send
// slots and are answered from the registry; replies go back through the router's local-client
// module on its dedicated thread.
//
// At most one plug-in object exists (between GetService and FreeService). FreeService also
// detaches it from the registry, so a later IStat::OnRouterStarted is refused (0xD) instead
// of reaching a released object; the router's own reference on the connection keeps the
// object alive for as long as the router holds it.
//
// Threads: the router calls the connection slots from its I/O threads; a request is answered
// on the calling thread (holding the registry's lock while it lists), and the reply is sent
// from the router's dedicated thread, so the request thread never waits for the send.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/rc.h"
#include "common/router_module.h"
#include "core/mq/stat_registry.h"

namespace NS_TqSys::NS_Stat {

constexpr const char* kStatRouterCategory = "MQ_stat_router";
constexpr const char* kStatAppName = "@MQ_STAT@";

class CMQStatRouter final : public tq::RefCounted<IMsgConnection>,
                            public OnRouterStartedHandler {
 public:
  CMQStatRouter(IModuleServices* host, uint64_t luid, CMQStat* stat);


  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return false; }
  const char* GetHost(char* buf, uint32_t len) override;
  uint32_t GetPort() override { return 0; }
  bool IsDefault() override { return false; }
  void GetOpposAddr(char* buf, uint32_t len) override;
  TqErr Connect(ICs* callerLock) override;
  void Close(bool setDead, bool graceful, ICs* callerLock) override;
  TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs* callerLock,
                  uint32_t flags) override;
  TqErr SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) override;
  TqErr PostBuffer(IBytesWLenPriority* buffer) override;
  TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) override;
  void Disconnect(bool setDead, bool graceful) override {}
  void LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) override {}
  uint32_t IsLoggedIn() override { return 1; }

  TqErr OnRouterStarted(IRouter* router) override;

  // One LLMsg delivered to "@MQ_STAT@" (the send and post slots end here).
  TqErr HandleLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags);
  // One statistics request.
  TqErr HandleRequest(TqMessage* request);

  CMQStat* stat() const { return stat_; }

 private:
  ~CMQStatRouter() override = default;
  TqErr HandleBuffer(IBytesWLenPriority* buffer);

  IModuleServices* host_;
  std::atomic<IRouter*> router_{nullptr};
  uint64_t luid_;
  CMQStat* stat_;
};

// The start of a body as upper-case hex pairs without separators (at most 34 bytes).
std::string statBodyDump(const void* body, uint32_t len);

}  // namespace NS_TqSys::NS_Stat
