// ReceivedLLMsg: one LLMsg as a transport read it, held by whoever received it.
//
// The application's message types (LLT_MESSAGE, LLT_POSTREPLY, LLT_SEND, LLT_SEND_MESSAGE,
// LLT_SYNC_REPLY, LLT_GRNT_MESSAGE, LLT_TIME_SYNC: 0x4000..0x4010 except the two failure
// notices 0x4009 and 0x400C, and 0x10001) arrive with their body decoded into `message`;
// everything else (operation results, router status, keep-alive, failure notices,
// LLT_GRNT_CONF, application LLMsgs 0x12000..0x12FFF) arrives as `raw`: a private-heap block
// holding the whole LLMsg, header and body (layouts in ll_msg.h).
//
// The holder owns what it holds: Release (and the destructor) drops the message's reference
// and frees raw; moving hands both over and leaves the source empty. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TqSys.h"
#include "core/mq/ll_msg.h"

namespace NS_TqSys::NS_TqMQ {

struct ReceivedLLMsg {
  LLMsgHeader header{};
  uint8_t* raw = nullptr;         // whole LLMsg (20 + header.size bytes), or null
  TqMessage* message = nullptr;   // decoded body, or null

  ReceivedLLMsg() = default;
  ~ReceivedLLMsg() { Release(); }
  ReceivedLLMsg(ReceivedLLMsg&& other) noexcept { *this = static_cast<ReceivedLLMsg&&>(other); }
  ReceivedLLMsg& operator=(ReceivedLLMsg&& other) noexcept;
  ReceivedLLMsg(const ReceivedLLMsg&) = delete;
  ReceivedLLMsg& operator=(const ReceivedLLMsg&) = delete;

  void Release();
  bool empty() const { return raw == nullptr && message == nullptr; }
  uint32_t type() const { return header.type; }
  // The raw body (header.size bytes), or null when the body was decoded.
  const uint8_t* body() const { return raw != nullptr ? raw + kLLHeaderSize : nullptr; }
  // Hands the message (its reference) or the raw block to the caller.
  TqMessage* TakeMessage();
  uint8_t* TakeRaw();
};

inline bool isAppLLMsgType(uint32_t type) { return type >= LLT_APP_FIRST && type <= LLT_APP_LAST; }
inline bool isOperResultType(uint32_t type) {
  return type == LLT_OPER_RESULT_BARE || type == LLT_OPER_RESULT || type == LLT_LOGIN_RESULT ||
         type == LLT_RESOLVE_RESULT;
}

// Builds the holder from n bytes holding exactly one LLMsg. 0x6006 MQ:PROTOCOL_ERROR when
// n < 20, the header's size is not n - 20, the sign is wrong or the size exceeds 16 MiB (the
// version is not checked); a message body's decoding error; 0x1 without memory.
TqErr receivedLLMsgFromBytes(const void* bytes, size_t n, ReceivedLLMsg* out);
// The same from a whole LLMsg in a private-heap block of this library holding 20 + its
// header's size bytes (as a transport's reader makes it), handed over instead of copied: on
// success the holder owns it (as raw, or as the decoded message's arena) and block is set to
// null; on failure block stays the caller's.
TqErr receivedLLMsgFromBlock(uint8_t*& block, ReceivedLLMsg* out);

// The SendId a synchronous reply answers: Tq_ReplyId of an LLT_SYNC_REPLY, the leading u64
// of an LLT_SYNC_REPLY_FAILED (at least 8 bytes). 0 for other types and for unreadable ids
// (those are logged).
uint64_t replyIdOf(const ReceivedLLMsg& m);

// Whether the holder has a message whose Tq_Category is exactly category.
bool hasCategory(const ReceivedLLMsg& m, const char* category);

// The header for log lines about bad LLMsgs: "type 0x..;ver 0x..;len ..;flags 0x..;sign
// 0x3B2D2929;body " (at most 127 characters), or "Block with length <n><LLMsgHdr" for fewer
// than 20 bytes.
std::string formatLLMsgHeader(const ReceivedLLMsg& m);
std::string formatLLMsgHeader(const void* bytes, size_t n);

// The sign's bytes as the header log lines print them: signed chars widened to int.
inline int llSignByte(const LLMsgHeader& h, int i) {
  return static_cast<signed char>(static_cast<uint8_t>(h.sign >> (8 * i)));
}

}  // namespace NS_TqSys::NS_TqMQ
