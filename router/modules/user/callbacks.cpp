/*
 * Builds and sends the answers the local-client service owes a program once another module has
 * finished a send, login, logout, service registration or resolve. Each request object takes a
 * reference on the program's link in its constructor, releases it in its destructor, and moves a
 * live counter up and down with it. Answer bodies are little-endian and start with oper_num and
 * the result code; send answers instead forward the reply block or an 8-byte send id. Login and
 * logout results are posted (queued on the link); all other answers are sent at once with
 * SendLLMsg.
 */
#include "router/modules/user/callbacks.h"

#include <cstring>
#include <new>

#include "common/bytes.h"
#include "core/mq/ll_msg.h"
#include "router/common/live_counter.h"

namespace NS_RouterUser {

using namespace NS_TqSys;

namespace {

// Log category of every line written here.
constexpr const char* kCat = "mquser";

// One counter per request class, raised in each constructor and lowered in each destructor, so
// each count equals the objects of that class currently alive.
tq::LiveCounter kLiveSend("NS_RouterUser::CSendCallback");
tq::LiveCounter kLiveLogin("NS_RouterUser::CLoginCallback");
tq::LiveCounter kLiveLogout("NS_RouterUser::CLogoutCallback");
tq::LiveCounter kLiveServReg("NS_RouterUser::CServRegRequest");
tq::LiveCounter kLiveServResolve("NS_RouterUser::CServResolveRequest");

void countUp(tq::LiveCounter& c) { c.count.fetch_add(1, std::memory_order_relaxed); }
void countDown(tq::LiveCounter& c) { c.count.fetch_sub(1, std::memory_order_relaxed); }

// hold adds a reference for the caller and passes null through; drop releases it and nulls the
// pointer, so a second drop does nothing.
IMsgConnection* hold(IMsgConnection* link) {
  if (link) link->AddRef();
  return link;
}
void drop(IMsgConnection*& link) {
  if (link) link->Release();
  link = nullptr;
}

// Posts {oper_num, result} as LLT_OPER_RESULT_SHORT, or the login result, from the dedicated
// thread (queued on the link, sent later).
TqErr postAnswer(IMsgConnection* link, uint32_t type, uint32_t operNum, TqErr result,
                 const uint32_t* loginId) {
  // Sized for the login result; other answers use only the first 8 bytes. E.g. a successful login
  // with id 7 posts operNum, 0, 7 in 12 bytes.
  uint8_t body[12];
  tq::storeLE32(body, operNum);
  tq::storeLE32(body + 4, result);
  uint32_t size = 8;
  if (loginId) {
    tq::storeLE32(body + 8, *loginId);
    size = 12;
  }
  TqErr e = link->PostLLMsg(type, body, size, 0);
  // Only a successful post is logged; callers log the failures.
  if (e == 0)
    TQLOG_GATED0(TqLogInfoEx, kCat,
                 "LLMsg OperRes posted operNum-%d operNum_X-0x%X resForPeer-0x%X", operNum, operNum,
                 result);
  return e;
}

}  // namespace

// 16-byte body: oper_num, result, then the 64-bit value at offset 8. The log line is written
// whatever SendLLMsg returned.
TqErr SendOperResult(IMsgConnection* link, uint32_t operNum, TqErr result, uint64_t value) {
  uint8_t body[16];
  tq::storeLE32(body, operNum);
  tq::storeLE32(body + 4, result);
  tq::storeLE64(body + 8, value);
  TqErr e = link->SendLLMsg(LLT_OPER_RESULT, body, sizeof body, nullptr, 0);
  TQLOG_GATED0(TqLogInfoEx, kCat,
               "LLMsg OperRes sended(1) operNum-%d operNum_X-0x%X resForPeer-0x%X", operNum,
               operNum, result);
  return e;
}

// The 8-byte short form, with no value.
TqErr SendOperShort(IMsgConnection* link, uint32_t operNum, TqErr result) {
  uint8_t body[8];
  tq::storeLE32(body, operNum);
  tq::storeLE32(body + 4, result);
  TqErr e = link->SendLLMsg(LLT_OPER_RESULT_SHORT, body, sizeof body, nullptr, 0);
  TQLOG_GATED0(TqLogInfoEx, kCat,
               "LLMsg OperRes sended(2) operNum-%d operNum_X-0x%X resForPeer-0x%X", operNum,
               operNum, result);
  return e;
}

// ----------------------------------------------------------------------------- send

CSendCallback::CSendCallback(IMsgConnection* link, uint32_t requestType)
    : link_(hold(link)), requestType_(requestType) {
  countUp(kLiveSend);
}

CSendCallback::~CSendCallback() {
  drop(link_);
  countDown(kLiveSend);
}

// The block's size comes from the header; its standard fields are read only for the log line.
TqErr CSendCallback::Reply(const LLMsgHeader* header, const void* block, IMsgConnection*) {
  if (!header || !block) return TQERR_COMMON_INTERNAL_ERROR;
  uint32_t size = header->size;
  int32_t type = 0;
  uint64_t replyId = 0;
  const char *from = nullptr, *to = nullptr, *category = nullptr;
  TqMsgGetStandartFieldsFromBlock(block, size, &type, nullptr, &replyId, &from, &to, &category,
                                  nullptr, nullptr);
  TQLOG_GATED0(TqLogInfoEx, kCat,
               "Reply received; id 0x%I64X; to_addr '%s'; from_addr '%s'; type %u; category '%s'",
               replyId, to ? to : "", from ? from : "", static_cast<uint32_t>(type),
               category ? category : "");
  // The exchange comes after logging, so a second reply is still logged but sends nothing; only
  // the first of Reply and ReplyFailed reaches the link.
  if (answered_.exchange(true)) return TQERR_COMMON_INVALID_OBJECT_STATE;
  // Any request type other than LLT_SEND gets the synchronous answer.
  uint32_t answer = requestType_ == LLT_SEND ? LLT_POSTREPLY : LLT_SYNC_REPLY;
  return link_->SendLLMsg(answer, block, size, nullptr, 0);
}
// The failure code is not sent; the body is only the 8-byte send id, or 0 when none is given.
TqErr CSendCallback::ReplyFailed(TqErr, const uint64_t* sendId) {
  if (answered_.exchange(true)) return TQERR_COMMON_INVALID_OBJECT_STATE;
  uint8_t body[8];
  tq::storeLE64(body, sendId ? *sendId : 0);
  uint32_t type = requestType_ == LLT_SEND ? LLT_REPLY_FAILED : LLT_SYNC_REPLY_FAILED;
  return link_->SendLLMsg(type, body, sizeof body, nullptr, 0);
}

// ----------------------------------------------------------------------------- login, logout

CLoginCallback::CLoginCallback(IMsgConnection* link, uint32_t operNum)
    : link_(hold(link)), operNum_(operNum) {
  countUp(kLiveLogin);
}

CLoginCallback::~CLoginCallback() {
  drop(link_);
  countDown(kLiveLogin);
}

void CLoginCallback::OnSucceeded(uint32_t loginId) {
  // link_ is null after DetachLink, and then no answer is posted.
  if (!link_) return;
  TqErr e = postAnswer(link_, LLT_LOGIN_RESULT, operNum_, 0, &loginId);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't post succeeded login operation result");
}

void CLoginCallback::OnFailed(TqErr code) {
  if (!link_) return;
  TqErr e = postAnswer(link_, LLT_OPER_RESULT_SHORT, operNum_, code, nullptr);
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't post failed login operation result");
}

// Returns a new reference that the caller must release, or null once detached.
IMsgConnection* CLoginCallback::GetLink() { return hold(link_); }

// Releases the request's reference; results that arrive later are dropped.
void CLoginCallback::DetachLink() { drop(link_); }

CLogoutCallback::CLogoutCallback(IMsgConnection* link, uint32_t operNum)
    : link_(hold(link)), operNum_(operNum) {
  countUp(kLiveLogout);
}

CLogoutCallback::~CLogoutCallback() {
  drop(link_);
  countDown(kLiveLogout);
}

void CLogoutCallback::OnSucceeded() {
  if (!link_) return;
  TqErr e = postAnswer(link_, LLT_OPER_RESULT_SHORT, operNum_, 0, nullptr);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't post succeeded logout operation result");
}

void CLogoutCallback::OnFailed(TqErr code) {
  if (!link_) return;
  TqErr e = postAnswer(link_, LLT_OPER_RESULT_SHORT, operNum_, code, nullptr);
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't post failed logout operation result");
}

// A new reference for the caller, unlike PeekLink, which adds none.
IMsgConnection* CLogoutCallback::GetLink() { return hold(link_); }

// ----------------------------------------------------------------------------- services

CServRegRequest::CServRegRequest(IMsgConnection* link, uint32_t operNum)
    : link_(hold(link)), operNum_(operNum) {
  countUp(kLiveServReg);
}

CServRegRequest::~CServRegRequest() {
  drop(link_);
  countDown(kLiveServReg);
}

// Registration and unregistration both answer in the short form, sent at once; a failed send is
// only logged, with the link's LUID.
void CServRegRequest::Answer(TqErr code) {
  TqErr e = SendOperShort(link_, operNum_, code);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't send service register/unregister result to the local connection;LUID "
                "0x%I64X;oper_num %u",
                link_->GetLUID(), operNum_);
}

CServResolveRequest::CServResolveRequest(IMsgConnection* link, uint32_t operNum)
    : link_(hold(link)), operNum_(operNum) {
  countUp(kLiveServResolve);
}

CServResolveRequest::~CServResolveRequest() {
  drop(link_);
  countDown(kLiveServResolve);
}

void CServResolveRequest::OnResolved(const char* service, const char* address) {
  // A null address is sent as an empty one, so the body is just oper_num and result 0.
  size_t length = address ? std::strlen(address) : 0;
  std::vector<uint8_t> body;
  try {
    // 8 bytes of oper_num and result, plus the address text without its terminator; "abc" gives an
    // 11-byte body.
    body.resize(8 + length);
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes a failed resolve with COMMON:NO_MEMORY, so the program still
    // gets an answer.
    OnFailed(service, TQERR_COMMON_NO_MEMORY);
    return;
  }
  tq::storeLE32(body.data(), operNum_);
  tq::storeLE32(body.data() + 4, 0);
  if (length) std::memcpy(body.data() + 8, address, length);
  Send(service, body);
}

void CServResolveRequest::OnFailed(const char* service, TqErr code) {
  std::vector<uint8_t> body(8);
  tq::storeLE32(body.data(), operNum_);
  tq::storeLE32(body.data() + 4, code);
  Send(service, body);
}

// Both resolve answers go out as LLT_RESOLVE_RESULT; a failed send is logged with the service
// name, or an empty name when it is null.
void CServResolveRequest::Send(const char* service, const std::vector<uint8_t>& body) {
  TqErr e = link_->SendLLMsg(LLT_RESOLVE_RESULT, body.data(), static_cast<uint32_t>(body.size()),
                             nullptr, 0);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't send service resolve result to the local connection;service '%s';LUID "
                "0x%I64X",
                service ? service : "", link_->GetLUID());
}

// ----------------------------------------------------------------------------- bytes

TqErr CPayloadBytes::CopyFrom(const IBytesWLen* source) {
  // A null source is refused; otherwise its bytes are copied through Assign.
  if (!source) return TQERR_COMMON_WRONG_ARGUMENTS;
  // GetData and GetLength are not const, hence the cast.
  auto* s = const_cast<IBytesWLen*>(source);
  return Assign(s->GetData(), s->GetLength());
}

TqErr CPayloadBytes::Assign(const void* data, uint32_t length) {
  // Null data is refused only with a nonzero length; null with length 0 empties the buffer.
  if (!data && length) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    auto* p = static_cast<const uint8_t*>(data);
    bytes_.assign(p, p + length);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TqErr CPayloadBytes::Resize(uint32_t length) {
  try {
    // Growing zero-fills the new bytes; shrinking keeps the front.
    bytes_.resize(length);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

}  // namespace NS_RouterUser
