// The router's task pool: one completion port (platform/iocp.h: an epoll instance) and a fixed
// pool of threads that wait on it. The port carries two kinds of packets:
//
//   key 1 .. 2000   readiness of a link socket; the key is the link's slot in the connection
//                   manager plus 1, handed to the key resolver given at start
//   key -2          a task was queued: run the next task (one packet per queued task)
//   key -3          wake-up at pool stop; never dispatched
//
// Tasks (IIocpTask) travel in an intrusive queue, not in the packets. Three locks:
//   order lock (the CMsgQueue's own ICs)  held from the pop of a task until the task leaves it,
//                                         so tasks start one at a time in queue order; once
//                                         each has left it several may run at once
//   state lock                            guards the accepting flag, held around push and pop
//   queue lock (inside CQueueMan)         guards the queue's links and count
// Lock order: order lock, then state lock, then queue lock.
//
// "threads" pool threads wait on the port; "threads_concur" bounds how many of them run work
// at once (a thread takes one of that many places after its wait returns and gives it back
// before it waits again; unlike a Windows port, a thread blocked inside a task keeps its place).
//
// IocpPostTask and IocpTryPostTask post to the process's running pool (the last one started).
//
// Work kept on the thread (DeferOnThisThread, CKeepWork): router/common/kept_work.h, the one
// mechanism the links and the modules share. A thread that handles an event (a pool thread
// with a readiness report or a task, the dedicated thread with a call, a local link's read
// thread with a packet) may keep follow-up work for itself instead of waking a pool thread
// for it; on a pool thread this happens inside its place among the "threads_concur" running
// ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/router_module.h"
#include "common/rc.h"
#include "platform/iocp.h"
#include "router/common/kept_work.h"
#include "router/core/engine/live_counter.h"
#include "router/core/engine/queue_man.h"
#include "router/core/engine/sync.h"
#include "router/core/engine/thread.h"

namespace iocp {

constexpr uint32_t kMaxSocketKey = 2000;
constexpr uint32_t kTaskKey = 0xFFFFFFFEu;
constexpr uint32_t kStopKey = 0xFFFFFFFDu;

// The common base of the router's message tasks: count and the shared live counter
// "iocp::CIocpTask".
class CIocpTask : public tq::RefCounted<IIocpTask> {
 private:
  engine::LiveMark<engine::kLiveIocpTask> live_;
};

// The owner of the link sockets (the connection manager): hands a readiness report to the link
// in the slot (key - 1). False when the slot holds no link.
struct IKeyResolver {
  virtual bool DispatchSocketEvent(uint32_t slot, uint32_t events) = 0;

 protected:
  ~IKeyResolver() = default;
};

class CIocp;

class CMsgQueue : public CCSI {
 public:
  CCS stateLock{true};
  bool accepting = false;          // guarded by stateLock
  CQueueMan<IIocpTask> tasks;      // push and pop under stateLock
};

class CThread : public CThreadWithStop {
 public:
  explicit CThread(CIocp* owner) : owner_(owner) {}
  CIocp* Owner() const { return owner_; }

 private:
  CIocp* owner_;
};

class CIocp : public IIocp {
 public:
  static constexpr int kDefaultConcurrency = 2;
  static constexpr int kDefaultThreads = 3;

  CIocp() = default;
  virtual ~CIocp();

  // Once per object. The watchdog (may be null) watches the pool threads ("Pool", 30000 and
  // 300000 ms). 0x200B CONN:IOCP_CREATE when the port exists or cannot be made, 0x200A when a
  // pool thread cannot start (the pool is stopped again). A concurrency of 0 or less means the
  // number of processors; a pool size of 0 or less starts no thread.
  TqErr Start(IKeyResolver* resolver, int concurrency, int poolSize, IThreadWatchDog* watchdog);
  // Closes the pool to new tasks, stops the threads (a thread still running after 1000 ms is
  // terminated and its thread object kept), then releases every queued task unrun.
  void Stop();
  // Keys 1 .. 2000 only: 0x2015 CONN:INVALID_KEY; 0x200C CONN:IOCP_ASSOCDEV on failure.
  TqErr AssociateSocket(int fd, uint32_t key);

  void Post(IIocpTask* task) override;
  bool TryPost(IIocpTask* task) override;

  bool Accepting();
  uint32_t QueuedTasks() { return msgs_.tasks.Count(); }
  // Posts a raw packet to the port (what the OS would deliver for a socket).
  bool PostPacket(uint32_t key) { return port_.post(key, 0, nullptr); }
  // True on a pool thread of any running pool (the only threads that run completions).
  static bool OnPoolThread();

  // The kept work of router/common/kept_work.h: inside a CKeepWork scope that keeps, keeps
  // the task for this thread (false elsewhere, where the caller posts it instead); whether
  // the thread keeps; whether all it kept may run after the link's next bytes; runs what it
  // kept (the caller holds no lock).
  using DeferredRun = tq::KeptRun;
  static bool DeferOnThisThread(IIocpTask* task, DeferredRun run,
                                tq::KeptOrder order = tq::KeptOrder::kInOrder) {
    return tq::KeepWorkOnThisThread(task, run, order);
  }
  static bool KeepsWork() { return tq::ThreadKeepsWork(); }
  static bool DeferredMayRunLate() { return tq::KeptWorkMayRunLate(); }
  static void RunDeferred() { tq::RunKeptWork(); }

 private:
  static uint32_t poolRoutine(void* thread);
  void stopPool();
  void runNextTask();
  void dispatch(const platform::CompletionPort::Packet& packet);

  CMsgQueue msgs_;
  platform::CompletionPort port_;
  std::vector<CThread*> pool_;                   // owned; only the starting/stopping thread
  IKeyResolver* resolver_ = nullptr;             // set at start, under the state lock
  IThreadWatchDog* watchdog_ = nullptr;          // set before the threads start
  // Places for running work ("threads_concur"): taken without a lock while one is free; a
  // thread that finds none sleeps on placeFreed_ until one is given back.
  void takePlace();
  void givePlace();
  int concurrency_ = kDefaultConcurrency;  // set before the threads start
  std::atomic<int> running_{0};
  std::atomic<int> placeWaiters_{0};
  std::mutex placeLock_;
  std::condition_variable placeFreed_;
};

}  // namespace iocp

namespace iocp {

// The scope of an event's handling on this thread (router/common/kept_work.h).
using CKeepWork = tq::KeepWorkScope;

}  // namespace iocp

// Post and TryPost on the process's running pool, after reading its accepting flag under the
// state lock: a pool that does not accept (or none) drops the task, TryPost then gives false.
void IocpPostTask(IIocpTask* task);
bool IocpTryPostTask(IIocpTask* task);
