#include "checkpointer.h"

#include <sqlite3.h>

#include <atomic>

namespace NS_TqDBSQLite3 {

namespace {
std::atomic<void (*)()> checkpointGate{nullptr};
}  // namespace

void setCheckpointGateForTesting(void (*gate)()) { checkpointGate.store(gate); }

int pragmaValue(sqlite3* db, const char* sql, int fallback) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    fallback = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return fallback;
}

bool CCheckpointer::afterCommit(int pages) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_ || failed_) return true;
  if (pending_ || running_) return false;
  if (copied_ > 0 && pages - copied_ <= kCatchUpPages) {
    copied_ = 0;
    return true;
  }
  if (!started_) {
    started_ = thread_.start("tqdb-sqlite-ckpt", [this] { run(); }) == 0;
    if (!started_) {
      failed_ = true;
      return true;
    }
  }
  pending_ = true;
  wake_.notify_one();
  return false;
}

void CCheckpointer::walStartedAgain() {
  std::lock_guard<std::mutex> guard(lock_);
  copied_ = 0;
  ++cycle_;
}

void CCheckpointer::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    if (!started_) return;
  }
  wake_.notify_one();
  thread_.join();
}

void CCheckpointer::takeSyncLevel(sqlite3* db) {
  // FULL unless the owner says otherwise.
  int level = pragmaValue(owner_, "PRAGMA main.synchronous", 2);
  if (level < 0 || level > 3) level = 2;
  const std::string sql = "PRAGMA synchronous=" + std::to_string(level);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

void CCheckpointer::run() {
  sqlite3* db = nullptr;
  // The file exists while its connection is open, and stop() is called before it closes: the
  // handle creates nothing.
  if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    std::lock_guard<std::mutex> guard(lock_);
    failed_ = true;
    return;
  }
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    pending_ = false;
    running_ = true;
    const unsigned cycle = cycle_;
    guard.unlock();
    if (void (*gate)() = checkpointGate.load()) gate();
    takeSyncLevel(db);
    // A checkpoint that finds the WAL in use copies what it can; the next request goes on.
    int frames = 0, copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    guard.lock();
    running_ = false;
    // A WAL started again since it began is one this checkpoint did not see.
    if (rc == SQLITE_OK && copied > 0 && cycle == cycle_) copied_ = copied;
  }
  guard.unlock();
  sqlite3_close_v2(db);
}

}  // namespace NS_TqDBSQLite3
