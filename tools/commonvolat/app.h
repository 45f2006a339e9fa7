// CVolatApp: the volatility calculator's application object. It reads the process INI, owns the
// router connection, the input datastreams (input_stream.h) and the two calculators, and runs
// the program's one loop:
//
//   connect -> [every repl_reconnect_timeout ms: open or reopen the input streams;
//               TqMQGetMsg (500 ms at most); whether the volatility streams are online and the
//               variation margin (VM) may be published; TqReplProcessMessage; the two output
//               updates; TqReplServerProcessMessage] until the exit event is set or the router
//               connection fails -> unbind the outputs, close every stream for reconnection,
//               disconnect -> wait reconnect_timeout ms on the exit event -> connect again.
//
// A stop comes from the exit event: the inherited eventfd named by "ZemExitEvent" (set by the
// starting program), or the program's own stop request, made by a control signal (SIGINT,
// SIGTERM; SIGHUP stands for a log-off and is ignored) or by the removal of the last input
// stream after a close-on-complete. The loop tests it at the top of every pass and waits on it
// during the reconnection pause, so a stop takes effect within one pass.
//
// The calculators: the application makes them through a factory at init and hands them every
// received record (through the input streams); the VM calculator also answers the readiness
// test. Without a factory entry there is no calculator of that kind.
//
// Log category "volat". Single thread: main's; nothing here may be called from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "TqDB.h"
#include "TqSys.h"
#include "platform/wait_event.h"
#include "tools/commonvolat/input_stream.h"
#include "tools/commonvolat/market_data.h"

namespace platform {
class ControlSignals;
}

namespace volat {

class CVolatOutput;

// What the application and the input streams call on a calculator.
class IRecordCalculator {
 public:
  virtual ~IRecordCalculator() = default;
  // Every record a stream's datastream delivers: preApply is set for the call the DB storage
  // makes before it stores the record. A failure makes the stream reconnect.
  virtual TqErr onRecord(TqDBRecord* record, const char* table, CInputStream* stream,
                         bool preApply) = 0;
  // Unbinds the calculator's output datastream (the router connection went or the program
  // stops).
  virtual TqErr unbindServer() = 0;
  // Binds the output datastream (initialising the output on first use).
  virtual TqErr bindServer() = 0;
  // The whole recalculation, run when the inputs have just become complete.
  virtual TqErr recalcAll() = 0;
  // The pass over the pending work, run every recalculation period while bound.
  virtual TqErr processList() = 0;
  // Removes the output rows of earlier sessions.
  virtual TqErr deleteOldSessions() = 0;
  // The volatility output, where the VM calculator reads the theoretical prices back; null for
  // a calculator without one.
  virtual CVolatOutput* volatOutput() { return nullptr; }
};

// The current trading session of the VM calculator: both ids -1 until read.
struct VmSession {
  int32_t sess_id = -1;
  int32_t opt_sess_id = -1;
  int8_t cleared = 0;
};

class IVmCalculator : public IRecordCalculator {
 public:
  virtual const VmSession& session() const = 0;
  // Reads the current session from the FUT_INFO database.
  virtual TqErr loadSession() = 0;
  // The system-event slot of OPT_INFO, FUT_INFO or POSITION.
  virtual const SysEvent& sysEvent(StreamTag tag) const = 0;
  // Reads the slot's system event of that session from the stream's database.
  virtual TqErr readSysEvent(StreamTag tag, int32_t sess_id) = 0;
  // The readiness the loop found in its last pass.
  virtual void setVmValid(bool valid) = 0;
  // Queues the option series whose theoretical prices the volatility output just changed.
  virtual TqErr addOptionAfterVolat(int32_t isin_id, int32_t sess_id) = 0;
};

// What the calculators and their outputs use of the application: the streams' databases,
// whether the volatility streams are online, the router connection the outputs bind on, and the
// VM calculator (null without one). The application is the one host; tests give their own.
class ICalculatorHost : public IStreamDbProvider {
 public:
  virtual bool allVolatStreamsOnline() = 0;
  virtual TQMQ_CONN_HANDLE mqConnection() const = 0;
  virtual IVmCalculator* vmCalc() const = 0;
};

// The session part of the VM readiness test: a current session (read when unknown) that is
// open and not cleared, and the same system event (event_type 1) in OPT_INFO, FUT_INFO and
// POSITION for it, each read from its stream when its slot belongs to another session.
bool vmSessionReady(IVmCalculator* vm);

struct CalculatorFactory {
  std::function<std::unique_ptr<IRecordCalculator>(CVolatApp*)> volat;
  std::function<std::unique_ptr<IVmCalculator>(CVolatApp*)> vm;
};

// The input stream kinds each calculation needs, in the order they are tested.
extern const StreamTag kVolatTags[5];
extern const StreamTag kVmTags[6];

// The INI path of the first command-line argument: '/', then a leading part of "INI" in any
// case (possibly empty), then ':' and the path. False for anything else.
bool parseIniSwitch(const char* argument, std::string* path);

// The key lookup of a connection string: items separated by ';' or ','; blanks and tabs
// before an item skipped; an item matches when it begins with the key (any case) and the
// next character after blanks is '=', ';', ',' or the end; the value runs from after '=' and
// its blanks to the next ';' or ','. False when the key is not there.
bool connStrGetValue(const std::string& text, const char* key, std::string* value);
// The connection string with the value of every "password" item replaced by "***", for logs.
std::string connStrMasked(const std::string& text);

class CVolatApp : public ICalculatorHost {
 public:
  // The open flags and every INI key come from the process INI, which must be open.
  // mq: a connection handle to use instead of making one (tests that feed the streams
  // themselves); 0 makes one at init.
  explicit CVolatApp(CalculatorFactory factory = {}, TQMQ_CONN_HANDLE mq = 0);
  // Frees what is left of the streams and the calculators, the exit event and the MQ handle.
  ~CVolatApp() override;
  CVolatApp(const CVolatApp&) = delete;
  CVolatApp& operator=(const CVolatApp&) = delete;

  // Reads the configuration, starts the libraries and adds the input streams; 21 when a
  // calculation lacks a stream kind. The first failure is the result.
  TqErr init();
  // The main loop; 0 unless a disconnect failed.
  TqErr run();

  // The control signals the loop polls (main's, made before any thread); may stay null.
  void watchControlSignals(platform::ControlSignals* signals) { signals_ = signals; }
  // The console control handler: type 5 (log-off) is ignored, any other stops the program.
  void onConsoleCtrl(uint32_t type);
  // Sets the exit event.
  void requestExit();
  // Whether the exit event is set (polls the control signals first).
  bool exitRequested();

  // The router connection string from "options:mq".
  std::string connectionString() const;
  TqErr connectRouter(int* fatal);

  // Services for the calculators and the streams.
  TqErr getStreamDbConnection(StreamTag tag, TqDBConnection** connection,
                              TqDBScheme** scheme) override;
  bool isStreamOnline(StreamTag tag);
  bool allVolatStreamsOnline() override;
  bool allVmStreamsOnline();
  bool hasStream(StreamTag tag) const;
  bool isVmSessionValid();
  TQMQ_CONN_HANDLE mqConnection() const override { return mq_; }
  uint32_t openFlags() const { return openFlags_; }
  IRecordCalculator* volatCalc() const { return volatCalc_.get(); }
  IVmCalculator* vmCalc() const override { return vmCalc_.get(); }

  // Stream management.
  TqErr addStream(const char* name, const std::string& dbConnect, TqDBScheme* scheme,
                  StreamTag tag);
  void checkStreams();
  void reconnectAllStreams();
  void destroyStreams();
  size_t streamCount() const { return streams_.size(); }
  // The first stream of that name, or null.
  CInputStream* stream(const std::string& name) const;

  // The output datastreams' updates of one loop pass (the volatility and the VM output):
  // previous and current readiness, the tick of the last recalculation pass and its period.
  TqErr updateVolatServer(bool wasOnline, bool online, uint32_t* lastPass, uint32_t period);
  TqErr updateVmServer(bool wasReady, bool ready, uint32_t* lastPass, uint32_t period);

 private:
  static TqErr onStreamKey(const char* section, const char* key, char* value, void* context);
  void setupExitEvent();
  // Waits up to ms for the exit event, serving the control signals meanwhile.
  bool waitExit(uint32_t ms);
  void takeSignals();
  void unbindServers();
  CInputStream* firstOfTag(StreamTag tag) const;

  CalculatorFactory factory_;
  TQMQ_CONN_HANDLE mq_ = 0;
  bool ownMq_ = true;
  bool mqStarted_ = false;
  bool volatOnline_ = false;
  bool vmReady_ = false;
  // Whether the output servers are bound (a failed bind is retried while the inputs stay ready).
  bool volatBound_ = false;
  bool vmBound_ = false;
  uint32_t openFlags_ = 0x1;
  bool calculateVm_ = false;
  std::set<CInputStream*> streams_;  // owned; ordered by address
  std::unique_ptr<IRecordCalculator> volatCalc_;
  std::unique_ptr<IVmCalculator> vmCalc_;
  // The exit event: the inherited one (-1 when none) and our own stop request.
  int inheritedExit_ = -1;
  platform::EventFd stop_;
  platform::ControlSignals* signals_ = nullptr;
};

}  // namespace volat
