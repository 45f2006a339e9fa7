#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(Socket, ResolveTakesDottedTextThenNames) {
  struct Case {
    const char* host;
    const char* expected;  // dotted form, or null for EINVAL
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},  // inet_addr's short form
      {"localhost", "127.0.0.1"},
      // inet_addr cannot tell this one from its failure: the name lookup reads it.
      {"255.255.255.255", "255.255.255.255"},
      {"no-such-host.invalid", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    uint32_t address = 0;
    int e = platform::resolveIPv4(c.host, &address);
    if (c.expected == nullptr) {
      EXPECT_EQ(e, EINVAL);
    } else {
      ASSERT_EQ(e, 0);
      EXPECT_EQ(address, inet_addr(c.expected));
    }
  }
}

}  // namespace

namespace {

TEST(Socket, UdpDatagramReachesALoopbackReceiver) {
  int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int sender = platform::kInvalidSocket;
  ASSERT_EQ(platform::udpSocketCreate(&sender), 0);
  EXPECT_EQ(platform::socketSetSendBuffer(sender, 65536), 0);
  EXPECT_EQ(platform::udpSendTo(sender, htonl(INADDR_LOOPBACK), ntohs(addr.sin_port), "hello", 5),
            0);
  int ready = 0;
  ASSERT_EQ(platform::socketWaitReady(receiver, false, 10ll * 1000000000, &ready), 0);
  ASSERT_EQ(ready, 1);
  char buf[16];
  EXPECT_EQ(recv(receiver, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  platform::socketClose(sender);
  close(receiver);
}

}  // namespace

namespace {

// On a blocking socket: the one-call receive that never waits, and the receive that waits up
// to the socket's receive time-out.
TEST(Socket, ReceivesOnABlockingSocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  char buf[16];
  size_t n = 99;
  EXPECT_EQ(platform::socketRecv(pair[0], buf, sizeof buf, &n), EWOULDBLOCK);
  EXPECT_EQ(n, 0u);

  ASSERT_EQ(platform::socketSetRecvTimeout(pair[0], 50), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::socketRecvWaiting(pair[0], buf, sizeof buf, &n), EWOULDBLOCK);
  // It waited (the kernel's timer may end the 50 ms a few ms early against our clock).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));

  ASSERT_EQ(write(pair[1], "abc", 3), 3);
  ASSERT_EQ(platform::socketRecvWaiting(pair[0], buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "abc");
  ASSERT_EQ(write(pair[1], "de", 2), 2);
  ASSERT_EQ(platform::socketRecv(pair[0], buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "de");

  // Without a time-out the wait has no limit: the peer's end finishes it.
  ASSERT_EQ(platform::socketSetRecvTimeout(pair[0], 0), 0);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shutdown(pair[1], SHUT_WR);
  });
  n = 99;
  EXPECT_EQ(platform::socketRecvWaiting(pair[0], buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0u);
  closer.join();
  close(pair[0]);
  close(pair[1]);
}

// A receive time-out chosen for a limit ends the wait within it even when the kernel's timer
// fires as late as it may (two 10 ms ticks and an eighth); limits too short for one get none.
TEST(Socket, ReceiveTimeoutFitsItsLimit) {
  for (int64_t limitMs : {0, 5, 20, 21, 30, 50, 1500, 5000, 3600 * 1000}) {
    SCOPED_TRACE(limitMs);
    const uint32_t t = platform::socketRecvTimeoutWithin(limitMs * 1000000);
    if (t > 0) {
      EXPECT_LE(20 + t * 9.0 / 8, static_cast<double>(limitMs));
    }
    if (limitMs >= 50) {
      EXPECT_GT(t, 0u);
    }
    if (limitMs <= 20) {
      EXPECT_EQ(t, 0u);
    }
  }
}

}  // namespace

namespace {

// The server half against a plain client: the caller's address as the kernel tells the client,
// "nobody waits" on a non-blocking listener, and a gather send that stops when the buffers fill.
TEST(Socket, ServerHalfAcceptsAndSendsWithoutWaiting) {
  int listener = -1;
  ASSERT_EQ(platform::tcpSocketCreate(&listener), 0);
  ASSERT_EQ(platform::socketSetReuseAddress(listener), 0);
  ASSERT_EQ(platform::socketBindAny(listener, 0), 0);
  ASSERT_EQ(platform::socketListen(listener, platform::kListenBacklog), 0);
  ASSERT_EQ(platform::socketSetNonBlocking(listener, true), 0);
  uint16_t port = 0;
  ASSERT_EQ(platform::socketLocalPort(listener, &port), 0);
  ASSERT_NE(port, 0);

  int accepted = -1;
  platform::PeerAddress peer;
  EXPECT_EQ(platform::socketAccept(listener, &accepted, &peer), EWOULDBLOCK);

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&self), &len), 0);

  int ready = 0;
  ASSERT_EQ(platform::socketWaitReady(listener, false, 10000000000LL, &ready), 0);
  ASSERT_EQ(platform::socketAccept(listener, &accepted, &peer), 0);
  EXPECT_TRUE(peer.ipv4);
  EXPECT_EQ(peer.address, self.sin_addr.s_addr);
  EXPECT_EQ(peer.port, ntohs(self.sin_port));
  char text[16];
  platform::ipv4Text(peer.address, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");

  // Small buffers on both sides fill at once; nothing reads the client.
  ASSERT_EQ(platform::socketSetBufferSize(accepted, false, 4096), 0);
  int granted = 0;
  ASSERT_EQ(platform::socketGetBufferSize(accepted, false, &granted), 0);
  EXPECT_GE(granted, 4096);
  std::string block(65536, 'x');
  struct iovec parts[2] = {{block.data(), block.size()}, {block.data(), block.size()}};
  size_t total = 0, n = 0;
  int err = 0;
  while ((err = platform::socketSendVector(accepted, parts, 2, &n)) == 0) total += n;
  EXPECT_EQ(err, EWOULDBLOCK);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(n, 0u);

  close(client);
  close(accepted);
  close(listener);
}

// Which process holds the caller's end of a connection: the child that connected (over an
// IPv4 socket or an IPv6 one with a mapped address), not the parent that accepted it, and no
// process that has gone.
TEST(Socket, TcpEndpointIsHeldByTheProcessThatConnected) {
  int listener = -1;
  ASSERT_EQ(platform::tcpSocketCreate(&listener), 0);
  ASSERT_EQ(platform::socketBindAny(listener, 0), 0);
  ASSERT_EQ(platform::socketListen(listener, platform::kListenBacklog), 0);
  uint16_t port = 0;
  ASSERT_EQ(platform::socketLocalPort(listener, &port), 0);
  for (bool six : {false, true}) {
    SCOPED_TRACE(six ? "IPv6 mapped" : "IPv4");
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(stop[1]);
      int c = -1;
      int rc = 1;
      if (six) {
        c = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
        to.sin6_port = htons(port);
        rc = connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
      } else {
        c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        rc = connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      char byte;
      if (rc == 0) (void)!read(stop[0], &byte, 1);  // holds the socket until told
      _exit(rc == 0 ? 0 : 1);
    }
    close(stop[0]);
    int accepted = -1;
    platform::PeerAddress peer;
    ASSERT_EQ(platform::socketAccept(listener, &accepted, &peer), 0);
    EXPECT_TRUE(platform::tcpEndpointHeldBy(static_cast<uint32_t>(child), peer.address, peer.port));
    EXPECT_FALSE(platform::tcpEndpointHeldBy(static_cast<uint32_t>(getpid()), peer.address,
                                             peer.port));
    EXPECT_FALSE(platform::tcpEndpointHeldBy(static_cast<uint32_t>(child), peer.address,
                                             static_cast<uint16_t>(peer.port + 1)));
    close(stop[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(platform::tcpEndpointHeldBy(static_cast<uint32_t>(child), peer.address, peer.port));
    close(accepted);
  }
  close(listener);
}

}  // namespace
