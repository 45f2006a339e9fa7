// The error object and the calling thread's slot for it.
#include <atomic>
#include <new>

#include "platform/automation/include/TqAutomation.h"

namespace {

// One object implements both interfaces. The count starts at 1, and that first reference belongs
// to whoever created the object.
class CErrorInfo final : public ICreateErrorInfo, public IErrorInfo {
 public:
  ~CErrorInfo() {
    SysFreeString(source_);
    SysFreeString(description_);
    SysFreeString(helpFile_);
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    // IUnknown is answered through the ICreateErrorInfo base, so querying IUnknown always yields
    // the same pointer.
    if (iid == IUnknown::iid || iid == ICreateErrorInfo::iid) *out = static_cast<ICreateErrorInfo*>(this);
    else if (iid == IErrorInfo::iid) *out = static_cast<IErrorInfo*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the members are gone after delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT SetGUID(REFGUID guid) override { return guid_ = guid, S_OK; }
  HRESULT SetSource(LPCOLESTR text) override { return set(&source_, text); }
  HRESULT SetDescription(LPCOLESTR text) override { return set(&description_, text); }
  HRESULT SetHelpFile(LPCOLESTR text) override { return set(&helpFile_, text); }
  HRESULT SetHelpContext(DWORD context) override { return helpContext_ = context, S_OK; }

  HRESULT GetGUID(GUID* guid) override { return guid ? (*guid = guid_, S_OK) : E_INVALIDARG; }
  HRESULT GetSource(BSTR* out) override { return get(source_, out); }
  HRESULT GetDescription(BSTR* out) override { return get(description_, out); }
  HRESULT GetHelpFile(BSTR* out) override { return get(helpFile_, out); }
  HRESULT GetHelpContext(DWORD* out) override { return out ? (*out = helpContext_, S_OK) : E_INVALIDARG; }

 private:
  static HRESULT set(BSTR* field, LPCOLESTR text) {
    // The copy is made before the old text is freed, so a failed allocation leaves the field as it
    // was. A null text clears the field.
    BSTR copy = SysAllocString(text);
    if (text && !copy) return E_OUTOFMEMORY;
    SysFreeString(*field);
    *field = copy;
    return S_OK;
  }
  static HRESULT get(BSTR field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = field ? SysAllocStringLen(field, SysStringLen(field)) : nullptr;
    return field && !*out ? E_OUTOFMEMORY : S_OK;
  }

  // The count is atomic because references may be taken and dropped on several threads.
  std::atomic<ULONG> refs_{1};
  GUID guid_{};
  BSTR source_ = nullptr;
  BSTR description_ = nullptr;
  BSTR helpFile_ = nullptr;
  DWORD helpContext_ = 0;
};

// The thread's error object; released when the thread ends.
struct ThreadSlot {
  IErrorInfo* info = nullptr;
  ~ThreadSlot() {
    if (info) info->Release();
  }
};
// Each thread has its own slot; its destructor drops the held reference when the thread exits.
thread_local ThreadSlot t_slot;

}  // namespace

TQAUTO_API HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = new (std::nothrow) CErrorInfo;
  return *out ? S_OK : E_OUTOFMEMORY;
}

TQAUTO_API HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  // AddRef comes before the old object is released, so setting the object already held does not
  // free it.
  if (info) info->AddRef();
  IErrorInfo* old = t_slot.info;
  t_slot.info = info;
  if (old) old->Release();
  return S_OK;
}

TQAUTO_API HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out) {
  if (reserved != 0 || !out) return E_INVALIDARG;
  *out = t_slot.info;
  t_slot.info = nullptr;
  return *out ? S_OK : S_FALSE;
}
