// CStatModule: the holder of one statistics module of the server library in the process's
// statistics registry (TqMQStat*): "ReplServerStatModule" for a bound server. The registry
// reads the announced values from the owner's memory whenever it answers a query, so the owner
// keeps them in place until Unregister. Used under the library lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TqSys.h"

namespace nm_TqReplServer {

// One statistic to announce; an entry with a null name ends a list.
struct StatItemDesc {
  const char* name;
  uint32_t type;  // TQSTAT_TYPE_*
  const void* value;
  size_t size;
};

class CStatModule {
 public:
  explicit CStatModule(const char* name) : name_(name) {}
  ~CStatModule() { Unregister(); }
  CStatModule(const CStatModule&) = delete;
  CStatModule& operator=(const CStatModule&) = delete;

  // The owner shown for the module; marks the holder inited.
  void SetOwner(const void* owner) {
    owner_ = owner;
    inited_ = true;
  }
  // Registers the module when it is not yet registered, then announces the items up to the
  // one without a name. 24 before SetOwner; the first failure is logged and returned, and a
  // failed announcement unregisters the module.
  TqErr Register(const StatItemDesc* items);
  // Unregisters when registered (logged); always 0.
  TqErr Unregister();

  StatModule* handle() const { return handle_; }
  const std::string& name() const { return name_; }

 private:
  const void* owner_ = nullptr;
  std::string name_;
  StatModule* handle_ = nullptr;
  bool inited_ = false;
};

}  // namespace nm_TqReplServer
