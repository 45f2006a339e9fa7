// conn::CConnection: one TCP link of the router, incoming (accepted by the listener) or
// outgoing (this router connects, and re-connects after failures with a growing delay).
//
// States (every change increments the generation; tasks and callbacks carry the generation
// they were made for and do nothing once it changed):
//   0 idle  1 connecting  2 connected  3 ready for send  4 receiving
//   5 closing, waiting for queued sends  6 closing, waiting for pending IO
//
// Outgoing: 0 -Connect-> 1 -connected-> 2 -> 3 (handler told) -> 4 -close-> 5 -> 6 -> 0 ->
// reconnect job -> Connect ... until dead, the attempt limit or a scheduler failure; then the
// manager removes the link. Incoming: 2 -StartIncoming-> 3 -> 4 -close-> 5 -> 6 -> 0 ->
// removed (incoming links are dead after a close).
//
// Locks: the link lock (CIocpSock's CCSI) guards every field; the connect thread touches only
// the socket it was given, its event and the hosts (whose current entry is replaced
// atomically). Handler calls that may call back into the link are made with the lock handed
// over or released; the link re-checks state and generation afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/rc.h"
#include "common/router_module.h"
#include "router/common/lock_handover.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/live_counter.h"
#include "router/core/engine/thread.h"
#include "router/core/links/iocp_sock.h"

namespace conn {

class CDataDisp;
class CManager;

// Live-object counters of the TCP link's classes (defined in connection.cpp).
extern engine::LiveCounter kLiveCConnectionHostsInfo;  // "conn::CConnection::HostsInfo"
extern engine::LiveCounter kLiveCSchRecTask;           // "conn::CConnection::CSchRecTask"
extern engine::LiveCounter kLiveCSuspRecvIoMsg;        // "conn::CConnection::CSuspRecvIoMsg"

class CConnection : public CIocpSock, public IConnection {
 public:
  class HostsInfo final : public tq::RefCounted<IConnectionHostsInfo> {
   public:
    // Blanks removed, split at ';', empty pieces skipped; every host on the one port.
    HostsInfo(const char* description, uint32_t port);
    const char* GetHost() override { return current_.load()->c_str(); }
    uint32_t GetPort() override { return port_.load(); }
    // The first call keeps the first entry; later calls move to the next, round the list.
    void NextHost();
    size_t Count() const { return hosts_.size(); }

   private:
    struct Entry {
      std::string host;
      uint32_t port;
    };
    std::vector<Entry> hosts_;  // fixed after construction
    uint32_t index_ = 0;        // link lock
    bool first_ = true;         // link lock
    std::atomic<const std::string*> current_;
    std::atomic<uint32_t> port_;
    engine::LiveMark<kLiveCConnectionHostsInfo> live_;
  };

  // sock -1: outgoing (state 0); otherwise incoming on that socket (state 2).
  CConnection(CManager* manager, uint32_t key, uint64_t luid, const char* hosts, uint32_t port,
              bool local, int sock);

  // IRc
  int32_t AddRef() override { return refs_.increment(); }
  int32_t Release() override;

  // IConnection
  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return outgoing_; }
  bool IsLocal() override { return local_; }
  TqErr Connect(ICs* callerLock) override;
  void Close(bool setDead, bool graceful, ICs* callerLock) override;
  TqErr SendCopy(const void* data, uint32_t len, uint8_t priority, ICs* callerLock) override;
  TqErr SendQueue(IBytesPriorProtPtrList* queue, ICs* callerLock) override;
  TqErr Send(IBytesWLenPriority* buffer, ICs* callerLock) override;
  TqErr PostCopy(const void* data, uint32_t len, uint8_t priority) override;
  TqErr PostCopyOf(IBytesWLenPriority* buffer) override;
  TqErr PostBuffer(IBytesWLenPriority* buffer) override;
  void SuspendRecvNow(ICs* callerLock) override;
  void SuspendRecv() override;
  void ResumeRecv() override;
  IConnectionHostsInfo* GetHostsInfo() override { return hosts_; }

  // Used by the manager.
  void AttachHandler(IConnHandler* handler);
  IConnHandler* DetachHandler();  // the link's reference goes to the caller
  bool StartIncoming();
  uint32_t Key() const { return key_; }

  // Seen by tests.
  uint32_t State();
  uint32_t Attempts();
  uint32_t Delay();
  uint64_t BytesReceived() const { return bytesReceived_.load(); }
  uint64_t BytesSent() const { return bytesSent_.load(); }

  // Task steps (pool threads), each with the generation its task was made for.
  void OnConnectResult(uint32_t generation, bool success, uint32_t error);
  void OnNotif(uint32_t generation, int kind);
  void OnReconnectTask(uint32_t generation, ICs* orderLock);
  void OnSuspendTask(uint32_t generation, bool suspend, ICs* orderLock);

 protected:
  ~CConnection() override;

  void OnRecv(const void* data, uint32_t length) override;
  void OnError(uint32_t error) override;
  void OnAllSent() override;
  void OnSent(uint32_t length) override;
  const void* OwnerForLog() override { return static_cast<IConnection*>(this); }
  // The rest of a large body being received goes straight into the dispatcher's block.
  uint8_t* RecvTarget(uint32_t* room, uint32_t* ahead) override;
  void RecvTargetDone() override;
  // Ready or receiving: OnAllSent only leaves the lock, so a completion may run where the
  // write was made (while closing it waits for the pool as before).
  bool SendsCompleteInline() override { return state_ == 3 || state_ == 4; }

 private:
  static uint32_t connectThreadRoutine(void* self);
  void handOver(ICs* callerLock);
  void setState(uint32_t state) {
    state_ = state;
    ++generation_;
  }
  void applySocketOptions(int sock);
  // Link lock held; always leaves it.
  void closeProcedure();
  bool startReconnect();
  void postNotif(int kind);
  int32_t refs() const { return refs_.value(); }
  const char* host() { return hosts_->GetHost(); }

  tq::RefCount refs_;
  CManager* manager_;
  uint32_t key_;
  uint64_t luid_;
  bool outgoing_;
  bool local_;
  HostsInfo* hosts_;
  IConnHandler* handler_ = nullptr;
  CDataDisp* dispatcher_ = nullptr;  // above handler_ (one reference), null when not ours
  CDataDisp* lender_ = nullptr;      // receive loop only: the one that lent its block now
  uint32_t state_;
  uint32_t generation_ = 0;
  bool dead_ = false;
  bool closeReasonSet_ = false;
  uint32_t closeReason_ = 0;
  bool graceful_ = false;
  CThreadWithStop* connectThread_ = nullptr;  // outgoing links only
  int connectSock_ = -1;
  uint32_t connectGeneration_ = 0;
  bool closing_ = false;
  uint32_t attempts_ = 1;
  uint32_t delay_;
  ISchJob* reconnectJob_ = nullptr;
  uint32_t connectedAt_ = 0;
  StatModule* stats_ = nullptr;
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<uint64_t> bytesSent_{0};
  TqTIME createTime_{};
  uint32_t statPort_ = 0;
  const char* statHost_ = nullptr;
  tq::LockHandOver handoverLock_;
};

}  // namespace conn
