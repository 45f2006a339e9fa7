// Calls: creating them with their parameter blocks, posting, waiting, and the server's
// processing of posted calls.
//
// Posting (client), under the call's lock, the client area's lock and the call-sync mutex:
//   take a client slot (client semaphore), pick a free event, write its index into the
//   block's m_eventIndex, append the block to the call-to-execute list, release the server
//   semaphore. The slot stays taken until the server completes the call.
// Processing (server), under the server area's lock and the call-sync mutex: take the head of
//   the list, run its handler with both released (handlers of different calls run in
//   parallel), then take them again and complete: the event's count 0 -> 2, its busy byte
//   cleared, the client slot given back. The client's wait takes the event to 1.
#include <cerrno>

#include "sysext/lrpc/lrpc_log.h"
#include "sysext/lrpc/lrpc_objects.h"

namespace NS_TqLRPC {

// Order matters: allocation comes before any reference is taken, so every early return leaves
// area_ null and the destructor has nothing to release. blockSize gives the size of the table's
// struct image for this index; an unknown index yields TQERR_DB_NO_SUCH_TABLE.
TqErr CCall::create(CClientArea* area, uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!area->isOpen()) return TQERR_COMMON_INVALID_OBJECT_STATE;
  if (initialised_) return TQERR_COMMON_ALREADY_INITIALIZED;
  uint64_t size = 0;
  if (!area->blockSize(index, &size)) return TQERR_DB_NO_SUCH_TABLE;
  // The allocator takes a 32-bit size, so a struct image above 4 GiB is refused here rather than
  // truncated.
  if (size > 0xFFFFFFFFu) return TQERR_COMMON_BUFFER_TOO_LARGE;
  uint32_t payload = 0;
  // The index goes into the block frame's m_callIndex; the server reads it back from there to
  // choose the handler and to check the block size against the same table.
  const TqErr err = area->allocate(static_cast<uint32_t>(size), static_cast<int32_t>(index), &payload);
  if (err != TQERR_OK) {
    LRPC_ERROR(err, "Cannot allocate buffer");
    return err;
  }
  area->AddRef();
  area_ = area;
  payload_ = payload;
  index_ = index;
  initialised_ = true;
  return TQERR_OK;
}

// The payload is freed while area_ is still referenced, and only then is the area released. A call
// handed out by a pool also leaves the pool's used list and drops the pool reference taken in
// attachPool.
CCall::~CCall() {
  if (initialised_) area_->freePayload(payload_);
  LRPC_TRACE("Destructor CCall");
  if (pool_) {
    pool_->forget(this);
    pool_->Release();
  }
  if (area_) area_->Release();
}

TqErr CCall::parameters(void** out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!initialised_) return TQERR_COMMON_NOT_INITIALIZED;
  if (!area_) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!area_->isOpen()) return TQERR_COMMON_INVALID_OBJECT_STATE;
  // 0xFFFFFFFF marks a call with no payload offset.
  if (payload_ == 0xFFFFFFFFu) return TQERR_COMMON_NOT_INITIALIZED;
  *out = static_cast<uint8_t*>(area_->baseAddress()) + payload_;
  return TQERR_OK;
}

// sync calls postLocked directly because it already holds lock_, and std::mutex is not recursive.
TqErr CCall::post(TqLRPCWaitHandle* handle) {
  std::lock_guard<std::mutex> guard(lock_);
  return postLocked(handle);
}

TqErr CCall::postLocked(TqLRPCWaitHandle* handle) {
  if (!initialised_) return TQERR_COMMON_NOT_INITIALIZED;
  if (!area_) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!area_->isOpen()) return TQERR_COMMON_INVALID_OBJECT_STATE;
  LRPC_TRACE("AsyncCall();call 0x%p", static_cast<void*>(this));
  std::lock_guard<std::mutex> areaGuard(area_->lock());
  const AreaView& v = area_->view();
  // Computed in 64 bits so a small payload goes negative instead of wrapping; payload 10 gives
  // -10, which the too-small check rejects.
  const int64_t block = int64_t{payload_} - kPayloadOffset;
  if (block >= v.size) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid offset (too large) for call %d", static_cast<int>(payload_));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  if (block < kHeaderSize) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid offset (too small) for call %d", static_cast<int>(payload_));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  if (!v.isUsedBlock(block)) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid call block at offset %d", static_cast<int>(block));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  const uint32_t at = static_cast<uint32_t>(block);
  LRPC_TRACE("AddCall();call offset %d", static_cast<int>(at));

  // The client semaphore counts free call slots. On a timeout or error no slot was taken, so there
  // is nothing to give back.
  int rc = platform::semaphoreWait(&area_->clientSemaphore(), kSyncWaitMs);
  if (rc == ETIMEDOUT) {
    LRPC_ERROR(TQERR_COMMON_TIMEOUT, "%s wait timeout", "Client semafore");
    return TQERR_COMMON_TIMEOUT;
  }
  if (rc != 0) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "%s wait error", "Client semafore");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  TqErr err = area_->lockCallSync();
  if (err == TQERR_OK) {
    const int32_t first = v.get(kFirstCallOffset), last = v.get(kLastCallOffset);
    int32_t eventIndex = -1;
    platform::Semaphore* event = nullptr;
    // The head and tail must both be -1 or both set, and a tail that exists must be an allocated
    // block, since its next link is about to be written. For example, first -1 with last 200 is
    // rejected.
    if ((first == -1) != (last == -1) || (last != -1 && !v.isUsedBlock(last))) {
      err = TQERR_COMMON_INTERNAL_ERROR;
      LRPC_ERROR(err, "Incorrect state of call to execute list");
    } else {
      // The block becomes the new tail, so its own link must end the list.
      v.set(at + kNextCall, -1);
      // pickFree sets the event's busy byte, so no other post can pick the same event before the
      // server clears it.
      err = area_->events().pickFree(&eventIndex, &event);
      if (err != TQERR_OK) LRPC_ERROR(err, "Cannot get free event for call;call-idx %d", static_cast<int>(index_));
    }
    if (err == TQERR_OK) {
      // The server reads this index back after the handler runs to find the event it must
      // complete.
      v.set(at + kEventIndex, eventIndex);
      if (first == -1)
        v.set(kFirstCallOffset, static_cast<int32_t>(at));
      else
        v.set(static_cast<uint32_t>(last) + kNextCall, static_cast<int32_t>(at));
      v.set(kLastCallOffset, static_cast<int32_t>(at));
      // One release per appended call wakes the server for exactly one processIncomingCall.
      rc = platform::semaphoreRelease(&area_->serverSemaphore(), 1, nullptr);
      if (rc != 0) {
        err = TQERR_COMMON_SYSCALL_FAILED;
        LRPC_ERROR(err, "Cannot release server semaphore;0x%p,system err %r",
                   static_cast<void*>(&area_->serverSemaphore()), rc);
      } else {
        LRPC_TRACE("Add call;block offset %d", static_cast<int>(at));
        *handle = event;
      }
    }
    area_->unlockCallSync();
  }
  // Every failure after the slot wait returns the slot, including a failed lockCallSync. The slot
  // stays taken only for a call the server will complete.
  if (err != TQERR_OK) platform::semaphoreRelease(&area_->clientSemaphore(), 1, nullptr);
  return err;
}

// lock_ is held through the wait, so no other post of this call can run until the completion
// arrives. The server raises the event's count from 0 to 2, and this wait takes it back to 1.
// After a timeout the call stays posted, and a late completion leaves the count at 2, which
// pickFree skips.
TqErr CCall::sync() {
  std::lock_guard<std::mutex> guard(lock_);
  TqLRPCWaitHandle event = nullptr;
  TqErr err = postLocked(&event);
  if (err != TQERR_OK) return err;
  const int rc = platform::semaphoreWait(event, area_->callTimeout());
  if (rc == ETIMEDOUT) {
    LRPC_ERROR(TQERR_COMMON_TIMEOUT, "%s wait timeout", "Call event");
    return TQERR_COMMON_TIMEOUT;
  }
  if (rc != 0) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "%s wait error", "Call event");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  return TQERR_OK;
}

TqErr CServerArea::processIncomingCall() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!created_) return TQERR_COMMON_OBJECT_NOT_INITED;
  if (handlers_.empty()) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Empty handlers list");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  TqErr err = lockCallSync();
  if (err != TQERR_OK) return err;
  const AreaView& v = view_;
  const int32_t head = v.get(kFirstCallOffset);
  // Only the call-sync mutex needs explicit unlocking; the unique_lock releases the area lock on
  // return.
  auto fail = [&](TqErr code) {
    unlockCallSync();
    return code;
  };
  // The cast makes an empty list (-1) a huge value, so an empty list fails here as "too large".
  if (static_cast<uint32_t>(head) >= v.size) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid offset (too large) for call %d", head);
    return fail(TQERR_COMMON_INTERNAL_ERROR);
  }
  if (head < static_cast<int32_t>(kHeaderSize)) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid offset (too small) for call %d", head);
    return fail(TQERR_COMMON_INTERNAL_ERROR);
  }
  if (!v.isUsedBlock(head)) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid call block at offset %d", head);
    return fail(TQERR_COMMON_INTERNAL_ERROR);
  }
  const uint32_t block = static_cast<uint32_t>(head);
  const int32_t next = v.get(block + kNextCall);
  // With one queued call its link must be -1, and the tail is reset as well. Otherwise only the
  // head advances, and the new head is checked on the next call.
  if (v.get(kLastCallOffset) == head) {
    if (next != -1) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid next block offset for single call in list %d", next);
      return fail(TQERR_COMMON_INTERNAL_ERROR);
    }
    v.set(kLastCallOffset, -1);
  }
  v.set(kFirstCallOffset, next);
  // A buffer from TqLRPCAllocBuffer carries -1, which the unsigned cast turns into a huge index
  // that is then rejected.
  const uint32_t callIndex = static_cast<uint32_t>(v.get(block + kCallIndex));
  if (callIndex >= handlers_.size()) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Call index %d exceeds handlers array size %d",
               static_cast<int>(callIndex), static_cast<int>(handlers_.size()));
    return fail(TQERR_COMMON_INTERNAL_ERROR);
  }
  // The handler may use the whole struct image of its table: the block must hold it.
  uint64_t needed = 0;
  // The payload is the block size minus the 24-byte frame; a 100-byte struct image needs a block
  // of at least 124.
  if (!blockSize(callIndex, &needed) ||
      static_cast<uint64_t>(v.get(block + kBlockSize)) - kBlockFrame < needed) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Call block at offset %d too small for call index %d",
               head, static_cast<int>(callIndex));
    return fail(TQERR_COMMON_INTERNAL_ERROR);
  }
  // The handler is copied while the locks are held, because both are released before it runs.
  const Handler handler = handlers_[callIndex];
  // With both locks released, handlers of other calls can run in parallel.
  unlockCallSync();
  guard.unlock();

  if (handler.function) {
    const TqErr code = handler.function(v.base + block + kPayloadOffset, handler.context);
    // A handler's error is only logged; the call is still completed, so the client wakes.
    if (code != TQERR_OK)
      LRPC_ERROR(code, "Error occur while handling call with index %d", static_cast<int>(callIndex));
  } else {
    LRPC_WARN("Handler for call with index %d is NULL", static_cast<int>(callIndex));
  }

  // The locks are taken again in the same order as before: the area lock, then call-sync.
  guard.lock();
  if ((err = lockCallSync()) != TQERR_OK) return err;
  // The block may have been rewritten meanwhile by the other side: check it again.
  const int32_t eventIndex = v.isUsedBlock(block) ? v.get(block + kEventIndex) : -1;
  // get returns null for any index outside the list, including the -1 of a block that is no longer
  // allocated.
  platform::Semaphore* event = events_.get(eventIndex);
  if (!event) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid event index %d,event list size %d", eventIndex,
               events_.size());
    return fail(TQERR_COMMON_INTERNAL_ERROR);
  }
  uint32_t previous = 0;
  // The count is expected to be 0 here, since pickFree left the event taken. Overflow or a
  // non-zero previous count means the event was not waiting for this call.
  const int rc = platform::semaphoreRelease(event, 2, &previous);
  if (rc != 0 && rc != EOVERFLOW) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot set event;idx %d,system error %r", eventIndex, rc);
    return fail(TQERR_COMMON_SYSCALL_FAILED);
  }
  if (rc == EOVERFLOW || previous != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Call event wasn't free;prevCount %d,event idx %d,call idx %d",
               static_cast<int>(previous), eventIndex, static_cast<int>(callIndex));
    return fail(TQERR_COMMON_SYSCALL_FAILED);
  }
  // Clearing the busy byte lets pickFree choose this event again.
  if ((err = events_.clearBusy(eventIndex)) != TQERR_OK) {
    LRPC_ERROR(err, "Cannot push event;idx %d", eventIndex);
    return fail(err);
  }
  // This gives back the slot the client took in postLocked.
  const int released = platform::semaphoreRelease(&clientSemaphore_, 1, nullptr);
  if (released != 0) {
    LRPC_ERROR(TQERR_COMMON_SYSCALL_FAILED, "Cannot release client semaphore;0x%p,call idx %d,system err %r",
               static_cast<void*>(&clientSemaphore_), static_cast<int>(callIndex), released);
    return fail(TQERR_COMMON_SYSCALL_FAILED);
  }
  // fail is used here only to drop the call-sync mutex on success.
  return fail(TQERR_OK);
}

}  // namespace NS_TqLRPC
