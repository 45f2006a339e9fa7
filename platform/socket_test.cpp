#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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
