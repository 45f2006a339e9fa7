/*
 * Tests for an automation object layer. IShape and its outgoing IShapeEvents are described by
 * DispatchTraits member tables and constexpr TypeDesc records, and the CShape template implements
 * IShape over a chosen lock policy. The tests create shapes through createInstance or a class
 * factory and then check QueryInterface identity, aggregation, final release, module lock counts,
 * Invoke argument conversion and refusals, name lookup, type info, connection points, VARIANT
 * enumeration and the owner-thread lock. CShape's static hooks are shared by every instance and
 * every test, so tests compare deltas, and a test that changes a hook sets it back.
 */
#include "platform/automation/object_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>

namespace {

// A dual interface with a property pair, a retval method of three arguments, an out parameter
// and an interface argument.
struct IShape : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x3E0F5A21, 0x6C1D, 0x4B8A, 0x92, 0x11, 0x7A, 0x40, 0xC2, 0x5E, 0x81, 0x0D);
  virtual HRESULT get_Name(BSTR* out) = 0;
  virtual HRESULT put_Name(BSTR value) = 0;
  virtual HRESULT Combine(LONG a, BSTR b, double c, BSTR* out) = 0;
  virtual HRESULT Split(ULONG* low, ULONG* high) = 0;
  virtual HRESULT Fail(LONG code) = 0;
  virtual HRESULT Fire(LONG value) = 0;
};

// The outgoing interface of a shape.
struct IShapeEvents : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x3E0F5A22, 0x6C1D, 0x4B8A, 0x92, 0x11, 0x7A, 0x40, 0xC2, 0x5E, 0x81, 0x0D);
  virtual HRESULT Changed(LONG value) = 0;
};

}  // namespace

template <>
struct tqauto::DispatchTraits<IShape> {
  // Both Name accessors share dispid 1. The last flag is true only for get_Name and Combine, whose
  // final pointer parameter becomes the Invoke result. Split's two pointers stay plain out
  // parameters, passed by reference in the invoke test. Table order must follow the declaration
  // order in IShape, because the slot test expects slots 7 through 12 in this order.
  static constexpr MemberDesc members[] = {
      member<&IShape::get_Name>(1, "Name", kPropGet, "pVal", "property Name", true),
      member<&IShape::put_Name>(1, "Name", kPropPut, "pVal", "property Name", false),
      member<&IShape::Combine>(2, "Combine", kMethod, "a,b,c,out", "method Combine", true),
      member<&IShape::Split>(3, "Split", kMethod, "low,high", "method Split", false),
      member<&IShape::Fail>(4, "Fail", kMethod, "code", "method Fail", false),
      member<&IShape::Fire>(5, "Fire", kMethod, "value", "method Fire", false),
  };
  // Defined further down, after kShapeType exists, because kShapeType itself refers to this
  // members table.
  static const TypeDesc* typeDesc();
};
template <>
struct tqauto::DispatchTraits<IShapeEvents> {
  static constexpr MemberDesc members[] = {
      member<&IShapeEvents::Changed>(1, "Changed", kMethod, "value", "method Changed", false),
  };
  // The event interface's description is reached only through kShapeImpls, not through these
  // traits.
  static const TypeDesc* typeDesc() { return nullptr; }
};

namespace {

using namespace tqauto;

constexpr TypeDesc kShapeEventsType{"IShapeEvents", TKIND_DISPATCH, &IShapeEvents::iid, "IShapeEvents Interface",
                                    TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE, 0, 0, DispatchTraits<IShapeEvents>::members,
                                    1, nullptr, 0, nullptr, 0, "IDispatch"};
// The member count comes from the table itself, so it grows with the table; the type info test
// expects it to be 6.
constexpr TypeDesc kShapeType{"IShape", TKIND_DISPATCH, &IShape::iid, "IShape Interface",
                              TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE, 0, 0, DispatchTraits<IShape>::members,
                              std::size(DispatchTraits<IShape>::members), nullptr, 0, nullptr, 0, "IDispatch"};
// Marking IShapeEvents as default and source is what lets
// GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID) answer IShapeEvents::iid in the QueryInterface test.
constexpr ImplTypeDesc kShapeImpls[] = {{&kShapeType, IMPLTYPEFLAG_FDEFAULT},
                                        {&kShapeEventsType, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
constexpr GUID kShapeClsid{0x3E0F5A23, 0x6C1D, 0x4B8A, {0x92, 0x11, 0x7A, 0x40, 0xC2, 0x5E, 0x81, 0x0D}};
constexpr TypeDesc kShapeClass{"CShape", TKIND_COCLASS, &kShapeClsid, "CShape Class", TYPEFLAG_FCANCREATE, 1, 0,
                               nullptr, 0, kShapeImpls, 2, nullptr, 0, nullptr};
// A named function gives ProvideClassInfo2Impl a pointer it can take as a template argument.
const TypeDesc* shapeClass() { return &kShapeClass; }

}  // namespace

const tqauto::TypeDesc* tqauto::DispatchTraits<IShape>::typeDesc() { return &kShapeType; }

namespace {

// Refusal policy for OwnerThreadLock. refused supplies the HRESULT that a call from a second
// thread gets, and the owner-thread test checks for exactly that value. unlockMismatch does
// nothing.
struct Busy {
  static HRESULT refused(uint32_t, uint32_t) { return TQ_HR(0x8004001D); }
  static void unlockMismatch(uint32_t, uint32_t) {}
};

// The lock policy is the only thing that varies: NoLock in most tests, ObjectLock for the
// singleton, OwnerThreadLock<Busy> for the thread test. The QueryInterface test shows that
// IUnknown, IDispatch and IProvideClassInfo are answered too, although Interfaces does not list
// them.
template <class Lock>
class CShape : public ObjectRoot<CShape<Lock>, Lock>,
               public DispatchImpl<IShape>,
               public ConnectionPointContainerImpl<CShape<Lock>>,
               public SupportErrorInfoImpl<IShape>,
               public ProvideClassInfo2Impl<&shapeClass> {
 public:
  using Interfaces = InterfaceList<IShape, IConnectionPointContainer, ISupportErrorInfo, IProvideClassInfo2>;
  // Counts final releases across all shapes of this instantiation; tests read it before and after
  // rather than expecting an absolute value.
  static inline int finalReleases = 0;
  static inline HRESULT constructResult = S_OK;

  // A failure here makes createInstance fail, and the object is destroyed without FinalRelease
  // running.
  HRESULT FinalConstruct() { return constructResult; }
  void FinalRelease() {
    ++finalReleases;
    if (onFinalRelease) onFinalRelease(this);
  }
  // Runs inside FinalRelease with the dying object, so a test can take and drop references at that
  // moment.
  static inline std::function<void(CShape*)> onFinalRelease;
  // ConnectionPointContainerImpl searches only this array, which is why FindConnectionPoint for
  // IShape::iid finds nothing.
  std::array<ConnectionPointBase*, 1> connectionPoints() { return {&events_}; }

  HRESULT get_Name(BSTR* out) override {
    // get_Name is the only member that takes the method lock. The guard holds it until return, and
    // the inside hook runs while it is held.
    auto guard = this->lockMethod();
    if (FAILED(guard.hr)) return guard.hr;
    if (inside) inside();  // lets a test act while a call is inside the object
    *out = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
    return S_OK;
  }
  HRESULT put_Name(BSTR value) override {
    // A null BSTR is refused. Otherwise the length comes from SysStringLen, so embedded nulls are
    // kept.
    if (!value) return E_POINTER;
    name_.assign(value, SysStringLen(value));
    return S_OK;
  }
  HRESULT Combine(LONG a, BSTR b, double c, BSTR* out) override {
    // The result is a, b and c times ten truncated, joined by bars. With a=7, b="42" and c=1.5 it
    // gives "7|42|15". Each UTF-16 unit of b is narrowed to one char.
    std::string s = std::to_string(a) + "|";
    for (UINT i = 0; i < SysStringLen(b); ++i) s.push_back(static_cast<char>(b[i]));
    s += "|" + std::to_string(static_cast<int>(c * 10));
    *out = bstrFromUtf8(s.c_str());
    return S_OK;
  }
  HRESULT Split(ULONG* low, ULONG* high) override {
    *low = 0x1234;
    *high = 0xABCD;
    return S_OK;
  }
  HRESULT Fail(LONG code) override {
    // The error object is set before returning, so Invoke can copy it into EXCEPINFO. With code 3
    // the result is 0x80040003, which the refusal test reads back as scode.
    setErrorObject(IShape::iid, "Shape.Source", "failed on purpose");
    return TQ_HR(0x80040000u | static_cast<uint32_t>(code));
  }
  HRESULT Fire(LONG value) override {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = value;
    // Raises dispid 1 with one VT_I4 argument and returns whatever raiseInvoke reports; the
    // connection test shows this is a failing sink's DISP_E_EXCEPTION.
    return events_.raiseInvoke(1, &arg, 1);
  }

  std::function<void()> inside;
  // Built with this object as owner, so the point knows its container.
  ConnectionPoint<IShapeEvents> events_{this};

 private:
  // The starting value that the first property get in the invoke test expects.
  std::u16string name_ = u"square";
};

using Shape = CShape<NoLock>;

// EXPECT rather than ASSERT, because gtest's ASSERT needs a void function. On failure the returned
// pointer is null.
ComPtr<IShape> makeShape() {
  ComPtr<IShape> s;
  EXPECT_EQ(createInstance<Shape>(nullptr, IShape::iid, s.putVoid()), S_OK);
  return s;
}

// A null BSTR reads as an empty string.
std::u16string text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The reference from QueryInterface is released at once. The raw pointer is only for comparison
// and stays valid only while the caller holds the object.
IUnknown* identity(IUnknown* p) {
  IUnknown* u = nullptr;
  p->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(&u));
  u->Release();
  return u;
}

TEST(ObjectLayer, QueryInterfaceLaws) {
  ComPtr<IShape> shape = makeShape();
  const IID* iids[] = {&IUnknown::iid, &IDispatch::iid, &IShape::iid, &IConnectionPointContainer::iid,
                       &ISupportErrorInfo::iid, &IProvideClassInfo::iid, &IProvideClassInfo2::iid};
  IUnknown* id = identity(shape.get());
  // Every interface must report the same IUnknown, and from each interface every other one must be
  // reachable.
  for (const IID* a : iids) {
    ComPtr<IUnknown> pa;
    ASSERT_EQ(shape->QueryInterface(*a, pa.putVoid()), S_OK);
    EXPECT_EQ(identity(pa.get()), id);  // one identity
    for (const IID* b : iids) {         // symmetric and transitive
      ComPtr<IUnknown> pb;
      EXPECT_EQ(pa->QueryInterface(*b, pb.putVoid()), S_OK);
    }
  }
  ComPtr<IUnknown> none;
  // An unsupported IID must also null the out pointer.
  EXPECT_EQ(shape->QueryInterface(IEnumVARIANT::iid, none.putVoid()), E_NOINTERFACE);
  EXPECT_EQ(none.get(), nullptr);
  ComPtr<ISupportErrorInfo> sei;
  shape->QueryInterface(ISupportErrorInfo::iid, sei.putVoid());
  // SupportErrorInfoImpl<IShape> answers S_OK for IShape only and S_FALSE for anything else.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IShape::iid), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IDispatch::iid), S_FALSE);
  ComPtr<IProvideClassInfo2> pci;
  shape->QueryInterface(IProvideClassInfo2::iid, pci.putVoid());
  GUID source;
  EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_EQ(source, IShapeEvents::iid);
}

// An outer object that aggregates a shape and answers IShape through it.
struct Outer : IUnknown {
  ULONG refs = 1;
  ComPtr<IUnknown> inner;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IUnknown::iid) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(ObjectLayer, AggregationDelegatesIdentityToTheOuter) {
  Outer outer;
  IDispatch* wrongIid = nullptr;
  // While aggregated, only IUnknown may be requested.
  EXPECT_EQ(createInstance<Shape>(&outer, IDispatch::iid, reinterpret_cast<void**>(&wrongIid)), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(createInstance<Shape>(&outer, IUnknown::iid, outer.inner.putVoid()), S_OK);
  // Creating the inner object must not keep a reference on the outer.
  EXPECT_EQ(outer.refs, 1u);
  IShape* shape = nullptr;
  ASSERT_EQ(outer.QueryInterface(IShape::iid, reinterpret_cast<void**>(&shape)), S_OK);
  // The inner object's interfaces delegate AddRef to the outer object.
  EXPECT_EQ(outer.refs, 2u);  // the reference went to the outer object
  EXPECT_EQ(identity(shape), static_cast<IUnknown*>(&outer));
  shape->Release();
  EXPECT_EQ(outer.refs, 1u);
  int before = Shape::finalReleases;
  // Dropping the inner object's own IUnknown is what destroys the shape.
  outer.inner.reset();
  EXPECT_EQ(Shape::finalReleases, before + 1);
}

TEST(ObjectLayer, FinalReleaseMayHandTheObjectOutWithoutASecondDestruction) {
  // As a connection raising its last status event from FinalRelease: the sink takes and gives
  // back references to the dying object, and a table of live objects must not revive it.
  bool revived = true;
  // The hook wraps the dying object in a ComPtr, which adds and then drops a reference during
  // final release. That must not start a second destruction, and tryAddRef afterwards must refuse.
  Shape::onFinalRelease = [&](Shape* self) {
    ComPtr<IShape> held(static_cast<IShape*>(self));
    held.reset();
    revived = self->tryAddRef();
  };
  const int before = Shape::finalReleases;
  ComPtr<IShape> shape = makeShape();
  shape.reset();
  Shape::onFinalRelease = nullptr;
  EXPECT_EQ(Shape::finalReleases, before + 1);
  EXPECT_FALSE(revived);
}

TEST(ObjectLayer, FactoriesAndModuleCount) {
  // Each test reads the count from a base because the module count is global.
  const long base = moduleLockCount().load();
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CClassFactory<Shape>::create(IClassFactory::iid, factory.putVoid()), S_OK);
  ComPtr<IShape> shape;
  ASSERT_EQ(factory->CreateInstance(nullptr, IShape::iid, shape.putVoid()), S_OK);
  // Both the factory and the live object hold a module lock.
  EXPECT_EQ(moduleLockCount().load(), base + 2);
  // LockServer(1) keeps one lock after the factory and the object are gone; the second factory's
  // LockServer(0) removes it.
  factory->LockServer(1);
  factory.reset();
  shape.reset();
  EXPECT_EQ(moduleLockCount().load(), base + 1);
  ComPtr<IClassFactory> again;
  CClassFactory<Shape>::create(IClassFactory::iid, again.putVoid());
  again->LockServer(0);
  again.reset();
  EXPECT_EQ(moduleLockCount().load(), base);

  // A failed FinalConstruct destroys the object without FinalRelease.
  const int releases = Shape::finalReleases;
  // Makes FinalConstruct fail for this one creation only.
  Shape::constructResult = E_FAIL;
  EXPECT_EQ(createInstance<Shape>(nullptr, IShape::iid, shape.putVoid()), E_FAIL);
  Shape::constructResult = S_OK;
  EXPECT_EQ(Shape::finalReleases, releases);
  EXPECT_EQ(moduleLockCount().load(), base);

  // The singleton factory answers one object and refuses aggregation.
  using Single = CShape<ObjectLock>;
  ComPtr<IClassFactory> single;
  // The singleton test uses ObjectLock; CreateInstance returns the same object each time.
  ASSERT_EQ(CSingletonFactory<Single>::create(IClassFactory::iid, single.putVoid()), S_OK);
  ComPtr<IShape> a, b;
  ASSERT_EQ(single->CreateInstance(nullptr, IShape::iid, a.putVoid()), S_OK);
  ASSERT_EQ(single->CreateInstance(nullptr, IShape::iid, b.putVoid()), S_OK);
  EXPECT_EQ(a.get(), b.get());
  Outer outer;
  ComPtr<IUnknown> agg;
  EXPECT_EQ(single->CreateInstance(&outer, IUnknown::iid, agg.putVoid()), CLASS_E_NOAGGREGATION);
}

// Invoke as a script host builds the call: arguments last first.
HRESULT invoke(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> argsInOrder, VARIANT* result,
               EXCEPINFO* excep = nullptr, UINT* argErr = nullptr) {
  // DISPPARAMS holds arguments last first. A property put also needs DISPID_PROPERTYPUT as its one
  // named argument. The vector is copied by value, which copies VARIANT structs bitwise, so
  // clearing the reversed copy frees the BSTRs that str built; the caller must not use those
  // VARIANTs again. By-reference VARIANTs are cleared without touching their targets.
  std::vector<VARIANT> reversed(argsInOrder.rbegin(), argsInOrder.rend());
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS dp{reversed.data(), (flags & DISPATCH_PROPERTYPUT) ? &put : nullptr, static_cast<UINT>(reversed.size()),
                (flags & DISPATCH_PROPERTYPUT) ? 1u : 0u};
  HRESULT hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, excep, argErr);
  for (VARIANT& v : reversed) VariantClear(&v);
  return hr;
}
VARIANT i4(LONG v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}
// The string is allocated here and freed by invoke.
VARIANT str(const char16_t* s) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR;
  r.bstrVal = SysAllocString(s);
  return r;
}

TEST(ObjectLayer, InvokeConvertsArgumentsAndResults) {
  ComPtr<IShape> shape = makeShape();
  VARIANT result;
  VariantInit(&result);

  ASSERT_EQ(invoke(shape.get(), 1, DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(text(result.bstrVal), u"square");
  VariantClear(&result);
  ASSERT_EQ(invoke(shape.get(), 1, DISPATCH_PROPERTYPUT, {str(u"circle")}, nullptr), S_OK);
  // METHOD and PROPERTYGET together, as script hosts send them, resolve to the getter.
  ASSERT_EQ(invoke(shape.get(), 1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(text(result.bstrVal), u"circle");
  VariantClear(&result);

  // Three arguments in their order, each converted to its parameter's type.
  VARIANT c;
  VariantInit(&c);
  c.vt = VT_R8;
  c.dblVal = 1.5;
  // The arguments are converted to their parameter types: "7" becomes the LONG 7 and 42 becomes
  // the BSTR "42".
  ASSERT_EQ(invoke(shape.get(), 2, DISPATCH_METHOD, {str(u"7"), i4(42), c}, &result), S_OK);
  EXPECT_EQ(text(result.bstrVal), u"7|42|15");
  VariantClear(&result);

  // Out parameters by reference, one of them to a VARIANT.
  ULONG low = 0;
  VARIANT high;
  VariantInit(&high);
  VARIANT refLow, refHigh;
  VariantInit(&refLow);
  VariantInit(&refHigh);
  // A typed reference is written through directly. A reference to a VARIANT gets a VT_UI4 value
  // stored in it.
  refLow.vt = VT_BYREF | VT_UI4;
  refLow.pulVal = &low;
  refHigh.vt = VT_BYREF | VT_VARIANT;
  refHigh.pvarVal = &high;
  ASSERT_EQ(invoke(shape.get(), 3, DISPATCH_METHOD, {refLow, refHigh}, nullptr), S_OK);
  EXPECT_EQ(low, 0x1234u);
  EXPECT_EQ(high.vt, VT_UI4);
  EXPECT_EQ(high.ulVal, 0xABCDu);
}

TEST(ObjectLayer, InvokeRefusals) {
  ComPtr<IShape> shape = makeShape();
  VARIANT result;
  VariantInit(&result);
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    std::vector<VARIANT> args;
    HRESULT hr;
    UINT argErr;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown dispid", 99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 0});
  // Dispid 2 is a method, so a put finds no member.
  cases.push_back({"put on a method", 2, DISPATCH_PROPERTYPUT, {i4(1)}, DISP_E_MEMBERNOTFOUND, 0});
  // Combine needs three arguments, and a getter takes none.
  cases.push_back({"too few", 2, DISPATCH_METHOD, {i4(1)}, DISP_E_BADPARAMCOUNT, 0});
  cases.push_back({"too many", 1, DISPATCH_PROPERTYGET, {i4(1)}, DISP_E_BADPARAMCOUNT, 0});
  // "x" cannot become a LONG. The error index is its position in DISPPARAMS: first of three in
  // order, so index 2 after reversal.
  cases.push_back({"not a number", 2, DISPATCH_METHOD, {str(u"x"), str(u"b"), i4(1)}, DISP_E_TYPEMISMATCH, 2});
  // Fire takes a LONG, and this value exceeds 32 bits.
  cases.push_back({"overflow", 5, DISPATCH_METHOD, {str(u"99999999999")}, DISP_E_OVERFLOW, 0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at 77 so that a missing write would show. It is checked only for type mismatches.
    UINT argErr = 77;
    EXPECT_EQ(invoke(shape.get(), c.id, c.flags, c.args, &result, nullptr, &argErr), c.hr);
    if (c.hr == DISP_E_TYPEMISMATCH) {
      EXPECT_EQ(argErr, c.argErr);
    }
    ComPtr<IErrorInfo> info;
    // GetErrorInfo also clears the thread's error object, so each case starts clean.
    EXPECT_EQ(GetErrorInfo(0, info.put()), S_OK);  // refusals leave an error object too
  }
  // Any IID other than IID_NULL is refused before the member is looked up.
  GUID other{1, 2, 3, {}};
  EXPECT_EQ(shape->Invoke(1, other, 0, DISPATCH_PROPERTYGET, nullptr, &result, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);

  // A failing member: its error object becomes the exception information.
  EXCEPINFO excep{};
  // With EXCEPINFO supplied, the member's error object and HRESULT move into it, and the caller
  // frees its strings.
  EXPECT_EQ(invoke(shape.get(), 4, DISPATCH_METHOD, {i4(3)}, &result, &excep), DISP_E_EXCEPTION);
  EXPECT_EQ(static_cast<uint32_t>(excep.scode), 0x80040003u);
  EXPECT_EQ(text(excep.bstrDescription), u"failed on purpose");
  EXPECT_EQ(text(excep.bstrSource), u"Shape.Source");
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrSource);
  // Without EXCEPINFO the member's HRESULT comes back as it is.
  EXPECT_EQ(static_cast<uint32_t>(invoke(shape.get(), 4, DISPATCH_METHOD, {i4(5)}, &result)), 0x80040005u);
  // Clears the error object left by the last Fail call.
  ComPtr<IErrorInfo> left;
  GetErrorInfo(0, left.put());
}

TEST(ObjectLayer, NamesInAnyCaseAndTypeInfo) {
  ComPtr<IShape> shape = makeShape();
  // Names after the first are parameter names. "b" is Combine's second parameter, so it gets id 1.
  LPCOLESTR names[] = {u"COMBINE", u"b", u"Nope"};
  DISPID ids[3];
  EXPECT_EQ(shape->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(names), 2, 0, ids),
            S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  // An unknown name fails the whole call and puts DISPID_UNKNOWN in its own slot.
  EXPECT_EQ(shape->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(names), 3, 0, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
  LPCOLESTR unknown[] = {u"Area"};
  EXPECT_EQ(shape->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(unknown), 1, 0, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  LPCOLESTR name[] = {u"nAmE"};
  EXPECT_EQ(shape->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(name), 1, 0, ids),
            S_OK);
  EXPECT_EQ(ids[0], 1);

  ComPtr<ITypeInfo> type;
  ASSERT_EQ(shape->GetTypeInfo(0, 0, type.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(type->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IShape::iid);
  // Both Name accessors count as functions. The vtable is IUnknown's 3 slots plus IDispatch's 4
  // plus the 6 members.
  EXPECT_EQ(attr->cFuncs, 6);
  EXPECT_EQ(attr->cbSizeVft, (7 + 6) * sizeof(void*));
  type->ReleaseTypeAttr(attr);
  BSTR doc = nullptr;
  // Member id 2 gives the doc string from Combine's table entry.
  ASSERT_EQ(type->GetDocumentation(2, nullptr, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(text(doc), u"method Combine");
  SysFreeString(doc);
}

TEST(ObjectLayer, MemberTableEntriesMatchTheirSlots) {
  // IUnknown's three slots, IDispatch's four, then the members in dispid order, get before put.
  size_t expected = 7;
  for (const MemberDesc& m : DispatchTraits<IShape>::members) EXPECT_EQ(m.slot(), expected++) << m.name;
}

// A sink written with the layer, and one written by hand against IDispatch::Invoke.
class CSink : public ObjectRoot<CSink, NoLock>, public DispatchImpl<IShapeEvents> {
 public:
  using Interfaces = InterfaceList<IShapeEvents>;
  // Records each value, then runs onEvent, which lets a test act during the raise.
  HRESULT Changed(LONG value) override {
    seen.push_back(value);
    if (onEvent) onEvent();
    return S_OK;
  }
  std::vector<LONG> seen;
  std::function<void()> onEvent;
};

// Stack-owned with refs starting at 1, so the test can check that the connection point gave back
// every reference.
struct HandSink : IDispatch {
  ULONG refs = 1;
  std::vector<LONG> seen;
  bool fail = false;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IUnknown::iid && iid != IDispatch::iid && iid != IShapeEvents::iid) return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Accepts only dispid 1 with one argument. When failing it fills the EXCEPINFO that the raise
  // passes in, and the raise turns that into the thread's error object.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO* e, UINT*) override {
    if (id != 1 || p->cArgs != 1) return DISP_E_MEMBERNOTFOUND;
    seen.push_back(p->rgvarg[0].lVal);
    if (!fail) return S_OK;
    e->bstrDescription = SysAllocString(u"sink broke");
    e->bstrSource = SysAllocString(u"HandSink");
    e->scode = E_FAIL;
    return DISP_E_EXCEPTION;
  }
};

TEST(ObjectLayer, ConnectionPointsOrderCookiesAndFailures) {
  ComPtr<IShape> shape = makeShape();
  ComPtr<IConnectionPointContainer> cpc;
  shape->QueryInterface(IConnectionPointContainer::iid, cpc.putVoid());
  ComPtr<IConnectionPoint> cp;
  // The container offers only the event interface.
  EXPECT_EQ(cpc->FindConnectionPoint(IShape::iid, cp.put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(IShapeEvents::iid, cp.put()), S_OK);

  ComPtr<IShapeEvents> layered;
  ASSERT_EQ(createInstance<CSink>(nullptr, IShapeEvents::iid, layered.putVoid()), S_OK);
  CSink* layeredSink = static_cast<CSink*>(layered.get());
  HandSink first, last;
  DWORD c1 = 0, c2 = 0, c3 = 0;
  ASSERT_EQ(cp->Advise(&first, &c1), S_OK);
  ASSERT_EQ(cp->Advise(layered.get(), &c2), S_OK);
  ASSERT_EQ(cp->Advise(&last, &c3), S_OK);
  EXPECT_TRUE(c1 != c2 && c2 != c3 && c1 != c3);

  // The layered sink unadvises the last one while the event is raised: the last is not called.
  layeredSink->onEvent = [&] { EXPECT_EQ(cp->Unadvise(c3), S_OK); };
  ASSERT_EQ(shape->Fire(1), S_OK);
  EXPECT_EQ(first.seen, std::vector<LONG>{1});
  EXPECT_EQ(layeredSink->seen, std::vector<LONG>{1});
  EXPECT_TRUE(last.seen.empty());
  EXPECT_EQ(last.refs, 1u);
  layeredSink->onEvent = nullptr;
  // A cookie is valid only once.
  EXPECT_EQ(cp->Unadvise(c3), CONNECT_E_NOCONNECTION);

  // A failing dispatch sink: its exception information becomes the thread's error object, the
  // later sink still runs, and the failure comes back unchanged.
  first.fail = true;
  EXPECT_EQ(shape->Fire(2), DISP_E_EXCEPTION);
  EXPECT_EQ(layeredSink->seen, (std::vector<LONG>{1, 2}));
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  BSTR d = nullptr;
  info->GetDescription(&d);
  EXPECT_EQ(text(d), u"sink broke");
  SysFreeString(d);

  ComPtr<IEnumConnections> en;
  ASSERT_EQ(cp->EnumConnections(en.put()), S_OK);
  CONNECTDATA cd[3];
  ULONG got = 0;
  // Asking for more than remains gives S_FALSE with the actual count, in advise order. Each
  // returned pUnk carries a reference the caller releases.
  EXPECT_EQ(en->Next(3, cd, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(cd[0].dwCookie, c1);
  EXPECT_EQ(cd[1].dwCookie, c2);
  for (ULONG i = 0; i < got; ++i) cd[i].pUnk->Release();
  en.reset();

  EXPECT_EQ(cp->Unadvise(c1), S_OK);
  EXPECT_EQ(cp->Unadvise(c2), S_OK);
  EXPECT_EQ(first.refs, 1u);
  // A null sink is refused. A sink that answers no expected interface cannot connect.
  EXPECT_EQ(cp->Advise(nullptr, &c1), E_POINTER);
  struct NotASink : IUnknown {
    HRESULT QueryInterface(REFIID, void** out) override { return *out = nullptr, E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
  } wrong;
  EXPECT_EQ(cp->Advise(&wrong, &c1), CONNECT_E_CANNOTCONNECT);
}

TEST(ObjectLayer, EnumVariantCounts) {
  VARIANT items[3] = {i4(1), i4(2), i4(3)};
  ComPtr<IEnumVARIANT> e;
  e.attach(CEnumVariant::create(items, 3));
  VARIANT out[4];
  ULONG got = 0;
  // Next(2) returns 1 and 2. The next Next(4) finds only 3 left, returns S_FALSE and reports 1.
  ASSERT_EQ(e->Next(2, out, &got), S_OK);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(out[1].lVal, 2);
  EXPECT_EQ(e->Next(4, out, &got), S_FALSE);  // short: the count of what was there
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(out[0].lVal, 3);
  // Skipping past the end still answers S_OK.
  EXPECT_EQ(e->Skip(5), S_OK);  // at the end still S_OK
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(2), S_OK);
  // A null fetched count is accepted here.
  EXPECT_EQ(e->Next(1, out, nullptr), S_OK);
  EXPECT_EQ(out[0].lVal, 3);
  ComPtr<IEnumVARIANT> copy;
  // Cloning is not offered.
  EXPECT_EQ(e->Clone(copy.put()), E_NOTIMPL);
}

struct OwnerTest : ::testing::Test {};

TEST(ObjectLayer, OwnerThreadWordRefusesASecondThreadAndLetsTheFirstReEnter) {
  using Guarded = CShape<OwnerThreadLock<Busy>>;
  ComPtr<IShape> shape;
  ASSERT_EQ(createInstance<Guarded>(nullptr, IShape::iid, shape.putVoid()), S_OK);
  auto* obj = static_cast<Guarded*>(shape.get());
  HRESULT nested = E_FAIL, fromOther = S_OK;
  bool armed = true;
  // armed lets only the first get_Name act, so the nested call does not recurse. The same thread
  // may re-enter, while another thread, joined while the lock is still held, is refused with
  // Busy's value.
  obj->inside = [&] {
    if (!std::exchange(armed, false)) return;
    BSTR again = nullptr;
    nested = shape->get_Name(&again);  // the same thread re-enters
    SysFreeString(again);
    std::thread([&] {
      BSTR b = nullptr;
      fromOther = shape->get_Name(&b);
      SysFreeString(b);
    }).join();
  };
  BSTR name = nullptr;
  EXPECT_EQ(shape->get_Name(&name), S_OK);
  SysFreeString(name);
  EXPECT_EQ(nested, S_OK);
  EXPECT_EQ(static_cast<uint32_t>(fromOther), 0x8004001Du);
  // The owner is reset once the outer call returns, so another thread succeeds afterwards.
  EXPECT_EQ(obj->objectLock().owner(), 0u);  // released after the outer call
  std::thread([&] {
    BSTR b = nullptr;
    EXPECT_EQ(shape->get_Name(&b), S_OK);  // free again for anyone
    SysFreeString(b);
  }).join();
}

}  // namespace
