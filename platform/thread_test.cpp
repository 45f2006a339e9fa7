#include "platform/thread.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/process_info.h"

namespace {

// A gate the test opens to let a thread's body return.
struct Gate {
  std::mutex lock;
  std::condition_variable cond;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> g(lock);
    cond.wait(g, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    cond.notify_all();
  }
};

std::string kernelName(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadTest, StartsNamedThreadAndPublishesItsKernelId) {
  std::atomic<uint32_t> seen{0};
  std::string name;
  Gate gate;
  platform::Thread t;
  EXPECT_EQ(t.id(), 0u);
  ASSERT_EQ(t.start("TqTestWorkerWithALongName", [&] {
    seen = platform::currentThreadId();
    gate.pass();
  }), 0);
  EXPECT_TRUE(t.attached());
  // The id is there when start returns, before the body has run far.
  ASSERT_NE(t.id(), 0u);
  EXPECT_NE(t.id(), platform::currentThreadId());
  // The kernel keeps 15 characters of the name.
  EXPECT_EQ(kernelName(t.id()), "TqTestWorkerWit");
  // One thread at a time per object.
  EXPECT_EQ(t.start("again", [] {}), EBUSY);
  gate.release();
  EXPECT_TRUE(t.join());
  EXPECT_FALSE(t.attached());
  EXPECT_EQ(seen.load(), t.id());
  EXPECT_TRUE(t.join(0));  // nothing attached
}

TEST(ThreadTest, TimedJoinKeepsARunningThreadAndJoinOrDetachLetsItGo) {
  Gate gate, finished;
  platform::Thread t;
  ASSERT_EQ(t.start(nullptr, [&] {
    gate.pass();
    finished.release();
  }), 0);
  EXPECT_FALSE(t.join(20));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(t.attached());
  EXPECT_FALSE(t.joinOrDetach(20));
  EXPECT_FALSE(t.attached());
  // The detached thread runs on and can be started again on the same object.
  gate.release();
  finished.pass();
  Gate second;
  ASSERT_EQ(t.start("second", [&] { second.pass(); }), 0);
  second.release();
  EXPECT_TRUE(t.joinOrDetach(platform::kWaitInfinite));
}

}  // namespace
