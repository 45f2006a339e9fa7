// Low-level message bodies: operation writers, result reader, greeting and router status
// (layouts in ll_msg.h).
#include "core/mq/ll_msg.h"

#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "platform/area.h"

namespace NS_TqSys {

namespace {

constexpr size_t kMaxLLTotal = 0xFFFFFFFEu;
constexpr const char* kCategory = "tqmq-cli";

// Starts an LLMsg in a reused compose buffer: the header with size 0 and the given words.
TqErr startBlockMsg(ComposeBuffer* buffer, uint32_t type, uint32_t flags, const uint32_t* words,
                    size_t wordCount) {
  if (buffer == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr e = TqMsgResetCompose(buffer);
  if (e != TQERR_OK) return e;
  // The caller's buffer may have been used for measuring; always write what follows.
  buffer->measureOnly = 0;
  LLMsgHeader header;
  header.Init(type, 0, flags);
  e = TqMsgCompose(buffer, "u4u4u4u4u4", header.sign, header.ver, header.size, header.type,
                   header.flags);
  for (size_t i = 0; e == TQERR_OK && i < wordCount; ++i) e = TqMsgCompose(buffer, "u4", words[i]);
  return e;
}

TqErr finishBlockMsg(ComposeBuffer* buffer, TqMessage* msg) {
  TqErr e = TqMsgSaveMessageToComposer(buffer, msg);
  return e == TQERR_OK ? finishLLMsgSize(buffer, 0) : e;
}

// A text held in a custom field: its value is plain bytes on the wire, so it is a usable
// string only when it ends with its NUL (else 0x6006).
TqErr readTextField(TqMessage* msg, const char* name, const char** text) {
  const void* data;
  size_t size;
  TqErr e = TqMsgGetBinaryField(msg, name, &data, &size);
  if (e != TQERR_OK) return e;
  if (size == 0 || static_cast<const char*>(data)[size - 1] != '\0') return TQERR_MQ_PROTOCOL_ERROR;
  *text = static_cast<const char*>(data);
  return TQERR_OK;
}

}  // namespace

bool parseLLOperResult(const void* body, size_t size, LLOperResult* result) {
  if (body == nullptr || size < kLLOperResultHead) return false;
  auto p = static_cast<const uint8_t*>(body);
  result->operNum = tq::loadLE32(p);
  result->result = tq::loadLE32(p + 4);
  result->dataSize = size - kLLOperResultHead;
  result->data = result->dataSize > 0 ? p + kLLOperResultHead : nullptr;
  return true;
}

TqErr buildLLOperMsg(uint32_t* operCounter, uint32_t type, const void* payload,
                     size_t payloadSize, uint8_t** message, size_t* messageSize,
                     uint32_t* operNum) {
  if (operCounter == nullptr || message == nullptr || messageSize == nullptr ||
      (payload == nullptr && payloadSize > 0))
    return TQERR_COMMON_WRONG_ARGUMENTS;
  if (payloadSize > kMaxLLTotal - kLLOperNumSize) return TQERR_COMMON_BUFFER_TOO_LARGE;
  uint32_t num = ++*operCounter;
  size_t bodySize = kLLOperNumSize + payloadSize;
  auto p = static_cast<uint8_t*>(platform::areaMalloc(kLLHeaderSize + bodySize));
  if (p == nullptr) return TQERR_COMMON_NO_MEMORY;
  LLMsgHeader header;
  header.Init(type, static_cast<uint32_t>(bodySize), 0);
  storeLLMsgHeader(header, p);
  tq::storeLE32(p + kLLHeaderSize, num);
  if (payloadSize > 0) std::memcpy(p + kLLHeaderSize + kLLOperNumSize, payload, payloadSize);
  *message = p;
  *messageSize = kLLHeaderSize + bodySize;
  if (operNum != nullptr) *operNum = num;
  return TQERR_OK;
}

TqErr composeLLOperBlockMsg(ComposeBuffer* buffer, uint32_t* operCounter, uint32_t type,
                            TqMessage* msg, uint32_t replyTimeoutMs, uint32_t* operNum) {
  if (buffer == nullptr || operCounter == nullptr || msg == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t num = 0;
  TqErr e = startLLOperBlockMsg(buffer, operCounter, type, replyTimeoutMs, &num);
  if (e == TQERR_OK) e = finishBlockMsg(buffer, msg);
  if (e == TQERR_OK && operNum != nullptr) *operNum = num;
  return e;
}

TqErr startLLOperBlockMsg(ComposeBuffer* buffer, uint32_t* operCounter, uint32_t type,
                          uint32_t replyTimeoutMs, uint32_t* operNum) {
  if (buffer == nullptr || operCounter == nullptr || operNum == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t words[2] = {++*operCounter, replyTimeoutMs};
  *operNum = words[0];
  return startBlockMsg(buffer, type, 0, words, llTypeHasReplyTimeout(type) ? 2 : 1);
}

TqErr finishLLMsgSize(ComposeBuffer* buffer, size_t more) {
  if (buffer == nullptr || buffer->data == nullptr || buffer->length < kLLHeaderSize)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  if (more > kMaxLLTotal || buffer->length > kMaxLLTotal - more)
    return TQERR_COMMON_BUFFER_TOO_LARGE;
  tq::storeLE32(buffer->data + offsetof(LLMsgHeader, size),
                static_cast<uint32_t>(buffer->length + more - kLLHeaderSize));
  return TQERR_OK;
}

TqErr composeLLBlockMsg(ComposeBuffer* buffer, uint32_t type, uint32_t flags, TqMessage* msg) {
  if (buffer == nullptr || msg == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr e = startBlockMsg(buffer, type, flags, nullptr, 0);
  return e == TQERR_OK ? finishBlockMsg(buffer, msg) : e;
}

TqErr formatLocalGreeting(const char* appName, const char* password,
                          char (&buffer)[kLocalGreetingBufferSize], size_t* length) {
  if (appName == nullptr || length == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The router splits the text into items at ';' and ','; a value must not add items.
  if (std::strpbrk(appName, ";,") != nullptr ||
      (password != nullptr && std::strpbrk(password, ";,") != nullptr))
    return TQERR_COMMON_WRONG_ARGUMENTS;
  static constexpr char kLocal[] = "Local";
  static constexpr char kAppName[] = "APPNAME=";
  static constexpr char kPassword[] = ";PASSWORD=";
  size_t nameLen = std::strlen(appName);
  size_t passLen = password != nullptr ? std::strlen(password) : 0;
  // Measured before writing: the text before the final NUL must be 1..1023 characters.
  size_t n = sizeof kLocal + (sizeof kAppName - 1) + nameLen;
  if (password != nullptr) n += (sizeof kPassword - 1) + passLen;
  if (nameLen >= kLocalGreetingBufferSize || passLen >= kLocalGreetingBufferSize || n < 1 ||
      n > kLocalGreetingBufferSize - 1)
    return TQERR_COMMON_INTERNAL_ERROR;
  char* p = buffer;
  std::memcpy(p, kLocal, sizeof kLocal);  // with its NUL
  p += sizeof kLocal;
  std::memcpy(p, kAppName, sizeof kAppName - 1);
  p += sizeof kAppName - 1;
  std::memcpy(p, appName, nameLen);
  p += nameLen;
  if (password != nullptr) {
    std::memcpy(p, kPassword, sizeof kPassword - 1);
    p += sizeof kPassword - 1;
    std::memcpy(p, password, passLen);
    p += passLen;
  }
  *p = '\0';
  *length = n + 1;
  return TQERR_OK;
}

TqErr readRouterStatus(TqMessage* msg, const void* conn, RouterStatusInfo* info) {
  if (msg == nullptr || info == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  *info = RouterStatusInfo{0, nullptr, 0, ""};
  const void* category = nullptr;
  int32_t type = 0;
  TqErr e = TqMsgGetBinaryField(msg, "Tq_Category", &category, nullptr);
  if (e == TQERR_OK) e = TqMsgCopyFieldINT32(msg, "Tq_Type", &type);
  if (e != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                "Couldn't get system field(s) from router status message;mq-conn 0x%p", conn);
    return e;
  }
  if (std::strcmp(static_cast<const char*>(category), "Tq_System") != 0 || type != 1) {
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Incorrect router status message received;mq-conn 0x%p;category '%s';type 0x%p",
                conn, static_cast<const char*>(category),
                reinterpret_cast<void*>(static_cast<intptr_t>(type)));
    return TQERR_MQ_PROTOCOL_ERROR;
  }
  const char* admins = nullptr;
  e = readTextField(msg, "Tq_ListAdmins", &admins);
  if (e == TQERR_MSG_FIELD_NOT_FOUND) {
    TQLOG_GATED(TqLogWarningEx, kCategory,
                "(version) Field oper is absent in status msg from router");
    admins = "";
    e = TQERR_OK;
  }
  const char* name = nullptr;
  if (e == TQERR_OK) e = TqMsgCopyFieldUINT32(msg, "Tq_RouterState", &info->routerState);
  if (e == TQERR_OK) e = readTextField(msg, "Tq_RouterName", &name);
  if (e == TQERR_OK) e = TqMsgCopyFieldUINT32(msg, "Tq_LoginId", &info->loginId);
  if (e != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                "Couldn't get state field(s) from router status message;mq-conn 0x%p", conn);
    return e;
  }
  info->routerName = name;
  info->listAdmins = admins;
  return TQERR_OK;
}

}  // namespace NS_TqSys
