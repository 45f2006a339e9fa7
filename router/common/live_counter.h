// Live-object counters: one process-wide count per class of counted objects, raised by each
// constructor and lowered by each destructor, so that objects still alive after the stop can
// be reported by class name ("class %s, cnt %d", category "IRC"). The registry is
// live_counter.cpp's (library tq_router_common); the router's core and its modules count their
// own classes through this header, and the host reports them after the stop.
//
// A counter defined at namespace scope registers itself in the process's registry (by class
// name, case-sensitive; a second counter of a name already registered is not entered) during
// static initialisation; the registry lives from its first use to the process's exit.
//
//   tq::LiveCounter kLiveCThing("CThing");
//   class CThing : ... {
//     tq::LiveMark<kLiveCThing> live_;
//   };
#pragma once

#include <atomic>
#include <cstdint>

namespace tq {

struct LiveCounter {
  explicit LiveCounter(const char* className);
  LiveCounter(const LiveCounter&) = delete;
  LiveCounter& operator=(const LiveCounter&) = delete;

  const char* name;
  std::atomic<uint32_t> count{0};
};

// Enters name -> counter into the registry and sets the counter to 0; an entry of the same
// name stays as it is.
void registerObjectCounter(std::atomic<uint32_t>* counter, const char* className);
// For every registered counter that is not 0, in name order: the info line "class %s, cnt %d"
// (category "IRC"). Run after the stop, before the log closes.
void logLiveObjects();

// A member that counts its owner; copies count as objects of their own.
template <LiveCounter& Counter>
class LiveMark {
 public:
  LiveMark() { Counter.count.fetch_add(1, std::memory_order_relaxed); }
  LiveMark(const LiveMark&) : LiveMark() {}
  LiveMark& operator=(const LiveMark&) { return *this; }
  ~LiveMark() { Counter.count.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace tq
