#include "platform/dynlib.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>

namespace platform {

std::vector<std::string> dynlibCandidates(const char* name) {
  std::vector<std::string> out;
  if (!name || !*name) return out;
  size_t len = std::strlen(name);
  if (len <= 4 || strcasecmp(name + len - 4, ".dll") != 0) {
    out.emplace_back(name);
    return out;
  }
  std::string stem(name, len - 4);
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
  if (!address && error) {
    const char* text = dlerror();
    *error = text ? text : "symbol not found";
  }
  return address;
}

void dynlibFree(void* library) {
  if (library) dlclose(library);
}

}  // namespace platform
