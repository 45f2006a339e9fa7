/*
 * Unit tests for the routing module and its LinkIndex, run against test doubles. The Link double
 * records every LLMsg posted on it and counts its connects, closes and disconnects. The Host
 * double queues dedicated-thread calls until drain(), gives each configured connect a fresh Link,
 * and collects raw LLMsgs, close flags and the posts sent to the overseer. The Route fixture
 * writes an INI, builds a TqMQ_Router on that host, and calls its interfaces directly: login, link
 * events, route-exchange messages and stack messages. It then checks the routes, logs, counters
 * and posted traffic that result.
 */
#include "router/modules/route/route.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "router/common/kept_work.h"
#include "testing/child_process.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/message_text.h"
#include "testing/router_doubles.h"
#include "testing/temp_dir.h"

namespace {

using RouterRoute::TqMQ_Router;

// One LLMsg as a Link saw it posted; a null body is kept as an empty string.
struct Sent {
  uint32_t type;
  std::string body;
  uint32_t flags;
};

// A link that records what is posted on it and how it is closed.
class Link final : public tqtest::NullLink {
 public:
  // The LUID, the direction and the default flag are fixed at construction. The router reads them
  // to sort a link into uplink, downlink or neighbour, and to compare its LUID with the login's
  // sequence.
  Link(uint64_t luid, bool outgoing, bool isDefault)
      : luid_(luid), outgoing_(outgoing), default_(isDefault) {}
  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return outgoing_; }
  const char* GetHost(char* buf, uint32_t len) override {
    if (len) std::snprintf(buf, len, "127.0.0.1");
    return buf;
  }
  uint32_t GetPort() override { return 7000; }
  bool IsDefault() override { return default_; }
  TqErr Connect(ICs*) override {
    ++connects;
    return 0;
  }
  // Only the count and the graceful flag are kept. Tests read lastGraceful to tell an abrupt close
  // (a refused duplicate or a replaced local name) from an ordinary one.
  void Close(bool setDead, bool graceful, ICs*) override {
    ++closes;
    lastGraceful = graceful;
    (void)setDead;
  }
  TqErr PostBuffer(IBytesWLenPriority*) override {
    ++buffers;
    return 0;
  }
  // Records the message and returns postResult, so a test can make a single link fail a post, as
  // BroadcastMasks does.
  TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) override {
    sent.push_back({type, body ? std::string(static_cast<const char*>(body), len) : "", flags});
    return postResult;
  }
  void Disconnect(bool, bool) override { ++disconnects; }
  uint32_t GetPeerProcessId() override { return pid; }

  // True when any recorded post has both this type and exactly this body, including any trailing
  // NUL bytes.
  bool got(uint32_t type, const std::string& body) const {
    for (const Sent& s : sent)
      if (s.type == type && s.body == body) return true;
    return false;
  }

  std::vector<Sent> sent;
  int connects = 0, closes = 0, disconnects = 0, buffers = 0;
  bool lastGraceful = true;
  // The status every PostLLMsg returns. Zero means success; BroadcastMasks sets a failure code on
  // one link.
  TqErr postResult = 0;
  uint32_t pid = 0;  // the program's process, for a link over the local queue

 private:
  uint64_t luid_;
  bool outgoing_;
  bool default_;
};

using LinkPtr = std::unique_ptr<Link, void (*)(Link*)>;
// Links are reference counted, so the deleter calls Release instead of delete. A test drops its
// own reference when the pointer goes out of scope, even if the router still holds one.
LinkPtr mk(uint64_t luid, bool outgoing, bool isDefault) {
  return LinkPtr(new Link(luid, outgoing, isDefault), [](Link* l) { l->Release(); });
}

// A link's entry and name, by the link: the one name it has, the first in name order when it
// has several, and a name Remove left behind; nothing for a link without one.
TEST(LinkIndexTest, FindsTheEntryOfALink) {
  // b gets two names ("mike", then "zulu"), so that FindByLink's name order and Remove's
  // last-inserted rule can be told apart.
  RouterRoute::LinkIndex index;
  LinkPtr a = mk(1, false, false), b = mk(2, false, false), c = mk(3, false, false);
  ASSERT_TRUE(index.Insert("alpha", a.get(), false));
  ASSERT_TRUE(index.Insert("mike", b.get(), false));
  ASSERT_TRUE(index.Insert("zulu", b.get(), false));
  // A name already in the index is refused, even for a different link. c therefore ends up with no
  // entry at all.
  EXPECT_FALSE(index.Insert("alpha", c.get(), false));
  struct Case {
    Link* link;
    const char* name;  // null: no entry
  } cases[] = {{a.get(), "alpha"}, {b.get(), "mike"}, {c.get(), nullptr}};
  for (const Case& k : cases) {
    const std::string* name = nullptr;
    RouterRoute::LinkEntry* e = index.FindByLink(k.link, &name);
    const std::string* alone = index.NameOf(k.link);
    if (!k.name) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(alone, nullptr);
      continue;
    }
    ASSERT_NE(alone, nullptr) << k.name;
    EXPECT_EQ(*alone, k.name);
    ASSERT_NE(e, nullptr) << k.name;
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(*name, k.name);
    EXPECT_EQ(e->link.get(), k.link);
    EXPECT_EQ(e, index.Find(k.name));
  }
  // Remove takes the name given last; the other one still leads to the link.
  std::string removed;
  // Remove takes Names::last for b, which is "zulu". "mike" stays in byName_ as an unindexed name,
  // and FindByLink and NameOf must still find it.
  ASSERT_TRUE(index.Remove(b.get(), &removed));
  EXPECT_EQ(removed, "zulu");
  const std::string* name = nullptr;
  ASSERT_NE(index.FindByLink(b.get(), &name), nullptr);
  EXPECT_EQ(*name, "mike");
  ASSERT_NE(index.NameOf(b.get()), nullptr);
  EXPECT_EQ(*index.NameOf(b.get()), "mike");
  ASSERT_TRUE(index.Remove(a.get(), nullptr));
  EXPECT_EQ(index.FindByLink(a.get(), nullptr), nullptr);
  EXPECT_EQ(index.NameOf(a.get()), nullptr);
}

// A message posted to the overseer: its Tq_Type field and its body text.
struct Overseer {
  uint32_t type;
  std::string body;
};

// A user double that stands for the host's message user. The router's overseer notices pass
// through it.
struct User final : tqtest::NullUser {
  // Every post is expected to be LLMsg type 0x4000 addressed to ROOT.Overseer. The test records
  // only the notice's own type and body.
  TqErr TqMsgPost(TqMessage* m, uint32_t type, uint64_t*) override {
    uint32_t t = 0;
    TqMsgCopyFieldUINT32(m, "Tq_Type", &t);
    EXPECT_EQ(type, 0x4000u);
    EXPECT_EQ(tqtest::textField(m, "Tq_To"), "ROOT.Overseer");
    posts.push_back({t, tqtest::bodyText(m)});
    return 0;
  }
  std::vector<Overseer> posts;
};

// The module's host. It answers connects, sequences, closes and raw deliveries itself, and holds
// dedicated-thread work until drain().
struct Host final : tqtest::NullModuleServices {
  IUser* GetUser() override { return &user; }
  // The router is handed its own reference through AddRef, while made keeps the test's reference.
  // LUIDs start at 101, above the login sequence 10, so these links are never refused as older
  // than the login.
  TqErr Connect(const char* host, uint32_t, IMsgConnection** link, bool isDefault) override {
    connects.push_back(std::string(host) + (isDefault ? " default" : " direct"));
    made.push_back(mk(100 + connects.size(), true, isDefault));
    made.back()->AddRef();
    *link = made.back().get();
    return 0;
  }
  uint64_t GetSequence() override { return 10; }
  // Only the flags are kept. LogoutDisconnectsEveryRouterLinkOnce expects exactly one call with
  // flags 1.
  TqErr CloseConnections(bool, bool, uint32_t flags, uint32_t, uint32_t) override {
    closeFlags.push_back(flags);
    return 0;
  }
  // Raw deliveries are what the router hands back to the host for itself. withLink records whether
  // a link came along; the tests that check it expect none for posts to this router.
  TqErr ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                        uint32_t) override {
    raw.push_back({type, std::string(static_cast<const char*>(body), size), link != nullptr});
    return 0;
  }
  // The call is held (with a reference) rather than run, so a test sees the state before the
  // dedicated thread acts. Returning 1 reports it as queued.
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override {
    call->AddRef();
    calls.push_back(call);
    return 1;
  }
  void Shutdown(uint32_t code) override { shutdown = code; }
  bool IsDedicatedThread() override { return dedicated; }
  // Runs the queued calls in FIFO order and releases each one. A call that queues more work is run
  // in the same loop, because the loop checks calls until it is empty.
  void drain() {
    while (!calls.empty()) {
      ICallInDeducatedThread* c = calls.front();
      calls.erase(calls.begin());
      c->Run();
      c->Release();
    }
  }
  struct Raw {
    uint32_t type;
    std::string body;
    bool withLink;
  };
  User user;
  std::vector<ICallInDeducatedThread*> calls;
  std::vector<std::string> connects;
  std::vector<LinkPtr> made;
  std::vector<uint32_t> closeFlags;
  std::vector<Raw> raw;
  uint32_t shutdown = 0;
  bool dedicated = false;
};

// A message block with Tq_From and Tq_To.
std::string block(const char* from, const char* to) {
  // Builds a serialized message block with a one-byte body. Tests pass it with flags 3, which
  // makes the router read Tq_From and Tq_To out of the block.
  TqMessage* m = nullptr;
  TqMsgCreateMessage(&m);
  TqMsgSetFieldStr(m, "Tq_From", from);
  TqMsgSetFieldStr(m, "Tq_To", to);
  TqMsgSetBody(m, "x", 1);
  size_t size = 0;
  TqMsgGetMessageBlockSize(m, &size);
  std::string b(size, '\0');
  TqMsgSaveMessageToBlock(m, b.data(), size);
  TqMsgFreeMessage(m);
  return b;
}

// A fixture that owns one Host and at most one router for each test. Log checks come from
// ProcessLogTest's logged().
class Route : public tqtest::ProcessLogTest {
 protected:
  // Queued calls are run while the router is still alive. The second drain runs whatever its
  // release queued, and the INI is closed last because the router reads it until then.
  void TearDown() override {
    host.drain();
    if (router) router->Release();
    host.drain();
    TqIniClose();
    tqtest::ProcessLogTest::TearDown();
  }
  // Opens the process INI with that text and builds the module.
  void make(const std::string& ini) {
    // The router reads its configuration from the process INI, so the INI must be open before
    // construction. make("") tests the defaults.
    std::string path = dir_.write("router.ini", ini);
    ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
    router = new TqMQ_Router(&host);
  }
  // Login id 7. The tests check only the node name and the result.
  void login(const char* name) { ASSERT_EQ(router->SetNodeName(name, 7), 0u); }
  // Stands for the host's login notice. local picks a program link; def and the link's own
  // direction decide the router link's kind.
  void up(Link* l, bool local, bool def, const char* peer) {
    router->OnLoginSucceeded(l, local, def, peer);
  }
  // The body is the name with its NUL, as the router's own exchange messages carry it; a body
  // without a NUL is dropped. The handlers run on the dedicated thread, so the queue is drained
  // before the results are read.
  void exchange(uint32_t type, const std::string& name, Link* from) {
    LLMsgHeader h;
    h.Init(type, static_cast<uint32_t>(name.size() + 1), 0x0D00);
    EXPECT_EQ(router->ProcessLLMsg(&h, name.c_str(), from), 0u);
    host.drain();
  }
  // The body size leaves out any NUL; blocks and raw bodies carry their own length. The default
  // type 0x4000 is the one the forwarding tests check on the outgoing link.
  TqErr stack(Link* from, const std::string& body, uint32_t flags, uint32_t type = 0x4000) {
    LLMsgHeader h;
    h.Init(type, static_cast<uint32_t>(body.size()), flags);
    return router->ProcessStack(&h, body.data(), from);
  }
  // GetRoute hands back a referenced link. When the caller does not ask for it, it is released
  // here so that no reference is leaked.
  std::pair<TqErr, uint32_t> route(const char* address, IMsgConnection** out = nullptr) {
    IMsgConnection* l = nullptr;
    uint32_t kind = 0;
    TqErr e = router->GetRoute(address, &l, &kind);
    if (out)
      *out = l;
    else if (l)
      l->Release();
    return {e, kind};
  }

  Host host;
  TqMQ_Router* router = nullptr;
};

// A server with an uplink, a downlink, a local program, and a neighbour whose node is also learned
// through the downlink. Each address is checked for its status, its kind and its link.
TEST_F(Route, RouteTableAndTieBreak) {
  make("[routeinfo]\ntype=server\ndefault=U:5000\n");
  login("R");
  auto app = mk(11, false, false);
  auto up1 = mk(12, true, true);
  auto down = mk(13, false, true);
  auto nb = mk(14, true, false);
  up(app.get(), true, false, ".app");
  up(up1.get(), false, true, "U.router");
  up(down.get(), false, true, "D.router");
  // 0x1000 is the announcement message (its sender logs SEND_ADD_ROUTE). X is learned as a route
  // through D.
  exchange(0x1000, "X", down.get());  // X learned through D
  // X now has both a learned route and a neighbour link. The X.x case expects the neighbour, with
  // kind 4.
  up(nb.get(), false, false, "X.router");  // and X a neighbour
  struct Case {
    const char* address;
    TqErr result;
    uint32_t kind;
    Link* link;
  } cases[] = {
      {"R.router", 0x3003, 128, nullptr}, {".router", 0x3003, 128, nullptr},
      {".app", 0, 8, app.get()},          {"R.app", 0, 8, app.get()},
      {"R.other", 0x3000, 128, nullptr},  {"Z.app", 0, 1, up1.get()},
      {"U.x", 0, 1, up1.get()},           {"D.x", 0, 2, down.get()},
      {"X.x", 0, 4, nb.get()},
  };
  // Worked through the table: this router's own address gives 0x3003, while a missing program on
  // this node gives 0x3000. A foreign node with no route falls to the uplink (kind 1), a learned
  // node to the downlink (kind 2), and X to its neighbour (kind 4).
  for (const Case& c : cases) {
    IMsgConnection* got = nullptr;
    auto [e, kind] = route(c.address, &got);
    EXPECT_EQ(e, c.result) << c.address;
    EXPECT_EQ(kind, c.kind) << c.address;
    EXPECT_EQ(got, c.link) << c.address;
    if (got) got->Release();
  }
  // Asking for this router's own address is not logged as a GetRoute failure.
  EXPECT_FALSE(logged({"GetRoute failed", "R.router"}));
  // Each route found names the link it goes through by that link's address.
  for (const char* via : {"'R.app'", "'U.router'", "'D.router'", "'X.router'"})
    EXPECT_TRUE(logged({"GetRoute succeeded, send via ", via})) << via;
  // An address without a dot is rejected with 0x3001 before any lookup.
  EXPECT_EQ(route("nodot").first, 0x3001u);
  EXPECT_TRUE(logged({"TqMQ_Router::GetRoute; invalid address, no dot at 'nodot'"}));
  // The node part is 1100 characters, above kMaxName (1023), and gets the same 0x3001 as a
  // malformed address.
  EXPECT_EQ(route(std::string(1100, 'a').append(".b").c_str()).first, 0x3001u);

  // A link the router never registered reports kind 128.
  uint32_t kind = 0;
  auto stranger = mk(99, false, false);
  router->GetLinkKind(stranger.get(), &kind);
  EXPECT_EQ(kind, 128u);
  router->GetLinkKind(down.get(), &kind);
  EXPECT_EQ(kind, 2u);
  // A virtual connection joins the local programs' index, but only once the dedicated thread has
  // run RegisterLocal.
  auto stat = mk(1, false, false);
  router->RegisterVirtualConnection(stat.get(), "@MQ_STAT@");
  router->GetLinkKind(stat.get(), &kind);
  EXPECT_EQ(kind, 128u);  // registered on the dedicated thread
  host.drain();
  router->GetLinkKind(stat.get(), &kind);
  EXPECT_EQ(kind, 8u);
  // The counters after the logins: local incoming is 2 (app and the virtual connection), remote
  // incoming is 1 (down), and outgoing is 2 (up1 and nb, both IsOutgoing).
  EXPECT_EQ(router->counter(0), 2u);
  EXPECT_EQ(router->counter(1), 1u);
  EXPECT_EQ(router->counter(2), 2u);
  router->UnregisterVirtualConnection(stat.get());
  EXPECT_EQ(router->counter(0), 1u);

  // A program's link is addressed "<own node>.<name>" and a router's link "<name>.router". An
  // unknown link gives 0x3001.
  char buf[64];
  EXPECT_EQ(router->GetLinkAddress(app.get(), buf, sizeof buf, 8), 0u);
  EXPECT_STREQ(buf, "R.app");
  EXPECT_EQ(router->GetLinkAddress(down.get(), buf, sizeof buf, 128), 0u);
  EXPECT_STREQ(buf, "D.router");
  EXPECT_EQ(router->GetLinkAddress(stranger.get(), buf, sizeof buf, 128), 0x3001u);
}

// A server with no default= line has no uplink, so every foreign address is unroutable.
TEST_F(Route, NoUplinkMeansNoRoute) {
  make("[routeinfo]\ntype=server\n");
  login("R");
  EXPECT_TRUE(logged({"Non-root node 'R' has no uplink"}));
  EXPECT_EQ(route("Z.app").first, 0x3000u);
  EXPECT_TRUE(logged({"GetRoute failed, no info for 'Z.app'"}));
}

// Each name and address query follows one size protocol. A short buffer gives 7, a null size gives
// 2, and no buffer gives 15; each reports the size needed, NUL included.
TEST_F(Route, NamesAndAddresses) {
  make("");
  login("NODE");
  uint32_t size = 0;
  // "NODE" plus its NUL needs 5.
  EXPECT_EQ(router->GetNodeName(nullptr, &size), 15u);
  EXPECT_EQ(size, 5u);
  char small[4];
  size = sizeof small;
  // A 4-byte buffer still gets the first three characters and a NUL, while the call reports 7.
  EXPECT_EQ(router->GetNodeName(small, &size), 7u);
  EXPECT_STREQ(small, "NOD");
  EXPECT_EQ(router->GetNodeName(small, nullptr), 2u);
  char buf[64];
  // "NODE.router" is 11 characters, so it needs 12 bytes with the NUL.
  size = 11;  // "NODE.router" needs 12
  EXPECT_EQ(router->GetRouterAddress(buf, &size), 7u);
  size = 12;
  EXPECT_EQ(router->GetRouterAddress(buf, &size), 0u);
  EXPECT_STREQ(buf, "NODE.router");
  // An address with an empty node part names this node's router. Any other node is addressed
  // "<node>.router".
  EXPECT_EQ(router->GetRouterAddressOf(".app", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "NODE.router");
  EXPECT_EQ(router->GetRouterAddressOf("B.app", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "B.router");
  size = sizeof buf;
  // An empty node is filled with this node's name: "NODE.app" needs 9 bytes. The needed size is
  // reported even when the buffer is too small.
  EXPECT_EQ(router->NormalizeAddress(".app", buf, &size), 0u);
  EXPECT_STREQ(buf, "NODE.app");
  EXPECT_EQ(size, 9u);
  size = 3;
  EXPECT_EQ(router->NormalizeAddress(".app", buf, &size), 7u);
  EXPECT_EQ(size, 9u);

  char node[32], app[32];
  uint32_t ns = sizeof node, as = sizeof app;
  // The split is at the first dot, so "b.c" remains the app part. ns comes back as the node's size
  // with its NUL (2 for "A").
  EXPECT_EQ(router->SplitAddress("A.b.c", node, &ns, app, &as), 0u);
  EXPECT_STREQ(node, "A");
  EXPECT_STREQ(app, "b.c");
  EXPECT_EQ(ns, 2u);
  ns = sizeof node, as = sizeof app;
  // An empty node part is filled with this node's name.
  EXPECT_EQ(router->SplitAddress(".x", node, &ns, app, &as), 0u);
  EXPECT_STREQ(node, "NODE");
  ns = 3;
  // ns is 3 and as is whatever the ".x" call left in it. The call fails with 7 and sets ns to 6.
  EXPECT_EQ(router->SplitAddress("A.bcd", node, &ns, app, &as), 7u);
  EXPECT_EQ(ns, 6u);
  EXPECT_EQ(router->SplitAddress(nullptr, node, &ns, app, &as), 2u);

  // Forms as the table shows them. With form 4 a bare node name passes, with or without a trailing
  // dot. Form 1 needs both parts non-empty. Form 2 needs an empty node part (".app" and "." pass,
  // "a.b" does not).
  struct Case {
    const char* address;
    uint32_t forms;
    TqErr result;
  } checks[] = {{"name", 4, 0},   {"name.", 4, 0},     {".app", 1, 0x3001}, {".app", 2, 0},
                {".", 2, 0},      {"a.b", 1, 0},       {"a.b", 2, 0x3001},  {"name", 1, 0x3001},
                {"a.", 1, 0x3001}};
  for (const Case& c : checks)
    EXPECT_EQ(router->CheckAddress(c.address, c.forms), c.result) << c.address << c.forms;

  // With fillOwnNode, ".a" counts as "NODE.a". Without it, the empty node does not match NODE, and
  // neither the node nor the app matches.
  bool sameNode = false, sameApp = false;
  router->CompareAddresses(".a", "NODE.a", true, &sameNode, &sameApp);
  EXPECT_TRUE(sameNode && sameApp);
  router->CompareAddresses(".a", "NODE.b", false, &sameNode, &sameApp);
  EXPECT_FALSE(sameNode || sameApp);
}

// Before any list is set nobody is an admin, not even "*". After "a, b" the names are matched
// without the space, and a "*" entry in a list makes every name an admin.
TEST_F(Route, AdminList) {
  make("");
  EXPECT_FALSE(router->IsAdmin("a"));
  EXPECT_FALSE(router->IsAdmin("*"));
  char list[] = "a, b";
  router->SetAdminList(list);
  EXPECT_TRUE(router->IsAdmin("a"));
  EXPECT_TRUE(router->IsAdmin("b"));
  EXPECT_FALSE(router->IsAdmin("c"));
  char text[16];
  // The list text "a, b" needs 5 bytes, so a 4-byte buffer gets 7. The list is returned as it was
  // given.
  EXPECT_EQ(router->GetAdminList(text, 4), 7u);
  EXPECT_EQ(router->GetAdminList(text, sizeof text), 0u);
  EXPECT_STREQ(text, "a, b");
  char all[] = "x,*";
  router->SetAdminList(all);
  EXPECT_TRUE(router->IsAdmin("anyone"));
}

// Flags decide where the addresses are read. Flags 0 carry none (0x3005, with sender set to null).
// Flags 1 carry a destination ahead of the payload. Flags 3 carry a message block with Tq_From and
// Tq_To.
TEST_F(Route, LLMsgAddresses) {
  make("");
  const char* sender = "s";
  const char* dest = nullptr;
  EXPECT_EQ(router->GetLLMsgAddresses(0, 0, nullptr, &sender, &dest), 0x3005u);
  EXPECT_EQ(sender, nullptr);
  std::string raw("\x04\0\0\0A.b\0payload", 15);
  EXPECT_EQ(router->GetLLMsgAddresses(1, raw.size(), raw.data(), &sender, &dest), 0u);
  EXPECT_STREQ(dest, "A.b");
  // Sizes 6 and 3 both end inside the destination "A.b". Either is rejected with 0x1004, while the
  // full 15 bytes give "A.b".
  EXPECT_EQ(router->GetLLMsgAddresses(1, 6, raw.data(), &sender, &dest), 0x1004u);
  EXPECT_EQ(router->GetLLMsgAddresses(1, 3, raw.data(), &sender, &dest), 0x1004u);
  std::string b = block("F.a", "T.b");
  EXPECT_EQ(router->GetLLMsgAddresses(3, b.size(), b.data(), &sender, &dest), 0u);
  EXPECT_STREQ(sender, "F.a");
  EXPECT_STREQ(dest, "T.b");
}

// ----------------------------------------------------------------------------- node login

TEST_F(Route, RouterLinksBeforeLoginAreRefused) {
  // Before any login a router link is closed, but without the "created before" log: that log needs
  // a login sequence to compare with.
  make("[routeinfo]\ntype=server\n");
  auto early = mk(20, false, true);
  up(early.get(), false, true, "D.router");
  EXPECT_EQ(early->closes, 1);
  EXPECT_FALSE(logged({"Connection was created before"}));
  login("R");
  // LUID 5 is below the sequence 10 that Host::GetSequence gave the login, so the link is refused
  // as older than the login.
  auto old = mk(5, false, true);  // below the login's sequence 10
  up(old.get(), false, true, "D.router");
  EXPECT_EQ(old->closes, 1);
  EXPECT_TRUE(logged({"Connection was created before this router was logged in", "LUID 0x5"}));
  // A second name while logged in gets 0x3004. Both kinds of login stay allowed.
  EXPECT_EQ(router->SetNodeName("OTHER", 1), 0x3004u);
  EXPECT_TRUE(router->IsRemoteLoginAllowed());
  EXPECT_TRUE(router->IsLocalLoginAllowed());
}

TEST_F(Route, RoleAndConfiguredLinks) {
  // A root that has an uplink configured: the fault is logged and the host is shut down with code
  // 13. The empty direct= line is skipped without an "Invalid INI value" log.
  make("[routeinfo]\ntype=root\ndefault=U:1\ndirect=N1:2\ndirect=\ndirect=N2:3\n");
  login("ROOT");
  EXPECT_TRUE(logged({"Root(!) node 'ROOT' has unexpected uplink 'U:1'"}));
  EXPECT_EQ(host.shutdown, 13u);
  EXPECT_EQ(router->GetRole(), 2);
  // Configured links are connected in INI order, each exactly once. The uplink counts in the
  // configured total of 3.
  EXPECT_EQ(host.connects,
            (std::vector<std::string>{"U:1 default", "N1:2 direct", "N2:3 direct"}));
  for (auto& l : host.made) EXPECT_EQ(l->connects, 1);
  EXPECT_EQ(router->GetConfiguredLinkCount(), 3u);
  EXPECT_TRUE(logged({"Nodename 'ROOT' set, role: root"}));
  EXPECT_FALSE(logged({"Invalid INI value"}));
}

// A "type" that is no role runs the node as a client, as any word but server and root does,
// and is named in a warning.
TEST_F(Route, UnknownRoleWordRunsAsClientWithAWarning) {
  // Any type word other than server or root gives role 0, the client. The unknown word is named in
  // the warning.
  make("[routeinfo]\ntype=banana\n");
  login("R");
  EXPECT_EQ(router->GetRole(), 0);
  EXPECT_TRUE(logged({"Invalid INI value;section 'routeinfo';key 'type';value 'banana';role client assumed"}));
  EXPECT_TRUE(logged({"Nodename 'R' set, role: client"}));
}

// A program's name may not be "router". "app" and ".app" are taken as the same name, so the second
// login is closed and the first link is pinged (0x1002) with an empty body.
TEST_F(Route, LocalProgramsNamesAreUnique) {
  make("");
  login("R");
  auto bad = mk(11, false, false);
  up(bad.get(), true, false, "router");
  EXPECT_EQ(bad->closes, 1);
  EXPECT_TRUE(logged({"Can't accept local connection due to bad name", "name 'router'"}));
  auto first = mk(12, false, false);
  auto second = mk(13, false, false);
  up(first.get(), true, false, "app");
  up(second.get(), true, false, ".app");
  EXPECT_EQ(second->closes, 1);
  EXPECT_EQ(first->closes, 0);
  EXPECT_TRUE(first->got(0x1002, ""));
  EXPECT_TRUE(logged({"Can't accept local connection  - this node is possible already exist"}));
}

// A second login under a local program's name is refused while the name's link may still
// reach its program: a process that runs (this one), or a link whose process is not known
// (TCP). When the link's process is gone, that link is closed at once, without waiting for
// its queued bytes, and the new login takes the name; the old link stays a local link of
// that name until its close has been delivered.
TEST_F(Route, LocalNameOfAGoneProcessPassesToTheNextLogin) {
  // Three holders of "app", told apart by their peer process: this test's own process, none (0),
  // and an ended one. Only the ended one gives up its name to the next login.
  make("");
  login("R");
  // taken means the new login receives the name and the holder is closed.
  const struct Case {
    const char* what;
    uint32_t holderPid;
    bool taken;
  } cases[] = {
      {"process running", static_cast<uint32_t>(getpid()), false},
      {"process unknown", 0, false},
      {"process gone", tqtest::pidOfAnEndedProcess(), true},
  };
  uint64_t luid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh LUIDs on each pass keep the links of different cases apart.
    auto holder = mk(++luid, false, false);
    auto next = mk(++luid, false, false);
    holder->pid = c.holderPid;
    next->pid = static_cast<uint32_t>(getpid());
    up(holder.get(), true, false, "app");
    ASSERT_EQ(router->counter(0), 1u);
    up(next.get(), true, false, "app");
    IMsgConnection* routed = nullptr;
    ASSERT_EQ(route("R.app", &routed).first, 0u);
    EXPECT_EQ(routed, c.taken ? next.get() : holder.get());
    if (routed) routed->Release();
    // Whichever link keeps the name, the local incoming count stays at 1.
    EXPECT_EQ(router->counter(0), 1u);
    EXPECT_EQ(holder->closes, c.taken ? 1 : 0);
    EXPECT_EQ(next->closes, c.taken ? 0 : 1);
    Link* closed = c.taken ? holder.get() : next.get();
    Link* kept = c.taken ? next.get() : holder.get();
    if (c.taken) {
      EXPECT_FALSE(holder->lastGraceful);
    }
    // The closed link's close, as the host delivers it: kind and address asked first.
    uint32_t kind = 0;
    // This is the order in which the host asks before OnClose. A replaced holder still reports
    // kind 8 and "R.app" from replacedLocal_, but a refused login was never registered (128,
    // 0x3001).
    char address[64] = "";
    router->GetLinkKind(closed, &kind);
    EXPECT_EQ(kind, c.taken ? 8u : 128u);
    EXPECT_EQ(router->GetLinkAddress(closed, address, sizeof address, kind),
              c.taken ? 0u : 0x3001u);
    if (c.taken) {
      EXPECT_STREQ(address, "R.app");
    }
    // OnClose drops the replaced holder from replacedLocal_, so it then reports kind 128. The kept
    // link still owns the name.
    router->OnClose(closed, 0, kind, address);
    router->GetLinkKind(closed, &kind);
    EXPECT_EQ(kind, 128u);
    router->GetLinkKind(kept, &kind);
    EXPECT_EQ(kind, 8u);
    ASSERT_EQ(route("R.app", &routed).first, 0u);
    EXPECT_EQ(routed, kept);
    if (routed) routed->Release();
    // The final close of the kept link brings the count back to 0, ready for the next case.
    EXPECT_EQ(router->counter(0), 1u);
    router->OnClose(kept, 0, 8, "R.app");
    EXPECT_EQ(router->counter(0), 0u);
  }
  EXPECT_TRUE(logged({"Local connection closed: its program's process is gone and a new login "
                      "takes the name;name 'app'"}));
}

// The second "D.router" login is closed abruptly and the registered D is pinged with "D\0". A peer
// named after this node is refused too.
TEST_F(Route, DuplicateDownlinkIsRefusedAndTheRegisteredOnePinged) {
  make("[routeinfo]\ntype=server\n");
  login("R");
  auto d1 = mk(11, false, true);
  auto d2 = mk(12, false, true);
  auto self = mk(13, false, true);
  up(d1.get(), false, true, "D.router");
  up(d2.get(), false, true, "D.router");
  EXPECT_EQ(d2->closes, 1);
  EXPECT_FALSE(d2->lastGraceful);
  EXPECT_TRUE(d1->got(0x1002, std::string("D", 2)));
  up(self.get(), false, true, "R.router");
  EXPECT_EQ(self->closes, 1);
  EXPECT_TRUE(logged({"Can't accept remote connection due to the same name"}));
}

// Downlink a, neighbour b and uplink c, each named without ".router". Logging out with an empty
// name must reach each of them once.
TEST_F(Route, LogoutDisconnectsEveryRouterLinkOnce) {
  make("[routeinfo]\ntype=server\n");
  login("R");
  auto a = mk(11, false, true);
  auto b = mk(12, false, false);
  auto c = mk(13, true, true);
  up(a.get(), false, true, "A");
  up(b.get(), false, false, "B");
  up(c.get(), false, true, "U");
  login("");
  EXPECT_EQ(a->disconnects + b->disconnects + c->disconnects, 3);
  // The host is also told to close connections, once, with flags 1. After that, router logins are
  // refused.
  EXPECT_EQ(host.closeFlags, std::vector<uint32_t>{1});
  EXPECT_FALSE(router->IsRemoteLoginAllowed());
  EXPECT_TRUE(logged({"All routers will be disconnected, because this router is logged out"}));
  // The kinds passed here match the links: a is an incoming default link (2), b an incoming
  // non-default one (4), c an outgoing default one (1). After the closes both router counters
  // return to 0.
  router->OnClose(a.get(), 0, 2, "");
  router->OnClose(b.get(), 0, 4, "");
  router->OnClose(c.get(), 0, 1, "");
  EXPECT_EQ(router->counter(1) + router->counter(2), 0u);
  // login asserts success: a new name is accepted after a logout.
  login("R2");  // a new name after the logout
}

// ----------------------------------------------------------------------------- route exchange

// B, with uplink R: a downlink D is announced up, and withdrawn when it closes.
TEST_F(Route, MiddleRouterAnnouncesAndWithdraws) {
  // B's uplink is R, and D logs in below B.
  make("[routeinfo]\ntype=server\n");
  login("B");
  auto toR = mk(11, true, true);
  auto d = mk(12, false, true);
  up(toR.get(), false, true, "R.router");
  up(d.get(), false, true, "D.router");
  // The announcement sent up carries D's name with its NUL, with flags 0x0D00, the same flags
  // exchange() uses.
  ASSERT_TRUE(toR->got(0x1000, std::string("D", 2)));
  EXPECT_EQ(toR->sent.back().flags, 0x0D00u);
  EXPECT_TRUE(logged({"SEND_ADD_ROUTE 'D' via us  --> 'R'"}));
  // Closing D sends a withdrawal (0x1001) up. D.x then falls back to the uplink, kind 1.
  router->OnClose(d.get(), 0, 2, "");
  EXPECT_TRUE(toR->got(0x1001, std::string("D", 2)));
  EXPECT_EQ(route("D.x").second, 1u);  // back to the default route
}

// R, the root with a hole: B announces D; D goes; D comes back through another link.
TEST_F(Route, RootLearnsRoutesAndTellsTheOverseer) {
  // A root with a hole configured posts route changes to ROOT.Overseer.
  make("[routeinfo]\ntype=root\np1Hole=.Hole\n");
  login("R");
  auto b = mk(11, false, true);
  auto c = mk(12, false, true);
  up(b.get(), false, true, "B.router");
  up(c.get(), false, true, "C.router");
  // Drain and clear first, so the posts that follow belong to the exchange alone.
  host.drain();
  host.user.posts.clear();
  // B announces D: the overseer is sent notice 0xFF19 with "D\0", and D.x routes through B as a
  // downlink (kind 2).
  exchange(0x1000, "D", b.get());
  EXPECT_TRUE(logged({"ADD_ROUTE 'D' via 'B.router'"}));
  ASSERT_EQ(host.user.posts.size(), 1u);
  EXPECT_EQ(host.user.posts[0].type, 0xFF19u);
  EXPECT_EQ(host.user.posts[0].body, std::string("D", 2));
  EXPECT_EQ(route("D.x").second, 2u);

  // Announced again through C: C is told to drop it, the path through B is pinged.
  exchange(0x1000, "D", c.get());
  // A second path to D: C gets 0x1004 for D, B is pinged for D, and the overseer hears nothing
  // new.
  EXPECT_TRUE(c->got(0x1004, std::string("D", 2)));
  EXPECT_TRUE(b->got(0x1002, std::string("D", 2)));
  EXPECT_EQ(host.user.posts.size(), 1u);
  // A withdrawal through the wrong link changes nothing.
  exchange(0x1001, "D", c.get());
  // A withdrawal is taken only from the link the route goes through.
  EXPECT_TRUE(logged({"DEL_ROUTE 'D' via 'C.router' error, no such route"}));
  EXPECT_EQ(route("D.x").second, 2u);
  // B's withdrawal removes D, and the overseer gets 0xFF18 with "D" followed by two NUL bytes.
  exchange(0x1001, "D", b.get());
  EXPECT_EQ(route("D.x").first, 0x3000u);
  ASSERT_EQ(host.user.posts.size(), 2u);
  EXPECT_EQ(host.user.posts[1].type, 0xFF18u);
  EXPECT_EQ(host.user.posts[1].body, std::string("D\0\0", 3));
}

// B carries D and E. When B closes, the overseer should hear of each node once, B included.
TEST_F(Route, ClosingDownlinkWithdrawsEachNodeOnce) {
  make("[routeinfo]\ntype=root\np1Hole=.Hole\n");
  login("R");
  auto b = mk(11, false, true);
  auto dup = mk(12, false, true);
  up(b.get(), false, true, "B.router");
  // The initial drain-and-clear leaves only the posts of the two closes.
  exchange(0x1000, "D", b.get());
  exchange(0x1000, "E", b.get());
  host.drain();
  host.user.posts.clear();
  // A refused duplicate of a node still reachable: no deletion notice.
  up(dup.get(), false, true, "D.router");
  // The refused duplicate's close must not withdraw D, which is still routed through B.
  router->OnClose(dup.get(), 0, 2, "");
  host.drain();
  EXPECT_TRUE(host.user.posts.empty());
  router->OnClose(b.get(), 0, 2, "");
  host.drain();
  std::vector<std::string> deleted;
  for (auto& p : host.user.posts) {
    EXPECT_EQ(p.type, 0xFF18u);
    deleted.push_back(p.body.substr(0, 1));
  }
  // Notices arrive in name order: B, D, E, each once.
  EXPECT_EQ(deleted, (std::vector<std::string>{"B", "D", "E"}));
}

// B, with uplink R and downlink D, gets pings, replies and 0x1004 from both sides.
TEST_F(Route, PingsAndExtraRouters) {
  make("[routeinfo]\ntype=server\n");
  login("B");
  auto toR = mk(11, true, true);
  auto d = mk(12, false, true);
  up(toR.get(), false, true, "R.router");
  up(d.get(), false, true, "D.router");
  // A ping from the uplink for B's own name is answered with 0x1003.
  exchange(0x1002, "B", toR.get());
  EXPECT_TRUE(toR->got(0x1003, std::string("B", 2)));
  // A ping for D is passed down to D.
  exchange(0x1002, "D", toR.get());  // passed down to D
  EXPECT_TRUE(d->got(0x1002, std::string("D", 2)));
  // D's reply is taken without a warning. D's ping for B comes from below and is logged with
  // ATTENTION.
  exchange(0x1003, "D", d.get());
  exchange(0x1002, "B", d.get());
  EXPECT_TRUE(logged({"!!!ATTENTION!!! PING  from downlink 'B' via 'D.router' received llmsg."}));
  // A 0x1004 from the downlink is ignored. The same message from the uplink closes D abruptly.
  exchange(0x1004, "D", d.get());
  EXPECT_EQ(d->closes, 0);
  exchange(0x1004, "D", toR.get());
  EXPECT_EQ(d->closes, 1);
  EXPECT_FALSE(d->lastGraceful);
  // A body without its NUL is dropped.
  LLMsgHeader h;
  // A two-byte body with no NUL is dropped before any call is queued.
  h.Init(0x1000, 2, 0x0D00);
  EXPECT_EQ(router->ProcessLLMsg(&h, "XY", d.get()), 0u);
  EXPECT_TRUE(host.calls.empty());
}

// Route exchange is between routers: a program cannot announce, withdraw, ping or order a
// node off, and a router may only announce from below.
TEST_F(Route, RouteExchangeComesOnlyFromRouterLinks) {
  // E is learned from D first. A withdrawal from a link that is not a router link must not touch
  // it.
  make("[routeinfo]\ntype=server\n");
  login("B");
  auto toR = mk(11, true, true);
  auto d = mk(12, false, true);
  auto nb = mk(13, false, false);
  auto prog = mk(14, false, false);
  up(toR.get(), false, true, "R.router");
  up(d.get(), false, true, "D.router");
  up(nb.get(), false, false, "N.router");
  up(prog.get(), true, false, "prog");
  exchange(0x1000, "E", d.get());
  // Clear the uplink's record so that it shows only what the dropped messages might cause.
  toR->sent.clear();

  // Dropped: every type from a program, an announcement from the uplink, and an announcement or
  // withdrawal from a neighbour.
  struct Case {
    uint32_t type;
    const char* name;
    Link* from;
  } dropped[] = {
      {0x1000, "Z", prog.get()},   {0x1001, "E", prog.get()}, {0x1002, "D", prog.get()},
      {0x1003, "B", prog.get()},   {0x1004, "D", prog.get()}, {0x1000, "Y", toR.get()},
      {0x1000, "X", nb.get()},     {0x1001, "E", nb.get()},
  };
  for (const Case& c : dropped) {
    exchange(c.type, c.name, c.from);
    char head[64];
    // Each drop names the type and the node in the same prefix. The lines after the loop check the
    // reason given for a program and for a neighbour.
    std::snprintf(head, sizeof head, "Route exchange LLMsg 0x%X '%s' from a", c.type, c.name);
    EXPECT_TRUE(logged({"!!!ATTENTION!!!", head})) << head;
  }
  EXPECT_TRUE(logged({"from a link that is not a router link dropped", "kind 8"}));
  EXPECT_TRUE(logged({"from a router link that is not a downlink dropped;via 'N.router'"}));
  // Nothing reached the tables or the links.
  for (const char* address : {"Z.x", "Y.x", "X.x"}) EXPECT_EQ(route(address).second, 1u);
  // E still routes through D (kind 2). No link was closed or written to.
  EXPECT_EQ(route("E.x").second, 2u);
  EXPECT_EQ(d->closes, 0);
  EXPECT_TRUE(d->sent.empty());
  EXPECT_TRUE(prog->sent.empty());
  EXPECT_TRUE(toR->sent.empty());
}

// A program that announced a node before it left would have kept that node out for good; an
// announcement that arrives for a link already gone is not taken either.
TEST_F(Route, NoRouteOutlivesItsLink) {
  // The program's announcement of C is dropped when it arrives. After the program closes,
  // "C.router" is therefore free to log in as a downlink.
  make("[routeinfo]\ntype=server\n");
  login("B");
  auto prog = mk(14, false, false);
  up(prog.get(), true, false, "prog");
  exchange(0x1000, "C", prog.get());
  router->OnClose(prog.get(), 0, 8, "");
  auto c = mk(15, false, true);
  up(c.get(), false, true, "C.router");
  EXPECT_EQ(c->closes, 0);
  EXPECT_EQ(route("C.x").second, 2u);
  EXPECT_FALSE(logged({"find in m_dyn_routes"}));

  auto d = mk(16, false, true);
  up(d.get(), false, true, "D.router");
  // ProcessLLMsg only queues the handler. D then closes before the queue is drained.
  LLMsgHeader h;
  h.Init(0x1000, 2, 0x0D00);
  // Nothing has been handled yet, so no call has run.
  EXPECT_EQ(router->ProcessLLMsg(&h, "E", d.get()), 0u);  // read, not yet handled
  // When the queued handler runs, D is no longer registered. E is not learned, and "E.router"
  // later logs in without conflict.
  router->OnClose(d.get(), 0, 2, "");
  host.drain();
  EXPECT_EQ(route("E.x").first, 0x3000u);
  auto e = mk(17, false, true);
  up(e.get(), false, true, "E.router");
  EXPECT_EQ(e->closes, 0);
}

TEST_F(Route, LostPingReplyIsReported) {
  // With ping_timeout=0, a second ping sent before any reply is already overdue. The 5 ms sleep
  // makes time pass between the two.
  make("[TQMQROUTER]\nping_timeout=0\n[routeinfo]\ntype=server\n");
  login("B");
  auto d = mk(12, false, true);
  up(d.get(), false, true, "D.router");
  router->SendLLMsgPing(d.get(), "D");
  usleep(5000);
  router->SendLLMsgPing(d.get(), "D");
  EXPECT_TRUE(logged({"Ping reply from D was lost"}));
  EXPECT_EQ(d->sent.size(), 2u);
}

// ----------------------------------------------------------------------------- transit

TEST_F(Route, NoTransitSectionLetsEverythingPass) {
  // With no transit section, a message from learned node E is forwarded to T. Per the forwarding
  // tests, ProcessStack gives 9 both when it forwards and when it refuses.
  make("[routeinfo]\ntype=server\n");
  login("B");
  auto d = mk(12, false, true);
  auto toR = mk(11, false, true);
  up(d.get(), false, true, "D.router");
  up(toR.get(), false, true, "T.router");
  exchange(0x1000, "E", d.get());
  EXPECT_EQ(route("E.x").second, 2u);
  std::string m = block("E.app", "T.app");
  EXPECT_EQ(stack(d.get(), m, 3), 9u);
  EXPECT_TRUE(toR->got(0x4000, m));
}

TEST_F(Route, TransitRulesFromTheIni) {
  // transit_default_link=0 refuses nodes that have no rule. L1 allows all but X, L2 allows only X
  // and Y, and L3's rule fails to parse.
  make("[TqMQRouter:transit]\ntransit_default_link=0\nL1=*;!X\nL2=!*;X;Y\nL3=a_b\n"
       "[routeinfo]\ntype=server\n");
  EXPECT_TRUE(logged({"Error in transit info;node 'L3'"}));
  EXPECT_EQ(router->CheckTransit("L1", "A", false), 0u);
  EXPECT_EQ(router->CheckTransit("L1", "X", false), 9u);
  EXPECT_EQ(router->CheckTransit("L2", "X", false), 0u);
  EXPECT_EQ(router->CheckTransit("L2", "Z", false), 9u);
  // A link's own node passes even where the rule would refuse it: L2 allows X and Y only, yet
  // passes L2.
  EXPECT_EQ(router->CheckTransit("L2", "L2", false), 0u);
  // L3 has no rule, so link traffic gets the default 0, but a direct check keeps transitDirect_,
  // which is 1.
  EXPECT_EQ(router->CheckTransit("L3", "Z", false), 9u);  // no rule, default 0
  EXPECT_EQ(router->CheckTransit("L3", "Z", true), 0u);   // direct default stays 1

  login("B");
  auto d = mk(12, false, true);
  auto out = mk(13, false, true);
  up(d.get(), false, true, "D.router");
  up(out.get(), false, true, "T.router");
  // E announced through D fails the transit check, so no route to E is learned.
  exchange(0x1000, "E", d.get());
  EXPECT_TRUE(logged({"LLMsg:ADDRoute, transit check; IMsgConnection 0x"}));
  EXPECT_EQ(route("E.x").first, 0x3000u);
  // Both messages give 9, so the record on out tells them apart: E's origin is refused, and D's
  // own program is forwarded as direct traffic.
  EXPECT_EQ(stack(d.get(), block("E.app", "T.app"), 3), 9u);  // refused
  EXPECT_TRUE(out->sent.empty());
  std::string own = block("D.app", "T.app");
  EXPECT_EQ(stack(d.get(), own, 3), 9u);  // forwarded
  EXPECT_TRUE(out->got(0x4000, own));
}

TEST_F(Route, StackProcessor) {
  make("[routeinfo]\ntype=server\n");
  login("R");
  auto stranger = mk(50, false, false);
  auto d = mk(12, false, true);
  auto prog = mk(13, false, false);
  auto other = mk(14, false, false);
  up(d.get(), false, true, "D.router");
  up(prog.get(), true, false, "prog");
  up(other.get(), true, false, "other");

  // Flags 0 have no addresses to check, and the message is left to the stack (0). The same goes
  // for a message to this router, whether given as ".router" or "R.router".
  EXPECT_EQ(stack(d.get(), "abc", 0), 0u);  // not addressed
  EXPECT_EQ(stack(d.get(), block("D.a", ".router"), 3), 0u);
  EXPECT_EQ(stack(d.get(), block("D.a", "R.router"), 3), 0u);
  // With flags 1, a destination that does not fit the 6-byte body is rejected with 0x1004.
  EXPECT_EQ(stack(d.get(), std::string("\x10\0\0\0ab", 6), 1), 0x1004u);
  // A link the router does not know has its message intercepted (9) and logged; nothing reaches
  // prog.
  EXPECT_EQ(stack(stranger.get(), block("Q.a", "R.prog"), 3), 9u);
  EXPECT_TRUE(logged({"Message was intercepted: unknown connection type; from Q.a"}));
  EXPECT_TRUE(prog->sent.empty());

  // Splitter-range: for this node it stays, for another it is forwarded.
  EXPECT_EQ(stack(prog.get(), block("R.prog", "R.other"), 3, 0x9001), 0u);
  // Type 0x9001 from a program: for this node it gives 0 and stays; for node D it goes out on d.
  EXPECT_EQ(stack(prog.get(), block("R.prog", "D.x"), 3, 0x9001), 9u);
  EXPECT_EQ(d->sent.size(), 1u);

  // A local program speaks only for itself.
  std::string forged = block("R.other", "R.other");
  // A program may send only as itself. From "R.other" the message is consumed without delivery,
  // while "R.prog" and ".prog" reach other.
  EXPECT_EQ(stack(prog.get(), forged, 3), 9u);
  EXPECT_TRUE(other->sent.empty());
  std::string mine = block("R.prog", "R.other");
  EXPECT_EQ(stack(prog.get(), mine, 3), 9u);
  EXPECT_TRUE(other->got(0x4000, mine));
  std::string dotted = block(".prog", ".other");
  EXPECT_EQ(stack(prog.get(), dotted, 3), 9u);
  EXPECT_TRUE(other->got(0x4000, dotted));
  // A raw body from a program has no sender to check, so it is not delivered.
  std::string rawBody("\x08\0\0\0R.other\0", 12);
  EXPECT_EQ(stack(prog.get(), rawBody, 1), 9u);
  EXPECT_FALSE(other->got(0x4000, rawBody));
}

// ----------------------------------------------------------------------------- post and broadcast

TEST_F(Route, PostToThisRouterRunsOnTheDedicatedThread) {
  make("[routeinfo]\ntype=server\n");
  login("R");
  // Both forms of this router's address are queued for the dedicated thread. After drain they
  // reach the host's raw processing, with no link.
  EXPECT_EQ(router->PostLLMsg(".router", 0x5000, "abc", 3, 0), 0u);
  EXPECT_EQ(router->PostLLMsg("R.router", 0x5001, "de", 2, 0), 0u);
  EXPECT_TRUE(host.raw.empty());
  host.drain();
  ASSERT_EQ(host.raw.size(), 2u);
  EXPECT_EQ(host.raw[0].type, 0x5000u);
  EXPECT_EQ(host.raw[0].body, "abc");
  EXPECT_FALSE(host.raw[0].withLink);
  // An unroutable node gives 0x3000. A null address without a message block gives 0x1004.
  EXPECT_EQ(router->PostLLMsg("Z.app", 1, "x", 1, 0), 0x3000u);
  EXPECT_EQ(router->PostLLMsg(nullptr, 1, "x", 1, 0), 0x1004u);
  // This node gives 0 and an unknown node 0x3000. The routable foreign node D gives 0x3002.
  EXPECT_EQ(router->PostIfForeign(".app", 1, "x", 1, 0), 0u);
  EXPECT_EQ(router->PostIfForeign("Z.app", 1, "x", 1, 0), 0x3000u);
  auto d = mk(12, false, true);
  up(d.get(), false, true, "D.router");
  EXPECT_EQ(router->PostIfForeign("D.app", 1, "x", 1, 0), 0x3002u);
}

TEST_F(Route, RequestToThisRouterStaysOnAThreadThatKeepsWork) {
  make("[routeinfo]\ntype=server\n");
  login("R");
  {
    // A pool thread handling an event: the request (LLT_ROUTED_SEND) is processed on it once
    // the event is done, never on the poster's stack; other types still go to the dedicated
    // thread.
    tq::KeepWorkScope keep(true);
    // Inside the scope, type 0x3000 is not queued. It is processed when the scope ends, while
    // 0x5001 is the single call that is queued.
    EXPECT_EQ(router->PostLLMsg("R.router", 0x3000, "req", 3, 0), 0u);
    EXPECT_EQ(router->PostLLMsg("R.router", 0x5001, "de", 2, 0), 0u);
    EXPECT_TRUE(host.raw.empty());
    EXPECT_EQ(host.calls.size(), 1u);
  }
  // The request arrived when the scope closed, still without a link.
  ASSERT_EQ(host.raw.size(), 1u);
  EXPECT_EQ(host.raw[0].type, 0x3000u);
  EXPECT_EQ(host.raw[0].body, "req");
  EXPECT_FALSE(host.raw[0].withLink);
  // Posted where nobody keeps work, or on the dedicated thread: queued there as before.
  EXPECT_EQ(router->PostLLMsg("R.router", 0x3000, "a", 1, 0), 0u);
  // Outside a scope, and on the dedicated thread even inside one, 0x3000 is queued. That gives
  // three calls: 0x5001, "a" and "b".
  host.dedicated = true;
  {
    tq::KeepWorkScope keep(true);
    EXPECT_EQ(router->PostLLMsg("R.router", 0x3000, "b", 1, 0), 0u);
  }
  EXPECT_EQ(host.raw.size(), 1u);
  EXPECT_EQ(host.calls.size(), 3u);
  host.drain();
  // Drained in the order queued, after the request that was already processed.
  ASSERT_EQ(host.raw.size(), 4u);
  EXPECT_EQ(host.raw[1].type, 0x5001u);
  EXPECT_EQ(host.raw[2].body, "a");
  EXPECT_EQ(host.raw[3].body, "b");
}

TEST_F(Route, RootSendsUnroutableBlocksToTheHole) {
  // A root with a hole. Once the hole program logs in, the overseer gets the node list, and blocks
  // that cannot be routed go to the hole.
  make("[routeinfo]\ntype=root\np1Hole=.Hole\n");
  login("R");
  auto hole = mk(13, false, false);
  auto b = mk(11, false, true);
  up(b.get(), false, true, "B.router");
  exchange(0x1000, "D", b.get());
  up(hole.get(), true, false, "Hole");
  host.drain();
  ASSERT_FALSE(host.user.posts.empty());
  // Notice 0x342 lists the learned nodes B and D under a header line, ending in a NUL.
  EXPECT_EQ(host.user.posts.back().type, 0x342u);
  EXPECT_EQ(host.user.posts.back().body, std::string("Name,Index,Level,,\nB,,\nD,,\n") + std::string(1, '\0'));

  // A block for unknown node Z is passed to the hole. A raw body (flags 1) to Z still gives
  // 0x3000.
  std::string m = block("R.app", "Z.x");
  EXPECT_EQ(router->PostLLMsg(nullptr, 0x4000, m.data(), m.size(), 3), 0u);
  EXPECT_TRUE(hole->got(0x4000, m));
  EXPECT_EQ(router->PostLLMsg("Z.x", 0x4000, "raw", 3, 1), 0x3000u);
  // A block that the hole itself sent is not passed back to it.
  std::string fromHole = block("R.Hole", "Z.x");
  size_t before = hole->sent.size();
  EXPECT_EQ(router->PostLLMsg(nullptr, 0x4000, fromHole.data(), fromHole.size(), 3), 0u);
  EXPECT_EQ(hole->sent.size(), before);
}

TEST_F(Route, BroadcastMasks) {
  make("[routeinfo]\ntype=server\n");
  login("R");
  auto l1 = mk(11, false, false), l2 = mk(12, false, false);
  // upl is outgoing and default (the uplink), down incoming and default (a downlink), and nbOut
  // and nbIn the two directions of neighbour.
  auto down = mk(13, false, true), upl = mk(14, true, true);
  auto nbOut = mk(15, true, false), nbIn = mk(16, false, false);
  up(l1.get(), true, false, "a");
  up(l2.get(), true, false, "b");
  up(down.get(), false, true, "D");
  up(upl.get(), false, true, "U");
  up(nbOut.get(), false, false, "N1");
  up(nbIn.get(), false, false, "N2");
  Link* all[] = {l1.get(), l2.get(), down.get(), upl.get(), nbOut.get(), nbIn.get()};
  // Masks from the table: 8 reaches programs, 2 downlinks, 0xF every link. 0x206 and 0x104 pick
  // out the outgoing and the incoming neighbour.
  struct Case {
    uint32_t mask;
    std::vector<Link*> reached;
  } cases[] = {{8, {l1.get(), l2.get()}},
               {2, {down.get()}},
               {0x206, {nbOut.get()}},
               {0x104, {nbIn.get()}},
               {0xF, {l1.get(), l2.get(), down.get(), upl.get(), nbOut.get(), nbIn.get()}}};
  for (const Case& c : cases) {
    for (Link* l : all) l->sent.clear();
    EXPECT_EQ(router->Broadcast(0x77, "m", 1, 0, c.mask), 0u);
    for (Link* l : all) {
      bool expected = std::find(c.reached.begin(), c.reached.end(), l) != c.reached.end();
      EXPECT_EQ(l->got(0x77, "m"), expected) << std::hex << c.mask << " link " << l->GetLUID();
    }
  }
  // A failed post on one link is logged by name, and the broadcast still reaches the rest.
  l1->postResult = 0x2011;
  router->Broadcast(0x77, "m", 1, 0, 8);
  EXPECT_TRUE(logged({"Couldn't post broadcast LLMsg to the single connection;name 'a'"}));
  EXPECT_TRUE(l2->got(0x77, "m"));
}

// The module's lines sit behind their trace gates: the per-post line, switched off in the trace
// INI, stays off while the others keep their default (on).
TEST(RouteModule, TheTraceIniSilencesThePostingLine) {
  // Opening the process log changes state that stays with the process, so the test runs in a fresh
  // one.
  tqtest::runInFreshProcess([] {
    tqtest::TempDir dir("tqroutegate");
    // The trace section turns off only the line that begins "Posting LLMsg". Every other line
    // keeps its gate on.
    std::string logIni = dir.write(
        "log.ini", "[tqsyslog]\nlogtime=0\nlogtoconsole=0\nlogtosyslog=0\nlogfile=" +
                       dir.file("app.log") +
                       "\n[tqsyslog:trace:post_route]\n"
                       "Posting LLMsg;type 0x%X;addr_to '%s';size %u;flags 0x%X=0\n");
    CIniImpl* ini = nullptr;
    ASSERT_EQ(TqIniCustOpen(&ini, logIni.c_str()), 0u);
    ASSERT_EQ(TqLogOpenEx("tqsyslog", ini), 0u);
    // Log lines go to LogCapture, which the checks below read.
    TqLogCustSetWriter(TQLOG_PROCESS, &tqtest::LogCapture::writer);
    ASSERT_EQ(TqIniOpen(dir.write("router.ini", "[routeinfo]\ntype=server\n").c_str()), 0u);
    Host host;
    auto* router = new TqMQ_Router(&host);
    ASSERT_EQ(router->SetNodeName("R", 7), 0u);
    // Three failed posts: none may produce the posting line, but the GetRoute failure and the
    // login line must still be logged.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(router->PostLLMsg("Z.app", 1, "x", 1, 0), 0x3000u);
    EXPECT_FALSE(tqtest::LogCapture::anyHolds("Posting LLMsg"));
    EXPECT_TRUE(tqtest::LogCapture::logged({"GetRoute failed, no info for 'Z.app'"}));
    EXPECT_TRUE(tqtest::LogCapture::logged({"Nodename 'R' set, role: server"}));
    host.drain();
    router->Release();
    host.drain();
    TqIniClose();
    tqtest::LogCapture::close(&ini);
  });
}

TEST(RouteModule, RegistersAndChecksItsHost) {
  // The module is found in the static registry by name and built on a null host.
  auto& registry = tq::StaticServiceRegistry();
  auto found = registry.find("RouterRoute");
  ASSERT_NE(found, registry.end());
  tqtest::NullModuleServices host;
  void* service = nullptr;
  ASSERT_TRUE(found->second.getService(&host, &service));
  auto* router = static_cast<IRouter*>(service);
  int32_t major = 0, minor = 0;
  char build = 0;
  // The version check returns 0 and fills in 9, 1 and 'r'. Major 14 gives 10, and build 'd' gives
  // 18.
  EXPECT_EQ(router->CheckVersion(15, 1, &major, &minor, 'r', &build), 0u);
  EXPECT_EQ(major, 9);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(build, 'r');
  EXPECT_EQ(router->CheckVersion(14, 1, nullptr, nullptr, 'r', nullptr), 10u);
  EXPECT_EQ(router->CheckVersion(15, 1, nullptr, nullptr, 'd', nullptr), 18u);
  EXPECT_NE(router->GetStackProc(), nullptr);
  // The service is handed back through the registry entry that made it.
  found->second.freeService(service);
}

}  // namespace
