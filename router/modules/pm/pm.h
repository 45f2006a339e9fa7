// The program monitor ":RouterPM:": starts the local programs that section "ProgMon" of the
// router's INI lists, watches their processes on the thread "PM", starts a slave again when
// its process ends, shuts the router down when a master ends (exit code 0), when a program
// ends with exit code 13 (13) or when the router's own exit event is set (0), and stops every
// program when the router stops.
//
//   [ProgMon]
//   EXITTIMEOUT=30        seconds Stop waits for the programs before it kills them; 0: no limit
//   MASTER=<name>         any number of MASTER and SLAVE lines, in order, at most 62 programs
//   SLAVE=<name>
//   [ProgMon:<name>]      the program's own options (program.h)
//
// Administrators control it with requests to the application "TqProgMon" of the router's node
// (the module is a virtual link of the router): Tq_Category "Tq_ProgMon", Tq_Type the command,
// body the NUL-terminated program name where one is needed:
//
//   0 list    reply text: one line per program, "[<name>]:\t" MASTER|SLAVE "\t"
//             RUNNING|SUSPENDED "\t" EXITEVENT|WM_CLOSE, lines joined by '\n'
//   1 stop    ask the program to exit, no restart      2 terminate it, no restart
//   3 start   a program that is not running            4 shut the router down
//
// The reply: Tq_From = the request's Tq_To, Tq_Category "Tq_ProgMon", Tq_ReplyId = the
// request's Tq_SendId, u32 "TQPROGMON_TQERR" = the result, body = the reply text with its NUL
// (none without text). Only a sender whose node is in the router's admin list, or the router's
// own node, is served; others get no reply.
//
// Threads: Start and Stop run on the main thread; requests arrive on link threads; the monitor
// thread waits for the processes. The program list and the running flag are guarded by lock_.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rc.h"
#include "common/router_module.h"
#include "platform/wait_event.h"
#include "router/common/live_counter.h"
#include "router/modules/pm/program.h"

namespace NS_RouterPM {

extern tq::LiveCounter kLiveCPM;

class CPM final : public IProgramMonitor, public IMsgConnection {
 public:
  static constexpr size_t kMaxPrograms = 62;

  explicit CPM(IModuleServices* host);
  ~CPM() override;

  // IProgramMonitor
  TqErr Start() override;
  void Stop() override;

  // IMsgConnection: the virtual link "TqProgMon".
  int32_t AddRef() override { return refs_.increment(); }
  int32_t Release() override {
    int32_t left = refs_.decrement();
    if (left == 0) delete this;
    return left;
  }
  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return false; }
  const char* GetHost(char* buf, uint32_t len) override;
  uint32_t GetPort() override { return 0; }
  bool IsDefault() override { return false; }
  void GetOpposAddr(char* buf, uint32_t len) override;
  TqErr Connect(ICs* callerLock) override;
  void Close(bool setDead, bool graceful, ICs* callerLock) override;
  TqErr SendLLMsg(uint32_t type, const void* body, uint32_t len, ICs* callerLock,
                  uint32_t flags) override;
  TqErr SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) override;
  TqErr PostBuffer(IBytesWLenPriority* buffer) override;
  TqErr PostLLMsg(uint32_t type, const void* body, uint32_t len, uint32_t flags) override;
  void Disconnect(bool, bool) override {}
  void LoginInDedicatedThread(ILoginCallback*, IBytesWLen*) override {}
  uint32_t IsLoggedIn() override { return 1; }

  // The handler of every LLMsg that reaches the virtual link, on the caller's thread.
  TqErr OnLLMsg(uint32_t type, const void* body, uint32_t len);

  IModuleServices* host() const { return host_; }

 private:
  struct Command {
    TqErr result = 0;
    std::string text;
    bool reply = true;
    bool shutdown = false;
  };

  TqErr ReadConfig();
  void MonitorThread();
  // Handles the end of the process behind the descriptor; false with *exitCode when the router
  // must shut down.
  bool OnProcessExit(int fd, uint32_t* exitCode);
  Command RunCommand(uint32_t type, const std::string& name);
  MonitoredProgram* Find(const std::string& name);
  TqErr Reply(TqMessage* request, const Command& command);
  TqErr OnBuffer(IBytesWLenPriority* buffer);
  void SetWake();

  IModuleServices* host_;
  std::thread thread_;
  uint32_t exitTimeoutMs_ = 30000;  // 0xFFFFFFFF: no limit
  int externalExit_ = -1;           // the router's own exit event, -1: none
  platform::EventFd wake_;          // manual reset: the list changed or the module stops
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<MonitoredProgram>> programs_;  // guarded by lock_
  uint32_t running_ = 1;                                     // guarded by lock_
  bool registered_ = false;
  uint64_t luid_;
  tq::RefCount refs_;
  tq::LiveMark<kLiveCPM> live_;
};

}  // namespace NS_RouterPM
