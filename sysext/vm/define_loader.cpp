/*
 * Checks a define entry's library against an allow-list, loads it and enters its function into the
 * program's externs. It also walks the defines area of a block. loadDefinesArea splits the area
 * into six texts per entry and passes each entry to loadDefine. loadDefine resolves the init,
 * deinit and function exports, calls init, and records the library with its deinit in
 * program.libraries. appendDefineEntry writes the same layout that loadDefinesArea reads back.
 */
#include "sysext/vm/define_loader.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dynlib.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

namespace {

bool libraryAllowed(const char* library) {
  // An empty name or any '/' is refused before the list is even read, so a define cannot name a
  // path.
  if (!*library || std::strchr(library, '/')) return false;
  const char* list = std::getenv("TQ_FILTER_LIBRARIES");
  if (!list) return false;
  size_t want = std::strlen(library);
  // Walks the ';'-separated segments and compares each one by length, then by bytes. For the list
  // "a.dll;b.dll" and the name "b.dll", the first 5-byte segment differs, p moves past the ';',
  // and the second segment matches. An empty list gives one segment of length 0, which no allowed
  // name can match.
  for (const char* p = list;;) {
    const char* sep = std::strchr(p, ';');
    size_t n = sep ? static_cast<size_t>(sep - p) : std::strlen(p);
    if (n == want && std::memcmp(p, library, n) == 0) return true;
    if (!sep) return false;
    p = sep + 1;
  }
}

}  // namespace

void loadDefine(CVmProgram& program, const DefineEntry& entry, const char* message) {
  if (!libraryAllowed(entry.library)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_VM_DLL_NOT_FOUND, "tqvm",
                "Define library '%s' is not listed in TQ_FILTER_LIBRARIES", entry.library);
    raise(TQERR_VM_DLL_NOT_FOUND, message);
  }
  std::string why;
  void* lib = platform::dynlibLoad(entry.library, &why);
  if (!lib) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_VM_DLL_NOT_FOUND, "tqvm",
                "Can't load define library '%s'; %s", entry.library, why.c_str());
    raise(TQERR_VM_DLL_NOT_FOUND, message);
  }
  // Each export is looked up only when the one before it was found, so a missing init, deinit or
  // function all end in the same FUNCTION_NOT_FOUND branch.
  auto init = reinterpret_cast<TqVMDefineInit>(platform::dynlibSymbol(lib, entry.init, nullptr));
  auto deinit = init ? reinterpret_cast<TqVMDefineDeinit>(
                           platform::dynlibSymbol(lib, entry.deinit, nullptr))
                     : nullptr;
  auto function = deinit ? reinterpret_cast<TqVMDefineFunction>(
                               platform::dynlibSymbol(lib, entry.function, nullptr))
                         : nullptr;
  if (!function) {
    platform::dynlibFree(lib);
    raise(TQERR_VM_FUNCTION_NOT_FOUND, message);
  }
  if (TqErr rc = init(&program, entry.argument)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, "tqvm", "Error while executing init dll function");
    platform::dynlibFree(lib);
    raise(TQERR_VM_FUNCTION_EXEC_ERROR, message);
  }
  // From here the library is initialised: whatever fails undoes init before unloading it.
  bool added = false;
  try {
    // The key is copied into an AreaString; second is false when the name is already entered, and
    // the old function then stays in place.
    added = program.externs.try_emplace(platform::AreaString(entry.name), function).second;
    if (added) {
      program.libraries.push_back({lib, deinit});
      return;
    }
  } catch (...) {
    // added is true here only when push_back threw after the name went in, so the map never keeps
    // a function whose library is being unloaded.
    if (added) program.externs.erase(platform::AreaString(entry.name));
    deinit(&program);
    platform::dynlibFree(lib);
    throw;
  }
  // The name is taken: this library is not kept, so undo its init and unload it now.
  deinit(&program);
  platform::dynlibFree(lib);
  raise(TQERR_VM_DUPLICATED_EXT_FUNC, message);
}

void appendDefineEntry(platform::AreaVector<uint8_t>& area, const DefineEntry& entry) {
  for (const char* text : {entry.name, entry.library, entry.function, entry.init, entry.deinit,
                           entry.argument})
    area.insert(area.end(), text, text + std::strlen(text) + 1);
  area.push_back(0);
}

void loadDefinesArea(CVmProgram& program) {
  const char* p = reinterpret_cast<const char*>(program.defines.data());
  const char* end = p + program.defines.size();
  while (p < end) {
    const char* texts[6];
    for (const char*& text : texts) {
      const void* nul = std::memchr(p, 0, end - p);
      if (!nul) raise(TQERR_VM_WRONG_BLOCK_FORMAT, "cut define entry");
      text = p;
      p = static_cast<const char*>(nul) + 1;
    }
    // After the six texts one more byte must remain: the terminator that appendDefineEntry writes
    // after each entry.
    if (p >= end) raise(TQERR_VM_WRONG_BLOCK_FORMAT, "cut define entry");
    ++p;  // the byte closing the entry
    loadDefine(program, {texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]},
               "load define");
  }
}

}  // namespace NS_TqVM
