// Start and stop of the library: a second copy of libTqSys.so in one process (loaded under
// another file name) reports each module that is already there and goes on loading.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "testing/temp_dir.h"

extern char** environ;

namespace {

const char* const kModules[] = {"TqSysScheme",       "TqSysStructParser", "TqMQStat",
                                "TqSysRecordParser", "TqSysMsg",          "TqSysLog",
                                "TqSysRecord",       "TqSysIni",          "TqMQ",
                                "TqSysParser"};

using GetVersionFn = uint32_t (*)(const char**);

// Runs in a fresh process (started by the test below): this program holds the library's
// modules already, so each copy loaded here warns once per module.
TEST(LibraryLoadChild, DISABLED_LoadCopies) {
  const char* a = std::getenv("TQ_TEST_COPY_A");
  const char* b = std::getenv("TQ_TEST_COPY_B");
  const char* c = std::getenv("TQ_TEST_COPY_C");
  if (!a || !b || !c) GTEST_SKIP() << "started by LibraryLoad.SecondCopyWarnsAndLoads";
  void* first = dlopen(a, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(first, nullptr) << dlerror();
  std::fprintf(stderr, "--- copy B\n");
  void* second = dlopen(b, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(second, nullptr) << dlerror();
  // Both copies work, each with its own process-wide objects.
  for (void* copy : {first, second}) {
    auto getVersion = reinterpret_cast<GetVersionFn>(dlsym(copy, "_Z12TqGetVersionPPKc"));
    ASSERT_NE(getVersion, nullptr);
    const char* text = nullptr;
    EXPECT_EQ(getVersion(&text), 0u);
    EXPECT_STREQ(text, "193");
  }
  dlclose(second);
  dlclose(first);
  // The copies held no names, so closing them took none away: a third copy warns again.
  std::fprintf(stderr, "--- copy C\n");
  void* again = dlopen(c, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(again, nullptr) << dlerror();
  dlclose(again);
}

TEST(LibraryLoad, SecondCopyWarnsAndLoads) {
  std::string library = std::string(TQ_BINARY_DIR "/bin/libTqSys.so");
  if (!std::filesystem::exists(library)) GTEST_SKIP() << "libTqSys.so is not built";
  tqtest::TempDir tmp("tqlibload");
  std::string dir = tmp.path();
  std::filesystem::copy_file(library, dir + "/libTqSysCopyA.so");
  std::filesystem::copy_file(library, dir + "/libTqSysCopyB.so");
  std::filesystem::copy_file(library, dir + "/libTqSysCopyC.so");

  std::string copyA = "TQ_TEST_COPY_A=" + dir + "/libTqSysCopyA.so";
  std::string copyB = "TQ_TEST_COPY_B=" + dir + "/libTqSysCopyB.so";
  std::string copyC = "TQ_TEST_COPY_C=" + dir + "/libTqSysCopyC.so";
  std::vector<std::string> env = {copyA, copyB, copyC,
                                  "ASAN_OPTIONS=detect_leaks=0:detect_odr_violation=0"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=LibraryLoadChild.DISABLED_LoadCopies";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

  std::string errPath = dir + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Nothing may wait for a user: the child ends on its own.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process loading the copies did not finish";
  }
  std::ifstream in(errPath);
  std::stringstream all;
  all << in.rdbuf();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << all.str();

  std::vector<std::string> warnings;
  std::string line;
  while (std::getline(all, line))
    if (line.find("Module has already been loaded") != std::string::npos ||
        line.rfind("--- ", 0) == 0)
      warnings.push_back(line);
  std::vector<std::string> expected;
  for (const char* marker : {"", "--- copy B", "--- copy C"}) {
    if (*marker) expected.emplace_back(marker);
    for (const char* module : kModules)
      expected.push_back(std::string(module) + ": Module has already been loaded");
  }
  EXPECT_EQ(warnings, expected) << all.str();
}

}  // namespace
