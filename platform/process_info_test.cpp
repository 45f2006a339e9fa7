#include "platform/process_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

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
  EXPECT_EQ(platform::programName(), "tq_platform_tests");
  EXPECT_GE(platform::argumentCount(), 0);
  EXPECT_EQ(platform::currentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(platform::currentThreadId(), 0u);
}

}  // namespace
