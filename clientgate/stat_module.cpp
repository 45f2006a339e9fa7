/*
 * Wraps one registry statistics module for an owner and name. Register registers the module on
 * first use, keeps the handle and announces each descriptor against it. A failed registration
 * leaves no handle, and a failed announcement unregisters the whole module. Unregister drops a
 * held handle and answers 0 in every case, so calling it again is harmless.
 */
#include "clientgate/stat_module.h"

#include "clientgate/gate_conventions.h"

namespace tqcg {

// A null name becomes an empty string, so name_ can always be logged and registered.
CStatModule::CStatModule(const void* owner, const char* name) : owner_(owner), name_(name ? name : "") {
  inited_ = true;
}

TqErr CStatModule::Register(const StatDescriptor* descriptors) {
  if (!inited_) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "CStatModule is not inited");
    return TQERR_COMMON_NOT_INITIALIZED;
  }
  if (!handle_) {
    StatModule* module = nullptr;
    TqErr e = TqMQStatRegisterModule(owner_, name_.c_str(), &module);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Cannot register statistics module;module name %s",
                  name_.c_str());
      return e;
    }
    handle_ = module;
  }
  // The list ends at the first descriptor with a null name; a null list announces nothing.
  for (const StatDescriptor* d = descriptors; d && d->name; ++d) {
    TqErr e = TqMQStatAnnounceStatisticForUserData(handle_, d->name, d->type, d->value, static_cast<size_t>(d->size),
                                                   0, nullptr);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory,
                  "Cannot announce statistics data;module '%s'; statistics name '%s'", name_.c_str(), d->name);
      Unregister();
      return e;
    }
  }
  return 0;
}

TqErr CStatModule::Unregister() {
  if (handle_) {
    TqMQStatUnregisterModule(handle_);
    handle_ = nullptr;
    TQLOG_GATED(TqLogInfoEx, kLogCategory, "Statistics module was unregistered, module name %s", name_.c_str());
  }
  return 0;
}

}  // namespace tqcg
