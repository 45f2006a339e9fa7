// A host for the tests of router modules: the real routing module, task pool, scheduler,
// LLMsg type dispatch and dedicated-call queue (served by a thread of the host's own), with
// links that record what is posted on them. The routing module and the modules under test are
// made with this host through their plug-in entries (common/service_driver.h), as the router's
// loader makes them; the test program links the routing module's objects.
//
//   hosttest::ModuleTestHost host;                   // after the process INI is open
//   host.makeRouter();                               // the routing module of this host
//   host.router->SetNodeName("NODE", 1);
//   auto* prog = host.addLocal(1, "app");            // a logged-in local program
//
// Every link event (login, close) runs on the dedicated thread, to the routing module first
// and then to the registered handlers, as the host's link notifications do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rc.h"
#include "common/router_module.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/scheduler.h"
#include "router/core/host/dedicated_calls.h"
#include "router/core/host/llmsg_dispatch.h"
#include "testing/router_doubles.h"

namespace hosttest {

struct PostedLLMsg {
  uint32_t type;
  uint32_t flags;
  std::string body;
};

// A link that records every LLMsg posted or sent on it (from any thread).
class RecordingLink final : public tqtest::NullLink {
 public:
  RecordingLink(uint64_t luid, bool outgoing, bool isDefault)
      : luid_(luid), outgoing_(outgoing), default_(isDefault) {}

  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return outgoing_; }
  const char* GetHost(char* buf, uint32_t len) override {
    if (len) std::snprintf(buf, len, "127.0.0.1");
    return buf;
  }
  uint32_t GetPort() override { return 7000; }
  bool IsDefault() override { return default_; }
  // The process a local-queue link would name; 0 (a TCP link) unless set.
  uint32_t GetPeerProcessId() override { return peerPid_.load(); }
  void SetPeerProcessId(uint32_t pid) { peerPid_.store(pid); }
  // The references held on the link, the host's own included.
  int32_t refs() const { return refCount(); }
  TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs*, uint32_t flags) override {
    return PostLLMsg(type, body, len, flags);
  }
  TqErr SendBuffer(IBytesWLenPriority* buffer, ICs*) override { return PostBuffer(buffer); }
  TqErr PostBuffer(IBytesWLenPriority* buffer) override {
    LLMsgHeader h;
    std::memcpy(&h, buffer->GetData(), sizeof h);
    return PostLLMsg(h.type, buffer->GetData() + sizeof h, h.size, h.flags);
  }
  TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) override {
    std::lock_guard<std::mutex> g(lock_);
    posted_.push_back({type, flags, body ? std::string(static_cast<const char*>(body), len) : ""});
    changed_.notify_all();
    return 0;
  }

  std::vector<PostedLLMsg> posted() {
    std::lock_guard<std::mutex> g(lock_);
    return posted_;
  }
  // Waits (generously) until count LLMsgs were posted; false when they did not come.
  bool waitPosted(size_t count, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return posted_.size() >= count; });
  }
  // Waits until count LLMsgs of that type were posted.
  bool waitType(uint32_t type, size_t count = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const PostedLLMsg& m : posted_) n += m.type == type;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    posted_.clear();
  }

 private:
  uint64_t luid_;
  bool outgoing_;
  bool default_;
  std::atomic<uint32_t> peerPid_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<PostedLLMsg> posted_;
};

class ModuleTestHost : public tqtest::NullModuleServices {
 public:
  ModuleTestHost() {
    EXPECT_EQ(iocp.Start(nullptr, 2, 2, nullptr), 0u);
    EXPECT_EQ(scheduler.Start(nullptr), 0u);
    dedicated_ = std::thread([this] {
      calls.SetDedicatedThread();
      while (!stop_) {
        calls.WaitWithPump(0, nullptr, 20);
        calls.Drain(nullptr);
      }
      calls.Drain(nullptr);
    });
  }
  ~ModuleTestHost() { shutdown(); }

  // The routing module of this host (the process INI must be open). While it is made it
  // registers its link handler with the host, which the link events below call first.
  void makeRouter() {
    ASSERT_TRUE(routeDriver_.Load(":RouterRoute:"));
    size_t registered = handlersCopy().size();
    router = routeDriver_.GetServiceAs<IRouter>(this, {15, 1}, {9, 1});
    ASSERT_NE(router, nullptr);
    std::vector<ILinkNotifHandler*> handlers = handlersCopy();
    ASSERT_GT(handlers.size(), registered);
    routerLinks_ = handlers[registered];
  }

  // Stops the pool, the scheduler and the dedicated thread and releases what the host holds.
  void shutdown() {
    if (dedicated_.joinable()) {
      onDedicated([] {});
      scheduler.CloseToNewJobs();
      iocp.Stop();
      stop_ = true;
      dedicated_.join();
      scheduler.Stop();
    }
    for (ILinkNotifHandler* h : handlers_) h->Release();
    handlers_.clear();
    for (RecordingLink* l : links_) l->Release();
    links_.clear();
    if (router) routeDriver_.Unload();
    router = nullptr;
    routerLinks_ = nullptr;
  }

  IRouter* GetRouter() override { return router; }
  IIocp* GetIocp() override { return &iocp; }
  IScheduler* GetScheduler() override { return schedulerOverride ? schedulerOverride : &scheduler; }
  IStat* GetStat() override { return stat; }
  IRouterReplica* GetRouterReplica() override { return replica; }
  uint64_t GetSequence() override { return 0; }
  TqErr ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                        uint32_t flags) override {
    return dispatch.ProcessLLMsgRaw(type, body, size, link, flags);
  }
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) override {
    return dispatch.ProcessLLMsg(header, body, link);
  }
  TqErr AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc* proc) override {
    return dispatch.AddTypeProc(from, to, proc);
  }
  void AddLinkNotifHandler(ILinkNotifHandler* handler) override {
    handler->AddRef();
    std::lock_guard<std::mutex> g(handlersLock_);
    handlers_.push_back(handler);
  }
  void RemoveLinkNotifHandler(ILinkNotifHandler* handler) override {
    std::lock_guard<std::mutex> g(handlersLock_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if (*it == handler) {
        handlers_.erase(it);
        handler->Release();
        return;
      }
    }
  }
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override {
    return calls.CallInDedicatedThread(call);
  }
  bool IsDedicatedThread() override { return calls.IsDedicatedThread(); }
  void Shutdown(uint32_t code) override { shutdownCode = code; }

  // Runs fn on the dedicated thread and waits until it (and everything queued before it) ran.
  void onDedicated(std::function<void()> fn) {
    struct Call final : tq::RefCounted<ICallInDeducatedThread> {
      std::function<void()> fn;
      std::mutex lock;
      std::condition_variable cv;
      bool done = false;
      void Run() override {
        fn();
        std::lock_guard<std::mutex> g(lock);
        done = true;
        cv.notify_all();
      }
    };
    auto* call = new Call;
    call->fn = std::move(fn);
    calls.CallInDedicatedThread(call);
    {
      std::unique_lock<std::mutex> g(call->lock);
      EXPECT_TRUE(call->cv.wait_for(g, std::chrono::seconds(30), [&] { return call->done; }));
    }
    call->Release();
  }

  // A link that logged in: a local program (its application name), or a router link (peer is
  // the peer's node name; an outgoing default link is the uplink, an incoming default one a
  // router below). The host keeps a reference until it shuts down.
  RecordingLink* addLink(uint64_t luid, bool local, bool outgoing, bool isDefault,
                         const char* peer) {
    auto* link = new RecordingLink(luid, outgoing, isDefault);
    links_.push_back(link);
    onDedicated([&] {
      routerLinks_->OnLoginSucceeded(link, local, isDefault, peer);
      for (ILinkNotifHandler* h : handlersCopy()) h->OnLoginSucceeded(link, local, isDefault, peer);
    });
    return link;
  }
  RecordingLink* addLocal(uint64_t luid, const char* app) {
    return addLink(luid, true, false, false, app);
  }
  // The link closed: the handlers hear of it with the routing module's kind and address, then
  // the routing module forgets it.
  void closeLink(IMsgConnection* link, uint32_t code = 0) {
    onDedicated([&] {
      uint32_t kind = 128;
      router->GetLinkKind(link, &kind);
      char address[2100] = "";
      router->GetLinkAddress(link, address, sizeof address, kind);
      for (ILinkNotifHandler* h : handlersCopy()) h->OnClose(link, code, kind, address);
      routerLinks_->OnClose(link, code, kind, address);
    });
  }

  iocp::CIocp iocp;
  CScheduler scheduler;
  IScheduler* schedulerOverride = nullptr;
  module::CLLMsgDispatch dispatch;
  module::CDedicatedCalls calls;
  IRouter* router = nullptr;
  IStat* stat = nullptr;
  IRouterReplica* replica = nullptr;
  uint32_t shutdownCode = 0;

 private:
  std::vector<ILinkNotifHandler*> handlersCopy() {
    std::lock_guard<std::mutex> g(handlersLock_);
    return handlers_;
  }

  tq::CServiceDriver routeDriver_;
  ILinkNotifHandler* routerLinks_ = nullptr;  // the routing module's, registered in handlers_
  std::thread dedicated_;
  std::atomic<bool> stop_{false};
  std::mutex handlersLock_;
  std::vector<ILinkNotifHandler*> handlers_;
  std::vector<RecordingLink*> links_;
};

}  // namespace hosttest
