// The contract between the router and its modules (and the core library's statistics plug-in,
// which attaches to the router as one of them): the host interface handed to every module's
// GetService, the link and buffer objects that travel between them, and each module's own
// interface. Modules talk to each other only through this header.
//
// Every interface is declared whole, in its slot order; modules only implement them.
// Each module interface derives from the IMQPluginImpl instance of its own version (the
// module object's plug-in base). Reference-counted objects follow
// IRc (TqSys.h): the count starts at 1, AddRef and Release change it atomically and return the
// new count, the Release that reaches 0 deletes the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"
#include "common/plugin.h"

namespace NS_TqSys {
struct LLMsgHeader;  // core/mq/ll_msg.h draws its layout
}
using NS_TqSys::LLMsgHeader;
namespace platform {
struct WaitItem;  // platform/wait_event.h
}

// Declared further down (link layers, LLMsg processors and notifications) or by their owners.
struct IRouter;
struct ILLMsgStackProc;
struct ILLMsgTypeProc;
struct ILinkNotifHandler;
struct ICall;
struct ILoginCallback;
struct ILogoutCallback;
struct IConnection;
struct IConnHandler;
struct IConnCrypto;
struct ICryptoConnHandler;
struct IBytesPriorProtPtrList;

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
  // The program's process as the kernel names it, for a link over the local queue; 0 for any
  // other link (whose host and port are then the peer's socket address).
  virtual uint32_t GetPeerProcessId() { return 0; }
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
struct IRouter : virtual IMQPluginImpl<9, 1, IModuleServices> {
  // The link for an address, with a reference for the caller, and its kind (1 uplink,
  // 2 downlink, 4 neighbour, 8 local, 128 none; kind may be null). 0, 0x3000 ROUTE:NO_ROUTE,
  // 0x3001 ROUTE:INVALID_ADDRESS or 0x3003 ROUTE:ME_ITSELF.
  virtual TqErr GetRoute(const char* address, IMsgConnection** link, uint32_t* kind) = 0;
  // The node name under the copy-out rule: 0x2 for a null size, 0xF with the needed size for
  // a null buffer, 0x7 with the needed size when the buffer is too small (at most size - 1
  // characters stored), else 0 and *size = length + 1.
  virtual TqErr GetNodeName(char* buffer, uint32_t* size) = 0;
  // "<node>.router" with its NUL; *size becomes the length written with the NUL; 0x7 when it
  // does not fit.
  virtual TqErr GetRouterAddress(char* buffer, uint32_t* size) = 0;
  // forms: bit 0 node.app with both parts, bit 1 an address starting with the dot, bit 2 a
  // name without a dot or with an empty application part. 0 or 0x3001.
  virtual TqErr CheckAddress(const char* address, uint32_t forms) = 0;
  virtual TqErr GetRouterAddressOf(const char* address, char* buffer, uint32_t size) = 0;
  virtual TqErr GetLinkAddress(IMsgConnection* link, char* buffer, uint32_t size,
                               uint32_t kindHint) = 0;
  // 0 client, 1 server, 2 root.
  virtual int32_t GetRole() = 0;
  // Posting to an address (null: the destination the LLMsg itself names).
  virtual TqErr PostBuffer(const char* address, IBytesWLenPriority* buffer) = 0;
  virtual TqErr PostLLMsg(const char* address, uint32_t type, const void* body, uint32_t size,
                          uint32_t flags) = 0;
  // 0 without posting for an address of this node; else PostLLMsg, and 0x3002
  // ROUTE:POSTED_TO_FOREIGN_ADDRESS when that succeeded.
  virtual TqErr PostIfForeign(const char* address, uint32_t type, const void* body,
                              uint32_t size, uint32_t flags) = 0;
  virtual bool IsLocalLoginAllowed() = 0;
  virtual bool IsRemoteLoginAllowed() = 0;
  virtual uint32_t GetConfiguredLinkCount() = 0;
  // Sets (or with an empty name clears) the node name and what follows from it.
  virtual TqErr SetNodeName(const char* nodeName, uint32_t loginId) = 0;
  // The processor that sees every LLMsg first (the host adds it to its stack at the start).
  virtual ILLMsgStackProc* GetStackProc() = 0;
  // Node part and application part, each under the copy-out rule; 0x2 for a null address.
  virtual TqErr SplitAddress(const char* address, char* node, uint32_t* nodeSize, char* app,
                             uint32_t* appSize) = 0;
  // One LLMsg to every link whose kind is in the mask.
  virtual TqErr Broadcast(uint32_t type, const void* body, uint32_t size, uint32_t flags,
                          uint32_t kindMask) = 0;
  virtual TqErr CompareAddresses(const char* a, const char* b, bool fillOwnNode, bool* sameNode,
                                 bool* sameApp) = 0;
  // The link's kind; always 0 (128 for a link the router does not know).
  virtual TqErr GetLinkKind(IMsgConnection* link, uint32_t* kind) = 0;
  // Queues to the router's thread the registration of an in-process module as the local
  // application of that name; LLMsgs for the application then reach the link's send and post
  // slots. The router keeps a reference to the link while it is registered.
  virtual TqErr RegisterVirtualConnection(IMsgConnection* link, const char* appName) = 0;
  virtual TqErr UnregisterVirtualConnection(IMsgConnection* link) = 0;
  // The address with the own node filled in; 0x2 for a null size; 0x7 with the needed size
  // for a null or short buffer.
  virtual TqErr NormalizeAddress(const char* address, char* buffer, uint32_t* size) = 0;
  // Replaces the admin list ("a, b, c"); the cutting writes NULs into the caller's text.
  virtual TqErr SetAdminList(char* list) = 0;
  virtual TqErr GetAdminList(char* buffer, uint32_t size) = 0;
  // Whether the name is in the router's list of administrators (or the list holds "*").
  virtual bool IsAdmin(const char* name) = 0;
  // Sender and destination of an addressed LLMsg (pointers into the body); 0x3005
  // ROUTE:NO_FLAG_TO_ROUTE when the LLMsg is not addressed, 0x1004 for a short body.
  virtual TqErr GetLLMsgAddresses(uint32_t flags, uint32_t bodySize, const void* body,
                                  const char** sender, const char** destination) = 0;
  // 0 when the transit rules let the origin node through the link of that node, else 0x9.
  virtual TqErr CheckTransit(const char* linkNode, const char* originNode, bool direct) = 0;

 protected:
  ~IRouter() = default;
};

// ----------------------------------------------------------------------------- modules

// The requester's side of a request that reply tracking carries: exactly one of the two
// calls ends it.
struct IReplyCallback : IRc {
  // The reply: header (its size field is the reply block's length), block and the link it
  // came from.
  virtual TqErr Reply(const LLMsgHeader* header, const void* block, IMsgConnection* link) = 0;
  virtual TqErr ReplyFailed(TqErr code, const uint64_t* sendId) = 0;
};

// The record that stands in for the LLMsg header when reply tracking hands a request to the
// module of its delivery type.
struct ReplyRequestInfo {
  uint8_t header[20];   // the LLMsgHeader: size = block length, type = delivery type
  uint8_t unused[4];
  uint64_t sendId;
  char origAddress[1025];  // the origin router's address
};

// Marks, on the calling thread, the request that reply tracking is handing to the module of
// its delivery type: reply tracking holds one around its IModuleServices::ProcessLLMsg call
// with the info's header. A processor of a delivery type tells such a request from a plain
// LLMsg of the same type that a link delivered (whose header is only the 20 bytes) with
// IsCurrent, and reads the rest of the info only then.
class ReplyRequestScope {
 public:
  explicit ReplyRequestScope(const ReplyRequestInfo* info) : previous_(slot()) { slot() = info; }
  ~ReplyRequestScope() { slot() = previous_; }
  ReplyRequestScope(const ReplyRequestScope&) = delete;
  ReplyRequestScope& operator=(const ReplyRequestScope&) = delete;

  // The info whose header this is, or null when the header is not that of the request being
  // handed on by this thread.
  static const ReplyRequestInfo* IsCurrent(const void* header) {
    const ReplyRequestInfo* info = slot();
    return header && info && static_cast<const void*>(info->header) == header ? info : nullptr;
  }

 private:
  static const ReplyRequestInfo*& slot() {
    static thread_local const ReplyRequestInfo* current = nullptr;
    return current;
  }
  const ReplyRequestInfo* previous_;
};

// Reply tracking (interface version 2.0). Timeouts are signed 64-bit counts of 100 ns.
struct IReplyService : virtual IMQPluginImpl<2, 0, IModuleServices> {
  virtual TqErr SendNew(const char* address, const void* block, uint32_t length, int64_t timeout,
                        uint32_t deliveryType, IReplyCallback* callback, uint64_t* sendId,
                        uint32_t flags) = 0;
  virtual TqErr PostReplyFor(const void* block, uint32_t length, const ReplyRequestInfo* info,
                             uint32_t unused) = 0;
  virtual TqErr PostReply(const void* block, uint32_t length, const uint64_t* sendId,
                          uint32_t flags) = 0;
  virtual TqErr GetSendId(const ReplyRequestInfo* info, uint64_t* sendId) = 0;
  virtual TqErr GetOrigAddress(const ReplyRequestInfo* info, char* buffer, uint32_t size) = 0;
  virtual TqErr NewSendId(uint64_t* sendId) = 0;
  virtual TqErr Send(const char* address, const void* block, uint32_t length, int64_t timeout,
                     uint32_t deliveryType, IReplyCallback* callback, const uint64_t* sendId,
                     uint32_t flags) = 0;
  virtual TqErr ReSendFor(const char* address, const void* block, uint32_t length,
                          const ReplyRequestInfo* info, uint32_t flags) = 0;
  virtual TqErr ReSend(const char* address, const void* block, uint32_t length,
                       uint32_t deliveryType, const uint64_t* sendId, uint32_t flags) = 0;

 protected:
  ~IReplyService() = default;
};

// The local-client service (interface version 6.0). Slots 3 to 11 feed the node status: they
// queue work to the dedicated thread and their results are not used.
struct IUser : virtual IMQPluginImpl<6, 0, IModuleServices> {
  // Posts a message on behalf of the router; grntId (may be null) receives the guaranteed-
  // delivery id when the message's flags ask for it.
  virtual TqErr TqMsgPost(TqMessage* message, uint32_t llType, uint64_t* grntId) = 0;
  virtual TqErr TqMsgSend(TqMessage* message, IReplyCallback* callback, uint32_t timeoutMs,
                          uint64_t* sendId, uint32_t llType) = 0;
  // Sends a reply to the requester that its "Tq_ReplyId" names, with the priority of its
  // "Tq_Priority" (0 when absent). The caller keeps the message.
  virtual TqErr TqMsgPostReply(TqMessage* reply) = 0;
  virtual TqErr NotifyOutgoingLinkCreated(uint32_t count, uint64_t luid) = 0;
  virtual TqErr NotifyOutgoingLinkDestroyed(uint32_t count) = 0;
  virtual TqErr NotifyRouterLinksUp(uint32_t count, uint64_t luid) = 0;
  virtual TqErr SetRouterLinksUp(uint32_t count) = 0;
  virtual TqErr NotifyLoginFailed() = 0;
  virtual TqErr NotifyLogout() = 0;
  virtual TqErr SetNodeName(const char* name, int32_t role, uint32_t loginId) = 0;
  virtual TqErr ResetLinkCounters(uint64_t watermark) = 0;
  // Sends the current router status to a newly logged-in program.
  virtual TqErr PostRouterStatusTo(IMsgConnection* link) = 0;

 protected:
  ~IUser() = default;
};

// The authentication driver of one scheme (interface version 2.0), loaded by the
// authentication service.
struct IAuthDriver : virtual IMQPluginImpl<2, 0, IModuleServices> {
  virtual TqErr ReadConfig(char* nodeName, uint32_t size) = 0;
  virtual TqErr SetCredentials(const char* authInfo, uint32_t length, char* nodeName,
                               uint32_t size) = 0;
  virtual void ClearCredentials() = 0;
  // Builds the crypto object of a link: *outHandler and *outCrypto each hold one reference.
  virtual TqErr CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto,
                                 IConnection* link, ICryptoConnHandler* dispatcher,
                                 bool isDefault) = 0;
  // The dispatcher attached to a link's crypto object, with a reference (or null).
  virtual void GetConnHandler(IConnHandler* handler, ICryptoConnHandler** out) = 0;

 protected:
  ~IAuthDriver() = default;
};

// The authentication service (interface version 5.0): the router's own login as a node, the
// local passwords and the crypto object of every link.
struct IAuthService : virtual IMQPluginImpl<5, 0, IModuleServices> {
  // Reads the credentials and settings at the router's start; non-zero fails the start.
  virtual TqErr ReadAuthData() = 0;
  // On the dedicated thread. A non-zero result goes to callback->OnFailed by the caller; a
  // success is answered by the service through the callback.
  virtual TqErr Login(const char* authInfo, uint32_t length, ILoginCallback* callback) = 0;
  // Answers only through the callback.
  virtual void Logout(ILogoutCallback* callback) = 0;
  virtual TqErr CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto,
                                 IConnection* link, ICryptoConnHandler* dispatcher,
                                 bool isDefault) = 0;
  virtual void GetConnHandler(IConnHandler* handler, ICryptoConnHandler** out) = 0;
  virtual TqErr CheckLocalPassword(const char* appName, const char* password,
                                   bool sameMachine) = 0;
  // Whether the local program may provide (register or withdraw) the service: 0, or
  // TQERR_MQCRYPT_LOGIN_NOT_PERMITTED when the service is the one the link authentication looks
  // up and the program did not log in with a local password of its own (a non-empty one in
  // "AS:Local"). Any thread.
  virtual TqErr CheckServiceProvider(const char* service, const char* appName) = 0;

 protected:
  ~IAuthService() = default;
};

// Answers of the service directory; the texts are valid only during the call.
struct IServResolveCallback : IRc {
  virtual void OnResolved(const char* service, const char* address) = 0;
  virtual void OnFailed(const char* service, TqErr code) = 0;
};

struct IServOperCallback : IRc {
  virtual void OnSucceeded() = 0;
  virtual void OnFailed(TqErr code) = 0;
};

// The service directory (interface version 3.0). The three requests queue their work to the
// dedicated thread and answer exactly once through the callback.
struct IServices : virtual IMQPluginImpl<3, 0, IModuleServices> {
  virtual void Resolve(IServResolveCallback* callback, const char* service, uint32_t timeoutMs,
                       const char* const* exclusions, uint32_t exclusionCount) = 0;
  // An empty address stands for the link's own address.
  virtual void Register(IServOperCallback* callback, const char* service, const char* address,
                        uint8_t global, IMsgConnection* link) = 0;
  virtual void Unregister(IServOperCallback* callback, const char* service, const char* address,
                          IMsgConnection* link) = 0;
  // Called by the routing module whenever the node name is set or cleared.
  virtual void ChangeNodeName(const char* nodeName, int32_t role) = 0;

 protected:
  ~IServices() = default;
};

// The program monitor (interface version 1.0).
struct IProgramMonitor : virtual IMQPluginImpl<1, 0, IModuleServices> {
  // Registers the monitor's virtual link, reads its configuration and starts the programs.
  virtual TqErr Start() = 0;
  // Stops the monitor thread and every program.
  virtual void Stop() = 0;

 protected:
  ~IProgramMonitor() = default;
};

// Guaranteed delivery (interface version 2.0).
struct IGRNT : virtual IMQPluginImpl<2, 0, IModuleServices> {
  // 0 also when no store is configured.
  virtual TqErr Start() = 0;
  virtual void Stop() = 0;
  // Stores the message for guaranteed delivery and gives its id.
  virtual TqErr Post(TqMessage* message, uint32_t flags, uint64_t* grntId) = 0;

 protected:
  ~IGRNT() = default;
};

struct SplitterRecord;  // a message under reassembly (the splitter's own table record)

// The message splitter (interface version 1.0).
struct ISplitterService : virtual IMQPluginImpl<1, 0, IModuleServices> {
  // Pushes the LLMsg, or its fragments, into the link's out-send queue.
  virtual TqErr Split(IBytesWLenPriority* buffer, IBytesPriorProtPtrList* queue,
                      IMsgConnection* link) = 0;
  virtual TqErr Start() = 0;
  virtual TqErr AllocReassemblyBuffer(SplitterRecord* record) = 0;
  virtual void ReleaseReassemblyBuffer(SplitterRecord* record) = 0;

 protected:
  ~ISplitterService() = default;
};

// Time synchronisation (interface version 1.0).
struct ITimeSyncService : virtual IMQPluginImpl<1, 0, IModuleServices> {
  virtual TqErr Start() = 0;

 protected:
  ~ITimeSyncService() = default;
};

// The replication fast link (interface version 1.0).
struct IRouterReplica : virtual IMQPluginImpl<1, 0, IModuleServices> {
  // Once, by the router's stop sequence.
  virtual void Stop() = 0;
  // Called by the routing module whenever the node name is set or cleared; a null name does
  // nothing.
  virtual void ChangeNodeName(const char* nodeName, int32_t role) = 0;

 protected:
  ~IRouterReplica() = default;
};

// ----------------------------------------------------------------------------- links

// The host list of a link: where an outgoing link connects (the current entry of its list)
// or the address of an incoming link's peer.
struct IConnectionHostsInfo : IRc {
  virtual const char* GetHost() = 0;
  virtual uint32_t GetPort() = 0;
  // The process at the other end as the kernel names it (a local-queue link); 0 when the
  // transport cannot tell (a TCP link).
  virtual uint32_t GetPeerProcessId() { return 0; }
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
  // completion (may be null) travels with the login-succeeded notification.
  virtual void OnLoginSucceeded(bool local, bool oposDef, const char* oposAddr, ICs* callerLock,
                                ICall* completion) = 0;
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

// ----------------------------------------------------------------------------- host

// The router's host interface (version 15.1), handed to every plug-in's GetService. Any
// thread may call any slot unless its comment says otherwise. The getters return null for a
// module that is not loaded, which happens only while the router starts or stops.
struct IModuleServices {
  virtual IRouter* GetRouter() = 0;                           // 0
  virtual IIocp* GetIocp() = 0;                               // 1
  virtual IScheduler* GetScheduler() = 0;                     // 2
  virtual IReplyService* GetReplyService() = 0;               // 3
  virtual IAuthService* GetAuthService() = 0;                 // 4
  virtual IUser* GetUser() = 0;                               // 5
  virtual IServices* GetServices() = 0;                       // 6
  virtual IStat* GetStat() = 0;                               // 7
  virtual IProgramMonitor* GetProgramMonitor() = 0;           // 8
  virtual IGRNT* GetGRNT() = 0;                               // 9
  virtual ISplitterService* GetSplitter() = 0;                // 10
  virtual ITimeSyncService* GetTimeSync() = 0;                // 11
  virtual IThreadWatchDog* GetThreadWatchDog() = 0;           // 12
  virtual IRouterReplica* GetRouterReplica() = 0;             // 13
  // Opens an outgoing link to host:port (hosts may list several, ';'-separated); *link (may
  // be null) receives the link with a reference for the caller. The link connects when a
  // module asks it to (IMsgConnection::Connect).
  virtual TqErr Connect(const char* host, uint32_t port, IMsgConnection** link,
                        bool isDefault) = 0;                  // 14
  // The router's 64-bit sequence, from which every link takes its LUID: a value read here
  // separates the links made before it from those made after it.
  virtual uint64_t GetSequence() = 0;                         // 15
  // Adds 1 and returns the new value (never a link's LUID); the first call returns 1.
  virtual uint64_t NextSequence() = 0;                        // 16
  // Closes outgoing (flags bit 0) and incoming (bit 1, with the local-queue links) links
  // whose LUID is below limitHigh:limitLow; a limit of all ones spares none. Returns 0.
  virtual TqErr CloseConnections(bool setDead, bool graceful, uint32_t flags,
                                 uint32_t limitLow, uint32_t limitHigh) = 0;  // 17
  // LLMsg entry: the buffer holds the header followed by the body.
  virtual TqErr ProcessLLMsgBuffer(IBytesWLenPriority* buffer,
                                   IMsgConnection* link) = 0;  // 18
  virtual TqErr ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size,
                                IMsgConnection* link, uint32_t flags) = 0;  // 19
  virtual TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body,
                             IMsgConnection* link) = 0;       // 20
  // Type ranges [from, to]; 0x2 for a null processor or to < from.
  virtual TqErr AddBufferTypeProc(uint32_t from, uint32_t to,
                                  ILLMsgTypeProc* proc) = 0;  // 21
  virtual TqErr AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc* proc) = 0;  // 22
  virtual void AddLinkNotifHandler(ILinkNotifHandler* handler) = 0;     // 23
  virtual void RemoveLinkNotifHandler(ILinkNotifHandler* handler) = 0;  // 24
  // Work queued to the dedicated thread (the main thread), run there one call at a time in
  // queue order; dropped once the stop has closed the queue.
  virtual void LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) = 0;  // 25
  virtual void LogoutInDedicatedThread(ILogoutCallback* callback) = 0;  // 26
  // Takes a reference on the call and queues it; the dedicated thread runs it and releases
  // it. Returns 1.
  virtual int32_t CallInDedicatedThread(ICallInDeducatedThread* call) = 0;  // 27
  virtual void FuncallInDedicatedThread(void (*function)(void*), void* argument) = 0;  // 28
  virtual bool IsDedicatedThread() = 0;                       // 29
  // Ends the router with that exit code: the queued calls are released unrun and the main
  // loop stops.
  virtual void Shutdown(uint32_t exitCode) = 0;               // 30
  // Text forms of an LLMsg for log lines; both return text.
  virtual char* LLMsgToText(const LLMsgHeader* header, const void* body, char* text,
                            uint32_t size) = 0;               // 31
  virtual char* LLMsgHeaderToText(const LLMsgHeader* header, const void* body, char* text,
                                  uint32_t size) = 0;         // 32
  // Main thread only: runs the queued calls. Returns 0.
  virtual int32_t PumpDedicatedCalls() = 0;                   // 33
  // Main thread only: waits for one of the objects or for queued calls: i for object i, count
  // when calls wait, 0x102 on time-out, 0xFFFFFFFF on failure. The caller then pumps.
  virtual uint32_t WaitWithPump(uint32_t count, const platform::WaitItem* items,
                                uint32_t timeoutMs) = 0;      // 34
  // Shows node, port and role in the terminal's title (console mode only).
  virtual void SetConsoleTitle() = 0;                         // 35

 protected:
  ~IModuleServices() = default;
};
