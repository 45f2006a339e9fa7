/*
 * Registers the statistics module lazily and announces a list of items that ends with a null name.
 * A failed announcement unregisters the whole module, so the next Register registers a new module,
 * and the items announced before are gone.
 */
#include "repl/server/stat_module.h"

#include "repl/server/server_library.h"

namespace nm_TqReplServer {

TqErr CStatModule::Register(const StatItemDesc* items) {
  if (!inited_) {
    TQLOG_GATED(TqLogErrorEx, kLog, "CStatModule is not inited");
    return TQERR_COMMON_NOT_INITIALIZED;
  }
  // A later call reuses the handle and announces its items into the same module.
  if (!handle_) {
    StatModule* module = nullptr;
    TqErr e = TqMQStatRegisterModule(owner_, name_.c_str(), &module);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Cannot register statistics module;module name %s",
                  name_.c_str());
      return e;
    }
    handle_ = module;
  }
  // A null list announces nothing and returns 0.
  for (const StatItemDesc* item = items; item && item->name; ++item) {
    TqErr e = TqMQStatAnnounceStatisticForUserData(handle_, item->name, item->type, item->value,
                                                   item->size, 0, nullptr);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog,
                  "Cannot announce statistics data;module '%s'; statistics name '%s'",
                  name_.c_str(), item->name);
      Unregister();
      return e;
    }
  }
  return 0;
}

TqErr CStatModule::Unregister() {
  if (handle_) {
    // The result is ignored, and Unregister always answers 0.
    TqMQStatUnregisterModule(handle_);
    handle_ = nullptr;
    TQLOG_GATED(TqLogInfoEx, kLog, "Statistics module was unregistered, module name %s",
                name_.c_str());
  }
  return 0;
}

}  // namespace nm_TqReplServer
