// CBaseMqConnection: the protocol half of every MQ connection object (mq_connection.h).
//
// It speaks the router protocol of ll_msg.h and knows nothing of sockets or rings: the
// connect handshake (greeting, the router's u32 answer, the first router status), login and
// logout, the operation engine that numbers operations and waits for their results, posting,
// sending, replying, the direct post, the service directory, the getters and setters, and
// (base_dispatch.cpp) what happens to every LLMsg that a receive call reads: the dispatcher,
// the ping answer, guaranteed-delivery confirmations, replies of asynchronous sends, router
// status, application LLMsg handlers and the deferred completions.
//
// A thread policy (policy_lock.h, policy_nolock.h) supplies ReceiveMsg, SendSync and the waits;
// a transport supplies the Transport* operations and IsSameConnection, and closes its own
// transport when it is destroyed (the base cannot call into it from its destructor).
//
// Locking: lock_ (re-entrant) guards every member below except where a comment says otherwise.
// Every operation holds it from its checks to its end, waits for results included; the NOLOCK
// policy steps out of it only while ReceiveMsg and the reply wait of SendSync wait. Callbacks
// of asynchronous sends run with lock_ held; handlers of application LLMsgs and deferred
// completions run without it. Order: lock_, then handlerLock_.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TqSys.h"
#include "common/rc.h"
#include "core/mq/mq_connection.h"
#include "core/mq/optional_lock.h"
#include "core/mq/received_llmsg.h"

namespace NS_TqSys::NS_TqMQ {

// A completion of an asynchronous send, run once a receive call has left the connection lock.
struct QueuedCompletion {
  TqMessage* copy;  // owned; released after the callback ran
  AsyncReplyCallback callback;
  void* user;
};

class CBaseMqConnection : public tq::RefCounted<IMQConnection> {
 public:
  static constexpr uint32_t kDefaultLocalTimeoutMs = 30000;

  explicit CBaseMqConnection(uint64_t connId);
  ~CBaseMqConnection() override;

  // The object starts with one reference and deletes itself when the last one goes
  // (tq::RefCounted).
  int32_t GetVersion() override { return 1; }
  TqErr Connect(const char* connStr, uint32_t timeoutMs, int* fatal) override;
  // Wakes the transport first, so that a thread blocked in a receive or send on this
  // connection (under the LOCK policy it holds the connection lock for its whole wait) comes
  // back with an error, then takes the lock and closes.
  void Disconnect() override;

  // From any thread, without lock_: makes a thread blocked in the transport come back with an
  // error; the transport fails its waits from then until it is closed and opened again.
  virtual void TransportWake() {}
  // Whether the transport is a byte stream that can send an LLMsg from several buffers in one
  // go (TransportSendParts); a transport that frames each send (the local queue) answers
  // false and is given every LLMsg whole.
  virtual bool TransportSendsParts() const { return false; }
  // Sends the buffers one after another as one stretch of the stream within the remaining
  // time; *sent counts what went out.
  virtual TqErr TransportSendParts(const LLSendBuffer* parts, uint32_t count, uint32_t* sent,
                                   int64_t* remaining) {
    return TQERR_COMMON_NOT_IMPLEMENTED;
  }
  TqErr Login(const char* text, int* loginId) override;
  TqErr Logout() override;
  TqErr GetMsg(TqMessage** out, uint32_t timeoutMs) override;
  TqErr PeekMsg(TqMessage** out, uint32_t timeoutMs) override;
  TqErr PostMsg(TqMessage* msg) override;
  TqErr PostMultipleMsgs(TqMessage** msgs, uint32_t count, uint32_t* results) override;
  TqErr AsyncSendMsg(TqMessage* msg, uint32_t replyTimeoutMs, AsyncReplyCallback callback,
                     void* user, uint64_t* sendId) override;
  TqErr SendMsg(TqMessage* msg, TqMessage** reply, uint32_t replyTimeoutMs,
                uint64_t* sendId) override;
  TqErr PostReplyMsg(TqMessage* request, TqMessage* reply) override;
  void SetLocalTimeout(uint32_t ms) override;
  uint32_t GetStatus() override;
  uint32_t GetLastLoginId() override;
  uint32_t GetStateLoginId() override;
  TqErr GetNodeName(char* buffer, size_t* size) override;
  TqErr GetAppName(char* buffer, size_t* size) override;
  TqErr SetOpt(uint32_t options) override;
  TqErr GetOpt(uint32_t* options) override;
  TqErr ServiceRegister(const char* name, uint8_t flag) override;
  TqErr ServiceUnregister(const char* name) override;
  TqErr ServiceResolve(const char* name, char* buffer, size_t* size, const char** excludes,
                       uint32_t count) override;
  bool IsAdmin(const char* appName) override;
  void SetTimeSync(bool on) override;
  TqErr QueueCompletion(TqMessage* msg, AsyncReplyCallback callback, void* user) override;
  void SetLLMsgHandler(uint32_t type, LLMsgHandler handler) override;
  TqErr PostMsgDirect(TqMessage* msg) override;

  uint64_t connId() const { return connId_; }

 protected:
  // The checks of every operation, under lock_: 0x6003 not connected, 0x6009 transport
  // failed, 0x6016 owned by a multi-connection wait.
  TqErr CheckUsable();

  // Operation engine (login, logout, service calls): sends an LLOperBody of the type and
  // waits for its result; returns the operation's result code or the engine's failure. *raw
  // (optional) receives the result LLMsg. Called with lock_ held.
  TqErr RunOperation(uint32_t type, const void* payload, size_t size, uint8_t** raw);
  // Message engine (post, asynchronous and synchronous send, reply): takes lock_, checks,
  // stamps Tq_From, sends the message block and waits for the result. *sendId (optional)
  // receives the SendId of LLT_SEND / LLT_SEND_SYNC results (0 when there is none).
  TqErr RunMessageOperation(TqMessage* msg, uint32_t type, uint32_t replyTimeoutMs,
                            uint64_t* sendId);
  // Its send: builds the LLMsg that carries the message and sends it; a body of
  // kBodySentInPlace bytes or more over a transport that sends parts is passed from the
  // message itself instead of being copied into the compose buffer (the bytes on the wire are
  // the same). *operNum and *llSize (header included) describe what was sent; a failed send
  // marks the transport failed.
  TqErr SendMessageLLMsg(TqMessage* msg, uint32_t type, uint32_t replyTimeoutMs,
                         uint32_t* operNum, size_t* llSize);
  static constexpr size_t kBodySentInPlace = 64 * 1024;
  // Checks the body of an operation result LLMsg (size bytes) against the operation waited
  // for and puts its result word in *result: 0x6005 for a short body, 0x6006 for another
  // operation number; either is logged and marks the transport failed.
  // The two ends of a synchronous send under the thread policies. The start sends the
  // request and stamps its Tq_SendId (*id, and *sendId when given, only once that worked);
  // the finish hands out the reply, or the reply failed message when the router answered
  // with a failure notice.
  TqErr StartSyncSend(TqMessage* request, uint32_t replyTimeoutMs, uint64_t* id,
                      uint64_t* sendId);
  TqErr FinishSyncSend(ReceivedLLMsg& answer, uint64_t id, TqMessage** reply);
  TqErr CheckOperResultBody(const uint8_t* body, uint32_t size, uint32_t operNum,
                            int32_t* result);

  // What a receive call does with an LLMsg that no waiting task took (base_dispatch.cpp).
  // *out receives a message for the caller or stays null; *keepWaiting is cleared when the
  // call ends. Called with lock_ held.
  TqErr Dispatch(ReceivedLLMsg& m, TqMessage** out, bool peek, bool* keepWaiting);
  // Types 0x12000..0x12FFF: the registered handler gets the raw body. Called without lock_.
  TqErr DispatchAppLLMsg(const ReceivedLLMsg& m);
  // Reads a raw LLT_ROUTER_STATUS into the connection; *out (optional) receives the status
  // as a message.
  TqErr ProcessRouterStatus(const ReceivedLLMsg& m, TqMessage** out);
  // Answers the router's ping (a SEND-message of category "Tq_System" and type 2); false when
  // the message is no ping and belongs to the application.
  bool AnswerPing(TqMessage* ping);
  // The message that stands for a failed request: category "Tq_System", type 0, Tq_ReplyId
  // sendId, Tq_From "<node>.router".
  TqErr MakeReplyFailedMessage(uint64_t sendId, TqMessage** out);
  // Hands statistics queries to the statistics engine; the message stays the caller's.
  void ProcessStatQuery(TqMessage* query);

  // A receive call brackets its work with these, under lock_: the count lets completions be
  // queued while any receive call runs; the end takes what is queued so far.
  void BeginReceiveCall() { ++inCall_; }
  std::vector<QueuedCompletion> EndReceiveCall();
  static void RunCompletions(std::vector<QueuedCompletion>& completions);

  void MarkTransportFailed() { transportOpen_.store(false); }
  bool transportOpen() const { return transportOpen_.load(); }
  bool connected() const { return connected_.load(); }

  COptionalLock lock_;
  uint32_t localTimeout_ = kDefaultLocalTimeoutMs;
  void* multiGetToken_ = nullptr;  // the multi-connection wait that owns the connection

 private:
  TqErr BuildOwnAddress(std::string* out);
  void FailPendingAsyncRequests();
  bool OfferAsyncReply(TqMessage* msg, uint64_t sendId, bool peek);
  TqErr ConfirmGrnt(uint32_t type, uint64_t id, const char* prepareText, const char* sendText);
  void SetAdmins(const char* list);

  struct AsyncReply {
    AsyncReplyCallback callback;
    void* user;
  };

  const uint64_t connId_;
  uint32_t operNum_ = 0;
  std::map<uint64_t, AsyncReply> asyncReplies_;
  bool timeSync_ = false;
  uint32_t routerState_ = 0;
  std::string nodeName_;
  uint32_t stateLoginId_ = 0;
  uint32_t lastLoginId_ = 0;
  std::string appName_;
  std::set<std::string> admins_;
  COptionalLock handlerLock_;
  std::map<uint32_t, LLMsgHandler> llHandlers_;  // guarded by handlerLock_
  std::vector<QueuedCompletion> queuedCompletions_;
  // Receive calls (and a disconnect) running now. A count, not a flag: with two threads in
  // receive calls the first to leave must not make the other's completions be refused.
  uint32_t inCall_ = 0;
  // Written under lock_; read without it by the NOLOCK receiver.
  std::atomic<bool> connected_{false};
  std::atomic<bool> transportOpen_{false};
  uint32_t options_ = 0;  // bit 0: TCP no-delay
  ComposeBuffer composeBuffer_{};
};

}  // namespace NS_TqSys::NS_TqMQ
