// The DB library as a module of the process: its load-once guard "TqDB", its version note and
// its "BinaryModule" statistics (common/module_identity.h), and the start count.
#include <atomic>

#include "TqDB.h"
#include "common/module_identity.h"

TQ_MODULE_IDENTITY("TqDB");

namespace NS_TqDB {
namespace {

std::atomic<int32_t> g_starts{0};

}  // namespace
}  // namespace NS_TqDB

extern "C" TQDB_API TqErr TqDBStartup(void) {
  NS_TqDB::g_starts.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

extern "C" TQDB_API TqErr TqDBCleanup(void) {
  int32_t count = NS_TqDB::g_starts.load(std::memory_order_acquire);
  do {
    if (count <= 0) return TQERR_COMMON_NOT_INITIALIZED;
  } while (!NS_TqDB::g_starts.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  if (count == 1) CheckOpenedSchemeHandles();
  return 0;
}
