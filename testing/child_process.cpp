/*
 * Runs a child through fork and execv with stdout and stderr sent to one truncated file, and
 * tracks it by pid_ and exitCode_. exitCode_ stays -1 until reap collects a status, and each
 * method checks these two fields before acting. running and wait poll reap with WNOHANG.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tqtest {

ChildProcess::~ChildProcess() {
  // Only a started child whose exit was not yet collected is killed; waitpid then reaps it so no
  // zombie remains.
  if (pid_ > 0 && exitCode_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outFile, const std::string& cwd,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  outFile_ = outFile;
  exitCode_ = -1;
  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor from the exec'd program; the dup2 copies on 1 and 2 do not
  // carry the flag and stay open.
  int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  pid_ = fork();
  if (pid_ < 0) {
    close(fd);
    return false;
  }
  if (pid_ == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    // A failed chdir exits with 120 and a returning execv with 121, which the parent sees as
    // ordinary exit codes.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  close(fd);
  return true;
}

bool ChildProcess::reap(int options) {
  if (pid_ <= 0 || exitCode_ >= 0) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, options);
  // Under WNOHANG r is 0 while the child still runs, or -1 on error; both leave exitCode_ at -1.
  if (r != pid_) return false;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && exitCode_ < 0) kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  waitUntil([this] { return reap(WNOHANG); }, limit);
  return exitCode_;
}

std::string ChildProcess::output() const { return readFileText(outFile_); }

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // Searching again from at + 1 counts overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

uint32_t pidOfAnEndedProcess() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0 || waitpid(child, nullptr, 0) != child) return 0;
  return static_cast<uint32_t>(child);
}

uint16_t freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reports; closing releases it, so
  // another process may take it before the test binds it.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace tqtest
