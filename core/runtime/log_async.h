// The asynchronous mode of a log: callers format a line and queue it; one writer thread per
// log hands the queued lines to the log's writer.
//
// Contract:
// - Any thread may Push; only the writer thread pops (it takes the whole shared queue at once).
// - The writer thread is woken per batch, not per line: the first line queued while it sleeps
//   wakes it, and it then lets the lines gather for up to kBatchDelay (less when kWakeDepth
//   lines are queued, a flush request comes or the writer stops) before it takes them all.
//   It hands each line to the log's writer and calls the log's flusher when it has found no
//   more lines, so a run of lines reaches the file in few large writes. It then waits up to
//   kLingerDelay for more lines (ended early only as the gathering is) before it sleeps until a
//   line wakes it: under a steady flow of lines, even one line every few milliseconds, the
//   callers do not wake it, and a line waits at most kLingerDelay for the file.
// - No queued line is lost to the delay: a fatal line's flush request and the stop both end
//   the gathering at once, and the stop writes what is queued before the thread ends.
// - Start and Stop are called by the log's open and close, under the log's object lock.
// - A caller that queued a flush request blocks until the writer thread has passed it; the
//   writer thread always answers every request it takes, also when it drops lines at stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "TqSys.h"
#include "platform/recursive_lock.h"

namespace NS_TqSysLog {

class TqLogImpl;

// A one-shot signal for a flush request: the writer thread sets it, the flushing caller waits.
struct FlushSignal {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;  // guarded by lock
};

struct LineChunk;

// One queued item. Lines are carved from chunks of the private heap (LineChunkPool) with their
// text behind the header; flush requests come from the general heap and carry the caller's
// signal.
struct LogQueueItem {
  // null: in no queue; kLastLink: the last item of a queue; else the next item.
  LogQueueItem* link;
  bool flushRequest;
  FlushSignal* signal;  // flush requests only; owned by the waiting caller
  LineChunk* chunk;     // lines only: where the item was carved from
  LogRecord record;     // lines only
  char text[1];         // lines only: the line and its NUL
};

// Where queued lines live: chunks of the private heap that callers carve items from one after
// the other, so that a queued line costs no allocation of its own and the heap is not shared
// between the callers (allocating) and the writer thread (freeing) line by line.
//
// Carve is called under the lock given at construction (the shared queue's); Release from any
// thread. A chunk counts its users in one atomic word that only releases and the end of
// carving touch: it starts at kCarving when the chunk becomes the one carved from, every
// release takes off the items it gives back, and when carving moves to another chunk the
// count takes off kCarving less the items carved. Whoever brings the word to zero (every item
// given back and carving over) returns the chunk to the spares (under the lock), or to the
// heap when enough spares are kept. The carving position stays in the pool, so that callers
// and the writer thread do not write the same cache line for every line.
class LineChunkPool {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;  // holds the longest line's item
  static constexpr int kMaxSpares = 4;
  static constexpr uint32_t kCarving = 1u << 31;    // more than a chunk's items

  explicit LineChunkPool(platform::RecursiveLock& lock) : lock_(lock) {}
  // Every item must have been released.
  ~LineChunkPool();
  LineChunkPool(const LineChunkPool&) = delete;
  LineChunkPool& operator=(const LineChunkPool&) = delete;

  // An item of size bytes (at most an empty chunk's room) with its chunk set, or null when no
  // memory. The lock is held.
  LogQueueItem* Carve(size_t size);
  // Gives back the tail of the item carved last, which keeps size bytes; size 0 gives the
  // whole item back. The lock is held, as it was since the Carve.
  void Trim(LogQueueItem* item, size_t size);
  // Asks the cache for the room the next items will be carved from, for writing: the writer
  // thread last read that memory, and a line formatted into it would otherwise wait for it
  // line by line. The lock is held.
  void PrepareNext() const;
  // Gives back one carved item, or count items carved from one chunk.
  static void Release(LogQueueItem* item);
  static void Release(LineChunk* chunk, uint32_t count);

 private:
  void endCarving();
  void recycle(LineChunk* chunk);

  platform::RecursiveLock& lock_;
  LineChunk* current_ = nullptr;  // guarded by lock_: the chunk items are carved from
  size_t currentUsed_ = 0;        // guarded by lock_: bytes of current_ carved
  uint32_t currentItems_ = 0;     // guarded by lock_: items carved from current_
  LineChunk* spares_ = nullptr;   // guarded by lock_: a list through LineChunk::next
  int spareCount_ = 0;            // guarded by lock_
};

// The intrusive FIFO of a log. The lock guards head, tail and count while enabled (the writer
// thread's private queue runs without it); it is the queue's own, or one the owner shares.
class CQueueMan {
 public:
  static LogQueueItem* const kLastLink;

  explicit CQueueMan(bool locked, platform::RecursiveLock* shared = nullptr)
      : locked_(locked), lock_(shared ? *shared : ownLock_) {}
  // Appends an item that is in no queue; an item already queued is refused (false) and logged
  // as the programming error it is.
  bool Push(LogQueueItem* item);
  // The head item, taken out of the queue; null when empty.
  LogQueueItem* Pop();
  // Exchanges the contents (head, tail, count) with another queue, under this queue's lock.
  void SwapWith(CQueueMan& other);
  uint64_t Count();
  // Frees the lines and answers the flush requests still queued.
  void Clear();

  platform::RecursiveLock& lock() { return lock_; }

 private:
  bool locked_;
  platform::RecursiveLock ownLock_;
  platform::RecursiveLock& lock_;
  LogQueueItem* head_ = nullptr;  // guarded by lock_
  LogQueueItem* tail_ = nullptr;  // guarded by lock_
  uint64_t count_ = 0;            // guarded by lock_
};

// Frees one item: a line back to its chunk; a flush request is answered instead (its
// memory belongs to the waiting caller).
void releaseQueueItem(LogQueueItem* item);

class AsyncLogWriter {
 public:
  // lock: the log's format lock, which guards the shared queue too, so that a caller that
  // formats a line in place (QueueFormatted) takes one lock for the line and not two.
  AsyncLogWriter(TqLogImpl* log, platform::RecursiveLock& lock)
      : log_(log), queue_(true, &lock) {}
  ~AsyncLogWriter();

  // Starts the writer thread: 0, 0x1 (no memory) or 0x4 (the thread could not be started).
  TqErr Start();
  // Stops the thread: it goes on writing queued lines for up to 1000 ms, then drops the rest
  // with one line that counts them. A thread that has not ended after 2000 ms is reported to
  // the system log and left to end on its own (it can no longer touch this object's queues).
  void Stop();
  bool Running() const { return run_ != nullptr; }

  // Queues a line that fill formats in place (record, a text area of kLineCapacity bytes, the
  // length of the text): one lock and no copy per line. An error of fill is returned and
  // nothing is queued. 0x1 when no memory; 0x5001 when no writer thread takes lines any more
  // (fill is then not called, and the caller writes the line itself).
  using LineFill = TqErr (*)(void* context, LogRecord* record, char* text, int* length);
  TqErr QueueFormatted(LineFill fill, void* context);
  // Queues a flush request and waits until the writer thread has handled it and everything
  // queued before it. 0x1 when no memory, 0x5001 when no writer thread takes requests.
  TqErr FlushAndWait();

  static constexpr std::chrono::milliseconds kDrainLimit{1000};
  static constexpr std::chrono::milliseconds kJoinLimit{2000};
  // How long the woken thread lets lines gather before it takes them, and the queue depth
  // that ends the gathering early: a caller then pays for a wake-up once per batch.
  static constexpr std::chrono::microseconds kBatchDelay{1000};
  // How long the thread waits for more lines after it has written what it found, before it
  // sleeps until a caller wakes it. A wake-up costs the caller a system call, and another
  // processor's wake-up, on the path of whatever the caller logs about; the linger keeps those
  // off a flow of lines that comes faster than this, at one timed wake-up of the thread's own
  // per delay while the flow lasts.
  static constexpr std::chrono::microseconds kLingerDelay{20000};
  static constexpr uint64_t kWakeDepth = 4096;

 private:
  struct Run;
  static void threadMain(std::shared_ptr<Run> run);
  TqErr push(LogQueueItem* item);

  // Tells the thread that lines are queued; urgent (a flush request, a deep queue, the stop)
  // also ends the gathering of a batch. The system call of a wake-up is spent only when the
  // thread sleeps in the wait the call must end, and by one caller only.
  void wake(bool urgent);
  // The thread's waits: waitForLines blocks until a line or an urgent wake-up comes;
  // gatherBatch then waits up to delay for an urgent one. stop ends the first wait too.
  void waitForLines(const std::atomic<int32_t>& stop);
  void gatherBatch(std::chrono::microseconds delay);

  TqLogImpl* log_;
  CQueueMan queue_;
  LineChunkPool chunks_{queue_.lock()};  // carved under queue_'s lock
  // The wake-up signals. pending_: lines were queued since the thread last cleared it (set by
  // the caller whose line found the shared queue empty, so once per batch); urgent_: end the
  // gathering now. The thread clears both before it takes the shared queue, so a line queued
  // after that sets them again. sleeping_ (a futex word, used through std::atomic_ref) says
  // which wait the thread is in. A caller stores a signal and then reads sleeping_; the thread
  // stores sleeping_ and then reads the signals (all sequentially consistent), so at least
  // one of them sees the other: either the thread does not wait, or the caller sees the wait
  // and takes the thread out of it (sets kAwake, so its futex wait returns at once or is
  // woken).
  enum : uint32_t { kAwake = 0, kIdle = 1, kGathering = 2 };
  std::atomic<bool> pending_{false};
  std::atomic<bool> urgent_{false};
  alignas(4) uint32_t sleeping_ = kAwake;
  // The running thread's state, or null. Changed only by Start and Stop (the log's open and
  // close, under its object lock); read by QueueFormatted under queue_'s lock.
  std::shared_ptr<Run> run_;
};

}  // namespace NS_TqSysLog
