/*
 * Implements guaranteed delivery of messages through a router. A posted message is stored with its
 * block, then either sent to the router of the destination node or posted to a program on this
 * node, and retried each repeat period until it is answered; when asked, a confirmation travels
 * back the same way to the source. Each message in flight is a reference-counted CMsgInfo held in
 * source_ or destination_ by grnt_id, and its msg_state picks the next step that runStep runs.
 * Retry tasks, the periodic expiry scan and reply callbacks reach the module through a global
 * instance pointer and take the recursive lock. Store changes come before changes in memory, so a
 * failed store write leaves the message as it was for a later retry.
 */
#include "router/grnt/grnt.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/module_identity.h"
#include "common/service_driver.h"
#include "core/mq/ll_msg.h"
#include "platform/file.h"

namespace NS_RouterGRNT {

namespace {

constexpr const char* kCat = "mqgrnt";
constexpr const char* kSection = "grnt";
constexpr const char* kDefaultConnect = "TqDBSQLite3.dll;;TqMQGrnt3.db";
constexpr int64_t kTicksPerMs = 10000;  // 100-ns units

// Lets scheduler tasks and reply callbacks, which hold no module pointer, reach the live module.
// The constructor sets it, and the destructor clears it only if it still points at that object.
std::atomic<CGRNT*> g_instance{nullptr};

// The file of a store that the embedded SQLite3 driver keeps ("TqDBSQLite3.dll;<settings
// INI>;<file>"); empty for another driver and for a private in-memory database.
std::string storeFileOf(const char* connect) {
  // Example: "TqDBSQLite3.dll;x.ini;store.db" gives "store.db". A driver path such as
  // "lib/TqDBSQLite3" is cut down to its last component first, and the name is compared without
  // regard to case. A string with fewer than two semicolons gives an empty result.
  const char* first = std::strchr(connect, ';');
  const char* second = first ? std::strchr(first + 1, ';') : nullptr;
  if (!second) return std::string();
  std::string driver(connect, first - connect);
  size_t slash = driver.find_last_of("/\\");
  if (slash != std::string::npos) driver.erase(0, slash + 1);
  if (strcasecmp(driver.c_str(), "TqDBSQLite3.dll") != 0 &&
      strcasecmp(driver.c_str(), "TqDBSQLite3") != 0)
    return std::string();
  // Everything after the second semicolon is the file, including any further semicolons.
  std::string file = second + 1;
  return file == ":memory:" ? std::string() : file;
}

// Whether something is there under the name (a file that cannot be read counts as there), and
// whether it is an empty file.
bool fileThere(const std::string& path, bool* empty) {
  *empty = false;
  // An empty name counts as absent, which is the case for in-memory and non-SQLite stores, so
  // open() then passes no file to the store.
  if (path.empty()) return false;
  FILE* f = platform::fileOpenStream(path.c_str(), "rb");
  // Only "no such file" counts as absent; any other open failure is reported as present, so an
  // existing store is never treated as new.
  if (!f) return errno != ENOENT;
  *empty = std::fgetc(f) == EOF && !std::ferror(f);
  std::fclose(f);
  return true;
}

// One reference held for a scope.
template <class T>
class Ref {
 public:
  // Takes a reference on construction and drops it on destruction. Callers use this so that an
  // object stays alive while code inside the scope can drop the map's reference, for example
  // through finish().
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

 private:
  T* p_;
};

// A link reference received from the router, released at the end of the scope.
struct LinkRef {
  // Filled by IRouter::GetRoute, which hands over a reference that the destructor releases on
  // every return path.
  IMsgConnection* p = nullptr;
  ~LinkRef() {
    if (p) p->Release();
  }
};

// Copies at most room - 1 characters and always writes the terminator; a null source gives an
// empty string. room must be at least 1. Example: room 4 and "abcdef" give "abc".
void copyCut(char* to, size_t room, const char* from) {
  size_t n = from ? strnlen(from, room - 1) : 0;
  if (n) std::memcpy(to, from, n);
  to[n] = '\0';
}

// memcpy reads the 8-byte ID at any alignment, in the host's byte order.
uint64_t idAt(const void* body, uint32_t offset) {
  uint64_t id = 0;
  std::memcpy(&id, static_cast<const uint8_t*>(body) + offset, sizeof id);
  return id;
}

// Relative due time of a period in seconds (negative: from now).
int64_t dueIn(uint32_t seconds) {
  // Example: 300 seconds give -300 * 1000 * 10000 = -3,000,000,000 ticks, that is 300 s counted
  // from now.
  return -static_cast<int64_t>(seconds) * 1000 * kTicksPerMs;
}

}  // namespace

// ----------------------------------------------------------------------------- jobs

class CGRNT::CMsgTimeout final : public tq::RefCounted<IIocpTask> {
 public:
  // The task keeps the message alive until it runs or is dropped. The generation copied here is
  // compared with the message's current one in onRetry, so a task that was cancelled or superseded
  // does nothing even if it is already running.
  CMsgTimeout(CMsgInfo* message, uint32_t generation) : message_(message), generation_(generation) {
    message_->AddRef();
  }
  void Run(ICs* orderLock) override {
    // The order lock is left before the module lock is taken in onRetry.
    if (orderLock) orderLock->Leave();
    // A null instance means the module is being or has been destroyed, and the task then does
    // nothing.
    if (CGRNT* module = CGRNT::Instance()) module->onRetry(message_, generation_);
  }
  const char* GetName() override { return "CMsgTimeout"; }

 private:
  ~CMsgTimeout() override { message_->Release(); }
  CMsgInfo* message_;
  uint32_t generation_;
};

// Periodic task that drives the expiry scan; open() adds it with a period of expireTimerPeriodMs_.
class CGRNT::CTimer final : public tq::RefCounted<IIocpTask> {
 public:
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    if (CGRNT* module = CGRNT::Instance()) module->onExpiryScan();
  }
  const char* GetName() override { return "CTimer"; }
};

// Called by reply tracking when the answer to a SendNew that named this message arrives. The
// module checks the message state itself, so this always reports success.
TqErr CGRNT::CMsgInfo::Reply(const LLMsgHeader* header, const void* block, IMsgConnection*) {
  if (CGRNT* module = CGRNT::Instance()) module->onReply(this, header, block);
  return 0;
}

// Called when a request sent with SendNew gets no answer within its time-out or fails to go out.
TqErr CGRNT::CMsgInfo::ReplyFailed(TqErr code, const uint64_t*) {
  if (CGRNT* module = CGRNT::Instance()) module->onReplyFailed(this, code);
  return 0;
}

// ----------------------------------------------------------------------------- module

CGRNT::CGRNT(IModuleServices* host) : host_(host) { g_instance.store(this); }

CGRNT::~CGRNT() {
  // The lock is held across close(), so no retry, reply or scan callback can run against a
  // half-torn-down module.
  std::lock_guard<std::recursive_mutex> g(lock_);
  close();
  CGRNT* self = this;
  // The exchange succeeds only while g_instance still equals this; a newer module that registered
  // itself is left in place.
  g_instance.compare_exchange_strong(self, nullptr);
}

CGRNT* CGRNT::Instance() { return g_instance.load(); }

void CGRNT::readConfig() {
  // The default expire period is 2,592,000 s, which is 30 days. Only 0 is refused here; the repeat
  // and timer periods below are also checked against kMaxRepeatPeriod.
  int32_t v = TqIniCustGetInt(TQINI_PROCESS, kSection, "expire_period", 2592000);
  if (v == 0) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect INI-value of 'expire_period'. Default value used");
    v = 2592000;
  }
  expirePeriod_ = static_cast<uint32_t>(v);
  v = TqIniCustGetInt(TQINI_PROCESS, kSection, "repeat_period", 300);
  // A period whose milliseconds do not fit the time-out computation is refused like 0.
  if (v == 0 || static_cast<uint32_t>(v) > kMaxRepeatPeriod) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect INI-value of 'repeat_period'. Default value used");
    v = 300;
  }
  repeatPeriod_ = static_cast<uint32_t>(v);
  v = TqIniCustGetInt(TQINI_PROCESS, kSection, "expire_timer_period", 300);
  if (v == 0 || static_cast<uint32_t>(v) > kMaxRepeatPeriod) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Incorrect INI-value of 'expire_timer_period'. Default value used");
    v = 300;
  }
  // Example: the default 300 s becomes 300,000 ms, which open() uses both as the first delay and
  // as the period of the expiry timer.
  expireTimerPeriodMs_ = static_cast<uint32_t>(v) * 1000;
  TqIniCustGetStr(TQINI_PROCESS, dbConnect_, sizeof dbConnect_, kSection, "dbconnect", "");
  // An empty INI value falls back to the built-in connection string, truncated to fit dbConnect_.
  if (!dbConnect_[0]) copyCut(dbConnect_, sizeof dbConnect_, kDefaultConnect);
}

TqErr CGRNT::open(bool startOnly) {
  // The configuration is read again on every open, so INI changes take effect after a Stop and a
  // new start.
  readConfig();
  TqDBScheme* scheme = nullptr;
  TqErr e = createGrntScheme(&scheme);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create db-scheme");
    return e;
  }
  // Frees the scheme on every return path of open(), whether it fails or succeeds.
  struct SchemeRef {
    TqDBScheme* p;
    ~SchemeRef() { TqSchemeFreeScheme(p); }
  } schemeRef{scheme};

  // Set by the store when it had to create the database afresh; there is then nothing to restore.
  bool recreated = false;
  // A store file that is already there holds messages in flight, or did: one without the
  // store's tables is damaged, not new, and is left for the operator.
  const std::string file = storeFileOf(dbConnect_);
  bool empty = false;
  const bool existed = fileThere(file, &empty);
  if (empty) {
    // Refused before the driver opens it, which would already write to it.
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_WRONG_DB_SCHEME, kCat,
                "The store file is not a guaranteed-delivery store; guaranteed delivery not "
                "started;file '%s'",
                file.c_str());
    return TQERR_DB_WRONG_DB_SCHEME;
  }
  // The file name is passed only when something already existed under it. The store can then
  // refuse a file that lacks the store's tables instead of creating them.
  e = store_.Open(dbConnect_, scheme, startOnly, &recreated, existed ? file.c_str() : nullptr);
  if (e) return e;
  e = store_.OpenTables(scheme);
  if (e) return e;

  IScheduler* scheduler = host_->GetScheduler();
  auto* timer = new (std::nothrow) CTimer();
  if (!timer) return TQERR_COMMON_NO_MEMORY;
  // A negative due time is relative: the first scan runs one timer period after start, and later
  // scans repeat every expireTimerPeriodMs_.
  int64_t due = -static_cast<int64_t>(expireTimerPeriodMs_) * kTicksPerMs;
  e = scheduler ? scheduler->AddJob(timer, &due, static_cast<int32_t>(expireTimerPeriodMs_),
                                    &expiryJob_)
                : TQERR_COMMON_OBJECT_NOT_INITED;
  // The creation reference is dropped whether or not AddJob succeeded.
  timer->Release();
  if (e) {
    // Cleared so that close(), which the caller runs on failure, does not remove or release a job
    // that was never added.
    expiryJob_ = nullptr;
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't start timer");
    return e;
  }
  // started_ is set before restore(), because restore starts sends and posts whose immediate
  // callbacks check started_.
  started_ = true;
  if (!recreated) {
    e = restore();
    if (e) return e;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "GRNT-module started");
  return 0;
}

void CGRNT::close() {
  // The expiry job is removed first, so no scan runs while the maps are being emptied.
  if (expiryJob_) {
    if (IScheduler* scheduler = host_->GetScheduler()) scheduler->RemoveJob(expiryJob_);
    expiryJob_->Release();
    expiryJob_ = nullptr;
  }
  // Each map is swapped into a local first, so nothing reached through cancelRetry or Release can
  // see or change a map that is being iterated.
  for (Map* map : {&source_, &destination_}) {
    Map taken;
    taken.swap(*map);
    for (auto& entry : taken) {
      CMsgInfo* m = entry.second;
      // GRNT_DONE makes late replies and confirmations ignore the message; the map's reference is
      // then dropped, while any pending retry task keeps its own reference.
      m->msg_state = GRNT_DONE;
      cancelRetry(m);
      m->Release();
    }
  }
  // Only memory is cleared; the stored rows stay in place for restore() at the next open.
  store_.Close();
  started_ = false;
}

TqErr CGRNT::ensureStarted() {
  if (started_) return 0;
  // Lazy start for Post and for received messages: startOnly is false here, unlike in Start(). A
  // partial open is undone so that the next call tries again from scratch.
  TqErr e = open(false);
  if (e) close();
  return e;
}

TqErr CGRNT::Start() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // open(true) is passed on to the store as startOnly. Start reports TQERR_MQ_GRNT_NOT_EXISTS as
  // success, which leaves the module stopped until ensureStarted opens it.
  TqErr e = open(true);
  if (e) close();
  return e == TQERR_MQ_GRNT_NOT_EXISTS ? 0 : e;
}

void CGRNT::Stop() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!started_) return;
  close();
  TQLOG_GATED(TqLogInfoEx, kCat, "GRNT-module stopped");
}

TqErr CGRNT::sameNode(const char* a, const char* b, bool* same) {
  *same = false;
  IRouter* router = host_->GetRouter();
  bool sameApp = false;
  TqErr e = router ? router->CompareAddresses(a, b, true, same, &sameApp)
                   : TQERR_COMMON_OBJECT_NOT_INITED;
  if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't compare addresses;addr1 '%s';addr2 '%s'", a, b);
  return e;
}

bool CGRNT::insert(Map& map, CMsgInfo* m) {
  // A duplicate ID is refused and no reference is taken; the caller still owns its reference. On
  // success the map owns one reference.
  if (!map.emplace(m->grnt_id, m).second) return false;
  m->AddRef();
  return true;
}

TqErr CGRNT::restore() {
  // Returning 0 from the callback skips a bad row and keeps the iteration going; only running out
  // of memory stops the restore.
  return store_.ForEachMessage([this](const DbRec_Grnt_msg& row) -> TqErr {
    if (row.block_size == 0) {
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Loaded message with zero block size. Incorrect message skipped" GRNT_MSG_TAIL,
                  GRNT_MSG_ARGS(row));
      return 0;
    }
    bool same = false;
    if (TqErr e = sameNode(row.addr_from, row.addr_to, &same)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't compare addresses of loaded message. Message skipped" GRNT_MSG_TAIL,
                  GRNT_MSG_ARGS(row));
      return 0;
    }
    Map* map = nullptr;
    // The state chooses the map: states of the sending side go to source_, states of the receiving
    // side go to destination_.
    switch (row.msg_state) {
      case GRNT_SRC_SENDING:
      case GRNT_SRC_WAIT_CONF:
      case GRNT_SRC_POSTING_CONF:
        map = &source_;
        break;
      case GRNT_DST_POSTING:
      case GRNT_DST_SENDING_CONF:
        map = &destination_;
        break;
      default:
        TQLOG_GATED(TqLogErrorEx, kCat,
                    "Loaded message with unknown state. Message skipped" GRNT_MSG_TAIL,
                    GRNT_MSG_ARGS(row));
        return 0;
    }
    auto* m = new (std::nothrow) CMsgInfo(row, same);
    if (!m) return TQERR_COMMON_NO_MEMORY;
    if (!insert(*map, m)) {
      TQLOG_GATED(TqLogErrorEx, kCat,
                  "Loaded message with already existing ID. Message skipped" GRNT_MSG_TAIL,
                  GRNT_MSG_ARGS(row));
      m->Release();
      return 0;
    }
    // Restarts the step for the restored state. GRNT_SRC_WAIT_CONF starts nothing and only waits
    // for the confirmation to arrive.
    runStep(m);
    // Drops the creation reference; the map's reference keeps the message alive.
    m->Release();
    return 0;
  });
}

// ----------------------------------------------------------------------------- Post

TqErr CGRNT::Post(TqMessage* message, uint32_t flags, uint64_t* grntId) {
  // The ID is taken and handed to the caller before any argument check, so the caller receives an
  // ID even when the post then fails.
  std::lock_guard<std::recursive_mutex> g(lock_);
  IReplyService* reply = host_->GetReplyService();
  uint64_t id = 0;
  TqErr e = reply ? reply->NewSendId(&id) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't create new GRNT_ID");
    return e;
  }
  if (grntId) *grntId = id;
  if (!message) return TQERR_COMMON_WRONG_ARGUMENTS;
  e = ensureStarted();
  if (e) return e;

  uint32_t expirePeriod = 0;
  // A missing field is filled in with the configured default and written into the message, so the
  // stored block carries it to the destination node.
  e = TqMsgCopyFieldUINT32(message, "Tq_GrntExpPeriod", &expirePeriod);
  if (e == TQERR_MSG_FIELD_NOT_FOUND) {
    expirePeriod = expirePeriod_;
    e = TqMsgSetFieldUINT32(message, "Tq_GrntExpPeriod", expirePeriod);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Coudln't set field EXPIRE_PERIOD in the new message");
      return e;
    }
  } else if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get field EXPIRE_PERIOD from the new message");
    return e;
  }
  // The unsigned value is read as signed, so both 0 and values above INT32_MAX are refused. The
  // later TqTimeAddEx takes an int32_t.
  if (static_cast<int32_t>(expirePeriod) <= 0) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect EXPIRE_PERIOD value");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  uint32_t repeatPeriod = 0;
  e = TqMsgCopyFieldUINT32(message, "Tq_GrntRepPeriod", &repeatPeriod);
  if (e == TQERR_MSG_FIELD_NOT_FOUND) {
    repeatPeriod = repeatPeriod_;
    e = TqMsgSetFieldUINT32(message, "Tq_GrntRepPeriod", repeatPeriod);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't set field REPEAT_PERIOD in the new message");
      return e;
    }
  } else if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get field REPEAT_PERIOD from the new message");
    return e;
  }
  if (repeatPeriod == 0 || repeatPeriod > kMaxRepeatPeriod) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect REPEAT_PERIOD value");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }

  DbRec_Grnt_msg row;
  // The expiry moment is absolute: now plus the period. Example: posting with the default period
  // expires the message 30 days later.
  TqTimeGetCurrent(&row.expire_moment);
  TqTimeAddEx(&row.expire_moment, TQTIME_UNIT_SECOND, static_cast<int32_t>(expirePeriod));
  e = TqMsgSetFieldUINT64(message, "Tq_GrntId", id);
  // The ID and expiry moment must be set before the block is saved, because processToDest reads
  // both fields from the block.
  if (e == 0) e = TqMsgSetField(message, "Tq_GrntExpMoment", &row.expire_moment, 10);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't set additional fields in the new message");
    return e;
  }

  size_t blockSize = 0;
  e = TqMsgGetMessageBlockSize(message, &blockSize);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get message block size");
    return e;
  }
  std::vector<uint8_t> block;
  try {
    // Only std::bad_alloc is caught. A block too large to allocate becomes TQERR_COMMON_NO_MEMORY
    // instead of an exception.
    block.resize(blockSize);
  } catch (const std::bad_alloc&) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, kCat,
                "Not enough memory for message block;size %u", static_cast<unsigned>(blockSize));
    return TQERR_COMMON_NO_MEMORY;
  }
  e = TqMsgSaveMessageToBlock(message, block.data(), blockSize);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't save message to block");
    return e;
  }

  IRouter* router = host_->GetRouter();
  char to[1025];
  char from[1025];
  // Both addresses are normalised into 1025-byte buffers. room is reset for each field, because
  // NormalizeAddress takes it as an in/out size.
  for (auto& [field, buffer] : {std::pair<const char*, char*>{"Tq_To", to}, {"Tq_From", from}}) {
    const void* text = nullptr;
    size_t size = 0;
    e = TqMsgGetBinaryField(message, field, &text, &size);
    uint32_t room = 1025;
    if (e == 0)
      e = router ? router->NormalizeAddress(static_cast<const char*>(text), buffer, &room)
                 : TQERR_COMMON_OBJECT_NOT_INITED;
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get address field from new message");
      return e;
    }
  }
  bool same = false;
  e = sameNode(from, to, &same);
  if (e) return e;
  TQLOG_GATED(TqLogInfoEx, kCat,
              "Posting new GRNT-message;grnt_id 0x%I64X;addr_to '%s';addr_from '%s';flags 0x%X",
              static_cast<unsigned long long>(id), to, from, flags);

  row.grnt_id = id;
  // A message whose sender and receiver share a node skips the network step and starts directly as
  // a local post to the program.
  row.msg_state = same ? GRNT_DST_POSTING : GRNT_SRC_SENDING;
  copyCut(row.addr_from, sizeof row.addr_from, from);
  copyCut(row.addr_to, sizeof row.addr_to, to);
  row.block_size = static_cast<uint32_t>(blockSize);
  row.repeat_period = repeatPeriod;
  row.msg_flags = flags;
  row.llmsg_flags = 0;

  auto* m = new (std::nothrow) CMsgInfo(row, same);
  if (!m) return TQERR_COMMON_NO_MEMORY;
  // hold takes a second reference and the creation reference is then dropped. This leaves one
  // scoped reference plus, after insert, one in the map.
  Ref<CMsgInfo> hold(m);
  m->Release();  // hold keeps the creation reference's place
  Map& map = same ? destination_ : source_;
  if (!insert(map, m)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                same ? "Couldn't add new message to the destination messages map" GRNT_MSG_TAIL
                     : "Couldn't add new message to the source messages map" GRNT_MSG_TAIL,
                GRNT_MSG_ARGS(row));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  // The map insert comes first so that a duplicate ID is caught before anything is stored. If the
  // store fails, the entry and its reference are removed again.
  e = store_.Insert(row, block.data());
  if (e) {
    map.erase(id);
    m->Release();
    return e;
  }
  // The block in hand is passed along, so the first attempt needs no reload from the store.
  if (same)
    postToDestApp(m, block.data(), row.block_size);
  else
    sendToDest(m, block.data(), row.block_size);
  return 0;
}

// ----------------------------------------------------------------------------- sending and posting

TqErr CGRNT::loadBlock(CMsgInfo* m, std::vector<uint8_t>* block) {
  // A block the store reports as damaged can never be sent, so the message is dropped from memory.
  // Any other load failure is retried after the repeat period.
  bool damaged = false;
  TqErr e = store_.LoadBlock(*m, block, &damaged);
  if (e == 0) return 0;
  if (damaged) {
    finish(m);
    return e;
  }
  scheduleRetryOrStop(m);
  return e;
}

TqErr CGRNT::scheduleRetryOrStop(CMsgInfo* m) {
  // If even the retry cannot be scheduled, the message is dropped from memory by finish();
  // finish() does not touch the store, so the stored row stays.
  TqErr e = scheduleRetry(m);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't schedule message processing. Message processing stopped" GRNT_MSG_TAIL,
                GRNT_MSG_ARGS(*m));
    finish(m);
  }
  return e;
}

TqErr CGRNT::sendToDest(CMsgInfo* m, const uint8_t* block, uint32_t size) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Sending message to the destination node" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  std::vector<uint8_t> loaded;
  // A null block means a retry or a restored message; the block is then loaded from the store, and
  // a load failure has already scheduled a retry or stopped the message.
  if (!block) {
    TqErr e = loadBlock(m, &loaded);
    if (e) return e;
    block = loaded.data();
    size = static_cast<uint32_t>(loaded.size());
  }
  IRouter* router = host_->GetRouter();
  IReplyService* reply = host_->GetReplyService();
  TqErr e = 0;
  // The router address of the destination is looked up once and cached in the message. A failed
  // lookup leaves the cache empty, so the next attempt looks it up again.
  if (m->destRouter.empty()) {
    char address[1025];
    e = router ? router->GetRouterAddressOf(m->addr_to, address, sizeof address)
               : TQERR_COMMON_OBJECT_NOT_INITED;
    if (e == 0) m->destRouter = address;
  }
  if (e == 0) {
    uint64_t sendId = 0;
    // The reply time-out is the repeat period in 100-ns ticks; 300 s give 3,000,000,000. Passing m
    // as the reply target routes the answer to CMsgInfo::Reply or ReplyFailed.
    e = reply ? reply->SendNew(m->destRouter.c_str(), block, size,
                               static_cast<int64_t>(m->repeat_period) * 1000 * kTicksPerMs,
                               LLT_GRNT_TO_DEST, m, &sendId, 0)
              : TQERR_COMMON_OBJECT_NOT_INITED;
    if (e == 0) return 0;
  }
  TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
              "Couldn't send message to the destination node" GRNT_MSG_TAIL, GRNT_MSG_ARGS(*m));
  return scheduleRetryOrStop(m);
}

TqErr CGRNT::sendConfToSrc(CMsgInfo* m) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Sending confirmation message to the source node" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  IRouter* router = host_->GetRouter();
  IReplyService* reply = host_->GetReplyService();
  TqErr e = 0;
  if (m->srcRouter.empty()) {
    char address[1025];
    e = router ? router->GetRouterAddressOf(m->addr_from, address, sizeof address)
               : TQERR_COMMON_OBJECT_NOT_INITED;
    if (e == 0) m->srcRouter = address;
  }
  if (e == 0) {
    uint64_t sendId = 0;
    uint64_t id = m->grnt_id;
    // The confirmation body is just the 8-byte grnt_id; processConfToSrc reads it back at offset
    // 0.
    e = reply ? reply->SendNew(m->srcRouter.c_str(), &id, sizeof id,
                               static_cast<int64_t>(m->repeat_period) * 1000 * kTicksPerMs,
                               LLT_GRNT_CONF_TO_SRC, m, &sendId, 0)
              : TQERR_COMMON_OBJECT_NOT_INITED;
    if (e == 0) return 0;
  }
  TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
              "Couldn't send confirmation th the source node" GRNT_MSG_TAIL, GRNT_MSG_ARGS(*m));
  return scheduleRetryOrStop(m);
}

TqErr CGRNT::postToApp(CMsgInfo* m, const char* address, uint32_t type, const void* body,
                       uint32_t size, const char* failText, const char* movedText) {
  IRouter* router = host_->GetRouter();
  LinkRef link;
  // GetRoute overwrites kind. Any kind other than 8, or a route without a link, is handled as a
  // changed node name and nothing is posted.
  uint32_t kind = 128;
  TqErr e = router ? router->GetRoute(address, &link.p, &kind) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, failText, GRNT_MSG_ARGS(*m));
  } else if (kind != 8 || !link.p) {
    e = TQERR_MQ_NODE_NAME_CHANGED;
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, movedText, GRNT_MSG_ARGS(*m));
  } else {
    e = link.p->PostLLMsg(type, body, size, 0);
    if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, failText, GRNT_MSG_ARGS(*m));
  }
  // Posts to programs repeat every repeat period until the program confirms.
  TqErr s = scheduleRetryOrStop(m);
  // A scheduling error takes precedence over the post error. A successful post still returns 0
  // with a retry scheduled, which ends only when processConfirm or processConfConfirm finishes or
  // advances the message.
  return s ? s : e;
}

TqErr CGRNT::postToDestApp(CMsgInfo* m, const uint8_t* block, uint32_t size) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Posting message to the destination app" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  std::vector<uint8_t> loaded;
  if (!block) {
    TqErr e = loadBlock(m, &loaded);
    if (e) return e;
    block = loaded.data();
    size = static_cast<uint32_t>(loaded.size());
  }
  return postToApp(m, m->addr_to, LLT_GRNT_MESSAGE_, block, size,
                   "Couldn't post message to the destination app" GRNT_MSG_TAIL,
                   "Couldn't post message to the destination app - node name changed" GRNT_MSG_TAIL);
}

TqErr CGRNT::postConfToSrcApp(CMsgInfo* m) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Posting confirmation to the source app" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  uint64_t id = m->grnt_id;
  return postToApp(m, m->addr_from, LLT_GRNT_CONF_, &id, sizeof id,
                   "Couldn't post message to the source app" GRNT_MSG_TAIL,
                   "Couldn't post message to the source app - node name changed" GRNT_MSG_TAIL);
}

// ----------------------------------------------------------------------------- retries

TqErr CGRNT::scheduleRetry(CMsgInfo* m) {
  // cancelRetry raises the generation and the next line raises it again. The new task carries a
  // generation that no earlier task has, so only this one can act.
  cancelRetry(m);
  ++m->generation;
  IScheduler* scheduler = host_->GetScheduler();
  if (!scheduler) return TQERR_COMMON_OBJECT_NOT_INITED;
  auto* task = new (std::nothrow) CMsgTimeout(m, m->generation);
  if (!task) return TQERR_COMMON_NO_MEMORY;
  int64_t due = dueIn(m->repeat_period);
  // A period of 0 makes a one-shot job. On failure retryJob is cleared so that cancelRetry does
  // not try to remove a job that was never added.
  TqErr e = scheduler->AddJob(task, &due, 0, &m->retryJob);
  if (e) m->retryJob = nullptr;
  // Drops the creation reference whether or not the job was added.
  task->Release();
  return e;
}

void CGRNT::cancelRetry(CMsgInfo* m) {
  // The generation is raised even when no job is recorded, so a task that has already fired and is
  // waiting for the lock is ignored by onRetry.
  ++m->generation;
  if (!m->retryJob) return;
  ISchJob* job = m->retryJob;
  m->retryJob = nullptr;
  if (IScheduler* scheduler = host_->GetScheduler()) scheduler->RemoveJob(job);
  job->Release();
}

void CGRNT::finish(CMsgInfo* m) {
  // The map is chosen by state: values below 19 are looked up in source_, all others in
  // destination_. This must be read before msg_state is set to GRNT_DONE below.
  Map& map = m->msg_state < 19 ? source_ : destination_;
  auto found = map.find(m->grnt_id);
  // The map's reference is released only if the entry for this ID is this very object. A message
  // that is no longer in its map is only marked done.
  bool held = found != map.end() && found->second == m;
  if (held) map.erase(found);
  m->msg_state = GRNT_DONE;
  cancelRetry(m);
  if (held) m->Release();
}

void CGRNT::onRetry(CMsgInfo* m, uint32_t generation) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Ignored after Stop, and when the generation has moved on because the retry was cancelled or
  // replaced while this task waited.
  if (!started_ || m->generation != generation) return;
  // Keeps the message alive while runStep may call finish() and drop the map's reference.
  Ref<CMsgInfo> hold(m);
  if (m->retryJob) {
    // The one-shot job has fired, so only its recorded reference is dropped; calling RemoveJob is
    // unnecessary.
    m->retryJob->Release();
    m->retryJob = nullptr;
  }
  runStep(m);
}

void CGRNT::runStep(CMsgInfo* m) {
  switch (m->msg_state) {
    case GRNT_SRC_SENDING:
      sendToDest(m, nullptr, 0);
      break;
    case GRNT_SRC_POSTING_CONF:
      postConfToSrcApp(m);
      break;
    case GRNT_DST_POSTING:
      postToDestApp(m, nullptr, 0);
      break;
    case GRNT_DST_SENDING_CONF:
      sendConfToSrc(m);
      break;
    default:
      break;
  }
}

// ----------------------------------------------------------------------------- replies

void CGRNT::onReply(CMsgInfo* m, const LLMsgHeader* header, const void* block) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!started_) return;
  Ref<CMsgInfo> hold(m);
  uint8_t state = m->msg_state;
  // Only the two states that wait for a SendNew answer accept it. A reply that arrives after a
  // confirmation has moved the message on is dropped.
  if (state != GRNT_SRC_SENDING && state != GRNT_DST_SENDING_CONF) return;
  // A valid reply carries exactly one 4-byte result code.
  if (!header || header->size != 4 || !block) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kCat,
                "Incorrect reply received" GRNT_MSG_TAIL, GRNT_MSG_ARGS(*m));
    // The request is over: without a retry the message would wait for nothing.
    scheduleRetryOrStop(m);
    return;
  }
  uint32_t code = 0;
  std::memcpy(&code, block, 4);
  TqErr e = 0;
  if (code != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, code, kCat,
                state == GRNT_SRC_SENDING
                    ? "Message processing on the destination node failed" GRNT_MSG_TAIL
                    : "Confirmation processing on the source node failed" GRNT_MSG_TAIL,
                GRNT_MSG_ARGS(*m));
    e = code;
  } else {
    // A 0 code means the peer stored the message or confirmation, so the state moves forward.
    e = state == GRNT_SRC_SENDING ? deliveredToDest(m) : confDeliveredToSrc(m);
  }
  // The peer refused or the store failed: try again after the repeat period, never at once,
  // so that a peer that keeps refusing is not flooded.
  if (e) scheduleRetryOrStop(m);
}

void CGRNT::onReplyFailed(CMsgInfo* m, TqErr code) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!started_) return;
  Ref<CMsgInfo> hold(m);
  // There is no state check beyond the two sending states, so a failed reply for a message that
  // has already moved on causes no resend.
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kCat, "Reply failed" GRNT_MSG_TAIL, GRNT_MSG_ARGS(*m));
  // The request waited a whole repeat period already (or failed to go out): send again now.
  if (m->msg_state == GRNT_SRC_SENDING)
    sendToDest(m, nullptr, 0);
  else if (m->msg_state == GRNT_DST_SENDING_CONF)
    sendConfToSrc(m);
}

TqErr CGRNT::deliveredToDest(CMsgInfo* m) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Message delivered to the destination node" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  // GRNT_FLAG_CONFIRM decides whether the source waits for a confirmation or the message is
  // finished now.
  bool confirm = (m->msg_flags & GRNT_FLAG_CONFIRM) != 0;
  CGrntStore::Transaction tx(store_);
  // Deleting the block and changing the state commit together, so the store never holds a
  // delivered message that still has its block, or the other way round.
  TqErr e = tx.Begin();
  if (e == 0) e = store_.DeleteBlock(*m);
  if (e == 0) e = confirm ? store_.UpdateState(*m, GRNT_SRC_WAIT_CONF) : store_.MoveToDups(*m, true);
  if (e == 0) e = tx.Commit();
  // On failure memory is left unchanged; onReply then schedules a retry of the send.
  if (e) return e;
  if (confirm) {
    // The pending resend is cancelled; in GRNT_SRC_WAIT_CONF runStep does nothing, so the message
    // waits for processConfToSrc.
    cancelRetry(m);
    m->msg_state = GRNT_SRC_WAIT_CONF;
  } else {
    finish(m);
  }
  return 0;
}

TqErr CGRNT::confDeliveredToSrc(CMsgInfo* m) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Confirmation delivered to the source node" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  // The row is moved to the dups table so that a repeated confirmation is recognised by InDups
  // instead of being reported as unexpected.
  TqErr e = store_.MoveToDups(*m, false);
  if (e) return e;
  finish(m);
  return 0;
}

// ----------------------------------------------------------------------------- received LLMsgs

void CGRNT::refuse(uint32_t type, uint64_t grntId) {
  TQLOG_GATED(TqLogWarningEx, kCat, "LLMsg from an unexpected sender refused;type:0x%X;grnt_id 0x%I64X",
              type, static_cast<unsigned long long>(grntId));
}

// True only if the router's current route for the address is the very link that the LLMsg came in
// on. A missing link or router, or a failed lookup, gives false.
bool CGRNT::fromLinkOf(const char* address, IMsgConnection* link) {
  IRouter* router = host_->GetRouter();
  LinkRef route;
  uint32_t kind = 128;
  if (!link || !router || router->GetRoute(address, &route.p, &kind) != 0) return false;
  return route.p == link;
}

TqErr CGRNT::ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) {
  if (!header) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint32_t type = header->type;
  // A null body is treated as size 0, so the size checks below refuse it.
  uint32_t size = body ? header->size : 0;
  if (type == LLT_GRNT_TO_DEST || type == LLT_GRNT_CONF_TO_SRC) {
    // Only reply tracking hands these on; the same types from a link are not requests and
    // carry nothing to answer to.
    const ReplyRequestInfo* info = ReplyRequestScope::IsCurrent(header);
    // Outside reply tracking there is nothing to answer. The ID is read only where the body holds
    // one, for the log line, and the message is then dropped with result 0.
    if (!info) {
      uint64_t id = 0;
      if (type == LLT_GRNT_CONF_TO_SRC && size >= 8) id = idAt(body, 0);
      if (type == LLT_GRNT_TO_DEST && size)
        TqMsgCopyFieldFromBlockUINT64(body, size, "Tq_GrntId", &id);
      refuse(type, id);
      return 0;
    }
    TqErr e = 0;
    {
      // The lock covers only the processing. The reply below is posted after the lock has been
      // released.
      std::lock_guard<std::recursive_mutex> g(lock_);
      e = ensureStarted();
      if (e == 0)
        e = type == LLT_GRNT_TO_DEST ? processToDest(info, body, size)
                                     : processConfToSrc(info, body, size);
    }
    // The refused sender gets no answer (kRefused): its request ends by time-out.
    if (e == TQERR_COMMON_MESSAGE_WAS_INTERCEPTED) return 0;
    // The TqErr result becomes the 4-byte code that onReply on the sending node reads; 0 tells the
    // sender to stop resending.
    uint32_t code = e;
    IReplyService* reply = host_->GetReplyService();
    TqErr r = reply ? reply->PostReplyFor(&code, sizeof code, info, 0)
                    : TQERR_COMMON_OBJECT_NOT_INITED;
    if (r) TQLOG_GATED(TqLogErrorWithCodeEx, r, kCat, "Couldn't post reply");
    return e;
  }
  if (type == LLT_GRNT_CONFIRM_ || type == LLT_GRNT_CONF_CONFIRM_) {
    // Confirmations from programs carry 4 bytes and then the 8-byte grnt_id at offset 4, so at
    // least 12 bytes are needed.
    if (size < 12) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_PROTOCOL_ERROR, kCat, "Incorrect LLMsg received");
      return TQERR_MQ_PROTOCOL_ERROR;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    TqErr e = ensureStarted();
    if (e) return e;
    return type == LLT_GRNT_CONFIRM_ ? processConfirm(body, size, link)
                                     : processConfConfirm(body, size, link);
  }
  TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_PROTOCOL_ERROR, kCat,
              "Unexpected LLMsg received;type:0x%X", type);
  return TQERR_MQ_PROTOCOL_ERROR;
}

TqErr CGRNT::processToDest(const ReplyRequestInfo* info, const void* body, uint32_t size) {
  uint64_t id = 0;
  // Without a body the ID cannot be read, which is reported as a missing field.
  TqErr e = body ? TqMsgCopyFieldFromBlockUINT64(body, size, "Tq_GrntId", &id)
                 : TQERR_MSG_FIELD_NOT_FOUND;
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get GRNT_ID from received message");
    return e;
  }
  // The block must come from the node of the router that sent it.
  char origin[sizeof info->origAddress];
  // The origin address is copied with a bounded copy, so the comparison always sees a terminated
  // string.
  copyCut(origin, sizeof origin, info->origAddress);
  const char* from = nullptr;
  bool fromOrigin = false;
  // The From address inside the block must belong to the same node as the router that sent the
  // request; otherwise the message is refused and gets no reply.
  if (TqMsgGetStandartFieldsFromBlock(body, size, nullptr, nullptr, nullptr, &from, nullptr,
                                      nullptr, nullptr, nullptr) != 0 ||
      !from || sameNode(from, origin, &fromOrigin) != 0 || !fromOrigin) {
    refuse(LLT_GRNT_TO_DEST, id);
    return TQERR_COMMON_MESSAGE_WAS_INTERCEPTED;
  }

  // A copy that is already in flight or already done answers 0, so the source stops resending
  // without a second delivery.
  if (destination_.count(id)) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Message already received;grnt_id 0x%I64X",
                static_cast<unsigned long long>(id));
    return 0;
  }
  bool dup = false;
  e = store_.InDups(id, &dup);
  if (e) return e;
  if (dup) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Received message already in DUPS;grnt_id 0x%I64X",
                static_cast<unsigned long long>(id));
    return 0;
  }

  DbRec_Grnt_msg row;
  row.grnt_id = id;
  row.msg_state = GRNT_DST_POSTING;
  e = TqMsgCopyFieldFromBlockUINT32(body, size, "Tq_GrntRepPeriod", &row.repeat_period);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get REPEAT_PERIOD field from received message block");
    return e;
  }
  if (row.repeat_period == 0 || row.repeat_period > kMaxRepeatPeriod) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect REPEAT_PERIOD field in received message");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  size_t momentSize = sizeof row.expire_moment;
  e = TqMsgCopyFieldFromBlock(body, size, "Tq_GrntExpMoment", &row.expire_moment, &momentSize);
  // The expiry moment must fill the field exactly; a value of any other length is treated as a bad
  // block.
  if (e == 0 && momentSize != sizeof row.expire_moment) e = TQERR_MSG_BAD_PARSE_BLOCK;
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get EXPIRE_MOMENT field from received message block");
    return e;
  }
  e = TqMsgCopyFieldFromBlockUINT32(body, size, "Tq_Flags", &row.msg_flags);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get FLAGS field from received message block");
    return e;
  }
  const char* to = nullptr;
  e = TqMsgGetStandartFieldsFromBlock(body, size, nullptr, nullptr, nullptr, nullptr, &to,
                                      nullptr, nullptr, nullptr);
  if (e == 0 && !to) e = TQERR_MSG_FIELD_NOT_FOUND;
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get address field from received message block");
    return e;
  }
  copyCut(row.addr_to, sizeof row.addr_to, to);
  // from still points into the received body, which outlives this call.
  copyCut(row.addr_from, sizeof row.addr_from, from);
  // The whole received block is stored, including the fields the source added.
  row.block_size = size;
  bool same = false;
  e = sameNode(row.addr_from, row.addr_to, &same);
  if (e) return e;
  auto* m = new (std::nothrow) CMsgInfo(row, same);
  if (!m) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_NO_MEMORY, kCat, "Not enough memory for create new message");
    return TQERR_COMMON_NO_MEMORY;
  }
  // Same pattern as in Post: hold becomes the scoped reference, and the map takes its own
  // reference on insert.
  Ref<CMsgInfo> hold(m);
  m->Release();
  TQLOG_GATED(TqLogInfoEx, kCat, "Source message received on destination node" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(row));
  if (!insert(destination_, m)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                "Couldn't add received message to the destination messages map" GRNT_MSG_TAIL,
                GRNT_MSG_ARGS(row));
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  e = store_.Insert(row, body);
  if (e) {
    destination_.erase(id);
    m->Release();
    return e;
  }
  // The received body is posted directly, with no reload from the store.
  postToDestApp(m, static_cast<const uint8_t*>(body), size);
  return 0;
}

TqErr CGRNT::processConfToSrc(const ReplyRequestInfo* info, const void* body, uint32_t size) {
  // The body is the 8-byte grnt_id written by sendConfToSrc.
  if (size < 8) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                "Incorrect confirmation LLMsg received");
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  uint64_t id = idAt(body, 0);
  auto found = source_.find(id);
  if (found == source_.end()) {
    bool dup = false;
    // A confirmation that arrives again after the message has finished answers 0, so the
    // destination stops resending it.
    TqErr e = store_.InDups(id, &dup);
    if (e) return e;
    if (dup) {
      TQLOG_GATED(TqLogInfoEx, kCat, "Received confirmation already in DUPS;grnt_id 0x%I64X",
                  static_cast<unsigned long long>(id));
      return 0;
    }
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_UNEXPECTED_GRNT_CONF, kCat,
                "Unexpected confirmation received;grnt_id 0x%I64X",
                static_cast<unsigned long long>(id));
    return TQERR_MQ_UNEXPECTED_GRNT_CONF;
  }
  CMsgInfo* m = found->second;
  // Only the router of the destination node confirms a delivery.
  char origin[sizeof info->origAddress];
  copyCut(origin, sizeof origin, info->origAddress);
  bool fromDest = false;
  // The confirmation must come from the router of the node the message was addressed to.
  if (sameNode(m->addr_to, origin, &fromDest) != 0 || !fromDest) {
    refuse(LLT_GRNT_CONF_TO_SRC, id);
    return TQERR_COMMON_MESSAGE_WAS_INTERCEPTED;
  }
  // 0 tells the destination that the confirmation is stored here and it may stop sending it:
  // only a state that has stored it answers so.
  if (m->msg_state == GRNT_SRC_POSTING_CONF) {
    TQLOG_GATED(TqLogInfoEx, kCat, "Confirmation already received;grnt_id 0x%I64X",
                static_cast<unsigned long long>(id));
    return 0;
  }
  // A confirmation is accepted only for a message that asked for one and has not yet moved past
  // waiting for it.
  if ((m->msg_state != GRNT_SRC_WAIT_CONF && m->msg_state != GRNT_SRC_SENDING) ||
      !(m->msg_flags & GRNT_FLAG_CONFIRM)) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_MQ_UNEXPECTED_GRNT_CONF, kCat,
                "Unexpected confirmation received" GRNT_MSG_TAIL, GRNT_MSG_ARGS(*m));
    return TQERR_MQ_UNEXPECTED_GRNT_CONF;
  }
  Ref<CMsgInfo> hold(m);
  TQLOG_GATED(TqLogInfoEx, kCat, "Confirmation message received on source node" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  // Still sending: the destination has the message (its answer to our send was lost, or is
  // still on its way). The block goes as on a delivery, the resend is cancelled, and the
  // answer to the send, should it still come, finds the message past sending.
  const bool sending = m->msg_state == GRNT_SRC_SENDING;
  CGrntStore::Transaction tx(store_);
  // A transaction is needed only when two writes happen, namely the block delete while still
  // sending; otherwise the single state update stands alone.
  TqErr e = sending ? tx.Begin() : 0;
  if (e == 0 && sending) e = store_.DeleteBlock(*m);
  if (e == 0) e = store_.UpdateState(*m, GRNT_SRC_POSTING_CONF);
  if (e == 0 && sending) e = tx.Commit();
  if (e) return e;
  // Cancelling the pending resend of the message (or of nothing in GRNT_SRC_WAIT_CONF) before
  // posting: postConfToSrcApp schedules its own retry.
  cancelRetry(m);
  m->msg_state = GRNT_SRC_POSTING_CONF;
  postConfToSrcApp(m);
  return 0;
}

CGRNT::CMsgInfo* CGRNT::confirmed(const void* body, uint32_t type, IMsgConnection* link) {
  // The ID sits after the first 4 bytes; ProcessLLMsg has already checked the size is at least 12.
  uint64_t id = idAt(body, 4);
  bool byDestination = type == LLT_GRNT_CONFIRM_;
  Map& map = byDestination ? destination_ : source_;
  auto found = map.find(id);
  uint8_t state = byDestination ? GRNT_DST_POSTING : GRNT_SRC_POSTING_CONF;
  // Both a missing message and one in another state count as already handled. This covers a
  // repeated confirmation from the program after the state has changed.
  if (found == map.end() || found->second->msg_state != state) {
    TQLOG_GATED(TqLogWarningEx, kCat, "Message state already changed;grnt_id 0x%I64X",
                static_cast<unsigned long long>(id));
    return nullptr;
  }
  // Only the program the message or its confirmation was posted to confirms it.
  CMsgInfo* m = found->second;
  if (!fromLinkOf(byDestination ? m->addr_to : m->addr_from, link)) {
    refuse(type, id);
    return nullptr;
  }
  // The pointer is borrowed from the map and no reference is added; callers take their own Ref
  // before anything can release the map's reference.
  return m;
}

TqErr CGRNT::processConfirm(const void* body, uint32_t, IMsgConnection* link) {
  CMsgInfo* m = confirmed(body, LLT_GRNT_CONFIRM_, link);
  if (!m) return 0;
  uint64_t id = m->grnt_id;
  Ref<CMsgInfo> hold(m);
  TQLOG_GATED(TqLogInfoEx, kCat, "Message delivered to the destination app" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  bool confirm = (m->msg_flags & GRNT_FLAG_CONFIRM) != 0;
  CGrntStore::Transaction tx(store_);
  TqErr e = tx.Begin();
  if (e == 0) e = store_.DeleteBlock(*m);
  if (e == 0) {
    // Four outcomes: a remote message that needs confirmation goes on to send it, and one that
    // needs none moves to dups. A local one that needs confirmation turns into a source-side post,
    // and one that needs none deletes its row.
    if (!m->sameNode)
      e = confirm ? store_.UpdateState(*m, GRNT_DST_SENDING_CONF) : store_.MoveToDups(*m, true);
    else
      e = confirm ? store_.UpdateState(*m, GRNT_SRC_POSTING_CONF) : store_.DeleteRow(*m);
  }
  if (e == 0) e = tx.Commit();
  if (e) return e;

  if (!confirm) {
    finish(m);
  } else if (!m->sameNode) {
    cancelRetry(m);
    m->msg_state = GRNT_DST_SENDING_CONF;
    sendConfToSrc(m);
  } else {
    cancelRetry(m);
    // The entry moves from destination_ to source_ without releasing and re-adding a reference;
    // the map's reference moves with it. This keeps finish()'s choice of map by state in step.
    destination_.erase(id);
    m->msg_state = GRNT_SRC_POSTING_CONF;
    if (!source_.emplace(id, m).second) {
      // The map's reference moves with the entry; here it has nowhere to go.
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kCat,
                  "Couldn't add message to the source messages map" GRNT_MSG_TAIL,
                  GRNT_MSG_ARGS(*m));
      m->msg_state = GRNT_DONE;
      m->Release();
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    postConfToSrcApp(m);
  }
  return 0;
}

TqErr CGRNT::processConfConfirm(const void* body, uint32_t, IMsgConnection* link) {
  CMsgInfo* m = confirmed(body, LLT_GRNT_CONF_CONFIRM_, link);
  if (!m) return 0;
  Ref<CMsgInfo> hold(m);
  TQLOG_GATED(TqLogInfoEx, kCat, "Confirmation delivered to the source app" GRNT_MSG_TAIL,
              GRNT_MSG_ARGS(*m));
  // A local message has no remote peer to repeat it, so its row is deleted. A remote one moves to
  // dups, so that a repeated confirmation from the destination is still recognised.
  TqErr e = m->sameNode ? store_.DeleteRow(*m) : store_.MoveToDups(*m, false);
  if (e) {
    if (m->sameNode) {
      finish(m);
    } else {
      // The entry stays in source_ marked GRNT_DONE. confirmed() no longer matches it and runStep
      // does nothing for it.
      cancelRetry(m);
      m->msg_state = GRNT_DONE;
    }
    return e;
  }
  finish(m);
  return 0;
}

// ----------------------------------------------------------------------------- expiry

void CGRNT::onExpiryScan() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!started_) return;
  TqTIME now;
  TqTimeGetCurrent(&now);
  for (Map* map : {&source_, &destination_}) {
    for (auto it = map->begin(); it != map->end();) {
      CMsgInfo* m = it->second;
      // A message is expired once now is at or past its expiry moment.
      if (TqTimeCmp(&now, &m->expire_moment) < 0) {
        ++it;
        continue;
      }
      const TqTIME& t = m->expire_moment;
      TQLOG_GATED(TqLogInfoEx, kCat,
                  "Moving expired message the DUPS" GRNT_MSG_TAIL
                  ";expire_moment %04u-%02u-%02u %02u:%02u:%02u",
                  GRNT_MSG_ARGS(*m), t.year, t.month, t.day, t.hour, t.minute, t.second);
      // The block is deleted first so that it is not kept in dups. A failed step leaves the
      // message as it is, and the next scan tries again.
      TqErr e = store_.DeleteBlock(*m);
      if (e == 0) e = store_.MoveToDups(*m, false);
      if (e) {
        TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                    "Couldn't move expired message to the DUPS" GRNT_MSG_TAIL
                    ";expire_moment %04u-%02u-%02u %02u:%02u:%02u",
                    GRNT_MSG_ARGS(*m), t.year, t.month, t.day, t.hour, t.minute, t.second);
        ++it;
        continue;
      }
      m->msg_state = GRNT_DONE;
      cancelRetry(m);
      // erase returns the next element, so the iteration continues safely; the map's reference is
      // released afterwards.
      it = map->erase(it);
      m->Release();
    }
  }
  // Dups are purged at every scan, even when nothing expired.
  store_.PurgeDups(now);
}

// ----------------------------------------------------------------------------- test views

uint8_t CGRNT::StateOf(uint64_t grntId) {
  // Returns 0 for an ID that is in neither map.
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (Map* map : {&source_, &destination_}) {
    auto found = map->find(grntId);
    if (found != map->end()) return found->second->msg_state;
  }
  return 0;
}

size_t CGRNT::SourceCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return source_.size();
}

size_t CGRNT::DestinationCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return destination_.size();
}

bool CGRNT::Started() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return started_;
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  // The constructor registers the instance in g_instance at once, before the types are registered
  // with the host.
  auto* module = new (std::nothrow) CGRNT(host);
  if (!module) {
    TqLogFatalEx(kCat, "Not enough memory");
    return false;
  }
  // The module takes every LLMsg type from LLT_GRNT_TO_DEST through LLT_GRNT_LAST, and
  // ProcessLLMsg refuses the ones it does not handle.
  TqErr e = host->AddTypeProc(LLT_GRNT_TO_DEST, LLT_GRNT_LAST, module);
  if (e) {
    TqLogFatalWithCodeEx(e, kCat, "Couldn't register LLMsg-processor for types range: 0x%X - 0x%X",
                         LLT_GRNT_TO_DEST, LLT_GRNT_LAST);
    // Deleting the module runs close() on a module that was never opened, and clears g_instance.
    delete module;
    return false;
  }
  *service = static_cast<IGRNT*>(module);
  return true;
}

void freeService(void* service) {
  // The pointer is cast back through IGRNT*, the type getService handed out, so any base-class
  // adjustment is undone before the delete.
  delete static_cast<CGRNT*>(static_cast<IGRNT*>(service));
}

TQ_LINKED_MODULE_IDENTITY("TqMQRouterGRNT");
TQ_PLUGIN_ENTRY_PAIR("RouterGRNT", getService, freeService);

}  // namespace

}  // namespace NS_RouterGRNT
