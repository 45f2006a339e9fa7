/*
 * Implements the local-queue links. CLocalLinks keeps the live links, each with a reference.
 * CLRPCQServer's listener thread accepts channels and wraps each in a CLRPCQConnection, whose Open
 * starts a read thread feeding the handler and a write thread draining the send list. Senders
 * write straight into the channel under the send lock, and they queue the buffer when the ring is
 * full. Disconnect runs once under that lock, stops both threads and calls FinishDisconnect, which
 * frees the handler and channel and drops the link from the list. Both steps move to pool tasks
 * when called from the link's own threads or while a thread still runs.
 */
#include "router/core/links/lrpcq_connection.h"

#include "router/core/engine/bytes_buffers.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/live_counter.h"
#include "router/core/links/link_services.h"
#include "router/core/links/link_task.h"
#include "router/core/links/lrpcq_wait.h"
#include "router/core/links/manager.h"

namespace conn {

engine::LiveCounter kLiveLRPCQHostInfo("CLRPCQConnection::HostInfo");

namespace {

engine::LiveCounter kLiveLRPCQConnection("conn::CLRPCQConnection");

// Posted by Disconnect when it is called on the link's read or write thread. Run leaves the order
// lock first, then repeats the disconnect on a pool thread, where waiting for those threads is
// possible.
class CIocpMsg_LRPCQDisconnect final : public CObjectTask<CLRPCQConnection> {
 public:
  CIocpMsg_LRPCQDisconnect(CLRPCQConnection* link, TqErr code)
      : CObjectTask(link, "CIocpMsg_LRPCQDisconnect"), code_(code) {}
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    object_->Disconnect(code_, false);
  }

 private:
  TqErr code_;
};

// Scheduled by FinishDisconnect when a thread has not ended in time. Run calls FinishDisconnect
// again, which may schedule another such task.
class CIocpMsg_DestroyLRPCQConnection final : public CObjectTask<CLRPCQConnection> {
 public:
  CIocpMsg_DestroyLRPCQConnection(CLRPCQConnection* link, TqErr code)
      : CObjectTask(link, "CIocpMsg_DestroyLRPCQConnection"), code_(code) {}
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    object_->FinishDisconnect(code_);
  }

 private:
  TqErr code_;
};

// Waits on channel events and our own events; see lrpcq_wait.h.
int waitMixed(LrpcqWaitHandle const* named, size_t namedCount, CEvent* const* own,
              size_t ownCount, uint32_t timeoutMs) {
  // The array holds two descriptors; the callers in this file pass one or two own events.
  int fds[2];
  for (size_t i = 0; i < ownCount; ++i) fds[i] = own[i]->Handle().fd();
  // The result indexes named events first, then own ones. writeLoop's two named events and stop
  // give 0 = write, 1 = closed, 2 = stop; readLoop's stop and resume give 0 and 1.
  return waitLocalEvents(named, namedCount, fds, ownCount, timeoutMs);
}

}  // namespace

// ----------------------------------------------------------------------------- CLocalLinks

void CLocalLinks::Add(CLRPCQConnection* link) {
  CCSGuard g(&lock_);
  // The list keeps this reference; Remove or CloseOlder releases it.
  int32_t refs = link->AddRef();
  links_.push_back(link);
  TQLOG_GATED0(TqLogInfoEx, "lrpcqserv", "Connection 0x%p-%d added to connections list",
               static_cast<void*>(static_cast<IConnection*>(link)), static_cast<int>(refs));
}

void CLocalLinks::Remove(CLRPCQConnection* link) {
  bool found = false;
  {
    CCSGuard g(&lock_);
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (*it == link) {
        links_.erase(it);
        found = true;
        break;
      }
    }
  }
  // A link already taken out by CloseOlder is not found here, so its list reference is never
  // released twice.
  if (!found) return;
  TQLOG_GATED0(TqLogInfoEx, "lrpcqserv", "Connection 0x%p removed from connections list",
               static_cast<void*>(static_cast<IConnection*>(link)));
  link->Release();
}

// Links are unlinked under the lock but closed after it is left. Each close reaches Remove, which
// then finds nothing.
void CLocalLinks::CloseOlder(bool graceful, uint64_t luidLimit) {
  std::list<CLRPCQConnection*> closing;
  {
    CCSGuard g(&lock_);
    for (auto it = links_.begin(); it != links_.end();) {
      // All ones closes every link; a limit of 5 closes LUIDs 0 to 4 only.
      if (luidLimit == ~0ull || (*it)->GetLUID() < luidLimit) {
        TQLOG_GATED0(TqLogInfoEx, "lrpcqserv", "Connection 0x%p removed from connections list",
                     static_cast<void*>(static_cast<IConnection*>(*it)));
        closing.push_back(*it);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CLRPCQConnection* link : closing) {
    link->Close(true, graceful, nullptr);
    link->Release();
  }
}

std::vector<CLRPCQConnection*> CLocalLinks::Snapshot() {
  CCSGuard g(&lock_);
  std::vector<CLRPCQConnection*> all(links_.begin(), links_.end());
  // Every returned pointer carries its own reference, which the caller must release.
  for (CLRPCQConnection* l : all) l->AddRef();
  return all;
}

size_t CLocalLinks::Count() {
  CCSGuard g(&lock_);
  return links_.size();
}

// ---------------------------------------------------------------------------- CLRPCQServer

CLRPCQServer::~CLRPCQServer() {
  // The listener thread is stopped before the server handle it listens on is freed.
  Stop();
  if (server_) TqLRPCQFreeServer(server_);
}

TqErr CLRPCQServer::Start(const char* name) {
  TqErr err = TqLRPCQCreateServer(name, &server_);
  if (err) {
    server_ = nullptr;
    return err;
  }
  // The default is 180000 ms; every accepted channel and link gets this value.
  peerAlive_ = static_cast<uint32_t>(RouterIniInt("lrpcq_peer_alive_timeout", 180000));
  err = thread_.Start(&listenRoutine, this);
  if (err) return err;
  started_ = true;
  TQLOG_GATED(TqLogInfoEx, "lrpcqserv", "Server '%s' started", name);
  return 0;
}

void CLRPCQServer::Stop() {
  if (!started_) return;
  started_ = false;
  thread_.SignalStop();
  // The listener sees the stop signal within one listen timeout (500 ms by default), because
  // Listen returns a timeout at least that often.
  thread_.Stop(1000);
  TQLOG_GATED(TqLogInfoEx, "lrpcqserv", "Server stopped");
  // All local links close gracefully only after the listener has ended, so none is added
  // meanwhile.
  if (owner_) owner_->LocalLinks().CloseOlder(true, ~0ull);
}

uint32_t CLRPCQServer::listenRoutine(void* p) {
  auto* self = static_cast<CLRPCQServer*>(p);
  while (!self->thread_.StopSignalled()) {
    LrpcqChannel* channel = nullptr;
    TqErr err = TqLRPCQListen(self->server_, &channel, self->listenTimeout_);
    // A timeout is only the poll interval: the loop goes back to check the stop signal.
    if (err == TQERR_LRPCQ_TIMEOUT) {
      if (channel) TqLRPCQFree(channel);
      continue;
    }
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcqserv", "Listen function failed.");
      if (channel) TqLRPCQFree(channel);
      // Any other listen error ends this thread; no further channel is accepted.
      return err;
    }
    if (!channel) continue;
    if (self->thread_.StopSignalled()) {
      TqLRPCQFree(channel);
      break;
    }
    // Whatever the channel needs is set before the link takes it over: from Open on, the
    // link's threads run, and a link closed at once (a login refused) frees the channel on a
    // pool thread while this thread may still be here. Once Open succeeded, the channel is
    // the link's alone.
    TqErr e = TqLRPCQSetPeerAliveTimeout(channel, self->peerAlive_);
    if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, "lrpcqserv", "Couldn't set peer alive timeout check");
    auto* link = new CLRPCQConnection(self->owner_->NextLuid(), self->owner_);
    link->SetPeerAliveTimeout(self->peerAlive_);
    err = link->Open(&channel);
    if (err) TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcqserv", "Couldn't accept channel");
    // This drops the listener's own reference. A link whose Open failed was never listed and goes
    // away here; an opened one lives on through the list's reference.
    link->Release();
    // Open clears *channel only on success; a refused channel comes back here and is freed.
    if (channel) TqLRPCQFree(channel);
  }
  TQLOG_GATED(TqLogInfoEx, "lrpcqserv", "Server istener thread stopped.");
  return 0;
}

// ------------------------------------------------------------------------ CLRPCQConnection

CLRPCQConnection::CLRPCQConnection(uint64_t luid, CManager* manager)
    : hostInfo_(new HostInfo()), luid_(luid), manager_(manager) {
  kLiveLRPCQConnection.count.fetch_add(1);
  // A limit of 0 turns the queue overflow check in sendOne off.
  maxQueueBytes_ = static_cast<uint32_t>(RouterIniInt("LocalConn_MaxQueueBytes", 0x6400000));
}

CLRPCQConnection::~CLRPCQConnection() {
  hostInfo_->Release();
  TQLOG_GATED(TqLogInfoEx, "lrpcqserv", "Connection 0x%p; LUID 0x%I64X destroyed",
              static_cast<void*>(static_cast<IConnection*>(this)), luid_);
  // Buffers, handler and channel that FinishDisconnect did not already take are released here.
  for (IBytesWLenPriority* b : sendList_) b->Release();
  if (handler_) handler_->Release();
  if (channel_) TqLRPCQFree(channel_);
  kLiveLRPCQConnection.count.fetch_sub(1);
}

int32_t CLRPCQConnection::Release() {
  int32_t left = refs_.decrement();
  // The destructor is private, so the object is deleted only when the last reference goes.
  if (left == 0) delete this;
  return left;
}

void CLRPCQConnection::setSendEnabled(bool on) {
  CCSGuard g(&sendLock_);
  sendEnabled_ = on;
  TQLOG_GATED0(TqLogInfoEx, "lrpcqserv", "Send enabled(%d); conn 0x%p-%d;LUID 0x%I64X", on ? 1 : 0,
               static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(refs()), luid_);
}

int CLRPCQConnection::eventsError() {
  CEvent* events[] = {&resumeEvent_, &dataEvent_, &readThread_.StopEvent(),
                      &writeThread_.StopEvent()};
  // Events are checked in a fixed order and the first failure's error is returned.
  for (CEvent* e : events)
    if (!e->Made()) return e->MakeError();
  return 0;
}

TqErr CLRPCQConnection::Open(LrpcqChannel** channel) {
  if (int sysErr = eventsError()) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "lrpcqserv",
                "Couldn't create events of connection 0x%p;LUID 0x%I64X; %r",
                static_cast<void*>(static_cast<IConnection*>(this)), luid_, sysErr);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  LrpcqChannel* ch = *channel;
  TqErr err = TqLRPCQGetClosedWaitHandle(ch, &closedWait_);
  if (!err) err = TqLRPCQGetReadWaitHandle(ch, &readWait_);
  if (!err) err = TqLRPCQGetWriteWaitHandle(ch, &writeWait_);
  uint32_t pid = 0;
  if (!err) err = TqLRPCQGetPeerProcessId(ch, &pid);
  // On these failures the channel still belongs to the caller and nothing has started.
  if (err) return err;
  hostInfo_->SetPeerProcessId(pid);
  err = manager_->CreateHandler(this, &handler_, false, nullptr);
  if (err) {
    handler_ = nullptr;
    return err;
  }
  channel_ = ch;
  *channel = nullptr;
  // Sending is refused and receiving paused while the threads start, so no thread reaches the
  // handler before OnAccepted and the list entry exist.
  setSendEnabled(false);
  SuspendRecv();
  err = readThread_.Start(&readRoutine, this);
  if (!err) err = writeThread_.Start(&writeRoutine, this);
  // If either thread failed, both are signalled and waited for before the channel goes back to the
  // caller.
  if (err) {
    // Undo: stop what runs, give the channel back to the caller, drop the handler stack.
    stopThreads();
    readThread_.Stop(1000);
    writeThread_.Stop(1000);
    *channel = channel_;
    channel_ = nullptr;
    manager_->DestroyHandler(handler_);
    handler_->Release();
    handler_ = nullptr;
    return err;
  }
  handler_->OnAccepted(nullptr);
  // The list takes its reference before sending and receiving are opened.
  manager_->LocalLinks().Add(this);
  setSendEnabled(true);
  ResumeRecv();
  TQLOG_GATED(TqLogInfoEx, "lrpcqserv", "Connection 0x%p-%d created;LUID 0x%I64X",
              static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(refs()), luid_);
  return 0;
}

void CLRPCQConnection::stopThreads() {
  readThread_.SignalStop();
  writeThread_.SignalStop();
  // The read thread's wait in readLoop covers the channel's events and this flag only, so the stop
  // event alone would not end that wait.
  raiseLocalFlag(&readStop_);  // ends the read thread's wait on the channel (readLoop)
}

bool CLRPCQConnection::onOwnThread() {
  uint32_t me = currentThreadId();
  // Disconnect uses this check, because neither thread can wait for itself to end.
  return me == readThread_.ThreadId() || me == writeThread_.ThreadId();
}

// --------------------------------------------------------------------------------- threads

uint32_t CLRPCQConnection::readRoutine(void* p) {
  auto* self = static_cast<CLRPCQConnection*>(p);
  TqErr err = self->readLoop();
  // A terminated code is the normal stop. Any other error disconnects the link, which from this
  // thread becomes a posted task.
  if (err != 0 && err != TQERR_COMMON_EXITCODE_TERMINATED) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcqserv", "Error while recv from 0x%p;LUID 0x%I64X",
                static_cast<void*>(static_cast<IConnection*>(self)), self->luid_);
    self->Disconnect(err, false);
  }
  return err;
}

TqErr CLRPCQConnection::readLoop() {
  CEvent* stop = &readThread_.StopEvent();
  for (;;) {
    // The flag is checked again after each wake; a wake by the resume event that found receiving
    // paused again waits once more.
    while (recvPaused_.load()) {
      CEvent* own[2] = {stop, &resumeEvent_};
      int r = waitMixed(nullptr, 0, own, 2, kLocalWaitInfinite);
      if (r == 0) return TQERR_COMMON_EXITCODE_TERMINATED;
      if (r != 1) return TQERR_COMMON_SYSCALL_FAILED;
    }
    const void* data = nullptr;
    uint32_t size = 0;
    // A zero timeout makes the read return at once with a timeout code when the ring holds
    // nothing.
    TqErr err = TqLRPCQRead(channel_, &data, &size, 0);
    if (err == 0) {
      // What the packet's messages post to links is sent from this thread once the packet is
      // released, instead of by a pool thread woken for it.
      iocp::CKeepWork keep(true);
      handler_->OnDataReceived(data, size, nullptr);
      // The packet's data is valid only until this call releases it to the channel.
      err = TqLRPCQFinishReading(channel_);
      if (err) return err;
      continue;
    }
    if (err != TQERR_LRPCQ_TIMEOUT) return err;
    // Waiting for the program on the channel's two events alone, beside the stop flag: the
    // cheapest wait there is (a sleep on their state words, woken by the program's set, with
    // no descriptor to poll or drain). The stop is a flag in our own memory, so nothing the
    // program writes into the events' state can hold it up.
    LrpcqWaitHandle named[2] = {readWait_, closedWait_};
    // 0 means data arrived and the read is retried, 1 means the peer closed, and 2 means
    // stopThreads raised the flag.
    int r = waitLocalEventsOrFlag(named, 2, &readStop_, kLocalWaitInfinite);
    if (r == 2) return TQERR_COMMON_EXITCODE_TERMINATED;
    if (r == 0 || r == kLocalWaitTimeout) continue;
    if (r == 1) return TQERR_LRPCQ_CLOSED;
    return TQERR_COMMON_SYSCALL_FAILED;
  }
}

uint32_t CLRPCQConnection::writeRoutine(void* p) {
  auto* self = static_cast<CLRPCQConnection*>(p);
  TqErr err = self->writeLoop();
  if (err != 0 && err != TQERR_COMMON_EXITCODE_TERMINATED) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcqserv", "Error while send to 0x%p;LUID 0x%I64X",
                static_cast<void*>(static_cast<IConnection*>(self)), self->luid_);
    self->Disconnect(err, false);
  }
  return err;
}

TqErr CLRPCQConnection::writeLoop() {
  CEvent* stop = &writeThread_.StopEvent();
  for (;;) {
    // Only the emptiness check takes the lock; the wait for data runs without it.
    sendLock_.Enter();
    bool empty = sendList_.empty();
    sendLock_.Leave();
    if (empty) {
      CEvent* own[2] = {stop, &dataEvent_};
      int r = waitMixed(nullptr, 0, own, 2, kLocalWaitInfinite);
      if (r == 0) return TQERR_COMMON_EXITCODE_TERMINATED;
      if (r != 1) return TQERR_COMMON_SYSCALL_FAILED;
      dataEvent_.IsSet();  // take the signal
      continue;
    }
    // The signal is turned on for as long as the list is being drained and off as soon as it is
    // empty.
    TqLRPCQWriterNeedReadEventSignal(channel_, 1);
    for (;;) {
      sendLock_.Enter();
      if (sendList_.empty()) {
        sendLock_.Leave();
        TqLRPCQWriterNeedReadEventSignal(channel_, 0);
        break;
      }
      IBytesWLenPriority* b = sendList_.front();
      // The front buffer is written without being popped. It is popped only on success, so a
      // timed-out write retries the same buffer and order holds. The send lock is held during the
      // write, so direct sends cannot interleave.
      TqErr err = TqLRPCQWrite(channel_, b->GetData(), b->GetLength(), 0);
      if (err == 0) {
        sendList_.pop_front();
        --sendCount_;
        queuedBytes_ -= b->GetLength();
        // After each pop the queue size is logged at every multiple of 100 left, never at zero.
        if (sendCount_ % 100 == 0 && sendCount_ != 0)
          TQLOG_GATED(TqLogInfoEx, "lrpcqserv", "LRPCQConnection 0x%p send queue size is %P",
                      static_cast<void*>(static_cast<IConnection*>(this)),
                      static_cast<uint64_t>(sendCount_));
        sendLock_.Leave();
        b->Release();
        continue;
      }
      if (err == TQERR_LRPCQ_TIMEOUT) {
        sendLock_.Leave();
        LrpcqWaitHandle named[2] = {writeWait_, closedWait_};
        CEvent* own[1] = {stop};
        // The wait is bounded by the peer-alive timeout when one is set; a timeout just retries
        // the write.
        int r = waitMixed(named, 2, own, 1, peerAlive_ ? peerAlive_ : kLocalWaitInfinite);
        if (r == 2) return TQERR_COMMON_EXITCODE_TERMINATED;
        if (r == 0 || r == kLocalWaitTimeout) continue;
        if (r == 1) return TQERR_LRPCQ_CLOSED;
        return TQERR_COMMON_SYSCALL_FAILED;
      }
      // Any other write error disables sending under the lock. The thread then ends, and
      // writeRoutine disconnects the link.
      sendEnabled_ = false;
      sendLock_.Leave();
      return err;
    }
  }
}

// --------------------------------------------------------------------------------- sending

void CLRPCQConnection::handOver(ICs* callerLock) {
  // This returns with sendLock_ held; every caller leaves it.
  handoverLock_.take(callerLock, [this] { sendLock_.Enter(); });
}

void CLRPCQConnection::append(IBytesWLenPriority* buffer) {
  // Null or empty buffers are dropped without being queued.
  if (!buffer || buffer->GetLength() == 0) return;
  queuedBytes_ += buffer->GetLength();
  // The list owns this reference; the write thread or a disconnect releases it.
  buffer->AddRef();
  sendList_.push_back(buffer);
  ++sendCount_;
  if (sendCount_ % 100 == 0)
    TQLOG_GATED(TqLogInfoEx, "lrpcqserv", "LRPCQConnection 0x%p send queue size is %P",
                static_cast<void*>(static_cast<IConnection*>(this)), static_cast<uint64_t>(sendCount_));
}

TqErr CLRPCQConnection::sendOne(IBytesWLenPriority* buffer) {
  if (!sendEnabled_) return TQERR_CONN_INVSTATE_CONNECTION;
  // With buffers already queued, this one goes behind them so it cannot overtake them, and the
  // write thread is woken.
  if (!sendList_.empty()) {
    append(buffer);
    dataEvent_.Set();
  } else {
    if (!buffer || buffer->GetLength() == 0) return 0;
    // A timeout here means the ring is full, so the buffer is queued instead.
    TqErr err = TqLRPCQWrite(channel_, buffer->GetData(), buffer->GetLength(), 0);
    if (err == 0) return 0;
    if (err != TQERR_LRPCQ_TIMEOUT) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcqserv", "Cannot send message; conn 0x%p-%d;LUID 0x%I64X",
                  static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(refs()), luid_);
      sendEnabled_ = false;
      return err;
    }
    append(buffer);
    dataEvent_.Set();
  }
  // The limit is checked after queuing. With a limit of 100, 90 bytes queued plus a 20-byte buffer
  // give 110, which fails; the buffer stays queued until the disconnect drops it.
  if (maxQueueBytes_ != 0 && queuedBytes_ > maxQueueBytes_) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_CONN_INVSTATE_CONNECTION, "lrpcqserv",
                "lrpcq connection 0x%p send queue is overflowed; queueBytes %d; maxQueueBytes %d",
                static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(queuedBytes_),
                static_cast<int>(maxQueueBytes_));
    sendEnabled_ = false;
    return TQERR_CONN_INVSTATE_CONNECTION;
  }
  return 0;
}

TqErr CLRPCQConnection::sendWithErrorClose(IBytesWLenPriority* buffer, ICs* callerLock) {
  handOver(callerLock);
  TqErr err = sendOne(buffer);
  sendLock_.Leave();
  // Disconnect takes the send lock itself, so it runs only after the lock is left.
  if (err) Disconnect(err, false);
  return err;
}

TqErr CLRPCQConnection::Send(IBytesWLenPriority* buffer, ICs* callerLock) {
  return sendWithErrorClose(buffer, callerLock);
}

TqErr CLRPCQConnection::SendQueue(IBytesPriorProtPtrList* queue, ICs* callerLock) {
  handOver(callerLock);
  TqErr err = 0;
  // Each popped buffer's reference is released after sendOne, which takes its own when it queues
  // the buffer. On an error, what remains stays in the caller's queue.
  while (IBytesWLenPriority* b = queue->Pop(true)) {
    err = sendOne(b);
    b->Release();
    if (err) break;
  }
  sendLock_.Leave();
  if (err) Disconnect(err, false);
  return err;
}

TqErr CLRPCQConnection::SendCopy(const void* data, uint32_t len, uint8_t priority, ICs* callerLock) {
  auto* b = new CBytesWLenPriorityI(priority);
  TqErr err = b->Assign(data, len);
  if (err) {
    // The caller's lock is left here, as Send would have left it.
    if (callerLock) callerLock->Leave();
  } else {
    err = Send(b, callerLock);
  }
  b->Release();
  return err;
}

TqErr CLRPCQConnection::PostBuffer(IBytesWLenPriority* buffer) {
  sendLock_.Enter();
  // A link whose sending is already off returns the error without being disconnected again.
  if (!sendEnabled_) {
    sendLock_.Leave();
    return TQERR_CONN_INVSTATE_CONNECTION;
  }
  TqErr err = sendOne(buffer);
  sendLock_.Leave();
  if (err) Disconnect(err, false);
  return err;
}

TqErr CLRPCQConnection::PostCopy(const void* data, uint32_t len, uint8_t priority) {
  auto* b = new CBytesWLenPriorityI(priority);
  TqErr err = b->Assign(data, len);
  if (!err) err = PostBuffer(b);
  b->Release();
  return err;
}

TqErr CLRPCQConnection::PostCopyOf(IBytesWLenPriority* buffer) {
  auto* b = new CBytesWLenPriorityI(buffer);
  TqErr err = b->CopyFrom(buffer);
  if (!err) err = PostBuffer(b);
  b->Release();
  return err;
}

uint32_t CLRPCQConnection::QueuedBytes() {
  // These counters change on the write thread, so they are read under the send lock.
  CCSGuard g(&sendLock_);
  return queuedBytes_;
}

uint32_t CLRPCQConnection::QueuedCount() {
  CCSGuard g(&sendLock_);
  return sendCount_;
}

// -------------------------------------------------------------------------------- receive

void CLRPCQConnection::SuspendRecvNow(ICs* callerLock) {
  handOver(callerLock);
  // The read thread sees the flag at the top of its loop; a packet already being handled finishes
  // first.
  recvPaused_.store(1);
  resumeEvent_.Reset();
  sendLock_.Leave();
}

void CLRPCQConnection::SuspendRecv() {
  CCSGuard g(&sendLock_);
  recvPaused_.store(1);
  resumeEvent_.Reset();
}

void CLRPCQConnection::ResumeRecv() {
  CCSGuard g(&sendLock_);
  recvPaused_.store(0);
  resumeEvent_.Set();
}

// -------------------------------------------------------------------------------- closing

TqErr CLRPCQConnection::Connect(ICs* callerLock) {
  // Only accepted links exist here; the caller's lock is still left, as for every other call.
  if (callerLock) callerLock->Leave();
  return TQERR_COMMON_NOT_IMPLEMENTED;
}

void CLRPCQConnection::Close(bool, bool graceful, ICs* callerLock) {
  if (callerLock) callerLock->Leave();
  TqErr err = Disconnect(0, graceful);
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcqserv", "Failed to disconnect conn 0x%p;LUID 0x%I64X",
                static_cast<void*>(static_cast<IConnection*>(this)), luid_);
}

TqErr CLRPCQConnection::Disconnect(TqErr code, bool graceful) {
  sendLock_.Enter();
  // The flag is tested and set under the send lock, so only one call does the work.
  if (disconnecting_) {
    sendLock_.Leave();
    return 0;
  }
  // The flag is not set yet, so the posted task's Disconnect does the full work.
  if (onOwnThread()) {
    auto* task = new CIocpMsg_LRPCQDisconnect(this, code);
    sendLock_.Leave();
    IocpPostTask(task);
    task->Release();
    return 0;
  }
  // Remove in FinishDisconnect may drop the list's reference; this one keeps the object alive
  // until the matching Release below.
  AddRef();  // the finish may drop the list's reference
  disconnecting_ = 1;
  sendEnabled_ = false;
  std::deque<IBytesWLenPriority*> dropped;
  // An abrupt close drops queued buffers now. A graceful one keeps them, but the write thread is
  // stopping too, so FinishDisconnect releases what is left.
  if (!graceful) {
    TQLOG_GATED0(TqLogInfoEx, "lrpcqserv",
                 "Connection 0x%p-%d (LUID 0x%I64X) cleared send queue with total bytes %d cause of not gracefull disconnect",
                 static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(refs()), luid_,
                 static_cast<int>(queuedBytes_));
    dropped.swap(sendList_);
    queuedBytes_ = 0;
    sendCount_ = 0;
  } else if (queuedBytes_) {
    TQLOG_GATED(TqLogInfoEx, "lrpcqserv",
                "Connection 0x%p-%d (LUID 0x%I64X) is in gracefully closing with send queue total bytes %d ",
                static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(refs()), luid_,
                static_cast<int>(queuedBytes_));
  }
  recvPaused_.store(1);
  resumeEvent_.Reset();
  stopThreads();
  sendLock_.Leave();
  FinishDisconnect(code);
  // Dropped buffers are released only after the lock is left and the finish is done.
  for (IBytesWLenPriority* b : dropped) b->Release();
  Release();
  return 0;
}

void CLRPCQConnection::FinishDisconnect(TqErr code) {
  // Each thread gets up to one second to end.
  bool readEnded = readThread_.Wait(1000);
  bool writeEnded = writeThread_.Wait(1000);
  if (!readEnded || !writeEnded) {
    auto* task = new CIocpMsg_DestroyLRPCQConnection(this, code);
    TQLOG_GATED(TqLogInfoEx, "lrpcqserv",
                "LRPCQConnection is waiting while rcv/snd thread is active; 0x%p-%d ;LUID 0x%I64X",
                static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(refs()), luid_);
    ILinkServices* s = LinkServices();
    int64_t due = 10000000;  // an absolute time in 1601: posted at once
    // Without a scheduler the error is logged and no retry is made.
    TqErr err = s && s->GetScheduler() ? s->GetScheduler()->AddJob(task, &due, 0, nullptr)
                                       : TQERR_COMMON_OBJECT_NOT_INITED;
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, "lrpcqserv", "Couldn't disconnect 0x%p-%d ;LUID 0x%I64X",
                  static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(refs()), luid_);
    task->Release();
    // handler_ is left in place, so the retried finish still does the work.
    return;
  }
  IConnHandler* h;
  {
    CCSGuard g(&sendLock_);
    // The handler is taken under the lock, so when a task and a direct call both finish, only one
    // of them gets it.
    h = handler_;
    handler_ = nullptr;
  }
  if (!h) return;  // finished before
  h->OnClosed(code, true, nullptr);
  manager_->DestroyHandler(h);
  h->Release();
  std::deque<IBytesWLenPriority*> rest;
  {
    CCSGuard g(&sendLock_);
    // The wait handles are cleared before the channel they belong to is freed.
    readWait_ = writeWait_ = closedWait_ = nullptr;
    TqLRPCQDisconnect(channel_);
    TqLRPCQFree(channel_);
    channel_ = nullptr;
    rest.swap(sendList_);
    queuedBytes_ = 0;
    sendCount_ = 0;
  }
  for (IBytesWLenPriority* b : rest) b->Release();
  TQLOG_GATED(TqLogInfoEx, "lrpcqserv", "Connection 0x%p-%d disconnected;LUID 0x%I64X;  err %s",
              static_cast<void*>(static_cast<IConnection*>(this)), static_cast<int>(refs()), luid_,
              TqErrGetDescrStr(code));
  // Removing the link last may drop the list's reference; the caller's own reference keeps the
  // object until it returns.
  manager_->LocalLinks().Remove(this);
}

}  // namespace conn
