// Several threads on one NOLOCK connection: one thread reads for all, each call gets what it
// waits for, and deferred completions run once each.
#include "core/mq/policy_nolock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing/mq.h"
#include "testing/thread_state.h"

namespace {

using namespace mqtest;

class NoLockThreads : public MqConnFixture {};
INSTANTIATE_TEST_SUITE_P(Policy, NoLockThreads, ::testing::Values("NOLOCK"), policyName);

TEST_P(NoLockThreads, GetMsgAndSendMsgEachGetTheirOwnMessage) {
  // Between the send's result and its reply the router delivers a message to the program.
  router_->autoReply = false;
  router_->setHook([](ScriptedRouter& r, const ClientMsg& c) {
    if (c.type != LLT_SEND_SYNC) return false;
    uint64_t sendId = 0x5000 + c.operNum;
    Bytes id;
    put64(&id, sendId);
    r.sendResult(LLT_OPER_RESULT, c.operNum, 0, id);
    std::string body = bodyText(c.msg.get());
    r.sendMsg(LLT_MESSAGE, makeMsg({.body = ("app:" + body).c_str()}));
    r.sendMsg(LLT_SYNC_REPLY, makeMsg({.replyId = sendId, .body = ("re:" + body).c_str()}));
    return true;
  });
  ASSERT_EQ(connect(), 0u);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string tag = std::to_string(round);
    TqErr getResult = 1;
    std::string gotBody;
    std::atomic<pid_t> getterId{0};
    std::jthread getter([&] {
      getterId = tqtest::currentThreadId();
      TqMessage* got = nullptr;
      getResult = conn_->GetMsg(&got, 10000);
      if (got) gotBody = bodyText(got);
      TqMsgFreeMessage(got);
    });
    // Whichever thread ends up reading, the reply reaches the sender.
    // Every other round the getter is already waiting for the link when the request goes.
    if (round % 2 == 0) {
      while (getterId.load() == 0) std::this_thread::yield();
      EXPECT_TRUE(tqtest::waitUntilBlocked(getterId.load()));
    }
    TqMessage* req = makeMsg({.body = tag.c_str()});
    TqMessage* reply = nullptr;
    EXPECT_EQ(conn_->SendMsg(req, &reply, 1000, nullptr), 0u);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(bodyText(reply), "re:" + tag);
    TqMsgFreeMessage(reply);
    TqMsgFreeMessage(req);
    getter.join();
    EXPECT_EQ(getResult, 0u);
    EXPECT_EQ(gotBody, "app:" + tag);
  }
}

// What TqMQAsyncSendMsgNoLock does: the reply's callback, which runs inside the receive call
// with the connection lock held, queues the user's callback for after the call.
struct Completions {
  IMQConnection* conn = nullptr;
  std::atomic<int> queueFailures{0};
  std::atomic<int> done{0};
  std::vector<std::atomic<int>> runs;
  explicit Completions(size_t n) : runs(n) {}
};
struct SendRecord {
  Completions* all;
  size_t index;
};
void userCallback(TqMessage* reply, void* user) {
  auto rec = static_cast<SendRecord*>(user);
  ++rec->all->runs[rec->index];
  // Outside the connection lock, the callback may use the connection again.
  EXPECT_EQ(rec->all->conn->GetStatus() & 3u, 2u);
  ++rec->all->done;
}
void queueingCallback(TqMessage* reply, void* user) {
  auto rec = static_cast<SendRecord*>(user);
  if (rec->all->conn->QueueCompletion(reply, userCallback, user) != 0) ++rec->all->queueFailures;
}

TEST_P(NoLockThreads, EveryCompletionRunsOnceWithTwoReceivers) {
  ASSERT_EQ(connect(), 0u);
  constexpr size_t kSends = 40;
  Completions all(kSends);
  all.conn = conn_;
  std::vector<SendRecord> records(kSends);
  std::atomic<bool> stop{false};
  auto receiver = [&] {
    while (!stop) {
      TqMessage* got = nullptr;
      TqErr e = conn_->GetMsg(&got, 20);
      EXPECT_TRUE(e == 0 || e == TQERR_MQ_TIMEOUT) << e;
      EXPECT_EQ(got, nullptr);  // every reply goes to its callback
      TqMsgFreeMessage(got);
    }
  };
  std::jthread r1(receiver), r2(receiver);
  for (size_t i = 0; i < kSends; ++i) {
    records[i] = SendRecord{&all, i};
    TqMessage* req = makeMsg({.body = "x"});
    ASSERT_EQ(conn_->AsyncSendMsg(req, 1000, queueingCallback, &records[i], nullptr), 0u);
    TqMsgFreeMessage(req);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (all.done < static_cast<int>(kSends) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(all.queueFailures, 0);
  for (size_t i = 0; i < kSends; ++i) EXPECT_EQ(all.runs[i], 1) << i;
}

TEST_P(NoLockThreads, OperationsRunWhileAnotherThreadWaitsInGetMsg) {
  ASSERT_EQ(connect(), 0u);
  std::jthread getter([&] {
    TqMessage* got = nullptr;
    EXPECT_EQ(conn_->GetMsg(&got, 10000), 0u);
    EXPECT_EQ(bodyText(got), "last");
    TqMsgFreeMessage(got);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int loginId = 0;
  EXPECT_EQ(conn_->Login("u", &loginId), 0u);
  TqMessage* m = makeMsg({.body = "p"});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(conn_->PostMsg(m), 0u);
  TqMsgFreeMessage(m);
  router_->sendMsg(LLT_MESSAGE, makeMsg({.body = "last"}));
  getter.join();
}

}  // namespace
