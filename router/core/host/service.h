// CService: the shell that runs one program in the foreground, as a console program or as a
// service under systemd ("/SERVICE"), with the same start, run and stop steps, and installs and
// uninstalls it as a systemd unit (platform/service.h). The derived class supplies the five
// steps; the shell owns the main thread's loop (platform::ServiceLoop), in which the
// dedicated-call queue is served, and it turns control signals into an orderly stop:
//
//   console mode   SIGINT is Ctrl+C (event type 0), SIGTERM a system shutdown (type 6): both
//                  stop the program ("Request for stop process received;type %u"); SIGHUP is
//                  a log-off (type 5) and is ignored;
//   service mode   SIGTERM and SIGINT are the stop control ("Received request for stop
//                  service"); SIGHUP is ignored.
//
// A stop request clears the dedicated-call queue and ends the loop (the stand-in for WM_QUIT).
// The stop itself always runs on the main thread.
// The control signals must be blocked before the program starts any thread (BlockControls).
//
// Command-line helpers: strToUpper upper-cases in place (the tokens come from
// platform/cmdline.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/wait_event.h"
#include "router/core/host/dedicated_calls.h"

namespace module {

class CService {
 public:
  CService();
  virtual ~CService();
  CService(const CService&) = delete;
  CService& operator=(const CService&) = delete;

  // The five steps of the derived class, in slot order.
  virtual TqErr OnStart() = 0;
  virtual void OnStarted() = 0;
  virtual void RunDedicatedCall(ICallInDeducatedThread* call) = 0;
  virtual void OnStop() = 0;
  virtual uint32_t GetExitCode() = 0;

  // Name "TqMqRouter", state stopped.
  void InitServiceRecord();
  void SetServiceName(const char* name);
  const char* ServiceName() const { return name_; }
  bool RunAsService() const { return runAsService_; }

  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and opens the descriptor the loop
  // reads them from. Call on the main thread before any other thread starts.
  void BlockControls();

  // Runs the loop: in service mode when asService. The exit code: the start's result when
  // the start failed (in either mode), else GetExitCode.
  uint32_t Run(bool asService);

  // The stop request: clears the dedicated-call queue and ends the loop (any thread).
  void RequestStop();
  // The system's control codes: 1 stop, 5 shutdown; 2, 3, 4 are ignored; others warned.
  void Handler(uint32_t control);
  // The console's events: 5 (log-off) is ignored, every other type stops.
  void ConsoleCtrlHandler(uint32_t type);

  // Writes the unit <name>.service with ExecStart = program path + arguments. 0, 3 or 4.
  uint32_t Install(const char* arguments, const char* name);
  // 0 or 4.
  uint32_t Uninstall(const char* name);

  CDedicatedCalls& Calls() { return calls_; }
  // Whether a stop request ended (or will end) the loop.
  bool StopRequested() const { return loop_.stopRequested(); }

  // SERVICE_STOPPED 1, SERVICE_START_PENDING 2, SERVICE_STOP_PENDING 3, SERVICE_RUNNING 4.
  uint32_t CurrentState() const { return state_.load(std::memory_order_acquire); }

 protected:
  // The watchdog of the main thread while it runs queued calls (may be null).
  virtual IThreadWatchDog* DedicatedWatchDog() = 0;

 private:
  uint32_t messageLoop();

  CDedicatedCalls calls_;
  char name_[256] = {};
  std::atomic<uint32_t> state_{1};
  bool runAsService_ = false;
  platform::ServiceLoop loop_;
  bool controlsBlocked_ = false;
  bool controlsReady_ = false;
};

void strToUpper(char* text);
// Whether two switch words are equal without regard to case.
bool switchIs(const char* token, const char* word);

}  // namespace module
