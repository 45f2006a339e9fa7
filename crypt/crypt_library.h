// The library frame: counted start-up and clean-up by levels, and the liveness gate.
#pragma once

#include "TqSys.h"

namespace NS_TqCrypt {

// The check in front of every export except the memory functions: 0 while the library is
// started, "CRYPT:NOT_INITED" otherwise. A call arriving while a start-up or the last clean-up
// runs waits for it to end. It is a check, not a lock held over the operation.
TqErr passGate();

// Replaces the algorithm self-tests that start-up runs (null: the real ones). Tests only.
void setSelfTestsForTesting(TqErr (*run)());

}  // namespace NS_TqCrypt
