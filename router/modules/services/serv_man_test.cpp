/*
 * Tests the service directory against doubles of its host: Host queues dedicated-thread calls
 * until drain(), Router splits "node.app" addresses, Reply records what reply tracking is asked to
 * send, and Auth reserves "ASNS" to the program "auth". The Directory fixture starts the module on
 * a temporary INI and drives it through Register, Resolve, ProcessLLMsg and the link
 * notifications. It drains the queue after each step, so every callback and send can be checked as
 * soon as the call returns. Wire bodies are built byte by byte with the composer helpers and
 * compared exactly. The last test joins two CServMan instances through the reply-tracking module
 * loaded by name, and pumps packets between them until both are idle.
 */
#include "router/modules/services/serv_man.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/rc.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "testing/log_capture.h"
#include "testing/router_doubles.h"
#include "testing/temp_dir.h"

namespace {

using NS_RouterServices::CServMan;
using NS_RouterServices::CSvcsInfo;

// ----------------------------------------------------------------------------- wire bytes

void le(std::string* s, uint64_t v, int bytes) {
  // Appends the low `bytes` bytes of v, least significant first: v = 0x0102 with bytes 4 gives 02
  // 01 00 00. Higher bits are cut off, so the caller picks the field width.
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
// Composer "c" field: the length counts the NUL. c("ab") is 03 00 00 00 'a' 'b' 00, and c("")
// still takes five bytes, a length of 1 and a NUL.
std::string c(const std::string& t) {
  std::string s;
  le(&s, t.size() + 1, 4);
  s += t;
  s.push_back('\0');
  return s;
}
// A ServicesInfoBlock of the texts in order ("" separates groups).
std::string blockOf(std::initializer_list<std::string> texts) {
  std::string s;
  // An empty text becomes c(""), the field that ends one group. As ServicesBlockGroups shows, the
  // next text then starts a new service name.
  for (const std::string& t : texts) s += c(t);
  return s;
}
// Composer "u4", a fixed four-byte little-endian field, used for exclusion counts and resolve
// results.
std::string u4(uint32_t v) {
  std::string s;
  le(&s, v, 4);
  return s;
}
// Composer "u8", eight bytes, used for the request id in a ServiceResolveRequest.
std::string u8(uint64_t v) {
  std::string s;
  le(&s, v, 8);
  return s;
}

// ----------------------------------------------------------------------------- doubles

struct Sent {
  // One recorded low-level message: its type, a copy of its body, and the header flags, which the
  // tests expect to be 0x0D00.
  uint32_t type;
  std::string body;
  uint32_t flags;
};

// Program or router link double. An empty app makes Router::GetLinkKind report it as another
// router's link, a non-empty one as a local program's.
class Link final : public tqtest::NullLink {
 public:
  Link(uint64_t luid, std::string app, bool outgoing = false, bool isDefault = false)
      : app(std::move(app)), luid_(luid), outgoing_(outgoing), default_(isDefault) {}
  // The luid only tells links apart; no test checks it.
  uint64_t GetLUID() override { return luid_; }
  // Outgoing and default are what upLink() and the login tests set to mark the up link (both) or a
  // direct link (outgoing only).
  bool IsOutgoing() override { return outgoing_; }
  bool IsDefault() override { return default_; }
  // Records a copy of every message and returns 0, so a send on a link never fails in these tests.
  TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs*, uint32_t flags) override {
    sent.push_back({type, std::string(static_cast<const char*>(body), len), flags});
    return 0;
  }

  // Public so Router::GetLinkAddress can build "node.app" from it.
  std::string app;  // the local program's application name
  // Tests clear this between steps and check only the messages sent since.
  std::vector<Sent> sent;

 private:
  uint64_t luid_;
  bool outgoing_;
  bool default_;
};

using LinkPtr = std::unique_ptr<Link, void (*)(Link*)>;
// The deleter drops the reference with Release rather than delete, so a reference the module still
// holds on the link is not cut off under it.
LinkPtr mk(uint64_t luid, const char* app, bool outgoing = false, bool isDefault = false) {
  return LinkPtr(new Link(luid, app, outgoing, isDefault), [](Link* l) { l->Release(); });
}

// Copies t with its NUL. Returns 7 when *size cannot hold it ("N" needs 2), otherwise sets *size
// to the bytes written, NUL included.
TqErr copyText(const std::string& t, char* buffer, uint32_t* size) {
  if (t.size() + 1 > *size) return 7;
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  *size = static_cast<uint32_t>(t.size() + 1);
  return 0;
}

// Addresses as the routing module treats them: "node.app", ".app" on the own node, "node".
struct Router final : tqtest::NullRouter {
  // Reports whatever node the test has set, so the router's view and the module's node name can be
  // changed together.
  TqErr GetNodeName(char* buffer, uint32_t* size) override { return copyText(node, buffer, size); }
  // Accepts only an address with a dot that is neither first nor last. "N.a" passes, while
  // "nodot", ".app" and "N." get 0x3001, which is why static entries C and D are rejected.
  TqErr CheckAddress(const char* address, uint32_t) override {
    const char* dot = std::strchr(address, '.');
    return dot && dot != address && dot[1] ? 0 : 0x3001;
  }
  // A program link "a" on node "N" gives "N.a". A null link gives 0x3001, the code reg("S",
  // nullptr) expects. size is copied because copyText writes back through its pointer.
  TqErr GetLinkAddress(IMsgConnection* link, char* buffer, uint32_t size, uint32_t) override {
    if (!link) return 0x3001;
    uint32_t s = size;
    return copyText(node + "." + static_cast<Link*>(link)->app, buffer, &s);
  }
  // role is read by the module only through this double; start() keeps it equal to the role passed
  // to ChangeNodeName.
  int32_t GetRole() override { return role; }
  // A program's link has its application name; a link without one is another router's.
  TqErr GetLinkKind(IMsgConnection* link, uint32_t* kind) override {
    *kind = !link ? 128 : static_cast<Link*>(link)->app.empty() ? 4 : 8;
    return 0;
  }
  TqErr SplitAddress(const char* address, char* n, uint32_t* ns, char* a, uint32_t* as) override {
    // Addresses longer than 1023 characters fail with 0x3001. The 1100-character exclusion in
    // ExclusionsFallThroughTheTables relies on this to reach the 0x9001 failure.
    if (std::strlen(address) > 1023) return 0x3001;
    std::string text = address, nodePart, app;
    size_t dot = text.find('.');
    nodePart = dot == std::string::npos ? text : text.substr(0, dot);
    if (dot != std::string::npos) app = text.substr(dot + 1);
    // A leading dot names the own node, so ".a" splits into node N and app a. A bare "M" has an
    // empty app part, which lets a node alone be an exclusion.
    if (dot == 0) nodePart = node;
    TqErr e = copyText(nodePart, n, ns);
    return e ? e : copyText(app, a, as);
  }
  // Fills sameNode and sameApp by splitting at the first dot. An empty node part counts as the own
  // node, so ".a" and "N.a" match on both.
  TqErr CompareAddresses(const char* x, const char* y, bool, bool* sameNode,
                         bool* sameApp) override {
    auto split = [this](std::string t, std::string* nd, std::string* ap) {
      size_t dot = t.find('.');
      *nd = dot == std::string::npos ? t : t.substr(0, dot);
      *ap = dot == std::string::npos ? "" : t.substr(dot + 1);
      if (nd->empty()) *nd = node;
    };
    std::string nx, ax, ny, ay;
    split(x, &nx, &ax);
    split(y, &ny, &ay);
    *sameNode = nx == ny;
    *sameApp = ax == ay;
    return 0;
  }
  // Records each broadcast and its link-kind mask, so tests can check what reached the direct
  // links without making any.
  TqErr Broadcast(uint32_t type, const void* body, uint32_t size, uint32_t flags,
                  uint32_t mask) override {
    broadcasts.push_back({type, std::string(static_cast<const char*>(body), size), flags});
    masks.push_back(mask);
    return 0;
  }
  // The defaults name the node "N" with role 0. start() overwrites both.
  std::string node = "N";
  int32_t role = 0;
  std::vector<Sent> broadcasts;
  std::vector<uint32_t> masks;
};

// The authentication service's word on providers: "ASNS" is reserved to the program "auth".
struct Auth final : IAuthService {
  // Every member but CheckServiceProvider returns 5, a non-zero code, so an unexpected use shows
  // up as a failure.
  TqErr ReadAuthData() override { return 5; }
  TqErr Login(const char*, uint32_t, ILoginCallback*) override { return 5; }
  void Logout(ILogoutCallback*) override {}
  TqErr CreateConnCrypto(IConnHandler**, IConnCrypto**, IConnection*, ICryptoConnHandler*,
                         bool) override {
    return 5;
  }
  void GetConnHandler(IConnHandler*, ICryptoConnHandler**) override {}
  TqErr CheckLocalPassword(const char*, const char*, bool) override { return 5; }
  // Every name but "ASNS" is open to every program. "ASNS" is refused unless the application is
  // "auth", and a null application is refused too.
  TqErr CheckServiceProvider(const char* service, const char* app) override {
    if (std::strcmp(service, "ASNS") != 0) return 0;
    return app && std::strcmp(app, "auth") == 0 ? 0 : TQERR_MQCRYPT_LOGIN_NOT_PERMITTED;
  }
};

// Reply tracking double: records Send, PostReply and ReSend, so tests can read bodies, ids and
// flags and answer a request through its callback.
struct Reply final : IReplyService {
  struct Call {
    std::string address;
    std::string body;
    int64_t timeout;
    uint32_t type;
    uint64_t id;
    uint32_t flags;
  };
  // Drops the references Send took on each callback, after the test has finished using them.
  ~Reply() {
    for (IReplyCallback* cb : callbacks) cb->Release();
  }
  // The other calls fail with 5; the directory is expected to use only NewSendId, Send, PostReply
  // and ReSend.
  TqErr SendNew(const char*, const void*, uint32_t, int64_t, uint32_t, IReplyCallback*, uint64_t*,
                uint32_t) override {
    return 5;
  }
  TqErr PostReplyFor(const void*, uint32_t, const ReplyRequestInfo*, uint32_t) override { return 5; }
  // The reply to a request from below. Its address and timeout are not passed, so they are stored
  // as "" and 0.
  TqErr PostReply(const void* block, uint32_t length, const uint64_t* id, uint32_t flags) override {
    replies.push_back({"", std::string(static_cast<const char*>(block), length), 0, 0, *id, flags});
    return 0;
  }
  TqErr GetSendId(const ReplyRequestInfo*, uint64_t*) override { return 5; }
  TqErr GetOrigAddress(const ReplyRequestInfo*, char*, uint32_t) override { return 5; }
  // The first id is 0x500000001, and ids climb by one. This keeps them apart from the ids the
  // tests write by hand (0x700000001, 9, 10).
  TqErr NewSendId(uint64_t* id) override {
    *id = ++counter;
    return 0;
  }
  // Keeps a reference to the callback so a test can call Reply or ReplyFailed later. Returns
  // sendResult so a test can make the send fail.
  TqErr Send(const char* address, const void* block, uint32_t length, int64_t timeout,
             uint32_t type, IReplyCallback* callback, const uint64_t* id, uint32_t flags) override {
    sends.push_back({address, std::string(static_cast<const char*>(block), length), timeout, type,
                     *id, flags});
    callback->AddRef();
    callbacks.push_back(callback);
    return sendResult;
  }
  TqErr ReSendFor(const char*, const void*, uint32_t, const ReplyRequestInfo*, uint32_t) override {
    return 5;
  }
  // A request the module passes further up keeps the id it came under; tests compare that id to
  // the one in the request.
  TqErr ReSend(const char* address, const void* block, uint32_t length, uint32_t type,
               const uint64_t* id, uint32_t flags) override {
    resends.push_back({address, std::string(static_cast<const char*>(block), length), 0, type, *id,
                       flags});
    return 0;
  }
  uint64_t counter = 0x500000000ull;
  std::vector<Call> sends, replies, resends;
  std::vector<IReplyCallback*> callbacks;
  TqErr sendResult = 0;
};

struct Stat final : IStat {
  // Counts registrations and checks the statistic module name. It hands back the owner pointer as
  // the module handle so that handle is never null.
  TqErr RegisterModule(const void* owner, const char* name, StatModule** module) override {
    ++registered;
    EXPECT_STREQ(name, "ServiceName");
    *module = reinterpret_cast<StatModule*>(const_cast<void*>(owner));
    return 0;
  }
  TqErr UnregisterModule(StatModule*) override {
    ++unregistered;
    return 0;
  }
  TqErr AnnounceStatisticForUserData(StatModule*, const char* name, uint32_t type, const void* data,
                                     size_t, bool, StatItem**) override {
    // Type 11 carries text. announced keeps the last text per service, so after two registrations
    // of S it holds the second address.
    EXPECT_EQ(type, 11u);
    announced[name] = static_cast<const char*>(data);
    return 0;
  }
  TqErr AnnounceFunctor(StatModule*, const char*, IStatFunctor*, bool, bool, StatItem**) override {
    return 5;
  }
  TqErr LockStatisticData(StatModule*, StatItem*) override { return 5; }
  TqErr UnlockStatisticData(StatModule*, StatItem*) override { return 5; }
  TqErr RevokeStatisticData(StatModule*, StatItem*) override { return 5; }
  TqErr PurgeStatistics(StatModule*) override { return 5; }
  TqErr OnRouterStarted(IRouter*) override { return 5; }
  TqErr LogBinaryModules() override { return 5; }
  int registered = 0, unregistered = 0;
  std::map<std::string, std::string> announced;
};

// Module host double. Its services are members, so they live exactly as long as the fixture.
struct Host final : tqtest::NullModuleServices {
  IRouter* GetRouter() override { return &router; }
  IReplyService* GetReplyService() override { return &reply; }
  IAuthService* GetAuthService() override { return &auth; }
  IStat* GetStat() override { return &stat; }
  // Only records the message type ranges. No dispatch is needed, because tests call ProcessLLMsg
  // directly.
  TqErr AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc*) override {
    ranges.push_back({from, to});
    return 0;
  }
  // Adding takes a reference and removing drops it. So after Free or Unload, an empty handlers
  // list shows the module left the notifications.
  void AddLinkNotifHandler(ILinkNotifHandler* h) override {
    h->AddRef();
    handlers.push_back(h);
  }
  void RemoveLinkNotifHandler(ILinkNotifHandler* h) override {
    for (auto it = handlers.begin(); it != handlers.end(); ++it)
      if (*it == h) {
        handlers.erase(it);
        h->Release();
        return;
      }
  }
  // Queues the call with a reference and returns 1. Nothing runs until drain(), so tests control
  // when the dedicated-thread work happens.
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override {
    call->AddRef();
    calls.push_back(call);
    return 1;
  }
  // Runs in queue order. A call queued while another runs is appended and run in the same loop, so
  // one drain empties the queue.
  void drain() {
    while (!calls.empty()) {
      ICallInDeducatedThread* call = calls.front();
      calls.erase(calls.begin());
      call->Run();
      call->Release();
    }
  }
  Router router;
  Reply reply;
  Auth auth;
  Stat stat;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<ILinkNotifHandler*> handlers;
  std::vector<ICallInDeducatedThread*> calls;
};

// Records how the directory answered.
class ResolveCb final : public tq::RefCounted<IServResolveCallback> {
 public:
  void OnResolved(const char* service, const char* address) override {
    results.push_back(std::string(service) + "=" + address);
  }
  void OnFailed(const char* service, TqErr code) override {
    char text[64];
    std::snprintf(text, sizeof text, "%s!0x%X", service, code);
    results.push_back(text);
  }
  std::vector<std::string> results;
};

// 0 for OnSucceeded, otherwise the failure code, so reg() can return one value per operation.
class OperCb final : public tq::RefCounted<IServOperCallback> {
 public:
  void OnSucceeded() override { results.push_back(0); }
  void OnFailed(TqErr code) override { results.push_back(code); }
  std::vector<TqErr> results;
};

class Directory : public tqtest::ProcessLogTest {
 protected:
  // The first drain runs work still queued before Free. The second runs what Free itself queued,
  // before the INI that Start read is closed.
  void TearDown() override {
    host.drain();
    if (man) man->Free();
    host.drain();
    TqIniClose();
    tqtest::ProcessLogTest::TearDown();
  }
  // Opens the process INI with that text, starts the module, names the node N (role given).
  void start(const std::string& ini = "", int32_t role = 0, const char* node = "N") {
    // The INI must be open before Start, which loads the static table from "TqMqSvcInfo".
    std::string path = dir_.write("router.ini", ini);
    ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
    man = new CServMan(&host);
    ASSERT_EQ(man->Start(), 0u);
    // The router double's role and node are set to the same values ChangeNodeName is given, so the
    // two views agree.
    host.router.role = role;
    host.router.node = node;
    man->ChangeNodeName(node, role);
  }
  std::string resolve(const char* service, std::initializer_list<const char*> exclusions = {}) {
    auto* cb = new ResolveCb;
    std::vector<const char*> list(exclusions);
    // Timeout 10000 ms. Local lookups answer during the drain, so the callback has fired by the
    // time results is read.
    man->Resolve(cb, service, 10000, list.data(), static_cast<uint32_t>(list.size()));
    host.drain();
    std::string r = cb->results.empty() ? "<none>" : cb->results.back();
    EXPECT_LE(cb->results.size(), 1u);
    cb->Release();
    return r;
  }
  // An empty address lets the module take it from the link through GetLinkAddress. A null link
  // with an address tests registrations that name the address directly.
  TqErr reg(const char* service, Link* link, uint8_t global = 0, const char* address = "",
            bool unregister = false) {
    auto* cb = new OperCb;
    if (unregister)
      man->Unregister(cb, service, address, link);
    else
      man->Register(cb, service, address, global, link);
    host.drain();
    EXPECT_EQ(cb->results.size(), 1u);
    // 0xFFFF stands out when the operation never reported back.
    TqErr r = cb->results.empty() ? 0xFFFF : cb->results[0];
    cb->Release();
    return r;
  }
  // A resolve request from below as reply tracking hands it on, under its SendId.
  void receiveRequest(const std::string& body, Link* from, uint64_t sendId) {
    // A request handed on by reply tracking. The info's header field carries the inner 0x6000
    // header and its sendId, and the info itself is passed as the header under ReplyRequestScope.
    // A plain receive() of 0x6000 is dropped, as ResolveAnswersOnlyTheRequestTheyWereAskedUnder
    // shows.
    ReplyRequestInfo info;
    std::memset(&info, 0, sizeof info);
    LLMsgHeader inner;
    inner.Init(0x6000, static_cast<uint32_t>(body.size()), 0x0D00);
    NS_TqSys::storeLLMsgHeader(inner, info.header);
    info.sendId = sendId;
    std::strcpy(info.origAddress, "C.router");
    {
      ReplyRequestScope scope(&info);
      EXPECT_EQ(man->ProcessLLMsg(reinterpret_cast<const LLMsgHeader*>(&info), body.data(), from),
                0u);
    }
    host.drain();
  }
  void receive(uint32_t type, const std::string& body, Link* from) {
    LLMsgHeader h;
    h.Init(type, static_cast<uint32_t>(body.size()), 0x0D00);
    // An empty body is passed as a null pointer, the way a bodiless message could arrive.
    EXPECT_EQ(man->ProcessLLMsg(&h, body.empty() ? nullptr : body.data(), from), 0u);
    host.drain();
  }
  // Lists a service's addresses in table order, or none when the service is absent, so order shows
  // in the comparisons.
  std::vector<std::string> addresses(CSvcsInfo& table, const std::string& service) {
    std::vector<std::string> out;
    auto it = table.records().find(service);
    if (it != table.records().end())
      for (auto& a : it->second.addresses) out.push_back(a.address);
    return out;
  }
  // Makes up the up link "U" (logged in as this router's default route).
  LinkPtr upLink() {
    // luid 50, outgoing and default, with an empty app so it counts as a router link. Its opposite
    // address "U.router" is where resolves are sent.
    LinkPtr up = mk(50, "", true, true);
    man->OnLoginSucceededDone(up.get(), false, false, "U.router");
    return up;
  }

  Host host;
  CServMan* man = nullptr;
};

// ----------------------------------------------------------------------------- tests

TEST_F(Directory, RegistryEntryStartsTheModule) {
  // Loading by the registry name ":RouterServices:" must produce an IServices for the given host
  // and versions, without going through start().
  std::string path = dir_.write("router.ini", "");
  ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
  tq::CServiceDriver driver;
  ASSERT_TRUE(driver.Load(":RouterServices:"));
  ASSERT_NE(driver.GetServiceAs<IServices>(&host, {15, 1}, {3, 0}), nullptr);
  // The module claims the whole 0x6000 to 0x6FFF range, not only the five types it handles, so
  // unknown ones reach it and are logged.
  EXPECT_EQ(host.ranges.at(0), std::make_pair(0x6000u, 0x6FFFu));
  EXPECT_EQ(host.handlers.size(), 1u);
  driver.Unload();
  EXPECT_TRUE(host.handlers.empty());
}

TEST_F(Directory, RoundRobinOverRegistrationsAndPastExclusions) {
  // Two programs register S. Resolve then alternates over them, and an exclusion moves the turn
  // past the skipped entry.
  start();
  auto a = mk(1, "a"), b = mk(2, "b");
  ASSERT_EQ(reg("S", a.get()), 0u);
  ASSERT_EQ(reg("S", b.get()), 0u);
  EXPECT_TRUE(logged({"Local service successfully registered;service 'S';addr 'N.a';global 0"}));
  // The sequence runs a, b, a, b. The excluded resolve uses a's turn (skipped) and b's, so the
  // next plain resolve returns a again.
  EXPECT_EQ(resolve("S"), "S=N.a");
  EXPECT_EQ(resolve("S"), "S=N.b");
  EXPECT_EQ(resolve("S"), "S=N.a");
  EXPECT_EQ(resolve("S"), "S=N.b");
  EXPECT_EQ(resolve("S", {"N.a"}), "S=N.b");  // took A (skipped) and B
  EXPECT_EQ(resolve("S"), "S=N.a");
  // Each registration shows as a "ServiceName" statistic holding its address.
  EXPECT_EQ(host.stat.registered, 2);
  // Two registrations announced two statistics; the last text written under "S" is the second
  // address.
  EXPECT_EQ(host.stat.announced["S"], "N.b");
}

TEST_F(Directory, ExclusionsFallThroughTheTables) {
  // Lookup goes local, then static, then direct. Each exclusion pushes the answer one table
  // further down, until none is left.
  start("[TqMqSvcInfo]\nS=N.b\n");
  auto a = mk(1, "a"), peer = mk(9, "");
  ASSERT_EQ(reg("S", a.get()), 0u);                      // local N.a
  receive(0x6002, blockOf({"S", "M.c"}), peer.get());  // direct M.c
  struct Case {
    std::vector<const char*> exclusions;
    const char* want;
  } cases[] = {
      {{}, "S=N.a"},
      {{"N.a"}, "S=N.b"},
      {{".a"}, "S=N.b"},  // '.' names the own node
      {{"N"}, "S=M.c"},   // a node alone excludes every application on it
      {{"M"}, "S=N.a"},
      {{"N.b"}, "S=N.a"},
      {{"N", "M"}, "S!0x9002"},
      {{"", nullptr, "N.a"}, "S=N.b"},  // empty and null exclusions are skipped
  };
  // Each case uses a fresh callback, so exactly one answer per resolve is checked. The streamed
  // size names the failing case.
  for (const Case& k : cases) {
    auto* cb = new ResolveCb;
    man->Resolve(cb, "S", 10000, k.exclusions.data(), static_cast<uint32_t>(k.exclusions.size()));
    host.drain();
    ASSERT_EQ(cb->results.size(), 1u);
    EXPECT_EQ(cb->results[0], k.want) << k.exclusions.size();
    cb->Release();
  }
  // Not finding S is logged as a warning about the connection, the same text
  // ResolvesForRoutersBelow expects.
  EXPECT_TRUE(logged({"warning", "connection not established;service 'S'"}));
  // An exclusion the routing module cannot split fails the resolve.
  std::string bad(1100, 'x');
  EXPECT_EQ(resolve("S", {bad.c_str()}), "S!0x9001");
  EXPECT_TRUE(logged({"error", "Incorrect exclude address specified for resolve service;service 'S'"}));
}

TEST_F(Directory, DuplicateAndUnknownRegistrations) {
  // A second registration of the same service and address is refused with 0x9000. Withdrawing
  // something never registered gives 0x9002.
  start();
  auto a = mk(1, "a");
  ASSERT_EQ(reg("S", a.get()), 0u);
  EXPECT_EQ(reg("S", a.get()), 0x9000u);
  EXPECT_EQ(reg("S", nullptr, 0, "N.a"), 0x9000u);  // same bytes, whatever the link
  // The refused duplicates announced no statistic, so the count stays at one.
  EXPECT_EQ(host.stat.registered, 1);
  EXPECT_TRUE(logged({"error", "Couldn't register local service;service 'S';addr 'N.a';global 0"}));
  // Nothing is registered at "N.zz", so the unregister finds nothing.
  EXPECT_EQ(reg("S", nullptr, 0, "N.zz", true), 0x9002u);
  EXPECT_EQ(reg("T", a.get(), 0, "", true), 0x9002u);
  EXPECT_TRUE(logged({"error", "Couldn't find local service for unregister;service 'T';addr 'N.a';global 0"}));
  // Withdrawing the one registration drops its statistic, and a later resolve finds nothing.
  EXPECT_EQ(reg("S", a.get(), 0, "", true), 0u);
  EXPECT_EQ(host.stat.unregistered, 1);
  EXPECT_EQ(resolve("S"), "S!0x9002");
  // A link the routing module does not know gives no address.
  EXPECT_EQ(reg("S", nullptr), 0x3001u);
}

TEST_F(Directory, StaticEntriesAndSelfExpansion) {
  // The node name starts empty, so "$(self)" cannot expand yet. B is empty, C and D fail
  // CheckAddress, and the second E line is a duplicate, logged and not stored twice.
  start("[TqMqSvcInfo]\nA=$(self).x\nB=\nC=nodot\nD=.app\nE=Q.e\nE=Q.e\n", 0, "");
  EXPECT_TRUE(logged({"error", "Incorrect static service entry are ignored;service 'B';address ''"}));
  EXPECT_TRUE(logged({"error", "Static service entry with incorrect address are ignored;service 'C';address 'nodot'"}));
  EXPECT_TRUE(logged({"error", "Static service entry with incorrect address are ignored;service 'D';address '.app'"}));
  EXPECT_TRUE(logged({"error", "Coldn't register static service entry;service 'E';address 'Q.e'"}));
  // With no node name, the address comes back as written.
  EXPECT_EQ(resolve("A"), "A=$(self).x");  // no node name yet
  host.router.node = "N";
  man->ChangeNodeName("N", 0);
  // After the rename, "$(self)" is replaced by the node name when the entry is resolved.
  EXPECT_EQ(resolve("A"), "A=N.x");
  // The exclusion is compared against "N.x", not the stored text, so the only entry is excluded.
  EXPECT_EQ(resolve("A", {"N.x"}), "A!0x9002");  // the exclusion sees the expanded address
  EXPECT_EQ(resolve("E"), "E=Q.e");
}

TEST_F(Directory, RootAnswersUnknownServicesItself) {
  // Role 2, the root. Even with an up link known, an unknown service fails here and nothing is
  // sent through reply tracking.
  start("", 2);
  LinkPtr up = upLink();
  EXPECT_EQ(resolve("X"), "X!0x9002");
  EXPECT_TRUE(host.reply.sends.empty());
  // The root resolves from what its subtree announced.
  auto below = mk(3, "", false, false);
  // The root reads announcements from below into its down table and resolves from it.
  receive(0x6001, blockOf({"X", "C.x"}), below.get());
  EXPECT_EQ(resolve("X"), "X=C.x");
}

TEST_F(Directory, ServicesBlockGroups) {
  start();
  auto peer = mk(9, "");
  // Two groups separated by "": S1 gets A1 and A2, S2 gets A3.
  receive(0x6002, blockOf({"S1", "A1", "A2", "", "S2", "A3"}), peer.get());
  EXPECT_EQ(addresses(man->direct(), "S1"), (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(addresses(man->direct(), "S2"), (std::vector<std::string>{"A3"}));
  // A1 is already there, so it is logged and skipped, while A4 is added.
  receive(0x6002, blockOf({"S1", "A1", "A4"}), peer.get());
  EXPECT_TRUE(logged({"error", "Couldn't add service address info;service 'S1';address 'A1'"}));
  EXPECT_EQ(addresses(man->direct(), "S1"), (std::vector<std::string>{"A1", "A2", "A4"}));
  // A cut block keeps what was read before the fault.
  std::string cut = blockOf({"S3", "A5", "A6"});
  // Dropping two bytes removes the '6' and the NUL of the last field. Reading stops there, after
  // S3 got A5.
  cut.resize(cut.size() - 2);
  receive(0x6002, cut, peer.get());
  EXPECT_EQ(addresses(man->direct(), "S3"), (std::vector<std::string>{"A5"}));
  EXPECT_TRUE(logged({"fatal", "Couldn't add service(s) info from direct"}));
  // An empty 0x6004 body holds no entries, so S1 keeps its three addresses.
  receive(0x6004, "", peer.get());  // an empty withdrawal does nothing
  EXPECT_EQ(addresses(man->direct(), "S1").size(), 3u);
  // 0x6005 lies inside the claimed range but is not a directory type, so it is logged.
  receive(0x6005, "x", peer.get());
  EXPECT_TRUE(logged({"error", "Unexpected LLMsg received;type:0x6005"}));
}

TEST_F(Directory, WithdrawalsRemoveOnlyWhatTheSendingLinkAnnounced) {
  // Each entry remembers the link that announced it. The same block withdrawn from another link
  // removes nothing and logs that it found nothing.
  start();
  LinkPtr up = upLink();
  auto l1 = mk(11, ""), l2 = mk(12, "");
  receive(0x6002, blockOf({"S", "P.p"}), l1.get());
  receive(0x6001, blockOf({"T", "Q.q"}), l1.get());
  up->sent.clear();
  receive(0x6004, blockOf({"S", "P.p"}), l2.get());
  receive(0x6003, blockOf({"T", "Q.q"}), l2.get());
  EXPECT_EQ(addresses(man->direct(), "S"), (std::vector<std::string>{"P.p"}));
  EXPECT_EQ(addresses(man->down(), "T"), (std::vector<std::string>{"Q.q"}));
  EXPECT_TRUE(logged({"error", "Couldn't find service address info for remove;service 'S';address 'P.p'"}));
  EXPECT_TRUE(logged({"error", "Couldn't find service address info for remove;service 'T';address 'Q.q'"}));
  // The announcing link's withdrawals empty both tables. The down withdrawal is also sent up.
  receive(0x6004, blockOf({"S", "P.p"}), l1.get());
  receive(0x6003, blockOf({"T", "Q.q"}), l1.get());
  EXPECT_TRUE(man->direct().records().empty());
  EXPECT_TRUE(man->down().records().empty());
  // Withdrawals from below travel on upward unchanged, as the announcements do.
  ASSERT_EQ(up->sent.size(), 2u);
  EXPECT_EQ(up->sent[1].type, 0x6003u);
  EXPECT_EQ(up->sent[1].body, blockOf({"T", "Q.q"}));
  EXPECT_EQ(up->sent[1].flags, 0x0D00u);
}

TEST_F(Directory, ClearingTheNodeNameKeepsLocalEntriesOnly) {
  // Clearing the name drops what other routers announced, keeps the statics, and rewrites local
  // addresses to ".a". The new name "P" then gives "P.a".
  start("[TqMqSvcInfo]\nK=Z.k\n");
  auto a = mk(1, "a"), peer = mk(9, "");
  ASSERT_EQ(reg("S", a.get()), 0u);
  receive(0x6002, blockOf({"D", "M.d"}), peer.get());
  receive(0x6001, blockOf({"W", "C.w"}), peer.get());
  man->ChangeNodeName("", 0);
  EXPECT_EQ(addresses(man->local(), "S"), (std::vector<std::string>{".a"}));
  EXPECT_TRUE(man->direct().records().empty());
  EXPECT_TRUE(man->down().records().empty());
  EXPECT_EQ(addresses(man->statics(), "K"), (std::vector<std::string>{"Z.k"}));
  man->ChangeNodeName("P", 0);
  EXPECT_EQ(addresses(man->local(), "S"), (std::vector<std::string>{"P.a"}));
}

TEST_F(Directory, RegistrationsAreAnnouncedByTheirGlobalFlag) {
  // global 0 announces nowhere, 1 to the up link and to the direct links, 2 to the direct links
  // only. Each withdrawal goes where the registration went.
  start();
  LinkPtr up = upLink();
  up->sent.clear();
  auto a = mk(1, "a");
  struct Case {
    const char* service;
    uint8_t global;
    bool toUp;
    bool toDirect;
  } cases[] = {{"G0", 0, false, false}, {"G1", 1, true, true}, {"G2", 2, false, true}};
  for (const Case& k : cases) {
    for (bool del : {false, true}) {
      up->sent.clear();
      host.router.broadcasts.clear();
      ASSERT_EQ(reg(k.service, a.get(), k.global, "", del), 0u);
      std::string body = blockOf({k.service, "N.a"});
      ASSERT_EQ(up->sent.size(), k.toUp ? 1u : 0u) << k.service;
      if (k.toUp) {
        EXPECT_EQ(up->sent[0].type, del ? 0x6003u : 0x6001u);
        EXPECT_EQ(up->sent[0].body, body);
        EXPECT_EQ(up->sent[0].flags, 0x0D00u);
      }
      ASSERT_EQ(host.router.broadcasts.size(), k.toDirect ? 1u : 0u) << k.service;
      if (k.toDirect) {
        EXPECT_EQ(host.router.broadcasts[0].type, del ? 0x6004u : 0x6002u);
        EXPECT_EQ(host.router.broadcasts[0].body, body);
        // Mask 4 is the router kind in Router::GetLinkKind, so the broadcast reaches only router
        // links.
        EXPECT_EQ(host.router.masks[0], 4u);
      }
    }
  }
}

TEST_F(Directory, LinkLoginsSendWhatEachLinkMustKnow) {
  start();
  // L1 is global 1, L2 global 2, L0 global 0, and D came from below. Each kind of link that logs
  // in must get only its share.
  auto a = mk(1, "a"), b = mk(2, "b"), below = mk(3, "");
  ASSERT_EQ(reg("L1", a.get(), 1), 0u);
  ASSERT_EQ(reg("L2", b.get(), 2), 0u);
  ASSERT_EQ(reg("L0", b.get(), 0), 0u);
  receive(0x6001, blockOf({"D", "C.d", "C.e"}), below.get());

  LinkPtr up = upLink();
  // The up link gets one 0x6001 block: the down entries, then the global-1 local entries, as
  // groups separated by "".
  ASSERT_EQ(up->sent.size(), 1u);
  EXPECT_EQ(up->sent[0].type, 0x6001u);
  EXPECT_EQ(up->sent[0].body, blockOf({"D", "C.d", "C.e", "", "L1", "N.a"}));
  EXPECT_TRUE(man->upLinkKnown());

  auto direct = mk(4, "", true, false);
  // An outgoing link that is not the default counts as direct. It gets the global 1 and 2 entries,
  // but not L0 or the down entries.
  man->OnLoginSucceededDone(direct.get(), false, false, "M.router");
  ASSERT_EQ(direct->sent.size(), 1u);
  EXPECT_EQ(direct->sent[0].type, 0x6002u);
  EXPECT_EQ(direct->sent[0].body, blockOf({"L1", "N.a", "", "L2", "N.b"}));

  auto down = mk(5, "", false, false);
  // A link whose opposite takes this router as default (oppositeDefault true) and a local
  // program's login are sent nothing.
  man->OnLoginSucceededDone(down.get(), false, true, "C.router");
  man->OnLoginSucceededDone(a.get(), true, false, "a");
  EXPECT_TRUE(down->sent.empty());
  EXPECT_TRUE(a->sent.empty());
}

TEST_F(Directory, ClosedLinksWithdrawTheirEntries) {
  // Closing a link withdraws what it brought. A program's registrations are sent up and to the
  // direct links by their global flag, and a link from below has its down entries sent up.
  start();
  LinkPtr up = upLink();
  auto a = mk(1, "a"), below = mk(3, ""), neighbour = mk(4, "");
  ASSERT_EQ(reg("L1", a.get(), 1), 0u);
  ASSERT_EQ(reg("L2", a.get(), 2), 0u);
  receive(0x6001, blockOf({"D", "C.d"}), below.get());
  receive(0x6002, blockOf({"M", "M.m"}), neighbour.get());
  up->sent.clear();
  host.router.broadcasts.clear();

  // Kind 8, a program link. L1 (global 1) goes up alone, L1 and L2 go out in one broadcast, and
  // both statistics are dropped.
  man->OnClose(a.get(), 0, 8, "");
  ASSERT_EQ(up->sent.size(), 1u);
  EXPECT_EQ(up->sent[0].type, 0x6003u);
  EXPECT_EQ(up->sent[0].body, blockOf({"L1", "N.a"}));
  ASSERT_EQ(host.router.broadcasts.size(), 1u);
  EXPECT_EQ(host.router.broadcasts[0].type, 0x6004u);
  EXPECT_EQ(host.router.broadcasts[0].body, blockOf({"L1", "N.a", "", "L2", "N.a"}));
  EXPECT_TRUE(man->local().records().empty());
  EXPECT_EQ(host.stat.unregistered, 2);

  up->sent.clear();
  // Kind 2, a link from below. Its down entries are withdrawn upward in one block.
  man->OnClose(below.get(), 0, 2, "");
  ASSERT_EQ(up->sent.size(), 1u);
  EXPECT_EQ(up->sent[0].body, blockOf({"D", "C.d"}));
  EXPECT_TRUE(man->down().records().empty());

  man->OnClose(neighbour.get(), 0, 4, "");
  EXPECT_TRUE(man->direct().records().empty());
  // Kind 1, the up link. After it, a resolve no longer has anywhere to go.
  man->OnClose(up.get(), 0, 1, "");
  EXPECT_FALSE(man->upLinkKnown());
}

TEST_F(Directory, ResolveAsksTheUpLinkAndTakesItsAnswer) {
  // With no local answer, the resolve goes to the up link through reply tracking, and the callback
  // waits for the answer.
  start();
  LinkPtr up = upLink();
  auto* cb = new ResolveCb;
  const char* excl[] = {"N.a", "M"};
  man->Resolve(cb, "S", 2500, excl, 2);
  host.drain();
  ASSERT_EQ(host.reply.sends.size(), 1u);
  const Reply::Call& s = host.reply.sends[0];
  EXPECT_EQ(s.address, "U.router");
  EXPECT_EQ(s.type, 0x6000u);
  EXPECT_EQ(s.flags, 0x0D00u);
  // The 2500 ms timeout is scaled by 10000 per millisecond: 2500 × 10000 = 25000000.
  EXPECT_EQ(s.timeout, 25000000);
  // The requester is this node "N" and the id is the SendId that reply tracking recorded. "N.a"
  // has nodeOnly 0; "M" has no application, so it goes with nodeOnly 1.
  EXPECT_EQ(s.body, c("N") + u8(s.id) + c("S") + u4(2) + c("N.a") + std::string(1, '\0') + c("M") +
                        std::string(1, '\1'));
  EXPECT_TRUE(cb->results.empty());

  struct Case {
    std::string answer;  // "" for an empty body
    std::string want;
    const char* line;
  } cases[] = {
      {u4(0) + c("C.s"), "S=C.s", nullptr},
      {u4(0x9002), "S!0x9002", "Resolve failed;service 'S'"},
      {"", "S!0x3", "Incorrect resolve result reply block received from up;service 'S'"},
      {u4(0), "S!0x1004", "Couldn't parse resolve reply block;service 'S'"},
  };
  // The reference Reply::Send kept lets the test answer the same request several times, each
  // answer checked on its own.
  IReplyCallback* request = host.reply.callbacks[0];
  for (const Case& k : cases) {
    cb->results.clear();
    LLMsgHeader h;
    h.Init(0x3001, static_cast<uint32_t>(k.answer.size()), 0);
    // A body with 0 and an address resolves. Any other code is passed on as the failure. An empty
    // body fails with 0x3, and 0 with no address after it fails with 0x1004.
    request->Reply(&h, k.answer.data(), nullptr);
    ASSERT_EQ(cb->results.size(), 1u);
    EXPECT_EQ(cb->results[0], k.want);
    if (k.line) {
      EXPECT_TRUE(logged({k.line})) << k.line;
    }
  }
  cb->results.clear();
  uint64_t id = s.id;
  // A failed request ends the resolve with the failure's code as given, here 0x6004.
  request->ReplyFailed(0x6004, &id);
  EXPECT_EQ(cb->results.at(0), "S!0x6004");
  EXPECT_TRUE(logged({"error", "Service resolve reply failed;service 'S'"}));

  // A send that fails ends the resolve with its code.
  host.reply.sendResult = 0x3000;
  // When Send itself fails, its code goes straight to the callback and nothing waits for an
  // answer.
  EXPECT_EQ(resolve("S"), "S!0x3000");
  EXPECT_TRUE(logged({"Couldn't send block to the up link for make service resolve request;service 'S'"}));
  cb->Release();
}

TEST_F(Directory, ResolvesForRoutersBelow) {
  // Builds a ServiceResolveRequest with requester "C", id 0x700000001, and each exclusion as an
  // address plus a one-byte nodeOnly.
  auto request = [](const char* service, std::vector<std::pair<std::string, uint8_t>> excl = {}) {
    std::string b = c("C") + u8(0x700000001ull) + c(service) + u4(static_cast<uint32_t>(excl.size()));
    for (auto& [a, nodeOnly] : excl) b += c(a) + std::string(1, static_cast<char>(nodeOnly));
    return b;
  };
  start();
  auto from = mk(7, "");
  auto a = mk(1, "a");
  ASSERT_EQ(reg("S", a.get()), 0u);

  // Found locally: the answer is PostReply under the request's own SendId, with result 0 and the
  // address.
  receiveRequest(request("S"), from.get(), 0x700000001ull);
  ASSERT_EQ(host.reply.replies.size(), 1u);
  EXPECT_EQ(host.reply.replies[0].id, 0x700000001ull);
  EXPECT_EQ(host.reply.replies[0].body, u4(0) + c("N.a"));
  EXPECT_EQ(host.reply.replies[0].flags, 0x0D00u);

  // Received exclusions are used as they came.
  receiveRequest(request("S", {{"N", 1}}), from.get(), 0x700000001ull);
  EXPECT_EQ(host.reply.replies.back().body, u4(0x9002));
  EXPECT_TRUE(logged({"warning", "connection not established;service 'S'"}));

  // Not found here with an up link: the request goes on under its id, unanswered here.
  LinkPtr up = upLink();
  size_t answered = host.reply.replies.size();
  std::string body = request("Q");
  receiveRequest(body, from.get(), 0x700000001ull);
  EXPECT_EQ(host.reply.replies.size(), answered);
  ASSERT_EQ(host.reply.resends.size(), 1u);
  EXPECT_EQ(host.reply.resends[0].address, "U.router");
  EXPECT_EQ(host.reply.resends[0].body, body);
  EXPECT_EQ(host.reply.resends[0].id, 0x700000001ull);
  EXPECT_EQ(host.reply.resends[0].type, 0x6000u);

  // A cut request gets no answer.
  std::string cut = body.substr(0, body.size() - 3);
  receiveRequest(cut, from.get(), 0x700000001ull);
  EXPECT_EQ(host.reply.replies.size(), answered);
  EXPECT_TRUE(logged({"fatal", "Couldn't parse service resolve block from the down link"}));
}

TEST_F(Directory, RootAnswersRequestsFromBelowFromItsDownTable) {
  // At the root, requests from below are answered from the down table. An unknown service is
  // answered with 0x9002, and nothing is resent.
  start("", 2);
  auto below = mk(3, "");
  receive(0x6001, blockOf({"S", "C.s"}), below.get());
  std::string req = c("B") + u8(9) + c("S") + u4(0);
  receiveRequest(req, below.get(), 9);
  EXPECT_EQ(host.reply.replies.at(0).body, u4(0) + c("C.s"));
  std::string unknown = c("B") + u8(10) + c("X") + u4(0);
  receiveRequest(unknown, below.get(), 10);
  EXPECT_EQ(host.reply.replies.at(1).body, u4(0x9002));
  EXPECT_TRUE(host.reply.resends.empty());
}

// A resolve answer ends the request it was asked under and no other: a router cannot close
// another router's request by naming its id, in a request of its own or outside reply tracking.
TEST_F(Directory, ResolveAnswersOnlyTheRequestTheyWereAskedUnder) {
  // The body's id 0x700000001 does not match the SendId 0x700000002 the request is tracked under,
  // so it is dropped with a warning naming both.
  start();
  auto a = mk(1, "a");
  ASSERT_EQ(reg("S", a.get()), 0u);
  auto other = mk(7, "");
  std::string forged = c("X") + u8(0x700000001ull) + c("S") + u4(0);
  receiveRequest(forged, other.get(), 0x700000002ull);
  EXPECT_TRUE(logged({"warning", "Service resolve request for another request id dropped;"
                                 "id 0x700000001;send_id 0x700000002"}));
  // Without ReplyRequestScope the request did not come through reply tracking, so it is dropped
  // whether it arrives on a router link or a program link.
  receive(0x6000, forged, other.get());
  EXPECT_TRUE(logged({"warning", "Service resolve request not handed on by reply tracking dropped"}));
  receive(0x6000, forged, a.get());
  EXPECT_TRUE(host.reply.replies.empty());
  EXPECT_TRUE(host.reply.resends.empty());
}

// The authentication server's name is reserved to the program that proved who it is, and the
// announcements that fill the tables come from routers only.
TEST_F(Directory, OnlyTheTrustedProgramProvidesTheAuthenticationService) {
  // Registering "ASNS" is refused to "evil" for its own address, for the auth program's address,
  // and with no link. The auth program may not register it for someone else's address either.
  start();
  auto evil = mk(1, "evil"), auth = mk(2, "auth");
  EXPECT_EQ(reg("ASNS", evil.get()), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_TRUE(logged({"error", "Service registration by a program that may not provide this "
                               "service refused;service 'ASNS';addr 'N.evil'"}));
  EXPECT_EQ(reg("ASNS", evil.get(), 0, "N.auth"), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_EQ(reg("ASNS", nullptr, 0, "N.evil"), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_EQ(reg("ASNS", auth.get(), 1), 0u);
  EXPECT_EQ(reg("ASNS", auth.get(), 0, "M.elsewhere"), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  // A withdrawal is checked the same way, so "evil" cannot remove the auth program's entry.
  EXPECT_EQ(reg("ASNS", evil.get(), 0, "N.auth", true), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_EQ(reg("Other", evil.get()), 0u);  // any other name stays open to every program

  // A program cannot pose as a router announcing the name either.
  receive(0x6002, blockOf({"ASNS", "N.evil"}), evil.get());
  receive(0x6001, blockOf({"ASNS", "N.evil"}), evil.get());
  EXPECT_TRUE(logged({"warning", "Services LLMsg from a link that is not a router link dropped;"
                                 "type:0x6001"}));
  EXPECT_TRUE(man->direct().records().empty());
  EXPECT_TRUE(man->down().records().empty());
  // Three resolves in a row all reach the one legitimate provider, since nothing else was
  // accepted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve("ASNS"), "ASNS=N.auth");
}

// ----------------------------------------------------------------------------- two routers

// Two routers whose directories ask each other through the real reply-tracking module (loaded
// by its registry name): C below the root R.
struct Net;

class NetLink final : public tqtest::NullLink {
 public:
  // peer is the index of the router on the other end. upward marks C's link, which C sees as
  // outgoing and as its default route.
  NetLink(Net* net, int peer, bool upward) : net_(net), peer_(peer), upward_(upward) {}
  bool IsOutgoing() override { return upward_; }
  bool IsDefault() override { return upward_; }
  TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs*, uint32_t flags) override;

 private:
  Net* net_;
  int peer_;
  bool upward_;
};

// A scheduler whose jobs never come due (nothing times out in these tests).
struct QuietScheduler final : IScheduler {
  ~QuietScheduler() {
    for (ISchJob* j : jobs) j->Release();
  }
  TqErr AddJob(IIocpTask* task, const int64_t*, int32_t, ISchJob** out) override {
    // GetTask returns a task with a new reference. The job holds its own reference until it is
    // destroyed.
    struct Job final : tq::RefCounted<ISchJob> {
      explicit Job(IIocpTask* t) : task(t) { task->AddRef(); }
      ~Job() override { task->Release(); }
      IIocpTask* GetTask() override {
        task->AddRef();
        return task;
      }
      IIocpTask* task;
    };
    auto* job = new Job(task);
    job->AddRef();
    jobs.push_back(job);
    *out = job;
    return 0;
  }
  void RemoveJob(ISchJob* job) override {
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
      if (*it == job) {
        job->Release();
        jobs.erase(it);
        return;
      }
  }
  std::vector<ISchJob*> jobs;
};

// The routing module of one of the two routers, addressed by index into Net.
struct NetRouter final : tqtest::NullRouter {
  NetRouter(Net* net, int self) : net(net), self(self) {}
  TqErr GetNodeName(char* buffer, uint32_t* size) override;
  TqErr GetRouterAddress(char* buffer, uint32_t* size) override;
  TqErr GetLinkAddress(IMsgConnection*, char* buffer, uint32_t size, uint32_t) override;
  TqErr PostLLMsg(const char* address, uint32_t type, const void* body, uint32_t size,
                  uint32_t flags) override;
  TqErr PostIfForeign(const char* address, uint32_t, const void*, uint32_t, uint32_t) override;
  TqErr GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) override;
  TqErr CompareAddresses(const char*, const char*, bool, bool*, bool*) override { return 5; }
  TqErr GetLinkKind(IMsgConnection* link, uint32_t* kind) override;
  Net* net;
  int self;
};

// Owns its router, auth, scheduler and queued calls. reply is set by Net once the reply-tracking
// module is loaded on this host.
struct NetHost final : tqtest::NullModuleServices {
  NetHost(Net* net, int self) : router(net, self) {}
  IRouter* GetRouter() override { return &router; }
  IScheduler* GetScheduler() override { return &scheduler; }
  IReplyService* GetReplyService() override { return reply; }
  IAuthService* GetAuthService() override { return &auth; }
  TqErr AddTypeProc(uint32_t from, uint32_t, ILLMsgTypeProc* proc) override {
    (from == 0x3000 ? replyProc : servicesProc) = proc;
    return 0;
  }
  TqErr ProcessLLMsg(const LLMsgHeader* h, const void* body, IMsgConnection* link) override {
    // Types 0x6000 to 0x6FFF go to the directory, everything else to reply tracking, as the real
    // router would dispatch them.
    ILLMsgTypeProc* proc = h->type >= 0x6000 && h->type <= 0x6FFF ? servicesProc : replyProc;
    return proc->ProcessLLMsg(h, body, link);
  }
  TqErr ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                        uint32_t flags) override {
    LLMsgHeader h;
    h.Init(type, size, flags);
    return ProcessLLMsg(&h, body, link);
  }
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override {
    call->AddRef();
    calls.push_back(call);
    return 1;
  }
  NetRouter router;
  Auth auth;
  QuietScheduler scheduler;
  IReplyService* reply = nullptr;
  ILLMsgTypeProc* replyProc = nullptr;
  ILLMsgTypeProc* servicesProc = nullptr;
  std::vector<ICallInDeducatedThread*> calls;
};

struct Net {
  struct Packet {
    int to;
    LLMsgHeader header;
    std::string body;
    IMsgConnection* link;
  };
  static constexpr int kC = 0, kR = 1;
  // Each router loads its own reply-tracking module and hands it to its host before the directory
  // starts. C gets role 0, R role 2 as the root.
  Net() {
    for (int i = 0; i < 2; ++i) {
      hosts[i] = std::make_unique<NetHost>(this, i);
      // links[i] is router i's link to the other router.
      links[i] = new NetLink(this, 1 - i, i == kC);
      EXPECT_TRUE(replies[i].Load(":RouterReply:"));
      hosts[i]->reply = replies[i].GetServiceAs<IReplyService>(hosts[i].get(), {15, 1}, {2, 0});
      man[i] = new CServMan(hosts[i].get());
      EXPECT_EQ(man[i]->Start(), 0u);
      man[i]->ChangeNodeName(names[i], i == kR ? 2 : 0);
    }
  }
  // Each directory is freed and the queues pumped before its reply module is unloaded, so no
  // queued work outlives the module it calls.
  ~Net() {
    for (int i = 0; i < 2; ++i) {
      man[i]->Free();
      pump();
      replies[i].Unload();
      links[i]->Release();
    }
  }
  void send(int to, uint32_t type, const void* body, uint32_t size, uint32_t flags,
            IMsgConnection* link) {
    // The body is copied, so the sender's buffer may go away before delivery.
    Packet p{to, {}, std::string(static_cast<const char*>(body), size), link};
    p.header.Init(type, size, flags);
    packets.push_back(std::move(p));
  }
  // Delivers the packets and runs the dedicated calls until both routers are idle.
  void pump() {
    // Delivering packets can queue dedicated calls, and running those can send packets. The loop
    // goes round until one pass does neither.
    for (bool busy = true; busy;) {
      busy = false;
      while (!packets.empty()) {
        Packet p = std::move(packets.front());
        packets.erase(packets.begin());
        hosts[p.to]->ProcessLLMsg(&p.header, p.body.data(), p.link);
        busy = true;
      }
      for (auto& h : hosts) {
        while (!h->calls.empty()) {
          ICallInDeducatedThread* call = h->calls.front();
          h->calls.erase(h->calls.begin());
          call->Run();
          call->Release();
          busy = true;
        }
      }
    }
  }
  const char* names[2] = {"C", "R"};
  std::unique_ptr<NetHost> hosts[2];
  NetLink* links[2];
  tq::CServiceDriver replies[2];
  CServMan* man[2];
  std::vector<Packet> packets;
};

TqErr NetLink::SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs*, uint32_t flags) {
  // The message arrives at the peer as if on the peer's own link to this router, which is what
  // GetLinkKind expects.
  net_->send(peer_, type, body, len, flags, net_->links[peer_]);
  return 0;
}
TqErr NetRouter::GetLinkKind(IMsgConnection* link, uint32_t* kind) {
  *kind = link != net->links[self] ? 128 : self == Net::kC ? 1 : 2;
  return 0;
}
TqErr NetRouter::GetNodeName(char* buffer, uint32_t* size) {
  return copyText(net->names[self], buffer, size);
}
TqErr NetRouter::GetRouterAddress(char* buffer, uint32_t* size) {
  return copyText(std::string(net->names[self]) + ".router", buffer, size);
}
TqErr NetRouter::GetLinkAddress(IMsgConnection*, char* buffer, uint32_t size, uint32_t) {
  uint32_t s = size;
  // Every link reports "<node>.app", so R's local registration of S shows up at C as "R.app".
  return copyText(std::string(net->names[self]) + ".app", buffer, &s);
}
TqErr NetRouter::PostLLMsg(const char* address, uint32_t type, const void* body, uint32_t size,
                           uint32_t flags) {
  // Addresses are told apart by their first letter alone, enough for nodes "C" and "R". A router's
  // own messages go back to itself with no link.
  if (std::strncmp(address, net->names[self], 1) == 0) {
    net->send(self, type, body, size, flags, nullptr);
    return 0;
  }
  return net->links[self]->SendLLMsg(type, body, size, nullptr, flags);
}
// Only checks that nothing goes through a third router. Returning 0 adds no delivery.
TqErr NetRouter::PostIfForeign(const char* address, uint32_t, const void*, uint32_t, uint32_t) {
  EXPECT_EQ(address[0], net->names[self][0]);  // nothing travels through a third router here
  return 0;
}
TqErr NetRouter::GetRoute(const char* address, IMsgConnection** link, uint32_t*) {
  // An address on this router's own node has no route (0x3003). Anything else routes over the
  // single link, with a reference for the caller.
  if (address[0] == net->names[self][0]) return 0x3003;
  *link = net->links[self];
  (*link)->AddRef();
  return 0;
}

TEST_F(Directory, ResolveTravelsToTheRootThroughReplyTracking) {
  // The INI is opened here, since Net starts both directories directly and not through start().
  std::string path = dir_.write("router.ini", "");
  ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
  {
    Net net;
    auto local = mk(1, "srv");
    auto* ok = new OperCb;
    net.man[Net::kR]->Register(ok, "S", "", 0, local.get());
    // C logs in to R as its up link, "R.router", so its resolves go to R and R answers as the
    // root.
    net.man[Net::kC]->OnLoginSucceededDone(net.links[Net::kC], false, false, "R.router");
    net.pump();
    ASSERT_EQ(ok->results, std::vector<TqErr>{0});
    ok->Release();

    auto* cb = new ResolveCb;
    // S travels up from C and is found in R's local table. X is unknown at the root, which answers
    // 0x9002.
    net.man[Net::kC]->Resolve(cb, "S", 10000, nullptr, 0);
    net.man[Net::kC]->Resolve(cb, "X", 10000, nullptr, 0);
    net.pump();
    EXPECT_EQ(cb->results, (std::vector<std::string>{"S=R.app", "X!0x9002"}));
    cb->Release();
    EXPECT_TRUE(net.hosts[Net::kR]->scheduler.jobs.empty());  // both requests ended
    EXPECT_TRUE(net.hosts[Net::kC]->scheduler.jobs.empty());
  }
}

}  // namespace
