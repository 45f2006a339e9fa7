// One program of the program monitor: its INI section "ProgMon:<name>", starting its process
// with the options of that section, its exit event, asking it to exit and terminating it; and
// the exit event that the router itself was started with.
//
// The program's section (every key optional):
//   SUSPEND       non-zero: not started when the monitor starts
//   EXITEVENT     non-zero: asked to exit through an exit event, else by SIGTERM
//   DESCRIPTION, HINT   kept with the record
//   IMAGENAME     the file to run
//   COMMANDLINE   the command line, split into arguments (platform/cmdline.h); its first token
//                 is the file to run when IMAGENAME is empty. One of the two must be set.
//   CURRENTDIR    the process's current directory (empty: the router's)
//   DETACHED      non-zero: a session of its own, standard streams on the null device
//   PRIORITYCLASS IDLE, NORMAL, HIGH, REALTIME: nice 19, 0, -10, -20
//   PATH          the program's PATH; its first "%PATH%" stands for the router's PATH
//   AFFINITY      decimal CPU mask
//   SAMECONSOLE, SEPARATEMEMORYSPACE, TITLE, DESKTOP, X, Y, XPIXELSIZE, YPIXELSIZE, XCHARSIZE,
//   YCHARSIZE, SHOWWINDOW, FORCEFEEDBACK: window and console options that have no meaning
//                 here; those set are reported at the program's first start, and ignored.
//
// The child's environment is the router's with two entries replaced or added (names compared
// exactly): "ZemExitEvent" = the exit event's descriptor written with "%p" (an empty value
// without an exit event) and "PATH". The exit event is an eventfd that only its own program
// inherits; the program ends when it is set.
//
// Every function runs under the program monitor's program-list lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TqSys.h"
#include "platform/process.h"
#include "platform/wait_event.h"

namespace NS_RouterPM {

enum class StartKind { kFirst, kRestart, kUser };

struct MonitoredProgram {
  MonitoredProgram(std::string programName, bool isMaster)
      : name(std::move(programName)), master(isMaster) {}

  std::string name;
  bool master;
  bool run = false;        // meant to run: restarted when its process ends
  bool exitEventFlag = false;
  std::unique_ptr<platform::EventFd> exitEvent;  // null: none
  platform::ProcessHandle process;               // invalid: no process
  uint32_t processId = 0;
  uint32_t threadId = 0;
  std::string description;
  std::string hint;
  bool ignoredReported = false;  // the options without effect here were reported

  bool HasProcess() const { return process.valid(); }
};

// Reads the section and starts the process unless the run flag stays clear (a first start of
// a SUSPEND program). 0, 2 (no file to run), 4 (the event or the process could not be made).
// *sysError (may be null) receives the errno of a failed start.
TqErr PrepareAndStart(MonitoredProgram* program, StartKind kind, int* sysError = nullptr);
// Clears the run flag; a running program has its exit event set, or gets SIGTERM.
void AskToExit(MonitoredProgram* program);
// Clears the run flag; a process still running is killed (its exit code counts as 20) and
// reaped; the handles are closed either way.
void Terminate(MonitoredProgram* program);
// The process id for log lines; 0 with a warning when there is no process.
uint32_t ProcessId(const MonitoredProgram& program);

// The program's PATH from the section's text and the router's PATH (null: the router has
// none).
std::string ProgramPath(const std::string& text, const char* routerPath);

// The router's own exit event from "ZemExitEvent": *fd = -1 when the variable is not set.
// 3 for a value of 64 characters or more, or one that names no open eventfd.
TqErr ReadRouterExitEvent(int* fd);

}  // namespace NS_RouterPM
