// The WAL checkpoints of one connection's database file, run on a thread of their own so that a
// commit never waits for one (NS_TqDBSQLite3::CCheckpointer).
//
// SQLite's automatic checkpoint runs inside the commit that takes the WAL past its threshold:
// that commit copies the WAL's pages into the database file and flushes the file before it
// returns, a stall of many times a commit's own flush. The connection turns the automatic
// checkpoint off and, from its WAL hook, asks for a checkpoint here once the WAL holds
// kCheckpointPages pages (SQLite's own threshold). The thread, started at the first request,
// runs a PASSIVE checkpoint (it waits for no reader or writer and copies only committed pages)
// on a handle of its own on the same file, flushing as the connection's own "synchronous" asks
// (read from the connection's handle before each checkpoint), as its automatic checkpoint did.
// Durability stays the WAL's: a commit is flushed into the WAL before it returns, and a
// checkpoint cut short at any point, the process killed included, leaves the file whole with the
// WAL to replay.
//
// request() may be called from any thread (it is called inside a commit, under SQLite's lock of
// the connection); stop() by the owner only, before the connection's own handle closes, so that
// the last handle on the file is the connection's.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/thread.h"

struct sqlite3;

namespace NS_TqDBSQLite3 {

// WAL pages after a commit from which a checkpoint is asked for.
constexpr int kCheckpointPages = 1000;
// The WAL's bound. It starts again from its beginning only when a write transaction begins
// with every page of it checkpointed, which a writer that commits without a pause seldom
// leaves the thread time for; from this size on the commit checkpoints itself, as SQLite's
// automatic checkpoint would, and the next write transaction starts the WAL again.
constexpr int kWalPagesLimit = 4 * kCheckpointPages;

// The integer a PRAGMA statement reads, or fallback when it reads none.
int pragmaValue(sqlite3* db, const char* sql, int fallback);

class CCheckpointer {
 public:
  // owner: the connection's handle (opened serialised), which outlives the thread.
  CCheckpointer(sqlite3* owner, std::string file) : owner_(owner), file_(std::move(file)) {}
  ~CCheckpointer() { stop(); }
  CCheckpointer(const CCheckpointer&) = delete;
  CCheckpointer& operator=(const CCheckpointer&) = delete;

  // Asks for a checkpoint; one asked for while another waits is the same one. False when no
  // thread serves the file (none could be made, or its handle did not open, or stop() ran):
  // the caller then checkpoints itself, as SQLite's automatic checkpoint would.
  bool request();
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
  bool stopping_ = false;  // guarded by lock_
  bool started_ = false;   // guarded by lock_
  bool failed_ = false;    // guarded by lock_: no thread, or its handle did not open
  platform::Thread thread_;  // started under lock_, joined by stop() alone
};

}  // namespace NS_TqDBSQLite3
