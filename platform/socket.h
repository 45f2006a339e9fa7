// TCP sockets, the stand-in for the WinSock calls of the MQ client and the router's links:
// start-up and clean-up,
// IPv4 address making with the dotted-text-then-name-lookup rule, non-blocking connect, sends
// that never raise SIGPIPE, a gather send that finishes the whole batch, and select-style
// waits (one socket, or many at once) with nanosecond limits; the server half (listening
// sockets, accept, buffer sizes, a gather send that never waits); and the UDP datagrams of the
// remote log.
//
// Sockets are plain descriptors (kInvalidSocket when none). Functions return 0 or an errno
// value unless stated; a "would block" condition is EWOULDBLOCK (EINPROGRESS for a connect
// under way). Any thread; a descriptor is used by one thread at a time unless its owner says
// otherwise.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace platform {

constexpr int kInvalidSocket = -1;

// Start-up and clean-up of the socket layer. Nothing needs starting here: they always
// succeed, and exist so that callers keep the counted start/stop of their API.
int socketStartup();
void socketCleanup();

// A new TCP/IPv4 stream socket (close-on-exec). *fd receives it.
int tcpSocketCreate(int* fd);
int socketSetNonBlocking(int fd, bool on);

// IPv4 address of host in network byte order. Dotted text as inet_addr reads it comes first;
// text that it refuses (255.255.255.255 included, which inet_addr cannot tell from its
// failure) is looked up by name and the first IPv4 address is taken. EINVAL when neither
// works.
int resolveIPv4(const char* host, uint32_t* address);

// IPv4 address of dotted text alone, no name look-up, as inet_addr reads it (network byte
// order). EINVAL for anything else, 255.255.255.255 included (inet_addr cannot tell it from its
// failure).
int dottedIPv4(const char* text, uint32_t* address);

// IPv4 address of text in the strict four-number dotted form ("10.1.2.3"), as inet_pton reads
// it (network byte order); EINVAL for anything else.
int strictIPv4(const char* text, uint32_t* address);

// Starts connecting to address:port (both as resolveIPv4 gives them / host order port).
// 0 when connected at once, EINPROGRESS when the connection is under way (wait for writing,
// then look at socketPendingError), else the failure.
int tcpConnect(int fd, uint32_t address, uint16_t port);

// The socket's pending error (SO_ERROR), cleared by reading it; 0 when none.
int socketPendingError(int fd);

// Waits until fd can be written (write true) or read. *ready: 1 ready, 0 time ran out,
// -1 the socket reports an error condition (for reading, a peer's hang-up counts as readable:
// the read then sees the end). timeoutNs < 0 waits without limit. Returns 0 or the errno of
// the wait itself.
int socketWaitReady(int fd, bool write, int64_t timeoutNs, int* ready);

// One wait over several sockets for reading. readable[i] / failed[i] (both count entries) are
// set per socket; *count receives how many sockets are readable or failed. timeoutNs < 0
// waits without limit. Returns 0 or the errno of the wait.
int socketWaitReadable(const int* fds, size_t count, int64_t timeoutNs, bool* readable,
                       bool* failed, size_t* readyCount);

// One send / receive call that never waits, whether the socket blocks or not. *n receives the
// bytes moved (0 on a receive: the peer closed). EWOULDBLOCK when nothing could move now.
int socketSend(int fd, const void* data, size_t size, size_t* n);
int socketRecv(int fd, void* buffer, size_t size, size_t* n);

// One receive on a blocking socket that waits for data or the peer's end, at most for the
// socket's receive time-out (socketSetRecvTimeout): EWOULDBLOCK when that ran out, EINTR when
// a signal ended the wait early (the caller decides whether to wait again). One system call
// where a wait and a read would be two.
int socketRecvWaiting(int fd, void* buffer, size_t size, size_t* n);
// Sets the socket's receive time-out in milliseconds; 0: none, socketRecvWaiting waits
// without limit.
int socketSetRecvTimeout(int fd, uint32_t ms);
// The longest receive time-out in milliseconds with which socketRecvWaiting surely returns
// within limitNs: the kernel keeps such time-outs on its coarse timer wheel, which fires up
// to a tick or two and an eighth of the time late. 0 when limitNs is too short for that
// (wait with socketWaitReady, which is precise).
uint32_t socketRecvTimeoutWithin(int64_t limitNs);

// Sends every byte of the buffers, in order, as one batch: waits for room as long as needed
// (a non-blocking socket included). Returns 0 or the first failure.
int socketSendAll(int fd, const struct iovec* buffers, size_t count);

// Waits without limit until sock can be written or shows an error (a connect under way has
// ended), or until stopFd polls readable; *stopped tells which (stop wins when both are).
// Returns 0 or the errno of the wait.
int socketWaitWritableOrStop(int sock, int stopFd, bool* stopped);

int socketSetNoDelay(int fd, int value);
// How many bytes must wait in the receive buffer before the socket reports itself readable
// (at least 1; the system caps it at half the receive buffer and reports at once when that
// much is already there).
int socketSetRecvLowWater(int fd, int bytes);
// Shuts both directions down (the peer sees the end of the stream).
int socketShutdown(int fd);
void socketClose(int fd);

// Shuts one direction down: how 1 the sending half, 2 the receiving half, 3 both.
int socketShutdownHalf(int fd, int how);

// One gather send that never waits and never raises SIGPIPE: *n receives the bytes taken
// (fewer than offered when the send buffer filled). EWOULDBLOCK when nothing could be taken.
int socketSendVector(int fd, const struct iovec* buffers, size_t count, size_t* n);
// Steps buffers[*first .. count) past n bytes a gather send took: whole buffers are passed
// (*first grows), a part-taken one starts after its taken bytes.
void socketVectorConsume(struct iovec* buffers, size_t count, size_t* first, size_t n);

// The socket's send (receive false) or receive buffer size in bytes: set, and read back (the
// size the system granted).
int socketSetBufferSize(int fd, bool receive, int bytes);
int socketGetBufferSize(int fd, bool receive, int* bytes);

// ----------------------------------------------------------------------------- server half

// The backlog of a listening socket: as many callers as the system lets wait (the kernel
// caps it at net.core.somaxconn), so that a burst of connects is not met by SYN retries.
constexpr int kListenBacklog = 4096;

// A caller's address: IPv4 only (ipv4 false for any other family).
struct PeerAddress {
  bool ipv4 = false;
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;     // host byte order
};

// The system calls of the server half, which a test replaces with setServerSocketOps to inject
// a fault (an accept that runs out of descriptors, a listen that fails). They keep the
// system's contract: -1 with errno set on failure. The replacement applies to every thread
// until restored.
struct ServerSocketOps {
  int (*listen)(int fd, int backlog);                                  // listen(2)
  int (*accept)(int fd, struct sockaddr* address, unsigned* length);   // accept4(2), close-on-exec
};
// Replaces the calls (null restores the system's) and returns the previous table (null for
// the system's). The table must outlive its use.
const ServerSocketOps* setServerSocketOps(const ServerSocketOps* ops);

// SO_REUSEADDR on.
int socketSetReuseAddress(int fd);
// Binds the socket to port (host order; 0: one the system chooses) on every local address.
int socketBindAny(int fd, uint16_t port);
int socketListen(int fd, int backlog);
// The local port (host order) the socket is bound to.
int socketLocalPort(int fd, uint16_t* port);
// Takes one waiting caller off a listening socket: *accepted receives its socket
// (close-on-exec, blocking), *peer its address. EWOULDBLOCK when nobody waits (on a
// non-blocking listening socket); EMFILE / ENFILE when the process or the system is out of
// descriptors (the caller stays queued).
int socketAccept(int fd, int* accepted, PeerAddress* peer);

// Whether process pid holds, among its open descriptors, a connected TCP socket whose own end
// is address:port (address in network byte order, port in host order; an IPv6 socket counts
// with the address mapped). Read from the kernel's socket tables and the process's descriptor
// list, which that process cannot change for another's socket; false when the process does
// not exist or cannot be looked at (another user's).
bool tcpEndpointHeldBy(uint32_t pid, uint32_t address, uint16_t port);

// Dotted text of an IPv4 address in network byte order ("127.0.0.1").
void ipv4Text(uint32_t address, char* text, size_t size);

// ------------------------------------------------------------------------------------- UDP

// A new UDP/IPv4 socket (close-on-exec) bound to a free port on every local address.
int udpSocketCreate(int* fd);
// The socket's send buffer size (SO_SNDBUF) in bytes.
int socketSetSendBuffer(int fd, int bytes);
// Sends one datagram of size bytes to address:port (address in network byte order as
// resolveIPv4 gives it, port in host order); never raises SIGPIPE.
int udpSendTo(int fd, uint32_t address, uint16_t port, const void* data, size_t size);

}  // namespace platform
