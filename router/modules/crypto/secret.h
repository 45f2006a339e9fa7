// Text that must not outlive its use in memory (passwords, keys): the bytes are wiped before
// the memory goes back to the heap, when the text is cleared, replaced or destroyed.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace NS_RouterCrypto {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) {
    explicit_bzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  bool operator==(const WipingAllocator&) const { return true; }
  bool operator!=(const WipingAllocator&) const { return false; }
};

// Wipes a buffer of the caller's (a stack copy of a secret).
inline void wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// A NUL-terminated text held in heap memory that is wiped when released. No short-text
// buffer inside the object: every byte lives in the wiped block.
class Secret {
 public:
  Secret() { clear(); }
  Secret(const char* text, size_t length) { assign(text, length); }
  explicit Secret(const char* text) { assign(text, text ? std::strlen(text) : 0); }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(data_.data(), data_.size()); }

  void assign(const char* text, size_t length) {
    wipe(data_.data(), data_.size());
    data_.clear();
    data_.reserve(length + 1);
    if (length) data_.insert(data_.end(), text, text + length);
    data_.push_back('\0');
  }
  void clear() { assign(nullptr, 0); }
  const char* c_str() const { return data_.data(); }
  size_t size() const { return data_.size() - 1; }
  bool empty() const { return size() == 0; }
  bool operator==(const Secret& o) const {
    return size() == o.size() && std::memcmp(c_str(), o.c_str(), size()) == 0;
  }

 private:
  std::vector<char, WipingAllocator<char>> data_;
};

}  // namespace NS_RouterCrypto
