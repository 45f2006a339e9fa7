// A heap of its own for one owner: the stand-in for a separately created allocator space
// (create with an initial capacity and a lock flag, allocate, free, destroy).
//
// An arena takes memory from the system in chunks of its capacity (the size the owner expects
// to use) and hands blocks out of them, so its blocks stay together and apart from the rest of
// the process's heap; it grows past the capacity on demand like the heap it stands in for. A
// chunk is reused or given back once all its blocks are freed, so the arena suits owners that
// free their blocks together (a rollback log at commit). Destroying it frees whatever is still
// allocated in one go. Without the lock flag the owner must serialise every call on one arena
// itself; with it, calls may come from any thread.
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
