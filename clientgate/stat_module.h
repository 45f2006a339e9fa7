// CStatModule: one statistics module of a gate object in the process's statistics registry
// (TqMQStat*). Used by its owner under the owner's lock; the registry reads the announced values
// from the owner's memory whenever it answers a query, so they stay in place until Unregister.
#pragma once

#include <cstdint>
#include <string>

#include "TqSys.h"

namespace tqcg {

// One statistic to announce; an entry with a null name ends a list.
struct StatDescriptor {
  const char* name;
  uint32_t type;       // TQSTAT_TYPE_STRING_PTR (12) or TQSTAT_TYPE_UINT32 (5)
  uint64_t size;       // 8 for type 12, 4 for type 5
  const void* value;   // the owner's memory
};

class CStatModule {
 public:
  CStatModule(const void* owner, const char* name);
  // Frees the name only: the owner unregisters first.
  ~CStatModule() = default;
  CStatModule(const CStatModule&) = delete;
  CStatModule& operator=(const CStatModule&) = delete;

  // Registers the module when it is not registered yet, then announces every entry up to the one
  // without a name. The first failure is logged and returned; a failed announcement unregisters
  // the module, so nothing of it stays behind. 24 on an object whose construction did not end.
  TqErr Register(const StatDescriptor* descriptors);
  // Unregisters when registered (logged). Always 0.
  TqErr Unregister();

  StatModule* handle() const { return handle_; }

 private:
  const void* owner_;
  std::string name_;
  StatModule* handle_ = nullptr;
  bool inited_ = false;
};

}  // namespace tqcg
