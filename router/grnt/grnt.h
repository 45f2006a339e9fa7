// The guaranteed-delivery module ":RouterGRNT:" (IGRNT 2.0).
//
// A message that a local program posts with bit 0 of Tq_Flags set is handed here by the
// local-client module (Post): it gets a grnt id, is stored (grnt_store.h) and carried to the
// destination node's router as a reply-tracking request of inner type 0x8000, which stores it
// again and posts it to the destination program (0x4010) until that program confirms it
// (0x8002). With bit 1 set the fact of delivery travels back (0x8001) and is posted to the
// source program (0x4011) until it confirms in turn (0x8003). Every step repeats at the
// message's repeat period until it succeeds; a message whose expiry moment passes is given up;
// ids that are done stay in DUPS for 60 days so that late repeats are recognised.
//
// Protocol (little-endian):
//   0x8000  source router -> router of addr_to's node, reply-tracking request: the message
//           block as stored; reply: u32 result code
//   0x8001  destination router -> router of addr_from's node, reply-tracking request: u64 grnt
//           id; reply: u32 result code
//   0x8002  destination program -> its router: u32 operation number, u64 grnt id
//   0x8003  source program -> its router: u32 operation number, u64 grnt id
//   0x4010  router -> destination program: the message block
//   0x4011  router -> source program: u64 grnt id
//
// Message states (msg_state): 10 sending to the destination node, 11 waiting for the delivery
// confirmation, 12 posting the confirmation to the source program (source map); 20 posting to
// the destination program, 21 sending the confirmation to the source node (destination map);
// 100 done (never stored). Every change of state is stored before it is made in memory, so a
// restart resumes from the last stored state.
//
// Senders are checked: 0x8000 and 0x8001 are taken only as requests handed on by reply
// tracking (ReplyRequestScope), a 0x8000 only when the block's Tq_From names the origin
// router's node, a 0x8001 only from the router of addr_to's node; 0x8002 only from the link
// that addr_to routes to, 0x8003 only from the link of addr_from.
//
// Locking: one recursive lock (lock_) serialises the whole module: Start, Stop, Post, the
// processing of received LLMsgs (link threads), the reply callbacks, retry jobs and the expiry
// job (pool threads). It guards every member below it and every CMsgInfo's fields. The DB
// library is called only inside it. Reference counts change atomically.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/rc.h"
#include "common/router_module.h"
#include "router/grnt/grnt_store.h"

namespace NS_RouterGRNT {

enum GrntState : uint8_t {
  GRNT_SRC_SENDING = 10,
  GRNT_SRC_WAIT_CONF = 11,
  GRNT_SRC_POSTING_CONF = 12,
  GRNT_DST_POSTING = 20,
  GRNT_DST_SENDING_CONF = 21,
  GRNT_DONE = 100,
};

constexpr uint32_t GRNT_FLAG_GUARANTEED = 1;
constexpr uint32_t GRNT_FLAG_CONFIRM = 2;

constexpr uint32_t LLT_GRNT_TO_DEST = 0x8000;
constexpr uint32_t LLT_GRNT_CONF_TO_SRC = 0x8001;
constexpr uint32_t LLT_GRNT_CONFIRM_ = 0x8002;
constexpr uint32_t LLT_GRNT_CONF_CONFIRM_ = 0x8003;
constexpr uint32_t LLT_GRNT_LAST = 0x8004;
constexpr uint32_t LLT_GRNT_MESSAGE_ = 0x4010;
constexpr uint32_t LLT_GRNT_CONF_ = 0x4011;

// The largest repeat period whose milliseconds fit the signed 32-bit time-out computation.
constexpr uint32_t kMaxRepeatPeriod = 2147483;

class CGRNT final : public IGRNT, public ILLMsgTypeProc {
 public:
  class CMsgInfo;
  class CMsgTimeout;
  class CTimer;

  explicit CGRNT(IModuleServices* host);
  ~CGRNT();
  CGRNT(const CGRNT&) = delete;
  CGRNT& operator=(const CGRNT&) = delete;

  // IGRNT
  TqErr Start() override;
  void Stop() override;
  TqErr Post(TqMessage* message, uint32_t flags, uint64_t* grntId) override;
  // ILLMsgTypeProc: 0x8000 .. 0x8004.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                     IMsgConnection* link) override;

  // The one instance of the process (null when none); retry jobs and reply callbacks reach the
  // module through it.
  static CGRNT* Instance();

  // For tests: the state of a message in flight (0 when neither map holds it), the sizes of
  // the maps, and whether the module is started.
  uint8_t StateOf(uint64_t grntId);
  size_t SourceCount();
  size_t DestinationCount();
  bool Started();

 private:
  friend class CMsgInfo;
  friend class CMsgTimeout;
  friend class CTimer;
  using Map = std::map<uint64_t, CMsgInfo*>;  // one reference per entry

  void readConfig();
  TqErr open(bool startOnly);
  void close();
  TqErr ensureStarted();
  TqErr restore();
  TqErr sameNode(const char* a, const char* b, bool* same);

  TqErr processToDest(const ReplyRequestInfo* info, const void* body, uint32_t size);
  TqErr processConfToSrc(const ReplyRequestInfo* info, const void* body, uint32_t size);
  TqErr processConfirm(const void* body, uint32_t size, IMsgConnection* link);
  TqErr processConfConfirm(const void* body, uint32_t size, IMsgConnection* link);
  // The message that a 0x8002 or 0x8003 body names when it waits for that confirmation and
  // the LLMsg came from the right program's link; else null, with the warning.
  CMsgInfo* confirmed(const void* body, uint32_t type, IMsgConnection* link);
  bool fromLinkOf(const char* address, IMsgConnection* link);
  void refuse(uint32_t type, uint64_t grntId);

  TqErr sendToDest(CMsgInfo* m, const uint8_t* block, uint32_t size);
  TqErr sendConfToSrc(CMsgInfo* m);
  TqErr postToDestApp(CMsgInfo* m, const uint8_t* block, uint32_t size);
  TqErr postConfToSrcApp(CMsgInfo* m);
  TqErr postToApp(CMsgInfo* m, const char* address, uint32_t type, const void* body,
                  uint32_t size, const char* failText, const char* movedText);
  // Reads the block of a message from the store; a damaged block finishes the message, any
  // other failure schedules a retry.
  TqErr loadBlock(CMsgInfo* m, std::vector<uint8_t>* block);
  TqErr deliveredToDest(CMsgInfo* m);
  TqErr confDeliveredToSrc(CMsgInfo* m);

  TqErr scheduleRetry(CMsgInfo* m);
  // A retry that cannot be scheduled stops the message in memory (its rows stay).
  TqErr scheduleRetryOrStop(CMsgInfo* m);
  void cancelRetry(CMsgInfo* m);
  // The step a message's state waits for (a send or a post), restarted after a restore or a
  // retry; other states have none.
  void runStep(CMsgInfo* m);
  void finish(CMsgInfo* m);
  bool insert(Map& map, CMsgInfo* m);

  void onReply(CMsgInfo* m, const LLMsgHeader* header, const void* block);
  void onReplyFailed(CMsgInfo* m, TqErr code);
  void onRetry(CMsgInfo* m, uint32_t generation);
  void onExpiryScan();

  IModuleServices* host_;
  std::recursive_mutex lock_;
  bool started_ = false;
  CGrntStore store_;
  Map source_;
  Map destination_;
  uint32_t expirePeriod_ = 2592000;
  uint32_t repeatPeriod_ = 300;
  uint32_t dupsKeepPeriod_ = kDupsKeepSeconds;
  uint32_t expireTimerPeriodMs_ = 300000;
  char dbConnect_[1024] = {};
  ISchJob* expiryJob_ = nullptr;
};

// One message in flight: the image of its row and what the module keeps beside it. Counted;
// the map entry, each retry job and reply tracking (while a request is out) hold references.
class CGRNT::CMsgInfo final : public tq::RefCounted<IReplyCallback>, public DbRec_Grnt_msg {
 public:
  CMsgInfo(const DbRec_Grnt_msg& row, bool sameNode) : DbRec_Grnt_msg(row), sameNode(sameNode) {}

  TqErr Reply(const LLMsgHeader* header, const void* block, IMsgConnection* link) override;
  TqErr ReplyFailed(TqErr code, const uint64_t* sendId) override;

  bool sameNode;
  ISchJob* retryJob = nullptr;  // the scheduled CMsgTimeout, with the creation reference
  uint32_t generation = 0;      // advanced whenever a retry is scheduled or cancelled
  std::string destRouter;       // the router of addr_to's node, once worked out
  std::string srcRouter;        // the router of addr_from's node, once worked out

 private:
  ~CMsgInfo() override = default;
};

}  // namespace NS_RouterGRNT
