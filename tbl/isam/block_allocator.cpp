/*
 * Hands out and takes back node slots of a BlockPool. A new heap block is carved when no listed
 * block has a free slot, and a block goes back to the heap when its last slot returns.
 */
#include "tbl/isam/block_allocator.h"

#include <cstring>

namespace NS_TqISAM {

namespace {
void* loadPtr(const void* p) {
  void* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void storePtr(void* p, const void* v) { std::memcpy(p, &v, sizeof v); }
}  // namespace

void* BlockPool::Allocate(size_t nodeSize) {
  if (nodeSize_ == 0) nodeSize_ = nodeSize;
  // One pool serves one node type; another size would not fit its slots.
  if (nodeSize != nodeSize_) throw std::bad_alloc();
  size_t slot = slotSize(nodeSize_);
  if (head_.next == &head_) {
    size_t bytes = sizeof(Block) + kSlotsPerBlock * slot;
    auto* b = static_cast<Block*>(platform::areaMalloc(bytes));
    if (!b) throw std::bad_alloc();
    ++blocks_;
    char* slots = reinterpret_cast<char*>(b + 1);
    for (size_t i = 0; i < kSlotsPerBlock; ++i) {
      char* s = slots + i * slot;
      storePtr(s, b);
      storePtr(s + 8, i + 1 < kSlotsPerBlock ? s + slot : nullptr);
    }
    // Slot 0 is handed out at once, so the new block starts with one slot in use and slot 1 as its
    // first free.
    b->inUse = 1;
    b->firstFree = slots + slot;
    pushFront(b);
    return slots + 8;
  }
  auto* b = static_cast<Block*>(head_.next);
  char* s = static_cast<char*>(b->firstFree);
  b->firstFree = loadPtr(s + 8);
  ++b->inUse;
  if (!b->firstFree) unlink(b);
  return s + 8;
}

void BlockPool::Deallocate(void* node) {
  char* s = static_cast<char*>(node) - 8;
  auto* b = static_cast<Block*>(loadPtr(s));
  --b->inUse;
  // Fullness is read before the slot is given back. A full block is on no list, so it is unlinked
  // only when it was not full, and pushed to the front when it was.
  bool wasFull = b->firstFree == nullptr;
  if (b->inUse == 0) {
    if (!wasFull) unlink(b);
    platform::areaFree(b);
    --blocks_;
    return;
  }
  storePtr(s + 8, b->firstFree);
  b->firstFree = s;
  if (wasFull) pushFront(b);
}

}  // namespace NS_TqISAM
