#include "router/core/links/data_disp.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/rc.h"
#include "platform/area.h"
#include "platform/tick_count.h"
#include "router/core/engine/bytes_buffers.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/live_counter.h"
#include "router/core/links/link_services.h"
#include "router/core/links/link_task.h"
#include "router/core/links/ll_batch.h"
#include "router/core/links/received_body.h"

namespace conn {

engine::LiveCounter kLiveIStatFunctorDisconnect("IStatFunctorDisconnect");

namespace {

using NS_TqSys::kLLHeaderSize;
using NS_TqSys::kLLMaxBodySize;
using NS_TqSys::LLMsgHeader;

engine::LiveCounter kLiveCDataDisp("CDataDisp");
engine::LiveCounter kLiveCSchDummyPingTask("CSchDummyPingTask");

// The dispatcher whose link's socket loop hands bytes up on this thread (CSocketFeed).
thread_local CDataDisp* t_socketFeed = nullptr;

// The keep-alive: an empty 0x1005 on the link every check delay while enabled.
class CSchDummyPingTask final : public tq::RefCounted<IIocpTask> {
 public:
  explicit CSchDummyPingTask(CDataDisp* disp) : disp_(disp) {
    disp_->AddRef();
    kLiveCSchDummyPingTask.count.fetch_add(1);
  }
  ~CSchDummyPingTask() override {
    if (disp_) disp_->Release();
    kLiveCSchDummyPingTask.count.fetch_sub(1);
  }
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    CDataDisp* d;
    {
      std::lock_guard<std::mutex> g(lock_);
      d = disp_;
      if (d) d->AddRef();
    }
    if (!d) return;
    if (enabled.load() == 1) d->PostLLMsg(CDataDisp::kPingType, nullptr, 0, 0);
    d->CheckDeadlines(platform::tickCount());
    d->Release();
  }
  const char* GetName() override { return "CSchDummyPingTask"; }
  void ClearDispatcher() {
    CDataDisp* d;
    {
      std::lock_guard<std::mutex> g(lock_);
      d = disp_;
      disp_ = nullptr;
    }
    if (d) d->Release();
  }
  std::atomic<uint32_t> enabled{1};

 private:
  std::mutex lock_;
  CDataDisp* disp_;  // lock_; one reference
};

class IStatFunctorDisconnect final : public tq::RefCounted<IStatFunctor> {
 public:
  IStatFunctorDisconnect(bool setDead, CDataDisp* disp) : setDead_(setDead), disp_(disp) {}
  char* Invoke() override {
    disp_->Disconnect(setDead_, true);
    char* text = static_cast<char*>(platform::areaMalloc(64));
    if (text) TqSysSNPrintf(text, 64, "Connection %p goes dead", static_cast<void*>(disp_));
    return text;
  }
  void FreeResult(char* text) override { platform::areaFree(text); }

 private:
  bool setDead_;
  CDataDisp* disp_;  // no reference: unregistered before the dispatcher goes
  engine::LiveMark<kLiveIStatFunctorDisconnect> live_;
};

// pending counts the dispatcher's disconnect tasks not yet done (run or dropped).
class CIocpMsg_post_Disconnect final : public CObjectTask<CDataDisp> {
 public:
  CIocpMsg_post_Disconnect(CDataDisp* disp, bool setDead, bool graceful,
                           std::atomic<uint32_t>* pending)
      : CObjectTask(disp, "CIocpMsg_post_Disconnect"),
        setDead_(setDead),
        graceful_(graceful),
        pending_(pending) {
    pending_->fetch_add(1);
  }
  ~CIocpMsg_post_Disconnect() override { pending_->fetch_sub(1); }
  void Run(ICs* orderLock) override { object_->Close(setDead_, graceful_, orderLock); }

 private:
  bool setDead_;
  bool graceful_;
  std::atomic<uint32_t>* pending_;  // in the dispatcher, which the task holds
};

// The crypto object, with a reference of the call's own, for one call that hands the
// dispatcher's lock on (ICs): once the callee has left that lock, a Detach on another thread may
// drop the dispatcher's reference while the call still runs in the crypto object and the link
// under it, which the crypto object keeps. The reference goes when the full expression ends.
using CalledCrypto = tq::RcRef<IConnCrypto>;

CSchDummyPingTask* pingTaskOf(ISchJob* job) {
  if (!job) return nullptr;
  return static_cast<CSchDummyPingTask*>(job->GetTask());
}

const char* llmsgText(const LLMsgHeader* h, const void* body, char* text, uint32_t size) {
  text[0] = 0;
  if (ILinkServices* s = LinkServices()) s->LLMsgToText(h, body, text, size);
  return text;
}

void copyText(const char* text, char* buf, uint32_t len) {
  size_t n = std::strlen(text);
  if (n > len - 1) n = len - 1;
  std::memcpy(buf, text, n);
  buf[n] = 0;
}

}  // namespace

// ----------------------------------------------------------------------- handler stack

TqErr CreateConnectionHandler(IConnection* conn, IConnHandler** outHandler, bool isDef,
                              IMsgConnection** outMsgConn, int32_t checkDelayMs) {
  auto* dd = new CDataDisp(isDef, checkDelayMs);
  IConnCrypto* crypto = nullptr;
  ILinkServices* s = LinkServices();
  TqErr err = s ? s->CreateConnCrypto(outHandler, &crypto, conn,
                                      static_cast<ICryptoConnHandler*>(dd), isDef)
                : TQERR_COMMON_OBJECT_NOT_INITED;
  if (err) {
    TqLogFatalWithCodeEx(err, "datadisp", "Couldn't create connection handler;iconn 0x%p;is_def %d;dd 0x%p",
                         static_cast<void*>(conn), isDef ? 1 : 0,
                         static_cast<void*>(static_cast<IMsgConnection*>(dd)));
  } else {
    dd->Attach(crypto);
    crypto->Release();
    if (outMsgConn) {
      dd->AddRef();
      *outMsgConn = dd;
    }
    IConnectionHostsInfo* hi = conn->GetHostsInfo();
    TQLOG_GATED(TqLogInfoEx, "datadisp",
                "Connection created;iConn 0x%p;iCrypto 0x%p;iMsgConn 0x%p;LUID 0x%I64X;host '%s';port %u;outgoing %d;def %d",
                static_cast<void*>(conn), static_cast<void*>(crypto),
                static_cast<void*>(static_cast<IMsgConnection*>(dd)), conn->GetLUID(),
                hi ? hi->GetHost() : "", hi ? hi->GetPort() : 0u, conn->IsOutgoing() ? 1 : 0,
                isDef ? 1 : 0);
  }
  dd->Release();
  return err;
}

void DestroyConnectionHandler(IConnHandler* handler) {
  ILinkServices* s = LinkServices();
  ICryptoConnHandler* h = s ? s->GetConnHandler(handler) : nullptr;
  if (h) {
    auto* dd = static_cast<CDataDisp*>(h);
    IConnCrypto* crypto = dd->Detach();
    if (crypto) crypto->Release();
    h->Release();
  }
  TQLOG_GATED0(TqLogInfoEx, "datadisp", "Connection handler destroyed; conn_crypt 0x%p",
               static_cast<void*>(handler));
}

// ---------------------------------------------------------------------------- CDataDisp

CDataDisp::CDataDisp(bool isDef, int32_t checkDelayMs) : isDef_(isDef) {
  kLiveCDataDisp.count.fetch_add(1);
  int32_t delay = checkDelayMs != kCheckDelayFromIni
                      ? checkDelayMs
                      : RouterIniInt("connection_check_delay", 10000);
  checkDelay_ = static_cast<uint32_t>(delay);
  ILinkServices* s = LinkServices();
  compress_ = s && s->CompressLinks();
  if (checkDelay_ < 1000) checkDelay_ = 1000;
  const struct {
    const char* key;
    uint32_t* field;
  } deadlines[] = {{"login_timeout", &loginTimeout_}, {"msg_recv_timeout", &recvTimeout_}};
  for (const auto& d : deadlines) {
    int32_t v = RouterIniInt(d.key, static_cast<int32_t>(kDefaultDeadline));
    *d.field = v < 0 ? kDefaultDeadline : static_cast<uint32_t>(v);
  }
  TQLOG_GATED0(TqLogInfoEx, "datadisp", "Datadisp object created;iMsgConn 0x%p;is_def %d",
               static_cast<void*>(self()), isDef_ ? 1 : 0);
}

CDataDisp::~CDataDisp() {
  freeAreas();
  if (linkStats_) TqMQStatUnregisterModule(linkStats_);
  unregisterName();
  if (crypto_) crypto_->Release();
  if (bodyOwned_) FreeBody(body_);
  FreeBody(orphan_);  // none: a lent block's loop holds the dispatcher until LandingEnd
  for (auto& m : recvQueue_)
    if (m.owned) FreeBody(m.body);
  if (hostInfo_) hostInfo_->Release();
  if (checkJob_) checkJob_->Release();
  postQueue_.Clear();
  outQueue_.queue.Clear();
  TQLOG_GATED(TqLogInfoEx, "datadisp", "Datadisp object destroyed;iMsgConn 0x%p",
              static_cast<void*>(self()));
  kLiveCDataDisp.count.fetch_sub(1);
}

int32_t CDataDisp::Release() {
  int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

void CDataDisp::handOver(ICs* callerLock) {
  handoverLock_.take(callerLock, [this] { Enter(); });
}

void CDataDisp::unregisterName() {
  if (nameStats_) TqMQStatUnregisterModule(nameStats_);
  nameStats_ = nullptr;
  nameText_ = nullptr;
}

void CDataDisp::setPingEnabled(uint32_t on) {
  if (CSchDummyPingTask* t = pingTaskOf(checkJob_)) {
    t->enabled.store(on);
    t->Release();
  }
}

// ---------------------------------------------------------------------- attach / detach

void CDataDisp::Attach(IConnCrypto* crypto) {
  Enter();
  crypto->AddRef();
  crypto_ = crypto;
  attached_ = true;
  attachTick_ = platform::tickCount();
  luid_ = crypto->GetLUID();
  outgoing_ = crypto->IsOutgoing();
  IConnectionHostsInfo* hi = crypto->GetHostsInfo();
  {
    std::lock_guard<std::mutex> g(attachLock_);
    if (hi) hi->AddRef();
    if (hostInfo_) hostInfo_->Release();
    hostInfo_ = hi;
  }
  TQLOG_GATED0(TqLogInfoEx, "datadisp",
               "Datadisp attached to the encryptor;iMsgConn 0x%p-%ld;iCrypto 0x%p;LUID 0x%I64X;outgoing %d;host '%s';port %u",
               static_cast<void*>(self()), static_cast<long>(refs_.load()),
               static_cast<void*>(crypto), luid_, outgoing_ ? 1 : 0, hi ? hi->GetHost() : "",
               hi ? hi->GetPort() : 0u);
  if (TqMQStatRegisterModule(self(), "LLMsg@Connection", &linkStats_) == 0) {
    TqMQStatAnnounceStatisticForUserData(linkStats_, "Messages Received", TQSTAT_TYPE_INT64,
                                         &messagesReceived_, 8, 0, nullptr);
    TqMQStatAnnounceStatisticForUserData(linkStats_, "Messages Sent", TQSTAT_TYPE_INT64,
                                         &messagesSent_, 8, 0, nullptr);
    TqMQStatAnnounceStatisticForUserData(linkStats_, "LUID", TQSTAT_TYPE_UINT64, &luid_, 8, 0,
                                         nullptr);
    auto* f1 = new IStatFunctorDisconnect(false, this);
    auto* f2 = new IStatFunctorDisconnect(true, this);
    TqMQStatAnnounceFunctor(linkStats_, "disconnect", f1, 0, 1, nullptr);
    TqMQStatAnnounceFunctor(linkStats_, "disconnect_dead", f2, 0, 1, nullptr);
    f1->Release();
    f2->Release();
  } else {
    linkStats_ = nullptr;
  }
  ILinkServices* s = LinkServices();
  IScheduler* sch = s ? s->GetScheduler() : nullptr;
  auto* task = new CSchDummyPingTask(this);
  int64_t due = -10000000;
  TqErr err = sch ? sch->AddJob(task, &due, static_cast<int32_t>(checkDelay_), &checkJob_)
                  : TQERR_COMMON_OBJECT_NOT_INITED;
  if (err) {
    checkJob_ = nullptr;
    TqLogFatalWithCodeEx(err, "datadisp", "Couldn't start scheduler job for connecetion check;iConn 0x%p-%ld",
                         static_cast<void*>(self()), static_cast<long>(refs_.load()));
    task->ClearDispatcher();
  }
  task->Release();
  Leave();
}

IConnCrypto* CDataDisp::Detach() {
  Enter();
  TQLOG_GATED(TqLogInfoEx, "datadisp", "Datadisp detached from the encryptor;iMsgConn 0x%p-%ld;iCrypto 0x%p",
              static_cast<void*>(self()), static_cast<long>(refs_.load()),
              static_cast<void*>(crypto_));
  IConnCrypto* crypto = crypto_;
  crypto_ = nullptr;
  attached_ = false;
  ISchJob* job = checkJob_;
  checkJob_ = nullptr;
  Leave();
  if (job) {
    ILinkServices* s = LinkServices();
    if (s && s->GetScheduler()) s->GetScheduler()->RemoveJob(job);
    if (CSchDummyPingTask* t = pingTaskOf(job)) {
      t->ClearDispatcher();
      t->Release();
    }
    job->Release();
  }
  return crypto;
}

// ------------------------------------------------------------------------------ queries

const char* CDataDisp::GetHost(char* buf, uint32_t len) {
  if (!buf || len == 0) {
    TQLOG_GATED(TqLogErrorEx, "datadisp", "couldn't copy: Incorrect host(NULL) parameter");
    return "_Undefined_";
  }
  std::lock_guard<std::mutex> g(attachLock_);
  if (!attached_ || !hostInfo_) {
    copyText("_Undefined_", buf, len);
    TQLOG_GATED(TqLogWarningEx, "datadisp",
                "CdataDisp::GetHost() We have not attached to conncrypto yet no info about host; datadisp %p",
                static_cast<void*>(self()));
    return buf;
  }
  copyText(hostInfo_->GetHost(), buf, len);
  return buf;
}

uint32_t CDataDisp::GetPort() {
  std::lock_guard<std::mutex> g(attachLock_);
  return attached_ && hostInfo_ ? hostInfo_->GetPort() : 0;
}

uint32_t CDataDisp::GetPeerProcessId() {
  std::lock_guard<std::mutex> g(attachLock_);
  return attached_ && hostInfo_ ? hostInfo_->GetPeerProcessId() : 0;
}

void CDataDisp::GetOpposAddr(char* buf, uint32_t len) {
  if (!buf || len == 0) return;
  std::lock_guard<std::mutex> g(addrLock_);
  copyText(oposAddr_.c_str(), buf, len);
}

TqErr CDataDisp::Connect(ICs* callerLock) {
  handOver(callerLock);
  if (!attached_ || !crypto_) {
    Leave();
    return TQERR_COMMON_OBJECT_NOT_INITED;
  }
  return CalledCrypto(crypto_)->Connect(this);
}

void CDataDisp::Close(bool setDead, bool graceful, ICs* callerLock) {
  handOver(callerLock);
  if (!attached_ || !crypto_) {
    Leave();
    return;
  }
  CalledCrypto(crypto_)->Close(setDead, graceful, this);
}

void CDataDisp::Disconnect(bool setDead, bool graceful) {
  auto* task = new CIocpMsg_post_Disconnect(this, setDead, graceful, &disconnects_);
  // What was posted before goes out before the close, as when every drain ran on the task
  // pool: a drain kept on a pool thread may not have run yet, so the pool's drain is queued
  // ahead of the close (tasks start in queue order; one that finds nothing does nothing).
  IocpTryPostTask(this);
  IocpPostTask(task);
  task->Release();
}

void CDataDisp::LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) {
  Enter();
  if (loggedIn_.load() == 0) {
    TQLOG_GATED(TqLogWarningEx, "datadisp", "Login connection already closed");
    if (callback) callback->DetachLink();
  }
  Leave();
  if (ILinkServices* s = LinkServices()) s->LoginInDedicatedThread(callback, data);
}

// ------------------------------------------------------------------------ login / close

void CDataDisp::OnLoginSucceeded(bool local, bool oposDef, const char* oposAddr,
                                 ICs* callerLock, ICall* completion) {
  handOver(callerLock);
  const char* addr = oposAddr ? oposAddr : "";
  TQLOG_GATED(TqLogInfoEx, "datadisp", "Login succeeded;iMsgConn 0x%p-%ld;local %d;opos_def %d; opos_addr '%s'",
              static_cast<void*>(self()), static_cast<long>(refs_.load()), local ? 1 : 0,
              oposDef ? 1 : 0, addr);
  {
    std::lock_guard<std::mutex> g(addrLock_);
    oposAddr_ = addr;
  }
  local_ = local;
  name_ = local ? std::string(".") + addr : std::string(addr) + ".";
  unregisterName();
  if (TqMQStatRegisterModule(static_cast<ICryptoConnHandler*>(this), "Name@Connection", &nameStats_) == 0) {
    nameText_ = name_.c_str();
    TqMQStatAnnounceStatisticForUserData(nameStats_, "Name", TQSTAT_TYPE_STRING_PTR, &nameText_,
                                         sizeof nameText_, 0, nullptr);
    TqMQStatAnnounceStatisticForUserData(nameStats_, "LUID", TQSTAT_TYPE_UINT64, &luid_, 8, 0,
                                         nullptr);
  } else {
    nameStats_ = nullptr;
  }
  outQueue_.queue.Clear();
  {
    std::lock_guard<std::mutex> g(postLock_);
    postQueue_.Clear();
    postingEnabled_ = true;
  }
  {
    std::lock_guard<std::mutex> g(recvLock_);
    for (auto& m : recvQueue_)
      if (m.owned) FreeBody(m.body);
    recvQueue_.clear();
  }
  resetFramer();
  recvStopped_ = false;
  closing_ = false;
  loggedIn_.store(1);
  if (ILinkServices* s = LinkServices())
    s->PostLoginSucceeded(self(), local, oposDef, addr, completion);
  setPingEnabled(1);
  Leave();
}

void CDataDisp::OnLoginFailed(TqErr error, ICs* callerLock) {
  handOver(callerLock);
  TQLOG_GATED(TqLogWarningEx, "datadisp", "Login failed;iMsgConn 0x%p-%ld;error 0x%X",
              static_cast<void*>(self()), static_cast<long>(refs_.load()),
              static_cast<unsigned>(error));
  if (ILinkServices* s = LinkServices()) s->PostLoginFailed(self(), error);
  if (crypto_)
    CalledCrypto(crypto_)->Close(true, false, this);
  else
    Leave();
  Enter();
  setPingEnabled(0);
  Leave();
}

void CDataDisp::OnClosed(uint32_t closeCode, bool, ICs* callerLock) {
  handOver(callerLock);
  recvStopped_ = true;
  closing_ = true;
  {
    std::lock_guard<std::mutex> g(postLock_);
    postingEnabled_ = false;
    postQueue_.Clear();
  }
  outQueue_.queue.Clear();
  unregisterName();
  if (loggedIn_.exchange(0) == 1) {
    ILinkServices* s = LinkServices();
    uint32_t kind = 0x80;
    if (!s || s->GetLinkKind(self(), &kind) != 0) {
      TqLogFatalEx("datadisp", "Couldn't get type of closed connection;iMsgConn 0x%p;LUID 0x%I64X",
                   static_cast<void*>(self()), luid_);
      kind = 0x80;
    }
    char address[1025] = {};
    if (!s || s->GetLinkAddress(self(), address, sizeof address, kind) != 0) {
      TQLOG_GATED(TqLogErrorEx, "datadisp",
                  "Couldn't get connection address of closed connection ;iMsgConn 0x%p;LUID 0x%I64X",
                  static_cast<void*>(self()), luid_);
      address[0] = 0;
    }
    if (s) s->PostClose(self(), closeCode, kind, address);
  }
  {
    std::lock_guard<std::mutex> g(addrLock_);
    oposAddr_.clear();
  }
  ISchJob* job = checkJob_;
  if (job) job->AddRef();
  Leave();
  if (job) {
    if (CSchDummyPingTask* t = pingTaskOf(job)) {
      t->enabled.store(0);
      t->Release();
    }
    job->Release();
  }
}

// ---------------------------------------------------------------------------- receiving

void CDataDisp::dropBody() {
  if (body_ && body_ == lent_)
    orphan_ = body_;
  else
    FreeBody(body_);
  body_ = nullptr;
}

void CDataDisp::resetFramer() {
  if (bodyOwned_) dropBody();
  mayLend_.store(false, std::memory_order_relaxed);
  body_ = nullptr;
  bodyCapacity_ = 0;
  bodyOwned_ = false;
  readingHeader_ = true;
  remaining_ = kLLHeaderSize;
  writePos_ = header_;
}

bool CDataDisp::reserveBody(uint32_t n) {
  const uint32_t filled = current_.size - remaining_;
  if (filled + n <= bodyCapacity_) return true;
  // Doubling keeps the copies few; the announced size caps it, what came sets its floor.
  uint64_t want = std::max<uint64_t>(std::max<uint64_t>(bodyCapacity_, kFirstBodyBytes / 2) * 2,
                                     uint64_t(filled) + n);
  uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(want, current_.size));
  uint8_t* grown;
  if (body_ && body_ == lent_) {
    // The socket loop may still read the lent block: it stays until LandingEnd.
    grown = AllocBody(capacity);
    if (!grown) return false;
    std::memcpy(grown, body_, filled);
    orphan_ = body_;
  } else {
    grown = ReallocBody(body_, capacity);
    if (!grown) return false;
  }
  body_ = grown;
  bodyCapacity_ = capacity;
  bodyOwned_ = true;
  writePos_ = body_ + filled;
  return true;
}

uint32_t CDataDisp::PartialBodyCapacity() {
  ICsGuard g(this);
  return readingHeader_ ? 0 : bodyCapacity_;
}

uint8_t* CDataDisp::LandingStart(uint32_t* room, uint32_t* ahead) {
  *room = 0;
  *ahead = 0;
  Enter();
  if (!attached_ || recvStopped_ || readingHeader_ || !socketFed_ || lent_ || orphan_ ||
      remaining_ < kLandingMin) {
    Leave();
    return nullptr;
  }
  // The block grows only once it is full, so it stays within twice what came.
  const uint32_t filled = current_.size - remaining_;
  if (filled == bodyCapacity_ && !reserveBody(1)) {
    Leave();
    return nullptr;
  }
  *room = std::min(bodyCapacity_ - filled, remaining_);
  *ahead = remaining_;
  lent_ = body_;
  uint8_t* at = writePos_;
  Leave();
  return at;
}

void CDataDisp::LandingEnd() {
  Enter();
  lent_ = nullptr;
  uint8_t* orphan = orphan_;
  orphan_ = nullptr;
  Leave();
  FreeBody(orphan);
}

CDataDisp::CSocketFeed::CSocketFeed(CDataDisp* disp) : outer_(t_socketFeed) {
  t_socketFeed = disp;
}

CDataDisp::CSocketFeed::~CSocketFeed() { t_socketFeed = outer_; }

void CDataDisp::CheckDeadlines(uint32_t now) {
  Enter();
  if (!attached_ || !crypto_ || closing_) {
    Leave();
    return;
  }
  // The caller read its clock before it waited for the lock, and a receive may have stamped
  // a later tick meanwhile: a stamp after now counts as no time passed (signed differences,
  // right across the wrap of the 32-bit tick), never as a wrap of nearly 50 days.
  auto passed = [now](uint32_t since, uint32_t limit) {
    const int32_t d = static_cast<int32_t>(now - since);
    return d > 0 && static_cast<uint32_t>(d) >= limit;
  };
  if (!outgoing_ && loggedIn_.load() == 0 && loginTimeout_ != 0 &&
      passed(attachTick_, loginTimeout_)) {
    TQLOG_GATED(TqLogWarningEx, "datadisp",
                "Connection closed: not logged in within %u ms;iMsgConn 0x%p-%ld;LUID 0x%I64X",
                loginTimeout_, static_cast<void*>(self()), static_cast<long>(refs_.load()), luid_);
  } else if (!recvStopped_ && recvTimeout_ != 0 && (!readingHeader_ || writePos_ != header_) &&
             passed(lastRecvTick_, recvTimeout_)) {
    TQLOG_GATED(TqLogWarningEx, "datadisp",
                "Connection closed: a message received in part had no more bytes for %u ms;iMsgConn 0x%p-%ld;LUID 0x%I64X;received %u;size %u",
                recvTimeout_, static_cast<void*>(self()), static_cast<long>(refs_.load()), luid_,
                readingHeader_ ? 0u : current_.size - remaining_,
                readingHeader_ ? 0u : current_.size);
  } else {
    Leave();
    return;
  }
  recvStopped_ = true;
  closing_ = true;
  CalledCrypto(crypto_)->Close(false, false, this);
}

TqErr CDataDisp::frame(const uint8_t* data, uint32_t len, std::vector<ReceivedLLMsg>* out) {
  ILinkServices* s = LinkServices();
  lastRecvTick_ = platform::tickCount();
  socketFed_ = t_socketFeed == this;
  while (len > 0) {
    if (readingHeader_) {
      uint32_t n = std::min(remaining_, len);
      std::memcpy(writePos_, data, n);
      writePos_ += n;
      remaining_ -= n;
      data += n;
      len -= n;
      if (remaining_ > 0) break;
      NS_TqSys::loadLLMsgHeader(header_, &current_);
      TqErr err = s ? s->CheckLLMsgHeader(self(), &current_) : TQERR_COMMON_OBJECT_NOT_INITED;
      if (err) return err;
      if (current_.size == 0) {
        out->push_back({current_, nullptr, false});
        messagesReceived_.fetch_add(1);
        remaining_ = kLLHeaderSize;
        writePos_ = header_;
        continue;
      }
      readingHeader_ = false;
      remaining_ = current_.size;
      body_ = nullptr;
      bodyCapacity_ = 0;
      bodyOwned_ = false;
      continue;
    }
    if (!body_) {
      if (len >= remaining_) {
        out->push_back({current_, data, false});
        messagesReceived_.fetch_add(1);
        data += remaining_;
        len -= remaining_;
        readingHeader_ = true;
        remaining_ = kLLHeaderSize;
        writePos_ = header_;
        continue;
      }
    }
    // The body is taken as its bytes come: a header alone pins no more than they do.
    uint32_t n = std::min(remaining_, len);
    if (!reserveBody(n)) return TQERR_COMMON_NO_MEMORY;
    // Bytes the socket loop read into the lent block are in place already; bytes taken out
    // of them by the crypto object (digests, a decrypted copy) may overlap where they go.
    if (data != writePos_) std::memmove(writePos_, data, n);
    writePos_ += n;
    remaining_ -= n;
    data += n;
    len -= n;
    if (remaining_ == 0) {
      out->push_back({current_, body_, true});
      messagesReceived_.fetch_add(1);
      // Handed on whole: the loop that read into it is past its last byte.
      if (body_ == lent_) lent_ = nullptr;
      body_ = nullptr;
      bodyCapacity_ = 0;
      bodyOwned_ = false;
      readingHeader_ = true;
      remaining_ = kLLHeaderSize;
      writePos_ = header_;
    }
  }
  mayLend_.store(!readingHeader_ && socketFed_ && remaining_ >= kLandingMin,
                 std::memory_order_relaxed);
  return 0;
}

void CDataDisp::OnDataReceived(const void* data, uint32_t len, ICs* callerLock) {
  handOver(callerLock);
  if (!attached_ || recvStopped_ || len == 0) {
    TQLOG_GATED(TqLogWarningEx, "datadisp",
                "Received data skipped;iMsgConn 0x%p-%ld;data 0x%p;len %u;attached %d, recv_stopped %d",
                static_cast<void*>(self()), static_cast<long>(refs_.load()), data, len,
                attached_ ? 1 : 0, recvStopped_ ? 1 : 0);
    Leave();
    return;
  }
  std::vector<ReceivedLLMsg> list;
  TqErr err = frame(static_cast<const uint8_t*>(data), len, &list);
  if (err) {
    recvStopped_ = true;
    for (auto& m : list)
      if (m.owned) FreeBody(m.body);
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "datadisp",
                "Close connection after error in processing received data;iMsgConn 0x%p-%ld",
                static_cast<void*>(self()), static_cast<long>(refs_.load()));
    if (crypto_)
      CalledCrypto(crypto_)->Close(false, true, this);
    else
      Leave();
    return;
  }
  Leave();
  if (!list.empty()) deliver(&list);
}

// Delivers one message; a batch as its messages. False when the link must close.
bool CDataDisp::deliverOne(const ReceivedLLMsg& m) {
  ILinkServices* s = LinkServices();
  if (!s) return true;
  if (m.header.type != kLLBatchType) {
    s->ProcessLLMsg(&m.header, m.body, self());
    return true;
  }
  TqErr err = forEachInLLBatch(m.body, m.header.size, [s, this](const UnpackedLLMsg& u) {
    s->ProcessLLMsg(&u.header, u.body, self());
  });
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "datadisp",
                "Close connection after error in processing received data;iMsgConn 0x%p-%ld",
                static_cast<void*>(self()), static_cast<long>(refs_.load()));
    return false;
  }
  return true;
}

void CDataDisp::deliver(std::vector<ReceivedLLMsg>* list) {
  std::unique_lock<std::mutex> g(recvLock_);
  if (delivering_) {
    for (auto& m : *list) {
      if (m.owned || !m.body) continue;
      uint8_t* copy = AllocBody(m.header.size);
      if (!copy) {
        // Nothing of this chunk can wait for the deliverer: rather than lose it with the
        // link open, the link closes.
        for (auto& x : *list)
          if (x.owned) FreeBody(x.body);
        g.unlock();
        Disconnect(false, false);
        return;
      }
      std::memcpy(copy, m.body, m.header.size);
      m.body = copy;
      m.owned = true;
    }
    recvQueue_.insert(recvQueue_.end(), list->begin(), list->end());
    return;
  }
  recvQueue_.insert(recvQueue_.end(), list->begin(), list->end());
  bool stop = false;
  for (;;) {
    std::vector<ReceivedLLMsg> batch;
    batch.swap(recvQueue_);
    if (batch.empty()) {
      delivering_ = false;
      return;
    }
    delivering_ = true;
    g.unlock();
    for (auto& m : batch) {
      // A body in a block of its own is offered to the post that routes it on (and freed
      // with the offer when none takes it).
      CBodyOffer offer(m.owned ? const_cast<uint8_t*>(m.body) : nullptr, m.header.size);
      if (!stop && !deliverOne(m)) {
        stop = true;
        Enter();
        recvStopped_ = true;
        Leave();
        Disconnect(false, false);
      }
    }
    g.lock();
  }
}

// ------------------------------------------------------------------------------ sending

TqErr CDataDisp::refuseLocked() {
  TQLOG_GATED(TqLogWarningEx, "datadisp",
              "Couldn't add message for send - sending locked;IMsgConn 0x%p; LUID 0x%I64X",
              static_cast<void*>(self()), luid_);
  return TQERR_CONN_INVSTATE_MSGCONNECTION;
}

TqErr CDataDisp::addLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags,
                          bool mayTake) {
  std::lock_guard<std::mutex> g(postLock_);
  if (!postingEnabled_) return refuseLocked();
  if (len > kLLMaxBodySize) {
    TQLOG_GATED(TqLogWarningEx, "datadisp", "Couldn't add message for send - size too big;len %P",
                static_cast<uint64_t>(len));
    return TQERR_CONN_LL_SIZE_TOOBIG;
  }
  const auto priority = static_cast<uint8_t>((flags >> 8) & 0xFF);
  LLMsgHeader h;
  h.Init(type, len, flags);
  // A body being delivered on this thread goes on in its own block (received_body.h).
  IBytesWLenPriority* b = mayTake ? CBodyOffer::Take(h, body, priority) : nullptr;
  if (!b) {
    // The header and the body in one block with the buffer object.
    auto* copy =
        CBytesWLenPriorityI::WithRoom(priority, len + static_cast<uint32_t>(kLLHeaderSize));
    if (!copy) {
      TqLogFatalWithCodeEx(TQERR_COMMON_NO_MEMORY, "datadisp", "Couldn't add message for send");
      return TQERR_COMMON_NO_MEMORY;
    }
    NS_TqSys::storeLLMsgHeader(h, copy->GetData());
    if (len) std::memcpy(copy->GetData() + kLLHeaderSize, body, len);
    b = copy;
  }
  if (type != kPingType) {
    // The text is made only when the line is written.
    char text[301];
    TQLOG_GATED0(TqLogInfoEx, "datadisp", "LLMsg prepared for send;msg %s",
                 llmsgText(&h, body, text, sizeof text));
  }
  postQueue_.Push(false, b);
  return 0;
}

TqErr CDataDisp::addBuffer(IBytesWLenPriority* buffer) {
  std::lock_guard<std::mutex> g(postLock_);
  if (!postingEnabled_) return refuseLocked();
  if (buffer->GetLength() >= kLLMaxBodySize + 1) {
    TQLOG_GATED(TqLogWarningEx, "datadisp", "Couldn't add message for send - size too big;len %u",
                buffer->GetLength());
    return TQERR_CONN_LL_SIZE_TOOBIG;
  }
  buffer->AddRef();
  postQueue_.Push(false, buffer);
  return 0;
}

TqErr CDataDisp::SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs* callerLock,
                           uint32_t flags) {
  handOver(callerLock);
  TQLOG_GATED0(TqLogInfoEx, "datadisp", "Sending LLMsg;iMsgConn 0x%p-%ld;type 0x%p;len %u",
               static_cast<void*>(self()), static_cast<long>(refs_.load()),
               reinterpret_cast<void*>(static_cast<uintptr_t>(type)), len);
  TqErr err = addLLMsg(type, body, len, flags, false);
  if (err) {
    Leave();
    return err;
  }
  messagesSent_.fetch_add(1);
  return sendPosted();
}

TqErr CDataDisp::SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) {
  handOver(callerLock);
  TqErr err = addBuffer(buffer);
  if (err) {
    Leave();
    return err;
  }
  messagesSent_.fetch_add(1);
  return sendPosted();
}

TqErr CDataDisp::PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) {
  if (type != kPingType)
    TQLOG_GATED0(TqLogInfoEx, "datadisp", "Posting LLMsg;iMsgConn 0x%p-%ld;type 0x%X;len %u",
                 static_cast<void*>(self()), static_cast<long>(refs_.load()), type, len);
  // A post may take the block of a body delivered on this thread (SendLLMsg drains at once,
  // while the body is still held, so it copies).
  TqErr err = addLLMsg(type, body, len, flags, true);
  if (err) return err;
  messagesSent_.fetch_add(1);
  drainLater();
  return 0;
}

TqErr CDataDisp::PostBuffer(IBytesWLenPriority* buffer) {
  uint32_t type = buffer && buffer->GetLength() >= kLLHeaderSize
                      ? tq::loadLE32(buffer->GetData() + 12)
                      : 0;
  if (type != kPingType)
    TQLOG_GATED0(TqLogInfoEx, "datadisp", "Posting LLMsg ;iMsgConn 0x%p-%ld;type 0x%X;len %u",
                 static_cast<void*>(self()), static_cast<long>(refs_.load()), type,
                 buffer ? buffer->GetLength() : 0u);
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqErr err = addBuffer(buffer);
  if (err) return err;
  messagesSent_.fetch_add(1);
  drainLater();
  return 0;
}

// Posting does no sending on the caller's stack (module locks may be held there). On a pool
// thread the drain is kept for that thread, which runs it with no lock held once the event at
// hand is done; one kept drain per link at a time (kept_). Elsewhere, or while a disconnect
// task waits, the task pool drains, in queue order behind that task.
void CDataDisp::drainLater() {
  if (disconnects_.load() == 0 && iocp::CIocp::KeepsWork()) {
    if (kept_.exchange(true)) return;  // a pool thread drains this link soon, this post too
    // The post queue holds the order, so the drain may run after the poster's link read on.
    if (iocp::CIocp::DeferOnThisThread(this, &CDataDisp::runKept, tq::KeptOrder::kAnyTime))
      return;
    kept_.store(false);
  }
  IocpTryPostTask(this);
}

// The kept drain. The flag is cleared before the post queue is looked at: a post that still
// found it set pushed its buffer first, so the drain below takes it. The object lock is only
// tried: a thread that holds it may be draining or sending on this link, and rather than
// wait for it, this thread hands the drain to the pool.
void CDataDisp::runKept(IIocpTask* task) {
  if (!task) return;  // never null; said so the optimiser drops the null path of the cast
  auto* self = static_cast<CDataDisp*>(task);
  self->kept_.store(false);
  if (!self->TryEnter()) {
    IocpTryPostTask(self);
    return;
  }
  self->sendPostedLogged();
}

void CDataDisp::Run(ICs* orderLock) {
  handOver(orderLock);
  sendPostedLogged();
}

void CDataDisp::sendPostedLogged() {
  TqErr err = sendPosted();
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "datadisp", "Couldn't send posted message(s);iMsgConn 0x%p-%ld",
                static_cast<void*>(self()), static_cast<long>(refs_.load()));
}

TqErr CDataDisp::sendPosted() {
  if (!attached_ || !crypto_) {
    TQLOG_GATED(TqLogErrorEx, "datadisp", "Couldn't send - datadisp not ready;iMsgConn 0x%p-%ld",
                static_cast<void*>(self()), static_cast<long>(refs_.load()));
    Leave();
    return TQERR_COMMON_OBJECT_NOT_INITED;
  }
  uint32_t taken = 0;
  TqErr err = drain(&taken);
  if (err) {
    {
      std::lock_guard<std::mutex> g(postLock_);
      postingEnabled_ = false;
      postQueue_.Clear();
    }
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "datadisp", "Close connection after error in send;iMsgConn 0x%p-%ld",
                static_cast<void*>(self()), static_cast<long>(refs_.load()));
    CalledCrypto(crypto_)->Close(false, true, this);
    return err;
  }
  if (taken == 0 && outQueue_.queue.Count() == 0) {
    Leave();
    return 0;
  }
  err = CalledCrypto(crypto_)->SendQueue(&outQueue_, this);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "datadisp", "Error in send(SendThis);iMsgConn 0x%p-%ld; error",
                static_cast<void*>(self()), static_cast<long>(refs_.load()));
    return err;
  }
  if (outQueue_.queue.Count() != 0) IocpTryPostTask(this);
  return 0;
}

TqErr CDataDisp::splitOut(IBytesWLenPriority* buffer) {
  ILinkServices* s = LinkServices();
  ISplitterService* splitter = s ? s->GetSplitter() : nullptr;
  // The splitter pushes the buffer whole, cuts it or drops it (closing the link); its result
  // is not needed here. Without one (the router starting or stopping) the buffer goes whole.
  if (splitter)
    splitter->Split(buffer, &outQueue_, self());
  else
    outQueue_.Push(buffer, true);
  return 0;
}

IBytesWLenPriority* CDataDisp::popPosted(CQueueMan<IBytesWLenPriority>* from, TqErr* err) {
  // The post queue is guarded by the post lock; the drain's own queue is its alone.
  std::unique_lock<std::mutex> g(postLock_, std::defer_lock);
  if (from == &postQueue_) g.lock();
  IBytesWLenPriority* b = from->Pop(false);
  if (g.owns_lock()) g.unlock();
  if (!b) return nullptr;
  // A received body whose deliverer still reads it leaves as a copy.
  b = CReceivedBody::Settle(b);
  if (!b) *err = TQERR_COMMON_NO_MEMORY;
  return b;
}

TqErr CDataDisp::drain(uint32_t* taken) {
  *taken = 0;
  if (compress_ && !local_) return compress(taken);
  TqErr err = 0;
  // What was posted so far, taken at once (one pass of the post lock for the lot); what the
  // drain does not get to (a failure) is released with the local queue, as the caller clears
  // the post queue then.
  CQueueMan<IBytesWLenPriority> posted;
  {
    std::lock_guard<std::mutex> g(postLock_);
    postQueue_.MoveAllTo(&posted);
  }
  while (IBytesWLenPriority* b = popPosted(&posted, &err)) {
    ++*taken;
    splitOut(b);
    b->Release();
  }
  return err;
}

void CDataDisp::freeAreas() {
  platform::areaFree(work_);
  platform::areaFree(inArea_);
  platform::areaFree(outArea_);
  work_ = inArea_ = outArea_ = nullptr;
  areaBase_ = 0;
}

TqErr CDataDisp::getMemForBuffers(uint32_t size) {
  uint32_t base = areaBase_;
  if (base == 0) {
    base = std::max(size, kAreaBase);
  } else if (base < size) {
    freeAreas();
    base = size;
  } else if (size <= kAreaBase && base > kAreaBase) {
    freeAreas();
    base = kAreaBase;
  } else {
    return 0;
  }
  work_ = static_cast<uint8_t*>(platform::areaMalloc(LZO1X_1_MEM_COMPRESS));
  inArea_ = static_cast<uint8_t*>(platform::areaMalloc(base));
  // LZO1X-1 can grow data that does not compress by up to len / 16 + 67 bytes; the batch
  // header goes in front.
  outArea_ = static_cast<uint8_t*>(platform::areaMalloc(base + base / 16 + 64 + 3 + 24));
  if (!work_ || !inArea_ || !outArea_) {
    freeAreas();
    return TQERR_COMMON_NO_MEMORY;
  }
  areaBase_ = base;
  return 0;
}

// Packs the posted messages into batches (ll_batch.h). Object lock held.
TqErr CDataDisp::compress(uint32_t* taken) {
  if (!lzoReady()) return 3;
  TqErr popErr = 0;
  IBytesWLenPriority* cur = popPosted(&postQueue_, &popErr);
  std::vector<IBytesWLenPriority*> batch;  // one reference each, until the batch is out
  auto releaseBatch = [&batch] {
    for (IBytesWLenPriority* b : batch) b->Release();
    batch.clear();
  };
  bool resize = true;
  while (cur) {
    uint32_t s = cur->GetLength();
    if (resize) {
      TqErr err = getMemForBuffers(s);
      if (err) {
        cur->Release();
        return err;
      }
    }
    uint32_t room = areaBase_;
    uint32_t gathered = 0;
    while (cur && cur->GetLength() <= room) {
      std::memcpy(inArea_ + gathered, cur->GetData(), cur->GetLength());
      gathered += cur->GetLength();
      room -= cur->GetLength();
      batch.push_back(cur);
      ++*taken;
      cur = popPosted(&postQueue_, &popErr);
    }
    lzo_uint outLen = 0;
    int rc = lzo1x_1_compress(inArea_, gathered, outArea_ + 24, &outLen, work_);
    if (rc != LZO_E_OK) {
      TQLOG_GATED(TqLogErrorEx, "datadisp", "can't compress data");
      releaseBatch();
      if (cur) cur->Release();
      return 3;
    }
    if (4 + outLen > kLLMaxBodySize) {
      // A receiver would refuse a body this large: the messages go out one by one, unpacked.
      for (IBytesWLenPriority* b : batch) splitOut(b);
    } else {
      LLMsgHeader h;
      h.Init(kLLBatchType, static_cast<uint32_t>(4 + outLen), 0);
      NS_TqSys::storeLLMsgHeader(h, outArea_);
      tq::storeLE32(outArea_ + 20, gathered);
      auto* out = new CBytesWLenPriorityI(uint8_t{0});
      TqErr err = out->Assign(outArea_, static_cast<uint32_t>(24 + outLen));
      if (err) {
        out->Release();
        releaseBatch();
        if (cur) cur->Release();
        return err;
      }
      splitOut(out);
      out->Release();
    }
    releaseBatch();
    if (!cur) {
      if (popErr) return popErr;
      cur = popPosted(&postQueue_, &popErr);
      resize = true;
    } else {
      resize = cur->GetLength() > kAreaBase;
    }
  }
  return popErr;
}

}  // namespace conn
