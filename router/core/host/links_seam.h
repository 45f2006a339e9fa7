// The connection manager as the module host sees it. The links code (router/core/links/)
// implements it and hands a factory to registerRouterLinks from a static initialiser; the
// host makes the manager at its start (start step 9 calls Init) and stops it at the stop
// (stop step 2 calls Shutdown), and forwards IModuleServices::Connect and
// IModuleServices::CloseConnections to it.
//
// Links take their LUIDs from the host's sequence (IModuleServices::NextSequence), so that
// IModuleServices::GetSequence separates the links made before it from those made after it.
#pragma once

#include <cstdint>

#include "common/router_module.h"
#include "router/core/engine/iocp.h"

namespace module {

struct IRouterLinks {
  virtual ~IRouterLinks() = default;
  // The resolver of socket keys for the task pool; asked before the pool starts.
  virtual iocp::IKeyResolver* KeyResolver() = 0;
  // Listener, local-queue server, statistics; 0 or the failing code.
  virtual TqErr Init(uint32_t port, iocp::CIocp* iocp) = 0;
  // Listener, local-queue server and every link.
  virtual void Shutdown() = 0;
  virtual TqErr Connect(const char* hosts, uint32_t port, bool isDefault,
                        IMsgConnection** link) = 0;
  // luidLimit all ones spares none. Returns 0.
  virtual TqErr CloseConnections(bool setDead, bool graceful, uint32_t flags,
                                 uint64_t luidLimit) = 0;
  // A message that enters through the host's raw entry (a message the splitter rebuilt from
  // its fragments): true when it is the links' own batch (0x9002), whose messages have then
  // been processed in order on the link (*result 0) or which did not unpack (*result the
  // code, logged); false leaves the message to the host.
  virtual bool ProcessBatch(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                            TqErr* result) {
    (void)type, (void)body, (void)size, (void)link, (void)result;
    return false;
  }
};

using RouterLinksFactory = IRouterLinks* (*)(IModuleServices* host);

// The first factory registered stays.
void registerRouterLinks(RouterLinksFactory factory);
RouterLinksFactory routerLinksFactory();

}  // namespace module
