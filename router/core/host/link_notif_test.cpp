/*
 * Tests CLinkNotifMan with handlers that append "<name> <event> <arguments>" to FakeHost's event
 * list. Each post stays queued on host.calls until a Drain runs it. The tests cover delivery order
 * across handlers and events, the extra steps of a login success, handlers added or removed while
 * a pass runs, and packets dropped by Clear or Close. Reference counts and the packet live counter
 * show that links, completions and handlers are all released.
 */
#include "router/core/host/link_notif.h"

#include <functional>
#include <string>
#include <vector>

#include "router/core/host/testing/host.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;
using hosttest::FakeHost;
using hosttest::FakeLink;
using module::CLinkNotifMan;
using Events = std::vector<std::string>;

class LinkNotifTest : public LoggedTest {
 protected:
  FakeHost host;
  // man is declared after host, so it is built with a host that already exists and destroyed
  // before it.
  CLinkNotifMan man{&host};
};

// Appends "<name> <event> <arguments>" to the host's events; hooks run inside the calls.
class Handler final : public tq::RefCounted<ILinkNotifHandler> {
 public:
  Handler(std::string name, Events* events) : name_(std::move(name)), events_(events) {}
  void OnLoginSucceeded(IMsgConnection* link, bool local, bool oppDefault, const char* addr) override {
    events_->push_back(name_ + " ok " + args(link, local, oppDefault, addr));
    if (onLogin) onLogin();
  }
  void OnLoginSucceededDone(IMsgConnection* link, bool local, bool oppDefault, const char* addr) override {
    events_->push_back(name_ + " done " + args(link, local, oppDefault, addr));
  }
  void OnLoginFailed(IMsgConnection* link, TqErr code) override {
    events_->push_back(name_ + " failed " + std::to_string(link->GetLUID()) + " " + std::to_string(code));
  }
  void OnClose(IMsgConnection* link, uint32_t code, uint32_t kind, const char* addr) override {
    events_->push_back(name_ + " close " + std::to_string(link->GetLUID()) + " " + std::to_string(code) + " " +
                       std::to_string(kind) + " " + addr);
  }
  int32_t refs() const { return refCount(); }
  std::function<void()> onLogin;

 private:
  static std::string args(IMsgConnection* link, bool local, bool oppDefault, const char* addr) {
    // local and oppDefault print as 0 or 1 side by side, so false,true shows as "01".
    return std::to_string(link->GetLUID()) + " " + std::to_string(local) + std::to_string(oppDefault) + " " + addr;
  }
  std::string name_;
  Events* events_;
};

class Completion final : public tq::RefCounted<ICall> {
 public:
  explicit Completion(Events* events) : events_(events) {}
  void Call() override { events_->push_back("completion"); }
  int32_t refs() const { return refCount(); }

 private:
  Events* events_;
};

TEST_F(LinkNotifTest, EveryEventReachesHandlersInRegistrationOrderOnTheDedicatedThread) {
  auto* a = new Handler("A", &host.events);
  auto* b = new Handler("B", &host.events);
  man.AddLinkNotifHandler(a);
  man.AddLinkNotifHandler(b);
  // Count 2 is the test's reference plus the manager's.
  EXPECT_EQ(a->refs(), 2);
  EXPECT_EQ(LogCapture::count({";module;;Link notifications handler added;ihandler 0x"}), 2) << LogCapture::all();

  auto* link = new FakeLink(7);
  auto* completion = new Completion(&host.events);
  man.PostLoginSucceeded(link, false, true, "N2", completion);
  man.PostLoginFailed(link, 0x7005);
  char address[] = "N2.router";
  host.linkKind = 2;
  man.PostClose(link, 3, 4, address);
  // Changing the buffer after the post must not reach the handlers, because the packet keeps its
  // own copy.
  address[0] = 'X';  // the packet holds its own copy
  // Queued, not delivered, until the dedicated thread drains.
  EXPECT_TRUE(host.events.empty());
  // Count 4 is the test's reference plus one held by each of the three queued packets.
  EXPECT_EQ(link->refs(), 4);
  EXPECT_EQ(completion->refs(), 2);

  host.calls.Drain(nullptr);
  // The order is both passes of the login with the completion between them and the title after,
  // then the failure, where 0x7005 is 28677, then the close. The close carries kind 2 from
  // host.linkKind, not the posted 4.
  EXPECT_EQ(host.events, (Events{"A ok 7 01 N2", "B ok 7 01 N2", "completion", "A done 7 01 N2", "B done 7 01 N2",
                                 "title", "A failed 7 28677", "B failed 7 28677", "title",
                                 // The kind is asked again before any handler, not taken from the post.
                                 "kind", "A close 7 3 2 N2.router", "B close 7 3 2 N2.router", "title"}));
  EXPECT_EQ(link->refs(), 1);
  EXPECT_EQ(completion->refs(), 1);
  EXPECT_EQ(module::kLiveCLinkNotifPacket.count.load(), 0u);
  link->Release();
  completion->Release();
  a->Release();
  b->Release();
}

TEST_F(LinkNotifTest, ALocalLoginSendsTheRouterStatusBetweenThePasses) {
  auto* a = new Handler("A", &host.events);
  man.AddLinkNotifHandler(a);
  auto* link = new FakeLink(9);
  man.PostLoginSucceeded(link, true, false, nullptr, nullptr);
  host.calls.Drain(nullptr);
  // local=true and oppDefault=false print as "10". The null address arrives as "". The status
  // reaches the link between the two passes.
  EXPECT_EQ(host.events, (Events{"A ok 9 10 ", "status 9", "A done 9 10 ", "title"}));
  link->Release();
  a->Release();
}

TEST_F(LinkNotifTest, HandlersRemovedOrAddedDuringAPass) {
  auto* a = new Handler("A", &host.events);
  auto* b = new Handler("B", &host.events);
  auto* c = new Handler("C", &host.events);
  // A removes itself in the first pass: no second pass for it. B, the last one, adds C, which
  // is called in the same pass.
  a->onLogin = [&] { man.RemoveLinkNotifHandler(a); };
  bool added = false;
  // The guard makes sure C is added only once, even if B's hook runs again.
  b->onLogin = [&] {
    // The cursor is at end when B runs, because B is last. The new entry becomes the cursor, so C
    // is called in this same pass.
    if (!added) man.AddLinkNotifHandler(c);
    added = true;
  };
  man.AddLinkNotifHandler(a);
  man.AddLinkNotifHandler(b);
  auto* link = new FakeLink(1);
  man.PostLoginSucceeded(link, false, false, "", nullptr);
  host.calls.Drain(nullptr);
  EXPECT_EQ(host.events, (Events{"A ok 1 00 ", "B ok 1 00 ", "C ok 1 00 ", "B done 1 00 ", "C done 1 00 ", "title"}));
  // Back to 1: the manager released its reference on removal.
  EXPECT_EQ(a->refs(), 1);
  EXPECT_EQ(LogCapture::count({";module;;Link notifications handler removed;ihandler 0x"}), 1) << LogCapture::all();

  // A handler that removes the one after it: that one is skipped in this pass.
  host.events.clear();
  c->onLogin = nullptr;
  // The list is now B, C, and after first() hands out B the cursor is on C. Removing C moves the
  // cursor to end, so C is skipped in both passes.
  b->onLogin = [&] { man.RemoveLinkNotifHandler(c); };
  man.PostLoginSucceeded(link, false, false, "", nullptr);
  host.calls.Drain(nullptr);
  EXPECT_EQ(host.events, (Events{"B ok 1 00 ", "B done 1 00 ", "title"}));
  EXPECT_EQ(c->refs(), 1);

  // Removing one that is not registered changes nothing.
  LogCapture::clear();
  man.RemoveLinkNotifHandler(c);
  // C is already gone, so a second removal only logs the error line, and the reference count stays
  // at 1.
  EXPECT_EQ(LogCapture::count({";module;error;Couldn't find link notifications handler for remove;ihandler 0x"}), 1)
      << LogCapture::all();
  EXPECT_EQ(c->refs(), 1);
  link->Release();
  a->Release();
  b->Release();
  c->Release();
}

TEST_F(LinkNotifTest, EventsOfAClearedOrClosedQueueAreNeverDelivered) {
  auto* a = new Handler("A", &host.events);
  auto* link = new FakeLink(3);
  {
    CLinkNotifMan local(&host);
    local.AddLinkNotifHandler(a);
    local.PostLoginFailed(link, 5);
    // Clear releases the queued failure packet unrun.
    host.calls.Clear();
    host.calls.Close();
    // This post comes after Close, so the queue refuses it and the packet's own Release frees it
    // at once.
    local.PostClose(link, 1, 1, "x");
    host.calls.Drain(nullptr);
    EXPECT_TRUE(host.events.empty());
    // Back to 1: both packets were freed without delivering and released the link.
    EXPECT_EQ(link->refs(), 1);
    // The local manager still holds its reference until its scope ends.
    EXPECT_EQ(a->refs(), 2);
  }
  // The manager's destruction released its handlers.
  EXPECT_EQ(a->refs(), 1);
  EXPECT_EQ(module::kLiveCLinkNotifPacket.count.load(), 0u);
  link->Release();
  a->Release();
}

}  // namespace
