#include "repl/client/stream_registry.h"

#include <map>
#include <mutex>

#include "common/wire/repl_protocol.h"
#include "platform/recursive_lock.h"

namespace nm_TqReplClient {

namespace {

struct Registry {
  platform::RecursiveLock lock;
  // Ordered by connection; streams of one connection in the order they were inserted.
  std::multimap<TQMQ_CONN_HANDLE, IRegisteredStream*> entries;  // guarded by lock
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static destructor that may close
  return *r;
}

// Releases the reference of a collected entry at scope end, also when the stream throws.
struct StreamRef {
  IRegisteredStream* stream;
  ~StreamRef() { stream->Release(); }
};

}  // namespace

void registryInsert(TQMQ_CONN_HANDLE conn, IRegisteredStream* stream) {
  Registry& r = registry();
  std::lock_guard<platform::RecursiveLock> hold(r.lock);
  for (const auto& e : r.entries)
    if (e.second == stream) return;
  stream->AddRef();
  r.entries.emplace(conn, stream);
}

bool registryRemove(IRegisteredStream* stream) {
  Registry& r = registry();
  IRegisteredStream* removed = nullptr;
  {
    std::lock_guard<platform::RecursiveLock> hold(r.lock);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
      if (it->second == stream) {
        removed = it->second;
        r.entries.erase(it);
        break;
      }
    }
  }
  // The caller holds its own reference, so this never destroys the stream under its lock.
  if (removed) removed->Release();
  return removed != nullptr;
}

std::vector<IRegisteredStream*> registryTakeAll() {
  Registry& r = registry();
  std::vector<IRegisteredStream*> out;
  std::lock_guard<platform::RecursiveLock> hold(r.lock);
  out.reserve(r.entries.size());
  for (const auto& e : r.entries) out.push_back(e.second);
  r.entries.clear();
  return out;
}

size_t registryCount() {
  Registry& r = registry();
  std::lock_guard<platform::RecursiveLock> hold(r.lock);
  return r.entries.size();
}

int dispatchMessage(TQMQ_CONN_HANDLE conn, IReplLLMsg* msg) {
  const char* from = "";
  uint64_t channel = UINT64_MAX;
  bool server = msg && !msg->IsNull() && msg->IsReplS2C();
  if (server) {
    if (msg->GetFrom(&from) != 0) from = "";
    const uint8_t* chan = nullptr;
    if (msg->GetChan(&chan) == 0) channel = nm_TqReplWire::loadChannelInfo(chan).id;
  }

  std::vector<IRegisteredStream*> streams;
  {
    Registry& r = registry();
    std::lock_guard<platform::RecursiveLock> hold(r.lock);
    auto range = r.entries.equal_range(conn);
    for (auto it = range.first; it != range.second; ++it) {
      it->second->AddRef();
      streams.push_back(it->second);
    }
  }

  bool taken = !server;
  for (size_t i = 0; i < streams.size(); ++i) {
    StreamRef ref{streams[i]};
    if (!taken) taken = streams[i]->Offer(msg, from, channel);
    streams[i]->Tick();
  }
  return server ? 1 : 0;
}

}  // namespace nm_TqReplClient
