// Child processes: the stand-in for process creation with start-up options, process handles,
// exit codes and termination.
//
//   spawnProcess   fork and exec with the options below; the child always gets a process group
//                  of its own (a session of its own when detached), an empty signal mask and
//                  default dispositions, and only the descriptors that the caller names besides
//                  the standard streams (every descriptor of ours is close-on-exec)
//   ProcessHandle  a pidfd: becomes readable when the process ends (so it can be waited for
//                  with waitAny, wait_event.h), gives the exit code once and reaps the process
//
// Exit codes: the process's own exit status, or 128 + N for a process ended by signal N.
//
// Nothing here logs; failures come back as errno values. Any thread may call these functions;
// one handle belongs to one owner at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  // The file to run: a path (relative ones are taken against the caller's current directory)
  // or, without '/', a name searched in the PATH entry of env.
  std::string program;
  // argv, the program's own name first.
  std::vector<std::string> args;
  // The whole environment, "NAME=value" strings.
  std::vector<std::string> env;
  // Empty: the caller's current directory.
  std::string currentDir;
  // A session of its own, with the standard streams on the null device.
  bool detached = false;
  // Nice value to set in the child; a refusal is reported in SpawnResult and the child runs on.
  bool setNice = false;
  int nice = 0;
  // CPU mask (bit i = CPU i) to set in the child before it runs the program; a refusal is
  // reported in SpawnResult and the child runs on.
  bool setAffinity = false;
  uint64_t affinity = 0;
  // Descriptors the child keeps open under the same numbers (close-on-exec cleared there only).
  std::vector<int> inheritFds;
};

struct SpawnResult {
  int error = 0;          // errno of a failed start (the file was not found or not run)
  int niceError = 0;      // errno of a refused nice value
  int affinityError = 0;  // errno of a refused affinity mask
};

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle() { close(); }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }

  // Whether the process has ended (a wait with time limit 0).
  bool ended() const;
  // The exit code of an ended process (waits when block is true), which also reaps it; false
  // with errno when it has not ended (EAGAIN) or cannot be read.
  bool exitCode(uint32_t* code, bool block);
  // Sends the signal to the process (not to its group).
  bool signal(int sig);
  // Asks the process to end (SIGTERM, which it may handle), or ends it at once (SIGKILL).
  bool askToEnd();
  bool kill();
  // Reaps the process when it has ended, then forgets it. A process still running is left
  // to run (the caller asked it to end or killed it and waited first).
  void close();

 private:
  friend bool spawnProcess(const SpawnOptions&, ProcessHandle*, SpawnResult*);
  int fd_ = -1;
  pid_t pid_ = 0;
  bool reaped_ = false;
};

// Starts the program. True with the handle set when the program runs (nice and affinity
// refusals are reported in result); false with result->error otherwise.
bool spawnProcess(const SpawnOptions& options, ProcessHandle* handle, SpawnResult* result);

// The path of an executable file named name in the ':'-separated directory list; empty when
// none is there (an empty entry is the current directory).
std::string findInPath(const std::string& name, const std::string& path);

// The caller's environment as "NAME=value" strings, in order.
std::vector<std::string> currentEnvironment();

// Whether the descriptor is open and an eventfd.
bool isEventFd(int fd);

// ------------------------------------------------------------------------------ exit event

// The environment variable that hands a started program its exit event: the descriptor of an
// inherited manual-reset eventfd written with "%p", or an empty value when the program has
// none. The program ends when the event is set.
constexpr const char* kExitEventVariable = "ZemExitEvent";

// The variable's value for a child: the descriptor written with "%p"; empty for -1.
std::string exitEventText(int fd);

enum class ExitEventRead {
  kNone,      // the variable is not set, or empty: no exit event
  kFound,     // *fd is the event, made close-on-exec (programs this one starts do not inherit it)
  kTooLong,   // a value of 64 characters or more
  kInvalid,   // a value that names no open eventfd
};
// Reads this process's exit event from the environment; *fd is -1 unless kFound.
ExitEventRead readExitEvent(int* fd);

}  // namespace platform
