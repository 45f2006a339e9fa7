#include "platform/service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/process_info.h"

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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = unit.data();
  size_t left = unit.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

void setTerminalTitle(const char* text) {
  if (!text || !isatty(STDOUT_FILENO)) return;
  std::string seq = "\033]0;";
  for (const char* p = text; *p; ++p) {
    // Control characters would end or break the sequence.
    if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) seq += *p;
  }
  seq += '\007';
  ssize_t ignored = write(STDOUT_FILENO, seq.data(), seq.size());
  (void)ignored;
}

// ----------------------------------------------------------------------------- switches

bool serviceSwitchIs(const char* token, const char* word) {
  return strcasecmp(token, word) == 0 ||
         (word[0] == '/' && token[0] == '-' && strcasecmp(token + 1, word + 1) == 0);
}

bool serviceSwitchHasPrefix(const char* token, const char* slashForm) {
  if (std::strlen(token) < 5) return false;
  char dashForm[6];
  std::memcpy(dashForm, slashForm, 6);
  dashForm[0] = '-';
  return strncasecmp(token, slashForm, 5) == 0 || strncasecmp(token, dashForm, 5) == 0;
}

uint32_t serviceIniPath(int argc, char** argv, std::string* path, std::string* dir) {
  path->clear();
  for (int i = 1; i < argc; ++i) {
    const char* token = argv[i];
    if (serviceSwitchHasPrefix(token, "/INI:") && token[5]) {
      *path = token + 5;
    } else if (serviceSwitchHasPrefix(token, "/DIR:") && token[5]) {
      if (dir) *dir = token + 5;
      if (chdir(token + 5) != 0) {
        *path = token + 5;  // what was tried, for the line that reports the failure
        return 13;
      }
    }
  }
  if (!path->empty()) return 0;
  std::string program;
  if (!executablePath(&program) || program.empty()) return 4;
  std::string base = program.substr(program.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base.erase(dot);
  *path = base + ".ini";
  return 0;
}

ServiceSwitches parseServiceSwitches(int argc, char** argv) {
  ServiceSwitches s;
  for (int i = 1; i < argc; ++i) {
    const char* token = argv[i];
    if (serviceSwitchIs(token, "/INSTALL")) {
      s.install = true;
    } else if (serviceSwitchIs(token, "/UNINSTALL")) {
      s.uninstall = true;
    } else if (serviceSwitchIs(token, "/SERVICE")) {
      s.service = true;
    } else if (token[0] && std::strchr(token + 1, ':')) {
      const char* colon = std::strchr(token + 1, ':');
      size_t prefix = static_cast<size_t>(colon - token);
      if (prefix == 2 && (token[0] == '/' || token[0] == '-') &&
          (token[1] == 'n' || token[1] == 'N')) {
        if (!colon[1]) {
          s.ignored.push_back(token);
          continue;
        }
        s.name = colon + 1;
        for (char& c : s.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
  }
  return s;
}

std::string serviceCommandLine(int argc, char** argv) {
  std::string text;
  bool service = false;
  for (int i = 1; i < argc; ++i) {
    const char* token = argv[i];
    if (serviceSwitchIs(token, "/INSTALL") || serviceSwitchIs(token, "/UNINSTALL")) continue;
    if (serviceSwitchIs(token, "/SERVICE")) service = true;
    text += ' ';
    text += systemdQuote(token);
  }
  if (!service) text += " /service";
  return text;
}

// ---------------------------------------------------------------------------- run loop

bool ServiceLoop::create() { return quitEvent_.create(true, false); }

bool ServiceLoop::blockControls() {
  if (!signals_) signals_ = std::make_unique<ControlSignals>();
  return signals_->fd() >= 0;
}

int ServiceLoop::run(bool asService, WaitItem work, const std::function<void()>& onWork,
                     const std::function<void(uint32_t code)>& onControl) {
  // A negative descriptor (no signal descriptor) is never signalled.
  WaitItem items[3] = {work, {signals_ ? signals_->fd() : -1, false}, {quitEvent_.fd(), false}};
  while (!quit_.load(std::memory_order_acquire)) {
    int r = waitAny(items, 3, kWaitInfinite);
    if (r == 0) {
      onWork();
    } else if (r == 1) {
      while (int signal = signals_->take()) {
        if (asService) {
          if (signal == SIGTERM || signal == SIGINT) onControl(kServiceStop);
        } else if (signal == SIGINT) {
          onControl(kConsoleInterrupt);
        } else if (signal == SIGTERM) {
          onControl(kConsoleShutdown);
        } else if (signal == SIGHUP) {
          onControl(kConsoleLogoff);
        }
      }
    } else if (r == 2) {
      break;
    } else {
      return r;
    }
  }
  return 0;
}

void ServiceLoop::requestStop() {
  quit_.store(true, std::memory_order_release);
  quitEvent_.set();
}

}  // namespace platform
