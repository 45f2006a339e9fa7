// Scope guards for tests: what a test starts or changes for the whole process (a thread, a
// global hook, the process INI) is undone when the test leaves its scope, also when an
// ASSERT_* returns early. A thread the guard does not stop itself should be a std::jthread
// (joined when it goes), with a ScopeExit before it that tells it to stop.
#pragma once

#include <utility>

namespace tqtest {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace tqtest
