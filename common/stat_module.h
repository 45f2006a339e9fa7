// CStatModule: the holder of one statistics module of a library in the process's statistics
// registry (TqMQStat*). The registry reads the announced values from the owner's memory whenever
// it answers a query, so the owner keeps them in place until Unregister. Not locked: its owner
// uses it under the owner's lock. Messages go to the owner's log category, Category::name(): each
// category is its own instantiation, so the gated log sites of one library are never shared with
// another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TqSys.h"

namespace tq {

// One statistic to announce; an entry with a null name ends a list.
struct StatItemDesc {
  const char* name;
  uint32_t type;      // TQSTAT_TYPE_*
  const void* value;  // the owner's memory
  size_t size;
};

template <class Category>
class CStatModule {
 public:
  explicit CStatModule(const char* name) : name_(name ? name : "") {}
  CStatModule(const void* owner, const char* name) : CStatModule(name) { SetOwner(owner); }
  ~CStatModule() { Unregister(); }
  CStatModule(const CStatModule&) = delete;
  CStatModule& operator=(const CStatModule&) = delete;

  // The owner shown for the module; marks the holder inited.
  void SetOwner(const void* owner) {
    owner_ = owner;
    inited_ = true;
  }

  // Registers the module when it is not yet registered, then announces the items up to the one
  // without a name. 24 before an owner is set; the first failure is logged and returned, and a
  // failed announcement unregisters the module, so nothing of it stays behind.
  TqErr Register(const StatItemDesc* items) {
    if (!inited_) {
      TQLOG_GATED(TqLogErrorEx, Category::name(), "CStatModule is not inited");
      return TQERR_COMMON_NOT_INITIALIZED;
    }
    if (!handle_) {
      StatModule* module = nullptr;
      TqErr e = TqMQStatRegisterModule(owner_, name_.c_str(), &module);
      if (e != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, e, Category::name(), "Cannot register statistics module;module name %s",
                    name_.c_str());
        return e;
      }
      handle_ = module;
    }
    for (const StatItemDesc* item = items; item && item->name; ++item) {
      TqErr e = TqMQStatAnnounceStatisticForUserData(handle_, item->name, item->type, item->value, item->size, 0,
                                                     nullptr);
      if (e != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, e, Category::name(),
                    "Cannot announce statistics data;module '%s'; statistics name '%s'", name_.c_str(), item->name);
        Unregister();
        return e;
      }
    }
    return 0;
  }

  // Unregisters when registered (logged); the registry's code, which the caller logs in its own
  // words. The holder forgets the module either way.
  TqErr Unregister() {
    TqErr e = 0;
    if (handle_) {
      e = TqMQStatUnregisterModule(handle_);
      handle_ = nullptr;
      if (e == 0)
        TQLOG_GATED(TqLogInfoEx, Category::name(), "Statistics module was unregistered, module name %s", name_.c_str());
    }
    return e;
  }

  StatModule* handle() const { return handle_; }
  const std::string& name() const { return name_; }

 private:
  const void* owner_ = nullptr;
  std::string name_;
  StatModule* handle_ = nullptr;
  bool inited_ = false;
};

}  // namespace tq
