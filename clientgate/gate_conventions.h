// What every gate object shares: the error report, text conversion between the interface's
// UTF-16 and the system's narrow text, and the locks of the free-threaded build.
//
// Every failing member reports through reportGateError before it returns: the thread's error
// object gets the interface's IID, the class's ProgID (from the manifests) as source and the
// step's text as description. A system code c is returned as 0x80040000 | (c & 0xFFFF).
#pragma once

#include <cstdint>
#include <string>

#include "TqSys.h"
#include "clientgate/gate_build.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

constexpr char kLogCategory[] = "TqClientGate";

constexpr HRESULT hresultFromTqErr(TqErr code) { return TQ_HR(0x80040000u | (code & 0xFFFFu)); }
constexpr HRESULT kWrongArguments = hresultFromTqErr(TQERR_COMMON_WRONG_ARGUMENTS);  // 0x80040002
constexpr HRESULT kConversionFailed = TQ_HR(0x80040003);
constexpr HRESULT kObjectBusy = hresultFromTqErr(TQERR_COMMON_OBJECT_BUSY);  // 0x8004001D

// Fills the thread's error object (iid, the coclass's ProgID when a manifest names one, text in
// the narrow text of the system) and returns hr, DISP_E_EXCEPTION when hr is 0. E_OUTOFMEMORY when
// the text cannot be converted or the object made.
HRESULT reportGateError(REFCLSID coclass, const char* text, REFIID iid, HRESULT hr);
// The report of a system code: its text (E_POINTER when the code has none) and its HRESULT.
HRESULT reportGateErrorCode(REFCLSID coclass, TqErr code, REFIID iid);

// A caller's string as narrow text in an exactly sized buffer. A null BSTR is a missing argument
// (0x80040002 with the text of that code); a text that is not valid UTF-16 (an unpaired
// surrogate) 0x80040003 "Couldn't convert wide to string". Both are reported.
HRESULT textFromBstr(BSTR in, std::string* out, REFCLSID coclass, REFIID iid);
// A narrow text as a new BSTR for the caller: 0x80040003 "Couldn't convert string to wide" for
// text that is not valid UTF-8, 0x80040001 when the string cannot be allocated. Reported.
HRESULT bstrFromText(const std::string& text, BSTR* out, REFCLSID coclass, REFIID iid);

// What the owner-thread word writes when it refuses a call or finds another owner on release.
struct OwnerWordReport {
  static HRESULT refused(uint32_t self, uint32_t owner);
  static void unlockMismatch(uint32_t self, uint32_t found);
};

// The two lock policies of the free-threaded build; the apartment build has none.
#if TQCG_FREE_THREADED
using ObjectLockPolicy = tqauto::ObjectLock;
using OwnerWordPolicy = tqauto::OwnerThreadLock<OwnerWordReport>;
#else
using ObjectLockPolicy = tqauto::NoLock;
using OwnerWordPolicy = tqauto::NoLock;
#endif

}  // namespace tqcg
