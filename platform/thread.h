// Threads: the one way the system starts a thread.
//
// A Thread object starts one thread at a time and keeps it attached until it is joined or let
// go:
//
//   start   runs the body on a new thread that carries the given name (the kernel's thread
//           name, which ps and debuggers show, cut to 15 characters) and returns once the new
//           thread has published its kernel id
//   join    waits for the thread to end, without limit or up to a time-out; a thread that has
//           not ended stays attached
//   detach  lets the thread run on unwatched. A running thread cannot be ended safely from
//           outside, so this is what "terminate" means here: whatever the body still reaches
//           must stay alive until it returns
//
// Destroying an object whose thread is still attached detaches the thread. One object belongs
// to one owner: start, join, detach and destruction are not called concurrently on it; id()
// may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/wait_result.h"

namespace platform {

class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs body on a new thread named name (null or empty: the thread keeps its parent's name).
  // 0; EBUSY while this object still holds a thread; ENOMEM or EAGAIN when no thread could be
  // made (the body is then dropped without being run).
  int start(const char* name, std::function<void()> body);

  // Waits up to timeoutMs (kWaitInfinite: no limit) for the thread to end. True when it ended
  // and was joined, or when no thread is attached; false while it still runs (errno
  // ETIMEDOUT) or when the wait failed (errno tells why).
  bool join(uint32_t timeoutMs = kWaitInfinite);
  // Lets an attached thread run on and forgets it.
  void detach();
  // join, then detach when the thread is still running. True when it was joined.
  bool joinOrDetach(uint32_t timeoutMs);

  // Whether a thread is attached (started, neither joined nor detached).
  bool attached() const { return attached_; }
  // The kernel id of the thread started last; 0 before the first start.
  uint32_t id() const { return id_.load(std::memory_order_acquire); }

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool attached_ = false;
  std::atomic<uint32_t> id_{0};
};

}  // namespace platform
