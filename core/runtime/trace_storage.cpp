/*
 * Keeps, per trace INI and process, a shared-memory table of trace gates, named from a hash of the
 * upper-cased UTF-16 full path plus the process id. The table starts with an int32 spin lock,
 * followed by entries. Each entry is a TraceGate header plus category, format and section strings,
 * each NUL-padded to a multiple of 4 bytes. A state equal to kTraceEndMarker ends the list. Find
 * walks the table without the lock; AddGate and Preload take the spin lock and append at the
 * marker. A process-wide registry keyed by the hash hands out one TraceStorage per INI path,
 * clearing tables of ended processes before it creates one.
 */
#include "core/runtime/trace_storage.h"

#include <locale.h>
#include <sched.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/runtime/log_impl.h"
#include "platform/process_info.h"

namespace NS_TqSysLog {

// ------------------------------------------------------------------------------------- name

// MurmurHash64A by Austin Appleby (public domain), 64-bit little-endian reads.
uint64_t murmurHash64A(const void* key, size_t length, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  uint64_t h = seed ^ (length * m);
  const auto* data = static_cast<const uint8_t*>(key);
  size_t blocks = length / 8;
  // Each 8-byte block is copied out with memcpy, so the input needs no alignment.
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k;
    std::memcpy(&k, data + i * 8, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const uint8_t* tail = data + blocks * 8;
  // The 1 to 7 trailing bytes are folded in from the highest down through the fall-throughs. A
  // length that is a multiple of 8 skips this step.
  switch (length & 7) {
    case 7: h ^= uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      h ^= uint64_t(tail[0]);
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

namespace {

// UTF-8 to UTF-16 code units; a byte that does not start a valid sequence stands for itself.
std::u16string toUtf16(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp = b;
    size_t n = 1;
    // The lead byte sets the sequence length. Bytes 0x80..0xBF and 0xF8..0xFF keep n = 1 and are
    // then judged invalid.
    if (b >= 0xC0 && b < 0xE0) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b < 0xF0) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b < 0xF8) n = 4, cp = b & 0x07;
    // A multi-byte sequence cut off by the end of the text is invalid.
    bool valid = n == 1 ? b < 0x80 : i + n <= text.size();
    for (size_t k = 1; valid && k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      // For "é" (C3 A9): (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) {
      // Only one byte is consumed, so the following byte is tried again as a lead byte. A lone A9
      // gives U+00A9.
      out.push_back(static_cast<char16_t>(b));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Code points above the BMP become a surrogate pair. U+1F600 gives 0xF600, which splits into
      // D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

// Upper case by the wide-character rules of a UTF-8 locale (plain ASCII when there is none).
char16_t upperUnit(char16_t c) {
  // The locale is created once for the process. When "C.UTF-8" does not exist, newlocale gives
  // (locale_t)0 and only ASCII is upper-cased.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Surrogate halves are not characters on their own, so they are passed through unchanged.
  if (c >= 0xD800 && c < 0xE000) return c;
  if (utf8) {
    wint_t u = towupper_l(static_cast<wint_t>(c), utf8);
    // A mapping that would leave the BMP keeps the original unit.
    return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
  }
  return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 'a' + 'A') : c;
}

}  // namespace

// Upper-casing makes paths that differ only in letter case share one table. Each unit is hashed as
// two bytes, low byte first.
std::string traceMappingBaseName(const std::string& fullPath, uint32_t processId) {
  std::u16string units = toUtf16(fullPath);
  // 1040 units or more give an empty name, which getTraceStorage reports as failure.
  if (units.size() >= 1040) return std::string();
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t c : units) {
    char16_t u = upperUnit(c);
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  uint64_t hash = murmurHash64A(bytes.data(), bytes.size(), kTraceHashSeed);
  // The prefix, at most 16 hex digits and at most 10 decimal digits fit in the buffer.
  char name[96];
  TqSysSNPrintf(name, sizeof name, "TqTrace_Shmem_2_%llx_%u", static_cast<unsigned long long>(hash),
                processId);
  return name;
}

// ------------------------------------------------------------------------------------ table

TraceStorage::~TraceStorage() {
  // Call sites keep pointers to their gates for the rest of the process's life: the view stays
  // mapped, only the name goes. A forked child that inherited the table leaves the name to its
  // creator.
  if (owner_ && !mappingName_.empty() && creator_ == platform::currentProcessId())
    platform::sharedMemoryUnlink(mappingName_.c_str());
  platform::sharedMemoryCloseHandle(&shm_);
}

TqErr TraceStorage::Create(const std::string& baseName) {
  std::string global = "Global\\" + baseName;
  bool existed = false;
  // existed is set when the name is already present, and the view is then not taken as this table.
  int err = platform::sharedMemoryCreate(global.c_str(), kTraceTableSize, &shm_, &existed);
  if (existed) {
    // The name carries this process's id. Unless this process maps it (a second copy of the
    // library), the table is a leftover of an earlier process with the same id that ended
    // without removing it: names outlive their processes here. It is removed and made anew;
    // one that cannot be removed belongs to somebody else. Either way a table is never shared.
    if (!platform::sharedMemoryMappedHere(global.c_str()) &&
        platform::sharedMemoryUnlink(global.c_str()) == 0)
      err = platform::sharedMemoryCreate(global.c_str(), kTraceTableSize, &shm_, &existed);
    // If the name survives the removal attempt, creation fails rather than sharing another table.
    if (existed) return TQERR_COMMON_OPEN_FILE_MAPPING_FAILED;
  }
  if (err) {
    TqLogErrorEx("", "CreateFileMappingW() failed, err: %r", err);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  mappingName_ = global;
  // owner_ and creator_ let the destructor remove the name only in the process that created it.
  owner_ = true;
  creator_ = platform::currentProcessId();
  table_ = static_cast<uint8_t*>(shm_.view);
  // The lock word starts unlocked, and the first entry slot holds the end marker, which makes the
  // table empty.
  __atomic_store_n(reinterpret_cast<int32_t*>(table_), 0, __ATOMIC_RELEASE);
  __atomic_store_n(reinterpret_cast<int32_t*>(table_ + 4), kTraceEndMarker, __ATOMIC_RELEASE);
  return 0;
}

// Maps an existing table. Open sets neither owner_ nor mappingName_. A missing name maps to its
// own error code, separate from other system failures.
TqErr TraceStorage::Open(const std::string& mappingName) {
  int err = platform::sharedMemoryOpen(mappingName.c_str(), kTraceTableSize, &shm_);
  if (err) return err == ENOENT ? TQERR_COMMON_OPEN_FILE_MAPPING_FAILED : TQERR_COMMON_SYSCALL_FAILED;
  table_ = static_cast<uint8_t*>(shm_.view);
  return 0;
}

// The spin lock lives in the table, so it serialises writers in every process that maps it. The
// compare-exchange from 0 to 1 acquires it, and after every 64 failed tries the thread yields.
void TraceStorage::lockTable() {
  auto* lock = reinterpret_cast<int32_t*>(table_);
  for (unsigned spins = 0;; ++spins) {
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    if (spins % 64 == 63) sched_yield();
  }
}

void TraceStorage::unlockTable() {
  // The release store publishes every write made under the lock before another writer acquires it.
  __atomic_exchange_n(reinterpret_cast<int32_t*>(table_), 0, __ATOMIC_RELEASE);
}

namespace {

// Length plus NUL, rounded up to 4: "net" takes 4, "info" takes 8 and "" takes 4. This keeps every
// offset 4-aligned, which walk checks with (c | f | s) & 3.
uint32_t fieldSize(const char* text) { return static_cast<uint32_t>((std::strlen(text) + 1 + 3) & ~size_t(3)); }

// A stored string equals text when it is NUL-terminated inside its field.
bool fieldEquals(const uint8_t* field, uint32_t size, const char* text) {
  size_t len = std::strlen(text);
  // A field with no room for the terminator cannot equal the text.
  if (len >= size) return false;
  return std::memcmp(field, text, len) == 0 && field[len] == '\0';
}

}  // namespace

// Walks the entries without the lock. Every entry is checked against the mapped size before it
// is read; a walk that meets an entry that does not fit (another process wrote nonsense) stops
// with kCorrupt and nothing is appended behind it.
TraceStorage::Walk TraceStorage::walk(const char* category, const char* format,
                                      const char* section, uint32_t* offset) {
  // The walk starts at 4, just past the lock word.
  uint64_t pos = 4;
  while (pos + 4 <= kTraceTableSize) {
    auto* gate = reinterpret_cast<TraceGate*>(table_ + pos);
    // The acquire load pairs with append's final exchange, so a state that is not the end marker
    // comes with its fields already written.
    int32_t state = __atomic_load_n(&gate->state, __ATOMIC_ACQUIRE);
    if (state == kTraceEndMarker) {
      *offset = static_cast<uint32_t>(pos);
      return Walk::kEnd;
    }
    if (pos + sizeof(TraceGate) > kTraceTableSize) break;
    uint64_t c = gate->categorySize, f = gate->formatSize, s = gate->sectionSize;
    if ((c | f | s) & 3) break;
    uint64_t end = pos + sizeof(TraceGate) + c + f + s;
    // The 4 extra bytes are the room the next state or end marker needs.
    if (end + 4 > kTraceTableSize) break;
    const uint8_t* strings = table_ + pos + sizeof(TraceGate);
    if (fieldEquals(strings, static_cast<uint32_t>(c), category) &&
        fieldEquals(strings + c, static_cast<uint32_t>(f), format) &&
        fieldEquals(strings + c + f, static_cast<uint32_t>(s), section)) {
      *offset = static_cast<uint32_t>(pos);
      return Walk::kFound;
    }
    pos = end;
  }
  return Walk::kCorrupt;
}

// This lookup takes no lock. End of table, corruption and an unmapped table all give null.
TraceGate* TraceStorage::Find(const char* category, const char* format, const char* section) {
  if (!table_) return nullptr;
  uint32_t offset = 0;
  if (walk(category, format, section, &offset) != Walk::kFound) return nullptr;
  return reinterpret_cast<TraceGate*>(table_ + offset);
}

// Writes an entry at the end marker's place: fields, then the new end marker, then the state
// over the old end marker, so that lock-free readers see either the old end or the whole entry.
bool TraceStorage::append(const char* category, const char* format, const char* section,
                          int32_t state, int32_t severity, uint32_t endOffset,
                          uint32_t* entryOffset) {
  // The caller must hold the table lock and pass the end marker's offset found under that same
  // lock.
  uint32_t c = fieldSize(category), f = fieldSize(format), s = fieldSize(section);
  uint64_t end = uint64_t(endOffset) + sizeof(TraceGate) + c + f + s;
  if (end + 4 >= kTraceTableSize) return false;
  auto* gate = reinterpret_cast<TraceGate*>(table_ + endOffset);
  gate->severity = severity;
  gate->categorySize = c;
  gate->formatSize = f;
  gate->sectionSize = s;
  uint8_t* strings = table_ + endOffset + sizeof(TraceGate);
  // Zeroing the whole field gives each string its terminator and padding.
  std::memset(strings, 0, c + f + s);
  std::memcpy(strings, category, std::strlen(category));
  std::memcpy(strings + c, format, std::strlen(format));
  std::memcpy(strings + c + f, section, std::strlen(section));
  __atomic_exchange_n(reinterpret_cast<int32_t*>(table_ + end), kTraceEndMarker, __ATOMIC_SEQ_CST);
  __atomic_exchange_n(&gate->state, state, __ATOMIC_SEQ_CST);
  *entryOffset = endOffset;
  return true;
}

// Without a table every call gets the same fallback_ int. A gate that is found has its state
// overwritten with the given value. Its severity is filled in only when it was preloaded (-1).
int32_t* TraceStorage::AddGate(const char* category, const char* format, const char* section,
                               int32_t state, int32_t severity) {
  if (!table_) return &fallback_;
  lockTable();
  uint32_t offset = 0;
  Walk w = walk(category, format, section, &offset);
  if (w == Walk::kFound) {
    auto* gate = reinterpret_cast<TraceGate*>(table_ + offset);
    __atomic_exchange_n(&gate->state, state, __ATOMIC_SEQ_CST);
    if (gate->severity == -1) gate->severity = severity;
    unlockTable();
    return &gate->state;
  }
  uint32_t entry = 0;
  // A corrupt walk never appends, and neither case logs anything. Only a full table is reported
  // below, and both return fallback_ so the caller still gets a usable pointer.
  if (w == Walk::kEnd && append(category, format, section, state, severity, offset, &entry)) {
    unlockTable();
    return &reinterpret_cast<TraceGate*>(table_ + entry)->state;
  }
  unlockTable();
  if (w == Walk::kEnd) TqLogErrorEx("", "Cannot store trace in shared memory: no memory");
  return &fallback_;
}

struct PreloadContext {
  TraceStorage* storage;
  CIniImpl* ini;
  std::string section;   // the log section part of the trace section
  std::string category;  // the category part
  uint32_t end;          // the end marker's offset
};

namespace {

TqErr preloadKey(const char*, const char* key, char* value, void* context) {
  auto* ctx = static_cast<PreloadContext*>(context);
  // Non-numeric text reads as 0. Values outside 0..2 become 1, so RegisterTrace never sees a bad
  // preloaded value. Severity -1 marks the entry as not yet claimed.
  int32_t state = static_cast<int32_t>(std::strtol(value, nullptr, 10));
  if (state < 0 || state > 2) state = 1;
  uint32_t entry = 0;
  if (!ctx->storage->append(ctx->category.c_str(), key, ctx->section.c_str(), state, -1,
                            ctx->end, &entry))
    return TQERR_COMMON_CANCEL_ENUM;
  auto* gate = reinterpret_cast<TraceGate*>(ctx->storage->table() + entry);
  // The next append goes right after this entry, where append put the new end marker.
  ctx->end = entry + sizeof(TraceGate) + gate->categorySize + gate->formatSize + gate->sectionSize;
  return 0;
}

TqErr preloadSection(const char* name, void* context) {
  auto* ctx = static_cast<PreloadContext*>(context);
  // A name with no ":trace" is skipped. "App:trace:net" gives section "App" and category "net";
  // "App:trace" gives category "".
  const char* mark = std::strstr(name, ":trace");
  if (!mark) return 0;
  ctx->section.assign(name, static_cast<size_t>(mark - name));
  const char* rest = mark + 6;
  if (*rest == ':') ++rest;
  ctx->category = rest;
  return TqIniCustEnumKeys(ctx->ini, name, preloadKey, ctx);
}

}  // namespace

// Preloads only into an empty table, one whose first slot is still the end marker, so a table is
// filled from the INI at most once. The lock is held throughout, so AddGate cannot interleave.
TqErr TraceStorage::Preload(CIniImpl* ini) {
  if (!table_) return TQERR_COMMON_OBJECT_NOT_INITED;
  lockTable();
  TqErr err = 0;
  int32_t first = __atomic_load_n(reinterpret_cast<int32_t*>(table_ + 4), __ATOMIC_ACQUIRE);
  if (first == kTraceEndMarker) {
    PreloadContext ctx{this, ini, {}, {}, 4};
    err = TqIniCustEnumSections(ini, preloadSection, &ctx);
  }
  unlockTable();
  return err;
}

// --------------------------------------------------------------------------------- registry

namespace {

struct StorageRegistry {
  std::mutex lock;
  std::map<uint64_t, TraceStorage*> storages;  // guarded by lock
};

std::atomic<StorageRegistry*> g_storages{nullptr};
std::once_flag g_storagesOnce;

StorageRegistry* storageRegistry() {
  // The registry is built once. A failed nothrow allocation, or destroyTraceStorages having run,
  // leaves a null that callers report as not initialised.
  std::call_once(g_storagesOnce, [] { g_storages.store(new (std::nothrow) StorageRegistry()); });
  return g_storages.load(std::memory_order_acquire);
}

}  // namespace

uint32_t removeStaleTraceTables() {
  static constexpr char kPrefix[] = "TqTrace_Shmem_2_";
  const uint32_t self = platform::currentProcessId();
  uint32_t removed = 0;
  for (const std::string& name : platform::sharedMemoryListOwn(kPrefix)) {
    // The part after the last '_' is the process id. That '_' must lie beyond the prefix and must
    // be followed by something.
    size_t underscore = name.find_last_of('_');
    if (underscore == std::string::npos || underscore + 1 >= name.size() ||
        underscore < sizeof kPrefix - 1)
      continue;
    const std::string digits = name.substr(underscore + 1);
    // Only plain decimal of at most 10 digits is accepted, so the value fits in uint64 before the
    // range check.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 10)
      continue;
    const uint64_t pid = std::strtoull(digits.c_str(), nullptr, 10);
    // "TqTrace_Shmem_2_1a2b_4242" is removed only if process 4242 no longer exists and is not this
    // process.
    if (pid == self || pid > UINT32_MAX || platform::processExists(static_cast<uint32_t>(pid)))
      continue;
    if (platform::sharedMemoryUnlink(name.c_str()) == 0) ++removed;
  }
  return removed;
}

TqErr getTraceStorage(const char* iniPath, TraceStorage** out) {
  StorageRegistry* reg = storageRegistry();
  if (!reg) return TQERR_COMMON_OBJECT_NOT_INITED;
  std::string full;
  std::string base;
  if (!platform::fullPath(iniPath, &full)) {
    TqLogErrorEx("", "GetFullPathNameW() failed: err: %r", errno);
  } else {
    base = traceMappingBaseName(full, platform::currentProcessId());
    if (base.empty()) TqLogErrorEx("", "GetFullPathNameW() returned: not enough buffer");
  }
  if (base.empty()) {
    TqSysPrintf("ERROR: Cannot generate shared memory name for trace storage; ini: '%s'\n",
                iniPath ? iniPath : "");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // The key is the hash part of the name.
  size_t hashStart = std::strlen("TqTrace_Shmem_2_");
  // The parse stops at the '_' before the process id. The id is this process's own, so the hash
  // alone tells INI paths apart.
  uint64_t hash = std::strtoull(base.c_str() + hashStart, nullptr, 16);

  std::lock_guard<std::mutex> guard(reg->lock);
  auto it = reg->storages.find(hash);
  if (it != reg->storages.end()) {
    *out = it->second;
    return 0;
  }
  // Stale tables are cleared only when a new table is about to be created.
  removeStaleTraceTables();
  auto* storage = new (std::nothrow) TraceStorage();
  if (!storage) {
    TqSysPrintf("ERROR: Cannot create shared memory trace storage: no memory\n");
    return TQERR_COMMON_NO_MEMORY;
  }
  TqErr err = storage->Create(base);
  if (err) {
    TqSysPrintf("ERROR: Cannot create shared memory trace storage\n");
    delete storage;
    return err;
  }
  // A stored storage lives until destroyTraceStorages, so the gate pointers it handed out stay
  // valid until then.
  reg->storages[hash] = storage;
  *out = storage;
  return 0;
}

void destroyTraceStorages() {
  // Swapping in null first means later storageRegistry calls get null, because call_once will not
  // run again.
  StorageRegistry* reg = g_storages.exchange(nullptr);
  if (!reg) return;
  for (auto& entry : reg->storages) delete entry.second;
  delete reg;
}

}  // namespace NS_TqSysLog
