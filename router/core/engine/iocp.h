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
// Work kept on the thread (DeferOnThisThread): a thread that handles an event (a pool thread
// with a readiness report or a task, the dedicated thread with a call, a local link's read
// thread with a packet) may keep follow-up work (a link's posted sends) for itself instead of
// waking a pool thread for it. The event's handling opens a CKeepWork scope; the work runs on
// the thread at points where it holds no lock: after each chunk a link's receive loop hands up
// (RunDeferred) and at the latest when the outermost scope closes. So a message received,
// routed and sent on stays on the one thread that saw it arrive, without a wake-up or a
// context switch; on a pool thread this happens inside its place among the "threads_concur"
// running ones.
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

  // Inside a CKeepWork scope that keeps: keeps the task (with a reference) for this thread,
  // which calls run(task) once with no lock held when the event at hand is done, then
  // releases it. False elsewhere, where the caller posts the task instead.
  using DeferredRun = void (*)(IIocpTask* task);
  static bool DeferOnThisThread(IIocpTask* task, DeferredRun run);
  // True inside a scope that keeps work.
  static bool KeepsWork();
  // Runs what this thread kept so far, in the order kept, and what those runs keep in turn.
  // The caller holds no lock. Outside a keeping scope, and inside a run, it does nothing.
  static void RunDeferred();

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

// The scope of an event's handling on this thread. CKeepWork(true) lets the thread keep work
// (nested scopes join the outermost, which runs what is left when it closes); CKeepWork(false)
// stops keeping until it closes, for code that waits inside an event's handling while it
// handles others (a pump of the dedicated calls): what those keep could not run before the
// wait ends, so they hand it off. Closing restores the state before. One thread only.
class CKeepWork {
 public:
  explicit CKeepWork(bool keep);
  ~CKeepWork();
  CKeepWork(const CKeepWork&) = delete;
  CKeepWork& operator=(const CKeepWork&) = delete;

 private:
  int savedDepth_;
};

}  // namespace iocp

// Post and TryPost on the process's running pool, after reading its accepting flag under the
// state lock: a pool that does not accept (or none) drops the task, TryPost then gives false.
void IocpPostTask(IIocpTask* task);
bool IocpTryPostTask(IIocpTask* task);
