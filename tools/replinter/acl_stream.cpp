/*
 * Turns the "ACL" INI value into an ACL replication client and drives it on the worker's schedule.
 * Create splits and checks the value, makes the client and leaves the stream waiting to open.
 * Start and Stop, and OnACLNotify (called by the client with this stream as user data), share
 * mustOpen_, attempted_ and lastOpenAttempt_. Valid or changed ACLs are handed to
 * CStreamMan::SetOutStreamACL. Failure reports close the client and set mustOpen_ so that a later
 * Start retries.
 */
#include "tools/replinter/acl_stream.h"

#include <cstring>
#include <new>

#include "platform/tick_count.h"
#include "tools/replinter/stream_man.h"
#include "tools/replinter/wrapper.h"

namespace nm_TqReplInter {

TqErr CACLStream::Create(const char* value, const std::string& outStreamNames, CStreamMan* man,
                         uint32_t reopenDelay, std::unique_ptr<CACLStream>* out) {
  // Emptied first, so every failing return leaves the caller with no stream.
  out->reset();
  const std::string text = value ? value : "";
  const size_t first = text.find(';');
  // Example "acl;;dbs": first is 3 and second is 4, which gives the name "acl", an empty scheme
  // and the DB connection string "dbs". ";s;dbs" stops here because first is 0.
  if (first == std::string::npos || first == 0) return TQERR_COMMON_WRONG_INI_PARAMETER;
  const size_t second = text.find(';', first + 1);
  if (second == std::string::npos) return TQERR_COMMON_WRONG_INI_PARAMETER;
  // Without a DB connection string every open would fail and no out-stream would ever get its
  // ACL: refused like a missing field.
  if (second + 1 == text.size()) return TQERR_COMMON_WRONG_INI_PARAMETER;
  const std::string scheme = text.substr(first + 1, second - first - 1);
  if (!scheme.empty())
    TQLOG_GATED(TqLogWarningEx, kLog, "non empty scheme name %s for acl stream is ignored",
                scheme.c_str());

  std::unique_ptr<CACLStream> stream(new (std::nothrow) CACLStream);
  if (!stream) return TQERR_COMMON_NO_MEMORY;
  stream->name_ = text.substr(0, first);
  stream->dbConnect_ = text.substr(second + 1);
  stream->reopenDelay_ = reopenDelay;
  if (TqErr err = TqReplACLCreate(&stream->client_)) return err;
  // The client keeps its default table name.
  TqREPLACLSetParameters(stream->client_, stream->name_.c_str(), nullptr);
  stream->mustOpen_ = true;
  stream->attempted_ = false;
  stream->outStreamNames_ = outStreamNames;
  stream->man_ = man;
  *out = std::move(stream);
  return 0;
}

CACLStream::~CACLStream() {
  if (client_) TqReplACLFree(client_);
  client_ = nullptr;
}

void CACLStream::Start(TQMQ_CONN_HANDLE mq) {
  if (!mustOpen_) return;
  const uint32_t now = platform::tickCount();
  // Unsigned subtraction keeps the elapsed time right across a tick-count wraparound. With a delay
  // of 5000, an attempt 4000 ms after the last one is skipped and one 5500 ms after is made;
  // exactly 5000 still waits because of the <=.
  if (attempted_ && now - lastOpenAttempt_ <= reopenDelay_) return;
  const TqErr err = TqReplACLOpen(client_, mq, outStreamNames_.c_str(), dbConnect_.c_str(),
                                  &CACLStream::OnACLNotify, this);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't start ACL replication");
  } else {
    mustOpen_ = false;
  }
  // The time of every attempt is recorded, failed or not, so a failure waits the full delay before
  // the next try.
  attempted_ = true;
  lastOpenAttempt_ = now;
}

void CACLStream::Stop() {
  if (TqErr err = TqReplACLClose(client_))
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't stop ACL replication");
  // With attempted_ cleared, the next Start skips the delay check and opens at once.
  attempted_ = false;
  lastOpenAttempt_ = 0;
  mustOpen_ = true;
}

TqErr CACLStream::OnACLNotify(uint32_t code, const char* stream, TqACL* acl, void* user) {
  auto* self = static_cast<CACLStream*>(user);
  // Every code, known or not, returns 0 to the client.
  switch (code) {
    case TQREPLACL_TABLE_VALID:
    case TQREPLACL_CHANGED:
      if (!self->man_) break;
      if (TqErr err = self->man_->SetOutStreamACL(stream, acl))
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't set ACL to outstream %s",
                    stream ? stream : "");
      break;
    case TQREPLACL_TABLE_INVALID:
    case TQREPLACL_RESTART:
    case TQREPLACL_ERROR:
      // Opened again by Start once the reopen delay since the last attempt has passed.
      if (TqErr err = TqReplACLClose(self->client_))
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't stop ACL replication");
      self->mustOpen_ = true;
      break;
    default:
      TQLOG_GATED(TqLogWarningEx, kLog, " Unknown acl repl notif %d ", static_cast<int>(code));
      break;
  }
  return 0;
}

}  // namespace nm_TqReplInter
