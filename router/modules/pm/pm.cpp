/*
 * Runs the programs listed as MASTER or SLAVE keys of the ProgMon config section and watches them,
 * and answers user commands that arrive as messages over a virtual router connection. Start
 * registers the connection, starts each program under lock_, then starts the monitor thread. The
 * thread waits on the wake event, the optional external exit event and each running process; it
 * restarts exited programs whose run flag is set, and shuts the router down on a master exit or a
 * fatal exit code. Commands and the thread share programs_ through the recursive lock_, and a
 * command that starts or kills a process sets wake_ so the thread rebuilds its wait list. Stop
 * clears running_, joins the thread, asks programs to exit and kills those still alive after the
 * exit timeout.
 */
#include "router/modules/pm/pm.h"

#include <errno.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/module_identity.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "platform/process_info.h"
#include "platform/tick_count.h"
#include "router/common/critical.h"
#include "router/common/live_counter.h"

namespace NS_RouterPM {

tq::LiveCounter kLiveCPM("NS_RouterPM::CPM");

namespace {

constexpr const char* kCat = "mqpm";
constexpr const char* kAppName = "TqProgMon";
constexpr const char* kCategory = "Tq_ProgMon";
constexpr uint32_t kThreadStartFailed = 0x200A;  // CONN:THREAD_START
// Stop treats this WaitWithPump result as the timeout running out; any result from the item count
// up to here, other than this and kWaitFailed, means calls are waiting to be pumped.
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// How many body bytes an error line shows.
int dumpLength(uint32_t len) { return static_cast<int>(std::min<uint32_t>(len, 16)); }

// Strips only spaces and tabs from both ends; null or all-blank text gives "". Example: " a b\t"
// gives "a b".
std::string trim(const char* text) {
  std::string s = text ? text : "";
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Carries the program list through the void* context of the key enumeration.
struct EnumContext {
  std::vector<std::unique_ptr<MonitoredProgram>>* programs;
};

// Key names are trimmed and compared case-insensitively, so " slave " counts; other keys such as
// EXITTIMEOUT are skipped. Programs are appended in enumeration order, and a name listed twice is
// added twice.
TqErr onProgramKey(const char*, const char* key, char* value, void* context) {
  auto* ctx = static_cast<EnumContext*>(context);
  std::string k = trim(key);
  bool master = strcasecmp(k.c_str(), "MASTER") == 0;
  if (master || strcasecmp(k.c_str(), "SLAVE") == 0)
    ctx->programs->push_back(std::make_unique<MonitoredProgram>(trim(value), master));
  return 0;
}

// Each virtual-link entry calls this first, so the request runs after the caller's lock is
// released; a null lock is allowed.
void leave(ICs* lock) {
  if (lock) lock->Leave();
}

}  // namespace

// The monitor thread's wait list always starts with wake_, so failing to create it is critical.
CPM::CPM(IModuleServices* host) : host_(host), luid_(host->NextSequence()) {
  if (!wake_.create(true, false)) TQ_CRITICAL();
}

// Stop normally joins the thread already; this join covers a CPM destroyed without Stop.
CPM::~CPM() {
  thread_.join();
}

void CPM::SetWake() {
  if (!wake_.set()) TQ_CRITICAL();
}

// ----------------------------------------------------------------------------- start and stop

TqErr CPM::ReadConfig() {
  // EXITTIMEOUT is in seconds, default 30, giving 30000 ms; zero or a negative value becomes the
  // 0xFFFFFFFF sentinel that Stop reads as no limit.
  int32_t seconds = TqIniCustGetInt(TQINI_PROCESS, "ProgMon", "EXITTIMEOUT", 30);
  exitTimeoutMs_ = seconds <= 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds) * 1000u;
  // Cleared first so that reading the config again does not append duplicates.
  programs_.clear();
  EnumContext ctx{&programs_};
  return TqIniCustEnumKeys(TQINI_PROCESS, "ProgMon", &onProgramKey, &ctx);
}

TqErr CPM::Start() {
  IRouter* router = host_->GetRouter();
  TqErr e = router ? router->RegisterVirtualConnection(this, kAppName)
                   : TQERR_COMMON_NOT_INITIALIZED;
  if (e) {
    TqLogFatalWithCodeEx(e, kCat, "Couldn't register virtual connection;name '%s'", kAppName);
    return e;
  }
  // Lets Stop unregister only what was registered, since Stop also runs on Start's failure paths.
  registered_ = true;

  // Held while the list is built and programs start, so commands arriving on the new connection
  // wait for a complete list.
  std::unique_lock<std::recursive_mutex> g(lock_);
  if ((e = ReadConfig()) != 0) return e;
  if (programs_.size() > kMaxPrograms) {
    TqLogFatalEx(kCat, "Too may programs;count %u;max_count %u",
                 static_cast<uint32_t>(programs_.size()), static_cast<uint32_t>(kMaxPrograms));
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  if ((e = ReadRouterExitEvent(&externalExit_)) != 0) return e;

  for (auto& program : programs_) {
    e = PrepareAndStart(program.get(), StartKind::kFirst);
    if (e) {
      // Released before Stop, which takes the lock itself and stops the programs already started.
      g.unlock();
      Stop();
      return e;
    }
    // After a first start a program may have no process and stays suspended until a start command.
    if (program->HasProcess()) {
      TQLOG_GATED(TqLogInfoEx, kCat, "Process running;name '%s';pid %d", program->name.c_str(),
                  static_cast<int>(ProcessId(*program)));
    } else {
      TQLOG_GATED(TqLogInfoEx, kCat, "Process suspended;name '%s';pid %d",
                  program->name.c_str(), static_cast<int>(ProcessId(*program)));
    }
  }
  g.unlock();

  // Started only after every program and with the lock released, so the first wait list holds all
  // started processes.
  if (int rc = thread_.start("RouterPM", [this] { MonitorThread(); })) {
    TqLogFatalWithCodeEx(kThreadStartFailed, kCat, "Couldn't start monitor thread;error %r", rc);
    Stop();
    return kThreadStartFailed;
  }
  return 0;
}

void CPM::Stop() {
  if (registered_) {
    if (IRouter* router = host_->GetRouter()) router->UnregisterVirtualConnection(this);
    registered_ = false;
  }
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Cleared and signalled under the lock, so the thread sees the wake and running_ == 0
    // together.
    running_ = 0;
    SetWake();
  }
  // The thread leaves at once on the wake event (it never blocks elsewhere but on the list
  // lock, which nobody holds here).
  thread_.join();

  // Under the lock for the rest: requests wait until the programs are gone.
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::vector<MonitoredProgram*> waiting;
  for (auto& program : programs_) {
    if (!program->HasProcess()) continue;
    AskToExit(program.get());
    waiting.push_back(program.get());
  }
  // Unsigned subtraction stays right across the tick counter's wrap: start 0xFFFFFF00 and now
  // 0x100 give 0x200 ms spent.
  uint32_t start = platform::tickCount();
  while (!waiting.empty()) {
    uint32_t left = platform::kWaitInfinite;
    if (exitTimeoutMs_ != 0xFFFFFFFFu) {
      uint32_t spent = platform::tickCount() - start;
      if (spent >= exitTimeoutMs_) break;
      left = exitTimeoutMs_ - spent;
    }
    // Pending dedicated calls run before each wait, including after a wait returned because calls
    // arrived.
    host_->PumpDedicatedCalls();
    std::vector<platform::WaitItem> items;
    for (MonitoredProgram* p : waiting) items.push_back({p->process.fd(), false});
    uint32_t r = host_->WaitWithPump(static_cast<uint32_t>(items.size()), items.data(), left);
    // items was built from waiting in the same order, so r is the index of the program that
    // exited, and only it is dropped.
    if (r < waiting.size()) {
      waiting.erase(waiting.begin() + r);
    } else if (r == kWaitFailed) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, kCat,
                  "Wait for processes failed; %r", errno);
      break;
    } else if (r == kWaitTimeout) {
      break;
    }
    // r == count: calls are waiting; they run at the top of the loop.
  }
  // Whatever is left after a timeout or a failed wait is terminated before the list is cleared.
  for (auto& program : programs_) {
    if (program->HasProcess()) Terminate(program.get());
  }
  programs_.clear();
}

// ----------------------------------------------------------------------------- monitor thread

void CPM::MonitorThread() {
  IThreadWatchDog* watchdog = host_->GetThreadWatchDog();
  if (watchdog) watchdog->RegisterThread(platform::currentThreadId(), "PM", 30000, 300000);
  bool shutdown = false;
  uint32_t exitCode = 0;
  for (;;) {
    // Rebuilt every turn under the lock: index 0 is wake_, externalExit_ follows when set, and
    // programs are added only while the list holds fewer than 64 items.
    std::vector<platform::WaitItem> items;
    int externalIndex = -1;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      items.push_back(platform::waitItem(wake_));
      if (externalExit_ >= 0) {
        externalIndex = static_cast<int>(items.size());
        items.push_back({externalExit_, false});
      }
      for (auto& program : programs_) {
        if (program->HasProcess() && items.size() < 64)
          items.push_back({program->process.fd(), false});
      }
    }
    int r = platform::waitAny(items.data(), static_cast<int>(items.size()), platform::kWaitInfinite);
    // A negative or out-of-range result is an error unless wake_ was set meanwhile.
    if (r < 0 || r >= static_cast<int>(items.size())) {
      // A command that closed a program's descriptor after the list was built makes the wait
      // fail on it; the command also set the wake event, so the list is built again.
      std::unique_lock<std::recursive_mutex> g(lock_);
      if (wake_.tryWait()) {
        if (!running_) break;
        continue;
      }
      g.unlock();
      TqLogFatalEx(kCat, "Unexpected result of WaitForMultiple();res 0x%X", static_cast<uint32_t>(r));
      shutdown = true;
      exitCode = TQERR_COMMON_EXITCODE_FATAL;
      break;
    }
    if (watchdog) watchdog->SetBusy();
    // externalIndex stays -1 without an external event, so it never matches r.
    if (r == externalIndex) {
      TQLOG_GATED(TqLogInfoEx, kCat, "Exiting by external exit event");
      if (watchdog) watchdog->SetIdle();
      shutdown = true;
      exitCode = 0;
      break;
    }
    // Woken by Stop or a command: the event is reset and the list rebuilt to pick up started or
    // closed processes.
    if (r == 0) {
      std::lock_guard<std::recursive_mutex> g(lock_);
      if (watchdog) watchdog->SetIdle();
      if (!running_) break;
      if (!wake_.reset()) TQ_CRITICAL();
      continue;
    }
    // The descriptor is copied out of items and looked up again under the lock, since the list may
    // be stale.
    bool goOn = OnProcessExit(items[r].fd, &exitCode);
    if (watchdog) watchdog->SetIdle();
    if (!goOn) {
      shutdown = true;
      break;
    }
  }
  if (watchdog) watchdog->UnregisterThread();
  // Only the external event, a fatal exit code, a master exit, a failed restart or a failed wait
  // end the router; Stop's exit of the thread does not.
  if (shutdown) host_->Shutdown(exitCode);
}

// Returns true to keep monitoring; false ends the router with *exitCode.
bool CPM::OnProcessExit(int fd, uint32_t* exitCode) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  MonitoredProgram* program = nullptr;
  for (auto& p : programs_) {
    if (p->HasProcess() && p->process.fd() == fd) program = p.get();
  }
  if (!program) {
    // A command that closed the process since the wait list was built also set the wake
    // event: nothing is lost, the list is built again.
    if (!wake_.tryWait()) TQLOG_GATED(TqLogErrorEx, kCat, "Couldn't find exited program");
    return true;
  }
  // A descriptor that a command closed and a new start took again: that process runs.
  if (!program->process.ended()) return true;
  const char* name = program->name.c_str();
  uint32_t code = 0;
  // A failed exit-code read is logged and treated as 0, so a master still ends the router and a
  // slave with run set restarts.
  if (!program->process.exitCode(&code, false)) {
    TqLogFatalEx(kCat, "Couldn't get process exit code;name '%s';error %r", name, errno);
    code = 0;
  }
  // Closing the process makes HasProcess false, which drops it from the next wait list.
  program->process.close();
  program->exitEvent.reset();
  if (code == TQERR_COMMON_EXITCODE_FATAL) {
    TqLogFatalEx(kCat,
                 "Fatal error in process, router is going to terminate;name '%s';exitcode 0x%X",
                 name, code);
    *exitCode = TQERR_COMMON_EXITCODE_FATAL;
    return false;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "Process terminated;name '%s';exitcode 0x%X", name, code);
  // A master exit ends the router with 0 whatever its own exit code.
  if (program->master) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Master process exited;name '%s';exitcode 0x%X", name, code);
    *exitCode = 0;
    return false;
  }
  // Only programs with run set restart; a failed restart is treated as fatal.
  if (program->run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (PrepareAndStart(program, StartKind::kRestart) != 0) {
      *exitCode = TQERR_COMMON_EXITCODE_FATAL;
      return false;
    }
    TQLOG_GATED(TqLogInfoEx, kCat, "Process restarted;name '%s';pid %d", name,
                static_cast<int>(ProcessId(*program)));
  }
  return true;
}

// ----------------------------------------------------------------------------- requests

MonitoredProgram* CPM::Find(const std::string& name) {
  // Names compare case-insensitively; the first match wins when names repeat.
  for (auto& p : programs_) {
    if (strcasecmp(p->name.c_str(), name.c_str()) == 0) return p.get();
  }
  return nullptr;
}

// Types: 0 lists, 1 asks to exit, 2 terminates, 3 starts a suspended program, 4 shuts down; higher
// types get no reply.
CPM::Command CPM::RunCommand(uint32_t type, const std::string& name) {
  Command c;
  std::lock_guard<std::recursive_mutex> g(lock_);
  // One line per program joined by '\n', for example "[db]:\tSLAVE\tRUNNING\tWM_CLOSE"; no
  // programs give empty text.
  if (type == 0) {
    for (auto& p : programs_) {
      if (!c.text.empty()) c.text += '\n';
      c.text += "[" + p->name + "]:\t" + (p->master ? "MASTER\t" : "SLAVE\t") +
                (p->HasProcess() ? "RUNNING\t" : "SUSPENDED\t") +
                (p->exitEventFlag ? "EXITEVENT" : "WM_CLOSE");
    }
    return c;
  }
  if (type == 4) {
    // OnLLMsg posts the reply before shutting the host down.
    c.shutdown = true;
    return c;
  }
  if (type > 4) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Message with unexpected type received;type 0x%X", type);
    c.result = TQERR_COMMON_WRONG_ARGUMENTS;
    c.reply = false;
    return c;
  }
  // The default for the failures below, each of which only sets its text.
  c.result = TQERR_COMMON_WRONG_ARGUMENTS;
  if (name.empty()) {
    c.text = "Program name not set";
    return c;
  }
  MonitoredProgram* program = Find(name);
  if (!program) {
    c.text = "No such program";
    return c;
  }
  if (type == 3) {
    if (program->HasProcess()) {
      c.text = "Program not suspended";
      return c;
    }
    int sysError = 0;
    TqErr e = PrepareAndStart(program, StartKind::kUser, &sysError);
    if (e) {
      char text[64];
      std::snprintf(text, sizeof text, "Cannot start process (err=0x%x)",
                    static_cast<unsigned>(sysError));
      c.text = text;
      c.result = e;
      return c;
    }
    // The monitor thread must add the new process's descriptor to its wait.
    SetWake();
    TQLOG_GATED(TqLogInfoEx, kCat, "Process started by user command;name '%s'",
                program->name.c_str());
    c.result = 0;
    return c;
  }
  if (!program->HasProcess()) {
    c.text = "Program already suspended";
    return c;
  }
  // The asked process keeps its descriptor; the monitor thread sees its exit and, with run set,
  // restarts it.
  if (type == 1) {
    AskToExit(program);
    TQLOG_GATED(TqLogInfoEx, kCat, "Process is notified on a stop by user command;name '%s'",
                program->name.c_str());
  } else {
    Terminate(program);
    // The monitor thread must drop the closed descriptor from its wait.
    SetWake();
    TQLOG_GATED(TqLogInfoEx, kCat, "Process terminated by user command;name '%s'",
                program->name.c_str());
  }
  c.result = 0;
  return c;
}

// The request's Tq_To becomes the reply's Tq_From and its Tq_SendId the Tq_ReplyId; the body is
// the text with its NUL, and the reply is freed after posting whether posting succeeds or not.
TqErr CPM::Reply(TqMessage* request, const Command& command) {
  const void* to = nullptr;
  size_t toSize = 0;
  uint64_t sendId = 0;
  TqErr e = TqMsgGetBinaryField(request, "Tq_To", &to, &toSize);
  if (e == 0) e = TqMsgCopyFieldUINT64(request, "Tq_SendId", &sendId);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Incorrect send message received");
    return e;
  }
  TqMessage* reply = nullptr;
  e = TqMsgCreateMessage(&reply);
  if (e == 0) e = TqMsgSetField(reply, "Tq_From", to, toSize);
  if (e == 0) e = TqMsgSetFieldStr(reply, "Tq_Category", kCategory);
  if (e == 0) e = TqMsgSetFieldUINT64(reply, "Tq_ReplyId", sendId);
  if (e == 0) e = TqMsgSetFieldUINT32(reply, "TQPROGMON_TQERR", command.result);
  if (e == 0 && !command.text.empty())
    e = TqMsgSetBody(reply, command.text.c_str(), command.text.size() + 1);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create reply message");
    TqMsgFreeMessage(reply);
    return e;
  }
  IUser* user = host_->GetUser();
  e = user ? user->TqMsgPostReply(reply) : TQERR_COMMON_NOT_INITIALIZED;
  TqMsgFreeMessage(reply);
  return e;
}

TqErr CPM::OnLLMsg(uint32_t type, const void* body, uint32_t len) {
  // A null body is treated as empty whatever length was passed.
  if (!body) len = 0;
  if (type == NS_TqSys::LLT_MESSAGE) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Unexpected LLMsg received;type 0x%X;body %#.*Z", type,
                dumpLength(len), body);
    return TQERR_COMMON_NOT_SUPPORTED;
  }
  // Any other type is ignored with success.
  if (type != NS_TqSys::LLT_SEND_MESSAGE) return 0;
  if (len == 0) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect LLMsg received;type 0x%X;body %#.*Z", type, 0,
                body);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  TqMessage* request = nullptr;
  TqErr e = TqMsgCreateMessageFromBlock(body, len, &request, nullptr);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't create message from block;type 0x%X;body %#.*Z", type,
                dumpLength(len), body);
    return e;
  }
  // Frees the request on every return below.
  struct Free {
    TqMessage* m;
    ~Free() { TqMsgFreeMessage(m); }
  } freeRequest{request};

  const void* from = nullptr;
  size_t fromSize = 0;
  e = TqMsgGetBinaryField(request, "Tq_From", &from, &fromSize);
  if (e || !from || fromSize == 0) {
    e = e ? e : TQERR_MSG_FIELD_NOT_FOUND;
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't read field 'from'");
    return e;
  }
  // strnlen keeps the read inside the field. The node is the part before the first dot: "n1.app"
  // gives "n1", and text without a dot is used whole.
  std::string sender(static_cast<const char*>(from), strnlen(static_cast<const char*>(from), fromSize));
  std::string node = sender.substr(0, sender.find('.'));
  IRouter* router = host_->GetRouter();
  bool allowed = false;
  if (router) {
    // Allowed are admin nodes and the router's own node; without a router every sender is refused.
    allowed = router->IsAdmin(node.c_str());
    if (!allowed) {
      char own[1024] = "";
      uint32_t size = sizeof own;
      allowed = router->GetNodeName(own, &size) == 0 && node == own;
    }
  }
  if (!allowed) return TQERR_MQ_ACCESS_DENY;

  const void* category = nullptr;
  size_t categorySize = 0;
  uint32_t command = 0;
  e = TqMsgGetBinaryField(request, "Tq_Category", &category, &categorySize);
  if (e == 0) e = TqMsgCopyFieldUINT32(request, "Tq_Type", &command);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't parse received message");
    return e;
  }
  std::string categoryText(static_cast<const char*>(category),
                           strnlen(static_cast<const char*>(category), categorySize));
  // Compared exactly, case included.
  if (categoryText != kCategory) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect message received;category '%s'",
                categoryText.c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  size_t bodySize = 0;
  if ((e = TqMsgGetBodySize(request, &bodySize)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get message body size");
    return e;
  }
  const void* bodyData = nullptr;
  if ((e = TqMsgGetBody(request, &bodyData, &bodySize)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get message body");
    return e;
  }
  // The body is the program name, cut at its first NUL; no body gives an empty name.
  std::string name = bodyData ? std::string(static_cast<const char*>(bodyData),
                                            strnlen(static_cast<const char*>(bodyData), bodySize))
                              : std::string();
  TQLOG_GATED(TqLogInfoEx, kCat, "User command received;type 0x%X;body '%s'", command,
              name.c_str());

  Command c = RunCommand(command, name);
  // Without a reply the command's result goes back to the caller.
  if (!c.reply) return c.result;
  e = Reply(request, c);
  if (c.shutdown) {
    // The pause comes after the reply is posted and before the host shuts down.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    host_->Shutdown(0);
  }
  return e;
}

// ----------------------------------------------------------------------------- virtual link

const char* CPM::GetHost(char* buf, uint32_t len) {
  // Always the loopback address text, truncated to len.
  if (buf && len) std::snprintf(buf, len, "%s", "127.0.0.1");
  return buf;
}

void CPM::GetOpposAddr(char* buf, uint32_t len) {
  if (buf && len) std::snprintf(buf, len, "%s", kAppName);
}

// Outgoing connections are not supported on this link.
TqErr CPM::Connect(ICs* callerLock) {
  leave(callerLock);
  return TQERR_COMMON_INTERNAL_ERROR;
}

void CPM::Close(bool, bool, ICs* callerLock) { leave(callerLock); }

TqErr CPM::SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs* callerLock, uint32_t) {
  leave(callerLock);
  return OnLLMsg(type, body, len);
}

TqErr CPM::OnBuffer(IBytesWLenPriority* buffer) {
  if (!buffer) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t length = buffer->GetLength();
  const uint8_t* data = buffer->GetData();
  if (!data || length < NS_TqSys::kLLHeaderSize) return TQERR_COMMON_WRONG_ARGUMENTS;
  NS_TqSys::LLMsgHeader header;
  NS_TqSys::loadLLMsgHeader(data, &header);
  // The body length is clamped to the bytes present: a header size of 200 in a 100-byte buffer
  // gives 100 - kLLHeaderSize.
  uint32_t bodyLen = std::min<uint32_t>(header.size, length - NS_TqSys::kLLHeaderSize);
  return OnLLMsg(header.type, data + NS_TqSys::kLLHeaderSize, bodyLen);
}

TqErr CPM::SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) {
  leave(callerLock);
  return OnBuffer(buffer);
}

// The post entries take no caller lock and run the same handling at once.
TqErr CPM::PostBuffer(IBytesWLenPriority* buffer) { return OnBuffer(buffer); }

TqErr CPM::PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t) {
  return OnLLMsg(type, body, len);
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

// Hands out the IProgramMonitor view; freeService casts back through the same interface.
bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  auto* pm = new (std::nothrow) CPM(host);
  if (!pm) {
    TqLogFatalEx(kCat, "Not enough memory");
    return false;
  }
  *service = static_cast<IProgramMonitor*>(pm);
  return true;
}

void freeService(void* service) {
  if (!service) return;
  // Casting through IProgramMonitor first mirrors getService, so the pointer adjusts back to the
  // CPM.
  static_cast<CPM*>(static_cast<IProgramMonitor*>(service))->Release();
}

TQ_LINKED_MODULE_IDENTITY("TqMQRouterPM");
TQ_PLUGIN_ENTRY_PAIR("RouterPM", getService, freeService);

}  // namespace

}  // namespace NS_RouterPM
