// Loads the gate libraries named on the command line into one process, in order, and asks each
// whether it can be unloaded: exit 0 when every one loaded and answered S_OK.
//
// With "--use LIBRARY INI HOLD": loads the library, makes its application through the class
// object as clients do, starts it with INI, creates and releases a connection. HOLD "exit" keeps
// the application in an object of the program's static storage made before the library was
// loaded, so that its last reference goes at process exit after the library's static destructors
// have run; HOLD "unload" releases everything, asks DllCanUnloadNow and unloads the library.
// Exit 0 when every step answered success (and the process ended cleanly).
//
// With "--register LIBRARY PROGID LIBRARY PROGID ...": loads every library with RTLD_GLOBAL, in
// order, as a host that shares their symbols would; then has each register itself and creates
// its PROGID (a version-dependent ProgID of that library) by CoCreateInstance. Prints one line
// "<PROGID> <InprocServer32 path> 0x<result>" per library; exit 0 when every registration and
// creation answered S_OK.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "TqAutomation.h"
#include "TqClientGate.h"
#include "platform/automation/object_layer.h"
#include "platform/dynlib.h"

namespace {

// The application a program keeps until its static destructors run.
struct HeldApplication {
  ITqApplication* app = nullptr;
  ~HeldApplication() {
    if (app) app->Release();
  }
};

int useLibrary(const char* path, const char* ini, const char* hold) {
  static HeldApplication held;  // made before the library is loaded, so destroyed after its statics
  const bool keepToExit = std::strcmp(hold, "exit") == 0;
  std::string error;
  void* library = platform::dynlibLoad(path, &error);
  if (!library) {
    std::printf("cannot load %s: %s\n", path, error.c_str());
    return 1;
  }
  auto getClassObject =
      reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(platform::dynlibSymbol(library, "DllGetClassObject", nullptr));
  auto canUnload = reinterpret_cast<HRESULT (*)()>(platform::dynlibSymbol(library, "DllCanUnloadNow", nullptr));
  if (!getClassObject || !canUnload) {
    std::printf("%s: no DllGetClassObject or DllCanUnloadNow\n", path);
    return 1;
  }
  IClassFactory* factory = nullptr;
  if (FAILED(getClassObject(TqClientGateMTA::CLSID_CTqApplication, IClassFactory::iid, reinterpret_cast<void**>(&factory))) &&
      FAILED(getClassObject(TqClientGate::CLSID_CTqApplication, IClassFactory::iid, reinterpret_cast<void**>(&factory)))) {
    std::printf("%s: no class object of the application\n", path);
    return 1;
  }
  ITqApplication* app = nullptr;
  HRESULT hr = factory->CreateInstance(nullptr, ITqApplication::iid, reinterpret_cast<void**>(&app));
  factory->Release();
  if (FAILED(hr)) {
    std::printf("CreateInstance: 0x%08x\n", static_cast<unsigned>(hr));
    return 1;
  }
  BSTR name = tqauto::bstrFromUtf8(ini);
  hr = app->StartUp(name);
  SysFreeString(name);
  ITqConnection* connection = nullptr;
  if (SUCCEEDED(hr)) hr = app->CreateTqConnection(&connection);
  if (connection) connection->Release();
  if (FAILED(hr)) {
    std::printf("StartUp or CreateTqConnection: 0x%08x\n", static_cast<unsigned>(hr));
    app->Release();
    return 1;
  }
  if (keepToExit) {
    held.app = app;
    std::printf("used %s, the application kept to exit\n", path);
    return 0;
  }
  app->Release();
  hr = canUnload();
#if defined(__SANITIZE_ADDRESS__)
  // Leaks are looked for while the libraries are mapped: once unloaded, what their globals
  // still reach on purpose could no longer be told from a leak.
  __lsan_do_leak_check();
#endif
  platform::dynlibFree(library);
  std::printf("used and unloaded %s: DllCanUnloadNow 0x%08x\n", path, static_cast<unsigned>(hr));
  return hr == S_OK ? 0 : 1;
}

int registerGlobal(int count, char** pairs) {
  std::vector<void*> libraries;
  for (int i = 0; i < count; i += 2) {
    void* library = dlopen(pairs[i], RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
      std::printf("cannot load %s: %s\n", pairs[i], dlerror());
      return 1;
    }
    libraries.push_back(library);
  }
  int failures = 0;
  for (int i = 0; i < count; i += 2) {
    auto reg = reinterpret_cast<HRESULT (*)()>(platform::dynlibSymbol(libraries[i / 2], "DllRegisterServer", nullptr));
    HRESULT hr = reg ? reg() : E_FAIL;
    if (FAILED(hr)) {
      std::printf("%s: DllRegisterServer 0x%08x\n", pairs[i], static_cast<unsigned>(hr));
      ++failures;
      continue;
    }
    std::u16string progId;
    for (const char* c = pairs[i + 1]; *c; ++c) progId.push_back(static_cast<char16_t>(*c));
    CLSID clsid{};
    char path[4096] = "<none>";
    IUnknown* object = nullptr;
    hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (SUCCEEDED(hr)) {
      char id[39];
      TqGuidToString(&clsid, id);
      const std::string key = std::string("CLSID\\") + id + "\\InprocServer32";
      TqManifestLookup(key.c_str(), nullptr, path, sizeof path);
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, reinterpret_cast<void**>(&object));
    }
    if (object) object->Release();
    std::printf("%s %s 0x%08x\n", pairs[i + 1], path, static_cast<unsigned>(hr));
    if (FAILED(hr)) ++failures;
  }
  // The libraries stay loaded: the runtime keeps what it loaded for the classes.
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--use") == 0) return useLibrary(argv[2], argv[3], argv[4]);
  if (argc >= 4 && argc % 2 == 0 && std::strcmp(argv[1], "--register") == 0) return registerGlobal(argc - 2, argv + 2);
  for (int i = 1; i < argc; ++i) {
    std::string error;
    void* library = platform::dynlibLoad(argv[i], &error);
    if (!library) {
      std::printf("cannot load %s: %s\n", argv[i], error.c_str());
      return 1;
    }
    auto canUnload = reinterpret_cast<HRESULT (*)()>(platform::dynlibSymbol(library, "DllCanUnloadNow", nullptr));
    if (!canUnload || canUnload() != S_OK) {
      std::printf("%s: no DllCanUnloadNow or objects alive\n", argv[i]);
      return 1;
    }
    std::printf("loaded %s\n", argv[i]);
  }
  return 0;
}
