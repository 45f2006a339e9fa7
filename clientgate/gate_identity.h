// Object identity between gate objects. GetObjID answers the object's address XOR its class's
// mask; a gate member handed another gate object's interface turns the id back into the object.
// It does so only through the table of live objects of the expected class: an id that names no
// live object of that class (a foreign implementation of the interface, a released object, an
// object of another class) is refused with 0x80040002, and nothing is dereferenced on trust.
//
//   class CTqConnection ... {
//     CTqConnection() { LiveObjects<CTqConnection>::add(this); }
//     ~CTqConnection() { LiveObjects<CTqConnection>::remove(this); }
//     HRESULT GetObjID(ULONGLONG* id) override { *id = objectId(this, classMasks().connection); ... }
//   };
//   ObjectRef<CTqConnection> conn;
//   HRESULT hr = objectFromInterface(connItf, classMasks().connection, &conn);
//
// Any thread. An object found holds one reference for the caller (ObjectRef releases it).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "clientgate/gate_conventions.h"

namespace tqcg {

inline uint64_t objectId(const void* object, uint64_t mask) { return reinterpret_cast<uintptr_t>(object) ^ mask; }

template <class T>
class LiveObjects {
 public:
  static void add(T* object) {
    std::lock_guard<std::mutex> g(lock());
    set().insert(object);
  }
  static void remove(T* object) {
    std::lock_guard<std::mutex> g(lock());
    set().erase(object);
  }
  // The live object at address with a new reference, or null.
  static T* acquire(uintptr_t address) {
    std::lock_guard<std::mutex> g(lock());
    // The key is only compared, never followed: a stale id finds nothing.
    auto found = set().find(reinterpret_cast<T*>(address));
    if (found == set().end()) return nullptr;
    return (*found)->tryAddRef() ? *found : nullptr;
  }
  static size_t count() {
    std::lock_guard<std::mutex> g(lock());
    return set().size();
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::unordered_set<T*>& set() {
    static std::unordered_set<T*> s;
    return s;
  }
};

// Holds one reference on a gate object found by its id.
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  ~ObjectRef() { reset(); }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  void reset(T* object = nullptr) {
    if (object_) object_->identity()->Release();
    object_ = object;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }

 private:
  T* object_ = nullptr;
};

template <class T>
HRESULT objectFromId(uint64_t id, uint64_t mask, ObjectRef<T>* out) {
  T* object = LiveObjects<T>::acquire(static_cast<uintptr_t>(id ^ mask));
  if (!object) return kWrongArguments;
  out->reset(object);
  return S_OK;
}

// Through the interface's GetObjID: a null interface is a missing argument (0x80040002); a
// failing GetObjID is passed on.
template <class T, class Itf>
HRESULT objectFromInterface(Itf* itf, uint64_t mask, ObjectRef<T>* out) {
  if (!itf) return kWrongArguments;
  ULONGLONG id = 0;
  HRESULT hr = itf->GetObjID(&id);
  if (FAILED(hr)) return hr;
  return objectFromId(id, mask, out);
}

}  // namespace tqcg
