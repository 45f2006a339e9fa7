/*
 * Gives TqGetVersion the build part of the library's FileVersion text, read once from the
 * library's own version note and cached. CVersionCache gets the module path and note through a
 * Source of two function pointers; the library's cache uses ownPath and ownNote, which locate the
 * module that holds TqGetVersion. Get checks the path, copies the note into the area heap, joins
 * FileVersion and SpecialBuild, and keeps what follows the second dot.
 */
#include "core/runtime/version_info.h"

#include <cstring>
#include <new>

#include "common/module_identity.h"
#include "platform/area.h"
#include "platform/version_note.h"

// The library's version note (its guards and registration are taken in library.cpp).
TQ_FILE_VERSION_NOTE();

namespace NS_TqSys {

namespace {

constexpr size_t kPathCapacity = 260;  // characters of a module path, NUL included

// Looks in the US English table first, then in 041904b0; null when neither has the key.
const char* noteValue(const void* entries, size_t size, const char* name) {
  std::string key = "/StringFileInfo/040904b0/";
  key += name;
  const char* v = platform::versionNoteValue(entries, size, key.c_str());
  if (v) return v;
  key = "/StringFileInfo/041904b0/";
  key += name;
  return platform::versionNoteValue(entries, size, key.c_str());
}

bool ownPath(std::string* out, bool* tooLong) {
  // The address of TqGetVersion picks out the module that contains this code.
  if (!platform::moduleFilePath(reinterpret_cast<const void*>(&TqGetVersion), out)) return false;
  *tooLong = out->size() >= kPathCapacity;
  // A path of 260 characters or more is refused, because the capacity counts the NUL.
  return !*tooLong;
}

bool ownNote(std::string* entries) {
  return platform::moduleVersionNote(reinterpret_cast<const void*>(&TqGetVersion), entries);
}

}  // namespace

std::string versionTextOfNote(const void* entries, size_t size) {
  std::string text;
  if (const char* v = noteValue(entries, size, "FileVersion")) text += v;
  if (const char* v = noteValue(entries, size, "SpecialBuild")) text += v;
  return text;
}

TqErr CVersionCache::Get(const char** out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable_) return TQERR_NOT_OK;
  if (text_.empty()) {
    std::string path;
    bool tooLong = false;
    if (!source_.path(&path, &tooLong)) {
      usable_ = false;
      return tooLong ? TQERR_COMMON_BUFFER_TOO_SMALL : TQERR_NOT_OK;
    }
    std::string entries;
    if (!source_.note(&entries) || entries.empty()) {
      usable_ = false;
      return TQERR_NOT_OK;
    }
    // The resource block is read into the private heap, as the values point into it.
    void* block = platform::areaMalloc(entries.size());
    // usable_ stays true here, so a later call tries again.
    if (!block) return TQERR_COMMON_NO_MEMORY;
    std::memcpy(block, entries.data(), entries.size());
    std::string version = versionTextOfNote(block, entries.size());
    platform::areaFree(block);
    // The build text is what follows the second '.'.
    size_t first = version.find('.');
    size_t second = first == std::string::npos ? first : version.find('.', first + 1);
    // Example: "1.4.2037beta" gives first 1 and second 3, so the text is "2037beta"; "1.4" or
    // "1.4." disables the cache.
    if (second == std::string::npos || second + 1 >= version.size()) {
      usable_ = false;
      return TQERR_NOT_OK;
    }
    text_ = version.substr(second + 1);
  }
  *out = text_.c_str();
  return 0;
}

void CVersionCache::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  text_.clear();
  // usable_ is untouched, so the next Get refills the text.
  text_.shrink_to_fit();
}

CVersionCache& libraryVersionCache() {
  // Created with new behind a function-local static, so no destructor runs for it at exit.
  static CVersionCache* cache = new CVersionCache(CVersionCache::Source{ownPath, ownNote});
  return *cache;
}

}  // namespace NS_TqSys

extern "C++" TQSYS_API uint32_t TqGetVersion(const char** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    return NS_TqSys::libraryVersionCache().Get(out);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
}
