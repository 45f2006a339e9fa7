// Test helpers of the program monitor's tests: waiting for a condition, and the report that
// the test child (tests/pm_test_child.cpp) writes when it starts.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace pmtest {

// Polls until done() holds or the (generous) limit passes.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The "key=value" lines of a child's report; empty while there is none.
inline std::map<std::string, std::string> readReport(const std::string& path) {
  std::map<std::string, std::string> r;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return r;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t eq = s.find('=');
    if (eq != std::string::npos) r[s.substr(0, eq)] = s.substr(eq + 1);
  }
  std::fclose(f);
  return r;
}

}  // namespace pmtest
