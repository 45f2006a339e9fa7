// Allocation from the library's private heap "TqArea: TqTbl" (platform/area.h): a base that
// gives a class its own operator new and delete, and a standard allocator for containers.
// Both raise std::bad_alloc when the heap has no room; they never return null.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#include "platform/area.h"

namespace NS_TqISAM {

// Fault seam for tests: while above 0 it counts the allocations below down, and the one that
// brings it to 0 fails as if the heap had no room.
inline std::atomic<int>& areaFailCountdown() {
  static std::atomic<int> countdown{0};
  return countdown;
}

inline void* areaAllocOrThrow(size_t size) {
  std::atomic<int>& countdown = areaFailCountdown();
  if (countdown.load(std::memory_order_relaxed) > 0 && countdown.fetch_sub(1) == 1)
    throw std::bad_alloc();
  void* p = platform::areaMalloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

struct AreaObject {
  static void* operator new(size_t size) { return areaAllocOrThrow(size); }
  static void operator delete(void* p) noexcept { platform::areaFree(p); }
};

template <class T>
struct AreaAllocator {
  using value_type = T;
  AreaAllocator() noexcept = default;
  template <class U>
  AreaAllocator(const AreaAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(areaAllocOrThrow(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { platform::areaFree(p); }
  template <class U>
  bool operator==(const AreaAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace NS_TqISAM
