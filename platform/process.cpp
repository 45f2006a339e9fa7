/*
 * spawnProcess starts programs with fork and execve and tracks each one through a pidfd. It
 * resolves the program (a path containing a slash through fullPath, otherwise the PATH in the
 * given environment), builds argv and envp, and forks. The child resets signals, chooses a session
 * or process group, keeps the listed descriptors, applies nice and affinity, changes directory and
 * execs. The child reports failures as fixed-size records on a close-on-exec pipe, and the parent
 * reads until end of file. ProcessHandle waits, signals and reaps through the pidfd. An exit event
 * descriptor travels as %p text in an environment variable.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process_info.h"

extern char** environ;

namespace platform {

namespace {

// What the child reports to its parent through the start pipe before it runs the program:
// kind and errno, 8 bytes a record. The pipe closes on exec, so end of file without a
// kStartFailed record means the program runs.
enum ReportKind : int { kNiceRefused = 1, kAffinityRefused = 2, kStartFailed = 3 };
// The parent reads whole records; a short read ends its loop.
struct Report {
  int kind;
  int error;
};

// Only EINTR is retried; the child has nothing else to do about a failed write.
void report(int fd, int kind, int error) {
  Report r{kind, error};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(const SpawnOptions& o, const char* file, char* const* argv,
                           char* const* envp, int reportFd, int nullFd) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // exec keeps ignored signals ignored, so setting every disposition to the default gives the
  // program a clean start.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Detached children get a new session with standard streams on /dev/null. Others get their own
  // process group, so signals sent to the parent's group do not reach them.
  if (o.detached) {
    ::setsid();
    ::dup2(nullFd, 0);
    ::dup2(nullFd, 1);
    ::dup2(nullFd, 2);
  } else {
    ::setpgid(0, 0);
  }
  // Clearing FD_CLOEXEC lets exactly the listed descriptors survive exec.
  for (int fd : o.inheritFds) ::fcntl(fd, F_SETFD, 0);
  // Nice and affinity refusals are reported but not fatal: the child still goes on to exec.
  if (o.setNice && ::setpriority(PRIO_PROCESS, 0, o.nice) != 0) report(reportFd, kNiceRefused, errno);
  if (o.setAffinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Bit n of affinity selects CPU n, so only CPUs 0 to 63 can be chosen; 0x5 selects CPUs 0 and
    // 2.
    for (int cpu = 0; cpu < 64; ++cpu) {
      if (o.affinity & (uint64_t{1} << cpu)) CPU_SET(cpu, &set);
    }
    if (::sched_setaffinity(0, sizeof set, &set) != 0) report(reportFd, kAffinityRefused, errno);
  }
  // A failed chdir is fatal: it is reported as kStartFailed and the child exits with 127.
  if (!o.currentDir.empty() && ::chdir(o.currentDir.c_str()) != 0) {
    report(reportFd, kStartFailed, errno);
    ::_exit(127);
  }
  ::execve(file, argv, envp);
  // This runs only when execve has failed.
  report(reportFd, kStartFailed, errno);
  ::_exit(127);
}

// The path must be a regular file that this process may execute, so directories do not match.
bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers point into texts, which must outlive the result; a null entry ends the array as
// execve requires.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (const std::string& t : texts) p.push_back(const_cast<char*>(t.c_str()));
  p.push_back(nullptr);
  return p;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// A pidfd polls readable once the process has ended; a handle without a descriptor counts as
// ended.
bool ProcessHandle::ended() const {
  if (fd_ < 0) return true;
  struct pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// With WNOHANG, a running child leaves si_pid at 0, reported as EAGAIN. A normal exit gives the
// low 8 bits of the status; death by signal gives 128 plus the signal, so SIGKILL (9) gives 137.
// After a successful call, later calls fail with ECHILD.
bool ProcessHandle::exitCode(uint32_t* code, bool block) {
  if (fd_ < 0 || reaped_) {
    errno = ECHILD;
    return false;
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  if (info.si_pid == 0) {
    errno = EAGAIN;
    return false;
  }
  reaped_ = true;
  *code = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status) & 0xFF
                                     : 128u + static_cast<uint32_t>(info.si_status);
  return true;
}

bool ProcessHandle::signal(int sig) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // Signalling through the pidfd reaches this process even if its pid number has been reused.
  return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

bool ProcessHandle::askToEnd() { return signal(SIGTERM); }

bool ProcessHandle::kill() { return signal(SIGKILL); }

void ProcessHandle::close() {
  if (fd_ < 0) return;
  // An ended child is reaped before the descriptor closes so it does not stay a zombie; a running
  // one is left unreaped.
  if (!reaped_ && ended()) {
    uint32_t ignored;
    exitCode(&ignored, false);
  }
  ::close(fd_);
  fd_ = -1;
  pid_ = 0;
  reaped_ = false;
}

bool spawnProcess(const SpawnOptions& o, ProcessHandle* handle, SpawnResult* result) {
  *result = SpawnResult();
  // Any process the handle held before is released first.
  handle->close();

  std::string file;
  if (o.program.find('/') != std::string::npos) {
    if (!fullPath(o.program.c_str(), &file)) {
      result->error = errno ? errno : ENOENT;
      return false;
    }
  } else {
    std::string path;
    // PATH comes from the child's environment, not this process's, and the last PATH= entry wins.
    for (const std::string& e : o.env) {
      if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
    }
    file = findInPath(o.program, path);
    if (file.empty()) {
      result->error = ENOENT;
      return false;
    }
  }
  std::vector<std::string> args = o.args;
  // With no arguments, the program name becomes argv[0].
  if (args.empty()) args.push_back(o.program);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(o.env);

  int nullFd = -1;
  if (o.detached) {
    // The descriptor is close-on-exec; only the dup2 copies on 0, 1 and 2 reach the program.
    nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0) {
      result->error = errno;
      return false;
    }
  }
  int pipeFds[2];
  // The write end closes on a successful exec, which gives the parent end of file.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result->error = errno;
    if (nullFd >= 0) ::close(nullFd);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) runChild(o, file.c_str(), argv.data(), envp.data(), pipeFds[1], nullFd);
  // errno is captured right after fork, before close can change it.
  int forkError = errno;
  ::close(pipeFds[1]);
  if (nullFd >= 0) ::close(nullFd);
  if (pid < 0) {
    ::close(pipeFds[0]);
    result->error = forkError;
    return false;
  }
  // The pidfd is opened while the child is still unreaped, so the pid still names it.
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int pidFdError = errno;
  if (pidFd >= 0) ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);

  Report r;
  int startError = 0;
  for (;;) {
    ssize_t n = ::read(pipeFds[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a short read ends the loop: the exec succeeded or the child exited.
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kNiceRefused) result->niceError = r.error;
    if (r.kind == kAffinityRefused) result->affinityError = r.error;
    // A zero error becomes ENOEXEC so a failed start is never reported as success.
    if (r.kind == kStartFailed) startError = r.error ? r.error : ENOEXEC;
  }
  ::close(pipeFds[0]);

  // After a start failure the child is already exiting with 127. If only the pidfd failed, the
  // child is running the program and is killed. Either way it is reaped.
  if (startError || pidFd < 0) {
    if (!startError) ::kill(pid, SIGKILL);
    reap(pid);
    if (pidFd >= 0) ::close(pidFd);
    result->error = startError ? startError : pidFdError;
    return false;
  }
  handle->fd_ = pidFd;
  handle->pid_ = pid;
  handle->reaped_ = false;
  return true;
}

std::string findInPath(const std::string& name, const std::string& path) {
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH element means the current directory: "/bin::/usr/bin" tries "./name" second,
    // and an empty PATH tries only "./name".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutable(candidate)) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool isEventFd(int fd) {
  if (fd < 0) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[64];
  // readlink does not terminate the text; one byte is kept for the terminator, and a longer target
  // is cut short and cannot match.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

// ------------------------------------------------------------------------------ exit event

std::string exitEventText(int fd) {
  if (fd < 0) return std::string();
  char text[34];
  // The descriptor is written as pointer text; glibc prints 5 as "0x5". A negative descriptor
  // gives an empty string.
  std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return text;
}

ExitEventRead readExitEvent(int* fd) {
  *fd = -1;
  const char* value = std::getenv(kExitEventVariable);
  // An empty value is what a program started without an exit event sees: it has none.
  if (!value || !*value) return ExitEventRead::kNone;
  // Values of 64 characters or more are refused before parsing.
  if (std::strlen(value) >= 64) return ExitEventRead::kTooLong;
  void* handle = nullptr;
  char extra = 0;
  intptr_t n = 0;
  // Exactly one conversion is required, and the trailing %c turns extra text such as "0x5x" into a
  // second conversion. The number must then lie in 0..0x7FFFFFFF and name an eventfd open in this
  // process.
  if (std::sscanf(value, "%p %c", &handle, &extra) != 1 ||
      (n = reinterpret_cast<intptr_t>(handle)) < 0 || n > 0x7FFFFFFF ||
      !isEventFd(static_cast<int>(n)))
    return ExitEventRead::kInvalid;
  ::fcntl(static_cast<int>(n), F_SETFD, FD_CLOEXEC);
  *fd = static_cast<int>(n);
  return ExitEventRead::kFound;
}

}  // namespace platform
