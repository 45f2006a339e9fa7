// The lock hand-over between the layers of a link (transport, crypto object, dispatcher): a
// caller that calls into the next layer while it holds its own lock passes that lock along
// (ICs, common/router_module.h), and the callee leaves it once the callee's own lock is held.
// Every object that takes a caller's lock owns one LockHandOver and enters its own lock only
// through take().
//
// The protocol, for a caller holding its lock C and a callee whose own lock is L:
//
//   caller                          callee: take(C, enter L)
//   holds C
//   callee.X(..., C)  ---------->   1. enter the gate             (C still held)
//                                   2. leave C                    the caller's layer is free
//                                   3. enter L                    may wait for L's holder
//                                   4. leave the gate
//                                   X runs under L and leaves L (or hands it on in turn)
//
// - C is left before L is entered (2 before 3): a thread that holds L calls down into the
//   caller's layer with L handed on, so nothing ever waits for L while it holds C, and the two
//   layers cannot wait for each other.
// - The gate spans 1 to 4: between 2 and 3 the calling thread holds neither C nor L, and a
//   second caller that takes C after step 2 must not reach L first. It holds C while it waits
//   for the gate, so the calls reach L in the order in which they held C.
// - A call without a caller's lock (null) enters L directly: nothing is ordered before it.
//
// The gate is one per callee object; take() may be called from any thread.
#pragma once

#include <mutex>

#include "common/router_module.h"

namespace tq {

class LockHandOver {
 public:
  LockHandOver() = default;
  LockHandOver(const LockHandOver&) = delete;
  LockHandOver& operator=(const LockHandOver&) = delete;

  // Leaves callerLock (when not null) and runs enterOwn, which takes the callee's own lock (or
  // locks, outermost first), in the order drawn above.
  template <class EnterOwn>
  void take(ICs* callerLock, EnterOwn&& enterOwn) {
    if (!callerLock) {
      enterOwn();
      return;
    }
    std::lock_guard<std::mutex> gate(gate_);
    callerLock->Leave();
    enterOwn();
  }

 private:
  std::mutex gate_;
};

}  // namespace tq
