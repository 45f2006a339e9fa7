#include "platform/arena.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace platform {

namespace {

// The arena takes its memory from the system in chunks and hands blocks out of them by moving
// a pointer forward, so its blocks sit together, apart from the rest of the process's heap.
// A chunk counts its live blocks; a freed block's room is not reused on its own, but a chunk
// whose last block goes is reused from its start (the current chunk) or given back (any
// other). That suits an owner that allocates many small blocks and frees them together, like a
// rollback log emptied at every commit.
//
//   chunk:  ChunkHeader | block | block | ...            (chunk size: the capacity, or one
//   block:  BlockHeader | size bytes, padded to kAlign    larger block and its header)
constexpr size_t kAlign = alignof(std::max_align_t);

struct alignas(std::max_align_t) ChunkHeader {
  ChunkHeader* prev;
  ChunkHeader* next;
  size_t size;  // bytes after the header
  size_t used;  // bytes handed out from the start of the chunk
  size_t live;  // blocks not freed yet
};

struct alignas(std::max_align_t) BlockHeader {
  ChunkHeader* chunk;
  size_t size;  // as asked for
};

size_t roundUp(size_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

char* chunkData(ChunkHeader* c) { return reinterpret_cast<char*>(c + 1); }

}  // namespace

struct Arena {
  size_t capacity;
  bool locked;
  std::mutex mutex;      // used only when locked
  ChunkHeader head;      // list of chunks; guarded by mutex when locked, else by the owner
  ChunkHeader* current;  // the chunk blocks are taken from; guarded like head
  size_t inUse;          // guarded like head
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

ChunkHeader* newChunk(Arena* arena, size_t size) {
  auto* c = static_cast<ChunkHeader*>(std::malloc(sizeof(ChunkHeader) + size));
  if (!c) return nullptr;
  c->size = size;
  c->used = 0;
  c->live = 0;
  c->next = arena->head.next;
  c->prev = &arena->head;
  arena->head.next->prev = c;
  arena->head.next = c;
  return c;
}

void dropChunk(ChunkHeader* c) {
  c->prev->next = c->next;
  c->next->prev = c->prev;
  std::free(c);
}

}  // namespace

Arena* arenaCreate(size_t capacity, bool locked) {
  Arena* arena = new (std::nothrow) Arena;
  if (!arena) return nullptr;
  arena->capacity = capacity;
  arena->locked = locked;
  arena->head.prev = arena->head.next = &arena->head;
  arena->current = nullptr;
  arena->inUse = 0;
  return arena;
}

void* arenaAlloc(Arena* arena, size_t size) {
  if (!arena) return nullptr;
  if (size == 0) size = 1;
  if (size > SIZE_MAX / 2) return nullptr;
  const size_t need = sizeof(BlockHeader) + roundUp(size);
  MaybeLock lock(arena);
  ChunkHeader* c = arena->current;
  if (!c || c->size - c->used < need) {
    size_t chunkSize = arena->capacity > need ? roundUp(arena->capacity) : need;
    c = newChunk(arena, chunkSize);
    if (!c) return nullptr;
    // The chunk given up keeps its live blocks; it goes when the last of them is freed (or
    // at once when it has none).
    if (arena->current && arena->current->live == 0) dropChunk(arena->current);
    arena->current = c;
  }
  auto* block = reinterpret_cast<BlockHeader*>(chunkData(c) + c->used);
  c->used += need;
  ++c->live;
  block->chunk = c;
  block->size = size;
  arena->inUse += size;
  return block + 1;
}

void arenaFree(Arena* arena, void* memory) {
  if (!arena || !memory) return;
  BlockHeader* block = static_cast<BlockHeader*>(memory) - 1;
  MaybeLock lock(arena);
  ChunkHeader* c = block->chunk;
  arena->inUse -= block->size;
  if (--c->live > 0) return;
  if (c == arena->current)
    c->used = 0;
  else
    dropChunk(c);
}

void arenaDestroy(Arena* arena) {
  if (!arena) return;
  ChunkHeader* c = arena->head.next;
  while (c != &arena->head) {
    ChunkHeader* next = c->next;
    std::free(c);
    c = next;
  }
  delete arena;
}

size_t arenaInUse(const Arena* arena) { return arena ? arena->inUse : 0; }

size_t arenaCapacity(const Arena* arena) { return arena ? arena->capacity : 0; }

}  // namespace platform
