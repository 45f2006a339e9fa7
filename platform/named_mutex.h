// Named mutexes, the stand-in for named Windows mutexes: a robust, process-shared pthread
// mutex in a small shared-memory object of its own, named as shared memory is
// (shared_memory.h: prefix dropped, /dev/shm, created 0600 with O_EXCL, opened only when owned
// by our user).
//
//   /dev/shm/N   64 bytes: offset 0 magic u32 0x784d7154 ("TqMx", written last by the
//                creator), offset 8 the pthread_mutex_t (process-shared, robust)
//
// A process that dies holding the mutex leaves it abandoned: the next lock gets it with
// kAbandoned, and must call namedMutexMarkConsistent before it unlocks, or the mutex becomes
// unusable for everyone. Waits are measured on the monotonic clock.
//
// Any thread may use any function; a NamedMutex value belongs to its caller.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/shared_memory.h"

namespace platform {

struct NamedMutex {
  pthread_mutex_t* mutex = nullptr;  // inside the mapping
  SharedMemory shm;
};

// Creates the object; the name must be new (*existed set, EEXIST otherwise). 0 or an errno.
int namedMutexCreate(const char* name, NamedMutex* out, bool* existed);
// Opens a mutex that a process of this user created. EINVAL: not a mutex object. 0 or errno.
int namedMutexOpen(const char* name, NamedMutex* out);

enum class LockResult { kAcquired, kAbandoned, kTimeout, kFailed };
// Waits up to timeoutMs (kWaitInfinite from named_event.h: no limit). kFailed: errno says why.
LockResult namedMutexLock(NamedMutex* m, uint32_t timeoutMs);
// After kAbandoned: marks the state consistent again (the caller still owns the mutex).
void namedMutexMarkConsistent(NamedMutex* m);
// 0 or an errno value (EPERM when this thread does not own it).
int namedMutexUnlock(NamedMutex* m);
// Unmaps this process's view; the object stays until unlinked.
void namedMutexClose(NamedMutex* m);
int namedMutexUnlink(const char* name);

}  // namespace platform
