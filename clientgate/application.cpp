#include "clientgate/application.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "TqDB.h"
#include "TqReplClient.h"
#include "clientgate/bl_message.h"
#include "clientgate/bl_message_factory.h"
#include "clientgate/connection.h"
#include "clientgate/data_buffer.h"
#include "clientgate/data_stream.h"
#include "clientgate/gate_module.h"
#include "clientgate/gate_types.h"
#include "clientgate/table_set.h"
#include "common/module_identity.h"

namespace tqcg {
namespace {

constexpr char kImplicitIni[] = "TqClientGate.ini";

// Process-wide state of the application, guarded by the application lock.
CTqApplication* g_singleton = nullptr;
bool g_tcpNoDelay = false;

using AppLock = std::lock_guard<platform::RecursiveLock>;

// The code of a library that failed, as StartUp answers it.
HRESULT failed(TqErr code) { return hresultFromTqErr(code); }

// Hands out the new object's dual interface, or answers the creation's failure bare.
template <class T, class Itf>
HRESULT createObject(Itf** out) {
  if (!out) return reportGateErrorCode(ids::CLSID_CTqApplication, TQERR_COMMON_WRONG_ARGUMENTS, ITqApplication::iid);
  *out = nullptr;
  return tqauto::createInstance<T>(nullptr, Itf::iid, reinterpret_cast<void**>(out));
}

}  // namespace

const tqauto::TypeDesc* applicationClassType() { return findType("CTqApplication"); }

CTqApplication::CTqApplication() {
  AppLock g(applicationLock());
  if (!g_singleton) g_singleton = this;
}

CTqApplication::~CTqApplication() {
  AppLock g(applicationLock());
  if (started_ == 1) {
    versionRegistration_.reset();  // unregisters "BinaryModule"
    TqReplCleanup();
    TqDBCleanup();
    TqMQCleanup();
    TqLogClose();
    TqIniClose();
    started_ = 0;
  }
  // Only the singleton clears the pointer: the objects that hold the singleton keep a good one
  // when another application object goes.
  if (g_singleton == this) g_singleton = nullptr;
}

HRESULT CTqApplication::startLocked(const char* iniPath) {
  TqErr e = TqIniOpen(iniPath);
  if (e != 0 && e != TQERR_INI_ALREADY_STARTED) return failed(e);
  e = TqLogOpen(nullptr);
  if (e != 0 && e != TQERR_LOG_ALREADY_OPENED) return failed(e);
  e = TqMQStartup();
  if (e != 0 && e != TQERR_MQ_ALREADY_INITIALIZED) return failed(e);
  e = TqDBStartup();
  if (e != 0) return failed(e);
  e = TqReplStartup();
  if (e != 0 && e != TQERR_COMMON_ALREADY_INITIALIZED) return failed(e);
  started_ = 1;
  g_tcpNoDelay = TqIniCustGetInt(TQINI_PROCESS, "TqClientGate", "tcp_nodelay", 0) == 1;
  // Its result is not looked at: the gate works without its version in the registry.
  versionRegistration_.reset(new (std::nothrow) tq::BinaryModuleRegistration(&g_singleton));
  return S_OK;
}

HRESULT CTqApplication::StartUp(BSTR iniFileName) {
  AppLock g(applicationLock());
  if (started_ == 1) return S_OK;
  if (!iniFileName) return kConversionFailed;
  const UINT units = SysStringLen(iniFileName);
  const int64_t bytes = TqWideToUtf8(iniFileName, units, nullptr, 0);
  if (bytes < 0) return kConversionFailed;
  std::string path(static_cast<size_t>(bytes), '\0');
  TqWideToUtf8(iniFileName, units, path.data(), path.size());
  return startLocked(path.c_str());
}

HRESULT CTqApplication::CleanUp() { return S_OK; }

HRESULT CTqApplication::get_ParserType(ULONG* pVal) {
  if (!pVal) return reportGateErrorCode(ids::CLSID_CTqApplication, TQERR_COMMON_WRONG_ARGUMENTS, ITqApplication::iid);
  AppLock g(applicationLock());
  *pVal = parserType_;
  return S_OK;
}

HRESULT CTqApplication::put_ParserType(ULONG newVal) {
  if (newVal != 1 && newVal != 2) return kWrongArguments;
  AppLock g(applicationLock());
  parserType_ = newVal;
  return S_OK;
}

HRESULT CTqApplication::CreateTqConnection(ITqConnection** newObj) { return createObject<CTqConnection>(newObj); }
HRESULT CTqApplication::CreateTqBLMessage(ITqBLMessage** newObj) { return createObject<CTqBLMessage>(newObj); }
HRESULT CTqApplication::CreateTqBLMessageFactory(ITqBLMessageFactory** newObj) {
  return createObject<CTqBLMessageFactory>(newObj);
}
HRESULT CTqApplication::CreateTqDataBuffer(ITqDataBuffer** newObj) { return createObject<CTqDataBuffer>(newObj); }
HRESULT CTqApplication::CreateTqDataStream(ITqDataStream** newObj) { return createObject<CTqDataStream>(newObj); }
HRESULT CTqApplication::CreateTqTableSet(ITqTableSet** newObj) { return createObject<CTqTableSet>(newObj); }

HRESULT CTqApplication::StartUp(const char* className, bool* referenced) {
  AppLock g(applicationLock());
  *referenced = false;
  if (g_singleton) {
    g_singleton->controllingUnknown()->AddRef();
  } else {
    IUnknown* made = nullptr;
    HRESULT hr = tqauto::createInstance<CTqApplication>(nullptr, IUnknown::iid, reinterpret_cast<void**>(&made));
    if (FAILED(hr)) return hr;
    // The new object made itself the singleton (no other can be made meanwhile: the lock is
    // held); the reference made stays with the caller.
  }
  *referenced = true;
  CTqApplication* app = g_singleton;
  if (app->started_ == 0) {
    HRESULT hr = app->startLocked(kImplicitIni);
    if (FAILED(hr)) return hr;
    // Kept for the process: a gate started this way stays started until the process ends.
    app->controllingUnknown()->AddRef();
  }
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "CTqApplication::StartUp(%s) ref:%d", className,
               static_cast<int>(app->refCount()));
  return S_OK;
}

void CTqApplication::SinkRelease(const char* className) {
  AppLock g(applicationLock());
  if (!g_singleton) return;
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "CTqApplication::SinkRelease(%s) ref: %d", className,
               static_cast<int>(g_singleton->refCount()));
  g_singleton->controllingUnknown()->Release();
}

ULONG CTqApplication::singletonParserType() {
  AppLock g(applicationLock());
  return g_singleton ? g_singleton->parserType_ : 2;
}

bool CTqApplication::tcpNoDelay() {
  AppLock g(applicationLock());
  return g_tcpNoDelay;
}

CTqApplication* CTqApplication::singleton() {
  AppLock g(applicationLock());
  return g_singleton;
}

}  // namespace tqcg
