// The table-driver plug-in: the service object that the table library gets through the
// exports "GetService" and "FreeService", and the library's identity in its process (load-once
// guard "TqReplISAMCache", version note, statistics registration).
#include <new>

#include "common/module_identity.h"
#include "common/tbl_driver.h"
#include "repl/isamcache/connection.h"

TQ_MODULE_IDENTITY("TqReplISAMCache");

namespace NS_TqReplISAMCache {

class CDriver final : public TqTblDriver {
 public:
  TqErr CreateConnection(TqTblConnection** out, TqTblHostControl* host) override {
    if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
    auto* connection = new (std::nothrow) CConnection(host);
    if (!connection) return TQERR_COMMON_NO_MEMORY;
    *out = connection;
    return 0;
  }
  ~CDriver() = default;
};

namespace {

bool getService(IModuleServices*, void** service) {
  if (!service) return false;
  auto* driver = new (std::nothrow) CDriver;
  if (!driver) return false;
  *service = static_cast<TqTblDriver*>(driver);
  return true;
}

void freeService(void* service) {
  if (service) delete static_cast<CDriver*>(static_cast<TqTblDriver*>(service));
}

}  // namespace

}  // namespace NS_TqReplISAMCache

TQ_PLUGIN_EXPORTED_ENTRY_PAIR(NS_TqReplISAMCache::getService, NS_TqReplISAMCache::freeService);
