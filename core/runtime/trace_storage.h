// The shared trace table: the states of the trace gates of one process and one trace INI, in
// named shared memory that other processes of the same user can open to switch gates while
// the program runs.
//
// Table layout (131072 bytes, integers little-endian, every offset a multiple of 4):
//
//   offset  size  field
//   0       4     lock: i32, 0 free, 1 held; a spin lock shared by every process mapping it
//   4       ...   gate entries one after the other, then the end marker
//
// A gate entry (TraceGate):
//
//   0       4     state: i32, 0 off, nonzero on; -2 here is the end marker
//   4       4     severity: i32 of the call site (0 info, 1 warning, 2 error); -1 for an entry
//                 loaded from the INI that no call site has claimed yet
//   8       4     categorySize: u32 (length + 1 rounded up to a multiple of 4)
//   12      4     formatSize: u32, likewise
//   16      4     sectionSize: u32, likewise
//   20      ...   category, format text, log section: each NUL-terminated, zero-padded
//
// An empty table is lock 0 followed by the end marker. Entries are never removed; an entry fits
// when its end plus the following 4-byte end marker stays below the table's end.
//
// Publishing: entries are appended only under the spin lock, in this order: the fields and
// strings at the old end marker's place, then the new end marker behind them (atomic
// exchange), then the state over the old end marker (atomic exchange). Lookups walk the table
// without the lock and meet either the old end marker or a complete entry. Because another
// process can write anything into the table, every walk checks each entry against the mapped
// size and stops at the first one that does not fit.
//
// Mapping name: "Global\" + base name, base name "TqTrace_Shmem_2_<hash>_<pid>": hash is the
// MurmurHash64A (seed 0xa1ac311a) of the trace INI's full path in upper case as UTF-16LE
// code units, in lower-case hex without leading zeros; pid the creating process's id.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "TqSys.h"
#include "platform/shared_memory.h"

namespace NS_TqSysLog {

class TqLogImpl;

constexpr uint32_t kTraceTableSize = 0x20000;
constexpr int32_t kTraceEndMarker = -2;
constexpr uint64_t kTraceHashSeed = 0xa1ac311a;

struct TraceGate {
  int32_t state;
  int32_t severity;
  uint32_t categorySize;
  uint32_t formatSize;
  uint32_t sectionSize;
  // strings follow
};

uint64_t murmurHash64A(const void* key, size_t length, uint64_t seed);

// The base name for a full path already made absolute (UTF-8), or "" when the path has 1040
// UTF-16 units or more.
std::string traceMappingBaseName(const std::string& fullPath, uint32_t processId);

class TraceStorage {
 public:
  TraceStorage() = default;
  ~TraceStorage();
  TraceStorage(const TraceStorage&) = delete;
  TraceStorage& operator=(const TraceStorage&) = delete;

  // Creates the mapping under the base name (see the failure codes in trace_storage.cpp).
  TqErr Create(const std::string& baseName);
  // Over a table somebody else created (a tool switching gates in another process).
  TqErr Open(const std::string& mappingName);

  // The entry's state, or null; lock-free.
  TraceGate* Find(const char* category, const char* format, const char* section);
  // Stores (or updates) an entry under the spin lock and returns its state; the fallback state
  // when the table has no room (logged on the process log).
  int32_t* AddGate(const char* category, const char* format, const char* section, int32_t state,
                   int32_t severity);
  // Loads every ":trace" section of the INI while the table is empty.
  TqErr Preload(CIniImpl* ini);

  // Writes a new entry at the end marker's place (the caller holds the spin lock); false when
  // it does not fit. *entryOffset receives the entry's offset.
  bool append(const char* category, const char* format, const char* section, int32_t state,
              int32_t severity, uint32_t endOffset, uint32_t* entryOffset);

  int32_t* fallbackState() { return &fallback_; }
  uint8_t* table() { return table_; }
  const std::string& mappingName() const { return mappingName_; }

 private:
  enum class Walk { kFound, kEnd, kCorrupt };
  Walk walk(const char* category, const char* format, const char* section, uint32_t* offset);
  void lockTable();
  void unlockTable();

  platform::SharedMemory shm_;
  uint8_t* table_ = nullptr;
  std::string mappingName_;  // the POSIX-side name this process created, to unlink at the end
  bool owner_ = false;
  uint32_t creator_ = 0;  // the process that created the name
  int32_t fallback_ = 1;
};

// The process's storages, one per trace INI path (by its hash). Created on first use; at
// library unload the names are removed, while the views stay mapped because call sites keep
// pointers into them for the rest of the process's life.
// Gets (creating when needed) the storage for a trace INI path. Failures: 0x2 (no name could be
// made of the path), 0x1, 0x1A, 0x4 (mapping).
// Each new storage first removes the stale tables (below).
TqErr getTraceStorage(const char* iniPath, TraceStorage** out);
// Removes the trace tables of this user whose creating process (the id at the end of the name)
// no longer exists: a process killed before it could remove its table leaves it behind, and
// nothing else would ever remove it. Returns how many were removed.
uint32_t removeStaleTraceTables();
void destroyTraceStorages();

}  // namespace NS_TqSysLog
