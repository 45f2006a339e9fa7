/*
 * Tests spawnProcess and ProcessHandle through /bin/sh scripts. Cases cover exit codes and the 128
 * + signal rule, and waiting on the handle's descriptor. They check a running child's group and
 * signals, start failures reported as errno, and inheritance limited to inheritFds. findInPath's
 * search rules and the exit event's trip through the environment are tested too.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/wait_event.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// env holds the child's whole environment, so its PATH alone decides where the script's commands
// are found.
SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", script};
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    uint32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 13", 13},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  // A shell that signals itself with kill is ended by that signal, so SIGTERM (15 on Linux) is
  // expected as 128 + 15 = 143.
  for (const Case& c : cases) {
    ProcessHandle h;
    SpawnResult r;
    ASSERT_TRUE(spawnProcess(shell(c.script), &h, &r)) << c.script;
    WaitItem item{h.fd(), false};
    // waitAny is expected to report item 0 once the child ends. ended() then holds without
    // blocking.
    ASSERT_EQ(waitAny(&item, 1, 20000), 0) << c.script;  // the handle signals the end
    EXPECT_TRUE(h.ended());
    uint32_t code = 999;
    EXPECT_TRUE(h.exitCode(&code, false)) << c.script;
    EXPECT_EQ(code, c.code) << c.script;
    // The first exitCode reaps the process, so a second one has nothing left to give.
    EXPECT_FALSE(h.exitCode(&code, false));  // given once
  }
}

TEST(Process, RunningProcessAndItsSignals) {
  ProcessHandle h;
  SpawnResult r;
  ASSERT_TRUE(spawnProcess(shell("sleep 30"), &h, &r));
  pid_t pid = h.pid();
  EXPECT_FALSE(h.ended());
  uint32_t code = 0;
  // With block false, a running child gives EAGAIN instead of waiting.
  EXPECT_FALSE(h.exitCode(&code, false));
  EXPECT_EQ(errno, EAGAIN);
  // The child leads its own process group, so its group id equals its pid.
  EXPECT_EQ(getpgid(pid), pid);  // a group of its own
  ASSERT_TRUE(h.signal(SIGKILL));
  // Blocking waits for the SIGKILL to take effect, then reaps the child.
  EXPECT_TRUE(h.exitCode(&code, true));
  EXPECT_EQ(code, 128u + SIGKILL);
  h.close();
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(Process, StartFailuresComeBackAsErrno) {
  tqtest::TempDir dir("tqproc");
  std::string plain = dir.write("plain.txt", "not a program");
  // An executable text file with no interpreter line makes exec fail with ENOEXEC.
  chmod(plain.c_str(), 0755);
  struct Case {
    std::string program;
    std::string currentDir;
    int error;
  } cases[] = {
      {dir.file("gone/prog"), "", ENOENT},
      {"no-such-program-anywhere", "", ENOENT},
      {"/bin/sh", dir.file("gone/dir"), ENOENT},
      {plain, "", ENOEXEC},
  };
  // A missing directory in the program path, a bare name absent from env's PATH, and a missing
  // currentDir must each give ENOENT.
  for (const Case& c : cases) {
    SpawnOptions o = shell("exit 0");
    o.program = c.program;
    o.currentDir = c.currentDir;
    ProcessHandle h;
    SpawnResult r;
    EXPECT_FALSE(spawnProcess(o, &h, &r)) << c.program;
    EXPECT_EQ(r.error, c.error) << c.program;
    EXPECT_FALSE(h.valid());
  }
}

TEST(Process, OnlyNamedDescriptorsAreInherited) {
  int kept = eventfd(0, EFD_CLOEXEC);
  int other = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(other, 0);
  // Both descriptors are close-on-exec, so the shell sees kept under the same number only because
  // it is named in inheritFds.
  SpawnOptions o = shell("test -e /proc/self/fd/" + std::to_string(kept) + " && ! test -e /proc/self/fd/" +
                         std::to_string(other));
  o.inheritFds = {kept};
  ProcessHandle h;
  SpawnResult r;
  ASSERT_TRUE(spawnProcess(o, &h, &r));
  uint32_t code = 99;
  EXPECT_TRUE(h.exitCode(&code, true));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(isEventFd(kept));
  // 0x7fff is taken as a descriptor this process has not opened.
  EXPECT_FALSE(isEventFd(0x7fff));
  close(kept);
  close(other);
}

TEST(Process, FindInPath) {
  tqtest::TempDir dir("tqpath");
  std::string tool = dir.write("tool", "#!/bin/sh\n");
  chmod(tool.c_str(), 0755);
  dir.write("data", "");
  std::string gone = dir.file("gone");  // a folder that does not exist
  // A missing directory is skipped and the search goes on. A file without execute permission never
  // matches. The empty entry in "::" is the current directory, and /bin after it is still
  // searched.
  EXPECT_EQ(findInPath("tool", gone + ":" + dir.path()), tool);
  EXPECT_EQ(findInPath("data", dir.path()), "");  // not executable
  EXPECT_EQ(findInPath("tool", gone), "");
  EXPECT_EQ(findInPath("sh", gone + "::/bin"), "/bin/sh");
}

// The exit event a program is started with: written with "%p" by the starter, read back by the
// program; anything else in the variable is refused.
TEST(Process, ExitEventRoundTripsThroughTheEnvironment) {
  int event = eventfd(0, 0);  // inheritable, as the starter hands it over
  ASSERT_GE(event, 0);
  char expected[34];
  // expected is built in the "%p" form that exitEventText is documented to write.
  std::snprintf(expected, sizeof expected, "%p", reinterpret_cast<void*>(static_cast<intptr_t>(event)));
  EXPECT_EQ(exitEventText(event), expected);
  EXPECT_EQ(exitEventText(-1), "");
  struct Case {
    std::string value;  // "<unset>": the variable is not set
    ExitEventRead result;
  } cases[] = {
      {"<unset>", ExitEventRead::kNone},
      {"", ExitEventRead::kNone},
      {expected, ExitEventRead::kFound},
      {"banana", ExitEventRead::kInvalid},
      {"0x7fff0000", ExitEventRead::kInvalid},
      {std::string(64, '1'), ExitEventRead::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case sets or removes the variable in this process before reading it back.
    if (c.value == "<unset>")
      unsetenv(kExitEventVariable);
    else
      setenv(kExitEventVariable, c.value.c_str(), 1);
    // Starting at 99 shows that readExitEvent writes -1 for every result except kFound.
    int fd = 99;
    EXPECT_EQ(readExitEvent(&fd), c.result);
    EXPECT_EQ(fd, c.result == ExitEventRead::kFound ? event : -1);
  }
  // Programs this one starts do not inherit it.
  EXPECT_EQ(fcntl(event, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  unsetenv(kExitEventVariable);
  close(event);
}

}  // namespace
}  // namespace platform
