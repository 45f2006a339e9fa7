// LrpcqRing: one direction of a local-queue channel as one process sees it. A ring named R is
// three named objects: the data-read event R_Read (auto-reset, created signalled; the reader
// sets it after a release while the writer waits for room), the data-written event R_Write
// (auto-reset; the writer sets it once per published batch) and the mapping R_Buffer.
//
// The mapping (S bytes, the channel's buffer size) is the ring's wire format:
//
//   LrpcqBufferHeader, five little-endian u32:
//     offset  0  read_offset     where the header of the next packet to read lies   (reader)
//     offset  4  write_offset    end of the published data: where the next batch begins (writer)
//     offset  8  reader_tick     tick of the reader's last release; also set when the ring is
//                                created and when it is opened                     (reader)
//     offset 12  closed          non-zero once either side closed the channel      (either)
//     offset 16  writer_waiting  non-zero while the writer wants the data-read event after
//                                every released packet                             (writer)
//   data area: offset 20, D = S - 20 bytes; every offset below counts from its start, in [0, D)
//
//   LrpcqPacketHeader, 8 bytes: u32 marker 0x0F0F0F0F, u32 size (payload bytes)
//
//   Placement (unsigned 32-bit arithmetic; p is the offset of a packet header):
//     1. a header lies whole in the data area: D - p >= 8;
//     2. the payload follows at p + 8 when D - (p + 8) >= size, otherwise all of it starts at
//        offset 0 (the header stays at p): a payload is never split;
//     3. the position after a packet is the end of its payload, or 0 when fewer than 8 bytes
//        remain from there to the end of the area;
//     4. after every packet the writer puts an empty header {0x0F0F0F0F, 0} at the position
//        after it; read_offset == write_offset means nothing published is unread.
//
// Protocol. The writer copies packets in behind write_offset (a batch), then publishes them
// all by storing the new end into write_offset (sequentially consistent exchange, after the
// bytes) and sets R_Write. The reader compares read_offset with write_offset, reads the packet
// in place, and releases it by storing the next position into read_offset (exchange, after it
// is done with the bytes); when writer_waiting is set it then sets R_Read. The writer raises
// writer_waiting before it looks at read_offset again, the reader stores read_offset before it
// looks at writer_waiting, so a writer waiting for room never misses a release.
//
// Waiting. A side that finds nothing to do (the reader no packet, the writer no room) first
// spins on the peer's offset for a short, adaptive while: a running peer publishes or releases
// within microseconds, far sooner than a block and a wake-up (system calls and two context
// switches) take. The spin budget doubles after a spin that saw the offset move and halves
// after one that ended in a block, so an idle side soon blocks almost at once and burns no CPU
// while blocked. Only a wait that really starts reads the clock; the reader's release stamps
// reader_tick with the coarse tick (a few ms of resolution, against peer-alive limits of many).
// The events are set only when the peer may be blocked on them (named_event.h: a set without
// a waiter costs no system call).
//
// Sharing. The header keeps both sides' fields on one cache line (its layout is fixed by the
// peer), so every look at it by one side after a store by the other moves the line between
// their caches. Each side therefore looks as seldom as the protocol lets it: the writer reads
// the header with the first packet of a batch and then works from the read_offset it saw
// (the reader only ever makes more room) until that shows too little room; the reader works
// from the write_offset it saw until it has read everything before it; the reader stores
// reader_tick only when the tick has moved. The publications themselves (write_offset once per
// batch, read_offset once per packet) stay sequentially consistent exchanges: the wake-up
// protocol above needs their order.
//
// Fresh pages. On the first lap through the mapping every page would fault on its first
// touch, on each side. Each side maps the pages ahead of where it writes or reads in steps
// (FaultIn: a quarter MiB, one system call) instead, so that a message costs no page fault;
// the ring's memory is taken as it is reached, as before, only a step earlier.
//
// Trust. The peer can write anything into the mapping at any time. Each side keeps its own
// offset privately (the mapping's copy is only published for the peer), reads the peer's
// offset once per look and checks it, checks every packet header it follows, and keeps the
// checked packet geometry privately until the release. A bad value ends in
// TQERR_LRPCQ_CORRUPTED and the ring refuses further work (TQERR_LRPCQ_CLOSED); no value the
// peer writes can move a read or write outside the mapping.
//
// Not thread-safe: the channel serialises the writer side and the reader side of its rings
// with its write and read locks; MarkClosed may be called from either side.
#pragma once

#include <cstdint>
#include <string>

#include "TqSys.h"
#include "platform/named_event.h"
#include "platform/shared_memory.h"

namespace NS_TqSys {

constexpr uint32_t kLrpcqHeaderSize = 20;
constexpr uint32_t kLrpcqPacketHeaderSize = 8;
constexpr uint32_t kLrpcqMarker = 0x0F0F0F0Fu;
constexpr uint32_t kLrpcqMinBufferSize = 1024;
constexpr uint32_t kLrpcqMaxBufferSize = 0x7FFFFFFFu;  // offsets stay positive as int32
constexpr uint32_t kLrpcqDefaultBufferSize = 0xA00000u;

class LrpcqRing {
 public:
  // Creates R_Read, R_Write and R_Buffer (all new), as the client does. closedEvent is the
  // channel's and stays owned by it. 0x4 when an object cannot be made.
  static TqErr Create(const std::string& name, uint32_t size, platform::NamedEvent* closedEvent,
                      LrpcqRing** out);
  // Opens the objects a client created, as the server does; size is what the client said,
  // checked against the mapping itself. 0x4 when an object cannot be opened, 0x3 when the ring
  // has been used already, 0x2 for a size outside 1024 .. 0x7FFFFFFF.
  static TqErr Open(const std::string& name, uint32_t size, platform::NamedEvent* closedEvent,
                    LrpcqRing** out);
  // Removes the three names (the objects live on while mapped or open).
  static void UnlinkNames(const std::string& name);

  // Releases this side's events and view (the closed field is not touched: MarkClosed).
  ~LrpcqRing();
  LrpcqRing(const LrpcqRing&) = delete;
  LrpcqRing& operator=(const LrpcqRing&) = delete;

  // The channel's closed event, which the ring waits on beside its own (not owned).
  void SetClosedEvent(platform::NamedEvent* closedEvent) { closedEvent_ = closedEvent; }
  const std::string& name() const { return name_; }
  uint32_t dataSize() const { return dataSize_; }
  platform::NamedEvent* dataReadEvent() { return &dataRead_; }
  platform::NamedEvent* dataWrittenEvent() { return &dataWritten_; }

  // Writer side.
  TqErr StartBatch();
  bool BatchOpen() const { return batchOpen_; }
  // Appends one packet (size > 0) to the open batch, waiting up to timeoutMs for room.
  TqErr Write(const void* data, uint32_t size, uint32_t timeoutMs);
  TqErr Publish();
  void Cancel();
  void SetWriterWaiting(int on);
  void SetPeerAliveTimeout(uint32_t ms) { peerAliveMs_ = ms; }

  // Reader side.
  TqErr Read(const void** data, uint32_t* size, uint32_t timeoutMs);
  // Size of the packet Read handed out; only while one is taken.
  uint32_t TakenSize() const { return takenSize_; }
  bool Taken() const { return taken_; }
  // Forgets the taken packet without releasing it (the next Read returns it again).
  void Untake() { taken_ = false; }
  TqErr Release();

  void MarkClosed();
  bool Broken() const { return broken_; }

 private:
  LrpcqRing() = default;
  uint32_t* Field(int index) const;
  bool Fits(uint32_t cursor, uint32_t limit, uint32_t size) const;
  TqErr TryWrite(const void* data, uint32_t size);
  // Looks at closed (CLOSED when set) and then at the reader's read_offset, which it keeps;
  // CORRUPTED (the ring broken) when read_offset is bad.
  TqErr LoadReadOffset();
  // Whether a packet may be written: 0, CLOSED or CORRUPTED (TryWrite).
  TqErr LookBeforeWriting();
  TqErr Corrupt(const char* what, uint32_t value);
  TqErr WaitFor(platform::NamedEvent* event, uint32_t startTick, uint32_t timeoutMs);
  // Spins until the peer's field (read_offset or write_offset) differs from seen, or the
  // ring is closed; false when the budget ran out. Adapts the budget.
  bool SpinWhile(int field, uint32_t seen);
  // Maps the data area's pages up to upTo (and a step beyond) unless *faulted covers them
  // already; *faulted is this side's mark for writing or for reading.
  void FaultIn(uint32_t* faulted, uint32_t upTo, bool forWrite) {
    if (upTo > *faulted) FaultInStep(faulted, upTo, forWrite);
  }
  void FaultInStep(uint32_t* faulted, uint32_t upTo, bool forWrite);

  std::string name_;
  platform::NamedEvent dataRead_;
  platform::NamedEvent dataWritten_;
  platform::NamedEvent* closedEvent_ = nullptr;
  platform::SharedMemory mapping_;
  uint8_t* data_ = nullptr;    // start of the data area
  uint32_t dataSize_ = 0;      // D

  // Writer state: published end, and the open batch.
  uint32_t writeOffset_ = 0;
  bool batchOpen_ = false;
  uint32_t cursor_ = 0;
  uint32_t batchPackets_ = 0;
  uint32_t peerAliveMs_ = 0;
  // The reader's read_offset as last seen (checked). The reader only moves it on towards
  // write_offset, so the room up to the kept value is never more than the room there is:
  // the room test uses it and looks at the shared field again only when it shows too little.
  uint32_t keptReadOffset_ = 0;

  // Reader state: next header to read, and the taken packet's checked geometry.
  uint32_t readOffset_ = 0;
  bool taken_ = false;
  uint32_t takenPayload_ = 0;
  uint32_t takenSize_ = 0;
  uint32_t takenNext_ = 0;
  // The writer's write_offset as last seen (checked): everything before it is published, so
  // the shared field is looked at again only once readOffset_ has caught up with it.
  uint32_t keptWriteOffset_ = 0;
  // The reader_tick this side stored last, once it has stored one.
  uint32_t keptTick_ = 0;
  bool tickStored_ = false;

  // How far into the data area this side has mapped the pages (FaultIn), as writer and as
  // reader; the first lap only (the marks only grow).
  uint32_t writeFaulted_ = 0;
  uint32_t readFaulted_ = 0;

  bool broken_ = false;
  uint32_t spinBudget_ = 256;  // current spin rounds before a block (SpinWhile)
};

}  // namespace NS_TqSys
