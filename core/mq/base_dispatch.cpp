// Base connection: what happens to the LLMsgs that a receive call reads and no waiting task
// took. Pings and statistics queries are answered here, guaranteed-delivery notices are
// confirmed, replies of asynchronous sends go to their callbacks, router status updates the
// connection; what is left goes to the application. Wire layouts: ll_msg.h.
#include <cstring>

#include "core/mq/base_connection.h"
#include "core/mq/mq_clock.h"
#include "core/mq/mq_wire_util.h"
#include "core/mq/stat_dispatch.h"
#include "platform/area.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

// Log category for every message this file writes.
constexpr const char* kCategory = "tqmq-cli";
constexpr int32_t kSystemTypeReplyFailed = 0;
constexpr int32_t kSystemTypePing = 2;
constexpr int32_t kSystemTypeGrntResult = 5;

// Sets *present to whether Tq_Category exists and compares its data as a NUL-terminated string; a
// missing field never matches.
bool categoryIs(TqMessage* msg, const char* category, bool* present) {
  const void* data = nullptr;
  *present = TqMsgGetBinaryField(msg, "Tq_Category", &data, nullptr) == TQERR_OK;
  return *present && std::strcmp(static_cast<const char*>(data), category) == 0;
}

// The u64 id that starts the body of LLT_REPLY_FAILED and LLT_GRNT_CONF; a shorter body is
// logged and skipped.
bool bodyId(const void* conn, const ReceivedLLMsg& m, uint64_t* id) {
  const LLMsgHeader& h = m.header;
  // Fewer than 8 body bytes cannot hold the 64-bit id.
  if (m.body() == nullptr || h.size < 8) {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Incorrect llMsg() received - body size too short;mq-conn 0x%X;type 0x%X;ver "
                "0x%X;len %u;flags 0x%X;sign 0x%X%X%X%X",
                connWord(conn), TQMQ_HDR_ARGS(h));
    return false;
  }
  *id = tq::loadLE64(m.body());
  return true;
}

}  // namespace

// ------------------------------------------------------------------------- dispatcher

TqErr CBaseMqConnection::Dispatch(ReceivedLLMsg& m, TqMessage** out, bool peek,
                                  bool* keepWaiting) {
  *keepWaiting = true;
  // Every case starts with *keepWaiting true, so a case that returns without clearing it makes the
  // receive call read on; with peek set, answers, confirmations and erasing callbacks are skipped.
  const LLMsgHeader& h = m.header;
  switch (h.type) {
    case LLT_ROUTER_VALIDATING: {
      // The zeroed buffer logs an empty name if GetAppName fails.
      char name[1025] = {};
      size_t size = sizeof name;
      GetAppName(name, &size);
      TQLOG_GATED(TqLogInfoEx, kCategory,
                  "Router is validating connection - possible another application with this "
                  "name('%s') connecting to router",
                  name);
      return TQERR_OK;
    }
    case LLT_KEEPALIVE:
      return TQERR_OK;
    case LLT_MESSAGE:
      *out = m.TakeMessage();
      *keepWaiting = false;
      return TQERR_OK;
    case LLT_TIME_SYNC:
      // With timeSync_ off the message is not taken and the wait goes on.
      if (timeSync_) {
        *out = m.TakeMessage();
        *keepWaiting = false;
      }
      return TQERR_OK;
    case LLT_POSTREPLY: {
      uint64_t replyId = 0;
      TqErr e = m.message != nullptr ? TqMsgCopyFieldUINT64(m.message, "Tq_ReplyId", &replyId)
                                     : TQERR_MSG_FIELD_NOT_FOUND;
      // A reply without Tq_ReplyId is logged and skipped without ending the wait.
      if (e != TQERR_OK) {
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                    "Couldn't get reply_id from received POSTREPLY-message;mq-conn 0x%X;type "
                    "0x%X;ver 0x%X;len %u;flags 0x%X;sign 0x%X%X%X%X",
                    connWord(this), TQMQ_HDR_ARGS(h));
        return TQERR_OK;
      }
      *keepWaiting = false;
      // The wait ends even when a callback takes the reply, so the receive call returns OK with no
      // message.
      if (!OfferAsyncReply(m.message, replyId, peek)) *out = m.TakeMessage();
      return TQERR_OK;
    }
    case LLT_SEND:
    case LLT_SEND_MESSAGE: {
      if (m.message == nullptr) return TQERR_OK;
      // In peek mode nothing is answered or routed to statistics; every message is handed out.
      if (!peek) {
        bool present = false;
        // Tq_System messages go to AnswerPing, and non-pings fall through to the application; any
        // other category is checked for Tq_MQ_STAT; a missing category is logged and the message
        // is still delivered.
        if (categoryIs(m.message, "Tq_System", &present)) {
          if (AnswerPing(m.message)) return TQERR_OK;  // consumed; keep waiting
        } else if (present && categoryIs(m.message, "Tq_MQ_STAT", &present)) {
          ProcessStatQuery(m.message);
          return TQERR_OK;
        } else if (!present) {
          TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_FIELD_NOT_FOUND, kCategory,
                      "Couldn't get category from SEND-message");
        }
      }
      *out = m.TakeMessage();
      *keepWaiting = false;
      return TQERR_OK;
    }
    case LLT_REPLY_FAILED: {
      uint64_t sendId = 0;
      // A too-short body is logged by bodyId and the wait continues.
      if (!bodyId(this, m, &sendId)) return TQERR_OK;
      *keepWaiting = false;
      TqMessage* failed = nullptr;
      TqErr e = MakeReplyFailedMessage(sendId, &failed);
      if (e != TQERR_OK) {
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                    "Couldn't create reply failed message;mq-conn 0x%X", connWord(this));
        // Failing to build the reply-failed message returns that error with the wait already
        // ended.
        return e;
      }
      // A callback sees the message only during its call, since it is freed right after; with no
      // callback registered it goes to the application.
      if (OfferAsyncReply(failed, sendId, peek))
        TqMsgFreeMessage(failed);
      else
        *out = failed;
      return TQERR_OK;
    }
    // A synchronous reply that reaches Dispatch had no waiting SendMsg to take it, so it is only
    // logged.
    case LLT_SYNC_REPLY:
    case LLT_SYNC_REPLY_FAILED:
      TQLOG_GATED(TqLogInfoEx, kCategory,
                  "Too late LLMsg skipped;mq-conn 0x%X;type 0x%X;ver 0x%X;len %u;flags 0x%X;sign "
                  "0x%X%X%X%X",
                  connWord(this), TQMQ_HDR_ARGS(h));
      return TQERR_OK;
    case LLT_GRNT_MESSAGE: {
      if (m.message == nullptr) return TQERR_OK;
      TqErr result = TQERR_OK;
      // Confirmation is sent before handing out; a missing Tq_GrntId or a failed confirmation
      // still hands out the message, with that error returned.
      if (!peek) {
        uint64_t grntId = 0;
        result = TqMsgCopyFieldUINT64(m.message, "Tq_GrntId", &grntId);
        if (result != TQERR_OK)
          TQLOG_GATED(TqLogErrorWithCodeEx, result, kCategory,
                      "Couldn't get GRNT_ID from received GRNT-message");
        else
          result = ConfirmGrnt(LLT_GRNT_CONFIRM, grntId,
                               "Couldn't prepare confirmation LLMsg for received GRNT-message",
                               "Couldn't send confirmation for received GRNT-message");
      }
      *out = m.TakeMessage();
      *keepWaiting = false;
      return result;
    }
    case LLT_GRNT_CONF: {
      uint64_t grntId = 0;
      if (!bodyId(this, m, &grntId)) return TQERR_OK;
      // The result message is built before confirming, so a failed build sends no confirmation and
      // drops the notice.
      TqMessage* result = nullptr;
      TqErr e = TqMsgCreateMessage(&result);
      if (e == TQERR_OK) e = TqMsgSetFieldStr(result, "Tq_Category", "Tq_System");
      if (e == TQERR_OK) e = TqMsgSetFieldINT32(result, "Tq_Type", kSystemTypeGrntResult);
      if (e == TQERR_OK) e = TqMsgSetFieldUINT64(result, "Tq_GrntId", grntId);
      if (e != TQERR_OK) {
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                    "Couldn't create GRNT-delivery result message;mq-conn 0x%X", connWord(this));
        TqMsgFreeMessage(result);
        return TQERR_OK;
      }
      // Peek: no confirmation and no message, yet the wait ends.
      if (peek) {
        TqMsgFreeMessage(result);
        *keepWaiting = false;
        return TQERR_OK;
      }
      e = ConfirmGrnt(LLT_GRNT_CONF_CONFIRM, grntId,
                      "Couldn't prepare confirmation LLMsg for received GRNT-conf-message",
                      "Couldn't send confirmation for received GRNT-conf-message");
      // A failed confirmation discards the result and keeps waiting; ConfirmGrnt has already
      // logged it and cleared transportOpen_.
      if (e != TQERR_OK) {
        TqMsgFreeMessage(result);
        return TQERR_OK;
      }
      *out = result;
      *keepWaiting = false;
      return TQERR_OK;
    }
    case LLT_ROUTER_STATUS: {
      TqMessage* status = nullptr;
      // Only a parsed status ends the wait and reaches the caller; any failure drops the LLMsg
      // without a log here.
      if (ProcessRouterStatus(m, &status) == TQERR_OK) {
        *out = status;
        *keepWaiting = false;
      }
      return TQERR_OK;
    }
    default:
      // Types not handled above are logged and skipped; application LLMsg types are handled by
      // DispatchAppLLMsg, not here.
      TQLOG_GATED(TqLogErrorEx, kCategory,
                  "Unexpected LLMsg received;type 0x%X;ver 0x%X;len %u;flags 0x%X;sign 0x%X%X%X%X",
                  TQMQ_HDR_ARGS(h));
      return TQERR_OK;
  }
}

TqErr CBaseMqConnection::DispatchAppLLMsg(const ReceivedLLMsg& m) {
  LLMsgHandler handler = nullptr;
  {
    // The handler pointer is copied under handlerLock_ and called after the guard's scope ends.
    COptionalLockGuard g(handlerLock_);
    auto it = llHandlers_.find(m.type());
    if (it != llHandlers_.end()) handler = it->second;
  }
  // An LLMsg without a body is logged and dropped even when a handler is registered.
  if (handler == nullptr || m.body() == nullptr) {
    const LLMsgHeader& h = m.header;
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Unexpected LLMsg received;type 0x%X;ver 0x%X;len %u;flags 0x%X;sign 0x%X%X%X%X",
                TQMQ_HDR_ARGS(h));
    return TQERR_OK;
  }
  // The handler's return value is ignored; the call always reports OK.
  handler(connId_, m.body(), m.header.size);
  return TQERR_OK;
}

// ------------------------------------------------------------------------- router status

TqErr CBaseMqConnection::ProcessRouterStatus(const ReceivedLLMsg& m, TqMessage** out) {
  // *out stays null on every failure path, so the caller sees no message.
  if (out != nullptr) *out = nullptr;
  if (m.body() == nullptr) return TQERR_MQ_PROTOCOL_ERROR;
  TqMessage* msg = nullptr;
  // The whole body, header.size bytes, is parsed as one message block.
  TqErr e = TqMsgCreateMessageFromBlock(m.body(), m.header.size, &msg, nullptr);
  if (e != TQERR_OK) return e;
  RouterStatusInfo info;
  e = readRouterStatus(msg, this, &info);
  if (e != TQERR_OK) {
    TqMsgFreeMessage(msg);
    return e;
  }
  {
    // State, node name and login id are replaced under lock_; the admin list only when non-empty,
    // so a status without a list keeps the old admins.
    COptionalLockGuard g(lock_);
    routerState_ = info.routerState;
    nodeName_ = info.routerName;
    stateLoginId_ = info.loginId;
    if (*info.listAdmins != '\0') SetAdmins(info.listAdmins);
  }
  TQLOG_GATED(TqLogInfoEx, kCategory,
              "Router status received;mq-conn 0x%p;state 0x%X;node_name '%s';login_id %u",
              static_cast<void*>(this), info.routerState, info.routerName, info.loginId);
  // With no out pointer the parsed message is freed; otherwise the caller owns it.
  if (out != nullptr)
    *out = msg;
  else
    TqMsgFreeMessage(msg);
  return TQERR_OK;
}

void CBaseMqConnection::SetAdmins(const char* list) {
  // Items end at ','; blanks before an item are skipped and a blank inside one ends it (the
  // rest up to the next ',' is ignored). An empty item names nobody.
  admins_.clear();
  const char* p = list;
  // For "a, b ,c": take "a" up to ','; skip the blank, take "b", the blank stops it and the rest
  // is skipped to ','; take "c" and stop at the end, giving a, b and c.
  for (;;) {
    while (*p == ' ') ++p;
    const char* begin = p;
    while (*p != '\0' && *p != ',' && *p != ' ') ++p;
    if (p > begin) admins_.emplace(begin, p);
    while (*p != '\0' && *p != ',') ++p;
    if (*p == '\0') break;
    ++p;
  }
}

// ------------------------------------------------------------------------- answers

bool CBaseMqConnection::AnswerPing(TqMessage* ping) {
  // False when Tq_Type cannot be read or is not a ping; the caller then delivers the message.
  int32_t type = 0;
  TqErr e = TqMsgCopyFieldINT32(ping, "Tq_Type", &type);
  if (e != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory, "Couldn't get system message type");
    return false;
  }
  if (type != kSystemTypePing) return false;

  TqTIME now;
  TqTimeGetCurrent(&now);
  now.reserved = 0;
  // A second above 59 is clamped to 59.999 so the stamp stays a valid time for TqTimeCheck.
  if (now.second > 59) {
    now.second = 59;
    now.msec = 999;
  }
  TqMessage* reply = nullptr;
  e = TqMsgCreateMessage(&reply);
  if (e == TQERR_OK) e = TqMsgSetFieldStr(reply, "Tq_Category", "Tq_System");
  if (e == TQERR_OK) e = TqMsgSetFieldINT32(reply, "Tq_Type", kSystemTypePing);
  if (e == TQERR_OK) {
    const void* body = nullptr;
    size_t bodySize = 0;
    TqMsgGetBody(ping, &body, &bodySize);
    // An empty ping gets a reply without a body.
    if (body != nullptr && bodySize > 0) e = TqMsgSetBody(reply, body, bodySize);
  }
  if (e == TQERR_OK) e = TqMsgSetField(reply, "TqMQPing_RecvTime", &now, sizeof now);
  if (e != TQERR_OK)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory, "Couldn't prepare ping reply message");
  if (reply != nullptr) {
    e = PostReplyMsg(ping, reply);
    if (e != TQERR_OK)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory, "Couldn't post ping reply message");
    TqMsgFreeMessage(reply);
  }
  // True for every ping, even when building or posting the reply failed, so pings never reach the
  // application.
  return true;
}

// The query goes to dispatchStatQuery with this connection's connId_; whatever it answers, the
// query is consumed.
void CBaseMqConnection::ProcessStatQuery(TqMessage* query) { dispatchStatQuery(connId_, query); }

TqErr CBaseMqConnection::ConfirmGrnt(uint32_t type, uint64_t id, const char* prepareText,
                                     const char* sendText) {
  uint8_t* msg = nullptr;
  size_t size = 0;
  TqErr e = buildLLOperMsg(&operNum_, type, &id, sizeof id, &msg, &size);
  if (e != TQERR_OK) {
    TqLogErrorWithCodeEx(e, kCategory, "%s", prepareText);
    return e;
  }
  // The send waits without a time limit.
  int64_t remaining = msToTicks(kWaitForever);
  uint32_t sent = 0;
  e = TransportSend(msg, static_cast<uint32_t>(size), &sent, &remaining);
  // The buffer is freed whether or not the send succeeded.
  platform::areaFree(msg);
  if (e != TQERR_OK) {
    // A failed send marks the transport as closed.
    transportOpen_ = false;
    TqLogErrorWithCodeEx(e, kCategory, "%s", sendText);
  }
  return e;
}

TqErr CBaseMqConnection::MakeReplyFailedMessage(uint64_t sendId, TqMessage** out) {
  *out = nullptr;
  TqMessage* msg = nullptr;
  TqErr e = TqMsgCreateMessage(&msg);
  if (e != TQERR_OK) return e;
  std::string from;
  {
    // nodeName_ is read under lock_ because ProcessRouterStatus rewrites it; "NODE" gives
    // "NODE.router".
    COptionalLockGuard g(lock_);
    from = nodeName_ + ".router";
  }
  e = TqMsgSetFieldStr(msg, "Tq_Category", "Tq_System");
  if (e == TQERR_OK) e = TqMsgSetFieldINT32(msg, "Tq_Type", kSystemTypeReplyFailed);
  if (e == TQERR_OK) e = TqMsgSetFieldUINT64(msg, "Tq_ReplyId", sendId);
  if (e == TQERR_OK) e = TqMsgSetFieldStr(msg, "Tq_From", from.c_str());
  if (e != TQERR_OK) {
    TqMsgFreeMessage(msg);
    return e;
  }
  *out = msg;
  return TQERR_OK;
}

// ------------------------------------------------------------------------- asynchronous replies

bool CBaseMqConnection::OfferAsyncReply(TqMessage* msg, uint64_t sendId, bool peek) {
  auto it = asyncReplies_.find(sendId);
  // Without a registered callback it returns false and the caller hands the message out.
  if (it == asyncReplies_.end()) return false;
  // The entry is copied before the erase so the callback still has it.
  AsyncReply entry = it->second;
  // Erased before the call: the callback may send again or disconnect.
  if (!peek) asyncReplies_.erase(it);
  entry.callback(msg, entry.user);
  return true;
}

void CBaseMqConnection::FailPendingAsyncRequests() {
  if (asyncReplies_.empty()) return;
  std::map<uint64_t, AsyncReply> pending;
  // Swapped out first: callbacks see an empty map, so one that sends again registers into a fresh
  // map, not this loop.
  pending.swap(asyncReplies_);
  TqMessage* failed = nullptr;
  // Built once with id 0; Tq_ReplyId is rewritten with each pending send id before its callback.
  TqErr e = MakeReplyFailedMessage(0, &failed);
  if (e != TQERR_OK)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                "Couldn't create reply failed message;mq-conn 0x%X", connWord(this));
  for (const auto& [sendId, entry] : pending) {
    if (failed != nullptr) {
      e = TqMsgSetFieldUINT64(failed, "Tq_ReplyId", sendId);
      if (e != TQERR_OK)
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                    "Couldn't set reply_id field in the reply failed message;mq-conn 0x%X",
                    connWord(this));
    }
    // If the message could not be created, each callback gets null.
    entry.callback(failed, entry.user);
  }
  TqMsgFreeMessage(failed);
}

// ------------------------------------------------------------------------- completions

TqErr CBaseMqConnection::QueueCompletion(TqMessage* msg, AsyncReplyCallback callback,
                                         void* user) {
  COptionalLockGuard g(lock_);
  // Completions can only be queued while a receive call runs (inCall_ above 0).
  if (inCall_ == 0) return TQERR_COMMON_INVALID_OBJECT_STATE;
  if (callback == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqMessage* copy = nullptr;
  // The message is copied, so the caller keeps its own; the copy is freed if push_back throws.
  TqErr e = TqMsgCopyMessage(&copy, msg);
  if (e != TQERR_OK) return e;
  try {
    queuedCompletions_.push_back(QueuedCompletion{copy, callback, user});
  } catch (const std::bad_alloc&) {
    TqMsgFreeMessage(copy);
    return TQERR_COMMON_NO_MEMORY;
  }
  return TQERR_OK;
}

std::vector<QueuedCompletion> CBaseMqConnection::EndReceiveCall() {
  // The check keeps the counter from going below zero.
  if (inCall_ > 0) --inCall_;
  std::vector<QueuedCompletion> taken;
  // The queued completions are handed out and an empty queue is left, so completions queued while
  // they run wait for the next call.
  taken.swap(queuedCompletions_);
  return taken;
}

void CBaseMqConnection::RunCompletions(std::vector<QueuedCompletion>& completions) {
  for (QueuedCompletion& c : completions) {
    // Each callback sees its copy only during the call; the copy is freed right after.
    c.callback(c.copy, c.user);
    TqMsgFreeMessage(c.copy);
  }
  completions.clear();
}

}  // namespace NS_TqSys::NS_TqMQ
