// Local-queue links: programs on the router's machine connect through the local queue
// (LRPCQ, TqSys.h) instead of TCP. The router runs one server, "lrpcqserv_<port>"; every
// channel it accepts becomes a CLRPCQConnection, an IConnection with its own read thread and
// write thread carrying the same handler stack as a TCP link. Only its deferred disconnects
// go through the task pool.
//
// Sending: a buffer goes straight into the ring when nothing waits in the send list; when the
// ring is full (or something waits already) it is appended to the send list, and the write
// thread writes the list in order as the reader makes room (so a direct write never overtakes
// a queued buffer). Receiving: the read thread hands each packet to the handler in ring order
// and blocks on the channel's events beside its stop flag when there is none (while receiving
// is suspended, on its stop and resume events); what the packet's messages post to links it
// sends itself after the packet (iocp::CKeepWork).
//
// Locks: the send lock guards the send list, the flags and the channel's write side; the
// handover lock orders callers that pass their own lock. The list of local links has its own
// lock, never held while a link is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "TqSys.h"
#include "common/rc.h"
#include "common/router_module.h"
#include "router/common/lock_handover.h"
#include "router/core/engine/live_counter.h"
#include "router/core/engine/sync.h"
#include "router/core/engine/thread.h"

namespace conn {

class CManager;
class CLRPCQConnection;

// Live-object counter of the local-queue link's host record (defined in lrpcq_connection.cpp).
extern engine::LiveCounter kLiveLRPCQHostInfo;  // "CLRPCQConnection::HostInfo"

// The list of local links, one reference per entry.
class CLocalLinks {
 public:
  void Add(CLRPCQConnection* link);
  void Remove(CLRPCQConnection* link);
  // Closes every link whose LUID is below the limit (every link for all ones).
  void CloseOlder(bool graceful, uint64_t luidLimit);
  size_t Count();
  // The links with a reference each (for tests and statistics).
  std::vector<CLRPCQConnection*> Snapshot();

 private:
  CCS lock_{true};
  std::list<CLRPCQConnection*> links_;  // lock_
};

class CLRPCQServer {
 public:
  CLRPCQServer() = default;
  ~CLRPCQServer();
  void SetOwner(CManager* owner) { owner_ = owner; }
  TqErr Start(const char* name);
  void Stop();
  uint32_t PeerAliveTimeout() const { return peerAlive_; }

 private:
  static uint32_t listenRoutine(void* self);
  uint32_t listenTimeout_ = 500;
  uint32_t peerAlive_ = 180000;
  LrpcqServer* server_ = nullptr;
  CThreadWithStop thread_;
  CManager* owner_ = nullptr;
  bool started_ = false;
};

class CLRPCQConnection final : public IConnection {
 public:
  class HostInfo final : public tq::RefCounted<IConnectionHostsInfo> {
   public:
    const char* GetHost() override { return "127.0.0.1"; }
    uint32_t GetPort() override { return 0; }
    uint32_t GetPeerProcessId() override { return pid_.load(std::memory_order_relaxed); }
    void SetPeerProcessId(uint32_t pid) { pid_.store(pid, std::memory_order_relaxed); }

   private:
    std::atomic<uint32_t> pid_{0};
    engine::LiveMark<kLiveLRPCQHostInfo> live_;
  };

  CLRPCQConnection(uint64_t luid, CManager* manager);

  int32_t AddRef() override { return refs_.increment(); }
  int32_t Release() override;

  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return false; }
  bool IsLocal() override { return true; }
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
  IConnectionHostsInfo* GetHostsInfo() override { return hostInfo_; }

  // Listener thread: takes the channel over (*channel cleared) on success. An event of the
  // link that could not be made fails the open (0x3, the reason logged) before anything
  // starts.
  TqErr Open(LrpcqChannel** channel);
  void SetPeerAliveTimeout(uint32_t ms) { peerAlive_ = ms; }
  // Once; later calls return 0 at once. On the link's own threads it moves to a pool thread.
  TqErr Disconnect(TqErr code, bool graceful);
  // Waits for both threads; when one still runs the finish is re-tried on a pool thread.
  void FinishDisconnect(TqErr code);

  uint32_t QueuedBytes();
  uint32_t QueuedCount();
  void SetMaxQueueBytes(uint32_t bytes) { maxQueueBytes_ = bytes; }

 private:
  ~CLRPCQConnection() override;
  static uint32_t readRoutine(void* self);
  static uint32_t writeRoutine(void* self);
  TqErr readLoop();
  TqErr writeLoop();
  void handOver(ICs* callerLock);
  // Signals both threads to stop and wakes the read thread from its wait on the channel.
  void stopThreads();
  // Send lock held.
  TqErr sendOne(IBytesWLenPriority* buffer);
  void append(IBytesWLenPriority* buffer);
  TqErr sendWithErrorClose(IBytesWLenPriority* buffer, ICs* callerLock);
  void setSendEnabled(bool on);
  // The errno of the first of the link's events that could not be made; 0 when all were.
  int eventsError();
  bool onOwnThread();
  long refs() const { return refs_.value(); }

  tq::RefCount refs_;
  HostInfo* hostInfo_;
  LrpcqChannel* channel_ = nullptr;
  IConnHandler* handler_ = nullptr;
  uint64_t luid_;
  uint32_t peerAlive_ = 0;
  // The link's own events (the threads' stop events among them) may fail to be made when the
  // process is out of descriptors: Open then refuses this link alone.
  CThreadWithStop readThread_{CEvent::kMayFail};
  CThreadWithStop writeThread_{CEvent::kMayFail};
  std::deque<IBytesWLenPriority*> sendList_;  // sendLock_; one reference each
  uint32_t queuedBytes_ = 0;                  // sendLock_
  uint32_t maxQueueBytes_;
  uint32_t sendCount_ = 0;                    // sendLock_
  std::atomic<uint32_t> recvPaused_{1};
  uint32_t disconnecting_ = 0;                // sendLock_
  bool sendEnabled_ = true;                   // sendLock_
  CEvent resumeEvent_{true, false, CEvent::kMayFail};
  CEvent dataEvent_{false, false, CEvent::kMayFail};
  CCS sendLock_{true};
  tq::LockHandOver handoverLock_;
  // Raised once by stopThreads: the read thread waits on it beside the channel's events.
  uint32_t readStop_ = 0;
  LrpcqWaitHandle readWait_ = nullptr;
  LrpcqWaitHandle writeWait_ = nullptr;
  LrpcqWaitHandle closedWait_ = nullptr;
  CManager* manager_;
};

}  // namespace conn
