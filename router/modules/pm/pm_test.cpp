/*
 * Drives CPM against test doubles of the router, the user and the module host, using a helper
 * child program that each program section runs. The child records its pid and options in a report
 * file and writes one line per start to a ".starts" file beside it. The ProgMon fixture writes an
 * INI into a temporary directory, opens it and builds the monitor. Requests are serialized
 * TqMessage blocks fed to SendLLMsg, and User captures the replies. Host queues dedicated-thread
 * calls until drain() runs them, records Shutdown codes and forwards WaitWithPump to
 * platform::waitAny.
 */
#include "router/modules/pm/pm.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "platform/wait_event.h"
#include "router/modules/pm/child_report.h"
#include "testing/load_guard.h"
#include "testing/log_capture.h"
#include "testing/message_text.h"
#include "testing/router_doubles.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using NS_RouterPM::CPM;

// The build supplies the helper child's path as PM_TEST_CHILD; every section() command line starts
// with it.
constexpr const char* kChild = PM_TEST_CHILD;

using pmtest::readReport;
using pmtest::waitUntil;

// Counts newline characters, so each start the child finished writing counts once and a trailing
// line without its newline is not counted.
size_t startCount(const std::string& report) {
  std::string text = tqtest::TempDir::read(report + ".starts");
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Router double: node "NODE", the admin list holds only "ADM", and it remembers the last link
// registered and its application name. registerResult is what RegisterVirtualConnection returns.
struct Router final : tqtest::NullRouter {
  TqErr GetNodeName(char* buffer, uint32_t* size) override {
    // The name is truncated to the buffer, but *size is always set to 5, the four letters plus the
    // NUL.
    std::snprintf(buffer, *size, "NODE");
    *size = 5;
    return 0;
  }
  TqErr RegisterVirtualConnection(IMsgConnection* link, const char* name) override {
    registered = link;
    appName = name;
    return registerResult;
  }
  TqErr UnregisterVirtualConnection(IMsgConnection* link) override {
    // Only the link that was registered is forgotten; unregistering any other link leaves it in
    // place.
    if (link == registered) registered = nullptr;
    return 0;
  }
  bool IsAdmin(const char* name) override { return std::string(name) == "ADM"; }

  IMsgConnection* registered = nullptr;
  std::string appName;
  TqErr registerResult = 0;
};

struct Reply {
  std::string from, category, body;
  uint64_t replyId = 0;
  // Keeps its all-ones default unless the TQPROGMON_TQERR field is copied into it, so a missing
  // result is not mistaken for 0.
  uint32_t result = 0xFFFFFFFF;
};

struct User final : tqtest::NullUser {
  // Copies the fields it checks out of the message before returning, and keeps nothing else from
  // it; the list is locked because the test reads it through replyCount and lastReply.
  TqErr TqMsgPostReply(TqMessage* m) override {
    Reply r;
    r.from = tqtest::textField(m, "Tq_From");
    r.category = tqtest::textField(m, "Tq_Category");
    r.body = tqtest::bodyText(m);
    TqMsgCopyFieldUINT64(m, "Tq_ReplyId", &r.replyId);
    TqMsgCopyFieldUINT32(m, "TQPROGMON_TQERR", &r.result);
    std::lock_guard<std::mutex> g(lock);
    replies.push_back(r);
    return 0;
  }
  std::mutex lock;
  std::vector<Reply> replies;
};

struct Host final : tqtest::NullModuleServices {
  IRouter* GetRouter() override { return realRouter ? realRouter : &router; }
  // Dedicated calls wait for drain().
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override {
    call->AddRef();
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(call);
    return 1;
  }
  // Runs queued calls in FIFO order, taking each one out under the lock and running it outside, so
  // a Run that queues another call does not deadlock; each call is released after it runs.
  void drain() {
    for (;;) {
      ICallInDeducatedThread* c = nullptr;
      {
        std::lock_guard<std::mutex> g(lock);
        if (calls.empty()) return;
        c = calls.front();
        calls.erase(calls.begin());
      }
      c->Run();
      c->Release();
    }
  }
  IUser* GetUser() override { return &user; }
  // A fixed sequence number; VirtualLinkAnswersItsGetters expects it as the link's LUID.
  uint64_t NextSequence() override { return 77; }
  void Shutdown(uint32_t code) override {
    std::lock_guard<std::mutex> g(lock);
    shutdowns.push_back(code);
  }
  // Maps platform::waitAny onto the host's codes: a timeout becomes 0x102, an error becomes all
  // ones, and any other result is the index. waits lets a test check that Stop waited through the
  // host.
  uint32_t WaitWithPump(uint32_t count, const platform::WaitItem* items,
                        uint32_t timeoutMs) override {
    ++waits;
    int r = platform::waitAny(items, static_cast<int>(count), timeoutMs);
    if (r == platform::kWaitTimeout) return 0x102;
    if (r < 0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(r);
  }
  std::vector<uint32_t> shutdownCodes() {
    std::lock_guard<std::mutex> g(lock);
    return shutdowns;
  }

  Router router;
  // When set, GetRouter hands the monitor this router instead of the double;
  // RequestsThroughTheRoutingModule sets it to the real routing module.
  IRouter* realRouter = nullptr;
  std::vector<ICallInDeducatedThread*> calls;
  User user;
  std::mutex lock;
  std::vector<uint32_t> shutdowns;
  std::atomic<int> waits{0};
};

class ProgMon : public tqtest::ProcessLogTest {
 protected:
  // Stops only a monitor that was started, then drops the fixture's reference, closes the INI and
  // clears the exit-event variable so no setting leaks into the next test.
  void TearDown() override {
    if (pm) {
      if (started) pm->Stop();
      pm->Release();
    }
    TqIniClose();
    unsetenv("ZemExitEvent");
    tqtest::ProcessLogTest::TearDown();
  }
  // The report path of a program.
  std::string report(const std::string& name) { return files_.file(name + ".report"); }
  // A program section running the child with that mode.
  std::string section(const std::string& name, const std::string& mode,
                      const std::string& extra = "") {
    // For example, section("a", "sleep") gives "[ProgMon:a]\nCOMMANDLINE=<child> <dir>/a.report
    // sleep\n". The extra lines follow as given, so they must end in their own newline.
    return "[ProgMon:" + name + "]\nCOMMANDLINE=" + kChild + " " + report(name) + " " + mode +
           "\n" + extra;
  }
  void make(const std::string& ini) {
    std::string path = files_.write("router.ini", ini);
    // If the INI fails to open, ASSERT returns only from make, and pm stays null for the rest of
    // the test.
    ASSERT_EQ(TqIniOpen(path.c_str()), 0u);
    pm = new CPM(&host);
  }
  TqErr start() {
    TqErr e = pm->Start();
    // Set even when Start fails, so TearDown still calls Stop on the partly started monitor.
    started = true;
    return e;
  }
  // A request to the monitor; the result of the handler.
  TqErr request(int32_t type, const std::string& name, const char* from = "NODE.admin",
                const char* category = "Tq_ProgMon", uint32_t llType = 0x4008) {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_From", from);
    TqMsgSetFieldStr(m, "Tq_To", "NODE.TqProgMon");
    TqMsgSetFieldStr(m, "Tq_Category", category);
    TqMsgSetFieldINT32(m, "Tq_Type", type);
    TqMsgSetFieldUINT64(m, "Tq_SendId", ++sendId);
    if (!name.empty()) TqMsgSetBody(m, name.c_str(), name.size() + 1);
    size_t size = 0;
    TqMsgGetMessageBlockSize(m, &size);
    std::string block(size, '\0');
    TqMsgSaveMessageToBlock(m, block.data(), size);
    TqMsgFreeMessage(m);
    // Passes no caller lock; the result is the handler's, not the reply's.
    return pm->SendLLMsg(llType, block.data(), static_cast<uint32_t>(size), nullptr, 0);
  }
  size_t replyCount() {
    std::lock_guard<std::mutex> g(host.user.lock);
    return host.user.replies.size();
  }
  Reply lastReply() {
    std::lock_guard<std::mutex> g(host.user.lock);
    return host.user.replies.empty() ? Reply() : host.user.replies.back();
  }
  // The list text without the NUL that ends the body.
  std::string list() {
    // Sends list command 0 and strips the NUL that the reply body must end with.
    EXPECT_EQ(request(0, ""), 0u);
    std::string body = lastReply().body;
    EXPECT_TRUE(!body.empty() && body.back() == '\0');
    if (!body.empty()) body.pop_back();
    return body;
  }
  pid_t childPid(const std::string& name) {
    std::string pid;
    // Polls the child's report until it has a "pid" key; gives 0 when waitUntil gives up first.
    waitUntil([&] { return !(pid = readReport(report(name))["pid"]).empty(); });
    return pid.empty() ? 0 : std::atoi(pid.c_str());
  }

  tqtest::TempDir files_{"tqpm"};
  Host host;
  CPM* pm = nullptr;
  bool started = false;
  uint64_t sendId = 100;
};

// The module's load-once guard carries the module's full name.
TEST(ProgMonModule, HoldsItsLoadOnceGuard) {
  EXPECT_TRUE(tqtest::loadGuardHeld("TqMQRouterPM"));
  EXPECT_FALSE(tqtest::loadGuardHeld("RouterPM"));
}

// 63 SLAVE lines exceed kMaxPrograms by one. Start still registers the virtual link before it
// fails, so Stop must unregister it.
TEST_F(ProgMon, MoreThan62ProgramsFailTheStart) {
  std::string ini = "[ProgMon]\n";
  for (int i = 0; i < 63; ++i) ini += "SLAVE=p" + std::to_string(i) + "\n";
  make(ini);
  EXPECT_EQ(start(), TQERR_COMMON_SYSCALL_FAILED);
  EXPECT_TRUE(logged({"Too may programs;count 63;max_count 62"}));
  EXPECT_EQ(host.router.appName, "TqProgMon");
  EXPECT_EQ(host.router.registered, pm);
  pm->Stop();
  EXPECT_EQ(host.router.registered, nullptr);
}

TEST_F(ProgMon, VirtualLinkAnswersItsGetters) {
  make("");
  char buf[64];
  EXPECT_EQ(pm->GetLUID(), 77u);
  EXPECT_FALSE(pm->IsOutgoing());
  EXPECT_STREQ(pm->GetHost(buf, sizeof buf), "127.0.0.1");
  pm->GetOpposAddr(buf, sizeof buf);
  EXPECT_STREQ(buf, "TqProgMon");
  EXPECT_EQ(pm->GetPort(), 0u);
  EXPECT_EQ(pm->IsLoggedIn(), 1u);
  struct Lock final : ICs {
    void Enter() override {}
    void Leave() override { ++left; }
    int left = 0;
  } lock;
  // Connect, Close and SendLLMsg each call Leave on the caller lock once, which is why the count
  // ends at 3. An unknown LL type still returns 0.
  EXPECT_EQ(pm->Connect(&lock), TQERR_COMMON_INTERNAL_ERROR);
  pm->Close(true, true, &lock);
  EXPECT_EQ(pm->SendLLMsg(0x1234, nullptr, 0, &lock, 0), 0u);
  EXPECT_EQ(lock.left, 3);
}

TEST_F(ProgMon, CommandsListStopStartAndTheirRefusals) {
  // Sets up a running master "a", a suspended slave "b" with an exit event, and a suspended "bad".
  // "bad" has an IMAGENAME inside a directory that does not exist, and no COMMANDLINE.
  make("[ProgMon]\nMASTER=a\nSLAVE=b\nSLAVE=bad\n" + section("a", "sleep") +
       section("b", "event", "SUSPEND=1\nEXITEVENT=1\n") +
       "[ProgMon:bad]\nSUSPEND=1\nIMAGENAME=" + files_.file("gone/prog") + "\n");
  ASSERT_EQ(start(), 0u);
  EXPECT_TRUE(logged({"Process running;name 'a';pid "}));
  EXPECT_TRUE(logged({"Process suspended;name 'b';pid 0"}));
  EXPECT_TRUE(logged({"Culdn't get process id for b"}));

  // Lines follow the INI order and there is no newline after the last one. The EXITEVENT column
  // reflects the setting even for a program that is not running.
  EXPECT_EQ(list(),
            "[a]:\tMASTER\tRUNNING\tWM_CLOSE\n[b]:\tSLAVE\tSUSPENDED\tEXITEVENT\n"
            "[bad]:\tSLAVE\tSUSPENDED\tWM_CLOSE");
  Reply r = lastReply();
  EXPECT_EQ(r.from, "NODE.TqProgMon");
  EXPECT_EQ(r.category, "Tq_ProgMon");
  EXPECT_EQ(r.replyId, sendId);
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(logged({"User command received;type 0x0;body ''"}));

  // Start of running "a" is refused even when sent as "A", so name lookup ignores case. An empty
  // name, an unknown name, and a stop or terminate of a suspended program each get result 2. The
  // failed start of "bad" gets result 4, with the spawn error in the text.
  struct Case {
    int32_t type;
    const char* name;
    uint32_t result;
    const char* text;
  } refusals[] = {
      {3, "a", 2, "Program not suspended"},    {3, "A", 2, "Program not suspended"},
      {1, "", 2, "Program name not set"},      {2, "zz", 2, "No such program"},
      {1, "b", 2, "Program already suspended"}, {2, "b", 2, "Program already suspended"},
      {3, "bad", 4, "Cannot start process (err=0x2)"},
  };
  for (const Case& c : refusals) {
    size_t before = replyCount();
    EXPECT_EQ(request(c.type, c.name), 0u) << c.type << " " << c.name;
    ASSERT_EQ(replyCount(), before + 1);
    EXPECT_EQ(lastReply().result, c.result) << c.type << " " << c.name;
    // Every refusal text arrives with its NUL as part of the body.
    EXPECT_EQ(lastReply().body, std::string(c.text) + '\0') << c.type << " " << c.name;
  }

  // Start b: it runs with its exit event; stop it: it ends through the event, not restarted.
  EXPECT_EQ(request(3, "b"), 0u);
  EXPECT_EQ(lastReply().result, 0u);
  EXPECT_EQ(lastReply().body, "");
  EXPECT_TRUE(logged({"Process started by user command;name 'b'"}));
  pid_t b = childPid("b");
  ASSERT_GT(b, 0);
  // The report's exit_event of 1 shows that the child received its exit event through the
  // environment.
  EXPECT_EQ(readReport(report("b"))["exit_event"], "1");
  EXPECT_EQ(request(1, "b"), 0u);
  EXPECT_EQ(lastReply().result, 0u);
  // Stopping through the event lets the child end with code 0. The list then shows b as suspended
  // again, and the single start shows it was not restarted.
  EXPECT_TRUE(logged({"Closing program with exit event;name 'b'"}));
  EXPECT_TRUE(waitUntil([&] { return logged({"Process terminated;name 'b';exitcode 0x0"}); }));
  EXPECT_EQ(list(),
            "[a]:\tMASTER\tRUNNING\tWM_CLOSE\n[b]:\tSLAVE\tSUSPENDED\tEXITEVENT\n"
            "[bad]:\tSLAVE\tSUSPENDED\tWM_CLOSE");
  EXPECT_EQ(startCount(report("b")), 1u);

  // Terminating the master closes it without a shutdown.
  pid_t a = childPid("a");
  // Terminate kills and reaps the master synchronously. The pause gives the monitor thread time to
  // react, and no shutdown follows because the master was ended on command.
  EXPECT_EQ(request(2, "a"), 0u);
  EXPECT_TRUE(logged({"Terminating program;name 'a'"}));
  EXPECT_TRUE(logged({"Process terminated by user command;name 'a'"}));
  EXPECT_NE(kill(a, 0), 0);  // killed and reaped
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(host.shutdownCodes().empty());

  // Shutting the router down: the reply goes out first.
  EXPECT_EQ(request(4, ""), 0u);
  EXPECT_EQ(lastReply().result, 0u);
  EXPECT_EQ(lastReply().body, "");
  EXPECT_EQ(host.shutdownCodes(), std::vector<uint32_t>{0});
}

// The sender's node must be the own node or the admin node. "OTHER" without a dot is refused, and
// so is "NODE2.x", which only begins with "NODE". Category and type are checked only after access
// passes, so those requests come from "NODE.x". Requests that fail any of these checks get no
// reply, while other LL types are ignored with 0.
TEST_F(ProgMon, RequestsThatGetNoReply) {
  make("[ProgMon]\nSLAVE=b\n[ProgMon:b]\nSUSPEND=1\nCOMMANDLINE=x\n");
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(request(0, "", "OTHER.app"), TQERR_MQ_ACCESS_DENY);
  EXPECT_EQ(request(0, "", "OTHER"), TQERR_MQ_ACCESS_DENY);
  EXPECT_EQ(request(0, "", "NODE2.x"), TQERR_MQ_ACCESS_DENY);
  EXPECT_EQ(request(0, "", "NODE", "Tq_ProgMon", 0x4004), TQERR_COMMON_NOT_SUPPORTED);
  EXPECT_TRUE(logged({"Unexpected LLMsg received;type 0x4004;body "}));
  EXPECT_EQ(request(0, "", "NODE.x", "Other"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_TRUE(logged({"Incorrect message received;category 'Other'"}));
  EXPECT_EQ(request(7, "", "NODE.x"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_TRUE(logged({"Message with unexpected type received;type 0x7"}));
  EXPECT_EQ(pm->SendLLMsg(0x4008, nullptr, 0, nullptr, 0), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_NE(pm->SendLLMsg(0x4008, "garbage", 7, nullptr, 0), 0u);
  EXPECT_EQ(pm->SendLLMsg(0x4003, "x", 1, nullptr, 0), 0u);  // other types are ignored
  EXPECT_EQ(replyCount(), 0u);

  // The admin list's node and the own node are served.
  EXPECT_EQ(request(0, "", "ADM.tool"), 0u);
  EXPECT_EQ(request(0, "", "NODE"), 0u);
  EXPECT_EQ(replyCount(), 2u);
}

// A slave killed by a signal is started again by the monitor.
TEST_F(ProgMon, SlaveIsRestartedUntilStopped) {
  make("[ProgMon]\nSLAVE=s\n" + section("s", "sleep"));
  ASSERT_EQ(start(), 0u);
  pid_t first = childPid("s");
  ASSERT_GT(first, 0);
  // The old report is removed before the kill, so childPid waits for the new child's pid instead
  // of returning the dead one's.
  std::remove(report("s").c_str());
  ASSERT_EQ(kill(first, SIGTERM), 0);
  pid_t second = childPid("s");
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(logged({"Process terminated;name 's';exitcode 0x8F"}));  // 128 + SIGTERM
  EXPECT_TRUE(waitUntil(
      [&] { return logged({"Process restarted;name 's';pid " + std::to_string(second)}); }));

  // After a stop, the slave stays suspended; the pause checks that no third start sneaks in and
  // that no shutdown happens.
  EXPECT_EQ(request(1, "s"), 0u);
  EXPECT_TRUE(logged({"Closing program without exit event;name 's'"}));
  EXPECT_TRUE(waitUntil([&] { return list().find("SUSPENDED") != std::string::npos; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(startCount(report("s")), 2u);
  EXPECT_TRUE(host.shutdownCodes().empty());
}

// Any exit of a master shuts down with 0, whatever its code; a slave exiting with 13 shuts down
// with 13.
TEST_F(ProgMon, ExitsThatShutTheRouterDown) {
  struct Case {
    const char* role;
    const char* code;
    uint32_t shutdown;
    const char* line;
  } cases[] = {
      {"MASTER", "0", 0, "Master process exited;name 'p';exitcode 0x0"},
      {"MASTER", "3", 0, "Master process exited;name 'p';exitcode 0x3"},
      {"SLAVE", "13", 13,
       "Fatal error in process, router is going to terminate;name 'p';exitcode 0xD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // TearDown runs only once per test, so each case stops, releases and closes by hand and clears
    // the recorded shutdowns and the report before the next make().
    make(std::string("[ProgMon]\n") + c.role + "=p\n" + section("p", std::string("exit ") + c.code));
    ASSERT_EQ(start(), 0u);
    EXPECT_TRUE(waitUntil([&] { return !host.shutdownCodes().empty(); }));
    EXPECT_EQ(host.shutdownCodes(), std::vector<uint32_t>{c.shutdown});
    EXPECT_TRUE(logged({c.line}));
    pm->Stop();
    pm->Release();
    pm = nullptr;
    started = false;
    TqIniClose();
    host.shutdowns.clear();
    std::remove(report("p").c_str());
  }
}

// With EXITTIMEOUT=1, Stop waits one second. "stubborn" ignores the close request and must be
// killed, while "polite" leaves through its exit event and is never terminated. The host's wait
// count shows that Stop waited through WaitWithPump.
TEST_F(ProgMon, StopAsksThenKillsAfterTheExitTimeout) {
  make("[ProgMon]\nEXITTIMEOUT=1\nSLAVE=stubborn\nSLAVE=polite\n" +
       section("stubborn", "ignore") + section("polite", "event", "EXITEVENT=1\n"));
  ASSERT_EQ(start(), 0u);
  pid_t stubborn = childPid("stubborn");
  pid_t polite = childPid("polite");
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(polite, 0);
  auto begin = std::chrono::steady_clock::now();
  pm->Stop();
  started = false;
  auto spent = std::chrono::steady_clock::now() - begin;
  // 900ms rather than 1s leaves room for clock granularity.
  EXPECT_GE(spent, 900ms);  // the stubborn one had its second
  EXPECT_TRUE(logged({"Closing program without exit event;name 'stubborn'"}));
  EXPECT_TRUE(logged({"Closing program with exit event;name 'polite'"}));
  EXPECT_TRUE(logged({"Terminating program;name 'stubborn'"}));
  EXPECT_FALSE(logged({"Terminating program;name 'polite'"}));
  EXPECT_NE(kill(stubborn, 0), 0);
  EXPECT_NE(kill(polite, 0), 0);
  EXPECT_GT(host.waits.load(), 0);
  EXPECT_TRUE(host.shutdownCodes().empty());
}

TEST_F(ProgMon, ExternalExitEventShutsDown) {
  int fd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  char text[40];
  // The descriptor number is written with %p, the format in which the monitor reads the router's
  // exit event from ZemExitEvent.
  std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  setenv("ZemExitEvent", text, 1);
  make("[ProgMon]\n");
  ASSERT_EQ(start(), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(host.shutdownCodes().empty());
  uint64_t one = 1;
  // Writing 1 to the eventfd signals it, and the monitor answers with Shutdown(0).
  ASSERT_EQ(write(fd, &one, sizeof one), 8);
  EXPECT_TRUE(waitUntil([&] { return !host.shutdownCodes().empty(); }));
  EXPECT_EQ(host.shutdownCodes(), std::vector<uint32_t>{0});
  EXPECT_TRUE(logged({"Exiting by external exit event"}));
  pm->Stop();
  started = false;
  // Closed only after Stop has ended the monitor thread that waited on it.
  close(fd);
}

// The variable must name an eventfd. A pipe descriptor, text that is not a number and a number
// naming no eventfd are each rejected as unconvertible, while 64 characters fail the length check.
// fd starts at 5 in every case.
TEST_F(ProgMon, RouterExitEventMustNameAnEventfd) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  char pipeText[40];
  std::snprintf(pipeText, sizeof pipeText, "%p",
                reinterpret_cast<void*>(static_cast<intptr_t>(pipeFds[0])));
  struct Case {
    std::string value;
    TqErr result;
    const char* line;
  } cases[] = {
      {pipeText, 3, "Couldn't convert environment variable to exit handle"},
      {"banana", 3, "Couldn't convert environment variable to exit handle"},
      {"0x7fff0000", 3, "Couldn't convert environment variable to exit handle"},
      {std::string(64, '1'), 3, "Incorrect value length of the exit handle environment variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    tqtest::LogCapture::clear();
    setenv("ZemExitEvent", c.value.c_str(), 1);
    int fd = 5;
    EXPECT_EQ(NS_RouterPM::ReadRouterExitEvent(&fd), c.result);
    EXPECT_TRUE(logged({c.line}));
  }
  // Absent or empty: no exit event.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    // Both an absent and an empty variable succeed and set fd to -1.
    if (value)
      setenv("ZemExitEvent", value, 1);
    else
      unsetenv("ZemExitEvent");
    int fd = 5;
    EXPECT_EQ(NS_RouterPM::ReadRouterExitEvent(&fd), 0u);
    EXPECT_EQ(fd, -1);
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// The routing module delivers requests for "<node>.TqProgMon" to the monitor's virtual link
// and keeps the admin list.
TEST_F(ProgMon, RequestsThroughTheRoutingModule) {
  // Uses the real routing module with a root route setup, so the monitor registers its link with
  // that router through the host.
  make("[routeinfo]\ntype=root\n[ProgMon]\nSLAVE=b\n[ProgMon:b]\nSUSPEND=1\nCOMMANDLINE=x\n");
  const tq::ServiceEntries& route = tq::StaticServiceRegistry().at("RouterRoute");
  void* service = nullptr;
  ASSERT_TRUE(route.getService(&host, &service));
  auto* router = static_cast<IRouter*>(service);
  host.realRouter = router;
  ASSERT_EQ(router->SetNodeName("NODE", 1), 0u);
  char admins[] = "ADM";
  ASSERT_EQ(router->SetAdminList(admins), 0u);
  ASSERT_EQ(start(), 0u);
  // The registration waits in the host's queue and must run before any request can be routed to
  // the link.
  host.drain();  // the registration runs on the dedicated thread

  auto post = [&](const char* from, const char* to) {
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_From", from);
    TqMsgSetFieldStr(m, "Tq_To", to);
    TqMsgSetFieldStr(m, "Tq_Category", "Tq_ProgMon");
    TqMsgSetFieldINT32(m, "Tq_Type", 0);
    TqMsgSetFieldUINT64(m, "Tq_SendId", ++sendId);
    size_t size = 0;
    TqMsgGetMessageBlockSize(m, &size);
    std::string block(size, '\0');
    TqMsgSaveMessageToBlock(m, block.data(), size);
    TqMsgFreeMessage(m);
    return router->PostLLMsg(to, 0x4008, block.data(), static_cast<uint32_t>(size), 3);
  };
  EXPECT_EQ(post("ADM.tool", "NODE.TqProgMon"), 0u);
  ASSERT_EQ(replyCount(), 1u);
  EXPECT_EQ(lastReply().body, std::string("[b]:\tSLAVE\tSUSPENDED\tWM_CLOSE") + '\0');
  EXPECT_EQ(lastReply().replyId, sendId);
  // A destination with an empty node still reaches the monitor, and a sender on the own node is
  // served.
  EXPECT_EQ(post("NODE.app", ".TqProgMon"), 0u);
  EXPECT_EQ(replyCount(), 2u);
  EXPECT_EQ(post("OTHER.app", "NODE.TqProgMon"), TQERR_MQ_ACCESS_DENY);
  EXPECT_EQ(replyCount(), 2u);

  pm->Stop();
  started = false;
  // The unregistration queued by Stop runs here. Afterwards GetRoute is expected to return 0x3000
  // for the link's address, and any link it does hand out is released.
  host.drain();
  IMsgConnection* link = nullptr;
  EXPECT_EQ(router->GetRoute("NODE.TqProgMon", &link, nullptr), 0x3000u);
  if (link) link->Release();
  route.freeService(service);
  host.realRouter = nullptr;
  // Runs whatever freeing the routing service queued.
  host.drain();
}

// The service registry key is "RouterPM", while the load-once guard uses the longer
// "TqMQRouterPM".
TEST(ProgMonModule, RegistersUnderItsName) {
  auto& registry = tq::StaticServiceRegistry();
  auto it = registry.find("RouterPM");
  ASSERT_NE(it, registry.end());
  tqtest::NullModuleServices host;
  void* service = nullptr;
  ASSERT_TRUE(it->second.getService(&host, &service));
  auto* pm = static_cast<IProgramMonitor*>(service);
  int32_t major = 0, minor = 0;
  char build = 0;
  EXPECT_EQ(pm->CheckVersion(15, 1, &major, &minor, 'r', &build), 0u);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  it->second.freeService(service);
}

}  // namespace
