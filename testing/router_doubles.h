// Do-nothing bases for test doubles of the router's interfaces (common/router_module.h): every
// slot answers null, 0 or false, so a double overrides only the slots its test looks at.
#pragma once

#include <functional>
#include <utility>

#include "common/rc.h"
#include "common/router_module.h"

namespace tqtest {

// A task that runs a function (and leaves the order lock it is given at once).
class FnTask final : public tq::RefCounted<IIocpTask> {
 public:
  explicit FnTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  // The order lock is left before the function runs, so fn never holds it. A null lock is allowed
  // and skipped.
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    fn_();
  }
  const char* GetName() override { return "FnTask"; }

 private:
  std::function<void()> fn_;
};

// Every service getter answers null and every call either does nothing or reports 0. The
// exceptions are Connect, CallInDedicatedThread and WaitWithPump below, so a double must override
// those to get real work done.
struct NullModuleServices : IModuleServices {
  IRouter* GetRouter() override { return nullptr; }
  IIocp* GetIocp() override { return nullptr; }
  IScheduler* GetScheduler() override { return nullptr; }
  IReplyService* GetReplyService() override { return nullptr; }
  IAuthService* GetAuthService() override { return nullptr; }
  IUser* GetUser() override { return nullptr; }
  IServices* GetServices() override { return nullptr; }
  IStat* GetStat() override { return nullptr; }
  IProgramMonitor* GetProgramMonitor() override { return nullptr; }
  IGRNT* GetGRNT() override { return nullptr; }
  ISplitterService* GetSplitter() override { return nullptr; }
  ITimeSyncService* GetTimeSync() override { return nullptr; }
  IThreadWatchDog* GetThreadWatchDog() override { return nullptr; }
  IRouterReplica* GetRouterReplica() override { return nullptr; }
  // Answers 5 and never writes the connection pointer, so a caller must not read *link after this
  // double.
  TqErr Connect(const char*, uint32_t, IMsgConnection**, bool) override { return 5; }
  uint64_t GetSequence() override { return 0; }
  uint64_t NextSequence() override { return 0; }
  TqErr CloseConnections(bool, bool, uint32_t, uint32_t, uint32_t) override { return 0; }
  TqErr ProcessLLMsgBuffer(IBytesWLenPriority*, IMsgConnection*) override { return 0; }
  TqErr ProcessLLMsgRaw(uint32_t, const void*, uint32_t, IMsgConnection*, uint32_t) override {
    return 0;
  }
  TqErr ProcessLLMsg(const LLMsgHeader*, const void*, IMsgConnection*) override { return 0; }
  TqErr AddBufferTypeProc(uint32_t, uint32_t, ILLMsgTypeProc*) override { return 0; }
  TqErr AddTypeProc(uint32_t, uint32_t, ILLMsgTypeProc*) override { return 0; }
  void AddLinkNotifHandler(ILinkNotifHandler*) override {}
  void RemoveLinkNotifHandler(ILinkNotifHandler*) override {}
  void LoginInDedicatedThread(ILoginCallback*, IBytesWLen*) override {}
  void LogoutInDedicatedThread(ILogoutCallback*) override {}
  // Answers 1 and never runs the call it is given. Code that waits for a dedicated call needs an
  // override, as ModuleTestHost gives.
  int32_t CallInDedicatedThread(ICallInDeducatedThread*) override { return 1; }
  void FuncallInDedicatedThread(void (*)(void*), void*) override {}
  bool IsDedicatedThread() override { return false; }
  void Shutdown(uint32_t) override {}
  // Both text renderers only empty the caller's buffer when it is non-null with room. They hand
  // back the same pointer, null included.
  char* LLMsgToText(const LLMsgHeader*, const void*, char* text, uint32_t size) override {
    if (text && size) text[0] = 0;
    return text;
  }
  char* LLMsgHeaderToText(const LLMsgHeader*, const void*, char* text, uint32_t size) override {
    if (text && size) text[0] = 0;
    return text;
  }
  int32_t PumpDedicatedCalls() override { return 0; }
  // Returns an all-ones value without waiting or pumping anything, whatever items or timeout are
  // passed.
  uint32_t WaitWithPump(uint32_t, const platform::WaitItem*, uint32_t) override {
    return 0xFFFFFFFFu;
  }
  void SetConsoleTitle() override {}
};

// The router double answers most queries with a fixed code. Address queries that produce text fail
// with 5, and the checks (CheckAddress, CheckTransit) pass with 0.
struct NullRouter : IRouter {
  // Each output that is given is reset (no link, kind 128) before the nonzero code is returned, so
  // a caller sees no route.
  TqErr GetRoute(const char*, IMsgConnection** link, uint32_t* kind) override {
    if (link) *link = nullptr;
    if (kind) *kind = 128;
    return 0x3000;
  }
  // Reports an empty node name. With *size 10 the buffer gets "" and *size becomes 1, the
  // terminating NUL. With *size 0 the buffer is left alone but *size still becomes 1. A null size
  // is refused with 2.
  TqErr GetNodeName(char* buffer, uint32_t* size) override {
    if (!size) return 2;
    if (buffer && *size) buffer[0] = 0;
    *size = 1;
    return 0;
  }
  TqErr GetRouterAddress(char*, uint32_t*) override { return 5; }
  TqErr CheckAddress(const char*, uint32_t) override { return 0; }
  TqErr GetRouterAddressOf(const char*, char*, uint32_t) override { return 5; }
  TqErr GetLinkAddress(IMsgConnection*, char*, uint32_t, uint32_t) override { return 0x3001; }
  int32_t GetRole() override { return 0; }
  TqErr PostBuffer(const char*, IBytesWLenPriority*) override { return 0; }
  TqErr PostLLMsg(const char*, uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  TqErr PostIfForeign(const char*, uint32_t, const void*, uint32_t, uint32_t) override {
    return 0;
  }
  // Local logins are allowed and remote ones refused, whatever the caller.
  bool IsLocalLoginAllowed() override { return true; }
  bool IsRemoteLoginAllowed() override { return false; }
  uint32_t GetConfiguredLinkCount() override { return 0; }
  TqErr SetNodeName(const char*, uint32_t) override { return 0; }
  ILLMsgStackProc* GetStackProc() override { return nullptr; }
  TqErr SplitAddress(const char*, char*, uint32_t*, char*, uint32_t*) override { return 5; }
  TqErr Broadcast(uint32_t, const void*, uint32_t, uint32_t, uint32_t) override { return 0; }
  TqErr CompareAddresses(const char*, const char*, bool, bool*, bool*) override { return 5; }
  // Every link gets kind 128, the same kind GetRoute reports, and the call succeeds.
  TqErr GetLinkKind(IMsgConnection*, uint32_t* kind) override {
    if (kind) *kind = 128;
    return 0;
  }
  TqErr RegisterVirtualConnection(IMsgConnection*, const char*) override { return 0; }
  TqErr UnregisterVirtualConnection(IMsgConnection*) override { return 0; }
  TqErr NormalizeAddress(const char*, char*, uint32_t*) override { return 5; }
  TqErr SetAdminList(char*) override { return 0; }
  TqErr GetAdminList(char*, uint32_t) override { return 5; }
  // Every address counts as an admin, so admin checks in code under test always pass.
  bool IsAdmin(const char*) override { return true; }
  TqErr GetLLMsgAddresses(uint32_t, uint32_t, const void*, const char**, const char**) override {
    return 0x3005;
  }
  TqErr CheckTransit(const char*, const char*, bool) override { return 0; }
};

// Every user call succeeds with 0. Output parameters such as sequence numbers are never written,
// so callers must not rely on them.
struct NullUser : IUser {
  TqErr TqMsgPost(TqMessage*, uint32_t, uint64_t*) override { return 0; }
  TqErr TqMsgSend(TqMessage*, IReplyCallback*, uint32_t, uint64_t*, uint32_t) override {
    return 0;
  }
  TqErr TqMsgPostReply(TqMessage*) override { return 0; }
  TqErr NotifyOutgoingLinkCreated(uint32_t, uint64_t) override { return 0; }
  TqErr NotifyOutgoingLinkDestroyed(uint32_t) override { return 0; }
  TqErr NotifyRouterLinksUp(uint32_t, uint64_t) override { return 0; }
  TqErr SetRouterLinksUp(uint32_t) override { return 0; }
  TqErr NotifyLoginFailed() override { return 0; }
  TqErr NotifyLogout() override { return 0; }
  TqErr SetNodeName(const char*, int32_t, uint32_t) override { return 0; }
  TqErr ResetLinkCounters(uint64_t) override { return 0; }
  TqErr PostRouterStatusTo(IMsgConnection*) override { return 0; }
};

// A counted link that answers 0, false or "" and accepts every send and post without doing
// anything; logged in.
struct NullLink : tq::RefCounted<IMsgConnection> {
  uint64_t GetLUID() override { return 0; }
  bool IsOutgoing() override { return false; }
  // Empties buf only when it is non-null with room, then returns the pointer unchanged.
  const char* GetHost(char* buf, uint32_t len) override {
    if (buf && len) buf[0] = 0;
    return buf;
  }
  uint32_t GetPort() override { return 0; }
  bool IsDefault() override { return false; }
  void GetOpposAddr(char* buf, uint32_t len) override { GetHost(buf, len); }
  TqErr Connect(ICs*) override { return 0; }
  void Close(bool, bool, ICs*) override {}
  TqErr SendLLMsg(uint32_t, const void*, uint32_t, ICs*, uint32_t) override { return 0; }
  TqErr SendBuffer(IBytesWLenPriority*, ICs*) override { return 0; }
  TqErr PostBuffer(IBytesWLenPriority*) override { return 0; }
  TqErr PostLLMsg(uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  void Disconnect(bool, bool) override {}
  void LoginInDedicatedThread(ILoginCallback*, IBytesWLen*) override {}
  // Always reports 1, so code under test treats the link as logged in without a login ever taking
  // place.
  uint32_t IsLoggedIn() override { return 1; }
};

}  // namespace tqtest
