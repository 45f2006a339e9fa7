// What an in-memory connection shares with its tables: the lock that serialises them, the
// corrupted flag and the option that turns the lock off. It is a counted block held by the
// connection and by every table, so a table handle that outlives its connection still finds a
// live lock and answers DB:NOT_CONNECTED instead of touching freed memory.
#pragma once

#include <atomic>
#include <mutex>

#include "common/rc.h"
#include "tbl/isam/area_alloc.h"

namespace NS_TqISAM {

class CConnShared : public AreaObject {
 public:
  void AddRef() { refs_.add(); }
  void Release() {
    if (refs_.release()) delete this;
  }

  // The critical section of the connection and all its tables; recursive, so an enumeration
  // callback may call back into the connection on the same thread.
  std::recursive_mutex cs;
  // Whether cs is used (option 0x80 clears it). Changed only while no thread is inside.
  std::atomic<bool> lockOn{true};
  // Set by a failed undo; guarded by cs.
  int32_t corrupted = 0;
  // Enumerations running on the connection's tables (a callback may start another); guarded
  // by cs. A rollback would undo changes under their positions, so it waits until they end.
  uint32_t enumerations = 0;

 private:
  tq::RefCount refs_;
};

// Holds the connection's lock for a scope when the lock is on. Whether it was taken is
// remembered, so a change of the option inside the scope cannot unbalance it.
class ConnLock {
 public:
  explicit ConnLock(CConnShared* shared) : shared_(shared), taken_(shared->lockOn.load()) {
    if (taken_) shared_->cs.lock();
  }
  ~ConnLock() {
    if (taken_) shared_->cs.unlock();
  }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;

 private:
  CConnShared* shared_;
  bool taken_;
};

}  // namespace NS_TqISAM
