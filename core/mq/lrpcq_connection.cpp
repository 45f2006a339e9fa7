/*
 * Carries the router protocol's bytes for one MQ connection through a local-queue channel, in both
 * the NOLOCK and the LOCK thread-policy variants. TransportOpen creates the channel on first use
 * and reuses it on later opens. It then connects the channel to "lrpcqserv_" + LRPCQ_PORT, and the
 * send and receive methods move data under the channel's write and read locks. wakeLock_ guards
 * making, connecting and disconnecting the channel, and the shutdown that TransportWake and
 * TransportClose use to free blocked callers; it is taken after the channel's two locks when all
 * three are held. Both variants are instantiated here, and a static registrar hands their makers
 * to the connection factory.
 */
#include "core/mq/lrpcq_connection.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "core/mq/conn_factory.h"
#include "core/mq/conn_string.h"
#include "core/mq/lrpcq_channel.h"
#include "core/mq/lrpcq_server.h"
#include "core/mq/mq_clock.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

constexpr const char* kCategory = "tqmq-cli";
constexpr const char* kServerPrefix = "lrpcqserv_";
// A decoded packet buffer larger than this is given back after use.
constexpr size_t kKeptPacketCapacity = 1 << 20;

// Only the channel's timeout code is changed, so a send, receive or connect timeout reaches
// callers as TQERR_MQ_TIMEOUT; every other code passes through unchanged.
TqErr mapTimeout(TqErr err) { return err == TQERR_LRPCQ_TIMEOUT ? TQERR_MQ_TIMEOUT : err; }

bool isLocalHost(const std::string& host) {
  return host.empty() || strcasecmp(host.c_str(), "LOCALHOST") == 0 || host == "127.0.0.1";
}

}  // namespace

// Compared case-insensitively in IsSameConnection against the string's THREAD_POLICY.
template <>
const char* const CMqConnectionLRPCQ<CBaseMqConnectionNoLock>::kPolicyName = "NOLOCK";
template <>
const char* const CMqConnectionLRPCQ<CBaseMqConnectionLock>::kPolicyName = "LOCK";

// The channel object stays until the connection is destroyed, even while closed: under NOLOCK
// a receiving thread may still be on its way into the channel when another thread closes the
// transport.
template <class Policy>
CMqConnectionLRPCQ<Policy>::~CMqConnectionLRPCQ() {
  if (channel_) TqLRPCQFree(channel_);
}

template <class Policy>
bool CMqConnectionLRPCQ<Policy>::IsSameConnection(const char* connStr) {
  if (!connStr) return false;
  // A missing THREAD_POLICY counts as NOLOCK, so "LRPCQ_PORT=7" matches only the NOLOCK variant.
  // The port value itself is not compared: "LRPCQ_PORT=9;THREAD_POLICY=nolock" matches any NOLOCK
  // connection of this class.
  std::string policy = connStrLookup(connStr, "THREAD_POLICY");
  if (policy.empty()) policy = "NOLOCK";
  return connStrLookup(connStr, "PORT").empty() && !connStrLookup(connStr, "LRPCQ_PORT").empty() &&
         strcasecmp(policy.c_str(), kPolicyName) == 0;
}

template <class Policy>
TqErr CMqConnectionLRPCQ<Policy>::BeginMultiGet(TqMessage**, IRc**, bool, void*) {
  // Batched gets are not offered on this transport; EndMultiGet is an empty override.
  return TQERR_COMMON_NOT_IMPLEMENTED;
}

template <class Policy>
TqErr CMqConnectionLRPCQ<Policy>::TransportOpen(const char* connStr, int64_t* remaining,
                                                int* fatal) {
  if (!connStr || !remaining) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The stored pointer is set under wakeLock_, so TransportWake, which takes only that mutex, sees
  // either null or a fully constructed channel.
  if (!channel_) {
    auto* made = new (std::nothrow) LrpcqChannel();
    if (!made) return TQERR_COMMON_NO_MEMORY;
    std::lock_guard<std::mutex> w(wakeLock_);
    channel_ = made;
  }
  // Both channel locks come before wakeLock_. This keeps any reader or writer out of the channel
  // while it is disconnected and reconnected.
  LrpcqBothLocks locks(channel_);
  std::lock_guard<std::mutex> w(wakeLock_);
  channel_->Disconnect();  // a transport left open by an earlier failure
  std::string port = connStrLookup(connStr, "LRPCQ_PORT");
  std::string host = connStrLookup(connStr, "HOST");
  if (!isLocalHost(host))
    TQLOG_GATED(TqLogWarningEx, kCategory, "Lrpcq used, but host '%s' is not local", host.c_str());
  std::string server = kServerPrefix + port;
  // For example, "abc" and "0" fall back to the default size, and " 70000x" gives 70000, as the
  // tests show. A size the channel refuses, such as 512, fails the open before any connect
  // attempt.
  uint32_t bufferSize = static_cast<uint32_t>(connStrAtol(connStrLookup(connStr, "BUFSZ")));
  if (bufferSize == 0) bufferSize = kLrpcqDefaultBufferSize;
  if (channel_->SetBufferSize(bufferSize) != 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The remaining time is converted to milliseconds once and *remaining is not updated here; fatal
  // is never written.
  TqErr err = lrpcqConnect(channel_, server.c_str(), ticksToMs(*remaining));
  return mapTimeout(err);
}

template <class Policy>
void CMqConnectionLRPCQ<Policy>::TransportClose() {
  if (!channel_) return;
  {
    std::lock_guard<std::mutex> w(wakeLock_);
    // The shutdown under wakeLock_ alone wakes a read or write blocked inside the channel while
    // holding its lock. Without it, the acquisition of both locks below would wait out that call's
    // timeout, which is forever for a reader given -1.
    channel_->Shutdown();
  }
  LrpcqBothLocks locks(channel_);
  std::lock_guard<std::mutex> w(wakeLock_);
  channel_->Disconnect();
}

template <class Policy>
void CMqConnectionLRPCQ<Policy>::TransportWake() {
  std::lock_guard<std::mutex> w(wakeLock_);
  // Wakes blocked callers without disconnecting; before the first open there is no channel and
  // nothing happens.
  if (channel_) channel_->Shutdown();
}

template <class Policy>
TqErr CMqConnectionLRPCQ<Policy>::TransportSetNoDelay(bool) {
  TQLOG_GATED(TqLogWarningEx, kCategory, "Set tcp_nodelay option ignored on lrpcq");
  // Reports success so that callers setting the option go on.
  return 0;
}

template <class Policy>
TqErr CMqConnectionLRPCQ<Policy>::TransportSendTimed(const void* data, uint32_t size,
                                                     uint32_t* sent, uint32_t timeoutMs) {
  if (!channel_ || !data || !sent) return TQERR_COMMON_WRONG_ARGUMENTS;
  *sent = 0;
  // A zero-length send succeeds with *sent 0 once a channel exists, even when it is not connected,
  // and writes no packet.
  if (size == 0) return 0;
  NS_TqMQ::COptionalLockGuard lock(channel_->writeLock());
  // After TransportClose the channel object stays but is disconnected, so sends fail here with
  // wrong arguments.
  if (!channel_->Connected()) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The whole buffer goes as one packet, so *sent is either 0 or size.
  TqErr err = channel_->Write(data, size, timeoutMs);
  if (err) return mapTimeout(err);
  *sent = size;
  return 0;
}

template <class Policy>
TqErr CMqConnectionLRPCQ<Policy>::TransportSend(const void* data, uint32_t size, uint32_t* sent,
                                                int64_t* remaining) {
  if (!remaining) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TransportSendTimed(data, size, sent, ticksToMs(*remaining));
}

template <class Policy>
TqErr CMqConnectionLRPCQ<Policy>::TransportSendMultiple(const LLSendBuffer* buffers,
                                                        uint32_t count) {
  if (!channel_ || (!buffers && count)) return TQERR_COMMON_WRONG_ARGUMENTS;
  {
    NS_TqMQ::COptionalLockGuard lock(channel_->writeLock());
    if (!channel_->Connected()) return TQERR_COMMON_WRONG_ARGUMENTS;
    TqErr err = channel_->StartWriting();
    if (err) return err;
  }
  // Each step takes the write lock on its own; the callers hold the connection lock, so no
  // other packet of this connection gets into the batch.
  TqErr err = 0;
  for (uint32_t i = 0; i < count && !err; ++i) {
    // A null data pointer fails the batch even when its length is 0. A zero-length buffer with
    // data writes no packet, so three buffers with one empty give two packets.
    if (!buffers[i].data) {
      err = TQERR_COMMON_WRONG_ARGUMENTS;
    } else if (buffers[i].length != 0) {
      NS_TqMQ::COptionalLockGuard lock(channel_->writeLock());
      err = channel_->Write(buffers[i].data, buffers[i].length, platform::kWaitInfinite);
    }
  }
  NS_TqMQ::COptionalLockGuard lock(channel_->writeLock());
  if (err) {
    // Cancelling drops every packet written in this batch, so the reader sees none of them.
    channel_->CancelWriting();
    return mapTimeout(err);
  }
  // Publishes the batch's packets together; its error code is not mapped.
  return channel_->FinishWriting();
}

template <class Policy>
TqErr CMqConnectionLRPCQ<Policy>::TransportRecv(void* buffer, uint32_t size, uint32_t* received,
                                                int64_t* remaining) {
  if (!channel_ || !buffer || !received || !remaining) return TQERR_COMMON_WRONG_ARGUMENTS;
  NS_TqMQ::COptionalLockGuard lock(channel_->readLock());
  if (!channel_->Connected()) return TQERR_COMMON_WRONG_ARGUMENTS;
  // got carries the buffer's capacity in and the packet's size out.
  uint32_t got = size;
  TqErr err = channel_->ReadBuffer(buffer, &got, ticksToMs(*remaining));
  if (err) return mapTimeout(err);
  *received = got;
  return 0;
}

template <class Policy>
TqErr CMqConnectionLRPCQ<Policy>::ReceiveLLMsg(ReceivedLLMsg* out, int64_t* remaining) {
  if (!channel_ || !out || !remaining) return TQERR_COMMON_WRONG_ARGUMENTS;
  {
    NS_TqMQ::COptionalLockGuard lock(channel_->readLock());
    if (!channel_->Connected()) return TQERR_COMMON_WRONG_ARGUMENTS;
    const void* data;
    uint32_t size;
    // data points into the shared mapping and stays valid only until FinishReading.
    TqErr err = channel_->Read(&data, &size, ticksToMs(*remaining));
    if (err) return mapTimeout(err);
    // Decoded from a private copy: the router could change the mapping during the parse.
    packet_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // The packet is released before decoding, so a packet that fails to decode is still consumed
    // and the next call reads the following one.
    err = channel_->FinishReading();
    if (err) return err;
  }
  // Decoding runs outside the read lock, on the private copy.
  TqErr err = receivedLLMsgFromBytes(packet_.data(), packet_.size(), out);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCategory, "Incorrect llMsg block received;'%s'",
                formatLLMsgHeader(packet_.data(), packet_.size()).c_str());
  // For example, after a 2 MiB packet the capacity exceeds 1 MiB and the vector is swapped with an
  // empty one; smaller capacities are kept for reuse.
  if (packet_.capacity() > kKeptPacketCapacity)
    std::vector<uint8_t>().swap(packet_);
  return err;
}

// These definitions match the extern template declarations in the header.
template class CMqConnectionLRPCQ<CBaseMqConnectionNoLock>;
template class CMqConnectionLRPCQ<CBaseMqConnectionLock>;

namespace {

template <class Policy>
TqErr makeLrpcqConnection(uint64_t connId, IMQConnection** out) {
  *out = new (std::nothrow) CMqConnectionLRPCQ<Policy>(connId);
  return *out ? TQERR_OK : TQERR_COMMON_NO_MEMORY;
}

// The factory's built-in choice finds the local-queue connections from the library's start.
struct RegisterLrpcqMakers {
  // Runs during static initialisation of this translation unit.
  RegisterLrpcqMakers() {
    setBuiltinConnectionMaker(BuiltinConnection::LrpcqNoLock,
                              makeLrpcqConnection<CBaseMqConnectionNoLock>);
    setBuiltinConnectionMaker(BuiltinConnection::LrpcqLock,
                              makeLrpcqConnection<CBaseMqConnectionLock>);
  }
} registerLrpcqMakers;

}  // namespace

}  // namespace NS_TqSys::NS_TqMQ
