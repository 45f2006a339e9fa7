// Doubles for the local-client service's tests: a program link that records what the module
// sends, a routing module that names links and records posts, reply tracking and the service
// directory that keep the requests they get, and a host whose dedicated thread is the test's
// own (queued calls run at once).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/rc.h"
#include "core/mq/ll_msg.h"
#include "router/modules/user/user.h"
#include "testing/message_text.h"
#include "testing/router_doubles.h"

namespace usertest {

struct Sent {
  uint32_t type;
  std::string body;
  uint32_t flags;
};

// A program's link.
class Link final : public tq::RefCounted<IMsgConnection> {
 public:
  // The LUID is fixed at construction; UserTest uses 0x100 for the program and 0x200 for the next
  // hop.
  explicit Link(uint64_t luid = 0x100) : luid_(luid) {}
  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return false; }
  const char* GetHost(char* buf, uint32_t len) override {
    // Writes only when len is nonzero, and returns buf either way, so a zero length returns the
    // caller's buffer untouched.
    if (len) std::snprintf(buf, len, "127.0.0.1");
    return buf;
  }
  uint32_t GetPort() override { return 0; }
  bool IsDefault() override { return false; }
  void GetOpposAddr(char* buf, uint32_t len) override { GetHost(buf, len); }
  TqErr Connect(ICs*) override { return 0; }
  // Records how many closes happened and the arguments of the last one.
  void Close(bool setDead, bool graceful, ICs*) override {
    ++closes;
    closedDead = setDead;
    closedGraceful = graceful;
  }
  TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs*, uint32_t flags) override {
    // Copies the body bytes, so later checks do not depend on the caller's buffer; a null body is
    // recorded as empty.
    sent.push_back({type, std::string(static_cast<const char*>(body), body ? len : 0), flags});
    return 0;
  }
  TqErr SendBuffer(IBytesWLenPriority*, ICs*) override { return 0; }
  TqErr PostBuffer(IBytesWLenPriority*) override { return 0; }
  TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) override {
    posted.push_back({type, std::string(static_cast<const char*>(body), body ? len : 0), flags});
    return 0;
  }
  void Disconnect(bool, bool) override {}
  // Takes a reference on the new callback before releasing the old one, so passing the same
  // callback twice cannot destroy it in between. The login bytes are copied as text.
  void LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) override {
    callback->AddRef();
    if (login) login->Release();
    login = callback;
    loginText.assign(reinterpret_cast<const char*>(data->GetData()), data->GetLength());
  }
  uint32_t IsLoggedIn() override { return 1; }
  ~Link() override {
    if (login) login->Release();
  }

  std::vector<Sent> sent;    // SendLLMsg
  std::vector<Sent> posted;  // PostLLMsg
  int closes = 0;
  bool closedDead = false, closedGraceful = true;
  ILoginCallback* login = nullptr;
  std::string loginText;

 private:
  uint64_t luid_;
};

struct RouterPost {
  std::string address;  // "" for a null address
  uint32_t type;
  std::string body;
  uint32_t flags;
};

// A routing module for node "N1": program links are "N1.<app>", one next hop for every route.
struct Router final : tqtest::NullRouter {
  // Needs room for the terminating NUL: "N1" needs 3 bytes. On success, size is set to the length
  // including the NUL.
  TqErr GetNodeName(char* buffer, uint32_t* size) override {
    if (*size < node.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
    std::memcpy(buffer, node.c_str(), node.size() + 1);
    *size = static_cast<uint32_t>(node.size() + 1);
    return 0;
  }
  // Only links listed in apps have an address ("N1.app" here); any other link gets
  // TQERR_ROUTE_INVALID_ADDRESS.
  TqErr GetLinkAddress(IMsgConnection* link, char* buffer, uint32_t size, uint32_t) override {
    for (auto& [l, app] : apps)
      if (l == link) {
        std::snprintf(buffer, size, "%s.%s", node.c_str(), app.c_str());
        return 0;
      }
    return TQERR_ROUTE_INVALID_ADDRESS;
  }
  TqErr SplitAddress(const char* address, char* n, uint32_t* nSize, char* a,
                     uint32_t* aSize) override {
    // Splits at the first dot. A leading dot stands for this node (".x" gives "N1" and "x"), and
    // no dot makes the whole text the node with an empty app. Both parts are truncated to the
    // given sizes, the sizes are not updated, and the result is always 0.
    const char* dot = std::strchr(address, '.');
    std::string nodePart = dot ? std::string(address, dot - address) : std::string(address);
    std::string appPart = dot ? dot + 1 : "";
    if (dot == address) nodePart = node;
    std::snprintf(n, *nSize, "%s", nodePart.c_str());
    std::snprintf(a, *aSize, "%s", appPart.c_str());
    return 0;
  }
  TqErr PostLLMsg(const char* address, uint32_t type, const void* body, uint32_t size,
                  uint32_t flags) override {
    // A null address is recorded as "".
    posts.push_back(
        {address ? address : "", type, std::string(static_cast<const char*>(body), size), flags});
    return postResult;
  }
  TqErr Broadcast(uint32_t type, const void* body, uint32_t size, uint32_t flags,
                  uint32_t mask) override {
    // Every broadcast is expected with mask 8 and is recorded with an empty address.
    EXPECT_EQ(mask, 8u);
    broadcasts.push_back({"", type, std::string(static_cast<const char*>(body), size), flags});
    return 0;
  }
  // Every address routes to next, with kind 1 and an added reference the caller must release. next
  // must be set first, which UserTest's constructor does.
  TqErr GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) override {
    routes.push_back(address);
    if (kind) *kind = 1;
    next->AddRef();
    *link = next;
    return 0;
  }
  // Program links are local (8), the next hop a downlink (2), any other link unknown.
  TqErr GetLinkKind(IMsgConnection* link, uint32_t* kind) override {
    *kind = link && link == next ? 2 : 128;
    for (auto& [l, app] : apps)
      if (l == link) *kind = 8;
    return 0;
  }
  TqErr GetAdminList(char* buffer, uint32_t size) override {
    // Reports too-small below length plus NUL, which is what BuildMessage's growing loop relies
    // on: "adm1,adm2" needs 10 bytes.
    if (size < admins.size() + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
    std::memcpy(buffer, admins.c_str(), admins.size() + 1);
    return 0;
  }
  uint32_t GetConfiguredLinkCount() override { return configured; }

  std::string node = "N1";
  std::vector<std::pair<IMsgConnection*, std::string>> apps;
  std::vector<RouterPost> posts;
  std::vector<RouterPost> broadcasts;
  std::vector<std::string> routes;
  IMsgConnection* next = nullptr;
  std::string admins = "adm1,adm2";
  uint32_t configured = 0;
  // Lets a test make PostLLMsg fail with a chosen code after the post has been recorded.
  TqErr postResult = 0;
};

struct ReplySend {
  std::string address;
  std::string block;
  int64_t timeout;
  uint32_t type;
  IReplyCallback* callback;
  uint64_t sendId;
  uint32_t flags;
};

// Methods other than PostReply, NewSendId and Send just return the nonzero code 5.
struct Reply final : IReplyService {
  TqErr SendNew(const char*, const void*, uint32_t, int64_t, uint32_t, IReplyCallback*, uint64_t*,
                uint32_t) override {
    return 5;
  }
  TqErr PostReplyFor(const void*, uint32_t, const ReplyRequestInfo*, uint32_t) override {
    return 5;
  }
  TqErr PostReply(const void* block, uint32_t length, const uint64_t* sendId,
                  uint32_t flags) override {
    // Copies the sendId through the pointer, so the pointer must not be null.
    replies.push_back(
        {"", std::string(static_cast<const char*>(block), length), 0, 0, nullptr, *sendId, flags});
    return 0;
  }
  TqErr GetSendId(const ReplyRequestInfo*, uint64_t*) override { return 5; }
  TqErr GetOrigAddress(const ReplyRequestInfo*, char*, uint32_t) override { return 5; }
  TqErr NewSendId(uint64_t* sendId) override {
    *sendId = (++counter << 32) | 0x77;
    return 0;
  }
  TqErr Send(const char* address, const void* block, uint32_t length, int64_t timeout,
             uint32_t type, IReplyCallback* callback, const uint64_t* sendId,
             uint32_t flags) override {
    // The kept callback gets a reference that the destructor releases.
    if (callback) callback->AddRef();
    sends.push_back({address, std::string(static_cast<const char*>(block), length), timeout, type,
                     callback, *sendId, flags});
    // The hook runs after the send is recorded, so it can already see it in sends.
    if (onSend) onSend();
    return 0;
  }
  TqErr ReSendFor(const char*, const void*, uint32_t, const ReplyRequestInfo*, uint32_t) override {
    return 5;
  }
  TqErr ReSend(const char*, const void*, uint32_t, uint32_t, const uint64_t*, uint32_t) override {
    return 5;
  }
  ~Reply() {
    for (auto& s : sends)
      if (s.callback) s.callback->Release();
  }
  uint64_t counter = 0;
  std::vector<ReplySend> sends;
  std::function<void()> onSend;  // called after each Send is recorded
  std::vector<ReplySend> replies;
};

struct Services final : IServices {
  void Resolve(IServResolveCallback* callback, const char* service, uint32_t timeoutMs,
               const char* const* exclusions, uint32_t count) override {
    callback->AddRef();
    resolve = callback;
    names.push_back(service);
    // Records the service name followed by each excluded name, in order.
    for (uint32_t i = 0; i < count; ++i) names.push_back(exclusions[i]);
    resolveTimeout = timeoutMs;
  }
  void Register(IServOperCallback* callback, const char* service, const char* address,
                uint8_t global, IMsgConnection*) override {
    callback->AddRef();
    oper = callback;
    // Recorded as "service|address|global", for example "svc|N1.app|1".
    names.push_back(std::string(service) + "|" + address + "|" + std::to_string(global));
  }
  void Unregister(IServOperCallback* callback, const char* service, const char*,
                  IMsgConnection*) override {
    callback->AddRef();
    oper = callback;
    names.push_back(service);
  }
  void ChangeNodeName(const char*, int32_t) override {}
  ~Services() {
    if (resolve) resolve->Release();
    if (oper) oper->Release();
  }
  IServResolveCallback* resolve = nullptr;
  IServOperCallback* oper = nullptr;
  std::vector<std::string> names;
  uint32_t resolveTimeout = 0;
};

struct Grnt final : IGRNT {
  TqErr Start() override { return 0; }
  void Stop() override {}
  TqErr Post(TqMessage* message, uint32_t flags, uint64_t* id) override {
    // Records each post's Tq_To and the last flags, and hands back a fixed id.
    to.push_back(tqtest::textField(message, "Tq_To"));
    lastFlags = flags;
    *id = 0xABCDEF;
    return 0;
  }
  std::vector<std::string> to;
  uint32_t lastFlags = 0;
};

struct Host final : tqtest::NullModuleServices {
  IRouter* GetRouter() override { return &router; }
  IReplyService* GetReplyService() override { return &reply; }
  IServices* GetServices() override { return &services; }
  IGRNT* GetGRNT() override { return &grnt; }
  // Logout succeeds at once, inside the call.
  void LogoutInDedicatedThread(ILogoutCallback* callback) override { callback->OnSucceeded(); }
  // Runs the call on the caller's thread, holding its own reference around Run. That is why
  // Notify's Release right after the handover destroys the call object.
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override {
    call->AddRef();
    call->Run();
    call->Release();
    return 1;
  }
  TqErr AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc*) override {
    ranges.push_back({from, to});
    return 0;
  }
  Router router;
  Reply reply;
  Services services;
  Grnt grnt;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

// A message block built from fields; "" leaves a text field out.
struct BlockSpec {
  std::string to;
  std::string from;
  std::string category;
  int32_t type = 0;
  std::string body;
};

// With keep, the caller receives the message and must free it; otherwise it is freed here.
inline std::string makeBlock(const BlockSpec& s, TqMessage** keep = nullptr) {
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&m), 0u);
  if (!s.to.empty()) TqMsgSetFieldStr(m, "Tq_To", s.to.c_str());
  if (!s.from.empty()) TqMsgSetFieldStr(m, "Tq_From", s.from.c_str());
  if (!s.category.empty()) TqMsgSetFieldStr(m, "Tq_Category", s.category.c_str());
  TqMsgSetFieldINT32(m, "Tq_Type", s.type);
  if (!s.body.empty()) TqMsgSetBody(m, s.body.data(), s.body.size());
  size_t size = 0;
  TqMsgGetMessageBlockSize(m, &size);
  std::string block(size, '\0');
  EXPECT_EQ(TqMsgSaveMessageToBlock(m, block.data(), size), 0u);
  if (keep)
    *keep = m;
  else
    TqMsgFreeMessage(m);
  return block;
}

inline std::string blockOf(TqMessage* m) {
  size_t size = 0;
  TqMsgGetMessageBlockSize(m, &size);
  std::string block(size, '\0');
  EXPECT_EQ(TqMsgSaveMessageToBlock(m, block.data(), size), 0u);
  return block;
}

// The message a block holds (freed by the caller).
inline TqMessage* decode(const std::string& block) {
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessageFromBlock(block.data(), block.size(), &m, nullptr), 0u);
  return m;
}

// Four bytes, little endian: le32(1) is 01 00 00 00.
inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  tq::storeLE32(s.data(), v);
  return s;
}
inline uint32_t u32At(const std::string& s, size_t at) { return tq::loadLE32(s.data() + at); }
inline uint64_t u64At(const std::string& s, size_t at) { return tq::loadLE64(s.data() + at); }

// The service with a program link "N1.app" (LUID 0x100).
class UserTest : public ::testing::Test {
 protected:
  // host, link and nextHop are declared before user, so they exist when user is built and when
  // this body registers "app" and the next hop.
  UserTest() : user(&host) {
    host.router.apps.push_back({link, "app"});
    host.router.next = nextHop;
  }
  ~UserTest() override {
    // A kept login callback holds the link: break the cycle first.
    if (link->login) link->login->Release();
    link->login = nullptr;
    link->Release();
    nextHop->Release();
  }

  // The header carries the type, the body length and flag word 0. An empty body is passed as null,
  // with length 0.
  TqErr deliver(uint32_t type, const std::string& body, IMsgConnection* on) {
    NS_TqSys::LLMsgHeader h;
    h.Init(type, static_cast<uint32_t>(body.size()), 0);
    return user.ProcessLLMsg(&h, body.empty() ? nullptr : body.data(), on);
  }
  TqErr deliver(uint32_t type, const std::string& body) { return deliver(type, body, link); }

  // A request as reply tracking hands it on: the info's header, the block, no link.
  TqErr deliverRequest(const std::string& block, uint32_t flags) {
    // The header, with the given flags, is copied into info.header and read back from there, and
    // no link is passed.
    ReplyRequestInfo info{};
    NS_TqSys::LLMsgHeader h;
    h.Init(NS_TqSys::LLT_SEND_MESSAGE, static_cast<uint32_t>(block.size()), flags);
    std::memcpy(info.header, &h, sizeof info.header);
    ReplyRequestScope scope(&info);
    return user.ProcessLLMsg(reinterpret_cast<const LLMsgHeader*>(info.header), block.data(),
                             nullptr);
  }

  Host host;
  // Each link starts with the one reference that the fixture's destructor releases.
  Link* link = new Link(0x100);
  Link* nextHop = new Link(0x200);
  NS_RouterUser::CMqUserService user;
};

}  // namespace usertest
