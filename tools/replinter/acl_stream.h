// CACLStream: in ACL mode 0 the access-control lists of the out-streams come from a replicated
// ACL table. The ACL stream follows that table through the ACL replication client, which
// reports per out-stream name the ACL that applies to it; each reported ACL goes to the
// out-streams of that name (CStreamMan::SetOutStreamACL), which set it on their servers and may
// then be bound.
//
// Key "ACL" of section "streams": <ACL datastream>;<scheme, ignored>;<DB connection string>,
// the DB connection string naming where the client keeps the table.
//
// Two states: waiting to open (opened by the next Start once the reopen delay since the last
// attempt has passed) and open. Stop and the client's reports that the table is no longer
// usable (101, 102, 104) close it and return it to waiting; every failure is logged and
// retried that way.
//
// Only the worker thread uses it: Start in every receive cycle while connected, Stop when the
// router connection ends; the client calls OnACLNotify from inside TqReplProcessMessage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TqACLReplClient.h"
#include "TqSys.h"

namespace nm_TqReplInter {

class CStreamMan;

class CACLStream {
 public:
  // A new ACL stream from the "ACL" value for the out-stream names (each followed by ';'). 23
  // (COMMON:WRONG_INI_PARAMETER) for a value without two ';', with an empty datastream name or
  // an empty DB connection string; the ACL client's code when it cannot be made.
  static TqErr Create(const char* value, const std::string& outStreamNames, CStreamMan* man,
                      uint32_t reopenDelay, std::unique_ptr<CACLStream>* out);
  ~CACLStream();
  CACLStream(const CACLStream&) = delete;
  CACLStream& operator=(const CACLStream&) = delete;

  // Opens the ACL client when it is waiting and the reopen delay allows.
  void Start(TQMQ_CONN_HANDLE mq);
  // Closes the client; the next Start opens it again at once.
  void Stop();
  // The ACL client's callback (user: the ACL stream). Always 0.
  static TqErr OnACLNotify(uint32_t code, const char* stream, TqACL* acl, void* user);

  bool MustOpen() const { return mustOpen_; }
  const std::string& Name() const { return name_; }
  const std::string& DBConnect() const { return dbConnect_; }
  TqReplACLClient* Client() const { return client_; }

 private:
  CACLStream() = default;

  std::string name_;
  std::string dbConnect_;
  uint32_t reopenDelay_ = 0;
  TqReplACLClient* client_ = nullptr;
  bool mustOpen_ = true;
  // Tick count (ms) of the last open attempt; none while attempted_ is false.
  bool attempted_ = false;
  uint32_t lastOpenAttempt_ = 0;
  std::string outStreamNames_;
  CStreamMan* man_ = nullptr;
};

}  // namespace nm_TqReplInter
