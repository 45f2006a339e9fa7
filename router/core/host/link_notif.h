// Link notifications: the per-link dispatchers report that a link has logged in, has failed
// to log in, or has closed; each event becomes a packet queued to the dedicated thread, which
// there calls every registered ILinkNotifHandler in registration order.
//
// Handlers are added and removed from any thread, also from inside a delivery (a handler may
// remove itself in its call). Deliveries run only on the dedicated thread, one event at a
// time, and call handlers without the lock held. One iteration cursor, used only on the
// dedicated thread, keeps a pass valid across such changes:
//   - first() hands out the first handler and leaves the cursor on the entry after it; next()
//     hands out the handler at the cursor and moves the cursor on;
//   - a removal of the entry under the cursor moves the cursor on first, so a handler removed
//     during a pass is not called after its removal;
//   - an addition while the cursor stands at the end moves the cursor to the new entry, so a
//     handler added during a pass is called in that pass.
#pragma once

#include <cstdint>
#include <list>

#include "common/rc.h"
#include "common/router_module.h"
#include "platform/area_allocator.h"
#include "router/core/engine/live_counter.h"
#include "router/core/engine/sync.h"
#include "router/core/host/host_hooks.h"

namespace module {

extern engine::LiveCounter kLiveCLinkNotifPacket;

class CLinkNotifMan {
 public:
  // host stays valid for the manager's life.
  explicit CLinkNotifMan(IHostHooks* host);
  // Releases every handler still registered.
  ~CLinkNotifMan();
  CLinkNotifMan(const CLinkNotifMan&) = delete;
  CLinkNotifMan& operator=(const CLinkNotifMan&) = delete;

  // Appends the handler with a reference of its own.
  void AddLinkNotifHandler(ILinkNotifHandler* handler);
  // Unlinks the first entry of the handler and releases its reference; an unknown handler is
  // logged and changes nothing.
  void RemoveLinkNotifHandler(ILinkNotifHandler* handler);

  // Each queues one event to the dedicated thread (the packet keeps a reference on the link
  // and on the completion). The dispatcher reports a close only for a link whose login had
  // succeeded. completion (may be null) is called between the two passes of a login.
  void PostLoginSucceeded(IMsgConnection* link, bool local, bool oppositeDefault,
                          const char* oppositeAddress, ICall* completion);
  void PostLoginFailed(IMsgConnection* link, TqErr code);
  void PostClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind, const char* address);

  class CPacket_;
  class CLoginSucceededPacket;
  class CLoginFailedPacket;
  class CClosePacket;

 private:
  using List = std::list<ILinkNotifHandler*, platform::AreaAllocator<ILinkNotifHandler*>>;

  // A pass over the handlers: each handed out with a reference added, null at the end.
  ILinkNotifHandler* first();
  ILinkNotifHandler* next();
  // Calls fn(handler) for every handler of a new pass.
  template <class Fn>
  void forEach(Fn fn);

  IHostHooks* host_;
  CCS lock_;        // guards handlers_ and cursor_
  List handlers_;   // registration order, each with one reference
  List::iterator cursor_;
};

}  // namespace module
