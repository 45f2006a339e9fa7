// Test helpers of the statistics tests: the process log opened on a scratch INI with its
// lines captured, and small fakes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/log_capture.h"

namespace stattest {

// Opens the process log on a fresh INI (file, console and system log off) and captures its
// lines for the test.
class ProcessLogFixture : public ::testing::Test {
 protected:
  void SetUp() override { log_ = std::make_unique<tqtest::LogCapture>(/*timeStamps=*/true); }
  void TearDown() override { log_.reset(); }
  static void clearLines() { tqtest::LogCapture::clear(); }
  // Whether a captured line contains every one of the pieces.
  static bool logged(std::initializer_list<std::string> pieces) {
    return tqtest::LogCapture::logged(pieces);
  }

  std::unique_ptr<tqtest::LogCapture> log_;
};

// A functor that counts its calls and references.
struct CountingFunctor : IStatFunctor {
  explicit CountingFunctor(const char* text) : text(text) {}
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  char* Invoke() override {
    ++calls;
    return text ? strdup(text) : nullptr;
  }
  void FreeResult(char* t) override {
    ++freed;
    free(t);
  }
  const char* text;
  int32_t refs = 1;
  int calls = 0;
  int freed = 0;
};

inline std::string decimal(const void* p) {
  return std::to_string(reinterpret_cast<uintptr_t>(p));
}

// "<name>; 0x<owner as 16 upper-case hex digits>; <module handle>", computed independently.
inline std::string modulePart(const char* name, const void* owner, const void* module) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "; 0x%016llX; ",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(owner)));
  return std::string(name) + buf + decimal(module);
}

constexpr const char* kModulesHeader = "<ModuleName>; <pModule>; <ModuleIndex>\n";
constexpr const char* kStatsHeader =
    "<ModuleName>; <pModule>; <ModuleIndex>; <StatName>; <StatIdx>; <StatType>; <StatVal>\n";

}  // namespace stattest
