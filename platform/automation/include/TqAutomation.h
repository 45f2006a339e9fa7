// libTqAutomation.so: the automation runtime that the gate and its clients share, the stand-in
// for the platform's OLE automation. One copy per process, so the per-thread error objects and
// the loaded servers are seen alike by every module.
//
//   HRESULT, GUID, BSTR, VARIANT (with the DECIMAL overlay), DISPPARAMS, EXCEPINFO;
//   the interfaces IUnknown, IDispatch, IClassFactory, IEnumVARIANT, the connection-point
//   interfaces, IErrorInfo/ICreateErrorInfo, ISupportErrorInfo, IProvideClassInfo(2) and a small
//   ITypeInfo, each an abstract struct whose virtual functions stand in table-slot order;
//   the per-thread error object; creation of a class by ProgID or class id through the
//   manifests (below), which name the library whose DllGetClassObject hands out the class.
//
// Text. OLECHAR is a UTF-16 unit. A BSTR points at its first unit; the four bytes before it
// hold the length in bytes (without the terminating NUL unit), and a NUL unit follows the text.
// Its memory comes from malloc. A null BSTR is a string of its own kind: its length is 0 like
// the empty string's, but callers that need a string refuse it. A BSTR may hold NUL units.
//
// Manifests (the stand-in for the class registry). The directory named by TQ_AUTOMATION_DIR
// (default /etc/tq/automation) holds one text file per registering module, "<name>.manifest".
// Each line is one value of a key, or a key on its own:
//
//   <key path> TAB <value name> TAB <value>      a value; the value name "@" is the default one
//   <key path>                                   a key with no values
//
// Key paths are the registry's paths below HKEY_CLASSES_ROOT ("CLSID\{...}\InprocServer32"),
// compared without regard to ASCII case, as the registry compares them. No field holds a tab or
// a line break. Writers replace the whole file at once (a temporary file renamed over it), so a
// reader sees the old or the new content.
//
// Threads: every function may be called from any thread; the error object is the calling
// thread's own.
#pragma once

#include <cstddef>
#include <cstdint>

#define TQAUTO_API extern "C" __attribute__((visibility("default")))

typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint32_t UINT;
typedef int32_t INT;
typedef uint8_t BYTE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef int32_t DISPID;
typedef int32_t MEMBERID;
typedef uint32_t LCID;
typedef double DATE;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define TQ_HR(x) static_cast<HRESULT>(static_cast<uint32_t>(x))

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = TQ_HR(0x80004001);
constexpr HRESULT E_NOINTERFACE = TQ_HR(0x80004002);
constexpr HRESULT E_POINTER = TQ_HR(0x80004003);
constexpr HRESULT E_FAIL = TQ_HR(0x80004005);
constexpr HRESULT E_UNEXPECTED = TQ_HR(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = TQ_HR(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = TQ_HR(0x8007000E);
constexpr HRESULT E_INVALIDARG = TQ_HR(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = TQ_HR(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = TQ_HR(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = TQ_HR(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = TQ_HR(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = TQ_HR(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = TQ_HR(0x800401F9);
constexpr HRESULT SELFREG_E_TYPELIB = TQ_HR(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = TQ_HR(0x80040201);
constexpr HRESULT CONNECT_E_NOCONNECTION = TQ_HR(0x80040200);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = TQ_HR(0x80040202);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = TQ_HR(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = TQ_HR(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = TQ_HR(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = TQ_HR(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = TQ_HR(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = TQ_HR(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = TQ_HR(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = TQ_HR(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = TQ_HR(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = TQ_HR(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = TQ_HR(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = TQ_HR(0x8002000F);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = TQ_HR(0x8002802B);
// An errno value as an HRESULT of the system facility (as the platform's own codes appear).
constexpr HRESULT hresultFromErrno(int e) { return TQ_HR(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu)); }

// ---------------------------------------------------------------------------------- GUID

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (!__builtin_is_constant_evaluated()) return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;  // two loads each
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }
constexpr GUID GUID_NULL{};
constexpr IID IID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: 38 characters and a NUL into out.
TQAUTO_API void TqGuidToString(const GUID* guid, char out[39]);
// Reads the braced form (either case); false on anything else.
TQAUTO_API bool TqGuidFromString(const char* text, GUID* guid);

// ---------------------------------------------------------------------------------- BSTR

// Copies a NUL-terminated text; null gives null. Null also when memory runs out.
TQAUTO_API BSTR SysAllocString(const OLECHAR* text);
// len units from text (may hold NULs); a null text leaves the units uninitialised.
TQAUTO_API BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
// len bytes from bytes (the byte length may be odd), followed by a NUL unit.
TQAUTO_API BSTR SysAllocStringByteLen(const char* bytes, UINT len);
TQAUTO_API void SysFreeString(BSTR text);
TQAUTO_API UINT SysStringLen(BSTR text);
TQAUTO_API UINT SysStringByteLen(BSTR text);

// Text conversion between UTF-16 and UTF-8 (the stand-in for the ANSI code page, which is
// UTF-8 here). Strict: an unpaired surrogate or a malformed UTF-8 sequence fails (-1). With a
// null out only the length is counted; otherwise out must hold that many units/bytes (no NUL
// is written). Returns the number of bytes/units of the converted text.
TQAUTO_API int64_t TqWideToUtf8(const OLECHAR* wide, size_t units, char* out, size_t outSize);
TQAUTO_API int64_t TqUtf8ToWide(const char* text, size_t bytes, OLECHAR* out, size_t outUnits);
// A new BSTR of UTF-8 text (len bytes); null when the text is malformed or memory runs out
// (*hr says which: 0x80040003 and E_OUTOFMEMORY).
TQAUTO_API BSTR TqBstrFromUtf8(const char* text, size_t len, HRESULT* hr);

// Memory handed out by the runtime for the caller to free (ProgIDFromCLSID's text).
TQAUTO_API void CoTaskMemFree(void* memory);

// ---------------------------------------------------------------------------------- VARIANT

enum VARENUM : VARTYPE {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7,
  VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
  VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
  VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25, VT_USERDEFINED = 29,
  VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_TYPEMASK = 0x0FFF
};
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// 16 bytes. It overlays a whole VARIANT: its reserved word is the VARIANT's type word.
struct DECIMAL {
  uint16_t wReserved;
  uint8_t scale;
  uint8_t sign;  // 0x80 negative
  uint32_t Hi32;
  uint64_t Lo64;
};
constexpr uint8_t DECIMAL_NEG = 0x80;

struct IUnknown;
struct IDispatch;
struct VARIANT;

//  offset 0  vt            type word (VT_*, with VT_BYREF for a reference)
//         2  wReserved1-3
//         8  the value: 16 bytes (pointers, integers, doubles, DECIMAL's scale/sign/Hi32/Lo64
//            overlay the whole from offset 0)
struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        int8_t cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        float* pfltVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        DECIMAL* pdecVal;
        int8_t* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        void* byref;
        struct {
          void* pvRecord;
          void* pRecInfo;
        } brecord;
      };
    };
    DECIMAL decVal;
  };
};
static_assert(sizeof(VARIANT) == 24 && sizeof(DECIMAL) == 16, "VARIANT is 24 bytes");
typedef VARIANT VARIANTARG;

TQAUTO_API void VariantInit(VARIANT* v);
// Frees what v owns (a BSTR, one interface reference) and leaves VT_EMPTY. A reference
// (VT_BYREF) owns nothing. DISP_E_BADVARTYPE for a type the runtime does not know (v untouched).
TQAUTO_API HRESULT VariantClear(VARIANT* v);
// Clears dest, then copies src into it: a BSTR is duplicated, an interface AddRef'ed.
TQAUTO_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, with a reference replaced by a copy of what it refers to.
TQAUTO_API HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Converts src (followed when a reference) to vt into dest (which may be src). Targets: the
// integer types VT_I1..VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_BOOL, VT_BSTR, VT_EMPTY.
// Numbers round half to even into an integer. Results: DISP_E_OVERFLOW when the value does
// not fit, DISP_E_TYPEMISMATCH when the source cannot stand for a value of vt (VT_NULL, an
// interface, text that is no number), DISP_E_BADVARTYPE for an unknown source or target type;
// on failure dest is left as it was.
TQAUTO_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// ---------------------------------------------------------------------------------- calls

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;
constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
constexpr LCID LOCALE_USER_DEFAULT = 0x400;

// The arguments of IDispatch::Invoke, last argument first (rgvarg[0] is the last one).
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// ---------------------------------------------------------------------------------- interfaces
// Each declares its id as `iid` and, but for IUnknown, the interface it extends as Base.

#define TQ_IID(d1, d2, d3, a, b, c, d, e, f, g, h) \
  static constexpr IID iid { d1, d2, d3, { a, b, c, d, e, f, g, h } }

struct IUnknown {
  TQ_IID(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IClassFactory : IUnknown {
  using Base = IUnknown;
  TQ_IID(0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(int32_t lock) = 0;
};

enum TYPEKIND : int32_t {
  TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS,
  TKIND_ALIAS, TKIND_UNION
};
// Type flags as the type library sets them.
constexpr WORD TYPEFLAG_FAPPOBJECT = 0x1;
constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;
// Flags of a coclass's interfaces.
constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1;
constexpr INT IMPLTYPEFLAG_FSOURCE = 0x2;

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
};

// The type information of one type: a small interface of this runtime (its slots are not those
// of the platform's ITypeInfo, hence its own id).
struct ITypeInfo : IUnknown {
  using Base = IUnknown;
  TQ_IID(0x5A7C6B10, 0x4E21, 0x4C3B, 0x9D, 0x61, 0x2F, 0x0B, 0x8E, 0x44, 0x71, 0xC2);
  // A copy for the caller, freed with ReleaseTypeAttr.
  virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
  // Name, help string (either may be null) of the type (memid -1) or of a member.
  virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext,
                                   BSTR* helpFile) = 0;
  // Member and parameter names to ids, without regard to case (as IDispatch::GetIDsOfNames).
  virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  // A coclass's index-th interface: its type information and its IMPLTYPEFLAGs.
  virtual HRESULT GetImplType(UINT index, ITypeInfo** type, INT* flags) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
};

struct IDispatch : IUnknown {
  using Base = IUnknown;
  TQ_IID(0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** type) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;
};

struct IEnumVARIANT : IUnknown {
  using Base = IUnknown;
  TQ_IID(0x00020404, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** copy) = 0;
};

struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  using Base = IUnknown;
  TQ_IID(0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** copy) = 0;
};

struct IConnectionPoint : IUnknown {
  using Base = IUnknown;
  TQ_IID(0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  using Base = IUnknown;
  TQ_IID(0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;
};

// The outgoing interface of property changes (an object may offer a point for it).
struct IPropertyNotifySink : IUnknown {
  using Base = IUnknown;
  TQ_IID(0x9BFBBC02, 0xEFF1, 0x101A, 0x84, 0xED, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT OnChanged(DISPID id) = 0;
  virtual HRESULT OnRequestEdit(DISPID id) = 0;
};

struct IConnectionPointContainer : IUnknown {
  using Base = IUnknown;
  TQ_IID(0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};

struct ISupportErrorInfo : IUnknown {
  using Base = IUnknown;
  TQ_IID(0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};

struct IErrorInfo : IUnknown {
  using Base = IUnknown;
  TQ_IID(0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
  using Base = IUnknown;
  TQ_IID(0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(LPCOLESTR source) = 0;
  virtual HRESULT SetDescription(LPCOLESTR description) = 0;
  virtual HRESULT SetHelpFile(LPCOLESTR helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};

struct IProvideClassInfo : IUnknown {
  using Base = IUnknown;
  TQ_IID(0xB196B283, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT GetClassInfo(ITypeInfo** type) = 0;
};

constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

struct IProvideClassInfo2 : IProvideClassInfo {
  using Base = IProvideClassInfo;
  TQ_IID(0xA6BC3AC0, 0xDBAA, 0x11CE, 0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51);
  virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;
};

// ---------------------------------------------------------------------------------- errors

// A new error object, to be filled and handed to SetErrorInfo (it also answers IErrorInfo).
TQAUTO_API HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Makes info (may be null) the calling thread's error object, replacing the one before; the
// thread holds a reference. reserved must be 0.
TQAUTO_API HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands the calling thread's error object to the caller and clears it: S_OK with the object,
// S_FALSE and null when the thread has none.
TQAUTO_API HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out);

// ---------------------------------------------------------------------------------- classes

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// The class id a manifest gives for a ProgID (key "<ProgID>\CLSID"): CO_E_CLASSSTRING when no
// manifest knows the ProgID.
TQAUTO_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// The versioned ProgID of a class ("CLSID\{id}\ProgID"), a new text freed with CoTaskMemFree;
// REGDB_E_CLASSNOTREG when no manifest has the class.
TQAUTO_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);
// The class object of a class: the library that "CLSID\{id}\InprocServer32" names is loaded
// (once per process; it stays loaded) and its DllGetClassObject asked. REGDB_E_CLASSNOTREG
// unknown class, CO_E_DLLNOTFOUND the library does not load, CO_E_ERRORINDLL it has no
// DllGetClassObject; otherwise what the library answers.
TQAUTO_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid,
                                    void** out);
// CoGetClassObject, then IClassFactory::CreateInstance.
TQAUTO_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                    void** out);

// One manifest line (see the top): value null is a key without values; name null or "@" is the
// default value.
struct TqManifestEntry {
  const char* key;
  const char* name;
  const char* value;
};
// The directory of the manifests: TQ_AUTOMATION_DIR, else /etc/tq/automation.
TQAUTO_API const char* TqManifestDirectory();
// Adds the entries to manifest <name> (made when missing), replacing a value of the same key and
// name. E_INVALIDARG for a field holding a tab or a line break or an unsafe manifest name; the
// errno of a failed write as hresultFromErrno.
TQAUTO_API HRESULT TqManifestWrite(const char* name, const TqManifestEntry* entries, size_t count);
// Removes the keys given (each with its values and every key below it) from manifest <name>;
// the file goes when nothing is left. S_OK also when a key or the file was not there.
TQAUTO_API HRESULT TqManifestRemoveKeys(const char* name, const char* const* keys, size_t count);
// The value of (key, name) from every manifest of the directory (name null: the default value),
// first match in the files' name order, into out (NUL-terminated, cut to outSize). S_OK found,
// S_FALSE not found.
TQAUTO_API HRESULT TqManifestLookup(const char* key, const char* name, char* out, size_t outSize);

// The signature of a library's class-object export.
typedef HRESULT (*TqDllGetClassObjectFn)(REFCLSID clsid, REFIID iid, void** out);
