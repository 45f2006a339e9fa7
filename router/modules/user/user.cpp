/*
 * Serves the low-level messages that programs send to the router over their links, plus the IUser
 * calls made inside the router. ProcessLLMsg checks each body's minimum size, splits off the
 * oper_num and hands the rest to one handler per type. Posts, replies and sends check the
 * destination (a .router address takes only Tq_System type 2 pings and type 3 trace starts) and
 * stamp the link's address as Tq_From. They then go out through the router, guaranteed delivery or
 * the reply service, and most handlers answer the program with an operation result over the same
 * link. Probes pass only from router links to ProcessTracert, and requests only from reply
 * tracking to OnSendMessage, while status calls feed status_.
 */
#include "router/modules/user/user.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/bytes.h"
#include "common/module_identity.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "platform/area.h"
#include "router/common/kept_work.h"
#include "router/modules/user/callbacks.h"

namespace NS_RouterUser {

using namespace NS_TqSys;

namespace {

// Low flag bits of the direct posts, sends and replies made here. TqMsgPost, TqMsgSend and
// TqMsgPostReply add the message's priority in bits 8 and up, so priority 5 gives (5 << 8) | 3 =
// 0x503.
constexpr uint32_t kDirectPostFlags = 3;

// The standard fields of a block, read in place (pointers into the block, null when absent).
struct BlockFields {
  int32_t type = 0;
  uint64_t sendId = 0;
  uint64_t replyId = 0;
  const char* from = nullptr;
  const char* to = nullptr;
  const char* category = nullptr;
};

// Reads the standard fields without building a message, and the last two outputs are not asked
// for. The strings point into block, so they live only as long as it does.
TqErr readFields(const void* block, uint32_t size, BlockFields* f) {
  return TqMsgGetStandartFieldsFromBlock(block, size, &f->type, &f->sendId, &f->replyId, &f->from,
                                         &f->to, &f->category, nullptr, nullptr);
}

// Lets a null field be logged or compared as an empty string.
const char* orEmpty(const char* text) { return text ? text : ""; }

// A block without a category is never treated as system traffic.
bool isSystemCategory(const char* category) {
  return category && std::strcmp(category, "Tq_System") == 0;
}

// A block that a request goes on with: the program's own bytes, or a copy in the private heap
// (freed when the holder goes).
struct RequestBlock {
  // Points either at the caller's bytes (not owned, never freed here) or at owned.p; size goes
  // with whichever it is.
  uint8_t* data = nullptr;
  uint32_t size = 0;
  platform::AreaBlock owned;

  TqErr copyOf(const uint8_t* bytes, uint32_t length) {
    // A zero length still asks for one byte, so a null result means only that memory ran out;
    // memcpy then copies nothing.
    owned.p = static_cast<uint8_t*>(platform::areaMalloc(length ? length : 1));
    if (!owned.p) return TQERR_COMMON_NO_MEMORY;
    std::memcpy(owned.p, bytes, length);
    data = owned.p;
    size = length;
    return 0;
  }
};

// Encodes the message into a block of the private heap.
TqErr encode(TqMessage* message, RequestBlock* out) {
  size_t size = 0;
  TqErr e = TqMsgGetMessageBlockSize(message, &size);
  if (e) return e;
  if (size > kLLMaxBodySize) return TQERR_COMMON_BUFFER_TOO_LARGE;
  // Sized exactly as the library reported. A save error leaves data null, while owned still holds
  // the allocation and frees it with the holder.
  out->owned.p = static_cast<uint8_t*>(platform::areaMalloc(size));
  if (!out->owned.p) return TQERR_COMMON_NO_MEMORY;
  e = TqMsgSaveMessageToBlock(message, out->owned.p, size);
  if (e) return e;
  out->data = out->owned.p;
  out->size = static_cast<uint32_t>(size);
  return 0;
}

// Tq_Priority of a message; absent (or unreadable) counts as 0.
uint8_t priorityOf(TqMessage* message) {
  uint8_t priority = 0;
  if (TqMsgCopyFieldUINT8(message, "Tq_Priority", &priority) != 0) return 0;
  return priority;
}

// Tq_Flags of a message: absent counts as 0, another error is returned.
TqErr flagsOf(TqMessage* message, uint32_t* flags) {
  *flags = 0;
  TqErr e = TqMsgCopyFieldUINT32(message, "Tq_Flags", flags);
  if (e == TQERR_MSG_FIELD_NOT_FOUND) {
    *flags = 0;
    return 0;
  }
  return e;
}

// Returns the field's bytes up to the first null within its size, so "ab\0cd" of size 5 gives
// "ab". An error, a null pointer or size 0 gives an empty string, and the error is reported only
// when error is non-null.
std::string textField(TqMessage* message, const char* name, TqErr* error) {
  const void* data = nullptr;
  size_t size = 0;
  TqErr e = TqMsgGetBinaryField(message, name, &data, &size);
  if (error) *error = e;
  if (e || !data || size == 0) return std::string();
  return std::string(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
}

// Used only for log lines; type starts at 0, and the copy's result is not checked.
uint32_t typeOf(TqMessage* message) {
  int32_t type = 0;
  TqMsgCopyFieldINT32(message, "Tq_Type", &type);
  return static_cast<uint32_t>(type);
}

}  // namespace

// ----------------------------------------------------------------------------- construction

CMqUserService::CMqUserService(IModuleServices* host)
    : host_(host), reply_(host->GetReplyService()), router_(host->GetRouter()), status_(host) {}

CMqUserService::~CMqUserService() = default;

// Registers three ranges in turn and stops at the first failure; ranges already registered stay
// pointing at this object.
TqErr CMqUserService::RegisterTypes() {
  TqErr e = host_->AddTypeProc(kLLRangeUserFirst, kLLRangeUserLast, this);
  if (e == 0) e = host_->AddTypeProc(kLLRangeUser3First, kLLRangeUser3Last, this);
  if (e == 0) e = host_->AddTypeProc(kLLRangeUser2First, kLLRangeUser2Last, this);
  return e;
}

// Empty when there is no router or the name cannot be read, which never equals a non-empty node
// part in the comparisons below.
std::string CMqUserService::NodeName() {
  char name[kAddrSize];
  uint32_t size = sizeof name;
  if (!router_ || router_->GetNodeName(name, &size) != 0) return std::string();
  return name;
}

// ----------------------------------------------------------------------------- dispatch

TqErr CMqUserService::ProcessLLMsg(const LLMsgHeader* header, const void* body,
                                   IMsgConnection* link) {
  if (!header) return TQERR_COMMON_WRONG_ARGUMENTS;
  const uint32_t type = header->type;
  // A null body counts as size 0, so each size check below refuses it rather than reading through
  // a null pointer.
  const uint32_t size = body ? header->size : 0;
  const auto* bytes = static_cast<const uint8_t*>(body);

  if (type == LLT_SEND_MESSAGE) {
    // Requests reach programs only through reply tracking, which has checked their sender; the
    // same type arriving on a link would skip that check.
    if (!ReplyRequestScope::IsCurrent(header)) {
      TQLOG_GATED(TqLogErrorEx, kCat, "Unexpected LLMsg received;type:0x%X", type);
      return TQERR_MQ_PROTOCOL_ERROR;
    }
    return OnSendMessage(header, body);
  }
  if (type == 0x7000 || type == 0x7001) {
    // Probes travel between routers; a program starts a trace with its own post, so a probe
    // from its link (which could make this router post reports to any address) is dropped.
    uint32_t kind = 128;
    // kind starts at 128, so a null link or a failed lookup is logged with 128 rather than a real
    // kind. Only kinds 1, 2 and 4 pass, and the drop returns 0, so the sender sees no error.
    if (!link || !router_ || router_->GetLinkKind(link, &kind) != 0 ||
        (kind != 1 && kind != 2 && kind != 4)) {
      TQLOG_GATED(TqLogWarningEx, kCat,
                  "Tracert LLMsg from a link that is not a router link dropped;type:0x%X;"
                  "kind %u",
                  type, kind);
      return 0;
    }
    // The last argument is 1 for 0x7000 and 0 for 0x7001, the direction byte that the tests find
    // in each report's record.
    return ProcessTracert(bytes, size, type == 0x7000 ? 1 : 0);
  }
  // Every operation below answers over its link, so a link is required from here on.
  if (!link) {
    TqLogFatalEx(kCat, "Error in %s (%d)", __FILE__, __LINE__);
    return TQERR_COMMON_INTERNAL_ERROR;
  }

  // The shortest body each operation can have: the oper_num, and for sends the time-out and
  // at least one byte of the block.
  uint32_t least;
  switch (type) {
    case LLT_LOGIN:
    case LLT_LOGOUT:
      least = 4;
      break;
    case LLT_POST:
    case LLT_POSTREPLY:
    case LLT_SERVICE_REGISTER:
    case LLT_SERVICE_UNREGISTER:
    case LLT_SERVICE_RESOLVE:
    case LLT_POST_MULTIPLE_V1:
    case LLT_POST_MULTIPLE:
      least = 5;
      break;
    case LLT_SEND:
    case LLT_SEND_SYNC:
      least = 9;
      break;
    default:
      TQLOG_GATED(TqLogErrorEx, kCat, "Unexpected LLMsg received;type:0x%X", type);
      return TQERR_MQ_PROTOCOL_ERROR;
  }
  // A body too short for its type is logged and closes the link, with no operation result sent.
  // The log is a gated error for batches and fatal otherwise.
  if (size < least) {
    if (type == LLT_POST_MULTIPLE || type == LLT_POST_MULTIPLE_V1)
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_PROTOCOL_ERROR, kCat,
                  "Error in parse received LLMsg");
    else
      TqLogFatalWithCodeEx(
          TQERR_MQ_PROTOCOL_ERROR, kCat,
          type == LLT_POST ? "Couldn't parse received LLMsg." : "Couldn't parse received LLMsg");
    link->Close(true, false, nullptr);
    return TQERR_MQ_PROTOCOL_ERROR;
  }

  // The little-endian oper_num comes first. For LLT_SEND of size 9 that leaves payloadSize 5: the
  // 4-byte time-out and one byte of block.
  const uint32_t operNum = tq::loadLE32(bytes);
  const uint8_t* payload = bytes + 4;
  const uint32_t payloadSize = size - 4;
  switch (type) {
    case LLT_LOGIN:
      return OnLogin(operNum, payload, payloadSize, link);
    case LLT_LOGOUT:
      return OnLogout(operNum, link);
    case LLT_POST:
      return OnPost(operNum, payload, payloadSize, link);
    case LLT_POSTREPLY:
      return OnPostReply(operNum, payload, payloadSize, link);
    case LLT_SEND:
    case LLT_SEND_SYNC:
      return OnSend(type, operNum, payload, payloadSize, link);
    case LLT_SERVICE_REGISTER:
    case LLT_SERVICE_UNREGISTER:
      return OnServiceRegister(type, operNum, payload, payloadSize, link);
    case LLT_SERVICE_RESOLVE:
      return OnServiceResolve(operNum, payload, payloadSize, link);
    case LLT_POST_MULTIPLE:
      return OnPostMultiple(operNum, payload, payloadSize, link);
    // Only LLT_POST_MULTIPLE_V1 can reach here, since the first switch refused every other type.
    default:
      return OnPostMultipleV1(operNum, payload, payloadSize, link);
  }
}

// ----------------------------------------------------------------------------- login, logout

TqErr CMqUserService::OnLogin(uint32_t operNum, const uint8_t* payload, uint32_t size,
                              IMsgConnection* link) {
  // Both objects are allocated without exceptions. If either allocation fails, or copying the
  // payload fails, the program gets a short result and no login starts.
  auto* callback = new (std::nothrow) CLoginCallback(link, operNum);
  auto* data = new (std::nothrow) CPayloadBytes;
  TqErr e = callback && data ? data->Assign(payload, size) : TQERR_COMMON_NO_MEMORY;
  if (e == 0) link->LoginInDedicatedThread(callback, data);
  // This method's references are dropped whether or not the login was started.
  if (callback) callback->Release();
  if (data) data->Release();
  if (e == 0) return 0;
  TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Error in processing LLMsg");
  return SendOperShort(link, operNum, e);
}

TqErr CMqUserService::OnLogout(uint32_t operNum, IMsgConnection* link) {
  auto* callback = new (std::nothrow) CLogoutCallback(link, operNum);
  if (!callback) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, kCat, "Error in processing LLMsg");
    return SendOperShort(link, operNum, TQERR_COMMON_NO_MEMORY);
  }
  // Once the callback is handed over, this method sends no answer itself.
  host_->LogoutInDedicatedThread(callback);
  callback->Release();
  return 0;
}

// ----------------------------------------------------------------------------- posts

// Replaces the block's Tq_From by the link's address when it differs. With writable the result
// is always a copy the caller may patch. known: the link's address when the caller already has
// it (the posts of one batch share their link), else null.
static TqErr stampSender(IRouter* router, IMsgConnection* link, const uint8_t* block, uint32_t size,
                         const char* from, bool writable, RequestBlock* out,
                         const char* known = nullptr) {
  // known saves one address lookup per post in a batch; OnPostMultiple looks the address up with
  // the same last argument 8 as here.
  char looked[kAddrSize];
  const char* address = known;
  if (!address) {
    TqErr e = router ? router->GetLinkAddress(link, looked, sizeof looked, 8)
                     : TQERR_COMMON_NOT_INITIALIZED;
    if (e) return e;
    address = looked;
  }
  // A null from never matches, so a block without Tq_From is always rebuilt with one.
  if (from && std::strcmp(from, address) == 0) {
    // Read-only callers get the program's own bytes without a copy; writable callers get a private
    // copy because they patch it.
    if (writable) return out->copyOf(block, size);
    out->data = const_cast<uint8_t*>(block);
    out->size = size;
    return 0;
  }
  // Otherwise the block is rebuilt as a message with the new Tq_From and re-encoded into the
  // private heap, which also satisfies writable.
  TqMessage* message = nullptr;
  TqErr e = TqMsgCreateMessageFromBlock(block, size, &message, nullptr);
  if (e == 0) e = TqMsgSetFieldStr(message, "Tq_From", address);
  if (e == 0) e = encode(message, out);
  TqMsgFreeMessage(message);
  if (e) return e;
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Field AddrFrom changed '%s' --> '%s'; pIMsgConn 0x%p; LUID 0x%I64X", orEmpty(from),
              address, static_cast<void*>(link), link->GetLUID());
  return 0;
}

TqErr CMqUserService::PostBlock(const uint8_t* block, uint32_t size, IMsgConnection* link,
                                uint64_t* grntId, const char* linkAddress) {
  *grntId = 0;
  BlockFields f;
  TqErr e = readFields(block, size, &f);
  if (e) return e;
  // Without Tq_To there is nowhere to route, which is reported as an invalid destination.
  if (!f.to) return TQERR_MQ_INVALID_DESTINATION;
  char node[kAddrSize], app[kAddrSize];
  uint32_t nodeSize = sizeof node, appSize = sizeof app;
  e = router_->SplitAddress(f.to, node, &nodeSize, app, &appSize);
  if (e) return e;
  // A .router address accepts only Tq_System type 3 (a trace start, to another node) and type 2 (a
  // ping); anything else is refused before the sender is stamped.
  if (std::strcmp(app, "router") == 0) {
    bool system = isSystemCategory(f.category);
    if (system && f.type == 3) {
      if (!node[0] || NodeName() == node) {
        TQLOG_GATED(TqLogErrorEx, kCat, "Not enabled tracert msg to local node");
        return TQERR_MQ_INVALID_DESTINATION;
      }
      bool tracert = false;
      // The fourth argument is false because a local target never gets this far; PostMessageV1
      // passes the local case on instead. The trace flag is not used here.
      return StartTracert(link, block, size, false, &tracert);
    }
    if (!system || f.type != 2) {
      TQLOG_GATED(TqLogErrorEx, kCat, "Not enabled message for '.router';category '%s'; type %d",
                  orEmpty(f.category), f.type);
      return TQERR_MQ_INVALID_DESTINATION;
    }
  }
  RequestBlock out;
  // Not writable: the block is only read from here on, so an unchanged sender posts the program's
  // bytes without a copy.
  e = stampSender(router_, link, block, size, f.from, false, &out, linkAddress);
  if (e) return e;
  uint32_t flags = 0;
  e = TqMsgCopyFieldFromBlockUINT32(out.data, out.size, "Tq_Flags", &flags);
  if (e == TQERR_MSG_FIELD_NOT_FOUND)
    flags = 0;
  else if (e)
    return e;
  // Without bit 0 the block goes straight to the router with the fixed low flags and no priority
  // bits, unlike TqMsgPost.
  if (!(flags & 1))
    return router_->PostLLMsg(f.to, LLT_MESSAGE, out.data, out.size, kDirectPostFlags);
  // Guaranteed delivery keeps the message until it is confirmed.
  IGRNT* grnt = host_->GetGRNT();
  if (!grnt) return TQERR_COMMON_NOT_INITIALIZED;
  TqMessage* message = nullptr;
  // Guaranteed delivery takes a message, so the stamped block is parsed again; only grnt->Post
  // writes grntId.
  e = TqMsgCreateMessageFromBlock(out.data, out.size, &message, nullptr);
  if (e == 0) e = grnt->Post(message, flags, grntId);
  TqMsgFreeMessage(message);
  return e;
}

TqErr CMqUserService::OnPost(uint32_t operNum, const uint8_t* payload, uint32_t size,
                             IMsgConnection* link) {
  uint64_t grntId = 0;
  TqErr e = PostBlock(payload, size, link, &grntId);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Error in processing LLMsg;IMsgConn 0x%p; LUID 0x%I64X", static_cast<void*>(link),
                link->GetLUID());
  // The answer goes out whatever happened. It carries grntId, which stays 0 unless guaranteed
  // delivery assigned one.
  return SendOperResult(link, operNum, e, grntId);
}

TqErr CMqUserService::OnPostReply(uint32_t operNum, const uint8_t* payload, uint32_t size,
                                  IMsgConnection* link) {
  BlockFields f;
  TqErr e = readFields(payload, size, &f);
  // Checks run in order, and the first failure skips the rest; a reply needs both a destination
  // and a non-zero Tq_ReplyId.
  if (e == 0 && !f.to) e = TQERR_MQ_INVALID_DESTINATION;
  if (e == 0 && f.replyId == 0) e = TQERR_MSG_FIELD_NOT_FOUND;
  RequestBlock out;
  if (e == 0) e = stampSender(router_, link, payload, size, f.from, false, &out);
  if (e == 0) {
    e = reply_ ? reply_->PostReply(out.data, out.size, &f.replyId, kDirectPostFlags)
               : TQERR_COMMON_NOT_INITIALIZED;
    TQLOG_GATED0(TqLogInfoEx, kCat,
                 "Reply sent; id 0x%I64X; to_addr '%s'; from_addr '%s'; type %u; category '%s'",
                 f.replyId, orEmpty(f.to), orEmpty(f.from), static_cast<uint32_t>(f.type),
                 orEmpty(f.category));
  }
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't process 'post reply' message");
  // Post replies answer with no guaranteed-delivery id.
  return SendOperResult(link, operNum, e, 0);
}

// The operation result of a batch: oper_num, the overall result, the count, then per message
// its result and the id of its guaranteed delivery; entries after a stop stay 0. A usual batch
// answers from the stack: a heap block of this size per batch makes the allocator merge the
// small blocks that the batch's sends freed, every time.
namespace {
// Fills one LLT_OPER_RESULT body in place: Init first, then Put for each handled entry, then Send
// once. With count 2 the body is 12 + 2 × 12 = 36 bytes, entry 1's result is at 24 and its id at
// 28. Up to 340 entries fit small_ (12 + 12 × 340 = 4092 bytes), while 341 need 4104 and use
// large_.
class BatchAnswer {
 public:
  BatchAnswer() = default;
  BatchAnswer(const BatchAnswer&) = delete;  // bytes_ may point into this object
  BatchAnswer& operator=(const BatchAnswer&) = delete;
  bool Init(uint64_t size) {
    size_ = size;
    if (size <= sizeof small_) {
      // The zeroing is what leaves unanswered entries at 0 after a stop.
      std::memset(small_, 0, size);
      return true;
    }
    // A failed allocation comes back as false and is never thrown out of Init.
    try {
      large_.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    bytes_ = large_.data();
    return true;
  }
  // i must be below the count Init was sized for; the offsets use 64-bit arithmetic.
  void Put(uint32_t i, TqErr result, uint64_t grntId) {
    tq::storeLE32(bytes_ + 12 + 12 * static_cast<uint64_t>(i), result);
    tq::storeLE64(bytes_ + 16 + 12 * static_cast<uint64_t>(i), grntId);
  }
  // The header is written last, after the entries, and the whole buffer is sent at the size Init
  // set.
  TqErr Send(IMsgConnection* link, uint32_t operNum, TqErr overall, uint32_t count) {
    tq::storeLE32(bytes_, operNum);
    tq::storeLE32(bytes_ + 4, overall);
    tq::storeLE32(bytes_ + 8, count);
    return link->SendLLMsg(LLT_OPER_RESULT, bytes_, static_cast<uint32_t>(size_), nullptr, 0);
  }

 private:
  uint8_t small_[4096];
  std::vector<uint8_t> large_;
  uint8_t* bytes_ = small_;
  uint64_t size_ = 0;
};
}  // namespace

TqErr CMqUserService::OnPostMultiple(uint32_t operNum, const uint8_t* payload, uint32_t size,
                                     IMsgConnection* link) {
  uint32_t count = 0;
  TqErr overall = 0;
  // A payload too short for a count is answered with count 0, that is the header alone.
  if (size < 4)
    overall = TQERR_MSG_BAD_PARSE_BLOCK;
  else
    count = tq::loadLE32(payload);
  // The answer must fit one LLMsg; a count that cannot be answered posts nothing.
  uint64_t answerSize = 12 + 12 * static_cast<uint64_t>(count);
  // Computed in 64 bits, so even a count of 0xFFFFFFFF cannot wrap; such counts get a short
  // answer, and nothing is posted.
  if (answerSize > kLLMaxBodySize) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_BAD_PARSE_BLOCK, kCat,
                "Error in processing LLMsg;count %u", count);
    return SendOperShort(link, operNum, TQERR_MSG_BAD_PARSE_BLOCK);
  }
  BatchAnswer answer;
  // When memory runs out, this returns without any answer to the program.
  if (!answer.Init(answerSize)) return TQERR_COMMON_NO_MEMORY;
  // The sender's address is looked up once for the batch; when that fails, each post meets
  // the failure itself.
  char address[kAddrSize];
  const char* linkAddress = nullptr;
  // Only worth it for two or more posts; with one, PostBlock looks the address up itself.
  if (count > 1 && router_ && router_->GetLinkAddress(link, address, sizeof address, 8) == 0)
    linkAddress = address;
  uint32_t offset = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // offset never passes size here. It starts at 4 on a payload of at least 4 bytes and grows
    // only by lengths checked against what remains, so the subtraction cannot wrap.
    if (size - offset < 4) {
      overall = TQERR_MSG_BAD_PARSE_BLOCK;
      break;
    }
    uint32_t length = tq::loadLE32(payload + offset);
    offset += 4;
    // A zero or overlong length stops the batch with BAD_PARSE_BLOCK, replacing any
    // NOT_ALL_POSTED. Example: with count 3 and a second length of 0, entry 0 holds its result,
    // entries 1 and 2 stay zero, and the header still says 3.
    if (length == 0 || length > size - offset) {
      overall = TQERR_MSG_BAD_PARSE_BLOCK;
      break;
    }
    uint64_t grntId = 0;
    TqErr e = PostBlock(payload + offset, length, link, &grntId, linkAddress);
    offset += length;
    answer.Put(i, e, grntId);
    // A failed post does not stop the batch; the later posts still go out.
    if (e) overall = TQERR_MQ_NOT_ALL_POSTED;
  }
  // The answer goes out even after a parse stop, with the announced count.
  TqErr e = answer.Send(link, operNum, overall, count);
  TQLOG_GATED0(TqLogInfoEx, kCat,
               "LLMsg OperRes sended(1) operNum-%d operNum_X-0x%X resForPeer-0x%X", operNum,
               operNum, overall);
  return e;
}

TqErr CMqUserService::CheckDestination(TqMessage* message, const void* block, uint32_t size,
                                       bool ownNode, std::string* to, std::string* app,
                                       std::string* category, int32_t* type) {
  TqErr e = 0;
  BlockFields f;
  // A parsed message (batch V1) and a raw block (requests) are checked alike; both fill to,
  // category and type before the shared rules below.
  if (message) {
    *to = textField(message, "Tq_To", &e);
    if (e == 0 && to->empty()) e = TQERR_MSG_FIELD_NOT_FOUND;
    // An unreadable category is not an error here. It only leaves the category empty, which then
    // fails the .router rule.
    TqErr ce = 0;
    *category = textField(message, "Tq_Category", &ce);
    // A missing Tq_Type counts as 8, which no .router rule accepts.
    if (TqMsgCopyFieldINT32(message, "Tq_Type", type) != 0) *type = 8;
  } else {
    e = readFields(block, size, &f);
    if (e == 0 && !f.to) e = TQERR_MQ_INVALID_DESTINATION;
    if (e == 0) {
      *to = f.to;
      *category = orEmpty(f.category);
      *type = f.type;
    }
  }
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Invalid destination address in the LLMsg;addr '%s'",
                to->c_str());
    return e;
  }
  char node[kAddrSize], appPart[kAddrSize];
  uint32_t nodeSize = sizeof node, appSize = sizeof appPart;
  e = router_->SplitAddress(to->c_str(), node, &nodeSize, appPart, &appSize);
  if (e == 0) {
    *app = appPart;
    if (*app == "router") {
      if (*category != "Tq_System") {
        TQLOG_GATED(TqLogErrorEx, kCat, "Not enabled message for '.router';category '%s'.",
                    category->c_str());
        e = TQERR_MQ_INVALID_DESTINATION;
      } else if (*type != 2 && *type != 3) {
        TQLOG_GATED(TqLogErrorEx, kCat, "Not enabled message for '.router';type '%u'.",
                    static_cast<uint32_t>(*type));
        e = TQERR_MQ_INVALID_DESTINATION;
      }
    }
    // With ownNode the address must name this node or no node at all; requests delivered here are
    // checked this way.
    if (e == 0 && ownNode && node[0] && NodeName() != node) e = TQERR_MQ_INVALID_DESTINATION;
  }
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Invalid destination address in the LLMsg;addr '%s'",
                to->c_str());
  return e;
}

TqErr CMqUserService::PostMessageV1(TqMessage* message, IMsgConnection* link, uint64_t* grntId) {
  std::string to, app, category;
  int32_t type = 8;
  TqErr e = CheckDestination(message, nullptr, 0, false, &to, &app, &category, &type);
  if (e) return e;
  // A trace start goes on as an encoded block; the fourth argument tells StartTracert whether the
  // target is this node, which PostBlock refuses outright instead.
  if (app == "router" && type == 3) {
    RequestBlock block;
    e = encode(message, &block);
    if (e) return e;
    char node[kAddrSize], appPart[kAddrSize];
    uint32_t nodeSize = sizeof node, appSize = sizeof appPart;
    e = router_->SplitAddress(to.c_str(), node, &nodeSize, appPart, &appSize);
    if (e) return e;
    bool tracert = false;
    return StartTracert(link, block.data, block.size, !node[0] || NodeName() == node, &tracert);
  }
  // Tq_From is overwritten here unconditionally with the link's address, without the change log
  // that stampSender writes.
  char address[kAddrSize];
  e = router_->GetLinkAddress(link, address, sizeof address, 8);
  if (e == 0) e = TqMsgSetFieldStr(message, "Tq_From", address);
  if (e) return e;
  uint8_t priority = 0;
  // Priorities of 13 and above are lowered to 5; an absent priority is left alone.
  if (TqMsgCopyFieldUINT8(message, "Tq_Priority", &priority) == 0 && priority >= 13) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "System priority used for user message. Priority changed to normal");
    e = TqMsgSetFieldUINT8(message, "Tq_Priority", 5);
    if (e) return e;
  }
  // 0x4000 selects LLT_MESSAGE in TqMsgPost, which also honours bit 0 of Tq_Flags.
  return TqMsgPost(message, 0x4000, grntId);
}

TqErr CMqUserService::OnPostMultipleV1(uint32_t operNum, const uint8_t* payload, uint32_t size,
                                       IMsgConnection* link) {
  ParseState state;
  TqMsgInitParse(&state, payload, size);
  uint32_t count = 0;
  // A count that fails to parse becomes 0, with overall holding the parse error, so the answer is
  // the bare header.
  TqErr overall = TqMsgParseGetPointer(&state, "u4", &count);
  if (overall) count = 0;
  uint64_t answerSize = 12 + 12 * static_cast<uint64_t>(count);
  if (answerSize > kLLMaxBodySize) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_BAD_PARSE_BLOCK, kCat,
                "Error in processing LLMsg;count %u", count);
    return SendOperShort(link, operNum, TQERR_MSG_BAD_PARSE_BLOCK);
  }
  BatchAnswer answer;
  if (!answer.Init(answerSize)) return TQERR_COMMON_NO_MEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    TqMessage* message = nullptr;
    uint64_t grntId = 0;
    // Messages are read one after another from the same parse state. A failure is recorded for
    // that entry and the loop tries the next, whereas OnPostMultiple stops at a bad entry.
    TqErr e = TqMsgCreateMessageFromParser(&state, &message);
    if (e == 0) e = PostMessageV1(message, link, &grntId);
    TqMsgFreeMessage(message);
    if (e) {
      // A failed entry never reports a guaranteed-delivery id.
      grntId = 0;
      overall = TQERR_MQ_NOT_ALL_POSTED;
    }
    answer.Put(i, e, grntId);
  }
  return answer.Send(link, operNum, overall, count);
}

// ----------------------------------------------------------------------------- sends

TqErr CMqUserService::OnSend(uint32_t type, uint32_t operNum, const uint8_t* payload, uint32_t size,
                             IMsgConnection* link) {
  // The least size of 9 in ProcessLLMsg guarantees the 4-byte time-out and at least one block byte
  // here.
  const uint32_t timeoutMs = tq::loadLE32(payload);
  const uint8_t* block = payload + 4;
  const uint32_t blockSize = size - 4;
  uint64_t sendId = 0;
  BlockFields f;
  TqErr e = readFields(block, blockSize, &f);
  // Only the text after the first dot is compared with "router", without SplitAddress; an address
  // without a dot is invalid.
  const char* dot = e == 0 && f.to ? std::strchr(f.to, '.') : nullptr;
  if (e == 0 && !dot) e = TQERR_MQ_INVALID_DESTINATION;
  if (e == 0 && std::strcmp(dot + 1, "router") == 0 &&
      (!isSystemCategory(f.category) || (f.type != 2 && f.type != 3))) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Not enabled message for '.router';category '%s'; type %d",
                orEmpty(f.category), f.type);
    e = TQERR_MQ_INVALID_DESTINATION;
  }
  RequestBlock out;
  // Writable because Tq_SendId is patched into out.data below, and the payload is const.
  if (e == 0) e = stampSender(router_, link, block, blockSize, f.from, true, &out);
  CSendCallback* callback = nullptr;
  if (e == 0 && !reply_) e = TQERR_COMMON_NOT_INITIALIZED;
  if (e == 0) {
    callback = new (std::nothrow) CSendCallback(link, type);
    if (!callback) e = TQERR_COMMON_NO_MEMORY;
  }
  if (e == 0) {
    // The send id is written into the block in place, so the request carries the same id that the
    // operation result reports.
    reply_->NewSendId(&sendId);
    e = TqMsgSetStandartFieldToBlock(out.data, out.size, "Tq_SendId", &sendId, sizeof sendId);
  }
  if (e == 0) {
    TQLOG_GATED0(TqLogInfoEx, kCat,
                 "Send sent; id 0x%I64X; to_addr '%s'; from_addr '%s'; type %u; category '%s'",
                 sendId, f.to, orEmpty(f.from), static_cast<uint32_t>(f.type), orEmpty(f.category));
    // The millisecond time-out is multiplied by 10000 in 64 bits, so 5000 ms is passed as
    // 50,000,000 without overflow.
    e = reply_->Send(f.to, out.data, out.size, static_cast<int64_t>(timeoutMs) * 10000,
                     LLT_SEND_MESSAGE, callback, &sendId, kDirectPostFlags);
  }
  // The callback is released after the hand-off, whether or not the send happened.
  if (callback) callback->Release();
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't process 'send msg'");
  // The request goes on before its operation result: the sender's next step is to wait for
  // the reply, which the request's way decides, while the result only has to come before it.
  // Sent first, the result would wake the sender, which then runs ahead of the request. (What
  // this thread kept runs here with no lock held, as it would after the event.)
  tq::RunKeptWork();
  // sendId is still 0 when the send failed before an id was drawn.
  return SendOperResult(link, operNum, e, sendId);
}

TqErr CMqUserService::OnSendMessage(const LLMsgHeader* header, const void* block) {
  if (!block) return TQERR_COMMON_WRONG_ARGUMENTS;
  const uint32_t size = header->size;
  std::string to, app, category;
  int32_t type = 8;
  // Requests must be for this node or no node, and must pass the same .router rules as posts.
  TqErr e = CheckDestination(nullptr, block, size, true, &to, &app, &category, &type);
  if (e) return e;
  BlockFields f;
  // Read again only for the log's send id and sender; CheckDestination has already parsed this
  // block successfully.
  readFields(block, size, &f);
  TQLOG_GATED0(TqLogInfoEx, kCat,
               "Send received; id 0x%I64X; to_addr '%s'; from_addr '%s'; type %u; category '%s'",
               f.sendId, to.c_str(), orEmpty(f.from), static_cast<uint32_t>(type),
               category.c_str());
  // At .router only a ping is answered; a trace start arriving as a request is refused with
  // NOT_SUPPORTED.
  if (app == "router") return type == 2 ? AnswerPing(block, size) : TQERR_COMMON_NOT_SUPPORTED;
  // Otherwise the request goes on to its program with its original LLMsg type and flags.
  return router_->PostLLMsg(to.c_str(), header->type, block, size, header->flags);
}

// ----------------------------------------------------------------------------- services

// The request object of a service-directory call; the directory must be loaded.
template <class Request>
static TqErr newServiceRequest(IServices* services, IMsgConnection* link, uint32_t operNum,
                               Request** request) {
  if (!services) return TQERR_COMMON_NOT_INITIALIZED;
  *request = new (std::nothrow) Request(link, operNum);
  return *request ? 0 : TQERR_COMMON_NO_MEMORY;
}

TqErr CMqUserService::OnServiceRegister(uint32_t type, uint32_t operNum, const uint8_t* payload,
                                        uint32_t size, IMsgConnection* link) {
  ParseState state;
  TqMsgInitParse(&state, payload, size);
  const char* name = nullptr;
  uint8_t global = 0;
  // Register carries the name and a one-byte global flag, while unregister carries only the name.
  TqErr e = type == LLT_SERVICE_REGISTER ? TqMsgParseGetPointer(&state, "cu1", &name, &global)
                                         : TqMsgParseGetPointer(&state, "c", &name);
  IServices* services = host_->GetServices();
  CServRegRequest* callback = nullptr;
  if (e == 0) e = newServiceRequest(services, link, operNum, &callback);
  // Parse, directory or memory failures are answered at once. Otherwise the request object is
  // handed over, and this method sends nothing more itself.
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Error in processing LLMsg");
    return SendOperShort(link, operNum, e);
  }
  if (type == LLT_SERVICE_REGISTER)
    services->Register(callback, orEmpty(name), "", global, link);
  else
    services->Unregister(callback, orEmpty(name), "", link);
  callback->Release();
  return 0;
}

TqErr CMqUserService::OnServiceResolve(uint32_t operNum, const uint8_t* payload, uint32_t size,
                                       IMsgConnection* link) {
  ParseState state;
  TqMsgInitParse(&state, payload, size);
  const char* name = nullptr;
  std::vector<const char*> exclusions;
  TqErr e = TqMsgParseGetPointer(&state, "c", &name);
  // Every name after the first is an exclusion, read until the parser reaches the end; a parse
  // error ends the loop and fails the whole call.
  while (e == 0 && state.offset < state.size) {
    const char* excluded = nullptr;
    e = TqMsgParseGetPointer(&state, "c", &excluded);
    if (e == 0) exclusions.push_back(orEmpty(excluded));
  }
  IServices* services = host_->GetServices();
  CServResolveRequest* callback = nullptr;
  if (e == 0) e = newServiceRequest(services, link, operNum, &callback);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Error in processing LLMsg");
    // Resolve failures use their own 8-byte LLT_RESOLVE_RESULT body (oper_num, error), not the
    // operation result.
    uint8_t body[8];
    tq::storeLE32(body, operNum);
    tq::storeLE32(body + 4, e);
    return link->SendLLMsg(LLT_RESOLVE_RESULT, body, sizeof body, nullptr, 0);
  }
  services->Resolve(callback, orEmpty(name), 10000, exclusions.data(),
                    static_cast<uint32_t>(exclusions.size()));
  callback->Release();
  return 0;
}

// ----------------------------------------------------------------------------- IUser: messages

TqErr CMqUserService::TqMsgPost(TqMessage* message, uint32_t llType, uint64_t* grntId) {
  if (!message) return TQERR_COMMON_WRONG_ARGUMENTS;
  // 0x4000 is accepted as shorthand for LLT_MESSAGE.
  if (llType == 0x4000) llType = LLT_MESSAGE;
  if (grntId) *grntId = 0;
  uint32_t flags = 0;
  TqErr e = flagsOf(message, &flags);
  if (e) return e;
  // Bit 0 of Tq_Flags routes through guaranteed delivery, which takes the message itself; grntId
  // is written only on success.
  if (flags & 1) {
    IGRNT* grnt = host_->GetGRNT();
    if (!grnt) return TQERR_COMMON_NOT_INITIALIZED;
    uint64_t id = 0;
    e = grnt->Post(message, flags, &id);
    if (e == 0 && grntId) *grntId = id;
    return e;
  }
  uint8_t priority = priorityOf(message);
  RequestBlock block;
  e = encode(message, &block);
  if (e) return e;
  // A null destination is passed. The priority goes into bits 8 and up, so Tq_Priority 5 gives
  // flags 0x503.
  return router_->PostLLMsg(nullptr, llType, block.data, block.size,
                            (static_cast<uint32_t>(priority) << 8) | kDirectPostFlags);
}

TqErr CMqUserService::TqMsgSend(TqMessage* message, IReplyCallback* callback, uint32_t timeoutMs,
                                uint64_t* sendId, uint32_t llType) {
  if (!message) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!reply_) return TQERR_COMMON_NOT_INITIALIZED;
  uint8_t priority = priorityOf(message);
  TqErr e = 0;
  // A missing or empty Tq_To is refused before a send id is drawn.
  std::string to = textField(message, "Tq_To", &e);
  if (e) return e;
  if (to.empty()) return TQERR_MSG_FIELD_NOT_FOUND;
  uint64_t id = 0;
  reply_->NewSendId(&id);
  // The new id goes to the caller and into the caller's message before encoding, so both keep it
  // even when encoding fails.
  if (sendId) *sendId = id;
  e = TqMsgSetFieldUINT64(message, "Tq_SendId", id);
  RequestBlock block;
  if (e == 0) e = encode(message, &block);
  if (e) return e;
  TQLOG_GATED0(TqLogInfoEx, kCat,
               "Send sent; id 0x%I64X; to_addr '%s'; from_addr '%s'; type %u; category '%s'", id,
               to.c_str(), textField(message, "Tq_From", nullptr).c_str(), typeOf(message),
               textField(message, "Tq_Category", nullptr).c_str());
  // 0x4000 stands for LLT_SEND_MESSAGE here.
  return reply_->Send(to.c_str(), block.data, block.size, static_cast<int64_t>(timeoutMs) * 10000,
                      llType == 0x4000 ? LLT_SEND_MESSAGE : llType, callback, &id,
                      (static_cast<uint32_t>(priority) << 8) | kDirectPostFlags);
}

TqErr CMqUserService::TqMsgPostReply(TqMessage* reply) {
  if (!reply) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!reply_) return TQERR_COMMON_NOT_INITIALIZED;
  uint8_t priority = priorityOf(reply);
  uint64_t replyId = 0;
  TqErr e = TqMsgCopyFieldUINT64(reply, "Tq_ReplyId", &replyId);
  // A reply whose Tq_ReplyId is 0 or absent is refused, as in OnPostReply.
  if (e == 0 && replyId == 0) e = TQERR_MSG_FIELD_NOT_FOUND;
  RequestBlock block;
  if (e == 0) e = encode(reply, &block);
  if (e) return e;
  TQLOG_GATED0(TqLogInfoEx, kCat,
               "Reply sent; id 0x%I64X; to_addr '%s'; from_addr '%s'; type %u; category '%s'",
               replyId, textField(reply, "Tq_To", nullptr).c_str(),
               textField(reply, "Tq_From", nullptr).c_str(), typeOf(reply),
               textField(reply, "Tq_Category", nullptr).c_str());
  return reply_->PostReply(block.data, block.size, &replyId,
                           (static_cast<uint32_t>(priority) << 8) | kDirectPostFlags);
}

// ----------------------------------------------------------------------------- IUser: status

TqErr CMqUserService::NotifyOutgoingLinkCreated(uint32_t count, uint64_t luid) {
  // Each status entry passes one CNodeStatus event to status_, with the arguments it does not use
  // set to 0 or null, and reports success.
  status_.Notify(CNodeStatus::kOutgoingLinkCreated, count, nullptr, 0, luid, 0);
  return 0;
}
TqErr CMqUserService::NotifyOutgoingLinkDestroyed(uint32_t count) {
  status_.Notify(CNodeStatus::kOutgoingLinkDestroyed, count, nullptr, 0, 0, 0);
  return 0;
}
TqErr CMqUserService::NotifyRouterLinksUp(uint32_t count, uint64_t luid) {
  status_.Notify(CNodeStatus::kRouterLinksUp, count, nullptr, 0, luid, 0);
  return 0;
}
TqErr CMqUserService::SetRouterLinksUp(uint32_t count) {
  status_.Notify(CNodeStatus::kSetRouterLinksUp, count, nullptr, 0, 0, 0);
  return 0;
}
TqErr CMqUserService::NotifyLoginFailed() {
  status_.Notify(CNodeStatus::kLoginFailed, 0, nullptr, 0, 0, 0);
  return 0;
}
TqErr CMqUserService::NotifyLogout() {
  status_.Notify(CNodeStatus::kLogout, 0, nullptr, 0, 0, 0);
  return 0;
}
TqErr CMqUserService::SetNodeName(const char* name, int32_t role, uint32_t loginId) {
  status_.Notify(CNodeStatus::kSetNodeName, 0, name, role, 0, loginId);
  return 0;
}
TqErr CMqUserService::ResetLinkCounters(uint64_t watermark) {
  status_.Notify(CNodeStatus::kResetLinkCounters, 0, nullptr, 0, watermark, 0);
  return 0;
}
TqErr CMqUserService::PostRouterStatusTo(IMsgConnection* link) {
  status_.PostTo(link);
  return 0;
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  auto* user = new (std::nothrow) CMqUserService(host);
  if (!user) return false;
  *service = static_cast<IUser*>(user);
  // A failed registration fails the load; ranges registered before it keep pointing here,
  // so the object stays for the rest of the (ending) process.
  return user->RegisterTypes() == 0;
}

void freeService(void* service) {
  if (!service) return;
  // Casting back through IUser* undoes the conversion that getService made; casting the void*
  // straight to CMqUserService* would misplace the pointer wherever IUser is not at offset 0 of
  // the object.
  delete static_cast<CMqUserService*>(static_cast<IUser*>(service));
}

TQ_LINKED_MODULE_IDENTITY("TqMQRouterUser");
TQ_PLUGIN_ENTRY_PAIR("RouterUser", getService, freeService);

}  // namespace

}  // namespace NS_RouterUser
