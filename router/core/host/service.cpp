/*
 * Implements the CService shell. The constructor creates the platform loop and sets the record to
 * the name TqMqRouter and the stopped state. Run blocks the control signals, then messageLoop
 * calls OnStart and OnStarted, serves the dedicated-call queue inside loop_.run until a stop
 * request, and calls OnStop. In both modes, control codes that mean stop end in RequestStop.
 * Install and Uninstall manage the systemd unit through platform calls and return 0 or 4.
 */
#include "router/core/host/service.h"

#include <errno.h>

#include <cctype>
#include <cstring>

#include "platform/process_info.h"

namespace module {

namespace {

constexpr uint32_t kStopped = 1;
constexpr uint32_t kStartPending = 2;
constexpr uint32_t kStopPending = 3;
constexpr uint32_t kRunning = 4;

}  // namespace

void strToUpper(char* text) {
  // The cast to unsigned char keeps negative char values away from toupper, which only accepts
  // values representable as unsigned char or EOF. A null pointer leaves the loop at once.
  for (; text && *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

bool switchIs(const char* token, const char* word) { return strcasecmp(token, word) == 0; }

CService::CService() {
  // The queue's own event is made by CDedicatedCalls (a failure there ends the process).
  if (!loop_.create()) {
    TqSystemLogEx(3, "TqMqRouter:CRITICAL ERROR!", 1, "Critical error in  %s (%d). Program aborted.",
                  "Service", __LINE__);
    // _Exit ends the process with status 13 without running destructors or atexit handlers.
    std::_Exit(13);
  }
  InitServiceRecord();
}

CService::~CService() = default;

void CService::InitServiceRecord() {
  SetServiceName("TqMqRouter");
  state_.store(kStopped, std::memory_order_release);
}

void CService::SetServiceName(const char* name) {
  // Copies at most 255 bytes and writes the terminator itself, because strncpy leaves none when
  // the source fills the count. A null name becomes the empty name.
  std::strncpy(name_, name ? name : "", sizeof name_ - 1);
  name_[sizeof name_ - 1] = 0;
}

void CService::BlockControls() {
  // Only the first call blocks the signals. Later calls keep the first result in controlsReady_.
  if (controlsBlocked_) return;
  controlsBlocked_ = true;
  controlsReady_ = loop_.blockControls();
}

uint32_t CService::Run(bool asService) {
  runAsService_ = asService;
  BlockControls();
  if (!controlsReady_)
    TQLOG_GATED(TqLogErrorEx, "service", "Couldn't set console control handler;error %r", errno);
  // Console mode never touches state_, so it keeps the value InitServiceRecord stored.
  if (!asService) return messageLoop();
  // The service's main: start pending, the loop, stopped. A start failure is returned as it
  // is, so that systemd sees it.
  state_.store(kStartPending, std::memory_order_release);
  // A failed OnStart also returns through here, so the state still drops back to stopped and
  // CurrentState reads 1 afterwards.
  uint32_t code = messageLoop();
  state_.store(kStopped, std::memory_order_release);
  return code;
}

uint32_t CService::messageLoop() {
  // Marks the calling thread as the queue's drainer. It must be the same thread that goes on to
  // run the loop.
  calls_.SetDedicatedThread();
  TqErr started = OnStart();
  // A failed start returns its own code, so OnStarted, the loop and OnStop are all skipped.
  if (started) return started;
  if (runAsService_) state_.store(kRunning, std::memory_order_release);
  OnStarted();

  // Waits on the queue's event and on the control signals. On the event it drains the queued calls
  // under the dedicated watchdog. Each control code goes to Handler or ConsoleCtrlHandler
  // according to the mode. A stop requested before this point makes run return at once.
  int r = loop_.run(
      runAsService_, platform::waitItem(calls_.Event().Handle()),
      [this] { calls_.Drain(DedicatedWatchDog(), true); },
      [this](uint32_t code) {
        if (runAsService_)
          Handler(code);
        else
          ConsoleCtrlHandler(code);
      });
  if (r != 0)
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "service",
                "Unexpected wait result;%d; %r", r, errno);
  OnStop();
  // The exit code comes from the derived class after OnStop, not from the loop's result.
  return GetExitCode();
}

void CService::RequestStop() {
  // The queue is cleared before the loop is told to end, so the calls still pending are discarded
  // rather than served.
  calls_.Clear();
  loop_.requestStop();
}

void CService::Handler(uint32_t control) {
  switch (control) {
    // Code 1 also moves the record to stop pending, while 5 stops without that step. Codes 2, 3
    // and 4 are accepted without logging.
    case 1:
      TQLOG_GATED(TqLogInfoEx, "service", "Received request for stop service");
      state_.store(kStopPending, std::memory_order_release);
      RequestStop();
      break;
    case 5:
      TQLOG_GATED(TqLogInfoEx, "service", "Received request for shutdown service");
      RequestStop();
      break;
    case 2:
    case 3:
    case 4:
      break;
    default:
      TQLOG_GATED(TqLogWarningEx, "service", "Bad service request;service '%s';code 0x%lX",
                  name_, static_cast<unsigned long>(control));
      break;
  }
}

void CService::ConsoleCtrlHandler(uint32_t type) {
  // A log-off leaves the process running. Every other console event, including type 0, stops it.
  if (type == 5) return;  // log-off
  TQLOG_GATED(TqLogInfoEx, "service", "Request for stop process received;type %u", type);
  RequestStop();
}

uint32_t CService::Install(const char* arguments, const char* name) {
  // An existing unit is only warned about and counts as success.
  if (platform::serviceExists(name)) {
    TQLOG_GATED(TqLogWarningEx, "service", "Service for install already exists;service '%s'",
                name);
    return 0;
  }
  std::string path;
  if (!platform::executablePath(&path) || path.empty()) {
    TqLogFatalEx("service", "Error in %s (%d)", "Service", __LINE__);
    return 4;
  }
  // The quoted path and the arguments are joined by one space. Arguments that start with a space
  // of their own, as makeServiceCommandLine's results do, leave two spaces in the stored command
  // line.
  std::string commandLine = platform::systemdQuote(path) + " " + (arguments ? arguments : "");
  if (!platform::serviceInstall(name, commandLine)) {
    // errno is saved before the logging call can change it.
    int error = errno;
    TqLogFatalEx("service", "Couldn't install service;sys_err %r;service '%s';path '%s'", error,
                 name, commandLine.c_str());
    return 4;
  }
  TQLOG_GATED(TqLogInfoEx, "service", "Service installed;service '%s';path '%s'", name,
              commandLine.c_str());
  return 0;
}

uint32_t CService::Uninstall(const char* name) {
  // A missing unit is only a warning and counts as success, so uninstalling twice returns 0 both
  // times.
  if (!platform::serviceExists(name)) {
    TQLOG_GATED(TqLogWarningEx, "service", "Service for uninstall not found;service '%s'", name);
    return 0;
  }
  // The result of the stop is not checked, and removal goes ahead either way.
  platform::serviceStop(name);
  if (!platform::serviceRemove(name)) {
    int error = errno;
    TqLogFatalEx("service", "Couldn't delete service;sys_err %r;service '%s'", error, name);
    return 4;
  }
  TQLOG_GATED(TqLogInfoEx, "service", "Service uninstalled;service '%s'", name);
  return 0;
}

}  // namespace module
