#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <cstring>

namespace platform {

std::vector<std::string> dynlibCandidates(const char* name) {
  std::vector<std::string> out;
  if (!name || !*name) return out;
  size_t len = std::strlen(name);
  std::string stem;
  if (len > 4 && strcasecmp(name + len - 4, ".dll") == 0) {
    stem.assign(name, len - 4);
  } else {
    // A bare plug-in name ("TqDBODBC") means the same file as "TqDBODBC.dll".
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (!*base || std::strchr(base, '.')) {
      out.emplace_back(name);
      return out;
    }
    stem.assign(name, len);
  }
  size_t slash = stem.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : stem.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
  out.push_back(dir + "lib" + base + ".so");
  out.push_back(dir + base + ".so");
  return out;
}

void* dynlibLoad(const char* name, std::string* error) {
  std::vector<std::string> candidates = dynlibCandidates(name);
  if (candidates.empty()) {
    if (error) *error = "no library name";
    return nullptr;
  }
  for (const std::string& file : candidates) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    if (error) {
      const char* text = dlerror();
      *error = text ? text : "cannot load";
    }
  }
  return nullptr;
}

void* dynlibSymbol(void* library, const char* symbol, std::string* error) {
  if (!library || !symbol) {
    if (error) *error = "no library or symbol";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(library, symbol);
  if (!address) {
    if (error) {
      const char* text = dlerror();
      *error = text ? text : "symbol not found";
    }
    return nullptr;
  }
  // dlsym also searches the libraries this one depends on; an export is only the library's
  // when it is defined there (a plug-in linked with libTqSys.so must not borrow its
  // "FreeService").
  link_map* own = nullptr;
  link_map* owner = nullptr;
  Dl_info info;
  if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 ||
      !dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) ||
      owner != own) {
    if (error) *error = std::string("undefined symbol: ") + symbol;
    return nullptr;
  }
  return address;
}

void dynlibFree(void* library) {
  if (library) dlclose(library);
}

bool dynlibPinOwner(const void* address, std::string* error) {
  Dl_info info;
  if (!address || !dladdr(address, &info) || !info.dli_fname) {
    if (error) *error = "address is in no loaded library";
    return false;
  }
  // RTLD_NOLOAD finds the mapped library without a second load; RTLD_NODELETE then keeps it
  // mapped past its last dlclose. The extra reference this takes is never released.
  if (!dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
    if (error) {
      const char* text = dlerror();
      *error = text ? text : "cannot pin";
    }
    return false;
  }
  return true;
}

}  // namespace platform
