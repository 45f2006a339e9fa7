/*
 * Reassembles fragmented link-layer messages: each (wid, from) pair gets a row in an ISAM table
 * whose record points at a heap buffer holding the message bytes followed by a bitmap of the
 * fragment numbers already received. Start must build the scheme and open the table before
 * Process, Tick or RecordCount run. Process checks each fragment and copies it into place under
 * lock_. When the remaining count reaches zero, it delivers the whole message outside the lock,
 * then frees the buffer and deletes the row. Tick flags rows older than nextpartTimeout and
 * deletes rows older than idLiveTimeout.
 */
#include "router/grnt/reassembly.h"

#include <cstring>
#include <vector>

#include "common/bytes.h"

namespace NS_RouterSplitter {

using NS_TqSys::kLLHeaderSize;
using NS_TqSys::LLMsgHeader;

namespace {

constexpr const char* kCategory = "Splitter";

const SchemeTextPair kSchemePairs[] = {{"table", "Splitter"}, {nullptr, nullptr}};
// Field order and widths must match SplitterRecord byte for byte, since Start rejects a table
// whose record size differs; IDX_ID makes (wid, from) a unique key and IDX_TIME orders rows by
// time.
const SchemeTextPair kTablePairs[] = {
    {"field", "wid,u8"},
    {"field", "from,c255"},
    {"field", "time,u4"},
    {"field", "qfragments,u4"},
    {"field", "nfragment_remain,u4"},
    {"field", "msg_full_size,u4"},
    {"field", "first_fragment_size,u4"},
    {"field", "flag_for_delete,u1"},
    {"field", "addr_buffarea,u8"},
    {"field", "link,u8"},
    {"index", "IDX_ID,unique,wid,from,asc"},
    {"index", "IDX_TIME, time,asc"},
    {nullptr, nullptr}};
const SchemeTextSection kSections[] = {
    {"dbscheme:Router", kSchemePairs}, {"table:Router:Splitter", kTablePairs}, {nullptr, nullptr}};

// The received numbers of a message: a bitmap after the message's bytes in its buffer.
uint8_t* receivedBits(const SplitterRecord& r) {
  return reinterpret_cast<uint8_t*>(r.addrBuffarea) + r.msgFullSize;
}
// Sets the bit for number and returns false if it was already set; e.g. number 10 touches byte 1
// with mask 0x04, and number must stay below qfragments because the bitmap has only qfragments/8+1
// bytes.
bool takeNumber(const SplitterRecord& r, uint32_t number) {
  uint8_t* bits = receivedBits(r);
  uint8_t mask = static_cast<uint8_t>(1u << (number & 7));
  if (bits[number >> 3] & mask) return false;
  bits[number >> 3] |= mask;
  return true;
}

}  // namespace

Reassembler::Reassembler(const SplitterConfig& config, Hooks hooks)
    : config_(config), hooks_(std::move(hooks)) {}

Reassembler::~Reassembler() {
  if (table_) {
    // buffers of messages still under reassembly go back to the heap
    std::vector<SplitterRecord> left;
    // Rows are copied out first and their buffers freed only after the enumeration has finished.
    TqTBLEnumRecs(
        table_, 0, 0, nullptr, nullptr,
        [](uint32_t, void* record, void* user) -> uint32_t {
          static_cast<std::vector<SplitterRecord>*>(user)->push_back(
              *static_cast<SplitterRecord*>(record));
          return 0;
        },
        &left);
    for (SplitterRecord& r : left)
      if (r.addrBuffarea) ReleaseBuffer(&r);
    // Closing runs table, connection, scheme, the reverse of the order Start opens them.
    TqTBLCloseTable(table_);
  }
  if (conn_) TqTBLCloseConnection(conn_);
  if (scheme_) TqSchemeFreeScheme(scheme_);
}

TqErr Reassembler::Start() {
  const SchemeTextSection* first = kSections;
  TqErr rc = TqSchemeCreateSchemeFromStruct(&scheme_, &first, "Router");
  // Each step runs only if every earlier one returned 0, so rc holds the first failure.
  if (rc == 0) rc = TqTBLOpenConnection(scheme_, ":TQISAM:;", &conn_);
  if (rc == 0) rc = TqTBLOpenTableByIndex(conn_, 0, &table_);
  uint64_t size = 0;
  if (rc == 0) rc = TqTBLGetTableRecSize(table_, &size);
  // Guards against the scheme text and SplitterRecord drifting apart.
  if (rc == 0 && size != sizeof(SplitterRecord)) rc = TQERR_COMMON_INTERNAL_ERROR;
  return rc;
}

// Returns true on any nonzero code after logging it and calling the optional fatal hook.
bool Reassembler::tableError(TqErr rc, const char* text) {
  if (rc == 0) return false;
  TqLogFatalWithCodeEx(rc, kCategory, "%s", text);
  if (hooks_.fatal) hooks_.fatal(rc);
  return true;
}

void Reassembler::AllocBuffer(SplitterRecord* r) {
  // the message's bytes, then one bit per fragment number
  r->addrBuffarea = reinterpret_cast<uint64_t>(hooks_.alloc(r->msgFullSize + r->qfragments / 8 + 1));
  // Only the bitmap is cleared; e.g. qfragments 10 gives 10/8+1 = 2 bytes covering numbers 0..15,
  // and memoryInUse_ counts only the message bytes, not these.
  std::memset(receivedBits(*r), 0, r->qfragments / 8 + 1);
  memoryInUse_ += r->msgFullSize;
}

// Turns the record into a tombstone: the address is zeroed so a second call frees nothing and
// subtracts nothing, and flagForDelete makes later fragments drop. It changes only the caller's
// copy, which the table sees only when written back.
void Reassembler::ReleaseBuffer(SplitterRecord* r) {
  if (r->addrBuffarea) {
    hooks_.free(reinterpret_cast<uint8_t*>(r->addrBuffarea));
    memoryInUse_ -= r->msgFullSize;
  }
  r->addrBuffarea = 0;
  r->flagForDelete = 1;
}

uint32_t Reassembler::MemoryInUse() {
  std::lock_guard<std::mutex> guard(lock_);
  return memoryInUse_;
}

uint64_t Reassembler::RecordCount() {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t count = 0;
  // On a table error the count stays 0.
  TqTBLGetRecsCount(table_, &count);
  return count;
}

void Reassembler::Process(const LLMsgHeader& header, const void* body, uint64_t linkLuid,
                          bool localLink, void* link) {
  if (header.type != kLLTFragmentRouted && header.type != kLLTFragmentLink) {
    TQLOG_GATED(TqLogWarningEx, kCategory,
                   "This system type of LLMsg not supported by this version of splitter:"
                   "pHdr->system_type=%u version=%u to_addr=%s",
                   header.type, 0u, "");
    return;
  }
  Fragment f;
  const char* reason = nullptr;
  if (!ParseFragment(body, header.size, &f, &reason)) {
    TQLOG_GATED(TqLogWarningEx, kCategory, "Fragment dropped: %s", reason);
    return;
  }
  if (f.version != kFragmentVersion) {
    TQLOG_GATED(TqLogWarningEx, kCategory,
                   "Error - this version splitter protocol not supported:  version=%u to_addr=%s",
                   static_cast<unsigned>(f.version), f.toAddr);
    return;
  }
  if (!CheckFragment(&f, config_.maxMsgSize, &reason)) {
    TQLOG_GATED(TqLogWarningEx, kCategory, "Fragment dropped: %s. From_ADDRESS: '%.255s' wid 0x%llX", reason,
                   f.from, static_cast<unsigned long long>(f.wid));
    return;
  }
  if (localLink) {
    TQLOG_GATED(TqLogWarningEx, kCategory,
                   "Fragment dropped: it came from a local application. From_ADDRESS: '%s' "
                   "wid 0x%llX",
                   f.from, static_cast<unsigned long long>(f.wid));
    return;
  }

  uint8_t* completed = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only wid and from are filled, as the lookup key.
    SplitterRecord r{};
    r.wid = f.wid;
    std::strcpy(r.from, f.from);
    TqErr rc = TqTBLGetRec(table_, 0, &r);
    // EOF means this is the first fragment seen for the key, whichever number it carries.
    if (rc == TQERR_DB_EOF) {
      r = SplitterRecord{};
      r.wid = f.wid;
      std::strcpy(r.from, f.from);
      r.time = hooks_.now();
      r.qfragments = f.qfragments;
      // Counts this fragment as received; with qfragments 1 the row completes at once and is
      // deleted below.
      r.nfragmentRemain = f.qfragments - 1;
      r.msgFullSize = f.msgFullSize;
      r.firstFragmentSize = f.chunk;
      r.link = linkLuid;
      // Widened so the sum can't wrap; e.g. 900 in use plus 200 against a cap of 1000 inserts a
      // flagged row with no buffer, so every later fragment of that message is dropped until Tick
      // removes the row.
      if (uint64_t{memoryInUse_} + f.msgFullSize > config_.maxMemUse) {
        TQLOG_GATED(TqLogWarningEx, kCategory,
                       "Maximum size of memory for packet buffer exceed - packet was marked fo "
                       "delete. From_ADDRESS: '%s' lenOfPacket: %d",
                       f.from, static_cast<int>(f.msgFullSize));
        r.flagForDelete = 1;
        tableError(TqTBLInsertRecord(table_, &r), "ISAM error in TqTBLInsertRecord(...) (2)");
        return;
      }
      AllocBuffer(&r);
      // If the insert fails, the buffer is freed and nothing about the message remains.
      if (tableError(TqTBLInsertRecord(table_, &r), "ISAM error in TqTBLInsertRecord(...) (1)")) {
        ReleaseBuffer(&r);
        return;
      }
      takeNumber(r, f.number);
      // Fragments sit at number times the first fragment's size; e.g. chunk 512 and number 3 write
      // from offset 1536, computed in 64 bits.
      std::memcpy(reinterpret_cast<uint8_t*>(r.addrBuffarea) + uint64_t{f.number} * f.chunk,
                  f.data, f.dataLength);
    } else if (rc != 0) {
      tableError(rc, "ISAM error in TqTBLGetRec(...)");
      return;
    } else if (r.flagForDelete) {
      TQLOG_GATED(TqLogWarningEx, kCategory,
                     "Segment #%d was dropped, because all packet was marked fo delete. "
                     "To_ADDRESS: '%s'",
                     static_cast<int>(f.number), f.toAddr);
      return;
    } else {
      const char* why = nullptr;
      // takeNumber is tried last, so a fragment rejected for its link or cut leaves the bitmap
      // unchanged.
      if (r.link != linkLuid)
        why = "another link than the message's first fragment";
      else if (r.qfragments != f.qfragments || r.msgFullSize != f.msgFullSize ||
               r.firstFragmentSize != f.chunk)
        why = "the cut differs from the message's other fragments";
      else if (!takeNumber(r, f.number))
        why = "a repeated fragment number";
      if (why) {
        TQLOG_GATED(TqLogWarningEx, kCategory, "Fragment dropped: %s. From_ADDRESS: '%s' wid 0x%llX", why,
                       f.from, static_cast<unsigned long long>(f.wid));
        return;
      }
      --r.nfragmentRemain;
      // Refreshing time restarts the nextpart timeout for this message.
      r.time = hooks_.now();
      std::memcpy(reinterpret_cast<uint8_t*>(r.addrBuffarea) + uint64_t{f.number} * f.chunk,
                  f.data, f.dataLength);
      // The bytes are already in the heap buffer; the update only stores the new count and time.
      if (tableError(TqTBLUpdateRecord(table_, 0, &r), "ISAM error in TqTBLUpdateRecord(...)"))
        return;
    }
    // The row stays in the table with nfragmentRemain 0 until it is deleted below.
    if (r.nfragmentRemain == 0) completed = reinterpret_cast<uint8_t*>(r.addrBuffarea);
  }
  if (!completed) return;

  // Delivery runs with lock_ released.
  complete(completed, f.msgFullSize, link);
  std::lock_guard<std::mutex> guard(lock_);
  // The record from the locked block is out of scope, so the key and the fields ReleaseBuffer
  // needs are rebuilt from the fragment.
  SplitterRecord r{};
  r.wid = f.wid;
  std::strcpy(r.from, f.from);
  r.msgFullSize = f.msgFullSize;
  r.addrBuffarea = reinterpret_cast<uint64_t>(completed);
  ReleaseBuffer(&r);
  tableError(TqTBLDeleteRecord(table_, 0, &r), "ISAM error in TqTBLDeleteRecord(...)");
}

void Reassembler::complete(uint8_t* buffer, uint32_t fullSize, void* link) {
  LLMsgHeader header;
  std::memcpy(&header, buffer, kLLHeaderSize);
  // The buffer must be one whole LLMsg; e.g. fullSize 1000 requires header.size equal to 1000
  // minus kLLHeaderSize. Otherwise it is dropped, and the caller still frees it.
  if (header.sign != NS_TqSys::kLLSign || uint64_t{header.size} + kLLHeaderSize != fullSize) {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                 "Reassembled message dropped: not an LLMsg of %u bytes (sign 0x%X, size %u)",
                 fullSize, header.sign, header.size);
    return;
  }
  hooks_.deliver(header, buffer + kLLHeaderSize, link);
}

void Reassembler::Tick() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<SplitterRecord> all;
  // Rows are copied out, and deletes and updates are applied only after the enumeration returns.
  TqErr rc = TqTBLEnumRecs(
      table_, 1, 1, nullptr, nullptr,
      [](uint32_t, void* record, void* user) -> uint32_t {
        static_cast<std::vector<SplitterRecord>*>(user)->push_back(
            *static_cast<SplitterRecord*>(record));
        return 0;
      },
      &all);
  if (tableError(rc, "ISAM error in ScheduledSplitEntry::Process(...)")) return;
  const uint32_t now = hooks_.now();
  std::vector<SplitterRecord> toDelete, toUpdate;
  for (SplitterRecord& r : all) {
    // Unsigned subtraction cast to signed keeps the age right across clock wrap; e.g. time
    // 0xFFFFFFF0 and now 0x10 give age 32.
    const int32_t age = static_cast<int32_t>(now - r.time);
    // Flagged rows, whether from the memory cap or the nextpart timeout, live until this limit so
    // their late fragments keep being dropped.
    if (age > static_cast<int64_t>(config_.idLiveTimeout)) {
      if (r.addrBuffarea) ReleaseBuffer(&r);
      TQLOG_GATED(TqLogWarningEx, kCategory,
                     "ID_LIVE_TIMEOUT exceeded - packet was  deleted. From_ADDRESS: '%s' "
                     "Packet`s to remain: %d",
                     r.from, static_cast<int>(r.nfragmentRemain));
      toDelete.push_back(r);
    } else if (age > static_cast<int64_t>(config_.nextpartTimeout) && !r.flagForDelete) {
      TQLOG_GATED(TqLogWarningEx, kCategory,
                     "NEXTPART_TIMEOUT exceeded - packet was marked for delete. From_ADDRESS: "
                     "'%s' Packet`s to remain: %d",
                     r.from, static_cast<int>(r.nfragmentRemain));
      ReleaseBuffer(&r);
      toUpdate.push_back(r);
    }
  }
  // The first table error stops all remaining deletes and updates.
  for (const SplitterRecord& r : toDelete)
    if (tableError(TqTBLDeleteRecord(table_, 0, &r),
                   "ISAM error in RecordService TqTBLDeleteRecord(...)"))
      return;
  for (const SplitterRecord& r : toUpdate)
    if (tableError(TqTBLUpdateRecord(table_, 0, &r),
                   "ISAM error in RecordService TqTBLUpdateRecord(...)"))
      return;
}

}  // namespace NS_RouterSplitter
