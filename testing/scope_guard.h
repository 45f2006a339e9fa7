// Scope guards for tests: what a test starts or changes for the whole process (a thread, a
// global hook, the process INI) is undone when the test leaves its scope, also when an
// ASSERT_* returns early. A thread the guard does not stop itself should be a std::jthread
// (joined when it goes), with a ScopeExit before it that tells it to stop.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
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

// Sets an environment variable for the guard's life and puts back what was there before (or
// removes it when it was not set).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tqtest
