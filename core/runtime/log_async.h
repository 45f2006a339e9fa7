// The asynchronous mode of a log: callers format a line and queue it; one writer thread per
// log hands the queued lines to the log's writer.
//
// Contract:
// - Any thread may Push; only the writer thread pops (it takes the whole shared queue at once).
// - The writer thread hands each line to the log's writer and calls the log's flusher when it
//   has found no more lines for a short spin and is about to sleep, so a run of lines reaches
//   the file in few large writes.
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
// thread's private queue runs without it).
class CQueueMan {
 public:
  static LogQueueItem* const kLastLink;

  explicit CQueueMan(bool locked) : locked_(locked) {}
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
  platform::RecursiveLock lock_;
  LogQueueItem* head_ = nullptr;  // guarded by lock_
  LogQueueItem* tail_ = nullptr;  // guarded by lock_
  uint64_t count_ = 0;            // guarded by lock_
};

// Frees one item: a line back to its chunk; a flush request is answered instead (its
// memory belongs to the waiting caller).
void releaseQueueItem(LogQueueItem* item);

class AsyncLogWriter {
 public:
  explicit AsyncLogWriter(TqLogImpl* log) : log_(log), queue_(true) {}
  ~AsyncLogWriter();

  // Starts the writer thread: 0, 0x1 (no memory) or 0x4 (the thread could not be started).
  TqErr Start();
  // Stops the thread: it goes on writing queued lines for up to 1000 ms, then drops the rest
  // with one line that counts them. A thread that has not ended after 2000 ms is reported to
  // the system log and left to end on its own (it can no longer touch this object's queues).
  void Stop();
  bool Running() const { return run_ != nullptr; }

  // Queues a copy of the line. 0x1 when no memory (the line is dropped), 0x5001 when no writer
  // thread takes lines any more (the caller then writes it itself).
  TqErr QueueLine(const LogRecord& record, const char* text, size_t length);
  // Queues a flush request and waits until the writer thread has handled it and everything
  // queued before it. 0x1 when no memory, 0x5001 when no writer thread takes requests.
  TqErr FlushAndWait();

  static constexpr std::chrono::milliseconds kDrainLimit{1000};
  static constexpr std::chrono::milliseconds kJoinLimit{2000};
  static constexpr std::chrono::microseconds kSpin{50};
  // How often the spinning thread looks at the wake-up signal: each look takes the signal's
  // cache line from the callers, who write it with every line.
  static constexpr std::chrono::microseconds kLookEvery{2};

 private:
  struct Run;
  static void threadMain(std::shared_ptr<Run> run);
  TqErr push(LogQueueItem* item);

  // Sets the thread's wake-up signal; the system call of a notification is spent only when the
  // thread really sleeps.
  void wake();
  // The thread's wait for the signal: spinForWake watches it for a short while, since lines
  // tend to come in runs (true: it came, and is taken); waitForWake blocks until it comes.
  bool spinForWake();
  void waitForWake();

  TqLogImpl* log_;
  CQueueMan queue_;
  LineChunkPool chunks_{queue_.lock()};  // carved under queue_'s lock
  // The auto-reset wake-up signal. A producer stores wakeUp_ and then reads sleeping_; the
  // thread stores sleeping_ and then reads wakeUp_ (both sequentially consistent), so at least
  // one of them sees the other: either the thread does not go to sleep, or the producer
  // notifies it under wakeLock_, which the thread holds from its check until it waits.
  std::mutex wakeLock_;
  std::condition_variable wakeCond_;
  std::atomic<bool> wakeUp_{false};
  std::atomic<bool> sleeping_{false};
  // The running thread's state, or null. Changed only by Start and Stop (the log's open and
  // close, under its object lock); read by QueueLine under queue_'s lock.
  std::shared_ptr<Run> run_;
};

}  // namespace NS_TqSysLog
