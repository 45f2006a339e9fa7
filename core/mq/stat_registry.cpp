/*
 * Keeps a process-wide registry of statistics. Publishers register modules, announce named values
 * in them by type and data pointer, and later revoke or purge them; appendStatValue turns one
 * value into text for queries. Modules and statistics are handed out as counter values cast to
 * pointers and mapped back through modulesByHandle_ and statsByHandle_, so a stale handle is
 * simply not found. lock_ guards the module tables and slot vectors, and handlesLock_ alone guards
 * the statistic handle map. A lockable statistic carries its own recursive mutex, which a
 * publisher holds from LockStatisticData until UnlockStatisticData. The C exports create the
 * registry lazily through statRegistry and forward to it, and destroyStatRegistry deletes it so
 * that the next call builds a new one.
 */
#include "core/mq/stat_registry.h"

#include <cstring>
#include <new>

#include "core/mq/stat_query.h"
#include "core/runtime/version_info.h"
#include "platform/area.h"
#include "platform/version_note.h"

namespace NS_TqSys::NS_Stat {

namespace {

using NS_TqMQ::COptionalLockGuard;

// Announce rejects any type number above this one.
constexpr uint32_t kMaxType = TQSTAT_TYPE_ACTION;
constexpr size_t kMaxSize = 0xFFFFFFFEu;
// Includes the terminator byte, so at most kStatNameCapacity - 1 characters of a name are kept.
constexpr size_t kStatNameCapacity = sizeof(StatItem::name);
// Upper bound of a text that a type-12 statistic points at.
constexpr int kMaxPointedText = 0xFFFF;

// RegisterModule and Announce reject any name containing a double quote.
bool hasQuote(const char* name) { return std::strchr(name, '"') != nullptr; }

// The value size of a type; types 10 and 11 take the announced size.
int32_t valueSize(uint32_t type, size_t given) {
  switch (type) {
    case TQSTAT_TYPE_NONE:
      return 0;
    case TQSTAT_TYPE_CHAR:
    case TQSTAT_TYPE_UCHAR:
      return 1;
    case TQSTAT_TYPE_UINT16:
    case TQSTAT_TYPE_INT16:
    case TQSTAT_TYPE_WORD:
      return 2;
    case TQSTAT_TYPE_UINT32:
    case TQSTAT_TYPE_INT32:
      return 4;
    case TQSTAT_TYPE_UINT64:
    case TQSTAT_TYPE_INT64:
      return 8;
    case TQSTAT_TYPE_BYTES:
    case TQSTAT_TYPE_STRING:
      // The size goes through uint32_t, and appendUnlocked reads it back the same way, so any size
      // up to kMaxSize comes back as announced.
      return static_cast<int32_t>(static_cast<uint32_t>(given));
    case TQSTAT_TYPE_TIME:
      return 10;
    // The remaining types (pointed text, functor, action) keep a pointer in data, so their size is
    // a pointer's and the given size is ignored.
    default:
      return static_cast<int32_t>(sizeof(void*));
  }
}

// The name as the statistic keeps it (cut to its field).
std::string keptName(const char* name) {
  // Because names are cut, two names that agree in their first kStatNameCapacity - 1 characters
  // count as one name in Announce's duplicate check.
  return std::string(name, strnlen(name, kStatNameCapacity - 1));
}

template <class T>
T load(const void* data) {
  T v;
  // memcpy reads the value at any address, since a publisher's data need not be aligned for T.
  std::memcpy(&v, data, sizeof v);
  return v;
}

// Formats into a 64-byte stack buffer and appends what was written; a formatting error or an empty
// result appends nothing.
void appendFormatted(std::string* out, const char* format, ...) {
  char buf[64];
  va_list args;
  va_start(args, format);
  int n = TqSysVSNPrintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n > 0) out->append(buf, static_cast<size_t>(n));
}

// Appends one statistic's value without taking its lock. It returns false only when the byte-type
// buffer can't be sized or allocated; every other case returns true.
bool appendUnlocked(const StatItem& stat, bool named, std::string* out) {
  switch (stat.type) {
    case TQSTAT_TYPE_NONE:
      return true;
    case TQSTAT_TYPE_CHAR:
    case TQSTAT_TYPE_UCHAR:
      // Characters are appended raw, not as numbers.
      out->push_back(load<char>(stat.data));
      return true;
    case TQSTAT_TYPE_UINT16:
    case TQSTAT_TYPE_WORD:
      appendFormatted(out, "%u", static_cast<unsigned>(load<uint16_t>(stat.data)));
      return true;
    case TQSTAT_TYPE_INT16:
      appendFormatted(out, "%d", static_cast<int>(load<int16_t>(stat.data)));
      return true;
    case TQSTAT_TYPE_UINT32:
      appendFormatted(out, "%u", load<uint32_t>(stat.data));
      return true;
    case TQSTAT_TYPE_INT32:
      appendFormatted(out, "%d", load<int32_t>(stat.data));
      return true;
    case TQSTAT_TYPE_UINT64:
      appendFormatted(out, "%I64u", load<uint64_t>(stat.data));
      return true;
    case TQSTAT_TYPE_INT64:
      appendFormatted(out, "%I64d", load<int64_t>(stat.data));
      return true;
    case TQSTAT_TYPE_BYTES: {
      size_t size = static_cast<uint32_t>(stat.size);
      // Allows three output bytes per input byte plus a terminator, e.g. a 4-byte value gets a
      // 13-byte buffer; the capacity must fit the int the formatter takes.
      size_t capacity = 3 * size + 1;
      if (capacity > 0x7FFFFFFF) return false;
      char* text = static_cast<char*>(platform::areaMalloc(capacity));
      if (!text) return false;
      int n = TqSysSNPrintf(text, static_cast<int>(capacity), "%.*z", static_cast<int>(size),
                            stat.data);
      if (n > 0) out->append(text, static_cast<size_t>(n));
      platform::areaFree(text);
      return true;
    }
    case TQSTAT_TYPE_STRING: {
      // Read within the announced size: the publisher's text need not be terminated there.
      const char* text = static_cast<const char*>(stat.data);
      out->append(text, strnlen(text, static_cast<uint32_t>(stat.size)));
      return true;
    }
    case TQSTAT_TYPE_STRING_PTR: {
      // data holds the address of the text, not the text itself, and the read is capped at
      // kMaxPointedText characters.
      const char* text = load<const char*>(stat.data);
      if (!text) {
        out->append("(NULL)");
        return true;
      }
      out->append(text, strnlen(text, kMaxPointedText));
      return true;
    }
    case TQSTAT_TYPE_TIME: {
      char text[32];
      int n = TqSysSNPrintf(text, sizeof text, "%.7t", stat.data);
      if (n > 0) out->append(text, static_cast<size_t>(n));
      return true;
    }
    case TQSTAT_TYPE_FUNCTOR:
    case TQSTAT_TYPE_ACTION: {
      // A hidden (action) statistic shows as *** unless named is set, so its functor runs only
      // then.
      if (stat.type == TQSTAT_TYPE_ACTION && !named) {
        out->append("***");
        return true;
      }
      auto* functor = static_cast<IStatFunctor*>(const_cast<void*>(stat.data));
      // The functor allocates the text and gets it back through FreeResult after the copy; a null
      // result is shown as NULL.
      char* text = functor->Invoke();
      if (!text) {
        out->append("NULL");
        return true;
      }
      out->append(text);
      functor->FreeResult(text);
      return true;
    }
    default:
      return true;
  }
}

// Serialises creating and destroying the registry in statRegistry and destroyStatRegistry.
std::mutex g_creationLock;
std::atomic<CMQStat*> g_registry{nullptr};

// Shared by every registry of the process, so that a registry made again after a destroy hands
// out no handle of the one before.
std::atomic<uint64_t> g_nextHandle{1};

// Handles are counter values dressed as pointers, not addresses; callers only pass them back, and
// these two helpers convert between the forms.
uint64_t handleValue(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

template <class T>
T* handleOf(uint64_t value) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(value));
}

}  // namespace

// Takes the statistic's recursive lock if it has one, so a read waits while a publisher holds it
// through LockStatisticData, and a thread that already holds it can still read.
bool appendStatValue(const StatItem& stat, bool named, std::string* out) {
  if (stat.lock) {
    std::lock_guard<std::recursive_mutex> guard(*stat.lock);
    return appendUnlocked(stat, named, out);
  }
  return appendUnlocked(stat, named, out);
}

// Each filled slot goes through FreeSlot so its handle is dropped and any owned functor released
// before the module itself is deleted.
CMQStat::~CMQStat() {
  for (auto& entry : modules_) {
    for (StatModule* module : entry.second) {
      for (uint32_t i = 0; i < module->statistics.size(); ++i)
        if (module->statistics[i]) FreeSlot(module, i);
      delete module;
    }
  }
}

// One name may be registered by several owners, each getting its own module in the list under that
// name; a repeated name and owner pair is refused.
TqErr CMQStat::RegisterModule(const void* owner, const char* name, StatModule** module) {
  if (!owner || !name || !*name || !module) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (hasQuote(name)) return TQERR_MQSTAT_INVALID_NAME;
  COptionalLockGuard guard(lock_);
  try {
    auto it = modules_.find(name);
    if (it != modules_.end())
      for (StatModule* m : it->second)
        if (m->owner == owner) return TQERR_MQSTAT_ALREADY_REGISTERED;
    // Uses throwing new; its bad_alloc falls through to the outer catch and becomes
    // TQERR_COMMON_NO_MEMORY.
    auto* made = new StatModule();
    made->handle = g_nextHandle.fetch_add(1);
    made->owner = owner;
    made->name = name;
    try {
      modulesByHandle_.emplace(made->handle, made);
      // operator[] may create an empty list before push_back fails, so the rollback removes an
      // empty list and the handle entry before rethrowing.
      modules_[name].push_back(made);
    } catch (...) {
      modulesByHandle_.erase(made->handle);
      auto again = modules_.find(name);
      if (again != modules_.end() && again->second.empty()) modules_.erase(again);
      delete made;
      throw;
    }
    *module = handleOf<StatModule>(made->handle);
    return 0;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

// Takes no lock; each caller here holds lock_ while calling it and using the result.
StatModule* CMQStat::FindModule(const StatModule* handle) const {
  auto it = modulesByHandle_.find(handleValue(handle));
  return it == modulesByHandle_.end() ? nullptr : it->second;
}

// Guarded by handlesLock_ only, so LockStatisticData and UnlockStatisticData find a statistic
// without taking lock_.
StatItem* CMQStat::FindStatistic(const StatItem* handle) {
  std::lock_guard<std::mutex> guard(handlesLock_);
  auto it = statsByHandle_.find(handleValue(handle));
  return it == statsByHandle_.end() ? nullptr : it->second;
}

TqErr CMQStat::UnregisterModule(StatModule* handle) {
  if (!handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Statistics are freed first, in their own pass under lock_; a handle that is not registered
  // then fails the lookup below.
  PurgeStatistics(handle);
  COptionalLockGuard guard(lock_);
  StatModule* module = FindModule(handle);
  if (!module) return TQERR_MQSTAT_NOT_REGISTERED;
  auto it = modules_.find(module->name);
  if (it != modules_.end()) {
    ModuleList& list = it->second;
    for (auto m = list.begin(); m != list.end(); ++m) {
      if (*m == module) {
        list.erase(m);
        break;
      }
    }
    // The name's entry goes with its last module, so a later RegisterModule of that name starts a
    // fresh list.
    if (list.empty()) modules_.erase(it);
  }
  modulesByHandle_.erase(module->handle);
  delete module;
  return 0;
}

TqErr CMQStat::Announce(StatModule* handle, const char* name, uint32_t type, const void* data,
                        size_t size, bool lockable, StatItem** stat) {
  // Checks run in this order, so e.g. a quoted name on an unknown module yields
  // TQERR_MQSTAT_INVALID_NAME.
  if (!handle || !name || !*name || !data) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (hasQuote(name)) return TQERR_MQSTAT_INVALID_NAME;
  if (size > kMaxSize) return TQERR_COMMON_BUFFER_TOO_LARGE;
  COptionalLockGuard guard(lock_);
  StatModule* module = FindModule(handle);
  if (!module) return TQERR_MQSTAT_NOT_REGISTERED;
  std::string kept = keptName(name);
  for (StatItem* s : module->statistics)
    if (s && kept == s->name) return TQERR_MQSTAT_ALREADY_ANNOUNCED;
  if (type > kMaxType) return TQERR_MQSTAT_NOT_REGISTERED;

  auto* made = new (std::nothrow) StatItem();
  if (!made) return TQERR_COMMON_NO_MEMORY;
  made->data = data;
  made->type = static_cast<int32_t>(type);
  made->size = valueSize(type, size);
  made->lockable = lockable;
  // new StatItem() zero-fills the item, so the name copied without its terminator still ends in
  // one.
  std::memcpy(made->name, kept.data(), kept.size());
  if (lockable) {
    made->lock = new (std::nothrow) std::recursive_mutex();
    if (!made->lock) {
      delete made;
      return TQERR_COMMON_NO_MEMORY;
    }
  }
  std::vector<StatItem*>& slots = module->statistics;
  size_t index = 0;
  while (index < slots.size() && slots[index]) ++index;
  // The handle is taken before insertion so the map and the slot hold the same one; a failed
  // insertion leaves that number unused.
  made->handle = g_nextHandle.fetch_add(1);
  try {
    {
      std::lock_guard<std::mutex> handles(handlesLock_);
      statsByHandle_.emplace(made->handle, made);
    }
    if (index == slots.size()) slots.push_back(made);
    else slots[index] = made;
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> handles(handlesLock_);
    statsByHandle_.erase(made->handle);
    delete made->lock;
    delete made;
    return TQERR_COMMON_NO_MEMORY;
  }
  made->index = static_cast<uint32_t>(index);
  // The reference is taken only after every failure path, so no failure needs a Release; FreeSlot
  // releases it because ownsFunctor is set.
  if (type == TQSTAT_TYPE_FUNCTOR || type == TQSTAT_TYPE_ACTION) {
    made->ownsFunctor = true;
    static_cast<IStatFunctor*>(const_cast<void*>(data))->AddRef();
  }
  // The handle out-pointer is optional.
  if (stat) *stat = handleOf<StatItem>(made->handle);
  return 0;
}

TqErr CMQStat::AnnounceStatisticForUserData(StatModule* module, const char* name, uint32_t type,
                                            const void* data, size_t size, bool lockable,
                                            StatItem** stat) {
  return Announce(module, name, type, data, size, lockable, stat);
}

TqErr CMQStat::AnnounceFunctor(StatModule* module, const char* name, IStatFunctor* functor,
                               bool lockable, bool hidden, StatItem** stat) {
  // The size 0 does not matter, since valueSize gives these types the pointer size.
  return Announce(module, name, hidden ? TQSTAT_TYPE_ACTION : TQSTAT_TYPE_FUNCTOR, functor, 0,
                  lockable, stat);
}

// The module argument is only checked for null; the statistic is found by its own handle. The lock
// stays held until UnlockStatisticData on the same thread, and nested locks need as many unlocks.
TqErr CMQStat::LockStatisticData(StatModule* module, StatItem* handle) {
  if (!module || !handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  StatItem* stat = FindStatistic(handle);
  if (!stat) return TQERR_MQSTAT_NOT_ANNOUNCED;
  if (!stat->lockable || !stat->lock) return TQERR_MQSTAT_LAME_STATISTIC;
  stat->lock->lock();
  return 0;
}

TqErr CMQStat::UnlockStatisticData(StatModule* module, StatItem* handle) {
  if (!module || !handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  StatItem* stat = FindStatistic(handle);
  if (!stat) return TQERR_MQSTAT_NOT_ANNOUNCED;
  if (!stat->lockable || !stat->lock) return TQERR_MQSTAT_LAME_STATISTIC;
  stat->lock->unlock();
  return 0;
}

// Requires a filled slot. The slot is emptied and the handle erased before freeing, so later
// lookups by that handle fail.
void CMQStat::FreeSlot(StatModule* module, uint32_t index) {
  StatItem* stat = module->statistics[index];
  module->statistics[index] = nullptr;
  {
    std::lock_guard<std::mutex> handles(handlesLock_);
    statsByHandle_.erase(stat->handle);
  }
  if (stat->ownsFunctor) static_cast<IStatFunctor*>(const_cast<void*>(stat->data))->Release();
  delete stat->lock;
  delete stat;
}

TqErr CMQStat::RevokeStatisticData(StatModule* handle, StatItem* statHandle) {
  if (!handle || !statHandle) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard guard(lock_);
  StatModule* module = FindModule(handle);
  if (!module) return TQERR_MQSTAT_NOT_REGISTERED;
  // A handle that was revoked before is found no more, whatever took its memory since.
  StatItem* stat = FindStatistic(statHandle);
  if (!stat) return TQERR_MQSTAT_NOT_ANNOUNCED;
  uint32_t index = stat->index;
  if (index >= module->statistics.size()) return TQERR_MQSTAT_LAME_STATISTIC;
  if (!module->statistics[index]) return TQERR_MQSTAT_NOT_ANNOUNCED;
  FreeSlot(module, index);
  return 0;
}

TqErr CMQStat::PurgeStatistics(StatModule* handle) {
  if (!handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard guard(lock_);
  StatModule* module = FindModule(handle);
  if (!module) return TQERR_MQSTAT_NOT_REGISTERED;
  // Slots are emptied but the vector keeps its length, so later announcements refill them from the
  // lowest index.
  for (uint32_t i = 0; i < module->statistics.size(); ++i)
    if (module->statistics[i]) FreeSlot(module, i);
  return 0;
}

void CMQStat::SetRouterHandler(OnRouterStartedHandler* handler) {
  COptionalLockGuard guard(lock_);
  routerHandler_ = handler;
}

// Only the handler currently set is cleared, so clearing an older handler leaves a newer one in
// place.
void CMQStat::ClearRouterHandler(OnRouterStartedHandler* handler) {
  COptionalLockGuard guard(lock_);
  if (routerHandler_ == handler) routerHandler_ = nullptr;
}

// The handler runs while lock_ is held; without one, the call logs a fatal message and returns the
// fatal code.
TqErr CMQStat::OnRouterStarted(IRouter* router) {
  COptionalLockGuard guard(lock_);
  if (routerHandler_) {
    routerHandler_->OnRouterStarted(router);
    return 0;
  }
  TqLogFatalEx(kStatCategory, "Functiom CMQStat::OnRouterStarted is fictitious and incorrect used");
  return TQERR_COMMON_EXITCODE_FATAL;
}

TqErr CMQStat::LogBinaryModules() {
  std::string text;
  try {
    runStatQuery(this, "GET stats BinaryModule", &text, 1);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  size_t pos = 0;
  // Example: a 5000-character line is logged as pieces of 2047, 2047 and 906 characters, and an
  // empty line logs nothing.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // Lines of up to 2047 characters; a longer one goes out in pieces.
    size_t length = end - pos;
    while (length > 0) {
      size_t piece = length > 2047 ? 2047 : length;
      std::string line = text.substr(pos, piece);
      // Passing the line through "%s" keeps any % in the text from being read as a format.
      TqLog("%s", line.c_str());
      pos += piece;
      length -= piece;
    }
    // pos already equals end here; the extra one steps past the newline.
    pos = end + 1;
  }
  return 0;
}

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer sees a built registry. If allocation fails, null is stored and returned, and the
// next call tries again.
CMQStat* statRegistry() {
  CMQStat* registry = g_registry.load(std::memory_order_acquire);
  if (registry) return registry;
  std::lock_guard<std::mutex> guard(g_creationLock);
  registry = g_registry.load(std::memory_order_acquire);
  if (!registry) {
    registry = new (std::nothrow) CMQStat();
    g_registry.store(registry, std::memory_order_release);
  }
  return registry;
}

// Runs under the creation lock so it can't interleave with creation; a later statRegistry builds a
// fresh registry whose handles continue from g_nextHandle.
void destroyStatRegistry() {
  std::lock_guard<std::mutex> guard(g_creationLock);
  delete g_registry.exchange(nullptr);
}

TqErr setBinaryModuleVersion(const void* binary, const void** owner, const char** name,
                             StatModule** module, char* version, int32_t versionSize,
                             char* path, int32_t pathSize) {
  // owner and name are set first, even when a later step fails.
  if (owner) *owner = binary;
  if (name) *name = kBinaryModuleName;
  CMQStat* registry = statRegistry();
  if (!registry) return TQERR_COMMON_NO_MEMORY;
  // RegisterModule rejects a null module pointer, so *module is set past here; each failure after
  // this returns with the module still registered.
  TqErr err = registry->RegisterModule(binary, kBinaryModuleName, module);
  if (err) return err;

  std::string file;
  if (!platform::moduleFilePath(binary, &file)) return TQERR_NOT_OK;
  if (file.size() >= 260) return TQERR_COMMON_BUFFER_TOO_SMALL;
  if (path && pathSize > 0) {
    // Copies at most pathSize - 1 characters and terminates them, e.g. a 40-character path into
    // pathSize 16 gives 15 characters.
    size_t n = file.size() < static_cast<size_t>(pathSize) ? file.size()
                                                            : static_cast<size_t>(pathSize) - 1;
    std::memcpy(path, file.data(), n);
    path[n] = '\0';
  }
  std::string entries;
  if (!platform::moduleVersionNote(binary, &entries) || entries.empty()) return TQERR_NOT_OK;
  // The note is copied into an area block before versionTextOfNote parses it.
  void* block = platform::areaMalloc(entries.size());
  if (!block) return TQERR_COMMON_NO_MEMORY;
  std::memcpy(block, entries.data(), entries.size());
  std::string text = versionTextOfNote(block, entries.size());
  platform::areaFree(block);
  if (version && versionSize > 0) {
    size_t n = text.size() < static_cast<size_t>(versionSize)
                   ? text.size()
                   : static_cast<size_t>(versionSize) - 1;
    std::memcpy(version, text.data(), n);
    version[n] = '\0';
  }

  // Both statistics point at the caller's path and version buffers, so those buffers must outlive
  // the module's statistics, and the sizes are the string lengths at this moment. The Name result
  // is ignored; the Version result is returned.
  registry->AnnounceStatisticForUserData(*module, "Name", TQSTAT_TYPE_BYTES, path,
                                         path ? std::strlen(path) : 0, false, nullptr);
  return registry->AnnounceStatisticForUserData(*module, "Version", TQSTAT_TYPE_BYTES, version,
                                                version ? std::strlen(version) : 0, false,
                                                nullptr);
}

}  // namespace NS_TqSys::NS_Stat

// Each export makes the registry at its first use; without memory for it the call fails with 1.
using NS_TqSys::NS_Stat::statRegistry;

extern "C" TQSYS_API TqErr TqMQStatRegisterModule(const void* owner, const char* name,
                                                  StatModule** module) {
  auto* r = statRegistry();
  return r ? r->RegisterModule(owner, name, module) : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqMQStatUnregisterModule(StatModule* module) {
  auto* r = statRegistry();
  return r ? r->UnregisterModule(module) : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqMQStatAnnounceStatisticForUserData(StatModule* module,
                                                                const char* name, uint32_t type,
                                                                const void* data, size_t size,
                                                                int32_t lockable,
                                                                StatItem** stat) {
  auto* r = statRegistry();
  // Only exactly 1 counts as true, so a lockable of 2 announces a statistic without a lock.
  return r ? r->AnnounceStatisticForUserData(module, name, type, data, size, lockable == 1, stat)
           : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqMQStatAnnounceFunctor(StatModule* module, const char* name,
                                                   IStatFunctor* functor, int32_t lockable,
                                                   int32_t hidden, StatItem** stat) {
  auto* r = statRegistry();
  // As with lockable, only exactly 1 makes the functor hidden.
  return r ? r->AnnounceFunctor(module, name, functor, lockable == 1, hidden == 1, stat)
           : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqMQStatLockStatisticData(StatModule* module, StatItem* stat) {
  auto* r = statRegistry();
  return r ? r->LockStatisticData(module, stat) : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqMQStatUnlockStatisticData(StatModule* module, StatItem* stat) {
  auto* r = statRegistry();
  return r ? r->UnlockStatisticData(module, stat) : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqMQStatRevokeStatisticData(StatModule* module, StatItem* stat) {
  auto* r = statRegistry();
  return r ? r->RevokeStatisticData(module, stat) : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqMQStatPurgeStatistics(StatModule* module) {
  auto* r = statRegistry();
  return r ? r->PurgeStatistics(module) : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqMQStatSetBinaryModuleVersion(const void* binary, const void** owner,
                                                          const char** name, StatModule** module,
                                                          char* version, int32_t versionSize,
                                                          char* path, int32_t pathSize) {
  // setBinaryModuleVersion builds std::string values, and their bad_alloc becomes the no-memory
  // code here.
  try {
    return NS_TqSys::NS_Stat::setBinaryModuleVersion(binary, owner, name, module, version,
                                                     versionSize, path, pathSize);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}
