/*
 * Runs the replication program: it reads the switches, opens the INI file and the log, and then
 * either installs or removes a service and exits, or starts the MQ, DB and replication libraries
 * plus a worker thread. The worker builds a router connection string from the [options:mq] keys
 * and connects. It then feeds router messages to the replication libraries and the streams until
 * its stop event is set, and it reconnects after each failure. The main thread waits in a control
 * loop for an exit event, a service stop or a console signal. RequestExit stores the exit code and
 * ends that loop, after which stop signals the worker, joins it and cleans up the libraries in the
 * reverse order of their startup.
 */
#include "tools/replinter/shell.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "common/program_start.h"
#include "platform/process.h"
#include "platform/process_info.h"

namespace nm_TqReplInter {

namespace {

// INI section holding both the connection keys read by ReadMqKeys and the reconnect and message
// time-outs read by initialise.
constexpr const char* kMqSection = "options:mq";
// The service name holds at most 255 characters.
constexpr size_t kMaxServiceName = 255;
// The worker is given this long to end after the stop.
constexpr uint32_t kWorkerStopWaitMs = 500000;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Both ';' and ',' end an item, in FindConnOption and in MaskMqOptions alike.
bool isSeparator(char c) { return c == ';' || c == ','; }

std::string usageText() {
  std::string base;
  // Falls back to the fixed name when the executable's base name cannot be found.
  if (!tq::programBaseName(&base)) base = "TqReplInter";
  return "Usage: " + base +
         " [/INI:<ini file>] [/INSTALL | /UNINSTALL | /SERVICE] [/N:<service name>]\n"
         "  /INI:<ini file>    the program's INI file; default: " + base +
         ".ini in the current directory\n"
         "  /INSTALL           install the program as a service (a systemd unit) and exit\n"
         "  /UNINSTALL         remove the service and exit\n"
         "  /SERVICE           run as a service\n"
         "  /N:<service name>  the service's name; default TqReplInter\n"
         "INI sections: [options:mq] the router connection; [streams] the streams, one key per\n"
         "stream; [stream:<name>] the out-streams of an in-stream; [tqsyslog] the log.\n"
         "Every switch may also begin with '-'. --help, -h or /? prints this text.\n";
}

}  // namespace

// ----------------------------------------------------------------------------- command line

bool FindCmdOption(int argc, char** argv, const char* name, bool withValue, std::string* value) {
  // Scans from argv[1], and the first match wins; a switch starts with '/' or '-', and everything
  // after that one character is compared case-insensitively. With a value, the text before the
  // first ':' must equal the name exactly, so "/ini:a.ini" gives "a.ini" for "INI" and "-INI:"
  // gives an empty value. Without a value, the whole body must match, so "/UNINSTALL" never counts
  // as "INSTALL".
  const size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '/' && arg[0] != '-') continue;
    const char* body = arg + 1;
    if (withValue) {
      const char* colon = std::strchr(body, ':');
      if (!colon || colon == body) continue;
      if (static_cast<size_t>(colon - body) != length || strncasecmp(body, name, length) != 0)
        continue;
      if (value) *value = colon + 1;
      return true;
    }
    if (strcasecmp(body, name) == 0) return true;
  }
  return false;
}

// ----------------------------------------------------------------------------- connection string

bool FindConnOption(const char* text, const char* name, std::string* value) {
  // Blanks around the name are trimmed, and a name that is empty after trimming is never found.
  if (!text || !name) return false;
  while (isBlank(*name)) ++name;
  size_t length = std::strlen(name);
  while (length > 0 && isBlank(name[length - 1])) --length;
  if (length == 0) return false;
  const char* p = text;
  for (;;) {
    while (isBlank(*p)) ++p;
    // Items are tried in order, and the first one whose text starts with the name and is followed
    // by a separator or '=' wins. A longer key such as "portx=1" does not match "port", and
    // "lrpcq_port" does not either, because its item starts differently.
    if (strncasecmp(p, name, length) == 0) {
      const char* q = p + length;
      while (isBlank(*q)) ++q;
      // A bare key counts as present with an empty value, but only when a separator follows it: a
      // bare key that ends the text is not found.
      if (isSeparator(*q)) {
        if (value) value->clear();
        return true;
      }
      if (*q == '=') {
        ++q;
        while (isBlank(*q)) ++q;
        // The value runs up to the next separator and keeps its trailing blanks: in "host = a ;
        // port=5", "host" gives "a ".
        const char* end = q;
        while (*end && !isSeparator(*end)) ++end;
        if (value) value->assign(q, end);
        return true;
      }
    }
    while (*p && !isSeparator(*p)) ++p;
    // Reaching the end of the text without a match returns false, leaving value untouched.
    if (!*p) return false;
    ++p;
  }
}

// When the INI has no entry for a key, the field's current text (empty here) is passed as the
// default. The buffer bounds each value to 1023 characters.
MqKeys ReadMqKeys() {
  MqKeys keys;
  char buffer[1024];
  auto read = [&](const char* key, std::string* out) {
    buffer[0] = '\0';
    TqIniCustGetStr(TQINI_PROCESS, buffer, sizeof buffer, kMqSection, key, out->c_str());
    *out = buffer;
  };
  read("connect", &keys.connect);
  // A non-empty "connect" replaces the separate keys, so they are left empty and not read.
  if (!keys.connect.empty()) return keys;
  read("appname", &keys.appname);
  read("host", &keys.host);
  read("port", &keys.port);
  read("password", &keys.password);
  read("timeout", &keys.timeout);
  return keys;
}

// Without "connect" the string is made of the keys: appname, host, port, the password when there
// is one, and the time-out, each "key = value;". With "connect" its text is used as it stands and
// what it lacks is appended with fixed values (whatever the separate keys hold): appname, the
// time-out, and, when it names no local-queue port, the port and then the host. A present but
// empty value counts as missing.
std::string BuildMqOptions(const MqKeys& keys) {
  // In this form every key is written even when its value is empty, except the password, which is
  // left out when empty.
  if (keys.connect.empty()) {
    std::string s = "appname = " + keys.appname + ";host = " + keys.host + ";port = " + keys.port +
                    ";";
    if (!keys.password.empty()) s += "password = " + keys.password + ";";
    s += "timeout = " + keys.timeout + ";";
    return s;
  }
  std::string s = keys.connect;
  auto has = [&](const char* name) {
    std::string v;
    // A key with an empty value counts as missing, so the default is appended after it.
    return FindConnOption(keys.connect.c_str(), name, &v) && !v.empty();
  };
  const bool appname = has("appname"), port = has("port"), host = has("host"),
             lrpcqPort = has("lrpcq_port"), timeout = has("timeout");
  auto append = [&](const char* part) {
    // Adds a ';' first only when the text does not already end in one. For example, connect
    // "host=a" becomes "host=a;appname = TqReplInter;timeout = 3000;port = 3000;", and no host is
    // added because one is present.
    if (s.empty() || s.back() != ';') s += ';';
    s += part;
  };
  if (!appname) append("appname = TqReplInter;");
  if (!timeout) append("timeout = 3000;");
  if (!lrpcqPort) {
    if (!port) append("port = 3000;");
    if (!host) append("host = 127.0.0.1;");
  }
  return s;
}

std::string MaskMqOptions(const std::string& options) {
  std::string out;
  size_t i = 0;
  const size_t n = options.size();
  // Using <= n makes the last item, even an empty one after a trailing separator, go through the
  // loop once, so an empty input gives an empty output.
  while (i <= n) {
    size_t end = i;
    while (end < n && !isSeparator(options[end])) ++end;
    std::string item = options.substr(i, end - i);
    size_t k = 0;
    while (k < item.size() && isBlank(item[k])) ++k;
    // Only an item whose key is exactly "password" (any case), followed by optional blanks and
    // '=', is masked. Everything after the '=' and its blanks becomes "***", so "host=a;password =
    // s3" gives "host=a;password = ***". An empty password is left as it is.
    if (strncasecmp(item.c_str() + k, "password", 8) == 0) {
      size_t q = k + 8;
      while (q < item.size() && isBlank(item[q])) ++q;
      if (q < item.size() && item[q] == '=') {
        ++q;
        while (q < item.size() && isBlank(item[q])) ++q;
        if (q < item.size()) item = item.substr(0, q) + "***";
      }
    }
    out += item;
    // Each original separator is copied back, so the masked text keeps the layout of the input.
    if (end < n) out += options[end];
    i = end + 1;
  }
  return out;
}

// ----------------------------------------------------------------------------- the program

CModule::CModule() = default;
CModule::~CModule() = default;

CModule& theModule() {
  // A function-local static, so the one module is built on first use, and C++ makes that
  // initialisation thread-safe.
  static CModule module;
  return module;
}

void RequestProgramExit(int code) { theModule().RequestExit(code); }

void CModule::RequestExit(int code) {
  // The code is stored before the loop is told to stop, so Run, which loads it after the loop
  // ends, sees the value from the last request.
  exitCode_.store(code, std::memory_order_release);
  loop_.requestStop();
}

int CModule::Run(int argc, char** argv) {
  if (tq::wantsUsage(argc, argv)) {
    std::fputs(usageText().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Before the log's writer or the worker start: they inherit the blocked control signals.
  const bool loopMade = loop_.create();
  // errno is captured at once, because the later INI and log calls may overwrite it before these
  // errors can be logged.
  const int loopError = loopMade ? 0 : errno;
  const bool controlsBlocked = loop_.blockControls();
  const int controlsError = controlsBlocked ? 0 : errno;

  std::string iniPath;
  const bool uninstalling = FindCmdOption(argc, argv, "UNINSTALL", false, nullptr);
  const bool installing = FindCmdOption(argc, argv, "INSTALL", false, nullptr);
  const bool serviceWork = installing || uninstalling;
  // A missing or empty /INI: value falls back to "<base name>.ini" in the current directory.
  if (!FindCmdOption(argc, argv, "INI", true, &iniPath) || iniPath.empty()) {
    std::string base;
    if (!tq::programBaseName(&base)) {
      TqSystemLogEx(3, kLog, 1, "Error in %s (%d) ", __FILE__, __LINE__);
      // Install and uninstall go on even without an INI file or a log, so a service can still be
      // removed when its files are broken.
      if (!serviceWork) return 1;
    } else {
      iniPath = base + ".ini";
    }
  }
  const TqErr iniErr = iniPath.empty() ? TQERR_COMMON_WRONG_ARGUMENTS : TqIniOpen(iniPath.c_str());
  if (iniErr) {
    TqSystemLogEx(3, kLog, 1, "Couldn't open INI;file '%s';error 0x%X", iniPath.c_str(), iniErr);
    if (!serviceWork) return 1;
  }
  // The log directory is checked only for a normal run with an open INI, which fails with 13.
  if (!iniErr && !serviceWork && !tq::processLogDirectoryUsable(kLog)) {
    TqIniClose();
    return 13;
  }
  const TqErr logErr = TqLogOpen(nullptr);
  if (logErr) {
    TqSystemLogEx(3, kLog, 1, "Couldn't open LOG");
    if (!serviceWork) {
      TqIniClose();
      return 1;
    }
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "--- Log opened ---------------------------------------");
  TqLogCurrentProcessInfo();
  // Read after the log opens, so a bad /N: value can be logged.
  readServiceName(argc, argv);

  if (serviceWork) {
    // The results of install and uninstall leave the exit code alone.
    if (installing) {
      // When both switches are given, install takes precedence.
      install(argc, argv);
    } else {
      uninstall();
    }
    // Only what was actually opened is closed.
    if (!logErr) TqLogClose();
    if (!iniErr) TqIniClose();
    return 0;
  }

  runsAsService_ = FindCmdOption(argc, argv, "SERVICE", false, nullptr);
  if (!controlsBlocked)
    TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't set console control handler;error %r", controlsError);
  if (!loopMade) {
    // Without its stop event the main loop could not be ended.
    TqLogFatalEx(kLog, "Error while creating exit event;error %r", loopError);
    TqLogClose();
    TqIniClose();
    return 1;
  }
  // stop runs whatever initialise managed to do, because it cleans up only the parts whose flags
  // are set.
  const TqErr initErr = initialise();
  if (initErr == 0) {
    mainLoop();
  } else {
    exitCode_.store(1, std::memory_order_release);
  }
  stop();
  TqLogClose();
  TqIniClose();
  return exitCode_.load(std::memory_order_acquire);
}

void CModule::readServiceName(int argc, char** argv) {
  std::string name;
  // Without /N:, or with a refused value, serviceName_ keeps the value it already had.
  if (!FindCmdOption(argc, argv, "N", true, &name)) return;
  if (name.empty()) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Empty service name specified in command line");
  } else if (name.size() > kMaxServiceName) {
    // Refused rather than cut: a cut name would be another service.
    TQLOG_GATED(TqLogErrorEx, kLog, "Too long service name specified in command line;length %u",
                static_cast<unsigned>(name.size()));
  } else {
    serviceName_ = name;
  }
}

int CModule::install(int argc, char** argv) {
  // An existing service is only warned about, and 0 is returned, so installing twice is harmless.
  if (platform::serviceExists(serviceName_)) {
    TQLOG_GATED(TqLogWarningEx, kLog, "Service for install already exists;service '%s'",
                serviceName_.c_str());
    return 0;
  }
  std::string path;
  if (!platform::executablePath(&path) || path.empty()) {
    TqLogFatalEx(kLog, "Error in %s (%d) ", __FILE__, __LINE__);
    return 4;
  }
  // The unit's command line is the quoted executable path followed by the switches derived from
  // this run's arguments.
  const std::string commandLine =
      platform::systemdQuote(path) + " " + platform::serviceCommandLine(argc, argv);
  if (!platform::serviceInstall(serviceName_, commandLine)) {
    // errno is saved before logging, which may change it.
    const int error = errno;
    TqLogFatalEx(kLog, "Couldn't install service;sys_err %r;service '%s';path '%s'", error,
                 serviceName_.c_str(), commandLine.c_str());
    return 4;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Service installed;service '%s';path '%s'", serviceName_.c_str(),
              commandLine.c_str());
  return 0;
}

int CModule::uninstall() {
  if (!platform::serviceExists(serviceName_)) {
    TQLOG_GATED(TqLogWarningEx, kLog, "Service for uninstall not found;service '%s'",
                serviceName_.c_str());
    return 0;
  }
  // The service is stopped before removal, and the result of the stop is not checked.
  platform::serviceStop(serviceName_);
  if (!platform::serviceRemove(serviceName_)) {
    const int error = errno;
    TqLogFatalEx(kLog, "Couldn't uninstall service;sys_err %r;service '%s'", error,
                 serviceName_.c_str());
    return 4;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Service uninstalled;service '%s'", serviceName_.c_str());
  return 0;
}

TqErr CModule::initialise() {
  TqErr err = TqMQStartup();
  if (err == 0) {
    mqStarted_ = true;
    err = TqMQCreateConnection(&mq_);
  }
  if (err) {
    TqLogFatalWithCodeEx(err, kLog, "Couldn't create MQ connection handle");
    return err;
  }
  // Each flag is set only after its library starts, so stop cleans up exactly the libraries that
  // started.
  TqErr (*const startups[3])() = {TqDBStartup, TqReplStartup, TqReplServerStartup};
  for (int i = 0; i < 3; ++i) {
    if ((err = startups[i]())) {
      TqLogFatalWithCodeEx(err, kLog, "Couldn't initialize DB or Repl library");
      return err;
    }
    libsStarted_[i] = true;
  }
  mqOptions_ = BuildMqOptions(ReadMqKeys());
  // A negative time is taken as 0: a wait must end.
  const int32_t reconnect = TqIniCustGetInt(TQINI_PROCESS, kMqSection, "reconnect_timeout", 1000);
  const int32_t msg = TqIniCustGetInt(TQINI_PROCESS, kMqSection, "msg_timeout", 500);
  reconnectTimeout_ = reconnect < 0 ? 0 : static_cast<uint32_t>(reconnect);
  msgTimeout_ = msg < 0 ? 0 : static_cast<uint32_t>(msg);

  if ((err = streams_.LoadFromIni(msgTimeout_))) {
    TqLogFatalWithCodeEx(err, kLog, "Couldn't load stream(s) from INI");
    return err;
  }
  // The stop event has to exist before the worker starts, because the worker waits on its
  // descriptor.
  if (!stopEvent_.create(true, false)) {
    TqLogFatalEx(kLog, "Couldn't start thread;error %d", errno);
    return 4;
  }
  if (int e = worker_.start("replinter", [this] { workerMain(); })) {
    TqLogFatalEx(kLog, "Couldn't start thread;error %d", e);
    return 4;
  }
  return 0;
}

void CModule::mainLoop() {
  if (runsAsService_) {
    TQLOG_GATED(TqLogInfoEx, kLog, "TqReplInter started as service;name '%s'",
                serviceName_.c_str());
  } else {
    TQLOG_GATED(TqLogInfoEx, kLog, "TqReplInter started not as service");
  }
  // The exit event: the parent's, else one of our own that only a stop request sets.
  int exitFd = -1;
  switch (platform::readExitEvent(&exitFd)) {
    case platform::ExitEventRead::kFound:
      break;
    case platform::ExitEventRead::kTooLong:
      TQLOG_GATED(TqLogWarningEx, kLog,
                  "Incorrect value length of the exit event environment variable");
      break;
    default:
      TQLOG_GATED(TqLogWarningEx, kLog, "Cannot get exit event environment variable");
      break;
  }
  platform::EventFd ownExit;
  if (exitFd < 0) {
    if (!ownExit.create(true, false)) {
      TqLogErrorWithCodeEx(6, kLog, "Error while creating exit event");
      // Returning here leaves the worker running until Run calls stop.
      return;
    }
    exitFd = ownExit.fd();
  }
  bool exitEventSet = false;
  // Ends when the exit event fires (via the first callback), when onControl or the worker calls
  // RequestExit, or when the loop itself fails; a non-zero r is logged below.
  const int r = loop_.run(
      runsAsService_, platform::WaitItem{exitFd, false},
      [this, &exitEventSet] {
        exitEventSet = true;
        loop_.requestStop();
      },
      [this](uint32_t code) { onControl(code); });
  // A stop request of this program sets the exit event too (the parent's, when it gave one).
  if (!exitEventSet) platform::setEventDescriptor(exitFd);
  if (r != 0)
    TQLOG_GATED(TqLogWarningEx, kLog,
                "MsgWaitForMultipleObjects() returned incorrect wait result;service '%s';result 0x%lX",
                serviceName_.c_str(), static_cast<unsigned long>(static_cast<uint32_t>(r)));
  TQLOG_GATED(TqLogInfoEx, kLog, "TqReplInter stopped.");
}

void CModule::onControl(uint32_t code) {
  if (code == platform::ServiceLoop::kServiceStop) {
    TQLOG_GATED(TqLogInfoEx, kLog, "Received request for stop service");
  } else if (code == platform::ServiceLoop::kConsoleLogoff) {
    // A console logoff is ignored and does not end the program.
    return;
  } else {
    // Any control code other than a service stop or a logoff is treated as a request to stop.
    TQLOG_GATED(TqLogInfoEx, kLog, "Request for stop process received;type %u", code);
  }
  RequestExit(0);
}

void CModule::stop() {
  // Skipped when initialise never created the stop event. If the event cannot be set, the worker
  // cannot be asked to end, so the process exits at once with 13.
  if (stopEvent_.fd() >= 0 && !stopEvent_.set()) {
    TqSystemLogEx(3, "TqMqRouter:CRITICAL ERROR!", 1, "Critical error in  %s (%d). Program aborted.",
                  __FILE__, 50);
    _exit(13);
  }
  if (worker_.attached()) {
    const uint32_t id = worker_.id();
    // If the worker is still running after the wait, the process exits with the stored code, and
    // the library cleanup below is skipped.
    if (!worker_.join(kWorkerStopWaitMs)) {
      // A running thread cannot be ended safely: the process ends here.
      TQLOG_GATED(TqLogWarningEx, kLog, "Thread terminated;thread 0x%lX",
                  static_cast<unsigned long>(id));
      TqLogClose();
      _exit(exitCode_.load(std::memory_order_acquire));
    }
  }
  streams_.Clear();
  // Cleanup runs in the reverse order of startup in initialise.
  if (libsStarted_[2]) TqReplServerCleanup();
  if (libsStarted_[1]) TqReplCleanup();
  if (libsStarted_[0]) TqDBCleanup();
  // Flags and the handle are reset, so a second call cleans nothing twice.
  libsStarted_[0] = libsStarted_[1] = libsStarted_[2] = false;
  if (mq_) TqMQFreeConnection(mq_);
  mq_ = 0;
  if (mqStarted_) TqMQCleanup();
  mqStarted_ = false;
}

void CModule::workerMain() {
  // The masked copy is used only for logging, so the password never reaches the log.
  const std::string masked = MaskMqOptions(mqOptions_);
  const platform::WaitItem stopItem{stopEvent_.fd(), false};
  for (;;) {
    TQLOG_GATED(TqLogInfoEx, kLog, "Connecting to router...;options '%s'", masked.c_str());
    int fatal = 0;
    const TqErr err = TqMQConnectEx2(mq_, mqOptions_.c_str(), &fatal);
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't connect to the router;options '%s'",
                  masked.c_str());
    } else {
      TQLOG_GATED(TqLogInfoEx, kLog, "Connection with router established");
      std::string title;
      // The terminal title stays empty when the options name no appname.
      FindConnOption(mqOptions_.c_str(), "appname", &title);
      platform::setTerminalTitle(title.c_str());
      bool clean = true;
      while (!platform::descriptorReady(stopEvent_.fd())) {
        streams_.OnTick(mq_);
        // Checked on each pass, because the ACL stream may exist or not from one pass to the next.
        if (CACLStream* acl = streams_.ACLStream()) acl->Start(mq_);
        TqMessage* msg = nullptr;
        const TqErr e = TqMQGetMsg(mq_, &msg, msgTimeout_);
        if (e == TQERR_MQ_TIMEOUT) {
          // A time-out is not an error: the libraries and streams below still run, with a null
          // message, once per msgTimeout_.
          msg = nullptr;
        } else if (e) {
          TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Error in the TqMQGetMsg");
          // A failed receive ends the session uncleanly, and CloseAll is told so.
          clean = false;
          break;
        }
        TqReplProcessMessage(mq_, msg);
        TqReplServerProcessMessage(msg);
        if (msg) TqMsgFreeMessage(msg);
        streams_.OnIdle();
      }
      streams_.CloseAll(clean);
      if (CACLStream* acl = streams_.ACLStream()) acl->Stop();
      TqMQDisconnect(mq_);
      TQLOG_GATED(TqLogInfoEx, kLog, "MQ-connection closed");
    }
    // Only a failed connect whose fatal flag has bit 0 set ends the program, with exit code 13.
    // Any other failure is retried.
    if (err && (fatal & 1)) {
      TqLogFatalEx(kLog, "Fatal error in connecting to router. Process stopped");
      RequestExit(13);
      return;
    }
    // Waits up to reconnectTimeout_ before reconnecting, and anything other than a time-out (the
    // stop event or a wait error) ends the thread. After a normal stop the event is already set,
    // so the thread returns here at once.
    if (platform::waitAny(&stopItem, 1, reconnectTimeout_) != platform::kWaitTimeout) return;
  }
}

}  // namespace nm_TqReplInter
