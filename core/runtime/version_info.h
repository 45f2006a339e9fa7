// The core library's version: its version note (the FileVersion text generated at build time)
// and TqGetVersion's cache of the build text.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "TqSys.h"

namespace NS_TqSys {

// The version text of a version note's entries (platform/version_note.h): FileVersion of the
// US English table (040904b0), else of the second language's (041904b0), followed by
// SpecialBuild found the same way; each part only when present.
std::string versionTextOfNote(const void* entries, size_t size);

// TqGetVersion's cache. Get fills it once from the library's own module; a failure to find
// the path or the version (21, 7) disables it for good, a lack of memory (1) does not.
class CVersionCache {
 public:
  // Where the library's file path and version note come from; the library reads its own
  // image, tests give others. Each returns false when the item cannot be had; tooLong is set
  // when the path did not fit.
  struct Source {
    bool (*path)(std::string* out, bool* tooLong);
    bool (*note)(std::string* entries);
  };

  explicit CVersionCache(Source source) : source_(source) {}
  TqErr Get(const char** out);
  void Clear();

 private:
  Source source_;
  std::mutex lock_;
  bool usable_ = true;   // guarded by lock_
  std::string text_;     // guarded by lock_; not changed once filled
};

// The library's own cache (library.cpp frees its text at unload).
CVersionCache& libraryVersionCache();

}  // namespace NS_TqSys
