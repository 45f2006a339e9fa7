// CQueueMan: the intrusive first-in first-out queue of the router's counted objects (tasks of
// the task pool, byte buffers of the send queues). The link lives in the element (CQueueElem),
// so queueing allocates nothing; an element sits in at most one queue at a time.
//
// Link words: 0 not queued, 1 queued and last, otherwise the address of the next element's
// link word. Push hands one reference of the caller to the queue; Pop hands it back.
//
// Locking: the queue's mutex guards head, tail, count and the link words of the elements it
// holds. Operations with a leading bool take the lock only when it is true (a caller that holds
// it already through Lock/Unlock passes false); the others always take it.
#pragma once

#include <cstdint>
#include <mutex>

#include "TqSys.h"
#include "common/router_module.h"

template <class T>
class CQueueMan {
 public:
  CQueueMan() = default;
  ~CQueueMan() { Clear(); }
  CQueueMan(const CQueueMan&) = delete;
  CQueueMan& operator=(const CQueueMan&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

  // Appends the element with the caller's reference. An element that is queued already (its
  // link word is not 0) is a caller's error: logged, not linked a second time, and the
  // reference handed over is released (the queue that holds the element keeps its own).
  void Push(bool lock, T* element) {
    if (lock) mutex_.lock();
    bool linked = link(element);
    if (lock) mutex_.unlock();
    if (!linked) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, "CQueueMan",
                  "Push called for element already existed;0x%p", static_cast<void*>(element));
      element->Release();
    }
  }
  void Push(T* element) { Push(true, element); }

  // Appends only when the element is not queued; false (and the reference stays with the
  // caller) when it is.
  bool TryPush(bool lock, T* element) {
    if (lock) mutex_.lock();
    bool linked = link(element);
    if (lock) mutex_.unlock();
    return linked;
  }
  bool TryPush(T* element) { return TryPush(true, element); }

  // The head with its reference, or null.
  T* Pop(bool lock) {
    if (lock) mutex_.lock();
    T* h = head_;
    if (h) {
      CQueueElem* e = h;
      if (e->queueLink == 1) {
        head_ = tail_ = nullptr;
      } else {
        head_ = static_cast<T*>(reinterpret_cast<CQueueElem*>(e->queueLink));
      }
      e->queueLink = 0;
      --count_;
    }
    if (lock) mutex_.unlock();
    return h;
  }
  T* Pop() { return Pop(true); }

  // Moves every element, in order, to the end of to, taking this queue's lock once. The caller
  // owns to alone (its lock is not taken).
  void MoveAllTo(CQueueMan* to) {
    mutex_.lock();
    T* h = head_;
    T* t = tail_;
    uint32_t n = count_;
    head_ = tail_ = nullptr;
    count_ = 0;
    mutex_.unlock();
    if (!h) return;
    if (to->tail_)
      static_cast<CQueueElem*>(to->tail_)->queueLink =
          reinterpret_cast<uintptr_t>(static_cast<CQueueElem*>(h));
    else
      to->head_ = h;
    to->tail_ = t;
    to->count_ += n;
  }

  // Pops every element and releases it; each Release is made outside the lock.
  void Clear(bool lock = true) {
    for (;;) {
      T* e = Pop(lock);
      if (!e) return;
      if (!lock) mutex_.unlock();
      e->Release();
      if (!lock) mutex_.lock();
    }
  }

  uint32_t Count(bool lock = true) {
    if (lock) mutex_.lock();
    uint32_t n = count_;
    if (lock) mutex_.unlock();
    return n;
  }

 private:
  // Lock held. False when the element is queued already.
  bool link(T* element) {
    CQueueElem* e = element;
    if (e->queueLink != 0) return false;
    if (tail_) {
      static_cast<CQueueElem*>(tail_)->queueLink = reinterpret_cast<uintptr_t>(e);
    } else {
      head_ = element;
    }
    tail_ = element;
    e->queueLink = 1;
    ++count_;
    return true;
  }

  std::mutex mutex_;
  T* head_ = nullptr;  // guarded by mutex_
  T* tail_ = nullptr;  // guarded by mutex_
  uint32_t count_ = 0;  // guarded by mutex_
};
