// Base connection: connect, login and operations (the dispatch of incoming LLMsgs is in
// base_dispatch.cpp). Wire layouts: ll_msg.h.
#include "core/mq/base_connection.h"

#include <cstring>

#include "core/data/message_block.h"
#include "core/mq/conn_string.h"
#include "core/mq/mq_clock.h"
#include "core/mq/mq_wire_util.h"
#include "platform/area.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

constexpr const char* kCategory = "tqmq-cli";
constexpr size_t kAddressBufferSize = 1026;
constexpr size_t kMaxLLBody = 0xFFFFFFFEu;

// Copy-out of a text: *size receives the size needed (length + 1); 0xF without a buffer,
// 0x7 for a smaller buffer.
TqErr copyOutText(const std::string& text, char* buffer, size_t* size) {
  size_t needed = text.size() + 1;
  size_t room = *size;
  *size = needed;
  if (buffer == nullptr) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (room < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text.c_str(), needed);
  return TQERR_OK;
}

}  // namespace

// The compose buffer is set up here and freed in the destructor. The connection starts with
// connected_ and transportOpen_ false, so every operation fails in CheckUsable until Connect
// succeeds.
CBaseMqConnection::CBaseMqConnection(uint64_t connId) : connId_(connId) {
  TqMsgInitCompose(&composeBuffer_);
}

// Copies held by completions that never ran are released here without their callbacks being
// called. The transport is not touched here; the derived transport closes its own.
CBaseMqConnection::~CBaseMqConnection() {
  TqMsgFreeCompose(&composeBuffer_);
  for (QueuedCompletion& c : queuedCompletions_) TqMsgFreeMessage(c.copy);
}

// The order of the checks decides the code. A connection that was never connected reports not
// connected, even though transportOpen_ is false too. A connected one whose transport failed
// reports invalid connection. Busy is reported only when both flags hold and a multi-connection
// wait owns it.
TqErr CBaseMqConnection::CheckUsable() {
  if (!connected_) return TQERR_MQ_NOT_CONNECTED_YET;
  if (!transportOpen_) return TQERR_MQ_INVALID_CONNECTION;
  if (multiGetToken_ != nullptr) return TQERR_MQ_CONNECTION_BUSY;
  return TQERR_OK;
}

// The address is "<node>.<app>": node "n1" and app "a" give "n1.a". The checks keep the node at
// 1024 characters or less and node plus dot plus app at 1025 or less.
TqErr CBaseMqConnection::BuildOwnAddress(std::string* out) {
  // The address buffer holds 1026 bytes: a node name of at most 1024 characters and an
  // address of at most 1025.
  if (nodeName_.size() > kAddressBufferSize - 2 ||
      nodeName_.size() + 1 + appName_.size() > kAddressBufferSize - 1) {
    TQLOG_GATED(TqLogErrorEx, kCategory, "Couldn't create addr; node '%s'; appname '%s'",
                nodeName_.c_str(), appName_.c_str());
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  *out = nodeName_ + "." + appName_;
  return TQERR_OK;
}

// ------------------------------------------------------------------------- connect

TqErr CBaseMqConnection::Connect(const char* connStr, uint32_t timeoutMs, int* fatal) {
  // With a null fatal pointer, *fatal points at this local, so the rest of the function can write
  // *fatal on every path.
  int fatalLocal = 0;
  if (fatal == nullptr) fatal = &fatalLocal;
  *fatal = 0;
  // *fatal = 1 marks argument and state errors and a greeting that cannot be formatted. Transport
  // and answer failures leave *fatal as TransportOpen wrote it.
  if (connStr == nullptr) {
    *fatal = 1;
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // The lock is held through the whole handshake, including every network wait below.
  COptionalLockGuard g(lock_);
  if (connected_) {
    *fatal = 1;
    return TQERR_MQ_ALREADY_CONNECTED;
  }
  // APPNAME is required; a missing key and an empty value are both refused.
  std::string appName = connStrLookup(connStr, "APPNAME");
  if (appName.empty()) {
    *fatal = 1;
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // One tick counter serves the whole handshake. The same pointer goes to the open, the greeting
  // send, the answer receive and the first-status wait, and budget counts down between steps.
  int64_t remaining = msToTicks(timeoutMs);
  CTimeBudget budget(&remaining);
  // An open failure returns at once. From here on, any failing step is followed by TransportClose.
  TqErr e = TransportOpen(connStr, &remaining, fatal);
  if (e != TQERR_OK) return e;

  // The steps after the open run in this lambda, so that the single TransportClose after it covers
  // each failing return.
  e = [&]() -> TqErr {
    // options_ is not reset by Disconnect, so a no-delay chosen on an earlier connection is
    // applied again on reconnect.
    if (options_ & 1) {
      TqErr r = TransportSetNoDelay(true);
      if (r != TQERR_OK) return r;
    }
    std::string password = connStrLookup(connStr, "PASSWORD");
    char greeting[kLocalGreetingBufferSize];
    size_t length = 0;
    // An empty or missing PASSWORD is passed as null, so the greeting is formatted without a
    // password.
    TqErr r = formatLocalGreeting(appName.c_str(), password.empty() ? nullptr : password.c_str(),
                                  greeting, &length);
    if (r != TQERR_OK) {
      if (r == TQERR_COMMON_INTERNAL_ERROR)
        TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
      *fatal = 1;
      return r;
    }
    budget.CountDown();
    uint32_t sent = 0;
    r = TransportSend(greeting, static_cast<uint32_t>(length), &sent, &remaining);
    if (r != TQERR_OK) return r;
    budget.CountDown();
    uint8_t answerBytes[4] = {};
    uint32_t received = 0;
    r = TransportRecv(answerBytes, sizeof answerBytes, &received, &remaining);
    if (r != TQERR_OK) return r;
    // The answer is a raw u32; anything shorter is no answer.
    if (received != sizeof answerBytes) return TQERR_MQ_PROTOCOL_ERROR;
    // A nonzero answer is the router's refusal and is returned to the caller unchanged.
    TqErr answer = tq::loadLE32(answerBytes);
    if (answer != TQERR_OK) return answer;
    // The flags are set before the first-status wait and cleared again if it fails, so a failed
    // Connect never leaves the object connected.
    connected_ = true;
    transportOpen_ = true;
    appName_ = appName;
    budget.CountDown();
    r = WaitFirstRouterStatus(&remaining);
    if (r != TQERR_OK) {
      connected_ = false;
      transportOpen_ = false;
    }
    return r;
  }();
  if (e != TQERR_OK) TransportClose();
  return e;
}

// Completions are gathered under lock_ and run only after it is released, as the header requires
// for deferred completions.
void CBaseMqConnection::Disconnect() {
  std::vector<QueuedCompletion> completions;
  TransportWake();
  {
    COptionalLockGuard g(lock_);
    // Disconnect counts as a receive call, so the EndReceiveCall below closes this bracket and
    // takes the completions queued so far.
    ++inCall_;
    connected_ = false;
    transportOpen_ = false;
    multiGetToken_ = nullptr;
    routerState_ = 0;
    stateLoginId_ = 0;
    lastLoginId_ = 0;
    nodeName_.clear();
    appName_.clear();
    // The transport is closed before pending asynchronous requests are failed and the completions
    // are collected, all under one hold of lock_.
    TransportClose();
    FailPendingAsyncRequests();
    completions = EndReceiveCall();
  }
  RunCompletions(completions);
}

// ------------------------------------------------------------------------- engines

TqErr CBaseMqConnection::RunOperation(uint32_t type, const void* payload, size_t size,
                                      uint8_t** raw) {
  // *raw is cleared first, so a caller sees null on every failure path.
  if (raw != nullptr) *raw = nullptr;
  platform::AreaBlock msg;
  size_t msgSize = 0;
  uint32_t num = 0;
  // buildLLOperMsg takes the operation counter by pointer and reports in num the number given to
  // this operation; WaitOperResult then waits for the result with that number.
  TqErr e = buildLLOperMsg(&operNum_, type, payload, size, &msg.p, &msgSize, &num);
  if (e != TQERR_OK) return e;
  // The send itself has no time limit. The result wait is the one ServiceResolve lifts by changing
  // localTimeout_.
  int64_t remaining = msToTicks(kWaitForever);
  uint32_t sent = 0;
  e = TransportSend(msg.p, static_cast<uint32_t>(msgSize), &sent, &remaining);
  // A failed send clears transportOpen_, so CheckUsable refuses every later operation with the
  // invalid-connection code until the next connect.
  if (e != TQERR_OK) {
    transportOpen_ = false;
    return e;
  }
  TQLOG_GATED(TqLogInfoEx, kCategory, "LLMsg is sent;mq-conn 0x%p;type 0x%X;len %u;oper_num %d",
              static_cast<void*>(this), type, static_cast<uint32_t>(size), static_cast<int>(num));
  int32_t result = 0;
  // e reports a failure of the engine, which marks the transport failed. result is the router's
  // code for the operation and never marks the transport.
  e = WaitOperResult(num, &result, raw);
  if (e != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                "Couldn't get operation result;mq-conn 0x%p;type 0x%X;oper_num %d",
                static_cast<void*>(this), type, static_cast<int>(num));
    transportOpen_ = false;
    return e;
  }
  TQLOG_GATED(TqLogInfoEx, kCategory,
              "Operation result received;mq-conn 0x%p;type 0x%X;len %u;oper_num %d;res 0x%X('%s')",
              static_cast<void*>(this), type, static_cast<uint32_t>(size), static_cast<int>(num),
              static_cast<uint32_t>(result), TqErrGetDescrStr(static_cast<TqErr>(result)));
  return static_cast<TqErr>(result);
}

TqErr CBaseMqConnection::SendMessageLLMsg(TqMessage* msg, uint32_t type, uint32_t replyTimeoutMs,
                                          uint32_t* operNum, size_t* llSize) {
  const void* body = nullptr;
  size_t bodySize = 0;
  TqErr e;
  int64_t remaining = msToTicks(kWaitForever);
  uint32_t sent = 0;
  // A body is sent in place only when the transport sends parts, the body can be read and is
  // non-null, and it is at least 64 KiB. A 100000-byte body takes the gather path; a 1000-byte
  // body is copied.
  if (TransportSendsParts() && TqMsgGetBody(msg, &body, &bodySize) == TQERR_OK && body &&
      bodySize >= kBodySentInPlace) {
    // A large body goes to the socket from the message itself: the buffer holds what comes
    // before it and after it, and the three parts leave in one gather send.
    size_t bodyAt = 0;
    e = startLLOperBlockMsg(&composeBuffer_, &operNum_, type, replyTimeoutMs, operNum);
    if (e == TQERR_OK) e = msgAppendBlockWithoutBody(&composeBuffer_, msg, &bodyAt);
    if (e == TQERR_OK) e = finishLLMsgSize(&composeBuffer_, bodySize);
    if (e != TQERR_OK) return e;
    // bodyAt splits the compose buffer around the missing body. With a 300-byte buffer and bodyAt
    // 120, the parts are 120 buffer bytes, the body, then the remaining 180 buffer bytes.
    const LLSendBuffer parts[3] = {
        {static_cast<uint32_t>(bodyAt), composeBuffer_.data},
        {static_cast<uint32_t>(bodySize), body},
        {static_cast<uint32_t>(composeBuffer_.length - bodyAt), composeBuffer_.data + bodyAt}};
    *llSize = composeBuffer_.length + bodySize;
    e = TransportSendParts(parts, 3, &sent, &remaining);
  } else {
    e = composeLLOperBlockMsg(&composeBuffer_, &operNum_, type, msg, replyTimeoutMs, operNum);
    if (e != TQERR_OK) return e;
    *llSize = composeBuffer_.length;
    e = TransportSend(composeBuffer_.data, static_cast<uint32_t>(composeBuffer_.length), &sent,
                      &remaining);
  }
  // Both paths mark the transport failed on a failed send; build failures return earlier and leave
  // it as it was.
  if (e != TQERR_OK) transportOpen_ = false;
  return e;
}

TqErr CBaseMqConnection::RunMessageOperation(TqMessage* msg, uint32_t type,
                                             uint32_t replyTimeoutMs, uint64_t* sendId) {
  if (sendId != nullptr) *sendId = 0;
  if (msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // lock_ is re-entrant, so callers that already hold it, such as AsyncSendMsg, can call this
  // engine.
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;

  // The line costs a block measurement, so it is built only while its gate is open.
  static const char kPostingFormat[] =
      "Posting message: to '%s'; cat: '%s'; type %d; size %d; bodySize:%d";
  // The gate pointer is cached in a function static shared by all connections. Release and acquire
  // make a thread that sees the pointer also see what it points to. If the lookup returns null, it
  // is retried on the next call.
  static int* postingGate;
  int* gate = __atomic_load_n(&postingGate, __ATOMIC_ACQUIRE);
  if (gate == nullptr) {
    gate = trcheckEx_TqLogCustExv_0(TQLOG_PROCESS, TQLOG_INFO, kCategory, kPostingFormat);
    __atomic_store_n(&postingGate, gate, __ATOMIC_RELEASE);
  }
  // The gate's flag is read on every call, so the log line starts appearing as soon as its gate
  // opens.
  if (gate != nullptr && __atomic_load_n(gate, __ATOMIC_RELAXED)) {
    const void* to = nullptr;
    const void* category = nullptr;
    int32_t msgType = -1;
    size_t blockSize = 0, bodySize = 0;
    // Missing fields are logged as empty strings and the type as -1. Only a failed block-size
    // measurement aborts the post.
    if (TqMsgGetBinaryField(msg, "Tq_To", &to, nullptr) != TQERR_OK) to = "";
    if (TqMsgGetBinaryField(msg, "Tq_Category", &category, nullptr) != TQERR_OK) category = "";
    if (TqMsgCopyFieldINT32(msg, "Tq_Type", &msgType) != TQERR_OK) msgType = -1;
    e = TqMsgGetMessageBlockSize(msg, &blockSize);
    if (e != TQERR_OK) return e;
    TqMsgGetBodySize(msg, &bodySize);
    TqLogInfoEx(kCategory, kPostingFormat, static_cast<const char*>(to),
                static_cast<const char*>(category), msgType, static_cast<int>(blockSize),
                static_cast<int>(bodySize));
  }

  std::string address;
  e = BuildOwnAddress(&address);
  // Tq_From on the caller's message is overwritten with this connection's own address on every
  // send.
  if (e == TQERR_OK) e = TqMsgSetFieldStr(msg, "Tq_From", address.c_str());
  if (e != TQERR_OK) return e;
  uint32_t num = 0;
  size_t llSize = 0;
  e = SendMessageLLMsg(msg, type, replyTimeoutMs, &num, &llSize);
  if (e != TQERR_OK) return e;
  // The logged length is the LLMsg size minus the header, the same measure that RunOperation logs.
  TQLOG_GATED(TqLogInfoEx, kCategory, "LLMsg is sent;mq-conn 0x%X;type 0x%X;len %u;oper_num %d",
              connWord(this), type, static_cast<uint32_t>(llSize - kLLHeaderSize),
              static_cast<int>(num));

  platform::AreaBlock raw;
  int32_t result = 0;
  e = WaitOperResult(num, &result, &raw.p);
  // The message engine must read the result header, so a successful wait without a result LLMsg is
  // treated as an internal error.
  if (e == TQERR_OK && raw.p == nullptr) e = TQERR_COMMON_INTERNAL_ERROR;
  if (e != TQERR_OK) {
    transportOpen_ = false;
    return e;
  }
  LLMsgHeader h;
  loadLLMsgHeader(raw.p, &h);
  const uint8_t* body = raw.p + kLLHeaderSize;

  // A post asks for guaranteed delivery with bit 0 of the first byte of Tq_Flags. The result body
  // is u32 operation number, u32 result, then the u64 id at offset 8; hence the check for at least
  // 16 bytes.
  if (result == 0 && type == LLT_POST) {
    const void* flags = nullptr;
    size_t flagsSize = 0;
    if (TqMsgGetBinaryField(msg, "Tq_Flags", &flags, &flagsSize) == TQERR_OK && flagsSize > 0 &&
        (static_cast<const uint8_t*>(flags)[0] & 1)) {
      // Guaranteed delivery: the result carries the id the router keeps the message under.
      TqErr g2 = h.size >= 16 ? TqMsgSetFieldUINT64(msg, "Tq_GrntId", tq::loadLE64(body + 8))
                              : TQERR_MQ_PROTOCOL_ERROR;
      // A failure to stamp Tq_GrntId marks the transport failed and replaces the router's success
      // with the error.
      if (g2 != TQERR_OK) {
        TQLOG_GATED(TqLogErrorWithCodeEx, g2, kCategory, "Couldn't process grnt post");
        transportOpen_ = false;
        return g2;
      }
    }
  }
  // The id is read only from an LLT_OPER_RESULT, with the same 16-byte rule as above. Otherwise
  // *sendId keeps the 0 written at entry.
  if (result == 0 && sendId != nullptr && h.type == LLT_OPER_RESULT) {
    if (h.size < 16) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_PROTOCOL_ERROR, kCategory,
                  "Couldbn't get id from oper res");
      transportOpen_ = false;
      return TQERR_MQ_PROTOCOL_ERROR;
    }
    *sendId = tq::loadLE64(body + 8);
  }
  return static_cast<TqErr>(result);
}

// ------------------------------------------------------------------------- operations

TqErr CBaseMqConnection::Login(const char* text, int* loginId) {
  if (text == nullptr || loginId == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;
  platform::AreaBlock raw;
  // The text goes out without its terminating NUL.
  e = RunOperation(LLT_LOGIN, text, std::strlen(text), &raw.p);
  if (e != TQERR_OK) return e;
  LLMsgHeader h{};
  if (raw.p != nullptr) loadLLMsgHeader(raw.p, &h);
  // A login result carries the operation number, the result and, at offset 8, the u32 login id, so
  // at least 12 bytes are needed.
  if (h.type != LLT_LOGIN_RESULT || h.size < 12) {
    transportOpen_ = false;
    return TQERR_MQ_PROTOCOL_ERROR;
  }
  lastLoginId_ = tq::loadLE32(raw.p + kLLHeaderSize + 8);
  *loginId = static_cast<int>(lastLoginId_);
  return TQERR_OK;
}

TqErr CBaseMqConnection::Logout() {
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;
  // Logout passes no payload and reads no result body; only the result code counts.
  return RunOperation(LLT_LOGOUT, nullptr, 0, nullptr);
}

TqErr CBaseMqConnection::GetMsg(TqMessage** out, uint32_t timeoutMs) {
  // GetMsg and PeekMsg differ only in the peek flag passed to the policy's ReceiveMsg.
  return ReceiveMsg(out, timeoutMs, false, nullptr);
}

TqErr CBaseMqConnection::PeekMsg(TqMessage** out, uint32_t timeoutMs) {
  return ReceiveMsg(out, timeoutMs, true, nullptr);
}

TqErr CBaseMqConnection::PostMsg(TqMessage* msg) {
  // A plain post uses reply timeout 0 and wants no send id.
  return RunMessageOperation(msg, LLT_POST, 0, nullptr);
}

TqErr CBaseMqConnection::PostMultipleMsgs(TqMessage** msgs, uint32_t count, uint32_t* results) {
  if (count == 0 || msgs == nullptr || results == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;
  std::string address;
  e = BuildOwnAddress(&address);
  if (e != TQERR_OK) return e;

  // The LLMsg is built by hand here rather than through buildLLOperMsg. Its body is u32 operation
  // number, u32 count, then each message saved with its length. The pre-increment gives the number
  // that WaitOperResult must match.
  uint32_t num = ++operNum_;
  e = TqMsgResetCompose(&composeBuffer_);
  // measureOnly is cleared so that the compose calls write bytes rather than only measure them.
  composeBuffer_.measureOnly = 0;
  if (e == TQERR_OK) e = TqMsgCompose(&composeBuffer_, "u4u4", num, count);
  for (uint32_t i = 0; e == TQERR_OK && i < count; ++i) {
    // A null entry returns midway. Earlier messages already carry Tq_From, nothing has been sent,
    // and the operation number is used up.
    if (msgs[i] == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
    e = TqMsgSetFieldStr(msgs[i], "Tq_From", address.c_str());
    if (e == TQERR_OK) e = TqMsgSaveMessageToComposerWithLength(&composeBuffer_, msgs[i]);
  }
  if (e != TQERR_OK) return e;
  // The body size must fit the uint32_t size of the header below.
  if (composeBuffer_.length > kMaxLLBody) return TQERR_COMMON_BUFFER_TOO_LARGE;

  LLMsgHeader header;
  header.Init(LLT_POST_MULTIPLE, static_cast<uint32_t>(composeBuffer_.length), 0);
  uint8_t headerBytes[kLLHeaderSize];
  storeLLMsgHeader(header, headerBytes);
  LLSendBuffer buffers[2] = {{static_cast<uint32_t>(kLLHeaderSize), headerBytes},
                             {static_cast<uint32_t>(composeBuffer_.length), composeBuffer_.data}};
  // The header and the body leave as two buffers, with no time budget.
  e = TransportSendMultiple(buffers, 2);
  if (e != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory, "Couldn't send multiple buffers;mq-conn 0x%p;",
                static_cast<void*>(this));
    transportOpen_ = false;
    return e;
  }
  platform::AreaBlock raw;
  int32_t result = 0;
  e = WaitOperResult(num, &result, &raw.p);
  if (e != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                "Couldn't get operation result;mq-conn 0x%p;type 0x%X;oper_num %d",
                static_cast<void*>(this), static_cast<uint32_t>(LLT_POST_MULTIPLE),
                static_cast<int>(num));
    transportOpen_ = false;
    return e;
  }
  LLMsgHeader h{};
  if (raw.p != nullptr) loadLLMsgHeader(raw.p, &h);
  if (h.type != LLT_OPER_RESULT) {
    TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
    transportOpen_ = false;
    return TQERR_MQ_PROTOCOL_ERROR;
  }
  if (result == 0) {
    // When the router accepts every message, each result is 0.
    for (uint32_t i = 0; i < count; ++i) results[i] = 0;
    return TQERR_OK;
  }
  // Any failure other than not-all-posted is returned with results left untouched.
  if (static_cast<TqErr>(result) != TQERR_MQ_NOT_ALL_POSTED) return static_cast<TqErr>(result);
  // Per message: u32 result, u64 (the id a post's result carries; not used here).
  const uint8_t* data = raw.p + kLLHeaderSize + 8;
  size_t dataSize = h.size - 8;
  if (dataSize < 4) return TQERR_MSG_BAD_PARSE_BLOCK;
  if (tq::loadLE32(data) != count) {
    TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
    transportOpen_ = false;
    return TQERR_MQ_PROTOCOL_ERROR;
  }
  size_t offset = 4;
  for (uint32_t i = 0; i < count; ++i, offset += 12) {
    if (dataSize - offset < 12) return TQERR_MSG_BAD_PARSE_BLOCK;
    results[i] = tq::loadLE32(data + offset);
  }
  return TQERR_MQ_NOT_ALL_POSTED;
}

TqErr CBaseMqConnection::AsyncSendMsg(TqMessage* msg, uint32_t replyTimeoutMs,
                                      AsyncReplyCallback callback, void* user, uint64_t* sendId) {
  if (sendId != nullptr) *sendId = 0;
  // The lock is held here and taken again inside RunMessageOperation, so the checks, the send and
  // the registration of the callback happen under one hold.
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;
  uint64_t id = 0;
  e = RunMessageOperation(msg, LLT_SEND, replyTimeoutMs, &id);
  // *sendId receives the id even when the send failed; RunMessageOperation leaves it 0 on its
  // early failures.
  if (sendId != nullptr) *sendId = id;
  if (e != TQERR_OK) return e;
  // The sender's own message gets Tq_SendId, the key under which a later reply is matched.
  e = TqMsgSetFieldUINT64(msg, "Tq_SendId", id);
  if (e != TQERR_OK) return e;
  if (callback != nullptr) {
    if (id == 0) {
      TQLOG_GATED(TqLogErrorEx, kCategory, "Incorrect send_id received;mq-conn 0x%X;send_id 0x%I64X",
                  connWord(this), id);
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    // An entry already present under the same id is replaced. Without a callback, nothing is
    // registered.
    asyncReplies_[id] = AsyncReply{callback, user};
  }
  return TQERR_OK;
}

TqErr CBaseMqConnection::SendMsg(TqMessage* msg, TqMessage** reply, uint32_t replyTimeoutMs,
                                 uint64_t* sendId) {
  // The synchronous send belongs to the thread policy, whose SendSync runs StartSyncSend and
  // FinishSyncSend around its reply wait.
  return SendSync(msg, reply, replyTimeoutMs, sendId);
}

TqErr CBaseMqConnection::PostReplyMsg(TqMessage* request, TqMessage* reply) {
  if (request == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint64_t sendId = 0;
  // The request must carry a nonzero Tq_SendId and a nonempty Tq_From. The reply is tagged with
  // that id and addressed to that Tq_From.
  TqErr e = TqMsgCopyFieldUINT64(request, "Tq_SendId", &sendId);
  if (e != TQERR_OK) return e;
  if (sendId == 0) return TQERR_MQ_ORIGMSG_NOT_SEND;
  const void* from = nullptr;
  if (TqMsgGetBinaryField(request, "Tq_From", &from, nullptr) != TQERR_OK)
    return TQERR_MSG_FIELD_NOT_FOUND;
  if (*static_cast<const char*>(from) == '\0') return TQERR_MQ_ORIGMSG_BAD_ADDR_FROM;
  // The reply is checked only after the request, so request errors take precedence.
  if (reply == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  e = TqMsgSetFieldUINT64(reply, "Tq_ReplyId", sendId);
  if (e == TQERR_OK) e = TqMsgSetFieldStr(reply, "Tq_To", static_cast<const char*>(from));
  if (e != TQERR_OK) return e;
  // The message engine then overwrites the reply's Tq_From with this connection's own address.
  return RunMessageOperation(reply, LLT_POSTREPLY, 0, nullptr);
}

TqErr CBaseMqConnection::PostMsgDirect(TqMessage* msg) {
  if (msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;
  std::string address;
  e = BuildOwnAddress(&address);
  if (e == TQERR_OK) e = TqMsgSetFieldStr(msg, "Tq_From", address.c_str());
  // A direct post has no operation number and no result wait. It is framed as an LLT_MESSAGE with
  // the direct-post flag and sent once.
  if (e == TQERR_OK) e = composeLLBlockMsg(&composeBuffer_, LLT_MESSAGE, kLLFlagsDirectPost, msg);
  if (e != TQERR_OK) return e;
  uint32_t sent = 0;
  return TransportSendTimed(composeBuffer_.data, static_cast<uint32_t>(composeBuffer_.length),
                            &sent, kWaitForever);
}

TqErr CBaseMqConnection::StartSyncSend(TqMessage* request, uint32_t replyTimeoutMs,
                                        uint64_t* id, uint64_t* sendId) {
  *id = 0;
  // RunMessageOperation takes lock_ itself, so the policy may call this with or without holding
  // it.
  TqErr e = RunMessageOperation(request, LLT_SEND_SYNC, replyTimeoutMs, id);
  if (e != TQERR_OK) return e;
  e = TqMsgSetFieldUINT64(request, "Tq_SendId", *id);
  if (e != TQERR_OK) return e;
  if (sendId != nullptr) *sendId = *id;
  return TQERR_OK;
}

TqErr CBaseMqConnection::FinishSyncSend(ReceivedLLMsg& answer, uint64_t id, TqMessage** reply) {
  // Anything other than a sync reply that carries a message, such as a router failure notice,
  // becomes the reply-failed message for id. TakeMessage moves the message out of answer.
  if (answer.type() == LLT_SYNC_REPLY && answer.message != nullptr) {
    *reply = answer.TakeMessage();
    return TQERR_OK;
  }
  return MakeReplyFailedMessage(id, reply);
}

TqErr CBaseMqConnection::CheckOperResultBody(const uint8_t* body, uint32_t size,
                                              uint32_t operNum, int32_t* result) {
  // The body starts with u32 operation number and u32 result. If the wait is for 7 and the body
  // starts with 7, the result is read from offset 4.
  if (size < kLLOperResultHead) {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Incorrect operation result received - body lenght too short;mq-conn 0x%p;len %u",
                static_cast<void*>(this), size);
    MarkTransportFailed();
    return TQERR_MQ_INCORRECT_LLMSG;
  }
  uint32_t received = tq::loadLE32(body);
  if (received != operNum) {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Incorrect operation result received - unexpected operation number;mq-conn "
                "0x%p;oper_num_exp %d;oper_num_recv %d",
                static_cast<void*>(this), static_cast<int>(operNum), static_cast<int>(received));
    MarkTransportFailed();
    return TQERR_MQ_PROTOCOL_ERROR;
  }
  *result = static_cast<int32_t>(tq::loadLE32(body + 4));
  return TQERR_OK;
}

TqErr CBaseMqConnection::ServiceRegister(const char* name, uint8_t flag) {
  if (name == nullptr || *name == '\0') return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;
  // The payload uses a local compose buffer, freed on every path, so composeBuffer_ is left
  // untouched.
  ComposeBuffer payload;
  TqMsgInitCompose(&payload);
  e = TqMsgCompose(&payload, "cu1", name, static_cast<int>(flag));
  if (e == TQERR_OK) e = RunOperation(LLT_SERVICE_REGISTER, payload.data, payload.length, nullptr);
  TqMsgFreeCompose(&payload);
  return e;
}

TqErr CBaseMqConnection::ServiceUnregister(const char* name) {
  if (name == nullptr || *name == '\0') return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;
  // The unregister payload holds only the name, in the same local buffer scheme as
  // ServiceRegister.
  ComposeBuffer payload;
  TqMsgInitCompose(&payload);
  e = TqMsgCompose(&payload, "c", name);
  if (e == TQERR_OK)
    e = RunOperation(LLT_SERVICE_UNREGISTER, payload.data, payload.length, nullptr);
  TqMsgFreeCompose(&payload);
  return e;
}

TqErr CBaseMqConnection::ServiceResolve(const char* name, char* buffer, size_t* size,
                                        const char** excludes, uint32_t count) {
  // *size must exceed 1, since even a one-character answer needs room for its NUL.
  if (name == nullptr || *name == '\0' || buffer == nullptr || size == nullptr || *size <= 1)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  TqErr e = CheckUsable();
  if (e != TQERR_OK) return e;
  ComposeBuffer payload;
  TqMsgInitCompose(&payload);
  e = TqMsgCompose(&payload, "c", name);
  // Null and empty excludes are skipped rather than refused.
  for (uint32_t i = 0; e == TQERR_OK && excludes != nullptr && i < count; ++i)
    if (excludes[i] != nullptr && *excludes[i] != '\0') e = TqMsgCompose(&payload, "c", excludes[i]);
  platform::AreaBlock raw;
  if (e == TQERR_OK) {
    // The router may ask further routers: the answer has no local time limit.
    uint32_t saved = localTimeout_;
    localTimeout_ = kWaitForever;
    e = RunOperation(LLT_SERVICE_RESOLVE, payload.data, payload.length, &raw.p);
    localTimeout_ = saved;
  }
  TqMsgFreeCompose(&payload);
  if (e != TQERR_OK) return e;
  LLMsgHeader h{};
  if (raw.p != nullptr) loadLLMsgHeader(raw.p, &h);
  if (h.type != LLT_RESOLVE_RESULT) {
    transportOpen_ = false;
    return TQERR_MQ_PROTOCOL_ERROR;
  }
  // The resolved name follows the operation number and result, without a NUL. If h.size is 20, the
  // name is 12 characters and *size becomes 13.
  size_t length = h.size - 8;
  size_t room = *size;
  *size = length + 1;
  if (room < length + 1) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, raw.p + kLLHeaderSize + 8, length);
  buffer[length] = '\0';
  return TQERR_OK;
}

// ------------------------------------------------------------------------- small calls

void CBaseMqConnection::SetLocalTimeout(uint32_t ms) {
  COptionalLockGuard g(lock_);
  localTimeout_ = ms;
}

TqErr CBaseMqConnection::SetOpt(uint32_t options) {
  // Only bit 0 is accepted; an options value of 3 is refused.
  if (options & ~1u) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  // The transport must be open, so options cannot be changed before Connect or after a transport
  // failure.
  if (!transportOpen_) return TQERR_MQ_INVALID_CONNECTION;
  // The socket is touched only when bit 0 actually changes on a connected transport.
  if ((options & 1) != (options_ & 1) && connected_) {
    TqErr e = TransportSetNoDelay((options & 1) != 0);
    if (e != TQERR_OK) return e;
  }
  options_ = options & 1;
  return TQERR_OK;
}

TqErr CBaseMqConnection::GetOpt(uint32_t* options) {
  if (options == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard g(lock_);
  *options = options_;
  return TQERR_OK;
}

uint32_t CBaseMqConnection::GetStatus() {
  COptionalLockGuard g(lock_);
  // A disconnected connection reports 1. A connected one reports 2, plus 4 for a failed transport
  // and 8 for an owning wait, ORed with the router state; a connected, failed, unowned connection
  // gives 6 | routerState_.
  if (!connected_) return 1;
  uint32_t status = 2;
  if (!transportOpen_) status |= 4;
  if (multiGetToken_ != nullptr) status |= 8;
  return status | routerState_;
}

uint32_t CBaseMqConnection::GetLastLoginId() {
  COptionalLockGuard g(lock_);
  return lastLoginId_;
}

uint32_t CBaseMqConnection::GetStateLoginId() {
  COptionalLockGuard g(lock_);
  return stateLoginId_;
}

TqErr CBaseMqConnection::GetNodeName(char* buffer, size_t* size) {
  COptionalLockGuard g(lock_);
  // The connection is checked before size, so a disconnected call reports not connected even with
  // a null size.
  if (!connected_) return TQERR_MQ_NOT_CONNECTED_YET;
  if (size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyOutText(nodeName_, buffer, size);
}

TqErr CBaseMqConnection::GetAppName(char* buffer, size_t* size) {
  COptionalLockGuard g(lock_);
  if (!connected_) return TQERR_MQ_NOT_CONNECTED_YET;
  if (size == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  return copyOutText(appName_, buffer, size);
}

bool CBaseMqConnection::IsAdmin(const char* appName) {
  if (appName == nullptr) return false;
  COptionalLockGuard g(lock_);
  // An entry "*" in admins_ makes every application name an admin.
  return admins_.count(appName) != 0 || admins_.count("*") != 0;
}

void CBaseMqConnection::SetTimeSync(bool on) {
  COptionalLockGuard g(lock_);
  timeSync_ = on;
}

void CBaseMqConnection::SetLLMsgHandler(uint32_t type, LLMsgHandler handler) {
  // Handlers are guarded by handlerLock_, not lock_, because they are looked up and run without
  // lock_. A null handler removes the entry for its type.
  COptionalLockGuard g(handlerLock_);
  if (handler == nullptr)
    llHandlers_.erase(type);
  else
    llHandlers_[type] = handler;
}

}  // namespace NS_TqSys::NS_TqMQ
