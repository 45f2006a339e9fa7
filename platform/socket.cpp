/*
 * Wraps POSIX socket calls in functions that return 0 or an errno value and pass results through
 * out-parameters. Timed waits go through pollFor, which keeps one deadline across restarts after
 * EINTR. One-shot sends and receives pass MSG_DONTWAIT and report EAGAIN as EWOULDBLOCK.
 * socketSendAll loops sendmsg over a private copy of the iovecs, waits for room with
 * socketWaitReady and advances the copy with socketVectorConsume. Listen and accept go through an
 * atomically swappable table of function pointers, and tcpEndpointHeldBy matches inodes from a
 * process's /proc TCP tables against its socket descriptors.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace platform {

namespace {

// pollFor treats this value as nanoseconds when it builds and checks deadlines.
int64_t monotonicNs() { return static_cast<int64_t>(counter()); }

// ppoll with a limit in nanoseconds (< 0: none); an interrupted wait goes on with the time
// that is left. Returns the ready count, or -1 with errno set.
int pollFor(struct pollfd* fds, size_t count, int64_t timeoutNs) {
  // The deadline is fixed once, so each restart after EINTR waits only for the time still left
  // rather than the full limit again; with no limit the 0 is never read.
  int64_t deadline = timeoutNs >= 0 ? monotonicNs() + timeoutNs : 0;
  for (;;) {
    struct timespec ts;
    struct timespec* limit = nullptr;
    if (timeoutNs >= 0) {
      int64_t left = deadline - monotonicNs();
      // Clamped to zero so a late restart still polls once and returns 0 rather than passing ppoll
      // a negative time.
      if (left < 0) left = 0;
      // Example: 1500000000 ns left gives tv_sec 1 and tv_nsec 500000000.
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
      limit = &ts;
    }
    int n = ppoll(fds, static_cast<nfds_t>(count), limit, nullptr);
    // Only EINTR loops; a ready count, a time-out (0) or any other error returns at once.
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

int socketStartup() { return 0; }
void socketCleanup() {}

int tcpSocketCreate(int* fd) {
  // SOCK_CLOEXEC sets close-on-exec in the same call, so no other thread can fork and exec between
  // creating the socket and marking it.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return errno;
  *fd = s;
  return 0;
}

int socketSetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return errno;
  // Read-modify-write keeps every other status flag as it was.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) < 0 ? errno : 0;
}

int resolveIPv4(const char* host, uint32_t* address) {
  if (host == nullptr) return EINVAL;
  in_addr_t dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    *address = dotted;
    return 0;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  // Every getaddrinfo failure becomes EINVAL; its own error code is not passed on.
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return EINVAL;
  int e = EINVAL;
  for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The length check comes before the cast to sockaddr_in; the first qualifying IPv4 entry wins.
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(struct sockaddr_in)) {
      *address = reinterpret_cast<const struct sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      e = 0;
      break;
    }
  }
  // Freed on both paths; e stays EINVAL when no entry qualified.
  freeaddrinfo(found);
  return e;
}

int tcpConnect(int fd, uint32_t address, uint16_t port) {
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof to) == 0) return 0;
  // An interrupted connect goes on in the background, like one under way.
  if (errno == EINPROGRESS || errno == EINTR) return EINPROGRESS;
  return errno;
}

int socketPendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR clears it; when getsockopt itself fails, its errno is returned instead.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int socketWaitReady(int fd, bool write, int64_t timeoutNs, int* ready) {
  struct pollfd p;
  p.fd = fd;
  p.events = write ? POLLOUT : POLLIN;
  p.revents = 0;
  int n = pollFor(&p, 1, timeoutNs);
  if (n < 0) return errno;
  // For writing, any error, hang-up or invalid bit gives -1 even when POLLOUT is also set. For
  // reading, POLLIN or POLLHUP counts as ready, and a wake-up with only POLLERR or POLLNVAL gives
  // -1.
  if (n == 0) {
    *ready = 0;
  } else if (write) {
    *ready = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? -1 : 1;
  } else {
    *ready = (p.revents & (POLLIN | POLLHUP)) ? 1 : -1;
  }
  return 0;
}

int socketWaitReadable(const int* fds, size_t count, int64_t timeoutNs, bool* readable,
                       bool* failed, size_t* readyCount) {
  // With count 0 the poll has no descriptors and just sleeps until the limit.
  std::vector<struct pollfd> p(count);
  for (size_t i = 0; i < count; ++i) {
    p[i].fd = fds[i];
    p[i].events = POLLIN;
    p[i].revents = 0;
  }
  int n = pollFor(p.data(), count, timeoutNs);
  if (n < 0) return errno;
  size_t ready = 0;
  for (size_t i = 0; i < count; ++i) {
    // Data or the peer's end first: the read reports what happened.
    readable[i] = (p[i].revents & (POLLIN | POLLHUP)) != 0;
    // failed is set only when readable is not, so each socket adds at most one to ready.
    failed[i] = !readable[i] && (p[i].revents & (POLLERR | POLLNVAL)) != 0;
    if (readable[i] || failed[i]) ++ready;
  }
  *readyCount = ready;
  return 0;
}

int socketSend(int fd, const void* data, size_t size, size_t* n) {
  *n = 0;
  for (;;) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT makes this one call
    // non-blocking on any descriptor. A partial send returns 0 with *n below size.
    ssize_t r = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return 0;
    }
    if (errno == EINTR) continue;
    // EAGAIN may differ from EWOULDBLOCK on some systems, so callers only ever see EWOULDBLOCK.
    return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
}

int socketRecv(int fd, void* buffer, size_t size, size_t* n) {
  *n = 0;
  for (;;) {
    // A return of 0 is the peer's orderly close, reported as success with *n 0.
    ssize_t r = recv(fd, buffer, size, MSG_DONTWAIT);
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return 0;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
}

int socketRecvWaiting(int fd, void* buffer, size_t size, size_t* n) {
  *n = 0;
  // Not restarted after a signal: the time-out would start again from the full value.
  ssize_t r = recv(fd, buffer, size, 0);
  if (r >= 0) {
    *n = static_cast<size_t>(r);
    return 0;
  }
  // When the SO_RCVTIMEO time-out expires, recv fails with EAGAIN, which is reported as
  // EWOULDBLOCK; EINTR passes through unchanged.
  return errno == EAGAIN ? EWOULDBLOCK : errno;
}

int socketSetRecvTimeout(int fd, uint32_t ms) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  // Example: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ? errno : 0;
}

uint32_t socketRecvTimeoutWithin(int64_t limitNs) {
  // Late by at most two ticks (20 ms at the lowest tick rate, 100 Hz) plus an eighth: a
  // time-out t ends by 20 ms + t * 9/8.
  constexpr int64_t kTicksNs = 20 * 1000000;
  // The cap of 86400000 ms (one day) fits in the uint32_t result.
  constexpr int64_t kMaxMs = 24ll * 3600 * 1000;
  // A result of 0 would mean no time-out to socketSetRecvTimeout, so callers given 0 must wait
  // some other way.
  if (limitNs <= kTicksNs) return 0;
  // Example: 50 ms gives (50000000 - 20000000) / 9 * 8 / 1000000 = 26 ms, and 20 + 26 * 9/8 =
  // 49.25 ms, within the limit; dividing before multiplying rounds down.
  const int64_t ms = (limitNs - kTicksNs) / 9 * 8 / 1000000;
  return static_cast<uint32_t>(ms > kMaxMs ? kMaxMs : ms);
}

int socketSendAll(int fd, const struct iovec* buffers, size_t count) {
  // The copy lets partly sent entries be trimmed without touching the caller's array.
  std::vector<struct iovec> left(buffers, buffers + count);
  size_t first = 0;
  while (first < left.size()) {
    // Empty entries are stepped over here, because socketVectorConsume passes them only while
    // bytes remain to count.
    if (left[first].iov_len == 0) {
      ++first;
      continue;
    }
    struct msghdr m;
    std::memset(&m, 0, sizeof m);
    m.msg_iov = left.data() + first;
    size_t batch = left.size() - first;
    // sendmsg rejects more than IOV_MAX entries, so larger arrays go out over several rounds.
    m.msg_iovlen = batch > static_cast<size_t>(IOV_MAX) ? static_cast<size_t>(IOV_MAX) : batch;
    // Without MSG_DONTWAIT, a blocking socket waits in the kernel; only a non-blocking one comes
    // back with EAGAIN and reaches the poll below.
    ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      int ready = 0;
      int e = socketWaitReady(fd, true, -1, &ready);
      if (e != 0) return e;
      // On an error or hang-up, the pending SO_ERROR is reported, or EPIPE when none is set.
      if (ready < 0) {
        int pending = socketPendingError(fd);
        return pending != 0 ? pending : EPIPE;
      }
      continue;
    }
    // r may be fewer bytes than offered; the consume step moves first past whole entries and trims
    // a partly sent one.
    socketVectorConsume(left.data(), left.size(), &first, static_cast<size_t>(r));
  }
  return 0;
}

void socketVectorConsume(struct iovec* buffers, size_t count, size_t* first, size_t n) {
  // Example: lengths {10, 20} and n 15 pass the first entry and leave the second at base+5 with
  // length 15. Bytes beyond the last entry are dropped.
  while (n > 0 && *first < count) {
    struct iovec& b = buffers[*first];
    if (n >= b.iov_len) {
      n -= b.iov_len;
      ++*first;
    } else {
      b.iov_base = static_cast<uint8_t*>(b.iov_base) + n;
      b.iov_len -= n;
      n = 0;
    }
  }
}

int socketSetNoDelay(int fd, int value) {
  // A nonzero value turns off Nagle's coalescing of small segments.
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0 ? errno : 0;
}

int socketSetRecvLowWater(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0 ? errno : 0;
}

int socketShutdown(int fd) { return shutdown(fd, SHUT_RDWR) != 0 ? errno : 0; }

void socketClose(int fd) {
  // Negative descriptors such as kInvalidSocket are ignored, and close's result is discarded.
  if (fd >= 0) close(fd);
}

int udpSocketCreate(int* fd) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Unbound, the first send would bind it the same way.
  (void)bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
  *fd = s;
  return 0;
}

int socketSetSendBuffer(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0 ? errno : 0;
}

int udpSendTo(int fd, uint32_t address, uint16_t port, const void* data, size_t size) {
  sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  // A datagram goes out whole or not at all, so only EINTR is retried.
  for (;;) {
    ssize_t r = sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target);
    if (r >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int socketWaitWritableOrStop(int sock, int stopFd, bool* stopped) {
  // Any event on stopFd counts as stop, including POLLHUP when the pipe's write end closes.
  struct pollfd fds[2] = {{sock, POLLOUT, 0}, {stopFd, POLLIN, 0}};
  int n;
  do {
    // A limit of -1 waits forever; EINTR restarts the wait.
    n = ::poll(fds, 2, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  *stopped = fds[1].revents != 0;
  return 0;
}

int strictIPv4(const char* text, uint32_t* address) {
  in_addr a{};
  // inet_pton takes only the four-part decimal form, so "127.1" fails here but passes dottedIPv4.
  if (inet_pton(AF_INET, text, &a) != 1) return EINVAL;
  *address = a.s_addr;
  return 0;
}

int dottedIPv4(const char* text, uint32_t* address) {
  in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE) return EINVAL;
  *address = a;
  return 0;
}

// ----------------------------------------------------------------------------- server half

int socketShutdownHalf(int fd, int how) {
  // how 1 maps to SHUT_WR and 2 to SHUT_RD; every other value, 3 included, maps to SHUT_RDWR.
  int h = how == 1 ? SHUT_WR : how == 2 ? SHUT_RD : SHUT_RDWR;
  return ::shutdown(fd, h) == 0 ? 0 : errno;
}

int socketSendVector(int fd, const struct iovec* buffers, size_t count, size_t* n) {
  struct msghdr m {};
  // sendmsg only reads the array, so the const_cast is needed for the field's type alone.
  m.msg_iov = const_cast<struct iovec*>(buffers);
  m.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    *n = 0;
    return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
  *n = static_cast<size_t>(sent);
  return 0;
}

int socketSetBufferSize(int fd, bool receive, int bytes) {
  int option = receive ? SO_RCVBUF : SO_SNDBUF;
  return ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) == 0 ? 0 : errno;
}

int socketGetBufferSize(int fd, bool receive, int* bytes) {
  int option = receive ? SO_RCVBUF : SO_SNDBUF;
  socklen_t len = sizeof *bytes;
  // On Linux the value read back is usually double the one set, because the kernel adds room for
  // its own bookkeeping.
  return ::getsockopt(fd, SOL_SOCKET, option, bytes, &len) == 0 ? 0 : errno;
}

namespace {

int systemListen(int fd, int backlog) { return ::listen(fd, backlog); }
int systemAccept(int fd, struct sockaddr* address, unsigned* length) {
  // The table's signature uses unsigned, so the length is copied into a socklen_t and back.
  socklen_t len = *length;
  int r = ::accept4(fd, address, &len, SOCK_CLOEXEC);
  *length = len;
  return r;
}

const ServerSocketOps kSystemServerOps = {&systemListen, &systemAccept};
// An atomic pointer, so a table swapped in by one thread is seen by the listen and accept loads of
// every other thread.
std::atomic<const ServerSocketOps*> g_serverOps{&kSystemServerOps};

}  // namespace

const ServerSocketOps* setServerSocketOps(const ServerSocketOps* ops) {
  // Null means the system table, and the system table comes back as null, so passing the result
  // back restores the earlier state.
  const ServerSocketOps* previous = g_serverOps.exchange(ops ? ops : &kSystemServerOps);
  return previous == &kSystemServerOps ? nullptr : previous;
}

int socketSetReuseAddress(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : errno;
}

int socketBindAny(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

int socketListen(int fd, int backlog) {
  // errno is read after the call, so a replacement listen must set it when it returns nonzero.
  return g_serverOps.load()->listen(fd, backlog) == 0 ? 0 : errno;
}

int socketLocalPort(int fd, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return errno;
  *port = ntohs(a.sin_port);
  return 0;
}

int socketAccept(int fd, int* accepted, PeerAddress* peer) {
  sockaddr_storage address{};
  // sockaddr_storage has room for any family's address, whatever the listener accepts.
  unsigned len = sizeof address;
  int s = g_serverOps.load()->accept(fd, reinterpret_cast<sockaddr*>(&address), &len);
  if (s < 0) return errno == EAGAIN ? EWOULDBLOCK : errno;
  *accepted = s;
  *peer = PeerAddress{};
  if (address.ss_family == AF_INET && len == sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    peer->ipv4 = true;
    peer->address = in->sin_addr.s_addr;
    peer->port = ntohs(in->sin_port);
  }
  return 0;
}

void ipv4Text(uint32_t address, char* text, size_t size) {
  // A size of 0 leaves no room even for the terminator, so the buffer is not touched.
  if (size == 0) return;
  in_addr a{};
  a.s_addr = address;
  // When the text does not fit (fewer than 16 bytes), the result is an empty string.
  if (!inet_ntop(AF_INET, &a, text, static_cast<socklen_t>(size))) text[0] = '\0';
}

namespace {

// The inodes of the connected sockets in one of the kernel's TCP tables (/proc/<pid>/net/tcp
// or tcp6) whose local end is address:port. A line reads
//   "  sl: LLLLLLLL:PPPP RRRRRRRR:PPPP ST ... uid timeout inode ..."
// with each address word printed as the hexadecimal of its in-memory (network order) value;
// tcp6 prints four such words, and an IPv4-mapped address ends in "0000FFFF" "<address>" words
// after two zero words ("0000000000000000FFFF0000" then the IPv4 word as read here).
void tcpInodes(const std::string& table, bool six, uint32_t address, uint16_t port,
               std::vector<unsigned long>* inodes) {
  // The "e" mode flag opens the table close-on-exec. A missing or unreadable table leaves inodes
  // unchanged.
  FILE* f = std::fopen(table.c_str(), "re");
  if (!f) return;
  char line[512];
  // The first line holds column titles.
  bool header = true;
  while (std::fgets(line, sizeof line, f)) {
    if (header) {
      header = false;
      continue;
    }
    char local[40] = {};
    unsigned localPort = 0, state = 0;
    unsigned long inode = 0;
    // Reads the local address, local port, state and inode, and skips the remote end, queues,
    // timer, retransmits, uid and timeout; lines without all four values are ignored.
    if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                    local, &localPort, &state, &inode) != 4)
      continue;
    constexpr unsigned kEstablished = 1;
    // State 1 selects established connections only. The port is parsed from hex into host order,
    // as the caller gives it.
    if (state != kEstablished || localPort != port) continue;
    const char* word = local;
    if (six) {
      // Only 32-digit IPv6 entries with the mapped prefix pass, compared without regard to case.
      if (std::strlen(local) != 32 || strncasecmp(local, "0000000000000000FFFF0000", 24) != 0)
        continue;
      word = local + 24;
    } else if (std::strlen(local) != 8) {
      continue;
    }
    // The hex word parses to the same value as the network-order address in memory, so it is
    // compared raw.
    if (static_cast<uint32_t>(std::strtoul(word, nullptr, 16)) == address) inodes->push_back(inode);
  }
  std::fclose(f);
}

}  // namespace

bool tcpEndpointHeldBy(uint32_t pid, uint32_t address, uint16_t port) {
  // pid 0 never matches.
  if (pid == 0) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  std::vector<unsigned long> inodes;
  tcpInodes(proc + "/net/tcp", false, address, port, &inodes);
  tcpInodes(proc + "/net/tcp6", true, address, port, &inodes);
  // Without matching inodes, the descriptor scan is skipped.
  if (inodes.empty()) return false;
  DIR* dir = opendir((proc + "/fd").c_str());
  if (!dir) return false;
  bool held = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // The link is read relative to the fd directory, leaving one byte for the terminator; links
    // that are unreadable or empty are skipped.
    ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    char end = 0;
    // %c must read the closing ']', so only complete socket links count.
    if (std::sscanf(target, "socket:[%lu%c", &inode, &end) != 2 || end != ']') continue;
    // A match with any collected inode ends the scan.
    for (unsigned long wanted : inodes) held = held || wanted == inode;
    if (held) break;
  }
  closedir(dir);
  return held;
}

}  // namespace platform
