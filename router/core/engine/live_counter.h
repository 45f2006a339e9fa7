// Live-object counters: one process-wide count per class of counted objects, raised by each
// constructor and lowered by each destructor, so that objects still alive after the stop can
// be reported by class name. The router's registry of counters (by name, reported at exit)
// takes these objects as they are.
//
//   class CThing : ... {
//     engine::LiveMark<engine::kLiveCThing> live_;
//   };
#pragma once

#include <atomic>
#include <cstdint>

namespace engine {

struct LiveCounter {
  const char* name;
  std::atomic<uint32_t> count{0};
};

// A member that counts its owner; copies count as objects of their own.
template <LiveCounter& Counter>
class LiveMark {
 public:
  LiveMark() { Counter.count.fetch_add(1, std::memory_order_relaxed); }
  LiveMark(const LiveMark&) : LiveMark() {}
  LiveMark& operator=(const LiveMark&) { return *this; }
  ~LiveMark() { Counter.count.fetch_sub(1, std::memory_order_relaxed); }
};

// The counters of the runtime layer's classes (defined in live_counter.cpp).
extern LiveCounter kLiveCBytesWLenPriorityI;
extern LiveCounter kLiveCBytesWLenI;
extern LiveCounter kLiveCLLMsgBuffer;
extern LiveCounter kLiveCComposerAsIBytesWLenPriority;
extern LiveCounter kLiveIocpTask;
extern LiveCounter kLiveCSchJob;

}  // namespace engine
