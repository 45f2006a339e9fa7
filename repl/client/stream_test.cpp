// The datastream against the server stand-in inside the test program (testing/
// in_process_server.h): the state machine, the protocol's messages both ways, the callback
// storages and the records they hand out.
#include "repl/client/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "repl/client/library.h"
#include "repl/client/testing/in_process_server.h"
#include "repl/shared/repl_bodies.h"
#include "testing/shifted_clock.h"

namespace nm_TqReplClient {
namespace {

using namespace nm_TqReplWire;
using tqrepltest::InProcessServer;
using tqrepltest::StandInRow;

// Scheme S: T1 (id, rev, act, name c20, qty i4) and T2 (id, rev, act, price f).
const SchemeTextPair kSchemeS[] = {{"table", "T1"}, {"table", "T2"}, {"lifenumber", "3"},
                                   {nullptr, nullptr}};
const SchemeTextPair kTableT1[] = {{"field", "id,i8"},      {"field", "rev,i8"},
                                   {"field", "act,i8"},     {"field", "name,c20"},
                                   {"field", "qty,i4"},     {"index", "pk,unique,id"},
                                   {"index", "rv,unique,rev"}, {nullptr, nullptr}};
const SchemeTextPair kTableT2[] = {{"field", "id,i8"},  {"field", "rev,i8"},
                                   {"field", "act,i8"}, {"field", "price,f"},
                                   {"index", "pk,unique,id"}, {"index", "rv,unique,rev"},
                                   {nullptr, nullptr}};
const SchemeTextSection kSections[] = {{"dbscheme:S", kSchemeS},
                                       {"table:S:T1", kTableT1},
                                       {"table:S:T2", kTableT2},
                                       {nullptr, nullptr}};

TqDBScheme* makeScheme() {
  TqDBScheme* s = nullptr;
  const SchemeTextSection* first = kSections;
  EXPECT_EQ(TqSchemeCreateSchemeFromStruct(&s, &first, "S"), 0u);
  return s;
}

StandInRow t1(int64_t id, int64_t rev, const std::string& name, int32_t qty) {
  return tqrepltest::row(id, rev, {tqrepltest::text(name, 20), tqrepltest::i4(qty)});
}

// What the program's callback saw.
struct Event {
  uint32_t code = 0;       // notification code, or 0 for a record
  uint32_t reason = 0;     // the u32 body of a notification, when it has 4 bytes
  size_t table = 0;
  std::vector<uint8_t> body;
  std::string redirect;
  std::vector<uint8_t> revs;
  bool hadRevs = false;
  // A record: id, rev, name (T1) and the null flag of field 3.
  int64_t id = 0, rev = 0;
  std::string name;
  bool nameNull = false;
};

struct Recorder {
  std::vector<Event> events;
  // Called after an event is recorded, inside the callback.
  std::function<void(const Event&, TqDBRecord*)> onEvent;

  std::vector<uint32_t> codes() const {
    std::vector<uint32_t> out;
    for (const Event& e : events) out.push_back(e.code);
    return out;
  }
  size_t records() const {
    size_t n = 0;
    for (const Event& e : events) n += e.code == 0 && !e.body.size() ? 1 : 0;
    return n;
  }
  const Event* last(uint32_t code) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->code == code) return &*it;
    return nullptr;
  }
};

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
    if (size == 4) e.reason = tq::loadLE32(data);
    if (TqMsgGetBinaryField(msg, "Tq_Redirect_Address", &data, &size) == 0)
      e.redirect = static_cast<const char*>(data);
    if (TqMsgGetBinaryField(msg, "TqReplRevs", &data, &size) == 0) {
      e.hadRevs = true;
      e.revs.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
  }
  if (record) {
    TqRecordGetFieldByIndexINT64(record, 0, &e.id);
    TqRecordGetFieldByIndexINT64(record, 1, &e.rev);
    char name[64] = {};
    size_t size = sizeof name;
    int isNull = 0;
    if (table == 0 && record->GetFieldByIndex(3, name, &size, &isNull) == 0) {
      e.name = name;
      e.nameNull = isNull != 0;
    }
  }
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

  InProcessServer& server(uint32_t compression = 0) {
    if (!server_) server_ = std::make_unique<InProcessServer>(scheme_, protocolVersion(nullptr),
                                                              compression);
    return *server_;
  }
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
  ASSERT_EQ(online->revs.size(), 16u);
  EXPECT_EQ(tq::loadLE64(online->revs.data()), 21u);
  int64_t next = 0;
  EXPECT_EQ(TqReplClientGetNextRevision(stream_, 0, &next), 0u);
  EXPECT_EQ(next, 21);
  EXPECT_EQ(TqReplClientGetNextRevision(stream_, 2, &next), TQERR_DB_NO_SUCH_TABLE);

  rec_.events.clear();
  server().server().postOnline(0, {t1(3, 30, "three", 3)});
  server().pump();
  EXPECT_EQ(rec_.codes(), (std::vector<uint32_t>{13, 0, 14}));
  EXPECT_EQ(rec_.events[1].id, 3);

  EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
  EXPECT_EQ(server().server().closeReason, 0u);
}

}  // namespace
}  // namespace nm_TqReplClient
