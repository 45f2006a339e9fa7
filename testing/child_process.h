// A program of the build run as a child process for cross-process tests and benchmarks: its
// standard output and error go to one file, it can be signalled, and its exit code is waited
// for with a limit. Also the free loopback port a test gives the routers it starts.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tqtest {

class ChildProcess {
 public:
  ChildProcess() = default;
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with the arguments in cwd (empty: the current directory); its output
  // (stdout and stderr) goes to outFile, truncated. env adds or replaces variables. False
  // when fork fails; an exec failure shows as exit code 121.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::string& outFile, const std::string& cwd = "",
             const std::vector<std::pair<std::string, std::string>>& env = {});

  bool running();
  void signal(int sig);
  pid_t pid() const { return pid_; }

  // The exit code (128 + signal when a signal ended it), or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit);
  // The exit code seen by running() or wait(); -1 while it runs or before start.
  int exitCode() const { return exitCode_; }

  // What the program printed so far.
  std::string output() const;
  const std::string& outFile() const { return outFile_; }

 private:
  bool reap(int options);

  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::string outFile_;
};

// The whole content of a file; empty when it cannot be read. (Without the test framework, for
// the benchmarks that use these helpers; tests may use TempDir::read alike.)
std::string readFileText(const std::string& path);

// How many times piece occurs in text (overlapping occurrences counted).
size_t countOf(const std::string& text, const std::string& piece);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
uint16_t freeLoopbackPort();

// A process id that no process has: a child's, once it has ended and been reaped (0 when the
// child could not be made).
uint32_t pidOfAnEndedProcess();

// Polls until check() is true or the limit passes; the last check's result.
template <class Check>
bool waitUntil(Check check, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return check();
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace tqtest
