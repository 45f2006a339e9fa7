// Random bytes from the kernel's generator (getrandom), for names and keys that must not be
// guessed. The generator in use can be swapped by a test (setRandomSource) to make its
// output known or to make it fail; the replacement applies to every thread of the process
// until restored.
//
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct RandomSource {
  // Fills size bytes; false when the generator failed (errno set).
  bool (*fill)(void* out, size_t size);
};

// Fills size bytes, going on after interruptions and short reads (the kernel hands out at
// most 32 MiB per call). False when the generator failed.
bool randomBytes(void* out, size_t size);

const RandomSource& systemRandomSource();
// Replaces the generator (null restores the system's) and returns the previous one (null for
// the system's). The source must outlive its use.
const RandomSource* setRandomSource(const RandomSource* source);

}  // namespace platform
