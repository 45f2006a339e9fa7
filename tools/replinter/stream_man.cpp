/*
 * Builds and drives the intermediary's streams from the process INI section "streams". LoadFromIni
 * reads the scalar options, then walks the section once for each entry of kStreamTypes. enumEntry
 * passes each matching key to loadEntry, which parses the <name>;<scheme>;<connect> value, creates
 * and initializes a stream and appends it to streams_. After the load, the tick, idle, close,
 * filter and ACL methods fan out over streams_ and their out-streams in load order. The manager is
 * published through g_streamMan, which the destructor resets only while it still points to that
 * instance.
 */
#include "tools/replinter/stream_man.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "tools/replinter/filter_stream.h"

namespace nm_TqReplInter {

namespace {

constexpr const char* kSection = "streams";
CStreamMan* g_streamMan = nullptr;
// Holds 1000 ms until LoadFromIni reads "reopen"; negative INI values are stored as 0.
uint32_t g_reopenDelay = 1000;

}  // namespace

// The order of this table is the order in which LoadFromIni creates streams, so every "filter"
// entry is made before any "stream" entry. Code 4 is the only one CreateStream builds as a
// CFilterStream.
const StreamType kStreamTypes[6] = {
    {"filter", 4, kTypeStoreOnly | kTypeRemoveDeleted},
    {"stream", 1, 0},
    {"streamSI", 2, kTypeStrictInsert},
    {"terminator", 3, kTypeStoreOnly | kTypeRemoveDeleted},
    {"istream", 5, kTypeIsam},
    {"ostream", 6, kTypeIsam | kTypeOnlineServer},
};

CStreamMan* TheStreamMan() { return g_streamMan; }
uint32_t ReopenDelay() { return g_reopenDelay; }

// Carries one enumeration pass through the C callback. err keeps the first loadEntry failure, and
// LoadFromIni checks it instead of the enumeration's return code.
struct CStreamMan::LoadPass {
  CStreamMan* man;
  const StreamType* type;
  uint32_t msgTimeout;
  TqErr err;
};

// Clear releases the streams, then the ACL stream. The global is reset only if this instance is
// the one published, so a later manager stays reachable.
CStreamMan::~CStreamMan() {
  Clear();
  if (g_streamMan == this) g_streamMan = nullptr;
}

TqErr CStreamMan::LoadFromIni(uint32_t msgTimeout) {
  g_streamMan = this;
  // Any value other than 1 turns the option off; for example, 2 gives false.
  defaultOutStream_ = TqIniCustGetInt(TQINI_PROCESS, kSection, "default_out_stream", 1) == 1;
  compareSchemesOnOpen_ =
      TqIniCustGetInt(TQINI_PROCESS, kSection, "compare_Schemes_OnOpen", 0) == 1;
  saveOnClose_ = TqIniCustGetInt(TQINI_PROCESS, kSection, "save_OnClose", 0) == 1;
  const int32_t reopen = TqIniCustGetInt(TQINI_PROCESS, kSection, "reopen", 1000);
  // A value of -5, for example, gives a 0 ms delay.
  g_reopenDelay = reopen < 0 ? 0 : static_cast<uint32_t>(reopen);
  aclMode_ = TqIniCustGetInt(TQINI_PROCESS, kSection, "acl_mode", 0);
  // The INI may select only modes 0 to 2; mode 3 is set internally below.
  if (aclMode_ < 0 || aclMode_ > 2) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Wrong ACL mode %d", aclMode_);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Set ACL mode %d", aclMode_);
  localMode_ = static_cast<uint8_t>(TqIniCustGetInt(TQINI_PROCESS, kSection, "local_mode", 0));

  // Six full passes over the section, one per type, so the file order is kept within each type.
  for (const StreamType& type : kStreamTypes) {
    LoadPass pass{this, &type, msgTimeout, 0};
    TqErr err = TqIniCustEnumKeys(TQINI_PROCESS, kSection, &CStreamMan::enumEntry, &pass);
    // Stops the load at the first bad entry. Streams made in earlier passes stay in streams_ until
    // Clear.
    if (pass.err) return pass.err;
    // A section that is missing has no entries.
    (void)err;
  }

  char acl[1024] = {};
  TqIniCustGetStr(TQINI_PROCESS, acl, sizeof acl, kSection, "ACL", "");
  // With mode 0 and no ACL entry, the mode becomes 3, so ApplyACLMode takes the no-ACL path.
  if (!acl[0] && aclMode_ == 0) {
    TQLOG_GATED(TqLogWarningEx, kLog, "ini str for ACL stream is empty; no ACLs using");
    aclMode_ = 3;
  }
  // names looks like "a;b;", one ';' after each out-stream of each loaded stream.
  if (aclMode_ == 0) {
    const std::string names = GetOutStreamNames();
    if (names.empty()) {
      TQLOG_GATED(TqLogWarningEx, kLog, "No repl servers for ACL replication; not started");
    } else {
      if (TqErr err = CACLStream::Create(acl, names, this, g_reopenDelay, &aclStream_)) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                    "Create ACL replication stream failed; ini %s ", acl);
        return err;
      }
      TQLOG_GATED(TqLogInfoEx, kLog, "ACL replication initialized for streams %s ",
                  names.c_str());
    }
  }
  // Checked only after ACL setup, so an empty load can still create the ACL stream first.
  if (streams_.empty()) {
    TQLOG_GATED(TqLogErrorEx, kLog, "There are no up-stream(s) loaded");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  return 0;
}

TqErr CStreamMan::enumEntry(const char*, const char* key, char* value, void* context) {
  auto* pass = static_cast<LoadPass*>(context);
  // Keys compare without regard to case. Every other key, including the scalar options, is skipped
  // by returning 0.
  if (strcasecmp(key, pass->type->key) != 0) return 0;
  pass->err = pass->man->loadEntry(*pass->type, value ? value : "", pass->msgTimeout);
  // The cancel code ends the enumeration at the first failed entry.
  return pass->err ? TQERR_COMMON_CANCEL_ENUM : 0;
}

TqErr CStreamMan::loadEntry(const StreamType& type, const char* value, uint32_t msgTimeout) {
  const char* key = type.key;
  // For "orders;;db=x", the name is "orders", the scheme reference is empty so scheme stays null,
  // and connect is "db=x".
  const char* first = std::strchr(value, ';');
  if (!first || first == value) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't get %s name;ini-value '%s'", key, value);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  const std::string name(value, first);
  if (name.size() > kMaxStreamName) {
    // Refused rather than cut: a cut name would subscribe to another datastream.
    TQLOG_GATED(TqLogErrorEx, kLog, "Too long %s name;ini-value '%s'", key, value);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  // Only the first two ';' split the value, so the connect string may itself contain ';'.
  const char* second = std::strchr(first + 1, ';');
  if (!second) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Incorrect %s parameters entry;ini-value '%s'", key, value);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  const std::string schemeRef(first + 1, second);
  TqDBScheme* scheme = nullptr;
  if (!schemeRef.empty()) {
    if (TqErr err = TqSchemeCreateSchemeFromIni(&scheme, schemeRef.c_str())) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't load %s custom scheme from INI;ini-value '%s';scheme '%s'", key, value,
                  schemeRef.c_str());
      return TQERR_COMMON_WRONG_ARGUMENTS;
    }
  }
  const char* connect = second + 1;
  if (!*connect) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Couldn't get %s db-connect string;ini-value '%s'", key, value);
    // Until a stream exists, this function frees the custom scheme on each failure path.
    if (scheme) TqSchemeFreeScheme(scheme);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  TqErr err = 0;
  CStream* stream = CreateStream(type.code, scheme, connect, name.c_str(), &err);
  if (!stream) {
    if (scheme) TqSchemeFreeScheme(scheme);
    return err;
  }
  // An Init failure is logged with its own code but returned as WRONG_ARGUMENTS.
  if ((err = stream->Init(defaultOutStream_, msgTimeout))) {
    delete stream;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't initialize %s;ini-value '%s'",
                name.c_str(), value);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  streams_.emplace_back(stream);
  return 0;
}

CStream* CStreamMan::CreateStream(int type, TqDBScheme* customScheme, const char* connectString,
                                  const char* name, TqErr* err) {
  *err = 0;
  const StreamType* found = nullptr;
  // There is no break, so the last match wins; the codes in the table differ, so at most one
  // matches.
  for (const StreamType& t : kStreamTypes)
    if (t.code == type) found = &t;
  if (!found) {
    TQLOG_GATED(TqLogErrorEx, kLog, "Illegal stream type:%d", type);
    *err = TQERR_COMMON_INTERNAL_ERROR;
    return nullptr;
  }
  // nothrow new turns an allocation failure into null with NO_MEMORY instead of an exception.
  CStream* stream =
      type == 4 ? new (std::nothrow) CFilterStream(name, customScheme, connectString, found->flags)
                : new (std::nothrow) CStream(name, customScheme, connectString, found->flags);
  if (!stream) *err = TQERR_COMMON_NO_MEMORY;
  return stream;
}

void CStreamMan::OnTick(TQMQ_CONN_HANDLE mq) {
  // mq_ is recorded on every tick. ACL mode 2 needs it, so before the first tick that mode only
  // logs.
  mq_ = mq;
  for (auto& s : streams_) s->OnTick(mq);
}

void CStreamMan::OnIdle() {
  for (auto& s : streams_) s->OnIdle();
}

void CStreamMan::CloseAll(bool final) {
  for (auto& s : streams_) s->Close(final);
}

void CStreamMan::Clear() {
  streams_.clear();
  aclStream_.reset();
}

void CStreamMan::ApplyFilterStreams(CStream* target) {
  for (auto& s : streams_) s->ApplyFilters(target);
}

void CStreamMan::OfferFilterRow(const FilterEntry& entry) {
  for (auto& s : streams_)
    for (auto& o : s->OutStreams()) o->ApplyFilter(entry);
}

std::string CStreamMan::GetOutStreamNames() const {
  std::string names;
  for (const auto& s : streams_)
    for (const auto& o : s->OutStreams()) names += o->Name() + ";";
  return names;
}

TqErr CStreamMan::SetOutStreamACL(const char* name, TqACL* acl) {
  // A null name becomes empty and matches only out-streams whose name is empty.
  const std::string wanted = name ? name : "";
  bool found = false;
  for (auto& s : streams_) {
    for (auto& o : s->OutStreams()) {
      if (o->Name() != wanted) continue;
      found = true;
      // Returns at the first error; matching out-streams handled earlier keep the ACL they
      // received.
      if (TqErr err = o->ApplyACL(acl, s->MqHandle(), s->Storage())) return err;
    }
  }
  // An unknown name is only a warning; the call still returns 0.
  if (!found)
    TQLOG_GATED(TqLogWarningEx, kLog, "StreamMan couldn't find out stream %s", wanted.c_str());
  return 0;
}

namespace {

// ApplyACL of every out-stream of the stream; the first error.
TqErr applyToOutStreams(CStream* stream, TqACL* acl) {
  for (auto& o : stream->OutStreams())
    if (TqErr err = o->ApplyACL(acl, stream->MqHandle(), stream->Storage())) return err;
  return 0;
}

// The ACL of one user, this program's router node, holding the right "open".
TqErr makeLocalACL(TQMQ_CONN_HANDLE mq, TqACL** acl) {
  *acl = nullptr;
  TqACLAdm* adm = nullptr;
  if (TqErr err = TqACLAdmCreate(&adm)) return err;
  char node[1025] = {};
  // size goes in as the buffer capacity, including the extra byte that the zeroed array leaves for
  // a terminator.
  size_t size = sizeof node;
  TqErr err = TqMQGetNodeName(mq, node, &size);
  if (!err) err = TqACLAdmAddUser(adm, node);
  if (!err) err = TqACLAdmUserGrantRight(adm, node, "open");
  if (!err) err = TqACLCreateFromAdm(adm, acl);
  TqACLAdmFree(adm);
  // On any failure the caller gets null, so it frees nothing.
  if (err) *acl = nullptr;
  return err;
}

}  // namespace

void CStreamMan::ApplyACLMode(CStream* stream) {
  if (!stream) return;
  switch (aclMode_) {
    // The list is built from the INI for each call and freed after the out-streams have been given
    // it.
    case 1: {
      TqACL* acl = nullptr;
      TqErr err = TqACLCreateFromIni(TQINI_PROCESS, "streams", &acl);
      if (!err) err = applyToOutStreams(stream, acl);
      if (err)
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                    "Couldn't set ACL from ini section [ACL:streams] ");
      // The out-streams keep copies.
      if (acl) TqACLFree(acl);
      break;
    }
    case 2: {
      if (!mq_) {
        TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_NOT_CONNECTED_YET, kLog,
                    "Can't create local ACL without valid connection handle");
        break;
      }
      TqACL* acl = nullptr;
      TqErr err = makeLocalACL(mq_, &acl);
      if (!err) err = applyToOutStreams(stream, acl);
      if (err) TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't set local ACL");
      if (acl) TqACLFree(acl);
      break;
    }
    // Mode 3 comes only from the empty-ACL case in LoadFromIni.
    case 3:
      // No access control: the out-streams go on without an ACL. HasACL applies the stop rule
      // itself; the first failure leaves the rest.
      for (auto& o : stream->OutStreams())
        if (o->HasACL(stream->MqHandle(), stream->Storage())) break;
      break;
    default:
      // Mode 0: the ACL stream reports each out-stream's ACL.
      break;
  }
}

}  // namespace nm_TqReplInter
