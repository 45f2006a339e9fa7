// Standard-library allocator over the module's private heap (area.h), so that containers and
// strings of a module draw from "TqArea: <module>" like its objects do:
//
//   std::vector<uint8_t, platform::AreaAllocator<uint8_t>> code;
//   platform::AreaString name;
//
// Exhaustion throws std::bad_alloc, which the module's exports turn into COMMON:NO MEMORY.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/area.h"

namespace platform {

template <class T>
class AreaAllocator {
 public:
  using value_type = T;

  AreaAllocator() noexcept = default;
  template <class U>
  AreaAllocator(const AreaAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* block = areaMalloc(n == 0 ? 1 : n * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { areaFree(block); }

  template <class U>
  bool operator==(const AreaAllocator<U>&) const noexcept {
    return true;
  }
};

using AreaString = std::basic_string<char, std::char_traits<char>, AreaAllocator<char>>;

template <class T>
using AreaVector = std::vector<T, AreaAllocator<T>>;

template <class K, class V, class Less = std::less<K>>
using AreaMap = std::map<K, V, Less, AreaAllocator<std::pair<const K, V>>>;

// Base of classes whose objects live in the heap: new and delete of the class (and of every
// class derived from it) go to the area.
struct AreaObject {
  static void* operator new(std::size_t size) {
    void* block = areaMalloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
  }
  static void operator delete(void* block) noexcept { areaFree(block); }
};

// new/delete of one object in the heap.
template <class T, class... Args>
T* areaNew(Args&&... args) {
  void* block = areaMalloc(sizeof(T));
  if (!block) throw std::bad_alloc();
  try {
    return new (block) T(std::forward<Args>(args)...);
  } catch (...) {
    areaFree(block);
    throw;
  }
}

template <class T>
void areaDelete(T* object) noexcept {
  if (!object) return;
  object->~T();
  areaFree(object);
}

}  // namespace platform
