// The few operations of the router that the dedicated login and logout calls and the link
// notification manager use. The module host (CModule) implements them over its own slots and
// the modules it holds; tests put a double in its place.
#pragma once

#include <cstdint>

#include "common/router_module.h"

struct IAuthService;

namespace module {

// Link kind that the routing module gives for a link it does not know.
constexpr uint32_t kLinkKindUnknown = 128;

struct IHostHooks {
  // Queues the call to the dedicated thread (takes a reference of its own); 1.
  virtual int32_t CallInDedicatedThread(ICallInDeducatedThread* call) = 0;
  // Shows the node name, port and role in the console's title (console mode only).
  virtual void SetConsoleTitle() = 0;

  // The authentication service as it stands now (null while the router starts or stops).
  virtual IAuthService* GetAuthService() = 0;
  // Its Login and Logout operations.
  virtual TqErr AuthLogin(IAuthService* auth, const char* authInfo, uint32_t length,
                          ILoginCallback* callback) = 0;
  virtual void AuthLogout(IAuthService* auth, ILogoutCallback* callback) = 0;

  // The routing module's kind of the link (kLinkKindUnknown without a routing module).
  virtual uint32_t GetLinkKind(IMsgConnection* link) = 0;
  // Sends the router status to a program that has just logged in (the local-client service's
  // PostRouterStatusTo; nothing without that module).
  virtual void PostRouterStatusTo(IMsgConnection* link) = 0;

 protected:
  ~IHostHooks() = default;
};

}  // namespace module
