// The WAL checkpoints of one connection's database file, run on a thread of their own so that a
// commit never waits for one (NS_TqDBSQLite3::CCheckpointer).
//
// SQLite's automatic checkpoint runs inside the commit that takes the WAL past its threshold:
// that commit copies the WAL's pages into the database file and flushes the file before it
// returns, a stall of many times a commit's own flush. The connection turns the automatic
// checkpoint off and, from its WAL hook, asks for a checkpoint here once the WAL holds
// kCheckpointPages pages (SQLite's own threshold); the commit after the thread's checkpoint
// copies the few frames committed while it ran (afterCommit), so that the WAL starts again
// after one checkpoint of the thread instead of the thread checkpointing, two flushes each time,
// for as long as commits keep coming faster than its checkpoints end. The thread, started at
// the first request, runs a PASSIVE checkpoint (it waits for no reader or writer and copies
// only committed pages) on a handle of its own on the same file, flushing as the connection's
// own "synchronous" asks (read from the connection's handle before each checkpoint), as its
// automatic checkpoint did.
// Durability stays the WAL's: a commit is flushed into the WAL before it returns, and a
// checkpoint cut short at any point, the process killed included, leaves the file whole with the
// WAL to replay.
//
// afterCommit() and walStartedAgain() may be called from any thread (they are called inside a
// commit, under SQLite's lock of the connection); stop() by the owner only, before the
// connection's own handle closes, so that the last handle on the file is the connection's.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/thread.h"

struct sqlite3;

namespace NS_TqDBSQLite3 {

// WAL pages after a commit from which a checkpoint is asked for.
constexpr int kCheckpointPages = 1000;
// The most WAL frames left by the thread's checkpoint that a commit copies itself.
constexpr int kCatchUpPages = kCheckpointPages / 4;
// The WAL's bound. It starts again from its beginning only when a write transaction begins
// with every page of it checkpointed, which a writer that commits without a pause seldom
// leaves the thread time for; from this size on the commit checkpoints itself, as SQLite's
// automatic checkpoint would, and the next write transaction starts the WAL again.
constexpr int kWalPagesLimit = 4 * kCheckpointPages;

// The integer a PRAGMA statement reads, or fallback when it reads none.
int pragmaValue(sqlite3* db, const char* sql, int fallback);

// Called by every checkpointer's thread before each of its checkpoints, so that a test can hold
// them (null, the default: nothing). Tests only.
void setCheckpointGateForTesting(void (*gate)());

class CCheckpointer {
 public:
  // owner: the connection's handle (opened serialised), which outlives the thread.
  CCheckpointer(sqlite3* owner, std::string file) : owner_(owner), file_(std::move(file)) {}
  ~CCheckpointer() { stop(); }
  CCheckpointer(const CCheckpointer&) = delete;
  CCheckpointer& operator=(const CCheckpointer&) = delete;

  // Called by each commit that leaves the WAL at pages frames, from kCheckpointPages on. A
  // checkpoint that waits or runs serves the commits meanwhile, so that no two run back to
  // back. The WAL starts again only at a write transaction that finds every frame of it
  // checkpointed, and a checkpoint of the thread leaves out the frames committed while it ran:
  // once one has ended with at most kCatchUpPages frames left, the commit copies them itself
  // (true) and the next write transaction starts the WAL again; with more left the thread is
  // asked for another. True too when no thread serves the file (none could be made, or its
  // handle did not open, or stop() ran): the caller then checkpoints itself, as SQLite's
  // automatic checkpoint would.
  bool afterCommit(int pages);
  // Called by each commit that leaves the WAL below kCheckpointPages: it started again, and a
  // checkpoint of the thread that ended before tells nothing of it.
  void walStartedAgain();
  // Waits for a running checkpoint to end and ends the thread; requests after it are dropped.
  void stop();

 private:
  void run();
  // The owner's "synchronous" level set on the thread's handle.
  void takeSyncLevel(sqlite3* db);

  sqlite3* const owner_;
  const std::string file_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool pending_ = false;   // guarded by lock_
  bool running_ = false;   // guarded by lock_
  // Guarded by lock_: the frames of the WAL copied by the thread's last checkpoint, 0 when
  // none ended since the WAL last started again; cycle_ counts those starts.
  int copied_ = 0;
  unsigned cycle_ = 0;
  bool stopping_ = false;  // guarded by lock_
  bool started_ = false;   // guarded by lock_
  bool failed_ = false;    // guarded by lock_: no thread, or its handle did not open
  platform::Thread thread_;  // started under lock_, joined by stop() alone
};

}  // namespace NS_TqDBSQLite3
