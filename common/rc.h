// Reference counting of the IRc classes (core/include/TqSys.h): one atomic count, starting at 1
// for the creator, the object deleted by the Release that takes the count to 0.
//
//   class CThing final : public tq::RefCounted<IThing> { ... };
//
// The deleting destructor of Base is virtual, so `delete this` runs the most derived
// destructor and that class's operator delete (private-heap objects keep their heap).
// AddRef/Release may be called from any thread; the count orders the last Release after every
// earlier use (acq_rel), so the destructor sees every write made while references were held.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace tq {

template <class Base>
class RefCounted : public Base {
 public:
  template <class... Args>
  explicit RefCounted(Args&&... args) : Base(std::forward<Args>(args)...) {}

  int32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() override {
    int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  int32_t refCount() const { return refs_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> refs_{1};
};

// The same count for classes that cannot derive from RefCounted (no virtual AddRef/Release to
// override, or a layout that must not change) or that destroy themselves in their own way.
class RefCount {
 public:
  void add() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // True when the caller dropped the last reference and must destroy the object.
  bool release() { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  // As add and release, returning the new count (what AddRef and Release report).
  int32_t increment() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t decrement() { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t value() const { return refs_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> refs_{1};
};

// A counted reference to an IRc object held by a table, a task or a call: one reference added
// when it takes the object and released when it lets go. Not locked: the owner of the holder
// guards it.
template <class T>
class RcRef {
 public:
  RcRef() = default;
  explicit RcRef(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  RcRef(const RcRef& o) : RcRef(o.object_) {}
  RcRef& operator=(const RcRef& o) {
    RcRef copy(o);
    std::swap(object_, copy.object_);
    return *this;
  }
  RcRef(RcRef&& o) noexcept : object_(o.object_) { o.object_ = nullptr; }
  RcRef& operator=(RcRef&& o) noexcept {
    std::swap(object_, o.object_);
    return *this;
  }
  ~RcRef() {
    if (object_) object_->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  // The object with a reference for the caller.
  T* share() const {
    if (object_) object_->AddRef();
    return object_;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace tq
