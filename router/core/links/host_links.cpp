// The links as the module host runs them: the connection manager behind module::IRouterLinks,
// and the links' services answered by the host (its task pool, scheduler, watchdog, sequence,
// authentication service, splitter, LLMsg entry and header check, link notifications, routing
// and local-client modules). Registered with the host before main runs.
#include <cstring>
#include <memory>

#include "router/core/host/llmsg_dispatch.h"
#include "router/core/host/module.h"
#include "router/core/links/link_services.h"
#include "router/core/links/ll_batch.h"
#include "router/core/links/manager.h"

namespace conn {
namespace {

class CHostLinkServices final : public ILinkServices {
 public:
  explicit CHostLinkServices(module::CModule* host) : host_(host) {}

  IIocp* GetIocp() override { return host_->GetIocp(); }
  IScheduler* GetScheduler() override { return host_->GetScheduler(); }
  IThreadWatchDog* GetWatchDog() override { return host_->GetThreadWatchDog(); }
  // The ini comes from the process-wide instance, not from the host.
  CIniImpl* GetIni() override { return TQINI_PROCESS; }
  // Each new link's LUID comes from the host's sequence. In the test, a Connect that fails for
  // lack of an authentication service still moves the sequence from 0 to 1.
  uint64_t NextLuid() override { return host_->NextSequence(); }
  bool CompressLinks() override { return module::routerCompress(); }

  TqErr CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto, IConnection* link,
                         ICryptoConnHandler* dispatcher, bool isDefault) override {
    // Without an authentication service no crypto handler stack is built, and the error is
    // returned to the caller. Connect then fails with TQERR_COMMON_OBJECT_NOT_INITED.
    IAuthService* auth = host_->GetAuthService();
    if (!auth) return TQERR_COMMON_OBJECT_NOT_INITED;
    return auth->CreateConnCrypto(outHandler, outCrypto, link, dispatcher, isDefault);
  }
  ICryptoConnHandler* GetConnHandler(IConnHandler* handler) override {
    IAuthService* auth = host_->GetAuthService();
    // Stays null when there is no authentication service, or when the service sets nothing for
    // this handler.
    ICryptoConnHandler* out = nullptr;
    if (auth) auth->GetConnHandler(handler, &out);
    return out;
  }
  ISplitterService* GetSplitter() override { return host_->GetSplitter(); }
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) override {
    return host_->ProcessLLMsg(header, body, link);
  }
  TqErr CheckLLMsgHeader(IMsgConnection* link, const LLMsgHeader* header) override {
    // The header check is a module-level function, so it does not need the host instance.
    return module::checkLLMsgHeader(link, header);
  }
  char* LLMsgToText(const LLMsgHeader* header, const void* body, char* text,
                    uint32_t size) override {
    return host_->LLMsgToText(header, body, text, size);
  }
  void LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) override {
    host_->LoginInDedicatedThread(callback, data);
  }
  void PostLoginSucceeded(IMsgConnection* link, bool local, bool oposDef, const char* oposAddr,
                          ICall* completion) override {
    host_->LinkNotifMan().PostLoginSucceeded(link, local, oposDef, oposAddr, completion);
  }
  void PostLoginFailed(IMsgConnection* link, TqErr error) override {
    host_->LinkNotifMan().PostLoginFailed(link, error);
  }
  void PostClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind,
                 const char* address) override {
    host_->LinkNotifMan().PostClose(link, closeCode, kind, address);
  }
  TqErr GetLinkKind(IMsgConnection* link, uint32_t* kind) override {
    // With no router loaded, both link queries report TQERR_COMMON_OBJECT_NOT_INITED and leave
    // their output untouched.
    IRouter* router = host_->GetRouter();
    return router ? router->GetLinkKind(link, kind) : TQERR_COMMON_OBJECT_NOT_INITED;
  }
  TqErr GetLinkAddress(IMsgConnection* link, char* buffer, uint32_t size,
                       uint32_t kindHint) override {
    IRouter* router = host_->GetRouter();
    return router ? router->GetLinkAddress(link, buffer, size, kindHint)
                  : TQERR_COMMON_OBJECT_NOT_INITED;
  }
  void NotifyOutgoingLinkCreated(uint32_t count, uint64_t luid) override {
    // Without a local-client module, link-count notifications are dropped without any error.
    if (IUser* user = host_->GetUser()) user->NotifyOutgoingLinkCreated(count, luid);
  }
  void NotifyOutgoingLinkDestroyed(uint32_t count) override {
    if (IUser* user = host_->GetUser()) user->NotifyOutgoingLinkDestroyed(count);
  }

 private:
  // Not owned; the host must outlive these services.
  module::CModule* host_;
};

class CRouterLinks final : public module::IRouterLinks {
 public:
  // Installs services_ as the process-wide link services before the manager does any work, so
  // every link created after this finds the host.
  explicit CRouterLinks(module::CModule* host) : host_(host), services_(host) {
    SetLinkServices(&services_);
    // The blacklist is process-wide and shared with anything else that uses it.
    manager_.SetBlackList(&module::processBlackList());
  }
  ~CRouterLinks() override {
    // Clears the global only if it still points here, so destroying this object cannot remove
    // services that another instance installed later.
    if (LinkServices() == &services_) SetLinkServices(nullptr);
  }
  // The pool is started with this resolver before Init binds the port, as in the test.
  iocp::IKeyResolver* KeyResolver() override { return &manager_; }
  TqErr Init(uint32_t port, iocp::CIocp* iocp) override { return manager_.Init(port, iocp); }
  void Shutdown() override { manager_.Shutdown(); }
  TqErr Connect(const char* hosts, uint32_t port, bool isDefault, IMsgConnection** link) override {
    return manager_.Connect(hosts, port, isDefault, link);
  }
  TqErr CloseConnections(bool setDead, bool graceful, uint32_t flags,
                         uint64_t luidLimit) override {
    return manager_.CloseConnections(setDead, graceful, flags, luidLimit);
  }
  // Returns false for any other type, leaving the message to the host. Returns true once the batch
  // is consumed, with *result holding only the unpack outcome. Each inner message goes to the host
  // in packed order on the same link, and their own return codes are discarded.
  bool ProcessBatch(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                    TqErr* result) override {
    if (type != kLLBatchType) return false;
    // The lambda needs only ProcessLLMsg, so it captures the host through the services interface.
    IModuleServices* host = host_;
    *result = forEachInLLBatch(body, size, [host, link](const UnpackedLLMsg& m) {
      host->ProcessLLMsg(&m.header, m.body, link);
    });
    // A batch that fails to unpack is dropped whole. The test shows that no message in it reaches
    // the host.
    if (*result)
      TQLOG_GATED(TqLogErrorWithCodeEx, *result, "datadisp",
                  "Rebuilt LLMsg batch dropped: it does not unpack;iMsgConn 0x%p;size %u",
                  static_cast<void*>(link), size);
    return true;
  }
  CManager& Manager() { return manager_; }

 private:
  IModuleServices* host_;
  CHostLinkServices services_;
  CManager manager_;
};

module::IRouterLinks* makeRouterLinks(IModuleServices* host) {
  // The caller must pass a CModule, because the static_cast is not checked. The caller owns the
  // returned object.
  return new CRouterLinks(static_cast<module::CModule*>(host));
}

// This static object hands the factory to the host during static initialization.
struct Registration {
  Registration() { module::registerRouterLinks(&makeRouterLinks); }
} registration;

}  // namespace
}  // namespace conn
