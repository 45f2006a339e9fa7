/*
 * Runs a calculation process that reads replicated data streams and publishes results through
 * replication servers. init reads the INI, builds the calculators from the factory, starts the
 * libraries and turns each key of the stream sections into an input stream. It refuses to start
 * when a tag needed by volat, or with calculate_vm by VM, has no stream. run connects to the
 * router and loops: it reopens streams on a period, takes one message, recomputes whether the
 * volat inputs are online and the VM session valid, and binds, recalculates or unbinds each
 * calculator's server on those transitions. A router error unbinds both servers and marks every
 * stream for reconnection; an exit request from the own event, the inherited one or a signal ends
 * the loop.
 */
#include "tools/commonvolat/app.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqTbl.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/tick_count.h"

namespace volat {
namespace {

constexpr const char* kLog = "volat";
// The longest "ZemExitEvent" value read; a longer one is taken as absent.
constexpr size_t kExitEventChars = 33;
// The longest wait of one loop pass for a router message.
constexpr uint32_t kGetMsgWaitMs = 500;

// The stream sections in the order they are read; position_stream only with calculate_vm.
const char* const kStreamSections[] = {"opt_common_stream", "opt_info_stream", "fut_info_stream",
                                       "fut_common_stream", "volat_coeff_stream"};

// Returns the text up to the first NUL of a zero-filled buffer of size bytes.
std::string iniText(const char* section, const char* key, const char* def, size_t size) {
  std::vector<char> buffer(size, '\0');
  TqIniCustGetStr(TQINI_PROCESS, buffer.data(), size, section, key, def);
  return buffer.data();
}

int32_t iniInt(const char* section, const char* key, int32_t def) {
  return TqIniCustGetInt(TQINI_PROCESS, section, key, def);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Appends item = value; to the string, after a ';' unless it already ends with one.
void appendItem(std::string* text, const char* item, const char* value) {
  // An empty string gets no leading ';'. Example: 'host = a' with appname X becomes 'host =
  // a;appname = X;'.
  if (!text->empty() && text->back() != ';') *text += ';';
  *text += item;
  *text += " = ";
  *text += value;
  *text += ';';
}

}  // namespace

// Each of these tags needs a stream, and all must be online, for the volat calculation; the order
// is only the order of checks.
const StreamTag kVolatTags[5] = {OPT_INFO, FUT_INFO, FUT_COMMON, VOLAT_COEFF, OPT_COMMON};
// The VM set is the volat set plus POSITION.
const StreamTag kVmTags[6] = {OPT_INFO, FUT_INFO, FUT_COMMON, OPT_COMMON, POSITION, VOLAT_COEFF};

// Accepts '/INI:path' with INI in any case, e.g. '/ini:a.ini' sets path to 'a.ini'; '/INIX:a'
// fails because after three letters p is at 'X', not ':'.
bool parseIniSwitch(const char* argument, std::string* path) {
  if (!argument || argument[0] != '/') return false;
  const char* p = argument + 1;
  static const char kWord[] = "INI";
  for (size_t i = 0; i < 3 && *p != ':'; ++i, ++p)
    if (std::toupper(static_cast<unsigned char>(*p)) != kWord[i]) return false;
  if (*p != ':') return false;
  *path = p + 1;
  return true;
}

// Items are split by ';' or ','; leading blanks are skipped and the key compares
// case-insensitively. The first match wins. An item holding only the key gives an empty value and
// true; 'key = v ' gives 'v ' since trailing blanks are kept.
bool connStrGetValue(const std::string& text, const char* key, std::string* value) {
  size_t keyLen = std::strlen(key);
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && isBlank(text[i])) ++i;
    size_t itemEnd = text.find_first_of(";,", i);
    if (itemEnd == std::string::npos) itemEnd = n;
    // The key must be followed only by blanks and then '=' or the item end, so 'port' does not
    // match 'portx=1'.
    if (itemEnd - i >= keyLen && strncasecmp(text.c_str() + i, key, keyLen) == 0) {
      size_t j = i + keyLen;
      while (j < itemEnd && isBlank(text[j])) ++j;
      if (j == itemEnd) {
        value->clear();
        return true;
      }
      if (text[j] == '=') {
        ++j;
        while (j < itemEnd && isBlank(text[j])) ++j;
        *value = text.substr(j, itemEnd - j);
        return true;
      }
    }
    // Steps past the separator; when itemEnd is n this ends the loop.
    i = itemEnd + 1;
  }
  return false;
}

// Rebuilds the text item by item, keeping each separator, and replaces the value of a password
// item with ***. Example: 'host=a;Password = s' becomes 'host=a;Password = ***'.
std::string connStrMasked(const std::string& text) {
  std::string out;
  size_t i = 0, n = text.size();
  // The bound is <= n so an empty last item after a trailing separator is still visited; i reaches
  // n + 1 to stop.
  while (i <= n) {
    size_t itemEnd = text.find_first_of(";,", i);
    if (itemEnd == std::string::npos) itemEnd = n;
    std::string item = text.substr(i, itemEnd - i);
    std::string value;
    size_t eq = item.find('=');
    // Requiring '=' leaves a bare 'password' item as it is, since it has no value.
    if (eq != std::string::npos && connStrGetValue(item, "password", &value)) {
      size_t start = eq + 1;
      while (start < item.size() && isBlank(item[start])) ++start;
      item = item.substr(0, start) + "***";
    }
    out += item;
    if (itemEnd < n) out += text[itemEnd];
    i = itemEnd + 1;
  }
  return out;
}

// ------------------------------------------------------------------------------ CVolatApp

CVolatApp::CVolatApp(CalculatorFactory factory, TQMQ_CONN_HANDLE mq)
    : factory_(std::move(factory)), mq_(mq), ownMq_(mq == 0) {
  // The program's own stop request: an event of its own beside the inherited one.
  if (!stop_.create(true, false))
    TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't create exit event;error %d", errno);
}

// Streams go first, then the calculators; the MQ handle is freed only when this object was given
// none and created its own.
CVolatApp::~CVolatApp() {
  destroyStreams();
  vmCalc_.reset();
  volatCalc_.reset();
  if (ownMq_ && mq_ != 0) TqMQFreeConnection(mq_);
}

TqErr CVolatApp::init() {
  calculateVm_ = iniInt("options:app", "calculate_vm", 0) != 0;
  setupExitEvent();
  // The calculators are built before any library starts, and each is handed this object.
  if (factory_.volat) volatCalc_ = factory_.volat(this);
  if (calculateVm_ && factory_.vm) vmCalc_ = factory_.vm(this);
  if (!calculateVm_) TQLOG_GATED(TqLogWarningEx, kLog, "VM. VM will not calculated");

  TqErr err = TqMQStartup();
  // A handle passed to the constructor is used as is; only an own handle is created here.
  if (err == 0 && ownMq_) err = TqMQCreateConnection(&mq_);
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't create MQ connection handle");
    return err;
  }
  if ((err = TqDBStartup()) == 0 && (err = TqReplStartup()) == 0 && (err = TqTBLStartup()) == 0)
    err = TqReplServerStartup();
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't init DB or Repl libs or Tbl");
    return err;
  }

  // Online by default; snapshot_only clears the flag, and the next three options add bits in
  // either mode.
  openFlags_ = TQREPL_OPEN_ONLINE;
  if (iniInt("options:streams", "snapshot_only", 0) != 0) {
    openFlags_ = 0;
    TQLOG_GATED(TqLogInfoEx, kLog, "Application is running in SNAPSHOT_ONLY mode");
  }
  if (iniInt("options:streams", "prepared", 1) == 0) openFlags_ |= TQREPL_OPEN_NO_PREPARED;
  if (iniInt("options:streams", "strict_insert", 0) != 0) openFlags_ |= TQREPL_OPEN_STRICT_INSERT;
  if (iniInt("options:streams", "remove_deleted", 1) != 0) openFlags_ |= TQREPL_OPEN_DELETE_DELETED;

  // A failing section stops init; a key whose value gives no db-connect string is only logged and
  // skipped by onStreamKey.
  for (const char* section : kStreamSections)
    if ((err = TqIniCustEnumKeys(TQINI_PROCESS, section, &CVolatApp::onStreamKey, this)) != 0)
      return err;
  if (calculateVm_ &&
      (err = TqIniCustEnumKeys(TQINI_PROCESS, "position_stream", &CVolatApp::onStreamKey, this)) != 0)
    return err;

  // Each required tag needs at least one stream; extra streams of a tag are kept, but firstOfTag
  // consults only the first.
  if (calculateVm_) {
    for (StreamTag tag : kVmTags) {
      if (!hasStream(tag)) {
        TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_NOT_OK, kLog,
                    " Not all data stream for VM calc specified in ini");
        return TQERR_NOT_OK;
      }
    }
  }
  for (StreamTag tag : kVolatTags) {
    if (!hasStream(tag)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_NOT_OK, kLog,
                  " Not all data stream for volat calc specified in ini");
      return TQERR_NOT_OK;
    }
  }
  return 0;
}

TqErr CVolatApp::onStreamKey(const char* section, const char* key, char* value, void* context) {
  CVolatApp* app = static_cast<CVolatApp*>(context);
  std::string connect = dbConnectStringOf(value ? value : "");
  if (connect.empty()) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't get stream db-connect string;ini-value '%s'",
                connect.c_str());
    return 0;
  }
  TqDBScheme* scheme = nullptr;
  TqErr err = createStreamScheme(section, &scheme);
  if (err != 0) return err;
  StreamTag tag = tagOfSection(section, key);
  // addStream makes its own scheme through TqDBMakeNewPtrScheme, and this one is freed whatever
  // the result.
  err = app->addStream(key, connect, scheme, tag);
  if (err == 0)
    TQLOG_GATED(TqLogInfoEx, kLog, "stream added from ini key %s value %s tag %d", key,
                connect.c_str(), static_cast<int>(tag));
  TqSchemeFreeScheme(scheme);
  return err;
}

TqErr CVolatApp::addStream(const char* name, const std::string& dbConnect, TqDBScheme* scheme,
                           StreamTag tag) {
  TqReplStream* ds = nullptr;
  TqErr err = TqReplCreateDatastream(&ds);
  if (err != 0) return err;
  TqDBScheme* own = nullptr;
  if ((err = TqDBMakeNewPtrScheme(scheme, &own)) != 0) {
    TqReplFreeDatastream(ds);
    return err;
  }
  uint32_t flags = openFlags_;
  // Futures streams also get the preprocess flag.
  if (tag == FUT_COMMON || tag == FUT_INFO) flags |= TQREPL_OPEN_PREPROCESS;
  // The set owns the stream; checkStreams or destroyStreams deletes it.
  streams_.insert(new CInputStream(this, mq_, ds, name, flags, own, dbConnect, tag));
  return 0;
}

void CVolatApp::setupExitEvent() {
  // A value longer than the handle text the starter writes cannot be one: it is ignored.
  const char* value = std::getenv(platform::kExitEventVariable);
  if (value && std::strlen(value) > kExitEventChars) {
    TQLOG_GATED(TqLogWarningEx, kLog, "Exit event variable too long, ignored;length %u",
                static_cast<unsigned>(std::strlen(value)));
  } else if (platform::readExitEvent(&inheritedExit_) == platform::ExitEventRead::kFound) {
    TQLOG_GATED(TqLogInfoEx, kLog, "Got EXTERN_EXIT_EVENT");
    return;
  }
  // Reached when the variable is too long or readExitEvent reports nothing found.
  TQLOG_GATED(TqLogInfoEx, kLog, "Created EXTERN_EXIT_EVENT");
}

// Setting stop_ makes its descriptor ready, which exitRequested and waitExit both watch.
void CVolatApp::requestExit() { stop_.set(); }

void CVolatApp::onConsoleCtrl(uint32_t type) {
  TQLOG_GATED(TqLogInfoEx, kLog, " Handler routine has been set ");
  // Logoff, mapped from SIGHUP, is ignored; every other type stops the program.
  if (type == platform::ServiceLoop::kConsoleLogoff) return;
  TQLOG_GATED(TqLogInfoEx, kLog, "Request for stop received;type %u", type);
  requestExit();
}

void CVolatApp::takeSignals() {
  if (!signals_) return;
  // Drains the pending signals; the loop ends when take returns 0.
  while (int sig = signals_->take()) {
    if (sig == SIGINT)
      onConsoleCtrl(platform::ServiceLoop::kConsoleInterrupt);
    else if (sig == SIGTERM)
      onConsoleCtrl(platform::ServiceLoop::kConsoleShutdown);
    else if (sig == SIGHUP)
      onConsoleCtrl(platform::ServiceLoop::kConsoleLogoff);
  }
}

// Checks without blocking, own event before the inherited one; a descriptor below 0 means that
// source is absent.
bool CVolatApp::exitRequested() {
  takeSignals();
  if (stop_.fd() >= 0 && platform::descriptorReady(stop_.fd())) return true;
  return inheritedExit_ >= 0 && platform::descriptorReady(inheritedExit_);
}

// Waits up to ms for any exit source and rechecks after each wakeup, since a ready signal
// descriptor may carry only SIGHUP. Unsigned tick subtraction stays correct across wraparound.
// Example: ms 3000 with 1200 passed waits at most 1800.
bool CVolatApp::waitExit(uint32_t ms) {
  uint32_t start = platform::tickCount();
  for (;;) {
    if (exitRequested()) return true;
    uint32_t passed = platform::tickCount() - start;
    if (passed >= ms) return false;
    platform::WaitItem items[3];
    int count = 0;
    if (stop_.fd() >= 0) items[count++] = {stop_.fd(), false};
    if (inheritedExit_ >= 0) items[count++] = {inheritedExit_, false};
    if (signals_ && signals_->fd() >= 0) items[count++] = {signals_->fd(), false};
    // With nothing to wait on, or a failed wait, it returns false at once instead of sleeping out
    // ms.
    if (count == 0) return false;
    if (platform::waitAny(items, count, ms - passed) == platform::kWaitFailed) return false;
  }
}

std::string CVolatApp::connectionString() const {
  std::string text = iniText("options:mq", "connect", "", 1024);
  if (!text.empty()) {
    auto missing = [&](const char* key) {
      std::string value;
      return !connStrGetValue(text, key, &value) || value.empty();
    };
    if (missing("appname")) appendItem(&text, "appname", "TqCommonVolat");
    if (missing("timeout")) appendItem(&text, "timeout", "3000");
    if (missing("lrpcq_port")) {
      if (missing("port")) appendItem(&text, "port", "3001");
      if (missing("host")) appendItem(&text, "host", "127.0.0.1");
    }
    return text;
  }
  // Without a connect string, the text is built from separate keys, with the password item only
  // when one is set.
  std::string password = iniText("options:mq", "mqLocalPassword", "", 1024);
  text = "appname = " + iniText("options:mq", "appname", "TqCommonVolat", 1024) + ";";
  text += "host = " + iniText("options:mq", "host", "127.0.0.1", 1024) + ";";
  text += "port = " + iniText("options:mq", "port", "3001", 1024) + ";";
  if (!password.empty()) text += "password = " + password + ";";
  text += "timeout = " + iniText("options:mq", "timeout", "3000", 1024) + ";";
  return text;
}

TqErr CVolatApp::connectRouter(int* fatal) {
  std::string text = connectionString();
  // The library fills fatal; run tests bit 0 of it.
  TqErr err = TqMQConnectEx2(mq_, text.c_str(), fatal);
  if (err != 0)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't connect to the router;options '%s'",
                connStrMasked(text).c_str());
  return err;
}

// The four periods are read once per run, each 3000 ms when unset.
TqErr CVolatApp::run() {
  uint32_t reconnectTimeout =
      static_cast<uint32_t>(iniInt("options:mq", "reconnect_timeout", 3000));
  uint32_t streamPeriod = static_cast<uint32_t>(iniInt("options:mq", "repl_reconnect_timeout", 3000));
  uint32_t recalcTimeout = static_cast<uint32_t>(iniInt("options:app", "recalc_timeout", 3000));
  uint32_t recalcVmTimeout = static_cast<uint32_t>(iniInt("options:app", "recalc_vm_timeout", 3000));
  TqErr result = 0;
  for (;;) {
    int fatal = 0;
    TqErr err = connectRouter(&fatal);
    if (err == 0) {
      // With marks at 0, the first stream check happens on the first pass once the tick count is
      // at least streamPeriod.
      uint32_t lastStreams = 0, lastVolat = 0, lastVm = 0;
      while (!exitRequested()) {
        if (platform::tickCount() - lastStreams >= streamPeriod) {
          lastStreams = platform::tickCount();
          checkStreams();
        }
        TqMessage* msg = nullptr;
        TqErr got = TqMQGetMsg(mq_, &msg, kGetMsgWaitMs);
        // Only a real error leaves the loop; a timeout still runs one pass with a null message, so
        // state checks and periodic work go on.
        if (got != 0 && got != TQERR_MQ_TIMEOUT) {
          TQLOG_GATED(TqLogErrorWithCodeEx, got, kLog, "Error in the TqMQGetMsg");
          if (msg) TqMsgFreeMessage(msg);
          break;
        }
        // On timeout msg is forced to null, so it is neither processed as a message nor freed.
        if (got != 0) msg = nullptr;
        // The previous values let the update calls act on transitions between passes.
        bool wasOnline = volatOnline_, wasReady = vmReady_;
        volatOnline_ = allVolatStreamsOnline();
        vmReady_ = isVmSessionValid();
        if (vmCalc_) vmCalc_->setVmValid(vmReady_);
        // The same message, possibly null, goes to the client side, then through the two server
        // updates, then to the replication server, and is freed only after all of them.
        TqReplProcessMessage(mq_, msg);
        updateVolatServer(wasOnline, volatOnline_, &lastVolat, recalcTimeout);
        updateVmServer(wasReady, vmReady_, &lastVm, recalcVmTimeout);
        TqReplServerProcessMessage(msg);
        if (msg) TqMsgFreeMessage(msg);
      }
      TQLOG_GATED(TqLogInfoEx, kLog, "Unbind volat vm repl server due to mq-error");
      // Streams are marked RECONNECTING so checkStreams reopens them after the next connect; a
      // disconnect error becomes run's result.
      unbindServers();
      reconnectAllStreams();
      if (TqErr d = TqMQDisconnect(mq_)) {
        TQLOG_GATED(TqLogErrorWithCodeEx, d, kLog, "TqMQDisconnect failed");
        result = d;
      }
    } else if (fatal & 1) {
      TQLOG_GATED(TqLogErrorEx, kLog, "Fatal error in connecting to router. Process stopped");
      destroyStreams();
      return result;
    }
    // The wait between attempts is also the exit check; on exit the streams are destroyed and the
    // last disconnect error, or 0, is returned.
    if (waitExit(reconnectTimeout)) {
      destroyStreams();
      return result;
    }
  }
}

// Both bound flags are cleared so the next online pass binds again.
void CVolatApp::unbindServers() {
  if (volatCalc_) volatCalc_->unbindServer();
  if (vmCalc_) vmCalc_->unbindServer();
  volatBound_ = vmBound_ = false;
}

// A bind that failed is tried again at every pass while the inputs stay online, so that the
// results are published once it succeeds.
TqErr CVolatApp::updateVolatServer(bool wasOnline, bool online, uint32_t* lastPass,
                                   uint32_t period) {
  if (!volatCalc_) return 0;
  // Binds on the transition to online, or on any online pass while still unbound; it then deletes
  // old sessions, stamps lastPass and recalculates everything.
  if (online && (!wasOnline || !volatBound_)) {
    TqErr err = volatCalc_->bindServer();
    if (err != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't bind volat repl server");
      return err;
    }
    volatBound_ = true;
    // A failure to delete old sessions is only logged; the bind stands.
    if (TqErr old = volatCalc_->deleteOldSessions())
      TQLOG_GATED(TqLogErrorWithCodeEx, old, kLog, "Couldn't delete client with previos session");
    TQLOG_GATED(TqLogInfoEx, kLog, " Now all streams are online ");
    *lastPass = platform::tickCount();
    if ((err = volatCalc_->recalcAll()) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " recalculate whole db failed");
      return err;
    }
    return 0;
  }
  if (online) {
    // While online, processList runs at most once per period; its errors are logged and do not
    // unbind.
    if (platform::tickCount() - *lastPass >= period) {
      *lastPass = platform::tickCount();
      if (TqErr err = volatCalc_->processList())
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " process list failed");
    }
    return 0;
  }
  // Unbinds only on the online-to-offline transition; the flag is cleared before the call, so
  // after a failed unbind the next online pass still binds.
  if (wasOnline) {
    TQLOG_GATED(TqLogInfoEx, kLog, "Not all volat streams online.Unbind Volat Server");
    volatBound_ = false;
    if (TqErr err = volatCalc_->unbindServer()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't unbind volat repl server");
      return err;
    }
  }
  return 0;
}

// Same scheme as updateVolatServer with VM readiness in place of online; here old sessions are
// deleted after the full recalculation, and a failed recalculation returns before that deletion.
TqErr CVolatApp::updateVmServer(bool wasReady, bool ready, uint32_t* lastPass, uint32_t period) {
  if (!vmCalc_) return 0;
  if (ready && (!wasReady || !vmBound_)) {
    TqErr err = vmCalc_->bindServer();
    if (err != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Bind VM Repl Server failed");
      return err;
    }
    vmBound_ = true;
    TQLOG_GATED(TqLogInfoEx, kLog,
                "VM. Now all vm streams are online and valid session is exist; session (fut: %d, "
                "opt: %d) SysEventId %I64d",
                vmCalc_->session().sess_id, vmCalc_->session().opt_sess_id,
                vmCalc_->sysEvent(POSITION).event_id);
    *lastPass = platform::tickCount();
    if ((err = vmCalc_->recalcAll()) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " recalculate whole vm db failed");
      return err;
    }
    if (TqErr old = vmCalc_->deleteOldSessions())
      TQLOG_GATED(TqLogErrorWithCodeEx, old, kLog, "Couldn't delete client with previos session");
    return 0;
  }
  if (ready) {
    if (platform::tickCount() - *lastPass >= period) {
      *lastPass = platform::tickCount();
      if (TqErr err = vmCalc_->processList())
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " process vm list failed");
    }
    return 0;
  }
  if (wasReady) {
    TQLOG_GATED(TqLogInfoEx, kLog, "VM. Not all vm streams onine or invalid session. Unbind");
    vmBound_ = false;
    if (TqErr err = vmCalc_->unbindServer()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Coudn't unbind");
      return err;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------- streams

CInputStream* CVolatApp::firstOfTag(StreamTag tag) const {
  // Linear search; with several streams of one tag, the first in set order wins.
  for (CInputStream* s : streams_)
    if (s->tag() == tag) return s;
  return nullptr;
}

CInputStream* CVolatApp::stream(const std::string& name) const {
  for (CInputStream* s : streams_)
    if (s->name() == name) return s;
  return nullptr;
}

bool CVolatApp::hasStream(StreamTag tag) const { return firstOfTag(tag) != nullptr; }

// A missing tag counts as offline and is logged at every call.
bool CVolatApp::isStreamOnline(StreamTag tag) {
  CInputStream* s = firstOfTag(tag);
  if (!s) {
    TQLOG_GATED(TqLogWarningEx, kLog, " isStreamOnline: no repl stream with tag %d",
                static_cast<int>(tag));
    return false;
  }
  int32_t state = 0;
  // Online only when the state query succeeds and reports ONLINE.
  return TqReplGetDatastreamState(s->datastream(), &state) == 0 && state == TQREPL_STATE_ONLINE;
}

bool CVolatApp::allVolatStreamsOnline() {
  for (StreamTag tag : kVolatTags)
    if (!isStreamOnline(tag)) return false;
  return true;
}

bool CVolatApp::allVmStreamsOnline() {
  for (StreamTag tag : kVmTags)
    if (!isStreamOnline(tag)) return false;
  return true;
}

TqErr CVolatApp::getStreamDbConnection(StreamTag tag, TqDBConnection** connection,
                                       TqDBScheme** scheme) {
  // The connection comes from the first stream with the tag.
  CInputStream* s = firstOfTag(tag);
  if (!s) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog, " no db conn for tag %d",
                static_cast<int>(tag));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  return s->getDbConnection(connection, scheme);
}

bool CVolatApp::isVmSessionValid() {
  // Short-circuits: without a VM calculator or with an offline VM stream, no session is read.
  return vmCalc_ && allVmStreamsOnline() && vmSessionReady(vmCalc_.get());
}

bool vmSessionReady(IVmCalculator* vm) {
  // An id of -1 means not yet loaded, and a failed load means not ready.
  if ((vm->session().sess_id == -1 || vm->session().opt_sess_id == -1) && vm->loadSession() != 0)
    return false;
  const VmSession& session = vm->session();
  // Both ids must be at least 1 and the session must not be cleared.
  if (session.sess_id < 1 || session.opt_sess_id < 1 || session.cleared == 1) return false;
  static const StreamTag kEventTags[] = {OPT_INFO, FUT_INFO, POSITION};
  // An event stored for another session is reread for the current one; a failed read means not
  // ready.
  for (StreamTag tag : kEventTags)
    if (vm->sysEvent(tag).sess_id != session.sess_id &&
        vm->readSysEvent(tag, session.sess_id) != 0)
      return false;
  for (StreamTag tag : kEventTags) {
    const SysEvent& e = vm->sysEvent(tag);
    // An event with replID and replRev both 0 rejects the session unless its sess_id is -1.
    if (e.replID == 0 && e.replRev == 0 && e.sess_id != -1) return false;
  }
  // All three tags must carry the same event_id: 7, 7, 7 is ready, and 7, 7, 8 is not.
  return vm->sysEvent(OPT_INFO).event_id == vm->sysEvent(FUT_INFO).event_id &&
         vm->sysEvent(FUT_INFO).event_id == vm->sysEvent(POSITION).event_id;
}

// NEW or RECONNECTING streams try to open and become OPENED on success, or wait for the next
// period; CLOSING streams are removed and deleted.
void CVolatApp::checkStreams() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    CInputStream* s = *it;
    switch (s->state()) {
      case NEW:
      case RECONNECTING:
        if (s->openIfNeeded() == 0) s->setState(OPENED);
        ++it;
        break;
      case CLOSING:
        // erase returns the next iterator, so no element is skipped; when the last stream goes, an
        // exit is requested.
        it = streams_.erase(it);
        delete s;
        if (streams_.empty()) requestExit();
        break;
      case OPENED:
        ++it;
        break;
    }
  }
}

// Only the state changes; the reopening happens in checkStreams.
void CVolatApp::reconnectAllStreams() {
  for (CInputStream* s : streams_) s->setState(RECONNECTING);
}

// Each stream leaves the set before it is closed and deleted, so the set never holds a deleted
// pointer; a close error is logged and the stream is still deleted.
void CVolatApp::destroyStreams() {
  while (!streams_.empty()) {
    CInputStream* s = *streams_.begin();
    streams_.erase(streams_.begin());
    if (TqErr err = TqReplCloseDatastream(s->datastream()))
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't close repl-datastream;datastream %s",
                  s->name().c_str());
    delete s;
  }
}

}  // namespace volat
