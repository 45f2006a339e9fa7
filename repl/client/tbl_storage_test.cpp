// The table-library storage against the server stand-in inside the test program, storing into
// a replicated ISAM cache on a SQLite file (read back with sqlite3) and into the plain
// in-memory driver, which keeps no replicated tables.
#include "repl/client/tbl_storage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "TqTbl.h"
#include "repl/client/library.h"
#include "repl/client/testing/in_process_server.h"
#include "testing/schemes.h"
#include "testing/sqlite3_cli.h"

namespace nm_TqReplClientTools {
namespace {

using tqrepltest::InProcessServer;
using tqrepltest::StandInRow;

// The client scheme S: T1 (id, rev, act, name c20, qty i4) and T2 (id, rev, act, price f).
constexpr char kClient[] =
    "[dbscheme:S]\ntable=T1\ntable=T2\nlifenumber=0\n"
    "[table:S:T1]\nfield=id,i8,T1.id\nfield=rev,i8,T1.rev\nfield=act,i8,T1.act\n"
    "field=name,c20,T1.name\nfield=qty,i4,T1.qty\nindex=T1_id,unique,id\nindex=T1_rev,unique,rev\n"
    "[table:S:T2]\nfield=id,i8,T2.id\nfield=rev,i8,T2.rev\nfield=act,i8,T2.act\n"
    "field=price,f,T2.price\nindex=T2_id,unique,id\nindex=T2_rev,unique,rev\n";

// The cache's scheme C: the same tables in another order, another table before them.
std::string cacheScheme(bool withT2 = true) {
  std::string text = "[dbscheme:C]\ntable=X\n" + std::string(withT2 ? "table=T2\n" : "") +
                     "table=T1\nlifenumber=0\n"
                     "[table:C:X]\nfield=id,i8,X.id\nfield=rev,i8,X.rev\nfield=act,i8,X.act\n"
                     "index=X_id,unique,id\nindex=X_rev,unique,rev\ncache_type=WRITETHROUGH\n"
                     "[table:C:T1]\nfield=id,i8,T1.id\nfield=rev,i8,T1.rev\n"
                     "field=act,i8,T1.act\nfield=name,c20,T1.name\nfield=qty,i4,T1.qty\n"
                     "index=T1_id,unique,id\nindex=T1_rev,unique,rev\ncache_type=WRITETHROUGH\n";
  if (withT2)
    text += "[table:C:T2]\nfield=id,i8,T2.id\nfield=rev,i8,T2.rev\nfield=act,i8,T2.act\n"
            "field=price,f,T2.price\nindex=T2_id,unique,id\nindex=T2_rev,unique,rev\n"
            "cache_type=WRITETHROUGH\n";
  return text;
}

// The row image of T1.
struct T1Row {
  int64_t id, rev, act;
  char name[21];
  int32_t qty;
};

StandInRow t1(int64_t id, int64_t rev, const std::string& name, int32_t qty) {
  return tqrepltest::row(id, rev, {tqrepltest::text(name, 20), tqrepltest::i4(qty)});
}

struct Seen {
  std::vector<T1Row> rows;
  std::vector<std::pair<uint32_t, uint32_t>> notes;  // code, reason
};

TqErr callback(TqDBRecord* record, size_t table, TqMessage* msg, void* user) {
  auto* seen = static_cast<Seen*>(user);
  if (record && table == 0) {
    T1Row r;
    // The row image, not a record object: its structure ends with qty (no tail padding).
    std::memcpy(&r, record, offsetof(T1Row, qty) + sizeof r.qty);
    seen->rows.push_back(r);
  }
  if (msg) {
    uint32_t code = 0, reason = 0;
    TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
    const void* body = nullptr;
    size_t size = 0;
    if (TqMsgGetBody(msg, &body, &size) == 0 && size == 4) std::memcpy(&reason, body, 4);
    seen->notes.emplace_back(code, reason);
  }
  return 0;
}

class TblStorage : public schemetest::SchemeFixture {
 protected:
  void SetUp() override {
    SchemeFixture::SetUp();
    ASSERT_EQ(TqReplStartup(), 0u);
    client_ = mustLoad(kClient);
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
  }
  void TearDown() override {
    TqReplFreeDatastream(stream_);
    server_.reset();
    if (tbl_) TqTBLFreeConnection(tbl_);
    TqReplCleanup();
    SchemeFixture::TearDown();
  }
  std::string dbFile() const { return dir_ + "/cache.db"; }
  // A cache connection on scheme C over a fresh SQLite file.
  void openCache(bool withT2 = true) {
    TqDBScheme* c = mustLoad(cacheScheme(withT2), "C");
    std::string tbl = "TqReplIsamCache.dll;TqDBSQLite3;;" + dbFile();
    ASSERT_EQ(TqTBLCreateDatabase(tbl.c_str(), c, 0x2), 0u);
    ASSERT_EQ(TqTBLOpenConnection(c, tbl.c_str(), &tbl_), 0u);
    ASSERT_EQ(TqTBLLoadDatabase(tbl_), 0u);
  }
  InProcessServer& server() {
    if (!server_) server_ = std::make_unique<InProcessServer>(
        client_, nm_TqReplClient::protocolVersion(nullptr));
    return *server_;
  }
  TqErr open(uint32_t flags = TQREPL_OPEN_ONLINE) {
    server();
    return TqReplOpenDatastreamISAMConn(stream_, InProcessServer::kConn, "Svc", flags, tbl_,
                                        callback, &seen_, client_);
  }
  int32_t state() {
    int32_t s = -1;
    TqReplGetDatastreamState(stream_, &s);
    return s;
  }

  TqDBScheme* client_ = nullptr;
  TqReplStream* stream_ = nullptr;
  TqTblConnection* tbl_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
  Seen seen_;
};

TEST_F(TblStorage, RowsGoToTheTablesOfTheirNamesAndRevisionsComeBackFromThem) {
  openCache();
  server().server().addRows(0, {t1(1, 40, "one", 1), t1(2, 41, "two", 2)});
  ASSERT_EQ(open(), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_ONLINE) << ::testing::PrintToString(seen_.notes)
                                          << ::testing::PrintToString(server().server().received);
  EXPECT_EQ(server().server().lastRevisions, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(tqtest::sqlite3(dbFile(), "SELECT id,rev,act,name,qty FROM T1 ORDER BY id"),
            "1|40|0|one|1\n2|41|0|two|2");
  ASSERT_EQ(seen_.rows.size(), 2u);
  EXPECT_EQ(seen_.rows[1].id, 2);
  EXPECT_STREQ(seen_.rows[1].name, "two");

  // Online: a change and a deletion reach the table.
  StandInRow gone = t1(1, 43, "one", 1);
  gone.deleted = true;
  gone.values[2] = tqrepltest::i8(1);  // a deleted row carries its id as its action
  server().server().postOnline(0, {t1(3, 42, "three", 3), gone});
  server().pump();
  EXPECT_EQ(tqtest::sqlite3(dbFile(), "SELECT id,rev,act FROM T1 ORDER BY id"),
            "1|43|1\n2|41|0\n3|42|0");

  // Reopened, the stream asks from the tables' latest revision + 1, an empty table from 0.
  ASSERT_EQ(TqReplCloseDatastream(stream_), 0u);
  server().pump();
  server_.reset();
  seen_ = {};
  ASSERT_EQ(open(), 0u);
  server().pump();
  EXPECT_EQ(server().server().lastRevisions, (std::vector<int64_t>{44, 0}));
}

// A snapshot from revision 0 holds the tombstone of a row the cache never had: it is stored as
// a tombstone and the stream goes online.
TEST_F(TblStorage, ASnapshotsTombstoneOfARowNeverHeldIsStored) {
  openCache();
  StandInRow gone = t1(2, 41, "two", 2);
  gone.deleted = true;
  gone.values[2] = tqrepltest::i8(2);
  server().server().addRows(0, {t1(1, 40, "one", 1), gone});
  ASSERT_EQ(open(), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_ONLINE) << ::testing::PrintToString(seen_.notes);
  EXPECT_EQ(tqtest::sqlite3(dbFile(), "SELECT id,rev,act FROM T1 ORDER BY id"), "1|40|0\n2|41|2");
}

TEST_F(TblStorage, AClientTableMissingFromTheConnectionFailsTheScheme) {
  openCache(false);
  ASSERT_EQ(open(), 0u);
  server().pump();
  EXPECT_NE(state(), TQREPL_STATE_ONLINE);
  bool refused = false;
  for (auto& n : seen_.notes) refused |= n.second == TQERR_DB_NO_SUCH_TABLE;
  EXPECT_TRUE(refused) << ::testing::PrintToString(seen_.notes);
}

// The plain in-memory driver keeps no replicated tables: the data request fails with its 0x8004.
TEST_F(TblStorage, PlainInMemoryTablesCannotTakeAStream) {
  ASSERT_EQ(TqTBLOpenConnection(client_, ":TQISAM:;", &tbl_), 0u);
  ASSERT_EQ(open(), 0u);
  server().pump();
  bool failed = false;
  for (auto& n : seen_.notes)
    failed |= n.first == TQREPL_CLIENT_NOTIF_REQUEST_FAILED && n.second == 0x8004;
  EXPECT_TRUE(failed) << ::testing::PrintToString(seen_.notes);
}

TEST_F(TblStorage, OpenRefusals) {
  openCache();
  EXPECT_EQ(open(TQREPL_OPEN_START_ONLINE), 2u);
  EXPECT_EQ(TqReplOpenDatastreamISAMConn(stream_, InProcessServer::kConn, "Svc", 0, nullptr,
                                         callback, &seen_, client_),
            2u);
}

}  // namespace
}  // namespace nm_TqReplClientTools
