/*
 * Drives named events end to end through their public functions. Each test makes names unique to
 * this process and opens the same event through second handles, as another process would. It
 * checks set, take and wait results, and blocking tests first hold helper threads asleep in their
 * waits, so the wake-up paths run and not just the first look. The fixture records every name so
 * TearDown unlinks both objects even when an assertion ends a test early. The last tests check the
 * objects on disk: modes, exclusive create, cleanup after a failed create, and refusal of objects
 * of the wrong kind or owner.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>

#include "platform/shared_memory.h"
#include "platform/wait_event.h"
#include "testing/thread_state.h"

namespace {

class NamedEventTest : public ::testing::Test {
 protected:
  // The pid suffix keeps test processes that run side by side from sharing names; each name is
  // recorded before any object exists, so TearDown also covers names whose create failed.
  std::string Name(const char* what) {
    std::string n = std::string("Global\\tq_evt_test_") + what + "_" + std::to_string(getpid());
    names_.push_back(n);
    return n;
  }
  void TearDown() override {
    // Results are ignored: a test may have unlinked its name already, and namedEventUnlink tries
    // both removals even when the first fails, so a name that is shared memory only is still
    // removed.
    for (auto& n : names_) platform::namedEventUnlink(n.c_str());
  }
  std::vector<std::string> names_;
};

// With no extra descriptors this wait takes the futex sleep path when the kernel offers it; 0
// means the event was taken.
int waitOne(platform::NamedEvent* e, uint32_t ms) {
  platform::NamedEvent* events[1] = {e};
  return platform::waitForEvents(events, 1, ms);
}

// Two sets collapse into one signal, which only one wait can take.
TEST_F(NamedEventTest, AutoResetCollapsesSetsAndIsTakenByOneWait) {
  std::string name = Name("auto");
  platform::NamedEvent creator, opener;
  bool existed = true;
  ASSERT_EQ(platform::namedEventCreate(name.c_str(), false, true, &creator, &existed), 0);
  EXPECT_FALSE(existed);
  ASSERT_EQ(platform::namedEventOpen(name.c_str(), &opener), 0);
  EXPECT_FALSE(opener.manualReset);

  // A timeout of 0 looks once and returns without sleeping.
  EXPECT_EQ(waitOne(&opener, 0), 0);  // created signalled
  EXPECT_EQ(waitOne(&opener, 0), platform::kWaitTimeout);
  ASSERT_EQ(platform::namedEventSet(&opener), 0);
  // This set finds signalled at 1 from the set before and returns without the exchange or a FIFO
  // write.
  ASSERT_EQ(platform::namedEventSet(&creator), 0);
  EXPECT_EQ(waitOne(&creator, 0), 0);
  EXPECT_EQ(waitOne(&opener, 0), platform::kWaitTimeout);

  platform::namedEventClose(&creator);
  platform::namedEventClose(&opener);
}

TEST_F(NamedEventTest, ManualResetStaysSetAndWakesEveryWaiter) {
  std::string name = Name("manual");
  platform::NamedEvent a, b;
  ASSERT_EQ(platform::namedEventCreate(name.c_str(), true, false, &a, nullptr), 0);
  ASSERT_EQ(platform::namedEventOpen(name.c_str(), &b), 0);
  EXPECT_TRUE(b.manualReset);
  // Both handles map the same state, so b sees the flags word a's create wrote.
  EXPECT_EQ(waitOne(&b, 0), platform::kWaitTimeout);

  int r1 = 99, r2 = 99;
  std::atomic<pid_t> id1{0}, id2{0};
  std::jthread t1([&] {
    id1 = tqtest::currentThreadId();
    r1 = waitOne(&a, platform::kWaitInfinite);
  });
  std::jthread t2([&] {
    id2 = tqtest::currentThreadId();
    r2 = waitOne(&b, 60000);
  });
  // Both waiters asleep in their waits before the event is set.
  while (id1.load() == 0 || id2.load() == 0) std::this_thread::yield();
  // Setting only after both threads are blocked makes the set reach them through the futex wake,
  // not through their first look.
  EXPECT_TRUE(tqtest::waitUntilBlocked(id1.load()));
  EXPECT_TRUE(tqtest::waitUntilBlocked(id2.load()));
  // One set through b wakes the waiter on a too, since every sleeper on the word is woken and a
  // manual event is not taken.
  ASSERT_EQ(platform::namedEventSet(&b), 0);
  t1.join();
  t2.join();
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  // Nothing resets a manual event, so later waits still find it set.
  EXPECT_EQ(waitOne(&a, 0), 0);
  EXPECT_EQ(waitOne(&b, 0), 0);
  // Its descriptor stays readable for poll-based waiters.
  pollfd p{platform::namedEventDescriptor(&a), POLLIN, 0};
  // A manual-reset set always writes a byte and only auto-reset FIFOs are drained, so the
  // descriptor stays readable.
  EXPECT_EQ(poll(&p, 1, 0), 1);
  platform::namedEventClose(&a);
  platform::namedEventClose(&b);
}

TEST_F(NamedEventTest, ManyWakeUpsAcrossThreadsLoseNone) {
  // Ping-pong: every set must end exactly one wait of the other side.
  std::string pingName = Name("ping"), pongName = Name("pong");
  platform::NamedEvent ping, pong, ping2, pong2;
  ASSERT_EQ(platform::namedEventCreate(pingName.c_str(), false, false, &ping, nullptr), 0);
  ASSERT_EQ(platform::namedEventCreate(pongName.c_str(), false, false, &pong, nullptr), 0);
  ASSERT_EQ(platform::namedEventOpen(pingName.c_str(), &ping2), 0);
  ASSERT_EQ(platform::namedEventOpen(pongName.c_str(), &pong2), 0);
  // A lost wake-up would leave one side waiting out its 60-second timeout, failing the round.
  constexpr int kRounds = 5000;
  int failures = 0;
  std::jthread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Counted here and read only after join, so no atomic is needed.
      if (waitOne(&ping2, 60000) != 0) ++failures;
      platform::namedEventSet(&pong2);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    platform::namedEventSet(&ping);
    ASSERT_EQ(waitOne(&pong, 60000), 0) << "round " << i;
  }
  other.join();
  EXPECT_EQ(failures, 0);
  for (auto* e : {&ping, &pong, &ping2, &pong2}) platform::namedEventClose(e);
}

TEST_F(NamedEventTest, WaitsBesideDescriptorsAndPrefersEvents) {
  std::string n1 = Name("w1"), n2 = Name("w2");
  platform::NamedEvent e1, e2;
  ASSERT_EQ(platform::namedEventCreate(n1.c_str(), false, false, &e1, nullptr), 0);
  ASSERT_EQ(platform::namedEventCreate(n2.c_str(), true, false, &e2, nullptr), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform::NamedEvent* events[2] = {&e1, &e2};
  pollfd extra{fds[0], POLLIN, 0};
  // e1 auto-reset, e2 manual-reset, and an empty pipe: with an extra descriptor the wait polls the
  // FIFOs, and here it times out after 10 ms.
  EXPECT_EQ(platform::waitForEvents(events, 2, 10, &extra, 1), platform::kWaitTimeout);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The pipe is extra descriptor 0 after two events, so the result is 2 + 0 = 2, and its revents
  // are copied back into extra.
  EXPECT_EQ(platform::waitForEvents(events, 2, 60000, &extra, 1), 2);
  EXPECT_TRUE(extra.revents & POLLIN);
  platform::namedEventSet(&e2);
  platform::namedEventSet(&e1);
  // The pipe byte is never read and stays readable, yet signalled events win, lowest index first;
  // e1's signal is taken here.
  EXPECT_EQ(platform::waitForEvents(events, 2, 60000, &extra, 1), 0);  // lowest index first
  // e1 is now taken; manual e2 stays set and still wins over the readable pipe.
  EXPECT_EQ(platform::waitForEvents(events, 2, 60000, &extra, 1), 1);
  close(fds[0]);
  close(fds[1]);
  platform::namedEventClose(&e1);
  platform::namedEventClose(&e2);
}

// Both kinds of waitable object in one program: a named event and an eventfd event share the
// wait results, so one caller can tell a time-out of either wait with the same constant.
TEST_F(NamedEventTest, SharesWaitResultsWithEventFds) {
  std::string name = Name("mixed");
  platform::NamedEvent named;
  ASSERT_EQ(platform::namedEventCreate(name.c_str(), false, false, &named, nullptr), 0);
  platform::EventFd local;
  ASSERT_TRUE(local.create(false, false));
  platform::WaitItem items[1] = {platform::waitItem(local)};
  EXPECT_EQ(waitOne(&named, 0), platform::kWaitTimeout);
  // Both kinds of wait report an empty zero-timeout look with the same kWaitTimeout.
  EXPECT_EQ(platform::waitAny(items, 1, 0), platform::kWaitTimeout);
  // The event's descriptor waits beside a named event as an extra descriptor.
  ASSERT_TRUE(local.set());
  platform::NamedEvent* events[1] = {&named};
  pollfd extra{local.fd(), POLLIN, 0};
  // The named event is not set and the eventfd is, so the result is count + 0 = 1.
  EXPECT_EQ(platform::waitForEvents(events, 1, platform::kWaitInfinite, &extra, 1), 1);
  platform::namedEventClose(&named);
}

TEST_F(NamedEventTest, OwnPollLoopProtocol) {
  std::string name = Name("loop");
  platform::NamedEvent setter, watcher;
  ASSERT_EQ(platform::namedEventCreate(name.c_str(), false, false, &setter, nullptr), 0);
  ASSERT_EQ(platform::namedEventOpen(name.c_str(), &watcher), 0);
  // Raising the poller count is what makes an auto-reset set write a byte; without it the set
  // writes nothing and this poll would only time out.
  platform::namedEventBeginWait(&watcher);
  // The take before the first poll catches a set made before the descriptor was watched.
  EXPECT_FALSE(platform::namedEventTake(&watcher));
  std::jthread t([&] {
    // Whether the set lands before or during the poll, its byte stays in the FIFO, so the poll
    // returns 1 either way.
    usleep(20000);
    platform::namedEventSet(&setter);
  });
  pollfd p{platform::namedEventDescriptor(&watcher), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  // This take drains the byte and exchanges signalled from 1 to 0, so the next take finds nothing.
  EXPECT_TRUE(platform::namedEventTake(&watcher));
  EXPECT_FALSE(platform::namedEventTake(&watcher));
  t.join();
  platform::namedEventEndWait(&watcher);
  platform::namedEventClose(&setter);
  platform::namedEventClose(&watcher);
}

// A wait on events alone sleeps on the state word, one with a descriptor beside polls the
// FIFO: a set must reach either kind of waiter, and each set is taken by exactly one of them.
TEST_F(NamedEventTest, SetReachesSleepersAndPollersOfOneEvent) {
  // The sleeper waits on the event alone (futex); the poller has a pipe beside it, so it polls the
  // FIFO.
  std::string name = Name("kinds");
  platform::NamedEvent setter, forSleeper, forPoller;
  ASSERT_EQ(platform::namedEventCreate(name.c_str(), false, false, &setter, nullptr), 0);
  ASSERT_EQ(platform::namedEventOpen(name.c_str(), &forSleeper), 0);
  ASSERT_EQ(platform::namedEventOpen(name.c_str(), &forPoller), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> sleeperGot{99}, pollerGot{99};
  std::atomic<pid_t> sleeperId{0}, pollerId{0};
  std::jthread sleeper([&] {
    sleeperId = tqtest::currentThreadId();
    sleeperGot = waitOne(&forSleeper, 60000);
  });
  std::jthread poller([&] {
    pollerId = tqtest::currentThreadId();
    platform::NamedEvent* events[1] = {&forPoller};
    pollfd extra{fds[0], POLLIN, 0};
    pollerGot = platform::waitForEvents(events, 1, 60000, &extra, 1);
  });
  while (sleeperId.load() == 0 || pollerId.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(tqtest::waitUntilBlocked(sleeperId.load()));
  ASSERT_TRUE(tqtest::waitUntilBlocked(pollerId.load()));
  // The waiters word now counts one sleeper and one poller, so this set both wakes the futex and
  // writes a byte.
  ASSERT_EQ(platform::namedEventSet(&setter), 0);
  // One of the two takes the set; the other goes on waiting until the second.
  while (sleeperGot.load() == 99 && pollerGot.load() == 99) std::this_thread::yield();
  // Only one exchange of signalled from 1 to 0 succeeds, so at most one waiter has returned.
  EXPECT_TRUE(sleeperGot.load() == 99 || pollerGot.load() == 99);
  // The second set releases whichever waiter is still waiting.
  ASSERT_EQ(platform::namedEventSet(&setter), 0);
  sleeper.join();
  poller.join();
  EXPECT_EQ(sleeperGot.load(), 0);
  EXPECT_EQ(pollerGot.load(), 0);
  // Both sets were taken, so signalled is back at 0.
  EXPECT_EQ(waitOne(&setter, 0), platform::kWaitTimeout);
  close(fds[0]);
  close(fds[1]);
  for (auto* e : {&setter, &forSleeper, &forPoller}) platform::namedEventClose(e);
}

// The flag beside the events is the waiter's own: raising it ends the wait even when the
// event's peer has cleared the waiter count in the shared state (so that its sets wake
// nobody).
TEST_F(NamedEventTest, WaitBesideOwnFlag) {
  std::string n1 = Name("f1"), n2 = Name("f2");
  platform::NamedEvent e1, e2, peer1;
  ASSERT_EQ(platform::namedEventCreate(n1.c_str(), false, false, &e1, nullptr), 0);
  ASSERT_EQ(platform::namedEventCreate(n2.c_str(), true, false, &e2, nullptr), 0);
  ASSERT_EQ(platform::namedEventOpen(n1.c_str(), &peer1), 0);
  platform::NamedEvent* events[2] = {&e1, &e2};
  uint32_t flag = 0;
  // Nothing set and the flag at 0: the single look reports a timeout.
  EXPECT_EQ(platform::waitForEventsOrFlag(events, 2, &flag, 0), platform::kWaitTimeout);
  ASSERT_EQ(platform::namedEventSet(&peer1), 0);
  // The set through the peer handle shows in e1's mapping, and index 0 is returned.
  EXPECT_EQ(platform::waitForEventsOrFlag(events, 2, &flag, 60000), 0);

  std::atomic<int> got{99};
  std::atomic<pid_t> id{0};
  std::jthread waiter([&] {
    id = tqtest::currentThreadId();
    got = platform::waitForEventsOrFlag(events, 2, &flag, platform::kWaitInfinite);
  });
  while (id.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(tqtest::waitUntilBlocked(id.load()));
  // Index 3 is the waiters word; zeroing it through the peer's mapping means later sets of e1
  // would wake nobody.
  std::atomic_ref<uint32_t>(peer1.state[3]).store(0);  // the peer's scribble
  // The flag lives in this process's memory and is one of the words the waiter sleeps on, so this
  // wake reaches it whatever the shared state says.
  platform::raiseWaitFlag(&flag);
  waiter.join();
  // count, 2, stands for the flag.
  EXPECT_EQ(got.load(), 2);
  // Nothing clears the flag, so each later wait returns at its first look.
  EXPECT_EQ(platform::waitForEventsOrFlag(events, 2, &flag, 0), 2);  // stays raised
  for (auto* e : {&e1, &e2, &peer1}) platform::namedEventClose(e);
}

TEST_F(NamedEventTest, CreateIsExclusivePrivateAndLeavesNothingOnFailure) {
  std::string name = Name("excl");
  std::string base = platform::sharedObjectPath(name.c_str());
  // With the umask cleared, the modes checked below come from the create alone; the umask is
  // restored right after.
  mode_t old = umask(0);
  platform::NamedEvent e;
  ASSERT_EQ(platform::namedEventCreate(name.c_str(), false, false, &e, nullptr), 0);
  umask(old);
  for (const std::string& path : {base, base + ".fifo"}) {
    struct stat st;
    // lstat checks the objects at the names themselves, not what a link would point to.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  platform::NamedEvent again;
  bool existed = false;
  // The state object exists, so the shared memory create refuses and existed is set.
  EXPECT_EQ(platform::namedEventCreate(name.c_str(), false, false, &again, &existed), EEXIST);
  EXPECT_TRUE(existed);
  platform::namedEventClose(&e);
  ASSERT_EQ(platform::namedEventUnlink(name.c_str()), 0);

  // A planted FIFO under the name: the create fails and removes its own state object only.
  ASSERT_EQ(mkfifo((base + ".fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::namedEventCreate(name.c_str(), false, false, &again, &existed), EEXIST);
  EXPECT_TRUE(existed);
  struct stat st;
  // The state object made by the failed create is gone; the FIFO that was there before remains.
  EXPECT_NE(lstat(base.c_str(), &st), 0);
  EXPECT_EQ(lstat((base + ".fifo").c_str(), &st), 0);
  unlink((base + ".fifo").c_str());
}

TEST_F(NamedEventTest, OpenRefusesObjectsThatAreNotThisUsersEvents) {
  std::string name = Name("plant");
  std::string base = platform::sharedObjectPath(name.c_str());
  platform::NamedEvent e, opened;
  // Nothing exists under the name yet.
  EXPECT_EQ(platform::namedEventOpen(name.c_str(), &opened), ENOENT);

  ASSERT_EQ(platform::namedEventCreate(name.c_str(), false, false, &e, nullptr), 0);
  // Only root can chown the FIFO to other ids.
  if (geteuid() == 0) {
    // Another user's FIFO under the name.
    ASSERT_EQ(chown((base + ".fifo").c_str(), 65534, 65534), 0);
    // The FIFO opens, but its owner differs from the effective uid, so the open is refused.
    EXPECT_EQ(platform::namedEventOpen(name.c_str(), &opened), EPERM);
    ASSERT_EQ(chown((base + ".fifo").c_str(), 0, 0), 0);
  }
  // A regular file where the FIFO should be.
  unlink((base + ".fifo").c_str());
  int fd = open((base + ".fifo").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // A regular file opens read-write, then fails the FIFO check after fstat.
  EXPECT_EQ(platform::namedEventOpen(name.c_str(), &opened), EPERM);
  // Plain shared memory is no event.
  std::string shmName = Name("plainshm");
  platform::SharedMemory shm;
  ASSERT_EQ(platform::sharedMemoryCreate(shmName.c_str(), 64, &shm, nullptr), 0);
  // Shared memory that no event create initialized is refused with EINVAL.
  EXPECT_EQ(platform::namedEventOpen(shmName.c_str(), &opened), EINVAL);
  platform::sharedMemoryClose(&shm);
  platform::namedEventClose(&e);
  // A name that is no object name.
  EXPECT_EQ(platform::namedEventCreate("Global\\..", false, false, &opened, nullptr), EINVAL);
}

}  // namespace
