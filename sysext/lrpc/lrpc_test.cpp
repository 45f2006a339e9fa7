// Local RPC with server and client in one process: areas, calls, events and pools.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/named_semaphore.h"
#include "sysext/testing/lrpc_fixture.h"

namespace {

// Byte offsets into the area header, read with word(): the first and last entries of the
// call-to-execute list (-1 when the list is empty) and the client's pid (-1 once the client has
// closed).
constexpr uint32_t kFirstCall = 28, kLastCall = 32, kClientPid = 4;

// Closes the handle when the test ends. Tests that close early reset the member so that the same
// handle is not closed twice.
struct Area {
  TqLRPCArea* a = nullptr;
  ~Area() { TqLRPCCloseArea(a); }
};
struct Call {
  TqLRPCCall* c = nullptr;
  ~Call() { TqLRPCCloseCall(c); }
};

// Table A's handler: writes "done <x>" into the reply field (struct image: x i4 at 0, reply c32
// at 4).
TqErr replyHandler(void* parameters, void* context) {
  auto* p = static_cast<uint8_t*>(parameters);
  int32_t x;
  // Parameter blocks are not aligned, so x is copied out rather than read through an int pointer.
  std::memcpy(&x, p, 4);
  // The write is bounded by the 32-byte reply field and always terminated: x = 41 gives "done 41".
  snprintf(reinterpret_cast<char*>(p + 4), 32, "done %d", x);
  // When given, the context is an int that counts handler runs.
  if (context) ++*static_cast<int*>(context);
  return 0;
}

class LrpcArea : public lrpctest::LrpcFixture {};

// With no server area the mapping cannot be opened, so opening fails with 6, leaves the handle
// null and logs the system error.
TEST_F(LrpcArea, ClientBeforeServerGets6) {
  Area client;
  EXPECT_EQ(TqLRPCOpenAreaEx(scheme(), 1000, &client.a), 6u);
  EXPECT_EQ(client.a, nullptr);
  EXPECT_TRUE(logged({"Area mapping opening failed,mapping 'Global\\" + name_ + "_mapping';system error code: "}));
}

TEST_F(LrpcArea, CallCountAndMinimumSize) {
  TqDBScheme* s = scheme();
  // Both 0 and 55 fall outside the accepted range of 1 to 54 and give 2; 54 itself is accepted
  // just below.
  for (uint32_t count : {0u, 55u}) {
    Area server;
    EXPECT_EQ(TqLRPCServerCreateAreaEx(65536, s, count, &server.a), 2u) << count;
  }
  EXPECT_TRUE(logged({"Concurrent call count should be in range from 1 to 54"}));
  {
    Area server;
    EXPECT_EQ(TqLRPCServerCreateAreaEx(65536, s, 54, &server.a), 0u);
  }
  // The smallest area for 10 calls. One byte less is refused with 2, and the minimum is logged.
  const uint32_t minimum = schemeBlockSize(s) + 10 + 129;
  {
    Area server;
    EXPECT_EQ(TqLRPCServerCreateAreaEx(minimum - 1, s, 10, &server.a), 2u);
    EXPECT_TRUE(logged({"Minimum area size is " + std::to_string(minimum)}));
  }
  Area server;
  ASSERT_EQ(TqLRPCServerCreateAreaEx(minimum, s, 10, &server.a), 0u);
  // The scheme block ends the area, the events block lies just below it, 25 bytes stay free.
  void* base = TqLRPCServerGetBaseAddress(server.a);
  // Header words 16 and 20 hold the payload offsets of the scheme and events blocks. A block's
  // frame starts 20 bytes before its payload and keeps the block length at frame offset 4, so
  // frame plus length gives the block's end.
  const int32_t schemeBlock = word(base, 16) - 20, eventsBlock = word(base, 20) - 20;
  EXPECT_EQ(schemeBlock + word(base, schemeBlock + 4), static_cast<int32_t>(minimum));
  EXPECT_EQ(eventsBlock + word(base, eventsBlock + 4), schemeBlock);
  EXPECT_EQ(word(base, 12), static_cast<int32_t>(schemeBlockSize(s)));
  uint32_t total = 0, largest = 0;
  // With these blocks placed, the free info reports a total of 1, so a 1-byte allocation succeeds
  // once and the second one returns 1.
  ASSERT_EQ(TqLRPCServerGetFreeMemoryInfo(server.a, &total, &largest), 0u);
  EXPECT_EQ(total, 1u);
  void* buffer = nullptr;
  EXPECT_EQ(TqLRPCServerAllocBuffer(server.a, 1, &buffer), 0u);
  EXPECT_EQ(TqLRPCServerAllocBuffer(server.a, 1, &buffer), 1u);
}

TEST_F(LrpcArea, SecondCreateWithAnotherSizeAndForeignSchemes) {
  TqDBScheme* s = scheme();
  Area first, second, client;
  ASSERT_EQ(TqLRPCServerCreateAreaEx(4096, s, 10, &first.a), 0u);
  // A second create under the same name with another size fails with 4 and logs both sizes.
  EXPECT_EQ(TqLRPCServerCreateAreaEx(8192, s, 10, &second.a), 4u);
  EXPECT_TRUE(logged({"Area sizes vary;server area size 4096,client area size 8192"}));
  // Same name, other tables.
  EXPECT_EQ(TqLRPCOpenAreaEx(scheme(name_, "field=z,i4\n"), 1000, &client.a), 0x8008u);
  EXPECT_TRUE(logged({"Passed scheme is not equal to scheme from area"}));
  // A name that would reach into another directory.
  Area slash;
  // A name containing '/' cannot name objects, so building the names fails and create returns 2.
  EXPECT_EQ(TqLRPCServerCreateAreaEx(4096, scheme("a/b"), 10, &slash.a), 2u);
}

TEST_F(LrpcArea, ObjectsArePrivateAndGoWithTheLastUser) {
  TqDBScheme* s = scheme();
  Area server, client;
  ASSERT_EQ(TqLRPCServerCreateAreaEx(8192, s, 3, &server.a), 0u);
  ASSERT_EQ(TqLRPCOpenAreaEx(s, 1000, &client.a), 0u);
  const auto objects = shmObjects();
  // With 3 calls this is two mutexes, the server and client semaphores, three call events and the
  // mapping, each with mode 0600.
  EXPECT_EQ(objects.size(), 4u + 3 + 1);  // mutexes, semaphores, events, mapping
  for (const auto& [entry, mode] : objects) EXPECT_EQ(mode, 0600u) << entry;
  void* base = TqLRPCServerGetBaseAddress(server.a);
  // Opening the client records its pid in the header; closing it writes -1 back.
  EXPECT_EQ(word(base, kClientPid), static_cast<int32_t>(getpid()));
  // Only a client handle yields its base through TqLRPCGetBaseAddress; a server handle gets
  // nullptr.
  EXPECT_EQ(TqLRPCGetBaseAddress(server.a), nullptr);  // wrong side
  TqLRPCCloseArea(client.a);
  client.a = nullptr;
  EXPECT_EQ(word(base, kClientPid), -1);
  // The client's close leaves the names because the server still holds its flock. The server's
  // close, as the last user, removes them all.
  EXPECT_EQ(shmObjects().size(), objects.size());  // the server still has it open
  TqLRPCCloseArea(server.a);
  server.a = nullptr;
  EXPECT_TRUE(shmObjects().empty());
}

class LrpcCalls : public lrpctest::LrpcFixture {
 protected:
  void SetUp() override {
    LrpcFixture::SetUp();
    s_ = scheme();
    // Every test starts with a server of 4 call slots and a client that waits up to 2000 ms per
    // call.
    ASSERT_EQ(TqLRPCServerCreateAreaEx(16384, s_, 4, &server_.a), 0u);
    ASSERT_EQ(TqLRPCOpenAreaEx(s_, 2000, &client_.a), 0u);
  }
  // The block frame of a call: event index and call index.
  int32_t frame(TqLRPCCall* call, uint32_t field) {
    void* p = nullptr;
    EXPECT_EQ(TqLRPCGetCallParametersPointer(call, &p), 0u);
    // Field 16 of the frame is the event index and field 12 is the call index, as the tests below
    // use them.
    return word(static_cast<uint8_t*>(p) - 20, field);
  }
  uint8_t busy(int i) {
    const uint8_t* base = static_cast<const uint8_t*>(TqLRPCServerGetBaseAddress(server_.a));
    // The events block keeps one busy byte per event, starting at the block's payload offset
    // (header word 20).
    return base[word(base, 20) + i];
  }
  TqDBScheme* s_ = nullptr;
  Area server_, client_;
};

TEST_F(LrpcCalls, ArgumentsOfCallsAndHandlers) {
  Call call;
  // Call index 2 lies beyond the scheme's two tables, so the client gets 0x8003; on the server
  // side any index fails with 2.
  EXPECT_EQ(TqLRPCCreateCall(client_.a, 2, &call.c), 0x8003u);
  EXPECT_EQ(TqLRPCCreateCall(server_.a, 0, &call.c), 2u);
  // Handlers register only on a server, only for an index inside the tables and only with a
  // non-null function; each of these calls breaks a rule and gives 2.
  EXPECT_EQ(TqLRPCServerRegisterHandlerByIndex(server_.a, 2, replyHandler, nullptr), 2u);
  EXPECT_EQ(TqLRPCServerRegisterHandlerByIndex(server_.a, 0, nullptr, nullptr), 2u);
  EXPECT_EQ(TqLRPCServerRegisterHandlerByIndex(client_.a, 0, replyHandler, nullptr), 2u);
  EXPECT_EQ(TqLRPCServerRegisterHandlerByIndex(server_.a, 1, replyHandler, nullptr), 0u);
  EXPECT_TRUE(logged({"Handler with index 1 was registered;handlers in all 2"}));
  // Nothing posted.
  EXPECT_EQ(TqLRPCServerProcessIncomingCall(server_.a), 3u);
  EXPECT_TRUE(logged({"Invalid offset (too large) for call -1"}));
}

TEST_F(LrpcCalls, TwoPostsTakeTwoEventsAndFreeThemAgain) {
  int runs = 0;
  ASSERT_EQ(TqLRPCServerRegisterHandlerByIndex(server_.a, 0, replyHandler, &runs), 0u);
  Call one, two;
  ASSERT_EQ(TqLRPCCreateCall(client_.a, 0, &one.c), 0u);
  ASSERT_EQ(TqLRPCCreateCall(client_.a, 0, &two.c), 0u);
  void* p = nullptr;
  ASSERT_EQ(TqLRPCGetCallParametersPointer(one.c, &p), 0u);
  setWord(p, 0, 41);  // blocks are not aligned
  TqLRPCWaitHandle e1 = nullptr, e2 = nullptr;
  ASSERT_EQ(TqLRPCAsyncCall(one.c, &e1), 0u);
  ASSERT_EQ(TqLRPCAsyncCall(two.c, &e2), 0u);
  // Each posted call holds its own event, which stays marked busy until its completion has been
  // waited for.
  const int32_t i1 = frame(one.c, 16), i2 = frame(two.c, 16);
  EXPECT_NE(i1, i2);
  EXPECT_EQ(busy(i1), 1);
  EXPECT_EQ(busy(i2), 1);
  TqLRPCWaitHandle serverHandle = nullptr;
  ASSERT_EQ(TqLRPCServerGetWaitHandle(server_.a, &serverHandle), 0u);
  for (int i = 0; i < 2; ++i) {
    // The server semaphore counts posted calls, so each successful wait is matched by one
    // processed call.
    ASSERT_EQ(platform::semaphoreWait(serverHandle, 1000), 0);
    ASSERT_EQ(TqLRPCServerProcessIncomingCall(server_.a), 0u);
  }
  EXPECT_EQ(runs, 2);
  // A completed call's event sits at count 2 until the client waits on it; that wait takes it to 1
  // and clears the busy byte.
  EXPECT_EQ(eventCount(i1), 2u);
  ASSERT_EQ(platform::semaphoreWait(e1, 1000), 0);
  ASSERT_EQ(platform::semaphoreWait(e2, 1000), 0);
  EXPECT_STREQ(static_cast<char*>(p) + 4, "done 41");
  for (int32_t i : {i1, i2}) {
    EXPECT_EQ(eventCount(i), 1u);
    EXPECT_EQ(busy(i), 0);
  }
  void* base = TqLRPCServerGetBaseAddress(server_.a);
  // Both calls were taken off the list, so its first and last words are -1 again.
  EXPECT_EQ(word(base, kFirstCall), -1);
  EXPECT_EQ(word(base, kLastCall), -1);
}

TEST_F(LrpcCalls, MissingHandlerCompletesAndBadIndexIsDropped) {
  ASSERT_EQ(TqLRPCServerRegisterHandlerByIndex(server_.a, 0, replyHandler, nullptr), 0u);
  Call b;
  ASSERT_EQ(TqLRPCCreateCall(client_.a, 1, &b.c), 0u);
  TqLRPCWaitHandle e = nullptr;
  ASSERT_EQ(TqLRPCAsyncCall(b.c, &e), 0u);
  // Index 1 has no handler; the call is still taken and completed, and the missing handler is only
  // logged.
  EXPECT_EQ(TqLRPCServerProcessIncomingCall(server_.a), 0u);
  EXPECT_TRUE(logged({"Handler for call with index 1 is NULL"}));
  EXPECT_EQ(platform::semaphoreWait(e, 1000), 0);

  // A block whose call index lies beyond the handler table leaves the list uncompleted.
  Call a;
  ASSERT_EQ(TqLRPCCreateCall(client_.a, 0, &a.c), 0u);
  void* p = nullptr;
  ASSERT_EQ(TqLRPCGetCallParametersPointer(a.c, &p), 0u);
  // Overwrites the call index in the frame with 7, which is beyond the two-entry handler table.
  setWord(static_cast<uint8_t*>(p) - 20, 12, 7);
  ASSERT_EQ(TqLRPCAsyncCall(a.c, &e), 0u);
  EXPECT_EQ(TqLRPCServerProcessIncomingCall(server_.a), 3u);
  EXPECT_TRUE(logged({"Call index 7 exceeds handlers array size 2"}));
  // The bad block is removed from the list, but its event is never posted, so a zero wait times
  // out.
  EXPECT_EQ(word(TqLRPCServerGetBaseAddress(server_.a), kFirstCall), -1);
  EXPECT_EQ(platform::semaphoreWait(e, 0), ETIMEDOUT);
}

TEST_F(LrpcCalls, TimedOutSyncCallLeavesItsEventForTheLateCompletion) {
  ASSERT_EQ(TqLRPCServerRegisterHandlerByIndex(server_.a, 0, replyHandler, nullptr), 0u);
  Area impatient;
  // A second client on the same area whose calls wait only 50 ms.
  ASSERT_EQ(TqLRPCOpenAreaEx(s_, 50, &impatient.a), 0u);
  Call slow, next;
  ASSERT_EQ(TqLRPCCreateCall(impatient.a, 0, &slow.c), 0u);
  ASSERT_EQ(TqLRPCCreateCall(impatient.a, 0, &next.c), 0u);
  // Nothing processes the call, so the sync wait times out with 25 and leaves the call's event
  // busy.
  EXPECT_EQ(TqLRPCSyncCall(slow.c), 25u);
  EXPECT_TRUE(logged({"Call event wait timeout"}));
  const int32_t taken = frame(slow.c, 16);
  ASSERT_EQ(TqLRPCServerProcessIncomingCall(server_.a), 0u);
  // The late completion raises that event to 2. Because pickFree skips events at count 2, the next
  // call is given another event and the old one stays at 2.
  EXPECT_EQ(eventCount(taken), 2u);
  TqLRPCWaitHandle e = nullptr;
  ASSERT_EQ(TqLRPCAsyncCall(next.c, &e), 0u);
  EXPECT_NE(frame(next.c, 16), taken);
  EXPECT_EQ(eventCount(taken), 2u);
}

TEST_F(LrpcCalls, PoolsHandOutReturnAndRefuse) {
  TqLRPCCallPool* pool = nullptr;
  // A pool of two calls of index 0.
  ASSERT_EQ(TqLRPCCreateCallPool(client_.a, 0, 2, &pool), 0u);
  TqLRPCCall *first = nullptr, *second = nullptr, *third = nullptr;
  ASSERT_EQ(TqLRPCGetCallFromPool(pool, &first), 0u);
  ASSERT_EQ(TqLRPCGetCallFromPoolEx(pool, 100, &second), 0u);
  // Both calls are out, so a third get fails with 28.
  EXPECT_EQ(TqLRPCGetCallFromPool(pool, &third), 28u);
  ASSERT_EQ(TqLRPCReturnCallToPool(first), 0u);
  // The returned call is handed out again as the same object.
  ASSERT_EQ(TqLRPCGetCallFromPool(pool, &third), 0u);
  EXPECT_EQ(third, first);
  EXPECT_EQ(TqLRPCReturnCallToPool(third), 0u);
  // Returning a call that is already back, or one never taken from a pool, gives 16.
  EXPECT_EQ(TqLRPCReturnCallToPool(third), 16u);  // already back
  Call loose;
  ASSERT_EQ(TqLRPCCreateCall(client_.a, 0, &loose.c), 0u);
  EXPECT_EQ(TqLRPCReturnCallToPool(loose.c), 16u);
  // The pool lives on while a call is out.
  TqLRPCCloseCallPool(pool);
  void* p = nullptr;
  EXPECT_EQ(TqLRPCGetCallParametersPointer(second, &p), 0u);
  EXPECT_EQ(TqLRPCReturnCallToPool(second), 0u);
}

TEST_F(LrpcCalls, ServerCreatedAgainKeepsPendingCalls) {
  Call call;
  ASSERT_EQ(TqLRPCCreateCall(client_.a, 0, &call.c), 0u);
  void* p = nullptr;
  ASSERT_EQ(TqLRPCGetCallParametersPointer(call.c, &p), 0u);
  setWord(p, 0, 7);
  TqLRPCWaitHandle e = nullptr;
  ASSERT_EQ(TqLRPCAsyncCall(call.c, &e), 0u);
  // The client still has the area open, so closing the server removes no names and the posted call
  // stays in the shared list.
  TqLRPCCloseArea(server_.a);
  server_.a = nullptr;
  // The new server re-opens the same area, logs that the list is not empty and keeps the call. The
  // next processing step completes that call with its parameters intact.
  ASSERT_EQ(TqLRPCServerCreateAreaEx(16384, s_, 4, &server_.a), 0u);
  EXPECT_TRUE(logged({"List of call to execute is not empty"}));
  ASSERT_EQ(TqLRPCServerRegisterHandlerByIndex(server_.a, 0, replyHandler, nullptr), 0u);
  ASSERT_EQ(TqLRPCServerProcessIncomingCall(server_.a), 0u);
  ASSERT_EQ(platform::semaphoreWait(e, 1000), 0);
  EXPECT_STREQ(static_cast<char*>(p) + 4, "done 7");
}

}  // namespace
