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
// - setTerminalTitle shows a text in the title of the terminal on standard output.
#pragma once

#include <signal.h>

#include <string>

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

}  // namespace platform
