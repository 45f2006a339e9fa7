// The python3 oracles of the calculator's tests (testdata/*.py). TQ_PYTHON3 is the interpreter
// the build found, empty without one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace volattest {

// Whether the tests run in CI (CI=true in the environment), where every oracle must run.
inline bool inContinuousIntegration() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace volattest

// Ends the test when python (the interpreter's path) is empty: skipped on a machine without
// python3, failed in CI, where a skip would let every compared case pass unseen.
#define VOLAT_REQUIRE_ORACLE(python, what)                                          \
  do {                                                                             \
    if (std::string(python).empty()) {                                             \
      if (volattest::inContinuousIntegration())                                    \
        FAIL() << "python3 is needed in CI for the oracle of " << (what);           \
      GTEST_SKIP() << "python3 not found: no oracle for " << (what);               \
    }                                                                              \
  } while (0)
