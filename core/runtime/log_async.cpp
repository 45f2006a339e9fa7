#include "core/runtime/log_async.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/runtime/log_impl.h"
#include "platform/area.h"
#include "platform/futex.h"
#include "platform/thread.h"

namespace NS_TqSysLog {

LogQueueItem* const CQueueMan::kLastLink = reinterpret_cast<LogQueueItem*>(1);

// ------------------------------------------------------------------------------------ queue

bool CQueueMan::Push(LogQueueItem* item) {
  std::unique_lock<platform::RecursiveLock> guard(lock_, std::defer_lock);
  if (locked_) guard.lock();
  if (item->link) {
    // A queued item pushed again would corrupt both places it is linked from.
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, "CQueueMan",
                "Push called for element already existed;0x%p", item);
    return false;
  }
  item->link = kLastLink;
  if (tail_)
    tail_->link = item;
  else
    head_ = item;
  tail_ = item;
  ++count_;
  return true;
}

LogQueueItem* CQueueMan::Pop() {
  std::unique_lock<platform::RecursiveLock> guard(lock_, std::defer_lock);
  if (locked_) guard.lock();
  LogQueueItem* item = head_;
  if (!item) return nullptr;
  if (item->link == kLastLink) {
    head_ = tail_ = nullptr;
  } else {
    head_ = item->link;
  }
  item->link = nullptr;
  --count_;
  return item;
}

void CQueueMan::SwapWith(CQueueMan& other) {
  std::unique_lock<platform::RecursiveLock> guard(lock_, std::defer_lock);
  std::unique_lock<platform::RecursiveLock> otherGuard(other.lock_, std::defer_lock);
  if (locked_) guard.lock();
  if (other.locked_) otherGuard.lock();
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(count_, other.count_);
}

uint64_t CQueueMan::Count() {
  std::unique_lock<platform::RecursiveLock> guard(lock_, std::defer_lock);
  if (locked_) guard.lock();
  return count_;
}

void CQueueMan::Clear() {
  while (LogQueueItem* item = Pop()) releaseQueueItem(item);
}

void releaseQueueItem(LogQueueItem* item) {
  if (!item->flushRequest) {
    LineChunkPool::Release(item);
    return;
  }
  // The waiting caller owns the request and frees it once it sees done; nothing of it may be
  // touched after the signal.
  FlushSignal* signal = item->signal;
  std::lock_guard<std::mutex> guard(signal->lock);
  signal->done = true;
  signal->cond.notify_all();
}

// ------------------------------------------------------------------------------ line chunks

struct LineChunk {
  LineChunkPool* pool;
  LineChunk* next;  // in the spares
  std::atomic<uint32_t> users;
  // Items start two cache lines after the header, whatever the heap's alignment: the writer
  // thread releases through the header while callers carve.
  char pad[128 - 2 * sizeof(void*) - sizeof(std::atomic<uint32_t>)];
  alignas(16) char data[1];
};

namespace {

constexpr size_t kChunkData = LineChunkPool::kChunkBytes - offsetof(LineChunk, data);
static_assert(offsetof(LogQueueItem, text) + kLineCapacity <= kChunkData,
              "a chunk holds the longest line");
static_assert(offsetof(LineChunk, data) == 128, "items start apart from the header");

}  // namespace

LineChunkPool::~LineChunkPool() {
  if (current_) endCarving();
  while (LineChunk* chunk = spares_) {
    spares_ = chunk->next;
    platform::areaFree(chunk);
  }
}

LogQueueItem* LineChunkPool::Carve(size_t size) {
  size = (size + 15) & ~static_cast<size_t>(15);
  if (size > kChunkData) return nullptr;
  if (!current_ || currentUsed_ + size > kChunkData) {
    LineChunk* chunk = spares_;
    if (chunk) {
      spares_ = chunk->next;
      --spareCount_;
    } else {
      chunk = static_cast<LineChunk*>(platform::areaMalloc(kChunkBytes));
      if (!chunk) return nullptr;
      chunk->pool = this;
      new (&chunk->users) std::atomic<uint32_t>(0);
    }
    chunk->next = nullptr;
    chunk->users.store(kCarving, std::memory_order_relaxed);
    if (current_) endCarving();
    current_ = chunk;
    currentUsed_ = 0;
    currentItems_ = 0;
  }
  auto* item = reinterpret_cast<LogQueueItem*>(current_->data + currentUsed_);
  currentUsed_ += size;
  ++currentItems_;
  item->chunk = current_;
  return item;
}

void LineChunkPool::Trim(LogQueueItem* item, size_t size) {
  size = (size + 15) & ~static_cast<size_t>(15);
  currentUsed_ = static_cast<size_t>(reinterpret_cast<char*>(item) - current_->data) + size;
  if (size == 0) --currentItems_;
}

namespace {

// A prefetch for writing: the cache line comes owned, not shared, so that the store that
// follows does not wait for the other cores' copies to go.
#if defined(__x86_64__)
// PREFETCHW (a no-op on processors without it) needs no compiler target option this way.
inline void prefetchForWrite(const char* p) { asm volatile("prefetchw %0" : : "m"(*p)); }
#else
inline void prefetchForWrite(const char* p) { __builtin_prefetch(p, 1); }
#endif

}  // namespace

void LineChunkPool::PrepareNext() const {
  constexpr size_t kAhead = 256;  // about two typical lines
  if (!current_ || currentUsed_ + kAhead > kChunkData) return;
  const char* next = current_->data + currentUsed_;
  for (size_t offset = 0; offset < kAhead; offset += 64) prefetchForWrite(next + offset);
}

void LineChunkPool::endCarving() { Release(current_, kCarving - currentItems_); }

void LineChunkPool::Release(LogQueueItem* item) { Release(item->chunk, 1); }

void LineChunkPool::Release(LineChunk* chunk, uint32_t count) {
  // acq_rel: the one who brings the count to zero sees every other user's writes to the chunk
  // before it is used again.
  if (chunk->users.fetch_sub(count, std::memory_order_acq_rel) == count)
    chunk->pool->recycle(chunk);
}

void LineChunkPool::recycle(LineChunk* chunk) {
  {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    if (spareCount_ < kMaxSpares) {
      chunk->next = spares_;
      spares_ = chunk;
      ++spareCount_;
      return;
    }
  }
  platform::areaFree(chunk);
}

// ----------------------------------------------------------------------------- writer thread

// What the thread and the log share for one run of the thread. The log may give it up (after a
// join time-out) while the thread still holds it.
struct AsyncLogWriter::Run {
  std::atomic<int32_t> stop{0};
  std::chrono::steady_clock::time_point stopTime;
  // Set under the shared queue's lock when the thread no longer takes items (it has ended, or
  // the log gave it up); pushes are refused from then on.
  bool closed = false;
  bool abandoned = false;  // guarded by the shared queue's lock
  std::mutex endLock;
  std::condition_variable endCond;
  bool ended = false;  // guarded by endLock
  platform::Thread thread;
  AsyncLogWriter* writer = nullptr;
  TqLogImpl* log = nullptr;
};

AsyncLogWriter::~AsyncLogWriter() {
  Stop();
  queue_.Clear();
}

TqErr AsyncLogWriter::Start() {
  if (run_) return 0;
  std::shared_ptr<Run> run;
  try {
    run = std::make_shared<Run>();
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
  run->writer = this;
  run->log = log_;
  log_->AddRef();  // the thread keeps the log alive, also when it is given up
  {
    std::lock_guard<platform::RecursiveLock> guard(queue_.lock());
    run_ = run;
  }
  int started;
  try {
    started = run->thread.start("TqLogWriter", [run] { threadMain(run); });
  } catch (...) {
    started = ENOMEM;
  }
  if (started != 0) {
    std::lock_guard<platform::RecursiveLock> guard(queue_.lock());
    run_.reset();
    log_->Release();
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  return 0;
}

void AsyncLogWriter::Stop() {
  std::shared_ptr<Run> run = run_;
  if (!run) return;
  run->stopTime = std::chrono::steady_clock::now();
  run->stop.exchange(1);
  wake(true);

  bool ended;
  {
    std::unique_lock<std::mutex> guard(run->endLock);
    ended = run->endCond.wait_for(guard, kJoinLimit, [&] { return run->ended; });
  }
  if (ended) {
    run->thread.join();
  } else {
    // A writer call that does not return. The thread cannot be killed safely here: it is given
    // up, keeps its own reference to the log and ends after that call without touching the
    // queues again.
    systemLogF(1, "TqSysLog", 1, "Async log thread terminated");
    {
      std::lock_guard<platform::RecursiveLock> guard(queue_.lock());
      run->abandoned = true;
      run->closed = true;
    }
    run->thread.detach();
  }
  {
    std::lock_guard<platform::RecursiveLock> guard(queue_.lock());
    run_.reset();
  }
  queue_.Clear();
}

TqErr AsyncLogWriter::push(LogQueueItem* item) {
  {
    std::lock_guard<platform::RecursiveLock> guard(queue_.lock());
    if (!run_ || run_->closed) return TQERR_LOG_NOT_OPENED_YET;
    if (!queue_.Push(item)) return TQERR_COMMON_INTERNAL_ERROR;
  }
  wake(true);  // only flush requests come this way: the caller waits for them
  return 0;
}

void AsyncLogWriter::wake(bool urgent) {
  if (urgent) urgent_.store(true);
  pending_.store(true);
  std::atomic_ref<uint32_t> sleeping(sleeping_);
  uint32_t state = sleeping.load();
  // Only the caller that takes the thread out of its wait pays for the system call.
  if ((state == kIdle || (urgent && state == kGathering)) &&
      sleeping.compare_exchange_strong(state, kAwake))
    platform::futexWake(&sleeping_, 1, false);
}

void AsyncLogWriter::waitForLines(const std::atomic<int32_t>& stop) {
  std::atomic_ref<uint32_t> sleeping(sleeping_);
  for (;;) {
    sleeping.store(kIdle);
    // The stop too: the thread may have cleared the stop's signals just after it came.
    if (pending_.load() || urgent_.load() || stop.load() != 0) break;
    platform::futexWait(&sleeping_, kIdle, nullptr, false);
  }
  sleeping.store(kAwake);
}

void AsyncLogWriter::gatherBatch(std::chrono::microseconds delay) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + delay;
  std::atomic_ref<uint32_t> sleeping(sleeping_);
  for (;;) {
    sleeping.store(kGathering);
    if (urgent_.load()) break;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    timespec wait{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
    platform::futexWait(&sleeping_, kGathering, &wait, false);
  }
  sleeping.store(kAwake);
}

TqErr AsyncLogWriter::QueueFormatted(LineFill fill, void* context) {
  uint64_t depth;
  {
    std::lock_guard<platform::RecursiveLock> guard(queue_.lock());
    if (!run_ || run_->closed) return TQERR_LOG_NOT_OPENED_YET;
    LogQueueItem* item = chunks_.Carve(offsetof(LogQueueItem, text) + kLineCapacity);
    if (!item) return TQERR_COMMON_NO_MEMORY;
    int length = 0;
    TqErr err = fill(context, &item->record, item->text, &length);
    if (err) {
      chunks_.Trim(item, 0);
      return err;
    }
    chunks_.Trim(item, offsetof(LogQueueItem, text) + static_cast<size_t>(length) + 1);
    chunks_.PrepareNext();
    item->link = nullptr;
    item->flushRequest = false;
    item->signal = nullptr;
    queue_.Push(item);  // a fresh item: never refused
    depth = queue_.Count();
  }
  // The first line of a batch wakes the thread; the ones behind it ride along, unless the
  // batch grows deep enough to be worth taking at once.
  if (depth == 1)
    wake(false);
  else if (depth == kWakeDepth)
    wake(true);
  return 0;
}

TqErr AsyncLogWriter::FlushAndWait() {
  FlushSignal signal;
  LogQueueItem* item = new (std::nothrow) LogQueueItem();
  if (!item) return TQERR_COMMON_NO_MEMORY;
  item->link = nullptr;
  item->flushRequest = true;
  item->signal = &signal;
  TqErr err = push(item);
  if (err == 0) {
    std::unique_lock<std::mutex> guard(signal.lock);
    signal.cond.wait(guard, [&] { return signal.done; });
  }
  delete item;
  return err;
}

void AsyncLogWriter::threadMain(std::shared_ptr<Run> run) {
  AsyncLogWriter* self = run->writer;
  TqLogImpl* log = run->log;
  CQueueMan local(false);

  // The next item: from the private queue, else everything the callers queued in one swap.
  auto next = [&]() -> LogQueueItem* {
    if (LogQueueItem* item = local.Pop()) return item;
    // Cleared before the swap: a line queued after it signals again.
    self->pending_.store(false);
    self->urgent_.store(false);
    std::lock_guard<platform::RecursiveLock> guard(self->queue_.lock());
    if (run->abandoned) return nullptr;
    local.SwapWith(self->queue_);
    return local.Pop();
  };
  // Written lines are given back to their chunk a run at a time: one atomic operation for
  // the lines of a chunk rather than one each.
  LineChunk* releaseChunk = nullptr;
  uint32_t releaseCount = 0;
  auto releaseLines = [&] {
    if (releaseCount) LineChunkPool::Release(releaseChunk, releaseCount);
    releaseChunk = nullptr;
    releaseCount = 0;
  };
  auto handle = [&](LogQueueItem* item) {
    if (item->flushRequest) {
      log->callFlusher();
      releaseQueueItem(item);
    } else {
      log->callWriter(&item->record, item->record.severity, item->text);
      if (item->chunk != releaseChunk) {
        releaseLines();
        releaseChunk = item->chunk;
      }
      ++releaseCount;
    }
  };
  auto abandoned = [&] {
    std::lock_guard<platform::RecursiveLock> guard(self->queue_.lock());
    return run->abandoned;
  };

  // Lines written since the last flush. They reach the file when the thread is about to
  // sleep, so a run of lines goes out in large writes rather than one flush each time the
  // thread catches up with the callers.
  bool unflushed = false;
  // Whether the thread has already waited kLingerDelay for lines after it found the queue
  // empty. While lines keep coming it waits that way, a wait they need not end: a caller pays
  // for a wake-up only when the thread has found no line for a whole delay and sleeps.
  bool lingered = false;
  while (run->stop.load() == 0) {
    LogQueueItem* item = next();
    if (!item) {
      releaseLines();
      if (abandoned()) break;
      if (unflushed) {
        unflushed = false;
        log->callFlusher();
        continue;  // lines may have come meanwhile
      }
      if (!lingered) {
        lingered = true;
        self->gatherBatch(kLingerDelay);
        continue;
      }
      lingered = false;
      self->waitForLines(run->stop);
      if (run->stop.load() == 0) self->gatherBatch(kBatchDelay);
      continue;
    }
    lingered = false;
    unflushed = !item->flushRequest;  // a flush request covers the lines before it
    handle(item);
  }
  while (!abandoned() &&
         std::chrono::steady_clock::now() - run->stopTime <= kDrainLimit) {
    LogQueueItem* item = next();
    if (!item) break;
    handle(item);
  }
  releaseLines();

  if (!abandoned()) {
    uint64_t left;
    {
      std::lock_guard<platform::RecursiveLock> guard(self->queue_.lock());
      run->closed = true;
      left = local.Count() + self->queue_.Count();
    }
    if (left) {
      LogRecord record;
      currentRecordTime(&record.time);
      record.severity = 0;
      char text[256];
      TqSysSNPrintf(text, sizeof text, "Not all messages has been writed to log; skipped %d",
                    static_cast<int>(left));
      log->callWriter(&record, 0, text);
    }
    self->queue_.Clear();
  }
  local.Clear();
  {
    std::lock_guard<std::mutex> guard(run->endLock);
    run->ended = true;
    run->endCond.notify_all();
  }
  log->Release();
}

}  // namespace NS_TqSysLog
