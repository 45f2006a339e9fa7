#include "router/core/engine/iocp.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "router/core/engine/testing/engine.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;
using enginetest::RecordingTask;
using enginetest::waitFor;

class IocpTest : public LoggedTest {
 protected:
  // Releases the test's creation references.
  template <class... T>
  static void release(T*... tasks) {
    (tasks->Release(), ...);
  }
};

TEST_F(IocpTest, TryPostOfAQueuedTaskIsRefusedAndStopReleasesQueuedTasksUnrun) {
  iocp::CIocp port;
  // No pool threads: posted tasks stay queued.
  ASSERT_EQ(port.Start(nullptr, 2, 0, nullptr), 0u);
  auto* a = new RecordingTask;
  auto* b = new RecordingTask;
  EXPECT_TRUE(port.TryPost(a));
  EXPECT_EQ(a->refs(), 2);
  EXPECT_FALSE(port.TryPost(a));
  EXPECT_EQ(a->refs(), 2);
  port.Post(b);
  EXPECT_EQ(port.QueuedTasks(), 2u);

  port.Stop();
  EXPECT_EQ(port.QueuedTasks(), 0u);
  EXPECT_EQ(a->refs(), 1);
  EXPECT_EQ(b->refs(), 1);
  EXPECT_EQ(a->runs + b->runs, 0);

  // A stopped pool queues nothing and holds no reference.
  port.Post(a);
  EXPECT_EQ(port.QueuedTasks(), 0u);
  EXPECT_EQ(a->refs(), 1);
  EXPECT_FALSE(port.TryPost(a));
  EXPECT_FALSE(IocpTryPostTask(a));
  IocpPostTask(a);
  EXPECT_EQ(a->refs(), 1);
  release(a, b);
}

TEST_F(IocpTest, DoublePushIsLoggedAndTheTaskQueuedOnce) {
  iocp::CIocp port;
  ASSERT_EQ(port.Start(nullptr, 2, 0, nullptr), 0u);
  auto* a = new RecordingTask;
  port.Post(a);
  port.Post(a);
  EXPECT_EQ(port.QueuedTasks(), 1u);
  EXPECT_EQ(a->refs(), 2);
  EXPECT_EQ(LogCapture::count({";CQueueMan;error;", "Push called for element already existed;0x"}), 1)
      << LogCapture::all();
  port.Stop();
  EXPECT_EQ(a->refs(), 1);
  release(a);
}

TEST_F(IocpTest, TasksStartInQueueOrderAndALateLeaverHoldsTheOthersBack) {
  iocp::CIocp port;
  ASSERT_EQ(port.Start(nullptr, 3, 3, nullptr), 0u);
  std::vector<int> order;
  std::mutex orderLock;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::vector<RecordingTask*> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(new RecordingTask(i, &order, &orderLock));
    tasks.back()->before = [&] { started.fetch_add(1); };
  }
  tasks[0]->before = [&] {
    started.fetch_add(1);
    while (!release) usleep(1000);
  };
  for (RecordingTask* t : tasks) port.Post(t);
  ASSERT_TRUE(waitFor([&] { return started.load() >= 1; }));
  usleep(300 * 1000);
  EXPECT_EQ(started.load(), 1);  // the others wait for the order lock
  // The blocked one is not queued any more: it can be posted again (and waits its turn).
  EXPECT_TRUE(port.TryPost(tasks[0]));
  release = true;
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(orderLock);
    return order.size() == 7;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 0}));
  port.Stop();
  for (RecordingTask* t : tasks) {
    EXPECT_EQ(t->refs(), 1);
    t->Release();
  }
}

TEST_F(IocpTest, TaskPostedTwiceBeforeItRanRunsOnce) {
  iocp::CIocp port;
  ASSERT_EQ(port.Start(nullptr, 2, 2, nullptr), 0u);
  std::atomic<bool> go{false};
  auto* blocker = new RecordingTask;
  blocker->before = [&] {
    while (!go) usleep(1000);
  };
  auto* task = new RecordingTask;
  IocpPostTask(blocker);
  EXPECT_TRUE(IocpTryPostTask(task));
  EXPECT_FALSE(IocpTryPostTask(task));
  EXPECT_EQ(task->refs(), 2);
  go = true;
  ASSERT_TRUE(waitFor([&] { return task->runs.load() == 1 && task->refs() == 1; }));
  usleep(100 * 1000);
  EXPECT_EQ(task->runs.load(), 1);
  port.Stop();
  release(blocker, task);
}

struct Resolver : iocp::IKeyResolver {
  bool DispatchSocketEvent(uint32_t slot, uint32_t events) override {
    if (slot != 6) return false;
    lastEvents = events;
    calls.fetch_add(1);
    return true;
  }
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastEvents{0};
};

TEST_F(IocpTest, SocketKeysOutside1To2000AreRefusedAndReadinessReachesTheResolver) {
  Resolver resolver;
  iocp::CIocp port;
  ASSERT_EQ(port.Start(&resolver, 2, 2, nullptr), 0u);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  struct Case {
    uint32_t key;
    TqErr result;
  } cases[] = {{0, TQERR_CONN_INVALID_KEY}, {2001, TQERR_CONN_INVALID_KEY}, {7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(port.AssociateSocket(sv[0], c.key), c.result);
  }
  EXPECT_EQ(LogCapture::count({";iocp;fatal;Invalid IOCP key specified for socket;key 2001"}), 1)
      << LogCapture::all();
  // Readiness of the socket in slot 6 (key 7).
  ASSERT_TRUE(waitFor([&] { return resolver.calls.load() >= 1; }));  // writable at once
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  ASSERT_TRUE(waitFor([&] { return (resolver.lastEvents.load() & EPOLLIN) != 0; }));

  // Keys above 2000 (-3 included) while running, and a slot without a link: logged, ignored.
  ASSERT_TRUE(port.PostPacket(2001));
  ASSERT_TRUE(port.PostPacket(iocp::kStopKey));
  ASSERT_TRUE(port.PostPacket(5));
  auto* after = new RecordingTask;
  port.Post(after);
  ASSERT_TRUE(waitFor([&] { return after->runs.load() == 1; }));
  ASSERT_TRUE(waitFor([&] {
    return LogCapture::count({";conn;fatal;Couldn't get connection by key for IO-notification ;key 0x5"}) == 1;
  })) << LogCapture::all();
  EXPECT_EQ(LogCapture::count({";iocp;fatal;Error in "}), 2) << LogCapture::all();
  port.Stop();
  after->Release();
  close(sv[0]);
  close(sv[1]);
}

TEST_F(IocpTest, SecondStartFailsBecauseThePortExists) {
  iocp::CIocp port;
  ASSERT_EQ(port.Start(nullptr, 2, 1, nullptr), 0u);
  EXPECT_EQ(LogCapture::count({";iocp;;Threads pool started;size 1"}), 1) << LogCapture::all();
  EXPECT_EQ(port.Start(nullptr, 2, 1, nullptr), TQERR_CONN_IOCP_CREATE);
  port.Stop();
  EXPECT_EQ(LogCapture::count({";iocp;;Threads pool stopped"}), 1) << LogCapture::all();
}

}  // namespace
