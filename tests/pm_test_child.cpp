// The program that the program monitor's tests start: it writes what it was started with to a
// report file and then behaves as its mode says.
//
//   pm_test_child <report> <mode> [code] [more arguments...]
//     exit <code>   exit with that code at once
//     event         wait for the exit event that "ZemExitEvent" names, then exit 0
//     sleep         wait until killed (SIGTERM ends it)
//     ignore        ignore SIGTERM and wait until killed
//
// The report ("key=value" lines, written to <report>.tmp and renamed, so a reader never sees
// half of it): pid, pgid, sid, cwd, ZemExitEvent ("<unset>" when absent), PATH, affinity (the
// CPU mask in decimal), nice, stdin (what descriptor 0 is), exit_event (1 when the variable
// names an open eventfd), argc and arg0.. . Every start also appends "<pid>\n" to
// <report>.starts.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string link(const std::string& path) {
  char buf[512];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "<none>";
  buf[n] = '\0';
  return buf;
}

int exitEventFd() {
  const char* value = std::getenv("ZemExitEvent");
  void* p = nullptr;
  if (!value || std::sscanf(value, "%p", &p) != 1) return -1;
  return static_cast<int>(reinterpret_cast<intptr_t>(p));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string report = argv[1];
  std::string mode = argv[2];

  const char* event = std::getenv("ZemExitEvent");
  const char* path = std::getenv("PATH");
  cpu_set_t set;
  uint64_t mask = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < 64; ++cpu)
      if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  }
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  char cwd[1024] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  int fd = exitEventFd();

  std::ostringstream out;
  out << "pid=" << getpid() << "\npgid=" << getpgid(0) << "\nsid=" << getsid(0)
      << "\ncwd=" << cwd << "\nZemExitEvent=" << (event ? event : "<unset>")
      << "\nPATH=" << (path ? path : "<unset>") << "\naffinity=" << mask << "\nnice=" << nice
      << "\nstdin=" << link("/proc/self/fd/0")
      << "\nexit_event=" << (fd >= 0 && link("/proc/self/fd/" + std::to_string(fd)) == "anon_inode:[eventfd]")
      << "\nargc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) out << "arg" << i << "=" << argv[i] << "\n";
  {
    std::ofstream f(report + ".tmp", std::ios::trunc);
    f << out.str();
  }
  std::rename((report + ".tmp").c_str(), report.c_str());
  {
    std::ofstream starts(report + ".starts", std::ios::app);
    starts << getpid() << "\n";
  }

  if (mode == "exit") return argc > 3 ? std::atoi(argv[3]) : 0;
  if (mode == "event") {
    if (fd < 0) return 3;
    struct pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return 0;
  }
  if (mode == "ignore") signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}
