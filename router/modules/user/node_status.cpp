/*
 * Keeps this router's node status and delivers it to local programs as an encoded message. Notify
 * and PostTo may be called from any thread: each packs its arguments into a ref-counted call
 * object and hands it to the host's dedicated thread, whose Run calls Apply or SendTo. Apply
 * updates the counters, login flag and name, recomputes the status bits with Compute, and
 * broadcasts only when those bits changed. SendTo sends the current status to one link. Both build
 * their message through BuildMessage, which reads the administrator list from the routing module
 * with a growing buffer.
 */
#include "router/modules/user/node_status.h"

#include <new>

#include "common/rc.h"
#include "core/mq/ll_msg.h"
#include "router/common/live_counter.h"

namespace NS_RouterUser {

namespace {

constexpr const char* kCat = "mquser";
// The administrator list is read into a buffer of this size first and grown up to the largest
// list a status message carries.
constexpr uint32_t kAdminListFirst = 2048;
constexpr uint32_t kAdminListMax = 65536;

// Named counters that the LiveMark members of the two call classes below are tied to.
tq::LiveCounter kLiveNotif("NS_RouterUser::CNodeStatus::CNotif");
tq::LiveCounter kLiveConnForPost("NS_RouterUser::CNodeStatus::CMsgConnForPost");

// Keeps only the low 32 bits of the pointer so that it fits the 0x%X log format; on a 64-bit build
// the high half is dropped.
uint32_t ptr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Holds a copy of every notification argument until the dedicated thread runs it. The name becomes
// a std::string, so the caller's buffer need not outlive the call, and a null name becomes empty.
// status_ is a raw pointer, so the CNodeStatus must outlive every queued call.
class CNotif final : public tq::RefCounted<ICallInDeducatedThread> {
 public:
  CNotif(CNodeStatus* status, int32_t code, uint32_t count, const char* name, int32_t role,
         uint64_t luid, uint32_t loginId)
      : status_(status),
        code_(code),
        count_(count),
        name_(name ? name : ""),
        role_(role),
        luid_(luid),
        loginId_(loginId) {}
  void Run() override { status_->Apply(code_, count_, name_, role_, luid_, loginId_); }

 private:
  CNodeStatus* status_;
  int32_t code_;
  uint32_t count_;
  std::string name_;
  int32_t role_;
  uint64_t luid_;
  uint32_t loginId_;
  tq::LiveMark<kLiveNotif> live_;
};

class CMsgConnForPost final : public tq::RefCounted<ICallInDeducatedThread> {
 public:
  // The constructor's AddRef and the destructor's Release keep the link alive from queuing until
  // the call object is destroyed.
  CMsgConnForPost(CNodeStatus* status, IMsgConnection* link) : status_(status), link_(link) {
    link_->AddRef();
  }
  ~CMsgConnForPost() override { link_->Release(); }
  void Run() override { status_->SendTo(link_); }

 private:
  CNodeStatus* status_;
  IMsgConnection* link_;
  tq::LiveMark<kLiveConnForPost> live_;
};

// Sets one field, remembering the first failure.
void setField(TqErr* e, TqErr result) {
  // Only the first nonzero result is kept, and later calls cannot overwrite it. For example, if
  // Tq_Type fails with code X, the following successful setters leave X in place.
  if (*e == 0) *e = result;
}

}  // namespace

// Bits are tested in a fixed order, so a value with several bits set takes the first name that
// matches: 0x30000 gives stDiconnected.
const char* NodeStatusName(uint32_t status) {
  if (status & stDiconnected) return "stDiconnected";
  if (status & stReconnecting) return "stReconnecting";
  if (status & stConnected) return "stConnected";
  if (status & stLoginFailed) return "stLoginFailed";
  if (status & stNoConnect) return "stNoConnect";
  return "stUnknown";
}

CNodeStatus::CNodeStatus(IModuleServices* host) : host_(host), router_(host->GetRouter()) {}

void CNodeStatus::Notify(int32_t code, uint32_t count, const char* name, int32_t role,
                         uint64_t luid, uint32_t loginId) {
  // With nothrow new, a failed allocation drops the notification silently.
  auto* notif = new (std::nothrow) CNotif(this, code, count, name, role, luid, loginId);
  if (!notif) return;
  host_->CallInDedicatedThread(notif);
  // Drops the creator's reference right after the handover; from here on the call lives only
  // through any reference that CallInDedicatedThread took.
  notif->Release();
}

void CNodeStatus::PostTo(IMsgConnection* link) {
  if (!link) return;
  auto* call = new (std::nothrow) CMsgConnForPost(this, link);
  if (!call) return;
  host_->CallInDedicatedThread(call);
  call->Release();
}

// A login failure outranks everything else. A role of 2, or every configured router link being up,
// gives stConnected when named and stDiconnected when not. Otherwise, a named router is
// stReconnecting while any outgoing link exists, else stNoConnect. For example, with 2 configured
// links, 1 up, name "C" and 1 outgoing link, the result is stReconnecting. A configured count of 0
// never counts as all links up.
uint32_t CNodeStatus::Compute() const {
  if (loginFailed_) return stLoginFailed;
  uint32_t configured = router_ ? router_->GetConfiguredLinkCount() : 0;
  if (role_ == 2 || (configured != 0 && configured == routerLinksUp_))
    return nodeName_.empty() ? stDiconnected : stConnected;
  if (!nodeName_.empty()) return outgoingLinks_ != 0 ? stReconnecting : stNoConnect;
  return stDiconnected;
}

void CNodeStatus::Apply(int32_t code, uint32_t count, const std::string& name, int32_t role,
                        uint64_t luid, uint32_t loginId) {
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Received notification for change node status;nf_code %d;nf_count %u;nf_name "
              "'%s';node_status 0x%X;node_name '%s'",
              code, count, name.c_str(), status_, nodeName_.c_str());
  // Old values are kept only for the change log below.
  uint32_t oldStatus = status_;
  std::string oldName = nodeName_;
  switch (code) {
    case kOutgoingLinkCreated:
      // A creation whose LUID is at or below the watermark predates the last reset. It returns
      // before the recompute, so no broadcast follows. The destroyed and Set* codes are not
      // filtered this way.
      if (luid <= watermark_) return;
      outgoingLinks_ = count;
      break;
    case kOutgoingLinkDestroyed:
      outgoingLinks_ = count;
      break;
    case kRouterLinksUp:
      if (luid <= watermark_) return;
      routerLinksUp_ = count;
      break;
    case kSetRouterLinksUp:
      routerLinksUp_ = count;
      break;
    case kLoginFailed:
      loginFailed_ = true;
      break;
    case kLogout:
      loginFailed_ = false;
      break;
    case kSetNodeName:
      nodeName_ = name;
      // A login id of 0 keeps the previous one.
      if (loginId != 0) loginId_ = loginId;
      // An empty name also resets the role to 0, so an unnamed router no longer takes the role-2
      // path in Compute.
      role_ = name.empty() ? 0 : role;
      break;
    case kResetLinkCounters:
      watermark_ = luid;
      routerLinksUp_ = 0;
      outgoingLinks_ = 0;
      break;
    default:
      // An unknown code is logged and returns before the recompute, leaving the status untouched.
      TqLogFatalEx(kCat, "Error in %s (%d)", __FILE__, __LINE__);
      return;
  }
  status_ = Compute();
  // A name change that leaves the bits unchanged is neither logged nor broadcast.
  if (status_ == oldStatus) return;
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Node status changed;old_status %s(0x%X);old_name '%s';node_status "
              "%s(0x%X);node_name '%s'",
              NodeStatusName(oldStatus), oldStatus, oldName.c_str(), NodeStatusName(status_),
              status_, nodeName_.c_str());
  std::vector<uint8_t> block;
  if (!BuildMessage(&block)) return;
  TqErr e = router_ ? router_->Broadcast(NS_TqSys::LLT_ROUTER_STATUS, block.data(),
                                         static_cast<uint32_t>(block.size()), 0, 8)
                    : TQERR_COMMON_NOT_INITIALIZED;
  // Failure is only logged. status_ already holds the new bits, so the next change is compared
  // against them.
  if (e)
    TqLogFatalWithCodeEx(e, kCat, "Couldn't post new router status to all local connection(s)");
}

void CNodeStatus::SendTo(IMsgConnection* link) {
  std::vector<uint8_t> block;
  if (!BuildMessage(&block)) return;
  // Goes straight to this one link with a null ICs and flag word 0. A failure is logged with the
  // link's LUID, host and port and is not retried.
  TqErr e = link->SendLLMsg(NS_TqSys::LLT_ROUTER_STATUS, block.data(),
                            static_cast<uint32_t>(block.size()), nullptr, 0);
  if (e) {
    char host[256];
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't post router state to the new local connection;msg_conn 0x%X;LUID "
                "0x%I64X;outgoing %d;host '%s';port %u",
                ptr32(link), link->GetLUID(), link->IsOutgoing() ? 1 : 0,
                link->GetHost(host, sizeof host), link->GetPort());
  }
}

bool CNodeStatus::BuildMessage(std::vector<uint8_t>* block) {
  TqMessage* message = nullptr;
  TqErr e = TqMsgCreateMessage(&message);
  if (e == 0) {
    setField(&e, TqMsgSetFieldStr(message, "Tq_Category", "Tq_System"));
    setField(&e, TqMsgSetFieldUINT32(message, "Tq_Type", 1));
    setField(&e, TqMsgSetFieldUINT32(message, "Tq_RouterState", status_));
    setField(&e, TqMsgSetFieldStr(message, "Tq_RouterName", nodeName_.c_str()));
    setField(&e, TqMsgSetFieldUINT32(message, "Tq_LoginId", loginId_));
    // The whole list goes out: the buffer grows until the list fits.
    std::vector<char> admins;
    // Sizes tried are 2048, 4096, … up to 65536, and the loop stops on any result other than
    // too-small. A 5000-character list needs 5001 bytes: 2048 and 4096 fail and 8192 fits. A list
    // needing more than 65536 bytes leaves too-small in listResult, which fails the whole build.
    TqErr listResult = TQERR_COMMON_BUFFER_TOO_SMALL;
    for (uint32_t size = kAdminListFirst;
         listResult == TQERR_COMMON_BUFFER_TOO_SMALL && size <= kAdminListMax; size *= 2) {
      admins.assign(size, '\0');
      listResult =
          router_ ? router_->GetAdminList(admins.data(), size) : TQERR_COMMON_NOT_INITIALIZED;
    }
    setField(&e, listResult);
    // The list field is set only when the list was read; otherwise e already holds the list error.
    if (listResult == 0) setField(&e, TqMsgSetFieldStr(message, "Tq_ListAdmins", admins.data()));
    // An empty node name gives ".router".
    std::string from = nodeName_ + ".router";
    setField(&e, TqMsgSetFieldStr(message, "Tq_From", from.c_str()));
  }
  // Any failure from creation or field setting frees the message and reports false.
  if (e) {
    TqLogFatalWithCodeEx(e, kCat,
                         "Couldn't create tqmsg for post router status to local connection(s)");
    TqMsgFreeMessage(message);
    return false;
  }
  size_t size = 0;
  e = TqMsgGetMessageBlockSize(message, &size);
  if (e) {
    TqLogFatalWithCodeEx(e, kCat,
                         "Couldn't get message block size for post router status to local "
                         "connection(s)");
  } else {
    // resize can throw bad_alloc, which is turned into TQERR_COMMON_NO_MEMORY.
    try {
      block->resize(size);
      e = TqMsgSaveMessageToBlock(message, block->data(), size);
    } catch (const std::bad_alloc&) {
      e = TQERR_COMMON_NO_MEMORY;
      TqLogFatalWithCodeEx(e, kCat,
                           "Couldn't allocate message block for post router status to local "
                           "connection(s)");
    }
  }
  // The message is freed on every path that reaches here. A failed free is logged but does not
  // change the return value, and callers ignore block when false is returned.
  TqErr freed = TqMsgFreeMessage(message);
  if (freed)
    TqLogFatalWithCodeEx(freed, kCat, "Couldn't free tqmsg in %s (%d)", __FILE__, __LINE__);
  return e == 0;
}

}  // namespace NS_RouterUser
