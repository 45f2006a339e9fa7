#include "router/core/engine/iocp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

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

TEST_F(IocpTest, WorkKeptOnTheThreadRunsThereOnceTheEventIsHandled) {
  iocp::CIocp port;
  ASSERT_EQ(port.Start(nullptr, 2, 2, nullptr), 0u);
  // Outside a keeping scope nothing is kept: the caller posts.
  auto* kept = new RecordingTask;
  auto count = [](IIocpTask* t) { static_cast<RecordingTask*>(t)->runs.fetch_add(1); };
  EXPECT_FALSE(iocp::CIocp::DeferOnThisThread(kept, count));
  EXPECT_EQ(kept->refs(), 1);
  {
    // A scope keeps until the outermost one closes; a stopped scope (a wait that pumps) keeps
    // nothing, nor does a keeping scope inside it, and RunDeferred there runs nothing.
    iocp::CKeepWork outer(true);
    {
      iocp::CKeepWork inner(true);
      EXPECT_TRUE(iocp::CIocp::DeferOnThisThread(kept, count));
    }
    {
      iocp::CKeepWork stopped(false);
      iocp::CKeepWork again(true);
      EXPECT_FALSE(iocp::CIocp::KeepsWork());
      EXPECT_FALSE(iocp::CIocp::DeferOnThisThread(kept, count));
      iocp::CIocp::RunDeferred();
    }
    EXPECT_EQ(kept->runs.load(), 0);
    EXPECT_EQ(kept->refs(), 2);
    EXPECT_TRUE(iocp::CIocp::KeepsWork());
  }
  EXPECT_EQ(kept->runs.load(), 1);
  EXPECT_EQ(kept->refs(), 1);
  EXPECT_FALSE(iocp::CIocp::KeepsWork());
  kept->runs = 0;

  // What a task keeps runs on its thread after it returned, in the order kept, with what a
  // kept run keeps in turn; each reference is given back.
  struct Seen {
    std::mutex lock;
    std::vector<std::string> events;
    std::thread::id taskThread;
    std::vector<std::thread::id> runThreads;
    RecordingTask* third = nullptr;
  };
  static Seen* seen;
  Seen s;
  seen = &s;
  auto record = [](const char* what) {
    std::lock_guard<std::mutex> g(seen->lock);
    seen->events.push_back(what);
  };
  auto* second = new RecordingTask;
  s.third = new RecordingTask;
  auto* task = new RecordingTask;
  task->after = [&] {
    {
      std::lock_guard<std::mutex> g(s.lock);
      s.taskThread = std::this_thread::get_id();
    }
    EXPECT_TRUE(iocp::CIocp::DeferOnThisThread(kept, [](IIocpTask* t) {
      {
        std::lock_guard<std::mutex> g(seen->lock);
        seen->events.push_back("first");
        seen->runThreads.push_back(std::this_thread::get_id());
      }
      // Kept from inside a run: taken by the same loop, after what was kept before it; a
      // nested call runs nothing.
      EXPECT_TRUE(iocp::CIocp::DeferOnThisThread(seen->third, [](IIocpTask*) {
        std::lock_guard<std::mutex> g(seen->lock);
        seen->events.push_back("third");
        seen->runThreads.push_back(std::this_thread::get_id());
      }));
      iocp::CIocp::RunDeferred();
      static_cast<RecordingTask*>(t)->runs.fetch_add(1);
    }));
    EXPECT_TRUE(iocp::CIocp::DeferOnThisThread(second, [](IIocpTask*) {
      std::lock_guard<std::mutex> g(seen->lock);
      seen->events.push_back("second");
      seen->runThreads.push_back(std::this_thread::get_id());
    }));
    record("task done");
  };
  port.Post(task);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(s.lock);
    return s.events.size() == 4;
  }));
  {
    std::lock_guard<std::mutex> g(s.lock);
    EXPECT_EQ(s.events, (std::vector<std::string>{"task done", "first", "second", "third"}));
    EXPECT_EQ(s.runThreads, (std::vector<std::thread::id>(3, s.taskThread)));
  }
  ASSERT_TRUE(waitFor(
      [&] { return kept->refs() == 1 && second->refs() == 1 && s.third->refs() == 1; }));
  EXPECT_EQ(kept->runs.load(), 1);
  port.Stop();
  release(kept, second, s.third, task);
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
  // On the heap: ThreadSanitizer forgets a freed heap block's locks, not those of a stack
  // frame that an earlier case's locks used (it would see their order as one lock's).
  auto owned = std::make_unique<iocp::CIocp>();
  iocp::CIocp& port = *owned;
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
  ASSERT_TRUE(waitFor([&] { return (resolver.lastEvents.load() & platform::CompletionPort::kReadable) != 0; }));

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
