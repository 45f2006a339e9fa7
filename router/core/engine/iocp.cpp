/*
 * Runs the router's task pool. Start creates the completion port and the pool threads. Each thread
 * loops in poolRoutine: it waits on the port, takes one of the concurrency places, dispatches the
 * packet, then gives the place back. A task packet pops the next queued task under the order lock
 * and runs it, while socket keys go to the key resolver. Post and TryPost queue a counted
 * reference under the state lock, then post a task packet. Stop closes the queue, wakes and stops
 * the threads, and releases what is still queued. g_running names the last pool started, for the
 * free post functions.
 */
#include "router/core/engine/iocp.h"

#include <errno.h>

#include <thread>

namespace iocp {
namespace {

// Set by Start; the destructor clears it only while it still names the pool being destroyed.
std::atomic<CIocp*> g_running{nullptr};
// Set in each pool thread at its start, so the threads of any pool answer true.
thread_local bool t_poolThread = false;

}  // namespace

CIocp::~CIocp() {
  CIocp* self = this;
  // Only clears the global if it still names this pool, so destroying an older pool leaves a newer
  // one reachable.
  g_running.compare_exchange_strong(self, nullptr);
  for (CThread* t : pool_) delete t;
  pool_.clear();
}

bool CIocp::OnPoolThread() { return t_poolThread; }

bool CIocp::Accepting() {
  CCSGuard g(&msgs_.stateLock);
  return msgs_.accepting;
}

TqErr CIocp::Start(IKeyResolver* resolver, int concurrency, int poolSize,
                   IThreadWatchDog* watchdog) {
  {
    CCSGuard g(&msgs_.stateLock);
    msgs_.accepting = true;
    resolver_ = resolver;
  }
  // A second Start finds the port already made and fails, logging EEXIST, before any thread is
  // started.
  if (port_.created()) {
    TqLogFatalEx("iocp", "Couldn't create IOCP;sys_err %r", EEXIST);
    return TQERR_CONN_IOCP_CREATE;
  }
  if (!port_.create()) {
    TqLogFatalEx("iocp", "Couldn't create IOCP;sys_err %r", errno);
    return TQERR_CONN_IOCP_CREATE;
  }
  // Published with release order, so IocpPostTask's acquire load sees a created port.
  g_running.store(this, std::memory_order_release);
  TQLOG_GATED0(TqLogInfoEx, "iocp", "IOCP created;iocp 0x%P",
               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));

  if (concurrency <= 0) concurrency = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0, so 1 is the last fallback.
  if (concurrency <= 0) concurrency = 1;
  concurrency_ = concurrency;
  watchdog_ = watchdog;

  for (int i = 0; i < poolSize; ++i) {
    auto* t = new CThread(this);
    t->StopEvent().Reset();
    TqErr err = t->StartWatched("Pool", &poolRoutine, t, watchdog_, 30000, 300000);
    // Threads already started are stopped and the error is returned; the port stays created and
    // g_running still names this pool.
    if (err) {
      TqLogFatalWithCodeEx(err, "iocp", "Couldn't start pool thread;sys_err %r", errno);
      delete t;
      stopPool();
      return err;
    }
    pool_.push_back(t);
  }
  TQLOG_GATED(TqLogInfoEx, "iocp", "Threads pool started;size %d", poolSize);
  return 0;
}

void CIocp::stopPool() {
  // Every thread is marked stopping before the wake-ups, so a thread woken by any packet leaves
  // its loop instead of dispatching it.
  for (CThread* t : pool_) t->SignalStop();
  // One stop packet for each thread, since each thread leaves after a single wake-up.
  for (size_t i = 0; i < pool_.size(); ++i)
    if (!port_.post(kStopKey, 0, nullptr))
      TqLogFatalEx("iocp", "Error in %s (%d)", __FILE__, __LINE__);
  for (CThread* t : pool_) {
    // A terminated thread runs on and still reaches its thread object and this port: the
    // object is kept (never deleted), and the port lives as long as the router.
    if (t->Stop(1000)) delete t;
  }
  pool_.clear();
  TQLOG_GATED(TqLogInfoEx, "iocp", "Threads pool stopped");
}

void CIocp::Stop() {
  {
    CCSGuard g(&msgs_.stateLock);
    msgs_.accepting = false;
  }
  stopPool();
  CCSGuard g(&msgs_.stateLock);
  // Tasks still queued after the threads are gone are released unrun; with accepting false, no
  // Post can add one meanwhile.
  msgs_.tasks.Clear();
}

TqErr CIocp::AssociateSocket(int fd, uint32_t key) {
  // A key maps to slot key - 1, so keys 1..2000 cover slots 0..1999; dispatch rejects the same
  // outside range.
  if (key < 1 || key > kMaxSocketKey) {
    TqLogFatalEx("iocp", "Invalid IOCP key specified for socket;key %P", static_cast<uint64_t>(key));
    return TQERR_CONN_INVALID_KEY;
  }
  if (!port_.associate(fd, key, platform::CompletionPort::kReadable | platform::CompletionPort::kWritable |
                                  platform::CompletionPort::kPeerClosed |
                                  platform::CompletionPort::kEdgeTriggered)) {
    TqLogFatalEx("iocp", "Couldn't associate socket with IOCP;sys_err %r;key %lu;iocp 0x%P;sock 0x%X",
                 errno, static_cast<unsigned long>(key),
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)), fd);
    return TQERR_CONN_IOCP_ASSOCDEV;
  }
  TQLOG_GATED0(TqLogInfoEx, "iocp", "Socket associated with IOCP;sock 0x%X;key %P", fd,
               static_cast<uint64_t>(key));
  return 0;
}

void CIocp::Post(IIocpTask* task) {
  {
    CCSGuard g(&msgs_.stateLock);
    // When not accepting, no reference is taken and nothing is queued, yet a task packet is still
    // posted; runNextTask then sees accepting false and returns.
    if (msgs_.accepting) {
      task->AddRef();
      msgs_.tasks.Push(task);
    }
  }
  if (!port_.post(kTaskKey, 0, nullptr)) TqLogFatalEx("iocp", "Error in %s (%d)", __FILE__, __LINE__);
}

bool CIocp::TryPost(IIocpTask* task) {
  {
    CCSGuard g(&msgs_.stateLock);
    if (!msgs_.accepting) return false;
    // The reference is taken for the queue; if the task is already queued, it is given back, so a
    // refused post leaves the count unchanged.
    task->AddRef();
    if (!msgs_.tasks.TryPush(task)) {
      task->Release();
      return false;
    }
  }
  if (!port_.post(kTaskKey, 0, nullptr)) TqLogFatalEx("iocp", "Error in %s (%d)", __FILE__, __LINE__);
  return true;
}

void CIocp::runNextTask() {
  // The order lock is taken before the pop, so tasks start one at a time in queue order.
  msgs_.Enter();
  msgs_.stateLock.Enter();
  if (!msgs_.accepting) {
    msgs_.stateLock.Leave();
    msgs_.Leave();
    return;
  }
  IIocpTask* task = msgs_.tasks.Pop();
  msgs_.stateLock.Leave();
  if (!task) {
    // With no task to leave the order lock, this path must leave it itself.
    TqLogFatalEx("iocp", "Error in %s (%d)", __FILE__, __LINE__);
    msgs_.Leave();
    return;
  }
  // The task leaves the order lock itself.
  task->Run(&msgs_);
  // Drops the reference the queue held since the post.
  task->Release();
}

void CIocp::dispatch(const platform::CompletionPort::Packet& packet) {
  if (packet.key == kTaskKey) {
    runNextTask();
    return;
  }
  // Other keys above 2000, such as the stop key when it reaches a running thread, are logged and
  // dropped.
  if (packet.key == 0 || packet.key > kMaxSocketKey) {
    TqLogFatalEx("iocp", "Error in %s (%d)", __FILE__, __LINE__);
    return;
  }
  IKeyResolver* resolver;
  {
    // Read under the state lock because Start writes it under that lock.
    CCSGuard g(&msgs_.stateLock);
    resolver = resolver_;
  }
  // The resolver gets the slot, key - 1: key 7 reaches slot 6.
  if (!resolver || !resolver->DispatchSocketEvent(packet.key - 1, packet.events))
    TqLogFatalEx("conn", "Couldn't get connection by key for IO-notification ;key 0x%I64x;ovl 0x%p;len %lu",
                 static_cast<uint64_t>(packet.key), packet.context,
                 static_cast<unsigned long>(packet.bytes));
}

void CIocp::takePlace() {
  for (;;) {
    int n = running_.load(std::memory_order_relaxed);
    while (n < concurrency_) {
      // A failed exchange reloads n, so the loop retries until the places are full.
      if (running_.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) return;
    }
    std::unique_lock<std::mutex> g(placeLock_);
    placeWaiters_.fetch_add(1);
    // Checked again under the lock that givePlace signals under: no wake-up is lost.
    placeFreed_.wait(g, [this] { return running_.load() < concurrency_; });
    // After waking, the thread loops to compete again, because another thread may take the freed
    // place first.
    placeWaiters_.fetch_sub(1);
  }
}

void CIocp::givePlace() {
  running_.fetch_sub(1, std::memory_order_release);
  if (placeWaiters_.load() > 0) {
    // Passing through the lock orders the release before a waiter's check; the signal comes
    // after it, so the waiter does not wake into a held lock.
    { std::lock_guard<std::mutex> g(placeLock_); }
    placeFreed_.notify_one();
  }
}

uint32_t CIocp::poolRoutine(void* p) {
  auto* thread = static_cast<CThread*>(p);
  CIocp* self = thread->Owner();
  IThreadWatchDog* dog = self->watchdog_;
  // Marks this thread for OnPoolThread.
  t_poolThread = true;
  TQLOG_GATED0(TqLogInfoEx, "iocp", "Pool thread started");
  for (;;) {
    if (dog) dog->SetIdle();
    platform::CompletionPort::Packet packet;
    bool ok = self->port_.get(&packet, 0xFFFFFFFFu);
    // errno is read right after get, before any other call runs.
    int err = errno;
    if (dog) dog->SetBusy();
    // Checked before handling, so a stop packet, or any packet after SignalStop, ends the loop.
    if (thread->StopSignalled()) break;
    if (!ok) {
      TqLogFatalEx("iocp", "Error in IOCP GetStatus();sys_err %r", err);
      continue;
    }
    self->takePlace();
    {
      // The keep scope lets the event's handler keep follow-up work, which runs on this thread
      // when the scope closes, still inside the place taken.
      CKeepWork keep(true);
      self->dispatch(packet);
    }
    self->givePlace();
  }
  if (dog) dog->SetIdle();
  TQLOG_GATED0(TqLogInfoEx, "iocp", "Pool thread stopped");
  return 0;
}

}  // namespace iocp

void IocpPostTask(IIocpTask* task) {
  iocp::CIocp* port = iocp::g_running.load(std::memory_order_acquire);
  // This accepting check and the one inside Post are separate lock holds; Post checks again and
  // queues nothing if the pool closed in between.
  if (port && port->Accepting()) port->Post(task);
}

bool IocpTryPostTask(IIocpTask* task) {
  iocp::CIocp* port = iocp::g_running.load(std::memory_order_acquire);
  // False when no pool is running, when it does not accept, or when the task is already queued.
  return port && port->Accepting() && port->TryPost(task);
}
