// CDataDisp: the per-link message dispatcher. Every link (TCP or local queue) carries one,
// above the link's crypto object and below the router modules, which see the link only as an
// IMsgConnection.
//
// Up: the decrypted byte stream is cut into LLMsgs (ll_msg.h) and each is handed to the
// module host in arrival order; one thread delivers a link's messages at a time (others queue
// theirs behind it). A received batch (ll_batch.h) is delivered as its messages, in order.
// Down: sends and posts become LLMsg buffers in the post queue; a drain (on the calling thread
// for sends, on the task pool for posts) optionally packs them into LZO batches, passes each
// through the splitter into the out queue and asks the crypto object to send that queue. A
// post made on a pool thread is drained by that same thread once the event it handles is done
// (iocp::CIocp::DeferOnThisThread), so a message received and routed on goes out without a
// hand-off; the thread takes the object lock only if it is free, else the task pool drains.
// A post of a received body that this thread is delivering, gathered in a block of its own,
// queues that block instead of a copy (received_body.h).
// Also: the login and close events of the crypto object become link notifications, a
// keep-alive job posts an empty 0x1005 every "connection_check_delay" ms, and the link's
// statistics "LLMsg@Connection" and "Name@Connection".
//
// A TCP link's receive loop may read the rest of a large body straight into its block instead
// of its receive buffer (LandingStart, LandingEnd): the bytes then reach the framer in place,
// through the crypto object as any others, and the framer sees that they are where they
// belong. Only a body whose bytes so far came from that loop is lent (CSocketFeed marks its
// deliveries), so no bytes of another source can come between; a block lent while the framer
// lets it go (reset, or grown by bytes that are not the lent ones) is freed when the loop is
// done with it.
//
// Limits on what a peer can hold: a message body is taken into memory as its bytes arrive
// (the buffer grows with them, to 64 KiB or twice what came at most), and the keep-alive job
// closes an incoming link that has not logged in within "login_timeout" ms of its start, and
// any link whose started message has had no byte for "msg_recv_timeout" ms (both 60000 by
// default; 0 switches the deadline off).
//
// Locks, outermost first: handoverLock_ (only while swapping a caller's lock for the object
// lock, router/common/lock_handover.h), the object lock (this CCSI), then attachLock_,
// addrLock_, the receive queue's lock, the post queue's lock and the out queue's lock, each
// held for a short step. Delivery runs with no dispatcher lock held. Calls into the crypto object hand the object lock on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/router_module.h"
#include "core/mq/ll_msg.h"
#include "router/common/lock_handover.h"
#include "router/core/engine/live_counter.h"
#include "router/core/engine/queue_man.h"
#include "router/core/engine/sync.h"

namespace conn {

// Live-object counter of the dispatcher's statistics functor (defined in data_disp.cpp).
extern engine::LiveCounter kLiveIStatFunctorDisconnect;  // "IStatFunctorDisconnect"

class CDataDisp;

// The link's stack: the dispatcher and the crypto object the authentication service makes.
// outHandler receives the crypto object as the link's IConnHandler; outMsgConn (may be null)
// the dispatcher with a reference. checkDelayMs: the keep-alive period as read from the INI
// ("connection_check_delay"); kCheckDelayFromIni reads it now.
constexpr int32_t kCheckDelayFromIni = -1;
TqErr CreateConnectionHandler(IConnection* conn, IConnHandler** outHandler, bool isDef,
                              IMsgConnection** outMsgConn,
                              int32_t checkDelayMs = kCheckDelayFromIni);
void DestroyConnectionHandler(IConnHandler* handler);

class CDataDisp final : public ICryptoConnHandler,
                        public IMsgConnection,
                        public CCSI,
                        public IIocpTask {
 public:
  static constexpr uint32_t kPingType = 0x1005;
  static constexpr uint32_t kAreaBase = 0x200000;
  static constexpr uint32_t kDefaultDeadline = 60000;        // ms
  static constexpr uint32_t kFirstBodyBytes = 64u * 1024u;  // a body's first allocation

  explicit CDataDisp(bool isDef, int32_t checkDelayMs = kCheckDelayFromIni);

  int32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  int32_t Release() override;

  // ICryptoConnHandler
  void OnLoginSucceeded(bool local, bool oposDef, const char* oposAddr, ICs* callerLock,
                        ICall* completion) override;
  void OnLoginFailed(TqErr error, ICs* callerLock) override;
  void OnClosed(uint32_t closeCode, bool final, ICs* callerLock) override;
  void OnDataReceived(const void* data, uint32_t len, ICs* callerLock) override;

  // IMsgConnection
  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return outgoing_; }
  const char* GetHost(char* buf, uint32_t len) override;
  uint32_t GetPort() override;
  uint32_t GetPeerProcessId() override;
  bool IsDefault() override { return isDef_; }
  void GetOpposAddr(char* buf, uint32_t len) override;
  TqErr Connect(ICs* callerLock) override;
  void Close(bool setDead, bool graceful, ICs* callerLock) override;
  TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs* callerLock,
                  uint32_t flags) override;
  TqErr SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) override;
  TqErr PostBuffer(IBytesWLenPriority* buffer) override;
  TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) override;
  void Disconnect(bool setDead, bool graceful) override;
  void LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) override;
  uint32_t IsLoggedIn() override { return loggedIn_.load(); }

  // IIocpTask: drains the posted messages.
  void Run(ICs* orderLock) override;
  const char* GetName() override { return "CDataDisp"; }

  void Attach(IConnCrypto* crypto);
  IConnCrypto* Detach();

  // Seen by tests.
  uint64_t MessagesReceived() const { return messagesReceived_.load(); }
  uint64_t MessagesSent() const { return messagesSent_.load(); }
  uint32_t AreaBaseSize() const { return areaBase_; }
  uint32_t CheckDelay() const { return checkDelay_; }
  // Bytes taken for the body of the message being received (0 when none is).
  uint32_t PartialBodyCapacity();

  // The rest of a body of at least kLandingMin bytes that is being received: where the next
  // bytes of the link's socket may be read, and *room, how many (growing the block within the
  // limits above); *ahead, the bytes the body still lacks. Null when none is lent: no such
  // body, or its bytes so far did not come from the socket loop. LandingEnd follows every
  // lent place, after the bytes read there went up through OnDataReceived.
  static constexpr uint32_t kLandingMin = 64u * 1024u;
  uint8_t* LandingStart(uint32_t* room, uint32_t* ahead);
  void LandingEnd();
  // Without the lock: whether LandingStart may lend now (a hint; it checks again).
  bool MayLend() const { return mayLend_.load(std::memory_order_relaxed); }

  // Marks what this thread hands to the link's stack as bytes of the link's socket loop.
  class CSocketFeed {
   public:
    explicit CSocketFeed(CDataDisp* disp);
    ~CSocketFeed();
    CSocketFeed(const CSocketFeed&) = delete;
    CSocketFeed& operator=(const CSocketFeed&) = delete;

   private:
    CDataDisp* outer_;
  };

  // The deadlines above, checked at tick now (ms; the keep-alive job passes the clock's).
  void CheckDeadlines(uint32_t now);
  ISchJob* CheckJob() const { return checkJob_; }

 private:
  struct ReceivedLLMsg {
    NS_TqSys::LLMsgHeader header;
    const uint8_t* body;
    bool owned;
  };

  class COutSendQueue final : public IBytesPriorProtPtrList {
   public:
    IBytesWLenPriority* Pop(bool lock) override { return queue.Pop(lock); }
    void Clear(bool lock) override { queue.Clear(lock); }
    void Push(IBytesWLenPriority* buffer, bool lock) override {
      buffer->AddRef();
      queue.Push(lock, buffer);
    }
    CQueueMan<IBytesWLenPriority> queue;
  };

  ~CDataDisp() override;
  IMsgConnection* self() { return this; }
  void handOver(ICs* callerLock);
  TqErr frame(const uint8_t* data, uint32_t len, std::vector<ReceivedLLMsg>* out);
  // Object lock held: room for n more body bytes (grows the buffer); false without memory.
  bool reserveBody(uint32_t n);
  // Object lock held: the body block goes (freed, or kept for LandingEnd while lent).
  void dropBody();
  void resetFramer();
  void deliver(std::vector<ReceivedLLMsg>* list);
  bool deliverOne(const ReceivedLLMsg& m);
  // mayTake: the body may be one this thread is delivering, taken over rather than copied.
  TqErr addLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags, bool mayTake);
  TqErr addBuffer(IBytesWLenPriority* buffer);
  // Posting is disabled: the warning and 0x2013.
  TqErr refuseLocked();
  // Object lock held; always leaves it.
  TqErr sendPosted();
  // The same for a drain nobody waits for: a failure is logged.
  void sendPostedLogged();
  TqErr drain(uint32_t* taken);
  // The next posted buffer of from (the post queue, or the drain's own queue of what it took
  // from it) as the drain sends it; null when none is left, or with *err set when a copy could
  // not be made.
  IBytesWLenPriority* popPosted(CQueueMan<IBytesWLenPriority>* from, TqErr* err);
  TqErr compress(uint32_t* taken);
  TqErr getMemForBuffers(uint32_t size);
  void freeAreas();
  TqErr splitOut(IBytesWLenPriority* buffer);
  void setPingEnabled(uint32_t on);
  void unregisterName();
  // After a post: the drain kept on this pool thread, or the task pool's.
  void drainLater();
  static void runKept(IIocpTask* task);

  std::atomic<int32_t> refs_{1};
  IConnCrypto* crypto_ = nullptr;
  std::mutex attachLock_;
  IConnectionHostsInfo* hostInfo_ = nullptr;  // attachLock_
  bool attached_ = false;
  bool recvStopped_ = true;
  bool isDef_;
  std::atomic<uint32_t> loggedIn_{0};
  bool local_ = false;
  uint64_t luid_ = 0;
  bool outgoing_ = false;
  std::mutex addrLock_;
  std::string oposAddr_;  // addrLock_
  std::string name_;
  // Compression areas (object lock).
  uint32_t areaBase_ = 0;
  uint8_t* work_ = nullptr;
  uint8_t* inArea_ = nullptr;
  uint8_t* outArea_ = nullptr;
  // Framer (object lock).
  bool readingHeader_ = true;
  uint32_t remaining_ = NS_TqSys::kLLHeaderSize;
  uint8_t header_[NS_TqSys::kLLHeaderSize] = {};
  uint8_t* body_ = nullptr;
  uint32_t bodyCapacity_ = 0;  // bytes allocated at body_
  bool bodyOwned_ = false;
  uint32_t lastRecvTick_ = 0;  // when the framer last took bytes
  bool socketFed_ = false;     // the last bytes framed came from the socket loop
  uint8_t* lent_ = nullptr;    // the body lent to the socket loop (LandingStart)
  uint8_t* orphan_ = nullptr;  // a lent body the framer let go: freed by LandingEnd
  std::atomic<bool> mayLend_{false};
  // Deadlines (ms, 0: none) and the tick at which the link was attached.
  uint32_t loginTimeout_ = 0;
  uint32_t recvTimeout_ = 0;
  uint32_t attachTick_ = 0;
  bool closing_ = false;  // closed, or closing on a deadline: the deadlines rest until a login
  uint8_t* writePos_ = header_;
  NS_TqSys::LLMsgHeader current_{};
  // Receive queue.
  std::mutex recvLock_;
  std::vector<ReceivedLLMsg> recvQueue_;  // recvLock_
  bool delivering_ = false;               // recvLock_
  // Post queue.
  std::mutex postLock_;
  bool postingEnabled_ = false;  // postLock_
  // postLock_ (the queue's own lock is not needed; MoveAllTo takes it anyway).
  CQueueMan<IBytesWLenPriority> postQueue_;
  COutSendQueue outQueue_;
  StatModule* linkStats_ = nullptr;
  std::atomic<uint64_t> messagesReceived_{0};
  std::atomic<uint64_t> messagesSent_{0};
  StatModule* nameStats_ = nullptr;
  const char* nameText_ = nullptr;
  tq::LockHandOver handoverLock_;
  ISchJob* checkJob_ = nullptr;
  // A pool thread keeps a drain of this link (set by the post that kept it, cleared by the
  // drain before it looks at the post queue, so a post that finds it set is drained then).
  std::atomic<bool> kept_{false};
  // Disconnect tasks not yet run: posts meanwhile go through the task pool, behind them.
  std::atomic<uint32_t> disconnects_{0};
  uint32_t checkDelay_;
  bool compress_;  // "compress": batches on links to other routers
};

}  // namespace conn
