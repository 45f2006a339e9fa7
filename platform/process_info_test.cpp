/*
 * Tests process_info against the kernel. Cases cover fullPath on absolute and relative inputs, the
 * test binary's name and ids, and the per-thread id cache in a second thread and in a forked
 * child.
 */
#include "platform/process_info.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

namespace {

TEST(ProcessInfo, FullPathResolvesDotsAsText) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"/x//y/./z", "/x/y/z"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/logs/", "/logs/"},
      {"app.log", here + "/app.log"},
      {"./d/../app.ini", here + "/app.ini"},
  };
  // Relative cases expect the directory read above, so none may change the current directory.
  for (const Case& c : cases) {
    std::string got;
    ASSERT_TRUE(platform::fullPath(c.in, &got)) << c.in;
    EXPECT_EQ(got, c.out) << c.in;
  }
  std::string got;
  EXPECT_FALSE(platform::fullPath("", &got));
  EXPECT_FALSE(platform::fullPath(nullptr, &got));
}

TEST(ProcessInfo, ProgramAndIds) {
  // The expected value is the test binary's file name, which programName reads from
  // /proc/self/exe.
  EXPECT_EQ(platform::programName(), "tq_platform_tests");
  EXPECT_GE(platform::argumentCount(), 0);
  EXPECT_EQ(platform::currentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(platform::currentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
}

// The id is kept per thread: another thread, and the thread of a forked child, have their own.
TEST(ProcessInfo, ThreadIdOfOtherThreadsAndOfAForkedChild) {
  const uint32_t mine = platform::currentThreadId();
  uint32_t other = 0, otherKernel = 0;
  std::thread([&] {
    other = platform::currentThreadId();
    otherKernel = static_cast<uint32_t>(syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(other, otherKernel);
  EXPECT_NE(other, mine);

  // mine was cached before the fork. The child's id matching its own kernel id shows the copied
  // cache was cleared, not reused.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(platform::currentThreadId() == static_cast<uint32_t>(syscall(SYS_gettid)) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child handler runs only in the child, so the parent's cached id is unchanged.
  EXPECT_EQ(platform::currentThreadId(), mine);
}

}  // namespace
