/*
 * Exercises eventfd events and the realtime timer through waitAny with zero, short and long
 * time-outs. It checks that auto-reset signals are consumed, that manual-reset and timer signals
 * persist, and that a set from another thread ends a wait.
 */
#include "platform/wait_event.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/filetime.h"

namespace {

using platform::EventFd;
using platform::TimerFd;
using platform::waitAny;
using platform::waitItem;
using platform::WaitItem;

TEST(WaitEventTest, AutoResetEventWakesOneWaitManualResetStaysSet) {
  EventFd autoEvent, manual;
  ASSERT_TRUE(autoEvent.create(false, false));
  ASSERT_TRUE(manual.create(true, true));
  WaitItem a = waitItem(autoEvent), m = waitItem(manual);
  EXPECT_EQ(waitAny(&a, 1, 0), platform::kWaitTimeout);
  ASSERT_TRUE(autoEvent.set());
  ASSERT_TRUE(autoEvent.set());  // setting a set event keeps one signal
  // The first wait consumes the single signal, so the next wait times out.
  EXPECT_EQ(waitAny(&a, 1, 0), 0);
  EXPECT_EQ(waitAny(&a, 1, 0), platform::kWaitTimeout);
  EXPECT_EQ(waitAny(&m, 1, 0), 0);
  EXPECT_EQ(waitAny(&m, 1, 0), 0);
  ASSERT_TRUE(manual.reset());
  EXPECT_EQ(waitAny(&m, 1, 20), platform::kWaitTimeout);

  // A set from another thread ends a wait.
  std::thread t([&] { autoEvent.set(); });
  WaitItem both[2] = {m, a};
  // Index 1 is the auto-reset event. The manual event was reset, so only the other thread's set
  // can end this wait.
  EXPECT_EQ(waitAny(both, 2, 10000), 1);
  t.join();
}

TEST(WaitEventTest, TimerSignalsFromItsDueTimeUntilSetAgain) {
  TimerFd timer;
  ASSERT_TRUE(timer.create());
  WaitItem t = waitItem(timer);
  ASSERT_TRUE(timer.setAbsolute(platform::fileTimeNow() + 1000000));  // 100 ms ahead
  EXPECT_EQ(waitAny(&t, 1, 0), platform::kWaitTimeout);
  // The 10 s limit only bounds the wait, which returns once the timer fires about 100 ms ahead.
  EXPECT_EQ(waitAny(&t, 1, 10000), 0);
  EXPECT_EQ(waitAny(&t, 1, 0), 0);  // manual reset: still signalled
  ASSERT_TRUE(timer.setAbsolute(platform::fileTimeNow() + 100000000));  // 10 s ahead
  EXPECT_EQ(waitAny(&t, 1, 0), platform::kWaitTimeout);
  ASSERT_TRUE(timer.setAbsolute(1));  // long past: at once
  EXPECT_EQ(waitAny(&t, 1, 10000), 0);
  ASSERT_TRUE(timer.disarm());
  // A disarmed timer never signals, so even a 20 ms wait times out.
  EXPECT_EQ(waitAny(&t, 1, 20), platform::kWaitTimeout);
}

}  // namespace
