/*
 * Turns the control signals into reads of a signalfd, manages systemd unit files, quotes arguments
 * for ExecStart and sets the terminal title. ControlSignals blocks SIGINT, SIGTERM and SIGHUP
 * while it lives and restores the earlier mask when it is destroyed. Every unit function checks
 * the name with serviceNameValid before building dir/name.service. serviceInstall only creates new
 * files, and serviceStop runs systemctl and waits for it without reporting its result.
 */
#include "platform/service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

sigset_t controlSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Whether an executable of that name is in one of the PATH's directories.
bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path || !*path) return false;
  std::string all = path;
  size_t start = 0;
  // '<=' lets a trailing ':' yield one last empty entry, so PATH "/usr/bin::/bin:" is searched as
  // /usr/bin, ., /bin and . again.
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    // An empty entry is the current directory.
    std::string dir = end > start ? all.substr(start, end - start) : std::string(".");
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

ControlSignals::ControlSignals() {
  sigset_t set = controlSet();
  // If blocking fails nothing has changed: blocked_ stays false, fd_ stays -1 and the destructor
  // restores nothing.
  if (pthread_sigmask(SIG_BLOCK, &set, &previous_) != 0) return;
  blocked_ = true;
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

ControlSignals::~ControlSignals() {
  if (fd_ >= 0) close(fd_);
  if (blocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int ControlSignals::take() {
  if (fd_ < 0) return 0;
  signalfd_siginfo info;
  ssize_t n;
  // Each successful read consumes one pending signal. EAGAIN from the non-blocking descriptor and
  // a short read both end in 0, a number no signal has.
  do {
    n = read(fd_, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

std::string serviceUnitDir() {
  const char* dir = std::getenv("TQ_SYSTEMD_UNIT_DIR");
  return (dir && *dir) ? dir : "/etc/systemd/system";
}

bool serviceNameValid(const std::string& name) {
  // Rejecting '/' and a leading '.' keeps the unit path inside the unit directory, since neither
  // "../x" nor "a/b" can pass.
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string serviceUnitPath(const std::string& name) {
  return serviceUnitDir() + "/" + name + ".service";
}

bool serviceExists(const std::string& name) {
  if (!serviceNameValid(name)) return false;
  struct stat st;
  return stat(serviceUnitPath(name).c_str(), &st) == 0;
}

bool serviceInstall(const std::string& name, const std::string& execStart) {
  if (!serviceNameValid(name)) {
    errno = EINVAL;
    return false;
  }
  std::string unit = "[Unit]\nDescription=" + name +
                     "\nAfter=network.target\n\n[Service]\nType=simple\nExecStart=" + execStart +
                     "\nKillSignal=SIGTERM\n\n[Install]\nWantedBy=multi-user.target\n";
  std::string path = serviceUnitPath(name);
  // O_EXCL makes an existing unit fail with EEXIST rather than be overwritten; the umask still
  // reduces 0644.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = unit.data();
  size_t left = unit.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved because close and unlink may change it. The partial file is removed so that
      // a retry is not refused with EEXIST.
      int e = errno ? errno : EIO;
      close(fd);
      unlink(path.c_str());
      errno = e;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(path.c_str());
    errno = e;
    return false;
  }
  return true;
}

void serviceStop(const std::string& name) {
  if (!serviceNameValid(name) || !onPath("systemctl")) return;
  std::string unit = name + ".service";
  char* argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("stop"),
                  const_cast<char*>(unit.c_str()), nullptr};
  pid_t pid;
  // If the spawn fails this returns silently; otherwise the child is reaped, waitpid is retried on
  // EINTR, and its exit status is discarded.
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool serviceRemove(const std::string& name) {
  if (!serviceNameValid(name)) {
    errno = EINVAL;
    return false;
  }
  return unlink(serviceUnitPath(name).c_str()) == 0;
}

std::string systemdQuote(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '\\') out += '\\';
    // '%' and '$' are appended here and again below, so "100%" becomes "100%%" and "$HOME" becomes
    // "$$HOME"; '"' and '\' get one backslash in front.
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

void setTerminalTitle(const char* text) {
  if (!text || !isatty(STDOUT_FILENO)) return;
  // ESC ] 0 ; opens the title sequence and BEL closes it. Bytes from 0x80 up pass, because the
  // test is made on the unsigned value.
  std::string seq = "\033]0;";
  for (const char* p = text; *p; ++p) {
    // Control characters would end or break the sequence.
    if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) seq += *p;
  }
  seq += '\007';
  ssize_t ignored = write(STDOUT_FILENO, seq.data(), seq.size());
  (void)ignored;
}

}  // namespace platform
