#include "core/mq/lrpcq_ring.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/tick_count.h"

namespace NS_TqSys {

namespace {

enum HeaderField { kReadOffset = 0, kWriteOffset = 1, kReaderTick = 2, kClosed = 3,
                   kWriterWaiting = 4 };

struct PacketHeader {
  uint32_t marker;
  uint32_t size;
};
static_assert(sizeof(PacketHeader) == kLrpcqPacketHeaderSize);

void logSysError(const char* what, int err) {
  TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "lrpcq", "%s: win error %r",
              what, err);
}

std::atomic_ref<uint32_t> at(uint32_t* field) { return std::atomic_ref<uint32_t>(*field); }

// Pages mapped ahead at a time (FaultIn).
constexpr uint32_t kFaultStep = 256 << 10;

// Spin budget bounds, in rounds of a few pause instructions (a round is some 0.1 to 0.5 us).
constexpr uint32_t kMinSpin = 16;
constexpr uint32_t kMaxSpin = 1024;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
  _mm_pause();
  _mm_pause();
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace

uint32_t* LrpcqRing::Field(int index) const {
  return static_cast<uint32_t*>(mapping_.view) + index;
}

TqErr LrpcqRing::Create(const std::string& name, uint32_t size,
                        platform::NamedEvent* closedEvent, LrpcqRing** out) {
  if (size < kLrpcqMinBufferSize || size > kLrpcqMaxBufferSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  LrpcqRing* ring = new (std::nothrow) LrpcqRing();
  if (!ring) return TQERR_COMMON_NO_MEMORY;
  ring->name_ = name;
  ring->closedEvent_ = closedEvent;
  bool existed = false;
  std::string readName = name + "_Read", writtenName = name + "_Write",
              bufferName = name + "_Buffer";
  if (platform::namedEventCreate(readName.c_str(), false, true, &ring->dataRead_, &existed) != 0) {
    delete ring;
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  if (platform::namedEventCreate(writtenName.c_str(), false, false, &ring->dataWritten_,
                                 &existed) != 0) {
    delete ring;
    platform::namedEventUnlink(readName.c_str());
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  int err = platform::sharedMemoryCreate(bufferName.c_str(), size, &ring->mapping_, &existed);
  if (err) {
    logSysError("Couldn't create file mapping object", err);
    delete ring;
    platform::namedEventUnlink(readName.c_str());
    platform::namedEventUnlink(writtenName.c_str());
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  platform::sharedMemoryCloseHandle(&ring->mapping_);
  // A new object reads as zeros already; only the header and the first empty header are set.
  ring->data_ = static_cast<uint8_t*>(ring->mapping_.view) + kLrpcqHeaderSize;
  ring->dataSize_ = size - kLrpcqHeaderSize;
  at(ring->Field(kReadOffset)).store(0);
  at(ring->Field(kWriteOffset)).store(0);
  at(ring->Field(kClosed)).exchange(0);
  at(ring->Field(kWriterWaiting)).exchange(0);
  at(ring->Field(kReaderTick)).store(platform::tickCount());
  PacketHeader empty{kLrpcqMarker, 0};
  std::memcpy(ring->data_, &empty, sizeof empty);
  *out = ring;
  return 0;
}

TqErr LrpcqRing::Open(const std::string& name, uint32_t size, platform::NamedEvent* closedEvent,
                      LrpcqRing** out) {
  if (size < kLrpcqMinBufferSize || size > kLrpcqMaxBufferSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  LrpcqRing* ring = new (std::nothrow) LrpcqRing();
  if (!ring) return TQERR_COMMON_NO_MEMORY;
  ring->name_ = name;
  ring->closedEvent_ = closedEvent;
  std::string readName = name + "_Read", writtenName = name + "_Write",
              bufferName = name + "_Buffer";
  int err = platform::namedEventOpen(readName.c_str(), &ring->dataRead_);
  if (!err) err = platform::namedEventOpen(writtenName.c_str(), &ring->dataWritten_);
  if (err) {
    logSysError("Couldn't open event", err);
    delete ring;
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  // The size the peer asked for is mapped only when the object really has it (fstat), so the
  // bounds below all lie inside the mapping.
  err = platform::sharedMemoryOpenOwn(bufferName.c_str(), size, &ring->mapping_);
  if (err) {
    logSysError("Couldn't open file mapping", err);
    delete ring;
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  platform::sharedMemoryCloseHandle(&ring->mapping_);
  if (at(ring->Field(kReadOffset)).load() != 0 || at(ring->Field(kWriteOffset)).load() != 0) {
    delete ring;  // in use by someone else: leave it as it is
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  ring->data_ = static_cast<uint8_t*>(ring->mapping_.view) + kLrpcqHeaderSize;
  ring->dataSize_ = size - kLrpcqHeaderSize;
  at(ring->Field(kReaderTick)).store(platform::tickCount());
  *out = ring;
  return 0;
}

void LrpcqRing::UnlinkNames(const std::string& name) {
  platform::namedEventUnlink((name + "_Read").c_str());
  platform::namedEventUnlink((name + "_Write").c_str());
  platform::sharedMemoryUnlink((name + "_Buffer").c_str());
}

LrpcqRing::~LrpcqRing() {
  platform::namedEventClose(&dataRead_);
  platform::namedEventClose(&dataWritten_);
  platform::sharedMemoryClose(&mapping_);
}

void LrpcqRing::MarkClosed() {
  if (mapping_.view) at(Field(kClosed)).exchange(1);
}

TqErr LrpcqRing::Corrupt(const char* what, uint32_t value) {
  broken_ = true;
  MarkClosed();
  if (closedEvent_) platform::namedEventSet(closedEvent_);
  TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_LRPCQ_CORRUPTED, "lrpcq",
              "Ring %s corrupted: %s %u; channel closed", name_.c_str(), what, value);
  return TQERR_LRPCQ_CORRUPTED;
}

// Room for a packet of size bytes with its header and the empty header after it, from cursor
// up to limit: before limit when the cursor is below it; else up to the end of the area (the
// payload may end the area, the next header then going to 0) or, wrapped, from 0 up to limit.
bool LrpcqRing::Fits(uint32_t cursor, uint32_t limit, uint32_t size) const {
  uint64_t s8 = static_cast<uint64_t>(size) + 8, s16 = static_cast<uint64_t>(size) + 16;
  if (cursor < limit) return limit - cursor >= s16;
  uint64_t tail = dataSize_ - cursor;
  return tail >= s16 || (tail >= s8 && limit >= 8) || limit >= s8;
}

TqErr LrpcqRing::StartBatch() {
  if (batchOpen_) return TQERR_LRPCQ_WRITE_ALREADY;
  batchOpen_ = true;
  cursor_ = writeOffset_;
  batchPackets_ = 0;
  return 0;
}

TqErr LrpcqRing::LoadReadOffset() {
  const bool closed = at(Field(kClosed)).load(std::memory_order_relaxed) != 0;
  uint32_t readOffset = at(Field(kReadOffset)).load();
  if (closed) return TQERR_LRPCQ_CLOSED;  // the close comes first; nothing more is written
  if (readOffset > dataSize_ - kLrpcqPacketHeaderSize) return Corrupt("read offset", readOffset);
  keptReadOffset_ = readOffset;
  return 0;
}

// The writer's look at the header before a packet. The reader stores read_offset into the
// header's cache line after every packet; reading that line for every packet of a batch would
// pull it over from the reader each time, and make the reader's next store pull it back. So
// the first packet of a batch (the publication needs the line anyway) reads read_offset and
// closed, and the later ones use the kept read_offset (looked at again when it shows too
// little room) and the channel's closed event in place of closed: whoever sets closed
// (MarkClosed: a disconnect, a shutdown, a corrupted ring) sets that manual-reset event in the
// same step, and the event's state lies on a line of its own.
TqErr LrpcqRing::LookBeforeWriting() {
  if (broken_) return TQERR_LRPCQ_CLOSED;
  if (batchPackets_ == 0 || closedEvent_ == nullptr) return LoadReadOffset();
  return platform::namedEventIsSet(closedEvent_) ? TQERR_LRPCQ_CLOSED : 0;
}

TqErr LrpcqRing::TryWrite(const void* data, uint32_t size) {
  if (TqErr err = LookBeforeWriting()) return err;

  if (!Fits(cursor_, writeOffset_, size)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_OVERFLOW, "lrpcq",
                "Couldn't write packet packet size %d; write offset %d; current write offset "
                "%d; read offset %d; bufsz %d",
                size, writeOffset_, cursor_, at(Field(kReadOffset)).load(), dataSize_);
    return TQERR_COMMON_OVERFLOW;
  }
  // The peer-alive test needs the reader's present position; without it the kept one does
  // until it shows too little room (see keptReadOffset_).
  if (peerAliveMs_ != 0) {
    if (TqErr err = LoadReadOffset()) return err;
    if (keptReadOffset_ != writeOffset_ &&
        platform::tickCount() - at(Field(kReaderTick)).load(std::memory_order_relaxed) >=
            peerAliveMs_)
      return TQERR_LRPCQ_PEER_NOT_ALIVE;
  }
  if (!Fits(cursor_, keptReadOffset_, size)) {
    if (peerAliveMs_ == 0) {
      if (TqErr err = LoadReadOffset()) return err;
    }
    if (!Fits(cursor_, keptReadOffset_, size)) return TQERR_LRPCQ_NOWRITEABLE;
  }

  uint32_t payload = dataSize_ - (cursor_ + kLrpcqPacketHeaderSize) >= size
                         ? cursor_ + kLrpcqPacketHeaderSize
                         : 0;
  uint32_t end = payload + size;
  // The packet and the empty header after it (before the end of the area, or at 0).
  FaultIn(&writeFaulted_, dataSize_ - end < 2 * kLrpcqPacketHeaderSize ? dataSize_ : end + 8,
          true);
  PacketHeader header{kLrpcqMarker, size};
  std::memcpy(data_ + cursor_, &header, sizeof header);
  std::memcpy(data_ + payload, data, size);
  cursor_ = dataSize_ - end < kLrpcqPacketHeaderSize ? 0 : end;
  PacketHeader empty{kLrpcqMarker, 0};
  std::memcpy(data_ + cursor_, &empty, sizeof empty);
  ++batchPackets_;
  return 0;
}

TqErr LrpcqRing::WaitFor(platform::NamedEvent* event, uint32_t startTick, uint32_t timeoutMs) {
  uint32_t left = platform::kWaitInfinite;
  if (timeoutMs != platform::kWaitInfinite) {
    uint32_t elapsed = platform::tickCount() - startTick;
    if (elapsed >= timeoutMs) return TQERR_LRPCQ_TIMEOUT;
    left = timeoutMs - elapsed;
  }
  platform::NamedEvent* events[2] = {event, closedEvent_};
  int which = platform::waitForEvents(events, closedEvent_ ? 2 : 1, left);
  if (which == 0) return 0;
  if (which == 1) return TQERR_LRPCQ_CLOSED;
  if (which == platform::kWaitTimeout) return TQERR_LRPCQ_TIMEOUT;
  return TQERR_COMMON_SYSCALL_FAILED;
}

void LrpcqRing::FaultInStep(uint32_t* faulted, uint32_t upTo, bool forWrite) {
  const uint64_t step = static_cast<uint64_t>(*faulted) + kFaultStep;
  uint64_t to = upTo < step ? step : upTo;
  if (to > dataSize_) to = dataSize_;
  // A hint only: a kernel without it leaves the pages to fault at first touch.
  platform::sharedMemoryPrefault(&mapping_, kLrpcqHeaderSize + *faulted, to - *faulted, forWrite);
  *faulted = static_cast<uint32_t>(to);
}

bool LrpcqRing::SpinWhile(int field, uint32_t seen) {
  for (uint32_t round = 0; round < spinBudget_; ++round) {
    cpuRelax();
    if (at(Field(field)).load(std::memory_order_relaxed) != seen ||
        at(Field(kClosed)).load(std::memory_order_relaxed) != 0) {
      spinBudget_ = spinBudget_ * 2 > kMaxSpin ? kMaxSpin : spinBudget_ * 2;
      return true;
    }
  }
  spinBudget_ = spinBudget_ / 2 < kMinSpin ? kMinSpin : spinBudget_ / 2;
  return false;
}

TqErr LrpcqRing::Write(const void* data, uint32_t size, uint32_t timeoutMs) {
  if (!batchOpen_) return TQERR_LRPCQ_WRITE_NOT_STARTED;
  TqErr err = TryWrite(data, size);
  if (err != TQERR_LRPCQ_NOWRITEABLE) return err;
  if (timeoutMs == 0) return TQERR_LRPCQ_TIMEOUT;
  // A reader that is running releases soon: look again after a short spin before blocking.
  if (SpinWhile(kReadOffset, keptReadOffset_)) {
    err = TryWrite(data, size);
    if (err != TQERR_LRPCQ_NOWRITEABLE) return err;
  }

  // From here on every release wakes us; the exchange comes before the next look at
  // read_offset (in TryWrite), so a release between the two is never missed.
  at(Field(kWriterWaiting)).exchange(1);
  uint32_t start = platform::tickCount();
  for (;;) {
    err = TryWrite(data, size);
    if (err != TQERR_LRPCQ_NOWRITEABLE) break;
    err = WaitFor(&dataRead_, start, timeoutMs);
    if (err) break;
  }
  at(Field(kWriterWaiting)).exchange(0);
  return err;
}

TqErr LrpcqRing::Publish() {
  if (!batchOpen_) return 0;
  if (batchPackets_ != 0) {
    // Every packet byte is in place before the new end becomes visible to the reader.
    at(Field(kWriteOffset)).exchange(cursor_);
    writeOffset_ = cursor_;
    batchPackets_ = 0;
    if (platform::namedEventSet(&dataWritten_) != 0) return TQERR_COMMON_SYSCALL_FAILED;
  }
  batchOpen_ = false;
  return 0;
}

void LrpcqRing::Cancel() {
  batchOpen_ = false;
  batchPackets_ = 0;
  if (!data_) return;
  PacketHeader empty{kLrpcqMarker, 0};
  std::memcpy(data_ + writeOffset_, &empty, sizeof empty);
}

void LrpcqRing::SetWriterWaiting(int on) { at(Field(kWriterWaiting)).exchange(on ? 1 : 0); }

TqErr LrpcqRing::Read(const void** data, uint32_t* size, uint32_t timeoutMs) {
  if (broken_) return TQERR_LRPCQ_CLOSED;
  if (taken_) {
    *data = data_ + takenPayload_;
    *size = takenSize_;
    return 0;
  }
  uint32_t start = 0;
  bool spun = false, waiting = false, closedEvent = false;
  for (;;) {
    // Packets up to the kept end were published already; the shared end is looked at again
    // only once they are all read.
    if (keptWriteOffset_ == readOffset_) {
      uint32_t writeOffset = at(Field(kWriteOffset)).load();
      if (writeOffset > dataSize_ - kLrpcqPacketHeaderSize)
        return Corrupt("write offset", writeOffset);
      keptWriteOffset_ = writeOffset;
    }
    if (keptWriteOffset_ != readOffset_) {
      PacketHeader header;
      std::memcpy(&header, data_ + readOffset_, sizeof header);
      if (header.marker != kLrpcqMarker) return Corrupt("marker", header.marker);
      uint32_t payload;
      if (dataSize_ - (readOffset_ + kLrpcqPacketHeaderSize) >= header.size)
        payload = readOffset_ + kLrpcqPacketHeaderSize;
      else if (readOffset_ >= kLrpcqPacketHeaderSize &&
               header.size <= readOffset_ - kLrpcqPacketHeaderSize)
        payload = 0;  // wrapped: the payload lies before its own header
      else
        return Corrupt("packet size", header.size);
      uint32_t end = payload + header.size;
      FaultIn(&readFaulted_, dataSize_ - end < 2 * kLrpcqPacketHeaderSize ? dataSize_ : end + 8,
              false);
      taken_ = true;
      takenPayload_ = payload;
      takenSize_ = header.size;
      takenNext_ = dataSize_ - end < kLrpcqPacketHeaderSize ? 0 : end;
      *data = data_ + payload;
      *size = header.size;
      return 0;
    }
    if (closedEvent || at(Field(kClosed)).load(std::memory_order_relaxed) != 0)
      return TQERR_LRPCQ_CLOSED;
    if (timeoutMs == 0) return TQERR_LRPCQ_TIMEOUT;
    // A writer that is running publishes soon: spin once before the first block.
    if (!spun) {
      spun = true;
      if (SpinWhile(kWriteOffset, keptWriteOffset_)) continue;
    }
    if (!waiting) {
      waiting = true;
      start = platform::tickCount();
    }
    // After the closed event, one more look: what the peer published before it closed is
    // still delivered.
    TqErr err = WaitFor(&dataWritten_, start, timeoutMs);
    if (err == TQERR_LRPCQ_CLOSED)
      closedEvent = true;
    else if (err)
      return err;
  }
}

TqErr LrpcqRing::Release() {
  if (!taken_) return 0;
  // Only this side stores reader_tick once the ring is open: storing the value it holds
  // already would change nothing but dirty the header's cache line for the writer.
  uint32_t tick = platform::coarseTickCount();
  if (tick != keptTick_ || !tickStored_) {
    at(Field(kReaderTick)).store(tick, std::memory_order_relaxed);
    keptTick_ = tick;
    tickStored_ = true;
  }
  at(Field(kReadOffset)).exchange(takenNext_);
  readOffset_ = takenNext_;
  taken_ = false;
  if (at(Field(kWriterWaiting)).load() != 0 && platform::namedEventSet(&dataRead_) != 0)
    return TQERR_COMMON_SYSCALL_FAILED;
  return 0;
}

}  // namespace NS_TqSys
