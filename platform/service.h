// Console and daemon control, the stand-in for the Windows service control manager and the
// console control handler:
//
// - ControlSignals turns SIGINT, SIGTERM and SIGHUP into readable events of a signalfd, so
//   that the main thread's loop waits for them beside its other descriptors. The signals are
//   blocked in the creating thread; threads created afterwards inherit the mask, so the
//   object must be made before the process starts any thread that should not see them.
// - A service is a systemd unit "<name>.service" in the unit directory: the directory named
//   by the environment variable TQ_SYSTEMD_UNIT_DIR, else /etc/systemd/system. Installing
//   writes the unit, uninstalling stops the service (systemctl, when it is on the PATH) and
//   removes the unit.
// - The switches of a program run by the shell (parseServiceSwitches, serviceIniPath) and the
//   command line its unit runs (serviceCommandLine).
// - ServiceLoop is the main thread's loop of such a program: it waits for the program's work
//   event, the control signals and its own stop request, and hands each to its owner.
// - setTerminalTitle shows a text in the title of the terminal on standard output.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/wait_event.h"

namespace platform {

class ControlSignals {
 public:
  ControlSignals();
  ~ControlSignals();
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  // -1 when the signalfd could not be made (the signals then keep their default action).
  int fd() const { return fd_; }
  // The number of the next pending signal, 0 when none is pending.
  int take();

 private:
  int fd_ = -1;
  sigset_t previous_;
  bool blocked_ = false;
};

// The unit directory (see above).
std::string serviceUnitDir();
// Whether name may be used as a unit's name: 1 to 255 characters of letters, digits, ':',
// '-', '_', '.', '\\' and '@', not starting with '.'.
bool serviceNameValid(const std::string& name);
// dir/name.service
std::string serviceUnitPath(const std::string& name);
bool serviceExists(const std::string& name);
// Writes the unit with the command line as ExecStart (already quoted for systemd). false with
// errno set on failure; an existing unit is not replaced (EEXIST).
bool serviceInstall(const std::string& name, const std::string& execStart);
// Asks systemctl to stop the service, when systemctl is on the PATH; waits for it. The result
// is not reported.
void serviceStop(const std::string& name);
// Removes the unit; false with errno set on failure.
bool serviceRemove(const std::string& name);

// One argument of an ExecStart line: in double quotes, with '"' and '\' escaped by '\', '%'
// doubled (systemd's specifiers) and '$' doubled (its variable expansion).
std::string systemdQuote(const std::string& argument);

// The terminal title (an OSC 0 sequence), only when standard output is a terminal.
void setTerminalTitle(const char* text);

// ----------------------------------------------------------------------------- switches

// A switch is a word such as "/SERVICE", given with '/' or '-' and in any case.
bool serviceSwitchIs(const char* token, const char* word);
// Whether the token starts with the five characters of a "/XXX:" switch in either spelling.
bool serviceSwitchHasPrefix(const char* token, const char* slashForm);

// The INI file: the last "/INI:" switch with a path, else the program's base name (without
// its extension) + ".ini" in the current directory; every "/DIR:" switch changes the current
// directory when it is met (the last one is kept in *dir, which may be null). 0; 13 when a
// directory cannot be changed to; 4 when the program's path cannot be read.
uint32_t serviceIniPath(int argc, char** argv, std::string* path, std::string* dir);

struct ServiceSwitches {
  bool install = false;    // "/INSTALL"
  bool uninstall = false;  // "/UNINSTALL"
  bool service = false;    // "/SERVICE": run under the service manager
  // "/N:<name>", upper-cased (the last one counts); empty when none was given.
  std::string name;
  // "/N:" switches without a name, which are ignored.
  std::vector<std::string> ignored;
};
ServiceSwitches parseServiceSwitches(int argc, char** argv);

// The arguments the installed unit runs the program with: every token but the install
// switches, each quoted for systemd, and "/service" at the end unless a service switch was
// given.
std::string serviceCommandLine(int argc, char** argv);

// ---------------------------------------------------------------------------- run loop

class ServiceLoop {
 public:
  // The control codes handed to the owner. Console mode: SIGINT is an interrupt (Ctrl+C),
  // SIGTERM a system shutdown, SIGHUP a log-off. Service mode: SIGTERM and SIGINT are the
  // stop control; SIGHUP is dropped.
  static constexpr uint32_t kConsoleInterrupt = 0;
  static constexpr uint32_t kConsoleLogoff = 5;
  static constexpr uint32_t kConsoleShutdown = 6;
  static constexpr uint32_t kServiceStop = 1;

  ServiceLoop() = default;
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  // Makes the stop request's event; false with errno when it cannot be made.
  bool create();
  // Blocks the control signals in the calling thread and opens the descriptor the loop reads
  // them from (see ControlSignals: before any other thread starts). False with errno when the
  // descriptor could not be made (the signals then keep their default action).
  bool blockControls();

  // Waits until a stop is requested: work signalled -> onWork(); a control signal ->
  // onControl(code) with the code above. 0 after a stop request, else the failing wait's
  // result (kWaitFailed, errno set).
  int run(bool asService, WaitItem work, const std::function<void()>& onWork,
          const std::function<void(uint32_t code)>& onControl);

  // Ends the loop (any thread; also before the loop runs, which then ends at once).
  void requestStop();
  bool stopRequested() const { return quit_.load(std::memory_order_acquire); }

 private:
  EventFd quitEvent_;  // manual-reset: set by a stop request
  std::atomic<bool> quit_{false};
  std::unique_ptr<ControlSignals> signals_;
};

}  // namespace platform
