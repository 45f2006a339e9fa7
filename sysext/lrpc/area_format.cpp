/*
 * Lays out the shared area: a header of little-endian 32-bit words at fixed offsets, followed by
 * blocks handled by a first-fit allocator. Each block starts with a tag and a size and ends with a
 * tag. Free blocks also repeat their size just before the closing tag and sit on a doubly linked
 * list whose head is the m_avail sentinel in the header. These repeated sizes let freeBlock find
 * and merge the free neighbours on both sides. Every offset read from the area is range-checked
 * before use because the other process writes the same bytes, and list walks are bounded by
 * walkLimit. allocateBlock and freeBlock must run under the memory mutex, as CArea's entries
 * ensure.
 */
#include "sysext/lrpc/area_format.h"

#include "common/bytes.h"
#include "sysext/lrpc/lrpc_log.h"

namespace NS_TqLRPC {

// The byte order is fixed to little-endian, whatever the host, so both processes read the same
// values.
int32_t AreaView::get(uint32_t offset) const {
  return static_cast<int32_t>(tq::loadLE32(base + offset));
}

void AreaView::set(uint32_t offset, int32_t value) const {
  tq::storeLE32(base + offset, static_cast<uint32_t>(value));
}

// A used block needs a used tag at both ends, a size of at least kMinFreeBlock and its whole span
// inside the area. Unlike a free block, it stores no copy of its size at the end.
bool AreaView::isUsedBlock(int64_t offset) const {
  if (offset < kHeaderSize || !holds(offset, kBlockFrame)) return false;
  const uint32_t at = static_cast<uint32_t>(offset);
  const int64_t size = get(at + kBlockSize);
  return static_cast<uint32_t>(get(at + kTag)) == kUsedTag && size >= kMinFreeBlock &&
         holds(offset, static_cast<uint64_t>(size)) &&
         static_cast<uint32_t>(get(at + static_cast<uint32_t>(size) - 4)) == kUsedTag;
}

namespace {

// Whether offset is a free block with its whole frame inside the area.
bool isFreeBlock(const AreaView& v, int64_t offset) {
  // The frame is checked to fit before any of its fields is read, so a bad offset from the list
  // never reads outside the area.
  if (offset < kHeaderSize || !v.holds(offset, kMinFreeBlock)) return false;
  const uint32_t at = static_cast<uint32_t>(offset);
  const int64_t size = v.get(at + kBlockSize);
  if (static_cast<uint32_t>(v.get(at + kTag)) != kFreeTag || size < kMinFreeBlock ||
      !v.holds(offset, static_cast<uint64_t>(size)))
    return false;
  const uint32_t end = at + static_cast<uint32_t>(size);
  // The size at end-8 must match the size at the start. A block whose size field was changed but
  // whose end was not is rejected.
  return v.get(end - 8) == size && static_cast<uint32_t>(v.get(end - 4)) == kFreeTag;
}

// A predecessor in the free list: m_avail or a free block.
bool isFreeLink(const AreaView& v, int64_t offset) {
  return offset == kAvailOffset || isFreeBlock(v, offset);
}

// The most free blocks an area of this size can hold: bounds every walk of the list, so a
// list that a peer turned into a loop ends.
uint32_t walkLimit(const AreaView& v) { return v.size / kMinFreeBlock + 1; }

// Writes only the tags and the two size copies. The list links are left as they were, and each
// caller sets them itself.
void writeFreeFrame(const AreaView& v, uint32_t at, uint32_t size) {
  v.set(at + kTag, static_cast<int32_t>(kFreeTag));
  v.set(at + kBlockSize, static_cast<int32_t>(size));
  v.set(at + size - 8, static_cast<int32_t>(size));
  v.set(at + size - 4, static_cast<int32_t>(kFreeTag));
}

// Takes a checked free block out of the list. Its neighbours in the list must be checked
// links (the caller checked them), so nothing here can fail.
void unlinkFree(const AreaView& v, uint32_t at) {
  // prev may be the m_avail sentinel, whose next field lives in the header. That is why linksSound
  // accepts it as a link.
  const int32_t prev = v.get(at + kPrevFree);
  const int32_t next = v.get(at + kNextFree);
  v.set(static_cast<uint32_t>(prev) + kNextFree, next);
  if (next != -1) v.set(static_cast<uint32_t>(next) + kPrevFree, prev);
}

// Whether a free block's list neighbours are sound, so that it can be unlinked.
bool linksSound(const AreaView& v, uint32_t at) {
  // A next of -1 ends the list and is sound. A prev must be the sentinel or a checked free block.
  const int32_t next = v.get(at + kNextFree);
  return isFreeLink(v, v.get(at + kPrevFree)) && (next == -1 || isFreeBlock(v, next));
}

}  // namespace

// The sentinel has size 0, so the first-fit search never picks it and isFreeBlock never mistakes
// it for a block. The rest of the area becomes one free block, starting at kHeaderSize, as the
// only entry in the list.
void writeFreshArea(const AreaView& v, int32_t callCount) {
  v.set(kVersion, kAreaVersion);
  v.set(kClientPid, -1);
  v.set(kAreaSize, static_cast<int32_t>(v.size));
  v.set(kSchemeBlockSize, 0);
  v.set(kSchemeBlockOffset, -1);
  v.set(kEventsBlockOffset, -1);
  v.set(kCallCount, callCount);
  v.set(kFirstCallOffset, -1);
  v.set(kLastCallOffset, -1);
  v.set(kAvailOffset + kTag, static_cast<int32_t>(kFreeTag));
  v.set(kAvailOffset + kBlockSize, 0);
  v.set(kAvailOffset + kNextFree, static_cast<int32_t>(kHeaderSize));
  v.set(kAvailOffset + kPrevFree, static_cast<int32_t>(kAvailOffset));
  v.set(kMarker, static_cast<int32_t>(kUsedTag));
  writeFreeFrame(v, kHeaderSize, v.size - kHeaderSize);
  v.set(kHeaderSize + kNextFree, -1);
  v.set(kHeaderSize + kPrevFree, static_cast<int32_t>(kAvailOffset));
}

TqErr allocateBlock(const AreaView& v, uint32_t size, int32_t callIndex, uint32_t* payload) {
  // A zero-byte request still gets a real block, so every payload offset belongs to a block that
  // freeBlock can check.
  if (size == 0) size = 1;
  // Besides the limit itself, this also covers areas smaller than 80 bytes, where v.size - 80
  // would wrap.
  if (v.size < 80 || size > v.size - 80) return TQERR_COMMON_BUFFER_TOO_LARGE;
  const uint32_t needed = size + kBlockFrame;
  LRPC_TRACE("newBlockSize %d", static_cast<int>(needed));

  // First fit.
  uint32_t prev = kAvailOffset;
  LRPC_TRACE("pCurr offset %d", static_cast<int>(prev));
  // prev always trails cur as the link that points at it. The no-split branch needs it to take cur
  // out of the list.
  int32_t cur = v.get(prev + kNextFree);
  uint32_t steps = 0;
  for (;;) {
    if (cur == -1) {
      LRPC_ERROR(TQERR_COMMON_NO_MEMORY, "Cannot alloc block with size %d", static_cast<int>(size));
      return TQERR_COMMON_NO_MEMORY;
    }
    // Every visited block is checked, and the step count is capped, so a corrupted or looping list
    // ends in an error instead of a wild read or an endless loop.
    if (!isFreeBlock(v, cur) || ++steps > walkLimit(v)) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Cannot get next free block - invalid offset %d", cur);
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    LRPC_TRACE("pNext offset %d", cur);
    LRPC_TRACE("pNext->m_blockSize %d", v.get(static_cast<uint32_t>(cur) + kBlockSize));
    if (static_cast<uint32_t>(v.get(static_cast<uint32_t>(cur) + kBlockSize)) >= needed) break;
    prev = static_cast<uint32_t>(cur);
    cur = v.get(prev + kNextFree);
  }

  const uint32_t found = static_cast<uint32_t>(cur);
  const uint32_t foundSize = static_cast<uint32_t>(v.get(found + kBlockSize));
  // For example, a 200-byte free block with 120 bytes needed leaves an overweight of 80.
  const uint32_t overweight = foundSize - needed;
  LRPC_TRACE("overweight %d", static_cast<int>(overweight));
  uint32_t block = found;
  uint32_t blockSize = foundSize;
  // When the overweight exceeds a frame, the free block shrinks in place to the overweight and the
  // used block takes the top part. In the example, the free frame becomes 80 bytes and the used
  // block starts at found+80, with no change to the list.
  if (overweight > kBlockFrame) {
    // The free block keeps its place in the list and its start; the new block is its top.
    writeFreeFrame(v, found, overweight);
    block = found + overweight;
    blockSize = needed;
    LRPC_TRACE("pNewBlock offset %d", static_cast<int>(block));
  } else {
    LRPC_TRACE("overweight %d is less then MINIMUM_FREE_MEM_BLOCK_SIZE %d",
               static_cast<int>(overweight), static_cast<int>(kMinFreeBlock));
    // Otherwise the whole block is taken, overweight included, so blockSize stays foundSize. The
    // block is unlinked by joining prev to its successor, which is checked before anything is
    // written.
    const int32_t next = v.get(found + kNextFree);
    if (next != -1 && !isFreeBlock(v, next)) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Cannot get next next free block");
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    v.set(prev + kNextFree, next);
    if (next != -1) v.set(static_cast<uint32_t>(next) + kPrevFree, static_cast<int32_t>(prev));
  }
  // A new used block has no next call (-1) and no event (-1). callIndex is stored as given, so the
  // trailing tag goes at block+blockSize-4.
  v.set(block + kTag, static_cast<int32_t>(kUsedTag));
  v.set(block + kBlockSize, static_cast<int32_t>(blockSize));
  v.set(block + kNextCall, -1);
  v.set(block + kCallIndex, callIndex);
  v.set(block + kEventIndex, -1);
  v.set(block + blockSize - 4, static_cast<int32_t>(kUsedTag));
  *payload = block + kPayloadOffset;
  LRPC_TRACE("offset %d", static_cast<int>(block));
  return TQERR_OK;
}

// Merges the freed block with any free neighbour below or above it and puts the result at the head
// of the free list. Every check runs before the first write, so a rejected call leaves the area
// exactly as it was.
TqErr freeBlock(const AreaView& v, uint32_t payload) {
  LRPC_TRACE("FreeBuffer");
  const int64_t block64 = int64_t{payload} - kPayloadOffset;
  // payload is checked against v.size before isUsedBlock, whose span check then keeps every read
  // below within the area.
  if (payload >= v.size || !v.isUsedBlock(block64)) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid block to free pointer");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  const uint32_t block = static_cast<uint32_t>(block64);
  const uint32_t size = static_cast<uint32_t>(v.get(block + kBlockSize));
  LRPC_TRACE("pBlockToFree offset %d", static_cast<int>(block));
  LRPC_TRACE("pBlockToFree size %d", static_cast<int>(size));

  // Check both neighbours and their list links before anything changes.
  int64_t low = -1;
  // The word just below the block is the low neighbour's closing tag. A free neighbour also
  // carries its size at block-8, which leads back to its start.
  const uint32_t lowTag = static_cast<uint32_t>(v.get(block - 4));
  if (lowTag == kFreeTag) {
    const int64_t lowSize = v.get(block - 8);
    low = int64_t{block} - lowSize;
    LRPC_TRACE("pLowBlockPadding->m_blockSize %d", static_cast<int>(lowSize));
    // The neighbour found from its end must agree from its start as well, so both size copies have
    // to match.
    if (lowSize < kMinFreeBlock || !isFreeBlock(v, low) || v.get(static_cast<uint32_t>(low) + kBlockSize) != lowSize) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Wrong padding value in low adjoining block");
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    if (!linksSound(v, static_cast<uint32_t>(low))) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Cannot get low prev free block");
      return TQERR_COMMON_INTERNAL_ERROR;
    }
  } else if (lowTag != kUsedTag) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Wrong padding value in low adjoining block");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  int64_t high = -1;
  const uint32_t highAt = block + size;
  // A block ending exactly at v.size has no high neighbour.
  if (highAt < v.size) {
    if (!v.holds(highAt, 4)) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Wrong padding value in high adjoining block");
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    const uint32_t highTag = static_cast<uint32_t>(v.get(highAt));
    if (highTag != kUsedTag) {
      if (highTag != kFreeTag || !isFreeBlock(v, highAt)) {
        LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Wrong padding value in high adjoining block");
        return TQERR_COMMON_INTERNAL_ERROR;
      }
      if (!linksSound(v, highAt)) {
        LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Cannot get high next free block");
        return TQERR_COMMON_INTERNAL_ERROR;
      }
      high = highAt;
    }
  }
  // The list head is checked too, because the merged block is pushed in front of it and its prev
  // field is rewritten.
  const int32_t first = v.get(kAvailOffset + kNextFree);
  if (first != -1 && !isFreeBlock(v, first)) {
    LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Cannot get first free block");
    return TQERR_COMMON_INTERNAL_ERROR;
  }

  // For example, a low free block of 64, a freed block of 128 and a high free block of 96 become
  // one free block of 288 at the low block's start.
  uint32_t start = block;
  uint32_t merged = size;
  if (low >= 0) {
    LRPC_TRACE("pLow offset %d", static_cast<int>(low));
    unlinkFree(v, static_cast<uint32_t>(low));
    start = static_cast<uint32_t>(low);
    merged += static_cast<uint32_t>(v.get(start + kBlockSize));
    LRPC_TRACE("pLow->m_blockSize %d", static_cast<int>(merged));
  }
  if (high >= 0) {
    LRPC_TRACE("pHigh offset %d", static_cast<int>(high));
    unlinkFree(v, static_cast<uint32_t>(high));
    merged += static_cast<uint32_t>(v.get(static_cast<uint32_t>(high) + kBlockSize));
  }
  // The merged frame is written after both neighbours are unlinked, so its new end tag may
  // overwrite the high block's old one.
  writeFreeFrame(v, start, merged);
  const int32_t oldFirst = v.get(kAvailOffset + kNextFree);
  v.set(start + kNextFree, oldFirst);
  v.set(start + kPrevFree, static_cast<int32_t>(kAvailOffset));
  if (oldFirst != -1) v.set(static_cast<uint32_t>(oldFirst) + kPrevFree, static_cast<int32_t>(start));
  v.set(kAvailOffset + kNextFree, static_cast<int32_t>(start));
  LRPC_TRACE("pBlockToFree->m_nextFreeOffset %d", oldFirst);
  LRPC_TRACE("pBlockToFree->m_blockSize %d", static_cast<int>(merged));
  return TQERR_OK;
}

// Reports the payload bytes of all free blocks and the largest single payload, leaving the outputs
// untouched on error. It takes no lock of its own.
TqErr freeMemoryInfo(const AreaView& v, uint32_t* total, uint32_t* largest) {
  uint64_t sum = 0;
  uint32_t biggest = 0;
  int32_t cur = v.get(kAvailOffset + kNextFree);
  uint32_t steps = 0;
  while (cur != -1) {
    if (!isFreeBlock(v, cur) || ++steps > walkLimit(v)) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Cannot get next free block for current");
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    const uint32_t at = static_cast<uint32_t>(cur);
    LRPC_TRACE("GetFreeMemoryInfo: pCurr->m_nextFreeOffset %d", v.get(at + kNextFree));
    LRPC_TRACE("GetFreeMemoryInfo: pCurr->m_prevFreeOffset %d", v.get(at + kPrevFree));
    // Payload is block size minus the frame, the same amount that allocateBlock would need the
    // frame for.
    const uint32_t payload = static_cast<uint32_t>(v.get(at + kBlockSize)) - kBlockFrame;
    sum += payload;
    if (payload > biggest) biggest = payload;
    // Free payload can never reach the area size, so a larger sum means the list visits blocks
    // twice or holds bad sizes.
    if (sum >= v.size) {
      LRPC_ERROR(TQERR_COMMON_INTERNAL_ERROR, "Invalid totalSize value %d", static_cast<int>(sum));
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    cur = v.get(at + kNextFree);
  }
  *total = static_cast<uint32_t>(sum);
  *largest = biggest;
  return TQERR_OK;
}

}  // namespace NS_TqLRPC
