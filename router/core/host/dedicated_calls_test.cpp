/*
 * Tests the dedicated-call queue with a Call double that appends its id to a shared list and can
 * run a hook inside Run. The tests cover run order and thread identity, calls queued from inside a
 * call, Clear and Close, and the results of WaitWithPump. They also drive the login and logout
 * calls through hosttest::FakeHost, which records its hooks as strings in host.events. Reference
 * counts and live counters show when the queue has let go of each call.
 */
#include "router/core/host/dedicated_calls.h"

#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "router/core/engine/testing/engine.h"
#include "router/core/engine/thread.h"
#include "router/core/engine/bytes_buffers.h"
#include "router/core/host/testing/host.h"
#include "testing/thread_state.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;
using module::CDedicatedCalls;

class DedicatedCallsTest : public LoggedTest {};

// A call that appends its id to a shared list and may run a hook.
class Call final : public tq::RefCounted<ICallInDeducatedThread> {
 public:
  Call(int id, std::vector<int>* log) : id_(id), log_(log) {}
  void Run() override {
    log_->push_back(id_);
    if (hook) hook();
  }
  int32_t refs() const { return refCount(); }
  std::function<void()> hook;

 private:
  int id_;
  std::vector<int>* log_;
};

TEST_F(DedicatedCallsTest, CallsFromThreeThreadsRunInQueueOrderOnTheDedicatedThread) {
  CDedicatedCalls calls;
  calls.SetDedicatedThread();
  EXPECT_TRUE(calls.IsDedicatedThread());
  std::vector<int> ran;
  std::vector<Call*> made;
  // Each Call starts with the test's own reference, count 1.
  for (int i = 0; i < 3; ++i) made.push_back(new Call(i, &ran));
  // Queued one after the other from three threads, in a known order.
  for (int i = 0; i < 3; ++i)
    std::thread([&, i] {
      EXPECT_FALSE(calls.IsDedicatedThread());
      EXPECT_EQ(calls.CallInDedicatedThread(made[i]), 1);
    }).join();
  // Queueing signalled the event. Wait(0) only checks it without blocking.
  EXPECT_TRUE(calls.Event().Wait(0));
  bool onDedicated = false;
  // The hook is set after queueing but before draining, so it runs during the drain.
  made[1]->hook = [&] { onDedicated = calls.IsDedicatedThread(); };
  calls.Drain(nullptr);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onDedicated);
  for (Call* c : made) {
    // After the drain only the test's reference is left, so the queue released each call exactly
    // once.
    EXPECT_EQ(c->refs(), 1);
    c->Release();
  }
}

TEST_F(DedicatedCallsTest, ACallQueuedFromInsideACallRunsInTheSameDrain) {
  CDedicatedCalls calls;
  std::vector<int> ran;
  auto* outer = new Call(1, &ran);
  auto* inner = new Call(2, &ran);
  // The hook queues inner while outer runs. The drain loop pops again after outer, so inner runs
  // before Drain returns.
  outer->hook = [&] { calls.CallInDedicatedThread(inner); };
  calls.CallInDedicatedThread(outer);
  calls.Drain(nullptr);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(calls.Queued(), 0u);
  outer->Release();
  inner->Release();
}

TEST_F(DedicatedCallsTest, ClearReleasesQueuedCallsUnrunAndAClosedQueueTakesNone) {
  CDedicatedCalls calls;
  std::vector<int> ran;
  auto* a = new Call(1, &ran);
  auto* b = new Call(2, &ran);
  calls.CallInDedicatedThread(a);
  calls.CallInDedicatedThread(b);
  // Close clears the two queued calls, which logs the size 2 line once.
  calls.Close();
  EXPECT_EQ(LogCapture::count({";service;;Clear dedicated thread queue; sz 2"}), 1) << LogCapture::all();
  // Back to 1: the queue's references were released and neither call ran.
  EXPECT_EQ(a->refs(), 1);
  EXPECT_EQ(b->refs(), 1);
  // The closed queue still returns 1 but takes no reference and queues nothing.
  EXPECT_EQ(calls.CallInDedicatedThread(a), 1);
  EXPECT_EQ(calls.Queued(), 0u);
  EXPECT_EQ(a->refs(), 1);
  calls.Drain(nullptr);
  EXPECT_TRUE(ran.empty());
  // An empty queue clears without a line.
  LogCapture::clear();
  calls.Clear();
  EXPECT_EQ(LogCapture::count({"Clear dedicated thread queue"}), 0);
  a->Release();
  b->Release();
}

TEST_F(DedicatedCallsTest, WaitWithPumpReportsTheObjectOrQueuedCalls) {
  CDedicatedCalls calls;
  // Draining an empty queue does nothing. The event still holds the signal it was created with.
  calls.Drain(nullptr);
  ASSERT_TRUE(calls.Event().Wait(0));  // created signalled: consume the first signal
  CEvent other(true, false);
  platform::WaitItem item = platform::waitItem(other.Handle());
  // other is expected to stay unsignalled and the queue is empty, so the 20 ms wait times out.
  EXPECT_EQ(calls.WaitWithPump(1, &item, 20), module::kWaitTimeout);

  std::vector<int> ran;
  auto* c = new Call(7, &ran);
  // Posted once the waiter sleeps in its wait (posted earlier, the call is found at once).
  const pid_t waiter = tqtest::currentThreadId();
  std::thread poster([&] {
    EXPECT_TRUE(tqtest::waitUntilBlocked(waiter));
    calls.CallInDedicatedThread(c);
  });
  // Result 1 is count, the index of the queue's event, and means calls are waiting.
  EXPECT_EQ(calls.WaitWithPump(1, &item, 10000), module::kWaitObject0 + 1);
  poster.join();
  calls.Drain(nullptr);
  EXPECT_EQ(ran, (std::vector<int>{7}));
  other.Set();
  // other is now set, so index 0 is reported at once with a 0 ms timeout.
  EXPECT_EQ(calls.WaitWithPump(1, &item, 0), module::kWaitObject0);
  c->Release();

  // A function call runs with its argument.
  int value = 0;
  calls.FuncallInDedicatedThread([](void* p) { *static_cast<int*>(p) = 42; }, &value);
  // While queued, the function call holds one live object. The drain frees it and the count
  // returns to 0.
  EXPECT_EQ(module::kLiveCDedicatedFuncall.count.load(), 1u);
  calls.Drain(nullptr);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(module::kLiveCDedicatedFuncall.count.load(), 0u);
}

class LoginCallback final : public tq::RefCounted<ILoginCallback> {
 public:
  explicit LoginCallback(std::vector<std::string>* events) : events_(events) {}
  void OnSucceeded(uint32_t id) override { events_->push_back("succeeded " + std::to_string(id)); }
  void OnFailed(TqErr code) override { events_->push_back("failed " + std::to_string(code)); }
  IMsgConnection* GetLink() override { return nullptr; }
  void DetachLink() override {}
  int32_t refs() const { return refCount(); }

 private:
  std::vector<std::string>* events_;
};

class LogoutCallback final : public tq::RefCounted<ILogoutCallback> {
 public:
  explicit LogoutCallback(std::vector<std::string>* events) : events_(events) {}
  void OnSucceeded() override { events_->push_back("logged out"); }
  void OnFailed(TqErr code) override { events_->push_back("failed " + std::to_string(code)); }
  IMsgConnection* PeekLink() override { return nullptr; }
  IMsgConnection* GetLink() override { return nullptr; }
  int32_t refs() const { return refCount(); }

 private:
  std::vector<std::string>* events_;
};

TEST_F(DedicatedCallsTest, LoginsAndLogoutsRunThroughTheAuthServiceOnTheDedicatedThread) {
  using Events = std::vector<std::string>;
  struct Case {
    TqErr loginResult;
    bool withAuth;
    Events want;
  } cases[] = {
      {0, true, {"login USERNAME=N1", "title"}},
      {0x700C, true, {"login USERNAME=N1", "failed 28684", "title"}},
      // No authentication service (the router is starting or stopping): the login fails.
      {0, false, {"failed 3", "title"}},
  };
  for (const Case& c : cases) {
    hosttest::FakeHost host;
    host.loginResult = c.loginResult;
    if (!c.withAuth) host.auth = nullptr;
    auto* callback = new LoginCallback(&host.events);
    auto* data = new CBytesWLenI();
    ASSERT_EQ(data->Assign("USERNAME=N1", 11), 0u);
    host.calls.LoginInDedicatedThread(&host, callback, data);
    // The queued call holds the callback and the data until it has run.
    EXPECT_EQ(callback->refs(), 2);
    EXPECT_EQ(module::kLiveCDedicatedLogin.count.load(), 1u);
    EXPECT_TRUE(host.events.empty());
    host.calls.Drain(nullptr);
    EXPECT_EQ(host.events, c.want);
    // Back to 1 after the drain: the call was destroyed and released the callback.
    EXPECT_EQ(callback->refs(), 1);
    EXPECT_EQ(module::kLiveCDedicatedLogin.count.load(), 0u);
    callback->Release();
    data->Release();
  }

  for (bool withAuth : {true, false}) {
    hosttest::FakeHost host;
    if (!withAuth) host.auth = nullptr;
    auto* callback = new LogoutCallback(&host.events);
    host.calls.LogoutInDedicatedThread(&host, callback);
    EXPECT_EQ(module::kLiveCDedicatedLogout.count.load(), 1u);
    // PumpDedicatedCalls drains just as Drain does and always returns 0.
    EXPECT_EQ(host.calls.PumpDedicatedCalls(nullptr), 0);
    EXPECT_EQ(host.events, withAuth ? (Events{"logout", "logged out", "title"}) : (Events{"failed 3", "title"}));
    EXPECT_EQ(callback->refs(), 1);
    EXPECT_EQ(module::kLiveCDedicatedLogout.count.load(), 0u);
    callback->Release();
  }
}

}  // namespace
