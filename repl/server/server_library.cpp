/*
 * Keeps the library's counted start and stop and its lock. Only the start that takes the count
 * from 0 to 1 makes the lock, starts compression and the crypto library, and reads the refusal
 * option. Only the stop that takes the count back to 0 deletes the lock and stops crypto. lock and
 * unlock do nothing while no lock exists.
 */
#include "repl/server/server_library.h"

#include <lzo/lzo1x.h>

#include "TqCrypt.h"

namespace nm_TqReplServer {

ReplServerLibrary& ReplServerLibrary::instance() {
  static ReplServerLibrary library;
  return library;
}

TqErr ReplServerLibrary::startup() {
  // fetch_add returns the count before the increment. Example: a second start sees 1, 1 + 1 = 2,
  // and it returns 0 at once.
  if (startCount_.fetch_add(1, std::memory_order_acq_rel) + 1 != 1 || started()) return 0;
  Lock* lock = new Lock;
  lock->usable.store(true, std::memory_order_release);
  lock_.store(lock, std::memory_order_release);
  if (lzo_init() != LZO_E_OK) return TQERR_COMMON_INTERNAL_ERROR;
  // Channel ids come from the crypto library's random pool.
  if (TqErr e = TqCryptStartup()) return e;
  cryptStarted_ = true;
  refuseNewProtocol_ = TqIniCustGetInt(TQINI_PROCESS, "options:tqrepl", "futuo_novus_tabula", 0) == 1;
  return 0;
}

TqErr ReplServerLibrary::cleanup() {
  // A stop without a start leaves the count at 0.
  int32_t count = startCount_.load(std::memory_order_acquire);
  // Decrements only while the count is positive. A failed exchange reloads count into the
  // variable, and the loop checks it again.
  do {
    if (count <= 0) return TQERR_COMMON_NOT_INITIALIZED;
  } while (!startCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  // count holds the value before the decrement, so 1 here means this was the last stop.
  if (count - 1 != 0) return 0;
  // The pointer is cleared before the delete, so started() answers false from this point on.
  Lock* lock = lock_.exchange(nullptr, std::memory_order_acq_rel);
  delete lock;
  if (cryptStarted_) TqCryptCleanup();
  cryptStarted_ = false;
  return 0;
}

void ReplServerLibrary::lock() {
  Lock* lock = lock_.load(std::memory_order_acquire);
  if (lock && lock->usable.load(std::memory_order_acquire)) lock->mutex.lock();
}

void ReplServerLibrary::unlock() {
  Lock* lock = lock_.load(std::memory_order_acquire);
  if (lock && lock->usable.load(std::memory_order_acquire)) lock->mutex.unlock();
}

bool checkStarted() {
  if (ReplServerLibrary::instance().started()) return true;
  TQLOG_GATED(TqLogErrorEx, kLog, "Need to call TqReplServerStartup() first");
  return false;
}

void logCommonError(const tq_common_error& e) {
  TQLOG_GATED(TqLogErrorWithCodeEx, e.code(), kLog, "%s", e.what());
}

}  // namespace nm_TqReplServer
