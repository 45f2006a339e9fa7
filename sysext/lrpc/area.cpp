// Areas: names, create, re-open, open and close on both sides, and the allocator entries.
#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "platform/process_info.h"
#include "sysext/lrpc/lrpc_log.h"
#include "sysext/lrpc/lrpc_objects.h"

namespace NS_TqLRPC {

// ------------------------------------------------------------------------------ names

TqErr AreaNames::build(TqDBScheme* scheme) {
  // The platform call fills at most 64 bytes; the zero fill keeps the buffer terminated for the
  // checks and log line below.
  char name[64] = {};
  size_t size = sizeof name;
  // size goes in as the buffer's capacity and may be updated by the call; a scheme whose name does
  // not fit comes back as an error here.
  const TqErr err = TqSchemeGetSchemeName(scheme, name, &size);
  if (err != TQERR_OK) return err;
  // Each name becomes one object in /dev/shm: a '/' would reach into another directory
  // (the platform layer would fold it into another name).
  if (name[0] == '\0' || std::strchr(name, '/')) {
    LRPC_ERROR(TQERR_COMMON_WRONG_ARGUMENTS, "Scheme name '%s' cannot name an area", name);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // For a scheme named "orders", the mapping becomes "Global\orders_mapping" and the events share
  // the prefix "Global\orders_call_event". Server and client build the same names from equal
  // scheme names, which is how they meet.
  const platform::AreaString prefix = platform::AreaString("Global\\") + name;
  mapping = prefix + "_mapping";
  memMutex = prefix + "_mem_sync_mutex";
  callMutex = prefix + "_call_sync_mutex";
  serverSemaphore = prefix + "_server_semaphore";
  clientSemaphore = prefix + "_client_semaphore";
  eventPrefix = prefix + "_call_event";
  return TQERR_OK;
}

// Removes the names only. Objects already open in any process stay usable until closed. Every
// event name up to kMaxCallCount is unlinked, whatever call count the area had.
void AreaNames::unlinkAll(bool withMapping) const {
  platform::namedMutexUnlink(memMutex.c_str());
  platform::namedMutexUnlink(callMutex.c_str());
  platform::semaphoreUnlink(serverSemaphore.c_str());
  platform::semaphoreUnlink(clientSemaphore.c_str());
  for (int i = 0; i < kMaxCallCount; ++i) platform::semaphoreUnlink(event(i).c_str());
  if (withMapping) platform::sharedMemoryUnlink(mapping.c_str());
}

// ------------------------------------------------------------------------------ CArea

CArea::~CArea() { closeObjects(); }

// Safe to call on a half-opened area. The two open flags stop a close of a mutex that was never
// opened, and scheme_ is cleared so a second call does not free it twice.
void CArea::closeObjects() {
  TqSchemeFreeScheme(scheme_);
  scheme_ = nullptr;
  events_.destroy();
  platform::semaphoreClose(&serverSemaphore_);
  platform::semaphoreClose(&clientSemaphore_);
  if (callMutexOpen_) platform::namedMutexClose(&callMutex_);
  if (memMutexOpen_) platform::namedMutexClose(&memMutex_);
  callMutexOpen_ = memMutexOpen_ = false;
  // The names are removed only when this process can take the exclusive hold, that is, when no
  // other process holds the mapping. The last one out cleans up; an earlier one leaves the objects
  // for the peer.
  if (mapping_.fd >= 0 && platform::sharedMemoryTryHoldExclusive(&mapping_)) names_.unlinkAll();
  platform::sharedMemoryClose(&mapping_);
  // A default view after closing makes mapped() and the allocator entries refuse to work until the
  // area is opened again.
  view_ = AreaView();
}

// Builds one struct size per table, in the scheme's table order. blockSize() later answers by
// table index, and the server sizes its handler list from the same count.
TqErr CArea::computeBlockSizes() {
  size_t tables = 0;
  TqErr err = TqSchemeGetTableCount(scheme_, &tables);
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Cannot get table count");
    return err;
  }
  // Cleared first so a repeated call does not append a second set of sizes.
  blockSizes_.clear();
  for (size_t i = 0; i < tables; ++i) {
    TqDBTableScheme* table = nullptr;
    if ((err = TqSchemeGetTableByIndex(scheme_, i, &table)) != TQERR_OK) {
      LRPC_ERROR(err, "Cannot get table scheme from db scheme;index %d", static_cast<int>(i));
      return err;
    }
    size_t size = 0;
    err = TqRecordGetStructSize(table, &size);
    // The table scheme is freed before its result is checked, so it is released on both paths.
    TqSchemeFreeTableScheme(table);
    if (err != TQERR_OK) {
      LRPC_ERROR(err, "Cannot get table struct size;index %d", static_cast<int>(i));
      return err;
    }
    blockSizes_.push_back(size);
  }
  return TQERR_OK;
}

void CArea::logHandles() const {
  LRPC_INFO("hMappedFile 0x%p,mappedBuffer 0x%p,m_hSyncMutex 0x%p,hCallListMutex 0x%p,"
            "hServerSemaphore 0x%p,hClientSemaphore 0x%p",
            &mapping_, view_.base, memMutex_.mutex, callMutex_.mutex, serverSemaphore_.words,
            clientSemaphore_.words);
}

// Maps only the header first, because the area size is stored inside it. It then checks that a
// live peer owns the area, remaps the full size and opens the four named objects. An absent area
// is a normal outcome for the server, which then creates one, and an error for the client.
TqErr CArea::openObjects(bool client, bool* absent) {
  *absent = false;
  const char* mapping = names_.mapping.c_str();
  // A client reports every failure with one line; a server names the step.
  auto failed = [&](TqErr code, int sysErr, auto&& logServerLine) {
    if (client)
      LRPC_ERROR(code, "Area mapping opening failed,mapping '%s';system error code: %r", mapping,
                 sysErr);
    else
      logServerLine();
    return code;
  };
  // Closes whatever mapping was opened, so a server that goes on to createNew starts from a closed
  // mapping_.
  auto noArea = [&]() -> TqErr {
    platform::sharedMemoryClose(&mapping_);
    *absent = true;
    if (!client) return TQERR_OK;
    LRPC_ERROR(TQERR_COMMON_OBJECT_NOT_INITED,
               "Area mapping opening failed,mapping '%s';system error code: %r", mapping, ENOENT);
    return TQERR_COMMON_OBJECT_NOT_INITED;
  };

  // ENOENT means no object exists under the name at all.
  int err = platform::sharedMemoryOpenOwn(mapping, kHeaderSize, &mapping_);
  if (err == ENOENT) return noArea();
  if (err)
    return failed(TQERR_COMMON_SYSCALL_FAILED, err, [&] {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot map view of area,mapping '%s';system error code: %r",
                 mapping, err);
    });
  // The shared hold marks this process as a user of the area. closeObjects relies on it when it
  // decides whether to unlink the names.
  if (platform::sharedMemoryHoldShared(&mapping_, mapping) != 0) return noArea();
  if (platform::sharedMemoryTryHoldExclusive(&mapping_)) {
    // Nobody has this area open: it is what a pair of dead processes left behind.
    names_.unlinkAll();
    return noArea();
  }
  // The shared hold is taken again after the exclusive attempt, so the process ends as a shared
  // holder before reading the header.
  if (platform::sharedMemoryHoldShared(&mapping_, mapping) != 0) return noArea();

  size_t objectSize = 0;
  platform::sharedMemoryObjectSize(&mapping_, &objectSize);
  // The header word is read as signed. A corrupted negative value stays negative and fails the
  // minimum check below instead of becoming a huge size.
  const int64_t areaSize = static_cast<int32_t>(tq::loadLE32(static_cast<uint8_t*>(mapping_.view) + kAreaSize));
  // The header must agree with the real object. For example, a header saying 4096 on an 8192-byte
  // object is rejected rather than trusted.
  if (areaSize < kHeaderSize + kMinFreeBlock || static_cast<uint64_t>(areaSize) != objectSize) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid area size %d,mapping '%s';mapping size %d",
               static_cast<int>(areaSize), mapping, static_cast<int>(objectSize));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  // Only now is the whole area mapped, at the size just checked.
  err = platform::sharedMemoryRemap(&mapping_, static_cast<size_t>(areaSize));
  if (err)
    return failed(TQERR_COMMON_SYSCALL_FAILED, err, [&] {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED,
                 "Cannot map view of area,mapping '%s';area size %d;system error code: %r", mapping,
                 static_cast<int>(areaSize), err);
    });
  view_.base = static_cast<uint8_t*>(mapping_.view);
  view_.size = static_cast<uint32_t>(areaSize);

  // Each open flag is set right after its step succeeds, so closeObjects after a later failure
  // closes exactly what was opened.
  if ((err = platform::namedMutexOpen(names_.memMutex.c_str(), &memMutex_)) != 0)
    return failed(TQERR_COMMON_SYSCALL_FAILED, err, [&] {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot open MEM_SYNC mutex, %r", err);
    });
  memMutexOpen_ = true;
  if ((err = platform::namedMutexOpen(names_.callMutex.c_str(), &callMutex_)) != 0)
    return failed(TQERR_COMMON_SYSCALL_FAILED, err, [&] {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot open CALL_LIST mutex, %r", err);
    });
  callMutexOpen_ = true;
  if ((err = platform::semaphoreOpen(names_.serverSemaphore.c_str(), &serverSemaphore_)) != 0)
    return failed(TQERR_COMMON_SYSCALL_FAILED, err, [&] {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot open SERVER_SEMAPHORE, %r", err);
    });
  if ((err = platform::semaphoreOpen(names_.clientSemaphore.c_str(), &clientSemaphore_)) != 0)
    return failed(TQERR_COMMON_SYSCALL_FAILED, err, [&] {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot open CLIENT_SEMAPHORE, %r", err);
    });
  LRPC_INFO("Area mapping was opened,mapping '%s';area size %d", mapping, static_cast<int>(areaSize));
  return TQERR_OK;
}

// Validates a header written by another process, field by field, before anything uses it. The
// server passes its requested size; the client passes 0, which skips the size comparison. The
// scheme stored in the area must equal the caller's scheme, including its indexes.
TqErr CArea::checkOpened(TqDBScheme* scheme, uint32_t requestedSize, TqDBScheme** areaScheme) {
  const AreaView& v = view_;
  const int32_t version = v.get(kVersion);
  if (version != kAreaVersion) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Modules version mismatch;server version %d,client version %d",
               version, kAreaVersion);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  const int32_t pid = v.get(kClientPid);
  // Only a warning: a client that died without running its destructor leaves its PID behind.
  if (pid != -1) LRPC_WARN("Client area already exists;client pid %d", pid);
  // With requestedSize 0 this check is skipped.
  if (requestedSize != 0 && v.size != requestedSize) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Area sizes vary;server area size %d,client area size %d",
               static_cast<int>(v.size), static_cast<int>(requestedSize));
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  const int32_t callCount = v.get(kCallCount);
  // The bound keeps later event and semaphore indexes within kMaxCallCount.
  if (callCount < 1 || callCount > kMaxCallCount) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid call count %d", callCount);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  callCount_ = callCount;

  const int32_t schemeOffset = v.get(kSchemeBlockOffset);
  const int32_t schemeSize = v.get(kSchemeBlockSize);
  if (schemeOffset == -1) {
    LRPC_ERROR(TQERR_COMMON_INVALID_OBJECT_STATE, "Invalid scheme block offset");
    return TQERR_COMMON_INVALID_OBJECT_STATE;
  }
  // Header offsets point at payloads. Subtracting kPayloadOffset gives the block start that
  // isUsedBlock checks, and the stored scheme size must fit within that block's payload.
  const int64_t schemeBlock = int64_t{schemeOffset} - kPayloadOffset;
  if (!v.isUsedBlock(schemeBlock) || schemeSize <= 0 ||
      schemeSize > v.get(static_cast<uint32_t>(schemeBlock) + kBlockSize) - static_cast<int32_t>(kBlockFrame)) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid scheme block offset");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  TqDBScheme* fromArea = nullptr;
  // Only after the block checks pass does the scheme parser see area bytes, and then only
  // schemeSize of them.
  TqErr err = TqSchemeCreateSchemeFromBlock(v.base + schemeOffset, static_cast<size_t>(schemeSize), &fromArea);
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Cannot create scheme from area header");
    return err;
  }
  // A return of 1 means equal; any other result, including an error, is treated as a mismatch.
  if (TqSchemeEqualSchemesEx(fromArea, scheme, TQSCHEME_EQ_INDEXES) != 1) {
    TqSchemeFreeScheme(fromArea);
    LRPC_ERROR(TQERR_DB_WRONG_DB_SCHEME, "Passed scheme is not equal to scheme from area");
    return TQERR_DB_WRONG_DB_SCHEME;
  }
  *areaScheme = fromArea;

  // The scheme has already been handed to the caller, so from here on the caller owns it and must
  // free it even when a later check fails. Both create and open do so.
  const int32_t eventsOffset = v.get(kEventsBlockOffset);
  if (eventsOffset == -1) {
    err = TQERR_COMMON_INVALID_OBJECT_STATE;
  } else {
    // The events block needs at least callCount payload bytes, matching the callCount bytes that
    // createNew allocates for it.
    const int64_t eventsBlock = int64_t{eventsOffset} - kPayloadOffset;
    if (!v.isUsedBlock(eventsBlock) ||
        v.get(static_cast<uint32_t>(eventsBlock) + kBlockSize) - static_cast<int32_t>(kBlockFrame) < callCount)
      err = TQERR_COMMON_INTERNAL_ERROR;
    else
      err = events_.open(names_, callCount, v.base + eventsOffset);
  }
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Cannot open call event list");
    return err;
  }

  // The two list ends are read under the call mutex so the peer cannot be halfway through changing
  // them. Only one end being -1 means the list is broken.
  if ((err = lockCallSync()) != TQERR_OK) return err;
  const int32_t first = v.get(kFirstCallOffset), last = v.get(kLastCallOffset);
  if ((first == -1) != (last == -1)) err = TQERR_COMMON_INTERNAL_ERROR;
  unlockCallSync();
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Incorrect state of call to execute list");
    return err;
  }
  if (first != -1) LRPC_WARN("List of call to execute is not empty");
  return TQERR_OK;
}

// Waits at most kSyncWaitMs. Only kAcquired leaves the mutex held; every other result returns an
// error with the mutex not held.
TqErr CArea::lockCallSync() {
  switch (platform::namedMutexLock(&callMutex_, kSyncWaitMs)) {
    case platform::LockResult::kAcquired:
      return TQERR_OK;
    case platform::LockResult::kTimeout:
      LRPC_ERROR(TQERR_COMMON_TIMEOUT, "%s wait timeout", "Call synchronization mutex");
      return TQERR_COMMON_TIMEOUT;
    case platform::LockResult::kAbandoned:
      // Whoever held it died; hand it on in a usable state, the checks of the list and the
      // blocks catch what the dead process left half done.
      platform::namedMutexMarkConsistent(&callMutex_);
      platform::namedMutexUnlock(&callMutex_);
      // The abandoned case still fails this call, but only after unlocking, so the next caller can
      // acquire the mutex normally.
      [[fallthrough]];
    default:
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "%s wait error", "Call synchronization mutex");
      return TQERR_COMMON_INTERNAL_ERROR;
  }
}

void CArea::unlockCallSync() { platform::namedMutexUnlock(&callMutex_); }

namespace {

// Takes the memory mutex; an abandoned one is made consistent and released again (the caller
// fails this time, the next caller gets a usable mutex). Logs and returns 3 on any failure.
TqErr lockMemory(platform::NamedMutex* m, bool allocating) {
  switch (platform::namedMutexLock(m, kSyncWaitMs)) {
    case platform::LockResult::kAcquired:
      return TQERR_OK;
    case platform::LockResult::kTimeout:
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Synchronization mutex wait timeout");
      return TQERR_COMMON_INTERNAL_ERROR;
    case platform::LockResult::kAbandoned:
      platform::namedMutexMarkConsistent(m);
      platform::namedMutexUnlock(m);
      // Both paths fail. Only the log line differs: an allocation names the abandonment, while a
      // free reports a plain wait error.
      if (allocating) {
        LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Synchronization mutex wait abandoned");
        return TQERR_COMMON_INTERNAL_ERROR;
      }
      [[fallthrough]];
    default:
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Synchronization mutex wait error");
      return TQERR_COMMON_INTERNAL_ERROR;
  }
}

void unlockMemory(platform::NamedMutex* m) {
  const int err = platform::namedMutexUnlock(m);
  if (err) LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot release mutex;0x%p", m->mutex);
}

}  // namespace

// The block records callIndex in its header; createNew passes -1 for its own scheme and events
// blocks. The size check before locking rejects requests that cannot fit in any case without
// waiting on the mutex.
TqErr CArea::allocate(uint32_t size, int32_t callIndex, uint32_t* payload) {
  if (!mapped()) return TQERR_COMMON_OBJECT_NOT_INITED;
  LRPC_TRACE("AllocBuffer;size %d", static_cast<int>(size));
  if (!memMutexOpen_) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (size > view_.size - 80 && size != 0) return TQERR_COMMON_BUFFER_TOO_LARGE;
  TqErr err = lockMemory(&memMutex_, true);
  if (err != TQERR_OK) return err;
  // The memory mutex is released on every result of allocateBlock, success or not.
  err = allocateBlock(view_, size, callIndex, payload);
  unlockMemory(&memMutex_);
  return err;
}

// The range check runs before the lock. freeBlock repeats it together with the full block checks
// while the lock is held.
TqErr CArea::freePayload(uint32_t payload) {
  if (!mapped()) return TQERR_COMMON_OBJECT_NOT_INITED;
  if (!memMutexOpen_) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (payload < kHeaderSize || payload >= view_.size) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid block to free pointer");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  TqErr err = lockMemory(&memMutex_, false);
  if (err != TQERR_OK) return err;
  err = freeBlock(view_, payload);
  unlockMemory(&memMutex_);
  return err;
}

// Takes no lock; freeMemoryInfo walks the free list as it stands at that moment.
TqErr CArea::freeInfo(uint32_t* total, uint32_t* largest) {
  if (!mapped()) return TQERR_COMMON_OBJECT_NOT_INITED;
  return freeMemoryInfo(view_, total, largest);
}

// ------------------------------------------------------------------------------ server

CServerArea::~CServerArea() {
  LRPC_TRACE("Destructor CServerArea");
  handlers_.clear();
}

// Holds lock_ for the whole creation, so create, registerHandler and waitHandle on one object do
// not overlap. If a live client already holds an area under these names, the server joins it and
// adopts the area's scheme instead of writing a new one.
TqErr CServerArea::create(uint32_t areaSize, TqDBScheme* scheme, uint32_t callCount) {
  std::lock_guard<std::mutex> guard(lock_);
  if (created_) return TQERR_COMMON_ALREADY_INITIALIZED;
  TqErr err = names_.build(scheme);
  if (err != TQERR_OK) return err;
  bool absent = false;
  err = openObjects(false, &absent);
  if (err == TQERR_OK && !absent) {
    TqDBScheme* areaScheme = nullptr;
    err = checkOpened(scheme, areaSize, &areaScheme);
    // Stored even on failure, so closeObjects below frees the area's scheme.
    scheme_ = areaScheme;
  } else if (err == TQERR_OK) {
    // Reached when the area was absent, including the case where openObjects removed a dead pair's
    // leftovers.
    err = createNew(areaSize, scheme, callCount);
  }
  if (err == TQERR_OK) err = computeBlockSizes();
  if (err != TQERR_OK) {
    closeObjects();
    return err;
  }
  // One empty handler per table, indexed like blockSizes_.
  handlers_.assign(blockSizes_.size(), Handler());
  created_ = true;
  return TQERR_OK;
}

// Must run with all objects closed, as openObjects leaves them when the area is absent. Any
// failure returns with objects partly created, and create's closeObjects removes them, along with
// the names once no one else holds the mapping.
TqErr CServerArea::createNew(uint32_t areaSize, TqDBScheme* scheme, uint32_t callCount) {
  if (callCount < 1 || callCount > static_cast<uint32_t>(kMaxCallCount)) {
    LRPC_ERROR(TQERR_COMMON_WRONG_ARGUMENTS, "Concurrent call count should be in range from 1 to %d",
               kMaxCallCount);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // The server works from its own copy of the caller's scheme, which is what gets saved into the
  // area.
  TqDBMakeNewPtrScheme(scheme, &scheme_);
  size_t schemeSize = 0;
  // A null buffer asks only for the size. TQERR_COMMON_REAL_SIZE_RETURNED is the expected answer
  // to that query, not a failure.
  TqErr err = TqSchemeSaveSchemeToBlock(scheme_, nullptr, &schemeSize);
  if (err != TQERR_OK && err != TQERR_COMMON_REAL_SIZE_RETURNED) {
    LRPC_ERROR(err, "Cannot get scheme block size");
    return err;
  }
  // Scheme block plus one byte per call plus 129 bytes. For a 300-byte scheme and 4 calls the
  // minimum is 433. It is computed in 64 bits so the sum cannot wrap.
  const uint64_t minimum = uint64_t{schemeSize} + callCount + 129;
  if (areaSize < minimum || minimum > 0x7FFFFFFF) {
    LRPC_ERROR(TQERR_COMMON_WRONG_ARGUMENTS, "Minimum area size is %d", static_cast<int>(minimum));
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // Sizes are stored in signed 32-bit header words, so anything above 0x7FFFFFFF cannot be
  // recorded.
  if (areaSize > 0x7FFFFFFF) return TQERR_COMMON_BUFFER_TOO_LARGE;

  const char* mapping = names_.mapping.c_str();
  bool existed = false;
  // The shared hold marks the server as a user, just as openObjects does for an existing area.
  int sysErr = platform::sharedMemoryCreate(mapping, areaSize, &mapping_, &existed);
  if (sysErr == 0) sysErr = platform::sharedMemoryHoldShared(&mapping_, mapping);
  if (sysErr != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Area mapping creation failed, mapping name '%s', area size %d, %r",
               mapping, static_cast<int>(areaSize), sysErr);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  LRPC_INFO("Area was mapped, mapping name '%s', area size %d", mapping, static_cast<int>(areaSize));
  view_.base = static_cast<uint8_t*>(mapping_.view);
  view_.size = areaSize;

  // The mapping's name is ours now; any other object under our names is a leftover of a
  // creation that died half-way.
  names_.unlinkAll(false);
  // The open flags let closeObjects close exactly the mutexes created so far if a later step
  // fails.
  if ((sysErr = platform::namedMutexCreate(names_.memMutex.c_str(), &memMutex_, &existed)) != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot create MEM_SYNC mutex, %r", sysErr);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  memMutexOpen_ = true;
  if ((sysErr = platform::namedMutexCreate(names_.callMutex.c_str(), &callMutex_, &existed)) != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot create CALL_SYNC mutex, %r", sysErr);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  callMutexOpen_ = true;
  // The server semaphore starts at 0 and the client semaphore at callCount; both are capped at
  // callCount.
  if ((sysErr = platform::semaphoreCreate(names_.serverSemaphore.c_str(), 0, callCount,
                                          &serverSemaphore_, &existed)) != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot create SERVER semaphore, %r", sysErr);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  if ((sysErr = platform::semaphoreCreate(names_.clientSemaphore.c_str(), callCount, callCount,
                                          &clientSemaphore_, &existed)) != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot create CLIENT semaphore, %r", sysErr);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  callCount_ = static_cast<int32_t>(callCount);
  // The header and the single free block must be written before allocate can carve blocks out of
  // the area.
  writeFreshArea(view_, callCount_);
  logHandles();

  uint32_t schemePayload = 0;
  // Goes through allocate, which takes the memory mutex, since a client may already map the area.
  err = allocate(static_cast<uint32_t>(schemeSize), -1, &schemePayload);
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Cannot allocate scheme block");
    return err;
  }
  size_t written = schemeSize;
  err = TqSchemeSaveSchemeToBlock(scheme_, view_.base + schemePayload, &written);
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Cannot save scheme to block");
    return err;
  }
  // The offset is recorded only after the scheme bytes are written. A client that checks earlier
  // still sees -1 and fails with an invalid state.
  view_.set(kSchemeBlockOffset, static_cast<int32_t>(schemePayload));
  view_.set(kSchemeBlockSize, static_cast<int32_t>(schemeSize));

  uint32_t eventsPayload = 0;
  err = allocate(callCount, -1, &eventsPayload);
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Cannot allocate events block");
    return err;
  }
  // The events offset is published last, after the event list has been created over its block.
  err = events_.create(names_, callCount_, view_.base + eventsPayload);
  if (err != TQERR_OK) {
    if (err == TQERR_COMMON_NO_MEMORY)
      LRPC_ERROR(err, "Cannot init calls event list");
    else
      LRPC_ERROR(err, "Cannot init event list");
    return err;
  }
  view_.set(kEventsBlockOffset, static_cast<int32_t>(eventsPayload));
  return TQERR_OK;
}

// Replaces any handler already set at that index. Valid indexes run up to the table count taken at
// creation.
TqErr CServerArea::registerHandler(uint32_t index, TqLRPCHandler handler, void* context) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!created_) return TQERR_COMMON_OBJECT_NOT_INITED;
  if (index >= handlers_.size()) return TQERR_COMMON_WRONG_ARGUMENTS;
  handlers_[index] = Handler{handler, context};
  LRPC_INFO("Handler with index %d was registered;handlers in all %d", static_cast<int>(index),
            static_cast<int>(handlers_.size()));
  return TQERR_OK;
}

// Hands out the address of the server semaphore member, so the handle points into this object.
TqErr CServerArea::waitHandle(TqLRPCWaitHandle* handle) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!created_) return TQERR_COMMON_OBJECT_NOT_INITED;
  *handle = &serverSemaphore_;
  LRPC_INFO("Call wait event 0x%p", static_cast<void*>(&serverSemaphore_));
  return TQERR_OK;
}

// ------------------------------------------------------------------------------ client

CClientArea::~CClientArea() {
  // Runs before ~CArea closes the mapping, so the header is still writable. Clearing the PID stops
  // the next checkOpened from warning about a leftover client.
  if (mapped() && opened_) {
    LRPC_INFO("Reset PID");
    view_.set(kClientPid, -1);
  }
  LRPC_TRACE("Destructor CClientArea");
}

// A client can only join an area that a server created. An absent area fails with
// TQERR_COMMON_OBJECT_NOT_INITED, and no objects are created here.
TqErr CClientArea::open(TqDBScheme* scheme, uint32_t callTimeoutMs) {
  std::lock_guard<std::mutex> guard(lock_);
  if (opened_) return TQERR_COMMON_ALREADY_INITIALIZED;
  // Copied first, so closeObjects frees it on every failure path below, including a bad scheme
  // name.
  TqDBMakeNewPtrScheme(scheme, &scheme_);
  TqErr err = names_.build(scheme);
  bool absent = false;
  if (err == TQERR_OK) err = openObjects(true, &absent);
  if (err == TQERR_OK && absent) err = TQERR_COMMON_OBJECT_NOT_INITED;
  if (err == TQERR_OK) {
    TqDBScheme* areaScheme = nullptr;
    // The client only compares against the area's scheme and frees it. Block sizes come from its
    // own copy in scheme_.
    err = checkOpened(scheme, 0, &areaScheme);
    TqSchemeFreeScheme(areaScheme);
  }
  if (err == TQERR_OK) err = computeBlockSizes();
  if (err != TQERR_OK) {
    closeObjects();
    return err;
  }
  // Written only after every check passes, so a failed open never overwrites another client's PID.
  view_.set(kClientPid, static_cast<int32_t>(platform::currentProcessId()));
  logHandles();
  callTimeoutMs_ = callTimeoutMs;
  opened_ = true;
  return TQERR_OK;
}

// Answers with the struct size of the table at index, as computed at open or create; returns false
// past the last table.
bool CArea::blockSize(uint32_t index, uint64_t* size) const {
  if (index >= blockSizes_.size()) return false;
  *size = blockSizes_[index];
  return true;
}

// Taken under lock_ so it does not read view_ while open is filling it in.
void* CClientArea::baseAddress() {
  std::lock_guard<std::mutex> guard(lock_);
  return view_.base;
}

}  // namespace NS_TqLRPC
