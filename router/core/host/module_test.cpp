/*
 * Checks the module host's helpers one at a time. It covers CModule's sequence counter and its
 * shutdown, which stores the exit code and releases queued dedicated-thread calls without running
 * them. It also covers the console-title and service-command-line formatters, the /INI switch
 * lookup, and registerRouterStat against a statistics registry that records each request. Log
 * output is read back through LogCapture. The table-driven cases build argv from std::string
 * storage that stays alive for each call.
 */
#include "router/core/host/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/router_doubles.h"

namespace module {
namespace {

TEST(ModuleHost, SequenceStartsAtZeroAndCountsUp) {
  CModule host;
  // GetSequence only reads the counter, while NextSequence increments before returning, so the
  // first number it hands out is 1 and the counter then reads 2 after two calls.
  EXPECT_EQ(host.GetSequence(), 0u);
  EXPECT_EQ(host.NextSequence(), 1u);
  EXPECT_EQ(host.NextSequence(), 2u);
  EXPECT_EQ(host.GetSequence(), 2u);
}

TEST(ModuleHost, ShutdownStoresTheCodeAndReleasesQueuedCallsUnrun) {
  // Counts runs and destructions through pointers to test-owned ints, so the test can tell whether
  // Shutdown ran a queued call or only let go of it.
  struct Call final : tq::RefCounted<ICallInDeducatedThread> {
    Call(int* runs, int* released) : runs_(runs), released_(released) {}
    ~Call() { ++*released_; }
    void Run() override { ++*runs_; }
    int* runs_;
    int* released_;
  };
  tqtest::LogCapture log;
  CModule host;
  int runs = 0;
  int released = 0;
  for (int i = 0; i < 3; ++i) {
    auto* call = new Call(&runs, &released);
    // The queue returns 1 and keeps its own reference. Releasing the creator's reference at once
    // leaves the queue as the only owner, so released reaches 3 only when the queue drops all
    // three calls.
    EXPECT_EQ(host.CallInDedicatedThread(call), 1);
    call->Release();
  }
  // Shutdown(5) must keep the code for GetExitCode, mark the stop, release all three calls unrun
  // and log the size of the queue it cleared.
  host.Shutdown(5);
  EXPECT_EQ(host.GetExitCode(), 5u);
  EXPECT_TRUE(host.StopRequested());
  EXPECT_EQ(released, 3);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Clear dedicated thread queue; sz 3"}));
}

TEST(ModuleHost, ConsoleTitle) {
  // The last argument picks the role word: 2 gives root, 1 gives server, and 0 or any other value
  // (5 here) gives client.
  EXPECT_EQ(consoleTitle("NODE1", 4000, 2), "TqMQRouter - NODE1.router : 4000, root");
  EXPECT_EQ(consoleTitle("N", 1, 1), "TqMQRouter - N.router : 1, server");
  EXPECT_EQ(consoleTitle("", 7, 0), "TqMQRouter - .router : 7, client");
  EXPECT_EQ(consoleTitle("N", 7, 5), "TqMQRouter - N.router : 7, client");

  // A 300-character name pushes the title past the limit, so it is cut to 199 characters whose
  // last three are "..>", while the fixed prefix stays intact.
  std::string longName(300, 'x');
  std::string cut = consoleTitle(longName.c_str(), 4000, 0);
  EXPECT_EQ(cut.size(), 199u);
  EXPECT_EQ(cut.substr(0, 13), "TqMQRouter - ");
  EXPECT_EQ(cut.substr(196), "..>");
  // Exactly 199 characters also counts as cut: the formatter cannot tell them apart.
  std::string fits(199 - std::string("TqMQRouter - .router : 1, root").size(), 'y');
  EXPECT_EQ(consoleTitle(fits.c_str(), 1, 2).substr(196), "..>");
}

TEST(ModuleHost, ServiceCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Install and uninstall switches, in / or - form and any case, are dropped, and every other
  // argument is quoted. A service switch already present, even spelled -Service, is kept and stops
  // /service being appended. Quotes and backslashes get a backslash, while % and $ are doubled.
  std::vector<Case> cases = {
      {{"prog"}, " /service"},
      {{"prog", "/ini:My Dir/r.ini", "/INSTALL"}, " \"/ini:My Dir/r.ini\" /service"},
      {{"prog", "-install", "-Service"}, " \"-Service\""},
      {{"prog", "/uninstall", "/n:Abc"}, " \"/n:Abc\" /service"},
      {{"prog", "a\"b\\c", "50%$HOME"}, " \"a\\\"b\\\\c\" \"50%%$$HOME\" /service"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    // Streams the last argument on failure, so the failing case can be named.
    EXPECT_EQ(makeServiceCommandLine(static_cast<int>(argv.size()), argv.data()), c.expected)
        << c.args.back();
  }
}

TEST(ModuleHost, IniPathFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // With no switch or only an empty /INI: value, the default TqMQRouterHost_tests.ini is kept.
  // Among several switches the last non-empty one wins, with / or - and any case. /INIX: and a
  // bare /INI do not match at all.
  std::vector<Case> cases = {
      {{"prog"}, "TqMQRouterHost_tests.ini"},
      {{"prog", "/INI:"}, "TqMQRouterHost_tests.ini"},
      {{"prog", "/INI:First.ini", "-ini:Second.Ini", "/INI:"}, "Second.Ini"},
      {{"prog", "/INIX:a.ini", "/INI"}, "TqMQRouterHost_tests.ini"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    std::string path;
    std::string dir;
    // resolveIniPath reports 0 in every case here, including the ones that fall back to the
    // default.
    EXPECT_EQ(resolveIniPath(static_cast<int>(argv.size()), argv.data(), &path, &dir), 0u);
    EXPECT_EQ(path, c.expected);
  }
}

// A statistics registry that records what it is asked and fails where told.
struct RecordingStat final : IStat {
  // Records the module name and hands back the recorder itself as the handle. Because the refused
  // case still ends with a null id, registerRouterStat must reset the caller's id when
  // registerResult is non-zero rather than pass this handle on.
  TqErr RegisterModule(const void*, const char* name, StatModule** module) override {
    calls.push_back(std::string("module ") + name);
    *module = reinterpret_cast<StatModule*>(this);
    return registerResult;
  }
  TqErr UnregisterModule(StatModule*) override { return 0; }
  TqErr AnnounceStatisticForUserData(StatModule*, const char* name, uint32_t type, const void*,
                                     size_t size, bool, StatItem**) override {
    calls.push_back("data " + std::string(name) + " " + std::to_string(type) + " " +
                    std::to_string(size));
    // Fails only the entry whose name equals failing, so one bad entry can be checked without
    // stopping the others.
    return std::string(name) == failing ? TQERR_MQSTAT_INVALID_NAME : 0;
  }
  TqErr AnnounceFunctor(StatModule*, const char* name, IStatFunctor*, bool, bool hidden,
                        StatItem**) override {
    calls.push_back("functor " + std::string(name) + (hidden ? " hidden" : ""));
    return 0;
  }
  TqErr LockStatisticData(StatModule*, StatItem*) override { return 0; }
  TqErr UnlockStatisticData(StatModule*, StatItem*) override { return 0; }
  TqErr RevokeStatisticData(StatModule*, StatItem*) override { return 0; }
  TqErr PurgeStatistics(StatModule*) override { return 0; }
  TqErr OnRouterStarted(IRouter*) override { return 0; }
  TqErr LogBinaryModules() override { return 0; }

  TqErr registerResult = 0;
  std::string failing;
  std::vector<std::string> calls;
};

// Answers GetStat with the recording registry, while every other service comes from the null
// double.
struct StatHost final : tqtest::NullModuleServices {
  IStat* GetStat() override { return &stat; }
  RecordingStat stat;
};

TEST(ModuleHost, RegisterRouterStatAnnouncesEveryEntry) {
  tqtest::LogCapture log;
  uint32_t counter = 0;
  // Each entry gives a name, a type, a size and a data pointer. As the expected calls show, type 5
  // is announced as user data of the given size, 14 as a functor and 15 as a hidden functor.
  RouterStatEntry entries[] = {
      {"Count", 5, 4, &counter},
      {"Bad", 5, 4, &counter},
      {"OnDemand", 14, 0, nullptr},
      {"Hidden", 15, 0, nullptr},
  };
  StatHost host;
  host.stat.failing = "Bad";
  StatModule* id = nullptr;
  registerRouterStat(&host, entries, 4, &host, "Network@Router", &id);
  EXPECT_NE(id, nullptr);
  // The failing "Bad" entry is still announced in order, and the entries after it follow, so one
  // failure is logged without ending the loop.
  EXPECT_EQ(host.stat.calls,
            (std::vector<std::string>{"module Network@Router", "data Count 5 4", "data Bad 5 4",
                                      "functor OnDemand", "functor Hidden hidden"}));
  EXPECT_TRUE(tqtest::LogCapture::logged(
      {"Couldn't register stat data;module 'Network@Router';data 'Bad'"}));

  // A refused module registration stops registerRouterStat before any entry is announced, leaves
  // id null and logs the module name.
  StatHost refusing;
  refusing.stat.registerResult = TQERR_MQSTAT_INVALID_NAME;
  registerRouterStat(&refusing, entries, 4, &refusing, "X", &id);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(refusing.stat.calls, (std::vector<std::string>{"module X"}));
  EXPECT_TRUE(tqtest::LogCapture::logged({"Couldn't register stat module;module 'X'"}));
}

}  // namespace
}  // namespace module
