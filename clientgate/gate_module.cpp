// The gate library as a module: its globals (in the order gate_module.h lists), its class map,
// and the exports DllRegisterServer, DllUnregisterServer, DllGetClassObject and DllCanUnloadNow.
//
// Registration writes this build's keys into the manifest "<library>" (TqClientGateMTA or
// TqClientGate) of the automation runtime's directory, as the class registry holds them:
//   AppID\{appid}                          @ = "TqClientGate"
//   AppID\TqClientGate.DLL                 AppID = {appid}
//   <ProgID>.1                             @ = friendly name;  \CLSID @ = {clsid}
//   <ProgID>                               @ = friendly name;  \CLSID @ = {clsid};  \CurVer @ = <ProgID>.1
//   CLSID\{clsid}                          @ = friendly name;  AppID = {appid}
//     \ProgID @ = <ProgID>.1   \VersionIndependentProgID @ = <ProgID>   \Programmable
//     \InprocServer32 @ = the library's path, ThreadingModel = "free" | "apartment"
//     \TypeLib @ = {libid}
//   TypeLib\{libid}\1.0                    @ = the library's description; \409\linux64 @ = path
//   Interface\{iid}                        @ = the interface's name; \TypeLib @ = {libid}, Version = "1.0"
// Unregistration removes every key but the AppID ones.
#include "clientgate/gate_module.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clientgate/application.h"
#include "clientgate/bl_message.h"
#include "clientgate/bl_message_factory.h"
#include "clientgate/connection.h"
#include "clientgate/data_buffer.h"
#include "clientgate/data_stream.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_types.h"
#include "clientgate/table_set.h"
#include "common/module_identity.h"
#include "platform/version_note.h"

TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION));

namespace tqcg {
namespace {

// Row 1: the object layer's count of this module's live objects and server locks.
struct BaseModule {
  BaseModule() { tqauto::moduleLockCount().store(0); }
} g_baseModule;

// Row 2.
platform::RecursiveLock g_applicationLock;

// Row 3.
tq::ModuleLoadGuards g_loadGuard{"TqClientGate"};

// Row 4: the type library id, then the generator the masks are drawn from.
struct ComModule {
  const GUID libid = ids::LIBID;
  platform::Rand15 random{static_cast<uint32_t>(std::time(nullptr))};
} g_comModule;

// Rows 5 and 6.
struct DeferredCall {
  DeferredFn fn;
  void* argument;
  DeferredFn drop;
};
std::multimap<TQMQ_CONN_HANDLE, DeferredCall> g_deferredCalls;  // guarded by g_deferredLock
std::mutex g_deferredLock;

// Rows 7 to 12.
uint64_t g_connectionMask = drawMask(g_comModule.random);
uint64_t g_dataStreamMask = drawMask(g_comModule.random);
size_t g_blobSignatureLength = sizeof("TQCG_BLOB") - 1;
size_t g_blobHeaderLength = g_blobSignatureLength + 4;
uint64_t g_recordMask = drawMask(g_comModule.random);
uint64_t g_tableSetMask = drawMask(g_comModule.random);

// The library's version registration with the statistics registry (after the globals).
tq::BinaryModuleRegistration g_registration;

// The class map, in the order the classes register. A class's class object comes with the class.
struct ClassEntry {
  const char* word;
  const CLSID* clsid;
  bool creatable;
  HRESULT (*classObject)(REFIID iid, void** out);
};
const ClassEntry kClasses[] = {
    {"Connection", &ids::CLSID_CTqConnection, true, &tqauto::CClassFactory<CTqConnection>::create},
    {"BLMessage", &ids::CLSID_CTqBLMessage, true, &tqauto::CClassFactory<CTqBLMessage>::create},
    {"BLMessageFactory", &ids::CLSID_CTqBLMessageFactory, true, &tqauto::CClassFactory<CTqBLMessageFactory>::create},
    {"TableSet", &ids::CLSID_CTqTableSet, true, &tqauto::CClassFactory<CTqTableSet>::create},
    {"Record", &ids::CLSID_CTqRecord, false, nullptr},
    {"DataStream", &ids::CLSID_CTqDataStream, true, &tqauto::CClassFactory<CTqDataStream>::create},
    {"DataBuffer", &ids::CLSID_CTqDataBuffer, true, &tqauto::CClassFactory<CTqDataBuffer>::create},
    {"Application", &ids::CLSID_CTqApplication, true, &tqauto::CSingletonFactory<CTqApplication>::create},
    {"TableEnum", &ids::CLSID_CTqTableEnum, false, nullptr},
    {"RecordEnum", &ids::CLSID_CTqRecordEnum, false, nullptr},
};

std::string guidText(const GUID& g) {
  char text[39];
  TqGuidToString(&g, text);
  return text;
}

// The manifest's lines of this build: the AppID keys, then the classes and the type library.
struct Registration {
  std::vector<std::string> store;  // owns the texts the entries point at
  std::vector<std::array<size_t, 3>> rows;
  std::vector<std::string> removable;  // the keys unregistration removes

  void add(const std::string& key, const char* name, const std::string* value) {
    store.push_back(key);
    size_t k = store.size() - 1;
    store.push_back(name ? name : "@");
    size_t n = store.size() - 1;
    size_t v = SIZE_MAX;
    if (value) store.push_back(*value), v = store.size() - 1;
    rows.push_back({k, n, v});
  }
  void value(const std::string& key, const char* name, const std::string& v) { add(key, name, &v); }
  std::vector<TqManifestEntry> entries() const {
    std::vector<TqManifestEntry> out;
    for (const auto& r : rows)
      out.push_back({store[r[0]].c_str(), store[r[1]].c_str(), r[2] == SIZE_MAX ? nullptr : store[r[2]].c_str()});
    return out;
  }
};

// The file of this library, found through the address of an object of its own. An exported
// function's address is no proof: the other build of the gate exports the same Dll* names, and
// when it was loaded with RTLD_GLOBAL first, the address taken here would be its function.
bool ownLibraryPath(std::string* path) {
  return platform::moduleFilePath(static_cast<const void*>(&g_comModule), path);
}

Registration buildRegistration(const std::string& modulePath) {
  Registration r;
  const std::string appId = guidText(ids::LIBID);
  const std::string libId = guidText(ids::LIBID);
  r.value("AppID\\" + appId, nullptr, "TqClientGate");
  r.value("AppID\\TqClientGate.DLL", "AppID", appId);
  for (const ClassEntry& c : kClasses) {
    if (!c.creatable) continue;
    const std::string word = c.word;
    const std::string friendly = "CTq" + word + " Object";
    const std::string progId = std::string(TQCG_LIBRARY) + ".Tq" + word + TQCG_SUFFIX;
    const std::string versioned = progId + ".1";
    const std::string clsidKey = "CLSID\\" + guidText(*c.clsid);
    r.value(versioned, nullptr, friendly);
    r.value(versioned + "\\CLSID", nullptr, guidText(*c.clsid));
    r.value(progId, nullptr, friendly);
    r.value(progId + "\\CLSID", nullptr, guidText(*c.clsid));
    r.value(progId + "\\CurVer", nullptr, versioned);
    r.value(clsidKey, nullptr, friendly);
    r.value(clsidKey, "AppID", appId);
    r.value(clsidKey + "\\ProgID", nullptr, versioned);
    r.value(clsidKey + "\\VersionIndependentProgID", nullptr, progId);
    r.add(clsidKey + "\\Programmable", nullptr, nullptr);
    r.value(clsidKey + "\\InprocServer32", nullptr, modulePath);
    r.value(clsidKey + "\\InprocServer32", "ThreadingModel", TQCG_THREADING_MODEL);
    r.value(clsidKey + "\\TypeLib", nullptr, libId);
    r.removable.insert(r.removable.end(), {versioned, progId, clsidKey});
  }
  const std::string libKey = "TypeLib\\" + libId;
  r.value(libKey + "\\1.0", nullptr, TQCG_LIBRARY_DESCRIPTION);
  r.value(libKey + "\\1.0\\409\\linux64", nullptr, modulePath);
  r.removable.push_back(libKey);
  size_t count = 0;
  const tqauto::TypeDesc* const* types = typeLibrary(&count);
  for (size_t i = 0; i < count; ++i) {
    const tqauto::TypeDesc* t = types[i];
    if (t->kind != TKIND_DISPATCH && t->kind != TKIND_INTERFACE) continue;
    const std::string key = "Interface\\" + guidText(*t->guid);
    r.value(key, nullptr, t->name);
    r.value(key + "\\TypeLib", nullptr, libId);
    r.value(key + "\\TypeLib", "Version", "1.0");
    r.removable.push_back(key);
  }
  return r;
}

}  // namespace

uint64_t drawMask(platform::Rand15& random) {
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) mask = (mask << 16) | static_cast<uint64_t>(random.next());
  return mask;
}

const ClassMasks& classMasks() {
  static const ClassMasks masks{g_connectionMask, g_dataStreamMask, g_recordMask, g_tableSetMask};
  return masks;
}

size_t blobSignatureLength() { return g_blobSignatureLength; }
size_t blobHeaderLength() { return g_blobHeaderLength; }
platform::RecursiveLock& applicationLock() { return g_applicationLock; }

void postDeferredCall(TQMQ_CONN_HANDLE connection, DeferredFn fn, void* argument, DeferredFn drop) {
  std::lock_guard<std::mutex> g(g_deferredLock);
  g_deferredCalls.emplace(connection, DeferredCall{fn, argument, drop});
}

size_t runDeferredCalls(TQMQ_CONN_HANDLE connection) {
  size_t ran = 0;
  for (;;) {
    DeferredCall call;
    {
      std::lock_guard<std::mutex> g(g_deferredLock);
      auto it = g_deferredCalls.find(connection);  // the oldest of the key (multimap keeps order)
      if (it == g_deferredCalls.end()) break;
      call = it->second;
      g_deferredCalls.erase(it);
    }
    call.fn(call.argument);
    ++ran;
  }
  return ran;
}

size_t dropDeferredCalls(TQMQ_CONN_HANDLE connection) {
  std::vector<DeferredCall> dropped;
  {
    std::lock_guard<std::mutex> g(g_deferredLock);
    auto range = g_deferredCalls.equal_range(connection);
    for (auto it = range.first; it != range.second; ++it) dropped.push_back(it->second);
    g_deferredCalls.erase(range.first, range.second);
  }
  // Outside the lock: a drop may release the last reference of its object.
  for (const DeferredCall& call : dropped)
    if (call.drop) call.drop(call.argument);
  return dropped.size();
}

}  // namespace tqcg

#define TQCG_EXPORT extern "C" __attribute__((visibility("default")))

TQCG_EXPORT HRESULT DllRegisterServer() {
  std::string path;
  if (!tqcg::ownLibraryPath(&path)) return SELFREG_E_CLASS;
  tqcg::Registration r = tqcg::buildRegistration(path);
  std::vector<TqManifestEntry> entries = r.entries();
  return TqManifestWrite(TQCG_LIBRARY, entries.data(), entries.size());
}

TQCG_EXPORT HRESULT DllUnregisterServer() {
  tqcg::Registration r = tqcg::buildRegistration("");
  std::vector<const char*> keys;
  for (const std::string& k : r.removable) keys.push_back(k.c_str());
  return TqManifestRemoveKeys(TQCG_LIBRARY, keys.data(), keys.size());
}

TQCG_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const tqcg::ClassEntry& c : tqcg::kClasses)
    if (*c.clsid == clsid && c.creatable && c.classObject) return c.classObject(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

TQCG_EXPORT HRESULT DllCanUnloadNow() { return tqauto::moduleLockCount().load() == 0 ? S_OK : S_FALSE; }
