// conn::CListener: the router's listening TCP socket and the listener thread that accepts
// incoming connections and hands each to the connection manager (which derives from it). The
// same thread watches the host's IPv4 addresses (platform::AddressWatch) and refreshes the
// adapter statistics when they change.
//
// An accept that fails (out of descriptors, above all) leaves the caller queued in the
// backlog; the thread then logs the failure at most once per kAcceptLogPeriodMs (a run of
// failures ended by an accept starts a new period) and stops watching the listening socket for
// kAcceptPauseMs, so that it neither spins nor floods the log, and takes the caller once
// descriptors are free again.
//
// Linux has no conditional accept: a caller that the accept condition refuses (not IPv4, or
// on the black list) is accepted and closed at once, without a log line.
//
// Start and Stop run on the caller's thread under the listener's lock; accepting runs on the
// listener thread only.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "router/core/engine/ip_list.h"
#include "router/core/engine/sync.h"
#include "router/core/engine/thread.h"
#include "router/core/links/iocp_sock.h"

namespace conn {

class CManager;

class CListThread : public CThreadWithStop {
 public:
  CManager* owner = nullptr;
  int listenSock = -1;
};

class CListener : public CBaseSock {
 public:
  static constexpr uint32_t kAcceptPauseMs = 100;
  static constexpr uint32_t kAcceptLogPeriodMs = 10000;

  CListener() = default;
  ~CListener() override;

  // 0; 0x2010 CONN:INVSTATE_LISTENER when started already; the errors of Create; the
  // thread start's code.
  TqErr Start(uint32_t port);
  void Stop();
  // Creates, binds and arms the listening socket (backlog platform::kListenBacklog). 0x2000,
  // 0x2001, 0x2005.
  TqErr Create(uint32_t port, int unused);
  // The port the socket is bound to (the one the system chose for port 0).
  uint32_t BoundPort();

  // The process's black list of TCP callers (not owned; null: none). Before Start: the
  // listener thread reads it unlocked.
  void SetBlackList(const CIPList* list) { blackList_ = list; }
  // Whether a caller may stay: an IPv4 address that the black list does not match.
  bool acceptCondition(const platform::PeerAddress& peer) const;

 protected:
  // Listener thread: an accepted socket and its peer; the callee owns the socket.
  virtual void List_OnAccept(int sock, const platform::PeerAddress& peer) = 0;
  // Listener thread: the host's addresses changed.
  virtual TqErr UpdateAdapterStats() = 0;

 private:
  static uint32_t threadRoutine(void* self);
  // True when the accepts should pause (a failure other than "nobody waits").
  bool acceptAll();

  CCS lock_{true};
  CListThread thread_;
  bool started_ = false;  // lock_
  const CIPList* blackList_ = nullptr;
  // Listener thread only: whether and when (platform::monotonicMs) an accept failure was
  // logged last.
  bool acceptLogged_ = false;
  uint64_t acceptLoggedMs_ = 0;
};

}  // namespace conn
