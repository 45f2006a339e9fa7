/*
 * Answers questions about the running process from /proc/self and system calls. The program path
 * comes from the /proc/self/exe link. The argument count, and a fallback program name, come from
 * the NUL-separated /proc/self/cmdline. Whether a process exists is checked with signal 0. The
 * kernel thread id is cached per thread and reset by a fork handler. fullPath makes a path
 * absolute as text only.
 */
#include "platform/process_info.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <vector>

namespace platform {

bool executablePath(std::string* out) {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

namespace {

std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  // Each argument ends with a NUL, so after the last one pos lands past the end and no empty
  // argument is added; "a\0b\0" gives {"a", "b"}, and an unterminated last piece runs to the end.
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, pos, end - pos);
    pos = end + 1;
  }
  return args;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string programName() {
  std::string path;
  if (executablePath(&path)) return baseName(path);
  std::vector<std::string> args = commandLine();
  return args.empty() ? std::string() : baseName(args[0]);
}

int argumentCount() {
  std::vector<std::string> args = commandLine();
  // The program name is not counted: "prog x y" gives 2, while an empty or unreadable file gives
  // -1.
  return args.empty() ? -1 : static_cast<int>(args.size()) - 1;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

bool processExists(uint32_t pid) {
  // Ids above INT_MAX would turn negative as pid_t, and kill would then address a process group,
  // so they are refused; EPERM from signal 0 means the process exists but may not be signalled.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// The calling thread's id, read from the kernel once per thread. A forked child's thread is a
// new thread with the parent's thread-local values, so the fork clears the copy in the child.
thread_local uint32_t t_threadId = 0;

// Registered during static initialisation, so the child handler runs after every later fork and
// currentThreadId reads the kernel again in the child.
[[maybe_unused]] const int g_forgetThreadIdInChild =
    pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });

}  // namespace

uint32_t currentThreadId() {
  // 0 marks a cache not yet filled for this thread.
  if (t_threadId == 0) t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  return t_threadId;
}

bool fullPath(const char* path, std::string* out) {
  if (!path || !*path) return false;
  std::string joined;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    joined = cwd;
    joined += '/';
  }
  joined += path;
  std::vector<std::string> parts;
  size_t pos = 0;
  // Looping while pos <= size also takes the part after the last '/'. Empty parts from "//" or a
  // trailing '/' are dropped, and ".." never climbs above the root. "/a/b/../c" leaves {a, c} and
  // gives "/a/c".
  while (pos <= joined.size()) {
    size_t end = joined.find('/', pos);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string result;
  for (const std::string& p : parts) {
    result += '/';
    result += p;
  }
  if (result.empty()) result.push_back('/');
  // A trailing separator names a directory; keep it so callers can tell.
  if (joined.size() > 1 && joined.back() == '/' && result != "/") result += '/';
  *out = result;
  return true;
}

}  // namespace platform
