// Private heap of one module ("TqArea").
//
// Every library that keeps its own heap (the core, table and extension libraries and the
// router) links this code and defines platform::AreaModuleName() to name its instance; the
// heap is then known as "TqArea: " followed by that name. Memory handed to callers must be
// freed by the module that allocated it, through the module's own free functions.
//
// Here the heap is a thin layer over the system allocator: it must not replace malloc or
// operator new of the process (a shared library that defines them interposes them for every
// module). What it keeps of the original allocator are its rules: the 32-bit size arithmetic
// of the zeroing calls, usable sizes and the null conventions.
//
// All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Defined once by each module that links the platform library ("TqSys", "TqMQRouter", ...).
const char* AreaModuleName();

// Creates the heap when it does not exist yet; true when this call created it.
bool areaInit();
// The heap's name text ("TqArea: " + module name), or null before the heap exists.
const char* areaName();

void* areaMalloc(size_t size);
void areaFree(void* block);
// Zero-filled count x size bytes. A product that does not fit 32 bits (checked when either
// factor is 65536 or more) asks for the largest 32-bit size and so fails with null.
void* areaCalloc(size_t count, size_t size);
// As areaCalloc, storing 0 in *error first when error is given.
void* areaCallocErr(size_t count, size_t size, int* error);
// Null block: as areaMalloc. On failure null is returned and the old block stays valid.
void* areaRealloc(void* block, size_t size);
// Realloc to count x size bytes; bytes past the old usable size are zero-filled.
void* areaRecalloc(void* block, size_t count, size_t size);
// Usable size of a block of this heap; 0 for null.
uint32_t areaMSize(const void* block);
// Frees *slot when it is not null and clears it.
void areaFreeSafe(void** slot);

// For a program that moves large blocks (the router: messages up to 16 MiB, copied from
// block to block at every step). By default the system allocator gives memory back at once
// when a large block is freed (its own mapping, or the top of a heap past a small margin),
// and the next block of that size is faulted in and zeroed page by page again, which costs
// more than the copies themselves. After this call blocks up to 32 MiB come from the heaps
// and up to keepBytes of free memory stay at the top of a heap for the next block.
// Process-wide; false when the allocator refused a setting.
bool areaKeepLargeBlocks(size_t keepBytes);

// Holders of a block of this heap, freed when the holder goes.
//   AreaBlock: for a callee that hands a block out through a uint8_t** (pass &block.p).
//   AreaDeleter: the deleter of a std::unique_ptr that owns a block.
struct AreaBlock {
  uint8_t* p = nullptr;
  AreaBlock() = default;
  ~AreaBlock() { areaFree(p); }
  AreaBlock(const AreaBlock&) = delete;
  AreaBlock& operator=(const AreaBlock&) = delete;
};

struct AreaDeleter {
  void operator()(void* block) const noexcept { areaFree(block); }
};

}  // namespace platform
