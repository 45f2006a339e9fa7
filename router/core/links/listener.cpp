#include "router/core/links/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.h"
#include "router/core/links/link_services.h"

namespace conn {

CListener::~CListener() { Stop(); }

bool CListener::acceptCondition(const sockaddr* peer, socklen_t length) const {
  if (!peer || length != sizeof(sockaddr_in) || peer->sa_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
  return !(blackList_ && blackList_->Matches(in->sin_addr.s_addr));
}

TqErr CListener::Create(uint32_t port, int) {
  CCSGuard g(&lock_);
  int fd = -1;
  int err = platform::tcpSocketCreate(&fd);
  if (err) {
    TqLogFatalEx("conn", "Couldn't create listener socket;sock_err %r", err);
    return TQERR_CONN_SOCK_CREATE;
  }
  TQLOG_GATED0(TqLogInfoEx, "conn", "Listener socket created;sock 0x%X", fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (Bind(fd, port) != 0) {
    TqLogFatalEx("conn", "Couldn't bind listener socket with port;sock_err %r;port %u", errno, port);
    ::close(fd);
    return TQERR_CONN_SOCK_BIND;
  }
  if (::listen(fd, 5) != 0) {
    TqLogFatalEx("conn", "Couldn't start listening;sock_err %r;backlog %d", errno, 5);
    ::close(fd);
    return TQERR_CONN_SOCK_LISTEN;
  }
  if (platform::socketSetNonBlocking(fd, true) != 0) {
    TqLogFatalEx("conn", "Couldn't associate event with listener socket;sock_err %r", errno);
    ::close(fd);
    return TQERR_CONN_SOCK_EVTSELECT;
  }
  sock_ = fd;
  return 0;
}

uint32_t CListener::BoundPort() {
  CCSGuard g(&lock_);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (sock_ == -1 || getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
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
  thread_.listenSock = sock_;
  ILinkServices* s = LinkServices();
  err = thread_.StartWatched("Listener", &threadRoutine, this, s ? s->GetWatchDog() : nullptr,
                             30000, 300000);
  if (err) {
    TqLogFatalWithCodeEx(err, "conn", "Couldn't start listener thread;sys_err %r", errno);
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
  started_ = false;
  thread_.SignalStop();
  thread_.Stop(1000);
  CBaseSock::Close(0);
  TQLOG_GATED(TqLogInfoEx, "conn", "Listener stopped");
}

void CListener::acceptOne() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(thread_.listenSock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      TqLogFatalEx("conn", "Couldn't accept ingoing connection;sock_err %r", errno);
      return;
    }
    if (!acceptCondition(reinterpret_cast<sockaddr*>(&peer), len)) {
      // Refused callers leave no trace in the log.
      ::close(fd);
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    TQLOG_GATED(TqLogInfoEx, "conn", "Incoming connection accepted;sock 0x%X;ip '%s';port %u", fd,
                ip, static_cast<unsigned>(ntohs(in->sin_port)));
    List_OnAccept(fd, in);
  }
}

uint32_t CListener::threadRoutine(void* p) {
  auto* self = static_cast<CListener*>(p);
  ILinkServices* s = LinkServices();
  IThreadWatchDog* dog = s ? s->GetWatchDog() : nullptr;
  // Address changes: a route netlink socket subscribed to the IPv4 address group.
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      TQLOG_GATED(TqLogErrorEx, "conn", "Couldn't register notification about change ip addr %r", errno);
      ::close(nl);
      nl = -1;
    }
  } else {
    TQLOG_GATED(TqLogErrorEx, "conn", "Couldn't register notification about change ip addr %r", errno);
  }
  TQLOG_GATED0(TqLogInfoEx, "conn", "Listener thread started");
  for (;;) {
    if (dog) dog->SetIdle();
    struct pollfd fds[3] = {{self->thread_.listenSock, POLLIN, 0},
                            {self->thread_.StopEvent().Handle().fd(), POLLIN, 0},
                            {nl, POLLIN, 0}};
    int n = ::poll(fds, nl >= 0 ? 3 : 2, -1);
    if (dog) dog->SetBusy();
    if (n < 0) {
      if (errno == EINTR) continue;
      TQLOG_GATED(TqLogErrorEx, "conn", "Unexpected error in listener");
      TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
      continue;
    }
    if (fds[1].revents || self->thread_.StopSignalled()) break;
    if (nl >= 0 && fds[2].revents) {
      char buf[8192];
      while (::recv(nl, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      TQLOG_GATED(TqLogInfoEx, "conn", "Ip Addresses changed");
      self->UpdateAdapterStats();
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
      continue;
    }
    if (fds[0].revents & POLLIN) self->acceptOne();
  }
  if (dog) dog->SetIdle();
  TQLOG_GATED(TqLogInfoEx, "conn", "Listener thread stopped");
  if (nl >= 0) ::close(nl);
  return 0;
}

}  // namespace conn
