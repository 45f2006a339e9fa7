// CScheduler: timed and periodic posting of tasks to the task pool. It never runs a task: at
// the due time it posts the job's task with IocpTryPostTask and a pool thread runs it.
//
// Jobs sit in a multimap keyed by due time (FILETIME, UTC); entries with equal keys keep their
// insertion order, so jobs due together are posted in AddJob order. One timer (a timerfd on
// the wall clock) is armed for the first entry; the thread "Der Scheduler" sleeps on it and on
// its stop event. Missed periods are dropped: a periodic job that comes late is posted once
// and is next due one period after now.
//
// Accepting: the router's stop closes the scheduler to new jobs (CloseToNewJobs) before the
// pool stops; after that AddJob still gives 0, a job already due is posted once, a later one
// is not kept, and a periodic job leaves at its next posting.
//
// Locking: the scheduler lock (this object's CCSI) guards the multimap, the armed time, the
// running and accepting flags. AddJob and RemoveJob may be called from any thread, also from a
// posted task; the scheduler thread holds the lock while it posts the due jobs.
#pragma once

#include <cstdint>
#include <map>

#include "common/router_module.h"
#include "common/rc.h"
#include "router/core/engine/live_counter.h"
#include "router/core/engine/sync.h"
#include "router/core/engine/thread.h"

class CSchJob final : public tq::RefCounted<ISchJob> {
 public:
  CSchJob(IIocpTask* task, int64_t requested, int64_t period);
  ~CSchJob() override;

  IIocpTask* GetTask() override;

  IIocpTask* task() const { return task_; }
  int64_t period() const { return period_; }
  uint64_t due = 0;  // guarded by the scheduler lock

 private:
  engine::LiveMark<engine::kLiveCSchJob> live_;
  IIocpTask* task_;     // referenced for the job's life
  int64_t requested_;   // as the caller gave it
  int64_t period_;      // 100-ns units; 0 one-shot
};

class CScheduler : public CCSI, public IScheduler {
 public:
  static constexpr uint64_t kNever = 0x7FFFFFFFFFFFFFFEull;

  CScheduler();
  virtual ~CScheduler();

  // 0, also when running already; 0x200A when the thread cannot start. The watchdog (may be
  // null) watches the thread ("Der Scheduler", 30000 and 300000 ms).
  TqErr Start(IThreadWatchDog* watchdog);
  // Joins the thread (terminated after 1000 ms) and releases every job unposted.
  void Stop();
  // The router's stop: no job enters the multimap from now on.
  void CloseToNewJobs();

  TqErr AddJob(IIocpTask* task, const int64_t* requested, int32_t periodMs,
               ISchJob** job) override;
  void RemoveJob(ISchJob* job) override;

  size_t JobCount();
  uint64_t ArmedTime();

 private:
  static uint32_t threadRoutine(void* self);
  void arm();
  void insert(CSchJob* job, bool rearm);
  void dispatch(CSchJob* job, bool rearm);
  void runDueJobs();

  std::multimap<uint64_t, CSchJob*> jobs_;  // one reference per entry; guarded by the lock
  CThreadWithStop thread_;
  CWTimer timer_;
  uint64_t armed_ = kNever;
  bool running_ = false;
  bool accepting_ = true;
  IThreadWatchDog* watchdog_ = nullptr;
};
