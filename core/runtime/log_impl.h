// The log object behind the TqLog* exports, and the process's log registry.
//
// A TqLogImpl is configured by one INI section at open and turns calls into lines (see the
// "Logging" section of TqSys.h for the line format). Lines go to the installed writer on the
// caller's thread, or through the AsyncLogWriter in the asynchronous mode.
//
// Locks: lock_ (the object lock) guards the configuration and open state and the writer and
// flusher exchange; formatLock_ guards the line-format state and, in the asynchronous mode,
// the writer thread's shared queue and line chunks (a caller formats its line into the queue
// under this one lock); fileLock_ guards the file and serialises the default writer's writes
// in both modes. Order: lock_ before formatLock_; fileLock_ is taken last and only around the
// file. All three are recursive where a thread may log from inside them; the two a line takes
// are the platform's light recursive lock.
//
// Handles: TQLOG_PROCESS stands for the process log; findLog resolves a handle and adds a
// reference that the caller releases.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/rc.h"
#include "TqSys.h"
#include "core/runtime/log_async.h"
#include "platform/recursive_lock.h"

namespace NS_TqSysLog {

class RemoteLogImpl;
class TraceStorage;

constexpr int kLineCapacity = 16385;  // a line's text area, NUL included
constexpr int kPathCapacity = 260;    // file names and paths, NUL included

// A formatted line on the caller's stack.
struct FormattedLine {
  LogRecord record;
  int length;  // characters of text
  char text[kLineCapacity];
};

const char* severityWord(int32_t severity);

// The local time of a record: a leap second is kept as 59.999.
void currentRecordTime(TqTIME* time);

class TqLogImpl : public tq::RefCounted<IRc> {
 public:
  TqLogImpl();
  ~TqLogImpl() override;

  // Opens from the section of the INI (see log_impl.cpp for the steps and their codes).
  TqErr openLog(const char* section, CIniImpl* ini, const LogOption* options);
  // teardown: the library is being unloaded; owned INI handles are left to the INI registry.
  void Close(bool teardown = false);
  bool IsOpened() const { return opened_.load(std::memory_order_acquire); }

  // Formats one line. prefix (may be null) is put before the message literally.
  TqErr formatLogLine(int32_t severity, const char* category, const char* prefix,
                      const char* format, va_list args, FormattedLine* line);
  // The same into text (kLineCapacity bytes); *length gets the characters of text.
  TqErr formatLine(int32_t severity, const char* category, const char* prefix,
                   const char* format, va_list args, LogRecord* record, char* text, int* length);
  // Formats and hands the line to the writer (or the writer thread).
  TqErr Write(int32_t severity, const char* category, const char* prefix, const char* format,
              va_list args);
  TqErr WriteF(int32_t severity, const char* category, const char* format, ...);
  TqErr Flush();

  // Calls the installed writer or flusher with this log's handle.
  TqErr callWriter(const LogRecord* record, int32_t severity, const char* line);
  TqErr callFlusher();

  LogWriter SetWriter(LogWriter writer);
  LogFlusher SetFlusher(LogFlusher flusher);

  // Trace gates (trace_gates.cpp).
  int32_t* RegisterTrace(uint32_t severity, const char* category, const char* format,
                         uint32_t def);
  int32_t QueryTraceState(uint32_t severity, const char* category, const char* format,
                          uint32_t def);
  // The trace INI: the one of "traceini", else the log's own.
  CIniImpl* traceIni() const { return ownedTraceIni_ ? ownedTraceIni_ : ini_; }

  // The handle writers and flushers receive: TQLOG_PROCESS for the process log.
  TqLogImpl* handle() { return isProcess_ ? TQLOG_PROCESS : this; }
  void markProcessLog() { isProcess_ = true; }

  // Remote log (log_remote.cpp): sets up the remote writer from the section; a reference to
  // the remote object, or null; releases it.
  TqErr setupRemoteLog(const char* section, CIniImpl* ini);
  RemoteLogImpl* remoteRef();
  void releaseRemote();
  uint32_t remoteMode() const { return remoteMode_; }

  // Log file (log_file.cpp): the default writer's and flusher's work, and the close.
  TqErr writeToFile(const LogRecord* record, int32_t severity, const char* line);
  TqErr flushFile();
  void closeFile();
  void rotateLogFile(const LogRecord* record);
  void openLogFile(const char* name);
  // Keeps the newest depth dated files; keep is never deleted.
  void removeOldLogFiles(const char* keep);
  bool retryTooSoon();

  const char* path() const { return path_; }
  const std::string& extension() const { return extension_; }
  const std::string& section() const { return section_; }
  int32_t depth() const { return depth_; }
  bool asyncMode() const { return async_.load() != 0; }

  std::recursive_mutex& lock() { return lock_; }

 private:
  TqErr openSteps(const char* section, CIniImpl* ini, const LogOption* options);
  TqErr readIntKeys(const LogOption* options);
  TqErr openTraceStorage();
  uint64_t microsecondStamp(bool* ok);
  // The record time of a line; formatLock_ held.
  void lineTime(TqTIME* time);
  void closeTraceIni();

  bool isProcess_ = false;
  std::recursive_mutex lock_;

  // Guarded by lock_.
  std::atomic<bool> opened_{false};
  CIniImpl* ini_ = nullptr;             // not owned
  CIniImpl* ownedTraceIni_ = nullptr;   // "traceini", owned
  std::string section_;
  std::string extension_;
  TraceStorage* traceStorage_ = nullptr;  // not owned
  char path_[kPathCapacity] = {};
  int32_t fileNameType_ = 1;
  int32_t perDay_ = 0;
  int32_t useConsole_ = 1;
  int32_t depth_ = 3;
  int32_t cache_ = -1;
  int32_t useSystemLog_ = 1;
  bool threadId_ = false;
  uint32_t remoteMode_ = 0;  // 0 none, 1 remote only, 2 remote and file
  std::atomic<uint32_t> async_{0};  // the writer thread runs and takes the lines
  bool wantAsync_ = false;           // "logasync"

  // The high-resolution clock of logtime 4 and 5 (nanosecond ticks of the monotonic clock).
  int64_t counterBase_ = 0;
  int64_t counterFrequency_ = 0;
  int64_t chunkTicks_ = 0;
  int64_t chunkMicroseconds_ = 0;

  // The remote object; guarded by remoteLock_ (not lock_: the writer thread takes it while a
  // close holding lock_ waits for that thread).
  std::mutex remoteLock_;
  RemoteLogImpl* remote_ = nullptr;

  // Line-format state, guarded by formatLock_. The writer thread's shared queue is guarded by
  // the same lock: a line is formatted into its queue item under one lock.
  platform::RecursiveLock formatLock_;
  AsyncLogWriter asyncWriter_{this, formatLock_};
  bool formatting_ = false;
  int32_t timeType_ = 2;
  TqTIME lastStamp_ = {};
  // The local time of the wall clock's current second and its stamps up to the milliseconds
  // ("YYYY-MM-DD HH:MM:SS." and "HH:MM:SS."; length 0 when a field is out of range): a line
  // of the same second only adds its milliseconds. Any other second, also after the clock was
  // set back or forth, is converted anew.
  struct SecondCache {
    bool valid = false;
    time_t second = 0;
    TqTIME time = {};   // msec 0, or 999 in a leap second (which keeps 59.999)
    bool leap = false;
    char dateTime[24] = {};
    int dateTimeLength = 0;
    char timeOnly[16] = {};
    int timeOnlyLength = 0;
  } second_;

  // The open file; guarded by fileLock_.
  platform::RecursiveLock fileLock_;
  bool fileUsable_ = false;  // cleared by the close before the file goes
  FILE* file_ = nullptr;
  std::vector<char> fileBuffer_;  // the stream's buffer when the log sets its size
  uint16_t fileYear_ = 0;
  uint8_t fileMonth_ = 0, fileDay_ = 0, fileHour_ = 0;
  bool openFailed_ = false;          // the last open failed, at lastOpenFailureMs_
  uint64_t lastOpenFailureMs_ = 0;  // platform::monotonicMs()

  std::atomic<LogWriter> writer_;
  std::atomic<LogFlusher> flusher_;
};

// The default writer and flusher (log_file.cpp), and the remote pair (log_remote.cpp).
uint32_t logFileWriter(TqLogImpl* handle, const LogRecord* record, int32_t severity,
                       const char* line);
uint32_t logFileFlusher(TqLogImpl* handle);
uint32_t remoteLogWriter(TqLogImpl* handle, const LogRecord* record, int32_t severity,
                         const char* line);
uint32_t remoteLogFlusher(TqLogImpl* handle);

// One system-log entry (source "TqSysLog"); see TqSystemLogEx.
int32_t systemLogWrite(int32_t severity, const char* category, int32_t console,
                       const char* message);
int32_t systemLogF(int32_t severity, const char* category, int32_t console, const char* format,
                   ...);

// "<program> (<n> arguments)": what the log says of the command line, which may hold secrets.
std::string commandLineSummary();

// Registry.
class LogRegistry {
 public:
  LogRegistry();
  ~LogRegistry();
  TqLogImpl* processLog() { return processLog_; }
  std::atomic<int32_t>& openCount() { return openCount_; }
  void insert(TqLogImpl* log);
  bool remove(TqLogImpl* log);
  bool contains(TqLogImpl* log);
  // Adds a reference when the log is registered.
  bool addRefIfRegistered(TqLogImpl* log);

 private:
  platform::RecursiveLock lock_;
  TqLogImpl* processLog_;
  std::set<TqLogImpl*> custom_;  // guarded by lock_
  std::atomic<int32_t> openCount_{0};
};

// Whether any log of the process (the process log or a custom one) is open. Changes with every
// open and close; a caller that reads false while another thread opens a log behaves as if it
// came just before that open.
bool anyLogOpen();

// The registry; null once the library has torn it down.
LogRegistry* logRegistry();
// Resolves a handle with one reference added, or null: TQLOG_PROCESS gives the process log;
// checked lookups accept only registered custom logs.
TqLogImpl* findLog(TqLogImpl* handle, bool checked);

// A scope's reference; a borrowed one (see lineLog) is not released.
class LogRef {
 public:
  explicit LogRef(TqLogImpl* log, bool owned = true) : log_(log), owned_(owned) {}
  ~LogRef() {
    if (log_ && owned_) log_->Release();
  }
  LogRef(const LogRef&) = delete;
  LogRef& operator=(const LogRef&) = delete;
  TqLogImpl* get() const { return log_; }
  TqLogImpl* operator->() const { return log_; }
  explicit operator bool() const { return log_ != nullptr; }

 private:
  TqLogImpl* log_;
  bool owned_;
};

// The log a line goes to, checked as findLog does. The process log is borrowed rather than
// referenced: the registry owns it and frees it only with itself, so a reference would guard
// nothing the registry's own lifetime does not, and counting one per line would make every
// logging thread write the object's count.
LogRef lineLog(TqLogImpl* handle);

}  // namespace NS_TqSysLog
