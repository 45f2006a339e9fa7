// Native filters of one server object: per stream table a function of a plug-in library that
// decides whether a record goes to a client, and the library records with their table counts.
//
// Description of a native filter (the code of a table's filter entry, binary encoding of
// core/data/binary_codec.h); a code of more than 4 bytes that starts with the magic:
//   u4   magic 0x544C464E ("NFLT")
//   c    category, "TqRepl_0" (compared with its NUL)
//   c    library: a bare file name, loaded from [options:tqrepl] native_filter_dir
//   c    function: the table's filter function in that library
//   u4   properties, present when at least 4 bytes follow (else 0): bit 0 the decision is the
//        same for every client, bit 1 enumerative (online changes go to NativeFilter_Enumerate)
// Bytes after these are ignored (the table-library loader hands on the whole 7000-byte field).
//
// A library is initialised when its first table starts using it and finished when its last
// table stops; every table entry holds its own module reference. Entries live in a table of
// entries that the caller owns: the server's live one, or one being built aside by a filter
// loader, which is swapped in only when the whole load succeeded. Everything here runs under
// the library lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqSysExt.h"

namespace nm_TqReplServer {

constexpr uint32_t kNativeFilterMagic = 0x544C464E;
constexpr uint32_t kNativePropSameForAll = 1;
constexpr uint32_t kNativePropEnumerative = 2;

// The native filter of one stream table; all zero when the table has none.
struct NativeFilter {
  void* module = nullptr;  // the entry's own reference
  TqReplNativeFilterFunc filter = nullptr;
  TqReplNativeFilterEnumerateFunc enumerate = nullptr;
  uint32_t properties = 0;
};
using NativeFilterTable = std::vector<NativeFilter>;

// A parsed description.
struct NativeFilterDescription {
  std::string category;
  std::string library;
  std::string function;
  uint32_t properties = 0;
};

// Whether code is a native description (more than 4 bytes, starting with the magic).
bool isNativeDescription(const void* code, size_t size);
// Reads a description; the parser's code for a malformed one.
TqErr parseNativeDescription(const void* code, size_t size, NativeFilterDescription* out);

class NativeFilterManager {
 public:
  // The owner unloads its tables before the manager goes.
  NativeFilterManager() = default;
  ~NativeFilterManager() = default;
  NativeFilterManager(const NativeFilterManager&) = delete;
  NativeFilterManager& operator=(const NativeFilterManager&) = delete;

  // Loads the library and function for table t of `table` (grown on demand); what t held
  // before is unloaded only after the load succeeded. 2 a library name that is not a bare file
  // name; 4 a library or function that cannot be found; 6 no Init/Deinit, an enumerative
  // filter without the four channel functions, or a failed Init. *newChannelAware: the library
  // was newly initialised and has the channel functions.
  TqErr Load(NativeFilterTable& table, uint32_t t, const NativeFilterDescription& d,
             bool* newChannelAware);
  // Clears t's entry; the Deinit result when the library was finished, else 0 (the module is
  // released in every case).
  TqErr Unload(NativeFilterTable& table, uint32_t t);
  // Unloads every entry; the first failure.
  TqErr UnloadAll(NativeFilterTable& table);

  // Broadcasts to every loaded library that exports the function.
  void AnnounceChannel(IComposable* channel);
  void AnnounceChannelTo(void* module, IComposable* channel);
  void WithdrawChannel(IComposable* channel);
  void AnnounceACL(TqACL* acl);
  bool IsLoaded(void* module) const { return libraries_.count(module) != 0; }

  // The directory plug-ins are loaded from (the setting, else the program's directory).
  static std::string LibraryDirectory();

 private:
  struct Library {
    void* module = nullptr;
    TqReplNativeFilterInitFunc init = nullptr;
    TqReplNativeFilterDeinitFunc deinit = nullptr;
    TqReplNativeFilterChannelFunc addChannel = nullptr;
    TqReplNativeFilterChannelFunc deleteChannel = nullptr;
    TqReplNativeFilterACLFunc changeACL = nullptr;
    TqReplNativeFilterEnumerateFunc enumerate = nullptr;
    uint32_t tables = 0;
    bool channelAware() const { return addChannel && deleteChannel && changeACL && enumerate; }
  };

  std::map<void*, Library> libraries_;
};

}  // namespace nm_TqReplServer
