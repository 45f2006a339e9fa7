#include "platform/named_event.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/futex.h"
#include "platform/shared_memory.h"

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x76457154u;
constexpr uint32_t kFlagManual = 1;
constexpr size_t kStateSize = 16;
enum StateWord { kMagicWord = 0, kFlagsWord = 1, kSignalled = 2, kWaiters = 3 };
// The waiters word: pollers of the FIFO count in the low half, futex sleepers in the high.
constexpr uint32_t kPoller = 1;
constexpr uint32_t kPollerMask = 0xFFFFu;
constexpr uint32_t kSleeper = 1u << 16;

std::atomic_ref<uint32_t> word(const NamedEvent* event, StateWord w) {
  return std::atomic_ref<uint32_t>(event->state[w]);
}

std::string fifoPath(const char* name) {
  std::string path = sharedObjectPath(name);
  return path.empty() ? path : path + ".fifo";
}

// Opens the FIFO read-write (never blocks, and keeps the pipe alive for the event's life) and
// makes sure it is a FIFO of this user, whoever created the name.
int openFifo(const std::string& path, int* fd) {
  int f = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (f < 0) return errno;
  struct stat st;
  if (fstat(f, &st) != 0) {
    int err = errno;
    close(f);
    return err;
  }
  if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
    close(f);
    return EPERM;
  }
  *fd = f;
  return 0;
}

void drain(int fd) {
  char buf[256];
  while (read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
  }
}

bool take(NamedEvent* event) {
  auto signalled = word(event, kSignalled);
  if (event->manualReset) return signalled.load() != 0;
  return signalled.load() != 0 && signalled.exchange(0) != 0;
}

void unmapState(NamedEvent* event) {
  if (event->state) munmap(event->state, kStateSize);
  event->state = nullptr;
}

// Waiting on events alone (and on a flag of the caller's): asleep on their signalled words
// (futex_waitv), so that a set costs the setter one wake-up and the waiter nothing after it.
// kNoVectoredWait when the kernel lacks the call (then the FIFOs are polled instead, from then
// on). With a flag, count is returned once it reads non-zero.
constexpr size_t kMaxSleepEvents = 16;
constexpr int kNoVectoredWait = -100;
std::atomic<bool> g_noVectoredWait{false};

int sleepOnEvents(NamedEvent* const* events, size_t count, uint32_t* flag, uint32_t timeoutMs) {
  if (g_noVectoredWait.load(std::memory_order_relaxed)) return kNoVectoredWait;
  FutexWord words[kMaxSleepEvents + 1];
  for (size_t i = 0; i < count; ++i) {
    words[i] = FutexWord{&events[i]->state[kSignalled], 0, true};
    word(events[i], kWaiters).fetch_add(kSleeper);
  }
  if (flag) words[count] = FutexWord{flag, 0, false};
  timespec deadline{};
  if (timeoutMs != kWaitInfinite) deadline = deadlineAfterMs(CLOCK_MONOTONIC, timeoutMs);
  auto look = [&]() -> int {
    size_t i = 0;
    while (i < count && !take(events[i])) ++i;
    if (i < count) return static_cast<int>(i);
    if (flag && std::atomic_ref<uint32_t>(*flag).load() != 0) return static_cast<int>(count);
    return kWaitTimeout;
  };
  int result = kWaitTimeout;
  int savedErrno = 0;
  for (;;) {
    result = look();
    if (result != kWaitTimeout || timeoutMs == 0) break;
    // Each word is expected to read 0 (not signalled, not raised): a change since the look
    // above makes the call return at once.
    int err = futexWaitAny(words, count + (flag ? 1 : 0),
                           timeoutMs == kWaitInfinite ? nullptr : &deadline);
    if (err == 0 || err == EAGAIN || err == EINTR) continue;
    if (err == ETIMEDOUT) {
      result = look();  // a set may have come with the deadline
      break;
    }
    // A kernel before 5.16 lacks the call; a container's seccomp profile older than the call
    // refuses it with EPERM instead.
    const bool unavailable = err == ENOSYS || err == EPERM;
    if (unavailable) g_noVectoredWait.store(true, std::memory_order_relaxed);
    result = unavailable ? kNoVectoredWait : kWaitFailed;
    savedErrno = err;
    break;
  }
  for (size_t i = 0; i < count; ++i) word(events[i], kWaiters).fetch_sub(kSleeper);
  if (result == kWaitFailed) errno = savedErrno;
  return result;
}

// True when every event of the list is open (mapped, with its FIFO).
bool eventsOpen(NamedEvent* const* events, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!events[i] || !events[i]->state || events[i]->fd < 0) return false;
  }
  return true;
}

}  // namespace

int namedEventCreate(const char* name, bool manualReset, bool initiallySet, NamedEvent* out,
                     bool* existed) {
  if (existed) *existed = false;
  std::string path = fifoPath(name);
  if (!out || path.empty()) return EINVAL;
  SharedMemory shm;
  int err = sharedMemoryCreate(name, kStateSize, &shm, existed);
  if (err) return err;
  if (mkfifo(path.c_str(), 0600) != 0) {
    err = errno;
    if (err == EEXIST && existed) *existed = true;
  } else if (chmod(path.c_str(), 0600) != 0 || (err = openFifo(path, &out->fd)) != 0) {
    // mkfifo honours the umask, which must not decide who may open the event.
    if (!err) err = errno;
    unlink(path.c_str());
  }
  if (err) {
    sharedMemoryClose(&shm);
    sharedMemoryUnlink(name);
    return err;
  }
  sharedMemoryCloseHandle(&shm);
  out->state = static_cast<uint32_t*>(shm.view);
  out->manualReset = manualReset;
  word(out, kFlagsWord).store(manualReset ? kFlagManual : 0);
  word(out, kSignalled).store(initiallySet ? 1 : 0);
  word(out, kWaiters).store(0);
  word(out, kMagicWord).store(kMagic);
  return 0;
}

int namedEventOpen(const char* name, NamedEvent* out) {
  std::string path = fifoPath(name);
  if (!out || path.empty()) return EINVAL;
  SharedMemory shm;
  int err = sharedMemoryOpenOwn(name, kStateSize, &shm);
  if (err) return err;
  sharedMemoryCloseHandle(&shm);
  NamedEvent ev;
  ev.state = static_cast<uint32_t*>(shm.view);
  if (word(&ev, kMagicWord).load() != kMagic) {
    err = EINVAL;
  } else {
    ev.manualReset = (word(&ev, kFlagsWord).load() & kFlagManual) != 0;
    err = openFifo(path, &ev.fd);
  }
  if (err) {
    munmap(shm.view, kStateSize);
    return err;
  }
  *out = ev;
  return 0;
}

int namedEventSet(NamedEvent* event) {
  if (!event || !event->state || event->fd < 0) return EINVAL;
  // An auto-reset event that reads signalled is left alone: the exchange would find 1 and do
  // nothing more. The waiter that takes that signal exchanges it 1 -> 0 after this load (the
  // load saw 1, not its 0), and this load comes after the caller's own seq-cst stores (the
  // data it signals for), so that waiter's look at the data after its take sees them: the
  // skipped set loses no wake-up. Until it is taken the signal stays set for the next waiter.
  if (!event->manualReset && word(event, kSignalled).load() != 0) return 0;
  uint32_t before = word(event, kSignalled).exchange(1);
  if (!event->manualReset && before != 0) return 0;
  const uint32_t waiters = word(event, kWaiters).load();
  // Every sleeper wakes (they may wait on other events too; one of them takes the signal).
  if (waiters >= kSleeper) futexWake(&event->state[kSignalled], 0x7FFFFFFFu, true);
  if (!event->manualReset && (waiters & kPollerMask) == 0) return 0;
  const char one = 1;
  if (write(event->fd, &one, 1) < 0 && errno != EAGAIN) return errno;  // full: already awake
  return 0;
}

bool namedEventIsSet(const NamedEvent* event) {
  return event && event->state && word(event, kSignalled).load(std::memory_order_acquire) != 0;
}

void namedEventClose(NamedEvent* event) {
  if (!event) return;
  unmapState(event);
  if (event->fd >= 0) close(event->fd);
  event->fd = -1;
}

int namedEventUnlink(const char* name) {
  std::string path = fifoPath(name);
  if (path.empty()) return EINVAL;
  int err = unlink(path.c_str()) == 0 ? 0 : errno;
  int err2 = sharedMemoryUnlink(name);
  return err ? err : err2;
}

int namedEventDescriptor(const NamedEvent* event) { return event ? event->fd : -1; }

void namedEventBeginWait(NamedEvent* event) { word(event, kWaiters).fetch_add(kPoller); }

void namedEventEndWait(NamedEvent* event) { word(event, kWaiters).fetch_sub(kPoller); }

bool namedEventTake(NamedEvent* event) {
  if (!event->manualReset) drain(event->fd);
  return take(event);
}

int waitForEvents(NamedEvent* const* events, size_t count, uint32_t timeoutMs,
                  struct pollfd* extra, size_t extraCount) {
  size_t total = count + extraCount;
  if (total == 0 || (count && !events) || (extraCount && !extra)) {
    errno = EINVAL;
    return kWaitFailed;
  }
  if (!eventsOpen(events, count)) {
    errno = EINVAL;
    return kWaitFailed;
  }
  if (extraCount == 0 && count <= kMaxSleepEvents) {
    int result = sleepOnEvents(events, count, nullptr, timeoutMs);
    if (result != kNoVectoredWait) return result;
  }
  pollfd local[16];
  std::vector<pollfd> heap;
  pollfd* fds = local;
  if (total > sizeof local / sizeof local[0]) {
    heap.resize(total);
    fds = heap.data();
  }
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{events[i]->fd, POLLIN, 0};
  for (size_t j = 0; j < extraCount; ++j) {
    extra[j].revents = 0;
    fds[count + j] = pollfd{extra[j].fd, extra[j].events, 0};
  }

  for (size_t i = 0; i < count; ++i) namedEventBeginWait(events[i]);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int result = kWaitTimeout;
  int savedErrno = 0;
  for (;;) {
    size_t i = 0;
    while (i < count && !take(events[i])) ++i;
    if (i < count) {
      result = static_cast<int>(i);
      break;
    }
    int waitMs = -1;
    if (timeoutMs != kWaitInfinite) {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (elapsed >= static_cast<int64_t>(timeoutMs)) break;
      int64_t left = static_cast<int64_t>(timeoutMs) - elapsed;
      waitMs = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int n = poll(fds, total, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      savedErrno = errno;
      result = kWaitFailed;
      break;
    }
    size_t bad = 0;
    while (bad < count && !(fds[bad].revents & (POLLNVAL | POLLERR))) ++bad;
    if (bad < count) {  // a closed descriptor would make every poll return at once
      savedErrno = EBADF;
      result = kWaitFailed;
      break;
    }
    for (size_t k = 0; k < count; ++k)
      if ((fds[k].revents & POLLIN) && !events[k]->manualReset) drain(fds[k].fd);
    size_t j = 0;
    while (j < extraCount && fds[count + j].revents == 0) ++j;
    if (j < extraCount) {
      // A signalled event still wins; otherwise report the descriptor.
      size_t k = 0;
      while (k < count && !take(events[k])) ++k;
      result = static_cast<int>(k < count ? k : count + j);
      if (k == count)
        for (size_t e = 0; e < extraCount; ++e) extra[e].revents = fds[count + e].revents;
      break;
    }
  }
  for (size_t i = 0; i < count; ++i) namedEventEndWait(events[i]);
  if (result == kWaitFailed) errno = savedErrno;
  return result;
}

int waitForEventsOrReadable(NamedEvent* const* events, size_t count, uint32_t timeoutMs,
                            const int* fds, size_t fdCount) {
  struct pollfd extra[8];
  if (fdCount > 8) {
    errno = EINVAL;
    return kWaitFailed;
  }
  for (size_t i = 0; i < fdCount; ++i) extra[i] = {fds[i], POLLIN, 0};
  return waitForEvents(events, count, timeoutMs, extra, fdCount);
}

int waitForEventsOrFlag(NamedEvent* const* events, size_t count, uint32_t* flag,
                        uint32_t timeoutMs) {
  if (!flag || count > kMaxSleepEvents || (count && !events)) {
    errno = EINVAL;
    return kWaitFailed;
  }
  if (!eventsOpen(events, count)) {
    errno = EINVAL;
    return kWaitFailed;
  }
  int result = sleepOnEvents(events, count, flag, timeoutMs);
  if (result != kNoVectoredWait) return result;
  // Without the vectored wait the flag is looked at between short polls of the FIFOs.
  constexpr uint32_t kSliceMs = 50;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::atomic_ref<uint32_t>(*flag).load() != 0) return static_cast<int>(count);
    uint32_t slice = kSliceMs;
    if (timeoutMs != kWaitInfinite) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start).count();
      if (elapsed >= static_cast<int64_t>(timeoutMs)) return kWaitTimeout;
      slice = std::min<uint32_t>(kSliceMs, timeoutMs - static_cast<uint32_t>(elapsed));
    }
    int r = count ? waitForEvents(events, count, slice) : kWaitTimeout;
    if (r != kWaitTimeout) return r;
    if (!count) usleep(slice * 1000);
  }
}

void raiseWaitFlag(uint32_t* flag) {
  std::atomic_ref<uint32_t>(*flag).store(1);
  futexWake(flag, 0x7FFFFFFFu, false);
}

}  // namespace platform
