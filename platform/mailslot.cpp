/*
 * Maps a validated name to a Unix-domain datagram socket path under one fixed directory. The
 * server binds with SO_PASSCRED, taking over a socket file nobody is bound to, and reads with
 * recvmsg, returning the sender's pid and closing any passed descriptors. Writers connect and send
 * without blocking. Both sides wait through waitReady, which recomputes the time left from one
 * start point, so retries never stretch the time-out.
 */
#include "platform/mailslot.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace platform {

namespace {

constexpr size_t kMaxNameLength = 80;
constexpr const char* kDirectory = "/dev/shm/mailslot_";

// Validation runs first so the path cannot contain a slash; the size check uses >= so the
// terminating NUL copied by memcpy still fits in sun_path.
bool makeAddress(const char* name, sockaddr_un* addr, std::string* path) {
  if (!isValidMailslotName(name)) return false;
  *path = std::string(kDirectory) + name;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path->size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path->c_str(), path->size() + 1);
  return true;
}

// A socket file that nobody is bound to any more (its server died) and that is ours to remove.
bool isStale(const sockaddr_un& addr) {
  // lstat does not follow a symlink, so only a real socket file owned by the effective user can
  // count as stale.
  struct stat st;
  if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
    return false;
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // A datagram connect to a socket file with nothing bound gives ECONNREFUSED; success or any
  // other error leaves the file alone.
  bool stale = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
               errno == ECONNREFUSED;
  close(probe);
  return stale;
}

// Milliseconds left of timeoutMs since start, as poll takes them (-1: no limit).
int pollTimeout(std::chrono::steady_clock::time_point start, uint32_t timeoutMs, bool* expired) {
  *expired = false;
  if (timeoutMs == 0xFFFFFFFFu) return -1;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  // Example: timeoutMs 30 with 31 ms elapsed sets expired and returns 0, so the last poll only
  // looks; with 10 ms elapsed, 20 is returned.
  if (elapsed >= static_cast<int64_t>(timeoutMs)) {
    *expired = true;
    return 0;
  }
  int64_t left = static_cast<int64_t>(timeoutMs) - elapsed;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for the socket to become ready for what is asked; 0, ETIMEDOUT or an errno value.
// The last poll, once the time is up, only looks.
int waitReady(int fd, short what, std::chrono::steady_clock::time_point start,
              uint32_t timeoutMs) {
  // A poll that returns 0 before the time is up, or that is interrupted, goes round again with the
  // time recomputed; a time-out of 0 gives one look and then ETIMEDOUT.
  for (;;) {
    bool expired;
    int ms = pollTimeout(start, timeoutMs, &expired);
    pollfd p{fd, what, 0};
    int n = poll(&p, 1, ms);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
    if (n == 0 && expired) return ETIMEDOUT;
  }
}

}  // namespace

bool isValidMailslotName(const char* name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const char* c = name; *c; ++c, ++n) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '_' || *c == '-' || *c == '.';
    // n counts the characters before this one, so a name of 80 passes and the 81st character
    // fails.
    if (!ok || n >= kMaxNameLength) return false;
  }
  return true;
}

int mailslotCreate(const char* name, Mailslot* out) {
  sockaddr_un addr;
  std::string path;
  if (!out || !makeAddress(name, &addr, &path)) return EINVAL;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // On Linux the socket file takes the socket's mode at bind, so it is never open to others;
  // the chmod after bind also undoes what the umask may have taken away from the owner.
  fchmod(fd, 0600);
  // Each datagram then carries its writer's credentials.
  int on = 1;
  int err = setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 ? 0 : errno;
  if (err) {
    close(fd);
    return err;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    // An existing name is EEXIST unless the file is stale; then it is removed and bound again, and
    // a failing rebind keeps EEXIST.
    if (err == EADDRINUSE) {
      err = EEXIST;
      if (isStale(addr) && unlink(addr.sun_path) == 0 &&
          bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        err = 0;
    }
  }
  // If the mode cannot be set, the file is removed again so no socket file is left behind with
  // another mode.
  if (!err && chmod(addr.sun_path, 0600) != 0) {
    err = errno;
    unlink(addr.sun_path);
  }
  if (err) {
    close(fd);
    return err;
  }
  out->fd = fd;
  out->path = path;
  return 0;
}

int mailslotRead(Mailslot* slot, void* buffer, size_t size, size_t* received,
                 uint32_t timeoutMs, uint32_t* senderPid) {
  if (!slot || slot->fd < 0 || !received || (!buffer && size)) return EINVAL;
  // One start for all rounds: a datagram taken by another reader between poll and recvmsg costs
  // another round, not a fresh time-out.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int err = waitReady(slot->fd, POLLIN, start, timeoutMs);
    if (err) return err;
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC makes n the datagram's full length even when it was cut to size; MSG_DONTWAIT
    // keeps a lost race from blocking past the time-out.
    ssize_t n = recvmsg(slot->fd, &message, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      *received = static_cast<size_t>(n);
      if (senderPid) *senderPid = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred who;
          std::memcpy(&who, CMSG_DATA(c), sizeof who);
          if (senderPid) *senderPid = static_cast<uint32_t>(who.pid);
        } else if (c->cmsg_type == SCM_RIGHTS) {
          // Descriptors a writer slipped in are nobody's business here.
          size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            close(passed);
          }
        }
      }
      return 0;
    }
    if (errno != EAGAIN && errno != EINTR) return errno;
  }
}

void mailslotClose(Mailslot* slot) {
  if (!slot) return;
  // The name is removed only while the socket is open, so a second close unlinks nothing.
  if (slot->fd >= 0) {
    close(slot->fd);
    unlink(slot->path.c_str());
  }
  slot->fd = -1;
  slot->path.clear();
}

int mailslotOpen(const char* name, MailslotWriter* out) {
  sockaddr_un addr;
  std::string path;
  if (!out || !makeAddress(name, &addr, &path)) return EINVAL;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  out->fd = fd;
  return 0;
}

int mailslotWrite(MailslotWriter* writer, const void* data, size_t size, size_t* written,
                  uint32_t timeoutMs) {
  if (!writer || writer->fd < 0 || !written || (!data && size)) return EINVAL;
  *written = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    ssize_t n = send(writer->fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    // EAGAIN means the server's queue is full: wait for room, within the time left.
    if (errno != EAGAIN) return errno;
    int err = waitReady(writer->fd, POLLOUT, start, timeoutMs);
    if (err) return err;
  }
}

void mailslotCloseWriter(MailslotWriter* writer) {
  if (!writer) return;
  if (writer->fd >= 0) close(writer->fd);
  writer->fd = -1;
}

}  // namespace platform
