/*
 * Serves monotonic and wall-clock readings through a replaceable ClockSource held in an atomic
 * pointer, which starts at the clock_gettime-based system source. setClockSource swaps the source
 * and returns the previous override. counter, monotonicMs and wallTime read through the active
 * source. monotonicCoarseMs uses the coarse kernel clock only while the system source is active.
 * deadlineAfterMs always reads the given clock directly.
 */
#include "platform/clock.h"

#include <atomic>

namespace platform {
namespace {

uint64_t systemMonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct timespec systemWallTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

const ClockSource kSystem{&systemMonotonicNs, &systemWallTime};
std::atomic<const ClockSource*> g_source{&kSystem};

}  // namespace

const ClockSource& systemClockSource() { return kSystem; }

const ClockSource* setClockSource(const ClockSource* source) {
  const ClockSource* prev = g_source.exchange(source ? source : &kSystem);
  // The system source is reported as nullptr, so passing the result back restores the earlier
  // state.
  return prev == &kSystem ? nullptr : prev;
}

uint64_t counter() { return g_source.load(std::memory_order_acquire)->monotonicNs(); }
uint64_t monotonicMs() { return counter() / 1000000u; }
uint64_t monotonicCoarseMs() {
  const ClockSource* source = g_source.load(std::memory_order_acquire);
  if (source != &kSystem) return source->monotonicNs() / 1000000u;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
struct timespec deadlineAfterMs(clockid_t clock, uint32_t timeoutMs) {
  struct timespec deadline;
  clock_gettime(clock, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  // Carries a nanosecond overflow into seconds: a clock at 0.9 s plus 300 ms gives 1 s and
  // 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

struct timespec wallTime() { return g_source.load(std::memory_order_acquire)->wallTime(); }

struct tm localWallTime() { return localTime(wallTime()); }

struct tm localTime(const struct timespec& wall) {
  struct tm local{};
  localtime_r(&wall.tv_sec, &local);
  return local;
}

}  // namespace platform
