#include "platform/area.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

constexpr size_t kLargest32 = 0xFFFFFFFFu;

// The heap exists once its name block has been made; creation happens at most once.
std::once_flag g_init_once;
std::atomic<char*> g_name{nullptr};
std::atomic<bool> g_created{false};

void create() {
  static const char kPrefix[] = "TqArea: ";
  const char* module = AreaModuleName();
  size_t len = sizeof(kPrefix) - 1 + std::strlen(module) + 1;
  char* name = static_cast<char*>(std::malloc(len));
  if (name) {
    std::memcpy(name, kPrefix, sizeof(kPrefix) - 1);
    std::strcpy(name + sizeof(kPrefix) - 1, module);
  }
  g_name.store(name, std::memory_order_release);
  g_created.store(true, std::memory_order_release);
}

inline void ensure() {
  if (!g_created.load(std::memory_order_acquire)) areaInit();
}

// count x size with the heap's 32-bit rule: when either factor reaches 65536 and the product
// overflows 32 bits, the request becomes the largest 32-bit size (which cannot be satisfied).
size_t product32(size_t count, size_t size) {
  if ((count | size) > 0xFFFFu) {
    if (count > kLargest32 || size > kLargest32) return SIZE_MAX;
    uint64_t p = static_cast<uint64_t>(count) * size;
    if (p > kLargest32) return SIZE_MAX;
    return static_cast<size_t>(p);
  }
  return count * size;
}

// The largest 32-bit request always fails here: no block of 4 GiB is handed out through this
// path, as on the original heap.
void* allocate_zeroed(size_t bytes) {
  if (bytes == SIZE_MAX) return nullptr;
  return std::calloc(1, bytes ? bytes : 1);
}

struct Teardown {
  ~Teardown() {
    // Runs after the module's static destructors that were constructed later; frees the name.
    std::free(g_name.exchange(nullptr));
  }
} g_teardown;

}  // namespace

bool areaInit() {
  bool created_now = false;
  std::call_once(g_init_once, [&] {
    create();
    created_now = true;
  });
  return created_now;
}

const char* areaName() { return g_name.load(std::memory_order_acquire); }

void* areaMalloc(size_t size) {
  ensure();
  return std::malloc(size ? size : 1);
}

void areaFree(void* block) { std::free(block); }

void* areaCalloc(size_t count, size_t size) {
  ensure();
  return allocate_zeroed(product32(count, size));
}

void* areaCallocErr(size_t count, size_t size, int* error) {
  if (error) *error = 0;
  return areaCalloc(count, size);
}

void* areaRealloc(void* block, size_t size) {
  ensure();
  if (!block) return areaMalloc(size);
  return std::realloc(block, size ? size : 1);
}

void* areaRecalloc(void* block, size_t count, size_t size) {
  ensure();
  size_t bytes = product32(count, size);
  if (bytes == SIZE_MAX) return nullptr;
  size_t old_usable = block ? malloc_usable_size(block) : 0;
  void* grown = areaRealloc(block, bytes);
  if (!grown) return nullptr;
  size_t new_usable = malloc_usable_size(grown);
  if (new_usable > old_usable) std::memset(static_cast<char*>(grown) + old_usable, 0, new_usable - old_usable);
  return grown;
}

uint32_t areaMSize(const void* block) {
  if (!block) return 0;
  size_t n = malloc_usable_size(const_cast<void*>(block));
  return n > kLargest32 ? static_cast<uint32_t>(kLargest32) : static_cast<uint32_t>(n);
}

bool areaKeepLargeBlocks(size_t keepBytes) {
  // 32 MiB is the largest threshold the allocator takes; setting either value also ends its
  // own adjustment of both, so both are set.
  constexpr int kMapThreshold = 32 << 20;
  const int keep = keepBytes > INT32_MAX ? INT32_MAX : static_cast<int>(keepBytes);
  return mallopt(M_MMAP_THRESHOLD, kMapThreshold) == 1 && mallopt(M_TRIM_THRESHOLD, keep) == 1;
}

void areaFreeSafe(void** slot) {
  if (slot && *slot) {
    areaFree(*slot);
    *slot = nullptr;
  }
}

}  // namespace platform
