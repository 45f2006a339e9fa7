/*
 * Carries fast-link records from local programs over LRPCQ channels and posts them as low-level
 * router messages. CChannelServer's listener thread accepts channels and gives each CChannel its
 * own receive thread, which reads a name and a version, checks that the writing process holds the
 * program's link, and then forwards records. Deletion takes channels out of the list under lock_,
 * signals their stop and joins their threads; a receive thread that fails posts
 * IOCPMsgDeleteChannel, which finds the module through g_module. RouterReplica starts the server
 * when a node name is first set, stops it when the name is cleared or at Stop, and re-posts
 * incoming fast-link messages to the program.
 */
#include "router/modules/replica/replica.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "common/bytes.h"
#include "common/rc.h"
#include "common/service_driver.h"
#include "common/wire/fast_link_record.h"
#include "core/mq/ll_msg.h"
#include "platform/mailslot.h"
#include "platform/socket.h"
#include "router/common/live_counter.h"
#include "router/modules/replica/channel_wait.h"

namespace NS_RouterReplica {

namespace {

constexpr const char* kCat = "route_replica";
// Size of the buffers for the node name and for each group's router address.
constexpr size_t kAddressBuffer = 1025;
// A sender "node.channelName" longer than this ends the channel with
// TQERR_COMMON_BUFFER_TOO_SMALL.
constexpr size_t kMaxSender = 1023;

// Counts the deletion tasks alive, through each task's LiveMark member.
tq::LiveCounter kLiveDeleteTask("IOCPMsgDeleteChannel");

// The channel ids: advanced only by the listening thread; the first channel is 1.
std::atomic<uint64_t> g_channelCounter{0};

// The module of the process, for the deletions that run on the task pool.
std::mutex g_moduleLock;
RouterReplica* g_module = nullptr;  // guarded by g_moduleLock

// The deletion of one channel, asked for by its receive thread.
class IOCPMsgDeleteChannel final : public tq::RefCounted<IIocpTask> {
 public:
  IOCPMsgDeleteChannel(uint64_t id, std::string reason) : id_(id), reason_(std::move(reason)) {}
  void Run(ICs* orderLock) override {
    // The order lock is left at once, so the deletion, which may wait up to kChannelStopMs for a
    // receive thread, does not run while holding it.
    if (orderLock) orderLock->Leave();
    // Null once freeService has cleared the process module; a task that runs after that does
    // nothing.
    if (RouterReplica* module = RouterReplica::Acquire()) {
      module->DeleteChannelById(id_, reason_);
      module->Release();
    }
  }
  const char* GetName() override { return "IOCPMsgDeleteChannel"; }

 private:
  uint64_t id_;
  std::string reason_;
  tq::LiveMark<kLiveDeleteTask> live_;
};

// Whether process pid is the one at the other end of the program's link: the process the
// local queue names, or, for a TCP link, the process that holds the link's socket at its
// address. Both come from the kernel; a process cannot claim another's.
bool isLinkHolder(IMsgConnection* program, uint32_t pid) {
  // Pid 0 never matches any process.
  if (pid == 0) return false;
  // A non-zero peer pid from the link settles the question by itself; the TCP check below runs
  // only when the link reports none.
  if (uint32_t linkPid = program->GetPeerProcessId()) return linkPid == pid;
  char host[64] = "";
  program->GetHost(host, sizeof host);
  uint32_t address = 0;
  uint32_t port = program->GetPort();
  if (port == 0 || port > 0xFFFF || platform::strictIPv4(host, &address) != 0) return false;
  return platform::tcpEndpointHeldBy(pid, address, static_cast<uint16_t>(port));
}

}  // namespace

// ----------------------------------------------------------------------------- threads

TqErr createThreadRec(std::unique_ptr<ThreadRec>* record, void* (*routine)(void*),
                      void* argument) {
  record->reset(new (std::nothrow) ThreadRec);
  // On failure *record stays null and no thread is started.
  if (!*record) return TQERR_COMMON_NO_MEMORY;
  // When the start fails the record stays allocated; callers drop it.
  if ((*record)->thread.start(nullptr, [routine, argument] { routine(argument); }) != 0)
    return TQERR_COMMON_SYSCALL_FAILED;
  return 0;
}

bool joinThreadRec(ThreadRec* record, uint32_t timeoutMs) {
  // A thread still running at the time limit is let go and runs on.
  return !record || record->thread.joinOrDetach(timeoutMs);
}

// ----------------------------------------------------------------------------- CChannel

CChannel::CChannel(RouterReplica* module, LrpcqChannel* channel)
    : module_(module), id_(g_channelCounter.fetch_add(1) + 1) {
  // The handles are fetched in order and the first error is thrown; since a throwing constructor
  // runs no destructor, channel_ is set only after every step has succeeded.
  TqErr e = TqLRPCQGetReadWaitHandle(channel, &readWait_);
  if (!e) e = TqLRPCQGetClosedWaitHandle(channel, &closedWait_);
  if (!e) e = TqLRPCQGetPeerProcessId(channel, &writer_);
  if (e) throw ConstructFailure{e};
  // The stop eventfd that RequestStop sets to wake waitChannel.
  if (!stop_.create(true, false)) throw ConstructFailure{TQERR_COMMON_SYSCALL_FAILED};
  channel_ = channel;
  TQLOG_GATED(TqLogInfoEx, kCat, "Channel created; channelID 0x%I64x", id_);
}

CChannel::~CChannel() {
  TQLOG_GATED(TqLogInfoEx, kCat, "Channel destroyed;channelID 0x%I64x", id_);
  // The thread record goes before the channel it was reading.
  receiver.reset();
  if (channel_) TqLRPCQFree(channel_);
}

bool CChannel::RequestStop() {
  // The flag is set before the event, so ReadPacket, which checks the flag after every wake, sees
  // the stop even when a channel event woke it.
  stopFlag_.exchange(1);
  return stop_.set();
}

void* CChannel::ReceiveRoutine(void* argument) {
  auto* channel = static_cast<CChannel*>(argument);
  TqErr e = channel->Receive();
  // TERMINATED means a deleter already owns the channel; any other error asks for deletion through
  // the task pool, because this thread cannot join itself.
  if (e != 0 && e != TQERR_COMMON_EXITCODE_TERMINATED) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Error while recv replica msgs;channelid 0x%I64x",
                channel->id_);
    channel->module_->DeleteChannelFromWorkingThread(
        channel->id_, std::string("Recv thread got err ") + TqErrGetDescrStr(e));
  }
  return nullptr;
}

// Hands exactly one record to process: it reads without waiting, and on TQERR_LRPCQ_TIMEOUT it
// waits for data, close or stop and then tries again.
TqErr CChannel::ReadPacket(const std::function<TqErr(const uint8_t*, uint32_t)>& process) {
  if (stopFlag_.load()) return TQERR_COMMON_EXITCODE_TERMINATED;
  for (;;) {
    const void* data = nullptr;
    uint32_t size = 0;
    TqErr e = TqLRPCQRead(channel_, &data, &size, 0);
    if (e == 0) {
      e = process(static_cast<const uint8_t*>(data), size);
      if (e) return e;
      // The record is released only after process returns, so data is valid only inside process;
      // when process fails the record is not released.
      return TqLRPCQFinishReading(channel_);
    }
    if (e != TQERR_LRPCQ_TIMEOUT) return e;
    if (stopFlag_.load()) return TQERR_COMMON_EXITCODE_TERMINATED;
    ChannelWake wake = waitChannel(readWait_, closedWait_, stop_.fd());
    // The flag is checked again because a stop can be asked after the wait has already returned
    // Read.
    if (wake == ChannelWake::Stop || stopFlag_.load()) return TQERR_COMMON_EXITCODE_TERMINATED;
    if (wake == ChannelWake::Read) continue;
    if (wake == ChannelWake::Closed) return TQERR_LRPCQ_CLOSED;
    return TQERR_COMMON_SYSCALL_FAILED;
  }
}

TqErr CChannel::Receive() {
  std::string channelName;
  TqErr e = ReadPacket([&](const uint8_t* data, uint32_t size) -> TqErr {
    // The name packet must end in its NUL: "abc\0" has size 4 and gives "abc"; a bare NUL of size
    // 1 is refused below as empty.
    if (size == 0 || data[size - 1] != '\0') {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_BAD_STRING, kCat,
                  "Couldn't read channel name; channelID 0x%I64x", id_);
      return TQERR_COMMON_BAD_STRING;
    }
    if (size == 1) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                  "Channel name is empty; channelID 0x%I64x", id_);
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    // Copies up to the first NUL, so a NUL inside the packet cuts the name short.
    channelName.assign(reinterpret_cast<const char*>(data));
    return 0;
  });
  if (e) return e;
  // Stored under the server's lock, where OnClose's match reads it.
  module_->server().SetName(this, channelName);
  e = ReadPacket([&](const uint8_t* data, uint32_t size) -> TqErr {
    // The version is exactly 4 bytes, little-endian.
    if (size != 4) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                  "Couldn't read protocol version; packetsz %d;channelID 0x%I64x",
                  static_cast<int>(size), id_);
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    uint32_t version = tq::loadLE32(data);
    // Accepted are kReplVersion exactly and any value at or above kEReplVersion.
    if (version != kReplVersion && version < kEReplVersion) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_REPL_PROTOCOL_VERSION_MISMATCH, kCat,
                  "Get version %d; curr repl version %d; curr eReplVersion %d; channelID 0x%I64x",
                  static_cast<int>(version), static_cast<int>(kReplVersion),
                  static_cast<int>(kEReplVersion), id_);
      return TQERR_REPL_PROTOCOL_VERSION_MISMATCH;
    }
    version_ = version;
    return 0;
  });
  if (e) return e;

  SenderContext context;
  context.eRepl = version_ >= kEReplVersion;
  TQLOG_GATED(TqLogInfoEx, kCat, "Start receiving %sreplica msgs;channelID 0x%I64x;channelName '%s'",
              context.eRepl ? "e" : "", id_, channelName.c_str());

  context.router = module_->host()->GetRouter();
  char node[kAddressBuffer];
  uint32_t nodeSize = sizeof node;
  // A missing router is reported the same way as a missing node name.
  e = context.router ? context.router->GetNodeName(node, &nodeSize) : TQERR_ROUTE_INVALID_ADDRESS;
  if (e || node[0] == '\0') {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_ROUTE_INVALID_ADDRESS, kCat,
                "Couldn't get my node name");
    return TQERR_ROUTE_INVALID_ADDRESS;
  }
  // For example node "n1" and channel "app" give the sender "n1.app", the route looked up below.
  context.sender = std::string(node) + "." + channelName;
  if (context.sender.size() > kMaxSender) return TQERR_COMMON_BUFFER_TOO_SMALL;

  // Only the process that holds the logged-in link of that application may post through the
  // fast link under its name.
  IMsgConnection* program = nullptr;
  // Only a result of 8 is accepted; program is released on every path.
  uint32_t kind = 128;
  e = context.router->GetRoute(context.sender.c_str(), &program, &kind);
  if (e || kind != 8) {
    if (program) program->Release();
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_ACCESS_DENY, kCat,
                "Channel name is not a local program logged in at this router;channelID "
                "0x%I64x;channelName '%s'",
                id_, channelName.c_str());
    return TQERR_MQ_ACCESS_DENY;
  }
  const uint32_t writer = writer_;
  // writer_ is the channel's peer process id, read when the channel was built.
  bool holder = program && isLinkHolder(program, writer);
  if (program) program->Release();
  if (!holder) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_ACCESS_DENY, kCat,
                "Fast link refused: process %u does not hold the link of '%s';channelID 0x%I64x",
                writer, channelName.c_str(), id_);
    return TQERR_MQ_ACCESS_DENY;
  }

  // Ends only on an error, a stop's TERMINATED included, so a single malformed record or a close
  // ends the channel.
  for (;;) {
    e = ReadPacket([&](const uint8_t* data, uint32_t size) { return Forward(data, size, context); });
    if (e) return e;
  }
}

TqErr CChannel::Forward(const uint8_t* record, uint32_t size, const SenderContext& context) {
  FastLinkLayout layout;
  // Splits the record into a common part and destination groups; a parse error ends the channel.
  TqErr e = parseFastLinkRecord(record, size, &layout);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Malformed fast-link record;packetsz %u;channelID 0x%I64x", size, id_);
    return e;
  }
  const uint32_t type = context.eRepl ? kTypeEReplFastLink : kTypeReplFastLink;
  std::string routerAddress;
  std::vector<uint8_t> body;
  for (const FastLinkGroup& group : layout.groups) {
    // Each group's to-field gives the router address its message is posted to.
    e = routerAddressOf(record + group.toOffset, group.toLength, kAddressBuffer, &routerAddress);
    if (e) return e;
    try {
      buildReplLLMsg(routerAddress, context.sender, record, layout.commonLength, group, &body);
    } catch (const std::bad_alloc&) {
      return TQERR_COMMON_NO_MEMORY;
    }
    // A failed post is only logged; the remaining groups are still posted and Forward returns 0.
    e = context.router->PostLLMsg(routerAddress.c_str(), type, body.data(),
                                  static_cast<uint32_t>(body.size()), NS_TqSys::kLLFlagAddressed);
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Post msg to addr '%s' failed",
                  routerAddress.c_str());
  }
  return 0;
}

// ----------------------------------------------------------------------------- CChannelServer

CChannelServer::~CChannelServer() {
  // The listener stops first, so no channel is added while the list is being drained.
  Stop();
  DeleteChannels([](const CChannel&) { return true; }, "module shutdown");
}

TqErr CChannelServer::Start(const std::string& serverName) {
  LrpcqServer* server = nullptr;
  TqErr e = TqLRPCQCreateServer(serverName.c_str(), &server);
  if (e) return e;
  server_ = server;
  // Cleared on every start, so a server stopped earlier can be started again.
  stopFlag_.exchange(0);
  // The thread gets the server handle with its start: a listener that has to be let go at a
  // stop keeps its own server and never reads the member again.
  auto* args = new (std::nothrow) ListenArgs{this, server};
  e = args ? createThreadRec(&listener_, &ListenRoutine, args) : TQERR_COMMON_NO_MEMORY;
  if (e) {
    // The args are deleted here only when no thread took them; a running ListenRoutine owns them.
    delete args;
    listener_.reset();
    TqLRPCQFreeServer(server_);
    server_ = nullptr;
    return e;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "RouterReplica module lrpcq server '%s' started",
              serverName.c_str());
  return 0;
}

void CChannelServer::Stop() {
  // Null means never started or already stopped, so a second Stop does nothing.
  if (!server_) return;
  stopFlag_.exchange(1);
  // The listener checks stopFlag_ between listens of kListenMs, so the join normally ends within
  // about that time.
  if (!joinThreadRec(listener_.get(), kListenerStopMs)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_TIMEOUT, kCat,
                "Couldn't stop lrpcq server thread. Terminate");
    // The thread runs on with the server: both are let go together.
    listener_.release();
    server_ = nullptr;
    return;
  }
  listener_.reset();
  TqLRPCQFreeServer(server_);
  server_ = nullptr;
  TQLOG_GATED(TqLogInfoEx, kCat, "RouterReplica module lrpcq server stopped");
}

void* CChannelServer::ListenRoutine(void* argument) {
  // Takes ownership of the args, which are freed when Listen returns.
  std::unique_ptr<ListenArgs> args(static_cast<ListenArgs*>(argument));
  args->self->Listen(args->server);
  return nullptr;
}

void CChannelServer::Listen(LrpcqServer* server) {
  while (!stopFlag_.load()) {
    LrpcqChannel* accepted = nullptr;
    TqErr e = TqLRPCQListen(server, &accepted, kListenMs);
    if (e && e != TQERR_LRPCQ_TIMEOUT)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Listen function failed");
    if (!accepted) continue;
    {
      // Building, listing and thread start happen under lock_, so DeleteChannels never finds a
      // channel whose receiver has not been set.
      std::lock_guard<std::mutex> g(lock_);
      CChannel* channel = nullptr;
      try {
        channel = new CChannel(module_, accepted);
        // Ownership passes to the CChannel only once construction has succeeded; otherwise the
        // channel is freed below.
        accepted = nullptr;
      } catch (const ConstructFailure& f) {
        TQLOG_GATED(TqLogErrorWithCodeEx, f.code, kCat, "Couldn't create LRPCQChannel class");
      } catch (const std::bad_alloc&) {
        TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, kCat,
                    "Couldn't create LRPCQChannel class");
      }
      if (channel) {
        channels_.push_back(channel);
        e = createThreadRec(&channel->receiver, &CChannel::ReceiveRoutine, channel);
        if (e) {
          TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                      "Couldn't start accepted channel;channelid (%d)",
                      static_cast<int>(channel->Id()));
          channels_.pop_back();
          // The destructor frees the LRPCQ channel; accepted is already null, so it is not freed a
          // second time.
          delete channel;
        }
      }
    }
    if (accepted) TqLRPCQFree(accepted);
  }
}

void CChannelServer::DeleteChannels(const std::function<bool(const CChannel&)>& match,
                                    const std::string& reason) {
  // Channels are moved out under lock_, then stopped and joined without it, because a receive
  // thread takes lock_ in SetName and a join under the lock could wait on it.
  std::list<CChannel*> taken;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      auto next = std::next(it);
      if (match(**it)) taken.splice(taken.end(), channels_, it);
      it = next;
    }
  }
  for (CChannel* channel : taken) {
    // Every stop is signalled before any join, so the threads wind down together.
    if (!channel->RequestStop())
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, kCat,
                  "Couldn't signal the stop of channel 0x%I64x;%r", channel->Id(), errno);
  }
  for (CChannel* channel : taken) {
    if (!joinThreadRec(channel->receiver.get(), kChannelStopMs)) {
      char thread[64];
      TqSysSNPrintf(thread, sizeof thread, "channel 0x%I64x recv thread", channel->Id());
      TQLOG_GATED(TqLogErrorEx, kCat, "Couldn't stop thread '%s' with timeout %d; Terminate.",
                  thread, static_cast<int>(kChannelStopMs));
      // The thread still uses its channel: the channel is let go with it.
      TQLOG_GATED(TqLogInfoEx, kCat, "Channel deleted;channelID 0x%I64x; reason '%s'",
                  channel->Id(), reason.c_str());
      // The channel is not deleted and stays with its still-running thread.
      continue;
    }
    TQLOG_GATED(TqLogInfoEx, kCat, "Channel deleted;channelID 0x%I64x; reason '%s'",
                channel->Id(), reason.c_str());
    delete channel;
  }
}

void CChannelServer::SetName(CChannel* channel, const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  channel->name = name;
}

size_t CChannelServer::ChannelCount() {
  std::lock_guard<std::mutex> g(lock_);
  return channels_.size();
}

// ----------------------------------------------------------------------------- RouterReplica

RouterReplica::RouterReplica(IModuleServices* host) : host_(host), server_(this) {}

RouterReplica::~RouterReplica() = default;

// The reference is taken under g_moduleLock, and freeService clears g_module before its Release,
// so a caller gets either a referenced module or null.
RouterReplica* RouterReplica::Acquire() {
  std::lock_guard<std::mutex> g(g_moduleLock);
  if (g_module) g_module->AddRef();
  return g_module;
}

void RouterReplica::SetProcessModule(RouterReplica* module) {
  std::lock_guard<std::mutex> g(g_moduleLock);
  g_module = module;
}

void RouterReplica::ChangeNodeName(const char* nodeName, int32_t) {
  if (!nodeName) return;
  std::string held;  // the server's name when another router holds it
  {
    std::lock_guard<std::mutex> g(stateLock_);
    // The state changes under stateLock_; logging and shutdown happen after it is left.
    held = ChangeNodeNameLocked(nodeName);
  }
  if (held.empty()) return;
  // Programs of this node would bind their streams and reach the other router, which refuses
  // them: this router cannot serve the node and ends instead, with the code of a failed start.
  TqLogFatalEx(kCat, "Fast-link server '%s' of node '%s' is held by another running router",
               held.c_str(), nodeName);
  TqSystemLogEx(3, "TqMqRouter", 1,
                "Fast-link server '%s' of node '%s' is held by another running router",
                held.c_str(), nodeName);
  host_->Shutdown(TQERR_COMMON_EXITCODE_FATAL);
}

std::string RouterReplica::ChangeNodeNameLocked(const char* nodeName) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Node name changed notif; old name %s; new name %s",
              nodeName_.c_str(), nodeName);
  // Repeating the current name changes nothing.
  if (nodeName_ == nodeName) return std::string();
  // Transitions: a first non-empty name starts "kServerPrefix + name"; another non-empty name
  // while one is set is only logged; an empty name stops the server, deletes the channels and
  // clears the name.
  if (*nodeName && nodeName_.empty()) {
    nodeName_ = nodeName;
    std::string serverName = kServerPrefix + nodeName_;
    // A live server answers on the name; a dead one's leftovers were taken over by the start.
    platform::MailslotWriter probe;
    // A failed start together with a mailslot that opens means another process answers on the
    // name; a failed start whose probe also fails returns empty, and the name stays set with no
    // server running.
    if (server_.Start(serverName) != 0 && platform::mailslotOpen(serverName.c_str(), &probe) == 0) {
      platform::mailslotCloseWriter(&probe);
      return serverName;
    }
    return std::string();
  }
  if (*nodeName) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                "Unexpected notification ChangeNodeName received;oldname %s;newname %s",
                nodeName_.c_str(), nodeName);
    return std::string();
  }
  server_.Stop();
  server_.DeleteChannels([](const CChannel&) { return true; },
                         "router node name has been cleared");
  nodeName_.clear();
  return std::string();
}

void RouterReplica::Stop() {
  std::lock_guard<std::mutex> g(stateLock_);
  // Cleared so that a later ChangeNodeName with a name starts the server again.
  nodeName_.clear();
  server_.Stop();
  server_.DeleteChannels([](const CChannel&) { return true; }, "module shutdown");
  TQLOG_GATED(TqLogInfoEx, kCat, "RouterReplica module stopped.");
}

void RouterReplica::OnClose(IMsgConnection* link, uint32_t, uint32_t kind, const char* address) {
  // Only closes of kind 8 are handled, the same kind Receive requires of a program's route.
  if (kind != 8) return;
  const char* text = address ? address : "";
  const char* dot = std::strchr(text, '.');
  uint64_t luid = link ? link->GetLUID() : 0;
  // The address is "node.app" and app is what follows the first dot: "n1.app" gives "app", while
  // "n1." or an address without a dot is refused.
  if (!dot || dot[1] == '\0') {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_ROUTE_INVALID_ADDRESS, kCat,
                "Couldn't process close notification;wrong address '%s'; pIMsgConn 0x%p;LUID "
                "0x%I64x",
                text, static_cast<void*>(link), luid);
    return;
  }
  TQLOG_GATED(TqLogInfoEx, kCat,
              "OnClose notification received; addr '%s'; pIMsgConn 0x%p; LUID 0x%I64x;", text,
              static_cast<void*>(link), luid);
  std::string app(dot + 1);
  char reason[512];
  TqSysSNPrintf(reason, sizeof reason, "associated  pIMsgConn 0x%p;addr '%s';LUID 0x%I64X closed",
                static_cast<void*>(link), text, luid);
  // A program's link whose process was gone may close only after a new process took the name
  // and opened its own fast link: that channel is not the closed link's.
  const uint32_t pid = link ? link->GetPeerProcessId() : 0;
  // A pid of 0, from a missing link or one reporting no peer, deletes every channel with that
  // name; otherwise only channels written by that pid are deleted.
  server_.DeleteChannels(
      [&](const CChannel& c) { return c.name == app && (pid == 0 || c.Writer() == pid); }, reason);
}

void RouterReplica::DeleteChannelFromWorkingThread(uint64_t channelId, const std::string& reason) {
  IIocp* iocp = host_->GetIocp();
  if (!iocp) return;
  // Runs on the receive thread, so the deletion is posted instead of done here; without an IOCP or
  // memory the channel is not deleted.
  auto* task = new (std::nothrow) IOCPMsgDeleteChannel(channelId, reason);
  if (!task) return;
  iocp->Post(task);
  // Drops this function's own reference once the task is posted.
  task->Release();
}

void RouterReplica::DeleteChannelById(uint64_t channelId, const std::string& reason) {
  server_.DeleteChannels([&](const CChannel& c) { return c.Id() == channelId; }, reason);
}

TqErr RouterReplica::ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection*) {
  if (header->type != kTypeReplFastLink && header->type != kTypeEReplFastLink) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                "Incorrect llmsg system_type received; %d", static_cast<int>(header->type));
    return TQERR_CONN_LL_INVALID_SYS_TYPE;
  }
  std::string destination;
  // A null body is parsed as size 0.
  TqErr e = findReplLLMsgDestination(static_cast<const uint8_t*>(body), body ? header->size : 0,
                                     &destination);
  if (e) return e;
  IRouter* router = host_->GetRouter();
  if (!router) return TQERR_COMMON_NOT_INITIALIZED;
  // ReplFastLink is re-posted as ReplToProgram and anything else accepted above as EReplToProgram,
  // keeping the incoming flags.
  uint32_t type =
      header->type == kTypeReplFastLink ? kTypeReplToProgram : kTypeEReplToProgram;
  return router->PostLLMsg(destination.c_str(), type, body, header->size, header->flags);
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  auto* module = new (std::nothrow) RouterReplica(host);
  if (!module) return false;
  *service = static_cast<IRouterReplica*>(module);
  // Published before registration, so a deletion task can find the module from the moment channels
  // can exist.
  RouterReplica::SetProcessModule(module);
  TqErr e = host->AddTypeProc(kTypeFirst, kTypeLast, static_cast<ILLMsgTypeProc*>(module));
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't register RouterReplica module");
    return false;
  }
  host->AddLinkNotifHandler(module);
  TQLOG_GATED(TqLogInfoEx, kCat, "RouterReplica module v%2d.%02d loaded.", 1, 0);
  return true;
}

void freeService(void* service) {
  if (!service) return;
  auto* module = static_cast<RouterReplica*>(static_cast<IRouterReplica*>(service));
  // Cleared first, so deletion tasks that run later get null from Acquire, then the handler is
  // removed and the module's reference is released.
  RouterReplica::SetProcessModule(nullptr);
  module->host()->RemoveLinkNotifHandler(module);
  module->Release();
}

// The replica fast link takes no load-once guard.
TQ_PLUGIN_ENTRY_PAIR("RouterReplica", getService, freeService);

}  // namespace

}  // namespace NS_RouterReplica
