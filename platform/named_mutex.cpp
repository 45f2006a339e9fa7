/*
 * Keeps a robust, process-shared pthread mutex at offset 8 of a 64-byte shared-memory object, with
 * kMagic at offset 0. Create and open map the object, call sharedMemoryCloseHandle, and keep the
 * mapping and the mutex pointer in the NamedMutex. namedMutexClose unmaps the object and
 * namedMutexUnlink removes the name. Lock turns pthread return codes into LockResult. After
 * kAbandoned the caller must call namedMutexMarkConsistent before it unlocks.
 */
#include "platform/named_mutex.h"

#include <time.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.h"

namespace platform {

namespace {

// Open refuses any object whose first word is not this value, so an object whose mutex was never
// initialised reads as EINVAL.
constexpr uint32_t kMagic = 0x784d7154;
constexpr size_t kObjectSize = 64;
constexpr size_t kMutexOffset = 8;
// Compile-time check that the mutex, starting at byte 8, ends inside the 64-byte object.
static_assert(kMutexOffset + sizeof(pthread_mutex_t) <= kObjectSize, "mutex does not fit");

// Reads the object's first word atomically, so the creator's release store pairs with an opener's
// acquire load in another process.
std::atomic_ref<uint32_t> magicOf(void* view) {
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(view));
}

}  // namespace

int namedMutexCreate(const char* name, NamedMutex* out, bool* existed) {
  if (!out) return EINVAL;
  SharedMemory shm;
  int err = sharedMemoryCreate(name, kObjectSize, &shm, existed);
  if (err) return err;
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(shm.view) + kMutexOffset);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // With robust set, a holder's death makes the next lock return EOWNERDEAD instead of blocking
  // forever.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  err = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  // The object is unmapped and also unlinked, so the name is free for a later create.
  if (err) {
    sharedMemoryClose(&shm);
    sharedMemoryUnlink(name);
    return err;
  }
  // The magic is stored last, with release order: an opener whose acquire load sees kMagic also
  // sees the initialised mutex.
  magicOf(shm.view).store(kMagic, std::memory_order_release);
  sharedMemoryCloseHandle(&shm);
  out->shm = shm;
  out->mutex = mutex;
  return 0;
}

int namedMutexOpen(const char* name, NamedMutex* out) {
  if (!out) return EINVAL;
  SharedMemory shm;
  int err = sharedMemoryOpenOwn(name, kObjectSize, &shm);
  if (err) return err;
  if (magicOf(shm.view).load(std::memory_order_acquire) != kMagic) {
    sharedMemoryClose(&shm);
    return EINVAL;
  }
  sharedMemoryCloseHandle(&shm);
  out->shm = shm;
  out->mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(shm.view) + kMutexOffset);
  return 0;
}

LockResult namedMutexLock(NamedMutex* m, uint32_t timeoutMs) {
  if (!m || !m->mutex) {
    errno = EINVAL;
    return LockResult::kFailed;
  }
  int rc;
  // 0xFFFFFFFF means no limit. Any other value becomes an absolute deadline on the monotonic
  // clock, so changes to the wall clock do not change the wait.
  if (timeoutMs == 0xFFFFFFFFu) {
    rc = pthread_mutex_lock(m->mutex);
  } else {
    timespec deadline = deadlineAfterMs(CLOCK_MONOTONIC, timeoutMs);
    rc = pthread_mutex_clocklock(m->mutex, CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0:
      return LockResult::kAcquired;
    // With EOWNERDEAD the caller already owns the mutex, but the mutex stays usable only if
    // namedMutexMarkConsistent runs before the unlock.
    case EOWNERDEAD:
      return LockResult::kAbandoned;
    case ETIMEDOUT:
      return LockResult::kTimeout;
    default:
      // Any other code is passed to the caller through errno.
      errno = rc;
      return LockResult::kFailed;
  }
}

void namedMutexMarkConsistent(NamedMutex* m) {
  if (m && m->mutex) pthread_mutex_consistent(m->mutex);
}

int namedMutexUnlock(NamedMutex* m) {
  if (!m || !m->mutex) return EINVAL;
  return pthread_mutex_unlock(m->mutex);
}

void namedMutexClose(NamedMutex* m) {
  if (!m) return;
  sharedMemoryClose(&m->shm);
  // Clearing mutex makes later lock and unlock calls on this value return EINVAL instead of
  // touching the unmapped view.
  m->mutex = nullptr;
}

int namedMutexUnlink(const char* name) { return sharedMemoryUnlink(name); }

}  // namespace platform
