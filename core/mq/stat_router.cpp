/*
 * Implements the router plug-in's pseudo-connection. Every send and post slot ends in HandleLLMsg,
 * which rebuilds a request message; HandleRequest admits only an admin node or the router's own
 * node, runs the query against the registry and composes the reply. A ReplyPostStruct carries the
 * reply to the router's dedicated thread and frees it afterwards. getService and freeService
 * create and drop the single plug-in object under g_pluginLock.
 */
#include "core/mq/stat_router.h"

#include <cstring>
#include <mutex>
#include <new>

#include "core/mq/ll_msg.h"
#include "core/mq/stat_query.h"
#include "platform/area.h"

namespace NS_TqSys::NS_Stat {

namespace {

// Body lengths at or above this value give the buffer-too-large code.
constexpr uint32_t kMaxBodyLength = 0x7FFFFFFF;  // this length and more are refused
constexpr uint32_t kDumpBytes = 34;

// A null callerLock means the caller holds no lock to leave.
void leave(ICs* callerLock) {
  if (callerLock) callerLock->Leave();
}

void copyCut(const char* text, char* buf, uint32_t len) {
  if (!buf || len == 0) return;
  size_t n = std::strlen(text);
  if (n > len - 1) n = len - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

// One reply on its way back to the requester; the router runs it on its dedicated thread.
class ReplyPostStruct final : public tq::RefCounted<ICallInDeducatedThread> {
 public:
  // Takes ownership of reply and receiver; both are freed only when the last reference is
  // released.
  ReplyPostStruct(IModuleServices* host, TqMessage* reply, int64_t requestNumber, char* receiver)
      : host_(host), reply_(reply), requestNumber_(requestNumber), receiver_(receiver) {}

  // On a failed post the reply is only logged; it is still freed by the destructor.
  void Run() override {
    IUser* user = host_->GetUser();
    TqErr err = user ? user->TqMsgPostReply(reply_) : TQERR_COMMON_OBJECT_NOT_INITED;
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kStatRouterCategory, "Reply posting error; id %I64d",
                  requestNumber_);
    else
      TQLOG_GATED(TqLogInfoEx, kStatRouterCategory, "Reply successfully posted; to '%s'; id %I64d",
                  receiver_, requestNumber_);
  }

 private:
  // Private, so the object goes only through Release; receiver came from areaMalloc and goes back
  // with areaFree.
  ~ReplyPostStruct() override {
    platform::areaFree(receiver_);
    TqMsgFreeMessage(reply_);
  }

  IModuleServices* host_;
  TqMessage* reply_;       // owned
  int64_t requestNumber_;
  char* receiver_;         // owned, private heap
};

// The plug-in object between GetService and FreeService.
std::mutex g_pluginLock;
CMQStatRouter* g_plugin = nullptr;  // guarded by g_pluginLock

}  // namespace

// Each byte becomes two digits, high nibble first: bytes 0x1F 0xA0 give "1FA0". A 40-byte body
// gives only its first 34 bytes (68 characters); a null body gives an empty string.
std::string statBodyDump(const void* body, uint32_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (!body) return out;
  const auto* bytes = static_cast<const uint8_t*>(body);
  uint32_t n = len < kDumpBytes ? len : kDumpBytes;
  for (uint32_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

CMQStatRouter::CMQStatRouter(IModuleServices* host, uint64_t luid, CMQStat* stat)
    : host_(host), luid_(luid), stat_(stat) {}

const char* CMQStatRouter::GetHost(char* buf, uint32_t len) {
  copyCut("(127.0.0.1)", buf, len);
  return buf;
}

void CMQStatRouter::GetOpposAddr(char* buf, uint32_t len) { copyCut(kStatAppName, buf, len); }

// A lock handed on to the connection is always left, whatever the slot answers.
TqErr CMQStatRouter::Connect(ICs* callerLock) {
  leave(callerLock);
  return 0;
}

void CMQStatRouter::Close(bool setDead, bool graceful, ICs* callerLock) { leave(callerLock); }

// The caller's lock is left before any check, so the request is handled without it, even when the
// body is refused.
TqErr CMQStatRouter::SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs* callerLock,
                               uint32_t flags) {
  leave(callerLock);
  if (len >= kMaxBodyLength) return TQERR_COMMON_BUFFER_TOO_LARGE;
  return HandleLLMsg(type, body, len, flags);
}

TqErr CMQStatRouter::SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) {
  leave(callerLock);
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  return HandleBuffer(buffer);
}

// The post slots hand over no caller lock.
TqErr CMQStatRouter::PostBuffer(IBytesWLenPriority* buffer) {
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  return HandleBuffer(buffer);
}

TqErr CMQStatRouter::PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) {
  if (len >= kMaxBodyLength) return TQERR_COMMON_BUFFER_TOO_LARGE;
  return HandleLLMsg(type, body, len, flags);
}

// The buffer holds a whole LLMsg (ll_msg.h); its body is taken within the buffer's length.
TqErr CMQStatRouter::HandleBuffer(IBytesWLenPriority* buffer) {
  const uint8_t* data = buffer->GetData();
  uint32_t length = buffer->GetLength();
  if (!data || length < kLLHeaderSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  LLMsgHeader header;
  loadLLMsgHeader(data, &header);
  // length is at least the header size here, so the subtraction cannot wrap; the body must fit in
  // the rest of the buffer.
  if (header.size > length - kLLHeaderSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (header.size >= kMaxBodyLength) return TQERR_COMMON_BUFFER_TOO_LARGE;
  return HandleLLMsg(header.type, data + kLLHeaderSize, header.size, header.flags);
}

// LLT_MESSAGE is logged and accepted, and any type other than LLT_SEND_MESSAGE is accepted
// silently; only a send message becomes a request, which is freed once handling returns.
TqErr CMQStatRouter::HandleLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) {
  if (type == LLT_MESSAGE) {
    std::string dump = statBodyDump(body, len);
    TQLOG_GATED(TqLogInfoEx, kStatRouterCategory,
                "MQStat supports send-operations only; system_type 0x%X; body %s; flags 0x%X",
                type, dump.c_str(), flags);
    return 0;
  }
  if (type != LLT_SEND_MESSAGE) return 0;
  if (len == 0 || !body) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kStatRouterCategory,
                "Couldn't create message from block; system_type 0x%X; flags 0x%X", type, flags);
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  TqMessage* request = nullptr;
  TqErr err = TqMsgCreateMessageFromBlock(body, len, &request, nullptr);
  if (err || !request) {
    // Creation that reports success but gives no message counts as a lack of memory.
    err = err ? err : TQERR_COMMON_NO_MEMORY;
    std::string dump = statBodyDump(body, len);
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStatRouterCategory,
                "Couldn't create message from block; system_type 0x%X; body %s; len %u; flags 0x%X",
                type, dump.c_str(), len, flags);
    return err;
  }
  err = HandleRequest(request);
  TqMsgFreeMessage(request);
  return err;
}

TqErr CMQStatRouter::HandleRequest(TqMessage* request) {
  const void* data = nullptr;
  size_t size = 0;
  // The sender field must be non-empty and end in a NUL inside the field; otherwise it counts as
  // not found.
  TqErr err = TqMsgGetBinaryField(request, "Tq_From", &data, &size);
  if (!err && (!data || size == 0 || static_cast<const char*>(data)[size - 1] != '\0'))
    err = TQERR_MSG_FIELD_NOT_FOUND;
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kStatRouterCategory, "Couldn't read field 'from'");
    return err;
  }
  const char* from = static_cast<const char*>(data);

  // Acquire pairs with the release store in OnRouterStarted; before the router starts, every
  // request is refused.
  IRouter* router = router_.load(std::memory_order_acquire);
  std::string node;
  if (!router || !requesterNode(from, &node)) return TQERR_MQ_ACCESS_DENY;
  // A node that is not an admin is let through only when it equals the router's own node name.
  if (!router->IsAdmin(node.c_str())) {
    char own[kStatNodeCapacity];
    uint32_t ownSize = sizeof own;
    if (router->GetNodeName(own, &ownSize) != 0 || node != own) return TQERR_MQ_ACCESS_DENY;
  }

  std::string text;
  int64_t id = 0;
  TqErr code = statQueryFromMessage(stat_, request, &text, &id);
  // A request with no category ends here, without a reply.
  if (code == kStatNoCategory) {
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kStatRouterCategory,
                "Invalid message category; from %s", from);
    return code;
  }
  // Other query errors end without a reply; an invalid query is still answered, carrying its code.
  if (code != 0 && code != TQERR_MQSTAT_INVALID_QUERY) {
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kStatRouterCategory, "BAD Req message.");
    return code;
  }
  if (code == TQERR_MQSTAT_INVALID_QUERY) {
    const void* category = nullptr;
    size_t categorySize = 0;
    if (TqMsgGetBinaryField(request, "Tq_Category", &category, &categorySize) != 0 || !category)
      category = "<UNKNOWN>";
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kStatRouterCategory,
                "Invalid Query; category %s; from %s", static_cast<const char*>(category), from);
  }

  TqMessage* reply = nullptr;
  err = composeStatReply(request, &reply, code, std::move(text), id);
  if (err) {
    TqMsgFreeMessage(reply);
    return err;
  }

  // from points into the request, which HandleLLMsg frees on return, so the receiver name is
  // copied for the later post.
  size_t fromLength = std::strlen(from);
  auto* receiver = static_cast<char*>(platform::areaMalloc(fromLength + 1));
  ReplyPostStruct* post = nullptr;
  if (receiver) {
    std::memcpy(receiver, from, fromLength + 1);
    post = new (std::nothrow) ReplyPostStruct(host_, reply, id, receiver);
  }
  // Without the post struct nothing owns the reply or the copy, so both are freed here.
  if (!post) {
    platform::areaFree(receiver);
    TqMsgFreeMessage(reply);
    return TQERR_COMMON_NO_MEMORY;
  }
  host_->CallInDedicatedThread(post);
  // Drops the reference taken at creation; the struct and its reply then last only as long as the
  // host keeps it.
  post->Release();
  return 0;
}

TqErr CMQStatRouter::OnRouterStarted(IRouter* router) {
  if (!router) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The router is stored before registering, so a request that arrives as soon as the connection
  // is registered already finds it.
  router_.store(router, std::memory_order_release);
  return router->RegisterVirtualConnection(this, kStatAppName);
}

namespace {

// Only one plug-in may exist: a second call fails while g_plugin is set. The request counter is
// reset, and the plug-in becomes the registry's router handler; the registry itself is the service
// handed out.
bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  std::lock_guard<std::mutex> guard(g_pluginLock);
  if (g_plugin) return false;
  CMQStat* stat = statRegistry();
  if (!stat) return false;
  auto* plugin = new (std::nothrow) CMQStatRouter(host, host->NextSequence(), stat);
  if (!plugin) return false;
  stat->ResetRequestCounter();
  stat->SetRouterHandler(plugin);
  g_plugin = plugin;
  *service = static_cast<IStat*>(stat);
  return true;
}

// The plug-in is taken out under g_pluginLock, then detached and released outside it;
// ClearRouterHandler clears only this same handler.
void freeService(void* service) {
  if (!service) return;
  CMQStatRouter* plugin;
  {
    std::lock_guard<std::mutex> guard(g_pluginLock);
    plugin = g_plugin;
    g_plugin = nullptr;
  }
  if (!plugin) return;
  plugin->stat()->ClearRouterHandler(plugin);
  plugin->Release();
}

}  // namespace
}  // namespace NS_TqSys::NS_Stat

TQ_PLUGIN_EXPORTED_ENTRY_PAIR(NS_TqSys::NS_Stat::getService, NS_TqSys::NS_Stat::freeService);
