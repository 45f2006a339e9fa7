// Test helpers of the gate's objects: calls through IDispatch::Invoke, VARIANT and BSTR
// makers, and a gate started in this process on an INI of its own.
//
// The application singleton, the process INI and the process log are process-wide and the
// gate keeps them started: a test that starts the gate runs its body in a fresh process
// (testing/fresh_process.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TqClientGate.h"
#include "TqSys.h"
#include "clientgate/application.h"
#include "platform/automation/object_layer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tqcgtest {

// Calls the member by dispid with the arguments in their written order (DISPPARAMS hold them
// last first; a put names its argument DISPID_PROPERTYPUT). The arguments are cleared.
inline HRESULT invoke(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> argsInOrder, VARIANT* result,
                      EXCEPINFO* excep = nullptr) {
  std::vector<VARIANT> reversed(argsInOrder.rbegin(), argsInOrder.rend());
  DISPID put = DISPID_PROPERTYPUT;
  const bool isPut = (flags & DISPATCH_PROPERTYPUT) != 0;
  DISPPARAMS dp{reversed.data(), isPut ? &put : nullptr, static_cast<UINT>(reversed.size()), isPut ? 1u : 0u};
  UINT argErr = 0;
  HRESULT hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, excep, &argErr);
  for (VARIANT& v : reversed) VariantClear(&v);
  return hr;
}

inline VARIANT vtI4(LONG v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}
inline VARIANT vtUI4(ULONG v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_UI4;
  r.ulVal = v;
  return r;
}
inline VARIANT vtStr(const std::string& text) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR;
  r.bstrVal = tqauto::bstrFromUtf8(text.c_str());
  return r;
}

// A BSTR for a call, freed with the object.
class Bstr {
 public:
  explicit Bstr(const std::string& text) : b_(tqauto::bstrFromUtf8(text.c_str())) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }  // NOLINT: passed as the argument

 private:
  BSTR b_;
};

inline std::string text(BSTR b) {
  if (!b) return {};
  std::string out(static_cast<size_t>(TqWideToUtf8(b, SysStringLen(b), nullptr, 0)), '\0');
  TqWideToUtf8(b, SysStringLen(b), out.data(), out.size());
  return out;
}

// The description of the calling thread's error object; empty when there is none.
inline std::string errorDescription() {
  tqauto::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
  BSTR d = nullptr;
  info->GetDescription(&d);
  std::string out = text(d);
  SysFreeString(d);
  return out;
}

// Field (put) of a business message through its table slot, as a compiled client calls it; the
// value is cleared.
inline HRESULT putField(ITqBLMessage* m, const char* name, VARIANT value) {
  const HRESULT hr = m->put_Field(Bstr(name), value);
  VariantClear(&value);
  return hr;
}

// The lines an INI needs for the process log of a test: no file, console or system log (the
// lines go to the capture).
inline std::string quietLogIni() { return "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogtime=0\n"; }

// The gate started on dir/gate.ini (quiet log, plus extra), with the process log captured:
// the application object holds the singleton until the process ends.
class StartedGate {
 public:
  explicit StartedGate(const std::string& extraIni = "") : dir_("tqcggate") {
    ini_ = dir_.write("gate.ini", quietLogIni() + extraIni);
    EXPECT_EQ(tqauto::createInstance<tqcg::CTqApplication>(nullptr, ITqApplication::iid, app_.putVoid()), S_OK);
    if (app_) {
      EXPECT_EQ(app_->StartUp(Bstr(ini_)), S_OK);
    }
  }
  ITqApplication* app() const { return app_.get(); }
  const tqtest::TempDir& dir() const { return dir_; }
  const std::string& ini() const { return ini_; }

 private:
  tqtest::LogCapture log_;  // opened first: the gate's start then counts the open log
  tqtest::TempDir dir_;
  std::string ini_;
  tqauto::ComPtr<ITqApplication> app_;
};

}  // namespace tqcgtest
