// The MQ client under several threads and under the failures a real network has, against the
// test router peer on loopback: a connection freed, and the library stopped, while another
// thread is blocked reading; several threads on one LOCK-policy connection; a router that
// never answers the greeting, one that stops reading, one that drops the link mid-send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TqSys.h"
#include "testing/scope_guard.h"
#include "testing/message_text.h"
#include "testing/test_router_peer.h"
#include "testing/thread_state.h"

namespace {

using tqtest::bodyText;
using tqtest::textField;

using tqtest::TestRouterPeer;

constexpr uint32_t kWait = 20000;  // generous: never a speed assertion

TqMessage* makeMsg(const std::string& to, const std::string& body) {
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&m), 0u);
  TqMsgSetFieldStr(m, "Tq_To", to.c_str());
  TqMsgSetFieldStr(m, "Tq_Category", "Test");
  TqMsgSetFieldINT32(m, "Tq_Type", 7);
  if (!body.empty()) TqMsgSetBody(m, body.data(), body.size());
  return m;
}

struct MsgHolder {
  TqMessage* m = nullptr;
  ~MsgHolder() { TqMsgFreeMessage(m); }
};

class MqThreads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqMQStartup(), 0u); }
  void TearDown() override {
    if (started_) TqMQCleanup();
  }

  TQMQ_CONN_HANDLE Connect(TestRouterPeer& peer, const std::string& app,
                           const char* policy = "NOLOCK") {
    TQMQ_CONN_HANDLE h = 0;
    EXPECT_EQ(TqMQCreateConnection(&h), 0u);
    int fatal = -1;
    std::string s = "APPNAME=" + app + ";PORT=" + std::to_string(peer.port()) +
                    ";HOST=127.0.0.1;THREAD_POLICY=" + policy;
    EXPECT_EQ(TqMQConnectEx(h, s.c_str(), kWait, &fatal), 0u);
    EXPECT_TRUE(peer.WaitClient(app, kWait));
    return h;
  }

  bool started_ = true;  // false once a test has stopped the library itself
};

// A reader blocked in TqMQGetMsg while another thread frees its connection, or stops the
// library: the free wakes the reader's socket first, so the reader comes back with an error
// long before its time-out (under the LOCK policy it holds the connection's lock while it
// waits, and a free that only took the lock would wait the whole time out), nothing is used
// after it was freed (the sanitizers watch that), and the handle is unknown from then on.
TEST_F(MqThreads, FreeAndCleanupWhileAnotherThreadIsBlockedReading) {
  for (bool cleanup : {false, true})
  for (const char* policy : {"LOCK", "NOLOCK"}) {
    SCOPED_TRACE(cleanup ? "TqMQCleanup" : "TqMQFreeConnection");
    SCOPED_TRACE(policy);
    if (!started_) {
      ASSERT_EQ(TqMQStartup(), 0u);
      started_ = true;
    }
    TestRouterPeer peer;
    TQMQ_CONN_HANDLE h = Connect(peer, "reader", policy);
    std::atomic<pid_t> readerId{0};
    std::atomic<bool> done{false};
    TqErr result = 0;
    {
      std::jthread reader([&] {
        TqMessage* m = nullptr;
        readerId = tqtest::currentThreadId();
        result = TqMQGetMsg(h, &m, 600000);  // a time-out the test would never wait out
        TqMsgFreeMessage(m);
        done = true;
      });
      while (readerId.load() == 0) std::this_thread::yield();
      EXPECT_TRUE(tqtest::waitUntilBlocked(readerId.load()));  // waiting inside the call
      if (cleanup) {
        TqMQCleanup();
        started_ = false;
      } else {
        EXPECT_EQ(TqMQFreeConnection(h), 0u);
      }
    }
    EXPECT_TRUE(done.load());
    EXPECT_NE(result, 0u);
    EXPECT_NE(result, TQERR_MQ_TIMEOUT);
    TqMessage* m = nullptr;
    TqErr after = TqMQGetMsg(h, &m, 0);
    EXPECT_TRUE(after == TQERR_MQ_INVALID_CONN_HANDLE || after == TQERR_MQ_NOT_INITIALIZED_YET)
        << std::hex << after;
  }
}

// Several threads share one LOCK-policy connection: synchronous requests, posts and
// TqMQGetMsg interleave; each reply reaches the thread that sent its request, and every post
// reaches the reader exactly once.
TEST_F(MqThreads, LockPolicyConnectionSharedByThreads) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE server = Connect(peer, "server");
  TQMQ_CONN_HANDLE client = Connect(peer, "client", "LOCK");

  std::atomic<bool> stop{false};
  tqtest::ScopeExit stopAll([&] { stop = true; });
  constexpr int kSenders = 3, kRequests = 30, kPosts = 60;

  std::vector<std::string> wrong;  // guarded by wrongLock
  std::mutex wrongLock;
  std::multiset<std::string> got;  // posts the reader took; reader thread only until joined
  std::atomic<size_t> gotCount{0};  // what the main thread watches while the reader runs
  {
    // The server answers every request with "re:" + its body.
    std::jthread serving([&] {
      while (!stop.load()) {
        MsgHolder req;
        if (TqMQGetMsg(server, &req.m, 50) != 0 || req.m == nullptr) continue;
        MsgHolder reply{makeMsg("", "re:" + bodyText(req.m))};
        TqMQPostReplyMsg(server, req.m, reply.m);
      }
    });
    std::jthread reader([&] {
      while (!stop.load() && got.size() < static_cast<size_t>(kPosts)) {
        MsgHolder m;
        if (TqMQGetMsg(client, &m.m, 50) == 0 && m.m != nullptr) {
          got.insert(bodyText(m.m));
          gotCount.store(got.size());
        }
      }
    });
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        for (int i = 0; i < kRequests; ++i) {
          std::string body = "s" + std::to_string(s) + "-" + std::to_string(i);
          MsgHolder req{makeMsg("TESTNODE.server", body)};
          MsgHolder reply;
          TqErr e = TqMQSendMsg(client, req.m, &reply.m, kWait);
          std::string answer = reply.m ? bodyText(reply.m) : "<no reply>";
          if (e != 0 || answer != "re:" + body) {
            std::lock_guard<std::mutex> g(wrongLock);
            wrong.push_back(body + " -> " + answer + " (" + std::to_string(e) + ")");
          }
        }
      });
    std::jthread poster([&] {
      for (int i = 0; i < kPosts; ++i) {
        MsgHolder post{makeMsg("TESTNODE.client", "p" + std::to_string(i))};
        EXPECT_EQ(TqMQPostMsg(client, post.m), 0u);
      }
    });
    senders.clear();  // joined
    poster.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (gotCount.load() < static_cast<size_t>(kPosts) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  std::multiset<std::string> expected;
  for (int i = 0; i < kPosts; ++i) expected.insert("p" + std::to_string(i));
  EXPECT_EQ(got, expected);
}

// A router that takes the link and never answers the greeting: the connect gives up after its
// time-out with MQ:TIMEOUT, which a retry may cure (not fatal), and the handle stays unconnected.
TEST_F(MqThreads, ConnectTimesOutWhenTheGreetingIsNeverAnswered) {
  TestRouterPeer::Options o;
  o.answerGreeting = false;
  TestRouterPeer silent(o);
  TQMQ_CONN_HANDLE h = 0;
  ASSERT_EQ(TqMQCreateConnection(&h), 0u);
  int fatal = -1;
  EXPECT_EQ(TqMQConnect(h, "waiting", silent.port(), 300, "127.0.0.1", nullptr, &fatal),
            TQERR_MQ_TIMEOUT);
  EXPECT_EQ(fatal, 0);
  EXPECT_EQ(silent.Greetings(), 1u);
  uint32_t status = 0;
  EXPECT_EQ(TqMQGetStatus(h, &status), 0u);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(TqMQFreeConnection(h), 0u);
}

// A router that stops reading: the client's sends back up in the socket until an operation
// runs out of its local time-out; from then on the connection is invalid until reconnected.
TEST_F(MqThreads, SendsBackUpWhenTheRouterStopsReading) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE h = Connect(peer, "stuck");
  ASSERT_EQ(TqMQSetLocalTimeout(h, 500), 0u);
  ASSERT_TRUE(peer.StopReading("stuck"));
  MsgHolder big{makeMsg("TESTNODE.stuck", std::string(1 << 20, 'x'))};
  TqErr e = 0;
  int sent = 0;
  // Socket buffers on loopback hold a few MiB at most: well before 256 MiB a send must stop.
  while (sent < 256 && (e = TqMQPostMsg(h, big.m)) == 0) ++sent;
  EXPECT_EQ(e, TQERR_MQ_TIMEOUT) << std::hex << e << " after " << std::dec << sent << " posts";
  EXPECT_LT(sent, 256);
  EXPECT_EQ(TqMQPostMsg(h, big.m), TQERR_MQ_INVALID_CONNECTION);
  TqMessage* m = nullptr;
  EXPECT_EQ(TqMQGetMsg(h, &m, 0), TQERR_MQ_INVALID_CONNECTION);
}

// A router that drops the link while the client is in the middle of sending a large message:
// the send fails with the socket's error, and the connection answers INVALID_CONNECTION after.
TEST_F(MqThreads, LinkDroppedMidSend) {
  TestRouterPeer peer;
  TQMQ_CONN_HANDLE h = Connect(peer, "dropped");
  ASSERT_TRUE(peer.DropAfterReading("dropped", 64 * 1024));
  MsgHolder big{makeMsg("TESTNODE.dropped", std::string(8 << 20, 'y'))};
  TqErr e = TqMQPostMsg(h, big.m);
  EXPECT_TRUE(e == TQERR_MQ_SOCK_CLOSED || e == TQERR_MQ_SOCK_ERROR) << std::hex << e;
  EXPECT_EQ(TqMQPostMsg(h, big.m), TQERR_MQ_INVALID_CONNECTION);
  uint32_t status = 0;
  EXPECT_EQ(TqMQGetStatus(h, &status), 0u);
  EXPECT_EQ(status & 4u, 4u);  // failed
}

}  // namespace
