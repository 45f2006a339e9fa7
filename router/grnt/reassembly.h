// The receiving side of the splitter: fragments are collected per message (wid, from) in a
// buffer, the state of every message under reassembly being a record of an in-memory table;
// the timeout pass abandons messages whose fragments stop coming and forgets them later.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "TqSys.h"
#include "core/mq/ll_msg.h"
#include "router/grnt/fragment.h"
#include "tbl/include/TqTbl.h"

// A message under reassembly: the record image of the table "Splitter" of scheme "Router"
// (fields in scheme order, 4-byte alignment at most).
#pragma pack(push, 4)
struct SplitterRecord {
  uint64_t wid;
  char from[256];
  uint32_t time;               // tick of the last accepted fragment
  uint32_t qfragments;
  uint32_t nfragmentRemain;
  uint32_t msgFullSize;        // the buffer's size
  uint32_t firstFragmentSize;  // data length of every fragment but the last
  uint8_t flagForDelete;       // abandoned: later fragments are dropped
  uint64_t addrBuffarea;       // the buffer, 0 when none
  uint64_t link;               // LUID of the link of the first fragment
};
#pragma pack(pop)
static_assert(sizeof(SplitterRecord) == 304);

namespace NS_RouterSplitter {

class Reassembler {
 public:
  struct Hooks {
    std::function<uint32_t()> now;                // millisecond ticks
    std::function<uint8_t*(size_t)> alloc;        // never null (the router exits instead)
    std::function<void(uint8_t*)> free;
    // A completed LLMsg (header and body) with the link of its last fragment.
    std::function<void(const NS_TqSys::LLMsgHeader& header, const uint8_t* body, void* link)>
        deliver;
    std::function<void(TqErr)> fatal;             // a table error: the router shuts down
  };

  Reassembler(const SplitterConfig& config, Hooks hooks);
  ~Reassembler();
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  // Builds the scheme and opens the table.
  TqErr Start();

  // One fragment (type 0x9000 or 0x9001) from the link linkLuid (link is handed to deliver).
  void Process(const NS_TqSys::LLMsgHeader& header, const void* body, uint64_t linkLuid,
               bool localLink, void* link);

  // The timeout pass.
  void Tick();

  // The reassembly buffer of a record and the memory accounting (inside the lock).
  void AllocBuffer(SplitterRecord* record);
  void ReleaseBuffer(SplitterRecord* record);

  uint32_t MemoryInUse();
  uint64_t RecordCount();

 private:
  bool tableError(TqErr rc, const char* text);
  void complete(uint8_t* buffer, uint32_t fullSize, void* link);

  SplitterConfig config_;
  Hooks hooks_;
  std::mutex lock_;
  uint32_t memoryInUse_ = 0;
  TqDBScheme* scheme_ = nullptr;
  TqTblConnection* conn_ = nullptr;
  TqTblTable* table_ = nullptr;
};

}  // namespace NS_RouterSplitter
