#include "platform/arena.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace platform {

namespace {

// Every block carries this header in front of it: the links of the arena's list of live
// blocks (so that destroy can free them) and the size that was asked for.
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
};

}  // namespace

struct Arena {
  size_t capacity;
  bool locked;
  std::mutex mutex;  // used only when locked
  BlockHeader head;  // list of live blocks; guarded by mutex when locked, else by the owner
  size_t inUse;      // guarded like head
};

namespace {

class MaybeLock {
 public:
  explicit MaybeLock(Arena* arena) : arena_(arena) {
    if (arena_->locked) arena_->mutex.lock();
  }
  ~MaybeLock() {
    if (arena_->locked) arena_->mutex.unlock();
  }

 private:
  Arena* arena_;
};

}  // namespace

Arena* arenaCreate(size_t capacity, bool locked) {
  Arena* arena = new (std::nothrow) Arena;
  if (!arena) return nullptr;
  arena->capacity = capacity;
  arena->locked = locked;
  arena->head.prev = arena->head.next = &arena->head;
  arena->head.size = 0;
  arena->inUse = 0;
  return arena;
}

void* arenaAlloc(Arena* arena, size_t size) {
  if (!arena) return nullptr;
  if (size == 0) size = 1;
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!block) return nullptr;
  block->size = size;
  MaybeLock lock(arena);
  block->next = arena->head.next;
  block->prev = &arena->head;
  arena->head.next->prev = block;
  arena->head.next = block;
  arena->inUse += size;
  return block + 1;
}

void arenaFree(Arena* arena, void* memory) {
  if (!arena || !memory) return;
  BlockHeader* block = static_cast<BlockHeader*>(memory) - 1;
  {
    MaybeLock lock(arena);
    block->prev->next = block->next;
    block->next->prev = block->prev;
    arena->inUse -= block->size;
  }
  std::free(block);
}

void arenaDestroy(Arena* arena) {
  if (!arena) return;
  BlockHeader* block = arena->head.next;
  while (block != &arena->head) {
    BlockHeader* next = block->next;
    std::free(block);
    block = next;
  }
  delete arena;
}

size_t arenaInUse(const Arena* arena) { return arena ? arena->inUse : 0; }

size_t arenaCapacity(const Arena* arena) { return arena ? arena->capacity : 0; }

}  // namespace platform
