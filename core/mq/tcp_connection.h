// CConnection: the MQ connection object for TCP links to the router (connection strings that
// name PORT). It derives from the protocol base directly and has one fixed way of receiving:
// every call holds the connection lock from its start to its end, waits included; LLMsgs that
// arrive for another call are parked as raw LLMsgs in the held list (statistics queries in
// the held statistics list) and taken from there later, in arrival order. It is the only
// connection that can peek and take part in a wait over several connections.
//
// RecvLLMsg reads the byte stream in chunks of at most 1.5 s; while it waits for the rest of
// an LLMsg and nothing was sent for more than 3 s it sends a keep-alive. A read that times out
// keeps the partial header or body for the next call, so LLMsgs are never lost or split by
// time limits. A started LLMsg (its first header byte arrived) must be complete within the
// connection string's MSG_TIMEOUT milliseconds (default 5000) from the first time the reader
// waits for its rest, however long the call may wait; else the transport is marked failed and the call answers 0x600F. Headers are checked as
// ll_msg.h says: a bad signature gives 0x6014, a body above 16 MiB 0x6013; either, and every
// socket failure, marks the transport failed (later calls answer 0x6009 until Disconnect and
// Connect).
//
// Raw LLMsgs are private-heap blocks holding header and body (20 + size bytes). The block the
// reader filled is handed on, not copied: a message taken by the call (not peeked) or a reply
// to a synchronous send is read in place and keeps the block as its own storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/mq/base_connection.h"
#include "core/mq/tcp_socket.h"
#include "platform/area.h"

namespace NS_TqSys::NS_TqMQ {

using RawLLMsg = std::unique_ptr<uint8_t, platform::AreaDeleter>;

class CConnection final : public CBaseMqConnection {
 public:
  explicit CConnection(uint64_t connId);
  ~CConnection() override;

  // True for a string with PORT and without LRPCQ_PORT (the values are not compared).
  bool IsSameConnection(const char* connStr) override;
  TqErr ReceiveMsg(TqMessage** out, uint32_t timeoutMs, bool peek, void* token) override;
  // Hands out the socket (one reference) and polls once; 0x6004 makes the wait (token) the
  // owner of the connection. 0x6016 when another wait owns it, 0x6003 without a socket.
  TqErr BeginMultiGet(TqMessage** out, IRc** waitable, bool peek, void* token) override;
  void EndMultiGet(void* token) override;
  TqErr SendSync(TqMessage* request, TqMessage** reply, uint32_t replyTimeoutMs,
                 uint64_t* sendId) override;
  TqErr WaitFirstRouterStatus(int64_t* remaining) override;
  TqErr WaitOperResult(uint32_t operNum, int32_t* result, uint8_t** raw) override;

  TqErr TransportSendMultiple(const LLSendBuffer* buffers, uint32_t count) override;
  TqErr TransportRecv(void* buffer, uint32_t size, uint32_t* received,
                      int64_t* remaining) override;
  TqErr TransportSendTimed(const void* data, uint32_t size, uint32_t* sent,
                           uint32_t timeoutMs) override;
  TqErr TransportSend(const void* data, uint32_t size, uint32_t* sent,
                      int64_t* remaining) override;
  // PORT (its leading digits; the low 16 bits count) and HOST (default "127.0.0.1").
  TqErr TransportOpen(const char* connStr, int64_t* remaining, int* fatal) override;
  void TransportClose() override;
  void TransportWake() override { sock_.Wake(); }
  TqErr TransportSetNoDelay(bool on) override;
  bool TransportSendsParts() const override { return true; }
  TqErr TransportSendParts(const LLSendBuffer* parts, uint32_t count, uint32_t* sent,
                           int64_t* remaining) override;

  // Reads the next whole LLMsg within the remaining time (counted down). *out receives it, or
  // null when it was a statistics query that went to the held statistics list. Called under
  // lock_.
  TqErr RecvLLMsg(uint8_t** out, int64_t* remaining);

 private:
  TqErr ReceiveLocked(TqMessage** out, uint32_t timeoutMs, bool peek, void* token,
                      COptionalLockGuard& guard);
  // Whether raw answers the synchronous send sendId; *reply then holds the reply (or the
  // reply failed message), and a reply's message has taken raw's block over (raw is left
  // empty). An error leaves *matched false and raw as it was.
  TqErr MatchReply(RawLLMsg& raw, uint64_t sendId, TqMessage** reply, bool* matched);
  void Hold(RawLLMsg m);
  void HoldStatQuery(uint8_t* m);
  void ProcessOneHeldStat();
  void ResetReader();

  CSock sock_;
  std::deque<RawLLMsg> held_;       // guarded by lock_
  std::deque<RawLLMsg> heldStats_;  // guarded by lock_

  // Reader state, guarded by lock_; it survives from one RecvLLMsg to the next.
  bool inHeader_ = true;
  uint32_t recvRem_ = 20;          // bytes still missing from the header or the body
  uint8_t headerBuf_[20] = {};
  uint8_t* body_ = nullptr;        // 20 + size bytes: header copy, then the body
  bool msgTimed_ = false;          // the current LLMsg had to wait for its rest once
  uint32_t msgStartTick_ = 0;      // coarse tick of that first wait
  uint32_t msgLimitMs_ = 5000;     // time a started LLMsg has to complete (MSG_TIMEOUT)
};

// The wait of TqMQGetMsgFromMultiple over at most 64 connections: *index receives the
// position of the connection that ended the wait (with a message or its error), or SIZE_MAX
// when the time ran out (0x6004). 0x2 for more than 64 connections; 0x600F when the wait
// fails or a socket reports an error (index at that connection). Connections that cannot take
// part answer their own error from BeginMultiGet (0x5 for the local queue).
TqErr waitOnConnections(IMQConnection* const* conns, size_t count, TqMessage** out,
                        uint32_t timeoutMs, bool peek, size_t* index);

}  // namespace NS_TqSys::NS_TqMQ
