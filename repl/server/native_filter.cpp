/*
 * Recognises and parses native filter descriptions, and keeps the plug-in libraries that supply
 * per-table filter functions. Load checks the library name, opens the library from
 * LibraryDirectory, resolves the filter function and, on a library's first use, resolves its
 * Init/Deinit and optional channel functions and calls Init. libraries_ is keyed by module handle
 * and holds one record per library with the number of table entries using it. Each entry keeps its
 * own module reference from its own dynlibLoad; Unload returns it and calls Deinit when the count
 * reaches zero. The Announce and Withdraw methods forward channel and ACL changes to every
 * recorded library that exports the matching function.
 */
#include "repl/server/native_filter.h"

#include <cstring>

#include "platform/dynlib.h"
#include "platform/process_info.h"
#include "repl/server/server_library.h"

namespace nm_TqReplServer {

namespace {

// Tag passed with every log message written in this file.
constexpr char kLogNat[] = "nat-flt";
constexpr char kCategory[] = "TqRepl_0";

// Resolves an export and casts it to the requested function-pointer type; the result is null when
// the symbol is absent, which every caller checks before use.
template <class F>
F symbol(void* module, const char* name) {
  return reinterpret_cast<F>(platform::dynlibSymbol(module, name, nullptr));
}

}  // namespace

bool isNativeDescription(const void* code, size_t size) {
  // A code of exactly 4 bytes holds only the magic and no strings, so it is rejected along with
  // null and shorter codes.
  if (!code || size <= 4) return false;
  uint32_t magic = 0;
  std::memcpy(&magic, code, 4);  // little endian, as the binary encoding writes it
  return magic == kNativeFilterMagic;
}

// out is written only when the whole parse succeeds; on any error it is left untouched. The
// category is copied but not compared here, so a caller must check it.
TqErr parseNativeDescription(const void* code, size_t size, NativeFilterDescription* out) {
  ParseState ps;
  if (TqErr e = TqMsgInitParse(&ps, code, size)) return e;
  uint32_t magic = 0;
  const char* category = nullptr;
  const char* library = nullptr;
  const char* function = nullptr;
  TqErr e = TqMsgParseCopy(&ps, "u4", &magic);
  // The three strings are read in order: category, library, then function.
  if (e == 0) e = TqMsgParseGetPointer(&ps, "ccc", &category, &library, &function);
  size_t at = 0;
  // The current index tells how many bytes the strings consumed, which decides whether a
  // properties word follows.
  if (e == 0) e = TqMsgParseGetCurrentIndex(&ps, &at);
  uint32_t properties = 0;
  // Example: with size 40, if the strings end at index 36, four bytes remain and properties is
  // read; if they end at index 37, properties stays 0. Any bytes beyond these are ignored.
  if (e == 0 && size - at >= 4) e = TqMsgParseCopy(&ps, "u4", &properties);
  // The parse state is freed on both the success and the failure path before the result is
  // checked.
  TqMsgFreeParse(&ps);
  if (e != 0) return e;
  // A successful parse can still leave a string pointer null, which is reported as a malformed
  // block.
  if (!category || !library || !function) return TQERR_MSG_BAD_PARSE_BLOCK;
  out->category = category;
  out->library = library;
  out->function = function;
  out->properties = properties;
  return 0;
}

// Called on every Load, so a change to the setting affects the next library that is loaded.
std::string NativeFilterManager::LibraryDirectory() {
  char dir[1024] = {0};
  // The default is empty, so an unset option falls through to the executable's directory.
  TqIniCustGetStr(TQINI_PROCESS, dir, sizeof dir, "options:tqrepl", "native_filter_dir", "");
  if (dir[0]) return dir;
  std::string path;
  if (!platform::executablePath(&path)) return ".";
  size_t slash = path.rfind('/');
  // Keeps everything before the last slash, e.g. "/opt/tq/bin/server" gives "/opt/tq/bin"; a path
  // with no slash gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

TqErr NativeFilterManager::Load(NativeFilterTable& table, uint32_t t,
                                const NativeFilterDescription& d, bool* newChannelAware) {
  *newChannelAware = false;
  const char* name = d.library.c_str();
  // A description is data from a table: it may only name a plug-in of the configured
  // directory, never a path of its own choosing.
  if (d.library.empty() || d.library.find('/') != std::string::npos || d.library == "." ||
      d.library == "..") {
    TQLOG_GATED(TqLogErrorEx, kLogNat, "Filter library name is not a file name; dll: '%s'", name);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // The name has already been limited to a bare file name, so the path always lies directly in the
  // plug-in directory.
  std::string path = LibraryDirectory() + "/" + d.library;
  std::string error;
  // Every Load opens the library again, even one that is already in use. The same library yields
  // the same handle, which is how libraries_ finds it, and this call supplies the entry's own
  // reference.
  void* module = platform::dynlibLoad(path.c_str(), &error);
  if (!module) {
    TQLOG_GATED(TqLogErrorEx, kLogNat, "Couldn't load filter: '%s'; dll: '%s'", error.c_str(),
                path.c_str());
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  // The filter function is resolved before any library record changes, so a missing function only
  // releases the reference just taken.
  auto filter = symbol<TqReplNativeFilterFunc>(module, d.function.c_str());
  if (!filter) {
    TQLOG_GATED(TqLogErrorEx, kLogNat, "Couldn't get proc address; dll: '%s'; proc: '%s'",
                path.c_str(), d.function.c_str());
    platform::dynlibFree(module);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  const bool enumerative = (d.properties & kNativePropEnumerative) != 0;
  // Found: the library is already initialised and only its table count grows. Not found: this is
  // its first table.
  auto known = libraries_.find(module);
  if (known != libraries_.end()) {
    // The enumerative check is repeated for a known library because its channel functions were
    // resolved when it was first loaded; on refusal the count stays unchanged.
    if (enumerative && !known->second.channelAware()) {
      TQLOG_GATED(TqLogErrorEx, kLogNat, "Couldn't get fn ptrs for enumerative filter; dll: '%s'",
                  path.c_str());
      platform::dynlibFree(module);
      return TQERR_COMMON_OBJECT_NOT_INITED;
    }
    ++known->second.tables;
  } else {
    // The four channel functions are optional unless the description is enumerative; Init and
    // Deinit are always required.
    Library lib;
    lib.module = module;
    lib.init = symbol<TqReplNativeFilterInitFunc>(module, "NativeFilter_Init");
    lib.deinit = symbol<TqReplNativeFilterDeinitFunc>(module, "NativeFilter_Deinit");
    if (!lib.init || !lib.deinit) {
      TQLOG_GATED(TqLogErrorEx, kLogNat, "Couldn't get init or deinit fn ptr; dll: '%s'",
                  path.c_str());
      platform::dynlibFree(module);
      return TQERR_COMMON_OBJECT_NOT_INITED;
    }
    lib.addChannel = symbol<TqReplNativeFilterChannelFunc>(module, "NativeFilter_AddChannel");
    lib.deleteChannel = symbol<TqReplNativeFilterChannelFunc>(module, "NativeFilter_DeleteChannel");
    lib.changeACL = symbol<TqReplNativeFilterACLFunc>(module, "NativeFilter_ChangeACL");
    lib.enumerate = symbol<TqReplNativeFilterEnumerateFunc>(module, "NativeFilter_Enumerate");
    if (enumerative && !lib.channelAware()) {
      TQLOG_GATED(TqLogErrorEx, kLogNat, "Couldn't get fn ptrs for enumerative filter; dll: '%s'",
                  path.c_str());
      platform::dynlibFree(module);
      return TQERR_COMMON_OBJECT_NOT_INITED;
    }
    // Init runs only once the library is known to meet the description's needs, so a refused
    // library is never initialised.
    if (lib.init() != 0) {
      TQLOG_GATED(TqLogErrorEx, kLogNat, "Couldn't init filter; dll: '%s'", path.c_str());
      platform::dynlibFree(module);
      return TQERR_COMMON_OBJECT_NOT_INITED;
    }
    lib.tables = 1;
    *newChannelAware = lib.channelAware();
    // If inserting the record throws, the library is finished and released so that no initialised
    // library is left without a record.
    try {
      libraries_.emplace(module, lib);
    } catch (...) {
      lib.deinit();
      platform::dynlibFree(module);
      throw;
    }
  }
  // The entry's own reference is taken; now the table's old filter can go.
  if (table.size() <= t) table.resize(static_cast<size_t>(t) + 1);
  // Unloading only after the new reference is counted means that reloading t with the same library
  // moves its count from 1 to 2 and back to 1, with no Deinit/Init cycle in between.
  Unload(table, t);
  NativeFilter& entry = table[t];
  entry.module = module;
  entry.filter = filter;
  // The record exists by now, so operator[] does not insert; enumerate is null for libraries
  // without it.
  entry.enumerate = libraries_[module].enumerate;
  entry.properties = d.properties;
  TQLOG_GATED(TqLogInfoEx, kLogNat, "Filter library loaded; tblIdx: %u; dll: '%s'; hMod: 0x%p; fn: '%s'",
              t, path.c_str(), module, d.function.c_str());
  return 0;
}

// The slot is copied and cleared before anything else, so it ends empty even when Deinit fails. An
// index beyond the table grows it and then finds an empty entry, returning 0.
TqErr NativeFilterManager::Unload(NativeFilterTable& table, uint32_t t) {
  if (table.size() <= t) table.resize(static_cast<size_t>(t) + 1);
  NativeFilter entry = table[t];
  table[t] = NativeFilter();
  if (!entry.module) return 0;
  TqErr result = 0;
  auto lib = libraries_.find(entry.module);
  // Deinit runs only for the last table that uses the library; its record is erased whatever
  // Deinit returns.
  if (lib != libraries_.end() && --lib->second.tables == 0) {
    result = static_cast<TqErr>(lib->second.deinit());
    if (result != 0)
      TQLOG_GATED(TqLogErrorWithCodeEx, result, kLogNat,
                  "Failed to deinit filter; tblIdx: %u; hMod: 0x%p", t, entry.module);
    libraries_.erase(lib);
  }
  TQLOG_GATED(TqLogInfoEx, kLogNat, "Filter library unloaded; tblIdx: %u; hMod: 0x%p", t,
              entry.module);
  // Releases the reference this entry took in Load; the library is unmapped only when no other
  // entry or holder keeps one.
  platform::dynlibFree(entry.module);
  return result;
}

// Every slot is unloaded even after a failure, so all references are released.
TqErr NativeFilterManager::UnloadAll(NativeFilterTable& table) {
  TqErr first = 0;
  for (uint32_t t = 0; t < table.size(); ++t) {
    TqErr e = Unload(table, t);
    // Only the first nonzero code is kept; later failures are just logged by Unload.
    if (first == 0) first = e;
  }
  table.clear();
  return first;
}

void NativeFilterManager::AnnounceChannel(IComposable* channel) {
  for (auto& lib : libraries_)
    if (lib.second.addChannel) lib.second.addChannel(channel);
}

// Reaches one library only; nothing happens if the module has no record or does not export
// AddChannel.
void NativeFilterManager::AnnounceChannelTo(void* module, IComposable* channel) {
  auto lib = libraries_.find(module);
  if (lib != libraries_.end() && lib->second.addChannel) lib->second.addChannel(channel);
}

// Every library that exports DeleteChannel is told, whether or not any of its tables is used by
// the channel.
void NativeFilterManager::WithdrawChannel(IComposable* channel) {
  for (auto& lib : libraries_)
    if (lib.second.deleteChannel) lib.second.deleteChannel(channel);
}

// Each library receives the same ACL pointer.
void NativeFilterManager::AnnounceACL(TqACL* acl) {
  for (auto& lib : libraries_)
    if (lib.second.changeACL) lib.second.changeACL(acl);
}

}  // namespace nm_TqReplServer
