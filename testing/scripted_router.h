// A scripted transport, registered as the connection factory "Scripted", and a scripted
// router on the other end of it, for tests of the MQ client inside one process.
//
// The link is two packet queues. The client's transport writes one packet per send (a
// multiple send is joined into one packet) and reads one whole LLMsg per packet, as the local
// queue carries them. The router runs on its own thread: it answers the greeting with a u32
// and a router status, answers operations the way the router's local-client service does, and
// hands every client LLMsg to the test's hook first. Tests then drive the IMQConnection that
// createConnectionFromString makes, under either thread policy.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TqSys.h"
#include "testing/message_text.h"
#include "core/mq/conn_factory.h"
#include "core/mq/conn_string.h"
#include "core/mq/ll_msg.h"
#include "core/mq/mq_clock.h"
#include "core/mq/policy_lock.h"
#include "core/mq/policy_nolock.h"
#include "testing/bytes.h"

namespace tqtest {

using namespace NS_TqSys;
using namespace NS_TqSys::NS_TqMQ;

// Every wait in these tests ends: an unlimited wait of the client is cut at this many ms.
constexpr uint32_t kTestWaitCapMs = 20000;

// An LLMsg as the router writes it: header (flags 0) and body.
inline Bytes llMsg(uint32_t type, const Bytes& body) {
  Bytes b;
  for (uint32_t w : {0x29292D3Bu, 1u, static_cast<uint32_t>(body.size()), type, 0u}) put32(&b, w);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes blockOf(TqMessage* msg) {
  size_t size = 0;
  EXPECT_EQ(TqMsgGetMessageBlockSize(msg, &size), 0u);
  Bytes b(size);
  EXPECT_EQ(TqMsgSaveMessageToBlock(msg, b.data(), b.size()), 0u);
  return b;
}

// A message with the given standard fields; custom text fields are stored with their NUL.
struct MsgFields {
  const char* category = nullptr;
  int32_t type = 0;
  uint64_t sendId = 0;
  uint64_t replyId = 0;
  const char* from = nullptr;
  const char* body = nullptr;
};
inline TqMessage* makeMsg(const MsgFields& s) {
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&m), 0u);
  if (s.category) TqMsgSetFieldStr(m, "Tq_Category", s.category);
  TqMsgSetFieldINT32(m, "Tq_Type", s.type);
  if (s.sendId) TqMsgSetFieldUINT64(m, "Tq_SendId", s.sendId);
  if (s.replyId) TqMsgSetFieldUINT64(m, "Tq_ReplyId", s.replyId);
  if (s.from) TqMsgSetFieldStr(m, "Tq_From", s.from);
  if (s.body) TqMsgSetBody(m, s.body, std::strlen(s.body));
  return m;
}
inline void setText(TqMessage* m, const char* name, const char* text) {
  TqMsgSetField(m, name, text, std::strlen(text) + 1);
}
// One direction of the link.
class PacketQueue {
 public:
  void push(Bytes packet) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(std::move(packet));
    }
    cv_.notify_all();
  }
  // False when nothing came within timeoutMs.
  bool pop(Bytes* out, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !q_.empty(); }))
      return false;
    *out = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m_);
    return q_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
};

struct Link {
  PacketQueue toClient, toRouter;
  std::atomic<int> opens{0}, closes{0}, noDelayCalls{0};
};

// The transport share of a connection over a Link.
template <class Policy>
class ScriptedConnection : public Policy {
 public:
  ScriptedConnection(uint64_t connId, std::shared_ptr<Link> link)
      : Policy(connId), link_(std::move(link)) {}

  bool IsSameConnection(const char* connStr) override {
    return connStrLookup(connStr, "CONNFACTORY") == "Scripted";
  }
  TqErr BeginMultiGet(TqMessage**, IRc**, bool, void*) override {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  void EndMultiGet(void*) override {}

  TqErr TransportSendMultiple(const LLSendBuffer* buffers, uint32_t count) override {
    Bytes packet;
    for (uint32_t i = 0; i < count; ++i) {
      auto p = static_cast<const uint8_t*>(buffers[i].data);
      packet.insert(packet.end(), p, p + buffers[i].length);
    }
    link_->toRouter.push(std::move(packet));
    return TQERR_OK;
  }
  TqErr TransportRecv(void* buffer, uint32_t size, uint32_t* received,
                      int64_t* remaining) override {
    Bytes packet;
    if (!link_->toClient.pop(&packet, capped(*remaining))) return TQERR_MQ_TIMEOUT;
    if (packet.size() > size) return TQERR_COMMON_REAL_SIZE_RETURNED;
    std::memcpy(buffer, packet.data(), packet.size());
    *received = static_cast<uint32_t>(packet.size());
    return TQERR_OK;
  }
  TqErr TransportSendTimed(const void* data, uint32_t size, uint32_t* sent, uint32_t) override {
    auto p = static_cast<const uint8_t*>(data);
    link_->toRouter.push(Bytes(p, p + size));
    *sent = size;
    return TQERR_OK;
  }
  TqErr TransportSend(const void* data, uint32_t size, uint32_t* sent, int64_t*) override {
    return TransportSendTimed(data, size, sent, 0);
  }
  TqErr TransportOpen(const char*, int64_t*, int*) override {
    ++link_->opens;
    return TQERR_OK;
  }
  void TransportClose() override { ++link_->closes; }
  TqErr TransportSetNoDelay(bool) override {
    ++link_->noDelayCalls;
    return TQERR_OK;
  }
  TqErr ReceiveLLMsg(ReceivedLLMsg* out, int64_t* remaining) override {
    Bytes packet;
    if (!link_->toClient.pop(&packet, capped(*remaining))) return TQERR_MQ_TIMEOUT;
    return receivedLLMsgFromBytes(packet.data(), packet.size(), out);
  }

 private:
  static uint32_t capped(int64_t remaining) {
    uint32_t ms = ticksToMs(remaining);
    return ms > kTestWaitCapMs ? kTestWaitCapMs : ms;
  }
  std::shared_ptr<Link> link_;
};

// The address the router resolves every service to (9 bytes).
constexpr char kResolved[] = "NODE.svc1";

// What the router read from the client.
struct ClientMsg {
  uint32_t type = 0;
  uint32_t flags = 0;
  Bytes body;            // everything after the header
  uint32_t operNum = 0;  // operation types
  uint32_t replyTimeout = 0;
  std::shared_ptr<TqMessage> msg;  // decoded block of the message-carrying types
};

class ScriptedRouter {
 public:
  // Return true when the hook handled the LLMsg (the default answer is then not sent).
  using Hook = std::function<bool(ScriptedRouter&, const ClientMsg&)>;

  explicit ScriptedRouter(std::shared_ptr<Link> link) : link_(std::move(link)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedRouter() {
    stop_ = true;
    thread_.join();
  }

  // Set before connecting.
  uint32_t greetingAnswer = 0;
  std::string nodeName = "NODE";
  const char* admins = nullptr;  // Tq_ListAdmins, absent when null
  bool autoReply = true;         // answer requests with a reply of body "re:<body>"
  Hook hook;                     // guarded by hookMutex
  std::mutex hookMutex;

  void setHook(Hook h) {
    std::lock_guard<std::mutex> g(hookMutex);
    hook = std::move(h);
  }

  void send(uint32_t type, const Bytes& body) { link_->toClient.push(llMsg(type, body)); }
  void sendMsg(uint32_t type, TqMessage* msg) {
    send(type, blockOf(msg));
    TqMsgFreeMessage(msg);
  }
  void sendResult(uint32_t type, uint32_t operNum, TqErr result, const Bytes& data = {}) {
    Bytes b;
    put32(&b, operNum);
    put32(&b, result);
    b.insert(b.end(), data.begin(), data.end());
    send(type, b);
  }
  void sendStatus(uint32_t state = 0x40000, const char* adminList = nullptr,
                  uint32_t loginId = 5) {
    TqMessage* m = makeMsg({.category = "Tq_System", .type = 1});
    TqMsgSetFieldUINT32(m, "Tq_RouterState", state);
    setText(m, "Tq_RouterName", nodeName.c_str());
    TqMsgSetFieldUINT32(m, "Tq_LoginId", loginId);
    if (adminList) setText(m, "Tq_ListAdmins", adminList);
    TqMsgSetFieldStr(m, "Tq_From", (nodeName + ".router").c_str());
    sendMsg(LLT_ROUTER_STATUS, m);
  }

  // Everything the client sent after its greeting, in order.
  std::vector<ClientMsg> received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }
  Bytes greeting() {
    std::lock_guard<std::mutex> g(m_);
    return greeting_;
  }
  // Waits (generously) until the client sent count LLMsgs of the type.
  bool waitFor(uint32_t type, size_t count = 1) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] {
      size_t n = 0;
      for (const ClientMsg& c : received_) n += c.type == type;
      return n >= count;
    });
  }
  uint64_t lastSendId() { return nextSendId_ - 1; }

 private:
  void run() {
    bool greeted = false;
    while (!stop_) {
      Bytes p;
      if (!link_->toRouter.pop(&p, 20)) continue;
      if (!greeted) {
        greeted = true;
        {
          std::lock_guard<std::mutex> g(m_);
          greeting_ = p;
        }
        Bytes answer;
        put32(&answer, greetingAnswer);
        link_->toClient.push(answer);
        if (greetingAnswer == 0) sendStatus(0x40000, admins);
        continue;
      }
      ClientMsg c = parse(p);
      Hook h;
      {
        std::lock_guard<std::mutex> g(hookMutex);
        h = hook;
      }
      {
        std::lock_guard<std::mutex> g(m_);
        received_.push_back(c);
      }
      cv_.notify_all();
      if (h && h(*this, c)) continue;
      answer(c);
    }
  }

  static ClientMsg parse(const Bytes& p) {
    ClientMsg c;
    if (p.size() < 20) return c;
    c.type = get32(p.data() + 12);
    c.flags = get32(p.data() + 16);
    c.body.assign(p.begin() + 20, p.end());
    size_t blockAt = 0;
    switch (c.type) {
      case LLT_SEND:
      case LLT_SEND_SYNC:
        c.replyTimeout = get32(c.body.data() + 4);
        blockAt = 8;
        break;
      case LLT_POST:
      case LLT_POSTREPLY:
        blockAt = 4;
        break;
      case LLT_MESSAGE:
        blockAt = 0;
        break;
      default:
        blockAt = SIZE_MAX;
    }
    if (c.type != LLT_MESSAGE && c.body.size() >= 4) c.operNum = get32(c.body.data());
    if (blockAt != SIZE_MAX) {
      TqMessage* m = nullptr;
      if (TqMsgCreateMessageFromBlock(c.body.data() + blockAt, c.body.size() - blockAt, &m,
                                      nullptr) == 0)
        c.msg.reset(m, [](TqMessage* x) { TqMsgFreeMessage(x); });
    }
    return c;
  }

  void answer(const ClientMsg& c) {
    switch (c.type) {
      case LLT_LOGIN: {
        Bytes id;
        put32(&id, 77);
        sendResult(LLT_LOGIN_RESULT, c.operNum, 0, id);
        break;
      }
      case LLT_SEND:
      case LLT_SEND_SYNC: {
        uint64_t sendId = nextSendId_++;
        Bytes id;
        put64(&id, sendId);
        sendResult(LLT_OPER_RESULT, c.operNum, 0, id);
        if (autoReply && c.msg) {
          std::string text = "re:" + bodyText(c.msg.get());
          TqMessage* r = makeMsg({.category = "reply", .replyId = sendId, .body = text.c_str()});
          sendMsg(c.type == LLT_SEND_SYNC ? LLT_SYNC_REPLY : LLT_POSTREPLY, r);
        }
        break;
      }
      case LLT_SERVICE_RESOLVE:
        sendResult(LLT_RESOLVE_RESULT, c.operNum, 0, Bytes(kResolved, kResolved + 9));
        break;
      case LLT_GRNT_CONFIRM:
      case LLT_GRNT_CONF_CONFIRM:
      case LLT_MESSAGE:
        break;
      default:
        sendResult(LLT_OPER_RESULT, c.operNum, 0);
    }
  }

  std::shared_ptr<Link> link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<ClientMsg> received_;  // guarded by m_
  Bytes greeting_;                   // guarded by m_
  std::atomic<uint64_t> nextSendId_{0x1000};
};

// The link the "Scripted" factory connects new objects to.
inline std::shared_ptr<Link>& currentLink() {
  static std::shared_ptr<Link> link;
  return link;
}

inline TqErr scriptedFactory(uint64_t connId, const char* connStr, IMQConnection** out) {
  if (connStrLookup(connStr, "THREAD_POLICY") == "LOCK")
    *out = new ScriptedConnection<CBaseMqConnectionLock>(connId, currentLink());
  else
    *out = new ScriptedConnection<CBaseMqConnectionNoLock>(connId, currentLink());
  return TQERR_OK;
}

}  // namespace tqtest
