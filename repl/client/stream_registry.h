// The process-wide registry of open datastreams, by the MQ connection each was opened on, and
// the dispatch of received messages to them.
//
// An entry holds one reference on its stream: taken when the stream is inserted after a
// successful open, dropped when it is removed (close, free, a close from the server, library
// clean-up). A stream has at most one entry. The registry's lock is held only while entries are
// inserted, removed or collected; no stream code runs under it, except that a stream's close
// removes its entry while it holds its own lock (the registry lock is always the inner one).
#pragma once

#include <cstdint>
#include <vector>

#include "TqReplClient.h"

namespace nm_TqReplClient {

// What the registry and the dispatch need of a datastream (CStream implements it).
class IRegisteredStream : public IRc {
 public:
  // Offers a server message; true when it is this stream's (sender equal to its server's
  // address, channel id equal to its channel), whatever its processing gave.
  virtual bool Offer(IReplLLMsg* msg, const char* from, uint64_t channel) = 0;
  // The timer tick, once per dispatch call.
  virtual void Tick() = 0;
  // The close of the library's clean-up: CLOSE with reason 0 when opened or further, the
  // storage's OnClose.
  virtual TqErr Close() = 0;
};

// Adds the stream under the connection (one reference); nothing when it is already there.
void registryInsert(TQMQ_CONN_HANDLE conn, IRegisteredStream* stream);
// Removes the stream's entry and drops its reference; false when it had none.
bool registryRemove(IRegisteredStream* stream);
// Every entry, in registry order, moved out of the registry with its reference.
std::vector<IRegisteredStream*> registryTakeAll();
size_t registryCount();

// The dispatch of TqReplProcessMessage: offers a server message to the connection's streams in
// registry order until one takes it, and ticks every one of them. 1 for a server's replication
// message, else 0.
int dispatchMessage(TQMQ_CONN_HANDLE conn, IReplLLMsg* msg);

}  // namespace nm_TqReplClient
