// The asynchronous mode of a log: callers format a line and queue it; one writer thread per
// log hands the queued lines to the log's writer.
//
// Contract:
// - Any thread may Push; only the writer thread pops (it takes the whole shared queue at once).
// - The writer thread hands each line to the log's writer and calls the log's flusher once
//   each time the queue runs dry after lines, so a batch reaches the file in one write.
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

namespace NS_TqSysLog {

class TqLogImpl;

// A one-shot signal for a flush request: the writer thread sets it, the flushing caller waits.
struct FlushSignal {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;  // guarded by lock
};

// One queued item. Lines come from the private heap with their text behind the header; flush
// requests come from the general heap and carry the caller's signal.
struct LogQueueItem {
  // null: in no queue; kLastLink: the last item of a queue; else the next item.
  LogQueueItem* link;
  bool flushRequest;
  FlushSignal* signal;  // flush requests only; owned by the waiting caller
  LogRecord record;     // lines only
  char text[1];         // lines only: the line and its NUL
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

  std::recursive_mutex& lock() { return lock_; }

 private:
  bool locked_;
  std::recursive_mutex lock_;
  LogQueueItem* head_ = nullptr;  // guarded by lock_
  LogQueueItem* tail_ = nullptr;  // guarded by lock_
  uint64_t count_ = 0;            // guarded by lock_
};

// Frees one item: a line back to the private heap; a flush request is answered instead (its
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

 private:
  struct Run;
  static void threadMain(std::shared_ptr<Run> run);
  TqErr push(LogQueueItem* item);

  // Sets the thread's wake-up signal; the system call of a notification is spent only when the
  // thread really sleeps.
  void wake();
  // The thread's wait for the signal: a short spin first, since lines tend to come in runs.
  void waitForWake();

  TqLogImpl* log_;
  CQueueMan queue_;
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
