// Low-level messages (LLMsg): the framing between programs and their router and between
// routers, over TCP and the local queue alike. Shared by the MQ client and the router: the
// wire layouts below are drawn here once; other code refers to this header.
//
// LLMsgHeader: 20 bytes, every field a little-endian u32, followed directly by the body.
//
//   offset  size  field   value
//   ------  ----  ------  ------------------------------------------------------------
//        0     4  sign    ';' '-' ')' ')'  (u32 0x29292D3B)
//        4     4  ver     1 (written as 1, not examined on receipt)
//        8     4  size    body bytes that follow; at most 0x1000000 (16 MiB) on receipt
//       12     4  type    an LLMsgType
//       16     4  flags   bit 0: addressed (routers forward it by its destination)
//                         bit 1: destination and sender are the Tq_To and Tq_From of the
//                                message block that forms the body (without it an addressed
//                                body starts with a u32 length n and n bytes of destination)
//                         bits 8..15 (header byte 17): send priority
//
// LLOperBody (every client operation), after the header:
//
//        0     4  oper_num   per-connection counter, incremented before each use (first is 1)
//        4     4  timeout    LLT_SEND and LLT_SEND_SYNC only: reply timeout in milliseconds
//        .     n  payload    the operation's data (a message block for the message types)
//
// LLOperResult (LLT_OPER_RESULT, LLT_LOGIN_RESULT, LLT_RESOLVE_RESULT; LLT_OPER_RESULT_BARE
// has the first two words only):
//
//        0     4  oper_num   the operation answered
//        4     4  result     a TqErr, 0 = success
//        8     n  data       depends on the operation (u64 SendId, u32 login id, address ...)
//
// A result body shorter than 8 bytes is not a result.
//
// LocalGreeting: the first bytes a client writes on a fresh transport, before any LLMsg:
//
//   'L' 'o' 'c' 'a' 'l' 0  "APPNAME=" name [";PASSWORD=" password]  0
//
// 1..1023 characters before the final NUL. The router answers with a raw u32 (not an LLMsg):
// 0 accepts the link, any other value is the TqErr that refuses it; after accepting it sends
// LLT_ROUTER_STATUS, whose body is a message block (no oper_num) with Tq_Category
// "Tq_System", Tq_Type 1, Tq_RouterState (u32), Tq_RouterName, Tq_LoginId (u32), optionally
// Tq_ListAdmins (comma-separated names) and Tq_From ("<node>.router").
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TqSys.h"

namespace NS_TqSys {

constexpr uint32_t kLLSign = 0x29292D3Bu;  // ";-))" read as a little-endian u32
constexpr uint32_t kLLVersion = 1;
constexpr size_t kLLHeaderSize = 20;
constexpr uint32_t kLLMaxBodySize = 0x1000000u;  // 16 MiB; exactly 16 MiB is allowed

constexpr uint32_t kLLFlagAddressed = 1;
constexpr uint32_t kLLFlagMsgBlock = 2;
// The direct post: an addressed LLT_MESSAGE whose block names its own destination.
constexpr uint32_t kLLFlagsDirectPost = kLLFlagAddressed | kLLFlagMsgBlock;

// The header as it lies on the wire. The struct is the byte image on this (little-endian)
// platform; received bytes are copied in with loadLLMsgHeader (they need not be aligned).
struct LLMsgHeader {
  uint32_t sign;
  uint32_t ver;
  uint32_t size;
  uint32_t type;
  uint32_t flags;

  void Init(uint32_t msgType, uint32_t bodySize, uint32_t msgFlags) {
    sign = kLLSign;
    ver = kLLVersion;
    size = bodySize;
    type = msgType;
    flags = msgFlags;
  }
  uint8_t Priority() const { return static_cast<uint8_t>(flags >> 8); }
};
static_assert(sizeof(LLMsgHeader) == kLLHeaderSize);
static_assert(std::endian::native == std::endian::little,
              "LLMsgHeader is the wire image only on little-endian hosts");

inline void loadLLMsgHeader(const void* bytes, LLMsgHeader* header) {
  std::memcpy(header, bytes, kLLHeaderSize);
}
inline void storeLLMsgHeader(const LLMsgHeader& header, void* bytes) {
  std::memcpy(bytes, &header, kLLHeaderSize);
}

enum LLMsgType : uint32_t {
  LLT_ROUTER_VALIDATING = 0x1002,   // r->c, body not read: another program has our name
  LLT_KEEPALIVE = 0x1005,           // both, empty, skipped by every receiver
  LLT_LOGIN = 0x4001,               // c->r op: login text without its NUL -> LLT_LOGIN_RESULT
  LLT_LOGOUT = 0x4002,              // c->r op, no payload -> LLT_OPER_RESULT
  LLT_POST = 0x4003,                // c->r op: block -> LLT_OPER_RESULT (guaranteed: u64 id)
  LLT_MESSAGE = 0x4004,             // r->c delivered post; c->r direct post, flags 3, no op
  LLT_POSTREPLY = 0x4005,           // c->r op: reply block; r->c reply to an async request
  LLT_SEND = 0x4007,                // c->r op: u32 timeout, block -> u64 SendId; r->c request
  LLT_SEND_MESSAGE = 0x4008,        // r->c request ("SEND-message")
  LLT_REPLY_FAILED = 0x4009,        // r->c u64 SendId of a failed async request
  LLT_SEND_SYNC = 0x400A,           // c->r op: as LLT_SEND
  LLT_SYNC_REPLY = 0x400B,          // r->c reply block, Tq_ReplyId = SendId
  LLT_SYNC_REPLY_FAILED = 0x400C,   // r->c u64 SendId
  LLT_SERVICE_REGISTER = 0x400D,    // c->r op: "cu1" service name, flag byte
  LLT_SERVICE_UNREGISTER = 0x400E,  // c->r op: "c" service name
  LLT_SERVICE_RESOLVE = 0x400F,     // c->r op: "c" name, "c" per excluded address
  LLT_GRNT_MESSAGE = 0x4010,        // r->c block with Tq_GrntId -> LLT_GRNT_CONFIRM
  LLT_GRNT_CONF = 0x4011,           // r->c u64 id -> LLT_GRNT_CONF_CONFIRM
  LLT_POST_MULTIPLE_V1 = 0x4012,    // c->r op: older form, never sent by the client
  LLT_POST_MULTIPLE = 0x4013,       // c->r op: u32 count, per message u32 length + block
  LLT_OPER_RESULT_BARE = 0x5000,    // r->c u32 oper_num, u32 result
  LLT_OPER_RESULT_SHORT = LLT_OPER_RESULT_BARE,  // the router's name for it
  LLT_OPER_RESULT = 0x5001,         // r->c LLOperResult
  LLT_ROUTER_STATUS = 0x5002,       // r->c router status block
  LLT_LOGIN_RESULT = 0x5003,        // r->c LLOperResult, data u32 login id
  LLT_RESOLVE_RESULT = 0x5004,      // r->c LLOperResult, data the resolved address
  LLT_GRNT_CONFIRM = 0x8002,        // c->r LLOperBody, payload u64 Tq_GrntId, no answer
  LLT_GRNT_CONF_CONFIRM = 0x8003,   // c->r LLOperBody, payload u64 id, no answer
  LLT_TIME_SYNC = 0x10001,          // r->c time-sync notice block
  LLT_APP_FIRST = 0x12000,          // application range: raw bytes for registered handlers
  LLT_APP_LAST = 0x12FFF,
};

// Type ranges of the router's modules (everything outside the client's types above is
// router-to-router).
constexpr uint32_t kLLRangeRouteFirst = 0x1000, kLLRangeRouteLast = 0x1FFF;
constexpr uint32_t kLLRangeReplyFirst = 0x3000, kLLRangeReplyLast = 0x3FFF;
constexpr uint32_t kLLRangeUserFirst = 0x4001, kLLRangeUserLast = 0x400F;
constexpr uint32_t kLLRangeUser2First = 0x4012, kLLRangeUser2Last = 0x4013;
constexpr uint32_t kLLRangeUser3First = 0x7000, kLLRangeUser3Last = 0x7001;
constexpr uint32_t kLLRangeServicesFirst = 0x6000, kLLRangeServicesLast = 0x6FFF;
constexpr uint32_t kLLRangeGrntFirst = 0x8000, kLLRangeGrntLast = 0x8004;
constexpr uint32_t kLLRangeSplitterFirst = 0x9000, kLLRangeSplitterLast = 0x9FFF;
constexpr uint32_t kLLTypeLzoBatch = 0x9002;
constexpr uint32_t kLLRangeTimeSyncFirst = 0x10000, kLLRangeTimeSyncLast = 0x10FFF;
constexpr uint32_t kLLRangeReplicaFirst = 0x11000, kLLRangeReplicaLast = 0x11FFF;

// Values of Tq_RouterState (exactly one is sent; the client only ORs it into its status).
constexpr uint32_t kRouterStDisconnected = 0x10000;  // "stDiconnected": no node name
constexpr uint32_t kRouterStReconnecting = 0x20000;
constexpr uint32_t kRouterStConnected = 0x40000;
constexpr uint32_t kRouterStLoginFailed = 0x80000;
constexpr uint32_t kRouterStNoConnect = 0x100000;

enum class LLHeaderFault { None, BadSignature, SizeTooBig };

// The checks every receiver makes: the signature, then the size. Version and type are not
// examined.
inline LLHeaderFault checkLLMsgHeaderFields(const LLMsgHeader& header) {
  if (header.sign != kLLSign) return LLHeaderFault::BadSignature;
  if (header.size > kLLMaxBodySize) return LLHeaderFault::SizeTooBig;
  return LLHeaderFault::None;
}

// A header read from a TCP link by the client: 0, 0x6014 "MQ:LL_BAD_SIGNATURE" or
// 0x6013 "MQ:LL_SIZE_TOOBIG".
inline TqErr checkLLMsgHeaderMQ(const LLMsgHeader& header) {
  switch (checkLLMsgHeaderFields(header)) {
    case LLHeaderFault::BadSignature: return TQERR_MQ_LL_BAD_SIGNATURE;
    case LLHeaderFault::SizeTooBig: return TQERR_MQ_LL_SIZE_TOOBIG;
    case LLHeaderFault::None: break;
  }
  return TQERR_OK;
}

// A local-queue packet must hold exactly one LLMsg: at least a header, a size equal to the
// packet's length minus 20, a good signature, a size within the limit; anything else is
// 0x6006 "MQ:PROTOCOL_ERROR". On success *header holds the header and the body follows it.
inline TqErr checkLLPacket(const void* packet, size_t length, LLMsgHeader* header) {
  if (packet == nullptr || length < kLLHeaderSize) return TQERR_MQ_PROTOCOL_ERROR;
  loadLLMsgHeader(packet, header);
  if (header->size != length - kLLHeaderSize ||
      checkLLMsgHeaderFields(*header) != LLHeaderFault::None)
    return TQERR_MQ_PROTOCOL_ERROR;
  return TQERR_OK;
}

// ------------------------------------------------------------------------- operations

constexpr size_t kLLOperNumSize = 4;
constexpr size_t kLLOperResultHead = 8;

// Whether the operation carries a u32 reply timeout between oper_num and its block.
inline bool llTypeHasReplyTimeout(uint32_t type) {
  return type == LLT_SEND || type == LLT_SEND_SYNC;
}

// An operation result read in place from a body; data points into it.
struct LLOperResult {
  uint32_t operNum;
  TqErr result;
  const uint8_t* data;  // null when there is none
  size_t dataSize;
};

// False when the body is too short to be a result (under 8 bytes).
bool parseLLOperResult(const void* body, size_t size, LLOperResult* result);

// Builds an operation message without a message block (login, logout, service calls,
// guaranteed-delivery confirmations): header, oper_num = ++*operCounter, payload, in one
// block of the private heap that the caller frees with platform::areaFree. 0x8 when payload
// + 4 exceeds 0xFFFFFFFE (before a number is taken), 0x1 without memory.
TqErr buildLLOperMsg(uint32_t* operCounter, uint32_t type, const void* payload,
                     size_t payloadSize, uint8_t** message, size_t* messageSize,
                     uint32_t* operNum = nullptr);

// Builds an operation message that carries a message block (post, reply, send) in the
// connection's reusable compose buffer, whose old contents are dropped: header, oper_num =
// ++*operCounter, for LLT_SEND/LLT_SEND_SYNC the reply timeout, then the block; the size is
// patched last. 0x8 when the whole message exceeds 0xFFFFFFFE bytes.
TqErr composeLLOperBlockMsg(ComposeBuffer* buffer, uint32_t* operCounter, uint32_t type,
                            TqMessage* msg, uint32_t replyTimeoutMs, uint32_t* operNum);
// Its two ends, for a sender that passes a large body from the message itself instead of
// through the buffer: the start drops the old contents and writes the header (size 0),
// oper_num and the reply timeout; after the caller has appended what the buffer carries, the
// finish patches the size to those bytes plus `more` that follow them on the wire (0x8 when
// the whole message would exceed 0xFFFFFFFE bytes).
TqErr startLLOperBlockMsg(ComposeBuffer* buffer, uint32_t* operCounter, uint32_t type,
                          uint32_t replyTimeoutMs, uint32_t* operNum);
TqErr finishLLMsgSize(ComposeBuffer* buffer, size_t more);

// Builds a message-block LLMsg without oper_num (the direct post, flags 3; the router status,
// flags 0) in the compose buffer, whose old contents are dropped.
TqErr composeLLBlockMsg(ComposeBuffer* buffer, uint32_t type, uint32_t flags, TqMessage* msg);

// ------------------------------------------------------------------------- greeting, status

constexpr size_t kLocalGreetingBufferSize = 1024;

// Formats the greeting into buffer; *length receives the bytes to send (the final NUL
// included). password may be null (no PASSWORD item). 0x2 for a null name or buffer, or a
// name or password holding ';' or ',' (it would forge other items for the router); 0x3
// "COMMON:INTERNAL_ERROR" when the text before the final NUL is not 1..1023 characters.
TqErr formatLocalGreeting(const char* appName, const char* password,
                          char (&buffer)[kLocalGreetingBufferSize], size_t* length);

// The router status as the client reads it. The texts point into the message.
struct RouterStatusInfo {
  uint32_t routerState;
  const char* routerName;
  uint32_t loginId;
  const char* listAdmins;  // "" when the router sent none
};

// Reads the body of LLT_ROUTER_STATUS decoded as a message; logs its failures (category
// "tqmq-cli") with conn as the connection. Missing Tq_Category or Tq_Type: their code;
// a category other than "Tq_System" or a type other than 1: 0x6006; missing
// Tq_RouterState, Tq_RouterName or Tq_LoginId: their code. Tq_RouterName and Tq_ListAdmins
// are custom fields, plain bytes on the wire: a value that does not end with its NUL is
// 0x6006 rather than a text that runs past its field.
TqErr readRouterStatus(TqMessage* msg, const void* conn, RouterStatusInfo* info);

}  // namespace NS_TqSys
