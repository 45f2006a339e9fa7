// The datastream against the server stand-in inside the test program (testing/
// in_process_server.h): the state machine, the protocol's messages both ways, the callback
// storages and the records they hand out.
#include "repl/client/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "repl/client/library.h"
#include "repl/client/storage_base.h"
#include "repl/client/testing/in_process_server.h"
#include "platform/thread.h"
#include "repl/shared/repl_bodies.h"
#include "TqSysExt.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/shifted_clock.h"
#include "testing/temp_dir.h"

namespace nm_TqReplClient {
namespace {

using namespace nm_TqReplWire;
using tqrepltest::InProcessServer;
using tqrepltest::StandInRow;

// Scheme S: T1 (id, rev, act, name c20, qty i4) and T2 (id, rev, act, price f).
const SchemeTextPair kSchemeS[] = {{"table", "T1"}, {"table", "T2"}, {"lifenumber", "3"},
                                   {nullptr, nullptr}};
// Field indexes 0 to 4 are id, rev, act, name and qty; the callback reads the name as field 3 of
// table 0, and the rows' null flags use the same indexes.
const SchemeTextPair kTableT1[] = {{"field", "id,i8"},      {"field", "rev,i8"},
                                   {"field", "act,i8"},     {"field", "name,c20"},
                                   {"field", "qty,i4"},     {"index", "pk,unique,id"},
                                   {"index", "rv,unique,rev"}, {nullptr, nullptr}};
// T2's field 3 is price, not a name, so the callback reads no name for table 1.
const SchemeTextPair kTableT2[] = {{"field", "id,i8"},  {"field", "rev,i8"},
                                   {"field", "act,i8"}, {"field", "price,f"},
                                   {"index", "pk,unique,id"}, {"index", "rv,unique,rev"},
                                   {nullptr, nullptr}};
// The section list ends with a null pair; the scheme is looked up by the name S given after
// "dbscheme:", and each table section repeats that name.
const SchemeTextSection kSections[] = {{"dbscheme:S", kSchemeS},
                                       {"table:S:T1", kTableT1},
                                       {"table:S:T2", kTableT2},
                                       {nullptr, nullptr}};

// EXPECT rather than ASSERT: a failed build returns nullptr and the caller decides; SetUp asserts
// it is non-null.
TqDBScheme* makeScheme() {
  TqDBScheme* s = nullptr;
  const SchemeTextSection* first = kSections;
  EXPECT_EQ(TqSchemeCreateSchemeFromStruct(&s, &first, "S"), 0u);
  return s;
}

// The first two arguments become id and rev; name is padded to the c20 width and qty is an i4, in
// the order of T1's fields.
StandInRow t1(int64_t id, int64_t rev, const std::string& name, int32_t qty) {
  return tqrepltest::row(id, rev, {tqrepltest::text(name, 20), tqrepltest::i4(qty)});
}

// What the program's callback saw.
struct Event {
  uint32_t code = 0;       // notification code, or 0 for a record
  uint32_t reason = 0;     // the u32 body of a notification, when it has 4 bytes
  // The table index exactly as the stream passed it to the callback.
  size_t table = 0;
  // A copy of the message body; records() takes an event with code 0 and an empty body as a
  // record.
  std::vector<uint8_t> body;
  // Empty unless the message carried Tq_Redirect_Address.
  std::string redirect;
  // The raw little-endian revision list; hadRevs tells an absent field apart from an empty one.
  std::vector<uint8_t> revs;
  bool hadRevs = false;
  // A record: id, rev, name (T1) and the null flag of field 3.
  int64_t id = 0, rev = 0;
  // Set only for table 0, where field 3 is the c20 name.
  std::string name;
  bool nameNull = false;
};

// Events are kept in callback order so tests can compare whole code sequences.
struct Recorder {
  std::vector<Event> events;
  // Called after an event is recorded, inside the callback.
  std::function<void(const Event&, TqDBRecord*)> onEvent;

  std::vector<uint32_t> codes() const {
    std::vector<uint32_t> out;
    for (const Event& e : events) out.push_back(e.code);
    return out;
  }
  // A callback without a message leaves code 0 and the body empty, so each record call counts once
  // here.
  size_t records() const {
    size_t n = 0;
    for (const Event& e : events) n += e.code == 0 && !e.body.size() ? 1 : 0;
    return n;
  }
  // Searches from the newest event; the pointer stays valid only until events is cleared or grows.
  const Event* last(uint32_t code) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->code == code) return &*it;
    return nullptr;
  }
};

// A notification arrives with a message and may also carry a record; a record call has a record
// and no message. Both are stored as one Event.
TqErr callback(TqDBRecord* record, size_t table, TqMessage* msg, void* user) {
  auto* rec = static_cast<Recorder*>(user);
  Event e;
  e.table = table;
  if (msg) {
    EXPECT_EQ(TqMsgCopyFieldUINT32(msg, "Tq_Type", &e.code), 0u);
    const void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(TqMsgGetBody(msg, &data, &size), 0u);
    e.body.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // Only a body of exactly 4 bytes is read as a reason. The short CLOSE case relies on a 2-byte
    // body leaving reason at 0 here.
    if (size == 4) e.reason = tq::loadLE32(data);
    if (TqMsgGetBinaryField(msg, "Tq_Redirect_Address", &data, &size) == 0)
      e.redirect = static_cast<const char*>(data);
    // A missing TqReplRevs field leaves hadRevs false, which the snapshot-only test checks on
    // notification 1.
    if (TqMsgGetBinaryField(msg, "TqReplRevs", &data, &size) == 0) {
      e.hadRevs = true;
      e.revs.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
  }
  // Fields 0 and 1 are id and rev in both tables, so every record's id and rev is read whatever
  // its table.
  if (record) {
    TqRecordGetFieldByIndexINT64(record, 0, &e.id);
    TqRecordGetFieldByIndexINT64(record, 1, &e.rev);
    // 64 bytes is wider than the c20 field, so a read of a valid name cannot be short of room.
    char name[64] = {};
    size_t size = sizeof name;
    int isNull = 0;
    if (table == 0 && record->GetFieldByIndex(3, name, &size, &isNull) == 0) {
      e.name = name;
      e.nameNull = isNull != 0;
    }
  }
  // The hook gets the stored element, not the local copy, so a test sees exactly what was
  // recorded.
  rec->events.push_back(e);
  if (rec->onEvent) rec->onEvent(rec->events.back(), record);
  return 0;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TqReplStartup(), 0u);
    scheme_ = makeScheme();
    ASSERT_NE(scheme_, nullptr);
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
  }
  void TearDown() override {
    TqReplFreeDatastream(stream_);
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    TqReplCleanup();
  }

  // The compression argument only matters on the first call. server(kCompressionLZO) in the large
  // snapshot test works only because nothing called server() before it.
  InProcessServer& server(uint32_t compression = 0) {
    if (!server_) server_ = std::make_unique<InProcessServer>(scheme_, protocolVersion(nullptr),
                                                              compression);
    return *server_;
  }
  // Stays -1 if the state query fails, which no state constant the tests compare with equals.
  int32_t state() {
    int32_t s = -1;
    EXPECT_EQ(TqReplGetDatastreamState(stream_, &s), 0u);
    return s;
  }
  TqErr open(uint32_t flags, TqDBScheme* scheme = nullptr, const int64_t* revs = nullptr,
             size_t count = 0) {
    server();
    return TqReplOpenDatastream(stream_, InProcessServer::kConn, "Svc", flags, &callback, &rec_,
                                scheme, revs, count);
  }

  TqDBScheme* scheme_ = nullptr;
  TqReplStream* stream_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
  Recorder rec_;
};

TEST_F(StreamTest, SnapshotThenOnlineDeliversEveryRowAndNotification) {
  server().server().addRows(0, {t1(2, 20, "two", 2), t1(1, 10, "one", 1)});
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  EXPECT_EQ(state(), TQREPL_STATE_OPENING);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_ONLINE);
  // T2 has no rows: no entry, so no end-of-table notification for it.
  std::vector<uint32_t> expected = {1, 3, 13, 0, 0, 17, 14, 5};
  EXPECT_EQ(rec_.codes(), expected);
  ASSERT_GE(rec_.events.size(), 5u);
  EXPECT_EQ(rec_.events[3].id, 1);
  EXPECT_EQ(rec_.events[3].name, "one");
  EXPECT_EQ(rec_.events[4].rev, 20);
  // Online: "TqReplRevs" with the next revision of each table.
  const Event* online = rec_.last(5);
  ASSERT_NE(online, nullptr);
  // 16 bytes means one 8-byte value for each of the two tables. Table 0's last revision was 20, so
  // its next one is 21.
  ASSERT_EQ(online->revs.size(), 16u);
  EXPECT_EQ(tq::loadLE64(online->revs.data()), 21u);
  int64_t next = 0;
  EXPECT_EQ(TqReplClientGetNextRevision(stream_, 0, &next), 0u);
  EXPECT_EQ(next, 21);
  // Index 2 is past T1 and T2, the scheme's only two tables.
  EXPECT_EQ(TqReplClientGetNextRevision(stream_, 2, &next), TQERR_DB_NO_SUCH_TABLE);

  rec_.events.clear();
  server().server().postOnline(0, {t1(3, 30, "three", 3)});
  server().pump();
  // One online record comes between notifications 13 and 14, with no 5 this time.
  EXPECT_EQ(rec_.codes(), (std::vector<uint32_t>{13, 0, 14}));
  EXPECT_EQ(rec_.events[1].id, 3);

  EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
  // A close asked for by the program reaches the server with reason 0.
  EXPECT_EQ(server().server().closeReason, 0u);
}


// A storage of the test's own (a custom storage) counting the slots the stream calls, with
// failures to inject.
class TestStorage : public nm_TqReplClientTools::CCommonReplClientStorage {
 public:
  // flags go to the base storage. cb is called back from Notify, as the read-only record test
  // needs.
  explicit TestStorage(uint32_t flags = 0, TqReplCallback cb = nullptr, void* user = nullptr)
      : CCommonReplClientStorage(flags), cb_(cb), user_(user) {}
  // The overrides below record each slot's name in call order; Notify is recorded as "Notify
  // <code>", or "Notify 100" when no message is to be made.
  std::vector<std::string> calls;
  TqErr commitFailures = 0;  // Commit answers this ...
  int commitFailCount = 0;   // ... so many times
  int32_t retries = 0;       // the busy-retry counter after reset (from the stream)

  TqErr OnServerScheme(TqDBScheme*) override { return note("OnServerScheme"); }
  TqErr OnOpenRejected(uint32_t) override { return note("OnOpenRejected"); }
  // On a life number change the revisions start again from the client scheme.
  TqErr OnLifeNumChanged(TqDBScheme*, TqDBScheme* client) override {
    note("OnLifeNumChanged");
    return revs_.resetFromScheme(client, stream_);
  }
  // Revisions that SetRevisions already gave are kept; they are reset from the scheme only when
  // none are held.
  TqErr InitWithScheme(TqDBScheme* client) override {
    note("InitWithScheme");
    return revs_.current.empty() ? revs_.resetFromScheme(client, stream_) : 0;
  }
  TqErr OnSetSchemeRejected(uint32_t) override { return note("OnSetSchemeRejected"); }
  TqErr OnClose(uint32_t) override { return note("OnClose"); }
  TqErr OnReconnect(TqDBScheme*, uint32_t) override { return note("OnReconnect"); }
  TqErr OnError(uint32_t) override { return note("OnError"); }
  bool IsPersistent() override { return false; }
  // A given list is copied as it is; a null list or a zero count resets from the scheme.
  TqErr SetRevisions(TqDBScheme* client, const int64_t* r, uint64_t n) override {
    if (r && n) {
      revs_.current.assign(r, r + n);
      return 0;
    }
    return revs_.resetFromScheme(client, stream_);
  }
  TqErr ClearDeleted(TqDBScheme*, uint32_t t, int64_t bound) override {
    note("ClearDeleted");
    return ClearDeletedRevisions(t, bound);
  }
  // cb is called for the preprocessing notification that comes with a message, and for every call
  // without a message, which is how the record reaches the program.
  TqErr Notify(uint32_t code, uint32_t, uint64_t table, const void*, uint64_t,
               TqDBRecord* record, bool makeMessage, const char*) override {
    note("Notify " + std::to_string(makeMessage ? code : 100));
    if (cb_ && makeMessage && code == TQREPL_CLIENT_NOTIF_PREPROCESS) cb_(record, table, nullptr, user_);
    if (cb_ && !makeMessage) cb_(record, table, nullptr, user_);
    return 0;
  }
  // No database connection and no state blob: the stream has to manage without them for this
  // storage.
  TqErr GetDBConnection(TqDBConnection**) override { return TQERR_COMMON_NOT_SUPPORTED; }
  TqErr ReadStateBlob(void*, uint64_t*) override { return TQERR_COMMON_NOT_SUPPORTED; }
  TqErr SaveStateBlob(const void*, uint64_t) override { return TQERR_COMMON_NOT_SUPPORTED; }
  TqErr ClearStorage(TqDBScheme*) override { return note("ClearStorage"); }
  TqErr CreateStorage(TqDBScheme*) override { return note("CreateStorage"); }
  const std::vector<int64_t>& revisions() const { return revs_.current; }

 protected:
  TqErr CheckReady() override { return 0; }
  TqErr BeginStoreTransaction() override { return note("Begin"); }
  TqErr WriteRecord(uint32_t, TqDBRecord*, bool) override { return note("Write"); }
  // Fails commitFailCount times with commitFailures, then succeeds. The busy test sets 1 so that
  // exactly one commit fails.
  TqErr CommitStoreTransaction() override {
    note("Commit");
    if (commitFailCount > 0) {
      --commitFailCount;
      return commitFailures;
    }
    return 0;
  }
  TqErr RollbackStoreTransaction() override { return note("Rollback"); }

 private:
  // Returns 0 so one-line overrides both record the call and succeed.
  TqErr note(const std::string& call) {
    calls.push_back(call);
    return 0;
  }
  TqReplCallback cb_;
  void* user_;
};

// Gives SIZE_MAX when the name is absent. An EXPECT_LT against a missing entry therefore passes,
// so tests also check that the later index is not SIZE_MAX.
size_t indexOf(const std::vector<std::string>& v, const std::string& what) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == what) return i;
  return SIZE_MAX;
}

// Each argument check fails before anything is sent. The later size checks show that the server
// address exists only once the stream is open.
TEST_F(StreamTest, OpenRefusesBadArgumentsAndASecondOpen) {
  server();
  // A 64-character service name is refused.
  std::string longName(64, 'x');
  EXPECT_EQ(TqReplOpenDatastream(stream_, InProcessServer::kConn, longName.c_str(), 0, &callback,
                                 &rec_, nullptr, nullptr, 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // Flag 0x400 is refused as an argument.
  EXPECT_EQ(TqReplOpenDatastream(stream_, InProcessServer::kConn, "Svc", 0x400, &callback, &rec_,
                                 nullptr, nullptr, 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // Connection handle 0 is refused.
  EXPECT_EQ(TqReplOpenDatastream(stream_, 0, "Svc", 0, &callback, &rec_, nullptr, nullptr, 0),
            TQERR_COMMON_WRONG_ARGUMENTS);
  size_t size = 0;
  EXPECT_EQ(TqReplGetServerAddress(stream_, nullptr, &size), TQERR_REPL_WRONG_STATE);
  // Freeing a null handle succeeds and does nothing.
  EXPECT_EQ(TqReplFreeDatastream(nullptr), 0u);

  ASSERT_EQ(open(0), 0u);
  // A handle that is already open refuses a second open instead of starting another session.
  EXPECT_EQ(open(0), TQERR_COMMON_ALREADY_INITIALIZED);
  // With a null buffer the call reports the size it needs; sizeof of the string literal counts the
  // terminating zero, so the size includes it.
  EXPECT_EQ(TqReplGetServerAddress(stream_, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  EXPECT_EQ(size, sizeof InProcessServer::kServerAddress);
  char small[4];
  size = sizeof small;
  EXPECT_EQ(TqReplGetServerAddress(stream_, small, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  // OPEN: the library's version, the service, to the resolved address.
  ASSERT_EQ(server().sent.size(), 1u);
  uint32_t version = 0;
  EXPECT_EQ(TqMsgCopyFieldUINT32(server().sent[0], "Tq_Repl_Ver", &version), 0u);
  // 12 is the version the default protocolVersion gives here, the fast link's, as rowsOverVersion
  // shows.
  EXPECT_EQ(version, 12u);
  char to[64] = {};
  size_t toSize = sizeof to;
  EXPECT_EQ(TqMsgCopyField(server().sent[0], "Tq_To", to, &toSize), 0u);
  EXPECT_STREQ(to, InProcessServer::kServerAddress);
}

// A failed resolve is returned by the open call itself; the stream is left closed and out of the
// registry, and the same handle opens once resolving works.
TEST_F(StreamTest, AFailedResolveLeavesTheStreamClosedAndUnregistered) {
  server().resolveError = TQERR_MQ_TIMEOUT;
  EXPECT_EQ(open(0), TQERR_MQ_TIMEOUT);
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
  EXPECT_EQ(registryCount(), 0u);
  server().resolveError = 0;
  EXPECT_EQ(open(0), 0u);  // the handle opens again
  EXPECT_EQ(registryCount(), 1u);
}

// How OPEN is answered, and what the program learns.
TEST_F(StreamTest, OpenOutcomes) {
  struct Case {
    const char* what;
    uint32_t failCode, answerVersion;
    bool routerFails;
    uint32_t code, reason;
    int32_t state;
  } cases[] = {
      {"OPEN_FAIL_ANS", TQERR_REPL_ACCESS_DENIED, 0, false, 2, TQERR_REPL_ACCESS_DENIED, 1},
      {"another version", 0, 10, false, 8, TQERR_REPL_PROTOCOL_VERSION_MISMATCH, 1},
      {"not delivered", 0, 0, true, 8, TQERR_REPL_NO_SERVICE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.events.clear();
    server_.reset();
    server().server().openFailCode = c.failCode;
    server().server().answerVersion = c.answerVersion;
    ASSERT_EQ(open(0), 0u);
    // Fails the OPEN request in flight, as a router would that cannot deliver it.
    if (c.routerFails) server().failOldestRequest();
    server().pump();
    ASSERT_EQ(rec_.codes(), (std::vector<uint32_t>{c.code}));
    EXPECT_EQ(rec_.events[0].reason, c.reason);
    EXPECT_EQ(state(), c.state);
    // Nothing is sent back below state 15: no CLOSE.
    EXPECT_EQ(server().countSent(CLOSE), 0u);
    // Closing leaves the handle ready for the next case's open.
    EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
  }
}

// A stream freed while its OPEN is in flight keeps no reference behind: not when the MQ client
// never answers (its connection freed as well), and a reply that still comes finds nothing.
TEST_F(StreamTest, FreeWithOpenInFlightLeavesNoReference) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered after the free" : "never answered");
    ASSERT_EQ(open(0), 0u);
    // The extra reference keeps the object alive after the free. Release returning 0 then shows
    // that nothing else, not even the pending request, still holds it.
    CStream* s = CStream::FromHandle(stream_);
    s->AddRef();
    ASSERT_EQ(TqReplFreeDatastream(stream_), 0u);
    stream_ = nullptr;
    if (answered)
      server().pump();
    else
      server().forgetRequests();
    EXPECT_EQ(s->Release(), 0);
    // Each round and TearDown need a live handle again.
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
  }
}

TEST_F(StreamTest, LifeNumbers) {
  // The client asks for S with life number 5 while the server publishes 3: refused.
  TqDBScheme* newer = nullptr;
  // A copy of S whose life number is 5, while S itself declares 3.
  ASSERT_EQ(TqSchemeCopySchemeWithNewLifeNum(scheme_, &newer, 5), 0u);
  ASSERT_EQ(open(0, newer), 0u);
  server().pump();
  // After notification 1 comes 4 with the mismatch reason; the stream is in its error state and
  // has sent CLOSE with the same reason.
  EXPECT_EQ(rec_.codes(), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(rec_.events[1].reason, TQERR_REPL_LIFE_NUMBER_MISMATCH);
  EXPECT_EQ(state(), TQREPL_STATE_ERROR);
  EXPECT_EQ(server().server().closeReason, TQERR_REPL_LIFE_NUMBER_MISMATCH);
  TqSchemeFreeScheme(newer);
  ASSERT_EQ(TqReplCloseDatastream(stream_), 0u);

  // An older one: the storage is told, notification 16 comes before the storage is made anew.
  TqDBScheme* older = nullptr;
  ASSERT_EQ(TqSchemeCopySchemeWithNewLifeNum(scheme_, &older, 1), 0u);
  // The storage is reference counted; the test keeps its own reference and gives it up with
  // Release at the end.
  auto* storage = new TestStorage;
  ASSERT_EQ(TqReplOpenDatastreamWithCustomStorage(stream_, InProcessServer::kConn, "Svc",
                                                  TQREPL_OPEN_ONLINE, older, storage),
            0u);
  server().pump();
  // The order the storage saw: told of the change, then notification 16, then the storage created
  // again.
  size_t changed = indexOf(storage->calls, "OnLifeNumChanged");
  size_t notified = indexOf(storage->calls, "Notify 16");
  size_t created = indexOf(storage->calls, "CreateStorage");
  EXPECT_LT(changed, notified);
  EXPECT_LT(notified, created);
  EXPECT_NE(created, SIZE_MAX);
  // The stream's client scheme now carries the server's life number 3 rather than the 1 asked for;
  // the returned scheme is the caller's to free.
  TqDBScheme* client = nullptr;
  ASSERT_EQ(TqReplGetDatastreamScheme(stream_, &client), 0u);
  uint32_t life = 0;
  TqSchemeGetLifeNum(client, &life);
  EXPECT_EQ(life, 3u);
  TqSchemeFreeScheme(client);
  TqSchemeFreeScheme(older);
  TqReplCloseDatastream(stream_);
  storage->Release();
}

TEST_F(StreamTest, SchemeIsSetByTheProgramOnlyWhenItAskedTo) {
  // Without 0x200 the stream sets it itself; a call inside notification 1 is refused.
  TqErr inside = 0;
  // Without the manual-scheme flag the stream sets the scheme itself, so a call made from
  // notification 1 finds it already set.
  rec_.onEvent = [&](const Event& e, TqDBRecord*) {
    if (e.code == 1) inside = TqReplSetDatastreamScheme(stream_, scheme_);
  };
  ASSERT_EQ(open(0), 0u);
  server().pump();
  EXPECT_EQ(inside, TQERR_REPL_SCHEME_ALREADY_SET);
  TqReplCloseDatastream(stream_);
  server().pump();

  // With 0x200 and no scheme it waits in state 15.
  rec_.onEvent = nullptr;
  rec_.events.clear();
  // Before any open the scheme cannot be set.
  EXPECT_EQ(TqReplSetDatastreamScheme(stream_, scheme_), TQERR_REPL_WRONG_STATE);
  ASSERT_EQ(open(TQREPL_OPEN_MANUAL_SCHEME), 0u);
  server().pump();
  // The manual flag makes the stream wait after notification 1 until the program sets a scheme.
  EXPECT_EQ(state(), TQREPL_STATE_OPENED);
  EXPECT_EQ(rec_.codes(), (std::vector<uint32_t>{1}));
  ASSERT_EQ(TqReplSetDatastreamScheme(stream_, scheme_), 0u);
  EXPECT_EQ(state(), TQREPL_STATE_SCHEME_SETTING);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);  // empty snapshot, no online flag: closed on complete
  EXPECT_EQ(rec_.codes(), (std::vector<uint32_t>{1, 3, 11}));
}

// The only row is in T2, so the record event's table is 1; without the online flag, 11 ends the
// run where an online stream would get 5.
TEST_F(StreamTest, SnapshotWithoutOnlineFlagClosesOnComplete) {
  server().server().addRows(1, {tqrepltest::row(1, 5, {tqrepltest::f8(1.5)})});
  ASSERT_EQ(open(0), 0u);
  server().pump();
  EXPECT_EQ(rec_.codes(), (std::vector<uint32_t>{1, 3, 13, 0, 17, 14, 11}));
  EXPECT_EQ(rec_.events[3].table, 1u);
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
  EXPECT_EQ(server().server().closeReason, 0u);
  // Closing on complete also takes the stream out of the registry.
  EXPECT_EQ(registryCount(), 0u);
  // A notification without data carries its reason as 4 bytes (0 here).
  EXPECT_EQ(rec_.events[0].body, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(rec_.events[0].hadRevs);
}

TEST_F(StreamTest, CombineCarriesTheGivenRevisionsAndTheSnapshotStartsThere) {
  server().server().addRows(0, {t1(1, 10, "a", 1), t1(2, 20, "b", 2), t1(3, 30, "c", 3)});
  const int64_t revs[] = {20, 0};
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE, scheme_, revs, 2), 0u);
  server().pump();
  EXPECT_EQ(server().server().lastRevisions, (std::vector<int64_t>{20, 0}));
  EXPECT_EQ(server().server().lastFlags, 1u);
  EXPECT_EQ(rec_.records(), 2u);
}

// 30000 rows under LZO do not fit one DATA: the snapshot comes in more than 10 parts, and the
// client sends at least two ACKs along the way.
TEST_F(StreamTest, LargeSnapshotGoesInSeveralDataWithAcks) {
  std::vector<StandInRow> rows;
  for (int i = 1; i <= 30000; ++i) rows.push_back(t1(i, i, "row " + std::to_string(i), i));
  server(kCompressionLZO).server().addRows(0, std::move(rows));
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_ONLINE);
  EXPECT_EQ(rec_.records(), 30000u);
  EXPECT_GT(server().server().dataSent, 10u);
  EXPECT_GE(server().countSent(ACK), 2u);
  // Each ACK carries the revisions reached so far.
  EXPECT_GT(server().server().lastRevisions.at(0), 0);
}

// Builds the DATA fields of one table part and sends them as the stand-in would.
struct DataBuilder {
  InProcessServer& s;
  void send(std::vector<tqrepltest::ReplServerStandIn::TablePart> parts, uint32_t flags,
            uint32_t compression = 0) {
    s.server().postData(parts, flags, compression);
    s.pump();
  }
};

// With serveSnapshot off, the stream stays in its snapshot state and the test drives each DATA
// itself through the channel's session and counter.
TEST_F(StreamTest, DataCountersSessionsAndStates) {
  server().server().serveSnapshot = false;
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_SNAPSHOT);
  DataBuilder data{server()};
  auto& ch = server().server().channel();

  // A foreign session: dropped.
  uint32_t session = ch.session;
  // DATA from a session that is not the current one is dropped without a notification.
  ch.session = session + 7;
  data.send({{0, {t1(1, 1, "x", 1)}}}, 0);
  EXPECT_EQ(rec_.records(), 0u);
  ch.session = session;

  // A counter one ahead (BAD DATA skipped one): not applied, COMBINE with the next session.
  size_t combines = server().countSent(COMBINE);
  ch.counter = 1;
  data.send({{0, {t1(1, 1, "x", 1)}}}, 0);
  EXPECT_EQ(rec_.records(), 0u);
  ASSERT_EQ(server().countSent(COMBINE), combines + 1);
  uint32_t next = 0;
  TqMsgCopyFieldUINT32(server().sent.back(), "Tq_Repl_Session", &next);
  EXPECT_EQ(next, session + 1);
  EXPECT_EQ(ch.session, session + 1);

  // Online data before the end of the snapshot: a protocol error.
  data.send({{0, {t1(1, 1, "x", 1)}}}, kDataOnline);
  ASSERT_NE(rec_.last(8), nullptr);
  EXPECT_EQ(rec_.last(8)->reason, TQERR_REPL_PROTOCOL_ERROR);
  EXPECT_EQ(state(), TQREPL_STATE_ERROR);
}

// Both kinds of damage are written by hand into an otherwise valid DATA, and each ends the stream
// in its error state with nothing applied.
TEST_F(StreamTest, MalformedDataEndsInAProtocolError) {
  struct Case {
    const char* what;
    int patch;  // 0: body one byte short under compression 0; 1: a c20 length word of 22
    uint32_t reason;
  } cases[] = {{"body one byte short", 0, TQERR_REPL_PROTOCOL_ERROR},
               {"string longer than its field", 1, TQERR_COMMON_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.events.clear();
    server_.reset();
    server().server().serveSnapshot = false;
    ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
    server().pump();
    // composeData gives the four parts of a DATA; writer().data sends them as they are, so changes
    // made in between reach the stream.
    tqrepltest::Bytes info, rdi2, nulls, body;
    server().server().composeData({{0, {t1(1, 1, "x", 1)}}}, 0, 0, &info, &rdi2, &nulls, &body);
    if (c.patch == 0) body.pop_back();
    // Offset 24 lies past the three 8-byte fields id, rev and act, at the name's length word; 22
    // is more than c20 holds.
    if (c.patch == 1) tq::storeLE32(body.data() + 24, 22);
    server().server().writer().data(&server().server().channel(), info, rdi2, nulls, body);
    server().pump();
    EXPECT_EQ(rec_.records(), 0u);
    ASSERT_NE(rec_.last(8), nullptr);
    EXPECT_EQ(rec_.last(8)->reason, c.reason);
    EXPECT_EQ(state(), TQREPL_STATE_ERROR);
    TqReplCloseDatastream(stream_);
  }
}

// Null flags that end before the records do: the record without its flag byte fails the DATA,
// and the log names the table and the field whose byte was missing.
TEST_F(StreamTest, NullFlagsEndingBeforeTheRecordsFailTheData) {
  // Captures the log for the check of the parse failure's line.
  tqtest::LogCapture log;
  server().server().serveSnapshot = false;
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  StandInRow first = t1(1, 1, "x", 1);
  // With the first record's name null, its flag byte is the one that remains after the last byte
  // is dropped.
  first.nulls[3] = true;
  tqrepltest::Bytes info, rdi2, nulls, body;
  server().server().composeData({{0, {first, t1(2, 2, "y", 2)}}}, 0, 0, &info, &rdi2, &nulls,
                                &body);
  ASSERT_EQ(nulls.size(), 2u);  // five fields: one byte for each record
  // Drops the second record's flag byte, so the flags run out before the second record.
  nulls.pop_back();
  server().server().writer().data(&server().server().channel(), info, rdi2, nulls, body);
  server().pump();
  ASSERT_NE(rec_.last(8), nullptr);
  EXPECT_EQ(rec_.last(8)->reason, TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_TRUE(tqtest::LogCapture::has({"Parse NULL flag failed; tableIdx 0; fieldIdx 0"}));
}

TEST_F(StreamTest, RevisionsOfRecordsAndReducedDeletedRows) {
  server().server().addRows(0, {t1(1, 10, "a", 1)});
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  DataBuilder data{server()};
  rec_.events.clear();
  // Online, a record below the table's revision is skipped, the rest applied.
  data.send({{0, {t1(1, 5, "old", 1), t1(2, 11, "new", 2)}, false}}, kDataOnline);
  EXPECT_EQ(rec_.codes(), (std::vector<uint32_t>{13, 0, 14}));
  EXPECT_EQ(rec_.events[1].id, 2);

  // A deleted row under flag 0x20: id, rev and act only; its other fields are not sent.
  rec_.events.clear();
  // values[2] is act; the name is marked null because a reduced deleted row does not send it.
  StandInRow gone = t1(2, 12, "ignored", 0);
  gone.deleted = true;
  gone.values[2] = tqrepltest::i8(2);
  gone.nulls[3] = true;
  data.send({{0, {gone, t1(3, 13, "after", 3)}, false}}, kDataOnline | kDataReducedDeleted);
  ASSERT_EQ(rec_.codes(), (std::vector<uint32_t>{13, 0, 0, 14}));
  EXPECT_EQ(rec_.events[1].rev, 12);
  // The record after the deleted one gets its name right, so the deleted row took up only its
  // three fields in the body.
  EXPECT_EQ(rec_.events[2].name, "after");
  EXPECT_FALSE(rec_.events[2].nameNull);
}

// In the snapshot, a record below the revision (5 after 20) fails the whole DATA as a protocol
// error and closes the channel with that reason.
TEST_F(StreamTest, ASnapshotRecordBelowTheRevisionRollsTheMessageBack) {
  server().server().serveSnapshot = false;
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  DataBuilder data{server()};
  data.send({{0, {t1(1, 10, "a", 1)}, false}}, 0);
  int64_t next = 0;
  ASSERT_EQ(TqReplClientGetNextRevision(stream_, 0, &next), 0u);
  EXPECT_EQ(next, 11);
  data.send({{0, {t1(2, 20, "b", 1), t1(3, 5, "c", 1)}, false}}, 0);
  ASSERT_NE(rec_.last(8), nullptr);
  EXPECT_EQ(rec_.last(8)->reason, TQERR_REPL_PROTOCOL_ERROR);
  EXPECT_EQ(server().server().closeReason, TQERR_REPL_PROTOCOL_ERROR);
}

// Without a revision list in the DATA, the stream's own next revision of a table is the last
// record's revision plus one: a resume from it does not apply that record again.
TEST_F(StreamTest, WithoutARevisionListTheNextRevisionFollowsTheLastRecord) {
  server().server().serveSnapshot = false;
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  tqrepltest::Bytes info, rdi2, nulls, body;
  server().server().composeData({{0, {t1(1, 10, "a", 1), t1(2, 12, "b", 2)}, false}}, 0, 0, &info,
                                &rdi2, &nulls, &body);
  // The empty second part means no revision list. After revisions 10 and 12, the next revision is
  // 12 + 1 = 13.
  server().server().writer().data(&server().server().channel(), info, {}, nulls, body);
  server().pump();
  ASSERT_EQ(rec_.records(), 2u);
  int64_t next = 0;
  ASSERT_EQ(TqReplClientGetNextRevision(stream_, 0, &next), 0u);
  EXPECT_EQ(next, 13);
}

TEST_F(StreamTest, EndsOfAStream) {
  struct Case {
    const char* what;
    // Existing note: 0 is a CLOSE with a 2-byte body, 1 a CLOSE with redirect, 2 a RECONNECT
    // asking to clear.
    int kind;  // 0 CLOSE 2-byte body, 1 CLOSE redirect, 2 RECONNECT clear
    uint32_t reason;
    const char* redirect;
  } cases[] = {{"short CLOSE", 0, TQERR_NOT_OK, ""},
               {"redirect", 1, TQERR_REPL_REDIRECT_TO_SNAPSHOT_SERVER, "N2.Other"},
               {"reconnect", 2, TQERR_REPL_RECONNECT, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.events.clear();
    server_.reset();
    ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
    server().pump();
    ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
    size_t sentBefore = server().sent.size();
    auto& srv = server().server();
    // A CLOSE built by hand with a 2-byte body: it has no 4-byte reason, and notification 7
    // reports TQERR_NOT_OK.
    if (c.kind == 0) {
      TqMessage* m = nullptr;
      TqMsgCreateMessage(&m);
      srv.writer().fillHeader(m, srv.channel(), CLOSE, false, nullptr);
      uint8_t two[2] = {1, 2};
      TqMsgSetBody(m, two, 2);
      EXPECT_EQ(server().deliver(m), 1);
      TqMsgFreeMessage(m);
    } else if (c.kind == 1) {
      srv.writer().close(srv.channel(), c.reason, c.redirect);
    } else {
      srv.writer().reconnect(srv.channel(), true);
    }
    server().pump();
    // All three ends give notification 7 with the reason, any redirect and both tables' revisions;
    // the stream closes, answers nothing and leaves the registry.
    const Event* closed = rec_.last(7);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->reason, c.reason);
    EXPECT_EQ(closed->redirect, c.redirect);
    EXPECT_TRUE(closed->hadRevs);
    EXPECT_EQ(closed->revs.size(), 16u);
    EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
    EXPECT_EQ(server().sent.size(), sentBefore);  // nothing sent back
    EXPECT_EQ(registryCount(), 0u);
  }
}

// A RECONNECT that asks to clear makes the custom storage clear itself before OnReconnect, and the
// stream then closes it.
TEST_F(StreamTest, ReconnectClearsACustomStorage) {
  server();
  auto* storage = new TestStorage;
  ASSERT_EQ(TqReplOpenDatastreamWithCustomStorage(stream_, InProcessServer::kConn, "Svc",
                                                  TQREPL_OPEN_ONLINE, nullptr, storage),
            0u);
  server().pump();
  auto& srv = server().server();
  srv.writer().reconnect(srv.channel(), true);
  server().pump();
  size_t clear = indexOf(storage->calls, "ClearStorage");
  size_t reconnect = indexOf(storage->calls, "OnReconnect");
  EXPECT_NE(clear, SIZE_MAX);
  EXPECT_LT(clear, reconnect);
  EXPECT_NE(indexOf(storage->calls, "OnClose"), SIZE_MAX);
  storage->Release();
}

TEST_F(StreamTest, ClearDeleted) {
  server().server().addRows(0, {t1(1, 10, "a", 1)});
  server().server().addRows(1, {tqrepltest::row(1, 7, {tqrepltest::f8(1)})});
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  auto& srv = server().server();
  // A bound above table 0's revision sends its next request from 0; table 1 keeps its place.
  std::vector<TableRevision> pairs = {{0, 50}, {1, 3}};
  srv.writer().clearDeleted(&srv.channel(), pairs);
  server().pump();
  // Notification 15 carries the CLEAR DELETED body exactly as composeClearDeleted makes it from
  // the pairs.
  const Event* cleared = rec_.last(15);
  ASSERT_NE(cleared, nullptr);
  nm_TqReplShared::Bytes body;
  ASSERT_EQ(nm_TqReplShared::composeClearDeleted(pairs, &body), 0u);
  EXPECT_EQ(cleared->body, body);
  int64_t next = -1;
  EXPECT_EQ(TqReplClientGetNextRevision(stream_, 0, &next), 0u);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(TqReplClientGetNextRevision(stream_, 1, &next), 0u);
  EXPECT_EQ(next, 8);

  // A table the client does not have: a protocol error before any storage runs.
  srv.writer().clearDeleted(&srv.channel(), {{1, 100}, {2, 1}});
  server().pump();
  ASSERT_NE(rec_.last(8), nullptr);
  EXPECT_EQ(rec_.last(8)->reason, TQERR_REPL_PROTOCOL_ERROR);
  EXPECT_EQ(state(), TQREPL_STATE_ERROR);
}

TEST_F(StreamTest, Timers) {
  // ShiftedClock moves the stream's time forward without waiting; each tick() lets the timers look
  // at it.
  tqtest::ShiftedClock clock;
  server().server().serveSnapshot = false;
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_SNAPSHOT);
  // A snapshot without data for 300001 ms: a new COMBINE, no notification.
  size_t combines = server().countSent(COMBINE);
  // 300001 ms is one past 300000. In the snapshot the silence leads to a new COMBINE, not a
  // timeout notification.
  clock.advance(std::chrono::milliseconds(300001));
  server().tick();
  server().pump();
  EXPECT_EQ(server().countSent(COMBINE), combines + 1);
  EXPECT_EQ(rec_.last(9), nullptr);
  // Send the end of the snapshot; then 60000 ms after the last send a PING goes out.
  server().server().postData({}, kDataEndOfSnapshot, 0);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  size_t pings = server().countSent(PING);
  // Half a second short of the minute: the real time a loaded machine adds stays below it.
  clock.advance(std::chrono::milliseconds(59500));
  server().tick();
  EXPECT_EQ(server().countSent(PING), pings);
  // 59500 + 510 = 60010 ms since the last send: past the minute, so one PING goes out.
  clock.advance(std::chrono::milliseconds(510));
  server().tick();
  EXPECT_EQ(server().countSent(PING), pings + 1);
  // The server's PINGs do not count as news online: silence for 300001 ms times it out.
  server().server().writer().ping(server().server().channel());
  server().pump();
  // Only the server's PING came after the last data, and the timeout still fires, which shows a
  // PING does not reset it.
  clock.advance(std::chrono::milliseconds(300001));
  server().tick();
  server().pump();
  ASSERT_NE(rec_.last(9), nullptr);
  EXPECT_EQ(rec_.last(9)->reason, TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT);
  EXPECT_EQ(server().server().closeReason, TQERR_REPL_CHANNEL_DISCONNECT_ON_TIMEOUT);
  EXPECT_EQ(state(), TQREPL_STATE_ERROR);
}

TEST_F(StreamTest, CleanupClosesOpenStreams) {
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  // Startups are counted: the first cleanup only undoes the extra startup and leaves the stream
  // online; the second closes it with reason 0.
  ASSERT_EQ(TqReplStartup(), 0u);
  ASSERT_EQ(TqReplCleanup(), 0u);
  EXPECT_EQ(state(), TQREPL_STATE_ONLINE);
  ASSERT_EQ(TqReplCleanup(), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
  EXPECT_EQ(server().server().closeReason, 0u);
  EXPECT_EQ(registryCount(), 0u);
  ASSERT_EQ(TqReplStartup(), 0u);  // for the fixture's clean-up
}

struct VaSeen {
  std::vector<uint32_t> codes;
  std::vector<size_t> tables;
};

// Only code 19 brings arguments the test reads: a record pointer, then the table index as size_t.
// Other codes read no arguments.
TqErr vaCallback(uint32_t code, void* user, ...) {
  auto* s = static_cast<VaSeen*>(user);
  s->codes.push_back(code);
  va_list args;
  va_start(args, user);
  if (code == 19) {
    (void)va_arg(args, TqDBRecord*);
    s->tables.push_back(va_arg(args, size_t));
  }
  va_end(args);
  return 0;
}

TEST_F(StreamTest, VariadicCallbackGetsRecordsAs19) {
  VaSeen seen;
  auto va = &vaCallback;
  server().server().addRows(1, {tqrepltest::row(1, 5, {tqrepltest::f8(2.5)})});
  ASSERT_EQ(TqReplOpenDatastreamVA(stream_, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE, va,
                                   &seen, nullptr, nullptr, 0),
            0u);
  server().pump();
  // Through the variadic callback, records arrive as code 19 instead of 0, amid the same
  // notifications.
  EXPECT_EQ(seen.codes, (std::vector<uint32_t>{1, 3, 13, 19, 17, 14, 5}));
  EXPECT_EQ(seen.tables, (std::vector<size_t>{1}));
}

TEST_F(StreamTest, RecordIsReadOnlyWhileTheStorageAppliesIt) {
  TqErr during18 = 0, during0 = 1;
  std::string after;
  struct Ctx {
    TqErr* during18;
    TqErr* during0;
    std::string* after;
  } ctx{&during18, &during0, &after};
  auto cb = [](TqDBRecord* record, size_t, TqMessage*, void* user) -> TqErr {
    auto* c = static_cast<Ctx*>(user);
    char text[21] = "changed";
    // The storage calls this with no message for 18 (preprocessing) and for the record.
    static int calls = 0;
    if (calls++ % 2 == 0) {
      *c->during18 = record->SetFieldByIndex(3, text, sizeof text);
    } else {
      *c->during0 = record->SetFieldByIndex(3, text, sizeof text);
      char back[21] = {};
      size_t size = sizeof back;
      int isNull = 0;
      record->GetFieldByIndex(3, back, &size, &isNull);
      *c->after = back;
    }
    return 0;
  };
  // The preprocessing flag goes to the storage as well as to the open, so the base storage makes
  // notification 18 and Notify passes it on to cb.
  auto* storage = new TestStorage(TQREPL_OPEN_PREPROCESS, cb, &ctx);
  server().server().addRows(0, {t1(1, 10, "a", 1)});
  ASSERT_EQ(TqReplOpenDatastreamWithCustomStorage(stream_, InProcessServer::kConn, "Svc",
                                                  TQREPL_OPEN_ONLINE | TQREPL_OPEN_PREPROCESS,
                                                  nullptr, storage),
            0u);
  server().pump();
  // The record is read-only during 18 but writable in the record call, and the change can be read
  // back.
  EXPECT_EQ(during18, TQERR_DB_READONLY_RECORD);
  EXPECT_EQ(during0, 0u);
  EXPECT_EQ(after, "changed");
  storage->Release();
}

TEST_F(StreamTest, CustomStorageHandshakeAndBusyRetries) {
  // A storage whose handshake refuses the stream's version: the stream stays unopened.
  struct Refusing final : TestStorage {
    TqErr CheckVersion(int32_t, int32_t, int32_t*, int32_t*, char, char*) override {
      return TQERR_COMMON_INVALID_INTERFACE_VERSION;
    }
  };
  server().server().serveSnapshot = false;
  auto* refusing = new Refusing;
  EXPECT_EQ(TqReplOpenDatastreamWithCustomStorage(stream_, InProcessServer::kConn, "Svc", 0,
                                                  nullptr, refusing),
            TQERR_COMMON_INVALID_INTERFACE_VERSION);
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
  EXPECT_TRUE(server().sent.empty());
  refusing->Release();

  // Commit answers DB:BUSY once, retries (2, 10): rolled back, a pause of 10 ms, applied again.
  ASSERT_EQ(TqReplSetDBBusyRetryOpt(2, 10), 0u);
  auto* storage = new TestStorage;
  storage->commitFailures = TQERR_DB_BUSY;
  storage->commitFailCount = 1;
  ASSERT_EQ(TqReplOpenDatastreamWithCustomStorage(stream_, InProcessServer::kConn, "Svc",
                                                  TQREPL_OPEN_ONLINE, nullptr, storage),
            0u);
  server().pump();
  DataBuilder data{server()};
  data.send({{0, {t1(1, 10, "a", 1)}, false}}, 0);
  EXPECT_EQ(server().sleeps, (std::vector<uint32_t>{10}));
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "Write"), 2);
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "Rollback"), 1);
  EXPECT_EQ(storage->revisions().at(0), 11);
  EXPECT_EQ(state(), TQREPL_STATE_SNAPSHOT);

  // Without retries: notification 8 with DB:BUSY, the revisions where they were, and the
  // transaction ended, so the stream is in its error state rather than stuck.
  ASSERT_EQ(TqReplSetDBBusyRetryOpt(1, 1), 0u);
  // The one commit that fails is no longer retried: notification 8, a second rollback, and the
  // revision stays 11.
  storage->commitFailCount = 1;
  data.send({{0, {t1(2, 20, "b", 1)}, false}}, 0);
  EXPECT_EQ(indexOf(storage->calls, "Notify 8") != SIZE_MAX, true);
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "Rollback"), 2);
  EXPECT_EQ(storage->revisions().at(0), 11);
  // The failed commit's transaction is over: the storage can begin the next one.
  EXPECT_EQ(storage->BeginTransaction(), 0u);
  EXPECT_EQ(storage->Rollback(true), 0u);
  EXPECT_EQ(state(), TQREPL_STATE_ERROR);
  storage->Release();
}

TEST_F(StreamTest, CallbacksMayCloseFreeOrReopenTheStreamInAnyNotification) {
  // Each pair of a notification code and an action closes, or closes and reopens, from inside that
  // callback; code 0 means the first record.
  for (uint32_t code : {0u, 1u, 3u, 13u, 17u, 14u, 5u}) {
    for (int action = 0; action < 2; ++action) {
      SCOPED_TRACE(testing::Message() << "code " << code << " action " << action);
      rec_.events.clear();
      // A fresh handle each time: a handle remembers where its last session ended.
      TqReplFreeDatastream(stream_);
      ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
      server_.reset();
      server().server().addRows(0, {t1(1, 10, "a", 1), t1(2, 11, "b", 2)});
      bool done = false;
      rec_.onEvent = [&](const Event& e, TqDBRecord*) {
        // An event with code 0 and id 0 is a notification that carries no record; waiting for a
        // real id picks a record call.
        if (done || e.code != code || (code == 0 && e.id == 0)) return;
        done = true;
        EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
        // The reopen passes no online flag, and the test only asks that it succeeds inside the
        // callback.
        if (action == 1) {
          EXPECT_EQ(TqReplOpenDatastream(stream_, InProcessServer::kConn, "Svc", 0, &callback,
                                         &rec_, nullptr, nullptr, 0),
                    0u);
        }
      };
      ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
      server().pump();
      EXPECT_TRUE(done);
      // No error notification follows the close.
      EXPECT_EQ(rec_.last(8), nullptr);
      // Closes whatever the reopen left running, so the next round starts from a closed handle.
      EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
      rec_.onEvent = nullptr;
    }
  }
}

// The byte-code block the extension library makes of a source.
std::vector<uint8_t> vmBlock(const char* source) {
  // Asks for the size first, then saves into a block of that size.
  CVmProgram* program = nullptr;
  EXPECT_EQ(TqVMCreateFromSource(&program, source), 0u);
  uint64_t size = 0;
  EXPECT_EQ(TqVMSaveToBlock(program, nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  std::vector<uint8_t> block(size);
  EXPECT_EQ(TqVMSaveToBlock(program, block.data(), &size), 0u);
  TqVMFree(program);
  return block;
}

TEST_F(StreamTest, FiltersGoWithSchemeAsTheExtensionLibrarysBlocks) {
  const char* sources[] = {"(set res 1)", "(if (= 1 1) (set res 1) (set res 0))"};
  // Entries are given for table 1 first; the expected blob below keeps that order, so the filters
  // go out as given.
  const size_t tables[] = {1, 0};
  ASSERT_EQ(TqReplSetFilter(stream_, 2, tables, sources), 0u);
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_TRUE(server().server().hadFilter);
  // "u4b" per entry: the table index, then the block with its u32 length.
  std::vector<uint8_t> expected;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> block = vmBlock(sources[i]);
    uint8_t head[8];
    tq::storeLE32(head, static_cast<uint32_t>(tables[i]));
    tq::storeLE32(head + 4, static_cast<uint32_t>(block.size()));
    expected.insert(expected.end(), head, head + 8);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  EXPECT_EQ(server().server().lastFilter, expected);
  // Too late once the scheme is being set or set.
  EXPECT_EQ(TqReplSetFilter(stream_, 2, tables, sources), TQERR_REPL_WRONG_STATE);
}

TEST_F(StreamTest, ABadFilterSourceLeavesNoFilters) {
  const char* good[] = {"(set res 1)"};
  const char* bad[] = {"(set res 1)", "(if a b)"};
  const size_t tables[] = {0, 1};
  ASSERT_EQ(TqReplSetFilter(stream_, 1, tables, good), 0u);
  // A syntax error in either source clears the filters set earlier too: OPEN then goes without
  // any.
  EXPECT_EQ(TqReplSetFilter(stream_, 2, tables, bad), TQERR_VM_SYNTAX_ERROR);
  ASSERT_EQ(open(0), 0u);
  server().pump();
  EXPECT_FALSE(server().server().hadFilter);
}

// The rows a client gets from the stand-in speaking the given version (12: fast link, 10: MQ
// messages), as "id/rev/name[/null]" texts.
std::vector<std::string> rowsOverVersion(uint32_t version) {
  Recorder rec;
  TqDBScheme* scheme = makeScheme();
  EXPECT_EQ(TqReplStartup(), 0u);
  TqReplStream* stream = nullptr;
  EXPECT_EQ(TqReplCreateDatastream(&stream), 0u);
  {
    InProcessServer server(scheme, version, kCompressionSnappy);
    std::vector<StandInRow> in;
    for (int i = 1; i <= 200; ++i) in.push_back(t1(i, i, "name " + std::to_string(i), i));
    // Row index 5 is id 6, whose name is null: "6/6//null" in expectedRows.
    in[5].nulls[3] = true;
    server.server().addRows(0, std::move(in));
    EXPECT_EQ(TqReplOpenDatastream(stream, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE,
                                   &callback, &rec, nullptr, nullptr, 0),
              0u);
    uint32_t sentVersion = 0;
    TqMsgCopyFieldUINT32(server.sent.at(0), "Tq_Repl_Ver", &sentVersion);
    EXPECT_EQ(sentVersion, version);
    server.pump();
    int32_t state = 0;
    TqReplGetDatastreamState(stream, &state);
    EXPECT_EQ(state, TQREPL_STATE_ONLINE);
    EXPECT_EQ(TqReplCloseDatastream(stream), 0u);
  }
  std::vector<std::string> rows;
  // Only record events are turned into text, in the order they arrived.
  for (const Event& e : rec.events)
    if (e.code == 0 && e.body.empty())
      rows.push_back(std::to_string(e.id) + "/" + std::to_string(e.rev) + "/" + e.name +
                     (e.nameNull ? "/null" : ""));
  TqReplFreeDatastream(stream);
  TqSchemeFreeScheme(scheme);
  TqReplCleanup();
  return rows;
}

std::vector<std::string> expectedRows() {
  std::vector<std::string> rows;
  for (int i = 1; i <= 200; ++i)
    rows.push_back(i == 6 ? "6/6//null"
                          : std::to_string(i) + "/" + std::to_string(i) + "/name " +
                                std::to_string(i));
  return rows;
}

TEST(StreamProtocols, FastLinkByDefault) { EXPECT_EQ(rowsOverVersion(12), expectedRows()); }

// A program whose process INI says "new_protocol=0" speaks protocol 10: OPEN says so, and every
// server message comes as an MQ message, with the same rows. The version is read once per
// process, so this runs in a fresh one.
TEST(StreamProtocols, MqMessagesWithNewProtocolOff) {
  // The fresh process reads the INI's protocol setting anew, untouched by earlier tests.
  tqtest::runInFreshProcess([] {
    tqtest::TempDir dir("replv10");
    ASSERT_EQ(TqIniOpen(dir.write("p.ini", "[options:tqrepl]\nnew_protocol=0\n").c_str()), 0u);
    EXPECT_EQ(rowsOverVersion(10), expectedRows());
    TqIniClose();
  });
}


TEST_F(StreamTest, AnotherThreadMayCloseTheStreamWhileItsCallbackRuns) {
  server().server().addRows(0, {t1(1, 10, "a", 1), t1(2, 11, "b", 2), t1(3, 12, "c", 3)});
  TqErr closed = 1;
  rec_.onEvent = [&](const Event& e, TqDBRecord*) {
    // The close runs on another thread and is joined inside the callback; the join returns only
    // because the stream's lock is not held during the callback.
    if (e.code != 0 || e.id != 1) return;
    // The stream's lock is left around the callback: the other thread's close goes through.
    platform::Thread other;
    ASSERT_EQ(other.start("closer", [&] { closed = TqReplCloseDatastream(stream_); }), 0);
    ASSERT_TRUE(other.join());
  };
  ASSERT_EQ(open(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  EXPECT_EQ(closed, 0u);
  EXPECT_EQ(rec_.records(), 1u);  // the rest of the message was not applied
  EXPECT_EQ(rec_.last(8), nullptr);
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
  EXPECT_EQ(server().server().closeReason, 0u);
}

// Scheme E: one table with a field of every type letter.
const SchemeTextPair kSchemeE[] = {{"table", "E"}, {nullptr, nullptr}};
// 18 fields, one per type letter; the callback below reads indexes 0 to 17 and everyValue gives 18
// values in the same order.
const SchemeTextPair kTableE[] = {
    {"field", "id,i8"},  {"field", "rev,i8"}, {"field", "act,i8"},  {"field", "ch,a"},
    {"field", "b1,i1"},  {"field", "u1,u1"},  {"field", "s2,i2"},   {"field", "u2,u2"},
    {"field", "s4,i4"},  {"field", "u4,u4"},  {"field", "u8,u8"},   {"field", "f,f"},
    {"field", "t,t"},    {"field", "c,c10"},  {"field", "w,w4"},    {"field", "b,b3"},
    {"field", "z,z8"},   {"field", "d,d9.3"}, {"index", "pk,unique,id"},
    {"index", "rv,unique,rev"}, {nullptr, nullptr}};
const SchemeTextSection kSectionsE[] = {{"dbscheme:E", kSchemeE}, {"table:E:E", kTableE},
                                        {nullptr, nullptr}};

// d begins with its 2-byte type and holds "-12.345" as the decimal library stores it; its size
// comes from the type.
std::vector<tqrepltest::Bytes> everyValue() {
  using namespace tqrepltest;
  Bytes w(10, 0);
  w[0] = 'h';
  w[2] = 'i';
  const uint16_t type = TQBCDII_TYPE(9, 3);
  Bytes d(nm_TqReplShared::decimalValueSize(type));
  tq::storeLE16(d.data(), type);
  TqBCDIIGetFromStrTL(d.data() + 2, type, "-12.345", 0, nullptr);
  Bytes u2(2), u4(4), u8(8);
  tq::storeLE16(u2.data(), 65000);
  tq::storeLE32(u4.data(), 4000000000u);
  tq::storeLE64(u8.data(), 0xFEDCBA9876543210ull);
  return {i8(7), i8(70), i8(0), u1('Q'), u1(0xFE), u1(200), i2(-2), u2, i4(-4), u4, u8,
          f8(-1.25), time(2024, 3, 5, 7, 8, 9, 12), text("ten chars!", 10), w,
          binary("xyz", 3), blob("zz"), d};
}

TEST_F(StreamTest, EveryTypeAndNullArrivesWhateverTheCompression) {
  TqDBScheme* e = nullptr;
  const SchemeTextSection* first = kSectionsE;
  ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&e, &first, "E"), 0u);
  for (uint32_t compression : {kCompressionNone, kCompressionLZO, kCompressionSnappy}) {
    SCOPED_TRACE(testing::Message() << "compression " << compression);
    TqReplFreeDatastream(stream_);
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
    InProcessServer srv(e, protocolVersion(nullptr), compression);
    std::vector<tqrepltest::Bytes> values = everyValue();
    StandInRow full;
    full.values = values;
    full.nulls.assign(values.size(), false);
    // Bodies under 500 bytes go uncompressed: enough rows to pass it.
    std::vector<StandInRow> rows;
    for (int i = 0; i < 12; ++i) {
      StandInRow r = full;
      r.values[0] = tqrepltest::i8(i + 1);
      r.values[1] = tqrepltest::i8(i + 1);
      // The last row has every field from 3 on null; ids and revisions stay valid so the row is
      // still applied.
      if (i == 11)
        for (size_t f = 3; f < r.nulls.size(); ++f) r.nulls[f] = true;
      rows.push_back(r);
    }
    srv.server().addRows(0, rows);
    struct Got {
      std::vector<std::vector<uint8_t>> values;
      std::vector<int> nulls;
    };
    std::vector<Got> got;
    auto cb = [](TqDBRecord* record, size_t, TqMessage*, void* user) -> TqErr {
      if (!record) return 0;
      Got g;
      // Each field is read into 64 zeroed bytes, and only the first values[f].size() bytes are
      // compared later.
      for (uint32_t f = 0; f < 18; ++f) {
        uint8_t buffer[64] = {};
        size_t size = sizeof buffer;
        int isNull = 0;
        EXPECT_EQ(record->GetFieldByIndex(f, buffer, &size, &isNull), 0u) << f;
        g.values.emplace_back(buffer, buffer + sizeof buffer);
        g.nulls.push_back(isNull);
      }
      static_cast<std::vector<Got>*>(user)->push_back(g);
      return 0;
    };
    ASSERT_EQ(TqReplOpenDatastream(stream_, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE, cb,
                                   &got, nullptr, nullptr, 0),
              0u);
    srv.pump();
    ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
    ASSERT_EQ(got.size(), 12u);
    // The first row shows the values arrived intact; rows 0 and 11 show that null flags arrive
    // both off and on.
    for (size_t f = 3; f < values.size(); ++f) {
      SCOPED_TRACE(testing::Message() << "field " << f);
      EXPECT_EQ(std::vector<uint8_t>(got[0].values[f].begin(),
                                     got[0].values[f].begin() + values[f].size()),
                values[f]);
      EXPECT_EQ(got[0].nulls[f], 0);
      EXPECT_EQ(got[11].nulls[f], 1);
    }
    // The stream is closed and pumped before srv goes out of scope at the end of the round.
    TqReplCloseDatastream(stream_);
    srv.pump();
  }
  TqSchemeFreeScheme(e);
}
}  // namespace
}  // namespace nm_TqReplClient
