// The contract between the router and its modules (and the core library's statistics plug-in,
// which attaches to the router as one of them): the host interface handed to every module's
// GetService, the link and buffer objects that travel between them, and each module's own
// interface. Modules talk to each other only through this header.
//
// Only the interfaces and slots that their current users need are declared here; an
// interface's owner adds further slots in its own slot order. Reference-counted objects follow
// IRc (TqSys.h): the count starts at 1, AddRef and Release change it atomically and return the
// new count, the Release that reaches 0 deletes the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"
#include "common/plugin.h"

// The LLMsg header (core/mq/ll_msg.h draws its layout).
namespace NS_TqSys {
struct LLMsgHeader;
}
using NS_TqSys::LLMsgHeader;

// A module written for this router accepts a host of version 15.1 or a later 15.x.
template <>
struct PluginHostVersion<IModuleServices> {
  static constexpr int32_t kMajor = 15;
  static constexpr int32_t kMinMinor = 1;
};

// ----------------------------------------------------------------------------- router types

// A lock that a caller hands on to the callee: the callee leaves it (after taking its own
// lock where it needs one); the caller never leaves a lock it has handed on.
struct ICs {
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  virtual ~ICs() = default;
};

// The link word of an object that can sit in one intrusive queue: 0 not queued, 1 queued and
// last, else the address of the next element's link word.
struct CQueueElem {
  uintptr_t queueLink = 0;
};

// A piece of work that the router runs on its dedicated thread, one call at a time.
struct ICallInDeducatedThread : IRc, CQueueElem {
  virtual void Run() = 0;
};

// The thread watchdog (interface version 1.0): long-running threads register once and mark
// themselves busy when they wake for work and idle before they block again; a thread busy
// past a limit is reported in the log. Calls of a thread without a record change nothing.
struct IThreadWatchDog : virtual IMQPluginImpl<1, 0, IModuleServices> {
  // 0, or 0xE COMMON:OVERFLOW when every record is taken (the thread then runs unwatched).
  virtual TqErr RegisterThread(uint32_t threadId, const char* name, uint32_t warningMs,
                               uint32_t errorMs) = 0;
  virtual void UnregisterThread() = 0;
  virtual void SetBusy() = 0;
  virtual void SetIdle() = 0;
  // The slot of the thread-local storage that holds each registered thread's record.
  virtual uint32_t GetTlsIndex() = 0;

 protected:
  ~IThreadWatchDog() = default;
};

// A counted unit of work run by a pool thread of the router's task pool.
struct IIocpTask : IRc, CQueueElem {
  // Does the work. With a non-null order lock the task calls orderLock->Leave() exactly once,
  // as soon as the tasks queued behind it may start (after taking its own object's lock when
  // it must stay ahead of them).
  virtual void Run(ICs* orderLock) = 0;
  // A constant text naming the task's class, for the log.
  virtual const char* GetName() = 0;
};

// The router's task pool.
struct IIocp {
  // Queues the task with a reference of its own; a pool that no longer accepts drops it
  // silently (the caller keeps its reference).
  virtual void Post(IIocpTask* task) = 0;
  // As Post, only when the task is not queued already; false when it was, or when the pool
  // does not accept.
  virtual bool TryPost(IIocpTask* task) = 0;

 protected:
  ~IIocp() = default;
};

// A scheduled job as its creator sees it.
struct ISchJob : IRc {
  // The job's task with a reference added for the caller.
  virtual IIocpTask* GetTask() = 0;
};

// Timed posting of tasks to the task pool. Due times are FILETIME values (100 ns since 1601,
// UTC): above 0 absolute, 0 or negative relative to now (-10000000 is one second from now).
struct IScheduler {
  // 0; 0x2 for a null task or a negative period; 0x3 while the scheduler is not running. With
  // job given the caller receives the creation reference (for RemoveJob, released by the
  // caller later).
  virtual TqErr AddJob(IIocpTask* task, const int64_t* requested, int32_t periodMs,
                       ISchJob** job) = 0;
  virtual void RemoveJob(ISchJob* job) = 0;

 protected:
  ~IScheduler() = default;
};

// A counted byte buffer; a whole LLMsg (header and body) when it travels between modules.
struct IBytesWLen : IRc, CQueueElem {
  virtual TqErr CopyFrom(const IBytesWLen* source) = 0;
  virtual TqErr Assign(const void* data, uint32_t length) = 0;
  virtual TqErr Assign2(const void* data, uint32_t length) = 0;
  virtual uint8_t* GetData() = 0;
  virtual uint32_t GetLength() = 0;
  virtual TqErr Alloc(uint32_t length) = 0;
  virtual void Free() = 0;
  virtual TqErr Resize(uint32_t length) = 0;
};

struct IBytesWLenPriority : IBytesWLen {
  virtual uint8_t GetPriority() = 0;
  virtual void SetPriority(uint8_t priority) = 0;
};

struct ILoginCallback;

// One link of the router as its modules see it. Slots that take a caller's lock accept null.
struct IMsgConnection : IRc {
  virtual uint64_t GetLUID() = 0;
  virtual bool IsOutgoing() = 0;
  // Copies the host text (at most len - 1 characters, terminated) and returns buf.
  virtual const char* GetHost(char* buf, uint32_t len) = 0;
  virtual uint32_t GetPort() = 0;
  virtual bool IsDefault() = 0;
  // Copies the address of the peer (at most len - 1 characters, terminated).
  virtual void GetOpposAddr(char* buf, uint32_t len) = 0;
  virtual TqErr Connect(ICs* callerLock) = 0;
  virtual void Close(bool setDead, bool graceful, ICs* callerLock) = 0;
  // Builds an LLMsg and sends it at once on the calling thread.
  virtual TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs* callerLock,
                          uint32_t flags) = 0;
  // Sends a complete LLMsg buffer at once.
  virtual TqErr SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) = 0;
  // Queue a complete LLMsg buffer, or build and queue an LLMsg; sent later.
  virtual TqErr PostBuffer(IBytesWLenPriority* buffer) = 0;
  virtual TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) = 0;
  virtual void Disconnect(bool setDead, bool graceful) = 0;
  virtual void LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) = 0;
  virtual uint32_t IsLoggedIn() = 0;
};

// ----------------------------------------------------------------------------- LLMsg processors and link notifications

// The processor that sees every LLMsg first (the routing module's). Not counted: the host
// keeps a plain pointer for the life of the process. Called on any link thread at once.
struct ILLMsgStackProc {
  // 0 leaves the message to the next processors; 9 (COMMON:MESSAGE_WAS_INTERCEPTED) means the
  // processor has taken it; anything else is an error that the host logs and returns.
  virtual TqErr ProcessStack(const LLMsgHeader* header, const void* body,
                             IMsgConnection* link) = 0;

 protected:
  ~ILLMsgStackProc() = default;
};

// The processor of an LLMsg type range. Not counted: the host keeps a plain pointer for the
// life of the process. Called on any link thread, concurrently, never under a host lock (a
// processor may register further ranges or send LLMsgs).
struct ILLMsgTypeProc {
  // A processor registered with AddTypeProc: the header, the body that follows it (null for an
  // empty body) and the link it came in on (null for a message the router made itself).
  virtual TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                             IMsgConnection* link) = 0;
  // A processor registered with AddBufferTypeProc: the whole message (header and body) in a
  // counted buffer that the processor may keep with a reference of its own. Only processors
  // registered that way are called here.
  virtual TqErr ProcessLLMsgBuffer(IBytesWLenPriority* buffer, IMsgConnection* link) {
    (void)buffer;
    (void)link;
    return TQERR_COMMON_INTERNAL_ERROR;
  }

 protected:
  ~ILLMsgTypeProc() = default;
};

// The receiver of link events, called on the dedicated thread in registration order. The
// host keeps a reference on each registered handler until it is removed.
struct ILinkNotifHandler : IRc {
  // A link logged in: local is true for a local program, oppositeDefault for the peer's
  // default link, oppositeAddress its address ("" when there is none).
  virtual void OnLoginSucceeded(IMsgConnection* link, bool local, bool oppositeDefault,
                                const char* oppositeAddress) = 0;
  // The second pass of the same event, after every handler had OnLoginSucceeded.
  virtual void OnLoginSucceededDone(IMsgConnection* link, bool local, bool oppositeDefault,
                                    const char* oppositeAddress) = 0;
  virtual void OnLoginFailed(IMsgConnection* link, TqErr code) = 0;
  // A link that had logged in closed; kind is the routing module's kind of it at delivery
  // (128 when it does not know the link).
  virtual void OnClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind,
                       const char* address) = 0;
};

// A counted completion, run once.
struct ICall : IRc {
  virtual void Call() = 0;
};

// The requester's side of a login that runs on the dedicated thread; each method is called
// there.
struct ILoginCallback : IRc {
  virtual void OnSucceeded(uint32_t loginId) = 0;
  virtual void OnFailed(TqErr code) = 0;
  // The requesting link with a reference added for the caller, or null once detached.
  virtual IMsgConnection* GetLink() = 0;
  // Releases the link and forgets it; the callbacks then answer nothing.
  virtual void DetachLink() = 0;
};

// The requester's side of a logout; each method is called on the dedicated thread.
struct ILogoutCallback : IRc {
  virtual void OnSucceeded() = 0;
  virtual void OnFailed(TqErr code) = 0;
  // The requesting link without a reference (only to compare), or null.
  virtual IMsgConnection* PeekLink() = 0;
  // The requesting link with a reference added for the caller, or null.
  virtual IMsgConnection* GetLink() = 0;
};

// The routing module (interface version 9.1).
struct IRouter {
  // The node name under the copy-out rule: 0x2 for a null size, 0xF with the needed size for
  // a null buffer, 0x7 with the needed size when the buffer is too small (at most size - 1
  // characters stored), else 0 and *size = length + 1.
  virtual TqErr GetNodeName(char* buffer, uint32_t* size) = 0;
  // Queues to the router's thread the registration of an in-process module as the local
  // application of that name; LLMsgs for the application then reach the link's send and post
  // slots. The router keeps a reference to the link while it is registered.
  virtual TqErr RegisterVirtualConnection(IMsgConnection* link, const char* appName) = 0;
  // Whether the name is in the router's list of administrators.
  virtual bool IsAdmin(const char* name) = 0;

 protected:
  ~IRouter() = default;
};

// The local-client module (interface version 6.0).
struct IUser {
  // Sends a reply to the requester that its "Tq_ReplyId" names, with the priority of its
  // "Tq_Priority" (0 when absent). The caller keeps the message.
  virtual TqErr TqMsgPostReply(TqMessage* reply) = 0;

 protected:
  ~IUser() = default;
};

// The router's host interface, handed to every plug-in's GetService.
struct IModuleServices {
  virtual IUser* GetUser() = 0;
  // Adds 1 to the router's 64-bit sequence and returns the new value (never a link's LUID).
  virtual uint64_t NextSequence() = 0;
  // Takes a reference on the call and queues it to the dedicated thread, which runs it and
  // releases it. Returns 1.
  virtual int32_t CallInDedicatedThread(ICallInDeducatedThread* call) = 0;

 protected:
  ~IModuleServices() = default;
};

// ----------------------------------------------------------------------------- statistics

// The process's statistics registry as a plug-in of the router (interface version 7.1). The
// slots mirror the TqMQStat* exports of TqSys.h with bools for the flags.
struct IStat : virtual IMQPluginImpl<7, 1, IModuleServices> {
  virtual TqErr RegisterModule(const void* owner, const char* name, StatModule** module) = 0;
  virtual TqErr UnregisterModule(StatModule* module) = 0;
  virtual TqErr AnnounceStatisticForUserData(StatModule* module, const char* name,
                                             uint32_t type, const void* data, size_t size,
                                             bool lockable, StatItem** stat) = 0;
  virtual TqErr AnnounceFunctor(StatModule* module, const char* name, IStatFunctor* functor,
                                bool lockable, bool hidden, StatItem** stat) = 0;
  virtual TqErr LockStatisticData(StatModule* module, StatItem* stat) = 0;
  virtual TqErr UnlockStatisticData(StatModule* module, StatItem* stat) = 0;
  virtual TqErr RevokeStatisticData(StatModule* module, StatItem* stat) = 0;
  virtual TqErr PurgeStatistics(StatModule* module) = 0;
  // The router tells the registry that its routing module runs; the statistics plug-in then
  // attaches itself to it as the local application "@MQ_STAT@". 0xD when no plug-in object
  // exists (GetService was not called, or FreeService was).
  virtual TqErr OnRouterStarted(IRouter* router) = 0;
  // Writes every "BinaryModule" statistic to the process log.
  virtual TqErr LogBinaryModules() = 0;

 protected:
  ~IStat() = default;
};
