/*
 * Implements CConnection, one TCP link on top of CIocpSock. An incoming link is built around an
 * accepted socket; an outgoing link picks hosts in turn and connects on its own thread. The link's
 * lock (Enter/Leave) is passed between methods: most entry points take the caller's lock through
 * handOver and release it before they return, either themselves or inside CIocpSock calls such as
 * Send and StartRecv. Handler callbacks are made while holding a reference, and state_ and
 * generation_ are checked again afterwards. Work from other threads comes back as tasks that carry
 * the key, the LUID and the generation, so a stale task finds nothing or is ignored.
 * closeProcedure does the closing: it waits for pending sends or I/O, tells the handler once for
 * each recorded reason, and then either schedules a reconnect or removes the link from the
 * manager.
 */
#include "router/core/links/connection.h"

#include <errno.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/socket.h"
#include "platform/tick_count.h"
#include "router/core/engine/bytes_buffers.h"
#include "router/core/links/data_disp.h"
#include "router/core/links/link_services.h"
#include "router/core/links/link_task.h"
#include "router/core/links/manager.h"

namespace conn {

// These counters have external linkage, unlike kLiveCConnection below. The two task counters move
// through the LiveMark members of CSchRecTask and CSuspRecvIoMsg.
engine::LiveCounter kLiveCConnectionHostsInfo("conn::CConnection::HostsInfo");
engine::LiveCounter kLiveCSchRecTask("conn::CConnection::CSchRecTask");
engine::LiveCounter kLiveCSuspRecvIoMsg("conn::CConnection::CSuspRecvIoMsg");

namespace {

engine::LiveCounter kLiveCConnection("conn::CConnection");

// The common step of the tasks that find their link again by key and LUID.
class CIocpMsg_conn : public iocp::CIocpTask {
 public:
  CIocpMsg_conn(CManager* manager, uint32_t key, uint64_t luid, uint32_t generation)
      : manager_(manager), key_(key), luid_(luid), generation_(generation) {}
  // Leaves the order lock at once, then looks the link up again. A missing link means it is gone.
  // A link with a different LUID is not the one this task was made for, so the step is skipped.
  // The reference from the lookup is released either way.
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    CConnection* link = manager_->FindByKey(key_ - 1);
    if (!link) return;
    if (link->GetLUID() == luid_) step(link, generation_);
    link->Release();
  }

 protected:
  virtual void step(CConnection* link, uint32_t generation) = 0;

 private:
  CManager* manager_;
  uint32_t key_;
  uint64_t luid_;
  uint32_t generation_;
};

class CIocpMsg_connectResult final : public CIocpMsg_conn {
 public:
  CIocpMsg_connectResult(CManager* m, uint32_t key, uint64_t luid, uint32_t gen, bool success,
                         uint32_t error)
      : CIocpMsg_conn(m, key, luid, gen), success_(success), error_(error) {}
  const char* GetName() override { return "CIocpMsg_connectResult"; }

 private:
  void step(CConnection* link, uint32_t gen) override {
    link->OnConnectResult(gen, success_, error_);
  }
  bool success_;
  uint32_t error_;
};

class CIocpMsg_notif final : public CIocpMsg_conn {
 public:
  CIocpMsg_notif(CManager* m, uint32_t key, uint64_t luid, uint32_t gen, int kind)
      : CIocpMsg_conn(m, key, luid, gen), kind_(kind) {}
  const char* GetName() override { return "CIocpMsg_notif"; }

 private:
  void step(CConnection* link, uint32_t gen) override { link->OnNotif(gen, kind_); }
  int kind_;
};

// Carries the generation current when the reconnect was scheduled. OnReconnectTask drops it once
// the generation has moved on.
class CSchRecTask final : public CObjectTask<CConnection> {
 public:
  CSchRecTask(CConnection* link, uint32_t generation)
      : CObjectTask(link, "CSchRecTask"), generation_(generation) {}
  void Run(ICs* orderLock) override { object_->OnReconnectTask(generation_, orderLock); }

 private:
  uint32_t generation_;
  engine::LiveMark<kLiveCSchRecTask> live_;
};

// Posted by SuspendRecv and ResumeRecv, so the change runs as a task that holds the order lock.
// The generation it carries lets OnSuspendTask ignore it for a later connection.
class CSuspRecvIoMsg final : public CObjectTask<CConnection> {
 public:
  CSuspRecvIoMsg(CConnection* link, uint32_t generation, bool suspend)
      : CObjectTask(link, "CSuspRecvIoMsg"), generation_(generation), suspend_(suspend) {}
  void Run(ICs* orderLock) override { object_->OnSuspendTask(generation_, suspend_, orderLock); }

 private:
  uint32_t generation_;
  bool suspend_;
  engine::LiveMark<kLiveCSuspRecvIoMsg> live_;
};

}  // namespace

// ------------------------------------------------------------------------------ HostsInfo

CConnection::HostsInfo::HostsInfo(const char* description, uint32_t port) {
  // A null description is logged and leaves hosts_ empty for the fallback entry below.
  if (!description) {
    TqLogErrorWithCodeEx(TQERR_COMMON_WRONG_ARGUMENTS, "conn",
                         "Incorrect parameter for cconnection: hostsDescription is NULL");
  } else {
    std::string text;
    // Whitespace is removed everywhere, so " a ; b " yields the hosts "a" and "b". Every host gets
    // the same port.
    for (const char* p = description; *p; ++p)
      if (!isspace(static_cast<unsigned char>(*p))) text += *p;
    size_t start = 0;
    // The bound includes text.size(), so a last piece with no semicolon is still taken. For "a;b":
    // piece "a", start becomes 2, find gives npos so end is 3, piece "b", start becomes 4 and the
    // loop ends. An empty piece, as in "a;;b", is skipped by the end > start check.
    while (start <= text.size()) {
      size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) {
        hosts_.push_back({text.substr(start, end - start), port});
        TQLOG_GATED0(TqLogInfoEx, "conn", "available hosts : %s port %u",
                     hosts_.back().host.c_str(), port);
      }
      start = end + 1;
    }
    if (hosts_.empty())
      TqLogErrorWithCodeEx(TQERR_COMMON_WRONG_ARGUMENTS, "conn",
                           "Incorrect parameter for cconnection: hostsDescription is empty");
  }
  // There is always at least one entry: an empty host with port 0 when nothing usable was given.
  // This keeps NextHost's modulo and the [0] index off an empty vector.
  if (hosts_.empty()) hosts_.push_back({std::string(), 0});
  current_.store(&hosts_[0].host);
  port_.store(hosts_[0].port);
}

void CConnection::HostsInfo::NextHost() {
  // The first call keeps index 0, so the first connect uses the first listed host. Later calls
  // cycle: with three hosts the order is 0, 1, 2, 0.
  if (first_) {
    first_ = false;
    index_ = 0;
  } else {
    index_ = static_cast<uint32_t>((index_ + 1) % hosts_.size());
  }
  current_.store(&hosts_[index_].host);
  port_.store(hosts_[index_].port);
}

// ---------------------------------------------------------------------------- CConnection

CConnection::CConnection(CManager* manager, uint32_t key, uint64_t luid, const char* hosts,
                         uint32_t port, bool local, int sock)
    : CIocpSock(manager->RecvBufSize(), sock, manager->SendMaxBytes()),
      manager_(manager),
      key_(key),
      luid_(luid),
      outgoing_(sock == -1),
      local_(local),
      hosts_(new HostsInfo(hosts, port)),
      state_(sock == -1 ? 0 : 2),
      delay_(manager->RetryDelay()) {
  kLiveCConnection.count.fetch_add(1);
  // Out of descriptors, the thread's stop event fails this link's connects alone (Connect
  // reports the thread start's failure).
  if (outgoing_) connectThread_ = new CThreadWithStop(CEvent::kMayFail);
  TqTimeGetCurrent(&createTime_);
  // Balanced by LinkDestroyed in the destructor.
  manager_->LinkCreated();
  // The statistics read statHost_ and statPort_ through their addresses, so Connect refreshes them
  // each time it picks a host.
  statHost_ = hosts_->GetHost();
  statPort_ = hosts_->GetPort();
  // If registration fails, stats_ stays null and nothing is announced. The destructor only
  // unregisters a non-null module. The results of the individual announcements are not checked.
  if (TqMQStatRegisterModule(static_cast<IConnection*>(this), "Network@Connection", &stats_) == 0) {
    TqMQStatAnnounceStatisticForUserData(stats_, "Bytes Received", TQSTAT_TYPE_INT64,
                                         &bytesReceived_, 8, 0, nullptr);
    TqMQStatAnnounceStatisticForUserData(stats_, "Bytes Sent", TQSTAT_TYPE_INT64, &bytesSent_, 8,
                                         0, nullptr);
    TqMQStatAnnounceStatisticForUserData(stats_, "Create time", TQSTAT_TYPE_TIME, &createTime_,
                                         sizeof createTime_, 0, nullptr);
    TqMQStatAnnounceStatisticForUserData(stats_, "Host", TQSTAT_TYPE_STRING_PTR, &statHost_,
                                         sizeof statHost_, 0, nullptr);
    TqMQStatAnnounceStatisticForUserData(stats_, "Port", TQSTAT_TYPE_UINT32, &statPort_, 4, 0,
                                         nullptr);
    TqMQStatAnnounceStatisticForUserData(stats_, "LUID", TQSTAT_TYPE_UINT64, &luid_, 8, 0,
                                         nullptr);
  }
  TQLOG_GATED(TqLogInfoEx, "conn",
              "Connection object created;LUID 0x%I64X;iConn 0x%p;IOCP_key 0x%P;outgoing %d;host '%s';port %u;sock 0x%X;IOSocket 0x%p",
              luid_, static_cast<void*>(static_cast<IConnection*>(this)),
              static_cast<uint64_t>(key_), outgoing_ ? 1 : 0, hosts_->GetHost(),
              hosts_->GetPort(), sock, static_cast<void*>(static_cast<CIocpSock*>(this)));
  // An outgoing link reports the manager's new outgoing count. An incoming link instead gets a
  // queue byte limit that depends on whether it is local.
  if (outgoing_) {
    uint32_t count = manager_->OutgoingCreated();
    if (ILinkServices* s = LinkServices()) s->NotifyOutgoingLinkCreated(count, luid_);
  } else {
    SetMaxQueueBytes(manager_->MaxQueueBytes(local_));
  }
}

CConnection::~CConnection() {
  if (stats_) TqMQStatUnregisterModule(stats_);
  if (outgoing_) {
    uint32_t count = manager_->OutgoingDestroyed();
    if (ILinkServices* s = LinkServices()) s->NotifyOutgoingLinkDestroyed(count);
  }
  // reconnectJob_, handler_ and dispatcher_ each hold a reference that is released here. The hosts
  // object is reference counted as well.
  if (reconnectJob_) reconnectJob_->Release();
  if (handler_) handler_->Release();
  if (dispatcher_) dispatcher_->Release();
  delete connectThread_;
  hosts_->Release();
  manager_->LinkDestroyed();
  TQLOG_GATED0(TqLogInfoEx, "conn", "Connection object destroyed;iConn 0x%p",
               static_cast<void*>(static_cast<IConnection*>(this)));
  kLiveCConnection.count.fetch_sub(1);
}

int32_t CConnection::Release() {
  // The returned count is the value left after decrementing. The call that brings it to zero
  // deletes the link.
  int32_t left = refs_.decrement();
  if (left == 0) delete this;
  return left;
}

uint32_t CConnection::State() {
  ICsGuard g(this);
  return state_;
}
uint32_t CConnection::Attempts() {
  ICsGuard g(this);
  return attempts_;
}
uint32_t CConnection::Delay() {
  ICsGuard g(this);
  return delay_;
}

void CConnection::handOver(ICs* callerLock) {
  // From here on the link's lock is held for the caller's work, and every path of the calling
  // method must leave it.
  handoverLock_.take(callerLock, [this] { Enter(); });
}

namespace {

// The per-link dispatcher above a handler, with a reference; null when it is none of ours.
CDataDisp* dispatcherAbove(IConnHandler* handler) {
  // GetConnHandler returns a referenced handler. A result that is not a CDataDisp is released
  // here, while a CDataDisp keeps its reference for the caller.
  ILinkServices* s = handler ? LinkServices() : nullptr;
  ICryptoConnHandler* h = s ? s->GetConnHandler(handler) : nullptr;
  auto* d = dynamic_cast<CDataDisp*>(h);
  if (!d && h) h->Release();
  return d;
}

}  // namespace

void CConnection::AttachHandler(IConnHandler* handler) {
  // Looked up before the lock is taken. The old dispatcher swapped out under the lock is released
  // only after the lock is left.
  CDataDisp* dispatcher = dispatcherAbove(handler);
  {
    ICsGuard g(this);
    // AddRef comes before Release, so attaching the handler already attached does not drop its
    // last reference.
    if (handler) handler->AddRef();
    if (handler_) handler_->Release();
    handler_ = handler;
    std::swap(dispatcher, dispatcher_);
    TQLOG_GATED0(TqLogInfoEx, "conn", "Connection attached to the handler;iConn 0x%p-%ld;handler 0x%p",
                 static_cast<void*>(static_cast<IConnection*>(this)), static_cast<long>(refs()),
                 static_cast<void*>(handler));
  }
  if (dispatcher) dispatcher->Release();
}

IConnHandler* CConnection::DetachHandler() {
  IConnHandler* h;
  CDataDisp* dispatcher;
  {
    ICsGuard g(this);
    // The handler's reference passes to the caller. Only the dispatcher's reference is released
    // here.
    h = handler_;
    handler_ = nullptr;
    dispatcher = dispatcher_;
    dispatcher_ = nullptr;
    TQLOG_GATED0(TqLogInfoEx, "conn", "Connection detached from the handler;iConn 0x%p-%ld;handler 0x%p",
                 static_cast<void*>(static_cast<IConnection*>(this)), static_cast<long>(refs()),
                 static_cast<void*>(h));
  }
  if (dispatcher) dispatcher->Release();
  return h;
}

void CConnection::applySocketOptions(int sock) {
  IConnection* self = this;
  const struct {
    uint32_t kb;
    bool receive;
    const char* setLine;
    const char* failSet;
    const char* failGet;
  } sizes[] = {
      {manager_->SockSendBufKb(), false, "Socket sndbuf sz set to %d;iConn 0x%p-%ld;sock 0x%d",
       "Couldn't set socket sndbuf size %d;sock 0x%d;'%r'",
       "Couldn't get socket sndbuf size;sock 0x%d;'%r'"},
      {manager_->SockRecvBufKb(), true, "Socket rcvbuf sz set to %d;iConn 0x%p-%ld;sock 0x%d",
       "Couldn't set socket rcvbuf size %d;sock 0x%d;'%r'",
       "Couldn't get socket rcvbuf size;sock 0x%d;'%r'"},
  };
  for (const auto& s : sizes) {
    // A size of 0 KB leaves that buffer at the system default. Otherwise 64 KB asks for 65536
    // bytes. The logged size is the one read back, which the system may have changed.
    if (s.kb == 0) continue;
    int bytes = static_cast<int>(s.kb * 1024);
    if (int err = platform::socketSetBufferSize(sock, s.receive, bytes)) {
      TqLogWarningEx("conn", s.failSet, bytes, sock, err);
      continue;
    }
    int got = 0;
    if (int err = platform::socketGetBufferSize(sock, s.receive, &got)) {
      TqLogWarningEx("conn", s.failGet, sock, err);
      continue;
    }
    TqLogInfoEx("conn", s.setLine, got, static_cast<void*>(self), static_cast<long>(refs()), sock);
  }
  // TCP_NODELAY is chosen separately for outgoing and incoming links. A failure to set it is only
  // logged.
  if (outgoing_ ? manager_->NoDelayOut() : manager_->NoDelayIn()) {
    int err = platform::socketSetNoDelay(sock, 1);
    if (err == 0)
      TQLOG_GATED(TqLogInfoEx, "conn", "TCP_NODELAY option set for socket;iConn 0x%p-%ld;sock 0x%X",
                  static_cast<void*>(self), static_cast<long>(refs()), sock);
    else
      TQLOG_GATED(TqLogErrorEx, "conn",
                  "Couldn't set TCP_NODELAY option for socket;iConn 0x%p-%ld;sock 0x%X;sock_err %r",
                  static_cast<void*>(self), static_cast<long>(refs()), sock, err);
  }
}

// ------------------------------------------------------------------------------- incoming

bool CConnection::StartIncoming() {
  // Enters the lock itself. The failure paths leave it directly, and the receiving path hands the
  // release to StartRecv.
  Enter();
  IConnection* self = this;
  if (sock_ != -1) {
    platform::socketSetNonBlocking(sock_, true);
    applySocketOptions(sock_);
  }
  // Only a link in state 2 may start. Its socket must be associated with the completion port under
  // key_ before any I/O can complete.
  if (state_ != 2 || !manager_->Iocp() || manager_->Iocp()->AssociateSocket(sock_, key_) != 0) {
    TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
    Leave();
    return false;
  }
  SetPort(manager_->Iocp(), key_);
  // With no handler there is nobody to tell of the accept, so the link stays in state 2 and
  // reports false.
  if (!handler_) {
    Leave();
    return false;
  }
  setState(3);
  QueueSetOpen(true);
  TQLOG_GATED(TqLogInfoEx, "conn", "Ingoing connection ready for send;iConn 0x%p-%ld",
              static_cast<void*>(self), static_cast<long>(refs()));
  IConnHandler* h = handler_;
  h->AddRef();
  // The generation is captured before OnAccepted. The receive then starts only if the handler
  // neither closed nor reused the link.
  uint32_t gen = generation_;
  h->OnAccepted(this);
  h->Release();
  Enter();
  if (state_ == 3 && generation_ == gen) {
    // State 3 means ready to send; state 4 means receiving as well.
    setState(4);
    TQLOG_GATED0(TqLogInfoEx, "conn", "Starting recv through ingoing connection;iConn 0x%p-%ld",
                 static_cast<void*>(self), static_cast<long>(refs()));
    StartRecv();
  } else {
    Leave();
  }
  return true;
}

// ------------------------------------------------------------------------------- outgoing

TqErr CConnection::Connect(ICs* callerLock) {
  // The lock is taken over here and left before every return, including success.
  handOver(callerLock);
  IConnection* self = this;
  if (!outgoing_ || !connectThread_ || dead_) {
    TqLogFatalEx("conn", "Incorrect call of Connect();iConn 0x%p-%ld;outgoing %d;dead %d",
                 static_cast<void*>(self), static_cast<long>(refs()), outgoing_ ? 1 : 0,
                 dead_ ? 1 : 0);
    Leave();
    return TQERR_CONN_INVSTATE_CONNECTION;
  }
  // The host advances even when one of the state checks below then refuses the call.
  hosts_->NextHost();
  statHost_ = hosts_->GetHost();
  statPort_ = hosts_->GetPort();
  TQLOG_GATED(TqLogInfoEx, "conn", "Choose host to connect host %s port %u", hosts_->GetHost(),
              hosts_->GetPort());
  if (state_ != 0) {
    TQLOG_GATED(TqLogErrorEx, "conn", "Connection not ready for call Connect();iConn 0x%p-%ld;state %d",
                static_cast<void*>(self), static_cast<long>(refs()), static_cast<int>(state_));
    Leave();
    return TQERR_CONN_INVSTATE_CONNECTION;
  }
  if (sock_ != -1) {
    TqLogFatalEx("conn", "Incorrect call of CreateSock();iConn 0x%p-%ld;state %d;sock 0x%X",
                 static_cast<void*>(self), static_cast<long>(refs()), static_cast<int>(state_),
                 sock_);
    Leave();
    return TQERR_CONN_INVSTATE_CONNECTION;
  }
  int fd = -1;
  int err = platform::tcpSocketCreate(&fd);
  if (err == 0) err = platform::socketSetNonBlocking(fd, true);
  // A socket that was created but could not be made non-blocking is closed again before the error
  // is returned.
  if (err != 0) {
    if (fd != -1) platform::socketClose(fd);
    TqLogFatalEx("conn", "Couldn't create socket for outgoing connection;iConn 0x%p-%ld;sock_err %r",
                 static_cast<void*>(self), static_cast<long>(refs()), err);
    Leave();
    return TQERR_CONN_SOCK_CREATE;
  }
  sock_ = fd;
  TQLOG_GATED0(TqLogInfoEx, "conn", "Socket created;iConn 0x%p-%ld;sock 0x%X",
               static_cast<void*>(self), static_cast<long>(refs()), fd);
  applySocketOptions(fd);
  // The previous attempt's thread has ended by now: join it.
  connectThread_->Wait(1000);
  // State 1 marks a connect in progress. The fd and generation stored next are what the thread
  // reads for this attempt.
  setState(1);
  connectSock_ = fd;
  connectGeneration_ = generation_;
  AddRef();  // the thread's reference
  ILinkServices* services = LinkServices();
  TqErr terr = connectThread_->StartWatched("OutConnection", &connectThreadRoutine, this,
                                            services ? services->GetWatchDog() : nullptr, 300000,
                                            600000);
  // A thread that never started gets its reference back. The state returns to 0, so a later
  // Connect or reconnect may try again.
  if (terr) {
    Release();
    TqLogFatalWithCodeEx(terr, "conn", "Couldn't start connect thread;iConn 0x%p-%ld;sys_err %r",
                         static_cast<void*>(self), static_cast<long>(refs()), errno);
    setState(0);
    CIocpSock::Close(0);
    Leave();
    return terr;
  }
  Leave();
  return 0;
}

uint32_t CConnection::connectThreadRoutine(void* p) {
  auto* self = static_cast<CConnection*>(p);
  IConnection* iconn = self;
  ILinkServices* services = LinkServices();
  IThreadWatchDog* dog = services ? services->GetWatchDog() : nullptr;
  // The watchdog is marked busy while the address is resolved and the connect is started, idle
  // during the writability wait, and busy again afterwards.
  if (dog) dog->SetBusy();
  // Fixed for the attempt before the thread started.
  int sock = self->connectSock_;
  uint32_t gen = self->connectGeneration_;
  // Takes a copy, because the stored host changes when a later Connect picks the next host.
  std::string host = self->hosts_->GetHost();
  uint32_t port = self->hosts_->GetPort();
  long refs = self->refs();
  TQLOG_GATED(TqLogInfoEx, "conn", "Connecting thread started to host: %s ;iConn 0x%p-%ld",
              host.c_str(), static_cast<void*>(iconn), refs);
  bool success = false;
  uint32_t error = 0;
  bool stopped = false;
  sockaddr_in addr{};
  // A failed resolve is reported as EINVAL.
  if (CBaseSock::MakeAddr(port, host.c_str(), &addr) != 0) {
    error = EINVAL;
    TqLogFatalEx("conn", "Couldn't resolve address - '%s';iConn 0x%p-%ld;sock_err %r",
                 host.c_str(), static_cast<void*>(iconn), refs, static_cast<int>(error));
  } else {
    int rc = platform::tcpConnect(sock, addr.sin_addr.s_addr, ntohs(addr.sin_port));
    if (rc == 0) {
      success = true;
    } else if (rc == EINPROGRESS || rc == EWOULDBLOCK) {
      if (dog) dog->SetIdle();
      bool stopSeen = false;
      int werr = platform::socketWaitWritableOrStop(
          sock, self->connectThread_->StopEvent().Handle().fd(), &stopSeen);
      if (dog) dog->SetBusy();
      if (werr) {
        TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
        error = EWOULDBLOCK;
      } else if (stopSeen) {
        stopped = true;
      } else {
        error = static_cast<uint32_t>(platform::socketPendingError(sock));
        success = error == 0;
      }
    } else {
      error = static_cast<uint32_t>(rc);
      TqLogFatalEx("conn", "Couldn't start connection;iConn 0x%p-%ld;sock_err %r",
                   static_cast<void*>(iconn), refs, rc);
    }
  }
  // A stopped attempt posts nothing. closeProcedure stopped it while the link was in state 1 and
  // has already reset the link.
  if (stopped) {
    TQLOG_GATED(TqLogInfoEx, "conn",
                "Connecting thread exited after it has been stopped by connection;iConn 0x%p-%ld",
                static_cast<void*>(iconn), refs);
  } else {
    if (success)
      TQLOG_GATED(TqLogInfoEx, "conn",
                  "Outgoing connection established;iConn 0x%p-%ld;LUID 0x%I64X;host '%s';port %u;sock 0x%X",
                  static_cast<void*>(iconn), refs, self->luid_, host.c_str(), port, sock);
    // The result goes back through the completion port with the attempt's generation.
    // OnConnectResult then ignores it if the link was closed or reused in the meantime.
    auto* task = new CIocpMsg_connectResult(self->manager_, self->key_, self->luid_, gen,
                                            success, error);
    IocpPostTask(task);
    task->Release();
    if (success)
      TQLOG_GATED(TqLogInfoEx, "conn", "Connecting thread exited after success connect ;iConn 0x%p-%ld",
                  static_cast<void*>(iconn), refs);
    else
      TQLOG_GATED(TqLogInfoEx, "conn", "Connecting thread exited after error ;iConn 0x%p-%ld",
                  static_cast<void*>(iconn), refs);
  }
  if (dog) dog->SetIdle();
  // Drops the reference Connect took for this thread, which may destroy the link.
  self->Release();
  return 0;
}

void CConnection::OnConnectResult(uint32_t generation, bool success, uint32_t error) {
  Enter();
  IConnection* self = this;
  // Only the current attempt, still in state 1, is accepted. Anything else just leaves the lock.
  if (state_ != 1 || generation != connectGeneration_) {
    Leave();
    return;
  }
  if (success) {
    setState(2);
    graceful_ = false;
    iocp::CIocp* port = manager_->Iocp();
    if (!port || port->AssociateSocket(sock_, key_) != 0) {
      TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
      success = false;
      error = TQERR_CONN_IOCP_ASSOCDEV;
    } else {
      SetPort(port, key_);
      setState(3);
      // OR-ing in 1 keeps the stamp non-zero even when the tick count is 0, because closeProcedure
      // treats 0 as "no recent connect".
      connectedAt_ = platform::tickCount() | 1;
      QueueSetOpen(true);
      TQLOG_GATED(TqLogInfoEx, "conn", "Outgoing connection ready for send;iConn 0x%p-%ld",
                  static_cast<void*>(self), static_cast<long>(refs()));
      IConnHandler* h = handler_;
      uint32_t gen = generation_;
      if (h) {
        h->AddRef();
        h->OnConnected(this);
        h->Release();
        Enter();
      }
      // Receiving starts only if the handler left the link in state 3 with the same generation.
      if (state_ == 3 && generation_ == gen) {
        setState(4);
        TQLOG_GATED0(TqLogInfoEx, "conn", "Starting recv through outgoing connection;iConn 0x%p-%ld",
                     static_cast<void*>(self), static_cast<long>(refs()));
        StartRecv();
      } else {
        Leave();
      }
      return;
    }
  }
  // A failed association reaches this point with TQERR_CONN_IOCP_ASSOCDEV, just as a failed
  // connect does.
  TQLOG_GATED(TqLogErrorEx, "conn",
              "Couldn't establish outgoing connection to  host: %s;iConn 0x%p-%ld;sock_err %r",
              host(), static_cast<void*>(self), static_cast<long>(refs()), static_cast<int>(error));
  IConnHandler* h = handler_;
  uint32_t gen = generation_;
  uint32_t st = state_;
  if (h) {
    h->AddRef();
    h->OnConnectFailed(error, this);
    h->Release();
    Enter();
  }
  // Unless the handler changed the link, the failure closes it, and that close may schedule the
  // next attempt.
  if (state_ == st && generation_ == gen)
    closeProcedure();
  else
    Leave();
}

// -------------------------------------------------------------------------------- sending

TqErr CConnection::Send(IBytesWLenPriority* buffer, ICs* callerLock) {
  handOver(callerLock);
  // Only states 3 and 4 accept data. On success CIocpSock::Send takes over the release of the
  // lock.
  if (state_ != 3 && state_ != 4) {
    TQLOG_GATED(TqLogWarningEx, "conn", "Connection not ready for send;iConn 0x%p-%ld;state %d",
                static_cast<void*>(static_cast<IConnection*>(this)), static_cast<long>(refs()),
                static_cast<int>(state_));
    Leave();
    return TQERR_CONN_INVSTATE_CONNECTION;
  }
  return CIocpSock::Send(buffer);
}

TqErr CConnection::SendCopy(const void* data, uint32_t len, uint8_t priority, ICs* callerLock) {
  auto* b = new CBytesWLenPriorityI(priority);
  TqErr err = b->Assign(data, len);
  // Send is never reached on this path, so the caller's lock is left here instead.
  if (err) {
    b->Release();
    if (callerLock) callerLock->Leave();
    return err;
  }
  err = Send(b, callerLock);
  b->Release();
  return err;
}

TqErr CConnection::SendQueue(IBytesPriorProtPtrList* queue, ICs* callerLock) {
  handOver(callerLock);
  IConnection* self = this;
  if (state_ != 3 && state_ != 4) {
    TQLOG_GATED(TqLogWarningEx, "conn", "Connection not ready for send;iConn 0x%p-%ld;state %d",
                static_cast<void*>(self), static_cast<long>(refs()), static_cast<int>(state_));
    Leave();
    return TQERR_CONN_INVSTATE_CONNECTION;
  }
  TqErr err = 0;
  uint32_t moved = 0;
  // Buffers are moved from queue into the link's queue. If nothing moved, no send is started and
  // the lock is left below.
  if (!QueuePutFrom(queue, &moved)) {
    err = TQERR_CONN_INVSTATE_CONNECTION;
    TQLOG_GATED(TqLogWarningEx, "conn", "Couldn't add data for send;iConn 0x%p-%ld;state %d;error 0x%X",
                static_cast<void*>(self), static_cast<long>(refs()), static_cast<int>(state_),
                static_cast<unsigned>(err));
  }
  if (moved && !err) return CIocpSock::Send(nullptr);
  Leave();
  return err;
}

TqErr CConnection::PostBuffer(IBytesWLenPriority* buffer) {
  // Only queues the buffer and posts a kind-1 notification. The send itself happens later in
  // OnNotif, so this does not need the link's lock.
  if (!buffer || !QueuePut(buffer)) return TQERR_CONN_INVSTATE_CONNECTION;
  postNotif(1);
  return 0;
}

TqErr CConnection::PostCopy(const void* data, uint32_t len, uint8_t priority) {
  auto* b = new CBytesWLenPriorityI(priority);
  TqErr err = b->Assign(data, len);
  if (!err) err = PostBuffer(b);
  b->Release();
  return err;
}

TqErr CConnection::PostCopyOf(IBytesWLenPriority* buffer) {
  auto* b = new CBytesWLenPriorityI(buffer);
  TqErr err = b->CopyFrom(buffer);
  if (!err) err = PostBuffer(b);
  b->Release();
  return err;
}

void CConnection::postNotif(int kind) {
  uint32_t gen;
  {
    ICsGuard g(this);
    gen = generation_;
  }
  auto* task = new CIocpMsg_notif(manager_, key_, luid_, gen, kind);
  IocpPostTask(task);
  task->Release();
}

void CConnection::OnNotif(uint32_t generation, int kind) {
  Enter();
  // Kind 0 is the close retry that closeProcedure schedules, and it closes only if the generation
  // still matches. Any other kind pushes queued data in states 3 and 4.
  if (kind == 0) {
    if (generation == generation_)
      closeProcedure();
    else
      Leave();
    return;
  }
  if (state_ == 3 || state_ == 4) {
    CIocpSock::Send(nullptr);
    return;
  }
  Leave();
}

void CConnection::OnSent(uint32_t length) {
  bytesSent_.fetch_add(length);
  manager_->AddBytesSent(length);
}

void CConnection::OnRecv(const void* data, uint32_t length) {
  Enter();
  TQLOG_GATED0(TqLogInfoEx, "conn", "Data received;iConn 0x%p-%ld;data 0x%p;len %u",
               static_cast<void*>(static_cast<IConnection*>(this)), static_cast<long>(refs()),
               data, length);
  IConnHandler* h = handler_;
  if (!h) {
    Leave();
    return;
  }
  h->AddRef();
  // Only compared, never used: no reference.
  CDataDisp* dispatcher = dispatcher_;
  Leave();
  {
    CDataDisp::CSocketFeed feed(dispatcher);
    h->OnDataReceived(data, length, nullptr);
  }
  // The counters grow only after the handler returns from the data.
  bytesReceived_.fetch_add(length);
  manager_->AddBytesReceived(length);
  h->Release();
}

// -------------------------------------------------------------------------------- receive

uint8_t* CConnection::RecvTarget(uint32_t* room, uint32_t* ahead) {
  *room = 0;
  *ahead = 0;
  Enter();
  CDataDisp* d = dispatcher_;
  // Data can land directly in the dispatcher's memory only while it allows lending. Otherwise the
  // result is null and both outputs stay 0.
  if (!d || !d->MayLend()) {
    Leave();
    return nullptr;
  }
  d->AddRef();
  Leave();
  uint8_t* at = d->LandingStart(room, ahead);
  if (!at) {
    d->Release();
    return nullptr;
  }
  // lender_ keeps the reference until RecvTargetDone ends the landing and releases it, so each
  // successful call needs exactly one matching RecvTargetDone.
  lender_ = d;
  return at;
}

void CConnection::RecvTargetDone() {
  CDataDisp* d = lender_;
  lender_ = nullptr;
  if (!d) return;
  d->LandingEnd();
  d->Release();
}

void CConnection::SuspendRecvNow(ICs* callerLock) {
  handOver(callerLock);
  SetRecvSuspended(true);
  Leave();
}

void CConnection::SuspendRecv() {
  uint32_t gen;
  {
    ICsGuard g(this);
    gen = generation_;
  }
  auto* task = new CSuspRecvIoMsg(this, gen, true);
  IocpPostTask(task);
  task->Release();
}

void CConnection::ResumeRecv() {
  uint32_t gen;
  {
    ICsGuard g(this);
    gen = generation_;
  }
  auto* task = new CSuspRecvIoMsg(this, gen, false);
  IocpPostTask(task);
  task->Release();
}

void CConnection::OnSuspendTask(uint32_t generation, bool suspend, ICs* orderLock) {
  handOver(orderLock);
  // Stale generations and idle links are ignored. A resume hands the release of the lock to
  // CIocpSock::ResumeRecv.
  if (generation != generation_ || state_ == 0) {
    Leave();
    return;
  }
  if (suspend) {
    SetRecvSuspended(true);
    Leave();
  } else {
    CIocpSock::ResumeRecv();
  }
}

// -------------------------------------------------------------------------------- closing

void CConnection::Close(bool setDead, bool graceful, ICs* callerLock) {
  handOver(callerLock);
  TQLOG_GATED(TqLogInfoEx, "conn",
              "This router has closed connection;LUID 0x%I64X;iConn 0x%p-%ld;setDead %d;graceful %d;outgoing %d;host '%s';port %u",
              luid_, static_cast<void*>(static_cast<IConnection*>(this)), static_cast<long>(refs()),
              setDead ? 1 : 0, graceful ? 1 : 0, outgoing_ ? 1 : 0, host(), hosts_->GetPort());
  // Incoming links are always marked dead on close, so they never take the reconnect path.
  if (setDead || !outgoing_) dead_ = true;
  // Before state 5 the caller's choice of graceful stands. Once the close is waiting (state 5 or
  // 6), a later call can only turn graceful off.
  if (state_ < 5)
    graceful_ = graceful;
  else if (!graceful)
    graceful_ = false;
  // The first reason wins: a Close after an error keeps the error code, and a first Close records
  // 0.
  if (!closeReasonSet_) {
    closeReasonSet_ = true;
    closeReason_ = 0;
  }
  closeProcedure();
}

void CConnection::OnError(uint32_t error) {
  if (error != 0)
    TQLOG_GATED(TqLogErrorEx, "conn",
                "Closing socket by error;LUID 0x%I64X;iConn 0x%p-%ld;outgoing %d;host '%s';port %u;sock_err %r",
                luid_, static_cast<void*>(static_cast<IConnection*>(this)),
                static_cast<long>(refs()), outgoing_ ? 1 : 0, host(), hosts_->GetPort(),
                static_cast<int>(error));
  if (!closeReasonSet_) {
    closeReasonSet_ = true;
    closeReason_ = error;
  }
  // An error never waits for queued sends to finish.
  graceful_ = false;
  closeProcedure();
}

void CConnection::OnAllSent() {
  TQLOG_GATED0(TqLogInfoEx, "conn", "All connection data sent;iConn 0x%p-%ld",
               static_cast<void*>(static_cast<IConnection*>(this)), static_cast<long>(refs()));
  // In state 5, the last send finishing completes the close. graceful_ is cleared so the close
  // goes straight on to shutting the socket.
  if (state_ == 5) {
    graceful_ = false;
    closeProcedure();
    return;
  }
  Leave();
}

void CConnection::closeProcedure() {
  IConnection* self = this;
  uint32_t retryDelay = manager_->RetryDelay();
  // A link that stayed connected for more than twice the retry delay starts its retry count over.
  // With a delay of 1000, a link up for over 2000 ticks resets attempts to 1 and the delay to 0.
  if (connectedAt_ && platform::tickCount() - connectedAt_ > 2 * retryDelay) {
    attempts_ = 1;
    delay_ = 0;
    connectedAt_ = 0;
  }
  // closing_ stops re-entry while a close is running; calls that arrive meanwhile only leave the
  // lock.
  if (closing_) {
    Leave();
    return;
  }
  closing_ = true;
  TQLOG_GATED0(TqLogInfoEx, "conn",
               "Closing connection..;iConn 0x%p-%ld;outgoing %d;dead %d;graceful %d;state %d",
               static_cast<void*>(self), static_cast<long>(refs()), outgoing_ ? 1 : 0,
               dead_ ? 1 : 0, graceful_ ? 1 : 0, static_cast<int>(state_));
  switch (state_) {
    case 0:
      break;
    case 1:
      // State 1: the connect thread is stopped, with a 500 wait, and the socket is closed. The
      // link goes back to 0.
      connectThread_->SignalStop();
      connectThread_->Stop(500);
      CIocpSock::Close(1);
      setState(0);
      break;
    case 2:
    case 3:
    case 4:
      if (graceful_) {
        QueueSetOpen(false);
        // A graceful close with data queued or a send in flight waits in state 5. closing_ is
        // cleared so OnAllSent can come back in, and the empty Send pushes out what is left.
        if (SendBusy() || QueueCount() > 0) {
          setState(5);
          TQLOG_GATED(TqLogInfoEx, "conn",
                      "Closing connection - wait for complete sends..;iConn 0x%p-%ld;graceful %d;state %d",
                      static_cast<void*>(self), static_cast<long>(refs()), graceful_ ? 1 : 0,
                      static_cast<int>(state_));
          closing_ = false;
          CIocpSock::Send(nullptr);
          return;
        }
        graceful_ = false;
      }
      [[fallthrough]];
    case 5:
    case 6:
    default:
      // The socket is shut down only once, on the way into state 6. While I/O is still
      // outstanding, a kind-0 notification is scheduled, and OnNotif brings it back here until the
      // count reaches zero.
      if (Outstanding() > 0 || state_ != 6) {
        if (state_ != 6) {
          MarkClosed();
          QueueSetOpen(false);
          setState(6);
          // Ends a receive or a write that another thread is inside; the descriptor itself
          // is closed once no thread can use it any more.
          if (sock_ != -1) platform::socketShutdown(sock_);
          RetireIdleIo();
        }
        if (Outstanding() > 0) {
          TQLOG_GATED(TqLogInfoEx, "conn",
                      "Closing connection - wait while IO active..;iConn 0x%p-%ld;state %d",
                      static_cast<void*>(self), static_cast<long>(refs()),
                      static_cast<int>(state_));
          auto* task = new CIocpMsg_notif(manager_, key_, luid_, generation_, 0);
          ILinkServices* s = LinkServices();
          int64_t due = -10000;  // 1 ms
          TqErr err = s && s->GetScheduler() ? s->GetScheduler()->AddJob(task, &due, 0, nullptr)
                                             : TQERR_COMMON_OBJECT_NOT_INITED;
          if (err)
            TQLOG_GATED(TqLogErrorWithCodeEx, err, "conn",
                        "Couldn't start scheduler job for close; iConn 0x%p-%ld",
                        static_cast<void*>(self), static_cast<long>(refs()));
          task->Release();
          closing_ = false;
          Leave();
          return;
        }
      }
      // With no I/O left, the socket is closed and the link is idle in state 0.
      CIocpSock::Close(1);
      setState(0);
      break;
  }
  // Done: the link is idle.
  if (reconnectJob_) {
    if (ILinkServices* s = LinkServices())
      if (s->GetScheduler()) s->GetScheduler()->RemoveJob(reconnectJob_);
    reconnectJob_->Release();
    reconnectJob_ = nullptr;
  }
  TQLOG_GATED(TqLogInfoEx, "conn",
              "Connection closed;LUID 0x%I64X;iConn 0x%p-%ld;dead %d;outgoing %d;host '%s';port %u",
              luid_, static_cast<void*>(self), static_cast<long>(refs()), dead_ ? 1 : 0,
              outgoing_ ? 1 : 0, host(), hosts_->GetPort());
  // The handler hears of each recorded reason once. final is true when the link will not
  // reconnect.
  if (closeReasonSet_) {
    closeReasonSet_ = false;
    uint32_t reason = closeReason_;
    if (!handler_) {
      closing_ = false;
      Leave();
      return;
    }
    IConnHandler* h = handler_;
    h->AddRef();
    uint32_t gen = generation_;
    uint32_t st = state_;
    bool final = !outgoing_ || dead_;
    Leave();
    h->OnClosed(reason, final, nullptr);
    h->Release();
    Enter();
    // If the handler reconnected or otherwise changed the link during OnClosed, this close ends
    // here.
    if (state_ != st || generation_ != gen) {
      closing_ = false;
      Leave();
      return;
    }
  }
  closing_ = false;
  // A live outgoing link schedules its next attempt. Otherwise, or when scheduling fails, it
  // leaves the manager, and the AddRef keeps it alive across RemoveConnection.
  if (outgoing_ && !dead_ && startReconnect()) {
    Leave();
    return;
  }
  AddRef();
  Leave();
  manager_->RemoveConnection(this);
  Release();
}

bool CConnection::startReconnect() {
  IConnection* self = this;
  ++attempts_;
  uint32_t maxCount = manager_->RetryCount();
  uint32_t inc = manager_->RetryDelayInc();
  uint32_t delayMax = manager_->RetryDelayMax();
  uint32_t retryDelay = manager_->RetryDelay();
  TQLOG_GATED0(TqLogInfoEx, "conn",
               "Starting connection recconnect..;iConn 0x%p-%ld;count %u;max_count %u;delay %u;delay_inc %u;delay_max %u",
               static_cast<void*>(self), static_cast<long>(refs()), attempts_, maxCount, delay_,
               inc, delayMax);
  // The first connect is attempt 1, so "retrycount" N allows N attempts; the limit line names
  // the attempt it refuses (count 4 for "retrycount" 3 after three attempts).
  if (maxCount != 0 && attempts_ > maxCount) {
    TQLOG_GATED(TqLogInfoEx, "conn", "Recconnect count limit reached;iConn 0x%p-%ld;count %u;max_count %u",
                static_cast<void*>(self), static_cast<long>(refs()), attempts_, maxCount);
    return false;
  }
  auto* task = new CSchRecTask(this, generation_);
  // After a reset the delay is 0. It becomes the base delay, and if the last connect was at least
  // that long ago the retry is posted at once; otherwise it waits the base delay. From attempt 3
  // on, the delay grows by inc percent up to delayMax. With base 1000 and inc 50 it goes 1000,
  // 1500, 2250 and so on.
  if (delay_ == 0) {
    delay_ = retryDelay;
    if (platform::tickCount() - connectedAt_ >= retryDelay) {
      IocpPostTask(task);
      task->Release();
      return true;
    }
  } else if (attempts_ >= 3) {
    uint32_t next = (inc + 100) * delay_ / 100;
    delay_ = std::min(next, delayMax);
  }
  ILinkServices* s = LinkServices();
  // Uses the same negative scale as the close job's -10000, which is marked as 1 ms, so delay_
  // counts milliseconds: 1500 becomes -15000000.
  int64_t due = -static_cast<int64_t>(delay_) * 10000;
  // Any earlier job handle is released before AddJob stores the new one in reconnectJob_.
  if (reconnectJob_) {
    reconnectJob_->Release();
    reconnectJob_ = nullptr;
  }
  TqErr err = s && s->GetScheduler() ? s->GetScheduler()->AddJob(task, &due, 0, &reconnectJob_)
                                     : TQERR_COMMON_OBJECT_NOT_INITED;
  task->Release();
  if (err) {
    reconnectJob_ = nullptr;
    TqLogFatalWithCodeEx(err, "conn", "Couldn't start scheduler job for reconnect;iConn 0x%p-%ld",
                         static_cast<void*>(self), static_cast<long>(refs()));
    return false;
  }
  return true;
}

void CConnection::OnReconnectTask(uint32_t generation, ICs* orderLock) {
  handOver(orderLock);
  // A reconnect scheduled for an earlier generation is ignored.
  if (generation != generation_) {
    Leave();
    return;
  }
  if (reconnectJob_) {
    reconnectJob_->Release();
    reconnectJob_ = nullptr;
  }
  TqErr err = Connect(nullptr);  // keeps the lock: entered once more, left once
  // If the attempt failed without starting a close, the next one is scheduled. Once the limit is
  // reached, the link leaves the manager instead.
  if (err && !closing_) {
    if (!startReconnect()) {
      AddRef();
      Leave();
      manager_->RemoveConnection(this);
      Release();
      return;
    }
  }
  Leave();
}

}  // namespace conn
