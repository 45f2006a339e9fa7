/*
 * Opens, formats for and closes one log object, and keeps the registry of logs. openLog holds
 * lock_ while openSteps reads the integer keys (option table first, then the INI), the trace
 * storage, the time stamp type and the file name, then sets fileUsable_ before opened_ and may
 * start the asynchronous writer. Write either formats straight into the writer thread's queue or
 * formats under formatLock_ into a "<stamp>;<category>;<severity>;<message>" line and hands it to
 * the installed writer. Close undoes the open in reverse: it stops the writer thread before the
 * file is closed and formatting is switched off. The registry owns the process log and the set of
 * custom logs, and findLog hands out references to them.
 */
#include "core/runtime/log_impl.h"

#include <cstdlib>
#include <cstring>

#include "core/runtime/format_engine.h"
#include "core/runtime/ini_impl.h"
#include "core/runtime/log_remote.h"
#include "core/runtime/time_values.h"
#include "core/runtime/trace_storage.h"
#include "platform/clock.h"
#include "platform/process_info.h"

namespace NS_TqSysLog {

namespace {

// Used when openLog gets a null or empty section name.
constexpr const char* kDefaultSection = "tqsyslog";

// Logs open in the process: trace gates met while it is 0 skip the lookups that could only
// find closed logs.
std::atomic<int32_t> g_openLogs{0};

// The platform counter as a signed value, so that a difference from counterBase_ can come out
// negative and be clamped.
int64_t counterNow() { return static_cast<int64_t>(platform::counter()); }

// An integer key through the option table, then the INI.
int32_t readOptionInt(const LogOption* options, CIniImpl* ini, const char* section,
                      const char* key, int32_t def) {
  // Only the first entry with a matching key counts. With force 1 its value is final. Otherwise it
  // only replaces the default for the INI lookup: an entry "5" gives 5 when the INI lacks the key,
  // and the INI's 2 when it has it. A null value parses as 0.
  if (options) {
    for (const LogOption* o = options; o->key; ++o) {
      if (std::strcmp(o->key, key) != 0) continue;
      int32_t value = static_cast<int32_t>(std::atoi(o->value ? o->value : ""));
      if (o->force == 1) return value;
      def = value;
      break;
    }
  }
  return TqIniCustGetInt(ini, section, key, def);
}

// Writes value as exactly `digits` decimal digits (value < 10^digits).
char* putDigits(char* p, unsigned value, int digits) {
  // Fills from the rightmost position, so leading zeros come for free: value 7 with 2 digits gives
  // "07". Higher digits that do not fit are dropped without notice, which is why the callers check
  // the ranges first.
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + digits;
}

// "%02u:%02u:%02u" without the printf engine. Returns the length, or 0 when a field is out of
// its range (the stamp is then the error text).
int putTime(char* p, const TqTIME& t) {
  // Two digits per field, so anything above 99 cannot be written. The result is 8 characters plus
  // the terminator.
  if (t.hour > 99 || t.minute > 99 || t.second > 99) return 0;
  char* q = putDigits(p, t.hour, 2);
  *q++ = ':';
  q = putDigits(q, t.minute, 2);
  *q++ = ':';
  q = putDigits(q, t.second, 2);
  *q = '\0';
  return static_cast<int>(q - p);
}

// "%04u-%02u-%02u " followed by putTime.
int putDateTime(char* p, const TqTIME& t) {
  // The date part takes 11 characters, and with the time that makes 19.
  if (t.year > 9999 || t.month > 99 || t.day > 99) return 0;
  char* q = putDigits(p, t.year, 4);
  *q++ = '-';
  q = putDigits(q, t.month, 2);
  *q++ = '-';
  q = putDigits(q, t.day, 2);
  *q++ = ' ';
  int n = putTime(q, t);
  return n ? static_cast<int>(q - p) + n : 0;
}

// Milliseconds are ignored, so time type 1 prints one date line per second at most.
bool sameSecond(const TqTIME& a, const TqTIME& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

}  // namespace

// Severity 0, like any unknown value, gives an empty word, so a plain line reads
// "<stamp>;<category>;;<message>".
const char* severityWord(int32_t severity) {
  switch (severity) {
    case 1:
      return "warning";
    case 2:
      return "error";
    case 3:
      return "fatal";
    default:
      return "";
  }
}

// A leap second (second 60) is shown as 59.999, so stamps stay in the usual range.
void currentRecordTime(TqTIME* time) {
  TqTimeGetCurrent(time);
  if (time->second >= 60) {
    time->second = 59;
    time->msec = 999;
  }
}

// A negative argument count is shown as 0.
std::string commandLineSummary() {
  std::string name = platform::programName();
  int args = platform::argumentCount();
  char buf[64];
  TqSysSNPrintf(buf, sizeof buf, " (%d arguments)", args < 0 ? 0 : args);
  return name + buf;
}

// ------------------------------------------------------------------------------------ object

TqLogImpl::TqLogImpl() {
  // A new object writes to its own file until SetWriter or SetFlusher replaces the defaults.
  writer_.store(logFileWriter);
  flusher_.store(logFileFlusher);
  counterFrequency_ = 1000000000;  // the monotonic clock counts nanoseconds
  counterBase_ = counterNow();
  // Chunk size: 9223372036854 / 1e9 = 9223, so chunkTicks_ = 9223000000000 and chunkMicroseconds_
  // = 9223000000. A remainder below chunkTicks_, multiplied by 1000000, stays under about 9.22e18,
  // which still fits in int64_t.
  chunkTicks_ = (9223372036854LL / counterFrequency_) * counterFrequency_;
  chunkMicroseconds_ = chunkTicks_ / counterFrequency_ * 1000000;
}

TqLogImpl::~TqLogImpl() {
  // teardown is true, so the trace INI is not handed back to an INI registry that may already be
  // gone.
  Close(true);
}

LogWriter TqLogImpl::SetWriter(LogWriter writer) {
  // A null callback is refused and nothing changes. Otherwise the previous callback is returned.
  if (!writer) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return writer_.exchange(writer);
}

LogFlusher TqLogImpl::SetFlusher(LogFlusher flusher) {
  if (!flusher) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return flusher_.exchange(flusher);
}

TqErr TqLogImpl::callWriter(const LogRecord* record, int32_t severity, const char* line) {
  // callWriter reads the current writer without the object lock, so a writer swapped in meanwhile
  // takes effect from the next line.
  LogWriter writer = writer_.load();
  // The default writer's own handle lookup would only add a reference the caller holds.
  if (writer == logFileWriter) return writeToFile(record, severity, line);
  return writer ? writer(handle(), record, severity, line) : TQERR_COMMON_INTERNAL_ERROR;
}

TqErr TqLogImpl::callFlusher() {
  LogFlusher flusher = flusher_.load();
  if (flusher == logFileFlusher) return flushFile();
  return flusher ? flusher(handle()) : TQERR_COMMON_INTERNAL_ERROR;
}

// ------------------------------------------------------------------------------------- open

TqErr TqLogImpl::openLog(const char* section, CIniImpl* ini, const LogOption* options) {
  // The object lock stays held for the whole open, so an open and a Close on the same object never
  // interleave.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (opened_.load()) return TQERR_LOG_ALREADY_OPENED;
  TqErr err = openSteps(section, ini, options);
  // The open-log counter moves only on a successful open, matching the single decrement in Close,
  // which happens only while opened_ is set.
  if (!err) g_openLogs.fetch_add(1, std::memory_order_relaxed);
  if (err) {
    // The object stays closed; nothing of the failed attempt is kept.
    {
      std::lock_guard<platform::RecursiveLock> fguard(formatLock_);
      formatting_ = false;
    }
    releaseRemote();
    traceStorage_ = nullptr;
    closeTraceIni();
  }
  return err;
}

// Each entry is read and range-checked in turn. The first value out of range fails the open,
// printing its message if it has one; "logfiledepth" fails without a message.
TqErr TqLogImpl::readIntKeys(const LogOption* options) {
  const char* sec = section_.c_str();
  struct Check {
    const char* key;
    int32_t def;
    int32_t* field;
    int32_t low, high;
    const char* message;  // null: refused without a message
  };
  int32_t threadId = 0, async = 0;
  const Check checks[] = {
      {"logfilenametype", 1, &fileNameType_, 0, 1,
       "Bad value for m_fileNameType variable. Check the section [%s] of ini file\n"},
      {"logfileperday", 0, &perDay_, 0, 2,
       "Bad value for m_perDay variable. Check the section [%s] of ini file\n"},
      {"addthreadid", 0, &threadId, 0, 1,
       "Bad value for threadId variable. Check the section [%s] of ini file\n"},
      {"logtoconsole", 1, &useConsole_, 0, 1,
       "Bad value for m_useConsole variable. Check the section [%s] of ini file\n"},
      {"logfiledepth", 3, &depth_, 1, INT32_MAX, nullptr},
  };
  for (const Check& c : checks) {
    int32_t v = readOptionInt(options, ini_, sec, c.key, c.def);
    if (v < c.low || v > c.high) {
      if (c.message) TqSysPrintf(c.message, sec);
      return TQERR_LOG_INVALID_INI_VALUE;
    }
    *c.field = v;
  }
  // Any nonzero "addthreadid" value would pass here, but the check above already limits it to 0 or
  // 1.
  threadId_ = threadId != 0;
  cache_ = readOptionInt(options, ini_, sec, "logfilecache", -1);
  // A cache size out of range is not an error; it falls back to -1, which means the library's
  // buffering, or the large buffer in asynchronous mode.
  if (cache_ < -1 || cache_ > 32767) cache_ = -1;
  int32_t sysLog = readOptionInt(options, ini_, sec, "logtosyslog", 1);
  if (sysLog != 0 && sysLog != 1) {
    TqSysPrintf("Bad value for m_useSystemLog variable. Check the section [%s] of ini file\n",
                sec);
    return TQERR_LOG_INVALID_INI_VALUE;
  }
  useSystemLog_ = sysLog;
  async = readOptionInt(options, ini_, sec, "logasync", 0);
  // async_ stays 0 until the writer thread has actually started at the end of openSteps.
  async_.store(0);
  wantAsync_ = async != 0;
  return 0;
}

TqErr TqLogImpl::openSteps(const char* section, CIniImpl* ini, const LogOption* options) {
  ini_ = ini;
  section_ = (section && *section) ? section : kDefaultSection;
  const char* sec = section_.c_str();

  // The file name: "logfile", else the program's name without directory and extension.
  char name[kPathCapacity];
  TqIniCustGetStr(ini, name, sizeof name, sec, "logfile", "");
  std::string fileName = name;
  // Without "logfile" the name comes from the program: "/usr/bin/app.bin" gives "app". dot > 0
  // keeps a name that only starts with a dot, such as ".app", whole.
  if (fileName.empty()) {
    std::string exe;
    if (!platform::executablePath(&exe)) return TQERR_COMMON_SYSCALL_FAILED;
    if (exe.size() >= kPathCapacity || exe.back() == '/') return TQERR_COMMON_INTERNAL_ERROR;
    fileName = exe.substr(exe.find_last_of('/') + 1);
    size_t dot = fileName.find_last_of('.');
    if (dot != std::string::npos && dot > 0) fileName.erase(dot);
  }
  std::string full;
  if (!platform::fullPath(fileName.c_str(), &full)) return TQERR_COMMON_SYSCALL_FAILED;
  // path_ holds kPathCapacity bytes, so the full path plus its terminator must fit.
  if (full.size() >= kPathCapacity) return TQERR_COMMON_INTERNAL_ERROR;
  std::memcpy(path_, full.c_str(), full.size() + 1);

  TqErr err = readIntKeys(options);
  if (err) return err;

  err = openTraceStorage();
  if (err) return err;

  int32_t preload = TqIniCustGetInt(ini, sec, "preload_traces", 1);
  if (preload != 0 && preload != 1) {
    TqSysPrintf("Bad value for preloadTraces variable. Check the section [%s] of ini file\n",
                sec);
    return TQERR_LOG_INVALID_INI_VALUE;
  }
  if (preload == 1) traceStorage_->Preload(traceIni());

  {
    std::lock_guard<platform::RecursiveLock> fguard(formatLock_);
    // Time types: 0 no stamp, 1 a date line whenever the second changes, 2 date and time with
    // milliseconds, 3 time only, 4 and 5 microseconds from the counter. Type 3 needs daily or
    // hourly files, because only their names carry the date.
    int32_t timeType = TqIniCustGetInt(ini, sec, "logtime", 2);
    if (timeType < 0 || timeType > 5) {
      TqSysPrintf("Bad value for apd->m_timeType variable. Check the section [%s] of ini file\n",
                  sec);
      return TQERR_LOG_INVALID_INI_VALUE;
    }
    if (timeType == 3 && perDay_ != 1 && perDay_ != 2) return TQERR_LOG_INVALID_INI_VALUE;
    if ((timeType == 4 || timeType == 5) && counterFrequency_ == 0) {
      TqSysPrintf("Bad log type. Can't use hires timer on this computer\n");
      return TQERR_LOG_INVALID_INI_VALUE;
    }
    // Type 5 counts from the counter's origin. The other types count from the time the object was
    // made.
    if (timeType == 5) counterBase_ = 0;
    timeType_ = timeType;
    // Clearing the caches makes the first line build its stamp anew.
    lastStamp_ = TqTIME{};
    second_.valid = false;
    formatting_ = true;
  }
  // Each open puts the default writer and flusher back, so a custom one installed before the open
  // is replaced.
  writer_.store(logFileWriter);
  flusher_.store(logFileFlusher);

  // A failed remote log only produces a message; the open still succeeds.
  err = setupRemoteLog(sec, ini);
  if (err) {
    systemLogF(1, "TqSysLog", 1, "Init Remote Log failed with err %s", TqErrGetDescrStr(err));
  }

  // The configured name keeps its extension apart so that generations and dates go before it.
  extension_.clear();
  // "/var/log/app.log" becomes path "/var/log/app" with extension ".log". The separator check
  // keeps a dot in a directory name, as in "/var/log.d/app", from being taken as an extension.
  // "app..log" becomes "app" with ".log" once the trailing dot is dropped.
  if (fileNameType_ == 1) {
    char* dot = std::strrchr(path_, '.');
    if (dot && !std::strpbrk(dot + 1, "\\/:")) {
      extension_ = dot;
      *dot = '\0';
    }
    size_t len = std::strlen(path_);
    if (len > 0 && path_[len - 1] == '.') path_[len - 1] = '\0';
  }
  {
    std::lock_guard<platform::RecursiveLock> fileGuard(fileLock_);
    // fileUsable_ is set before opened_, and writeToFile checks both under fileLock_, so no line
    // reaches a file that is half configured.
    fileUsable_ = true;
  }
  opened_.store(true, std::memory_order_release);

  // The first line of a type 4 log records the counter frequency, so its stamps can be converted
  // back to time.
  if (timeType_ == 4) {
    TqTIME now;
    currentRecordTime(&now);
    WriteF(0, "tqsyslog", "High resolution timer frequency %I64u; current time %.7t ",
           static_cast<uint64_t>(counterFrequency_), &now);
  }
  if (wantAsync_) {
    // A thread that cannot be started leaves the log writing synchronously.
    if (asyncWriter_.Start() == 0) {
      async_.store(1);
      WriteF(0, "tqsyslog", "Use async writing mode");
    }
  }
  return 0;
}

TqErr TqLogImpl::openTraceStorage() {
  const char* sec = section_.c_str();
  char traceIniPath[kPathCapacity] = "";
  if (!section_.empty()) TqIniCustGetStr(ini_, traceIniPath, sizeof traceIniPath, sec, "traceini", "");
  std::string iniPath;
  // A "traceini" key names a separate INI, which this object opens and owns. Without one, the
  // traces are read from the log's own INI file.
  if (traceIniPath[0]) {
    // An INI owned from an earlier open is closed before a new one replaces it.
    closeTraceIni();
    CIniImpl* owned = nullptr;
    TqErr err = NS_TqSysIni::openCustomIni(&owned, traceIniPath, 1);
    if (err) return err;
    ownedTraceIni_ = owned;
    iniPath = traceIniPath;
  } else {
    char buf[kPathCapacity];
    size_t size = sizeof buf;
    TqErr err = TqIniGetFileName(ini_, buf, &size);
    if (err == TQERR_INI_INVALID_INI_HANDLE) return err;
    // Any error other than an invalid handle is reported as a buffer that is too small for the
    // file name.
    if (err) return TQERR_COMMON_BUFFER_TOO_SMALL;
    iniPath = buf;
  }
  TraceStorage* storage = nullptr;
  TqErr err = getTraceStorage(iniPath.c_str(), &storage);
  if (err) return err;
  traceStorage_ = storage;
  return 0;
}

void TqLogImpl::closeTraceIni() {
  if (ownedTraceIni_) NS_TqSysIni::closeCustomIni(ownedTraceIni_);
  ownedTraceIni_ = nullptr;
}

// ------------------------------------------------------------------------------------ close

void TqLogImpl::Close(bool teardown) {
  // The order matters: the writer thread is stopped first, so queued lines still reach the file.
  // closeFile then clears fileUsable_, and formatting_ is cleared so that later lines get
  // TQERR_LOG_NOT_OPENED_YET.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (opened_.load()) {
    asyncWriter_.Stop();
    async_.store(0);
    closeFile();
    {
      std::lock_guard<platform::RecursiveLock> fguard(formatLock_);
      formatting_ = false;
    }
    releaseRemote();
    traceStorage_ = nullptr;
    opened_.store(false, std::memory_order_release);
    g_openLogs.fetch_sub(1, std::memory_order_relaxed);
  }
  // At unload the INI registry releases its handles itself and may already be gone.
  if (teardown)
    ownedTraceIni_ = nullptr;
  else
    closeTraceIni();
}

// ------------------------------------------------------------------------------- formatting

uint64_t TqLogImpl::microsecondStamp(bool* ok) {
  *ok = counterFrequency_ != 0 && chunkTicks_ != 0;
  // Without a counter the stamp is "---".
  if (!*ok) return 0;
  int64_t d = counterNow() - counterBase_;
  // A counter reading below the base, possible for type 5 or an odd clock, is clamped to 0.
  if (d < 0) d = 0;
  // Whole chunks are converted with the precomputed product, and only the remainder is multiplied,
  // so nothing overflows: d = 1.5e9 ns gives 0 chunks plus 1500000 µs.
  return static_cast<uint64_t>((d / chunkTicks_) * chunkMicroseconds_ +
                               (d % chunkTicks_) * 1000000 / counterFrequency_);
}

void TqLogImpl::lineTime(TqTIME* time) {
  struct timespec now = platform::wallTime();
  SecondCache& c = second_;
  // Local time is converted once per wall-clock second; every other line in that second reuses the
  // cached fields and stamp strings.
  if (!c.valid || now.tv_sec != c.second) {
    // Converted at the start of the second, so that a leap second shows as msec 999.
    NS_TqSys::localTimeOf(timespec{now.tv_sec, 0}, &c.time);
    c.time.reserved = 0;
    // A nonzero msec from a whole second marks a leap second; its 999 is kept instead of the
    // clock's fraction.
    c.leap = c.time.msec != 0;
    int n = putDateTime(c.dateTime, c.time);
    // Each stamp string ends with '.' so that formatLine only has to add three millisecond digits.
    // A length of 0 marks a stamp that failed its range check.
    if (n) c.dateTime[n++] = '.';
    c.dateTimeLength = n;
    n = putTime(c.timeOnly, c.time);
    if (n) c.timeOnly[n++] = '.';
    c.timeOnlyLength = n;
    c.second = now.tv_sec;
    c.valid = true;
  }
  *time = c.time;
  // Milliseconds come from the nanoseconds: 123456789 ns gives 123.
  if (!c.leap) time->msec = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

TqErr TqLogImpl::formatLogLine(int32_t severity, const char* category, const char* prefix,
                               const char* format, va_list args, FormattedLine* line) {
  int length = 0;
  TqErr err = formatLine(severity, category, prefix, format, args, &line->record, line->text,
                         &length);
  line->length = length;
  return err;
}

TqErr TqLogImpl::formatLine(int32_t severity, const char* category, const char* prefix,
                            const char* format, va_list args, LogRecord* record, char* text,
                            int* length) {
  if (!format) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Formatting runs under formatLock_, which Close and the failed-open path take to clear
  // formatting_, so a line never uses a half-reset configuration.
  std::lock_guard<platform::RecursiveLock> fguard(formatLock_);
  if (!formatting_) return TQERR_LOG_NOT_OPENED_YET;

  TqTIME& t = record->time;
  lineTime(&t);
  record->severity = severity;
  const int cap = kLineCapacity;
  int pos = 0;
  text[0] = '\0';
  switch (timeType_) {
    case 0:
      break;
    case 1:
      // Type 1 writes the date and time once as a line of its own: "2012-07-04 10:00:00\n"
      // followed by the message line.
      if (!sameSecond(t, lastStamp_)) {
        pos = putDateTime(text, t);
        if (pos == 0) pos = TqSysSNPrintf(text, cap, "Error_in_date!");
        text[pos++] = '\n';
        lastStamp_ = t;
      }
      break;
    case 2:
      if (second_.dateTimeLength) {
        // The whole cached array is copied, then the three digits overwrite the bytes after the
        // '.', giving "2012-07-04 10:00:00.123".
        std::memcpy(text, second_.dateTime, sizeof second_.dateTime);
        pos = static_cast<int>(putDigits(text + second_.dateTimeLength, t.msec, 3) - text);
      } else {
        pos = TqSysSNPrintf(text, cap, "Error_in_date!");
      }
      break;
    case 3:
      if (second_.timeOnlyLength) {
        std::memcpy(text, second_.timeOnly, sizeof second_.timeOnly);
        pos = static_cast<int>(putDigits(text + second_.timeOnlyLength, t.msec, 3) - text);
      } else {
        pos = TqSysSNPrintf(text, cap, "Error_in_time!");
      }
      break;
    // Types 4 and 5 write a 20-digit, zero-padded microsecond count.
    default: {
      bool ok = false;
      uint64_t us = microsecondStamp(&ok);
      pos = ok ? TqSysSNPrintf(text, cap, "%020I64u", us) : TqSysSNPrintf(text, cap, "---");
      break;
    }
  }

  const char* cat = category ? category : "";
  const char* word = severityWord(severity);
  size_t catLen = std::strlen(cat), wordLen = std::strlen(word);
  // Three separators and the terminator must fit after the stamp, category and word, or the line
  // is refused.
  if (pos + 3 + catLen + wordLen >= static_cast<size_t>(cap)) return TQERR_COMMON_INTERNAL_ERROR;
  text[pos++] = ';';
  std::memcpy(text + pos, cat, catLen);
  pos += static_cast<int>(catLen);
  text[pos++] = ';';
  std::memcpy(text + pos, word, wordLen);
  pos += static_cast<int>(wordLen);
  text[pos++] = ';';
  text[pos] = '\0';

  // The message: most formats take the engine's plain path, which writes the same text
  // without its general machinery; the engine does the rest (and cuts a line that is too long).
  bool cut = false;
  size_t prefixLen = prefix ? std::strlen(prefix) : 0;
  int plain = -1;
  // The plain path is tried only when the prefix fits. A negative result from it sends the whole
  // message to the engine instead.
  if (prefixLen < static_cast<size_t>(cap - pos)) {
    if (prefixLen) std::memcpy(text + pos, prefix, prefixLen);
    plain = NS_TqSys::formatPlain(text + pos + prefixLen, cap - pos - static_cast<int>(prefixLen),
                                  format, args);
  }
  if (plain >= 0) {
    // A message that comes out completely empty, prefix included, is an error rather than an empty
    // line.
    if (prefixLen + static_cast<size_t>(plain) == 0) return TQERR_COMMON_INTERNAL_ERROR;
    pos += static_cast<int>(prefixLen) + plain;
  } else {
    NS_TqSys::FormatSink sink;
    NS_TqSys::formatSinkInitFixed(&sink, text + pos, cap - pos);
    NS_TqSys::formatSinkAppend(&sink, "", 0);
    if (prefix) NS_TqSys::formatSinkAppend(&sink, prefix, static_cast<int>(prefixLen));
    NS_TqSys::formatEngine(NS_TqSys::formatSinkAppend, &sink, format, args);
    if (sink.total <= 0) return TQERR_COMMON_INTERNAL_ERROR;
    // The line was cut when the engine produced more than the sink could store.
    cut = sink.total > sink.stored;
    pos += sink.stored;
  }
  if (cut) {
    // The text area is full: pos == cap - 1.
    std::memcpy(text + pos - 3, "..>", 3);
  } else if (threadId_) {
    // ";thread 0x%lX": the id in upper-case hex digits, written in place when it fits.
    static constexpr char kTag[] = ";thread 0x";
    constexpr int kTagLength = sizeof kTag - 1;
    uint32_t id = platform::currentThreadId();
    // Counts the hex digits without leading zeros: id 0x1A2 gives 3 digits and ";thread 0x1A2". A
    // tag that does not fit is left out entirely.
    int digits = 1;
    while (digits < 8 && (id >> (4 * digits)) != 0) ++digits;
    if (pos + kTagLength + digits < cap) {
      std::memcpy(text + pos, kTag, kTagLength);
      pos += kTagLength;
      for (int i = digits - 1; i >= 0; --i) text[pos++] = "0123456789ABCDEF"[(id >> (4 * i)) & 15];
    }
  }
  text[pos] = '\0';
  *length = pos;
  return 0;
}

TqErr TqLogImpl::Write(int32_t severity, const char* category, const char* prefix,
                       const char* format, va_list args) {
  if (async_.load()) {
    // Formatted straight into the writer thread's queue.
    struct Fill {
      TqLogImpl* log;
      int32_t severity;
      const char* category;
      const char* prefix;
      const char* format;
      va_list* args;
      static TqErr call(void* context, LogRecord* record, char* text, int* length) {
        auto* f = static_cast<Fill*>(context);
        return f->log->formatLine(f->severity, f->category, f->prefix, f->format, *f->args,
                                  record, text, length);
      }
    };
    va_list copy;
    // The queue works on a copy, so args stay unused for the synchronous path below.
    va_copy(copy, args);
    Fill fill{this, severity, category, prefix, format, &copy};
    TqErr err = asyncWriter_.QueueFormatted(&Fill::call, &fill);
    va_end(copy);
    // A fatal line waits until the writer thread has written and flushed it.
    if (err == 0) return severity == 3 ? asyncWriter_.FlushAndWait() : 0;
    // No writer thread takes lines any more (the log is closing): write it here.
    if (err != TQERR_LOG_NOT_OPENED_YET) return err;
  }
  FormattedLine line;
  TqErr err = formatLogLine(severity, category, prefix, format, args, &line);
  if (err) return err;
  return callWriter(&line.record, severity, line.text);
}

TqErr TqLogImpl::WriteF(int32_t severity, const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TqErr err = Write(severity, category, nullptr, format, args);
  va_end(args);
  return err;
}

TqErr TqLogImpl::Flush() {
  if (async_.load()) {
    // In asynchronous mode Flush first waits for the queue to drain and then flushes the file as
    // well. A closing writer thread leaves only the file flush.
    TqErr err = asyncWriter_.FlushAndWait();
    if (err != TQERR_LOG_NOT_OPENED_YET) return err;
  }
  return callFlusher();
}

// --------------------------------------------------------------------------------- registry

bool anyLogOpen() { return g_openLogs.load(std::memory_order_relaxed) != 0; }

// The process log exists as long as the registry does; a registry without one is never made.
LogRegistry::LogRegistry() : processLog_(new TqLogImpl()) { processLog_->markProcessLog(); }

LogRegistry::~LogRegistry() {
  // The set is emptied under the lock but closed outside it, so closing a log never runs while the
  // registry lock is held.
  std::set<TqLogImpl*> custom;
  {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    custom.swap(custom_);
  }
  for (TqLogImpl* log : custom) {
    log->Close(true);
    log->Release();
  }
  processLog_->Close(true);
  processLog_->Release();
}

void LogRegistry::insert(TqLogImpl* log) {
  std::lock_guard<platform::RecursiveLock> guard(lock_);
  custom_.insert(log);
}

bool LogRegistry::remove(TqLogImpl* log) {
  std::lock_guard<platform::RecursiveLock> guard(lock_);
  return custom_.erase(log) != 0;
}

bool LogRegistry::contains(TqLogImpl* log) {
  std::lock_guard<platform::RecursiveLock> guard(lock_);
  return custom_.count(log) != 0;
}

// Checking membership and taking the reference under one lock keeps a concurrent close from
// freeing the object in between.
bool LogRegistry::addRefIfRegistered(TqLogImpl* log) {
  std::lock_guard<platform::RecursiveLock> guard(lock_);
  if (!custom_.count(log)) return false;
  log->AddRef();
  return true;
}

namespace {

std::atomic<LogRegistry*> g_registry{nullptr};
std::once_flag g_registryOnce;

// Destroyed at unload (or exit) before the objects made earlier than the registry, such as the
// INI registry that the log reads from.
struct RegistryTeardown {
  ~RegistryTeardown() {
    delete g_registry.exchange(nullptr);
    destroyTraceStorages();
  }
};

}  // namespace

LogRegistry* logRegistry() {
  // Every log line asks: once the registry exists, one load answers (std::call_once would
  // set its thread-local callable on every call before it finds the work done).
  if (LogRegistry* made = g_registry.load(std::memory_order_acquire)) return made;
  // A registry that cannot be allocated stays null, and call_once makes no second attempt.
  std::call_once(g_registryOnce, [] {
    // Made inside the once-call, the teardown object is constructed after the objects that existed
    // before the first registry, and so it is destroyed before them.
    static RegistryTeardown teardown;
    try {
      g_registry.store(new LogRegistry());
    } catch (...) {
      // Without memory for the registry every log call does nothing.
    }
  });
  return g_registry.load(std::memory_order_acquire);
}

TqLogImpl* findLog(TqLogImpl* handle, bool checked) {
  if (!handle) return nullptr;
  LogRegistry* reg = logRegistry();
  if (!reg) return nullptr;
  if (handle == TQLOG_PROCESS) {
    // The process handle always resolves while the registry exists.
    TqLogImpl* log = reg->processLog();
    log->AddRef();
    return log;
  }
  if (!checked) {
    // An unchecked lookup takes a reference without consulting the registry, so the handle must be
    // a live object.
    handle->AddRef();
    return handle;
  }
  // The reference is taken under the registry lock so that a concurrent close cannot free the
  // object between the lookup and the reference.
  return reg->addRefIfRegistered(handle) ? handle : nullptr;
}

LogRef lineLog(TqLogImpl* handle) {
  if (handle == TQLOG_PROCESS) {
    // The process log lives as long as the registry, so it is wrapped directly instead of going
    // through findLog.
    LogRegistry* reg = logRegistry();
    return LogRef(reg ? reg->processLog() : nullptr, false);
  }
  return LogRef(findLog(handle, true));
}

}  // namespace NS_TqSysLog
