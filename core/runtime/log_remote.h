// Remote log: every line of a log sent as one BSD syslog datagram (RFC 3164) over UDP.
//
// Datagram text, at most 1023 characters (cut beyond):
//   "<PRI>Mmm dd hh:mm:ss HOST APP: LINE"
// PRI is the user-level facility with the line's severity: 14 info, 12 warning, 11 error,
// 10 fatal (critical). The day is two characters ("Jul  4"). HOST is this computer's name, APP
// the "remote_log_appname" (default: the program's file name) and LINE the log's own line.
//
// An object is made by the log's open and released by its close; a writer takes a reference
// for the duration of a send.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/rc.h"
#include "TqSys.h"

namespace NS_TqSysLog {

class RemoteLogImpl : public tq::RefCounted<IRc> {
 public:
  RemoteLogImpl() = default;
  ~RemoteLogImpl() override;

  // Reads the remote keys of the section: 0, or 0x2006 (socket), 0x5002 (no or bad address).
  TqErr Init(const char* section, CIniImpl* ini);
  // Sends one line: 0x2 null arguments, 0x5001 not ready, 0x2006 not sent.
  TqErr Send(const LogRecord* record, int32_t severity, const char* line);
  static constexpr int kDatagramCapacity = 1024;
  // The datagram text for a line, cut to 1023 characters; returns its length.
  int Datagram(const LogRecord* record, int32_t severity, const char* line,
               char (&text)[kDatagramCapacity]) const;

  bool ready() const { return ready_; }
  const char* hostName() const { return hostName_; }
  const char* applicationName() const { return applicationName_; }

 private:
  char hostName_[256] = {};
  uint32_t targetAddress_ = 0;  // network byte order
  uint16_t targetPort_ = 0;
  int socket_ = -1;
  char applicationName_[261] = {};
  bool ready_ = false;
};

}  // namespace NS_TqSysLog
