// The fast link of a server object: a local LRPCQ channel to its own router's replication
// module, the server "TqRepl_FastLink_<node>", over which DATA for protocol-12 clients goes as
// fast-link records (common/wire/fast_link_record.h). Connected when the server is bound,
// disconnected at unbind. Used under the library lock.
//
// Greeting after the connect, two write batches: the application name with its NUL (the
// router refuses a greeting without it), then the u32 12 (the fast-link protocol).
#pragma once

#include <cstdint>
#include <string>

#include "TqSys.h"

namespace nm_TqReplServer {

class FastLink {
 public:
  // How long the connect and the greeting wait for the router.
  static constexpr uint32_t kConnectTimeoutMs = 1000;

  // The channel is created here; bad_alloc when it cannot be.
  FastLink();
  ~FastLink();
  FastLink(const FastLink&) = delete;
  FastLink& operator=(const FastLink&) = delete;

  // Disconnects when connected, then connects to "TqRepl_FastLink_" + the connection's node
  // name and greets; bufferSize 0 keeps the queue's default. Each failure is logged and
  // returned (the channel is left disconnected).
  TqErr Connect(uint32_t bufferSize, TQMQ_CONN_HANDLE conn);
  // Disconnects when connected (logged); the LRPCQ result.
  TqErr Disconnect();

  bool connected() const { return !serverName_.empty(); }
  const std::string& serverName() const { return serverName_; }
  LrpcqChannel* channel() const { return channel_; }

 private:
  TqErr writeBatch(const void* data, uint32_t size);

  LrpcqChannel* channel_ = nullptr;
  std::string serverName_;  // empty while not connected
};

}  // namespace nm_TqReplServer
