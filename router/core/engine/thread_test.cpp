#include "router/core/engine/thread.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "router/core/engine/testing/engine.h"
#include "router/core/engine/watchdog.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;

class ThreadTest : public LoggedTest {};

TEST_F(ThreadTest, WaitWithoutThreadIsTrueAtOnce) {
  CBaseThread t;
  EXPECT_TRUE(t.Wait());
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(LogCapture::count({"Thread terminated"}), 0);
}

TEST_F(ThreadTest, ThreadEndingInTimeIsJoinedWithoutWarning) {
  std::atomic<uint32_t> seenId{0};
  CBaseThread t;
  ASSERT_EQ(t.Start(
                [](void* p) -> uint32_t {
                  static_cast<std::atomic<uint32_t>*>(p)->store(currentThreadId());
                  return 7;
                },
                &seenId),
            0u);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.HasThread());
  // The id published to the starter is the thread's own kernel id.
  EXPECT_EQ(t.ThreadId(), seenId.load());
  EXPECT_NE(t.ThreadId(), currentThreadId());
  EXPECT_EQ(LogCapture::count({"Thread terminated"}), 0);
}

TEST_F(ThreadTest, StopOfAThreadOutlivingTheWaitWarnsAndDetaches) {
  struct Shared {
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
  } shared;
  CBaseThread t;
  ASSERT_EQ(t.Start(
                [](void* p) -> uint32_t {
                  auto* s = static_cast<Shared*>(p);
                  while (!s->release) usleep(1000);
                  s->done = true;
                  return 0;
                },
                &shared),
            0u);
  EXPECT_FALSE(t.Wait(100));
  EXPECT_TRUE(t.HasThread());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.HasThread());
  char line[64];
  snprintf(line, sizeof line, ";warning;Thread terminated;thread 0x%lX",
           static_cast<unsigned long>(t.ThreadId()));
  EXPECT_EQ(LogCapture::count({line}), 1) << LogCapture::all();
  // The detached thread still runs and uses what it was given.
  shared.release = true;
  EXPECT_TRUE(enginetest::waitFor([&] { return shared.done.load(); }));
}

TEST_F(ThreadTest, StartAfterAStopBeginsWithTheStopEventClear) {
  CThreadWithStop t;
  auto routine = [](void* p) -> uint32_t {
    auto* self = static_cast<CThreadWithStop*>(p);
    return self->StopEvent().Wait(200) ? 1 : 0;
  };
  ASSERT_EQ(t.Start(routine, &t), 0u);
  t.SignalStop();
  EXPECT_TRUE(t.Stop());
  // A stop signalled while no thread runs is cleared by the next start.
  t.SignalStop();
  std::atomic<int> result{-1};
  struct Arg {
    CThreadWithStop* t;
    std::atomic<int>* result;
  } arg{&t, &result};
  ASSERT_EQ(t.Start(
                [](void* p) -> uint32_t {
                  auto* a = static_cast<Arg*>(p);
                  a->result->store(a->t->StopEvent().Wait(200) ? 1 : 0);
                  return 0;
                },
                &arg),
            0u);
  EXPECT_TRUE(t.Stop(5000));
  EXPECT_EQ(result.load(), 0);
}

TEST_F(ThreadTest, WatchedThreadRegistersUnderItsNameAndUnregisters) {
  CThreadWatchDog dog;
  struct Arg {
    CThreadWatchDog* dog;
    std::atomic<bool> go{false};
  } arg{&dog};
  const char* name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";  // 31 characters
  CBaseThread t;
  ASSERT_EQ(t.StartWatched(name,
                           [](void* p) -> uint32_t {
                             auto* a = static_cast<Arg*>(p);
                             a->dog->SetBusy();
                             while (!a->go) usleep(1000);
                             a->dog->SetIdle();
                             return 0;
                           },
                           &arg, &dog, 1, 100000),
            0u);
  ASSERT_EQ(dog.StartMonitor(), 0u);
  char expected[128];
  snprintf(expected, sizeof expected, "Thread 0x%X exceed limit of time(warning) - category: %s",
           t.ThreadId(), name);
  EXPECT_TRUE(enginetest::waitFor([&] { return LogCapture::count({expected}) > 0; }))
      << LogCapture::all();
  arg.go = true;
  EXPECT_TRUE(t.Stop(5000));
  // Unregistered: all 150 records are free again.
  uint32_t registered = 0;
  std::thread([&] {
    for (int i = 0; i < CThreadWatchDog::kRecords; ++i)
      registered += dog.RegisterThread(1000 + i, "x", 1, 1) == 0;
  }).join();
  EXPECT_EQ(registered, static_cast<uint32_t>(CThreadWatchDog::kRecords));
  dog.StopMonitor();
}

// A child process that can make no descriptor any more creates an event: it ends with exit
// code 13 and the critical line on its console.
TEST(ThreadCriticalTest, EventThatCannotBeMadeEndsTheProcessWith13) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // The sanitizers' type check loads what it needs on the first check of a type, which
    // takes descriptors: an event made and the process log looked up before the limit do it.
    { CEvent warm(false, false); }
    TqLogCustFlush(TQLOG_PROCESS);
    static struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // The exit handlers after ours (and the sanitizers' checks) need descriptors again.
    atexit([] { setrlimit(RLIMIT_NOFILE, &saved); });
    struct rlimit none = saved;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
    CEvent e(false, false);
    _exit(0);  // not reached
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 13);
  EXPECT_NE(text.find("Critical error in  sync.cpp ("), std::string::npos) << text;
  EXPECT_NE(text.find("). Program aborted."), std::string::npos) << text;
}

// An event or thread of one link (kMayFail) that cannot be made leaves the process running:
// the event says why, the thread refuses to start with that reason in errno, and a stop
// signalled to it is a no-op. The child exits 0 when every check held.
TEST(ThreadCriticalTest, LinkEventThatCannotBeMadeFailsOnlyItsOwner) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    { CThreadWithStop warm; }  // as above: the type check's first look needs descriptors
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
    int failed = 0;
    {
      CEvent e(true, false, CEvent::kMayFail);
      CThreadWithStop t(CEvent::kMayFail);
      failed |= e.Made() || e.MakeError() != EMFILE ? 1 : 0;
      errno = 0;
      failed |= t.Start([](void*) -> uint32_t { return 0; }, nullptr) != TQERR_CONN_THREAD_START ||
                        errno != EMFILE || t.HasThread()
                    ? 2
                    : 0;
      t.SignalStop();
      failed |= t.Stop() ? 0 : 4;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
