// The object layer: templates that make automation objects of plain C++ classes, compiled into
// the module that uses them (each module has its own count of live objects, DllCanUnloadNow).
//
//   class CThing : public tqauto::ObjectRoot<CThing, tqauto::ObjectLock>,
//                  public tqauto::DispatchImpl<IThing>,
//                  public tqauto::SupportErrorInfoImpl<IThing> {
//    public:
//     using Interfaces = tqauto::InterfaceList<IThing, ISupportErrorInfo>;
//     HRESULT get_Name(BSTR* out) override { ... }
//   };
//   template <> struct tqauto::DispatchTraits<IThing> {
//     static constexpr tqauto::MemberDesc members[] = {
//         tqauto::member<&IThing::get_Name>(1, "Name", tqauto::kPropGet, "pVal", "property Name", true)};
//     static const tqauto::TypeDesc* typeDesc() { return &kThingType; }
//   };
//   tqauto::createInstance<CThing>(outer, iid, &out);            // or through a class factory
//
// The member table of an interface drives IDispatch: GetIDsOfNames looks names up without
// regard to ASCII case, Invoke finds the entry by dispid and kind and calls its thunk, which
// converts the arguments (DISPPARAMS hold them last first) to the C++ parameter types, calls the
// member through the interface's table slot and hands back the out-retval value.
//
// Lock policies (the second parameter of ObjectRoot): NoLock (one thread serves the object),
// ObjectLock (a re-entrant lock with an on-switch; a second thread waits), OwnerThreadLock
// (an owner-thread word; a second thread is refused while the first is inside, the same thread
// re-enters). Methods take the policy's guard themselves: `auto guard = lockMethod();`.
//
// No exception leaves these templates: memory failures are answered with E_OUTOFMEMORY.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/automation/include/TqAutomation.h"
#include "platform/process_info.h"
#include "platform/recursive_lock.h"

namespace tqauto {

// ------------------------------------------------------------------------------ basics

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(T* p) : p_(p) {  // NOLINT: adopts a new reference
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // Takes over a reference the caller already holds.
  void attach(T* p) {
    reset();
    p_ = p;
  }
  T* detach() { return std::exchange(p_, nullptr); }
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Live objects and server locks of this module (DllCanUnloadNow answers S_OK at 0).
inline std::atomic<long>& moduleLockCount() {
  static std::atomic<long> count{0};
  return count;
}

// ASCII case-insensitive comparison of a wide and a narrow name.
inline bool sameName(const OLECHAR* wide, const char* name) {
  if (!wide || !name) return false;
  for (;; ++wide, ++name) {
    OLECHAR a = *wide;
    char b = *name;
    if (a >= 'A' && a <= 'Z') a = static_cast<OLECHAR>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != static_cast<unsigned char>(b)) return false;
    if (!a) return true;
  }
}

// A new BSTR of UTF-8 text; null for a null text or when memory runs out.
inline BSTR bstrFromUtf8(const char* text) {
  if (!text) return nullptr;
  return TqBstrFromUtf8(text, std::strlen(text), nullptr);
}

// Makes (iid, source, description) the calling thread's error object; texts in UTF-8, either
// may be null. Returns E_OUTOFMEMORY when the object cannot be made, else S_OK.
inline HRESULT setErrorObject(REFIID iid, const char* source, const char* description) {
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.put()))) return E_OUTOFMEMORY;
  create->SetGUID(iid);
  for (int k = 0; k < 2; ++k) {
    const char* text = k == 0 ? source : description;
    if (!text) continue;
    BSTR w = bstrFromUtf8(text);
    if (!w) return E_OUTOFMEMORY;
    HRESULT hr = k == 0 ? create->SetSource(w) : create->SetDescription(w);
    SysFreeString(w);
    if (FAILED(hr)) return hr;
  }
  ComPtr<IErrorInfo> info;
  create->QueryInterface(IErrorInfo::iid, info.putVoid());
  return SetErrorInfo(0, info.get());
}

// ------------------------------------------------------------------------------ interfaces

template <class... Itfs>
struct InterfaceList {};

template <class Itf>
constexpr bool answersIid(REFIID iid) {
  if (iid == Itf::iid) return true;
  if constexpr (std::is_same_v<Itf, IUnknown>) {
    return false;
  } else {
    return answersIid<typename Itf::Base>(iid);
  }
}

// ------------------------------------------------------------------------------ lock policies

struct NoLock {
  struct Guard {
    HRESULT hr = S_OK;
  };
  Guard enter() { return {}; }
};

// A re-entrant lock with an on-switch (off: nobody waits).
class ObjectLock {
 public:
  class Guard {
   public:
    explicit Guard(platform::RecursiveLock* lock) : lock_(lock) {
      if (lock_) lock_->lock();
    }
    ~Guard() {
      if (lock_) lock_->unlock();
    }
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    HRESULT hr = S_OK;

   private:
    platform::RecursiveLock* lock_;
  };
  Guard enter() { return Guard(on_ ? &lock_ : nullptr); }
  void switchOn(bool on) { on_ = on; }

 private:
  platform::RecursiveLock lock_;
  bool on_ = true;
};

// The owner-thread word. Report supplies what a refused or mismatched call writes:
//   static HRESULT refused(uint32_t self, uint32_t owner);     // the call's answer
//   static void unlockMismatch(uint32_t self, uint32_t found);
template <class Report>
class OwnerThreadLock {
 public:
  class Guard {
   public:
    Guard(std::atomic<uint32_t>* word, uint32_t self) : word_(word), self_(self) {}
    Guard(Guard&& o) noexcept : hr(o.hr), word_(std::exchange(o.word_, nullptr)), self_(o.self_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!word_) return;
      uint32_t expected = self_;
      if (!word_->compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
        Report::unlockMismatch(self_, expected);
    }
    HRESULT hr = S_OK;

   private:
    std::atomic<uint32_t>* word_;  // null: nothing to release (nested call or refused)
    uint32_t self_;
  };
  Guard enter() {
    const uint32_t self = platform::currentThreadId();
    uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
      return Guard(&word_, self);
    Guard nested(nullptr, self);
    if (expected != self) nested.hr = Report::refused(self, expected);
    return nested;
  }
  uint32_t owner() const { return word_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> word_{0};
};

// ------------------------------------------------------------------------------ object root

template <class Derived, class Lock>
class ObjectRoot {
 public:
  using LockPolicy = Lock;
  // The class may be created as a part of another object (aggregation).
  static constexpr bool kAggregatable = true;

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  HRESULT internalQueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    findInterface(iid, out, typename Derived::Interfaces{});
    if (!*out) return E_NOINTERFACE;
    static_cast<IUnknown*>(*out)->AddRef();
    return S_OK;
  }
  ULONG internalAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG internalRelease() { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // A reference only while the object is alive (the count above 0 and not being destroyed):
  // what a table of live objects hands out, so an object on its way out is never revived.
  bool tryAddRef() {
    ULONG n = refs_.load(std::memory_order_relaxed);
    while (n != 0 && n < kDestroying)
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return false;
  }
  ULONG refCount() const { return refs_.load(std::memory_order_relaxed); }
  // Set once the last reference went, before FinalRelease: references that FinalRelease takes
  // and gives back (an event it raises hands the object to a sink) cannot bring the count to 0
  // and destroy the object a second time.
  void markDestroying() { refs_.store(kDestroying, std::memory_order_relaxed); }
  static constexpr ULONG kDestroying = ULONG(1) << 30;

  // The object's own IUnknown (the first interface of its list).
  IUnknown* identity() { return identityOf(typename Derived::Interfaces{}); }
  // The IUnknown that speaks for the object: the outer object's when aggregated.
  IUnknown* controllingUnknown() { return outer_ ? outer_ : identity(); }
  void setOuter(IUnknown* outer) { outer_ = outer; }

  typename Lock::Guard lockMethod() { return lock_.enter(); }
  Lock& objectLock() { return lock_; }

 private:
  template <class First, class... Rest>
  IUnknown* identityOf(InterfaceList<First, Rest...>) {
    return static_cast<First*>(static_cast<Derived*>(this));
  }
  template <class... Itfs>
  void findInterface(REFIID iid, void** out, InterfaceList<Itfs...>) {
    if (iid == IUnknown::iid) {
      *out = identity();
      return;
    }
    (void)((answersIid<Itfs>(iid) ? (*out = static_cast<Itfs*>(static_cast<Derived*>(this)), true) : false) || ...);
  }

  std::atomic<ULONG> refs_{0};
  IUnknown* outer_ = nullptr;
  Lock lock_;
};

// The object as a caller sees it: IUnknown on the root, one module lock while it lives.
// With CountsModule false the object does not hold the module (a singleton kept by its factory).
template <class T, bool CountsModule = true>
class CComObject final : public T {
 public:
  CComObject() {
    if (CountsModule) moduleLockCount().fetch_add(1);
  }
  ~CComObject() {
    this->markDestroying();
    if (constructed_) this->FinalRelease();
    if (CountsModule) moduleLockCount().fetch_sub(1);
  }
  HRESULT QueryInterface(REFIID iid, void** out) override { return this->internalQueryInterface(iid, out); }
  ULONG AddRef() override { return this->internalAddRef(); }
  ULONG Release() override {
    ULONG n = this->internalRelease();
    if (n == 0) delete this;
    return n;
  }
  void markConstructed() { constructed_ = true; }

 private:
  bool constructed_ = false;  // FinalRelease only after a FinalConstruct that succeeded
};

// A part of an aggregate: its IUnknown methods speak for the outer object.
template <class T>
class CComContained final : public T {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override { return this->controllingUnknown()->QueryInterface(iid, out); }
  ULONG AddRef() override { return this->controllingUnknown()->AddRef(); }
  ULONG Release() override { return this->controllingUnknown()->Release(); }
};

// The inner, non-delegating IUnknown of an aggregated object.
template <class T>
class CComAggObject final : public IUnknown {
 public:
  explicit CComAggObject(IUnknown* outer) {
    inner_.setOuter(outer);
    moduleLockCount().fetch_add(1);
  }
  ~CComAggObject() {
    inner_.markDestroying();
    if (constructed_) inner_.FinalRelease();
    moduleLockCount().fetch_sub(1);
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IUnknown::iid) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner_.internalQueryInterface(iid, out);
  }
  ULONG AddRef() override { return inner_.internalAddRef(); }
  ULONG Release() override {
    ULONG n = inner_.internalRelease();
    if (n == 0) delete this;
    return n;
  }
  T& inner() { return inner_; }
  void markConstructed() { constructed_ = true; }

 private:
  CComContained<T> inner_;
  bool constructed_ = false;
};

// Creates a T (aggregated when outer is given, which needs iid IUnknown), runs FinalConstruct
// (a failure destroys the object and is returned) and asks it for iid.
template <class T, bool CountsModule = true>
HRESULT createInstance(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) {
    if (!T::kAggregatable || iid != IUnknown::iid) return CLASS_E_NOAGGREGATION;
    auto* agg = new (std::nothrow) CComAggObject<T>(outer);
    if (!agg) return E_OUTOFMEMORY;
    agg->AddRef();  // keeps the object while FinalConstruct hands out and takes back references
    HRESULT hr = agg->inner().FinalConstruct();
    if (SUCCEEDED(hr)) {
      agg->markConstructed();
      *out = static_cast<IUnknown*>(agg);
      return S_OK;
    }
    agg->Release();
    return hr;
  }
  auto* obj = new (std::nothrow) CComObject<T, CountsModule>;
  if (!obj) return E_OUTOFMEMORY;
  obj->internalAddRef();
  HRESULT hr = obj->FinalConstruct();
  if (SUCCEEDED(hr)) {
    obj->markConstructed();
    hr = obj->QueryInterface(iid, out);
  }
  obj->Release();
  return hr;
}

// ------------------------------------------------------------------------------ small objects

// IUnknown of an object that answers one interface besides IUnknown and keeps its own count;
// the last Release deletes the Derived object. InitialRefs is the count at construction: 1 when
// the creator's reference is the first one, 0 when the creator takes it with AddRef.
template <class Derived, class Itf, ULONG InitialRefs = 0>
class SingleInterfaceObject : public Itf {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != IUnknown::iid && iid != Itf::iid) return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<Itf*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

 protected:
  SingleInterfaceObject() = default;
  ~SingleInterfaceObject() = default;

 private:
  std::atomic<ULONG> refs_{InitialRefs};
};

// ------------------------------------------------------------------------------ factories

// What every class object shares: its own count, the module lock it holds while it lives,
// IUnknown and IClassFactory::LockServer. Derived supplies CreateInstance.
template <class Derived>
class ClassFactoryBase : public SingleInterfaceObject<Derived, IClassFactory> {
 public:
  ClassFactoryBase() { moduleLockCount().fetch_add(1); }
  ~ClassFactoryBase() { moduleLockCount().fetch_sub(1); }
  static HRESULT create(REFIID iid, void** out) {
    auto* f = new (std::nothrow) Derived;
    if (!f) return E_OUTOFMEMORY;
    f->AddRef();
    HRESULT hr = f->QueryInterface(iid, out);
    f->Release();
    return hr;
  }
  HRESULT LockServer(int32_t lock) override {
    moduleLockCount().fetch_add(lock ? 1 : -1);
    return S_OK;
  }
};

template <class T>
class CClassFactory final : public ClassFactoryBase<CClassFactory<T>> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override { return createInstance<T>(outer, iid, out); }
};

// The class object of a class with one instance: the first CreateInstance makes it, every later
// one answers the same object; refuses aggregation. The factory keeps the object (which does not
// hold the module) until the module is unloaded.
template <class T>
class CSingletonFactory final : public ClassFactoryBase<CSingletonFactory<T>> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Holder& h = holder();
    std::lock_guard<std::mutex> g(h.lock);
    if (!h.object) {
      HRESULT hr = createInstance<T, false>(nullptr, IUnknown::iid, reinterpret_cast<void**>(&h.object));
      if (FAILED(hr)) return hr;
    }
    return h.object->QueryInterface(iid, out);
  }

 private:
  struct Holder {
    std::mutex lock;
    IUnknown* object = nullptr;
    ~Holder() {
      if (object) object->Release();
    }
  };
  static Holder& holder() {
    static Holder h;
    return h;
  }
};

// ------------------------------------------------------------------------------ member tables

enum MemberKind : uint8_t { kMethod = 1, kPropGet = 2, kPropPut = 4, kPropPutRef = 8 };

// thunk: calls the member on the interface pointer self with the DISPPARAMS; *called tells
// whether the member ran (false: the arguments were refused, the result is a DISP_E_ code).
using Thunk = HRESULT (*)(void* self, DISPPARAMS* params, VARIANT* result, UINT* argErr, bool* called);

struct MemberDesc {
  DISPID dispid;
  const char* name;
  MemberKind kind;
  const char* params;  // parameter names, comma-separated
  const char* help;
  Thunk thunk;
  bool retval;                // the last parameter is the out-retval value
  uint16_t paramCount;        // in the C++ signature, the retval included
  const VARTYPE* paramTypes;  // VT_ codes, VT_BYREF for out parameters
  size_t (*slot)();           // the member's table slot (for checks)
};

template <class Itf>
struct DispatchTraits;  // members[] and typeDesc() of each dual interface

struct TypeDesc;
struct ImplTypeDesc {
  const TypeDesc* type;
  INT flags;  // IMPLTYPEFLAG_*
};
struct EnumValueDesc {
  const char* name;
  int32_t value;
};
// One type description of a type library.
struct TypeDesc {
  const char* name;
  TYPEKIND kind;
  const GUID* guid;
  const char* help;
  WORD flags;  // TYPEFLAG_*
  WORD major, minor;
  const MemberDesc* members;
  size_t memberCount;
  const ImplTypeDesc* impls;
  size_t implCount;
  const EnumValueDesc* values;
  size_t valueCount;
  const char* base;  // the interface it extends ("IDispatch", "IUnknown"), else null
};

namespace detail {

template <class T>
constexpr bool isInterfacePtr = std::is_pointer_v<T> && std::is_base_of_v<IUnknown, std::remove_pointer_t<T>>;

template <class T>
constexpr VARTYPE vtOf() {
  if constexpr (std::is_same_v<T, BSTR>) return VT_BSTR;
  else if constexpr (std::is_same_v<T, VARIANT>) return VT_VARIANT;
  else if constexpr (isInterfacePtr<T>)
    return std::is_base_of_v<IDispatch, std::remove_pointer_t<T>> ? VT_DISPATCH : VT_UNKNOWN;
  else if constexpr (std::is_pointer_v<T>) return VT_BYREF | vtOf<std::remove_pointer_t<T>>();
  else if constexpr (std::is_enum_v<T>) return VT_I4;
  else if constexpr (std::is_same_v<T, bool>) return VT_BOOL;
  else if constexpr (std::is_same_v<T, double>) return VT_R8;
  else if constexpr (std::is_same_v<T, float>) return VT_R4;
  else if constexpr (std::is_same_v<T, int8_t>) return VT_I1;
  else if constexpr (std::is_same_v<T, uint8_t>) return VT_UI1;
  else if constexpr (std::is_same_v<T, int16_t>) return VT_I2;
  else if constexpr (std::is_same_v<T, uint16_t>) return VT_UI2;
  else if constexpr (std::is_same_v<T, int32_t>) return VT_I4;
  else if constexpr (std::is_same_v<T, uint32_t>) return VT_UI4;
  else if constexpr (std::is_same_v<T, int64_t>) return VT_I8;
  else if constexpr (std::is_same_v<T, uint64_t>) return VT_UI8;
  else static_assert(sizeof(T) == 0, "no VARIANT type for this parameter");
}

// Frees what an out value holds.
template <class U>
void clearValue(U& v) {
  if constexpr (std::is_same_v<U, BSTR>) {
    SysFreeString(v);
    v = nullptr;
  } else if constexpr (std::is_same_v<U, VARIANT>) {
    VariantClear(&v);
  } else if constexpr (isInterfacePtr<U>) {
    if (v) v->Release();
    v = nullptr;
  }
}

// Moves an out value into a VARIANT (which owns it afterwards).
template <class U>
void moveToVariant(U& v, VARIANT* dst) {
  VariantInit(dst);
  if constexpr (std::is_same_v<U, VARIANT>) {
    *dst = v;
    VariantInit(&v);
  } else if constexpr (std::is_same_v<U, BSTR>) {
    dst->vt = VT_BSTR;
    dst->bstrVal = std::exchange(v, nullptr);
  } else if constexpr (isInterfacePtr<U>) {
    if constexpr (std::is_base_of_v<IDispatch, std::remove_pointer_t<U>>) {
      dst->vt = VT_DISPATCH;
      dst->pdispVal = std::exchange(v, nullptr);
    } else {
      dst->vt = VT_UNKNOWN;
      dst->punkVal = std::exchange(v, nullptr);
    }
  } else {
    dst->vt = vtOf<U>();
    if constexpr (std::is_enum_v<U>) dst->lVal = static_cast<LONG>(v);
    else if constexpr (std::is_same_v<U, bool>) dst->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    else std::memcpy(&dst->llVal, &v, sizeof v);
  }
}

// One argument of a call: converted from its VARIANT before the call, written back after it.
template <class T>
struct Arg {
  static constexpr bool kOut = std::is_pointer_v<T> && !std::is_same_v<T, BSTR> && !isInterfacePtr<T>;
  using Value = std::conditional_t<kOut, std::remove_pointer_t<T>, T>;

  Value value{};
  bool ownsIn = false;      // an in BSTR or interface converted for the call
  VARIANT* target = nullptr;  // the caller's reference for an out parameter

  Arg() {
    if constexpr (std::is_same_v<Value, VARIANT>) VariantInit(&value);
  }
  ~Arg() {
    if constexpr (kOut) clearValue(value);
    else if (ownsIn) clearValue(value);
  }
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;

  HRESULT from(VARIANT& src) {
    if constexpr (kOut) {
      // An out parameter is passed as a reference of its own type or to a VARIANT.
      constexpr VARTYPE want = VT_BYREF | vtOf<Value>();
      if (!(src.vt == want || src.vt == (VT_BYREF | VT_VARIANT)) || !src.byref) return DISP_E_TYPEMISMATCH;
      target = &src;
      return S_OK;
    } else if constexpr (std::is_same_v<T, VARIANT>) {
      value = (src.vt == (VT_BYREF | VT_VARIANT) && src.pvarVal) ? *src.pvarVal : src;
      return S_OK;
    } else if constexpr (std::is_same_v<T, BSTR>) {
      if (src.vt == VT_BSTR) return value = src.bstrVal, S_OK;
      if (src.vt == (VT_BYREF | VT_BSTR) && src.pbstrVal) return value = *src.pbstrVal, S_OK;
      VARIANT tmp;
      VariantInit(&tmp);
      HRESULT hr = VariantChangeType(&tmp, &src, 0, VT_BSTR);
      if (FAILED(hr)) return hr;
      value = tmp.bstrVal;
      ownsIn = true;
      return S_OK;
    } else if constexpr (isInterfacePtr<T>) {
      VARIANT v = src;
      if ((src.vt == (VT_BYREF | VT_DISPATCH) || src.vt == (VT_BYREF | VT_UNKNOWN)) && src.ppunkVal) {
        v.vt = src.vt & VT_TYPEMASK;
        v.punkVal = *src.ppunkVal;
      }
      if (v.vt == VT_EMPTY || v.vt == VT_NULL) return value = nullptr, S_OK;
      if (v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
      if (!v.punkVal) return value = nullptr, S_OK;
      if (FAILED(v.punkVal->QueryInterface(std::remove_pointer_t<T>::iid, reinterpret_cast<void**>(&value))))
        return DISP_E_TYPEMISMATCH;
      ownsIn = true;
      return S_OK;
    } else {
      if (src.vt == vtOf<T>() && !std::is_enum_v<T> && !std::is_same_v<T, bool>) {
        std::memcpy(&value, &src.llVal, sizeof value);  // already of the parameter's type
        return S_OK;
      }
      VARIANT tmp;
      VariantInit(&tmp);
      HRESULT hr = VariantChangeType(&tmp, &src, 0, vtOf<T>());
      if (FAILED(hr)) return hr;
      if constexpr (std::is_enum_v<T>) value = static_cast<T>(tmp.lVal);
      else if constexpr (std::is_same_v<T, bool>) value = tmp.boolVal != 0;
      else std::memcpy(&value, &tmp.llVal, sizeof value);
      return S_OK;
    }
  }

  T get() {
    if constexpr (kOut) return &value;
    else return value;
  }

  // After a successful call: an out parameter's value into the caller's reference.
  void writeBack() {
    if constexpr (kOut) {
      if (!target) return;
      if (target->vt == (VT_BYREF | VT_VARIANT)) {
        VariantClear(target->pvarVal);
        moveToVariant(value, target->pvarVal);
      } else {
        Value* ref = static_cast<Value*>(target->byref);
        clearValue(*ref);
        *ref = value;
        if constexpr (std::is_same_v<Value, VARIANT>) VariantInit(&value);
        else if constexpr (std::is_same_v<Value, BSTR> || isInterfacePtr<Value>) value = nullptr;
      }
    }
  }
};

template <auto M>
struct MethodTraits;

template <class C, class... A, HRESULT (C::*M)(A...)>
struct MethodTraits<M> {
  using Class = C;
  static constexpr size_t kArity = sizeof...(A);
  static constexpr VARTYPE kTypes[kArity + 1] = {vtOf<A>()..., VT_EMPTY};

  template <bool Retval>
  static HRESULT call(void* self, DISPPARAMS* params, VARIANT* result, UINT* argErr, bool* called) {
    *called = false;
    constexpr bool kRetval = Retval && kArity > 0;  // a member without parameters has no retval
    constexpr size_t kIn = kRetval ? kArity - 1 : kArity;
    if (params->cArgs != kIn) return DISP_E_BADPARAMCOUNT;
    std::tuple<Arg<A>...> args;
    HRESULT hr = fill(args, params, argErr, std::index_sequence_for<A...>{});
    if (FAILED(hr)) return hr;
    *called = true;
    hr = std::apply([self](auto&... a) { return (static_cast<C*>(self)->*M)(a.get()...); }, args);
    if (FAILED(hr)) return hr;
    writeBack(args, std::make_index_sequence<kIn>{});
    if constexpr (kRetval) {
      auto& last = std::get<kArity - 1>(args);
      if (result) moveToVariant(last.value, result);
    }
    return hr;
  }

  // The member's slot: a virtual member pointer holds 1 + its byte offset in the table.
  static size_t slot() {
    struct Rep {
      uintptr_t ptr;
      ptrdiff_t adj;
    } rep;
    auto m = M;
    static_assert(sizeof m == sizeof rep, "member pointers of two words");
    std::memcpy(&rep, &m, sizeof rep);
    return (rep.ptr & 1) ? (rep.ptr - 1) / sizeof(void*) : static_cast<size_t>(-1);
  }

 private:
  template <class Tuple, size_t... I>
  static HRESULT fill(Tuple& args, DISPPARAMS* params, UINT* argErr, std::index_sequence<I...>) {
    HRESULT hr = S_OK;
    (void)argErr;  // unused by members without parameters
    (void)params;
    (void)((I >= params->cArgs || SUCCEEDED(hr = std::get<I>(args).from(params->rgvarg[params->cArgs - 1 - I])) ||
            (argErr && (*argErr = static_cast<UINT>(params->cArgs - 1 - I)), false)) &&
           ...);
    return hr;
  }
  template <class Tuple, size_t... I>
  static void writeBack(Tuple& args, std::index_sequence<I...>) {
    (std::get<I>(args).writeBack(), ...);
  }
};

}  // namespace detail

// A member table entry for the interface member M.
template <auto M>
constexpr MemberDesc member(DISPID dispid, const char* name, MemberKind kind, const char* params, const char* help,
                            bool retval) {
  using Traits = detail::MethodTraits<M>;
  return MemberDesc{dispid,
                    name,
                    kind,
                    params,
                    help,
                    retval ? &Traits::template call<true> : &Traits::template call<false>,
                    retval,
                    static_cast<uint16_t>(Traits::kArity),
                    Traits::kTypes,
                    &Traits::slot};
}

// ------------------------------------------------------------------------------ type information

// The type information of one TypeDesc (the descriptions are static; the objects are small).
class StaticTypeInfo final : public SingleInterfaceObject<StaticTypeInfo, ITypeInfo, 1> {
 public:
  static HRESULT create(const TypeDesc* desc, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!desc) return TYPE_E_ELEMENTNOTFOUND;
    *out = new (std::nothrow) StaticTypeInfo(desc);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetTypeAttr(TYPEATTR** attr) override {
    if (!attr) return E_INVALIDARG;
    *attr = new (std::nothrow) TYPEATTR{};
    if (!*attr) return E_OUTOFMEMORY;
    TYPEATTR& a = **attr;
    a.guid = desc_->guid ? *desc_->guid : GUID_NULL;
    a.lcid = 0x409;
    a.memidConstructor = a.memidDestructor = DISPID_UNKNOWN;
    a.typekind = desc_->kind;
    a.cFuncs = static_cast<WORD>(desc_->memberCount);
    a.cVars = static_cast<WORD>(desc_->valueCount);
    a.cImplTypes = static_cast<WORD>(desc_->implCount);
    a.wTypeFlags = desc_->flags;
    a.wMajorVerNum = desc_->major;
    a.wMinorVerNum = desc_->minor;
    if (desc_->kind == TKIND_DISPATCH || desc_->kind == TKIND_INTERFACE) {
      size_t slots = desc_->base && std::strcmp(desc_->base, "IUnknown") == 0 ? 3 : 7;
      a.cbSizeVft = static_cast<WORD>((slots + desc_->memberCount) * sizeof(void*));
    }
    return S_OK;
  }
  void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
  HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    const char* n = nullptr;
    const char* h = nullptr;
    if (memid == DISPID_UNKNOWN) {
      n = desc_->name, h = desc_->help;
    } else {
      for (size_t i = 0; i < desc_->memberCount && !n; ++i)
        if (desc_->members[i].dispid == memid) n = desc_->members[i].name, h = desc_->members[i].help;
      if (!n) return TYPE_E_ELEMENTNOTFOUND;
    }
    if (name) *name = bstrFromUtf8(n);
    if (doc) *doc = bstrFromUtf8(h);
    if (helpContext) *helpContext = 0;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
  }
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    return idsOfNames(desc_->members, desc_->memberCount, names, count, ids);
  }
  HRESULT GetImplType(UINT index, ITypeInfo** type, INT* flags) override {
    if (index >= desc_->implCount) return TYPE_E_ELEMENTNOTFOUND;
    if (flags) *flags = desc_->impls[index].flags;
    return type ? create(desc_->impls[index].type, type) : S_OK;
  }

  // GetIDsOfNames over a member table: names[0] the member, the others its parameters.
  static HRESULT idsOfNames(const MemberDesc* members, size_t count, LPOLESTR* names, UINT n, DISPID* ids) {
    if (!names || !ids || n == 0) return E_INVALIDARG;
    const MemberDesc* found = nullptr;
    for (size_t i = 0; i < count && !found; ++i)
      if (sameName(names[0], members[i].name)) found = &members[i];
    HRESULT hr = S_OK;
    ids[0] = found ? found->dispid : DISPID_UNKNOWN;
    if (!found) hr = DISP_E_UNKNOWNNAME;
    for (UINT k = 1; k < n; ++k) {
      ids[k] = DISPID_UNKNOWN;
      if (!found) continue;
      // The parameter names of the member, in order; the position is the id.
      std::string list = found->params ? found->params : "";
      size_t pos = 0;
      for (DISPID index = 0; pos <= list.size(); ++index) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        if (sameName(names[k], list.substr(pos, end - pos).c_str())) {
          ids[k] = index;
          break;
        }
        pos = end + 1;
      }
      if (ids[k] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }

 private:
  explicit StaticTypeInfo(const TypeDesc* desc) : desc_(desc) {}
  const TypeDesc* desc_;
};

// ------------------------------------------------------------------------------ IDispatch

// Invoke over a member table; itfIid is the interface's id (for the error object).
__attribute__((always_inline)) inline HRESULT invokeMember(void* self, const MemberDesc* members, size_t count, REFIID itfIid, DISPID id,
                            REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                            UINT* argErr) {
  static const char* const kTexts[] = {"Unknown interface.", "Member not found.", "Named arguments not supported.",
                                       "Invalid number of parameters.", "Type mismatch.", "Overflow."};
  auto refuse = [&](HRESULT hr, int text) {
    setErrorObject(itfIid, nullptr, kTexts[text]);
    return hr;
  };
  if (riid != IID_NULL) return refuse(DISP_E_UNKNOWNINTERFACE, 0);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  const MemberDesc* m = nullptr;
  for (size_t i = 0; i < count && !m; ++i) {
    if (members[i].dispid != id) continue;
    const MemberKind k = members[i].kind;
    if (put ? ((flags & k) && (k == kPropPut || k == kPropPutRef)) : ((flags & k) && (k == kMethod || k == kPropGet)))
      m = &members[i];
  }
  if (!m) return refuse(DISP_E_MEMBERNOTFOUND, 1);
  if (put ? !(params->cNamedArgs == 0 ||
              (params->cNamedArgs == 1 && params->rgdispidNamedArgs && params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT))
          : params->cNamedArgs != 0)
    return refuse(DISP_E_NONAMEDARGS, 2);
  if (params->cArgs && !params->rgvarg) return refuse(DISP_E_BADPARAMCOUNT, 3);
  if (result) result->vt = VT_EMPTY;
  bool called = false;
  HRESULT hr = m->thunk(self, params, result, argErr, &called);
  if (!called) {
    if (hr == DISP_E_BADPARAMCOUNT) return refuse(hr, 3);
    if (hr == DISP_E_OVERFLOW) return refuse(hr, 5);
    return refuse(FAILED(hr) ? hr : DISP_E_TYPEMISMATCH, 4);
  }
  if (SUCCEEDED(hr) || !excep) return hr;
  // The member failed: its error object becomes the exception information.
  std::memset(excep, 0, sizeof *excep);
  excep->scode = hr;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) == S_OK) {
    info->GetSource(&excep->bstrSource);
    info->GetDescription(&excep->bstrDescription);
    info->GetHelpFile(&excep->bstrHelpFile);
    info->GetHelpContext(&excep->dwHelpContext);
  }
  return DISP_E_EXCEPTION;
}

// IDispatch of a dual interface Itf from DispatchTraits<Itf>.
template <class Itf>
class DispatchImpl : public Itf {
 public:
  using Table = DispatchTraits<Itf>;
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = Table::typeDesc() ? 1 : 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** type) override {
    if (!type) return E_POINTER;
    *type = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return StaticTypeInfo::create(Table::typeDesc(), type);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return StaticTypeInfo::idsOfNames(Table::members, std::size(Table::members), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argErr) override {
    return invokeMember(static_cast<Itf*>(this), Table::members, std::size(Table::members), Itf::iid, id, riid, flags,
                        params, result, excep, argErr);
  }
};

// ------------------------------------------------------------------------------ error info

template <class... Itfs>
class SupportErrorInfoImpl : public ISupportErrorInfo {
 public:
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return ((iid == Itfs::iid) || ...) ? S_OK : S_FALSE; }
};

// IProvideClassInfo2 from the coclass's description.
template <const TypeDesc* (*Coclass)()>
class ProvideClassInfo2Impl : public IProvideClassInfo2 {
 public:
  HRESULT GetClassInfo(ITypeInfo** type) override { return StaticTypeInfo::create(Coclass(), type); }
  HRESULT GetGUID(DWORD kind, GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = GUID_NULL;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    const TypeDesc* c = Coclass();
    for (size_t i = 0; c && i < c->implCount; ++i)
      if ((c->impls[i].flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) ==
              (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE) &&
          c->impls[i].type->guid) {
        *guid = *c->impls[i].type->guid;
        return S_OK;
      }
    return E_UNEXPECTED;
  }
};

// ------------------------------------------------------------------------------ enumerators

// The copy and release of one enumerated item.
template <class Item>
struct ItemOps;
template <>
struct ItemOps<VARIANT> {
  static HRESULT copy(VARIANT* dst, const VARIANT& src) {
    VariantInit(dst);
    return VariantCopy(dst, &src);
  }
  static void clear(VARIANT& v) { VariantClear(&v); }
};
template <>
struct ItemOps<CONNECTDATA> {
  static HRESULT copy(CONNECTDATA* dst, const CONNECTDATA& src) {
    *dst = src;
    if (dst->pUnk) dst->pUnk->AddRef();
    return S_OK;
  }
  static void clear(CONNECTDATA& c) {
    if (c.pUnk) c.pUnk->Release();
  }
};
template <>
struct ItemOps<IConnectionPoint*> {
  static HRESULT copy(IConnectionPoint** dst, IConnectionPoint* const& src) {
    *dst = src;
    if (src) src->AddRef();
    return S_OK;
  }
  static void clear(IConnectionPoint*& p) {
    if (p) p->Release();
  }
};

// An enumerator over a copy of the items. Collection semantics (the default): Next answers
// S_FALSE with the count when fewer items remain, Skip S_OK also when it stops at the end,
// Clone E_NOTIMPL. With Standard, Skip answers S_FALSE when it stops short and Clone copies.
template <class EnumItf, class Item, bool Standard = false>
class CEnumSnapshot final : public SingleInterfaceObject<CEnumSnapshot<EnumItf, Item, Standard>, EnumItf, 1> {
 public:
  // Copies the items (each copied with ItemOps); null on a memory failure.
  static CEnumSnapshot* create(const Item* items, size_t count) {
    auto* e = new (std::nothrow) CEnumSnapshot;
    if (!e) return nullptr;
    for (size_t i = 0; i < count; ++i) {
      Item copy;
      if (FAILED(ItemOps<Item>::copy(&copy, items[i]))) {
        e->Release();
        return nullptr;
      }
      e->items_.push_back(copy);
    }
    return e;
  }
  HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
      HRESULT hr = ItemOps<Item>::copy(&out[n], items_[pos_]);
      if (FAILED(hr)) {
        while (n > 0) ItemOps<Item>::clear(out[--n]);
        return hr;
      }
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = items_.size() - pos_;
    pos_ += std::min<size_t>(count, left);
    return (Standard && count > left) ? S_FALSE : S_OK;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(EnumItf** copy) override {
    if constexpr (!Standard) {
      return E_NOTIMPL;
    } else {
      if (!copy) return E_POINTER;
      CEnumSnapshot* c = create(items_.data(), items_.size());
      if (!c) return *copy = nullptr, E_OUTOFMEMORY;
      c->pos_ = pos_;
      *copy = c;
      return S_OK;
    }
  }

 private:
  friend class SingleInterfaceObject<CEnumSnapshot, EnumItf, 1>;  // its last Release deletes
  CEnumSnapshot() { moduleLockCount().fetch_add(1); }
  ~CEnumSnapshot() {
    for (Item& i : items_) ItemOps<Item>::clear(i);
    moduleLockCount().fetch_sub(1);
  }
  std::vector<Item> items_;
  size_t pos_ = 0;
};

using CEnumVariant = CEnumSnapshot<IEnumVARIANT, VARIANT>;

// ------------------------------------------------------------------------------ connection points

// The sinks of one outgoing interface of a container object; a member of the container, whose
// IUnknown it speaks for. Sinks are called in the order they were advised; one unadvised while
// an event is raised is not called after that.
class ConnectionPointBase : public IConnectionPoint {
 public:
  ConnectionPointBase(IConnectionPointContainer* container, const IID& iid) : container_(container), iid_(iid) {}
  ~ConnectionPointBase() {
    for (Slot& s : slots_)
      if (s.sink) s.sink->Release();
    for (IUnknown* s : pendingRelease_) s->Release();
  }
  ConnectionPointBase(const ConnectionPointBase&) = delete;
  ConnectionPointBase& operator=(const ConnectionPointBase&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != IUnknown::iid && iid != IConnectionPoint::iid) return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return container_->AddRef(); }
  ULONG Release() override { return container_->Release(); }

  HRESULT GetConnectionInterface(IID* iid) override { return iid ? (*iid = iid_, S_OK) : E_POINTER; }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
    if (!out) return E_POINTER;
    *out = container_;
    container_->AddRef();
    return S_OK;
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    IUnknown* itf = nullptr;
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&itf))) || !itf) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> g(lock_);
    slots_.push_back(Slot{++lastCookie_, itf});
    *cookie = lastCookie_;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override {
    IUnknown* sink = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (Slot& s : slots_)
        if (s.sink && s.cookie == cookie) sink = std::exchange(s.sink, nullptr);
      if (!sink) return CONNECT_E_NOCONNECTION;
      if (raising_ > 0) {
        // A raise may hold the pointer: released when the last raise ends.
        unadvised_.fetch_add(1, std::memory_order_release);
        pendingRelease_.push_back(sink);
        return S_OK;
      }
      compactLocked();
    }
    sink->Release();
    return S_OK;
  }
  HRESULT EnumConnections(IEnumConnections** out) override {
    if (!out) return E_POINTER;
    std::vector<CONNECTDATA> list;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const Slot& s : slots_)
        if (s.sink) list.push_back(CONNECTDATA{s.sink, s.cookie});
    }
    *out = CEnumSnapshot<IEnumConnections, CONNECTDATA, true>::create(list.data(), list.size());
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  const IID& connectionIid() const { return iid_; }

  // Calls fn(sink) for each sink in turn (the sink's interface pointer as advised), outside the
  // lock. Returns the first failure fn gave, else S_OK.
  //
  // The sinks are copied under the lock once. A sink unadvised while a raise runs is not released
  // until the last raise ends (its pointer stays good), and each call first checks, with one
  // load when nothing was unadvised, that its sink is still advised.
  template <class Fn>
  HRESULT forEachSink(Fn fn) {
    Slot local[16];
    std::vector<Slot> more;
    Slot* sinks = local;
    size_t n;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> g(lock_);
      n = slots_.size();
      if (n > 16) {
        more.assign(slots_.begin(), slots_.end());
        sinks = more.data();
      } else {
        std::copy(slots_.begin(), slots_.end(), local);
      }
      ++raising_;
      generation = unadvised_.load(std::memory_order_relaxed);
    }
    HRESULT first = S_OK;
    for (size_t i = 0; i < n; ++i) {
      if (!sinks[i].sink) continue;
      if (unadvised_.load(std::memory_order_acquire) != generation && !stillAdvised(sinks[i].cookie)) continue;
      HRESULT hr = fn(sinks[i].sink);
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    std::vector<IUnknown*> release;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (--raising_ == 0) {
        compactLocked();
        release.swap(pendingRelease_);
      }
    }
    for (IUnknown* s : release) s->Release();
    return first;
  }

  // Raises dispid on every sink through IDispatch::Invoke (args last first, as DISPPARAMS hold
  // them). A sink that fails with exception information makes it the thread's error object; the
  // others are still called. Returns the first failure, unchanged.
  HRESULT raiseInvoke(DISPID dispid, VARIANT* args, UINT count) {
    const IID iid = iid_;
    return forEachSink([&](IUnknown* sink) {
      auto* disp = static_cast<IDispatch*>(sink);  // the advised interface extends IDispatch
      DISPPARAMS dp{args, nullptr, count, 0};
      VARIANT result;
      result.vt = VT_EMPTY;
      EXCEPINFO excep{};
      UINT argErr = 0;
      HRESULT hr = disp->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &result, &excep, &argErr);
      if (result.vt != VT_EMPTY) VariantClear(&result);
      if (hr != DISP_E_EXCEPTION) return hr;
      {
        if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
        ComPtr<ICreateErrorInfo> create;
        if (SUCCEEDED(CreateErrorInfo(create.put()))) {
          create->SetGUID(iid);
          create->SetSource(excep.bstrSource);
          create->SetDescription(excep.bstrDescription);
          create->SetHelpFile(excep.bstrHelpFile);
          create->SetHelpContext(excep.dwHelpContext);
          ComPtr<IErrorInfo> info;
          create->QueryInterface(IErrorInfo::iid, info.putVoid());
          SetErrorInfo(0, info.get());
        }
      }
      SysFreeString(excep.bstrSource);
      SysFreeString(excep.bstrDescription);
      SysFreeString(excep.bstrHelpFile);
      return hr;
    });
  }

  size_t sinkCount() {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.sink; }));
  }

 private:
  struct Slot {
    DWORD cookie;
    IUnknown* sink;  // null once unadvised
  };
  bool stillAdvised(DWORD cookie) {
    std::lock_guard<std::mutex> g(lock_);
    return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.sink && s.cookie == cookie; });
  }
  // Empty slots go only while no raise runs.
  void compactLocked() {
    if (raising_ == 0)
      slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.sink; }), slots_.end());
  }

  IConnectionPointContainer* container_;
  const IID iid_;
  std::mutex lock_;  // guards slots_, lastCookie_, raising_, pendingRelease_
  std::vector<Slot> slots_;
  DWORD lastCookie_ = 0;
  int raising_ = 0;
  std::vector<IUnknown*> pendingRelease_;  // unadvised while raising
  std::atomic<uint64_t> unadvised_{0};     // counts unadvises during raises
};

template <class SinkItf>
class ConnectionPoint final : public ConnectionPointBase {
 public:
  explicit ConnectionPoint(IConnectionPointContainer* container) : ConnectionPointBase(container, SinkItf::iid) {}
  // Calls fn(SinkItf*) for each sink (a vtable call).
  template <class Fn>
  HRESULT forEach(Fn fn) {
    return forEachSink([&](IUnknown* sink) { return fn(static_cast<SinkItf*>(sink)); });
  }
};

// IConnectionPointContainer over the points Derived lists in connectionPoints() (a range of
// ConnectionPointBase*).
template <class Derived>
class ConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (ConnectionPointBase* p : static_cast<Derived*>(this)->connectionPoints())
      if (p->connectionIid() == iid) {
        *out = p;
        p->AddRef();
        return S_OK;
      }
    return CONNECT_E_NOCONNECTION;
  }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (!out) return E_POINTER;
    std::vector<IConnectionPoint*> list;
    for (ConnectionPointBase* p : static_cast<Derived*>(this)->connectionPoints()) list.push_back(p);
    *out = CEnumSnapshot<IEnumConnectionPoints, IConnectionPoint*, true>::create(list.data(), list.size());
    return *out ? S_OK : E_OUTOFMEMORY;
  }
};

}  // namespace tqauto
