/*
 * Counting semaphores are four 32-bit words, kept in a shared-memory object for named semaphores
 * or on the heap for unnamed ones. A waiter first tries a compare-and-swap take, then yields for
 * up to 20 µs, then adds itself to waiters and futex-waits on count while count is 0. A release
 * adds to count by compare-and-swap within the maximum and calls futexWake only when waiters is
 * non-zero. Each Semaphore keeps its own copy of maximum, and release checks against that copy,
 * not the shared word.
 */
#include "platform/named_semaphore.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "platform/futex.h"

namespace platform {

// Field order fixes the byte offsets every process maps: magic 0, maximum 4, count 8, waiters 12.
struct SemaphoreWords {
  uint32_t magic;
  uint32_t maximum;
  uint32_t count;
  uint32_t waiters;
};

namespace {

constexpr uint32_t kMagic = 0x6d537154;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Unless an order is given, every access is sequentially consistent. The no-lost-wake-up argument
// needs that: a release raises count before it reads waiters.
std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

// A failed compare-and-swap reloads c, so the loop ends either with a count taken or after seeing
// 0. Example: two takers both see 1; one swap wins, the other reloads 0 and returns false.
bool tryTake(SemaphoreWords* w) {
  uint32_t c = word(w->count).load();
  while (c > 0)
    if (word(w->count).compare_exchange_weak(c, c - 1)) return true;
  return false;
}

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// How long a waiter looks at the count before it sleeps. A call's completion usually comes
// within a few microseconds; catching it here saves the sleep and the wake-up, which cost
// about as much as a socket round trip. The waiter yields between looks, so on a busy machine
// the other process (or anyone else) gets the processor instead of a spinning loop.
constexpr int64_t kSpinNs = 20000;

bool spinTake(SemaphoreWords* w, int64_t limitNs) {
  // The relaxed load only screens; tryTake does the real take. The limit is checked after each
  // yield, so at least one look always happens.
  const int64_t until = nowNs() + limitNs;
  for (;;) {
    if (word(w->count).load(std::memory_order_relaxed) > 0 && tryTake(w)) return true;
    sched_yield();
    if (nowNs() >= until) return false;
  }
}

}  // namespace

int semaphoreCreate(const char* name, uint32_t initial, uint32_t maximum, Semaphore* out,
                    bool* existed) {
  // existed is cleared first, so the caller reads false after an argument error.
  if (existed) *existed = false;
  if (!out || maximum == 0 || initial > maximum) return EINVAL;
  SharedMemory shm;
  int err = sharedMemoryCreate(name, sizeof(SemaphoreWords), &shm, existed);
  if (err) return err;
  auto* w = static_cast<SemaphoreWords*>(shm.view);
  // These words are written before the release store of magic, so an opener that sees kMagic also
  // sees them.
  w->maximum = maximum;
  w->count = initial;
  w->waiters = 0;
  word(w->magic).store(kMagic, std::memory_order_release);
  sharedMemoryCloseHandle(&shm);
  out->words = w;
  out->shm = shm;
  out->named = true;
  out->maximum = maximum;
  return 0;
}

int semaphoreOpen(const char* name, Semaphore* out) {
  if (!out) return EINVAL;
  SharedMemory shm;
  int err = sharedMemoryOpenOwn(name, sizeof(SemaphoreWords), &shm);
  if (err) return err;
  auto* w = static_cast<SemaphoreWords*>(shm.view);
  // A zero maximum is refused like a wrong magic, since it would make every release fail with
  // EOVERFLOW.
  const uint32_t maximum = word(w->maximum).load();
  if (word(w->magic).load(std::memory_order_acquire) != kMagic || maximum == 0) {
    sharedMemoryClose(&shm);
    return EINVAL;
  }
  sharedMemoryCloseHandle(&shm);
  out->words = w;
  out->shm = shm;
  out->named = true;
  out->maximum = maximum;
  return 0;
}

int semaphoreInit(Semaphore* out, uint32_t initial, uint32_t maximum) {
  if (!out || maximum == 0 || initial > maximum) return EINVAL;
  // Heap words start with magic already set; no other process can see them.
  auto* w = new (std::nothrow) SemaphoreWords{kMagic, maximum, initial, 0};
  if (!w) return ENOMEM;
  out->words = w;
  out->shm = SharedMemory();
  out->named = false;
  out->maximum = maximum;
  return 0;
}

int semaphoreWait(Semaphore* sem, uint32_t timeoutMs) {
  if (!sem || !sem->words) return EINVAL;
  SemaphoreWords* w = sem->words;
  // The fast path takes a count without touching waiters or the clock.
  if (tryTake(w)) return 0;
  if (timeoutMs == 0) return ETIMEDOUT;
  // timeoutMs is at least 1 here, and 1 ms is 1,000,000 ns, so the min always chooses kSpinNs
  // (20,000 ns).
  if (spinTake(w, timeoutMs == kInfinite ? kSpinNs : std::min<int64_t>(kSpinNs, int64_t{timeoutMs} * 1000000)))
    return 0;
  // The deadline counts from after the spin; it is unused when the wait has no limit.
  const int64_t deadline = timeoutMs == kInfinite ? 0 : nowNs() + int64_t{timeoutMs} * 1000000;
  // The waiter registers before the next take attempt. A release that lands after that attempt
  // therefore sees waiters non-zero and wakes the sleeper.
  word(w->waiters).fetch_add(1);
  int result = ETIMEDOUT;
  for (;;) {
    // Each wake-up retries the take: another waiter may have taken the count first, so a wake does
    // not guarantee a count.
    if (tryTake(w)) {
      result = 0;
      break;
    }
    timespec rel{};
    const timespec* relp = nullptr;
    if (timeoutMs != kInfinite) {
      // Remaining time is recomputed on every pass, so spurious wakes and EINTR do not stretch the
      // total wait.
      const int64_t left = deadline - nowNs();
      if (left <= 0) break;
      rel.tv_sec = left / 1000000000;
      rel.tv_nsec = left % 1000000000;
      relp = &rel;
    }
    // Sleeps only while count is still 0. If a release already raised it, the call returns at once
    // and the loop takes the count.
    const int err = futexWait(&w->count, 0, relp, sem->named);
    // EAGAIN, EINTR and ETIMEDOUT just loop again. A timeout is detected by left <= 0 at the top
    // of the loop.
    if (err != 0 && err != EAGAIN && err != EINTR && err != ETIMEDOUT) {
      result = err;
      break;
    }
  }
  // waiters is decremented on every way out of the loop.
  word(w->waiters).fetch_sub(1);
  return result;
}

int semaphoreRelease(Semaphore* sem, uint32_t n, uint32_t* previous) {
  if (!sem || !sem->words || n == 0) return EINVAL;
  SemaphoreWords* w = sem->words;
  uint32_t c = word(w->count).load();
  for (;;) {
    if (previous) *previous = c;
    // Checking c > maximum first keeps maximum - c from wrapping if a peer wrote a count above the
    // maximum. Example: maximum 2, c 2, n 1 gives 1 > 0, so EOVERFLOW with previous set to 2.
    if (c > sem->maximum || n > sem->maximum - c) return EOVERFLOW;
    // A failed swap reloads c, and the next pass reports the new value through previous.
    if (word(w->count).compare_exchange_weak(c, c + n)) break;
  }
  // n waiters are woken because n counts were added.
  if (word(w->waiters).load() != 0) futexWake(&w->count, n, sem->named);
  return 0;
}

uint32_t semaphoreCount(const Semaphore* sem) {
  if (!sem || !sem->words) return 0;
  return word(sem->words->count).load();
}

void semaphoreClose(Semaphore* sem) {
  if (!sem) return;
  // named chooses between unmapping shared words and deleting heap words.
  if (sem->named)
    sharedMemoryClose(&sem->shm);
  else
    delete sem->words;
  sem->words = nullptr;
  sem->named = false;
}

int semaphoreUnlink(const char* name) { return sharedMemoryUnlink(name); }

}  // namespace platform
