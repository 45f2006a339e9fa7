#include "platform/process_atoms.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

namespace platform {

namespace {

// Field 22 of /proc/self/stat, the start time in clock ticks since boot; with the pid it
// names this process uniquely for as long as the machine runs.
std::string processStartTime() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks: fields are counted from
  // the last ')', after which field 3 is the first word.
  size_t pos = stat.rfind(')');
  if (pos == std::string::npos) return "0";
  std::istringstream rest(stat.substr(pos + 1));
  std::string word;
  for (int field = 3; rest >> word; ++field)
    if (field == 22) return word;
  return "0";
}

bool atomAddress(const char* name, sockaddr_un* addr, socklen_t* length) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "tq-atom:%ld:%s:", static_cast<long>(getpid()),
                processStartTime().c_str());
  std::string path = prefix;
  // sun_path[0] is the abstract-namespace marker; the rest of the array holds the name.
  size_t room = sizeof addr->sun_path - 1;
  if (path.size() + key.size() > room) {
    char hash[32];
    std::snprintf(hash, sizeof hash, "#%016zx", std::hash<std::string>()(key));
    key = hash;
  }
  path += key;
  if (path.size() > room) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path + 1, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return true;
}

}  // namespace

AtomAddResult processAtomAdd(const char* name, int* atom) {
  if (atom) *atom = -1;
  if (!name || !*name || !atom) return AtomAddResult::kFailed;
  sockaddr_un addr;
  socklen_t length;
  if (!atomAddress(name, &addr, &length)) return AtomAddResult::kFailed;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return AtomAddResult::kFailed;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    int err = errno;
    close(fd);
    return err == EADDRINUSE ? AtomAddResult::kExists : AtomAddResult::kFailed;
  }
  *atom = fd;
  return AtomAddResult::kAdded;
}

void processAtomDelete(int atom) {
  if (atom >= 0) close(atom);
}

}  // namespace platform
