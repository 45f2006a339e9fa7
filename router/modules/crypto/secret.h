// Text that must not outlive its use in memory (passwords, keys): the bytes are wiped before
// the memory goes back to the heap, when the text is cleared, replaced or destroyed.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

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
// buffer inside the object: every byte lives in the wiped block, which is allocated once per
// value at its exact size (text and NUL) and never grown.
class Secret {
 public:
  Secret() { clear(); }
  Secret(const char* text, size_t length) { assign(text, length); }
  explicit Secret(const char* text) { assign(text, text ? std::strlen(text) : 0); }
  Secret(const Secret& other) { assign(other.c_str(), other.size()); }
  Secret& operator=(const Secret& other) {
    if (this != &other) assign(other.c_str(), other.size());
    return *this;
  }
  ~Secret() { release(); }

  // The new block is filled before the old one is wiped, so text may point into this secret.
  void assign(const char* text, size_t length) {
    char* block = WipingAllocator<char>().allocate(length + 1);
    if (length) std::memcpy(block, text, length);
    block[length] = '\0';
    release();
    data_ = block;
    size_ = length;
  }
  void clear() { assign(nullptr, 0); }
  const char* c_str() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool operator==(const Secret& o) const {
    return size() == o.size() && std::memcmp(c_str(), o.c_str(), size()) == 0;
  }

 private:
  void release() {
    if (data_) WipingAllocator<char>().deallocate(data_, size_ + 1);
    data_ = nullptr;
    size_ = 0;
  }

  char* data_ = nullptr;  // size_ + 1 bytes, NUL-terminated
  size_t size_ = 0;
};

}  // namespace NS_RouterCrypto
