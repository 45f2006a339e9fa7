// The MQ client over TCP, end to end on loopback: the TqMQ API against TestRouterPeer, a small
// stand-in for the router's side of the link (testing/test_router_peer.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TqSys.h"
#include "core/mq/mq_connection.h"
#include "testing/message_text.h"
#include "testing/shifted_clock.h"
#include "testing/test_router_peer.h"

namespace {

using tqtest::bodyText;
using tqtest::textField;

using tqtest::TestRouterPeer;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWait = 20000;  // generous: never a speed assertion
constexpr uint32_t kKeepAlive = 0x1005;
constexpr uint32_t kMessage = 0x4004;

TqMessage* makeMsg(const std::string& to, const std::string& body, const char* category = "Test",
                   int32_t type = 7) {
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&m), 0u);
  TqMsgSetFieldStr(m, "Tq_To", to.c_str());
  TqMsgSetFieldStr(m, "Tq_Category", category);
  TqMsgSetFieldINT32(m, "Tq_Type", type);
  if (!body.empty()) TqMsgSetBody(m, body.data(), body.size());
  return m;
}

Bytes blockOf(TqMessage* m) {
  size_t size = 0;
  EXPECT_EQ(TqMsgGetMessageBlockSize(m, &size), 0u);
  Bytes b(size);
  EXPECT_EQ(TqMsgSaveMessageToBlock(m, b.data(), b.size()), 0u);
  return b;
}

struct MsgHolder {
  TqMessage* m = nullptr;
  ~MsgHolder() { TqMsgFreeMessage(m); }
};

class MqTcp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqMQStartup(), 0u); }
  void TearDown() override { TqMQCleanup(); }

  // A connected handle for the application name.
  TQMQ_CONN_HANDLE Connect(TestRouterPeer& peer, const char* app) {
    TQMQ_CONN_HANDLE h = 0;
    EXPECT_EQ(TqMQCreateConnection(&h), 0u);
    int fatal = -1;
    EXPECT_EQ(TqMQConnect(h, app, peer.port(), kWait, "127.0.0.1", nullptr, &fatal), 0u);
    EXPECT_EQ(fatal, 0);
    EXPECT_TRUE(peer.WaitClient(app, kWait));
    return h;
  }

  uint32_t Status(TQMQ_CONN_HANDLE h) {
    uint32_t s = 0;
    EXPECT_EQ(TqMQGetStatus(h, &s), 0u);
    return s;
  }
};

// ------------------------------------------------------------------------- connect

TEST_F(MqTcp, ConnectReadsRouterStatus) {
  TestRouterPeer::Options o;
  o.admins = "a, b ,c";
  TestRouterPeer peer(o);
  TQMQ_CONN_HANDLE h = Connect(peer, "appA");
  EXPECT_EQ(Status(h), 2u | 0x40000u);
  char name[64];
  size_t size = sizeof name;
  ASSERT_EQ(TqMQGetNodeName(h, name, &size), 0u);
  EXPECT_STREQ(name, "TESTNODE");
  EXPECT_EQ(size, 9u);
  size = sizeof name;
  ASSERT_EQ(TqMQGetAppName(h, name, &size), 0u);
  EXPECT_STREQ(name, "appA");
  EXPECT_EQ(TqMQIsAdmin("b", h), 1);
  EXPECT_EQ(TqMQIsAdmin("d", h), 0);
  int loginId = 0;
  EXPECT_EQ(TqMQLogin(h, "user", &loginId), 0u);
  uint32_t last = 0;
  EXPECT_EQ(TqMQGetLastLoginId(h, &last), 0u);
  EXPECT_EQ(last, static_cast<uint32_t>(loginId));
  EXPECT_EQ(TqMQLogout(h), 0u);

  // Disconnected: status 1, node name unknown, options kept.
  EXPECT_EQ(TqMQSetOpt(h, 1), 0u);
  EXPECT_EQ(TqMQDisconnect(h), 0u);
  EXPECT_EQ(Status(h), 1u);
  size = sizeof name;
  EXPECT_EQ(TqMQGetNodeName(h, name, &size), TQERR_MQ_NOT_CONNECTED_YET);
  uint32_t opt = 0;
  EXPECT_EQ(TqMQGetOpt(h, &opt), 0u);
  EXPECT_EQ(opt, 1u);
  // The same handle connects again on a new socket.
  int fatal = -1;
  EXPECT_EQ(TqMQConnect(h, "appA", peer.port(), kWait, nullptr, nullptr, &fatal), 0u);
  EXPECT_EQ(Status(h), 2u | 0x40000u);

  // Disconnected, the handle may change its transport: a new connection object replaces the
  // old one (here a local-queue one whose server does not exist, so the connect fails).
  IMQConnection* before = nullptr;
  ASSERT_EQ(TqMQGetIMQConnectionInterface(h, &before), 0u);
  EXPECT_EQ(TqMQDisconnect(h), 0u);
  EXPECT_NE(TqMQConnectEx(h, "APPNAME=appA;LRPCQ_PORT=mqtcp_none", 200, &fatal), 0u);
  IMQConnection* after = nullptr;
  ASSERT_EQ(TqMQGetIMQConnectionInterface(h, &after), 0u);
  EXPECT_NE(after, before);
  before->Release();
  after->Release();
  EXPECT_EQ(Status(h), 1u);
}

TEST_F(MqTcp, ConnectFailures) {
  TestRouterPeer::Options o;
  o.greetingAnswer = TQERR_MQ_ACCESS_DENY;
  TestRouterPeer refusing(o);
  TQMQ_CONN_HANDLE h = 0;
  ASSERT_EQ(TqMQCreateConnection(&h), 0u);
  int fatal = -1;
  EXPECT_EQ(TqMQConnect(h, "appA", refusing.port(), kWait, nullptr, nullptr, &fatal),
            TQERR_MQ_ACCESS_DENY);
  EXPECT_EQ(Status(h), 1u);

  // A name that does not resolve is permanent; a closed port is refused (0x600F).
  fatal = -1;
  EXPECT_EQ(TqMQConnectEx(h, "APPNAME=a;PORT=4001;HOST=no-such-host.invalid", kWait, &fatal),
            TQERR_MQ_SOCK_MAKEADDR);
  EXPECT_EQ(fatal, 1);
  uint16_t closedPort;
  {
    TestRouterPeer gone;
    closedPort = gone.port();
  }
  TqErr e = TqMQConnect(h, "appA", closedPort, kWait, nullptr, nullptr, &fatal);
  // The connect starts (the loopback answers later), so the refusal is the socket's pending
  // error, as TqSys.h says.
  EXPECT_EQ(e, TQERR_MQ_SOCK_ERROR) << std::hex << e;
  EXPECT_EQ(fatal, 0);
  EXPECT_EQ(Status(h), 1u);

  // TqMQConnectEx2 takes its own keys out of the string.
  TestRouterPeer peer;
  std::string s = "APPNAME=appB;TIMEOUT=" + std::to_string(kWait) +
                  ";TCP_NODELAY=1;LOCALTIMEOUT=9000;PORT=" + std::to_string(peer.port());
  ASSERT_EQ(TqMQConnectEx2(h, s.c_str(), &fatal), 0u);
  uint32_t opt = 0;
  EXPECT_EQ(TqMQGetOpt(h, &opt), 0u);
  EXPECT_EQ(opt, 1u);
  // Still connected: another kind of connection cannot take the handle.
  EXPECT_EQ(TqMQConnectEx(h, "APPNAME=appB;LRPCQ_PORT=7", kWait, &fatal),
            TQERR_MQ_ALREADY_CONNECTED);
}

// ------------------------------------------------------------------------- send and reply

TEST_F(MqTcp, SendGetsTheReplyWhoseReplyIdIsTheSendId) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  TQMQ_CONN_HANDLE b = Connect(peer, "appB");

  std::jthread responder([&] {
    MsgHolder req;
    ASSERT_EQ(TqMQGetMsg(b, &req.m, kWait), 0u);
    ASSERT_NE(req.m, nullptr);
    EXPECT_EQ(textField(req.m, "Tq_From"), "TESTNODE.appA");  // stamped by the sender
    EXPECT_EQ(bodyText(req.m), "question");
    MsgHolder reply{makeMsg("", "answer", "Test", 8)};
    EXPECT_EQ(TqMQPostReplyMsg(b, req.m, reply.m), 0u);
  });
  MsgHolder req{makeMsg("TESTNODE.appB", "question")};
  TqMsgSetFieldStr(req.m, "Tq_From", "forged.sender");
  MsgHolder reply;
  ASSERT_EQ(TqMQSendMsg(a, req.m, &reply.m, kWait), 0u);
  responder.join();
  ASSERT_NE(reply.m, nullptr);
  uint64_t sendId = 0, replyId = 0;
  ASSERT_EQ(TqMsgCopyFieldUINT64(req.m, "Tq_SendId", &sendId), 0u);
  ASSERT_EQ(TqMsgCopyFieldUINT64(reply.m, "Tq_ReplyId", &replyId), 0u);
  EXPECT_NE(sendId, 0u);
  EXPECT_EQ(replyId, sendId);
  EXPECT_EQ(bodyText(reply.m), "answer");
  EXPECT_EQ(textField(reply.m, "Tq_From"), "TESTNODE.appB");
}

TEST_F(MqTcp, FailedSendGivesTheSelfBuiltReply) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  Connect(peer, "silent");  // receives the request and never answers
  struct Case {
    const char* to;
    uint32_t timeoutMs;
  } cases[] = {{"TESTNODE.nobody", kWait}, {"TESTNODE.silent", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    MsgHolder req{makeMsg(c.to, "x")};
    MsgHolder reply;
    ASSERT_EQ(TqMQSendMsg(a, req.m, &reply.m, c.timeoutMs), 0u);
    ASSERT_NE(reply.m, nullptr);
    uint64_t sendId = 0, replyId = 0;
    int32_t type = -1;
    ASSERT_EQ(TqMsgCopyFieldUINT64(req.m, "Tq_SendId", &sendId), 0u);
    ASSERT_EQ(TqMsgCopyFieldUINT64(reply.m, "Tq_ReplyId", &replyId), 0u);
    ASSERT_EQ(TqMsgCopyFieldINT32(reply.m, "Tq_Type", &type), 0u);
    EXPECT_EQ(replyId, sendId);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(textField(reply.m, "Tq_Category"), "Tq_System");
    EXPECT_EQ(textField(reply.m, "Tq_From"), "TESTNODE.router");
    EXPECT_EQ(bodyText(reply.m), "");
  }
}

TEST_F(MqTcp, PostsAreDeliveredAndRefusedOnes) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  TQMQ_CONN_HANDLE b = Connect(peer, "appB");
  MsgHolder post{makeMsg("TESTNODE.appB", "hello")};
  ASSERT_EQ(TqMQPostMsg(a, post.m), 0u);
  MsgHolder got;
  ASSERT_EQ(TqMQGetMsg(b, &got.m, kWait), 0u);
  ASSERT_NE(got.m, nullptr);
  EXPECT_EQ(bodyText(got.m), "hello");
  EXPECT_EQ(textField(got.m, "Tq_From"), "TESTNODE.appA");

  // The router's refusal is the call's result; the connection stays usable.
  MsgHolder lost{makeMsg("TESTNODE.nobody", "x")};
  EXPECT_EQ(TqMQPostMsg(a, lost.m), TQERR_MQ_INVALID_DESTINATION);
  EXPECT_EQ(Status(a) & 4u, 0u);

  MsgHolder m1{makeMsg("TESTNODE.appB", "one")}, m2{makeMsg("TESTNODE.nobody", "two")},
      m3{makeMsg("TESTNODE.appB", "three")};
  TqMessage* msgs[] = {m1.m, m2.m, m3.m};
  uint32_t results[3] = {9, 9, 9};
  EXPECT_EQ(TqMQPostMultipleMsgs(a, msgs, 3, results), TQERR_MQ_NOT_ALL_POSTED);
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], TQERR_MQ_INVALID_DESTINATION);
  EXPECT_EQ(results[2], 0u);
  for (const char* expected : {"one", "three"}) {
    MsgHolder m;
    ASSERT_EQ(TqMQGetMsg(b, &m.m, kWait), 0u);
    EXPECT_EQ(bodyText(m.m), expected);
  }
}

TEST_F(MqTcp, AsyncSendNoLockCallbackMayUseTheConnection) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  TQMQ_CONN_HANDLE b = Connect(peer, "appB");
  struct State {
    TQMQ_CONN_HANDLE a = 0;
    std::string body;
    TqErr postResult = 0xFFFF;
    int calls = 0;
  } state;
  state.a = a;
  AsyncReplyCallback cb = [](TqMessage* reply, void* user) {
    auto* s = static_cast<State*>(user);
    ++s->calls;
    s->body = bodyText(reply);
    // Runs after the receive call left the connection: the API is usable here.
    MsgHolder note{makeMsg("TESTNODE.appB", "done")};
    s->postResult = TqMQPostMsg(s->a, note.m);
  };
  MsgHolder req{makeMsg("TESTNODE.appB", "async?")};
  ASSERT_EQ(TqMQAsyncSendMsgNoLock(a, req.m, kWait, cb, &state), 0u);
  MsgHolder got;
  ASSERT_EQ(TqMQGetMsg(b, &got.m, kWait), 0u);
  MsgHolder reply{makeMsg("", "async!")};
  ASSERT_EQ(TqMQPostReplyMsg(b, got.m, reply.m), 0u);

  // The reply is taken by the callback: the receive call ends without a message.
  MsgHolder none;
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), 0u);
  EXPECT_EQ(none.m, nullptr);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.body, "async!");
  EXPECT_EQ(state.postResult, 0u);
  MsgHolder note;
  ASSERT_EQ(TqMQGetMsg(b, &note.m, kWait), 0u);
  EXPECT_EQ(bodyText(note.m), "done");
}

// ------------------------------------------------------------------------- the byte stream

TEST_F(MqTcp, IdleConnectionSendsKeepAlives) {
  tqtest::ShiftedClock clock;
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  MsgHolder m;
  // More than 3 s without a send: a keep-alive leaves at the next 1.5 s chunk boundary.
  clock.advance(std::chrono::milliseconds(3100));
  EXPECT_EQ(TqMQGetMsg(a, &m.m, 2000), TQERR_MQ_TIMEOUT);
  EXPECT_TRUE(peer.WaitCount("appA", kKeepAlive, 1, kWait));
  EXPECT_EQ(Status(a) & 4u, 0u);
}

TEST_F(MqTcp, BodyOf16MiBIsAcceptedAndOneByteMoreIsRefused) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  // A delivered message whose block is exactly 16 MiB.
  MsgHolder big{makeMsg("TESTNODE.appA", "x")};
  size_t oneByteBlock = blockOf(big.m).size();
  std::string body(1 + (0x1000000 - oneByteBlock), 'q');
  body.back() = 'z';
  TqMsgSetBody(big.m, body.data(), body.size());
  Bytes block = blockOf(big.m);
  ASSERT_EQ(block.size(), 0x1000000u);
  ASSERT_TRUE(peer.SendRaw("appA", TestRouterPeer::LLMsg(kMessage, block.data(), block.size())));
  MsgHolder got;
  ASSERT_EQ(TqMQGetMsg(a, &got.m, kWait), 0u);
  ASSERT_NE(got.m, nullptr);
  size_t bodySize = 0;
  TqMsgGetBodySize(got.m, &bodySize);
  EXPECT_EQ(bodySize, body.size());

  Bytes header = TestRouterPeer::LLMsg(kMessage, nullptr, 0);
  header[8] = 0x01, header[9] = 0x00, header[10] = 0x00, header[11] = 0x01;  // 0x1000001
  ASSERT_TRUE(peer.SendRaw("appA", header));
  MsgHolder none;
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), TQERR_MQ_LL_SIZE_TOOBIG);
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), TQERR_MQ_INVALID_CONNECTION);
  EXPECT_EQ(Status(a) & 4u, 4u);
}

// Bodies past the size that is sent from the message itself and read into the received
// block, both ways: a post, and a synchronous send answered with a larger reply.
TEST_F(MqTcp, LargeBodiesArriveWhole) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  TQMQ_CONN_HANDLE b = Connect(peer, "appB");
  auto pattern = [](size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 11));
    return s;
  };
  const std::string post = pattern(size_t{1} << 20, 1), request = pattern(300000, 2),
                    answer = pattern(size_t{2} << 20, 3);

  MsgHolder sent{makeMsg("TESTNODE.appB", post)};
  ASSERT_EQ(TqMQPostMsg(a, sent.m), 0u);
  MsgHolder got;
  ASSERT_EQ(TqMQGetMsg(b, &got.m, kWait), 0u);
  EXPECT_TRUE(bodyText(got.m) == post);
  EXPECT_EQ(textField(got.m, "Tq_Category"), "Test");  // the fields after the body
  // The received message takes further values like any other.
  ASSERT_EQ(TqMsgSetFieldStr(got.m, "Tq_Category", "Changed"), 0u);
  EXPECT_EQ(textField(got.m, "Tq_Category"), "Changed");

  std::jthread responder([&] {
    MsgHolder req;
    ASSERT_EQ(TqMQGetMsg(b, &req.m, kWait), 0u);
    EXPECT_TRUE(bodyText(req.m) == request);
    MsgHolder reply{makeMsg("", answer, "Answer", 8)};
    EXPECT_EQ(TqMQPostReplyMsg(b, req.m, reply.m), 0u);
  });
  MsgHolder req{makeMsg("TESTNODE.appB", request)};
  MsgHolder reply;
  ASSERT_EQ(TqMQSendMsg(a, req.m, &reply.m, kWait), 0u);
  responder.join();
  ASSERT_NE(reply.m, nullptr);
  EXPECT_TRUE(bodyText(reply.m) == answer);
  EXPECT_EQ(textField(reply.m, "Tq_Category"), "Answer");
  EXPECT_EQ(Status(a) & 4u, 0u);
}

TEST_F(MqTcp, BadSignatureMarksTheTransportFailed) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  Bytes header = TestRouterPeer::LLMsg(kKeepAlive, nullptr, 0);
  header[0] = ':';
  ASSERT_TRUE(peer.SendRaw("appA", header));
  MsgHolder none;
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), TQERR_MQ_LL_BAD_SIGNATURE);
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), TQERR_MQ_INVALID_CONNECTION);
}

// A header whose body never comes must not hold a call for ever, even one without a local
// time limit; the rest of a started LLMsg has MSG_TIMEOUT to arrive.
TEST_F(MqTcp, RouterStoppingInsideAMessageFailsTheTransport) {
  TestRouterPeer::Options o;
  o.stallAnswers = true;
  TestRouterPeer peer(o);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "resolve" : "post");
    TQMQ_CONN_HANDLE h = 0;
    ASSERT_EQ(TqMQCreateConnection(&h), 0u);
    int fatal = -1;
    const std::string app = call == 0 ? "appR" : "appS";
    const std::string s =
        "APPNAME=" + app + ";MSG_TIMEOUT=300;PORT=" + std::to_string(peer.port());
    ASSERT_EQ(TqMQConnectEx(h, s.c_str(), kWait, &fatal), 0u);
    std::atomic<bool> done{false};
    TqErr result = 0;
    std::thread caller([&] {
      if (call == 0) {
        char address[256];
        size_t size = sizeof address;
        result = TqMQServiceResolve(h, "svc", address, &size, nullptr, 0);
      } else {
        MsgHolder post{makeMsg("TESTNODE.nobody", "x")};
        result = TqMQPostMsg(h, post.m);
      }
      done = true;
    });
    for (int i = 0; i < 600 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) peer.Close(app);  // unblock the caller so that the test ends
    caller.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, TQERR_MQ_SOCK_ERROR) << std::hex << result;
    MsgHolder none;
    EXPECT_EQ(TqMQGetMsg(h, &none.m, 0), TQERR_MQ_INVALID_CONNECTION);
    EXPECT_EQ(TqMQFreeConnection(h), 0u);
  }
}

// A wait keeps the socket's receive time-out of an earlier, longer wait only when it fits:
// after a long wait that a message ended, a short wait on an idle link and a started LLMsg
// whose rest never comes still end at their own time limits with their own codes.
TEST_F(MqTcp, WaitsEndAtTheirOwnLimitsAfterLongerWaits) {
  using Ms = std::chrono::milliseconds;
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = 0;
  ASSERT_EQ(TqMQCreateConnection(&a), 0u);
  int fatal = -1;
  const std::string s = "APPNAME=appA;MSG_TIMEOUT=300;PORT=" + std::to_string(peer.port());
  ASSERT_EQ(TqMQConnectEx(a, s.c_str(), kWait, &fatal), 0u);
  ASSERT_TRUE(peer.WaitClient("appA", kWait));
  MsgHolder late{makeMsg("TESTNODE.appA", "late")};
  Bytes block = blockOf(late.m);
  const Bytes wire = TestRouterPeer::LLMsg(kMessage, block.data(), block.size());
  // Ends a long wait from another thread after a while, so that the read really waited.
  auto longWait = [&] {
    std::jthread sender([&] {
      std::this_thread::sleep_for(Ms(200));
      peer.SendRaw("appA", wire);
    });
    MsgHolder m;
    ASSERT_EQ(TqMQGetMsg(a, &m.m, kWait), 0u);
    EXPECT_EQ(bodyText(m.m), "late");
  };
  // Bounds: never before the limit; after it by much less than the 1.5 s read of the long
  // wait, which is the fault this looks for.
  auto expectEndsAt = [](auto start, int limitMs, int earlyMs) {
    auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, limitMs - earlyMs);
    EXPECT_LT(took, limitMs + 900);
  };

  longWait();
  for (int limitMs : {100, 30, 0}) {
    SCOPED_TRACE(limitMs);
    MsgHolder none;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TqMQGetMsg(a, &none.m, static_cast<uint32_t>(limitMs)), TQERR_MQ_TIMEOUT);
    expectEndsAt(start, limitMs, 1);
  }
  longWait();
  ASSERT_TRUE(peer.SendRaw("appA", Bytes(wire.begin(), wire.begin() + 20 + 7)));
  MsgHolder none;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), TQERR_MQ_SOCK_ERROR);
  expectEndsAt(start, 300, 20);  // the started LLMsg's limit runs on the coarse tick
  EXPECT_EQ(TqMQGetMsg(a, &none.m, 0), TQERR_MQ_INVALID_CONNECTION);
  EXPECT_EQ(TqMQFreeConnection(a), 0u);
}

TEST_F(MqTcp, PeerCloseGivesSockClosed) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  ASSERT_TRUE(peer.Close("appA"));
  MsgHolder none;
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), TQERR_MQ_SOCK_CLOSED);
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), TQERR_MQ_INVALID_CONNECTION);
  EXPECT_EQ(Status(a), 2u | 4u | 0x40000u);
}

TEST_F(MqTcp, LLMsgArrivingSlowlyIsDeliveredWhole) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  MsgHolder m{makeMsg("TESTNODE.appA", std::string(3000000, 'b'))};
  Bytes block = blockOf(m.m);
  Bytes wire = TestRouterPeer::LLMsg(kMessage, block.data(), block.size());
  wire[4] = 2;  // the version is not examined
  size_t cuts[] = {7, 20 + 1000, wire.size() / 2, wire.size()};
  size_t from = 0;
  MsgHolder got;
  for (size_t cut : cuts) {
    ASSERT_TRUE(peer.SendRaw("appA", Bytes(wire.begin() + from, wire.begin() + cut)));
    from = cut;
    if (cut < wire.size()) {
      EXPECT_EQ(TqMQGetMsg(a, &got.m, 100), TQERR_MQ_TIMEOUT);
    } else {
      ASSERT_EQ(TqMQGetMsg(a, &got.m, kWait), 0u);
    }
  }
  ASSERT_NE(got.m, nullptr);
  EXPECT_EQ(bodyText(got.m), std::string(3000000, 'b'));
}

TEST_F(MqTcp, ReplyArrivingBeforeTheSendResultIsFound) {
  TestRouterPeer peer;  // fresh: its first SendId is 0x1001
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  MsgHolder early{makeMsg("TESTNODE.appA", "early")};
  TqMsgSetFieldUINT64(early.m, "Tq_ReplyId", 0x1001);
  Bytes block = blockOf(early.m);
  // The reply and a keep-alive come first; the client reads both while it waits for the
  // send's operation result and parks them.
  Bytes wire = TestRouterPeer::LLMsg(0x400B, block.data(), block.size());
  Bytes keepAlive = TestRouterPeer::LLMsg(kKeepAlive, nullptr, 0);
  wire.insert(wire.end(), keepAlive.begin(), keepAlive.end());
  ASSERT_TRUE(peer.SendRaw("appA", wire));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  MsgHolder req{makeMsg("TESTNODE.nobody", "q")};
  MsgHolder reply;
  ASSERT_EQ(TqMQSendMsg(a, req.m, &reply.m, kWait), 0u);
  EXPECT_EQ(bodyText(reply.m), "early");
  // The failure notice the peer sends afterwards is too late and dropped; the keep-alive too.
  MsgHolder none;
  EXPECT_EQ(TqMQGetMsg(a, &none.m, 300), TQERR_MQ_TIMEOUT);
  EXPECT_EQ(Status(a) & 4u, 0u);
}

TEST_F(MqTcp, PeekLeavesTheMessageQueued) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  MsgHolder post{makeMsg("TESTNODE.appA", "peeked")};
  ASSERT_EQ(TqMQPostMsg(a, post.m), 0u);
  MsgHolder p1, g1, g2;
  ASSERT_EQ(TqMQPeekMsg(a, &p1.m, kWait), 0u);
  EXPECT_EQ(bodyText(p1.m), "peeked");
  ASSERT_EQ(TqMQGetMsg(a, &g1.m, 0), 0u);
  EXPECT_EQ(bodyText(g1.m), "peeked");
  EXPECT_EQ(TqMQGetMsg(a, &g2.m, 0), TQERR_MQ_TIMEOUT);
}

TEST_F(MqTcp, RouterPingIsAnswered) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  MsgHolder ping{makeMsg("TESTNODE.appA", "", "Tq_System", 2)};
  TqMsgSetFieldStr(ping.m, "Tq_From", "TESTNODE.router");
  TqMsgSetFieldUINT64(ping.m, "Tq_SendId", 77);
  Bytes block = blockOf(ping.m);
  ASSERT_TRUE(peer.SendRaw("appA", TestRouterPeer::LLMsg(0x4008, block.data(), block.size())));
  MsgHolder none;
  EXPECT_EQ(TqMQGetMsg(a, &none.m, 500), TQERR_MQ_TIMEOUT);
  EXPECT_EQ(none.m, nullptr);
  EXPECT_TRUE(peer.WaitCount("appA", 0x4005, 1, kWait));  // the reply went out
}

TEST_F(MqTcp, ApplicationLLMsgReachesItsHandler) {
  EXPECT_EQ(TqMQRegisterLLMsgHandler(0x11FFF, nullptr), TQERR_CONN_LL_INVALID_SYS_TYPE);
  EXPECT_EQ(TqMQRegisterLLMsgHandler(0x13000, nullptr), TQERR_CONN_LL_INVALID_SYS_TYPE);
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  static std::atomic<uint64_t> seenConn{0};
  static std::string seenBody;
  LLMsgHandler handler = [](uint64_t connId, const void* body, uint32_t size) -> TqErr {
    seenConn = connId;
    seenBody.assign(static_cast<const char*>(body), size);
    return 0;
  };
  ASSERT_EQ(TqMQRegisterLLMsgHandler(0x12001, handler), 0u);  // after the connect
  ASSERT_TRUE(peer.SendRaw("appA", TestRouterPeer::LLMsg(0x12001, "abc", 3)));
  MsgHolder none;
  EXPECT_EQ(TqMQGetMsg(a, &none.m, kWait), 0u);
  EXPECT_EQ(none.m, nullptr);
  EXPECT_EQ(seenConn.load(), a);
  EXPECT_EQ(seenBody, "abc");
  EXPECT_EQ(TqMQRegisterLLMsgHandler(0x12001, nullptr), 0u);
}

// Several LLMsgs in one segment arrive in one read; each is still delivered once and in order,
// also to a wait over several connections while the socket itself has nothing more to read.
TEST_F(MqTcp, LLMsgsArrivingTogetherAreEachDelivered) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  Bytes wire;
  for (const char* body : {"one", "two", "three", "four"}) {
    MsgHolder m{makeMsg("TESTNODE.appA", body)};
    Bytes block = blockOf(m.m);
    Bytes ll = TestRouterPeer::LLMsg(kMessage, block.data(), block.size());
    wire.insert(wire.end(), ll.begin(), ll.end());
  }
  ASSERT_TRUE(peer.SendRaw("appA", wire));
  MsgHolder first;
  ASSERT_EQ(TqMQGetMsg(a, &first.m, kWait), 0u);
  EXPECT_EQ(bodyText(first.m), "one");
  MsgHolder second;
  ASSERT_EQ(TqMQGetMsg(a, &second.m, 0), 0u);  // a poll finds it without waiting
  EXPECT_EQ(bodyText(second.m), "two");
  for (const char* expected : {"three", "four"}) {
    size_t count = 1;
    MsgHolder m;
    ASSERT_EQ(TqMQGetMsgFromMultiple(&count, &a, &m.m, 2000), 0u) << expected;
    EXPECT_EQ(bodyText(m.m), expected);
  }
  MsgHolder none;
  EXPECT_EQ(TqMQGetMsg(a, &none.m, 0), TQERR_MQ_TIMEOUT);
}

// ------------------------------------------------------------------------- several connections

TEST_F(MqTcp, WaitOverSeveralConnections) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE a = Connect(peer, "appA");
  TQMQ_CONN_HANDLE b = Connect(peer, "appB");
  MsgHolder m;

  std::vector<TQMQ_CONN_HANDLE> many(65, a);
  size_t count = many.size();
  EXPECT_EQ(TqMQGetMsgFromMultiple(&count, many.data(), &m.m, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  TQMQ_CONN_HANDLE withUnknown[] = {a, b, b + 1000};
  count = 3;
  EXPECT_EQ(TqMQGetMsgFromMultiple(&count, withUnknown, &m.m, 0), TQERR_MQ_INVALID_CONN_HANDLE);
  EXPECT_EQ(count, 2u);

  TQMQ_CONN_HANDLE both[] = {a, b};
  count = 2;
  EXPECT_EQ(TqMQGetMsgFromMultiple(&count, both, &m.m, 0), TQERR_MQ_TIMEOUT);
  EXPECT_EQ(count, SIZE_MAX);

  // Queued on the second: found at once.
  MsgHolder post{makeMsg("TESTNODE.appB", "for b")};
  ASSERT_EQ(TqMQPostMsg(a, post.m), 0u);
  count = 2;
  ASSERT_EQ(TqMQGetMsgFromMultiple(&count, both, &m.m, kWait), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bodyText(m.m), "for b");
  TqMsgFreeMessage(m.m);
  m.m = nullptr;

  // Arriving while the wait selects; meanwhile both connections are owned by it.
  std::jthread waiter([&] {
    size_t n = 2;
    MsgHolder w;
    EXPECT_EQ(TqMQGetMsgFromMultiple(&n, both, &w.m, kWait), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(bodyText(w.m), "late");
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while ((Status(a) & 8u) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Status(a) & 8u, 8u);
  MsgHolder busy;
  EXPECT_EQ(TqMQGetMsg(b, &busy.m, 0), TQERR_MQ_CONNECTION_BUSY);
  TQMQ_CONN_HANDLE second[] = {b};
  count = 1;
  EXPECT_EQ(TqMQGetMsgFromMultiple(&count, second, &busy.m, 0), TQERR_MQ_CONNECTION_BUSY);
  EXPECT_EQ(count, 0u);
  MsgHolder late{makeMsg("TESTNODE.appA", "late")};
  Bytes block = blockOf(late.m);
  ASSERT_TRUE(peer.SendRaw("appA", TestRouterPeer::LLMsg(kMessage, block.data(), block.size())));
  waiter.join();
  EXPECT_EQ(Status(a) & 8u, 0u);
}

}  // namespace
