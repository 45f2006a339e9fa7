/*
 * Opens the non-blocking listening socket and runs the listener thread. That thread waits on three
 * descriptors: its stop event, the listening socket and an address watch. It accepts every waiting
 * caller and hands each one to List_OnAccept. When an accept fails it drops the listening socket
 * from the wait for a while. Start and Stop keep started_ in step with the thread's life under
 * lock_.
 */
#include "router/core/links/listener.h"

#include <errno.h>

#include "platform/clock.h"
#include "platform/net_watch.h"
#include "platform/socket.h"
#include "router/core/links/link_services.h"

namespace conn {

CListener::~CListener() { Stop(); }

bool CListener::acceptCondition(const platform::PeerAddress& peer) const {
  if (!peer.ipv4) return false;
  return !(blackList_ && blackList_->Matches(peer.address));
}

// Each failure after the socket is created closes fd before returning, and sock_ is set only once
// every step has succeeded.
TqErr CListener::Create(uint32_t port, int) {
  CCSGuard g(&lock_);
  int fd = -1;
  int err = platform::tcpSocketCreate(&fd);
  if (err) {
    TqLogFatalEx("conn", "Couldn't create listener socket;sock_err %r", err);
    return TQERR_CONN_SOCK_CREATE;
  }
  TQLOG_GATED0(TqLogInfoEx, "conn", "Listener socket created;sock 0x%X", fd);
  platform::socketSetReuseAddress(fd);
  if ((err = platform::socketBindAny(fd, static_cast<uint16_t>(port))) != 0) {
    TqLogFatalEx("conn", "Couldn't bind listener socket with port;sock_err %r;port %u", err, port);
    platform::socketClose(fd);
    return TQERR_CONN_SOCK_BIND;
  }
  if ((err = platform::socketListen(fd, platform::kListenBacklog)) != 0) {
    TqLogFatalEx("conn", "Couldn't start listening;sock_err %r;backlog %d", err,
                 platform::kListenBacklog);
    platform::socketClose(fd);
    return TQERR_CONN_SOCK_LISTEN;
  }
  if ((err = platform::socketSetNonBlocking(fd, true)) != 0) {
    TqLogFatalEx("conn", "Couldn't associate event with listener socket;sock_err %r", err);
    platform::socketClose(fd);
    return TQERR_CONN_SOCK_EVTSELECT;
  }
  sock_ = fd;
  return 0;
}

uint32_t CListener::BoundPort() {
  CCSGuard g(&lock_);
  uint16_t port = 0;
  // Returns 0 when no socket exists or the port query fails.
  if (sock_ == -1 || platform::socketLocalPort(sock_, &port) != 0) return 0;
  return port;
}

TqErr CListener::Start(uint32_t port) {
  CCSGuard g(&lock_);
  if (started_) {
    TQLOG_GATED(TqLogWarningEx, "conn", "Listener already started");
    return TQERR_CONN_INVSTATE_LISTENER;
  }
  TqErr err = Create(port, 0);
  if (err) return err;
  thread_.owner = nullptr;
  // The thread works on this copy of the descriptor, not on sock_.
  thread_.listenSock = sock_;
  ILinkServices* s = LinkServices();
  err = thread_.StartWatched("Listener", &threadRoutine, this, s ? s->GetWatchDog() : nullptr,
                             30000, 300000);
  if (err) {
    TqLogFatalWithCodeEx(err, "conn", "Couldn't start listener thread;sys_err %r", errno);
    // Closing the socket here lets a later Start create it afresh; started_ stays false.
    CBaseSock::Close(0);
    return err;
  }
  started_ = true;
  TQLOG_GATED0(TqLogInfoEx, "conn", "Listener started");
  return 0;
}

void CListener::Stop() {
  CCSGuard g(&lock_);
  if (!started_) return;
  // The socket is closed only after the stop has been signalled and waited for (up to 1000 ms), so
  // the thread is not left waiting on a descriptor that has gone.
  started_ = false;
  thread_.SignalStop();
  thread_.Stop(1000);
  CBaseSock::Close(0);
  TQLOG_GATED(TqLogInfoEx, "conn", "Listener stopped");
}

bool CListener::acceptAll() {
  // The socket is non-blocking, so the loop drains every queued caller until EWOULDBLOCK; EINTR
  // and ECONNABORTED retry at once.
  for (;;) {
    int fd = -1;
    platform::PeerAddress peer;
    int err = platform::socketAccept(thread_.listenSock, &fd, &peer);
    if (err == EWOULDBLOCK) return false;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err) {
      // Out of descriptors (or another failure that a retry at once would meet again): the
      // caller stays queued; the thread pauses and tries again, logging once per period.
      uint64_t now = platform::monotonicMs();
      if (!acceptLogged_ || now - acceptLoggedMs_ >= kAcceptLogPeriodMs) {
        TqLogFatalEx("conn", "Couldn't accept ingoing connection;sock_err %r", err);
        acceptLogged_ = true;
        acceptLoggedMs_ = now;
      }
      return true;
    }
    acceptLogged_ = false;  // the next failure starts a new period at once
    if (!acceptCondition(peer)) {
      // Refused callers leave no trace in the log.
      platform::socketClose(fd);
      continue;
    }
    // Sixteen bytes hold the longest dotted quad plus its terminator.
    char ip[16] = {};
    platform::ipv4Text(peer.address, ip, sizeof ip);
    TQLOG_GATED(TqLogInfoEx, "conn", "Incoming connection accepted;sock 0x%X;ip '%s';port %u", fd,
                ip, static_cast<unsigned>(peer.port));
    // From here the socket belongs to the callee; the listener never closes it.
    List_OnAccept(fd, peer);
  }
}

uint32_t CListener::threadRoutine(void* p) {
  auto* self = static_cast<CListener*>(p);
  ILinkServices* s = LinkServices();
  IThreadWatchDog* dog = s ? s->GetWatchDog() : nullptr;
  platform::AddressWatch watch;
  if (int err = watch.open())
    TQLOG_GATED(TqLogErrorEx, "conn", "Couldn't register notification about change ip addr %r", err);
  TQLOG_GATED0(TqLogInfoEx, "conn", "Listener thread started");
  // The listening socket is left out of the wait while accepts pause, until resumeMs.
  bool paused = false;
  uint64_t resumeMs = 0;
  for (;;) {
    uint64_t now = platform::monotonicMs();
    // The pause ends by the clock even when the wait returned because of another descriptor.
    if (paused && now >= resumeMs) paused = false;
    if (dog) dog->SetIdle();
    const int fds[3] = {self->thread_.StopEvent().Handle().fd(),
                        paused ? -1 : self->thread_.listenSock, watch.fd()};
    bool readable[3] = {}, failed[3] = {};
    size_t ready = 0;
    // While paused, the wait lasts only until resumeMs, converted from milliseconds to nanoseconds
    // (for example, 40 ms left gives 40000000).
    int64_t limitNs = paused ? static_cast<int64_t>(resumeMs - now) * 1000000 : -1;
    int err = platform::socketWaitReadable(fds, 3, limitNs, readable, failed, &ready);
    if (dog) dog->SetBusy();
    // Having no error and nothing ready while paused means the wait timed out.
    if (paused && !err && ready == 0) paused = false;  // the pause ran out
    if (err) {
      if (err == EINTR) continue;
      TQLOG_GATED(TqLogErrorEx, "conn", "Unexpected error in listener");
      TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
      continue;
    }
    // The stop is checked before address changes and accepts, so it wins over callers still
    // queued.
    if (readable[0] || failed[0] || self->thread_.StopSignalled()) break;
    if (readable[2] || failed[2]) {
      watch.drain();
      TQLOG_GATED(TqLogInfoEx, "conn", "Ip Addresses changed");
      self->UpdateAdapterStats();
    }
    if (paused) continue;
    if (failed[1]) {
      TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
      paused = true;
    } else if (readable[1]) {
      paused = self->acceptAll();
    }
    // The pause is counted from after acceptAll returns, so it lasts a full kAcceptPauseMs
    // whatever time the accepts took.
    if (paused) resumeMs = platform::monotonicMs() + kAcceptPauseMs;
  }
  // The watchdog is set idle again before the thread exits.
  if (dog) dog->SetIdle();
  TQLOG_GATED(TqLogInfoEx, "conn", "Listener thread stopped");
  return 0;
}

}  // namespace conn
