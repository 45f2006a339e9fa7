// The call event list: one completion semaphore per concurrent call and its busy byte.
#include <cerrno>
#include <cstring>

#include "sysext/lrpc/lrpc_log.h"
#include "sysext/lrpc/lrpc_objects.h"

namespace NS_TqLRPC {

TqErr CCallEventList::create(const AreaNames& names, int32_t count, uint8_t* busy) {
  std::lock_guard<std::mutex> guard(lock_);
  if (initialised_) return TQERR_COMMON_ALREADY_INITIALIZED;
  if (!busy || count < 1) return TQERR_COMMON_WRONG_ARGUMENTS;
  events_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    platform::Semaphore event;
    bool existed = false;
    const int err = platform::semaphoreCreate(names.event(i).c_str(), 0, 2, &event, &existed);
    if (err) {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot create call event;system err %r", err);
      for (auto& e : events_) platform::semaphoreClose(&e);
      events_.clear();
      return TQERR_COMMON_SYSCALL_FAILED;
    }
    events_.push_back(event);
  }
  std::memset(busy, 0, static_cast<size_t>(count));
  busy_ = busy;
  initialised_ = true;
  return TQERR_OK;
}

TqErr CCallEventList::open(const AreaNames& names, int32_t count, uint8_t* busy) {
  std::lock_guard<std::mutex> guard(lock_);
  if (initialised_) return TQERR_COMMON_ALREADY_INITIALIZED;
  if (!busy || count < 1) return TQERR_COMMON_WRONG_ARGUMENTS;
  events_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    platform::Semaphore event;
    const int err = platform::semaphoreOpen(names.event(i).c_str(), &event);
    if (err) {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot open call event;system err %r", err);
      for (auto& e : events_) platform::semaphoreClose(&e);
      events_.clear();
      return TQERR_COMMON_SYSCALL_FAILED;
    }
    events_.push_back(event);
  }
  busy_ = busy;
  initialised_ = true;
  return TQERR_OK;
}

void CCallEventList::destroy() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& e : events_) platform::semaphoreClose(&e);
  events_.clear();
  busy_ = nullptr;
  initialised_ = false;
}

// An event is free when its busy byte is clear and its count is 0 (never used, or taken) or
// 1 (completed and waited for). Count 2 is a completion that nobody waited for yet: the
// waiter may still come, so the event is left alone. The count is probed by taking one and
// giving it back, which tells the count before without blocking.
TqErr CCallEventList::pickFree(int32_t* index, platform::Semaphore** handle) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!initialised_) return TQERR_COMMON_NOT_INITIALIZED;
  for (int32_t i = 0; i < size(); ++i) {
    if (busy_[i] != 0) continue;
    platform::Semaphore* event = &events_[static_cast<size_t>(i)];
    int rc = platform::semaphoreWait(event, 0);
    if (rc == 0) {
      uint32_t previous = 0;
      if (platform::semaphoreRelease(event, 1, &previous) != 0) {
        LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot check event");
        return TQERR_COMMON_SYSCALL_FAILED;
      }
      if (previous == 1) continue;  // count 2: a completion nobody waited for
      if (previous != 0) {
        LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot check event,wrong previous value %d",
                   static_cast<int>(previous));
        return TQERR_COMMON_SYSCALL_FAILED;
      }
      rc = platform::semaphoreWait(event, 0);
      if (rc != 0) {
        LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot check event;system err %r", rc);
        return TQERR_COMMON_SYSCALL_FAILED;
      }
    } else if (rc != ETIMEDOUT) {
      LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot check event;sys err %r", rc);
      return TQERR_COMMON_SYSCALL_FAILED;
    }
    busy_[i] = 1;
    *index = i;
    *handle = event;
    return TQERR_OK;
  }
  LRPC_ERROR(TQERR_COMMON_NO_MEMORY, "Cannot find free event handle");
  return TQERR_COMMON_NO_MEMORY;
}

platform::Semaphore* CCallEventList::get(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || index >= size()) return nullptr;
  return &events_[static_cast<size_t>(index)];
}

TqErr CCallEventList::clearBusy(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!initialised_ || index < 0 || index >= size()) return TQERR_COMMON_INTERNAL_ERROR;
  busy_[index] = 0;
  return TQERR_OK;
}

}  // namespace NS_TqLRPC
