/*
 * Reads a program's [ProgMon:<name>] section and starts, asks to stop or kills its process through
 * the platform layer, on the monitor's behalf. PrepareAndStart rereads the section's options on
 * every start and decides whether the program runs now. It creates the exit event when EXITEVENT
 * is set and hands launch an environment with the exit-event variable and a PATH override. launch
 * builds the spawn options from the section and fills in the program's process and ids. AskToExit
 * and Terminate both clear run, which only a later PrepareAndStart sets again; Terminate also
 * drops the process and the exit event.
 */
#include "router/modules/pm/program.h"

#include <errno.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cmdline.h"

namespace NS_RouterPM {

namespace {

constexpr const char* kCat = "mqpm";

// The value is read into a buffer of size bytes, and the returned string ends at the first NUL; a
// missing key gives an empty string.
std::string iniStr(const std::string& section, const char* key, size_t size) {
  std::vector<char> buf(size);
  TqIniCustGetStr(TQINI_PROCESS, buf.data(), size, section.c_str(), key, "");
  return buf.data();
}

int32_t iniInt(const std::string& section, const char* key, int32_t def) {
  return TqIniCustGetInt(TQINI_PROCESS, section.c_str(), key, def);
}

// The window and console options, reported when set and otherwise ignored.
void reportIgnoredOptions(const std::string& section, bool detached) {
  struct Option {
    const char* keys;
    bool set;
  } options[] = {
      {"SAMECONSOLE", !detached && iniInt(section, "SAMECONSOLE", 0) != 0},
      {"SEPARATEMEMORYSPACE", iniInt(section, "SEPARATEMEMORYSPACE", 0) != 0},
      {"TITLE", !iniStr(section, "TITLE", 256).empty()},
      {"DESKTOP", !iniStr(section, "DESKTOP", 256).empty()},
      {"X, Y", iniInt(section, "X", -1) >= 0 && iniInt(section, "Y", -1) >= 0},
      {"XPIXELSIZE, YPIXELSIZE",
       iniInt(section, "XPIXELSIZE", 0) != 0 && iniInt(section, "YPIXELSIZE", 0) != 0},
      {"XCHARSIZE, YCHARSIZE",
       iniInt(section, "XCHARSIZE", 0) != 0 && iniInt(section, "YCHARSIZE", 0) != 0},
      {"SHOWWINDOW", !iniStr(section, "SHOWWINDOW", 64).empty()},
      {"FORCEFEEDBACK", iniInt(section, "FORCEFEEDBACK", 0) != 0},
  };
  // Each option that is set is logged once per call. SAMECONSOLE counts only for a program that is
  // not detached, and each pair counts only when both values are set.
  for (const Option& o : options) {
    if (!o.set) continue;
    TQLOG_GATED(TqLogInfoEx, kCat,
                "Option has no effect on this platform and is ignored;key '%s';section '%s'",
                o.keys, section.c_str());
  }
}

// The nice value of a priority class name; false for a name that sets none.
bool niceOf(const std::string& name, int* nice) {
  static const struct {
    const char* name;
    int nice;
  } kClasses[] = {{"IDLE", 19}, {"NORMAL", 0}, {"HIGH", -10}, {"REALTIME", -20}};
  // Matching ignores case, so "high" gives -10. For an unknown or empty name, *nice is left alone,
  // which leaves setNice false.
  for (const auto& c : kClasses) {
    if (strcasecmp(name.c_str(), c.name) == 0) {
      *nice = c.nice;
      return true;
    }
  }
  return false;
}

struct Override {
  const char* name;
  std::string value;
};

// The router's environment with each override replacing the entry of its name, or appended
// (in list order) when there is none.
std::vector<std::string> environmentFor(const Override* overrides, size_t count) {
  std::vector<std::string> env = platform::currentEnvironment();
  std::vector<bool> used(count, false);
  for (std::string& entry : env) {
    // An entry without '=' is compared as a whole name. Every entry with a matching name is
    // replaced, so duplicates are all overridden.
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    for (size_t i = 0; i < count; ++i) {
      if (name == overrides[i].name) {
        entry = name + "=" + overrides[i].value;
        used[i] = true;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    // An override with an empty value is still written as "NAME=". This is how a program without
    // an exit event gets an empty exit-event variable instead of the router's own.
    if (!used[i]) env.push_back(std::string(overrides[i].name) + "=" + overrides[i].value);
  }
  return env;
}

// The command line's tokens; an unclosed quote runs to the end of the text.
std::vector<std::string> splitCommandLine(const std::string& text) {
  std::vector<std::string> args;
  std::string token;
  const char* rest = text.c_str();
  while (const char* next = platform::nextCmdLineArg(&token, rest)) {
    args.push_back(token);
    rest = next;
  }
  // The token left by the call that ended the loop is kept when it is not empty.
  if (!token.empty()) args.push_back(token);
  return args;
}

TqErr launch(MonitoredProgram* program, const std::string& section, const Override* overrides,
             size_t overrideCount, int* sysError) {
  std::string image = iniStr(section, "IMAGENAME", 261);
  std::string commandLine = iniStr(section, "COMMANDLINE", 1024);
  // Fails before any option is read when neither IMAGENAME nor COMMANDLINE is set.
  if (image.empty() && commandLine.empty()) {
    TqLogFatalEx(kCat, "Not set program path;section '%s'", section.c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  platform::SpawnOptions options;
  options.currentDir = iniStr(section, "CURRENTDIR", 261);
  options.detached = iniInt(section, "DETACHED", 0) != 0;
  // The ignored-options report runs only on a program's first launch, so restarts do not log it
  // again.
  if (!program->ignoredReported) reportIgnoredOptions(section, options.detached);
  program->ignoredReported = true;
  std::string priority = iniStr(section, "PRIORITYCLASS", 64);
  options.setNice = niceOf(priority, &options.nice);

  options.args = splitCommandLine(commandLine);
  // IMAGENAME, when set, is the executable, and the command line's tokens are its arguments. With
  // an empty command line, the image itself becomes the only argument, for example
  // IMAGENAME=/bin/x gives args {"/bin/x"}.
  if (!image.empty()) {
    options.program = image;
    if (options.args.empty()) options.args.push_back(image);
  } else if (!options.args.empty()) {
    options.program = options.args.front();
  } else {
    TqLogFatalEx(kCat, "Not set program path;section '%s'", section.c_str());
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  options.env = environmentFor(overrides, overrideCount);
  // The child inherits the event's descriptor, so the number written in the variable stays valid
  // in the child.
  if (program->exitEvent) options.inheritFds.push_back(program->exitEvent->fd());

  std::string affinity = iniStr(section, "AFFINITY", 1024);
  if (!affinity.empty()) {
    options.setAffinity = true;
    // Read as a decimal number.
    options.affinity = std::strtoull(affinity.c_str(), nullptr, 10);
  }

  platform::SpawnResult result;
  if (!platform::spawnProcess(options, &program->process, &result)) {
    if (sysError) *sysError = result.error;
    TqLogFatalEx(kCat, "Couldn't start process;section '%s';error %r", section.c_str(),
                 result.error);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  // Priority and affinity failures are only logged; the process still counts as started.
  if (result.niceError) {
    TQLOG_GATED(TqLogWarningEx, kCat,
                "Couldn't set process priority;section '%s';priority '%s';error %r",
                section.c_str(), priority.c_str(), result.niceError);
  }
  if (options.setAffinity) {
    if (result.affinityError) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, kCat,
                  "Set affinity Mask ( %s ) failed with err %r section %s", affinity.c_str(),
                  result.affinityError, section.c_str());
    } else {
      TQLOG_GATED(TqLogInfoEx, kCat, "Process Affinity Mask ( %s ) has been set section %s",
                  affinity.c_str(), section.c_str());
    }
  }
  program->processId = static_cast<uint32_t>(program->process.pid());
  program->threadId = program->processId;  // the main thread's id is the process id
  return 0;
}

}  // namespace

std::string ProgramPath(const std::string& text, const char* routerPath) {
  // An empty setting passes the router's PATH on unchanged, or an empty string when the router has
  // none.
  if (text.empty()) return routerPath ? routerPath : "";
  size_t at = text.find("%PATH%");
  if (at == std::string::npos || !routerPath) return text;
  // Only the first "%PATH%" is replaced, skipping its six characters; "/opt/bin:%PATH%" with
  // router PATH "/usr/bin" gives "/opt/bin:/usr/bin". Without a router PATH, the text is kept with
  // "%PATH%" in it.
  return text.substr(0, at) + routerPath + text.substr(at + 6);
}

TqErr PrepareAndStart(MonitoredProgram* program, StartKind kind, int* sysError) {
  if (sysError) *sysError = 0;
  std::string section = "ProgMon:" + program->name;
  // SUSPEND is honoured only on the first start; every other kind of start runs the program.
  program->run = kind == StartKind::kFirst ? iniInt(section, "SUSPEND", 0) == 0 : true;
  program->exitEventFlag = iniInt(section, "EXITEVENT", 0) != 0;
  program->description = iniStr(section, "DESCRIPTION", 1024);
  program->hint = iniStr(section, "HINT", 1024);
  // The previous process and exit event are dropped even when the program will not run, so a
  // suspended program holds neither.
  program->process.close();
  program->exitEvent.reset();
  if (!program->run) return 0;

  std::string eventText;
  if (program->exitEventFlag) {
    auto event = std::make_unique<platform::EventFd>();
    if (!event->create(true, false)) {
      int e = errno;
      if (sysError) *sysError = e;
      TqLogFatalEx(kCat, "Couldn't create process exit event;name '%s';error %r",
                   program->name.c_str(), e);
      return TQERR_COMMON_SYSCALL_FAILED;
    }
    // The text is taken before the event is moved into the program.
    eventText = platform::exitEventText(event->fd());
    program->exitEvent = std::move(event);
  }

  const char* routerPath = std::getenv("PATH");
  if (!routerPath) TQLOG_GATED(TqLogInfoEx, kCat, "Variable PATH not defined for router");
  Override overrides[] = {{platform::kExitEventVariable, eventText},
                          {"PATH", ProgramPath(iniStr(section, "PATH", 256), routerPath)}};
  TqErr e = launch(program, section, overrides, 2, sysError);
  // On a failed launch the event is dropped, so a program without a process never keeps an exit
  // event.
  if (e) program->exitEvent.reset();
  return e;
}

void AskToExit(MonitoredProgram* program) {
  program->run = false;
  if (!program->HasProcess()) return;
  // A program with EXITEVENT set but no event created falls through to the close request.
  if (program->exitEventFlag && program->exitEvent) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Closing program with exit event;name '%s'",
                program->name.c_str());
    if (!program->exitEvent->set()) {
      TqLogFatalEx(kCat, "Couldn't set program exit event;name '%s';error %r",
                   program->name.c_str(), errno);
    }
    return;
  }
  // SIGTERM stands in for the close request to the program's window.
  TQLOG_GATED(TqLogInfoEx, kCat, "Closing program without exit event;name '%s'",
              program->name.c_str());
  program->process.askToEnd();
}

void Terminate(MonitoredProgram* program) {
  program->run = false;
  // Only a live process is killed. exitCode(..., true) then reaps it, so no zombie is left behind.
  if (program->HasProcess() && !program->process.ended()) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Terminating program;name '%s'", program->name.c_str());
    if (program->process.kill()) {
      uint32_t code;
      program->process.exitCode(&code, true);  // reaped; a terminated program counts as 20
    } else {
      TQLOG_GATED(TqLogErrorEx, kCat, "Couldn't terminate process;name '%s';error %r",
                  program->name.c_str(), errno);
    }
  }
  // Runs whether or not there was a process, leaving the program without a process and without an
  // event.
  program->process.close();
  program->exitEvent.reset();
}

uint32_t ProcessId(const MonitoredProgram& program) {
  // A program without a process gives 0 and a warning.
  if (program.HasProcess()) return static_cast<uint32_t>(program.process.pid());
  TQLOG_GATED(TqLogWarningEx, kCat, "Culdn't get process id for %s", program.name.c_str());
  return 0;
}

TqErr ReadRouterExitEvent(int* fd) {
  switch (platform::readExitEvent(fd)) {
    // Both an absent variable and a found event succeed; readExitEvent sets *fd, which is -1 when
    // there is no event.
    case platform::ExitEventRead::kNone:
    case platform::ExitEventRead::kFound:
      return 0;
    case platform::ExitEventRead::kTooLong:
      TqLogFatalEx(kCat, "Incorrect value length of the exit handle environment variable");
      return TQERR_COMMON_INTERNAL_ERROR;
    case platform::ExitEventRead::kInvalid:
      break;
  }
  TqLogFatalEx(kCat, "Couldn't convert environment variable to exit handle");
  return TQERR_COMMON_INTERNAL_ERROR;
}

}  // namespace NS_RouterPM
