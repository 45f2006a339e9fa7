// The TCP connection (tcp_connection.h): the LLMsg reader over the socket, the locked receive
// path, the synchronous send, the waits for results and the wait over several connections.
// Wire layouts: ll_msg.h.
#include "core/mq/tcp_connection.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/data/message_block.h"
#include "core/mq/conn_factory.h"
#include "core/mq/conn_string.h"
#include "core/mq/mq_clock.h"
#include "core/mq/mq_wire_util.h"
#include "platform/area.h"
#include "platform/tick_count.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

// The log category for this connection's lines.
constexpr const char* kCategory = "tqmq-cli";
// The longest single socket read in RecvLLMsg, so that a wait with no deadline still comes back
// every 1500 ms to check for keep-alives.
constexpr uint32_t kChunkMs = 1500;
// While waiting, a keep-alive goes out once more than 3000 ms have passed since the last send.
constexpr uint32_t kKeepAliveAfterMs = 3000;
// A started LLMsg must be complete within this time (connection string key MSG_TIMEOUT).
constexpr uint32_t kDefaultMsgLimitMs = 5000;
// At most 45 body bytes are dumped in the "LLMsg received" line.
constexpr int kDumpBytes = 45;
// The most connections one waitOnConnections call accepts; it sizes that function's stack arrays.
constexpr size_t kMaxWaitConnections = 64;
// Compared with sizeof below, so the terminating NUL is part of the match.
constexpr char kStatCategory[] = "Tq_MQ_STAT";

// Decodes the wire header at raw, whether that is the header buffer or the start of a complete
// LLMsg.
LLMsgHeader headerOf(const uint8_t* raw) {
  LLMsgHeader h;
  loadLLMsgHeader(raw, &h);
  return h;
}

// A statistics query: LLT_SEND / LLT_SEND_MESSAGE whose block says category "Tq_MQ_STAT".
bool isStatQueryBlock(const LLMsgHeader& h, const uint8_t* body) {
  // Only the two send types can carry a query; anything else is never parked.
  if (h.type != LLT_SEND && h.type != LLT_SEND_MESSAGE) return false;
  const void* data = nullptr;
  size_t size = 0;
  if (TqMsgGetBinaryFieldFromBlock(body, h.size, "Tq_Category", &data, &size) != TQERR_OK ||
      data == nullptr)
    return false;
  // The field must hold exactly the 11 bytes "Tq_MQ_STAT" plus NUL; a longer or unterminated value
  // does not match.
  return size == sizeof kStatCategory && std::memcmp(data, kStatCategory, size) == 0;
}

// Turns counter ticks into nanoseconds for socketWaitReadable. Negative ticks (no deadline) give
// -1, the 128-bit product cannot overflow, and the result is clamped to INT64_MAX. For example,
// 25,000,000 ticks at 10,000,000 per second give 2,500,000,000 ns.
int64_t ticksToNs(int64_t ticks) {
  if (ticks < 0) return -1;
  __int128 ns = static_cast<__int128>(ticks) * 1000000000 / counterFrequency();
  return ns > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ns);
}

}  // namespace

// The socket is built with a pointer back to this connection.
CConnection::CConnection(uint64_t connId) : CBaseMqConnection(connId), sock_(this) {}

// body_ holds an LLMsg whose reading had started but not finished.
CConnection::~CConnection() {
  // The socket's handle goes with sock_; the held LLMsgs with their lists.
  platform::areaFree(body_);
}

// A connection string belongs to this kind when it has PORT and lacks LRPCQ_PORT; null never
// matches.
bool CConnection::IsSameConnection(const char* connStr) {
  if (connStr == nullptr) return false;
  return !connStrLookup(connStr, "PORT").empty() && connStrLookup(connStr, "LRPCQ_PORT").empty();
}

// ------------------------------------------------------------------------- transport

TqErr CConnection::TransportOpen(const char* connStr, int64_t* remaining, int* fatal) {
  if (connStr == nullptr || remaining == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string port = connStrLookup(connStr, "PORT");
  std::string host = connStrLookup(connStr, "HOST");
  // A missing HOST means the local loopback address.
  if (host.empty()) host = "127.0.0.1";
  // A missing PORT is always reported as fatal, whereas a failed connect is fatal only when the
  // socket calls the failure permanent.
  if (port.empty()) {
    if (fatal != nullptr) *fatal = 1;
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // The value is cut to 16 bits: a PORT of 70000 becomes 4464.
  uint16_t portNumber = static_cast<uint16_t>(connStrAtol(port));
  const int32_t msgLimit = connStrAtol(connStrLookup(connStr, "MSG_TIMEOUT"));
  // A missing, zero or negative MSG_TIMEOUT falls back to 5000 ms.
  msgLimitMs_ = msgLimit > 0 ? static_cast<uint32_t>(msgLimit) : kDefaultMsgLimitMs;
  bool permanent = false;
  TqErr e = sock_.Connect(host.c_str(), portNumber, remaining, &permanent);
  if (e != TQERR_OK && permanent && fatal != nullptr) *fatal = 1;
  return e;
}

void CConnection::TransportClose() { sock_.Close(); }

TqErr CConnection::TransportSetNoDelay(bool on) { return sock_.SetNoDelay(on ? 1 : 0); }

TqErr CConnection::TransportSendMultiple(const LLSendBuffer* buffers, uint32_t count) {
  // A null array is accepted only when there is nothing to send.
  if (buffers == nullptr && count > 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  return sock_.SendMultiple(buffers, count);
}

TqErr CConnection::TransportSendParts(const LLSendBuffer* parts, uint32_t count, uint32_t* sent,
                                      int64_t* remaining) {
  // sent is optional; when it is null, a local takes the count.
  uint32_t ignored = 0;
  if (sent == nullptr) sent = &ignored;
  if ((parts == nullptr && count > 0) || remaining == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  return sock_.SendParts(parts, count, sent, remaining);
}

TqErr CConnection::TransportRecv(void* buffer, uint32_t size, uint32_t* received,
                                 int64_t* remaining) {
  uint32_t got = 0;
  if (received == nullptr) received = &got;
  if (buffer == nullptr || remaining == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  return sock_.Recv(buffer, size, received, remaining);
}

TqErr CConnection::TransportSendTimed(const void* data, uint32_t size, uint32_t* sent,
                                      uint32_t timeoutMs) {
  // The millisecond limit becomes a tick budget for the shared send path.
  int64_t remaining = msToTicks(timeoutMs);
  return TransportSend(data, size, sent, &remaining);
}

TqErr CConnection::TransportSend(const void* data, uint32_t size, uint32_t* sent,
                                 int64_t* remaining) {
  if (data == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A single buffer is sent as the one part of a parts send.
  const LLSendBuffer whole{size, data};
  return TransportSendParts(&whole, 1, sent, remaining);
}

// ------------------------------------------------------------------------- LLMsg reader

void CConnection::ResetReader() {
  // Brings the reader back to the start of a header: any partial body is freed, kLLHeaderSize
  // header bytes are expected next, and the per-message timer is cleared.
  platform::areaFree(body_);
  body_ = nullptr;
  inHeader_ = true;
  recvRem_ = kLLHeaderSize;
  msgTimed_ = false;
}

// Reads one LLMsg in steps whose state lives in members across calls, so a call that times out in
// the middle of a message leaves the next call to carry on. The header fills headerBuf_, then
// body_ (a copy of the header followed by the body) fills, and recvRem_ counts the bytes still
// missing. A complete statistics query is parked with *out left null, and callers skip a null
// result. Any other complete LLMsg goes to *out, owned by the caller.
TqErr CConnection::RecvLLMsg(uint8_t** out, int64_t* remaining) {
  *out = nullptr;
  // A message whose bytes are all buffered is taken without reading the clock.
  CTimeBudget budget(remaining, CTimeBudget::kFromFirstWait);
  bool parked = false;
  TqErr result = TQERR_OK;
  for (;;) {
    budget.CountDown();
    // Short chunks let a long wait send keep-alives in between.
    int64_t chunkMax = msToTicks(kChunkMs);
    // A negative remaining means no deadline, so each read waits the full chunk.
    int64_t chunk = *remaining < 0 ? chunkMax : std::min(chunkMax, *remaining);
    // A message has started once its body is being read or some of its header has arrived.
    const bool started = !inHeader_ || recvRem_ < kLLHeaderSize;
    if (started && sock_.buffered() < recvRem_) {
      // A router that stops in the middle of an LLMsg must not hold the call (and the
      // connection lock) for ever: the rest of a started LLMsg has a time limit of its own,
      // counted from the first time the reader has to wait for it.
      const uint32_t now = platform::coarseTickCount();
      if (!msgTimed_) {
        msgTimed_ = true;
        msgStartTick_ = now;
      }
      // Unsigned subtraction keeps elapsed right across a wrap of the tick counter.
      const uint32_t elapsed = now - msgStartTick_;
      if (elapsed >= msgLimitMs_) {
        TQLOG_GATED(TqLogErrorEx, kCategory,
                    "LLMsg not completed in time;mq-conn 0x%p;InHdr %d;recvRem %d;limit %u ms",
                    static_cast<void*>(this), static_cast<int>(inHeader_),
                    static_cast<int>(recvRem_), msgLimitMs_);
        MarkTransportFailed();
        result = TQERR_MQ_SOCK_ERROR;
        break;
      }
      // Shortens the read so it ends by the message's limit: with a limit of 5000 ms and 4200 ms
      // elapsed, it waits at most 800 ms.
      chunk = std::min(chunk, msToTicks(msgLimitMs_ - elapsed));
    }
    uint8_t* dst;
    if (inHeader_) {
      // Header bytes go after those already received, at offset kLLHeaderSize - recvRem_.
      dst = headerBuf_ + (kLLHeaderSize - recvRem_);
    } else {
      LLMsgHeader h = headerOf(body_);
      // Body bytes go after the header copy and the h.size - recvRem_ body bytes already read.
      dst = body_ + kLLHeaderSize + (h.size - recvRem_);
    }
    uint32_t got = 0;
    // The budget starts only when the socket really has to wait, that is, when fewer bytes are
    // buffered than are still needed.
    if (sock_.buffered() < recvRem_) budget.Start();
    TqErr e = sock_.Recv(dst, recvRem_, &got, &chunk);
    // A timeout with partial data is normal; any other error fails the transport.
    if (e != TQERR_OK && e != TQERR_MQ_TIMEOUT) {
      MarkTransportFailed();
      result = e;
      break;
    }
    // Only two outcomes are consistent: OK with every missing byte, or a timeout with fewer;
    // anything else fails the transport.
    if (!((e == TQERR_OK && got == recvRem_) || (e == TQERR_MQ_TIMEOUT && got < recvRem_))) {
      TQLOG_GATED(TqLogErrorEx, kCategory,
                  "Bad socket result in CConnection::RecvLLMsg(), program logic break;InHdr "
                  "%d;recvLen %d;recvRem %d;error %R; win_err %r",
                  static_cast<int>(inHeader_), static_cast<int>(got), static_cast<int>(recvRem_),
                  e, sock_.lastError());
      MarkTransportFailed();
      result = TQERR_MQ_SOCK_ERROR;
      break;
    }
    recvRem_ -= got;
    TQLOG_GATED0(TqLogInfoEx, kCategory, "CConnection::RecvLLMsg();InHdr %d;recvLen %d;recvRem %d",
                 static_cast<int>(inHeader_), static_cast<int>(got), static_cast<int>(recvRem_));

    // The message is still incomplete. The state stays as it is, so a timeout returned here is
    // resumed by the next call.
    if (recvRem_ > 0) {
      if (platform::tickCount() - sock_.lastSendTime() > kKeepAliveAfterMs) {
        TqErr k = sock_.SendKeepAlive();
        if (k != TQERR_OK) {
          MarkTransportFailed();
          TQLOG_GATED(TqLogErrorEx, kCategory,
                      "CConnection::PingRouter(); Can`t send ping to router");
          result = k;
          break;
        }
      }
      budget.CountDown();
      // remaining reaches 0 only when there is a deadline; a negative remaining never ends the
      // wait here.
      if (*remaining == 0) {
        result = TQERR_MQ_TIMEOUT;
        break;
      }
      continue;
    }

    if (inHeader_) {
      LLMsgHeader h = headerOf(headerBuf_);
      TQLOG_GATED0(TqLogInfoEx, kCategory, "CConnection::RecvLLMsg();system_type 0x%X", h.type);
      // The header is checked before its size is used to allocate, so a bad header allocates
      // nothing.
      TqErr check = checkLLMsgHeaderMQ(h);
      if (check == TQERR_MQ_LL_BAD_SIGNATURE) {
        TQLOG_GATED(TqLogErrorEx, kCategory,
                    "LLMsg-header with bad signature received;mq-conn 0x%p;type 0x%X;ver "
                    "0x%X;len %u;flags 0x%X;sign 0x%X%X%X%X",
                    static_cast<void*>(this), TQMQ_HDR_ARGS(h));
      } else if (check == TQERR_MQ_LL_SIZE_TOOBIG) {
        TQLOG_GATED(TqLogErrorEx, kCategory,
                    "LLMsg-header with incorrect body size received;mq-conn 0x%X;type 0x%X;ver "
                    "0x%X;len %u;flags 0x%X;sign 0x%X%X%X%X",
                    connWord(this), TQMQ_HDR_ARGS(h));
      }
      if (check != TQERR_OK) {
        MarkTransportFailed();
        result = check;
        break;
      }
      // The allocation keeps the header in front of the body, so the finished block is a whole
      // LLMsg.
      body_ = static_cast<uint8_t*>(platform::areaMalloc(kLLHeaderSize + h.size));
      if (body_ == nullptr) {
        MarkTransportFailed();
        result = TQERR_COMMON_NO_MEMORY;
        break;
      }
      std::memcpy(body_, headerBuf_, kLLHeaderSize);
      inHeader_ = false;
      recvRem_ = h.size;
      // A body of size zero falls through, and the message is complete at once.
      if (h.size > 0) continue;
    }

    // The LLMsg is complete.
    LLMsgHeader h = headerOf(body_);
    // Statistics queries are taken out of the stream and never handed to the caller.
    if (isStatQueryBlock(h, body_ + kLLHeaderSize)) parked = true;
    break;
  }

  if (result == TQERR_OK) {
    LLMsgHeader h = headerOf(body_);
    TQLOG_GATED0(TqLogInfoEx, kCategory,
                 "LLMsg received;mq-conn 0x%p;type 0x%X;ver 0x%X;len %u;flags 0x%X;sign "
                 "0x%X%X%X%X;body %#.*Z",
                 static_cast<void*>(this), TQMQ_HDR_ARGS(h),
                 static_cast<int>(std::min<uint32_t>(h.size, kDumpBytes)),
                 static_cast<const void*>(body_ + kLLHeaderSize));
    // The block is detached from body_ before ResetReader, whose areaFree would otherwise free it.
    uint8_t* complete = body_;
    body_ = nullptr;
    ResetReader();
    if (parked)
      HoldStatQuery(complete);
    else
      *out = complete;
  } else if (result != TQERR_MQ_TIMEOUT) {
    TQLOG_GATED(TqLogErrorEx, kCategory, "Error in RecvLLMsg() res %d", static_cast<int>(result));
  }
  TQLOG_GATED0(TqLogInfoEx, kCategory, "RecvLLMsg() finished;res %X;inHdr %d;recvRem %d", result,
               static_cast<int>(inHeader_), static_cast<int>(recvRem_));
  return result;
}

void CConnection::Hold(RawLLMsg m) {
  // held_ keeps LLMsgs read while waiting for something else. ReceiveLocked, SendSync,
  // WaitOperResult's callers and WaitFirstRouterStatus use them in order of arrival.
  held_.push_back(std::move(m));
  TQLOG_GATED(TqLogInfoEx, kCategory, "New message added to recvList. Size: %d",
              static_cast<int>(held_.size()));
}

void CConnection::HoldStatQuery(uint8_t* m) {
  // Parked statistics queries are kept apart from held_ and are never returned to the application.
  heldStats_.emplace_back(m);
  TQLOG_GATED(TqLogInfoEx, kCategory, "New message added to recvList. Size: %d",
              static_cast<int>(heldStats_.size()));
}

void CConnection::ProcessOneHeldStat() {
  // Precondition: heldStats_ is not empty, and both callers check this. The query's body, not its
  // header, is handed to statistics processing, and q frees the block when the call returns.
  RawLLMsg q = std::move(heldStats_.front());
  heldStats_.pop_front();
  LLMsgHeader h = headerOf(q.get());
  TqMQStatProcessMsgFromBlock(static_cast<TQMQ_CONN_HANDLE>(connId()), q.get() + kLLHeaderSize,
                              h.size);
}

// ------------------------------------------------------------------------- receive

TqErr CConnection::ReceiveMsg(TqMessage** out, uint32_t timeoutMs, bool peek, void* token) {
  if (out == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = nullptr;
  // Completions are collected while the lock is held and run only after the guard's scope has
  // ended, so they run without the connection lock.
  std::vector<QueuedCompletion> completions;
  TqErr result;
  {
    COptionalLockGuard g(lock_);
    BeginReceiveCall();
    result = ReceiveLocked(out, timeoutMs, peek, token, g);
    completions = EndReceiveCall();
  }
  RunCompletions(completions);
  return result;
}

TqErr CConnection::ReceiveLocked(TqMessage** out, uint32_t timeoutMs, bool peek, void* token,
                                 COptionalLockGuard& guard) {
  if (!connected()) return TQERR_MQ_NOT_CONNECTED_YET;
  if (!transportOpen()) return TQERR_MQ_INVALID_CONNECTION;
  // During a multi-connection wait, only that wait's token may receive; a plain receive is refused
  // as busy.
  if (token != nullptr && token != multiGetToken_) return TQERR_MQ_MULTGET_ABORTED;
  if (token == nullptr && multiGetToken_ != nullptr) return TQERR_MQ_CONNECTION_BUSY;

  int64_t remaining = msToTicks(timeoutMs);
  // The waits are counted where they happen (RecvLLMsg); this budget counts from the first.
  CTimeBudget budget(&remaining, CTimeBudget::kFromFirstWait);
  while (!heldStats_.empty()) ProcessOneHeldStat();
  for (;;) {
    // The LLMsg of this round. Peeking, it stays at the front of the held list (a fresh one
    // is appended to the empty list, so it is the front too) unless the library consumes it.
    RawLLMsg taken;
    const uint8_t* bytes = nullptr;
    if (!held_.empty()) {
      if (peek) {
        bytes = held_.front().get();
      } else {
        taken = std::move(held_.front());
        held_.pop_front();
        bytes = taken.get();
      }
    } else {
      uint8_t* fresh = nullptr;
      TqErr e = RecvLLMsg(&fresh, &remaining);
      // Any error, a timeout included, ends the call; a partly read LLMsg stays in the reader's
      // state.
      if (e != TQERR_OK) return e;
      // A null result means a statistics query was parked: bytes stays null, the query is
      // processed just below, and the loop goes on.
      if (fresh != nullptr) {
        if (peek)
          Hold(RawLLMsg(fresh));
        else
          taken.reset(fresh);
        bytes = fresh;
      }
    }
    // At most one parked query is answered in each round.
    if (!heldStats_.empty()) ProcessOneHeldStat();

    if (bytes != nullptr) {
      LLMsgHeader h = headerOf(bytes);
      ReceivedLLMsg m;
      TqErr e;
      if (taken) {
        // Ours alone: the block is handed over (a large body is not copied again); a peeked
        // LLMsg stays in the held list and is decoded from a copy.
        uint8_t* block = taken.release();
        e = receivedLLMsgFromBlock(block, &m);
        taken.reset(block);
      } else {
        e = receivedLLMsgFromBytes(bytes, kLLHeaderSize + h.size, &m);
      }
      if (e != TQERR_OK) {
        // The peeked LLMsg at the front failed to decode and is dropped, so it is not tried again.
        if (peek) held_.pop_front();
        return e;
      }
      bool keepWaiting = true;
      TqErr res;
      // Application LLMsgs are dispatched with the lock released and taken again afterwards; they
      // always end the call.
      if (isAppLLMsgType(h.type)) {
        guard.Unlock();
        res = DispatchAppLLMsg(m);
        guard.Relock();
        keepWaiting = false;
      } else {
        // Dispatch decides through keepWaiting whether the call ends with this LLMsg.
        res = Dispatch(m, out, peek, &keepWaiting);
      }
      if (!keepWaiting) return res;
      // Consumed by the library (a keep-alive, a ping, ...): out of the list for good.
      if (peek && !held_.empty() && held_.front().get() == bytes) held_.pop_front();
    }
    // Once remaining reaches 0, the next RecvLLMsg in this loop returns a timeout.
    budget.CountDown();
  }
}

// ------------------------------------------------------------------------- synchronous send

TqErr CConnection::MatchReply(RawLLMsg& raw, uint64_t sendId, TqMessage** reply,
                              bool* matched) {
  *matched = false;
  // Checks whether raw answers sendId, either as a sync reply whose Tq_ReplyId equals it or as a
  // failure notice whose first 8 body bytes (little-endian) hold it. Unrelated or malformed LLMsgs
  // return OK with matched false, so the caller keeps them; only failing to build the reply
  // message fails the call.
  LLMsgHeader h = headerOf(raw.get());
  const uint8_t* body = raw.get() + kLLHeaderSize;
  if (h.type == LLT_SYNC_REPLY) {
    uint64_t replyId = 0;
    TqErr e = TqMsgCopyFieldFromBlockUINT64(body, h.size, "Tq_ReplyId", &replyId);
    if (e != TQERR_OK) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                  "Couldn't get reply_id from reply result message;type 0x%X;ver 0x%X;len "
                  "%u;flags 0x%X;sign 0x%X%X%X%X",
                  TQMQ_HDR_ARGS(h));
      // A reply without a readable id is logged and treated as not matching.
      return TQERR_OK;
    }
    if (replyId != sendId) return TQERR_OK;
    // The reply is read in place: its message takes the received block over.
    e = msgCreateOverBlock(raw.get(), kLLHeaderSize + size_t{h.size}, kLLHeaderSize, reply);
    if (e != TQERR_OK) {
      *reply = nullptr;
      return e;
    }
    // The reply message now owns the block, so raw must not free it.
    raw.release();
    *matched = true;
    return TQERR_OK;
  }
  if (h.type == LLT_SYNC_REPLY_FAILED) {
    // The id takes 8 bytes; a shorter notice is logged and ignored.
    if (h.size < 8) {
      TQLOG_GATED(TqLogErrorEx, kCategory,
                  "Incorrect reply result LLMsg - body lenght too short;type 0x%X;ver 0x%X;len "
                  "%u;flags 0x%X;sign 0x%X%X%X%X",
                  TQMQ_HDR_ARGS(h));
      return TQERR_OK;
    }
    if (tq::loadLE64(body) != sendId) return TQERR_OK;
    TqErr e = MakeReplyFailedMessage(sendId, reply);
    if (e != TQERR_OK) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory, "Couldn't create reply failed message");
      return e;
    }
    *matched = true;
  }
  return TQERR_OK;
}

TqErr CConnection::SendSync(TqMessage* request, TqMessage** reply, uint32_t replyTimeoutMs,
                            uint64_t* sendId) {
  if (reply == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The lock is held for the whole exchange, the wait for the reply included.
  COptionalLockGuard g(lock_);
  *reply = nullptr;
  uint64_t id = 0;
  TqErr e = RunMessageOperation(request, LLT_SEND_SYNC, replyTimeoutMs, &id);
  if (sendId != nullptr) *sendId = id;
  if (e != TQERR_OK) return e;
  // The id given to this send is also written to the caller's request as Tq_SendId.
  e = TqMsgSetFieldUINT64(request, "Tq_SendId", id);
  if (e != TQERR_OK) return e;
  TQLOG_GATED(TqLogInfoEx, kCategory, "Send sent; sendId 0x%I64X; conn 0x%p", id,
              static_cast<void*>(this));

  // A reply may already have been read and held by an earlier call, so held LLMsgs are checked
  // first.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    bool matched = false;
    e = MatchReply(*it, id, reply, &matched);
    if (e != TQERR_OK) return e;
    if (matched) {
      held_.erase(it);
      return TQERR_OK;
    }
  }
  for (;;) {
    // The router enforces the request's own timeout and answers with a failure notice.
    int64_t remaining = msToTicks(kWaitForever);
    uint8_t* fresh = nullptr;
    e = RecvLLMsg(&fresh, &remaining);
    if (e != TQERR_OK) return e;
    // A parked statistics query yields no LLMsg here.
    if (fresh == nullptr) continue;
    RawLLMsg m(fresh);
    bool matched = false;
    e = MatchReply(m, id, reply, &matched);
    if (e != TQERR_OK) return e;
    if (matched) return TQERR_OK;
    // Non-matching LLMsgs are held for later receives.
    Hold(std::move(m));
  }
}

// ------------------------------------------------------------------------- waits for results

TqErr CConnection::WaitOperResult(uint32_t operNum, int32_t* result, uint8_t** raw) {
  if (raw != nullptr) *raw = nullptr;
  COptionalLockGuard g(lock_);
  // The wait is bounded by the connection's local timeout, counted from here.
  int64_t remaining = msToTicks(localTimeout_);
  CTimeBudget budget(&remaining);
  for (;;) {
    budget.CountDown();
    uint8_t* fresh = nullptr;
    TqErr e = RecvLLMsg(&fresh, &remaining);
    if (e != TQERR_OK) return e;
    if (fresh == nullptr) continue;
    RawLLMsg m(fresh);
    LLMsgHeader h = headerOf(m.get());
    // Anything other than an operation result is held for later receives.
    if (!isOperResultType(h.type)) {
      Hold(std::move(m));
      continue;
    }
    const uint8_t* body = m.get() + kLLHeaderSize;
    e = CheckOperResultBody(body, h.size, operNum, result);
    if (e != TQERR_OK) return e;
    // raw is optional: when given, the caller takes the block; otherwise m frees it.
    if (raw != nullptr) *raw = m.release();
    return TQERR_OK;
  }
}

TqErr CConnection::WaitFirstRouterStatus(int64_t* remaining) {
  COptionalLockGuard g(lock_);
  // Discards any partly read LLMsg, so reading starts at a fresh header.
  ResetReader();
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    LLMsgHeader h = headerOf(it->get());
    if (h.type != LLT_ROUTER_STATUS) continue;
    ReceivedLLMsg m;
    TqErr e = receivedLLMsgFromBytes(it->get(), kLLHeaderSize + h.size, &m);
    if (e == TQERR_OK) e = ProcessRouterStatus(m, nullptr);
    if (e != TQERR_OK) return e;
    // A held status is removed only after it has been processed without error; on failure it stays
    // held.
    held_.erase(it);
    return TQERR_OK;
  }
  CTimeBudget budget(remaining);
  for (;;) {
    budget.CountDown();
    uint8_t* fresh = nullptr;
    TqErr e = RecvLLMsg(&fresh, remaining);
    if (e != TQERR_OK) return e;
    if (fresh == nullptr) continue;
    RawLLMsg raw(fresh);
    LLMsgHeader h = headerOf(raw.get());
    if (h.type != LLT_ROUTER_STATUS) {
      Hold(std::move(raw));
      continue;
    }
    ReceivedLLMsg m;
    e = receivedLLMsgFromBytes(raw.get(), kLLHeaderSize + h.size, &m);
    if (e == TQERR_OK) e = ProcessRouterStatus(m, nullptr);
    return e;
  }
}

// ------------------------------------------------------------------------- multi-connection wait

TqErr CConnection::BeginMultiGet(TqMessage** out, IRc** waitable, bool peek, void* token) {
  if (out == nullptr || waitable == nullptr || token == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  *waitable = nullptr;
  COptionalLockGuard g(lock_);
  // A connection takes part in only one multi-connection wait at a time.
  if (multiGetToken_ != nullptr) return TQERR_MQ_CONNECTION_BUSY;
  // The shared handle goes back as the waitable, and waitOnConnections releases it.
  CSockHandle* handle = sock_.ShareHandle();
  if (handle == nullptr) return TQERR_MQ_NOT_CONNECTED_YET;
  *waitable = handle;
  // Polls once with no wait before the token is set. Only a timeout (nothing ready) registers the
  // wait; a message or an error is returned at once.
  TqErr e = ReceiveMsg(out, 0, peek, nullptr);
  if (e == TQERR_MQ_TIMEOUT) multiGetToken_ = token;
  return e;
}

void CConnection::EndMultiGet(void* token) {
  COptionalLockGuard g(lock_);
  // Only the wait that set the token clears it.
  if (multiGetToken_ == token) multiGetToken_ = nullptr;
}

// Waits for the first message on any of the connections. Each connection is polled and registered
// first, then their distinct sockets are watched until one is readable or fails, or time runs out.
// *index names the connection that ended the wait, and stays SIZE_MAX on a timeout or on a wait
// error that belongs to no single connection.
TqErr waitOnConnections(IMQConnection* const* conns, size_t count, TqMessage** out,
                        uint32_t timeoutMs, bool peek, size_t* index) {
  *index = SIZE_MAX;
  if (conns == nullptr || out == nullptr || count == 0 || count > kMaxWaitConnections)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  // The wait's token is its array of socket slots: unique to this wait while it runs.
  IRc* slots[kMaxWaitConnections] = {};
  void* token = slots;
  // begun counts every connection whose BeginMultiGet was called, the one that ended the first
  // loop included, so exactly those are cleaned up at the end.
  size_t begun = 0;
  TqErr result = TQERR_MQ_TIMEOUT;

  for (size_t i = 0; i < count; ++i) {
    begun = i + 1;
    TqErr e = conns[i]->BeginMultiGet(out, &slots[i], peek, token);
    // The first connection that already has a message or an error ends the wait before the rest
    // are begun.
    if (e != TQERR_MQ_TIMEOUT) {
      *index = i;
      result = e;
      break;
    }
  }

  if (*index == SIZE_MAX) {
    // Each connection's socket, and the distinct sockets the wait watches.
    int slotFd[kMaxWaitConnections];
    int fds[kMaxWaitConnections];
    size_t fdCount = 0;
    for (size_t i = 0; i < count; ++i) {
      auto* handle = dynamic_cast<CSockHandle*>(slots[i]);
      // A slot that is not a socket handle gets an invalid descriptor and is never watched.
      slotFd[i] = handle != nullptr ? handle->fd() : platform::kInvalidSocket;
      // Connections sharing a socket watch it once; flagOf maps each connection back to its entry.
      if (slotFd[i] != platform::kInvalidSocket &&
          std::find(fds, fds + fdCount, slotFd[i]) == fds + fdCount)
        fds[fdCount++] = slotFd[i];
    }
    bool readable[kMaxWaitConnections];
    bool failed[kMaxWaitConnections];
    auto flagOf = [&](size_t i, const bool* flags) {
      // An invalid descriptor is not in fds, so k equals fdCount and the flag reads false.
      size_t k = static_cast<size_t>(std::find(fds, fds + fdCount, slotFd[i]) - fds);
      return k < fdCount && flags[k];
    };

    int64_t remaining = msToTicks(timeoutMs);
    CTimeBudget budget(&remaining);
    do {
      size_t ready = 0;
      // A negative remaining becomes -1 nanoseconds, meaning no deadline.
      int err = platform::socketWaitReadable(fds, fdCount, ticksToNs(remaining), readable, failed,
                                             &ready);
      if (err != 0) {
        errno = err;
        result = TQERR_MQ_SOCK_ERROR;
        break;
      }
      // Nothing became ready before the deadline: the result stays a timeout.
      if (ready == 0) break;
      bool ended = false;
      for (size_t i = 0; i < count && !ended; ++i) {
        // Failures are checked before readability, and the first failed connection in order ends
        // the wait, with its socket's pending error left in errno.
        if (!flagOf(i, failed)) continue;
        errno = platform::socketPendingError(slotFd[i]);
        *index = i;
        result = TQERR_MQ_SOCK_ERROR;
        ended = true;
      }
      for (size_t i = 0; i < count && !ended; ++i) {
        if (!flagOf(i, readable)) continue;
        // Reading with no wait under the wait's token; a timeout means the readable bytes did not
        // complete an LLMsg, so the wait goes on.
        TqErr e = conns[i]->ReceiveMsg(out, 0, peek, token);
        if (e != TQERR_MQ_TIMEOUT) {
          *index = i;
          result = e;
          ended = true;
        }
      }
      if (ended || remaining < 1) break;
      budget.CountDown();
    } while (remaining > 0);
  }

  // Every begun connection gives back its shared handle and leaves the wait, whatever the result.
  for (size_t i = 0; i < begun; ++i) {
    if (slots[i] != nullptr) slots[i]->Release();
    conns[i]->EndMultiGet(token);
  }
  return result;
}

// ------------------------------------------------------------------------- factory

namespace {

TqErr makeTcpConnection(uint64_t connId, IMQConnection** out) {
  *out = new (std::nothrow) CConnection(connId);
  return *out != nullptr ? TQERR_OK : TQERR_COMMON_NO_MEMORY;
}

// The factory's built-in choice finds the TCP connection from the library's start.
struct RegisterTcpMaker {
  // A static object's constructor registers the maker when the library is loaded.
  RegisterTcpMaker() { setBuiltinConnectionMaker(BuiltinConnection::Tcp, makeTcpConnection); }
} registerTcpMaker;

}  // namespace

}  // namespace NS_TqSys::NS_TqMQ
