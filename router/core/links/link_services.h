// What the links of the router need of the router around them: the task pool and the
// scheduler, the thread watchdog, the authentication service that builds each link's crypto
// object, the splitter, the module host's LLMsg entry and header check, the link
// notifications, and the routing and local-client modules. The module host implements it by
// forwarding to its members and modules; the tests of this folder give doubles.
//
// One object per process, set before the connection manager starts and kept until every link
// has gone. Any thread may call it.
#pragma once

#include <cstdint>

#include "TqSys.h"
#include "common/router_module.h"
#include "core/mq/ll_msg.h"

namespace conn {

using NS_TqSys::LLMsgHeader;

struct ILinkServices {
  // The running task pool (never null while links exist).
  virtual IIocp* GetIocp() = 0;
  virtual IScheduler* GetScheduler() = 0;
  // May be null: threads then run unwatched.
  virtual IThreadWatchDog* GetWatchDog() = 0;
  // The INI of the router (section "TQMQROUTER" and the others).
  virtual CIniImpl* GetIni() = 0;
  // The next LUID, from the router's one 64-bit sequence (its first value is 1).
  virtual uint64_t NextLuid() = 0;
  // "compress": LZO batches on links to other routers.
  virtual bool CompressLinks() = 0;

  // The authentication service: builds the crypto object of a link. outHandler receives its
  // IConnHandler part and outCrypto its IConnCrypto part, one reference each.
  virtual TqErr CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto,
                                 IConnection* link, ICryptoConnHandler* dispatcher,
                                 bool isDefault) = 0;
  // The dispatcher attached to a crypto object, with a reference; null when none.
  virtual ICryptoConnHandler* GetConnHandler(IConnHandler* handler) = 0;

  // The splitter module; its Split appends a queued buffer, or its fragments, to the link's
  // out queue (with references of the queue's own). Null only while the router starts or
  // stops.
  virtual ISplitterService* GetSplitter() = 0;

  // The module host's LLMsg entry, its buffer entry and its header check (0, 0x2019 bad
  // signature, 0x2018 body above 16 MiB; logs the refusal).
  virtual TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                             IMsgConnection* link) = 0;
  virtual TqErr CheckLLMsgHeader(IMsgConnection* link, const LLMsgHeader* header) = 0;
  // The log text of a message, in text (size bytes); returns text.
  virtual char* LLMsgToText(const LLMsgHeader* header, const void* body, char* text,
                            uint32_t size) = 0;
  // Runs a login on the router's dedicated thread.
  virtual void LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) = 0;

  // Link notifications, delivered on the dedicated thread.
  virtual void PostLoginSucceeded(IMsgConnection* link, bool local, bool oposDef,
                                  const char* oposAddr, ICall* completion) = 0;
  virtual void PostLoginFailed(IMsgConnection* link, TqErr error) = 0;
  virtual void PostClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind,
                         const char* address) = 0;

  // The routing module: a link's kind (1, 2, 4, 8, 128) and its address text.
  virtual TqErr GetLinkKind(IMsgConnection* link, uint32_t* kind) = 0;
  virtual TqErr GetLinkAddress(IMsgConnection* link, char* buffer, uint32_t size,
                               uint32_t kindHint) = 0;

  // The local-client module: the router's count of outgoing links.
  virtual void NotifyOutgoingLinkCreated(uint32_t count, uint64_t luid) = 0;
  virtual void NotifyOutgoingLinkDestroyed(uint32_t count) = 0;

 protected:
  ~ILinkServices() = default;
};

// The process's services; set once by the host (or a test) before any link exists.
void SetLinkServices(ILinkServices* services);
ILinkServices* LinkServices();

// The router's INI section of the links' settings.
constexpr const char* kRouterSection = "TQMQROUTER";

// An integer of section "TQMQROUTER" of the router's INI.
int32_t RouterIniInt(const char* key, int32_t def);

}  // namespace conn
