// The system's clocks moved on by the test: a test makes seconds pass for the code under test
// (time-outs, lifetimes, periods) without waiting for them. While the object lives it is the
// clock source of every thread of the process (platform::setClockSource); both the monotonic
// and the wall clock run at the system's pace plus the sum of what advance() added, or, once
// hold() stopped them, stand where they were then plus what advance() adds. One at a time per
// process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace tqtest {

class ShiftedClock {
 public:
  ShiftedClock() {
    offsetNs_.store(0);
    previous_ = platform::setClockSource(&kSource);
  }
  ~ShiftedClock() {
    platform::setClockSource(previous_);
    offsetNs_.store(0);
    heldMonotonicNs_.store(0);
  }
  ShiftedClock(const ShiftedClock&) = delete;
  ShiftedClock& operator=(const ShiftedClock&) = delete;

  void advance(std::chrono::milliseconds by) { offsetNs_ += static_cast<uint64_t>(by.count()) * 1000000u; }
  // Stops both clocks at the system's present readings: from now on only advance() moves them.
  void hold() {
    heldWall_ = platform::systemClockSource().wallTime();
    heldMonotonicNs_.store(platform::systemClockSource().monotonicNs());
  }

 private:
  static uint64_t monotonic() {
    uint64_t held = heldMonotonicNs_.load();
    return (held ? held : platform::systemClockSource().monotonicNs()) + offsetNs_.load();
  }
  static struct timespec wall() {
    struct timespec t =
        heldMonotonicNs_.load() ? heldWall_ : platform::systemClockSource().wallTime();
    uint64_t offset = offsetNs_.load();
    t.tv_sec += static_cast<time_t>(offset / 1000000000u);
    t.tv_nsec += static_cast<long>(offset % 1000000000u);
    if (t.tv_nsec >= 1000000000L) {
      t.tv_nsec -= 1000000000L;
      ++t.tv_sec;
    }
    return t;
  }

  static inline std::atomic<uint64_t> offsetNs_{0};
  // Not 0 while held; heldWall_ is written before it and read after it.
  static inline std::atomic<uint64_t> heldMonotonicNs_{0};
  static inline struct timespec heldWall_ = {};
  static inline const platform::ClockSource kSource{&monotonic, &wall};
  const platform::ClockSource* previous_ = nullptr;
};

}  // namespace tqtest
