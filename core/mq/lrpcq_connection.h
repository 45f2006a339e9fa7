// CMqConnectionLRPCQ: the MQ connection over the local queue, for connection strings that name
// LRPCQ_PORT (and no PORT). It is the transport share of a connection object: it sits on a
// thread policy (NOLOCK, the default, or LOCK) and moves the router protocol's bytes through
// one LrpcqChannel connected to the router's server "lrpcqserv_" + LRPCQ_PORT.
//
// On the queue every LLMsg from the router is one ring packet; the client writes one packet
// per send, TransportSendMultiple one packet per buffer, published together as one batch. The
// greeting and the router's u32 answer are one packet each.
//
// Errors: no channel, or a null data or buffer pointer: 0x2. The channel's 0x16002 (timeout)
// becomes 0x6004 MQ:TIMEOUT; every other channel code passes through (0x16001 closed, 0x16007
// no server, 0xE too large for the ring ...).
//
// Threads: the policy serialises the calls (the receiver role under NOLOCK, the connection
// lock under LOCK); the channel's write and read locks serialise writes and reads. The makers
// of both variants are registered with the connection factory at start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "TqSys.h"
#include "core/mq/policy_lock.h"
#include "core/mq/policy_nolock.h"

namespace NS_TqSys::NS_TqMQ {

template <class Policy>
class CMqConnectionLRPCQ : public Policy {
 public:
  // "NOLOCK" or "LOCK".
  static const char* const kPolicyName;

  explicit CMqConnectionLRPCQ(uint64_t connId) : Policy(connId) {}
  ~CMqConnectionLRPCQ() override;

  bool IsSameConnection(const char* connStr) override;
  TqErr BeginMultiGet(TqMessage** out, IRc** waitable, bool peek, void* token) override;
  void EndMultiGet(void* token) override {}
  TqErr TransportSendMultiple(const LLSendBuffer* buffers, uint32_t count) override;
  TqErr TransportRecv(void* buffer, uint32_t size, uint32_t* received,
                      int64_t* remaining) override;
  TqErr TransportSendTimed(const void* data, uint32_t size, uint32_t* sent,
                           uint32_t timeoutMs) override;
  TqErr TransportSend(const void* data, uint32_t size, uint32_t* sent,
                      int64_t* remaining) override;
  TqErr TransportOpen(const char* connStr, int64_t* remaining, int* fatal) override;
  void TransportClose() override;
  void TransportWake() override;
  TqErr TransportSetNoDelay(bool on) override;
  TqErr ReceiveLLMsg(ReceivedLLMsg* out, int64_t* remaining) override;

 private:
  LrpcqChannel* channel_ = nullptr;
  // Taken to make the channel, to connect and disconnect it, and by TransportWake, which
  // reaches the channel without lock_ (after the channel's own locks when both are taken).
  std::mutex wakeLock_;
  // The packet being decoded, copied out of the ring first: the router can still write into
  // the mapping while it is parsed. Used only inside ReceiveLLMsg, which one thread at a time
  // enters.
  std::vector<uint8_t> packet_;
};

using CMqConnectionLRPCQNoLock = CMqConnectionLRPCQ<CBaseMqConnectionNoLock>;
using CMqConnectionLRPCQLock = CMqConnectionLRPCQ<CBaseMqConnectionLock>;

// Defined in lrpcq_connection.cpp; declared here, before the extern template lines, so every
// user sees the specializations before anything instantiates the member.
template <>
const char* const CMqConnectionLRPCQ<CBaseMqConnectionNoLock>::kPolicyName;
template <>
const char* const CMqConnectionLRPCQ<CBaseMqConnectionLock>::kPolicyName;

extern template class CMqConnectionLRPCQ<CBaseMqConnectionNoLock>;
extern template class CMqConnectionLRPCQ<CBaseMqConnectionLock>;

}  // namespace NS_TqSys::NS_TqMQ
