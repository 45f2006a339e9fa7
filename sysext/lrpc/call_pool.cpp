// Call pools: a fixed set of ready calls of one index, handed out and given back.
//
// Ownership: the pool holds one reference on each free call; a call handed out carries that
// reference to its user and holds one on the pool, so a pool with calls out lives until they
// come back or are closed. A returned call's reference goes back to the pool.
#include <algorithm>
#include <cerrno>

#include "sysext/lrpc/lrpc_log.h"
#include "sysext/lrpc/lrpc_objects.h"

namespace NS_TqLRPC {

TqErr CCallPool::create(CClientArea* area, uint32_t index, uint32_t capacity) {
  std::lock_guard<std::mutex> guard(lock_);
  if (initialised_) return TQERR_COMMON_ALREADY_INITIALIZED;
  const int rc = platform::semaphoreInit(&semaphore_, capacity, capacity);
  if (rc != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot create semaphore for call pool;pool 0x%p,sys-err %r",
               static_cast<void*>(this), rc);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  semaphoreMade_ = true;
  platform::AreaVector<CCall*> calls;
  calls.reserve(capacity);
  for (uint32_t i = 0; i < capacity; ++i) {
    CCall* call = nullptr;
    TqErr err = TQERR_COMMON_NO_MEMORY;
    try {
      call = new CCall();
      err = call->create(area, index);
    } catch (const std::bad_alloc&) {
    }
    if (err != TQERR_OK) {
      LRPC_ERROR(err, "Cannot create call for pool;pool 0x%p", static_cast<void*>(this));
      if (call) call->Release();
      for (CCall* made : calls) made->Release();
      return err;
    }
    calls.push_back(call);
  }
  area->AddRef();
  area_ = area;
  index_ = index;
  capacity_ = capacity;
  free_ = std::move(calls);
  used_.reserve(capacity);
  initialised_ = true;
  return TQERR_OK;
}

CCallPool::~CCallPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (initialised_ && !used_.empty())
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Non-empty used calls list in pool;pool 0x%p", static_cast<void*>(this));
    for (CCall* call : free_) call->Release();
    free_.clear();
    if (semaphoreMade_) platform::semaphoreClose(&semaphore_);
  }
  if (area_) area_->Release();
  LRPC_TRACE("Destructor CCallPool");
}

// The wait happens outside the pool's lock, so that a call given back meanwhile (which needs
// that lock) can end it.
TqErr CCallPool::get(uint32_t timeoutMs, CCall** out) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialised_) return TQERR_COMMON_NOT_INITIALIZED;
  }
  const int rc = platform::semaphoreWait(&semaphore_, timeoutMs);
  if (rc == ETIMEDOUT) return TQERR_COMMON_NO_FREE_OBJECTS;
  if (rc != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Wait for free call failed;pool 0x%p,wait res %d",
               static_cast<void*>(this), rc);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (free_.empty()) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Empty free call list while semaphore is free;pool 0x%p",
               static_cast<void*>(this));
    platform::semaphoreRelease(&semaphore_, 1, nullptr);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  CCall* call = free_.back();
  const TqErr err = call->attachPool(this);
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Cannot set pool handle to call;pool 0x%p", static_cast<void*>(this));
    platform::semaphoreRelease(&semaphore_, 1, nullptr);
    return err;
  }
  free_.pop_back();
  used_.push_back(call);
  *out = call;
  return TQERR_OK;
}

TqErr CCallPool::takeBack(CCall* call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!initialised_) return TQERR_COMMON_NOT_INITIALIZED;
  auto it = std::find(used_.begin(), used_.end(), call);
  if (it == used_.end()) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Unknown call handle;pool 0x%p", static_cast<void*>(this));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  used_.erase(it);
  free_.push_back(call);
  const int rc = platform::semaphoreRelease(&semaphore_, 1, nullptr);
  if (rc != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Failed to release call pool semaphore;pool 0x%p,sys-err %r",
               static_cast<void*>(this), rc);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  return TQERR_OK;
}

void CCallPool::forget(CCall* call) {
  std::lock_guard<std::mutex> guard(lock_);
  used_.erase(std::remove(used_.begin(), used_.end(), call), used_.end());
}

TqErr CCall::attachPool(CCallPool* pool) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!initialised_) return TQERR_COMMON_NOT_INITIALIZED;
  if (pool_) return TQERR_COMMON_ALREADY_DEFINED;
  pool->AddRef();
  pool_ = pool;
  return TQERR_OK;
}

TqErr CCall::returnToPool() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!initialised_) return TQERR_COMMON_NOT_INITIALIZED;
  if (!pool_) return TQERR_COMMON_NOT_SUPPORTED;
  CCallPool* pool = pool_;
  const TqErr err = pool->takeBack(this);
  if (err != TQERR_OK && err != TQERR_COMMON_SYSCALL_FAILED) return err;
  pool_ = nullptr;
  guard.unlock();
  // The pool may go with this reference, and take this call with it: touch nothing after.
  pool->Release();
  return err;
}

}  // namespace NS_TqLRPC
