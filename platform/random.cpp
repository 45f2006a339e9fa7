/*
 * randomBytes reads a process-wide atomic pointer to a RandomSource, which starts at kSystem, the
 * getrandom-based fill. setRandomSource swaps that pointer and reports the system source as null.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

bool systemFill(void* out, size_t size) {
  auto p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    // An interrupted call is retried; any other failure, or a call returning no bytes, ends with
    // false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

const RandomSource kSystem{&systemFill};
std::atomic<const RandomSource*> g_source{&kSystem};

}  // namespace

bool randomBytes(void* out, size_t size) {
  return g_source.load(std::memory_order_acquire)->fill(out, size);
}

const RandomSource& systemRandomSource() { return kSystem; }

const RandomSource* setRandomSource(const RandomSource* source) {
  const RandomSource* prev = g_source.exchange(source ? source : &kSystem);
  // Because kSystem maps to null, handing back either the returned value or null restores the
  // system source.
  return prev == &kSystem ? nullptr : prev;
}

}  // namespace platform
