// CThreadWatchDog: watches the router's long-running threads for being stuck.
//
// A watched thread registers once (name, warning and error limits) and then marks itself
// busy right after each wait for work returns and idle right before it blocks again. A
// monitor thread looks at every record every 350 ms and writes one error line per thread that
// has been busy longer than its warning limit ("(warning)") or error limit ("(error)"). It
// only reports.
//
// Records: a fixed table of 150, taken first-free from the start. The calling thread's record
// is found through a thread_local pointer (this platform has no TLS index: GetTlsIndex gives
// 0). A thread without a record here (never registered, or the table was full) may call
// UnregisterThread, SetBusy and SetIdle: they change nothing.
//
// Locking: the table lock guards the records' ids, limits and names (register, unregister,
// scan). The busy mark is written only by its own thread with an atomic exchange and read by
// the monitor with an atomic load, so SetBusy and SetIdle never wait for the monitor.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/router_module.h"
#include "router/core/engine/sync.h"
#include "router/core/engine/thread.h"

class CThreadWatchDog : public IThreadWatchDog {
 public:
  static constexpr int kRecords = 150;
  static constexpr uint32_t kScanMs = 350;

  CThreadWatchDog();
  virtual ~CThreadWatchDog();

  TqErr RegisterThread(uint32_t threadId, const char* name, uint32_t warningMs,
                       uint32_t errorMs) override;
  void UnregisterThread() override;
  void SetBusy() override;
  void SetIdle() override;
  uint32_t GetTlsIndex() override { return 0; }

  // The monitor thread (not watched itself). Stop: signal, wait up to 1000 ms, else terminate.
  TqErr StartMonitor();
  void StopMonitor();

 private:
  struct Record {
    uint32_t threadId;               // 0: free
    std::atomic<uint32_t> busySince;  // tick | 1 while busy, 0 idle
    uint32_t warningMs;
    uint32_t errorMs;
    char name[32];
  };

  static uint32_t monitorRoutine(void* self);
  void scan();
  Record* ownRecord();

  CThreadWithStop monitor_;
  Record records_[kRecords] = {};  // ids, limits, names guarded by lock_
  CCS lock_;
};
