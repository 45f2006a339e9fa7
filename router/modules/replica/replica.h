// The replication fast link ":RouterReplica:": a replication server program of this machine
// hands its datastream records to the router over a local queue (LRPCQ server
// "TqRepl_FastLink_<node>") instead of posting one message per subscriber; the router cuts each
// record into one LLMsg 0x11000 (eRepl 0x11001) per destination, sent to the destination
// node's router, whose module delivers it to the program as 0x12001 (eRepl 0x12000). The
// record and message formats are drawn in common/wire/fast_link_record.h.
//
// A channel's first two packets are its handshake: the application name with its NUL, then a
// u32 protocol version (12, or above 99 for eRepl). A channel is served only when that name is
// a logged-in local program of this router and the process that asked for the channel (as the
// kernel reports it) is the one holding that program's link, so that no process can post under
// another program's name; any other channel is deleted before a record is read.
//
// Threads: the listening thread of the server (while the router has a node name), one receive
// thread per channel, pool threads for the deletions a receive thread asks for, the dedicated
// thread (link notifications, node-name changes) and the stopping thread. The channel list and
// the channel names are guarded by the server's lock; channels are taken out of the list under
// it and stopped and destroyed outside it, each by exactly one deleter. A receive thread never
// deletes its own channel: it posts the deletion to the task pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/router_module.h"
#include "platform/thread.h"
#include "platform/wait_event.h"

namespace NS_RouterReplica {

constexpr uint32_t kTypeFirst = 0x11000;
constexpr uint32_t kTypeLast = 0x11FFF;
constexpr uint32_t kTypeReplFastLink = 0x11000;   // LLT_REPL_FASTLINK
constexpr uint32_t kTypeEReplFastLink = 0x11001;  // LLT_EREPL_FASTLINK
constexpr uint32_t kTypeReplToProgram = 0x12001;  // ReplLLMsg
constexpr uint32_t kTypeEReplToProgram = 0x12000; // LLT_APP_FIRST
constexpr uint32_t kReplVersion = 12;
constexpr uint32_t kEReplVersion = 100;
constexpr const char* kServerPrefix = "TqRepl_FastLink_";
constexpr uint32_t kChannelStopMs = 5000;
constexpr uint32_t kListenerStopMs = 2000;
constexpr uint32_t kListenMs = 500;

class RouterReplica;

// A thread of the module: started by createThreadRec, joined with a time limit by
// joinThreadRec.
struct ThreadRec {
  platform::Thread thread;
};

// Allocates the record and starts routine(argument): 0, COMMON:NO_MEMORY or
// COMMON:SYSCALL_FAILED (the record then has no thread).
TqErr createThreadRec(std::unique_ptr<ThreadRec>* record, void* (*routine)(void*), void* argument);
// Waits up to timeoutMs for the thread. True when it ended (or there was none); false when it
// still runs: it is then detached and runs on, and whatever it reaches must stay alive.
bool joinThreadRec(ThreadRec* record, uint32_t timeoutMs);

// Thrown by the CChannel constructor with the failing code.
struct ConstructFailure {
  TqErr code;
};

// One accepted fast link.
class CChannel {
 public:
  // Takes the LRPCQ channel over only when it does not throw.
  CChannel(RouterReplica* module, LrpcqChannel* channel);
  ~CChannel();
  CChannel(const CChannel&) = delete;
  CChannel& operator=(const CChannel&) = delete;

  uint64_t Id() const { return id_; }
  // The process at the program's end of the channel, as the local queue named it (0: none).
  uint32_t Writer() const { return writer_; }
  // Asks the receive thread to stop; false when the stop event could not be set.
  bool RequestStop();
  // The receive thread's routine (argument: the channel).
  static void* ReceiveRoutine(void* channel);

  std::unique_ptr<ThreadRec> receiver;
  std::string name;  // read in the handshake; guarded by the server's lock

 private:
  struct SenderContext {
    bool eRepl = false;
    IRouter* router = nullptr;
    std::string sender;
  };

  TqErr Receive();
  // Reads one packet and hands it to process; the packet is released when process answers 0.
  TqErr ReadPacket(const std::function<TqErr(const uint8_t*, uint32_t)>& process);
  TqErr Forward(const uint8_t* record, uint32_t size, const SenderContext& context);

  RouterReplica* module_;
  LrpcqChannel* channel_ = nullptr;
  platform::EventFd stop_;  // manual reset
  LrpcqWaitHandle readWait_ = nullptr;
  LrpcqWaitHandle closedWait_ = nullptr;
  std::atomic<uint32_t> stopFlag_{0};
  uint64_t id_;
  uint32_t writer_ = 0;
  uint32_t version_ = 0;
};

// The LRPCQ server and its channels.
class CChannelServer {
 public:
  explicit CChannelServer(RouterReplica* module) : module_(module) {}
  ~CChannelServer();

  // Creates the server and starts its listening thread: 0 or the failing code (nothing is
  // left running then).
  TqErr Start(const std::string& serverName);
  // Stops the listening thread and frees the server; nothing when none runs.
  void Stop();
  bool Running() const { return server_ != nullptr; }
  // Takes every channel that matches out of the list, stops and destroys it.
  void DeleteChannels(const std::function<bool(const CChannel&)>& match,
                      const std::string& reason);
  // Stores the name a channel read in its handshake.
  void SetName(CChannel* channel, const std::string& name);
  size_t ChannelCount();

 private:
  struct ListenArgs {
    CChannelServer* self;
    LrpcqServer* server;
  };
  static void* ListenRoutine(void* arguments);
  void Listen(LrpcqServer* server);

  RouterReplica* module_;
  LrpcqServer* server_ = nullptr;  // changed by Start and Stop only
  std::atomic<uint32_t> stopFlag_{0};
  std::unique_ptr<ThreadRec> listener_;
  std::mutex lock_;
  std::list<CChannel*> channels_;  // owned; in accept order; guarded by lock_
};

class RouterReplica final : public IRouterReplica,
                            public ILinkNotifHandler,
                            public ILLMsgTypeProc {
 public:
  explicit RouterReplica(IModuleServices* host);
  ~RouterReplica();

  // IRouterReplica
  void Stop() override;
  void ChangeNodeName(const char* nodeName, int32_t role) override;

  // ILinkNotifHandler: only the close of a local program's link matters.
  void OnLoginSucceeded(IMsgConnection*, bool, bool, const char*) override {}
  void OnLoginSucceededDone(IMsgConnection*, bool, bool, const char*) override {}
  void OnLoginFailed(IMsgConnection*, TqErr) override {}
  void OnClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind,
               const char* address) override;
  int32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() override {
    int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // ILLMsgTypeProc: 0x11000 / 0x11001 from a router, delivered to the destination program.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                     IMsgConnection* link) override;

  // Posts the deletion of the channel to the task pool (nothing when the pool does not
  // accept tasks).
  void DeleteChannelFromWorkingThread(uint64_t channelId, const std::string& reason);
  void DeleteChannelById(uint64_t channelId, const std::string& reason);

  IModuleServices* host() const { return host_; }
  CChannelServer& server() { return server_; }

  // The module of the process, with a reference for the caller; null when none exists.
  static RouterReplica* Acquire();
  static void SetProcessModule(RouterReplica* module);

 private:
  // The node-name change under stateLock_; the fast-link server's name when a live router
  // of another process holds it, else empty.
  std::string ChangeNodeNameLocked(const char* nodeName);

  IModuleServices* host_;
  std::mutex stateLock_;  // orders node-name changes and the stop
  std::string nodeName_;  // guarded by stateLock_
  CChannelServer server_;
  std::atomic<int32_t> refs_{1};
};

}  // namespace NS_RouterReplica
