// The TqMQ API without a router: counted start and stop, handle numbering and the answers for
// unknown and never connected handles, and the address helpers. The calls over a live link
// are tested end to end in tests/mq_tcp_e2e_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TqSys.h"

namespace {

// The start count here goes 0, 1, 2, 1, 0. The unmatched cleanup before the first start must not
// lower it below zero, or the last cleanup would leave the library running.
TEST(MqApi, StartAndStopAreCounted) {
  TQMQ_CONN_HANDLE h = 0;
  EXPECT_EQ(TqMQCreateConnection(&h), TQERR_MQ_NOT_INITIALIZED_YET);
  TqMQCleanup();  // nothing started: nothing happens
  ASSERT_EQ(TqMQStartup(), 0u);
  ASSERT_EQ(TqMQStartup(), 0u);
  ASSERT_EQ(TqMQCreateConnection(&h), 0u);
  TqMQCleanup();
  // Still started: handles live and new ones come.
  uint32_t status = 0;
  EXPECT_EQ(TqMQGetStatus(h, &status), 0u);
  TQMQ_CONN_HANDLE h2 = 0;
  ASSERT_EQ(TqMQCreateConnection(&h2), 0u);
  TqMQCleanup();
  // Stopped: every handle is gone.
  EXPECT_EQ(TqMQGetStatus(h, &status), TQERR_MQ_INVALID_CONN_HANDLE);
  EXPECT_EQ(TqMQGetStatus(h2, &status), TQERR_MQ_INVALID_CONN_HANDLE);
  EXPECT_EQ(TqMQCreateConnection(&h), TQERR_MQ_NOT_INITIALIZED_YET);
  // With the library stopped, a null out-pointer still reports wrong arguments, so the argument
  // check comes before the started check.
  EXPECT_EQ(TqMQCreateConnection(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST(MqApi, HandlesCountUpAndAreNeverReused) {
  ASSERT_EQ(TqMQStartup(), 0u);
  TQMQ_CONN_HANDLE a = 0, b = 0, c = 0;
  ASSERT_EQ(TqMQCreateConnection(&a), 0u);
  EXPECT_NE(a, 0u);
  ASSERT_EQ(TqMQFreeConnection(a), 0u);
  ASSERT_EQ(TqMQCreateConnection(&b), 0u);
  ASSERT_EQ(TqMQCreateConnection(&c), 0u);
  // Freeing a handle does not roll back the counter that issues them: a was freed, yet b is a + 1,
  // not a again.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(TqMQFreeConnection(a), TQERR_MQ_INVALID_CONN_HANDLE);
  // Zero is never a valid handle, and a second free of the same handle finds it unknown.
  EXPECT_EQ(TqMQFreeConnection(0), TQERR_MQ_INVALID_CONN_HANDLE);
  TqMQCleanup();
}

TEST(MqApi, UnknownAndNeverConnectedHandles) {
  ASSERT_EQ(TqMQStartup(), 0u);
  TQMQ_CONN_HANDLE h = 0;
  ASSERT_EQ(TqMQCreateConnection(&h), 0u);
  // Handles count up and h is the newest, so h + 1000 has not been issued in this run.
  const TQMQ_CONN_HANDLE unknown = h + 1000;
  // 99 is a sentinel and is set again before each query, so a 0 shows that the call itself wrote
  // the value.
  uint32_t value = 99;
  TqMessage* msg = nullptr;
  char buffer[16];
  size_t size = sizeof buffer;

  // Queries of a handle never connected answer as the disconnected state.
  EXPECT_EQ(TqMQGetStatus(h, &value), 0u);
  // 1 is the not-connected status.
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(TqMQGetLastLoginId(h, &value), 0u);
  EXPECT_EQ(value, 0u);
  value = 99;
  EXPECT_EQ(TqMQGetStateLoginId(h, &value), 0u);
  EXPECT_EQ(value, 0u);
  value = 99;
  EXPECT_EQ(TqMQGetOpt(h, &value), 0u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(TqMQDisconnect(h), 0u);
  EXPECT_EQ(TqMQIsAdmin("x", h), 0);
  // obj starts as a non-null dummy so the check below can see the failing call clear it to null.
  IMQConnection* obj = reinterpret_cast<IMQConnection*>(1);
  EXPECT_EQ(TqMQGetIMQConnectionInterface(h, &obj), TQERR_MQ_NOT_CONNECTED_YET);
  EXPECT_EQ(obj, nullptr);
  // Operations need a connection.
  EXPECT_EQ(TqMQGetMsg(h, &msg, 0), TQERR_MQ_NOT_CONNECTED_YET);
  EXPECT_EQ(TqMQPostMsg(h, nullptr), TQERR_MQ_NOT_CONNECTED_YET);
  EXPECT_EQ(TqMQGetNodeName(h, buffer, &size), TQERR_MQ_NOT_CONNECTED_YET);
  EXPECT_EQ(TqMQSetLocalTimeout(h, 5), TQERR_MQ_NOT_CONNECTED_YET);

  // Handle 0 and the unknown handle fail the handle check first, even where the other arguments
  // are valid. IsAdmin answers a flag, so it reports them as 0 rather than as an error code.
  for (TQMQ_CONN_HANDLE bad : {TQMQ_CONN_HANDLE{0}, unknown}) {
    EXPECT_EQ(TqMQGetStatus(bad, &value), TQERR_MQ_INVALID_CONN_HANDLE);
    EXPECT_EQ(TqMQGetMsg(bad, &msg, 0), TQERR_MQ_INVALID_CONN_HANDLE);
    EXPECT_EQ(TqMQDisconnect(bad), TQERR_MQ_INVALID_CONN_HANDLE);
    EXPECT_EQ(TqMQIsAdmin("x", bad), 0);
    EXPECT_EQ(TqMQGetIMQConnectionInterface(bad, &obj), TQERR_MQ_INVALID_CONN_HANDLE);
    int fatal = 0;
    EXPECT_EQ(TqMQConnectEx(bad, "APPNAME=a;PORT=1", 10, &fatal), TQERR_MQ_INVALID_CONN_HANDLE);
  }
  EXPECT_EQ(TqMQGetStatus(h, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMQGetIMQConnectionInterface(h, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);

  // The wait over several connections names the first bad handle.
  TQMQ_CONN_HANDLE list[] = {h, unknown};
  size_t count = 2;
  // h comes first in the list and is not connected, so the call fails on it and count comes back
  // as 0, its position.
  EXPECT_EQ(TqMQGetMsgFromMultiple(&count, list, &msg, 0), TQERR_MQ_NOT_CONNECTED_YET);
  EXPECT_EQ(count, 0u);
  count = 0;
  // A list of zero handles is rejected as wrong arguments.
  EXPECT_EQ(TqMQGetMsgFromMultiple(&count, list, &msg, 0), TQERR_COMMON_WRONG_ARGUMENTS);

  // A connect string that names no transport leaves the handle as it was.
  int fatal = 0;
  EXPECT_EQ(TqMQConnectEx(h, "APPNAME=a", 10, &fatal), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMQConnect(h, "", 4001, 10, nullptr, nullptr, &fatal), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMQGetStatus(h, &value), 0u);
  EXPECT_EQ(value, 1u);
  TqMQCleanup();
}

// An address splits at its first dot: the node is what comes before it and the application is
// everything after it, so "NODE.app.x" yields "app.x". Without a dot there is no application part.
// Sizes count the terminating NUL, so "NODE" gives 5.
TEST(MqApi, AddressHelpers) {
  struct Case {
    const char* address;
    const char* node;
    const char* app;  // null: no application part
  } cases[] = {
      {"NODE.app", "NODE", "app"},
      {"NODE.app.x", "NODE", "app.x"},
      {"NODE", "NODE", nullptr},
      {".app", "", "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    char buffer[32];
    size_t size = sizeof buffer;
    ASSERT_EQ(TqMQGetNodeNameFromAddr(c.address, buffer, &size), 0u);
    EXPECT_STREQ(buffer, c.node);
    EXPECT_EQ(size, std::strlen(c.node) + 1);
    size = sizeof buffer;
    std::strcpy(buffer, "untouched");
    ASSERT_EQ(TqMQGetAppNameFromAddr(c.address, buffer, &size), 0u);
    if (c.app != nullptr) {
      EXPECT_STREQ(buffer, c.app);
      EXPECT_EQ(size, std::strlen(c.app) + 1);
    } else {
      EXPECT_STREQ(buffer, "untouched");
      EXPECT_EQ(size, 0u);
    }
  }
  size_t size = 0;
  // A null buffer asks for the size: 2, plus 1 for the dot, plus 3, plus 1 for the NUL is 7.
  EXPECT_EQ(TqMQAddrCompose("ab", "cde", nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, 7u);
  char small[6];
  size = sizeof small;
  EXPECT_EQ(TqMQAddrCompose("ab", "cde", small, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 7u);
  char exact[7];
  size = sizeof exact;
  ASSERT_EQ(TqMQAddrCompose("ab", "cde", exact, &size), 0u);
  EXPECT_STREQ(exact, "ab.cde");
  size = 3;
  EXPECT_EQ(TqMQGetNodeNameFromAddr("abc.d", small, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  // A null buffer is a size query even when *size (now 4) would fit.
  EXPECT_EQ(TqMQGetNodeNameFromAddr("abc.d", nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(TqMQGetAppNameFromAddr(nullptr, small, &size), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMQAddrCompose("a", nullptr, small, &size), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqMQGetNodeNameFromAddr("a.b", small, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
}

}  // namespace
