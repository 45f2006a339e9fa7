// Test helpers of the runtime layer: counting captured log lines, a counted task that records
// its runs, and a wait for a condition.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TqSys.h"
#include "common/router_module.h"
#include "router/core/engine/iocp.h"
#include "testing/log_capture.h"

namespace enginetest {

// The shared capture of the process log, with a count of matching lines.
class LogCapture : public tqtest::LogCapture {
 public:
  // Lines that contain every piece.
  static int count(std::initializer_list<std::string> pieces) {
    int n = 0;
    for (const std::string& line : lines()) {
      bool all = true;
      for (const std::string& p : pieces) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  static std::string all() {
    std::string s;
    for (const std::string& l : lines()) s += l + "\n";
    return s;
  }
};

using LoggedTest = tqtest::ProcessLogTest;

// Polls cond every 5 ms for up to timeoutMs.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A task that counts its runs and its references, leaves the order lock at once unless a
// hook says otherwise, and records the order of runs in a shared log.
class RecordingTask : public iocp::CIocpTask {
 public:
  explicit RecordingTask(int id = 0, std::vector<int>* order = nullptr, std::mutex* orderLock = nullptr)
      : id_(id), order_(order), orderLock_(orderLock) {}

  void Run(ICs* lock) override {
    if (before) before();
    if (order_) {
      std::lock_guard<std::mutex> g(*orderLock_);
      order_->push_back(id_);
    }
    runs.fetch_add(1);
    if (lock) lock->Leave();
    if (after) after();
  }
  const char* GetName() override { return "RecordingTask"; }
  int32_t refs() const { return refCount(); }

  std::atomic<int> runs{0};
  std::function<void()> before;  // runs while the order lock is held
  std::function<void()> after;   // runs after the order lock was left

 private:
  int id_;
  std::vector<int>* order_;
  std::mutex* orderLock_;
};

}  // namespace enginetest
