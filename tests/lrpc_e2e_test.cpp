// Local RPC between real processes: calls both ways of waiting, a server that dies and comes
// back, a process that dies holding the memory mutex, and a pair that dies together.
// The peers are forked children; the log is not opened, so a child never meets a log lock
// that the parent held while forking.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TqSysExt.h"
#include "platform/named_mutex.h"
#include "platform/named_semaphore.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

// Every area this file creates, by server or by test, uses this same size.
constexpr uint32_t kAreaSize = 65536;

class LrpcProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    static int counter = 0;
    // pid plus a per-process counter keeps names apart across tests and concurrent runs;
    // anyObjectLeft relies on this, since it looks for shared-memory names starting with name_
    // followed by '_'.
    name_ = "tqlrpce2e_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    const std::string ini = dir_ + "/s.ini";
    // Call parameters are laid out as table A's fields: a 4-byte x at offset 0, then a 32-byte
    // reply at offset 4; reply, setX and replyOf all hard-code that offset 4.
    std::ofstream(ini) << "[dbscheme:" << name_ << "]\ntable=A\n[table:" << name_
                       << ":A]\nfield=x,i4\nfield=reply,c32\n";
    ASSERT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), name_.c_str()), 0u);
  }
  void TearDown() override {
    // Kills and reaps every child still listed, so a failed assertion never leaves a server or
    // client running after the test.
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    TqSchemeFreeScheme(scheme_);
  }

  // Formats x into the reply field in place, bounded to its 32 bytes; for example x = 12 becomes
  // "done 12".
  static TqErr reply(void* parameters, void*) {
    auto* p = static_cast<uint8_t*>(parameters);
    int32_t x;
    std::memcpy(&x, p, 4);
    snprintf(reinterpret_cast<char*>(p + 4), 32, "done %d", x);
    return 0;
  }

  // A server process: creates (or re-opens) the area, says so on a pipe, then processes calls
  // until it is killed.
  pid_t startServer() {
    // The parent blocks on this pipe until the child has its area and wait handle; if the child
    // exits early, its write end closes and read returns 0, failing the EXPECT.
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      TqLRPCArea* area = nullptr;
      if (TqLRPCServerCreateAreaEx(kAreaSize, scheme_, 8, &area) != 0) _exit(2);
      TqLRPCServerRegisterHandlerByIndex(area, 0, reply, nullptr);
      TqLRPCWaitHandle handle = nullptr;
      TqLRPCServerGetWaitHandle(area, &handle);
      (void)!write(ready[1], "r", 1);
      for (;;)
        if (platform::semaphoreWait(handle, 100) == 0) TqLRPCServerProcessIncomingCall(area);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "server did not start";
    close(ready[0]);
    children_.push_back(child);
    return child;
  }
  void killChild(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Dropping the reaped pid keeps TearDown from signalling a pid that may have been reused.
    std::erase(children_, child);
  }
  TqLRPCArea* openClient(uint32_t timeoutMs) {
    TqLRPCArea* area = nullptr;
    EXPECT_EQ(TqLRPCOpenAreaEx(scheme_, timeoutMs, &area), 0u);
    return area;
  }
  static void setX(TqLRPCCall* call, int32_t x) {
    void* p = nullptr;
    ASSERT_EQ(TqLRPCGetCallParametersPointer(call, &p), 0u);
    std::memcpy(p, &x, 4);
    // Clearing the reply's first byte makes replyOf return "" until a handler writes, which the
    // restart test polls on.
    static_cast<char*>(p)[4] = '\0';
  }
  static std::string replyOf(TqLRPCCall* call) {
    void* p = nullptr;
    EXPECT_EQ(TqLRPCGetCallParametersPointer(call, &p), 0u);
    return static_cast<char*>(p) + 4;
  }
  bool anyObjectLeft() const {
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
      if (e.path().filename().string().rfind(name_ + "_", 0) == 0) return true;
    return false;
  }

  tqtest::TempDir tmp_{"tqlrpce2e"};
  std::string dir_, name_;
  TqDBScheme* scheme_ = nullptr;
  std::vector<pid_t> children_;
};

TEST_F(LrpcProcesses, SyncAndAsyncCallsSeeTheHandlersWrite) {
  startServer();
  TqLRPCArea* client = openClient(5000);
  TqLRPCCall* call = nullptr;
  ASSERT_EQ(TqLRPCCreateCall(client, 0, &call), 0u);
  setX(call, 12);
  ASSERT_EQ(TqLRPCSyncCall(call), 0u);
  EXPECT_EQ(replyOf(call), "done 12");
  setX(call, 13);
  TqLRPCWaitHandle event = nullptr;
  ASSERT_EQ(TqLRPCAsyncCall(call, &event), 0u);
  ASSERT_EQ(platform::semaphoreWait(event, 30000), 0);
  EXPECT_EQ(replyOf(call), "done 13");
  killChild(children_.back());
  TqLRPCCloseCall(call);
  TqLRPCCloseArea(client);
  EXPECT_FALSE(anyObjectLeft());  // the last user removed every name
}

TEST_F(LrpcProcesses, RestartedServerCompletesCallsPostedWhileItWasGone) {
  const pid_t first = startServer();
  // The 300 ms limit makes the sync call below give up quickly while no server is running.
  TqLRPCArea* client = openClient(300);
  killChild(first);
  TqLRPCCall *sync = nullptr, *async = nullptr;
  ASSERT_EQ(TqLRPCCreateCall(client, 0, &sync), 0u);
  ASSERT_EQ(TqLRPCCreateCall(client, 0, &async), 0u);
  setX(sync, 1);
  setX(async, 2);
  TqLRPCWaitHandle event = nullptr;
  ASSERT_EQ(TqLRPCAsyncCall(async, &event), 0u);
  // The sync call returns 25 without a server, yet its request stays posted and is answered once a
  // server returns.
  EXPECT_EQ(TqLRPCSyncCall(sync), 25u);
  startServer();  // re-opens the area the client still holds
  ASSERT_EQ(platform::semaphoreWait(event, 30000), 0);
  EXPECT_EQ(replyOf(async), "done 2");
  // The sync call has already returned, so its reply can only be seen by polling the parameters.
  EXPECT_TRUE(tqtest::waitUntil([&] { return !replyOf(sync).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(replyOf(sync), "done 1");
  killChild(children_.back());
  TqLRPCCloseCall(sync);
  TqLRPCCloseCall(async);
  TqLRPCCloseArea(client);
  EXPECT_FALSE(anyObjectLeft());
}

TEST_F(LrpcProcesses, DeadHolderOfTheMemoryMutexCostsOneAllocation) {
  TqLRPCArea* server = nullptr;
  ASSERT_EQ(TqLRPCServerCreateAreaEx(kAreaSize, scheme_, 4, &server), 0u);
  const pid_t child = fork();
  if (child == 0) {
    platform::NamedMutex m;
    // The mutex name is the area name with "_mem_sync_mutex" appended, behind the "Global\\"
    // prefix.
    if (platform::namedMutexOpen(("Global\\" + name_ + "_mem_sync_mutex").c_str(), &m) != 0) _exit(2);
    if (platform::namedMutexLock(&m, 1000) != platform::LockResult::kAcquired) _exit(3);
    _exit(0);  // dies holding it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit status 0 proves the child really held the mutex when it died; 2 or 3 mean the open or
  // lock failed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  void* buffer = nullptr;
  // The first allocation after the abandoned mutex returns 3 and the next one succeeds, so only
  // one allocation is lost.
  EXPECT_EQ(TqLRPCServerAllocBuffer(server, 100, &buffer), 3u);
  EXPECT_EQ(TqLRPCServerAllocBuffer(server, 100, &buffer), 0u);
  EXPECT_EQ(TqLRPCServerFreeBuffer(server, buffer), 0u);
  TqLRPCCloseArea(server);
}

TEST_F(LrpcProcesses, APairThatDiedLeavesNothingToReopen) {
  const pid_t server = startServer();
  // A client that posts a call nobody will take, then waits to be killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t client = fork();
  if (client == 0) {
    TqLRPCArea* area = nullptr;
    TqLRPCCall* call = nullptr;
    TqLRPCWaitHandle event = nullptr;
    if (TqLRPCOpenAreaEx(scheme_, 1000, &area) != 0 || TqLRPCCreateCall(area, 0, &call) != 0) _exit(2);
    // Stopping the server before posting keeps the call pending; SIGKILL still ends a stopped
    // process later.
    kill(server, SIGSTOP);  // the server must not take it
    if (TqLRPCAsyncCall(call, &event) != 0) _exit(3);
    (void)!write(ready[1], "p", 1);
    pause();
  }
  children_.push_back(client);
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  killChild(client);
  killChild(server);
  EXPECT_TRUE(anyObjectLeft());  // nobody closed anything

  TqLRPCArea* fresh = nullptr;
  // Creating the area again with the same scheme after the whole pair died must start from a fresh
  // header, not the dead server's state.
  ASSERT_EQ(TqLRPCServerCreateAreaEx(kAreaSize, scheme_, 4, &fresh), 0u);
  const uint8_t* base = static_cast<const uint8_t*>(TqLRPCServerGetBaseAddress(fresh));
  int32_t first, pid, callCount;
  // Reads three 32-bit header words at offsets 4, 24 and 28: the values read into pid and first
  // must be -1, and the word at 24 must match the 4 passed here, not the 8 startServer uses.
  std::memcpy(&pid, base + 4, 4);
  std::memcpy(&callCount, base + 24, 4);
  std::memcpy(&first, base + 28, 4);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(callCount, 4);  // the new count, not the dead server's 8
  TqLRPCCloseArea(fresh);
  EXPECT_FALSE(anyObjectLeft());
}

}  // namespace
