/*
 * Drives CScheduler against a real task pool and checks argument and state errors, posting inside
 * AddJob, skipping a still-queued task, relative and absolute times, AddJob order for equal due
 * times, dropping missed periods, removal warnings and closing to new jobs. Tasks record their
 * runs and run times, and waitFor polls for the expected effect.
 */
#include "router/core/engine/scheduler.h"

#include "platform/filetime.h"
#include "router/core/engine/testing/engine.h"
#include "testing/shifted_clock.h"

namespace {

using enginetest::LogCapture;
using enginetest::LoggedTest;
using enginetest::RecordingTask;
using enginetest::waitFor;

// FILETIME counts 100-ns units, so one second is 10,000,000.
constexpr int64_t kSecond = 10000000;  // FILETIME units

class SchedulerTest : public LoggedTest {
 protected:
  void startPool(int threads) { ASSERT_EQ(pool_.Start(nullptr, threads, threads, nullptr), 0u); }
  void TearDown() override {
    // The scheduler, which posts into the pool, is stopped first.
    sch_.Stop();
    pool_.Stop();
    LoggedTest::TearDown();
  }

  iocp::CIocp pool_;
  CScheduler sch_;
};

// A task that keeps the wall-clock time of each run.
class TimedTask : public RecordingTask {
 public:
  TimedTask() {
    // Runs on pool threads while the test reads through copy, hence the mutex.
    before = [this] {
      std::lock_guard<std::mutex> g(m);
      times.push_back(platform::fileTimeNow());
    };
  }
  std::vector<uint64_t> copy() {
    std::lock_guard<std::mutex> g(m);
    return times;
  }
  std::mutex m;
  std::vector<uint64_t> times;
};

TEST_F(SchedulerTest, ArgumentsAndStateAreChecked) {
  startPool(1);
  auto* task = new RecordingTask;
  int64_t now = 0;
  EXPECT_EQ(sch_.AddJob(task, &now, 0, nullptr), TQERR_COMMON_INTERNAL_ERROR);  // not started
  EXPECT_EQ(LogCapture::count({";scheduler;fatal;Error in "}), 1) << LogCapture::all();
  ASSERT_EQ(sch_.Start(nullptr), 0u);
  EXPECT_EQ(sch_.Start(nullptr), 0u);
  EXPECT_EQ(sch_.AddJob(nullptr, &now, 0, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(sch_.AddJob(task, &now, -1, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  sch_.Stop();
  // Stop clears the running flag, so AddJob fails as it did before Start.
  EXPECT_EQ(sch_.AddJob(task, &now, 0, nullptr), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_EQ(task->runs.load(), 0);
  task->Release();
}

TEST_F(SchedulerTest, DueNowIsPostedInsideAddJobAndAStillQueuedPeriodicTaskIsSkipped) {
  // No pool threads: a posted task stays queued.
  ASSERT_EQ(pool_.Start(nullptr, 1, 0, nullptr), 0u);
  ASSERT_EQ(sch_.Start(nullptr), 0u);
  auto* task = new RecordingTask;
  int64_t now = 0;
  ISchJob* job = nullptr;
  // Requested time 0 is due now: AddJob posts the task itself, so it is queued before AddJob
  // returns.
  ASSERT_EQ(sch_.AddJob(task, &now, 1000, &job), 0u);
  EXPECT_EQ(pool_.QueuedTasks(), 1u);
  EXPECT_EQ(sch_.JobCount(), 1u);  // periodic: back in the map
  // One period later the task is still queued, so IocpTryPostTask refuses it and the skip is
  // logged.
  ASSERT_TRUE(waitFor([] { return LogCapture::count({";scheduler;;Scheduler job 0x", "'RecordingTask' skipped"}) >= 1; }))
      << LogCapture::all();
  EXPECT_EQ(pool_.QueuedTasks(), 1u);
  // The periodic job is still in the map, so RemoveJob finds it and does not warn.
  sch_.RemoveJob(job);
  EXPECT_EQ(sch_.JobCount(), 0u);
  EXPECT_EQ(LogCapture::count({"Couldn't find job for cancel"}), 0);
  job->Release();
  task->Release();
}

TEST_F(SchedulerTest, ZeroTimeWithPeriodRunsAtOnceThenOneSecondLater) {
  startPool(2);
  ASSERT_EQ(sch_.Start(nullptr), 0u);
  auto* task = new TimedTask;
  const uint64_t added = platform::fileTimeNow();
  int64_t zero = 0;
  ISchJob* job = nullptr;
  ASSERT_EQ(sch_.AddJob(task, &zero, 1000, &job), 0u);
  ASSERT_TRUE(waitFor([&] { return task->copy().size() >= 2; }));
  auto t = task->copy();
  // The first run comes within half a second of AddJob.
  EXPECT_LT(t[0] - added, static_cast<uint64_t>(kSecond) / 2);
  // The second run may come no earlier than 1 s less 10 ms after AddJob.
  EXPECT_GE(t[1], added + kSecond - kSecond / 100);  // not before its due time
  sch_.RemoveJob(job);
  job->Release();
  task->Release();
}

TEST_F(SchedulerTest, RelativeTimeRunsAfterOneSecond) {
  startPool(2);
  ASSERT_EQ(sch_.Start(nullptr), 0u);
  auto* task = new TimedTask;
  const uint64_t added = platform::fileTimeNow();
  // -kSecond is relative: the job is due one second after AddJob, so it waits in the map.
  int64_t inOneSecond = -kSecond;
  ASSERT_EQ(sch_.AddJob(task, &inOneSecond, 0, nullptr), 0u);
  EXPECT_EQ(sch_.JobCount(), 1u);
  ASSERT_TRUE(waitFor([&] { return task->copy().size() == 1; }));
  EXPECT_GE(task->copy()[0], added + kSecond - kSecond / 100);
  EXPECT_EQ(sch_.JobCount(), 0u);  // a one-shot job leaves when posted
  task->Release();
}

TEST_F(SchedulerTest, EqualDueTimesArePostedInAddJobOrder) {
  // With one pool thread, the recorded order follows the post order.
  startPool(1);
  ASSERT_EQ(sch_.Start(nullptr), 0u);
  std::vector<int> order;
  std::mutex orderLock;
  std::vector<RecordingTask*> tasks;
  // An absolute due time half a second ahead, the same for all five jobs.
  const int64_t due = static_cast<int64_t>(platform::fileTimeNow()) + kSecond / 2;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(new RecordingTask(i, &order, &orderLock));
    ASSERT_EQ(sch_.AddJob(tasks.back(), &due, 0, nullptr), 0u);
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(orderLock);
    return order.size() == 5;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (RecordingTask* t : tasks) t->Release();
}

TEST_F(SchedulerTest, LongPauseGivesOneRunAndNextDueIsNowPlusPeriod) {
  tqtest::ShiftedClock clock;
  startPool(2);
  ASSERT_EQ(sch_.Start(nullptr), 0u);
  auto* task = new TimedTask;
  // Due 0.1 s after AddJob, then every 1000 ms.
  int64_t soon = -kSecond / 10;
  ISchJob* job = nullptr;
  ASSERT_EQ(sch_.AddJob(task, &soon, 1000, &job), 0u);
  ASSERT_TRUE(waitFor([&] { return task->copy().size() == 1; }));
  // Hold the scheduler's lock while several periods pass: its thread cannot post meanwhile.
  sch_.Enter();
  // 3.5 s is three and a half periods passing while the thread is kept from posting.
  clock.advance(std::chrono::milliseconds(3500));
  const uint64_t left = platform::fileTimeNow();
  sch_.Leave();
  ASSERT_TRUE(waitFor([&] { return task->copy().size() >= 2; }));
  uint64_t due;
  {
    // due is read under the scheduler lock that guards it.
    ICsGuard g(&sch_);
    due = static_cast<CSchJob*>(job)->due;
  }
  const uint64_t readAt = platform::fileTimeNow();
  auto t = task->copy();
  // Missed periods are not caught up: one run for the whole pause, every later run a full
  // period after the one before (judged by the run times, so a slow machine cannot fake it).
  for (size_t i = 2; i < t.size(); ++i) EXPECT_GE(t[i], t[i - 1] + kSecond - kSecond / 100);
  // The next due time is counted from a post after the pause, not from the old grid.
  EXPECT_GT(due, left);
  // dispatch sets a fallen-behind due time to a post time plus one period, so it lies after the
  // pause and within one period of now.
  EXPECT_LE(due, readAt + kSecond);
  sch_.RemoveJob(job);
  job->Release();
  task->Release();
}

TEST_F(SchedulerTest, RemovingAOneShotJobThatRanWarns) {
  startPool(1);
  ASSERT_EQ(sch_.Start(nullptr), 0u);
  auto* task = new RecordingTask;
  int64_t zero = 0;
  ISchJob* job = nullptr;
  // A one-shot job due now is posted inside AddJob and leaves the map; job keeps the caller's
  // reference.
  ASSERT_EQ(sch_.AddJob(task, &zero, 0, &job), 0u);
  ASSERT_TRUE(waitFor([&] { return task->runs.load() == 1; }));
  sch_.RemoveJob(job);
  EXPECT_EQ(LogCapture::count({";scheduler;warning;Couldn't find job for cancel;ijob 0x"}), 1)
      << LogCapture::all();
  // The handle stays valid after the warning; the caller's reference is released here.
  job->Release();
  task->Release();
}

TEST_F(SchedulerTest, ClosedToNewJobsKeepsNothingNewAndPostsAPeriodicJobOnceMore) {
  startPool(1);
  ASSERT_EQ(sch_.Start(nullptr), 0u);
  auto* periodic = new RecordingTask;
  auto* later = new RecordingTask;
  int64_t halfSecond = -kSecond / 2;
  // Due in half a second, then every 300 ms.
  ASSERT_EQ(sch_.AddJob(periodic, &halfSecond, 300, nullptr), 0u);
  sch_.CloseToNewJobs();
  int64_t oneSecond = -kSecond;
  // Accepted with 0 but not kept, since insert refuses every job once the scheduler is closed.
  EXPECT_EQ(sch_.AddJob(later, &oneSecond, 0, nullptr), 0u);
  EXPECT_EQ(sch_.JobCount(), 1u);
  ASSERT_TRUE(waitFor([&] { return periodic->runs.load() == 1; }));
  // After its one post, the periodic job is refused by insert, which leaves the map empty.
  EXPECT_TRUE(waitFor([&] { return sch_.JobCount() == 0u; }));
  // The scheduler keeps nothing: once it and the pool have stopped, no run can follow.
  sch_.Stop();
  pool_.Stop();
  EXPECT_EQ(periodic->runs.load(), 1);
  EXPECT_EQ(later->runs.load(), 0);
  periodic->Release();
  later->Release();
}

}  // namespace
