// A server library for the runtime's tests: one class, "TqAutoTest.Counter", created through a
// manifest by ProgID. Its interface is a dual one with a property and a method.
#include "platform/automation/object_layer.h"

#include "platform/automation/testing/test_counter.h"

namespace {

class CCounter : public tqauto::ObjectRoot<CCounter, tqauto::NoLock>, public tqauto::DispatchImpl<ITestCounter> {
 public:
  using Interfaces = tqauto::InterfaceList<ITestCounter>;
  HRESULT get_Value(LONG* out) override { return out ? (*out = value_, S_OK) : E_POINTER; }
  HRESULT Add(LONG delta, LONG* total) override {
    value_ += delta;
    return total ? (*total = value_, S_OK) : E_POINTER;
  }

 private:
  LONG value_ = 0;
};

}  // namespace

template <>
struct tqauto::DispatchTraits<ITestCounter> {
  static constexpr MemberDesc members[] = {
      member<&ITestCounter::get_Value>(1, "Value", kPropGet, "pVal", "property Value", true),
      member<&ITestCounter::Add>(2, "Add", kMethod, "delta,total", "method Add", true),
  };
  static const TypeDesc* typeDesc() { return nullptr; }
};

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != kTestCounterClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return tqauto::CClassFactory<CCounter>::create(iid, out);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return tqauto::moduleLockCount().load() == 0 ? S_OK : S_FALSE;
}
