#include "platform/service.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace platform {
namespace {

TEST(ServiceUnit, SystemdQuoting) {
  struct Case {
    const char* in;
    const char* out;
  };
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
  EXPECT_FALSE(serviceNameValid(std::string(256, 'a')));
}

TEST(ControlSignals, PendingSignalsAreReadAndTheMaskRestored) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    ControlSignals signals;
    ASSERT_GE(signals.fd(), 0);
    EXPECT_EQ(signals.take(), 0);
    raise(SIGHUP);  // blocked: stays pending for the descriptor
    EXPECT_EQ(signals.take(), SIGHUP);
    EXPECT_EQ(signals.take(), 0);
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGHUP), sigismember(&before, SIGHUP));
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

}  // namespace
}  // namespace platform
