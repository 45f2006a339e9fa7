/*
 * Turns one LLMsg into a ReceivedLLMsg, either by copying its bytes or by taking over a block.
 * Depending on the type, the body is decoded into a TqMessage or the whole LLMsg is kept as raw.
 * The move assignment, Release and the Take methods pass ownership of those two pointers. Helpers
 * read sync reply ids and categories and format headers for log lines.
 */
#include "core/mq/received_llmsg.h"

#include <cstring>

#include "core/data/message_block.h"
#include "platform/area.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

constexpr const char* kCategory = "tqmq-cli";

// LLT_TIME_SYNC lies outside 0x4000..0x4010; within that range every type is decoded except the
// two failure notices.
bool hasDecodedBody(uint32_t type) {
  if (type == LLT_TIME_SYNC) return true;
  return type >= 0x4000 && type <= 0x4010 && type != LLT_REPLY_FAILED &&
         type != LLT_SYNC_REPLY_FAILED;
}

}  // namespace

ReceivedLLMsg& ReceivedLLMsg::operator=(ReceivedLLMsg&& other) noexcept {
  if (this != &other) {
    // The old contents are freed before taking over. Clearing only the source's pointers is enough
    // to make it empty(); its header stays as it was.
    Release();
    header = other.header;
    raw = other.raw;
    message = other.message;
    other.raw = nullptr;
    other.message = nullptr;
  }
  return *this;
}

void ReceivedLLMsg::Release() {
  if (message != nullptr) TqMsgFreeMessage(message);
  platform::areaFree(raw);
  // Clearing the pointers keeps a second Release or the destructor from freeing them again.
  message = nullptr;
  raw = nullptr;
}

TqMessage* ReceivedLLMsg::TakeMessage() {
  TqMessage* m = message;
  // After this the holder no longer frees the message.
  message = nullptr;
  return m;
}

uint8_t* ReceivedLLMsg::TakeRaw() {
  uint8_t* r = raw;
  raw = nullptr;
  return r;
}

TqErr receivedLLMsgFromBytes(const void* bytes, size_t n, ReceivedLLMsg* out) {
  // Releasing first means a reused holder never keeps an earlier body.
  out->Release();
  if (bytes == nullptr || n < kLLHeaderSize) return TQERR_MQ_PROTOCOL_ERROR;
  LLMsgHeader h;
  loadLLMsgHeader(bytes, &h);
  // The header's size must match exactly: for n = 32 it must announce 12 body bytes.
  if (h.size != n - kLLHeaderSize || checkLLMsgHeaderFields(h) != LLHeaderFault::None)
    return TQERR_MQ_PROTOCOL_ERROR;
  out->header = h;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (hasDecodedBody(h.type))
    return TqMsgCreateMessageFromBlock(p + kLLHeaderSize, h.size, &out->message, nullptr);
  // Types that are not decoded keep a copy of all n bytes, header included.
  out->raw = static_cast<uint8_t*>(platform::areaMalloc(n));
  if (out->raw == nullptr) return TQERR_COMMON_NO_MEMORY;
  std::memcpy(out->raw, p, n);
  return TQERR_OK;
}

TqErr receivedLLMsgFromBlock(uint8_t*& block, ReceivedLLMsg* out) {
  out->Release();
  if (block == nullptr) return TQERR_MQ_PROTOCOL_ERROR;
  // The block is exactly the header and the body its size announces (the reader sized it so).
  LLMsgHeader h;
  loadLLMsgHeader(block, &h);
  if (checkLLMsgHeaderFields(h) != LLHeaderFault::None) return TQERR_MQ_PROTOCOL_ERROR;
  out->header = h;
  if (hasDecodedBody(h.type)) {
    TqErr e = msgCreateOverBlock(block, kLLHeaderSize + size_t{h.size}, kLLHeaderSize,
                                 &out->message);
    if (e != TQERR_OK) return e;
  } else {
    out->raw = block;
  }
  // block is cleared only on success, once the holder owns it.
  block = nullptr;
  return TQERR_OK;
}

uint64_t replyIdOf(const ReceivedLLMsg& m) {
  if (m.type() == LLT_SYNC_REPLY) {
    // A sync reply carries the id in its Tq_ReplyId field. A failure notice carries it as its
    // first 8 body bytes, copied in host byte order. Both paths log and return 0 when the id
    // cannot be read.
    uint64_t id = 0;
    TqErr e = m.message != nullptr ? TqMsgCopyFieldUINT64(m.message, "Tq_ReplyId", &id)
                                   : TQERR_MSG_FIELD_NOT_FOUND;
    if (e != TQERR_OK) {
      TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory, "Incorrect reply result LLMsg");
      return 0;
    }
    return id;
  }
  if (m.type() == LLT_SYNC_REPLY_FAILED) {
    if (m.raw == nullptr || m.header.size < 8) {
      TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
      TQLOG_GATED(TqLogErrorEx, kCategory, "Incorrect reply failed  result LLMsg");
      return 0;
    }
    uint64_t id;
    std::memcpy(&id, m.body(), 8);
    return id;
  }
  return 0;
}

bool hasCategory(const ReceivedLLMsg& m, const char* category) {
  // Without a decoded message or a Tq_Category field the answer is false.
  if (m.message == nullptr) return false;
  const void* data = nullptr;
  if (TqMsgGetBinaryField(m.message, "Tq_Category", &data, nullptr) != TQERR_OK) return false;
  return std::strcmp(static_cast<const char*>(data), category) == 0;
}

namespace {

std::string formatHeader(const LLMsgHeader& h) {
  char text[128];
  // The body part gets length 0 and no data, and the 128-byte buffer limits the line's length.
  TqSysSNPrintf(text, sizeof text, "type 0x%X;ver 0x%X;len %u;flags 0x%X;sign 0x%X%X%X%X;body %#.*Z",
                h.type, h.ver, h.size, h.flags, llSignByte(h, 0), llSignByte(h, 1),
                llSignByte(h, 2), llSignByte(h, 3), 0, static_cast<const void*>(nullptr));
  return text;
}

}  // namespace

std::string formatLLMsgHeader(const ReceivedLLMsg& m) { return formatHeader(m.header); }

std::string formatLLMsgHeader(const void* bytes, size_t n) {
  // A block too short for a header is described by its length instead.
  if (bytes == nullptr || n < kLLHeaderSize) {
    char text[128];
    TqSysSNPrintf(text, sizeof text, "Block with length %d<LLMsgHdr", static_cast<int>(n));
    return text;
  }
  LLMsgHeader h;
  loadLLMsgHeader(bytes, &h);
  return formatHeader(h);
}

}  // namespace NS_TqSys::NS_TqMQ
