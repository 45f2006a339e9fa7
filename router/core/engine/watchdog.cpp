/*
 * Keeps the watched-thread table and binds each calling thread to its record through a
 * thread_local owner and pointer set at registration. SetBusy and SetIdle touch only that record.
 * The monitor thread alternates scan and a stop-event wait until StopMonitor signals it.
 */
#include "router/core/engine/watchdog.h"

#include <cstring>

#include "platform/tick_count.h"

namespace {

// The calling thread's record and the watchdog it belongs to.
struct WatchedThread {
  const CThreadWatchDog* owner = nullptr;
  void* record = nullptr;
};
thread_local WatchedThread t_watched;

}  // namespace

CThreadWatchDog::CThreadWatchDog() : lock_(true) {}

CThreadWatchDog::~CThreadWatchDog() { StopMonitor(); }

CThreadWatchDog::Record* CThreadWatchDog::ownRecord() {
  // The owner check keeps a thread registered with another watchdog from touching this one's
  // table.
  return t_watched.owner == this ? static_cast<Record*>(t_watched.record) : nullptr;
}

TqErr CThreadWatchDog::RegisterThread(uint32_t threadId, const char* name, uint32_t warningMs,
                                      uint32_t errorMs) {
  CCSGuard g(&lock_);
  for (Record& r : records_) {
    if (r.threadId != 0) continue;
    r.threadId = threadId;
    r.warningMs = warningMs;
    r.errorMs = errorMs;
    std::memset(r.name, 0, sizeof r.name);
    if (name) std::strncpy(r.name, name, sizeof r.name - 1);
    r.busySince.store(0, std::memory_order_relaxed);
    // The record is bound to the calling thread, not to threadId, so registration must run on the
    // thread being watched.
    t_watched.owner = this;
    t_watched.record = &r;
    return 0;
  }
  return TQERR_COMMON_OVERFLOW;
}

void CThreadWatchDog::UnregisterThread() {
  Record* r = ownRecord();
  if (!r) return;
  CCSGuard g(&lock_);
  r->threadId = 0;
  r->warningMs = 0;
  r->errorMs = 0;
  std::memset(r->name, 0, sizeof r->name);
  r->busySince.store(0, std::memory_order_relaxed);
  t_watched = WatchedThread{};
}

void CThreadWatchDog::SetBusy() {
  // OR with 1 keeps a busy mark nonzero even when the tick is 0, since 0 would read as idle; the
  // mark is late by one tick at most.
  if (Record* r = ownRecord()) r->busySince.exchange(platform::tickCount() | 1u);
}

void CThreadWatchDog::SetIdle() {
  if (Record* r = ownRecord()) r->busySince.exchange(0);
}

void CThreadWatchDog::scan() {
  CCSGuard g(&lock_);
  for (Record& r : records_) {
    uint32_t since = r.busySince.load(std::memory_order_acquire);
    uint32_t now = platform::tickCount() | 1u;
    if (r.threadId == 0 || since == 0) continue;
    // Unsigned arithmetic: right across the wrap of the 32-bit tick.
    uint32_t elapsed = now - since;
    // For example, marked busy at 0xFFFFFF01 and scanned at 0x101, elapsed is 0x200, or 512. Error
    // is tested first, so a record gives at most one line per scan.
    if (elapsed >= r.errorMs)
      TQLOG_GATED(TqLogErrorEx, "ThreadWatchDog",
                  "Thread 0x%X exceed limit of time(error) - category: %s", r.threadId, r.name);
    else if (elapsed >= r.warningMs)
      TQLOG_GATED(TqLogErrorEx, "ThreadWatchDog",
                  "Thread 0x%X exceed limit of time(warning) - category: %s", r.threadId, r.name);
  }
}

uint32_t CThreadWatchDog::monitorRoutine(void* self) {
  auto* dog = static_cast<CThreadWatchDog*>(self);
  for (;;) {
    dog->scan();
    // Wait is true only once a stop is signalled, so the first scan runs at once and later ones
    // every 350 ms.
    if (dog->monitor_.StopEvent().Wait(kScanMs)) return 0;
  }
}

TqErr CThreadWatchDog::StartMonitor() { return monitor_.Start(&monitorRoutine, this); }

void CThreadWatchDog::StopMonitor() {
  if (!monitor_.HasThread()) return;
  // Signalling first wakes the wait at once instead of after up to 350 ms, within Stop's 1000 ms.
  monitor_.SignalStop();
  monitor_.Stop(1000);
}
