// The program shell of TqReplInter: command line, process INI and log, the router connection
// string of section "options:mq", the worker thread that owns the router connection and does
// all replication work, the main thread's loop that waits for a stop, the stop order and the
// exit codes.
//
// Stop requests: SIGINT and SIGTERM (console mode: "Request for stop process received;type
// %u"; service mode: "Received request for stop service"); SIGHUP (log-off) is ignored; the
// parent's exit event (an eventfd named by "ZemExitEvent", see platform/process.h); and the
// exit requests of the streams (RequestProgramExit). Each ends the main loop; the stop then
// ends the worker within one receive time-out.
//
// Exit codes: 0 for a normal stop and the run-time stop requests that ask for 0; 1 for a start
// that failed (INI, log, initialisation); 13 after a final router-connection failure and for
// the requests that ask for 13.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "TqSys.h"
#include "platform/service.h"
#include "platform/thread.h"
#include "platform/wait_event.h"
#include "tools/replinter/stream_man.h"

namespace nm_TqReplInter {

constexpr const char* kProgramName = "TqReplInter";

// ----------------------------------------------------------------------------- command line

// An option of the command line: '/' or '-' and the name (any case). withValue: the argument
// holds a ':' after at least one character and the part before the first ':' is the name; the
// value (the rest, possibly empty, case kept) goes to *value. Without a value the whole
// argument must be the name. The first match counts.
bool FindCmdOption(int argc, char** argv, const char* name, bool withValue, std::string* value);

// ----------------------------------------------------------------------------- connection string

// The option search of a connection string: items separated by ';' or ','; blanks (space, tab)
// before an item are skipped; the trimmed name is compared without regard to case with the
// item's beginning; then blanks, and ';' or ',' (present, empty value) or '=' (value after the
// blanks, up to the next ';' or ',' or the end, trailing blanks kept); anything else is another
// item. The first match wins; false when missing.
bool FindConnOption(const char* text, const char* name, std::string* value);

// The keys of section "options:mq" that make the connection string.
struct MqKeys {
  std::string connect;
  std::string appname = kProgramName;
  std::string host = "127.0.0.1";
  std::string port = "3000";
  std::string password;
  std::string timeout = "3000";
};
MqKeys ReadMqKeys();
// The connection string handed to the MQ client (see the .cpp for the rules).
std::string BuildMqOptions(const MqKeys& keys);
// The string with the value of every "password" item replaced by "***", for log lines.
std::string MaskMqOptions(const std::string& options);

// ----------------------------------------------------------------------------- the program

class CModule {
 public:
  CModule();
  ~CModule();
  CModule(const CModule&) = delete;
  CModule& operator=(const CModule&) = delete;

  // The whole program: returns its exit code.
  int Run(int argc, char** argv);

  // A stop request of another part of the program: sets the exit code and ends the main loop
  // (any thread).
  void RequestExit(int code);

  const char* ServiceName() const { return serviceName_.c_str(); }
  CStreamMan& Streams() { return streams_; }

 private:
  // Reads "/N:"; an empty or too long value keeps the current name.
  void readServiceName(int argc, char** argv);
  int install(int argc, char** argv);
  int uninstall();
  // The start-up steps; 0 or the failing code.
  TqErr initialise();
  void mainLoop();
  void onControl(uint32_t code);
  void stop();
  void workerMain();

  std::string serviceName_ = kProgramName;
  bool runsAsService_ = false;
  std::atomic<int> exitCode_{0};
  platform::ServiceLoop loop_;
  platform::Thread worker_;
  platform::EventFd stopEvent_;
  bool mqStarted_ = false;
  bool libsStarted_[3] = {false, false, false};
  TQMQ_CONN_HANDLE mq_ = 0;
  uint32_t reconnectTimeout_ = 1000;
  uint32_t msgTimeout_ = 500;
  std::string mqOptions_;
  CStreamMan streams_;
};

// The program's one module (made on first use).
CModule& theModule();
// The exit request of the streams and out-streams: exit code and stop of the main loop.
void RequestProgramExit(int code);

}  // namespace nm_TqReplInter
