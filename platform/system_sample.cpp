/*
 * Each sampler makes one system call and passes the bytes of the raw result structure to the sink.
 * The sink is called only when the call answered. A failure returns false, or is left out of the
 * count for the clock samplers.
 */
#include "platform/system_sample.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include "platform/process_info.h"

namespace platform {
namespace {

// One clock reading: the timespec reaches the sink only when clock_gettime succeeds.
bool sampleClock(clockid_t clock, const SampleSink& sink) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return false;
  sink(&ts, sizeof ts);
  return true;
}

}  // namespace

bool sampleResourceUsage(UsageOf who, const SampleSink& sink) {
  // Any value other than self or children selects the calling thread.
  int w = who == UsageOf::kSelf ? RUSAGE_SELF : who == UsageOf::kChildren ? RUSAGE_CHILDREN
                                                                          : RUSAGE_THREAD;
  rusage ru{};
  if (getrusage(w, &ru) != 0) return false;
  sink(&ru, sizeof ru);
  return true;
}

bool sampleProcessTimes(const SampleSink& sink) {
  tms t{};
  const clock_t ticks = times(&t);
  if (ticks == static_cast<clock_t>(-1)) return false;
  sink(&t, sizeof t);
  // The returned tick count goes to the sink as a second, separate call after the structure.
  sink(&ticks, sizeof ticks);
  return true;
}

bool sampleSystemInfo(const SampleSink& sink) {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return false;
  sink(&si, sizeof si);
  return true;
}

int sampleClocks(const SampleSink& sink) {
  static const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW,
                                     CLOCK_BOOTTIME, CLOCK_PROCESS_CPUTIME_ID,
                                     CLOCK_THREAD_CPUTIME_ID};
  int answered = 0;
  // Clocks that fail are skipped. For example, if one of the six is unsupported, five readings
  // reach the sink and 5 is returned.
  for (clockid_t c : clocks) answered += sampleClock(c, sink) ? 1 : 0;
  return answered;
}

int sampleCpuClocks(const SampleSink& sink) {
  return (sampleClock(CLOCK_THREAD_CPUTIME_ID, sink) ? 1 : 0) +
         (sampleClock(CLOCK_PROCESS_CPUTIME_ID, sink) ? 1 : 0);
}

void sampleIdentifiers(uint32_t (&out)[kIdentifierCount]) {
  out[0] = static_cast<uint32_t>(getpid());
  out[1] = static_cast<uint32_t>(getppid());
  out[2] = currentThreadId();
  // The thread handle goes through uintptr_t and keeps only its low 32 bits.
  out[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_self()));
  // sched_getcpu returns -1 on failure, which becomes 0xFFFFFFFF here.
  out[4] = static_cast<uint32_t>(sched_getcpu());
  out[5] = static_cast<uint32_t>(getpgrp());
}

}  // namespace platform
