// The base connection (connect, operations, incoming messages) under both thread policies,
// over the scripted transport and router of core/testing/mq.h.
#include "core/mq/base_connection.h"

#include <gtest/gtest.h>

#include "core/testing/mq.h"

namespace {

using namespace mqtest;

using BaseConnection = MqConnFixture;

INSTANTIATE_TEST_SUITE_P(Policies, BaseConnection, ::testing::Values("LOCK", "NOLOCK"),
                         policyName);

TEST_P(BaseConnection, ConnectSendsTheGreetingAndReadsTheStatus) {
  ASSERT_EQ(connect(";PASSWORD=pw"), 0u);
  // sizeof counts the terminating zero, so the expected greeting is the NUL-terminated "Local"
  // followed by the NUL-terminated connection text, trailing byte included; the ";PASSWORD=pw"
  // given to connect() reappears after APPNAME.
  const char expected[] = "Local\0APPNAME=app;PASSWORD=pw";
  EXPECT_EQ(router_->greeting(), Bytes(expected, expected + sizeof expected));
  EXPECT_EQ(link_->opens, 1);
  // The expected status combines 2 with the 0x40000 the scripted router reports; AdminLists shows
  // that second part following each sendStatus.
  EXPECT_EQ(conn_->GetStatus(), 2u | 0x40000u);
  EXPECT_EQ(conn_->GetStateLoginId(), 5u);
  char name[16];
  size_t size = 0;
  // A null buffer only asks for the size: "NODE" plus its terminating zero makes 5.
  EXPECT_EQ(conn_->GetNodeName(nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 5u);
  // 4 bytes cannot hold the 5 needed, so the name is not copied and the call is refused.
  size = 4;
  EXPECT_EQ(conn_->GetNodeName(name, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  size = sizeof name;
  ASSERT_EQ(conn_->GetNodeName(name, &size), 0u);
  EXPECT_STREQ(name, "NODE");
  size = sizeof name;
  ASSERT_EQ(conn_->GetAppName(name, &size), 0u);
  EXPECT_STREQ(name, "app");
  int fatal = -1;
  // A second Connect on a live connection is refused and flagged as fatal, whatever fatal held
  // before.
  EXPECT_EQ(conn_->Connect(connStr().c_str(), 100, &fatal), TQERR_MQ_ALREADY_CONNECTED);
  EXPECT_EQ(fatal, 1);
}

TEST_P(BaseConnection, GreetingWithoutPassword) {
  ASSERT_EQ(connect(), 0u);
  const char expected[] = "Local\0APPNAME=app";
  EXPECT_EQ(router_->greeting(), Bytes(expected, expected + sizeof expected));
}

TEST_P(BaseConnection, GreetingAnsweredWithAnError) {
  router_->greetingAnswer = TQERR_MQ_ACCESS_DENY;
  EXPECT_EQ(connect(), TQERR_MQ_ACCESS_DENY);
  // The refused greeting closes the link it opened, and the status falls back to 1, the same value
  // a disconnect leaves.
  EXPECT_EQ(link_->closes, 1);
  EXPECT_EQ(conn_->GetStatus(), 1u);
  size_t size = 16;
  char name[16];
  // Name queries and posts both need a completed connect; the failed one leaves the object
  // unconnected.
  EXPECT_EQ(conn_->GetNodeName(name, &size), TQERR_MQ_NOT_CONNECTED_YET);
  TqMessage* m = makeMsg({});
  EXPECT_EQ(conn_->PostMsg(m), TQERR_MQ_NOT_CONNECTED_YET);
  TqMsgFreeMessage(m);
}

TEST_P(BaseConnection, ConnectWithoutAppNameOpensNothing) {
  std::string s = std::string("CONNFACTORY=Scripted;THREAD_POLICY=") + GetParam();
  ASSERT_EQ(createConnectionFromString(&conn_, s.c_str(), 7), 0u);
  int fatal = 0;
  // Connect checks for APPNAME before opening anything: the link is never opened and the failure
  // is flagged fatal.
  EXPECT_EQ(conn_->Connect(s.c_str(), 100, &fatal), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(fatal, 1);
  EXPECT_EQ(link_->opens, 0);
  // SetOpt is refused on an object that has never connected, unlike after a disconnect, where
  // options survive.
  EXPECT_EQ(conn_->SetOpt(1), TQERR_MQ_INVALID_CONNECTION);  // before any connect
}

TEST_P(BaseConnection, OperationsAreNumberedAndAnswered) {
  ASSERT_EQ(connect(), 0u);
  int loginId = 0;
  // The scripted router hands out login id 77, which GetLastLoginId then repeats.
  ASSERT_EQ(conn_->Login("user", &loginId), 0u);
  EXPECT_EQ(loginId, 77);
  EXPECT_EQ(conn_->GetLastLoginId(), 77u);

  // The own address replaces whatever the caller put into Tq_From.
  TqMessage* msg = makeMsg({.category = "c", .from = "fake.sender", .body = "x"});
  ASSERT_EQ(conn_->PostMsg(msg), 0u);
  EXPECT_EQ(textField(msg, "Tq_From"), "NODE.app");
  TqMsgFreeMessage(msg);

  // Resolve: too little room is refused before anything is sent, or reported with the size.
  char address[16];
  // Only two of the seven messages the router receives are resolves, numbered 3 and 4 right after
  // the post's 2, so this size-1 call never took an operation number.
  size_t size = 1;
  EXPECT_EQ(conn_->ServiceResolve("svc", address, &size, nullptr, 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // "NODE.svc1" is 9 characters plus the zero, 10 bytes, so 9 is too small; this request still
  // goes out (message 3) and size comes back as 10.
  size = 9;
  // The null and the empty entry are left out of the payload; the count 4 covers all four slots.
  const char* excludes[] = {"A.b", nullptr, "", "C.d"};
  EXPECT_EQ(conn_->ServiceResolve("svc", address, &size, excludes, 4),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  // size still holds the 10 reported by the refusal, enough for the answer.
  ASSERT_EQ(conn_->ServiceResolve("svc", address, &size, nullptr, 0), 0u);
  EXPECT_STREQ(address, "NODE.svc1");
  ASSERT_EQ(conn_->ServiceRegister("svc", 1), 0u);

  // Post-multiple: a null message stops everything before it is sent.
  TqMessage* m1 = makeMsg({.body = "1"});
  TqMessage* m2 = makeMsg({.body = "22"});
  TqMessage* three[] = {m1, m2, nullptr};
  // A null message inside the count refuses the call whether or not a results array is given.
  EXPECT_EQ(conn_->PostMultipleMsgs(three, 3, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  uint32_t results[3] = {9, 9, 9};
  EXPECT_EQ(conn_->PostMultipleMsgs(three, 3, results), TQERR_COMMON_WRONG_ARGUMENTS);
  // Count 2 leaves the null entry out; slots past the count are not written, so results[2] keeps
  // its 9.
  ASSERT_EQ(conn_->PostMultipleMsgs(three, 2, results), 0u);
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_EQ(results[2], 9u);
  ASSERT_EQ(conn_->Logout(), 0u);
  TqMsgFreeMessage(m1);
  TqMsgFreeMessage(m2);

  std::vector<ClientMsg> got = router_->received();
  ASSERT_EQ(got.size(), 7u);
  const uint32_t types[] = {LLT_LOGIN, LLT_POST, LLT_SERVICE_RESOLVE, LLT_SERVICE_RESOLVE,
                            LLT_SERVICE_REGISTER, LLT_POST_MULTIPLE, LLT_LOGOUT};
  // The refused post-multiple consumed number 6: numbers are never reused.
  const uint32_t numbers[] = {1, 2, 3, 4, 5, 7, 8};
  // Each operation carries its own number and, in this test, zero flags.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, types[i]) << i;
    EXPECT_EQ(got[i].operNum, numbers[i]) << i;
    EXPECT_EQ(got[i].flags, 0u);
  }
  // Each operation body starts with the 4-byte operation number; the login name follows without a
  // terminating zero.
  EXPECT_EQ(Bytes(got[0].body.begin() + 4, got[0].body.end()), (Bytes{'u', 's', 'e', 'r'}));
  EXPECT_EQ(textField(got[1].msg.get(), "Tq_From"), "NODE.app");
  // Resolve payload: "c" name, then "c" per non-empty exclude address.
  Bytes resolve(got[2].body.begin() + 4, got[2].body.end());
  Bytes expectedResolve;
  for (const char* t : {"svc", "A.b", "C.d"}) {
    // Each name goes out as a 4-byte length and its bytes with the zero: "svc", "A.b" and "C.d"
    // have 3 characters, so every length is 4 and t + 4 copies the zero too.
    put32(&expectedResolve, 4);
    expectedResolve.insert(expectedResolve.end(), t, t + 4);
  }
  EXPECT_EQ(resolve, expectedResolve);
  Bytes reg(got[4].body.begin() + 4, got[4].body.end());
  // Register body: length 4, "svc" with its zero, then the single byte 1 given as
  // ServiceRegister's second argument.
  EXPECT_EQ(reg, (Bytes{4, 0, 0, 0, 's', 'v', 'c', 0, 1}));
  // Post-multiple body: oper_num, count, then per message its length and block.
  const Bytes& multi = got[5].body;
  // 12 bytes cover the operation number, the count and the first message's length.
  ASSERT_GE(multi.size(), 12u);
  EXPECT_EQ(get32(multi.data() + 4), 2u);
  uint32_t len1 = get32(multi.data() + 8);
  TqMessage* first = nullptr;
  // The first block starts right after those 12 bytes and is len1 long; its Tq_From was replaced
  // with the own address as in PostMsg.
  ASSERT_EQ(TqMsgCreateMessageFromBlock(multi.data() + 12, len1, &first, nullptr), 0u);
  EXPECT_EQ(bodyText(first), "1");
  EXPECT_EQ(textField(first, "Tq_From"), "NODE.app");
  TqMsgFreeMessage(first);
}

TEST_P(BaseConnection, PostMultipleReportsPerMessageResults) {
  // The hook answers the post-multiple in place of the router's default: a count of 2, then for
  // each message a 32-bit result and a 64-bit zero, the second result an error.
  router_->setHook([](ScriptedRouter& r, const ClientMsg& c) {
    if (c.type != LLT_POST_MULTIPLE) return false;
    Bytes data;
    put32(&data, 2);
    put32(&data, 0);
    put64(&data, 0);
    put32(&data, TQERR_MQ_INVALID_DESTINATION);
    put64(&data, 0);
    // The call returns the overall not-all-posted code, while results[] gets each message's own
    // code in order.
    r.sendResult(LLT_OPER_RESULT, c.operNum, TQERR_MQ_NOT_ALL_POSTED, data);
    return true;
  });
  ASSERT_EQ(connect(), 0u);
  TqMessage* m1 = makeMsg({});
  TqMessage* m2 = makeMsg({});
  TqMessage* two[] = {m1, m2};
  uint32_t results[2] = {9, 9};
  EXPECT_EQ(conn_->PostMultipleMsgs(two, 2, results), TQERR_MQ_NOT_ALL_POSTED);
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], TQERR_MQ_INVALID_DESTINATION);
  TqMsgFreeMessage(m1);
  TqMsgFreeMessage(m2);
}

TEST_P(BaseConnection, SendMsgGetsItsReplyOrTheFailure) {
  ASSERT_EQ(connect(), 0u);
  TqMessage* req = makeMsg({.category = "q", .body = "ask"});
  TqMessage* reply = nullptr;
  uint64_t sendId = 0;
  ASSERT_EQ(conn_->SendMsg(req, &reply, 2500, &sendId), 0u);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(bodyText(reply), "re:ask");
  // The send id the router assigned comes back through sendId and is also written into the
  // request's Tq_SendId field.
  EXPECT_EQ(sendId, router_->lastSendId());
  uint64_t stored = 0;
  TqMsgCopyFieldUINT64(req, "Tq_SendId", &stored);
  EXPECT_EQ(stored, sendId);
  // The 2500 ms timeout travels with the request as its reply timeout.
  EXPECT_EQ(router_->received().back().replyTimeout, 2500u);
  TqMsgFreeMessage(reply);

  // The router gives up on the request: the caller gets the "reply failed" message.
  router_->setHook([](ScriptedRouter& r, const ClientMsg& c) {
    if (c.type != LLT_SEND_SYNC) return false;
    Bytes id;
    put64(&id, 0x777);
    r.sendResult(LLT_OPER_RESULT, c.operNum, 0, id);
    // The operation result names send id 0x777 and the failure notice names the same id; the
    // caller then gets a Tq_System message of type 0 whose Tq_ReplyId is 0x777 and whose Tq_From
    // is the node name plus ".router", the fields MakeReplyFailedMessage sets.
    r.send(LLT_SYNC_REPLY_FAILED, id);
    return true;
  });
  ASSERT_EQ(conn_->SendMsg(req, &reply, 100, nullptr), 0u);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(textField(reply, "Tq_Category"), "Tq_System");
  int32_t type = -1;
  uint64_t replyId = 0;
  TqMsgCopyFieldINT32(reply, "Tq_Type", &type);
  TqMsgCopyFieldUINT64(reply, "Tq_ReplyId", &replyId);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(replyId, 0x777u);
  EXPECT_EQ(textField(reply, "Tq_From"), "NODE.router");
  // SendMsg is refused when there is nowhere to put the reply.
  EXPECT_EQ(conn_->SendMsg(req, nullptr, 100, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  TqMsgFreeMessage(reply);
  TqMsgFreeMessage(req);
}

TEST_P(BaseConnection, PingIsAnsweredInsideTheLibrary) {
  ASSERT_EQ(connect(), 0u);
  // Two pings (Tq_System, type 2), one with a body and one without; AnswerPing consumes both, so
  // the first message GetMsg returns is the type 3 one sent after them.
  router_->sendMsg(LLT_SEND_MESSAGE, makeMsg({.category = "Tq_System", .type = 2, .sendId = 55,
                                              .from = "NODE.router", .body = "abc"}));
  router_->sendMsg(LLT_SEND_MESSAGE,
                   makeMsg({.category = "Tq_System", .type = 2, .sendId = 56, .from = "NODE.router"}));
  // A system request of another type is the application's.
  router_->sendMsg(LLT_SEND_MESSAGE,
                   makeMsg({.category = "Tq_System", .type = 3, .sendId = 57, .from = "X.y"}));
  TqMessage* got = nullptr;
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  ASSERT_NE(got, nullptr);
  int32_t type = 0;
  TqMsgCopyFieldINT32(got, "Tq_Type", &type);
  EXPECT_EQ(type, 3);
  TqMsgFreeMessage(got);

  // The ping replies are posted from inside the receive call; waitFor blocks until both have
  // reached the router.
  ASSERT_TRUE(router_->waitFor(LLT_POSTREPLY, 2));
  std::vector<ClientMsg> replies;
  for (const ClientMsg& c : router_->received())
    if (c.type == LLT_POSTREPLY) replies.push_back(c);
  ASSERT_EQ(replies.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    TqMessage* r = replies[i].msg.get();
    ASSERT_NE(r, nullptr);
    uint64_t replyId = 0;
    int32_t rtype = -1;
    TqMsgCopyFieldUINT64(r, "Tq_ReplyId", &replyId);
    TqMsgCopyFieldINT32(r, "Tq_Type", &rtype);
    // Each reply's Tq_ReplyId is its ping's send id, 55 and then 56, and it is addressed back to
    // the ping's sender.
    EXPECT_EQ(replyId, 55u + i);
    EXPECT_EQ(rtype, 2);
    EXPECT_EQ(textField(r, "Tq_Category"), "Tq_System");
    EXPECT_EQ(textField(r, "Tq_To"), "NODE.router");
    EXPECT_EQ(textField(r, "Tq_From"), "NODE.app");
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(TqMsgGetBinaryField(r, "TqMQPing_RecvTime", &data, &size), 0u);
    // The receive time is stored as the raw 10-byte time value; AnswerPing zeroes reserved and
    // clamps a second above 59, so TqTimeCheck accepts it.
    ASSERT_EQ(size, 10u);
    TqTIME t;
    std::memcpy(&t, data, sizeof t);
    EXPECT_EQ(TqTimeCheck(&t), 0u);
    EXPECT_GE(t.year, 2020);
    EXPECT_EQ(t.reserved, 0);
  }
  EXPECT_EQ(bodyText(replies[0].msg.get()), "abc");
  const void* body = nullptr;
  size_t bodySize = 0;
  TqMsgGetBody(replies[1].msg.get(), &body, &bodySize);
  EXPECT_EQ(body, nullptr);  // an empty ping gets a reply without a body
}

TEST_P(BaseConnection, PingDuringASynchronousSend) {
  // NOLOCK answers the ping while the send waits (the router holds the reply back until it
  // has the answer); LOCK parks it and answers it in the next receive call.
  bool lock = lockPolicy();
  router_->setHook([lock](ScriptedRouter& r, const ClientMsg& c) {
    if (c.type == LLT_SEND_SYNC) {
      Bytes id;
      put64(&id, 0x900);
      r.sendResult(LLT_OPER_RESULT, c.operNum, 0, id);
      r.sendMsg(LLT_SEND_MESSAGE,
                makeMsg({.category = "Tq_System", .type = 2, .sendId = 66, .from = "NODE.router"}));
      // Under LOCK the reply follows the ping at once; under NOLOCK it is held back until the
      // ping's LLT_POSTREPLY arrives, so the send can only finish if the ping was answered during
      // the wait.
      if (lock) r.sendMsg(LLT_SYNC_REPLY, makeMsg({.replyId = 0x900, .body = "late"}));
      return true;
    }
    if (c.type == LLT_POSTREPLY && !lock) {
      r.sendResult(LLT_OPER_RESULT, c.operNum, 0);
      r.sendMsg(LLT_SYNC_REPLY, makeMsg({.replyId = 0x900, .body = "late"}));
      return true;
    }
    return false;
  });
  ASSERT_EQ(connect(), 0u);
  TqMessage* req = makeMsg({.body = "q"});
  TqMessage* reply = nullptr;
  ASSERT_EQ(conn_->SendMsg(req, &reply, 1000, nullptr), 0u);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(bodyText(reply), "late");
  TqMsgFreeMessage(reply);
  TqMsgFreeMessage(req);
  auto pingReplies = [&] {
    size_t n = 0;
    for (const ClientMsg& c : router_->received()) n += c.type == LLT_POSTREPLY;
    return n;
  };
  if (lock) {
    EXPECT_EQ(pingReplies(), 0u);
    TqMessage* got = nullptr;
    // The parked ping is answered inside this call; nothing else is waiting, so the call times out
    // with no message.
    EXPECT_EQ(conn_->GetMsg(&got, 200), TQERR_MQ_TIMEOUT);  // answered, then nothing else
    EXPECT_EQ(got, nullptr);
    ASSERT_TRUE(router_->waitFor(LLT_POSTREPLY));
  }
  EXPECT_EQ(pingReplies(), 1u);
}

TEST_P(BaseConnection, AdminLists) {
  // SetAdmins drops the blanks around names, so "b" is stored and " b" with its leading blank
  // matches nothing.
  router_->admins = "a, b ,c";
  ASSERT_EQ(connect(), 0u);
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(conn_->IsAdmin(name)) << name;
  EXPECT_FALSE(conn_->IsAdmin("d"));
  EXPECT_FALSE(conn_->IsAdmin(" b"));

  // A later status hands itself to the receive call; without a list it keeps the old one.
  router_->sendStatus(0x80000, nullptr, 9);
  TqMessage* got = nullptr;
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(textField(got, "Tq_Category"), "Tq_System");
  TqMsgFreeMessage(got);
  EXPECT_TRUE(conn_->IsAdmin("b"));
  EXPECT_EQ(conn_->GetStatus(), 2u | 0x80000u);
  EXPECT_EQ(conn_->GetStateLoginId(), 9u);

  // In "x y,z" the blank ends the first item, so "x" and "z" become admins and "y" is dropped; the
  // new list replaces a, b and c entirely.
  router_->sendStatus(0x40000, "x y,z");
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  TqMsgFreeMessage(got);
  EXPECT_TRUE(conn_->IsAdmin("x"));
  EXPECT_TRUE(conn_->IsAdmin("z"));
  EXPECT_FALSE(conn_->IsAdmin("y"));
  EXPECT_FALSE(conn_->IsAdmin("a"));

  // A lone "*" entry makes any name an admin, as IsAdmin("anyone") shows.
  router_->sendStatus(0x40000, "*");
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  TqMsgFreeMessage(got);
  EXPECT_TRUE(conn_->IsAdmin("anyone"));
}

TEST_P(BaseConnection, SystemLLMsgsAreConsumedOrDropped) {
  ASSERT_EQ(connect(), 0u);
  router_->send(LLT_GRNT_CONF, {1, 2, 3, 4});  // too short: logged and dropped
  router_->sendMsg(LLT_TIME_SYNC, makeMsg({.body = "tick"}));  // not registered: dropped
  router_->sendMsg(LLT_SYNC_REPLY, makeMsg({.replyId = 0x55}));  // nobody waits: too late
  router_->send(LLT_KEEPALIVE, {});
  router_->send(LLT_ROUTER_VALIDATING, {});
  router_->send(0x7777, {1});
  // The six LLMsgs before it are consumed or dropped without ending the wait, so GetMsg returns
  // this one.
  router_->sendMsg(LLT_MESSAGE, makeMsg({.body = "app"}));
  TqMessage* got = nullptr;
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bodyText(got), "app");
  TqMsgFreeMessage(got);

  // With time sync on, Dispatch hands LLT_TIME_SYNC messages to the application instead of
  // dropping them.
  conn_->SetTimeSync(true);
  router_->sendMsg(LLT_TIME_SYNC, makeMsg({.body = "tick"}));
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bodyText(got), "tick");
  TqMsgFreeMessage(got);

  // Guaranteed delivery: both notices are confirmed and handed out.
  Bytes id;
  put64(&id, 99);
  // An 8-byte id is long enough: Dispatch confirms with LLT_GRNT_CONF_CONFIRM and hands out a
  // Tq_System message of type 5 carrying Tq_GrntId 99.
  router_->send(LLT_GRNT_CONF, id);
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  ASSERT_NE(got, nullptr);
  int32_t type = 0;
  uint64_t grntId = 0;
  TqMsgCopyFieldINT32(got, "Tq_Type", &type);
  TqMsgCopyFieldUINT64(got, "Tq_GrntId", &grntId);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(grntId, 99u);
  TqMsgFreeMessage(got);
  TqMessage* grnt = makeMsg({.body = "g"});
  TqMsgSetFieldUINT64(grnt, "Tq_GrntId", 123);
  // Dispatch reads Tq_GrntId 123 and confirms it with LLT_GRNT_CONFIRM before handing the message
  // out.
  router_->sendMsg(LLT_GRNT_MESSAGE, grnt);
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bodyText(got), "g");
  TqMsgFreeMessage(got);

  ASSERT_TRUE(router_->waitFor(LLT_GRNT_CONFIRM));
  ASSERT_TRUE(router_->waitFor(LLT_GRNT_CONF_CONFIRM));
  for (const ClientMsg& c : router_->received()) {
    if (c.type == LLT_GRNT_CONF_CONFIRM) {
      // Confirmation bodies hold the operation number, then the 64-bit id at offset 4.
      EXPECT_EQ(get64(c.body.data() + 4), 99u);
    }
    if (c.type == LLT_GRNT_CONFIRM) {
      EXPECT_EQ(get64(c.body.data() + 4), 123u);
    }
  }
}

TEST_P(BaseConnection, StatisticsQueriesNeverReachTheApplication) {
  // Queries go to the statistics code, whatever it answers (this requester is refused).
  auto query = [](uint64_t sendId) {
    return makeMsg({.category = "Tq_MQ_STAT", .sendId = sendId, .from = "OTHER.tool",
                    .body = "GET stats BinaryModule"});
  };
  router_->setHook([query](ScriptedRouter& r, const ClientMsg& c) {
    if (c.type != LLT_SEND_SYNC) return false;
    Bytes id;
    put64(&id, 0x321);
    r.sendResult(LLT_OPER_RESULT, c.operNum, 0, id);
    // This query arrives while SendMsg waits, before the reply it is waiting for.
    r.sendMsg(LLT_SEND_MESSAGE, query(3));
    r.sendMsg(LLT_SYNC_REPLY, makeMsg({.replyId = 0x321, .body = "r"}));
    return true;
  });
  ASSERT_EQ(connect(), 0u);
  // Queries arrive as LLT_SEND_MESSAGE and as LLT_SEND; Dispatch passes both to ProcessStatQuery,
  // so the first message GetMsg returns is "app".
  router_->sendMsg(LLT_SEND_MESSAGE, query(1));
  router_->sendMsg(LLT_SEND, query(2));
  router_->sendMsg(LLT_MESSAGE, makeMsg({.body = "app"}));
  TqMessage* got = nullptr;
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bodyText(got), "app");
  TqMsgFreeMessage(got);

  // One that arrives while a synchronous send waits (answered during the wait, or parked and
  // answered by the next receive call).
  TqMessage* req = makeMsg({});
  TqMessage* reply = nullptr;
  ASSERT_EQ(conn_->SendMsg(req, &reply, 1000, nullptr), 0u);
  EXPECT_EQ(bodyText(reply), "r");
  TqMsgFreeMessage(reply);
  TqMsgFreeMessage(req);
  // A poll finds nothing: the query from the synchronous send was never queued for the
  // application.
  EXPECT_EQ(conn_->GetMsg(&got, 0), TQERR_MQ_TIMEOUT);
  EXPECT_EQ(got, nullptr);
}

// Records what recordReply sees, in call order.
struct AsyncCalls {
  std::vector<std::string> bodies;
  std::vector<uint64_t> replyIds;
};
// A null reply is recorded as id 0 and "<null>"; the message itself is only read, never kept.
void recordReply(TqMessage* reply, void* user) {
  auto calls = static_cast<AsyncCalls*>(user);
  uint64_t id = 0;
  if (reply) TqMsgCopyFieldUINT64(reply, "Tq_ReplyId", &id);
  calls->replyIds.push_back(id);
  calls->bodies.push_back(reply ? bodyText(reply) : "<null>");
}

TEST_P(BaseConnection, AsyncRepliesReachTheirCallbacks) {
  ASSERT_EQ(connect(), 0u);
  AsyncCalls calls;
  TqMessage* req = makeMsg({.body = "x"});
  uint64_t sendId = 0;
  ASSERT_EQ(conn_->AsyncSendMsg(req, 1000, recordReply, &calls, &sendId), 0u);
  EXPECT_EQ(sendId, router_->lastSendId());
  // A non-null sentinel proves that GetMsg clears *got when a callback took the reply.
  TqMessage* got = reinterpret_cast<TqMessage*>(1);
  // Taken by the callback: the call ends without a message.
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(calls.bodies.size(), 1u);
  EXPECT_EQ(calls.bodies[0], "re:x");
  // OfferAsyncReply finds the callback by the reply's Tq_ReplyId, which equals the send id.
  EXPECT_EQ(calls.replyIds[0], sendId);

  // Without a callback the reply is the application's.
  ASSERT_EQ(conn_->AsyncSendMsg(req, 1000, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bodyText(got), "re:x");
  TqMsgFreeMessage(got);

  // A failure notice reaches the callback as the "reply failed" message.
  router_->autoReply = false;
  ASSERT_EQ(conn_->AsyncSendMsg(req, 1000, recordReply, &calls, &sendId), 0u);
  Bytes id;
  put64(&id, sendId);
  router_->send(LLT_REPLY_FAILED, id);
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(calls.replyIds.size(), 2u);
  EXPECT_EQ(calls.replyIds[1], sendId);
  // The reply-failed message has no body, so bodyText gives "" rather than "<null>".
  EXPECT_EQ(calls.bodies[1], "");
  TqMsgFreeMessage(req);
}

TEST_P(BaseConnection, AsyncSendWithoutSendIdIsRefused) {
  // The hook answers the asynchronous send with send id 0.
  router_->setHook([](ScriptedRouter& r, const ClientMsg& c) {
    if (c.type != LLT_SEND) return false;
    Bytes zero;
    put64(&zero, 0);
    r.sendResult(LLT_OPER_RESULT, c.operNum, 0, zero);
    return true;
  });
  ASSERT_EQ(connect(), 0u);
  AsyncCalls calls;
  TqMessage* req = makeMsg({});
  // A zero send id fails the call with an internal error and no callback is left registered.
  EXPECT_EQ(conn_->AsyncSendMsg(req, 1000, recordReply, &calls, nullptr),
            TQERR_COMMON_INTERNAL_ERROR);
  conn_->Disconnect();  // nothing was registered
  EXPECT_TRUE(calls.bodies.empty());
  TqMsgFreeMessage(req);
}

TEST_P(BaseConnection, DisconnectFailsPendingAsyncRequests) {
  router_->autoReply = false;
  ASSERT_EQ(connect(), 0u);
  // Option 1 switches on no-delay on the link at once; option 2 is refused.
  ASSERT_EQ(conn_->SetOpt(1), 0u);
  EXPECT_EQ(link_->noDelayCalls, 1);
  EXPECT_EQ(conn_->SetOpt(2), TQERR_COMMON_WRONG_ARGUMENTS);
  AsyncCalls calls;
  TqMessage* req = makeMsg({});
  uint64_t id1 = 0, id2 = 0;
  ASSERT_EQ(conn_->AsyncSendMsg(req, 1000, recordReply, &calls, &id1), 0u);
  ASSERT_EQ(conn_->AsyncSendMsg(req, 1000, recordReply, &calls, &id2), 0u);
  // FailPendingAsyncRequests calls each pending callback with the reply-failed message in
  // ascending send-id order from its std::map, rewriting Tq_ReplyId before each call.
  conn_->Disconnect();
  ASSERT_EQ(calls.replyIds.size(), 2u);
  EXPECT_EQ(calls.replyIds[0], id1);
  EXPECT_EQ(calls.replyIds[1], id2);
  EXPECT_EQ(conn_->GetStatus(), 1u);
  uint32_t options = 0;
  ASSERT_EQ(conn_->GetOpt(&options), 0u);
  EXPECT_EQ(options, 1u);  // options survive a disconnect
  size_t size = 8;
  char name[8];
  EXPECT_EQ(conn_->GetNodeName(name, &size), TQERR_MQ_NOT_CONNECTED_YET);
  TqMsgFreeMessage(req);

  // The object connects again (this router does not greet twice); no-delay is switched on
  // right after the open.
  EXPECT_NE(conn_->Connect(connStr().c_str(), 100, nullptr), 0u);
  EXPECT_EQ(link_->noDelayCalls, 2);
  EXPECT_EQ(conn_->GetStatus(), 1u);
}

// Written by appHandler; g_handled is atomic so it can be read whichever thread ran the handler.
std::atomic<int> g_handled{0};
Bytes g_handledBody;
uint64_t g_handledConn = 0;
// Records the connection id and a copy of the body, counts the call and returns 0, which
// DispatchAppLLMsg ignores.
TqErr appHandler(uint64_t connId, const void* body, uint32_t size) {
  g_handledConn = connId;
  g_handledBody.assign(static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + size);
  ++g_handled;
  return 0;
}

TEST_P(BaseConnection, ApplicationLLMsgsGoToTheirHandler) {
  ASSERT_EQ(connect(), 0u);
  g_handled = 0;
  conn_->SetLLMsgHandler(0x12001, appHandler);
  router_->send(0x12001, {1, 2, 3});
  // Only 0x12001 has a handler; DispatchAppLLMsg logs 0x12002 and drops it.
  router_->send(0x12002, {4});  // no handler: logged
  TqMessage* got = reinterpret_cast<TqMessage*>(1);
  // A handled application LLMsg ends the call without a message.
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(g_handled, 1);
  // The handler gets the connection's connId_ and the body of header.size bytes, here the 3 bytes
  // sent.
  EXPECT_EQ(g_handledConn, 7u);
  EXPECT_EQ(g_handledBody, (Bytes{1, 2, 3}));
  // This call consumes the unhandled 0x12002, so the count stays 1.
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  EXPECT_EQ(g_handled, 1);
  // A null handler leaves 0x12001 unhandled, and DispatchAppLLMsg logs it like an unknown type.
  conn_->SetLLMsgHandler(0x12001, nullptr);
  router_->send(0x12001, {5});
  ASSERT_EQ(conn_->GetMsg(&got, 5000), 0u);
  EXPECT_EQ(g_handled, 1);
}

TEST_P(BaseConnection, ResultOfAnotherOperationBreaksTheConnection) {
  router_->setHook([](ScriptedRouter& r, const ClientMsg& c) {
    if (c.type != LLT_LOGOUT) return false;
    // The hook answers with an operation number 5 past the logout's own.
    r.sendResult(LLT_OPER_RESULT, c.operNum + 5, 0);
    return true;
  });
  ASSERT_EQ(connect(), 0u);
  // The mismatch breaks the connection: the error depends on the policy, the status gains 4, and
  // later posts are refused as an invalid connection.
  EXPECT_EQ(conn_->Logout(), lockPolicy() ? TQERR_MQ_INCORRECT_LLMSG : TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_EQ(conn_->GetStatus(), 2u | 4u | 0x40000u);
  TqMessage* m = makeMsg({});
  EXPECT_EQ(conn_->PostMsg(m), TQERR_MQ_INVALID_CONNECTION);
  TqMsgFreeMessage(m);
}

TEST_P(BaseConnection, ReceiveCallLimits) {
  ASSERT_EQ(connect(), 0u);
  TqMessage* got = nullptr;
  // Peeking is not implemented in this connection.
  EXPECT_EQ(conn_->PeekMsg(&got, 0), TQERR_COMMON_NOT_IMPLEMENTED);
  EXPECT_EQ(conn_->GetMsg(nullptr, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  // A zero timeout only polls; with nothing waiting the call times out.
  EXPECT_EQ(conn_->GetMsg(&got, 0), TQERR_MQ_TIMEOUT);  // a poll
  // A completion can only be queued from inside a receive call.
  TqMessage* m = makeMsg({});
  // QueueCompletion refuses while inCall_ is 0, that is, outside a receive call.
  EXPECT_EQ(conn_->QueueCompletion(m, recordReply, nullptr), TQERR_COMMON_INVALID_OBJECT_STATE);
  TqMsgFreeMessage(m);
}

}  // namespace
