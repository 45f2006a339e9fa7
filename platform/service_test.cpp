/*
 * Exercises the service helpers with gtest: ExecStart quoting, the unit-name rule, reading signals
 * through ControlSignals and restoring the mask, the switch parser in either spelling, and
 * ServiceLoop's dispatch in console and service mode.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(ServiceUnit, SystemdQuoting) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each '"' and '\' gains a backslash, '%' and '$' are doubled, and even an empty argument yields
  // a pair of quotes.
  for (const Case& c : {
           Case{"/usr/bin/TqMQRouter", "\"/usr/bin/TqMQRouter\""},
           Case{"a b", "\"a b\""},
           Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
           Case{"C:\\dir", "\"C:\\\\dir\""},
           Case{"100%", "\"100%%\""},
           Case{"$HOME", "\"$$HOME\""},
           Case{"", "\"\""},
       }) {
    EXPECT_EQ(systemdQuote(c.in), c.out) << c.in;
  }
}

TEST(ServiceUnit, NamesAreUnitNames) {
  for (const char* good : {"TqMqRouter", "ROUTER-2", "a_b.c@d:e"}) EXPECT_TRUE(serviceNameValid(good)) << good;
  for (const char* bad : {"", "../x", "a/b", ".hidden", "with space", "x\ny"})
    EXPECT_FALSE(serviceNameValid(bad)) << bad;
  // 256 characters is one more than the 255 allowed.
  EXPECT_FALSE(serviceNameValid(std::string(256, 'a')));
}

TEST(ControlSignals, PendingSignalsAreReadAndTheMaskRestored) {
  sigset_t before;
  // The mask before the object exists, to compare with the mask after it is destroyed.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    ControlSignals signals;
    ASSERT_GE(signals.fd(), 0);
    EXPECT_EQ(signals.take(), 0);
    raise(SIGHUP);  // blocked: stays pending for the descriptor
    EXPECT_EQ(signals.take(), SIGHUP);
    // The one pending SIGHUP was consumed by the read before.
    EXPECT_EQ(signals.take(), 0);
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGHUP), sigismember(&before, SIGHUP));
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

TEST(ServiceSwitches, ParsedInEitherSpellingNamesUpperCased) {
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, service;
    std::string name;
    size_t ignored;
  } cases[] = {
      {{"prog"}, false, false, false, "", 0},
      {{"prog", "-install", "/n:abc"}, true, false, false, "ABC", 0},
      {{"prog", "/UNINSTALL", "-N:x", "/n:"}, false, true, false, "X", 1},
      {{"prog", "-Service", "/ini:a.ini", "/nx:y", "/SERVICEX"}, false, false, true, "", 0},
  };
  // In the cases, "/n:" without a name counts as ignored, while "/nx:y" and "/SERVICEX" are other
  // words and set nothing.
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    ServiceSwitches s = parseServiceSwitches(static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(s.install, c.install);
    EXPECT_EQ(s.uninstall, c.uninstall);
    EXPECT_EQ(s.service, c.service);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.ignored.size(), c.ignored);
  }
}

// The loop hands work and control signals to its owner until a stop is requested; in service
// mode SIGHUP is dropped.
TEST(ServiceLoop, HandsWorkAndControlsToItsOwnerUntilStopped) {
  for (bool asService : {false, true}) {
    SCOPED_TRACE(asService);
    ServiceLoop loop;
    ASSERT_TRUE(loop.create());
    ASSERT_TRUE(loop.blockControls());
    EventFd work;
    ASSERT_TRUE(work.create(false, true));
    std::vector<uint32_t> codes;
    int works = 0;
    // blockControls has blocked both signals, so they wait as pending until the loop reads them;
    // SIGHUP is raised first.
    raise(SIGHUP);
    raise(asService ? SIGTERM : SIGINT);
    int r = loop.run(asService, waitItem(work), [&] { ++works; },
                     [&](uint32_t code) {
                       codes.push_back(code);
                       // Only the interrupt or stop code ends the loop; a log-off alone leaves it
                       // waiting.
                       if (code == ServiceLoop::kConsoleInterrupt || code == ServiceLoop::kServiceStop)
                         loop.requestStop();
                     });
    EXPECT_EQ(r, 0);
    // The work item is expected to be handed over exactly once before the stop.
    EXPECT_EQ(works, 1);
    EXPECT_TRUE(loop.stopRequested());
    if (asService)
      EXPECT_EQ(codes, std::vector<uint32_t>{ServiceLoop::kServiceStop});
    else
      EXPECT_EQ(codes, (std::vector<uint32_t>{ServiceLoop::kConsoleLogoff, ServiceLoop::kConsoleInterrupt}));
  }
  // A stop requested before the loop runs ends it at once.
  ServiceLoop early;
  ASSERT_TRUE(early.create());
  early.requestStop();
  EventFd idle;
  ASSERT_TRUE(idle.create(false, false));
  // The idle event is never signalled, so only the earlier stop request can make run return.
  EXPECT_EQ(early.run(false, waitItem(idle), [] {}, [](uint32_t) {}), 0);
}

}  // namespace
}  // namespace platform
