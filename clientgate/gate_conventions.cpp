/*
 * Turns gate failures into the thread's automation error object and converts caller text between
 * UTF-16 BSTRs and narrow UTF-8 strings. Each argument or conversion failure goes through
 * reportGateErrorCode or reportGateError. That function builds an ICreateErrorInfo and stamps it
 * with the interface IID, the coclass ProgID when one is registered, and the description. It then
 * installs the object with SetErrorInfo before returning the HRESULT. The OwnerWordReport hooks
 * only log, and a refusal hands back kObjectBusy.
 */
#include "clientgate/gate_conventions.h"

#include <cstdlib>
#include <cstring>

namespace tqcg {

HRESULT reportGateError(REFCLSID coclass, const char* text, REFIID iid, HRESULT hr) {
  // A zero hr would read as success to the caller, so it becomes DISP_E_EXCEPTION. A null text is
  // not an error: the description simply stays null.
  if (hr == 0) hr = DISP_E_EXCEPTION;
  HRESULT converted = S_OK;
  BSTR description = text ? TqBstrFromUtf8(text, std::strlen(text), &converted) : nullptr;
  if (text && !description) return E_OUTOFMEMORY;
  tqauto::ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.put()))) {
    SysFreeString(description);
    return E_OUTOFMEMORY;
  }
  create->SetGUID(iid);
  LPOLESTR progId = nullptr;
  // The source is set only when the CLSID resolves to a ProgID; otherwise the error object carries
  // no source.
  if (SUCCEEDED(ProgIDFromCLSID(coclass, &progId))) {
    create->SetSource(progId);
    CoTaskMemFree(progId);
  }
  HRESULT set = create->SetDescription(description);
  // The description is freed before the result is checked, so a failed SetDescription does not
  // leak it.
  SysFreeString(description);
  if (FAILED(set)) return E_OUTOFMEMORY;
  tqauto::ComPtr<IErrorInfo> info;
  create->QueryInterface(IErrorInfo::iid, info.putVoid());
  SetErrorInfo(0, info.get());
  return hr;
}

HRESULT reportGateErrorCode(REFCLSID coclass, TqErr code, REFIID iid) {
  const char* text = TqErrGetDescrStr(code);
  if (!text) return E_POINTER;
  return reportGateError(coclass, text, iid, hresultFromTqErr(code));
}

HRESULT textFromBstr(BSTR in, std::string* out, REFCLSID coclass, REFIID iid) {
  if (!in) return reportGateErrorCode(coclass, TQERR_COMMON_WRONG_ARGUMENTS, iid);
  const UINT units = SysStringLen(in);
  // Measured first: a UTF-16 unit can take three bytes, a surrogate pair four.
  const int64_t bytes = TqWideToUtf8(in, units, nullptr, 0);
  if (bytes < 0) {
    static constexpr char kText[] = "Couldn't convert wide to string";
    TQLOG_GATED(TqLogErrorEx, kLogCategory, kText);
    return reportGateError(coclass, kText, iid, kConversionFailed);
  }
  // The string is sized to the measured byte count so the second pass fills it exactly; an empty
  // BSTR measures 0 and leaves out empty.
  out->assign(static_cast<size_t>(bytes), '\0');
  TqWideToUtf8(in, units, out->data(), out->size());
  return S_OK;
}

HRESULT bstrFromText(const std::string& text, BSTR* out, REFCLSID coclass, REFIID iid) {
  if (!out) return reportGateErrorCode(coclass, TQERR_COMMON_WRONG_ARGUMENTS, iid);
  *out = nullptr;
  HRESULT hr = S_OK;
  BSTR b = TqBstrFromUtf8(text.data(), text.size(), &hr);
  if (b) return *out = b, S_OK;
  // Only an allocation failure maps to the no-memory code; any other null result is reported as
  // text that is not valid UTF-8.
  if (hr == E_OUTOFMEMORY) return reportGateErrorCode(coclass, TQERR_COMMON_NO_MEMORY, iid);
  static constexpr char kText[] = "Couldn't convert string to wide";
  TQLOG_GATED(TqLogErrorEx, kLogCategory, kText);
  return reportGateError(coclass, kText, iid, kConversionFailed);
}

HRESULT OwnerWordReport::refused(uint32_t self, uint32_t owner) {
  TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't lock from thread 0x%X; Locked by thread 0x%X", self, owner);
  return kObjectBusy;
}

void OwnerWordReport::unlockMismatch(uint32_t self, uint32_t found) {
  TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't unlock from thread 0x%X; Locked by thread 0x%X", self, found);
}

}  // namespace tqcg
