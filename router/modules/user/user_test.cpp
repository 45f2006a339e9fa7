/*
 * Drives CMqUserService through the UserTest fixture and checks what reaches each double. Tests
 * push LLMsgs with deliver, and reply-tracked requests with deliverRequest, then inspect the
 * results: host.router.posts for router posts, host.reply for sends and replies given to reply
 * tracking, host.grnt for guaranteed posts, host.services for service requests, and link->sent,
 * link->posted and link->closes for what the program got back. Answer bodies are packed with le32
 * and read back with u32At and u64At at the offsets drawn in user.h. Callbacks captured by the
 * doubles are fired by hand to drive the later halves of login, service and reply operations.
 */
#include "router/modules/user/user.h"

#include <gtest/gtest.h>

#include "common/service_driver.h"
#include "router/common/kept_work.h"
#include "router/modules/user/testing/user.h"
#include "testing/load_guard.h"
#include "testing/router_doubles.h"
#include "testing/log_capture.h"

namespace {

using namespace usertest;
using namespace NS_TqSys;

// Adds log capture to the fixture. LogCapture::clear and has are static, so tests that loop over
// cases clear between them; otherwise a line logged by an earlier case could satisfy a later
// check.
class LocalClient : public UserTest {
 protected:
  tqtest::LogCapture log;
};

// The module's load-once guard carries the module's full name.
TEST(UserModule, HoldsItsLoadOnceGuard) {
  // The guard is looked up by exact name: the full module name is held and the short service name
  // is not.
  EXPECT_TRUE(tqtest::loadGuardHeld("TqMQRouterUser"));
  EXPECT_FALSE(tqtest::loadGuardHeld("RouterUser"));
}

// Loads the module by its registry name and asks for IUser at version 15.1, offering 6.0. The
// vector comparison pins the registration order as well as the bounds: 0x4001..0x400F, then
// 0x7000..0x7001, then 0x4012..0x4013.
TEST(UserModule, LoadsFromTheRegistryAndRegistersItsRanges) {
  Host host;
  tq::CServiceDriver driver;
  ASSERT_TRUE(driver.Load(":RouterUser:"));
  auto* user = driver.GetServiceAs<IUser>(&host, {15, 1}, {6, 0});
  ASSERT_NE(user, nullptr);
  std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x4001, 0x400F}, {0x7000, 0x7001}, {0x4012, 0x4013}};
  EXPECT_EQ(host.ranges, want);
  // A matching request with build 'r' yields 0 and reports 6.0. An older request (14.9) and a
  // different build letter ('d') each yield a non-zero code, and null out-pointers are accepted in
  // those calls.
  int32_t major = 0, minor = 0;
  char build = 0;
  EXPECT_EQ(user->CheckVersion(15, 1, &major, &minor, 'r', &build), 0u);
  EXPECT_EQ(major, 6);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(user->CheckVersion(14, 9, nullptr, nullptr, 'r', nullptr), 10u);
  EXPECT_EQ(user->CheckVersion(15, 1, nullptr, nullptr, 'd', nullptr), 18u);
  driver.Unload();
}

// A body too short for its operation is a protocol error: the link is closed at once and
// nothing is answered.
TEST_F(LocalClient, ShortBodiesCloseTheLinkWithoutAnswer) {
  // Each size falls just short of its layout. LOGOUT gets 3 of the 4 oper_num bytes; LOGIN gets
  // none; POST and POST_MULTIPLE get only the oper_num; SEND_SYNC gets oper_num and timeout but no
  // block. The expected log wording differs per operation.
  struct Case {
    uint32_t type;
    size_t size;
    const char* line;
  } cases[] = {
      {LLT_LOGOUT, 3, "Couldn't parse received LLMsg"},
      {LLT_LOGIN, 0, "Couldn't parse received LLMsg"},
      {LLT_POST, 4, "Couldn't parse received LLMsg."},
      {LLT_SEND_SYNC, 8, "Couldn't parse received LLMsg"},
      {LLT_POST_MULTIPLE, 4, "Error in parse received LLMsg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    tqtest::LogCapture::clear();
    // Closes are counted relative to the start of each case, so each case must add exactly one
    // dead, non-graceful close.
    int closes = link->closes;
    EXPECT_EQ(deliver(c.type, std::string(c.size, '\1')), TQERR_MQ_PROTOCOL_ERROR);
    EXPECT_EQ(link->closes, closes + 1);
    EXPECT_TRUE(link->closedDead);
    EXPECT_FALSE(link->closedGraceful);
    EXPECT_TRUE(tqtest::LogCapture::has({c.line}));
  }
  EXPECT_TRUE(link->sent.empty());
  EXPECT_TRUE(link->posted.empty());
}

TEST_F(LocalClient, UnexpectedTypeIsLoggedAndTheLinkStays) {
  // LLT_SYNC_REPLY lies inside a registered range but is not taken from a program. Unlike a short
  // body, it gets a protocol error and a log line, and the link stays open.
  EXPECT_EQ(deliver(LLT_SYNC_REPLY, le32(1) + "xxxx"), TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_TRUE(tqtest::LogCapture::has({"Unexpected LLMsg received;type:0x400B"}));
  EXPECT_EQ(link->closes, 0);
  EXPECT_TRUE(link->sent.empty());
}

TEST_F(LocalClient, OperationWithoutLinkIsAnInternalError) {
  // Passing a null link makes deliver hand the operation no connection; the module reports an
  // internal error instead of answering.
  EXPECT_EQ(deliver(LLT_POST, le32(1) + "x", nullptr), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_TRUE(tqtest::LogCapture::has({"Error in "}));
}

TEST_F(LocalClient, PostIsStampedWithTheSendersAddress) {
  // The block claims sender N1.other, but the link belongs to N1.app. The router post keeps Tq_To
  // as its address, and the decoded body shows the rewritten Tq_From. The log line names the old
  // and new sender and the link's LUID.
  std::string forged = makeBlock({"N2.peer", "N1.other", "Cat", 7, "hello"});
  ASSERT_EQ(deliver(LLT_POST, le32(5) + forged), 0u);
  ASSERT_EQ(host.router.posts.size(), 1u);
  const RouterPost& p = host.router.posts[0];
  EXPECT_EQ(p.address, "N2.peer");
  EXPECT_EQ(p.type, LLT_MESSAGE);
  EXPECT_EQ(p.flags, 3u);
  TqMessage* m = decode(p.body);
  EXPECT_EQ(tqtest::textField(m, "Tq_From"), "N1.app");
  EXPECT_EQ(tqtest::bodyText(m), "hello");
  TqMsgFreeMessage(m);
  EXPECT_TRUE(
      tqtest::LogCapture::has({"Field AddrFrom changed 'N1.other' --> 'N1.app'", "LUID 0x100"}));
  // The answer: LLT_OPER_RESULT {oper_num, 0, id 0}.
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0].type, LLT_OPER_RESULT);
  // 16 bytes: oper_num 5, result 0, and an 8-byte zero value, because a plain post has no
  // guaranteed-delivery id.
  EXPECT_EQ(link->sent[0].body, le32(5) + le32(0) + std::string(8, '\0'));

  // A block whose sender is right goes on as it came.
  tqtest::LogCapture::clear();
  std::string right = makeBlock({"N2.peer", "N1.app", "Cat", 7, "hello"});
  ASSERT_EQ(deliver(LLT_POST, le32(6) + right), 0u);
  ASSERT_EQ(host.router.posts.size(), 2u);
  // With a correct sender the router receives the exact bytes sent, so the block is not
  // re-encoded.
  EXPECT_EQ(host.router.posts[1].body, right);
  EXPECT_FALSE(tqtest::LogCapture::has({"Field AddrFrom changed"}));
}

TEST_F(LocalClient, GuaranteedPostGoesToTheStoreAndAnswersItsId) {
  TqMessage* m = nullptr;
  makeBlock({"N2.peer", "N1.app", "Cat", 1, ""}, &m);
  // Tq_Flags 1 sends the post to the guaranteed store instead of the router. The answer carries
  // the id the store double hands out, at offset 8.
  TqMsgSetFieldUINT32(m, "Tq_Flags", 1);
  ASSERT_EQ(deliver(LLT_POST, le32(9) + blockOf(m)), 0u);
  TqMsgFreeMessage(m);
  EXPECT_TRUE(host.router.posts.empty());
  EXPECT_EQ(host.grnt.to, std::vector<std::string>{"N2.peer"});
  EXPECT_EQ(host.grnt.lastFlags, 1u);
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(u64At(link->sent[0].body, 8), 0xABCDEFu);
}

TEST_F(LocalClient, PostsToARouterAddress) {
  // Router-address rules as the cases show them. A remote .router accepts only category Tq_System
  // with type 2; any other type or category is refused. Type 3 (trace-route) aimed at this node is
  // refused, whether written as N1.router or as a bare .router.
  struct Case {
    std::string to, category;
    int32_t type;
    TqErr result;
    const char* line;
  } cases[] = {
      {"N2.router", "Tq_System", 2, 0, nullptr},
      {"N2.router", "Tq_System", 5, TQERR_MQ_INVALID_DESTINATION,
       "Not enabled message for '.router';category 'Tq_System'; type 5"},
      {"N2.router", "Other", 2, TQERR_MQ_INVALID_DESTINATION, "Not enabled message for '.router'"},
      {"N1.router", "Tq_System", 3, TQERR_MQ_INVALID_DESTINATION,
       "Not enabled tracert msg to local node"},
      {".router", "Tq_System", 3, TQERR_MQ_INVALID_DESTINATION,
       "Not enabled tracert msg to local node"},
  };
  uint32_t oper = 1;
  // oper_num goes up per case so each answer belongs to its case; only the result at offset 4 is
  // compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + " " + std::to_string(c.type));
    tqtest::LogCapture::clear();
    link->sent.clear();
    deliver(LLT_POST, le32(oper) + makeBlock({c.to, "N1.app", c.category, c.type, ""}));
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(u32At(link->sent[0].body, 4), c.result);
    if (c.line) {
      EXPECT_TRUE(tqtest::LogCapture::has({c.line}));
    }
    ++oper;
  }
}

// A send carries oper_num, then a timeout in milliseconds, then the block. Refused destinations,
// including an address with no dot, are answered with SendId 0 and never reach reply tracking.
TEST_F(LocalClient, SendChecksTheDestinationAndAnswersTheSendId) {
  struct Case {
    std::string to, category;
    int32_t type;
    TqErr result;
    bool sent;
  } cases[] = {
      {"N2.router", "Tq_System", 2, 0, true},
      {"N2.router", "Tq_System", 5, TQERR_MQ_INVALID_DESTINATION, false},
      {"nodot", "Cat", 1, TQERR_MQ_INVALID_DESTINATION, false},
      {"N2.peer", "Cat", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + " " + std::to_string(c.type));
    link->sent.clear();
    size_t before = host.reply.sends.size();
    std::string block = makeBlock({c.to, "N1.app", c.category, c.type, ""});
    deliver(LLT_SEND_SYNC, le32(3) + le32(500) + block);
    ASSERT_EQ(link->sent.size(), 1u);
    const std::string& answer = link->sent[0].body;
    EXPECT_EQ(link->sent[0].type, LLT_OPER_RESULT);
    EXPECT_EQ(u32At(answer, 0), 3u);
    EXPECT_EQ(u32At(answer, 4), c.result);
    EXPECT_EQ(host.reply.sends.size(), before + (c.sent ? 1 : 0));
    if (!c.sent) {
      EXPECT_EQ(u64At(answer, 8), 0u);
      continue;
    }
    const ReplySend& s = host.reply.sends.back();
    EXPECT_EQ(u64At(answer, 8), s.sendId);
    EXPECT_EQ(s.address, c.to);
    // The 500 ms from the request reaches reply tracking multiplied by 10000, giving 5000000.
    EXPECT_EQ(s.timeout, 500 * 10000);
    EXPECT_EQ(s.type, LLT_SEND_MESSAGE);
    EXPECT_EQ(s.flags, 3u);
    // The SendId is patched into the block that travels.
    uint64_t id = 0;
    // The SendId is written into the block's Tq_SendId field. As a result, the travelling copy and
    // the program's answer carry the same id.
    EXPECT_EQ(TqMsgCopyFieldFromBlockUINT64(s.block.data(), s.block.size(), "Tq_SendId", &id), 0u);
    EXPECT_EQ(id, s.sendId);
  }
}

// Work kept on this thread while it handles a request (the request's way on) goes out before
// the request's operation result.
TEST_F(LocalClient, ARequestGoesOnBeforeItsResultIsSent) {
  // 99 is a sentinel: it stays 99 if the kept task never runs. When the task runs, it records how
  // many answers the link had by then.
  size_t resultsBeforeForward = 99;
  auto keepForward = [&] {
    auto* task = new tqtest::FnTask([&] { resultsBeforeForward = link->sent.size(); });
    EXPECT_TRUE(tq::KeepWorkOnThisThread(task, [](IIocpTask* t) { t->Run(nullptr); }));
    task->Release();
  };
  host.reply.onSend = keepForward;
  for (uint32_t type : {LLT_SEND, LLT_SEND_SYNC}) {
    SCOPED_TRACE(type);
    link->sent.clear();
    resultsBeforeForward = 99;
    {
      tq::KeepWorkScope keep(true);
      deliver(type, le32(1) + le32(100) + makeBlock({"N2.peer", "N1.app", "Cat", 1, ""}));
      // The scope is still open here, yet the kept task has already run and seen zero answers. So
      // the module runs the request's kept work before it sends the operation result.
      EXPECT_EQ(resultsBeforeForward, 0u);
      ASSERT_EQ(link->sent.size(), 1u);
      EXPECT_EQ(link->sent[0].type, LLT_OPER_RESULT);
    }
  }
  host.reply.onSend = nullptr;
}

// A reply reaches the program as the answer its request type asks for; a failure as the bare
// SendId.
TEST_F(LocalClient, RepliesAndTimeOutsReachTheRequester) {
  // Each request type maps to its own reply and failure types. Trace for one case: sent[0] is the
  // first request's result, sent[1] is its reply, sent[2] is the second request's result, and
  // sent[3] is that request's failure.
  struct Case {
    uint32_t request, reply, failed;
  } cases[] = {{LLT_SEND, LLT_POSTREPLY, LLT_REPLY_FAILED},
               {LLT_SEND_SYNC, LLT_SYNC_REPLY, LLT_SYNC_REPLY_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    link->sent.clear();
    deliver(c.request, le32(1) + le32(100) + makeBlock({"N2.peer", "N1.app", "Cat", 1, ""}));
    ASSERT_FALSE(host.reply.sends.empty());
    ReplySend& s = host.reply.sends.back();
    std::string reply = makeBlock({"N1.app", "N2.peer", "Cat", 1, "answer"});
    LLMsgHeader h;
    h.Init(0x3001, static_cast<uint32_t>(reply.size()), 0);
    // A reply without a header is rejected as an internal error, and nothing is sent. The header
    // with the reply's size is then accepted, and the block reaches the program unchanged.
    EXPECT_EQ(s.callback->Reply(nullptr, reply.data(), nullptr), TQERR_COMMON_INTERNAL_ERROR);
    EXPECT_EQ(s.callback->Reply(&h, reply.data(), nullptr), 0u);
    // The request has ended: a late failure sends nothing.
    EXPECT_EQ(s.callback->ReplyFailed(TQERR_MQ_TIMEOUT, &s.sendId),
              TQERR_COMMON_INVALID_OBJECT_STATE);
    ASSERT_EQ(link->sent.size(), 2u);
    EXPECT_EQ(link->sent[1].type, c.reply);
    EXPECT_EQ(link->sent[1].body, reply);

    // A request that times out gets its bare SendId, once.
    deliver(c.request, le32(2) + le32(100) + makeBlock({"N2.peer", "N1.app", "Cat", 1, ""}));
    ReplySend& t = host.reply.sends.back();
    EXPECT_EQ(t.callback->ReplyFailed(TQERR_MQ_TIMEOUT, &t.sendId), 0u);
    EXPECT_EQ(t.callback->Reply(&h, reply.data(), nullptr), TQERR_COMMON_INVALID_OBJECT_STATE);
    ASSERT_EQ(link->sent.size(), 4u);
    EXPECT_EQ(link->sent[3].type, c.failed);
    // The failure body is the 8-byte SendId alone, written with storeLE64.
    std::string id(8, '\0');
    tq::storeLE64(id.data(), t.sendId);
    EXPECT_EQ(link->sent[3].body, id);
  }
}

// Without Tq_ReplyId, deliver still returns 0: the program gets TQERR_MSG_FIELD_NOT_FOUND in its
// answer, and reply tracking gets nothing.
TEST_F(LocalClient, PostReplyNeedsAReplyId) {
  TqMessage* m = nullptr;
  makeBlock({"N2.peer", "N1.app", "Cat", 1, ""}, &m);
  ASSERT_EQ(deliver(LLT_POSTREPLY, le32(1) + blockOf(m)), 0u);
  EXPECT_EQ(u32At(link->sent.back().body, 4), TQERR_MSG_FIELD_NOT_FOUND);
  TqMsgSetFieldUINT64(m, "Tq_ReplyId", 0x500000077ull);
  ASSERT_EQ(deliver(LLT_POSTREPLY, le32(2) + blockOf(m)), 0u);
  TqMsgFreeMessage(m);
  EXPECT_EQ(u32At(link->sent.back().body, 4), 0u);
  ASSERT_EQ(host.reply.replies.size(), 1u);
  EXPECT_EQ(host.reply.replies[0].sendId, 0x500000077ull);
  EXPECT_EQ(host.reply.replies[0].flags, 3u);
}

TEST_F(LocalClient, LoginAndLogoutAnswerThroughTheirCallbacks) {
  // A login body of only the oper_num passes empty login text. Both login outcomes are answered
  // through link->posted, not link->sent.
  ASSERT_EQ(deliver(LLT_LOGIN, le32(4)), 0u);
  ASSERT_NE(link->login, nullptr);
  EXPECT_EQ(link->loginText, "");
  link->login->OnSucceeded(77);
  ASSERT_EQ(link->posted.size(), 1u);
  EXPECT_EQ(link->posted[0].type, LLT_LOGIN_RESULT);
  // LOGIN_RESULT layout: oper_num 4, a zero word, then the login id 77 given to OnSucceeded.
  EXPECT_EQ(link->posted[0].body, le32(4) + le32(0) + le32(77));
  link->login->OnFailed(0x5005);
  EXPECT_EQ(link->posted[1].type, LLT_OPER_RESULT_SHORT);
  EXPECT_EQ(link->posted[1].body, le32(4) + le32(0x5005));
  // Once detached the callback answers nothing.
  link->login->DetachLink();
  EXPECT_EQ(link->login->GetLink(), nullptr);
  link->login->OnSucceeded(1);
  EXPECT_EQ(link->posted.size(), 2u);

  // Bytes after the oper_num are passed on as the login text, without a NUL.
  ASSERT_EQ(deliver(LLT_LOGIN, le32(5) + "APPNAME=x"), 0u);
  EXPECT_EQ(link->loginText, "APPNAME=x");

  // Logout is answered with a short result of oper_num 6 and result 0.
  ASSERT_EQ(deliver(LLT_LOGOUT, le32(6)), 0u);
  EXPECT_EQ(link->posted.back().type, LLT_OPER_RESULT_SHORT);
  EXPECT_EQ(link->posted.back().body, le32(6) + le32(0));
}

// The middle block has an empty Tq_To and is refused, so only two reach the router. The answer is
// a 12-byte head plus 12 bytes per message (u32 result, u64 id), giving 48 bytes. Results sit at
// offsets 12, 24 and 36, and the overall result becomes TQERR_MQ_NOT_ALL_POSTED.
TEST_F(LocalClient, MultiplePostAnswersEachMessage) {
  std::string good = makeBlock({"N2.peer", "N1.app", "Cat", 1, "a"});
  std::string refused = makeBlock({"", "N1.app", "Cat", 1, "b"});  // no Tq_To
  std::string payload = le32(3);
  for (const std::string& b : {good, refused, good})
    payload += le32(static_cast<uint32_t>(b.size())) + b;
  ASSERT_EQ(deliver(LLT_POST_MULTIPLE, le32(8) + payload), 0u);
  EXPECT_EQ(host.router.posts.size(), 2u);
  ASSERT_EQ(link->sent.size(), 1u);
  const std::string& a = link->sent[0].body;
  ASSERT_EQ(a.size(), 12u + 36u);
  EXPECT_EQ(u32At(a, 0), 8u);
  EXPECT_EQ(u32At(a, 4), TQERR_MQ_NOT_ALL_POSTED);
  EXPECT_EQ(u32At(a, 8), 3u);
  EXPECT_EQ(u32At(a, 12), 0u);
  EXPECT_EQ(u32At(a, 24), TQERR_MQ_INVALID_DESTINATION);
  EXPECT_EQ(u32At(a, 36), 0u);
}

// The posts of a batch share their link: each is stamped with the link's address, a forged
// sender as in a single post, a right one left as it came.
TEST_F(LocalClient, MultiplePostStampsEachMessageWithTheLinksAddress) {
  // The third block has no sender at all and is still stamped with N1.app, like the forged first
  // block.
  std::string forged = makeBlock({"N2.peer", "N1.other", "Cat", 1, "a"});
  std::string right = makeBlock({"N2.peer", "N1.app", "Cat", 1, "b"});
  std::string unset = makeBlock({"N2.peer", "", "Cat", 1, "c"});
  std::string payload = le32(3);
  for (const std::string& b : {forged, right, unset})
    payload += le32(static_cast<uint32_t>(b.size())) + b;
  ASSERT_EQ(deliver(LLT_POST_MULTIPLE, le32(9) + payload), 0u);
  ASSERT_EQ(host.router.posts.size(), 3u);
  EXPECT_EQ(host.router.posts[1].body, right);
  for (size_t i : {size_t{0}, size_t{2}}) {
    TqMessage* m = decode(host.router.posts[i].body);
    EXPECT_EQ(tqtest::textField(m, "Tq_From"), "N1.app") << i;
    TqMsgFreeMessage(m);
  }
  EXPECT_TRUE(tqtest::LogCapture::has({"Field AddrFrom changed 'N1.other' --> 'N1.app'"}));
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(u32At(link->sent[0].body, 4), 0u);
}

// The second length prefix claims one byte more than remains, so parsing stops there. One message
// is posted, the overall result is TQERR_MSG_BAD_PARSE_BLOCK, and the answer is still sized for
// the declared count. For 400 that is 12 + 4800 = 4812 bytes.
TEST_F(LocalClient, MultiplePostStopsAtATruncatedBlock) {
  std::string good = makeBlock({"N2.peer", "N1.app", "Cat", 1, "a"});
  // A count whose answer fits the usual room, and one whose answer needs more.
  for (uint32_t count : {3u, 400u}) {
    SCOPED_TRACE(count);
    host.router.posts.clear();
    link->sent.clear();
    std::string payload = le32(count) + le32(static_cast<uint32_t>(good.size())) + good +
                          le32(static_cast<uint32_t>(good.size() + 1)) + good;
    ASSERT_EQ(deliver(LLT_POST_MULTIPLE, le32(2) + payload), 0u);
    EXPECT_EQ(host.router.posts.size(), 1u);
    const std::string& a = link->sent.at(0).body;
    ASSERT_EQ(a.size(), 12u + 12u * count);
    EXPECT_EQ(u32At(a, 4), TQERR_MSG_BAD_PARSE_BLOCK);
    EXPECT_EQ(u32At(a, 8), count);
    // The entries after the stop are zero.
    EXPECT_EQ(a.substr(24), std::string(a.size() - 24, '\0'));
  }
}

TEST_F(LocalClient, MultiplePostWhoseAnswerWouldNotFitPostsNothing) {
  std::string good = makeBlock({"N2.peer", "N1.app", "Cat", 1, "a"});
  // 12 + 12 x 1398101 bytes is above the 16 MiB body limit.
  std::string payload = le32(1398101) + le32(static_cast<uint32_t>(good.size())) + good;
  ASSERT_EQ(deliver(LLT_POST_MULTIPLE, le32(2) + payload), 0u);
  EXPECT_TRUE(host.router.posts.empty());
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0].type, LLT_OPER_RESULT_SHORT);
  EXPECT_EQ(link->sent[0].body, le32(2) + le32(TQERR_MSG_BAD_PARSE_BLOCK));
}

TEST_F(LocalClient, FirstVersionMultiplePostCapsSystemPriority) {
  // The first-version payload is a "u4" count followed by messages written with the composer, not
  // length-prefixed blocks. It is built by hand because makeBlock produces the other format.
  ComposeBuffer c{};
  TqMsgInitCompose(&c);
  TqMsgCompose(&c, "u4", 2);
  for (uint8_t priority : {13, 12}) {
    TqMessage* m = nullptr;
    makeBlock({"N2.peer", "N1.other", "Cat", 1, ""}, &m);
    TqMsgSetFieldUINT8(m, "Tq_Priority", priority);
    TqMsgSaveMessageToComposer(&c, m);
    TqMsgFreeMessage(m);
  }
  std::string payload(reinterpret_cast<const char*>(c.data), c.length);
  TqMsgFreeCompose(&c);
  ASSERT_EQ(deliver(LLT_POST_MULTIPLE_V1, le32(3) + payload), 0u);
  ASSERT_EQ(host.router.posts.size(), 2u);
  // Router flags hold the priority from bit 8 upward over a low byte of 3. Priority 13 is lowered
  // to 5 with a log line, while 12 passes unchanged.
  EXPECT_EQ(host.router.posts[0].flags, (5u << 8) | 3u);
  EXPECT_EQ(host.router.posts[1].flags, (12u << 8) | 3u);
  EXPECT_EQ(host.router.posts[0].type, LLT_MESSAGE);
  TqMessage* m = decode(host.router.posts[0].body);
  EXPECT_EQ(tqtest::textField(m, "Tq_From"), "N1.app");
  TqMsgFreeMessage(m);
  EXPECT_TRUE(tqtest::LogCapture::has(
      {"System priority used for user message. Priority changed to normal"}));
  const std::string& a = link->sent.at(0).body;
  // oper_num 3, overall 0, count 2, then two 12-byte entries of result 0 and id 0.
  EXPECT_EQ(a, le32(3) + le32(0) + le32(2) + std::string(24, '\0'));
}

TEST_F(LocalClient, RequestsForThisNodeGoToTheProgram) {
  std::string block = makeBlock({"N1.prog", "N2.peer", "Cat", 1, "q"});
  // A request that reply tracking brings to this node is posted to the program's address as
  // LLT_SEND_MESSAGE. The flags given to deliverRequest (0x0500) and the block pass through
  // unchanged.
  ASSERT_EQ(deliverRequest(block, 0x0500), 0u);
  ASSERT_EQ(host.router.posts.size(), 1u);
  EXPECT_EQ(host.router.posts[0].address, "N1.prog");
  EXPECT_EQ(host.router.posts[0].type, LLT_SEND_MESSAGE);
  EXPECT_EQ(host.router.posts[0].flags, 0x0500u);
  EXPECT_EQ(host.router.posts[0].body, block);

  std::string elsewhere = makeBlock({"N3.prog", "N2.peer", "Cat", 1, "q"});
  EXPECT_EQ(deliverRequest(elsewhere, 0), TQERR_MQ_INVALID_DESTINATION);
  EXPECT_TRUE(tqtest::LogCapture::has({"Invalid destination address in the LLMsg;addr 'N3.prog'"}));
  EXPECT_EQ(host.router.posts.size(), 1u);

  // The same type straight from a link (a program or a peer) is not a request that reply
  // tracking checked: refused, nothing delivered.
  EXPECT_EQ(deliver(LLT_SEND_MESSAGE, block), TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_EQ(deliver(LLT_SEND_MESSAGE, block, nullptr), TQERR_MQ_PROTOCOL_ERROR);
  EXPECT_TRUE(tqtest::LogCapture::has({"Unexpected LLMsg received;type:0x4008"}));
  EXPECT_EQ(host.router.posts.size(), 1u);
}

TEST_F(LocalClient, ServiceRequestsAnswerThroughTheirCallbacks) {
  // The register payload is a name and a u1 value, which the services double records as "Svc||1".
  // The resolve payload is three strings, recorded as three names.
  ComposeBuffer c{};
  TqMsgInitCompose(&c);
  TqMsgCompose(&c, "cu1", "Svc", 1);
  std::string reg(reinterpret_cast<const char*>(c.data), c.length);
  TqMsgResetCompose(&c);
  TqMsgCompose(&c, "ccc", "Svc", "N1.a", "N1.b");
  std::string resolve(reinterpret_cast<const char*>(c.data), c.length);
  TqMsgFreeCompose(&c);

  ASSERT_EQ(deliver(LLT_SERVICE_REGISTER, le32(1) + reg), 0u);
  EXPECT_EQ(host.services.names.back(), "Svc||1");
  host.services.oper->OnFailed(0x9000);
  EXPECT_EQ(link->sent.back().type, LLT_OPER_RESULT_SHORT);
  EXPECT_EQ(link->sent.back().body, le32(1) + le32(0x9000));

  ASSERT_EQ(deliver(LLT_SERVICE_RESOLVE, le32(2) + resolve), 0u);
  EXPECT_EQ(host.services.resolveTimeout, 10000u);
  std::vector<std::string> names(host.services.names.end() - 3, host.services.names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Svc", "N1.a", "N1.b"}));
  // The resolved address is sent without its NUL, so the body is 4 + 4 + 9 = 17 bytes.
  host.services.resolve->OnResolved("Svc", "N2.abcdef");  // 9 characters
  EXPECT_EQ(link->sent.back().type, LLT_RESOLVE_RESULT);
  EXPECT_EQ(link->sent.back().body, le32(2) + le32(0) + "N2.abcdef");
  host.services.resolve->OnFailed("Svc", 0x9002);
  // A failed resolve drops the zero word and the text, leaving oper_num and the code: 8 bytes.
  EXPECT_EQ(link->sent.back().body, le32(2) + le32(0x9002));

  // A name that cannot be parsed is answered at once.
  ASSERT_EQ(deliver(LLT_SERVICE_RESOLVE, le32(3) + "\xff"), 0u);
  EXPECT_EQ(link->sent.back().type, LLT_RESOLVE_RESULT);
  EXPECT_EQ(u32At(link->sent.back().body, 4), TQERR_MSG_BAD_PARSE_BLOCK);
}

TEST_F(LocalClient, ModulesPostSendAndReplyWithMessageObjects) {
  // Message-object calls made by other modules. The post reaches the router as LLT_MESSAGE with an
  // empty address, and Tq_Priority 7 shows in the flags. A null grntId is accepted.
  TqMessage* m = nullptr;
  makeBlock({"N2.peer", "N1.mon", "Cat", 1, "x"}, &m);
  TqMsgSetFieldUINT8(m, "Tq_Priority", 7);
  ASSERT_EQ(user.TqMsgPost(m, 0x4000, nullptr), 0u);
  ASSERT_EQ(host.router.posts.size(), 1u);
  EXPECT_EQ(host.router.posts[0].address, "");
  EXPECT_EQ(host.router.posts[0].type, LLT_MESSAGE);
  EXPECT_EQ(host.router.posts[0].flags, (7u << 8) | 3u);

  uint64_t id = 0;
  // With a null callback, the 250 ms timeout arrives as 2500000 and the given LL type 0x6000
  // passes through unchanged. The test expects the SendId's upper 32 bits to be 1.
  ASSERT_EQ(user.TqMsgSend(m, nullptr, 250, &id, 0x6000), 0u);
  ASSERT_EQ(host.reply.sends.size(), 1u);
  EXPECT_EQ(host.reply.sends[0].sendId, id);
  EXPECT_EQ(host.reply.sends[0].type, 0x6000u);
  EXPECT_EQ(host.reply.sends[0].timeout, 250 * 10000);
  EXPECT_EQ(id >> 32, 1u);

  // The same rule as a program's post reply applies: without Tq_ReplyId the call fails with
  // TQERR_MSG_FIELD_NOT_FOUND.
  EXPECT_EQ(user.TqMsgPostReply(m), TQERR_MSG_FIELD_NOT_FOUND);
  TqMsgSetFieldUINT64(m, "Tq_ReplyId", 42);
  ASSERT_EQ(user.TqMsgPostReply(m), 0u);
  EXPECT_EQ(host.reply.replies.at(0).sendId, 42u);
  EXPECT_EQ(host.reply.replies.at(0).flags, (7u << 8) | 3u);
  TqMsgFreeMessage(m);
}

}  // namespace
