// Checks of process-wide state (the process INI, the process log) that another test of the
// same program may already have changed: the body runs in a fresh copy of the test program
// started for this one test (gtest's "threadsafe" death-test style re-runs the program), so the
// outcome does not depend on which tests ran before, or in which order.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "testing/temp_dir.h"

namespace tqtest {

// The body's own EXPECT/ASSERT failures are printed by the child; any of them fails the test.
// The child ends with exit(), which skips the fixture's destructor: the temp dirs that the
// child's copy of the fixture made are removed first.
inline void runInFreshProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        tqtest::removeLiveTempDirs();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "checks in the fresh process failed (see their output above)";
}

}  // namespace tqtest
