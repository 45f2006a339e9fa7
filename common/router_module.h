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

// ----------------------------------------------------------------------------- links

// The host list of a link: where an outgoing link connects (the current entry of its list)
// or the address of an incoming link's peer.
struct IConnectionHostsInfo : IRc {
  virtual const char* GetHost() = 0;
  virtual uint32_t GetPort() = 0;
};

// A locked first-in first-out queue of byte buffers. With lock false the caller holds the
// queue's lock already. Push adds a reference of the queue's own; Pop hands the queue's
// reference to the caller (null when empty); Clear releases every element.
struct IBytesPriorProtPtrList {
  virtual IBytesWLenPriority* Pop(bool lock) = 0;
  virtual void Clear(bool lock) = 0;
  virtual void Push(IBytesWLenPriority* buffer, bool lock) = 0;

 protected:
  ~IBytesPriorProtPtrList() = default;
};

// The transport of one link (a TCP link or a local-queue link). Slots that take a caller's
// lock (may be null) hand it over: the callee leaves it once it holds its own lock.
struct IConnection : IRc {
  virtual uint64_t GetLUID() = 0;
  virtual bool IsOutgoing() = 0;
  virtual bool IsLocal() = 0;
  // One connect attempt of an outgoing link; 0x2011 CONN:INVSTATE_CONNECTION when the link
  // cannot connect now, 0x5 on a local-queue link.
  virtual TqErr Connect(ICs* callerLock) = 0;
  // Starts closing; setDead: never re-open; graceful: the queued bytes go out first.
  virtual void Close(bool setDead, bool graceful, ICs* callerLock) = 0;
  virtual TqErr SendCopy(const void* data, uint32_t len, uint8_t priority, ICs* callerLock) = 0;
  // Moves every buffer of the queue to the link's send queue and sends.
  virtual TqErr SendQueue(IBytesPriorProtPtrList* queue, ICs* callerLock) = 0;
  // The link takes a reference of its own; 0x2011 when it is not ready to send.
  virtual TqErr Send(IBytesWLenPriority* buffer, ICs* callerLock) = 0;
  // Posts: queued without the caller's lock, sent later on the task pool.
  virtual TqErr PostCopy(const void* data, uint32_t len, uint8_t priority) = 0;
  virtual TqErr PostCopyOf(IBytesWLenPriority* buffer) = 0;
  virtual TqErr PostBuffer(IBytesWLenPriority* buffer) = 0;
  virtual void SuspendRecvNow(ICs* callerLock) = 0;
  virtual void SuspendRecv() = 0;
  virtual void ResumeRecv() = 0;
  // The link's host list, without a reference for the caller.
  virtual IConnectionHostsInfo* GetHostsInfo() = 0;
};

// A link's crypto object as its transport sees it: the events of the link. Slots with a
// caller's lock hand it over; OnClosed and OnDataReceived are called without one.
struct IConnHandler : IRc {
  virtual void OnConnected(ICs* callerLock) = 0;
  virtual void OnConnectFailed(uint32_t socketError, ICs* callerLock) = 0;
  virtual void OnAccepted(ICs* callerLock) = 0;
  // final: the link will not be re-opened.
  virtual void OnClosed(uint32_t closeCode, bool final, ICs* callerLock) = 0;
  virtual void OnDataReceived(const void* data, uint32_t len, ICs* callerLock) = 0;
  virtual void ResetRole() = 0;
  virtual TqErr CheckKeyLifetime() = 0;
};

// A link's crypto object as the per-link dispatcher above it sees it.
struct IConnCrypto : IRc {
  virtual uint64_t GetLUID() = 0;
  virtual bool IsOutgoing() = 0;
  virtual TqErr Connect(ICs* callerLock) = 0;
  virtual void Close(bool setDead, bool graceful, ICs* callerLock) = 0;
  virtual TqErr SendData(const void* data, uint32_t len, uint8_t priority, ICs* callerLock) = 0;
  virtual TqErr SendQueue(IBytesPriorProtPtrList* queue, ICs* callerLock) = 0;
  virtual TqErr SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) = 0;
  virtual bool IsDefault() = 0;
  // Without a reference for the caller.
  virtual IConnectionHostsInfo* GetHostsInfo() = 0;
};

// The per-link dispatcher as the crypto object below it sees it: the login outcome, the
// close and the decrypted bytes of the link.
struct ICryptoConnHandler : IRc {
  virtual void OnLoginSucceeded(bool local, bool oposDef, const char* oposAddr, ICs* callerLock,
                                IRc* completion) = 0;
  virtual void OnLoginFailed(TqErr error, ICs* callerLock) = 0;
  virtual void OnClosed(uint32_t closeCode, bool final, ICs* callerLock) = 0;
  virtual void OnDataReceived(const void* data, uint32_t len, ICs* callerLock) = 0;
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
