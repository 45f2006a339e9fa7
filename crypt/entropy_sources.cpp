/*
 * Gathers raw bytes for the random pool on Linux from the kernel's generator, /proc counter files,
 * resource-usage and clock samples, and, on x86, the processor's time-stamp counter, CPUID and
 * RDRAND. The slow-poll groups read their files through pollFiles and pass each answer to the
 * sink, asking stop before each source. The fast-poll groups push small fixed sets of values. One
 * static instance serves the whole process.
 */
#include "crypt/entropy_sources.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>
// TQCRYPT_X86 enables the CPUID, RDTSC and RDRAND paths; on other targets group 3 adds nothing,
// group 4 uses platform::counter() and group 5 is skipped.
#define TQCRYPT_X86 1
#endif

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/system_sample.h"
#include "platform/tick_count.h"

namespace NS_TqCrypt {
namespace {

// A slow-poll answer is read into a window of this size; longer files count with their start.
constexpr size_t kReadWindow = 32768;

// Returns how many files gave at least one byte. Stop is checked before each path, so an early
// stop returns the count reached so far.
int pollFiles(const char* const* paths, size_t count, IEntropySink& sink,
              const std::function<bool()>& stop) {
  // Static storage keeps the 32768-byte window off the stack, and thread_local gives each polling
  // thread its own window.
  static thread_local uint8_t window[kReadWindow];
  int answered = 0;
  for (size_t i = 0; i < count; ++i) {
    if (stop()) break;
    const size_t n = platform::fileReadStart(paths[i], window, sizeof window);
    // Only a read that returned bytes is passed on and counted.
    if (n > 0) {
      sink.add(window, n);
      ++answered;
    }
  }
  return answered;
}

// Adds the object's raw bytes; it is meant for scalar readings such as timer values.
template <typename T>
void addValue(IEntropySink& sink, const T& value) {
  sink.add(&value, sizeof value);
}

platform::SampleSink sinkOf(IEntropySink& sink) {
  // The lambda holds the sink by reference, so the SampleSink must not outlive the sink. Every
  // caller here uses it only within the same call.
  return [&sink](const void* data, size_t size) { sink.add(data, size); };
}

#ifdef TQCRYPT_X86
// Whether the processor has RDRAND (CPUID leaf 1, ECX bit 30); asked once per process.
bool hasRdrand() {
  // A static local initialised by a lambda runs the CPUID query once and is thread-safe in C++11.
  static const bool present = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1U << 30)) != 0;
  }();
  return present;
}

// The target attribute allows the intrinsic without enabling rdrnd for the whole file. Callers
// must check hasRdrand first, as group 5 does.
__attribute__((target("rdrnd"))) bool rdrand64(unsigned long long* out) {
  // A few retries, as the instruction may briefly run dry.
  for (int i = 0; i < 10; ++i)
    if (_rdrand64_step(out)) return true;
  return false;
}
#endif

class LinuxEntropySources final : public IEntropySources {
 public:
  bool systemGenerator(uint8_t* out, size_t size) override {
    return platform::randomBytes(out, size);
  }

  int pollNetwork(IEntropySink& sink, const std::function<bool()>& stop) override {
    static const char* const paths[] = {"/proc/net/dev", "/proc/net/snmp", "/proc/net/netstat",
                                        "/proc/net/sockstat"};
    return pollFiles(paths, sizeof paths / sizeof paths[0], sink, stop);
  }

  int pollDisks(IEntropySink& sink, const std::function<bool()>& stop) override {
    static const char* const paths[] = {"/proc/diskstats"};
    return pollFiles(paths, 1, sink, stop);
  }

  int pollSystemInformation(IEntropySink& sink, const std::function<bool()>& stop) override {
    static const char* const paths[] = {
        "/proc/stat",          "/proc/meminfo",         "/proc/vmstat",
        "/proc/loadavg",       "/proc/uptime",          "/proc/interrupts",
        "/proc/softirqs",      "/proc/zoneinfo",        "/proc/buddyinfo",
        "/proc/pagetypeinfo",  "/proc/schedstat",       "/proc/self/stat",
        "/proc/self/status",   "/proc/self/statm",      "/proc/self/io",
        "/proc/self/schedstat", "/proc/self/sched",     "/proc/self/smaps_rollup",
        "/proc/sys/kernel/random/entropy_avail",        "/proc/sys/fs/file-nr",
        "/proc/sys/fs/inode-nr", "/proc/locks",         "/proc/swaps",
        "/proc/cpuinfo",
    };
    return pollFiles(paths, sizeof paths / sizeof paths[0], sink, stop);
  }

  // Counts each usage kind that sampled, plus the number of answers sampleClocks reports, plus one
  // for process times. Stop is checked before each usage kind and before the clocks, but not
  // before process times.
  int pollResourceUsage(IEntropySink& sink, const std::function<bool()>& stop) override {
    int answered = 0;
    const platform::SampleSink add = sinkOf(sink);
    static const platform::UsageOf who[] = {platform::UsageOf::kSelf, platform::UsageOf::kChildren,
                                            platform::UsageOf::kThread};
    for (platform::UsageOf w : who) {
      if (stop()) return answered;
      if (platform::sampleResourceUsage(w, add)) ++answered;
    }
    if (stop()) return answered;
    answered += platform::sampleClocks(add);
    if (platform::sampleProcessTimes(add)) ++answered;
    return answered;
  }

  // Group numbers other than 1 to 5 add nothing.
  void fastPoll(int group, IEntropySink& sink) override {
    switch (group) {
      case 1: {
        uint32_t ids[platform::kIdentifierCount];
        platform::sampleIdentifiers(ids);
        // Reads ids[0] through ids[5], so platform::kIdentifierCount must be at least 6. The array
        // holds eight 32-bit words, which is 32 bytes.
        const uint32_t values[] = {
            ids[0], ids[1], ids[2], ids[3], ids[4],
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sink)),  // where the stack is
            ids[5],
            platform::tickCount(),
        };
        sink.add(values, sizeof values);
        break;
      }
      case 2: {
        const platform::SampleSink add = sinkOf(sink);
        platform::sampleCpuClocks(add);
        platform::sampleResourceUsage(platform::UsageOf::kThread, add);
        platform::sampleResourceUsage(platform::UsageOf::kSelf, add);
        platform::sampleSystemInfo(add);
        break;
      }
      case 3: {
        // Once per process: the processor's identification.
        static std::once_flag once;
        // After the first call in the process, the once_flag makes later calls add nothing,
        // whichever sink they pass.
        std::call_once(once, [&sink] {
#ifdef TQCRYPT_X86
          unsigned regs[4] = {};
          if (__get_cpuid(0, &regs[0], &regs[1], &regs[2], &regs[3]) != 0) sink.add(regs, sizeof regs);
#else
          (void)sink;
#endif
        });
        break;
      }
      case 4: {
#ifdef TQCRYPT_X86
        // Only the low 32 bits of the counter are added.
        const uint32_t tsc = static_cast<uint32_t>(__rdtsc());
        addValue(sink, tsc);
#else
        const uint64_t now = platform::counter();
        addValue(sink, now);
#endif
        break;
      }
      case 5: {
#ifdef TQCRYPT_X86
        if (!hasRdrand()) break;
        unsigned long long words[3];
        size_t got = 0;
        while (got < 3 && rdrand64(&words[got])) ++got;
        if (got > 0) sink.add(words, got * sizeof words[0]);
        // Clears the drawn words once they have been passed on.
        std::memset(words, 0, sizeof words);
#endif
        break;
      }
      default:
        break;
    }
  }

 private:
};

}  // namespace

// A function-local static, built on the first call and shared by every caller.
IEntropySources& linuxEntropySources() {
  static LinuxEntropySources sources;
  return sources;
}

}  // namespace NS_TqCrypt
