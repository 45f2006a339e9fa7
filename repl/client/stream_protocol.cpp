// The client side of the replication protocol: the replies to OPEN and SCHEME and every message a
// server sends on the stream's channel (layouts in common/wire/repl_protocol.h, codecs in
// repl/shared/). Every handler runs under a StreamNotifyGuard; failures end in notifications,
// never in results to the caller of TqReplProcessMessage.
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/wire/repl_protocol.h"
#include "platform/tick_count.h"
#include "repl/client/library.h"
#include "repl/client/stream.h"
#include "repl/shared/repl_compression.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqReplClient {

using namespace nm_TqReplWire;
using nm_TqReplShared::Cursor;
using nm_TqReplShared::DataInfo;

namespace {

// A record position past the body.
constexpr TqErr kRecordBeyondBody = 0x13001;
// The category of the trace of each null-flag byte read.
constexpr char kNullFieldsLog[] = "NULL Fields";

// True only when data is non-null, size equals the text's length plus its terminating NUL, and
// every byte matches. "Tq_System" has 9 characters, so it matches a field of exactly 10 bytes; a
// field without the terminator or with trailing bytes does not match.
bool isText(const void* data, size_t size, const char* text) {
  return data && size == std::strlen(text) + 1 && std::memcmp(data, text, size) == 0;
}

// Reads the received fields into the record's row image.
class RecordTarget final : public nm_TqReplShared::IFieldTarget {
 public:
  // Holds a reference to the table's codec vector, not a copy, so the target must not outlive the
  // Table entry that owns the vector.
  RecordTarget(CCliRecord* record, const std::vector<nm_TqReplShared::FieldCodec>& fields)
      : record_(record), fields_(fields) {}
  // Blob fields go through SetFieldByIndex, which receives the size; every other kind is copied
  // raw into the field's slot of the row image with the size the reader gives. The index is not
  // range-checked here, so the reader must pass one below the codec count.
  TqErr SetField(uint32_t index, const void* value, size_t size) override {
    if (fields_[index].kind == nm_TqReplShared::kReadBlob)
      return record_->SetFieldByIndex(index, value, size);
    std::memcpy(record_->FieldAddress(index), value, size);
    return 0;
  }
  // A null is one flag byte per field; applyRecords zeroes all flags before each record, so a flag
  // set for one record does not carry over to the next.
  TqErr SetNull(uint32_t index) override {
    record_->NullFlags()[index] = 1;
    return 0;
  }

 private:
  CCliRecord* record_;
  const std::vector<nm_TqReplShared::FieldCodec>& fields_;
};

// A scheme name that may reach SQL text and log lines of the storages: not empty, at most 64
// characters, no quote and no control character.
TqErr checkSchemeNames(TqDBScheme* scheme) {
  // A failure to fetch a table returns at once, since no handle exists yet; any later failure for
  // that table frees its handle before returning.
  size_t tables = 0;
  if (TqErr err = TqSchemeGetTableCount(scheme, &tables)) return err;
  for (size_t t = 0; t < tables; ++t) {
    TqDBTableScheme* table = nullptr;
    if (TqErr err = TqSchemeGetTableByIndex(scheme, t, &table)) return err;
    char name[256];
    size_t size = sizeof name;
    TqErr err = TqSchemeGetTableName(table, name, &size);
    if (err == 0) err = nm_TqReplShared::checkSqlName(name);
    size_t fields = 0;
    if (err == 0) err = TqSchemeGetFieldCount(table, &fields);
    // The loop stops at the first error, and err is carried past it so the table handle is freed
    // before the error is returned.
    for (size_t f = 0; err == 0 && f < fields; ++f) {
      FieldInfo info;
      err = TqSchemeGetFieldInfoByIndex(table, f, &info);
      if (err == 0) err = nm_TqReplShared::checkSqlName(info.name);
    }
    TqSchemeFreeTableScheme(table);
    if (err) return err;
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------------------------ OPEN reply

// Runs an asynchronous reply's handler under the notification guard, unless the stream moved on
// since the request was sent; then drops the request's reference and its context.
void CStream::runReply(TqMessage* reply, void* user,
                       void (CStream::*handle)(TqMessage*, StreamNotifyGuard*),
                       void (*logNoStorage)()) {
  // The context holds the stream together with the state and generation captured when the request
  // was sent; they are compared below.
  ReplyContext ctx{};
  if (!TakeReplyContext(user, &ctx)) return;  // the stream was freed before its reply
  CStream* s = ctx.stream;
  {
    // The block ends the guard before Release drops the request's reference, so whatever the guard
    // does at its end still finds the stream alive.
    StreamNotifyGuard g(s);
    g.clear();
    // A reply from an earlier open (generation moved on) or one arriving after the state changed
    // is logged and dropped without running the handler; the reference is still released below.
    if (s->state_ != ctx.state || s->generation_ != ctx.generation) {
      TQLOG_GATED(TqLogWarningEx, kLogCategory, "Stream state was changed;stream 0x%p", s);
    } else {
      // Only NullStoragePointerX and bad_alloc become error notifications here; logNoStorage
      // supplies the reply-specific log line for the first.
      try {
        (s->*handle)(reply, &g);
      } catch (const NullStoragePointerX&) {
        logNoStorage();
        g.set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_COMMON_INVALID_OBJECT_STATE, true);
      } catch (const std::bad_alloc&) {
        g.set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_COMMON_NO_MEMORY, true);
      }
    }
  }
  s->Release();
}

void CStream::OnOpenReply(TqMessage* reply, void* user) {
  // A captureless lambda, so it converts to the plain function pointer that runReply takes.
  runReply(reply, user, &CStream::handleOpenReply, [] {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot process open reply,storage is NULL");
  });
}

// The checks run in a fixed order: category and type, server rejection, system failure, anything
// other than an S2C OPEN_ANS, then acceptOpenAns, the persistent state, the OPENED notification
// and finally automatic scheme setting.
void CStream::handleOpenReply(TqMessage* reply, StreamNotifyGuard* g) {
  const void* category = nullptr;
  size_t categorySize = 0;
  uint32_t type = 0;
  // A null reply is handled as a missing category field.
  TqErr err = reply ? TqMsgGetBinaryField(reply, kFieldCategory, &category, &categorySize)
                    : TQERR_MSG_FIELD_NOT_FOUND;
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get category of open reply message;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  if ((err = TqMsgCopyFieldUINT32(reply, kFieldType, &type)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get type of open reply message;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  bool s2c = isText(category, categorySize, kCategoryS2C);
  if (s2c && type == OPEN_FAIL_ANS) {
    const void* body = nullptr;
    size_t size = 0;
    uint32_t reason = 0;
    // When the body cannot be read or is not a u32, the rejection is still reported, with reason
    // 0.
    if (TqMsgGetBody(reply, &body, &size) != 0 ||
        nm_TqReplShared::parseU4(static_cast<const uint8_t*>(body), size, &reason) != 0) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory,
                  "Couldn't get rejection reason from open reply message;stream 0x%p", this);
      reason = 0;
    }
    // The storage learns of the rejection before the notification is set on the guard.
    storage()->OnOpenRejected(reason);
    TQLOG_GATED(TqLogErrorWithCodeEx, reason, kLogCategory,
                "Open request rejected by server;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_OPEN_REJECTED, reason, true);
    return;
  }
  // A Tq_System reply of type 0 is reported as TQERR_REPL_NO_SERVICE rather than as a wrong reply.
  if (isText(category, categorySize, "Tq_System") && type == 0) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Open stream reply failed;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_REPL_NO_SERVICE, true);
    return;
  }
  if (!s2c || type != OPEN_ANS) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong open reply received;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_MSG_SHIT_HAPPENS, true);
    return;
  }
  if ((err = acceptOpenAns(reply)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Failed to process successive open reply msg;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  // The resume state is loaded after the stream is OPENED and before the OPENED notification, so
  // it is in place when handleSchemeReply compares against it.
  if ((err = loadPersistentState()) != 0) {
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  // The previous state is kept only for the warning, in case the callback changes the stream.
  int32_t state = state_;
  // deliver returns false when the stream changed during the callback; then nothing more is done
  // with it.
  if (!deliver(TQREPL_CLIENT_NOTIF_OPENED, 0, 0, nullptr, 0, nullptr, true, "")) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "Stream state was changed;stream 0x%p,currState %d,prev state %d", this, state_,
                state);
    return;
  }
  // With TQREPL_OPEN_MANUAL_SCHEME and no scheme given yet, scheme setting waits for the caller;
  // in every other case it starts here.
  if ((flags_ & TQREPL_OPEN_MANUAL_SCHEME) && !schemeGiven_) return;
  err = selectScheme();
  if (err == 0) err = startSchemeSetting();
  // A failure to select or start the scheme is reported as SCHEME_FAILED, not as a general error.
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't start scheme setting (auto);stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_SCHEME_FAILED, err, true);
  }
}

// channel_, serverVersion_ and the state change only after version, channel, scheme and token have
// all been read and checked; the server scheme and token are replaced earlier.
TqErr CStream::acceptOpenAns(TqMessage* reply) {
  uint32_t version = 0;
  if (TqErr err = TqMsgCopyFieldUINT32(reply, kFieldVersion, &version)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get version from open reply message;stream 0x%p", this);
    return err;
  }
  // The server's version must equal protocolVersion exactly; no older or newer version is
  // accepted.
  uint32_t expected = protocolVersion(this);
  if (version != expected) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory,
                "Unsupported server version;stream 0x%p;expect_ver %u;server_ver %u", this,
                expected, version);
    return TQERR_REPL_PROTOCOL_VERSION_MISMATCH;
  }
  const void* chan = nullptr;
  size_t chanSize = 0;
  TqErr err = TqMsgGetBinaryField(reply, kFieldChan, &chan, &chanSize);
  // The channel field must hold at least 8 bytes; only the first 8 are read, as a little-endian
  // 64-bit channel id, when channel_ is set.
  if (err == 0 && chanSize < 8) err = TQERR_MSG_BAD_PARSE_BLOCK;
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get channel info from open reply message;stream 0x%p", this);
    return err;
  }
  const void* body = nullptr;
  size_t size = 0;
  TqDBScheme* scheme = nullptr;
  err = TqMsgGetBody(reply, &body, &size);
  const uint8_t* b = static_cast<const uint8_t*>(body);
  // The body is a 4-byte little-endian length followed by the scheme block, and the length must
  // equal the rest exactly: a 104-byte body must start with 100. The size < 4 test keeps the load
  // and the subtraction inside the body.
  if (err == 0 && (size < 4 || tq::loadLE32(b) != size - 4)) err = TQERR_MSG_BAD_PARSE_BLOCK;
  if (err == 0) err = TqSchemeCreateSchemeFromBlock(b + 4, size - 4, &scheme);
  // Table and field names go into the storages' SQL and log lines: a scheme whose names could
  // change what they do is refused before any storage sees it.
  if (err == 0) err = checkSchemeNames(scheme);
  // On any failure the new scheme and the previous server scheme are both freed, so a failed open
  // leaves serverScheme_ null.
  if (err) {
    TqSchemeFreeScheme(scheme);
    TqSchemeFreeScheme(serverScheme_);
    serverScheme_ = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get server scheme from open reply message;stream 0x%p", this);
    return err;
  }
  TqSchemeFreeScheme(serverScheme_);
  serverScheme_ = scheme;
  // Cleared first, so a reply without a token field leaves the stream with an empty token.
  serverToken_.clear();
  const void* token = nullptr;
  size_t tokenSize = 0;
  err = TqMsgGetBinaryField(reply, kFieldToken, &token, &tokenSize);
  if (err == 0 && tokenSize) {
    const char* t = static_cast<const char*>(token);
    // strnlen stops at the first NUL or at the field's end, so a token sent without a terminator
    // is still bounded by its field.
    serverToken_.assign(t, strnlen(t, tokenSize));
  } else if (err && err != TQERR_MSG_FIELD_NOT_FOUND) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get '%s' from open reply message;stream 0x%p", kFieldToken, this);
    return err;
  }
  channel_ = tq::loadLE64(chan);
  serverVersion_ = version;
  // The state is OPENED before the storage sees the server scheme; if the storage refuses it, the
  // error is returned with the state already changed.
  setState(TQREPL_STATE_OPENED);
  // The receive clock restarts at the open, so time since the last message is counted from here.
  lastReceive_ = platform::tickCount();
  if ((err = storage()->OnServerScheme(serverScheme_)) != 0) return err;
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Stream opened;stream 0x%p;channel 0x%I64X", this,
               channel_);
  return 0;
}

// A persistent storage keeps the resume state of the previous run: it replaces the stream's.
// A state that cannot be read fails the open; one that cannot be parsed is only logged.
TqErr CStream::loadPersistentState() {
  IReplClientStorage* st = storage();
  if (!st->IsPersistent()) return 0;
  // Two tries at most: the first uses kStateReadFirstTry bytes; on TQERR_COMMON_BUFFER_TOO_SMALL,
  // size holds the needed length, the buffer grows and the read repeats. Any error from the second
  // try fails the open.
  std::vector<uint8_t> blob(kStateReadFirstTry);
  uint64_t size = blob.size();
  TqErr err = st->ReadStateBlob(blob.data(), &size);
  if (err == TQERR_COMMON_BUFFER_TOO_SMALL) {
    blob.resize(static_cast<size_t>(size));
    err = st->ReadStateBlob(blob.data(), &size);
  }
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Failed to load previous state;stream 0x%p",
                this);
    return err;
  }
  // The size is clamped to the buffer so the parse never reads past it, even if the storage
  // reports more than it wrote.
  if (size > blob.size()) size = blob.size();
  // An empty stored state leaves resume_ unchanged.
  if (size) {
    if (TqErr parse = resume_.Read(blob.data(), static_cast<size_t>(size)))
      TQLOG_GATED(TqLogErrorWithCodeEx, parse, kLogCategory,
                  "Failed to parse previous state;stream 0x%p", this);
  }
  // A non-null resume scheme is what marks a previous run's state as present.
  if (resume_.scheme)
    TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Binary state is non-empty%s;stream 0x%p",
                 (resume_.flags & ResumeState::kStorageInvalid) ? " (invalidDb marked)" : "", this);
  else
    TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Binary state is empty;stream 0x%p", this);
  return 0;
}

// ---------------------------------------------------------------------------- SCHEME reply

void CStream::OnSchemeReply(TqMessage* reply, void* user) {
  runReply(reply, user, &CStream::handleSchemeReply, [] {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot process scheme reply,storage is NULL");
  });
}

// Builds one Table per table of the client scheme, at the same index, each with its scheme handle,
// its field codecs and a record. Any failure frees all tables built so far and returns the error.
TqErr CStream::prepareTables() {
  freeTables();
  size_t count = 0;
  if (TqErr err = TqSchemeGetTableCount(clientScheme_, &count)) return err;
  // The index into tables_ is the scheme's table index, which is also the table number carried by
  // DATA entries.
  tables_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    Table& t = tables_[i];
    TqErr err = TqSchemeGetTableByIndex(clientScheme_, i, &t.scheme);
    if (err == 0) err = nm_TqReplShared::buildFieldCodecs(t.scheme, static_cast<uint32_t>(i),
                                                          &t.fields);
    if (err == 0) err = CCliRecord::Create(t.scheme, &t.record);
    if (err) {
      freeTables();
      return err;
    }
  }
  return 0;
}

// The type is read before the category; a null reply is handled as a missing type field.
void CStream::handleSchemeReply(TqMessage* reply, StreamNotifyGuard* g) {
  uint32_t type = 0;
  TqErr err = reply ? TqMsgCopyFieldUINT32(reply, kFieldType, &type) : TQERR_MSG_FIELD_NOT_FOUND;
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get type of set scheme reply message;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  const void* category = nullptr;
  size_t categorySize = 0;
  // The result is ignored: without a category, category stays null, isText fails and only the type
  // decides below.
  TqMsgGetBinaryField(reply, kFieldCategory, &category, &categorySize);
  if (type == 0 && isText(category, categorySize, "Tq_System")) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Set scheme reply failed;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_REPL_NO_SERVICE, true);
    return;
  }
  if (type != SCHEME_ANS) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Incorrect set scheme reply received;stream 0x%p",
                this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_MSG_SHIT_HAPPENS, true);
    return;
  }
  const void* body = nullptr;
  size_t size = 0;
  uint32_t result = 0;
  err = TqMsgGetBody(reply, &body, &size);
  if (err == 0) err = nm_TqReplShared::parseU4(static_cast<const uint8_t*>(body), size, &result);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get result from set scheme reply message;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  IReplClientStorage* st = storage();
  // A non-zero result is the server's rejection code; it goes to the storage and becomes the
  // SCHEME_FAILED code.
  if (result != 0) {
    st->OnSetSchemeRejected(result);
    TQLOG_GATED(TqLogErrorWithCodeEx, result, kLogCategory,
                "Set scheme request rejected by server;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_SCHEME_FAILED, result, true);
    return;
  }

  // Existing storage data is kept only when the life number is unchanged, the client scheme equals
  // the resume state's scheme, the storage is not marked invalid and the server token is the saved
  // one. For example, the same scheme with a new token clears and recreates the storage.
  TqDBScheme* prev = resume_.scheme;
  bool sameScheme = prev && TqSchemeEqualSchemes(clientScheme_, prev);
  bool sameToken = resume_.token == serverToken_;
  bool keep = !lifeNumChanged_ && sameScheme && !(resume_.flags & ResumeState::kStorageInvalid) &&
              sameToken;
  // The resume state keeps its own copy of the client scheme.
  auto keepClientScheme = [&]() {
    TqDBScheme* copy = nullptr;
    if ((err = TqDBMakeNewPtrScheme(clientScheme_, &copy)) != 0) {
      g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
      return false;
    }
    TqSchemeFreeScheme(resume_.scheme);
    resume_.scheme = copy;
    return true;
  };
  if (keep) {
    if (!keepClientScheme()) return;
  } else {
    if (!lifeNumChanged_ && !sameScheme)
      TQLOG_GATED0(TqLogInfoEx, kLogCategory,
                   "Current schema differs from previous schema;stream 0x%p", this);
    if (!sameToken)
      TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Server token changed; old '%s', new '%s';stream 0x%p",
                   resume_.token.c_str(), serverToken_.c_str(), this);
    // The storage is cleared when there was a previous scheme and no invalid mark, or when the
    // token changed. The invalid mark is set by onReconnect right after it clears the storage, so
    // such a storage is not cleared a second time here.
    if ((prev && !(resume_.flags & ResumeState::kStorageInvalid)) || !sameToken) {
      if ((err = st->ClearStorage(prev)) != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't clear storage;stream 0x%p",
                    this);
        g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
        return;
      }
    }
    // LIFE_NUM_CHANGED is delivered after the clear and before the storage is recreated; a
    // callback that changes the stream ends the handling with TQERR_REPL_OBJECT_CHANGED.
    if (lifeNumChanged_ &&
        !deliver(TQREPL_CLIENT_NOTIF_LIFE_NUM_CHANGED, 0, 0, nullptr, 0, nullptr, true, "")) {
      g->set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_REPL_OBJECT_CHANGED, true);
      return;
    }
    if ((err = st->CreateStorage(clientScheme_)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't create storage;stream 0x%p",
                  this);
      g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
      return;
    }
    size_t tables = 0;
    TqSchemeGetTableCount(clientScheme_, &tables);
    // Revisions restart at zero, one per table; if the life number is unchanged they are then
    // replaced by the storage's own, whose count need not match the table count.
    resume_.revisions.assign(tables, 0);
    if (!keepClientScheme()) return;
    if (!lifeNumChanged_) {
      const int64_t* revs = nullptr;
      uint64_t n = st->GetRevisions(&revs);
      if (revs && n) resume_.revisions.assign(revs, revs + n);
    }
    // Cleared only on this path; the keep path already requires it to be false.
    lifeNumChanged_ = false;
  }

  // Both paths end here: the storage is initialised with the client scheme and the per-table
  // records are rebuilt.
  err = st->InitWithScheme(clientScheme_);
  if (err == 0) err = prepareTables();
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Cannot init db using scheme;stream 0x%p",
                this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  // Only after full success is the state SCHEME_SET, the invalid mark dropped and the server token
  // saved; the save's result is not checked.
  setState(TQREPL_STATE_SCHEME_SET);
  resume_.flags &= ~ResumeState::kStorageInvalid;
  resume_.token = serverToken_;
  saveResumeState(false);
  // A statistics registration failure is only logged and does not stop the stream.
  if (TqErr e = stats_.Register(this, name_, serverAddress_, state_, clientScheme_))
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot register statistics;stream name %s,error - %s",
                name_.c_str(), TqErrGetDescrStr(e));
  else
    TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Statistics was registered;stream name %s",
                 name_.c_str());
  lastReceive_ = platform::tickCount();
  TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Scheme is set;stream 0x%p;channel 0x%I64X", this,
               channel_);

  int32_t state = state_;
  if (!deliver(TQREPL_CLIENT_NOTIF_SCHEME_IS_SET, 0, 0, nullptr, 0, nullptr, true, "")) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "Stream state was changed;stream 0x%p,currState %d,prev state %d", this, state_,
                state);
    return;
  }
  // Without TQREPL_OPEN_MANUAL_REQUEST, data is requested at once.
  if (!(flags_ & TQREPL_OPEN_MANUAL_REQUEST)) autoRequest(g);
}

// ---------------------------------------------------------------------- server messages

bool CStream::Offer(IReplLLMsg* msg, const char* from, uint64_t channel) {
  // Returns false only when the message belongs to another stream: a different channel, no server
  // address yet, or another sender. Every message that passes that test is consumed, true, even
  // when handling it fails.
  bool mustClose = false;
  uint32_t closeReason = 0;
  bool delivered = false;
  {
    // The guard's block ends before the close below, so its notification is out first and reportTo
    // can tell whether it arrived.
    StreamNotifyGuard g(this);
    g.clear();
    // The empty test means a stream without a server address never matches, not even an empty
    // sender.
    if (channel != channel_ || serverAddress_.empty() || serverAddress_ != from) return false;
    uint32_t type = 0;
    if (TqErr err = msg->GetType(&type)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                  "Couldn't get type of my channel's message;stream 0x%p", this);
      g.set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
      return true;
    }
    uint32_t now = platform::tickCount();
    bool streaming = state_ == TQREPL_STATE_SNAPSHOT || state_ == TQREPL_STATE_ONLINE;
    // While streaming, a PING does not count as traffic; in other states it does. Only DATA and
    // CLEAR_DELETED during SNAPSHOT refresh lastData_.
    if (!(type == PING && streaming)) lastReceive_ = now;
    if (state_ == TQREPL_STATE_SNAPSHOT && (type == DATA || type == CLEAR_DELETED))
      lastData_ = now;
    try {
      switch (type) {
        case DATA:
          TQLOG_GATED0(TqLogInfoEx, kLogCategory, "DATA message received;stream 0x%p", this);
          onData(msg, &g);
          break;
        case PING:
          if (streaming)
            TQLOG_GATED(TqLogWarningEx, kLogCategory, "Incorrect PING message skipped;stream 0x%p",
                        this);
          else
            TQLOG_GATED0(TqLogInfoEx, kLogCategory, "PING message received;stream 0x%p", this);
          break;
        case COUNTED_PING:
          onCountedPing(msg, &g);
          break;
        case CLOSE:
          onClose(msg, &g);
          break;
        case CLEAR_DELETED:
          onClearDeleted(msg, &g);
          break;
        case RECONNECT:
          onReconnect(msg, &g);
          break;
        default:
          TQLOG_GATED(TqLogWarningEx, kLogCategory,
                      "Unknown message received from my channel;stream 0x%p;type %u", this, type);
          break;
      }
    } catch (const StreamMustBeClosedX& x) {
      mustClose = true;
      closeReason = x.reason;
      g.reportTo(&delivered);
    } catch (const NullStoragePointerX&) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Cannot process message,storage is NULL");
      g.set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_COMMON_INVALID_OBJECT_STATE, true);
    } catch (const std::bad_alloc&) {
      g.set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_COMMON_NO_MEMORY, true);
    }
  }
  // The close follows the notification only when it reached the stream unchanged: a callback
  // that closed or reopened the stream meanwhile has decided already.
  if (mustClose && delivered) {
    // A reference is held across the close so the object outlives closeProcessing and the unlock;
    // the stream itself is the lock.
    AddRef();
    {
      std::lock_guard<CStream> hold(*this);
      closeProcessing(closeReason);
    }
    Release();
  }
  return true;
}

// Sets apply only when both session and counter match. A wrong session is skipped with a warning.
// A wrong counter (expected 5, message 7) is skipped and a fresh data request is sent; a failing
// request becomes REQUEST_FAILED. Callers go by apply, not by the return value.
bool CStream::checkSessionAndCounter(IReplLLMsg* msg, const char* what, StreamNotifyGuard* g,
                                     bool* apply) {
  *apply = false;
  const uint8_t* chan = nullptr;
  if (TqErr err = msg->GetChan(&chan)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get session_id from %s message;stream 0x%p", what, this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return false;
  }
  // Session and counter come from the message's channel bytes.
  ChannelInfo info = loadChannelInfo(chan);
  if (info.session != session_) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "%s with wrong session_id received. Message skipped;stream 0x%p;session %d;"
                "msg_session %d",
                what, this, session_, info.session);
    return false;
  }
  if (info.counter != expectedCounter_) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "%s with wrong counter received. Starting new session..;stream 0x%p;counter %u;"
                "msg_counter %u",
                what, this, expectedCounter_, info.counter);
    if (TqErr err = requestData()) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Data request failed;stream 0x%p",
                  this);
      g->set(TQREPL_CLIENT_NOTIF_REQUEST_FAILED, err, true);
    }
    return false;
  }
  *apply = true;
  return true;
}

// The data info is required, while RDI2 and null flags may be absent. The header must be at least
// kDataHeadSize bytes. A body is read only when the head's size is non-zero, and without one only
// the revisions are updated.
void CStream::onData(IReplLLMsg* msg, StreamNotifyGuard* g) {
  if (state_ != TQREPL_STATE_SNAPSHOT && state_ != TQREPL_STATE_ONLINE) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "Stream not ready for receive DATA. Message skipped;stream 0x%p;state %d", this,
                state_);
    return;
  }
  bool apply = false;
  checkSessionAndCounter(msg, "DATA", g, &apply);
  if (!apply) return;
  ProfileScope profile(profiler_, kTpData);
  IReplClientStorage* st = storage();

  const void* info = nullptr;
  size_t infoSize = 0;
  const void* rdi2 = nullptr;
  size_t rdi2Size = 0;
  const void* nulls = nullptr;
  size_t nullSize = 0;
  const void* body = nullptr;
  size_t bodySize = 0;
  ReplDataHead head;
  TqErr err = msg->GetDataInfo(&info, &infoSize);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get header from DATA message;stream 0x%p", this);
  } else if ((err = msg->GetRDI2(&rdi2, &rdi2Size)) != 0 && err != TQERR_MSG_FIELD_NOT_FOUND) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get header2 from DATA message;stream 0x%p", this);
  } else if ((err = msg->GetNullFields(&nulls, &nullSize)) != 0 &&
             err != TQERR_MSG_FIELD_NOT_FOUND) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't get null fields from DATA message;stream 0x%p", this);
  } else if (infoSize < kDataHeadSize) {
    err = TQERR_MSG_BAD_PARSE_BLOCK;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Error in processing header of DATA message;stream 0x%p", this);
  } else {
    err = 0;
    head = loadDataHead(static_cast<const uint8_t*>(info));
    // A message flagged ONLINE is a protocol error in any state but ONLINE.
    if ((head.flags & kDataOnline) && state_ != TQREPL_STATE_ONLINE) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory,
                  "Received DATA message with ONLINE flag not in ON_LINE state;stream 0x%p", this);
      err = TQERR_REPL_PROTOCOL_ERROR;
    } else if (head.size != 0) {
      const void* raw = nullptr;
      size_t rawSize = 0;
      if ((err = msg->GetBody(&raw, &rawSize)) != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                    "Couldn't get body from DATA message;stream 0x%p", this);
      } else if (head.compression == kCompressionNone) {
        // Without compression the raw body must be exactly the announced size.
        if (rawSize != head.size) {
          TQLOG_GATED(TqLogErrorEx, kLogCategory,
                      "Incorrect msg; bodySize (%d) isn't equal to decmpressedSzie(%d)  when "
                      "COMPRESSION_NONE",
                      static_cast<int>(rawSize), static_cast<int>(head.size));
          err = TQERR_REPL_PROTOCOL_ERROR;
        } else {
          body = raw;
          bodySize = rawSize;
        }
      } else {
        // Decompresses into the member buffer, reused from message to message; body points into
        // it, so it stays valid only until the next decompression.
        err = nm_TqReplShared::decompressBody(static_cast<const uint8_t*>(raw), rawSize,
                                              head.compression, head.size, &decompressed_);
        if (err == 0) {
          body = decompressed_.data();
          bodySize = decompressed_.size();
        }
      }
    }
  }
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't parse DATA message;stream 0x%p",
                this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  // An empty null-flag field is taken as none.
  if (nullSize == 0) nulls = nullptr;
  // An empty null field is passed on as no null data at all.
  dataFlags_ = head.flags;

  if (body) {
    err = applyBody(st, static_cast<const uint8_t*>(body), bodySize,
                    static_cast<const uint8_t*>(info), infoSize, head.flags, rdi2, rdi2Size,
                    static_cast<const uint8_t*>(nulls), nullSize);
    // A callback changed the stream: no error notification, no ACK and no counter step follow.
    if (err == TQERR_REPL_OBJECT_CHANGED) {
      TQLOG_GATED(TqLogWarningEx, kLogCategory,
                  "DATA message record(s) processing cancelled;stream 0x%p", this);
      return;
    }
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                  "Error in processing DATA message record(s);stream 0x%p", this);
      g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
      return;
    }
  } else if ((err = st->UpdateRevisions(rdi2, rdi2Size, head.flags)) != 0) {
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  // The ACK is sent only when the server asks for it; a failed post is an error and leaves the
  // counter where it was.
  if (head.flags & kDataAckWanted) {
    if ((err = postAck()) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't post ACK message;stream 0x%p",
                  this);
      g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
      return;
    }
  }
  // The counter advances only after the data was applied and any ACK posted, so after a failure
  // the next message must carry the same counter.
  ++expectedCounter_;
  // At the end of the snapshot, an online-capable stream turns ONLINE once, with a notification.
  // Otherwise the stream posts CLOSE (a failure is only logged), notifies CLOSE_ON_COMPLETE and
  // throws so Offer closes it with reason 0.
  if (head.flags & kDataEndOfSnapshot) {
    if (flags_ & (TQREPL_OPEN_ONLINE | TQREPL_OPEN_START_ONLINE)) {
      if (state_ != TQREPL_STATE_ONLINE) {
        setState(TQREPL_STATE_ONLINE);
        TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Stream is on-line;stream 0x%p", this);
        g->set(TQREPL_CLIENT_NOTIF_ONLINE, 0);
      }
    } else {
      TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Snapshot successfully received;stream 0x%p", this);
      if (postClose(0) != 0)
        TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't post CLOSE message;stream 0x%p", this);
      g->set(TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE, 0);
      throw StreamMustBeClosedX{0};
    }
  }
}

// DATA_BEGIN is delivered first; if it reports a change, nothing is applied. A data-info parse
// failure returns without DATA_END. Otherwise DATA_END is delivered after the tables, whatever
// their result; a change it reports turns success into TQERR_REPL_OBJECT_CHANGED but does not
// replace an earlier error.
TqErr CStream::applyBody(IReplClientStorage* st, const uint8_t* body, size_t size,
                         const uint8_t* dataInfo, size_t infoSize, uint32_t flags,
                         const void* rdi2, size_t rdi2Size, const uint8_t* nulls,
                         size_t nullSize) {
  profiler_.Start(kTpBeginTrans);
  bool begun = deliver(TQREPL_CLIENT_NOTIF_DATA_BEGIN, 0, 0, nullptr, 0, nullptr, true, "");
  profiler_.Stop(kTpBeginTrans);
  if (!begun) return TQERR_REPL_OBJECT_CHANGED;
  // Busy retries restart for each DATA message.
  st->ResetBusyRetries();
  DataInfo info;
  TqErr err = nm_TqReplShared::parseDataInfo(dataInfo, infoSize,
                                             static_cast<uint32_t>(tables_.size()), &info);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Couldn't parse data info; stream 0x%p",
                this);
    return err;
  }
  (void)flags;
  profiler_.Start(kTpProcessTables);
  // Each retry is a whole new transaction, since applyTables rolls back on failure; it repeats
  // while the storage is busy and DecBusyRetries still returns non-zero, pausing between tries.
  for (;;) {
    err = applyTables(st, info, body, size, rdi2, rdi2Size, nulls, nullSize);
    if ((err == TQERR_DB_BUSY || err == TQERR_DB_BUSY_NO_ROLLBACK) && st->DecBusyRetries() != 0) {
      streamSleep(busyRetryPause());
      continue;
    }
    break;
  }
  profiler_.Stop(kTpProcessTables);
  // After a change of the stream (a callback closed or reopened it) nothing more goes to it.
  if (err == TQERR_REPL_OBJECT_CHANGED) return err;
  profiler_.Start(kTpCommit);
  bool same = deliver(TQREPL_CLIENT_NOTIF_DATA_END, 0, 0, nullptr, 0, nullptr, true, "");
  profiler_.Stop(kTpCommit);
  if (err == 0 && !same) err = TQERR_REPL_OBJECT_CHANGED;
  return err;
}

// One storage transaction covers every table of the message and the revision update, and it ends
// in a commit or a rollback.
TqErr CStream::applyTables(IReplClientStorage* st, const DataInfo& info, const uint8_t* body,
                           size_t size, const void* rdi2, size_t rdi2Size, const uint8_t* nulls,
                           size_t nullSize) {
  profiler_.Start(kTpStorageBegin);
  TqErr err = st->BeginTransaction();
  profiler_.Stop(kTpStorageBegin);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't begin transaction for process received data;stream 0x%p", this);
    return err;
  }
  // The entries by table; a later entry of a table replaces an earlier one.
  std::vector<const ReplTableEntry*> present(tables_.size(), nullptr);
  for (const ReplTableEntry& e : info.entries) present[e.table] = &e;
  const bool reduced = (info.head.flags & kDataReducedDeleted) != 0;
  // Tables are applied in index order, not in the order of the wire entries.
  for (uint32_t t = 0; t < present.size() && err == 0; ++t) {
    const ReplTableEntry* e = present[t];
    if (!e) continue;
    // Offsets are checked against the body and null sizes before cursors are made; an offset equal
    // to the size is accepted and leaves nothing to read.
    if (e->recordsOffset > size) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory,
                  "Couldn't set records parser index;stream 0x%p;table_idx %u", this, t);
      err = TQERR_COMMON_WRONG_ARGUMENTS;
      break;
    }
    if (nulls && e->nullOffset > nullSize) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory,
                  "Couldn't set NULLs parser index;stream 0x%p;table_idx %u", this, t);
      err = TQERR_COMMON_WRONG_ARGUMENTS;
      break;
    }
    Cursor bodyCursor{body, size, e->recordsOffset};
    Cursor nullCursor{nulls, nulls ? nullSize : 0, nulls ? e->nullOffset : 0};
    err = applyRecords(st, t, *e, &bodyCursor, nulls ? &nullCursor : nullptr, reduced);
    // A TQERR_COMMON_CANCEL_ENUM ends that table's records without error, and the loop goes on to
    // the next table.
    if (err == TQERR_COMMON_CANCEL_ENUM) err = 0;
    if (err) {
      if (err != TQERR_REPL_OBJECT_CHANGED)
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                    "Couldn't process table records;table %d;stream 0x%p", static_cast<int>(t),
                    this);
      break;
    }
    // TABLE_END follows only tables whose entry marks their end; a change reported by it stops the
    // loop with TQERR_REPL_OBJECT_CHANGED.
    if (e->endOfTable &&
        !deliver(TQREPL_CLIENT_NOTIF_TABLE_END, 0, t, nullptr, 0, nullptr, true, ""))
      err = TQERR_REPL_OBJECT_CHANGED;
  }
  // The revisions are updated inside the same transaction, after every table succeeded.
  if (err == 0) err = st->UpdateRevisions(rdi2, rdi2Size, info.head.flags);
  if (err == 0 && (err = st->Commit()) != 0)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't commit transaction after process received data;stream 0x%p", this);
  if (err) {
    // Every failure, a failed commit included, ends the storage's transaction: its revisions
    // go back to the committed ones and the next DATA can begin its own.
    if (TqErr rb = st->Rollback(err != TQERR_DB_BUSY_NO_ROLLBACK))
      TQLOG_GATED(TqLogErrorWithCodeEx, rb, kLogCategory,
                  "Couldn't rollback data processing transaction;stream 0x%p", this);
    else
      TQLOG_GATED0(TqLogInfoEx, kLogCategory, "Rollback transaction");
  }
  return err;
}

// The table's single record object is reused for every record: it is cleared once per table and
// its null flags are zeroed per record. Each record is parsed, passed read-only to the storage,
// shown to the RECORD callback and counted in the table's statistics.
TqErr CStream::applyRecords(IReplClientStorage* st, uint32_t table, const ReplTableEntry& entry,
                            Cursor* body, Cursor* nulls, bool reduced) {
  CCliRecord* rec = tables_[table].record;
  const std::vector<nm_TqReplShared::FieldCodec>& fields = tables_[table].fields;
  rec->Clear();
  RecordTarget target(rec, fields);
  // One clock reading per step of a record: it stops one counter, starts the next and gives
  // the millisecond ticks of the table's statistics; the reading that ends a record's
  // statistics starts the next record's parse.
  uint64_t now = TimeProfiler::Now();
  for (uint32_t i = 0; i < entry.records; ++i) {
    // A cursor already past its data fails the record with kRecordBeyondBody.
    if (body->pos > body->size) return kRecordBeyondBody;
    profiler_.Start(kTpParse, now);
    std::memset(rec->NullFlags(), 0, rec->FieldCount());
    nm_TqReplShared::RecordRead read;
    // The null cursor's start is noted so the bytes this record consumed can be logged after a
    // successful parse.
    const size_t nullsAt = nulls ? nulls->pos : 0;
    TqErr err = nm_TqReplShared::readRecord(fields, reduced, body, nulls, &target, &read);
    now = TimeProfiler::Now();
    profiler_.Stop(kTpParse, now);
    const uint32_t started = platform::tickOfCounter(now);
    // On success each null-flag byte the record consumed is logged under the NULL Fields category.
    if (nulls && err == 0) {
      for (size_t at = nullsAt; at < nulls->pos; ++at)
        TQLOG_GATED0(TqLogInfoEx, kNullFieldsLog, "Parse NULL fields %d",
                     static_cast<int>(nulls->data[at]));
    } else if (nulls && read.failedField != read.fields) {
      // Every field was read but the null data ended: the field whose byte was missing.
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                  "Parse NULL flag failed; tableIdx %d; fieldIdx %P", static_cast<int>(table),
                  size_t{8} * nulls->left());
      return err;
    }
    if (err) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                  "Record parsing failed; tableIdx %d, recNo %d, fieldNo %d",
                  static_cast<int>(table), static_cast<int>(i),
                  static_cast<int>(read.failedField));
      return err;
    }
    // The record is read-only only while the storage handles it, and writable again for the next
    // parse.
    rec->SetReadOnly(true);
    err = st->ProcessRecord(table, rec, read.deleted);
    rec->SetReadOnly(false);
    // A record with an incorrect revision is skipped, with no callback and no statistics; the
    // clock is re-read so the next parse's timing starts now.
    if (err == TQERR_REPL_CLIENT_INCORRECT_REVISION) {
      now = TimeProfiler::Now();
      continue;
    }
    if (err) {
      if (err != TQERR_REPL_OBJECT_CHANGED)
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Record processing failed; tableIdx %d",
                    static_cast<int>(table));
      return err;
    }
    // The record callback may close the stream, which frees the table's record: nothing of it
    // is touched once the delivery reports a change.
    profiler_.Start(kTpUserCallback);
    const bool same = deliver(TQREPL_CLIENT_NOTIF_RECORD, 0, table, nullptr, 0, rec, false, "");
    now = TimeProfiler::Now();
    profiler_.Stop(kTpUserCallback, now);
    if (!same) return TQERR_REPL_OBJECT_CHANGED;
    profiler_.Start(kTpStat, now);
    // The statistics' start tick is the end of the parse and their end tick the end of the
    // callback: a parse ending at 100 ms with a callback ending at 103 ms gives 100 and 103.
    stats_.UpdateTable(table, rec, rec->Image(), read.deleted, started, platform::tickOfCounter(now));
    now = TimeProfiler::Now();
    profiler_.Stop(kTpStat, now);
  }
  return 0;
}

// Unlike the other handlers, a wrong state only warns and the counter check still runs; the
// counter advances when session and counter match.
void CStream::onCountedPing(IReplLLMsg* msg, StreamNotifyGuard* g) {
  if (state_ != TQREPL_STATE_SNAPSHOT && state_ != TQREPL_STATE_ONLINE)
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "Stream not ready for receive COUNTED_PING;stream 0x%p;state %d", this, state_);
  bool apply = false;
  checkSessionAndCounter(msg, "COUNTED_PING", g, &apply);
  if (apply) ++expectedCounter_;
}

// The counter advances right after the session and counter check, before the body is examined, so
// an empty or unparsable body still uses up its counter.
void CStream::onClearDeleted(IReplLLMsg* msg, StreamNotifyGuard* g) {
  if (state_ != TQREPL_STATE_SNAPSHOT && state_ != TQREPL_STATE_ONLINE) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory,
                "Stream not ready for receive CLEAR_DELETED;stream 0x%p;state %d", this, state_);
    return;
  }
  bool apply = false;
  checkSessionAndCounter(msg, "CLEAR_DELETED", g, &apply);
  if (!apply) return;
  ++expectedCounter_;
  const void* body = nullptr;
  size_t size = 0;
  if (msg->GetBody(&body, &size) != 0 || size == 0) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "CLEAR_DELETED with empty body received. Message skipped;stream 0x%p", this);
    return;
  }
  std::vector<TableRevision> pairs;
  TqErr err = nm_TqReplShared::parseClearDeleted(static_cast<const uint8_t*>(body), size, &pairs);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't parse clear deleted message body;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  if (pairs.empty()) {
    TQLOG_GATED(TqLogWarningEx, kLogCategory,
                "CLEAR_DELETED request without table(s) received;stream 0x%p", this);
    return;
  }
  // Every pair is checked before any storage runs: a table the client does not have is the
  // server's fault, and nothing is cleared.
  for (const TableRevision& p : pairs) {
    if (p.table >= tables_.size()) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Couldn't clear deleted;stream 0x%p;tblIdx %u;rev 0x%I64d",
                  this, p.table, p.revision);
      g->set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_REPL_PROTOCOL_ERROR, true);
      return;
    }
  }
  IReplClientStorage* st = storage();
  if ((err = st->BeginTransaction()) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't begin transaction for clear deleted;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  // All pairs are cleared in one transaction, and the first failure stops the loop.
  for (const TableRevision& p : pairs) {
    if ((err = st->ClearDeleted(clientScheme_, p.table, p.revision)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                  "Couldn't clear deleted;stream 0x%p;tblIdx %u;rev 0x%I64d", this, p.table,
                  p.revision);
      break;
    }
  }
  if (err == 0 && (err = st->Commit()) != 0)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory,
                "Couldn't commit clear deleted transaction;stream 0x%p", this);
  if (err) {
    if (TqErr rb = st->Rollback(true))
      TQLOG_GATED(TqLogErrorWithCodeEx, rb, kLogCategory,
                  "Couldn't rollback clear deleted transaction;stream 0x%p", this);
  }
  // The resume state is saved even after a failed or rolled-back clear; its own error is reported
  // only when the clear succeeded.
  TqErr saved = saveResumeState(true);
  if (err == 0) err = saved;
  if (err) {
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  // The notification carries the message's raw body as its data.
  g->set(TQREPL_CLIENT_NOTIF_DELETED_CLEARED, 0);
  g->setData(body, size);
}

// Ignored before the stream is OPENED. The reason is read only from a body of exactly 4 bytes; any
// other body gives TQERR_NOT_OK. A redirect address, when present, becomes the notification's
// text.
void CStream::onClose(IReplLLMsg* msg, StreamNotifyGuard* g) {
  if (state_ < TQREPL_STATE_OPENED) return;
  const void* body = nullptr;
  size_t size = 0;
  uint32_t reason = TQERR_NOT_OK;  // when the body is not a u32
  if (msg->GetBody(&body, &size) == 0 && size == 4)
    reason = tq::loadLE32(static_cast<const uint8_t*>(body));
  const char* redirect = nullptr;
  if (msg->GetRedirectAddress(&redirect) == 0) g->setText(redirect);
  TQLOG_GATED(TqLogWarningEx, kLogCategory, "Stream is being closed by server;stream 0x%p,reason %s(0x%x)",
              this, TqErrGetDescrStr(reason), reason);
  g->set(TQREPL_CLIENT_NOTIF_CLOSED, reason);
  // Offer catches this and closes the stream once the CLOSED notification has reached it
  // unchanged.
  throw StreamMustBeClosedX{reason};
}

// The body must be exactly one byte; a non-zero byte clears the storage and marks it invalid
// before the storage's OnReconnect runs. After success the stream notifies CLOSED with
// TQERR_REPL_RECONNECT and throws so Offer closes it.
void CStream::onReconnect(IReplLLMsg* msg, StreamNotifyGuard* g) {
  if (state_ < TQREPL_STATE_OPENED) return;
  const void* body = nullptr;
  size_t size = 0;
  if (msg->GetBody(&body, &size) != 0 || size != 1) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MSG_BAD_PARSE_BLOCK, kLogCategory,
                "Couldn't parse RECONNECT body message;stream 0x%p", this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, TQERR_MSG_BAD_PARSE_BLOCK, true);
    return;
  }
  IReplClientStorage* st = storage();
  TqErr err = 0;
  if (*static_cast<const uint8_t*>(body) != 0) {
    err = st->ClearStorage(clientScheme_);
    // The mark is set whether or not the clear succeeded; handleSchemeReply uses it to refuse
    // keeping old data and to skip a second clear.
    resume_.flags |= ResumeState::kStorageInvalid;
  }
  if (err == 0) err = st->OnReconnect(clientScheme_, 0);
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLogCategory, "Cannot process RECONNECT;stream 0x%p",
                this);
    g->set(TQREPL_CLIENT_NOTIF_ERROR, err, true);
    return;
  }
  TQLOG_GATED(TqLogWarningEx, kLogCategory, "Stream is being closed because of reconnect;stream 0x%p;",
              this);
  g->set(TQREPL_CLIENT_NOTIF_CLOSED, TQERR_REPL_RECONNECT);
  throw StreamMustBeClosedX{TQERR_REPL_RECONNECT};
}

}  // namespace nm_TqReplClient
