// The process's statistics registry (CMQStat) behind the TqMQStat* exports and the router's
// IStat plug-in interface.
//
// Modules are kept in a map from name (byte order, a shorter prefix first) to the modules of
// that name in registration order; a module's statistics sit in a vector whose slot i holds the
// statistic with index i, or null after a revoke (a new statistic takes the first empty slot).
// Handles are numbers from one process-wide counter, never handed out twice while the library is
// loaded: the memory of a freed entry may come back at the next allocation, its handle does not.
// The registry maps handles to entries, so a handle that is no longer registered is refused
// without being read, even when a new entry sits at the old entry's address. A module's handle is
// also its index in queries (stat_query.h).
//
// Locks: lock_ (re-entrant) guards the map, the handle maps, every module's vector and
// routerHandler_; it is held for a whole query listing (stat_query.h). handlesLock_ is a leaf
// lock that additionally guards the statistics' handle map for Lock/UnlockStatisticData, which do
// not take lock_ (a publisher holding a statistic's lock never waits for the registry); nothing
// else is taken while it is held. A lockable statistic's own lock is taken inside lock_ while its
// value is rendered. requestCounter_ is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TqSys.h"
#include "common/router_module.h"
#include "core/mq/optional_lock.h"

// One statistic; handle is the statistic handle that its publisher holds.
struct StatItem {
  uint64_t handle = 0;
  const void* data = nullptr;  // publisher memory, or the IStatFunctor of types 14 and 15
  int32_t type = 0;
  int32_t size = 0;            // value bytes (the given size for types 10 and 11)
  uint32_t index = 0;          // slot in the module's vector
  char name[255] = {};         // cut to 254 characters
  std::recursive_mutex* lock = nullptr;  // only for a lockable statistic
  bool lockable = false;
  bool ownsFunctor = false;    // types 14, 15: the registry holds one reference
};

// One registered module; handle is the module handle that its publisher holds.
struct StatModule {
  uint64_t handle = 0;
  const void* owner = nullptr;
  std::string name;
  std::vector<StatItem*> statistics;  // guarded by the registry lock
};

namespace NS_TqSys::NS_Stat {

constexpr const char* kStatCategory = "MQ_stat";
constexpr const char* kBinaryModuleName = "BinaryModule";

// Set by the router plug-in (stat_router.h) to be told when the router has started.
struct OnRouterStartedHandler {
  virtual TqErr OnRouterStarted(IRouter* router) = 0;

 protected:
  ~OnRouterStartedHandler() = default;
};

class CMQStat final : public IStat {
 public:
  using ModuleList = std::vector<StatModule*>;
  using ModuleMap = std::map<std::string, ModuleList>;

  CMQStat() = default;
  ~CMQStat();
  CMQStat(const CMQStat&) = delete;
  CMQStat& operator=(const CMQStat&) = delete;

  TqErr RegisterModule(const void* owner, const char* name, StatModule** module) override;
  TqErr UnregisterModule(StatModule* module) override;
  TqErr AnnounceStatisticForUserData(StatModule* module, const char* name, uint32_t type,
                                     const void* data, size_t size, bool lockable,
                                     StatItem** stat) override;
  TqErr AnnounceFunctor(StatModule* module, const char* name, IStatFunctor* functor,
                        bool lockable, bool hidden, StatItem** stat) override;
  TqErr LockStatisticData(StatModule* module, StatItem* stat) override;
  TqErr UnlockStatisticData(StatModule* module, StatItem* stat) override;
  TqErr RevokeStatisticData(StatModule* module, StatItem* stat) override;
  TqErr PurgeStatistics(StatModule* module) override;
  TqErr OnRouterStarted(IRouter* router) override;
  TqErr LogBinaryModules() override;

  // For the query listing (stat_query.cpp), which holds lock() around modules().
  NS_TqMQ::COptionalLock& lock() { return lock_; }
  const ModuleMap& modules() const { return modules_; }

  // The next request number (atomic increment, the new value).
  uint32_t NextRequestNumber() { return requestCounter_.fetch_add(1) + 1; }
  void ResetRequestCounter() { requestCounter_.store(0); }

  // Installs the router plug-in's handler; clearing only clears the given one.
  void SetRouterHandler(OnRouterStartedHandler* handler);
  void ClearRouterHandler(OnRouterStartedHandler* handler);

  // The statistic behind a handle, or null when it is not (or no longer) announced.
  StatItem* FindStatistic(const StatItem* handle);

 private:
  TqErr Announce(StatModule* module, const char* name, uint32_t type, const void* data,
                 size_t size, bool lockable, StatItem** stat);
  // The module behind a handle, or null when it is not registered; under lock_.
  StatModule* FindModule(const StatModule* handle) const;
  // Empties slot index of the module and frees its statistic; under lock_.
  void FreeSlot(StatModule* module, uint32_t index);

  std::atomic<uint32_t> requestCounter_{0};
  NS_TqMQ::COptionalLock lock_;
  ModuleMap modules_;                             // guarded by lock_
  std::unordered_map<uint64_t, StatModule*> modulesByHandle_;  // guarded by lock_
  std::mutex handlesLock_;
  std::unordered_map<uint64_t, StatItem*> statsByHandle_;  // changed under lock_ and handlesLock_
  OnRouterStartedHandler* routerHandler_ = nullptr;  // guarded by lock_
};

// The registry, made at its first use under the creation lock; null when it cannot be made.
CMQStat* statRegistry();
// Destroys the registry (library unload); later uses make a new one.
void destroyStatRegistry();

// Appends the value text of a statistic (the statistic's lock, if any, is taken here). named:
// the query named this statistic (a hidden functor runs only then). False when the text could
// not be made for lack of memory (nothing further of the module is then listed).
bool appendStatValue(const StatItem& stat, bool named, std::string* out);

// The binary's registration (TqMQStatSetBinaryModuleVersion).
TqErr setBinaryModuleVersion(const void* binary, const void** owner, const char** name,
                             StatModule** module, char* version, int32_t versionSize,
                             char* path, int32_t pathSize);

}  // namespace NS_TqSys::NS_Stat
