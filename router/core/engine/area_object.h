// A base that puts the objects of a class into the router's private heap (platform/area.h)
// instead of the process heap; a counted object's `delete this` returns it there.
#pragma once

#include <cstddef>
#include <new>

#include "platform/area.h"

namespace engine {

struct AreaObject {
  static void* operator new(size_t size) {
    void* p = platform::areaMalloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return platform::areaMalloc(size);
  }
  static void operator delete(void* p) noexcept { platform::areaFree(p); }
  static void operator delete(void* p, const std::nothrow_t&) noexcept { platform::areaFree(p); }
};

}  // namespace engine
