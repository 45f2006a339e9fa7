// IMQConnection: the interface of an MQ connection object, the object behind a connection
// handle. Three layers implement it:
//   - CBaseMqConnection (base_connection.h): the router protocol: connect and greeting, login,
//     operations and their results, posting and sending, incoming-message dispatch;
//   - a thread policy (CBaseMqConnectionLock / CBaseMqConnectionNoLock, policy_*.h) or a
//     transport's own receive path: ReceiveMsg, SendSync and the waits for results;
//   - a transport (TCP, the local queue, or a factory's own class): IsSameConnection, the
//     multi-connection wait and the Transport* operations that move bytes.
// A connection object made by a registered factory (TqMQRegisterConnectionFactory) implements
// every operation below, in this order and with these meanings, and answers GetVersion with 1;
// deriving from a policy class leaves only the transport's share to write.
//
// Remaining times are counter ticks (mq_clock.h) that the callee may count down. Results are
// TqErr codes (0 success) unless stated. Every operation may be called from any thread; how
// calls on one object are serialised is the policy's contract.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"

namespace NS_TqSys::NS_TqMQ {

// One buffer of TransportSendMultiple.
struct LLSendBuffer {
  uint32_t length;
  const void* data;
};

class IMQConnection : public IRc {
 public:
  virtual int32_t GetVersion() = 0;
  // fatal (may be null) is set to 1 for failures that a retry cannot cure.
  virtual TqErr Connect(const char* connStr, uint32_t timeoutMs, int* fatal) = 0;
  // Whether this object can serve the string (the same transport and policy).
  virtual bool IsSameConnection(const char* connStr) = 0;
  virtual void Disconnect() = 0;
  virtual TqErr Login(const char* text, int* loginId) = 0;
  virtual TqErr Logout() = 0;
  virtual TqErr GetMsg(TqMessage** out, uint32_t timeoutMs) = 0;
  virtual TqErr PeekMsg(TqMessage** out, uint32_t timeoutMs) = 0;
  virtual TqErr PostMsg(TqMessage* msg) = 0;
  virtual TqErr PostMultipleMsgs(TqMessage** msgs, uint32_t count, uint32_t* results) = 0;
  virtual TqErr AsyncSendMsg(TqMessage* msg, uint32_t replyTimeoutMs, AsyncReplyCallback callback,
                             void* user, uint64_t* sendId) = 0;
  virtual TqErr SendMsg(TqMessage* msg, TqMessage** reply, uint32_t replyTimeoutMs,
                        uint64_t* sendId) = 0;
  virtual TqErr PostReplyMsg(TqMessage* request, TqMessage* reply) = 0;
  virtual void SetLocalTimeout(uint32_t ms) = 0;
  // 1 not connected; else 2, + 4 transport failed, + 8 owned by a multi-connection wait,
  // ORed with the router state bits of the last router status.
  virtual uint32_t GetStatus() = 0;
  virtual uint32_t GetLastLoginId() = 0;
  virtual uint32_t GetStateLoginId() = 0;
  virtual TqErr GetNodeName(char* buffer, size_t* size) = 0;
  virtual TqErr GetAppName(char* buffer, size_t* size) = 0;
  virtual TqErr SetOpt(uint32_t options) = 0;
  virtual TqErr GetOpt(uint32_t* options) = 0;
  virtual TqErr ServiceRegister(const char* name, uint8_t flag) = 0;
  virtual TqErr ServiceUnregister(const char* name) = 0;
  virtual TqErr ServiceResolve(const char* name, char* buffer, size_t* size,
                               const char** excludes, uint32_t count) = 0;
  virtual bool IsAdmin(const char* appName) = 0;
  virtual void SetTimeSync(bool on) = 0;
  virtual TqErr ReceiveMsg(TqMessage** out, uint32_t timeoutMs, bool peek, void* token) = 0;
  // The multi-connection wait (TCP only): waitable receives the object to wait on with one
  // reference.
  virtual TqErr BeginMultiGet(TqMessage** out, IRc** waitable, bool peek, void* token) = 0;
  virtual void EndMultiGet(void* token) = 0;
  // Only inside a receive call: the copy of msg is handed to callback once that call has left
  // the connection's locks.
  virtual TqErr QueueCompletion(TqMessage* msg, AsyncReplyCallback callback, void* user) = 0;
  virtual void SetLLMsgHandler(uint32_t type, LLMsgHandler handler) = 0;
  virtual TqErr PostMsgDirect(TqMessage* msg) = 0;
  virtual TqErr SendSync(TqMessage* request, TqMessage** reply, uint32_t replyTimeoutMs,
                         uint64_t* sendId) = 0;
  virtual TqErr WaitFirstRouterStatus(int64_t* remaining) = 0;
  // *raw (when asked for) receives the whole result LLMsg, header and body, in a block of the
  // private heap that the caller frees with platform::areaFree.
  virtual TqErr WaitOperResult(uint32_t operNum, int32_t* result, uint8_t** raw) = 0;

  // Transport. Send and receive move whole buffers within the time given.
  virtual TqErr TransportSendMultiple(const LLSendBuffer* buffers, uint32_t count) = 0;
  // Reads size bytes (a stream) or one packet of at most size bytes; *received: bytes read.
  virtual TqErr TransportRecv(void* buffer, uint32_t size, uint32_t* received,
                              int64_t* remaining) = 0;
  virtual TqErr TransportSendTimed(const void* data, uint32_t size, uint32_t* sent,
                                   uint32_t timeoutMs) = 0;
  virtual TqErr TransportSend(const void* data, uint32_t size, uint32_t* sent,
                              int64_t* remaining) = 0;
  virtual TqErr TransportOpen(const char* connStr, int64_t* remaining, int* fatal) = 0;
  virtual void TransportClose() = 0;
  virtual TqErr TransportSetNoDelay(bool on) = 0;
};

}  // namespace NS_TqSys::NS_TqMQ
