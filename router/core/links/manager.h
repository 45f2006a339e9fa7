// conn::CManager: owns every TCP link of the router and the means to reach them: a table of
// 2000 cells indexed by the links' IOCP keys, the key pool, the LUID counter, the links' INI
// settings, the listener (its base), the local-queue server with its list of local links and
// the router-wide statistics "Network@Router".
//
// The module host starts it (Init) and stops it (Shutdown) and forwards two of its
// operations to the modules: Connect (IModuleServices::Connect) and CloseConnections
// (IModuleServices::CloseConnections). It is also the key resolver of the task pool: the
// readiness of the socket with key k goes to the link in cell k - 1.
//
// Locks: each cell has its own lock, the key pool and the LUID counter one each; no two are
// held together, except that CloseConnections holds a cell's lock while it calls into the
// cell's link. A link found by key is used only with a reference taken under the cell's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "router/core/engine/iocp.h"
#include "router/core/engine/sync.h"
#include "router/core/links/connection.h"
#include "router/core/links/key_pool.h"
#include "router/core/links/listener.h"
#include "router/core/links/lrpcq_connection.h"

namespace conn {

class CManager : public CListener, public iocp::IKeyResolver {
 public:
  static constexpr uint32_t kCells = 2000;
  static constexpr uint64_t kAllLuids = ~0ull;
  static constexpr uint32_t kFlagOutgoing = 1;
  static constexpr uint32_t kFlagIncoming = 2;
  // The send-queue limit of a link when the INI names none (the local queue's as well).
  static constexpr uint32_t kDefaultMaxQueueBytes = 100u << 20;

  CManager();
  ~CManager() override;

  // Settings, local addresses, listener on port (0: a free port), local-queue server
  // "lrpcqserv_<port>", statistics. The first failure is returned.
  TqErr Init(uint32_t port, iocp::CIocp* iocp);
  void Shutdown();

  TqErr AddNewConnection(const char* host, uint32_t port, bool local, int sock,
                         CConnection** out);
  void RemoveConnection(CConnection* link);
  // index = key - 1; the link with a reference of the caller's, or null.
  CConnection* FindByKey(uint32_t index);
  TqErr CloseConnections(bool setDead, bool graceful, uint32_t flags, uint64_t luidLimit);
  // An outgoing link to hosts ("a;b;c") on port; it connects when asked to
  // (IMsgConnection::Connect). out (may be null) receives the link's IMsgConnection.
  TqErr Connect(const char* hosts, uint32_t port, bool isDef, IMsgConnection** out);
  TqErr UpdateAdapterStats() override;

  bool DispatchSocketEvent(uint32_t slot, uint32_t events) override;

  // For the links.
  iocp::CIocp* Iocp() const { return iocp_; }
  uint64_t NextLuid();
  uint32_t RetryCount() const { return retryCount_; }
  uint32_t RetryDelay() const { return retryDelay_; }
  uint32_t RetryDelayInc() const { return retryDelayInc_; }
  uint32_t RetryDelayMax() const { return retryDelayMax_; }
  bool NoDelayIn() const { return nodelayIn_; }
  bool NoDelayOut() const { return nodelayOut_; }
  uint32_t RecvBufSize() const { return recvBufSize_; }
  // "LocalConn_MaxQueueBytes" / "RemoteConn_MaxQueueBytes" (0: no limit).
  uint32_t MaxQueueBytes(bool local) const {
    return local ? localMaxQueueBytes_ : remoteMaxQueueBytes_;
  }
  uint32_t SendMaxBytes() const { return sendMaxBytes_; }
  uint32_t SockSendBufKb() const { return sockSendBufKb_; }
  uint32_t SockRecvBufKb() const { return sockRecvBufKb_; }
  void AddBytesReceived(uint64_t n) { bytesReceived_.fetch_add(n); }
  void AddBytesSent(uint64_t n) { bytesSent_.fetch_add(n); }
  void LinkCreated() { linkCount_.fetch_add(1); }
  void LinkDestroyed() { linkCount_.fetch_sub(1); }
  uint32_t OutgoingCreated() { return outgoingCount_.fetch_add(1) + 1; }
  uint32_t OutgoingDestroyed() { return outgoingCount_.fetch_sub(1) - 1; }

  // Seen by tests and the statistics.
  uint32_t LinkCount() const { return linkCount_.load(); }
  uint64_t TotalBytesReceived() const { return bytesReceived_.load(); }
  uint64_t TotalBytesSent() const { return bytesSent_.load(); }
  const std::vector<uint32_t>& LocalAddresses() const { return localAddresses_; }
  CLocalLinks& LocalLinks() { return localLinks_; }
  CLRPCQServer& LocalServer() { return lrpcq_; }
  uint32_t AdapterCount() {
    CCSGuard g(&adapterLock_);
    return adapterCount_;
  }
  // The settings alone (Init reads them first); 0 or 0x201C.
  TqErr ReadSettings();

 protected:
  void List_OnAccept(int sock, const platform::PeerAddress& peer) override;

 public:
  // The handler stack of a new link (the per-link dispatcher and its crypto object). Tests
  // override it to watch the transport alone.
  virtual TqErr CreateHandler(IConnection* link, IConnHandler** handler, bool isDef,
                              IMsgConnection** msgConn);
  virtual void DestroyHandler(IConnHandler* handler);

 private:
  struct Cell {
    CCS lock{true};
    CConnection* link = nullptr;  // lock; one reference
  };
  struct Adapter {
    char address[256];
    StatModule* stats;
  };

  TqErr collectLocalAddresses();
  void registerStats();
  void unregisterStats();
  void unregisterAdapters();

  iocp::CIocp* iocp_ = nullptr;
  Cell cells_[kCells];
  CKeyPool keys_{kCells};
  CCS luidLock_{true};
  uint64_t luid_ = 0;  // luidLock_
  std::vector<uint32_t> localAddresses_;  // fixed after Init
  uint32_t retryCount_ = 0;
  uint32_t retryDelay_ = 5000;
  uint32_t retryDelayInc_ = 20;
  uint32_t retryDelayMax_ = 180000;
  bool nodelayIn_ = false;
  bool nodelayOut_ = false;
  uint32_t recvBufSize_ = 1024 * 1024;
  uint32_t localMaxQueueBytes_ = kDefaultMaxQueueBytes;
  uint32_t remoteMaxQueueBytes_ = kDefaultMaxQueueBytes;
  uint32_t sendMaxBytes_ = 1024 * 1024;
  uint32_t sockSendBufKb_ = 1024;
  uint32_t sockRecvBufKb_ = 1024;
  int32_t checkDelay_ = 10000;
  CLocalLinks localLinks_;
  CLRPCQServer lrpcq_;
  StatModule* stats_ = nullptr;
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<uint32_t> linkCount_{0};
  std::atomic<uint32_t> outgoingCount_{0};
  char hostName_[256] = "Unknown";
  char domain_[256] = "Unknown";
  CCS adapterLock_{true};
  Adapter adapters_[255] = {};
  uint32_t adapterCount_ = 0;  // adapterLock_
};

}  // namespace conn
