/*
 * Keeps the registry of live-object counters by class name: each LiveCounter enters its count as
 * it is constructed, and logLiveObjects walks the map in name order.
 */
#include "router/common/live_counter.h"

#include <map>
#include <string>

#include "TqSys.h"

namespace tq {
namespace {

// Filled during static initialisation (one thread), read after main starts.
std::map<std::string, std::atomic<uint32_t>*>& registry() {
  // A local static, so the map exists before the first namespace-scope counter from any file
  // registers.
  static std::map<std::string, std::atomic<uint32_t>*> counters;
  return counters;
}

}  // namespace

LiveCounter::LiveCounter(const char* className) : name(className) {
  registerObjectCounter(&count, className);
}

void registerObjectCounter(std::atomic<uint32_t>* counter, const char* className) {
  counter->store(0, std::memory_order_relaxed);
  registry().emplace(className, counter);
}

void logLiveObjects() {
  for (const auto& [name, counter] : registry()) {
    uint32_t n = counter->load(std::memory_order_relaxed);
    if (n != 0) TQLOG_GATED(TqLogInfoEx, "IRC", "class %s, cnt %d", name.c_str(), static_cast<int>(n));
  }
}

}  // namespace tq
