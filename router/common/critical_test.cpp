#include "router/common/critical.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

// The entry goes to the console too (standard output, sent to the death test's stderr here)
// and the process ends with 13.
TEST(CriticalFailureDeathTest, EntryOnTheConsoleThenExitCode13) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        tq::criticalFailure("MEMORY in system fully ENDED!(splitter)",
                            "/src/router/grnt/splitter.cpp", 7);
      },
      ::testing::ExitedWithCode(13),
      "MEMORY in system fully ENDED!\\(splitter\\)\\. Critical error in  splitter\\.cpp \\(7\\)\\. "
      "Program aborted\\.");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        tq::criticalFailure(nullptr, "iocp.cpp", 12);
      },
      ::testing::ExitedWithCode(13), "Critical error in  iocp\\.cpp \\(12\\)\\. Program aborted\\.");
}

// The router's log (the process log, written by its writer thread) holds the line when the
// process has ended, and the process ends with 13 without running exit handlers: in the
// router those tear down objects that other threads still use, or wait for such a thread.
TEST(CriticalFailureDeathTest, LineReachesTheRouterLogAndNoExitHandlerRuns) {
  tqtest::TempDir dir("tqcritical");
  const std::string logFile = dir.file("router.log");
  const std::string ini = dir.write(
      "router.ini", "[tqsyslog]\nlogasync=1\nlogtime=0\nlogtoconsole=0\nlogtosyslog=0\nlogfile=" +
                        logFile + "\n");
  EXPECT_EXIT(
      {
        CIniImpl* handle = nullptr;
        if (TqIniCustOpen(&handle, ini.c_str()) != 0 || TqLogOpenEx("tqsyslog", handle) != 0)
          _exit(2);
        TqLogInfoEx("test", "running");
        std::atexit([] { _exit(77); });
        tq::criticalFailure("Event not made", "/src/router/core/engine/sync.cpp", 6);
      },
      ::testing::ExitedWithCode(13), "");
  const std::string log = tqtest::readFileText(logFile);
  EXPECT_NE(log.find("running"), std::string::npos) << log;
  EXPECT_NE(log.find(";fatal;Event not made. Critical error in  sync.cpp (6). Program aborted."),
            std::string::npos)
      << log;
}

}  // namespace
