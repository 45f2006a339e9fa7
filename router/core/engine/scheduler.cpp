/*
 * Jobs wait in a due-time multimap, one timer is armed for the earliest, and the scheduler thread
 * wakes on it to post every due job to the task pool. AddJob posts a job already due at once and
 * inserts the others; dispatch re-inserts a periodic job one period on. Each map entry holds one
 * job reference, and arm, insert and dispatch expect the scheduler lock held.
 */
#include "router/core/engine/scheduler.h"

#include "platform/filetime.h"
#include "router/core/engine/iocp.h"

CSchJob::CSchJob(IIocpTask* task, int64_t requested, int64_t period)
    : task_(task), requested_(requested), period_(period) {
  task_->AddRef();
}

CSchJob::~CSchJob() { task_->Release(); }

IIocpTask* CSchJob::GetTask() {
  task_->AddRef();
  return task_;
}

CScheduler::CScheduler() = default;

CScheduler::~CScheduler() { Stop(); }

size_t CScheduler::JobCount() {
  ICsGuard g(this);
  return jobs_.size();
}

uint64_t CScheduler::ArmedTime() {
  ICsGuard g(this);
  return armed_;
}

void CScheduler::arm() {
  armed_ = jobs_.empty() ? kNever : jobs_.begin()->first;
  if (armed_ == kNever)
    timer_.Cancel();
  else
    timer_.Set(armed_);
}

TqErr CScheduler::Start(IThreadWatchDog* watchdog) {
  ICsGuard g(this);
  if (running_) return 0;
  arm();
  // Clears the stop event the thread routine exits on before a new thread waits on it.
  thread_.StopEvent().Reset();
  watchdog_ = watchdog;
  TqErr err = thread_.StartWatched("Der Scheduler", &threadRoutine, this, watchdog, 30000, 300000);
  if (err) {
    TqLogFatalWithCodeEx(err, "scheduler", "Couldn't start scheduler's thread;sys_err %r", errno);
    return err;
  }
  running_ = true;
  TQLOG_GATED0(TqLogInfoEx, "scheduler", "Scheduler started");
  return 0;
}

void CScheduler::CloseToNewJobs() {
  ICsGuard g(this);
  accepting_ = false;
}

void CScheduler::insert(CSchJob* job, bool rearm) {
  // Closed to new jobs: nothing is kept and no reference is taken, so the caller's reference alone
  // decides the job's life.
  if (!accepting_) return;
  // upper_bound keeps entries with equal keys in insertion order.
  jobs_.emplace_hint(jobs_.upper_bound(job->due), job->due, job);
  job->AddRef();
  // The timer moves only for an earlier due time; runDueJobs passes false and arms once after its
  // loop.
  if (rearm && job->due < armed_) arm();
}

void CScheduler::dispatch(CSchJob* job, bool rearm) {
  if (!IocpTryPostTask(job->task()))
    TQLOG_GATED(TqLogInfoEx, "scheduler", "Scheduler job 0x%p '%s' skipped",
                static_cast<void*>(static_cast<ISchJob*>(job)), job->task()->GetName());
  if (job->period() > 0) {
    uint64_t period = static_cast<uint64_t>(job->period());
    job->due += period;
    uint64_t now = platform::fileTimeNow();
    // Missed periods are dropped: with period 1 s, due 100 s and now 103.5 s, due + period is 101
    // s, not after now, so due becomes 104.5 s.
    if (job->due <= now) job->due = now + period;
    insert(job, rearm);
  }
}

TqErr CScheduler::AddJob(IIocpTask* task, const int64_t* requested, int32_t periodMs,
                         ISchJob** out) {
  if (!task || periodMs < 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  const uint64_t now = platform::fileTimeNow();
  const int64_t req = requested ? *requested : 0;
  ICsGuard g(this);
  if (!running_) {
    TqLogFatalEx("scheduler", "Error in %s (%d)", __FILE__, __LINE__);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  auto* job = new CSchJob(task, req, static_cast<int64_t>(periodMs) * 10000);
  // A positive time is absolute; zero or negative is relative to now: -10,000,000 gives now + 1 s,
  // and 0 gives now, which is posted inside AddJob.
  job->due = req > 0 ? static_cast<uint64_t>(req) : now - static_cast<uint64_t>(req);
  if (job->due <= now)
    dispatch(job, true);
  else
    insert(job, true);
  // The reference from new goes to the caller through out, or is dropped here; the map holds its
  // own.
  if (out)
    *out = job;
  else
    job->Release();
  return 0;
}

void CScheduler::RemoveJob(ISchJob* ijob) {
  if (!ijob) {
    TqLogFatalEx("scheduler", "Error in %s (%d)", __FILE__, __LINE__);
    return;
  }
  auto* job = static_cast<CSchJob*>(ijob);
  CSchJob* found = nullptr;
  {
    ICsGuard g(this);
    // Only entries with the job's due key are searched, and due is read under the lock that guards
    // it.
    for (auto it = jobs_.lower_bound(job->due); it != jobs_.end() && it->first == job->due; ++it) {
      if (it->second == job) {
        found = job;
        jobs_.erase(it);
        break;
      }
    }
  }
  // The map's reference is released after the lock is left. A one-shot job already posted is not
  // in the map and is only warned about.
  if (found)
    found->Release();
  else
    TQLOG_GATED(TqLogWarningEx, "scheduler", "Couldn't find job for cancel;ijob 0x%p",
                static_cast<void*>(ijob));
}

void CScheduler::runDueJobs() {
  ICsGuard g(this);
  const uint64_t now = platform::fileTimeNow();
  while (!jobs_.empty() && jobs_.begin()->first <= now) {
    CSchJob* job = jobs_.begin()->second;
    // Erased before dispatch, which may re-insert the same job under its next due time with a new
    // reference; the Release below drops the map's old one.
    jobs_.erase(jobs_.begin());
    dispatch(job, false);
    job->Release();
  }
  arm();
}

uint32_t CScheduler::threadRoutine(void* p) {
  auto* self = static_cast<CScheduler*>(p);
  IThreadWatchDog* dog = self->watchdog_;
  TQLOG_GATED(TqLogInfoEx, "scheduler", "Scheduler thread started");
  platform::WaitItem items[2] = {platform::waitItem(self->timer_.Handle()),
                                 platform::waitItem(self->thread_.StopEvent().Handle())};
  for (;;) {
    int r = platform::waitAny(items, 2, platform::kWaitInfinite);
    if (dog) dog->SetBusy();
    if (r == 1) break;
    if (r == 0)
      self->runDueJobs();
    else
      TqLogFatalEx("scheduler", "Error in %s (%d)", __FILE__, __LINE__);
    if (dog) dog->SetIdle();
  }
  if (dog) dog->SetIdle();
  TQLOG_GATED(TqLogInfoEx, "scheduler", "Scheduler thread stopped");
  return 0;
}

void CScheduler::Stop() {
  // The lock is left while joining, because the thread may be waiting for it in runDueJobs.
  Enter();
  if (running_) {
    thread_.SignalStop();
    Leave();
    thread_.Stop(1000);
    Enter();
  }
  while (!jobs_.empty()) {
    CSchJob* job = jobs_.begin()->second;
    jobs_.erase(jobs_.begin());
    job->Release();
  }
  if (running_) {
    // Cleared after the join, so AddJob fails from here on.
    running_ = false;
    TQLOG_GATED0(TqLogInfoEx, "scheduler", "Scheduler stopped");
  }
  Leave();
}
