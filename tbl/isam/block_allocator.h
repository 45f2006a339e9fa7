// Node allocator of the non-unique index's multiset: tree nodes come from blocks of 1024 slots
// taken from the library's heap, so that a node costs a few pointer moves instead of a heap
// call, and a block goes back to the heap as soon as its last node is freed.
//
// Block (from the library's heap):
//
//   field        size              content
//   prev, next   8 + 8             links in the pool's list of blocks with a free slot
//   inUse        8                 slots handed out
//   firstFree    8                 first free slot of the block, null when none
//   slots        1024 x slotSize   each: owner (8, the block), then the storage of one node;
//                                  a free slot keeps the next free slot of its block at the
//                                  start of its node storage
//
// The pool's list holds the blocks that have at least one free slot; the block most recently
// given a free slot is used first. A block without a free slot is on no list.
//
// The containers copy and rebind the allocator; every copy refers to the same BlockPool, which
// the owner keeps alive longer than the container. Requests for more than one object (which a
// node-based container never makes) go to the heap directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/area.h"

namespace NS_TqISAM {

class BlockPool {
 public:
  static constexpr size_t kSlotsPerBlock = 1024;

  BlockPool() { head_.prev = head_.next = &head_; }
  ~BlockPool() = default;  // the container gives every node back before the pool goes
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Storage for one node of nodeSize bytes; raises std::bad_alloc when the heap has no room.
  void* Allocate(size_t nodeSize);
  void Deallocate(void* node);
  // Blocks currently held from the heap.
  size_t BlockCount() const { return blocks_; }

 private:
  struct Link {
    Link* prev;
    Link* next;
  };
  struct Block : Link {
    uint64_t inUse;
    void* firstFree;  // the owner field of the first free slot
  };

  static size_t slotSize(size_t nodeSize) { return 8 + (nodeSize + 7) / 8 * 8; }
  void unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  void pushFront(Block* b) {
    b->next = head_.next;
    b->prev = &head_;
    head_.next->prev = b;
    head_.next = b;
  }

  Link head_;
  size_t nodeSize_ = 0;
  size_t blocks_ = 0;
};

template <class T>
class block_allocator {
 public:
  using value_type = T;
  explicit block_allocator(BlockPool* pool) noexcept : pool_(pool) {}
  template <class U>
  block_allocator(const block_allocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(pool_->Allocate(sizeof(T)));
    void* p = n <= size_t(-1) / sizeof(T) ? platform::areaMalloc(n * sizeof(T)) : nullptr;
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1)
      pool_->Deallocate(p);
    else
      platform::areaFree(p);
  }
  BlockPool* pool() const noexcept { return pool_; }
  template <class U>
  bool operator==(const block_allocator<U>& o) const noexcept {
    return pool_ == o.pool();
  }

 private:
  BlockPool* pool_;
};

}  // namespace NS_TqISAM
