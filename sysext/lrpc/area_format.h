// The LRPC shared area: its byte format and its block allocator. Both processes map the area
// at different addresses, so everything inside it is a byte offset from its start; pointers
// are only handed to the caller of the process that computed them. All fields are 32-bit
// little-endian integers, offsets signed with -1 for none.
//
// Area header (offset 0, 56 bytes):
//   +0   m_version           3
//   +4   m_clientPid         process id of the client that has the area open; -1 when none
//   +8   m_areaSize          bytes of the whole area
//   +12  m_schemeBlockSize   bytes of the saved scheme (TqSchemeSaveSchemeToBlock); 0 until set
//   +16  m_schemeBlockOffset payload offset of the scheme block; -1 until set
//   +20  m_eventsBlockOffset payload offset of the events block (m_callCount busy bytes); -1
//   +24  m_callCount         concurrent calls, 1..54
//   +28  m_firstCallOffset   block offset of the first call to execute; -1 when none
//   +32  m_lastCallOffset    block offset of the last call to execute; -1 when none
//   +36  m_avail             head of the free list, laid out as a free block's first 16 bytes:
//                            tag 0x2d2d2d2d, size 0, next = first free block (-1), prev = 36
//   +52  m_marker            0x2b2b2b2b: also the tag of an allocated block below offset 56
//
// From 56 to m_areaSize: an unbroken sequence of blocks; a block's size counts all its bytes.
//
// Free block ("----", at least 25 bytes):     Allocated block ("++++"):
//   +0       m_tag 0x2d2d2d2d                    +0       m_tag 0x2b2b2b2b
//   +4       m_blockSize                         +4       m_blockSize
//   +8       m_nextFreeOffset (-1 at the end)    +8       m_nextCallOffset (-1)
//   +12      m_prevFreeOffset (36 for the first) +12      m_callIndex (-1: not a call)
//   size-8   m_blockSize again                   +16      m_eventIndex (-1: not posted)
//   size-4   m_tag                               +20      payload, m_blockSize - 24 bytes
//                                                size-4   m_tag
//
// At creation the header and one free block from 56 to the end; the scheme block and then the
// events block are allocated from the top, so the scheme block ends the area and the events
// block lies just below it. Allocation is first fit from the head of the list, splitting off
// the top of a block when more than 24 bytes remain; release merges with free neighbours and
// pushes the result at the head, so recently freed blocks are found first.
//
// The other process may be hostile or broken: every offset, size and link read from the area
// is checked against this process's own view (its size is the object's, never the header's)
// before it is used, walks are bounded, and a bad value fails with 3 and its log line. The
// functions here do no locking: the caller holds the memory mutex (the free-memory walk, which
// runs without it, only reads).
#pragma once

#include <cstdint>

#include "TqSys.h"

namespace NS_TqLRPC {

constexpr int32_t kAreaVersion = 3;
constexpr uint32_t kHeaderSize = 56;
constexpr uint32_t kAvailOffset = 36;
constexpr uint32_t kBlockFrame = 24;      // frame bytes of an allocated block
constexpr uint32_t kPayloadOffset = 20;   // payload offset inside a block
constexpr uint32_t kMinFreeBlock = 25;    // MINIMUM_FREE_MEM_BLOCK_SIZE
constexpr uint32_t kFreeTag = 0x2d2d2d2d;
constexpr uint32_t kUsedTag = 0x2b2b2b2b;
constexpr int32_t kMaxCallCount = 54;

// Header field offsets.
enum HeaderField : uint32_t {
  kVersion = 0,
  kClientPid = 4,
  kAreaSize = 8,
  kSchemeBlockSize = 12,
  kSchemeBlockOffset = 16,
  kEventsBlockOffset = 20,
  kCallCount = 24,
  kFirstCallOffset = 28,
  kLastCallOffset = 32,
  kMarker = 52,
};
// Block field offsets.
enum BlockField : uint32_t {
  kTag = 0,
  kBlockSize = 4,
  kNextFree = 8,
  kPrevFree = 12,
  kNextCall = 8,
  kCallIndex = 12,
  kEventIndex = 16,
};

// This process's view of an area: the base address and the size of its mapping.
struct AreaView {
  uint8_t* base = nullptr;
  uint32_t size = 0;

  int32_t get(uint32_t offset) const;         // offset + 4 <= size, checked by the caller
  void set(uint32_t offset, int32_t value) const;
  // Whether [offset, offset + len) lies inside the area.
  bool holds(int64_t offset, uint64_t len) const {
    return offset >= 0 && static_cast<uint64_t>(offset) + len <= size;
  }
  // Whether offset is an allocated block whose whole frame lies inside the area (past the
  // header), with its size and both tags in place.
  bool isUsedBlock(int64_t offset) const;
};

// Writes the header and the single free block of a new area of view.size bytes.
void writeFreshArea(const AreaView& v, int32_t callCount);

// Allocates a block with payload of at least size bytes (0 counts as 1) and callIndex in its
// frame; *payload receives the payload offset. 8 for a size above size - 80, 1 when no free
// block is large enough, 3 for a damaged free list (nothing changed).
TqErr allocateBlock(const AreaView& v, uint32_t size, int32_t callIndex, uint32_t* payload);
// Releases the block of a payload offset, merging it with free neighbours. 3, with nothing
// changed, for an offset that is not an allocated block's payload or damaged neighbours.
TqErr freeBlock(const AreaView& v, uint32_t payload);
// Total and largest free payload, walking the list without the mutex. 3 for a damaged list.
TqErr freeMemoryInfo(const AreaView& v, uint32_t* total, uint32_t* largest);

}  // namespace NS_TqLRPC
