// A heap of its own for one owner: the stand-in for a separately created allocator space
// (create with an initial capacity and a lock flag, allocate, free, destroy).
//
// An arena keeps track of every block it handed out, so destroying it frees whatever is still
// allocated in one go. The initial capacity is the size the owner expects to use; the arena
// grows past it on demand like the heap it stands in for. Without the lock flag the owner must
// serialise every call on one arena itself; with it, calls may come from any thread.
#pragma once

#include <cstddef>

namespace platform {

struct Arena;

// A new arena, or null when memory is exhausted.
Arena* arenaCreate(size_t capacity, bool locked);
// size bytes (at least 1), aligned for any scalar type; null when memory is exhausted or the
// arena is null.
void* arenaAlloc(Arena* arena, size_t size);
// Gives back a block of this arena; null does nothing.
void arenaFree(Arena* arena, void* block);
// Frees every block still allocated and the arena itself; null does nothing.
void arenaDestroy(Arena* arena);
// Bytes currently handed out (the sizes asked for); 0 for null.
size_t arenaInUse(const Arena* arena);
// The capacity the arena was created with; 0 for null.
size_t arenaCapacity(const Arena* arena);

}  // namespace platform
