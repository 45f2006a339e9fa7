/*
 * Reads another thread's scheduler state from its procfs stat file and polls it every millisecond
 * until the thread sleeps in the kernel or a steady-clock deadline passes, so a test acts only
 * once that thread is blocked.
 */
#include "testing/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tqtest {

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {

// The state letter of /proc/self/task/<tid>/stat: the field after "(comm)", where comm may
// itself hold blanks and parentheses.
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stat = ss.str();
  size_t close = stat.rfind(')');
  // An unreadable file (the thread gone) or a stat ending at ')' gives '?', which the poll treats
  // as not yet blocked; e.g. "123 (a b) S" has ')' at 8, so the state is at 10.
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

}  // namespace

bool waitUntilBlocked(pid_t tid, uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    char s = threadState(tid);
    if (s == 'S' || s == 'D') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tqtest
