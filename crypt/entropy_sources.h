// The system entropy the random pool polls.
//
// The pool decides what it credits; the sources only gather bytes. The Linux sources stand
// in for what the pool was designed to poll: the kernel's generator (getrandom) for the
// hardware provider; /proc network, disk and system counters for the network statistics, disk
// performance counters and system information classes of the slow poll; resource usage and
// clock readings for the performance data; process, thread, memory and timer state, the
// time-stamp counter and the processor's own generator (RDRAND) for the fast poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace NS_TqCrypt {

// Receives the bytes of a poll.
class IEntropySink {
 public:
  virtual void add(const void* data, size_t size) = 0;

 protected:
  ~IEntropySink() = default;
};

class IEntropySources {
 public:
  virtual ~IEntropySources() = default;

  // The system's generator: fills exactly size bytes, or returns false.
  virtual bool systemGenerator(uint8_t* out, size_t size) = 0;

  // Slow-poll groups, in the order the slow poll runs them. Each gives every source's answer
  // to the sink and returns how many sources answered with data; before each source it asks
  // stop and returns at once when that says so.
  virtual int pollNetwork(IEntropySink& sink, const std::function<bool()>& stop) = 0;
  virtual int pollDisks(IEntropySink& sink, const std::function<bool()>& stop) = 0;
  virtual int pollSystemInformation(IEntropySink& sink, const std::function<bool()>& stop) = 0;
  virtual int pollResourceUsage(IEntropySink& sink, const std::function<bool()>& stop) = 0;

  // Fast-poll groups 1 (ids and ticks), 2 (times and memory), 3 (once per process: processor
  // identification), 4 (a timer value), 5 (the processor's generator when it has one).
  virtual void fastPoll(int group, IEntropySink& sink) = 0;
};

// The Linux sources; one process-wide instance.
IEntropySources& linuxEntropySources();

}  // namespace NS_TqCrypt
