// Raw readings of the system's moving counters, for the crypto library's entropy pool: each is
// handed to the sink as the bytes of the system's own structure, since only their
// unpredictability matters. Every function tells whether the system answered.
//
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

using SampleSink = std::function<void(const void* data, size_t size)>;

enum class UsageOf { kSelf, kChildren, kThread };
// The resource usage (getrusage) of the process, its ended children or the calling thread.
bool sampleResourceUsage(UsageOf who, const SampleSink& sink);
// The process's CPU times and the clock ticks since an arbitrary point (times).
bool sampleProcessTimes(const SampleSink& sink);
// The system's memory, load and uptime figures (sysinfo).
bool sampleSystemInfo(const SampleSink& sink);
// The clocks of the system: realtime, monotonic, raw monotonic, boot time, and the CPU time of
// the process and of the calling thread; the count that answered.
int sampleClocks(const SampleSink& sink);
// The CPU time of the calling thread and of the process, in that order; the count that answered.
int sampleCpuClocks(const SampleSink& sink);

// Identifiers of the moment: process, parent, thread (kernel id), thread handle, current CPU,
// process group, each cut to 32 bits.
constexpr size_t kIdentifierCount = 6;
void sampleIdentifiers(uint32_t (&out)[kIdentifierCount]);

}  // namespace platform
