// The locks of a cache connection and the row image of a replicated record.
//
// Lock order: the replication server's process-wide lock (TqReplServerLockInt) is always taken
// before a connection's lock, never after it. Commit and the clearings take both because they
// hand changes on to the bound servers, which read back through the data source (connection
// lock) while the server lock is held; the server calls the data source with its own lock held.
//
// The connection lock is shared by the connection, its tables and its data source, and
// outlives the connection while a table is still referenced (a detached table takes it to find
// that it is detached). Option 0x80 turns it off for callers that serialise themselves; a guard
// remembers whether it locked, so a SetOptions inside the lock cannot unbalance it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "TqReplServer.h"

namespace NS_TqReplISAMCache {

constexpr char kLog[] = "tqrepl-isam";

struct CConnLock {
  std::recursive_mutex mutex;
  std::atomic<bool> useLock{true};
};

class ConnGuard {
 public:
  explicit ConnGuard(CConnLock* lock)
      : lock_(lock->useLock.load(std::memory_order_acquire) ? lock : nullptr) {
    if (lock_) lock_->mutex.lock();
  }
  ~ConnGuard() {
    if (lock_) lock_->mutex.unlock();
  }
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;

 private:
  CConnLock* lock_;
};

// The replication server's lock for a scope (nothing while that library is not started).
class ServerGuard {
 public:
  ServerGuard() { TqReplServerLockInt(); }
  ~ServerGuard() { TqReplServerUnlockInt(); }
  ServerGuard(const ServerGuard&) = delete;
  ServerGuard& operator=(const ServerGuard&) = delete;
};

// Every cached record begins with three i8 fields: the id at offset 0, the revision at 8 and
// the action at 16 (i8 fields are 8-aligned, so the C structure puts them there). A record is
// live when its action is 0; the system writes the row's own id into the action of a deleted
// row (a tombstone).
inline int64_t recId(const void* r) {
  int64_t v;
  std::memcpy(&v, r, 8);
  return v;
}
inline int64_t recRev(const void* r) {
  int64_t v;
  std::memcpy(&v, static_cast<const char*>(r) + 8, 8);
  return v;
}
inline int64_t recAct(const void* r) {
  int64_t v;
  std::memcpy(&v, static_cast<const char*>(r) + 16, 8);
  return v;
}
inline void setId(void* r, int64_t v) { std::memcpy(r, &v, 8); }
inline void setRev(void* r, int64_t v) { std::memcpy(static_cast<char*>(r) + 8, &v, 8); }
inline void setAct(void* r, int64_t v) { std::memcpy(static_cast<char*>(r) + 16, &v, 8); }
inline bool isLive(const void* r) { return recAct(r) == 0; }

}  // namespace NS_TqReplISAMCache
