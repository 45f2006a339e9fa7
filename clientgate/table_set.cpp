/*
 * Implements the table set: one loaded database scheme behind an atomic pointer, plus table
 * revisions kept in a map under their own mutex. InitFromIni2 loads a scheme from an INI file. The
 * field texts, count, life number and enumerators each load the pointer once and read from that
 * scheme, while revisions are kept apart from it. Most interface methods take the owner-thread
 * guard first, then check arguments, convert BSTRs and report failures with this class and
 * interface. The constructor adds the object to the live-object list and FinalConstruct takes an
 * application reference; the destructor undoes both.
 */
#include "clientgate/table_set.h"

#include <utility>

#include "clientgate/application.h"
#include "clientgate/gate_holders.h"
#include "clientgate/gate_identity.h"
#include "clientgate/gate_module.h"
#include "clientgate/gate_types.h"
#include "clientgate/table_enum.h"

namespace tqcg {
namespace {

// A failed step with a system code: logged with the code, reported with the step's text.
#define TQCG_TABLESET_FAIL_CODE(text, code)                                  \
  do {                                                                       \
    const TqErr failCode_ = (code);                                          \
    TQLOG_GATED(TqLogErrorWithCodeEx, failCode_, kLogCategory, text);        \
    return failCode(text, failCode_);                                        \
  } while (0)

// The three unimplemented methods return this directly, with no guard, log or error report.
constexpr HRESULT kNotImplemented = hresultFromTqErr(TQERR_COMMON_NOT_IMPLEMENTED);  // 0x80040005

using TableSchemeHolder = Holder<TqDBTableScheme*, &TqSchemeFreeTableScheme>;

}  // namespace

const tqauto::TypeDesc* tableSetClassType() { return findType("CTqTableSet"); }

CTqTableSet::CTqTableSet() { LiveObjects<CTqTableSet>::add(this); }

CTqTableSet::~CTqTableSet() {
  LiveObjects<CTqTableSet>::remove(this);
  {
    // The revisions are cleared under their lock, then replaceScheme(nullptr) frees whatever
    // scheme is held.
    std::lock_guard<std::mutex> g(revisionsLock_);
    revisions_.clear();
  }
  replaceScheme(nullptr);
  // The singleton's reference last, so the scheme goes while the libraries are started.
  if (referenced_) CTqApplication::SinkRelease("CTqTableSet");
}

HRESULT CTqTableSet::FinalConstruct() { return CTqApplication::StartUp("CTqTableSet", &referenced_); }

void CTqTableSet::FinalRelease() {}

// Every failure report carries CTqTableSet and ITqTableSet; failCode first maps a system code to
// its HRESULT.
HRESULT CTqTableSet::fail(const char* text, HRESULT hr) {
  return reportGateError(ids::CLSID_CTqTableSet, text, ITqTableSet::iid, hr);
}

HRESULT CTqTableSet::failCode(const char* text, TqErr code) { return fail(text, hresultFromTqErr(code)); }

HRESULT CTqTableSet::wrongArguments() {
  return reportGateErrorCode(ids::CLSID_CTqTableSet, TQERR_COMMON_WRONG_ARGUMENTS, ITqTableSet::iid);
}

void CTqTableSet::replaceScheme(TqDBScheme* scheme) {
  // The exchange gives the old pointer to exactly one caller, which frees it; with nullptr this
  // just drops the held scheme.
  TqDBScheme* old = scheme_.exchange(scheme, std::memory_order_acq_rel);
  if (old) TqSchemeFreeScheme(old);
}

// Installs what TqDBMakeNewPtrScheme gives back for the argument, not the argument itself; on
// failure the held scheme stays in place.
TqErr CTqTableSet::adoptScheme(TqDBScheme* scheme) {
  TqDBScheme* copy = nullptr;
  TqErr e = TqDBMakeNewPtrScheme(scheme, &copy);
  if (e != 0) return e;
  replaceScheme(copy);
  return 0;
}

// The owner-thread word refused the call: the report of OBJECT_BUSY.
#define TQCG_TABLESET_GUARD()                                                                    \
  auto guard = lockMethod();                                                                     \
  if (FAILED(guard.hr)) return reportGateErrorCode(ids::CLSID_CTqTableSet, TQERR_COMMON_OBJECT_BUSY, \
                                                   ITqTableSet::iid)

// ------------------------------------------------------------------------------ loading

HRESULT CTqTableSet::InitFromIni(BSTR structFile, BSTR /*signFile*/) {
  TQCG_TABLESET_GUARD();
  // The scheme name is fixed and the sign file is not used; the string is freed after the nested
  // call, whatever that call answered.
  BSTR scheme = tqauto::bstrFromUtf8("CustReplScheme");
  if (!scheme) return reportGateErrorCode(ids::CLSID_CTqTableSet, TQERR_COMMON_NO_MEMORY, ITqTableSet::iid);
  // Through the interface, as a client's call would come: a nested claim of the same word.
  HRESULT hr = static_cast<ITqTableSet*>(this)->InitFromIni2(structFile, scheme);
  SysFreeString(scheme);
  return hr;
}

HRESULT CTqTableSet::InitFromIni2(BSTR iniFileName, BSTR schemeName) {
  TQCG_TABLESET_GUARD();
  // Null arguments are refused before any text conversion and before any change to the held
  // scheme.
  if (!iniFileName || !schemeName) return wrongArguments();
  std::string path, name;
  HRESULT hr = textFromBstr(iniFileName, &path, ids::CLSID_CTqTableSet, ITqTableSet::iid);
  if (FAILED(hr)) return hr;
  hr = textFromBstr(schemeName, &name, ids::CLSID_CTqTableSet, ITqTableSet::iid);
  if (FAILED(hr)) return hr;
  // The old scheme goes first: a failed load leaves the table set without one.
  replaceScheme(nullptr);
  TqDBScheme* loaded = nullptr;
  TqErr e = TqSchemeCreateSchemeFromIni2(&loaded, path.c_str(), name.c_str());
  if (e != 0) {
    // Whatever the loader left in loaded is freed before the failure is logged and reported, and
    // the table set then has no scheme.
    TqSchemeFreeScheme(loaded);
    TQCG_TABLESET_FAIL_CODE("Couldn't create DB scheme from INI", e);
  }
  replaceScheme(loaded);
  return S_OK;
}

HRESULT CTqTableSet::InitFromDB(BSTR, BSTR) { return kNotImplemented; }
HRESULT CTqTableSet::AddTable(BSTR, BSTR, ULONGLONG) { return kNotImplemented; }
HRESULT CTqTableSet::DeleteTable(BSTR) { return kNotImplemented; }

// ------------------------------------------------------------------------------ field texts

HRESULT CTqTableSet::fieldText(BSTR tableName, BSTR* pVal, bool withTypes) {
  TQCG_TABLESET_GUARD();
  if (!tableName || !pVal) return wrongArguments();
  *pVal = nullptr;
  // Without a scheme the answer is S_OK with *pVal left null, not an error.
  TqDBScheme* scheme = scheme_.load(std::memory_order_acquire);
  if (!scheme) return S_OK;
  std::string name;
  HRESULT hr = textFromBstr(tableName, &name, ids::CLSID_CTqTableSet, ITqTableSet::iid);
  if (FAILED(hr)) return hr;
  TableSchemeHolder table;
  TqErr e = TqSchemeGetTableByName(scheme, name.c_str(), table.put());
  if (e != 0) TQCG_TABLESET_FAIL_CODE("Couldn't get table scheme", e);
  size_t count = 0;
  e = TqSchemeGetFieldCount(table.get(), &count);
  if (e != 0) TQCG_TABLESET_FAIL_CODE("Couldn't get field count", e);
  std::string text;
  // Names are joined by commas, each followed by '=' and its type when withTypes is set, so
  // FieldList gives "replID,replRev". Any failed field read drops the whole text and reports the
  // failure.
  for (size_t i = 0; i < count; ++i) {
    FieldInfo info{};
    e = TqSchemeGetFieldInfoByIndex(table.get(), i, &info);
    if (e != 0) TQCG_TABLESET_FAIL_CODE("Couldn't get field info", e);
    if (i > 0) text += ',';
    text += info.name;
    if (withTypes) {
      text += '=';
      text += info.type;
    }
  }
  return bstrFromText(text, pVal, ids::CLSID_CTqTableSet, ITqTableSet::iid);
}

HRESULT CTqTableSet::get_FieldList(BSTR tableName, BSTR* pVal) { return fieldText(tableName, pVal, false); }
HRESULT CTqTableSet::get_FieldTypes(BSTR tableName, BSTR* pVal) { return fieldText(tableName, pVal, true); }

// ------------------------------------------------------------------------------ revisions

HRESULT CTqTableSet::get_rev(BSTR tableName, LONGLONG* pVal) {
  TQCG_TABLESET_GUARD();
  if (!tableName || !pVal) return wrongArguments();
  std::string name;
  HRESULT hr = textFromBstr(tableName, &name, ids::CLSID_CTqTableSet, ITqTableSet::iid);
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> g(revisionsLock_);
    // Revisions live only in this map and are set by put_rev, so a name never put answers
    // DB_NO_SUCH_TABLE, whatever tables the scheme has.
    auto found = revisions_.find(name);
    if (found != revisions_.end()) {
      *pVal = found->second;
      return S_OK;
    }
  }
  return reportGateErrorCode(ids::CLSID_CTqTableSet, TQERR_DB_NO_SUCH_TABLE, ITqTableSet::iid);
}

HRESULT CTqTableSet::put_rev(BSTR tableName, LONGLONG newVal) {
  TQCG_TABLESET_GUARD();
  if (!tableName) return wrongArguments();
  std::string name;
  HRESULT hr = textFromBstr(tableName, &name, ids::CLSID_CTqTableSet, ITqTableSet::iid);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> g(revisionsLock_);
  // Any name is accepted, whether it is in the scheme or not, and an earlier value is overwritten.
  revisions_[name] = newVal;
  return S_OK;
}

// ------------------------------------------------------------------------------ scheme values

HRESULT CTqTableSet::get_Count(LONG* pCount) {
  TQCG_TABLESET_GUARD();
  if (!pCount) return wrongArguments();
  size_t count = 0;
  // Unlike fieldText there is no null check here: the pointer goes to the scheme library as
  // loaded, and the library's result decides the answer.
  TqErr e = TqSchemeGetTableCount(scheme_.load(std::memory_order_acquire), &count);
  if (e != 0) TQCG_TABLESET_FAIL_CODE("Couldn't get table count", e);
  *pCount = static_cast<LONG>(count);
  return S_OK;
}

HRESULT CTqTableSet::get_LifeNum(LONG* pVal) {
  TQCG_TABLESET_GUARD();
  if (!pVal) return wrongArguments();
  uint32_t lifeNum = 0;
  TqErr e = TqSchemeGetLifeNum(scheme_.load(std::memory_order_acquire), &lifeNum);
  if (e != 0) TQCG_TABLESET_FAIL_CODE("Couldn't get life num scheme", e);
  *pVal = static_cast<LONG>(lifeNum);
  return S_OK;
}

HRESULT CTqTableSet::put_LifeNum(LONG newVal) {
  TQCG_TABLESET_GUARD();
  // The LONG is reinterpreted as uint32_t, so -1 is stored as 4294967295.
  TqErr e = TqSchemeSetLifeNum(scheme_.load(std::memory_order_acquire), static_cast<uint32_t>(newVal));
  if (e != 0) TQCG_TABLESET_FAIL_CODE("Couldn't set life num scheme", e);
  return S_OK;
}

HRESULT CTqTableSet::SetLifeNumToIni(BSTR iniFileName) {
  TQCG_TABLESET_GUARD();
  if (!iniFileName) return wrongArguments();
  std::string path;
  HRESULT hr = textFromBstr(iniFileName, &path, ids::CLSID_CTqTableSet, ITqTableSet::iid);
  if (FAILED(hr)) return hr;
  TqDBScheme* scheme = scheme_.load(std::memory_order_acquire);
  uint32_t lifeNum = 0;
  // The number written is the held scheme's current one, read first; the pointer is loaded once,
  // so both calls see the same scheme.
  TqErr e = TqSchemeGetLifeNum(scheme, &lifeNum);
  if (e != 0) TQCG_TABLESET_FAIL_CODE("Coulnd't get scheme life number", e);
  e = TqSchemeSetLifeNumToIni2(path.c_str(), scheme, lifeNum);
  if (e != 0) {
    // This log line carries the path; the macro then logs again without it and reports the
    // failure.
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLogCategory, "Couldn't scheme set life number to ini '%s'", path.c_str());
    TQCG_TABLESET_FAIL_CODE("Couldn't set scheme life number to ini", e);
  }
  return S_OK;
}

// ------------------------------------------------------------------------------ identity, enumerators

HRESULT CTqTableSet::GetObjID(ULONGLONG* pID) {
  // Takes no guard; the id comes from this object's address and the table-set class mask.
  if (!pID) return wrongArguments();
  *pID = objectId(this, classMasks().tableSet);
  return S_OK;
}

// A snapshot of the scheme's names at this moment; without a scheme an empty enumeration.
HRESULT CTqTableSet::_NewEnum(IUnknown** ppIEnum) {
  TQCG_TABLESET_GUARD();
  if (!ppIEnum) return wrongArguments();
  *ppIEnum = nullptr;
  // Only the low 32 bits of the address are kept, and they are used just in the log lines.
  const unsigned self = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
  tqauto::ComPtr<IEnumVARIANT> made;
  HRESULT hr = tqauto::createInstance<CTqTableEnum>(nullptr, IEnumVARIANT::iid, made.putVoid());
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't create tables enum COM object; error %H; tableset 0x%X",
                static_cast<uint32_t>(hr), self);
    return fail("Couldn't create tables enum COM object", hr);
  }
  // The fill's result is not looked at: a failed fill leaves an empty enumeration.
  static_cast<CTqTableEnum*>(made.get())->Init(scheme_.load(std::memory_order_acquire));
  // ppIEnum gets its own reference, and made gives its reference back when it leaves scope, so on
  // success the caller alone holds the enumerator.
  hr = made->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(ppIEnum));
  if (FAILED(hr)) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get tables enum COM interface; error %H; tableset 0x%X",
                static_cast<uint32_t>(hr), self);
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't get tables enum COM interface; HRESULT %H",
                static_cast<uint32_t>(hr));
    return fail("Couldn't get tables enum COM interface", hr);
  }
  return S_OK;
}

// Goes through the interface to _NewEnum, which is a nested claim of the guard, so each call makes
// a separate enumerator with its own cursor.
HRESULT CTqTableSet::_NewEnumBug(IUnknown** ppIEnum) { return static_cast<ITqTableSet*>(this)->_NewEnum(ppIEnum); }

}  // namespace tqcg
