// The editable ACL (TqACLAdm, TqSysExt.h): rights, roles and users held by name, each a
// reference-counted object shared by the maps that name it and the roles and users that hold
// it. Used by one thread at a time; the counts themselves are atomic.
#pragma once

#include <cstdint>
#include <set>

#include "TqSysExt.h"
#include "common/rc.h"
#include "platform/area_allocator.h"

namespace NS_TqACL {

using Name = platform::AreaString;

class CRight final : public tq::RefCounted<IRc>, public platform::AreaObject {
 public:
  explicit CRight(const Name& name) : name(name) {}
  int32_t refs() const { return refCount(); }

  Name name;
  uint32_t index = 0;  // position in the last admin block written
};

// Held references, ordered by object identity: the order carries no meaning.
template <class T>
class CRcPtrSet {
 public:
  CRcPtrSet() = default;
  CRcPtrSet(const CRcPtrSet&) = delete;
  CRcPtrSet& operator=(const CRcPtrSet&) = delete;
  virtual ~CRcPtrSet() { clear(); }

  // Takes a new reference when the object was not in the set.
  bool insert(T* object) {
    bool added = items_.insert(object).second;
    if (added) object->AddRef();
    return added;
  }
  bool contains(T* object) const { return items_.count(object) != 0; }
  void clear() {
    auto items = std::move(items_);
    items_.clear();
    for (T* object : items) object->Release();
  }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::set<T*, std::less<T*>, platform::AreaAllocator<T*>> items_;
};

template <class T, class V>
class CRcPtrValMap {
 public:
  CRcPtrValMap() = default;
  CRcPtrValMap(const CRcPtrValMap&) = delete;
  CRcPtrValMap& operator=(const CRcPtrValMap&) = delete;
  virtual ~CRcPtrValMap() { clear(); }

  // A new entry takes a reference; an existing one only gets the value.
  void set(T* object, V value) {
    auto [it, added] = items_.try_emplace(object, value);
    if (added)
      object->AddRef();
    else
      it->second = value;
  }
  bool contains(T* object) const { return items_.count(object) != 0; }
  // Removes the entry and releases its reference; false when there was none.
  bool erase(T* object) {
    if (!items_.erase(object)) return false;
    object->Release();
    return true;
  }
  void clear() {
    auto items = std::move(items_);
    items_.clear();
    for (auto& entry : items) entry.first->Release();
  }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  platform::AreaMap<T*, V> items_;
};

// A role or a user: rights with their flags (true grant, false deny) and the roles it
// includes or belongs to.
class CRole : public tq::RefCounted<IRc>, public platform::AreaObject {
 public:
  explicit CRole(const Name& name) : name(name) {}

  Name name;
  CRcPtrValMap<CRight, bool> rights;
  CRcPtrSet<CRole> roles;
  uint32_t index = 0;  // position in the last admin block written
};

class CUser final : public CRole {
 public:
  using CRole::CRole;
};

// Makes a T from a name for CStrRcPtrMap.
template <class T>
struct AllocatorByName {
  T* operator()(const Name& name) const { return new T(name); }
};

// Objects by name, ordered bytewise; the map holds one reference to each.
template <class T, class Alloc = AllocatorByName<T>>
class CStrRcPtrMap {
 public:
  CStrRcPtrMap() = default;
  CStrRcPtrMap(const CStrRcPtrMap&) = delete;
  CStrRcPtrMap& operator=(const CStrRcPtrMap&) = delete;
  virtual ~CStrRcPtrMap() { clear(); }

  T* find(const Name& name) const {
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : it->second;
  }
  // A new object under the name; null (nothing created) when the name is taken.
  T* add(const Name& name) {
    auto [it, added] = items_.try_emplace(name, nullptr);
    if (!added) return nullptr;
    try {
      it->second = Alloc()(name);
    } catch (...) {
      items_.erase(it);
      throw;
    }
    return it->second;
  }
  T* findOrAdd(const Name& name) {
    T* found = find(name);
    return found ? found : add(name);
  }
  void erase(const Name& name) {
    auto it = items_.find(name);
    if (it == items_.end()) return;
    T* object = it->second;
    items_.erase(it);
    object->Release();
  }
  void clear() {
    auto items = std::move(items_);
    items_.clear();
    for (auto& entry : items) entry.second->Release();
  }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  platform::AreaMap<Name, T*> items_;
};

}  // namespace NS_TqACL

class TqACLAdm final : public platform::AreaObject {
 public:
  TqACLAdm() = default;
  // Breaks membership cycles first, so every role is destroyed.
  ~TqACLAdm();

  // Grant (true) or deny (false); null when the holder does not exist.
  TqErr setRight(NS_TqACL::CRole* holder, const char* right, bool grant);
  TqErr revokeRight(NS_TqACL::CRole* holder, const char* right);

  NS_TqACL::CStrRcPtrMap<NS_TqACL::CRight> rights;
  NS_TqACL::CStrRcPtrMap<NS_TqACL::CRole> roles;
  NS_TqACL::CStrRcPtrMap<NS_TqACL::CUser> users;
};
