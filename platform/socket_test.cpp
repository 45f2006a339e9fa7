#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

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
