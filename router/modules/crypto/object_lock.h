// The lock that this module's objects hand on to the link layers: an ICs over a recursive
// mutex (the owning thread may enter it again).
#pragma once

#include <mutex>

#include "common/router_module.h"

namespace NS_RouterCrypto {

class ObjectLock : public ICs {
 public:
  void Enter() override { mutex_.lock(); }
  void Leave() override { mutex_.unlock(); }
  // For std::lock_guard.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace NS_RouterCrypto
