// The exported log calls: open and close, the TqLog* / TqLogCust* families, the system log.
#include <cstdio>
#include <cstring>

#include "core/runtime/format_engine.h"
#include "core/runtime/log_calls.h"
#include "core/runtime/log_impl.h"
#include "platform/process_info.h"
#include "platform/system_log.h"

namespace NS_TqSysLog {

// Finds the line log for the handle and holds it through LogRef while writing. Without a code the
// format goes straight to Write. With a code, a prefix of the code in decimal and hex and its
// description is passed ahead of the format.
TqErr logWrite(TqLogImpl* handle, int32_t severity, const char* category, bool hasCode,
               TqErr code, const char* format, va_list args) {
  LogRef log(lineLog(handle));
  if (!log) return TQERR_LOG_INVALID_LOG_HANDLE;
  if (!hasCode) return log->Write(severity, category, nullptr, format, args);
  char prefix[1024];
  int n = TqSysSNPrintf(prefix, sizeof prefix, "tqerr %u=0x%X - '%s';", code, code,
                        TqErrGetDescrStr(code));
  // A prefix of exactly 1023 characters is taken as filling the buffer, so it is marked as cut.
  // For n = 1023 the copy writes positions 1020 to 1022, and the NUL at 1023 stays.
  if (n == static_cast<int>(sizeof prefix) - 1) std::memcpy(prefix + n - 3, "..>", 3);
  return log->Write(severity, category, prefix, format, args);
}

namespace {

// No exception leaves the library: an allocation that fails inside the open is 0x1.
TqErr guardedOpen(TqLogImpl* log, const char* section, CIniImpl* ini, const LogOption* options) {
  // Any exception from the open, such as a failed allocation, is caught here. Close undoes
  // whatever the open had already set up before the error is reported as 0x1.
  try {
    return log->openLog(section, ini, options);
  } catch (...) {
    log->Close();
    return TQERR_COMMON_NO_MEMORY;
  }
}

// The process log is shared by reference count: fetch_add returns the count before this call, so
// only the call that finds 0 opens it.
TqErr openProcessLog(const char* section, CIniImpl* ini, const LogOption* options) {
  LogRegistry* reg = logRegistry();
  if (!reg) return TQERR_COMMON_OBJECT_NOT_INITED;
  // Only the open that brings the count to 1 reads the INI; the others count at once.
  if (reg->openCount().fetch_add(1) != 0) return 0;
  TqErr err = guardedOpen(reg->processLog(), section, ini, options);
  // A failed first open takes its count back, so the next open tries the INI again.
  if (err) reg->openCount().fetch_sub(1);
  return err;
}

// Counts one close down, but never below zero, so surplus closes do nothing. Only the close that
// takes the count from 1 to 0 closes the log: with count 2 it becomes 1 and the log stays open,
// with count 1 it becomes 0 and Close runs.
void closeProcessLog() {
  LogRegistry* reg = logRegistry();
  if (!reg) return;
  int32_t count = reg->openCount().load();
  while (count > 0) {
    // On failure compare_exchange_weak reloads count, and the loop retries. It ends without
    // closing when another thread has already brought the count to 0.
    if (reg->openCount().compare_exchange_weak(count, count - 1)) {
      if (count == 1) reg->processLog()->Close();
      return;
    }
  }
}

// Creates, opens and registers a separate log. *out is written only on full success, and on any
// failure the new object is closed if needed and released.
TqErr openCustomLog(TqLogImpl** out, const char* section, CIniImpl* ini) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  LogRegistry* reg = logRegistry();
  if (!reg) return TQERR_COMMON_OBJECT_NOT_INITED;
  auto* log = new (std::nothrow) TqLogImpl();
  if (!log) return TQERR_COMMON_NO_MEMORY;
  TqErr err = guardedOpen(log, section, ini, nullptr);
  if (!err) {
    try {
      // Registration can throw; the log is already open, so it is closed before the error path
      // releases it.
      reg->insert(log);
    } catch (...) {
      log->Close();
      err = TQERR_COMMON_NO_MEMORY;
    }
  }
  if (err) {
    log->Release();
    return err;
  }
  *out = log;
  return 0;
}

}  // namespace

// ------------------------------------------------------------------------------ system log

int32_t systemLogWrite(int32_t severity, const char* category, int32_t console,
                       const char* message) {
  // A null or empty message is neither reported nor printed, and gives 0.
  if (!message || !*message) return 0;
  platform::SystemLogType type = platform::SystemLogType::kInformation;
  // Severity 1 maps to warning, 2 and 3 to error, and any other value, including 0, stays
  // information.
  if (severity == 1) type = platform::SystemLogType::kWarning;
  if (severity == 2 || severity == 3) type = platform::SystemLogType::kError;
  bool reported = platform::systemLogReport("TqSysLog", type, category ? category : "", message);
  // With console set the message also goes to stdout. Holding the stdout lock keeps the message
  // and its newline together against other threads. The result then reflects only the console
  // write: -1 if either output failed, else 0.
  if (console) {
    flockfile(stdout);
    int a = fputs(message, stdout);
    int b = fputc('\n', stdout);
    funlockfile(stdout);
    return (a < 0 || b == EOF) ? -1 : 0;
  }
  // Without console the result is 1 when the system log took the report, else 0.
  return reported ? 1 : 0;
}

// Formats into a fixed stack buffer of kLineCapacity bytes through the format engine, then reports
// the text as systemLogWrite does. A null format gives 0 with nothing reported.
int32_t systemLogV(int32_t severity, const char* category, int32_t console, const char* format,
                   va_list args) {
  if (!format) return 0;
  char text[kLineCapacity];
  NS_TqSys::FormatSink sink;
  NS_TqSys::formatSinkInitFixed(&sink, text, sizeof text);
  NS_TqSys::formatSinkAppend(&sink, "", 0);
  NS_TqSys::formatEngine(NS_TqSys::formatSinkAppend, &sink, format, args);
  // When the formatted text was longer than what the buffer stored, its last three stored
  // characters become "..>" to mark the cut, as cut log lines are marked.
  if (sink.total > sink.stored) std::memcpy(text + sink.stored - 3, "..>", 3);
  return systemLogWrite(severity, category, console, text);
}

// Variadic form of systemLogV; the va_list is started and ended here.
int32_t systemLogF(int32_t severity, const char* category, int32_t console, const char* format,
                   ...) {
  va_list args;
  va_start(args, format);
  int32_t result = systemLogV(severity, category, console, format, args);
  va_end(args);
  return result;
}

}  // namespace NS_TqSysLog

using namespace NS_TqSysLog;

// ---------------------------------------------------------------------------- open / close

extern "C" TQSYS_API TqErr TqLogOpen(const char* section) {
  // Opens the process log from the process INI with no options.
  return openProcessLog(section, TQINI_PROCESS, nullptr);
}

extern "C" TQSYS_API TqErr TqLogOpenEx(const char* section, CIniImpl* ini) {
  return openProcessLog(section, ini, nullptr);
}

extern "C" TQSYS_API TqErr TqLogOpenWithOption(const char* section, CIniImpl* ini,
                                               const LogOption* options) {
  return openProcessLog(section, ini, options);
}

extern "C" TQSYS_API void TqLogClose(void) { closeProcessLog(); }

// 1 only when the registry exists and the process log reports itself open.
extern "C" TQSYS_API uint32_t TqLogIsOpened(void) {
  LogRegistry* reg = logRegistry();
  return reg && reg->processLog()->IsOpened() ? 1 : 0;
}

extern "C" TQSYS_API TqErr TqLogCustOpen(TqLogImpl** log, const char* section) {
  return openCustomLog(log, section, TQINI_PROCESS);
}

extern "C" TQSYS_API TqErr TqLogCustOpenEx(TqLogImpl** log, const char* section,
                                           CIniImpl* ini) {
  return openCustomLog(log, section, ini);
}

extern "C" TQSYS_API void TqLogCustClose(TqLogImpl* log) {
  // The process handle goes through the counted close, not the custom-log path.
  if (log == TQLOG_PROCESS) {
    closeProcessLog();
    return;
  }
  LogRegistry* reg = logRegistry();
  // remove fails for a null or unregistered handle, so a log is closed and released only by the
  // call that takes it out of the registry; a second close of the same handle does nothing.
  if (!log || !reg || !reg->remove(log)) return;
  log->Close();
  log->Release();
}

extern "C" TQSYS_API LogWriter TqLogCustSetWriter(TqLogImpl* log, LogWriter writer) {
  // A null writer is refused and nothing is changed; the result is null then, or when the handle
  // names no log.
  if (!writer) return nullptr;
  LogRef ref(findLog(log, true));
  return ref ? ref->SetWriter(writer) : nullptr;
}

extern "C" TQSYS_API LogFlusher TqLogCustSetFlusher(TqLogImpl* log, LogFlusher flusher) {
  // As with the writer: a null flusher or an unknown handle gives null and changes nothing.
  if (!flusher) return nullptr;
  LogRef ref(findLog(log, true));
  return ref ? ref->SetFlusher(flusher) : nullptr;
}

extern "C" TQSYS_API TqErr TqLogCustFlush(TqLogImpl* log) {
  LogRef ref(findLog(log, true));
  // An unknown handle gives the invalid-handle error instead of flushing.
  return ref ? ref->Flush() : TQERR_LOG_INVALID_LOG_HANDLE;
}

// -------------------------------------------------------------------------------- log calls

// A variadic log call: the log, severity, category and code of the call, then its arguments.
#define TQ_LOG_CALL(NAME, PARAMS, HANDLE, SEVERITY, CATEGORY, HAS_CODE, CODE)    \
  extern "C" TQSYS_API void NAME PARAMS {                                        \
    va_list args;                                                                \
    va_start(args, format);                                                      \
    logWrite(HANDLE, SEVERITY, CATEGORY, HAS_CODE, CODE, format, args);          \
    va_end(args);                                                                \
  }

// Each expansion fixes severity 0 (info), 1 (warning), 2 (error) or 3 (fatal), and whether a code
// prefix is written. TqLog and TqLogInfo expand alike.
TQ_LOG_CALL(TqLog, (const char* format, ...), TQLOG_PROCESS, 0, nullptr, false, 0)
TQ_LOG_CALL(TqLogInfo, (const char* format, ...), TQLOG_PROCESS, 0, nullptr, false, 0)
TQ_LOG_CALL(TqLogWarning, (const char* format, ...), TQLOG_PROCESS, 1, nullptr, false, 0)
TQ_LOG_CALL(TqLogError, (const char* format, ...), TQLOG_PROCESS, 2, nullptr, false, 0)
TQ_LOG_CALL(TqLogFatal, (const char* format, ...), TQLOG_PROCESS, 3, nullptr, false, 0)
TQ_LOG_CALL(TqLogEx, (int32_t severity, const char* category, const char* format, ...),
            TQLOG_PROCESS, severity, category, false, 0)
TQ_LOG_CALL(TqLogInfoEx, (const char* category, const char* format, ...), TQLOG_PROCESS, 0,
            category, false, 0)
TQ_LOG_CALL(TqLogWarningEx, (const char* category, const char* format, ...), TQLOG_PROCESS, 1,
            category, false, 0)
TQ_LOG_CALL(TqLogErrorEx, (const char* category, const char* format, ...), TQLOG_PROCESS, 2,
            category, false, 0)
TQ_LOG_CALL(TqLogFatalEx, (const char* category, const char* format, ...), TQLOG_PROCESS, 3,
            category, false, 0)
TQ_LOG_CALL(TqLogErrorWithCode, (TqErr code, const char* format, ...), TQLOG_PROCESS, 2,
            nullptr, true, code)
TQ_LOG_CALL(TqLogFatalWithCode, (TqErr code, const char* format, ...), TQLOG_PROCESS, 3,
            nullptr, true, code)
TQ_LOG_CALL(TqLogErrorWithCodeEx, (TqErr code, const char* category, const char* format, ...),
            TQLOG_PROCESS, 2, category, true, code)
TQ_LOG_CALL(TqLogFatalWithCodeEx, (TqErr code, const char* category, const char* format, ...),
            TQLOG_PROCESS, 3, category, true, code)

TQ_LOG_CALL(TqLogCust, (TqLogImpl* log, const char* format, ...), log, 0, nullptr, false, 0)
TQ_LOG_CALL(TqLogCustInfo, (TqLogImpl* log, const char* format, ...), log, 0, nullptr, false, 0)
TQ_LOG_CALL(TqLogCustWarning, (TqLogImpl* log, const char* format, ...), log, 1, nullptr, false,
            0)
TQ_LOG_CALL(TqLogCustError, (TqLogImpl* log, const char* format, ...), log, 2, nullptr, false, 0)
TQ_LOG_CALL(TqLogCustFatal, (TqLogImpl* log, const char* format, ...), log, 3, nullptr, false, 0)
TQ_LOG_CALL(TqLogCustEx,
            (TqLogImpl* log, int32_t severity, const char* category, const char* format, ...),
            log, severity, category, false, 0)
TQ_LOG_CALL(TqLogCustInfoEx, (TqLogImpl* log, const char* category, const char* format, ...),
            log, 0, category, false, 0)
TQ_LOG_CALL(TqLogCustWarningEx, (TqLogImpl* log, const char* category, const char* format, ...),
            log, 1, category, false, 0)
TQ_LOG_CALL(TqLogCustErrorEx, (TqLogImpl* log, const char* category, const char* format, ...),
            log, 2, category, false, 0)
TQ_LOG_CALL(TqLogCustFatalEx, (TqLogImpl* log, const char* category, const char* format, ...),
            log, 3, category, false, 0)
TQ_LOG_CALL(TqLogCustErrorWithCode, (TqLogImpl* log, TqErr code, const char* format, ...), log,
            2, nullptr, true, code)
TQ_LOG_CALL(TqLogCustFatalWithCode, (TqLogImpl* log, TqErr code, const char* format, ...), log,
            3, nullptr, true, code)
TQ_LOG_CALL(TqLogCustErrorWithCodeEx,
            (TqLogImpl* log, TqErr code, const char* category, const char* format, ...), log, 2,
            category, true, code)
TQ_LOG_CALL(TqLogCustFatalWithCodeEx,
            (TqLogImpl* log, TqErr code, const char* category, const char* format, ...), log, 3,
            category, true, code)

#undef TQ_LOG_CALL

extern "C" TQSYS_API void TqLogCustExv(TqLogImpl* log, int32_t severity, const char* category,
                                       const char* format, va_list args) {
  // The caller owns the va_list, having started it and ending it after this call.
  logWrite(log, severity, category, false, 0, format, args);
}

extern "C" TQSYS_API void TqLogCustWithCodeExv(TqLogImpl* log, TqErr code, int32_t severity,
                                               const char* category, const char* format,
                                               va_list args) {
  // Like TqLogCustExv, with the code prefix written ahead of the line.
  logWrite(log, severity, category, true, code, format, args);
}

extern "C" TQSYS_API void TqLogCurrentProcessInfo(void) {
  // The program and the number of its arguments, not the command line: it may hold passwords.
  try {
    // An exception while building the summary string is swallowed, so nothing is logged then.
    TqLogInfo("Started %s; PID %d", commandLineSummary().c_str(),
              static_cast<int>(platform::currentProcessId()));
  } catch (...) {
  }
}

extern "C" TQSYS_API int32_t TqSystemLogExv(int32_t severity, const char* category,
                                            int32_t console, const char* format,
                                            va_list args) {
  // The caller owns the va_list; the result is systemLogWrite's.
  return systemLogV(severity, category, console, format, args);
}

extern "C" TQSYS_API int32_t TqSystemLogEx(int32_t severity, const char* category,
                                           int32_t console, const char* format, ...) {
  // Same as TqSystemLogExv, with the argument list started and ended here.
  va_list args;
  va_start(args, format);
  int32_t result = systemLogV(severity, category, console, format, args);
  va_end(args);
  return result;
}
