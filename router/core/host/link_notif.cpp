/*
 * Turns link events into counted packets that run on the dedicated thread. Each Post method builds
 * a packet holding the link, plus any completion and a copy of the address, queues it through the
 * host and drops its creation reference. When it runs, the packet walks the handlers with forEach,
 * calls one notification on each, and renews the console title. A login success makes two passes
 * with the completion and any router status between them. The handler list and a single cursor are
 * shared under lock_; they let handlers be added or removed from inside a pass.
 */
#include "router/core/host/link_notif.h"

#include <iterator>

namespace module {

engine::LiveCounter kLiveCLinkNotifPacket("CLinkNotifMan::CPacket_");

namespace {
constexpr char kCategory[] = "module";
}

// One event on its way to the dedicated thread. Counted (starts at 1); holds the link.
class CLinkNotifMan::CPacket_ : public tq::RefCounted<ICallInDeducatedThread>,
                                public platform::AreaObject {
 public:
  // man_ is not referenced, so the manager must outlive every packet it has queued.
  CPacket_(CLinkNotifMan* man, IMsgConnection* link) : man_(man), link_(link) {
    if (link_) link_->AddRef();
  }
  ~CPacket_() override {
    if (link_) link_->Release();
  }

 protected:
  CLinkNotifMan* man_;
  IMsgConnection* link_;  // referenced

 private:
  engine::LiveMark<kLiveCLinkNotifPacket> live_;
};

class CLinkNotifMan::CLoginSucceededPacket final : public CLinkNotifMan::CPacket_ {
 public:
  CLoginSucceededPacket(CLinkNotifMan* man, IMsgConnection* link, bool local,
                        bool oppositeDefault, const char* oppositeAddress, ICall* completion)
      : CPacket_(man, link),
        local_(local),
        oppositeDefault_(oppositeDefault),
        oppositeAddress_(oppositeAddress ? oppositeAddress : ""),
        completion_(completion) {
    if (completion_) completion_->AddRef();
  }
  ~CLoginSucceededPacket() override {
    if (completion_) completion_->Release();
  }

  void Run() override {
    const char* address = oppositeAddress_.c_str();
    // address is taken once, so every handler in both passes gets the same pointer.
    man_->forEach([&](ILinkNotifHandler* h) {
      h->OnLoginSucceeded(link_, local_, oppositeDefault_, address);
    });
    // The completion runs after every first-pass handler and before the status and the second
    // pass.
    if (completion_) completion_->Call();
    // A local program gets the router status before the modules' second pass.
    if (local_) man_->host_->PostRouterStatusTo(link_);
    man_->forEach([&](ILinkNotifHandler* h) {
      h->OnLoginSucceededDone(link_, local_, oppositeDefault_, address);
    });
    man_->host_->SetConsoleTitle();
  }

 private:
  bool local_;
  bool oppositeDefault_;
  platform::AreaString oppositeAddress_;
  ICall* completion_;  // referenced, may be null
};

class CLinkNotifMan::CLoginFailedPacket final : public CLinkNotifMan::CPacket_ {
 public:
  CLoginFailedPacket(CLinkNotifMan* man, IMsgConnection* link, TqErr code)
      : CPacket_(man, link), code_(code) {}

  void Run() override {
    man_->forEach([&](ILinkNotifHandler* h) { h->OnLoginFailed(link_, code_); });
    man_->host_->SetConsoleTitle();
  }

 private:
  TqErr code_;
};

class CLinkNotifMan::CClosePacket final : public CLinkNotifMan::CPacket_ {
 public:
  CClosePacket(CLinkNotifMan* man, IMsgConnection* link, uint32_t closeCode, uint32_t kind,
               const char* address)
      : CPacket_(man, link), address_(address ? address : ""), closeCode_(closeCode),
        kind_(kind) {}

  void Run() override {
    // The kind the link had when it closed may be stale by now: the routing module is asked
    // again before any handler runs.
    uint32_t kind = man_->host_->GetLinkKind(link_);
    const char* address = address_.c_str();
    man_->forEach([&](ILinkNotifHandler* h) { h->OnClose(link_, closeCode_, kind, address); });
    man_->host_->SetConsoleTitle();
  }

 private:
  platform::AreaString address_;
  uint32_t closeCode_;
  uint32_t kind_;  // as the dispatcher saw it at the close; not used for the delivery
};

// The cursor starts at end, which is the state an idle manager keeps.
CLinkNotifMan::CLinkNotifMan(IHostHooks* host) : host_(host), cursor_(handlers_.end()) {}

CLinkNotifMan::~CLinkNotifMan() {
  for (ILinkNotifHandler* h : handlers_) h->Release();
}

void CLinkNotifMan::AddLinkNotifHandler(ILinkNotifHandler* handler) {
  if (!handler) return;
  {
    CCSGuard g(&lock_);
    handler->AddRef();
    // This check comes before push_back because a list's end() stays end afterwards. Moving the
    // cursor from end onto the new entry lets a pass that has reached the end still visit a
    // handler added during it.
    bool atEnd = cursor_ == handlers_.end();
    handlers_.push_back(handler);
    if (atEnd) cursor_ = std::prev(handlers_.end());
  }
  TQLOG_GATED(TqLogInfoEx, kCategory, "Link notifications handler added;ihandler 0x%p",
              static_cast<void*>(handler));
}

void CLinkNotifMan::RemoveLinkNotifHandler(ILinkNotifHandler* handler) {
  bool found = false;
  {
    CCSGuard g(&lock_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if (*it != handler) continue;
      // The cursor moves off the entry before erase, because erase would invalidate an iterator to
      // that entry. A pass then continues with the next handler.
      if (cursor_ == it) ++cursor_;
      handlers_.erase(it);
      found = true;
      break;
    }
  }
  // Released outside the lock: the last reference may run the handler's destructor.
  if (found) {
    handler->Release();
    TQLOG_GATED(TqLogInfoEx, kCategory, "Link notifications handler removed;ihandler 0x%p",
                static_cast<void*>(handler));
  } else {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Couldn't find link notifications handler for remove;ihandler 0x%p",
                static_cast<void*>(handler));
  }
}

void CLinkNotifMan::PostLoginSucceeded(IMsgConnection* link, bool local, bool oppositeDefault,
                                       const char* oppositeAddress, ICall* completion) {
  auto* packet =
      new CLoginSucceededPacket(this, link, local, oppositeDefault, oppositeAddress, completion);
  host_->CallInDedicatedThread(packet);
  packet->Release();
}

void CLinkNotifMan::PostLoginFailed(IMsgConnection* link, TqErr code) {
  auto* packet = new CLoginFailedPacket(this, link, code);
  host_->CallInDedicatedThread(packet);
  packet->Release();
}

void CLinkNotifMan::PostClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind,
                              const char* address) {
  auto* packet = new CClosePacket(this, link, closeCode, kind, address);
  host_->CallInDedicatedThread(packet);
  packet->Release();
}

ILinkNotifHandler* CLinkNotifMan::first() {
  CCSGuard g(&lock_);
  if (handlers_.empty()) {
    cursor_ = handlers_.end();
    return nullptr;
  }
  ILinkNotifHandler* h = handlers_.front();
  // The reference is taken under the lock, so a handler that removes itself during its call stays
  // alive until forEach releases it.
  h->AddRef();
  // The cursor is left after the handed-out entry. Removing that entry later does not disturb the
  // pass.
  cursor_ = std::next(handlers_.begin());
  return h;
}

ILinkNotifHandler* CLinkNotifMan::next() {
  CCSGuard g(&lock_);
  if (cursor_ == handlers_.end()) return nullptr;
  ILinkNotifHandler* h = *cursor_;
  h->AddRef();
  ++cursor_;
  return h;
}

template <class Fn>
void CLinkNotifMan::forEach(Fn fn) {
  for (ILinkNotifHandler* h = first(); h; h = next()) {
    fn(h);
    // This releases the reference taken by first() or next(). For a handler that has already been
    // removed, this can be the last reference.
    h->Release();
  }
}

}  // namespace module
