#include "router/common/critical.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
