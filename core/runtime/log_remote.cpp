/*
 * Sends log lines as UDP datagrams in the syslog line format and plugs that into TqLogImpl.
 * setupRemoteLog reads the section's "remote_log" word, builds and initialises a RemoteLogImpl,
 * stores it under remoteLock_ and installs remoteLogWriter and remoteLogFlusher. Each written line
 * resolves the handle, takes a reference to the remote object under remoteLock_, writes to the
 * file as well in mode 2, and sends one datagram. Send refuses to work until Init has succeeded;
 * releaseRemote drops the log's own reference.
 */
#include "core/runtime/log_remote.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/runtime/log_impl.h"
#include "platform/net_watch.h"
#include "platform/process_info.h"
#include "platform/socket.h"

namespace NS_TqSysLog {

// ----------------------------------------------------------------------------- remote object

RemoteLogImpl::~RemoteLogImpl() {
  if (socket_ >= 0) platform::socketClose(socket_);
}

TqErr RemoteLogImpl::Init(const char* section, CIniImpl* ini) {
  // A second Init after a success changes nothing and returns 0.
  if (ready_) return 0;
  std::string host;
  // A hostname failure is only reported: the datagrams then carry an empty host field.
  if (int err = platform::localHostName(&host)) {
    systemLogF(1, "TqSysLog", 1, "couldn't get our hostname err(%i)", err);
    hostName_[0] = '\0';
  } else {
    std::snprintf(hostName_, sizeof hostName_, "%s", host.c_str());
  }

  TqIniCustGetStr(ini, applicationName_, sizeof applicationName_, section, "remote_log_appname",
                  "");
  if (!applicationName_[0]) {
    // The program's name only: the command line may carry passwords.
    const std::string name = platform::programName();
    std::strncpy(applicationName_, name.c_str(), sizeof applicationName_ - 1);
  }

  char ip[256];
  TqIniCustGetStr(ini, ip, sizeof ip, section, "remote_ip", "");
  // A missing target fails before any socket exists, so nothing needs closing.
  if (!ip[0]) return TQERR_LOG_INVALID_INI_VALUE;
  uint16_t port = static_cast<uint16_t>(TqIniCustGetInt(ini, section, "remote_port", 514));

  int s = platform::kInvalidSocket;
  if (int err = platform::udpSocketCreate(&s)) {
    systemLogF(3, "TqSysLog", 1, "Creates DGRAM socket failed err(%i)", err);
    return TQERR_CONN_SOCK_ERROR;
  }

  // Zero or a negative value keeps the system's buffer size; a failed set is reported but not
  // fatal.
  int sendBuf = TqIniCustGetInt(ini, section, "remote_log_snd_buf", 0);
  if (sendBuf > 0) {
    if (int err = platform::socketSetSendBuffer(s, sendBuf))
      systemLogF(1, "TqSysLog", 1, "Couldn't set send bufsize to %i err %i", sendBuf, err);
  }

  // A dotted address only, no name resolution; the broadcast and the null address are refused.
  uint32_t addr = 0;
  if (platform::dottedIPv4(ip, &addr) != 0 || addr == 0) {
    systemLogF(3, "TqSysLog", 1, "Not valid ip address (%s)", ip);
    // The socket is closed on a refusal, so the object stays not ready and owns no socket.
    platform::socketClose(s);
    return TQERR_LOG_INVALID_INI_VALUE;
  }
  // The fields are set only after every step succeeded, so ready_ implies a usable socket and
  // target.
  targetAddress_ = addr;
  targetPort_ = port;
  socket_ = s;
  ready_ = true;
  return 0;
}

int RemoteLogImpl::Datagram(const LogRecord* record, int32_t severity, const char* line,
                            char (&text)[kDatagramCapacity]) const {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Priority is facility user (8) plus a syslog severity: 6 by default, and 4, 3 or 2 for
  // severities 1, 2 and 3.
  int priority = 14;
  if (severity == 1) priority = 12;
  if (severity == 2) priority = 11;
  if (severity == 3) priority = 10;
  const TqTIME& t = record->time;
  const char* month = (t.month >= 1 && t.month <= 12) ? kMonths[t.month - 1] : "???";
  char stamp[32];
  int n = TqSysSNPrintf(stamp, sizeof stamp, "%s ", month);
  // The day is padded to two columns, e.g. day 5 gives "Mar  5 " and day 12 "Mar 12 ".
  n += TqSysSNPrintf(stamp + n, static_cast<int>(sizeof stamp) - n, t.day >= 10 ? "%i " : " %i ",
                     t.day);
  TqSysSNPrintf(stamp + n, static_cast<int>(sizeof stamp) - n, "%.2d:%.2d:%.2d", t.hour,
                t.minute, t.second);
  // Example: severity 2 at 5 March 14:07:09 gives "<11>Mar  5 14:07:09 host app: line".
  return TqSysSNPrintf(text, kDatagramCapacity, "<%i>%s %s %s: %s", priority, stamp, hostName_,
                       applicationName_, line);
}

TqErr RemoteLogImpl::Send(const LogRecord* record, int32_t severity, const char* line) {
  if (!record || !line) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!ready_) return TQERR_LOG_NOT_OPENED_YET;
  char text[kDatagramCapacity];
  int length = Datagram(record, severity, line, text);
  if (int err = platform::udpSendTo(socket_, targetAddress_, targetPort_, text,
                                    static_cast<size_t>(length))) {
    // No retry: the failure is reported to the system log and returned as a socket error.
    systemLogF(1, "TqSysLog", 1, "sending data failed (0x%x)", err);
    return TQERR_CONN_SOCK_ERROR;
  }
  return 0;
}

// ------------------------------------------------------------------------- log integration

TqErr TqLogImpl::setupRemoteLog(const char* section, CIniImpl* ini) {
  // Cleared first, so a failure or "no" leaves the remote mode off.
  remoteMode_ = 0;
  char value[256] = "";
  if (section && *section) TqIniCustGetStr(ini, value, sizeof value, section, "remote_log", "");
  // Only the first whitespace-delimited word counts, compared without case: "  Both extra" reads
  // as "both".
  char* word = value;
  while (*word && std::isspace(static_cast<unsigned char>(*word))) ++word;
  char* end = word;
  while (*end && !std::isspace(static_cast<unsigned char>(*end))) ++end;
  *end = '\0';
  uint32_t mode;
  // Empty or "no" returns success without touching the remote object or the writer.
  if (!*word || strcasecmp(word, "no") == 0) return 0;
  if (strcasecmp(word, "only") == 0) {
    mode = 1;
  } else if (strcasecmp(word, "both") == 0) {
    mode = 2;
  } else {
    systemLogF(1, "TqSysLog", 1, "Invalid ini value in app: %s %s", word,
               commandLineSummary().c_str());
    return TQERR_LOG_INVALID_INI_VALUE;
  }
  RemoteLogImpl* remote = new (std::nothrow) RemoteLogImpl();
  if (!remote) return TQERR_COMMON_NO_MEMORY;
  TqErr err = remote->Init(section, ini);
  // A failed Init frees only the new object; any earlier remote object and writer stay in place.
  if (err) {
    remote->Release();
    return err;
  }
  {
    std::lock_guard<std::mutex> guard(remoteLock_);
    // A replaced object is released under the lock; a writer already holding a remoteRef keeps it
    // alive until its own release.
    if (remote_) remote_->Release();
    remote_ = remote;
  }
  // The writer is installed only after remote_ is set, so remoteLogWriter finds the object.
  remoteMode_ = mode;
  writer_.store(remoteLogWriter);
  flusher_.store(remoteLogFlusher);
  return 0;
}

RemoteLogImpl* TqLogImpl::remoteRef() {
  std::lock_guard<std::mutex> guard(remoteLock_);
  if (remote_) remote_->AddRef();
  return remote_;
}

void TqLogImpl::releaseRemote() {
  RemoteLogImpl* remote;
  {
    std::lock_guard<std::mutex> guard(remoteLock_);
    remote = remote_;
    remote_ = nullptr;
  }
  if (remote) remote->Release();
}

uint32_t remoteLogWriter(TqLogImpl* handle, const LogRecord* record, int32_t severity,
                         const char* line) {
  if (!handle) return TQERR_LOG_INVALID_LOG_HANDLE;
  // An unchecked lookup; LogRef releases the added reference when the function returns.
  LogRef log(findLog(handle, false));
  if (!log) return TQERR_LOG_INVALID_LOG_HANDLE;
  RemoteLogImpl* remote = log->remoteRef();
  if (!remote) return TQERR_LOG_INVALID_LOG_HANDLE;
  // In mode 2 the file write's result is ignored; only the send's result is returned.
  if (log->remoteMode() == 2) (void)log->writeToFile(record, severity, line);
  TqErr err = remote->Send(record, severity, line);
  remote->Release();
  return err;
}

uint32_t remoteLogFlusher(TqLogImpl* handle) {
  if (!handle) return TQERR_LOG_INVALID_LOG_HANDLE;
  LogRef log(findLog(handle, false));
  if (!log) return TQERR_LOG_INVALID_LOG_HANDLE;
  RemoteLogImpl* remote = log->remoteRef();
  if (!remote) return TQERR_LOG_INVALID_LOG_HANDLE;
  // Nothing is buffered on the socket: the flusher only checks that the handle and its remote
  // object exist.
  remote->Release();
  return 0;
}

}  // namespace NS_TqSysLog
