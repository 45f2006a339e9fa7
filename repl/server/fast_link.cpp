/*
 * Wraps one LRPCQ channel, which is created in the constructor and freed in the destructor.
 * Connect attaches it to a server whose name is built from the message-queue connection's node
 * name. Connect first drops any earlier connection, then sets the buffer size, connects, and
 * writes the greeting as two separate write batches, disconnecting again if a later step fails.
 * serverName_ is set only after the whole greeting succeeds, so connected() tells a finished
 * connect from a partial one.
 */
#include "repl/server/fast_link.h"

#include <cstring>
#include <new>

#include "common/wire/repl_protocol.h"
#include "repl/server/server_library.h"

namespace nm_TqReplServer {

FastLink::FastLink() {
  if (TqLRPCQCreate(&channel_) != 0 || !channel_) throw std::bad_alloc();
}

FastLink::~FastLink() {
  if (channel_) TqLRPCQFree(channel_);
}

TqErr FastLink::writeBatch(const void* data, uint32_t size) {
  // Each batch is a start, write and finish on the channel. A failed write is cancelled so the
  // channel is not left inside an open batch.
  TqErr e = TqLRPCQStartWriting(channel_);
  if (e != 0) return e;
  e = TqLRPCQWrite(channel_, data, size, kConnectTimeoutMs);
  if (e != 0) {
    TqLRPCQCancelWriting(channel_);
    return e;
  }
  return TqLRPCQFinishWriting(channel_);
}

TqErr FastLink::Connect(uint32_t bufferSize, TQMQ_CONN_HANDLE conn) {
  // Any earlier connection is dropped first, so a failure below leaves the link disconnected
  // rather than on the old server.
  Disconnect();
  // Room for the node name and its NUL; size goes in as the buffer length and comes back from the
  // call.
  char node[257];
  size_t size = sizeof node;
  TqErr e = TqMQGetNodeName(conn, node, &size);
  if (e != 0) return e;
  std::string name = std::string(nm_TqReplWire::kFastLinkChannelPrefix) + node;
  if (bufferSize != 0) {
    e = TqLRPCQSetBufferSize(channel_, bufferSize);
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Couldn't set buffer size (%u); lrpcq-server '%s'",
                  bufferSize, name.c_str());
      return e;
    }
  }
  e = TqLRPCQConnect(channel_, name.c_str(), kConnectTimeoutMs);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Couldn't connect to lrpcq-server '%s'", name.c_str());
    return e;
  }
  char app[257];
  size = sizeof app;
  e = TqMQGetAppName(conn, app, &size);
  if (e != 0) {
    TqLRPCQDisconnect(channel_);
    return e;
  }
  const uint32_t version = nm_TqReplWire::kFastLinkGreetingVersion;
  uint8_t versionBytes[4];
  // The version is stored little-endian so the bytes written are the same on any host.
  tq::storeLE32(versionBytes, version);
  // The length includes the terminating NUL.
  e = writeBatch(app, static_cast<uint32_t>(std::strlen(app) + 1));
  if (e == 0) e = writeBatch(versionBytes, sizeof versionBytes);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Couldn't write IDs to lrpcq-server '%s'", name.c_str());
    TqLRPCQDisconnect(channel_);
    return e;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Successfully connected to lrpcq-server '%s'", name.c_str());
  serverName_ = name;
  return 0;
}

TqErr FastLink::Disconnect() {
  if (!connected()) return 0;
  TqErr e = TqLRPCQDisconnect(channel_);
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "TqLRPCQDisconnect() failed; lrpcq-server '%s'",
                serverName_.c_str());
  } else {
    TQLOG_GATED(TqLogInfoEx, kLog, "Disconnected from lrpcq-server '%s'", serverName_.c_str());
  }
  // The name is cleared even when the disconnect fails, so connected() turns false either way.
  serverName_.clear();
  return e;
}

}  // namespace nm_TqReplServer
