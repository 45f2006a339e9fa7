// The process-wide state of the replication server library: the start count, the one
// recursive library lock with its usable flag, the new-protocol refusal flag read at the first
// start, and the registry of bound servers and open channels. Every export runs in the frame
// below: start checked, lock held, internal exceptions turned into codes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "TqSys.h"
#include "repl/shared/repl_s2c_writer.h"

namespace nm_TqReplServer {

using nm_TqReplShared::lrpcq_error;
using nm_TqReplShared::tq_common_error;

constexpr char kLog[] = "TqReplServer";
constexpr char kLogUtils[] = "TqReplUtils";

class CReplServer;
class ReplChannel;  // one subscribed client, made by the OPEN handling

// A range of revisions of one table: low..high with hasHigh, else every revision from low on
// (high 0).
struct ReplRevisionRange {
  int64_t low = 0;
  int64_t high = 0;
  uint8_t hasHigh = 0;
};
// The changed tables of one transaction key, by table name (byte-wise order).
using PendingSet = std::map<std::string, ReplRevisionRange>;

// The servers by stream name, the channels by channel id and the pending sets of the
// transaction keys now in a transaction; guarded by the library lock.
struct ReplServerRegistry {
  std::map<std::string, CReplServer*> servers;
  std::map<uint64_t, ReplChannel*> channels;
  std::map<const void*, PendingSet> transactions;
};

// The library's state; lives for the process (a static object of the library).
class ReplServerLibrary {
 public:
  static ReplServerLibrary& instance();

  // Counted start and stop as the exports TqReplServerStartup / TqReplServerCleanup.
  TqErr startup();
  TqErr cleanup();

  // Whether the lock exists (the library is started).
  bool started() const { return lock_.load(std::memory_order_acquire) != nullptr; }
  void lock();
  void unlock();

  // 1 when [options:tqrepl] futuo_novus_tabula = 1 at the first start.
  bool refuseNewProtocol() const { return refuseNewProtocol_; }
  // Guarded by the library lock.
  ReplServerRegistry& registry() { return registry_; }

 private:
  struct Lock {
    std::recursive_mutex mutex;
    std::atomic<bool> usable{false};
  };
  std::atomic<int32_t> startCount_{0};
  std::atomic<Lock*> lock_{nullptr};  // made by the first start, deleted by the last stop
  bool refuseNewProtocol_ = false;
  bool cryptStarted_ = false;  // the crypto library was started by the first start
  ReplServerRegistry registry_;
};

// Holds the library lock for a scope (nothing when the library is not started).
class LibraryLock {
 public:
  LibraryLock() { ReplServerLibrary::instance().lock(); }
  ~LibraryLock() { ReplServerLibrary::instance().unlock(); }
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
};

// The start check of every export: logs "Need to call TqReplServerStartup() first" and
// answers false before the start.
bool checkStarted();

// Logs an internal failure the way every export reports it.
void logCommonError(const tq_common_error& e);

// Runs body under the library lock after the start check, catching what it throws:
// tq_common_error becomes its code (logged), no memory becomes 1.
template <class Body>
TqErr runLocked(Body&& body) {
  if (!checkStarted()) return TQERR_COMMON_NOT_INITIALIZED;
  LibraryLock lock;
  try {
    return body();
  } catch (const tq_common_error& e) {
    logCommonError(e);
    return e.code();
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

}  // namespace nm_TqReplServer
