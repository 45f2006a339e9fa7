// The TqIni* exports: the process INI (handle -1, counted opens), the registry of custom
// handles, and the option that says how a missing file is treated at open.
#include <cstring>
#include <new>
#include <set>

#include "core/runtime/ini_impl.h"

namespace NS_TqSysIni {
namespace {

struct IniRegistry {
  std::mutex lock;
  int32_t option = 0;              // guarded by lock; 1 creates missing files at open
  std::set<CIniImpl*> handles;     // guarded by lock; custom handles open and not closed
  CIniImpl* const processIni;      // the object behind TQINI_PROCESS, for the whole load
  // TqIniOpen and TqIniClose run one at a time under openLock, so that the first open of a
  // period, its path text and the close that ends the period never interleave.
  std::mutex openLock;
  std::atomic<int32_t> openCount{0};  // opens not yet matched by a close
  std::string openPath;               // guarded by openLock; path text of the period's first open

  IniRegistry() : processIni(new CIniImpl) {}
  ~IniRegistry();
};

// Set when the registry is destroyed at unload; code that runs later (another static
// destructor, a late log line) then finds no INI instead of a destroyed registry. Constant
// initialised, so it outlives every object of the library.
bool g_registryGone = false;

IniRegistry* registry() {
  if (g_registryGone) return nullptr;
  static IniRegistry instance;
  return &instance;
}

IniRegistry::~IniRegistry() {
  g_registryGone = true;
  std::set<CIniImpl*> left;
  {
    std::lock_guard<std::mutex> guard(lock);
    left.swap(handles);
  }
  for (CIniImpl* ini : left) {
    ini->Close();
    ini->Release();
  }
  processIni->Release();
}

// The registry exists from load on, like the library's other process-wide objects.
[[maybe_unused]] const bool g_registryMade = registry() != nullptr;

int32_t currentOption(IniRegistry* reg) {
  std::lock_guard<std::mutex> guard(reg->lock);
  return reg->option;
}

// Holds the reference that lookupIni took for the length of one call.
class IniRef {
 public:
  explicit IniRef(CIniImpl* handle) : ini_(lookupIni(handle)) {}
  ~IniRef() {
    if (ini_ != nullptr) ini_->Release();
  }
  IniRef(const IniRef&) = delete;
  IniRef& operator=(const IniRef&) = delete;
  CIniImpl* operator->() const { return ini_; }
  explicit operator bool() const { return ini_ != nullptr; }

 private:
  CIniImpl* ini_;
};

}  // namespace

CIniImpl* lookupIni(CIniImpl* handle) {
  IniRegistry* reg = registry();
  if (reg == nullptr) return nullptr;
  if (handle == TQINI_PROCESS) {
    reg->processIni->AddRef();
    return reg->processIni;
  }
  std::lock_guard<std::mutex> guard(reg->lock);
  if (reg->handles.count(handle) == 0) return nullptr;
  handle->AddRef();
  return handle;
}

TqErr openCustomIni(CIniImpl** out, const char* path, int option) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  IniRegistry* reg = registry();
  if (reg == nullptr) return TQERR_COMMON_NOT_INITIALIZED;
  CIniImpl* ini = new (std::nothrow) CIniImpl;
  if (ini == nullptr) return TQERR_COMMON_NO_MEMORY;
  TqErr err = ini->Open(path, option);
  if (err != TQERR_OK) {
    ini->Release();
    return err;
  }
  {
    std::lock_guard<std::mutex> guard(reg->lock);
    reg->handles.insert(ini);
  }
  *out = ini;
  return TQERR_OK;
}

void closeCustomIni(CIniImpl* handle) {
  IniRegistry* reg = registry();
  if (reg == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(reg->lock);
    if (reg->handles.erase(handle) == 0) return;
  }
  // A call still working on the object keeps it alive and then finds it closed.
  handle->Close();
  handle->Release();
}

}  // namespace NS_TqSysIni

using NS_TqSysIni::CIniImpl;
using NS_TqSysIni::IniRef;
using NS_TqSysIni::registry;

extern "C" TQSYS_API TqErr TqIniOpen(const char* path) {
  if (path == nullptr || *path == '\0') return TQERR_COMMON_WRONG_ARGUMENTS;
  auto* reg = registry();
  if (reg == nullptr) return TQERR_COMMON_NOT_INITIALIZED;
  try {
    std::lock_guard<std::mutex> guard(reg->openLock);
    if (reg->openCount.load() != 0) {
      // Byte for byte: another spelling of the same file is still another path.
      if (reg->openPath != path) return TQERR_COMMON_ALREADY_DEFINED;
      reg->openCount.fetch_add(1);
      return TQERR_OK;
    }
    TqErr err = reg->processIni->Open(path, NS_TqSysIni::currentOption(reg));
    if (err != TQERR_OK) return err;
    reg->openPath = path;
    reg->openCount.store(1);
    return TQERR_OK;
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqIniClose(void) {
  auto* reg = registry();
  if (reg == nullptr) return TQERR_COMMON_NOT_INITIALIZED;
  std::lock_guard<std::mutex> guard(reg->openLock);
  if (reg->openCount.load() == 0) return TQERR_COMMON_NOT_INITIALIZED;
  if (reg->openCount.fetch_sub(1) == 1) reg->processIni->Close();  // its path stays
  return TQERR_OK;
}

extern "C" TQSYS_API uint32_t TqIniIsOpened(void) {
  auto* reg = registry();
  return reg != nullptr && reg->processIni->IsOpened() ? 1 : 0;
}

extern "C" TQSYS_API TqErr TqIniSetOpt(uint32_t option) {
  if (option > 1) return TQERR_COMMON_WRONG_ARGUMENTS;
  auto* reg = registry();
  if (reg == nullptr) return TQERR_COMMON_NOT_INITIALIZED;
  std::lock_guard<std::mutex> guard(reg->lock);
  reg->option = static_cast<int32_t>(option);
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqIniGetOpt(int32_t* option) {
  if (option == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  auto* reg = registry();
  if (reg == nullptr) return TQERR_COMMON_NOT_INITIALIZED;
  *option = NS_TqSysIni::currentOption(reg);
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqIniGetFileName(CIniImpl* ini, char* buffer, size_t* size) {
  try {
    IniRef ref(ini);
    if (!ref) return TQERR_INI_INVALID_INI_HANDLE;
    std::string path = ref->GetFileName();
    return NS_TqSysIni::copyStrOut(buffer, size, path.c_str());
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqIniCustOpen(CIniImpl** ini, const char* path) {
  if (ini == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *ini = nullptr;
  auto* reg = registry();
  if (reg == nullptr) return TQERR_COMMON_NOT_INITIALIZED;
  try {
    return NS_TqSysIni::openCustomIni(ini, path, NS_TqSysIni::currentOption(reg));
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqIniCustClose(CIniImpl* ini) {
  if (ini == TQINI_PROCESS) return TqIniClose();
  NS_TqSysIni::closeCustomIni(ini);
  return TQERR_OK;
}

extern "C" TQSYS_API size_t TqIniCustGetStr(CIniImpl* ini, char* buffer, size_t size,
                                            const char* section, const char* key,
                                            const char* def) {
  IniRef ref(ini);
  if (!ref) return NS_TqSysIni::copyCut(buffer, size, def);
  return ref->GetStr(buffer, size, section, key, def);
}

extern "C" TQSYS_API int32_t TqIniCustGetInt(CIniImpl* ini, const char* section,
                                             const char* key, int32_t def) {
  IniRef ref(ini);
  if (!ref) return def;
  return ref->GetInt(section, key, def);
}

extern "C" TQSYS_API TqErr TqIniCustWriteStr(CIniImpl* ini, const char* section,
                                             const char* key, const char* value) {
  try {
    IniRef ref(ini);
    if (!ref) return TQERR_INI_INVALID_INI_HANDLE;
    return ref->WriteStr(section, key, value);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqIniCustWriteInt(CIniImpl* ini, const char* section,
                                             const char* key, int32_t value) {
  try {
    IniRef ref(ini);
    if (!ref) return TQERR_INI_INVALID_INI_HANDLE;
    return ref->WriteInt(section, key, value);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqIniCustWriteSection(CIniImpl* ini, const char* section,
                                                 const char* lines) {
  try {
    IniRef ref(ini);
    if (!ref) return TQERR_INI_INVALID_INI_HANDLE;
    return ref->WriteSection(section, lines);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqIniCustGetSection(CIniImpl* ini, char* buffer, size_t* size,
                                               const char* section) {
  try {
    IniRef ref(ini);
    if (!ref) return TQERR_INI_INVALID_INI_HANDLE;
    return ref->GetSection(buffer, size, section);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqIniCustEnumSections(CIniImpl* ini, TqIniSectionEnumProc proc,
                                                 void* context) {
  try {
    IniRef ref(ini);
    if (!ref) return TQERR_INI_INVALID_INI_HANDLE;
    return ref->EnumSections(proc, context);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}

extern "C" TQSYS_API TqErr TqIniCustEnumKeys(CIniImpl* ini, const char* section,
                                             TqIniKeyEnumProc proc, void* context) {
  try {
    IniRef ref(ini);
    if (!ref) return TQERR_INI_INVALID_INI_HANDLE;
    return ref->EnumKeys(section, proc, context);
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}
