// Trace gates: registration of a call site's gate in the shared trace table, queries of the
// trace INI, and the exported gate calls (trcheckEx_* / trcheck_*).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runtime/log_calls.h"
#include "core/runtime/log_impl.h"
#include "core/runtime/trace_storage.h"

namespace NS_TqSysLog {

namespace {

// The state of call sites that are always on (fatal lines, bad format texts).
int g_alwaysOn = 1;

// Whether a format text can serve as an INI key.
bool validTraceKey(const char* format) {
  // '=', CR, LF and tab would break a key=value line of the INI, so formats containing them are
  // refused.
  if (std::strpbrk(format, "=\r\n\t")) return false;
  // The severity keys of a trace section; most formats differ in their first letter.
  const char first = static_cast<char>(*format | 0x20);
  if ((first == 'e' || first == 'w' || first == 'i') &&
      (strcasecmp(format, "error") == 0 || strcasecmp(format, "warning") == 0 ||
       strcasecmp(format, "info") == 0))
    return false;
  const char* p = format;
  while (*p == ' ' || *p == '\t') ++p;
  // Leading blanks are skipped. An empty or blank-only format is refused, as is one whose text
  // starts with '['.
  return *p && *p != '[';
}

// Severities 0, 1 and 2 map to the per-severity keys of a trace section. Any other value yields
// null, which callers report as an unexpected severity. Severity 3 is handled before this point.
const char* severityKey(uint32_t severity) {
  switch (severity) {
    case 0:
      return "info";
    case 1:
      return "warning";
    case 2:
      return "error";
    default:
      return nullptr;
  }
}

int32_t parseTraceValue(const char* text) {
  // Trailing text is ignored, and non-numeric text reads as 0. The clamp keeps huge values out of
  // int32 wrap: "99999999999" becomes INT32_MAX, which RegisterTrace later reports as a bad value.
  long v = std::strtol(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

// The trace section of a category: "<log section>:trace:<category>", or "<log section>:trace"
// without one; false when it would have 255 characters or more.
static bool traceSectionName(const std::string& section, const char* category, std::string* out) {
  *out = section + ":trace";
  // With section "App" and category "net" the name is "App:trace:net". A null or empty category
  // gives "App:trace".
  if (category && *category) {
    *out += ':';
    *out += category;
  }
  return out->size() < 255;
}

// The value of a key of the trace INI; a missing or empty one is written back as def.
static int32_t readTraceKey(TqLogImpl* log, const std::string& traceSection, const char* key,
                            int32_t def, const char* failure, uint32_t severity,
                            const char* category, const char* format) {
  char value[64];
  // The default "" makes a missing key and an empty one look the same. A value longer than 63
  // characters is truncated.
  TqIniCustGetStr(log->traceIni(), value, sizeof value, traceSection.c_str(), key, "");
  if (value[0]) return parseTraceValue(value);
  // A missing key is written back as "1" or "0" so it appears in the INI for editing. A failed
  // write only logs a warning through the failure text, whose arguments are severity, category and
  // format, and def is still returned.
  if (TqIniCustWriteStr(log->traceIni(), traceSection.c_str(), key, def ? "1" : "0") != 0)
    log->WriteF(2, "TqTrace", failure, static_cast<int>(severity), category, format);
  return def;
}

// Returns the address of this site's int32 state in the shared table; the call site reads that
// address from then on. A gate already claimed by a site is returned as it is. An entry with
// severity -1 was preloaded from the INI and not yet claimed, so its stored value stands in for
// the INI read. Value 0 turns the gate off and 2 turns it on. Value 1 defers to the section's
// severity key (info/warning/error), which defaults to on. Any other value returns null.
int32_t* TqLogImpl::RegisterTrace(uint32_t severity, const char* category, const char* format,
                                  uint32_t def) {
  // The lock is held while WriteF is called. The recursive mutex lets the same thread take it
  // again.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!traceStorage_) return nullptr;
  const char* cat = category ? category : "";
  const char* sec = section_.c_str();
  TraceGate* found = traceStorage_->Find(cat, format, sec);
  if (found && found->severity != -1) return &found->state;

  std::string traceSection;
  if (!traceSectionName(section_, cat, &traceSection)) {
    WriteF(3, "TqSysLog", "Error in %s (%d)", __FILE__, __LINE__);
    return nullptr;
  }
  const char* sevKey = severityKey(severity);
  if (!sevKey) {
    WriteF(2, "TqTrace", "Unexpected severity used;severity %d;category '%s';fmt '%s'",
           static_cast<int>(severity), cat, format);
    return nullptr;
  }
  // A preloaded entry's state is already an INI value in 0..2, because preloadKey clamps it, so
  // the INI is not read again.
  int32_t value =
      found ? __atomic_load_n(&found->state, __ATOMIC_ACQUIRE)
            : readTraceKey(this, traceSection, format, def ? 1 : 0,
                           "Couldn't save initial trace state to the INI;severity %d;"
                           "category '%s';fmt '%s'",
                           severity, cat, format);
  auto sev = static_cast<int32_t>(severity);
  switch (value) {
    case 0:
      return traceStorage_->AddGate(cat, format, sec, 0, sev);
    case 2:
      // Value 2 is stored as 1, so a site's gate only ever holds 0 or 1.
      return traceStorage_->AddGate(cat, format, sec, 1, sev);
    case 1: {
      TraceGate* key = traceStorage_->Find(cat, sevKey, sec);
      int32_t on = key ? __atomic_load_n(&key->state, __ATOMIC_ACQUIRE)
                       : readTraceKey(this, traceSection, sevKey, 1,
                                      "Couldn't save initial severity trace state to the INI;"
                                      "severity %d;category '%s';fmt '%s'",
                                      severity, cat, format);
      // The severity key gets its own entry so later sites in the section find it without the INI.
      // A preloaded key entry gets its severity filled in here. An entry already claimed is left
      // alone.
      if (!key || key->severity == -1) traceStorage_->AddGate(cat, sevKey, sec, on, sev);
      return traceStorage_->AddGate(cat, format, sec, on ? 1 : 0, sev);
    }
    default:
      WriteF(2, "TqTrace", "Bad trace value %d for fmt '%s'", value, format);
      // Null makes the call site write its line and ask again on its next call.
      return nullptr;
  }
}

// Makes the same decision as RegisterTrace but from the INI alone, without touching the shared
// table. Missing keys are still written back with their defaults. Returns 1 or 0, and -1 on
// errors.
int32_t TqLogImpl::QueryTraceState(uint32_t severity, const char* category, const char* format,
                                   uint32_t def) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const char* cat = category ? category : "";
  std::string traceSection;
  if (!traceSectionName(section_, cat, &traceSection)) {
    WriteF(3, "TqSysLog", "Error in %s (%d)", __FILE__, __LINE__);
    return -1;
  }
  const char* sevKey = severityKey(severity);
  if (!sevKey) {
    WriteF(2, "TqTrace", "Unexpected severity used;severity %d;category '%s';fmt '%s'",
           static_cast<int>(severity), cat, format);
    return -1;
  }
  int32_t value = readTraceKey(this, traceSection, format, def ? 1 : 0,
                               "Couldn't save initial trace state to the INI;severity %d;"
                               "category '%s';fmt '%s'",
                               severity, cat, format);
  switch (value) {
    case 0:
      return 0;
    case 2:
      return 1;
    case 1:
      // A severity key that is missing reads as on (1).
      return readTraceKey(this, traceSection, sevKey, 1,
                          "Couldn't save initial severity trace state to the INI;"
                          "severity %d;category '%s';fmt '%s'",
                          severity, cat, format) != 0
                 ? 1
                 : 0;
    default:
      WriteF(2, "TqTrace", "Bad trace value %d for fmt '%s'", value, format);
      return -1;
  }
}

namespace {

// A gate call of a log call X: register the gate, then write X's line when the gate is on or
// could not be registered.
int* gateRegister(TqLogImpl* handle, int32_t severity, const char* category, bool hasCode,
                  TqErr code, uint32_t def, const char* format, va_list args) {
  if (!anyLogOpen()) {
    // No log could register the gate or take the line: the answer of a closed log, without
    // its lookups. The site stays unregistered and asks again next time.
    if (severity == 3) return &g_alwaysOn;
    // With no log open, a null format gives null. A format that cannot be a key is always on, just
    // as in trcheckEx_TqLogCustExvDef.
    return format && !validTraceKey(format) ? &g_alwaysOn : nullptr;
  }
  int* state = trcheckEx_TqLogCustExvDef(handle, static_cast<uint32_t>(severity), category,
                                         format, def);
  // A null state means the gate was not registered, and the line is written anyway so it is not
  // lost. Only the flag's value is read, so a relaxed load is used.
  if (!state || __atomic_load_n(state, __ATOMIC_RELAXED))
    logWrite(handle, severity, category, hasCode, code, format, args);
  return state;
}

// The same with the state read from the trace INI only; 1 when the line was written.
int32_t gateQuery(TqLogImpl* handle, int32_t severity, const char* category, bool hasCode,
                  TqErr code, uint32_t def, const char* format, va_list args) {
  if (!anyLogOpen()) return 0;  // nothing could be written
  int state = trcheck_TqLogCustExvDef(handle, static_cast<uint32_t>(severity), category, format,
                                      def);
  // Only an off gate suppresses the line. The error result -1 is non-zero, so the line is still
  // written.
  if (state == 0) return 0;
  // Returns 1 only when logWrite reports success.
  return logWrite(handle, severity, category, hasCode, code, format, args) == 0 ? 1 : 0;
}

}  // namespace

}  // namespace NS_TqSysLog

using namespace NS_TqSysLog;

// Severity 3 is always on, ahead of any lookup. A format that cannot be an INI key is also always
// on, with a warning, so its lines are never gated. A missing or closed log and any exception all
// give null, and the site then writes its line and retries.
TQSYS_API int* trcheckEx_TqLogCustExvDef(TqLogImpl* log, uint32_t severity,
                                         const char* category, const char* format,
                                         uint32_t def) {
  if (severity == 3) return &g_alwaysOn;
  if (!format) return nullptr;
  LogRef ref(findLog(log, true));
  if (!validTraceKey(format)) {
    if (ref) ref->WriteF(2, "TQTRACE", "Bad format string '%s'", format);
    return &g_alwaysOn;
  }
  if (!ref || !ref->IsOpened()) return nullptr;
  try {
    return ref->RegisterTrace(severity, category, format, def);
  } catch (...) {
    return nullptr;  // not registered: the site writes its line and tries again next time
  }
}

TQSYS_API int trcheck_TqLogCustExvDef(TqLogImpl* log, uint32_t severity, const char* category,
                                      const char* format, uint32_t def) {
  // Severity 3 gives 1, and every failure gives -1. Unlike the Ex variant, a bad format gives -1
  // here, which gateQuery still treats as permission to write.
  if (severity == 3) return 1;
  if (!format) return -1;
  LogRef ref(findLog(log, true));
  if (!validTraceKey(format)) {
    if (ref) ref->WriteF(2, "TQTRACE", "Bad format string '%s'", format);
    return -1;
  }
  if (!ref || !ref->IsOpened()) return -1;
  try {
    return ref->QueryTraceState(severity, category, format, def);
  } catch (...) {
    return -1;
  }
}

// The suffix "_0" registers with a default of off, and the bare "_" variant with a default of on.
// The default only matters for keys the INI lacks.
extern "C" TQSYS_API int* trcheckEx_TqLogCustExv_0(TqLogImpl* log, uint32_t severity,
                                                   const char* category, const char* format) {
  return trcheckEx_TqLogCustExvDef(log, severity, category, format, 0);
}

extern "C" TQSYS_API int* trcheckEx_TqLogCustExv_(TqLogImpl* log, uint32_t severity,
                                                  const char* category, const char* format) {
  return trcheckEx_TqLogCustExvDef(log, severity, category, format, 1);
}

// These follow the same default convention as the Ex variants above, but read the INI instead of
// registering a gate.
extern "C" TQSYS_API int32_t trcheck_TqLogCustExv_0(TqLogImpl* log, uint32_t severity,
                                                    const char* category, const char* format) {
  return trcheck_TqLogCustExvDef(log, severity, category, format, 0);
}

extern "C" TQSYS_API int32_t trcheck_TqLogCustExv_(TqLogImpl* log, uint32_t severity,
                                                   const char* category, const char* format) {
  return trcheck_TqLogCustExvDef(log, severity, category, format, 1);
}

extern "C" TQSYS_API TqErr trwrite_int_TqLogCust(TqLogImpl* log, const char* section,
                                                 const char* key, int32_t value) {
  LogRef ref(findLog(log, true));
  if (!ref) return TQERR_COMMON_OBJECT_NOT_INITED;
  // This only writes the INI. The state of gates already in the shared table is left unchanged by
  // this call.
  return TqIniCustWriteInt(ref->traceIni(), section, key, value);
}

extern "C" TQSYS_API int32_t trread_int_TqLogCust(TqLogImpl* log, const char* section,
                                                  const char* key) {
  LogRef ref(findLog(log, true));
  if (!ref) return -1;
  // -1 is both the no-log result and the INI default for a missing key, so a caller cannot tell
  // the two apart.
  return TqIniCustGetInt(ref->traceIni(), section, key, -1);
}

// The four gate calls of one log call X.
#define TQ_GATE_CALLS(NAME, PARAMS, HANDLE, SEVERITY, CATEGORY, HAS_CODE, CODE)               \
  extern "C" TQSYS_API int* trcheckEx_##NAME##_0 PARAMS {                                     \
    va_list args;                                                                             \
    va_start(args, format);                                                                   \
    int* state = gateRegister(HANDLE, SEVERITY, CATEGORY, HAS_CODE, CODE, 0, format, args);   \
    va_end(args);                                                                             \
    return state;                                                                             \
  }                                                                                           \
  extern "C" TQSYS_API int* trcheckEx_##NAME##_ PARAMS {                                      \
    va_list args;                                                                             \
    va_start(args, format);                                                                   \
    int* state = gateRegister(HANDLE, SEVERITY, CATEGORY, HAS_CODE, CODE, 1, format, args);   \
    va_end(args);                                                                             \
    return state;                                                                             \
  }                                                                                           \
  extern "C" TQSYS_API int32_t trcheck_##NAME##_0 PARAMS {                                    \
    va_list args;                                                                             \
    va_start(args, format);                                                                   \
    int32_t written = gateQuery(HANDLE, SEVERITY, CATEGORY, HAS_CODE, CODE, 0, format, args); \
    va_end(args);                                                                             \
    return written;                                                                           \
  }                                                                                           \
  extern "C" TQSYS_API int32_t trcheck_##NAME##_ PARAMS {                                     \
    va_list args;                                                                             \
    va_start(args, format);                                                                   \
    int32_t written = gateQuery(HANDLE, SEVERITY, CATEGORY, HAS_CODE, CODE, 1, format, args); \
    va_end(args);                                                                             \
    return written;                                                                           \
  }

// The plain calls log through TQLOG_PROCESS with category "". Info and the plain call share
// severity 0, Warning uses 1 and Error uses 2. The WithCode variants use severity 2 and pass their
// code on to logWrite.
TQ_GATE_CALLS(TqLog, (const char* format, ...), TQLOG_PROCESS, 0, "", false, 0)
TQ_GATE_CALLS(TqLogInfo, (const char* format, ...), TQLOG_PROCESS, 0, "", false, 0)
TQ_GATE_CALLS(TqLogWarning, (const char* format, ...), TQLOG_PROCESS, 1, "", false, 0)
TQ_GATE_CALLS(TqLogError, (const char* format, ...), TQLOG_PROCESS, 2, "", false, 0)
TQ_GATE_CALLS(TqLogEx, (int32_t severity, const char* category, const char* format, ...),
              TQLOG_PROCESS, severity, category, false, 0)
TQ_GATE_CALLS(TqLogInfoEx, (const char* category, const char* format, ...), TQLOG_PROCESS, 0,
              category, false, 0)
TQ_GATE_CALLS(TqLogWarningEx, (const char* category, const char* format, ...), TQLOG_PROCESS, 1,
              category, false, 0)
TQ_GATE_CALLS(TqLogErrorEx, (const char* category, const char* format, ...), TQLOG_PROCESS, 2,
              category, false, 0)
TQ_GATE_CALLS(TqLogCust, (TqLogImpl* log, const char* format, ...), log, 0, "", false, 0)
TQ_GATE_CALLS(TqLogCustInfo, (TqLogImpl* log, const char* format, ...), log, 0, "", false, 0)
TQ_GATE_CALLS(TqLogCustWarning, (TqLogImpl* log, const char* format, ...), log, 1, "", false, 0)
TQ_GATE_CALLS(TqLogCustError, (TqLogImpl* log, const char* format, ...), log, 2, "", false, 0)
TQ_GATE_CALLS(TqLogCustEx,
              (TqLogImpl* log, int32_t severity, const char* category, const char* format, ...),
              log, severity, category, false, 0)
TQ_GATE_CALLS(TqLogCustInfoEx, (TqLogImpl* log, const char* category, const char* format, ...),
              log, 0, category, false, 0)
TQ_GATE_CALLS(TqLogCustWarningEx,
              (TqLogImpl* log, const char* category, const char* format, ...), log, 1, category,
              false, 0)
TQ_GATE_CALLS(TqLogCustErrorEx, (TqLogImpl* log, const char* category, const char* format, ...),
              log, 2, category, false, 0)
TQ_GATE_CALLS(TqLogErrorWithCode, (TqErr code, const char* format, ...), TQLOG_PROCESS, 2, "",
              true, code)
TQ_GATE_CALLS(TqLogErrorWithCodeEx, (TqErr code, const char* category, const char* format, ...),
              TQLOG_PROCESS, 2, category, true, code)
TQ_GATE_CALLS(TqLogCustErrorWithCode, (TqLogImpl* log, TqErr code, const char* format, ...), log,
              2, "", true, code)
TQ_GATE_CALLS(TqLogCustErrorWithCodeEx,
              (TqLogImpl* log, TqErr code, const char* category, const char* format, ...), log, 2,
              category, true, code)

#undef TQ_GATE_CALLS
