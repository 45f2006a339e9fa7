// Allocation from the library's private heap "TqArea: TqTbl" (platform/area.h): a base that
// gives a class its own operator new and delete, and a standard allocator for containers.
// Both raise std::bad_alloc when the heap has no room; they never return null.
#pragma once

#include <cstddef>
#include <new>

#include "platform/area.h"

namespace NS_TqISAM {

inline void* areaAllocOrThrow(size_t size) {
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
