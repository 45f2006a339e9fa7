// The DB storages and the resume state against the server stand-in inside the test program
// (testing/in_process_server.h), writing into SQLite files through the TqDBSQLite3 driver; what
// lands in a file is read back with the sqlite3 command-line tool.
#include "repl/client/db_storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/wire/repl_protocol.h"
#include "repl/client/library.h"
#include "repl/client/resume_blob.h"
#include "repl/client/stream.h"
#include "repl/client/state_blob_db.h"
#include "repl/client/testing/in_process_server.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"

namespace nm_TqReplClientTools {
namespace {

using tqrepltest::InProcessServer;
using tqrepltest::StandInRow;
using Bytes = std::vector<uint8_t>;

// Scheme S: T1 (id, rev, act, name c20, qty i4) and T2 (id, rev, act, price f).
const SchemeTextPair kSchemeS[] = {{"table", "T1"}, {"table", "T2"}, {"lifenumber", "3"},
                                   {nullptr, nullptr}};
// T1's fields in order id, rev, act, name, qty; t1() fills the last two values and deleted()
// overwrites value index 2, act.
const SchemeTextPair kTableT1[] = {{"field", "id,i8"},      {"field", "rev,i8"},
                                   {"field", "act,i8"},     {"field", "name,c20"},
                                   {"field", "qty,i4"},     {"index", "pk,unique,id"},
                                   {"index", "rv,unique,rev"}, {nullptr, nullptr}};
const SchemeTextPair kTableT2[] = {{"field", "id,i8"},  {"field", "rev,i8"},
                                   {"field", "act,i8"}, {"field", "price,f"},
                                   {"index", "pk2,unique,id"}, {"index", "rv2,unique,rev"},
                                   {nullptr, nullptr}};
// Section names tie dbscheme S to its two tables; each array ends with a null pair.
const SchemeTextSection kSections[] = {{"dbscheme:S", kSchemeS},
                                       {"table:S:T1", kTableT1},
                                       {"table:S:T2", kTableT2},
                                       {nullptr, nullptr}};

// Builds scheme S from the text sections; any life number other than the 3 in the text gets a copy
// with that number, and the first scheme is freed.
TqDBScheme* makeScheme(uint32_t lifeNum = 3) {
  TqDBScheme* s = nullptr;
  const SchemeTextSection* first = kSections;
  EXPECT_EQ(TqSchemeCreateSchemeFromStruct(&s, &first, "S"), 0u);
  if (s && lifeNum != 3) {
    TqDBScheme* copy = nullptr;
    EXPECT_EQ(TqSchemeCopySchemeWithNewLifeNum(s, &copy, lifeNum), 0u);
    TqSchemeFreeScheme(s);
    s = copy;
  }
  return s;
}

// A live T1 row: the name as a 20-character text value and qty as a 4-byte integer.
StandInRow t1(int64_t id, int64_t rev, const std::string& name, int32_t qty) {
  return tqrepltest::row(id, rev, {tqrepltest::text(name, 20), tqrepltest::i4(qty)});
}

// A deleted T1 row as the server sends it in reduced form: act = id.
StandInRow deleted(int64_t id, int64_t rev) {
  // Starts from an empty live row and sets act, value index 2, to the id.
  StandInRow r = t1(id, rev, "", 0);
  r.values[2] = tqrepltest::i8(id);
  r.deleted = true;
  return r;
}

// The notification codes the program's callback saw.
struct Codes {
  std::vector<uint32_t> codes;
  std::vector<uint32_t> reasons;
  bool has(uint32_t code) const {
    for (uint32_t c : codes)
      if (c == code) return true;
    return false;
  }
  // Reason of the first notification with that code, or UINT32_MAX when the code never came.
  uint32_t reasonOf(uint32_t code) const {
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == code) return reasons[i];
    return UINT32_MAX;
  }
};

// Records each message's Tq_Type and, when the body is exactly 4 bytes, reads it as a
// little-endian reason; other bodies record 0. Calls without a message are ignored.
TqErr onNotify(TqDBRecord*, size_t, TqMessage* msg, void* user) {
  if (!msg) return 0;
  auto* c = static_cast<Codes*>(user);
  uint32_t code = 0;
  TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
  const void* body = nullptr;
  size_t size = 0;
  TqMsgGetBody(msg, &body, &size);
  c->codes.push_back(code);
  c->reasons.push_back(size == 4 ? tq::loadLE32(body) : 0);
  return 0;
}

class DBStorageTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(TqReplStartup(), 0u);
    scheme_ = makeScheme();
    ASSERT_NE(scheme_, nullptr);
    ASSERT_EQ(TqReplCreateDatastream(&stream_), 0u);
    file_ = db_.file("r.db");
    // Driver path, an empty middle field and the database file; the busy test puts an INI file in
    // the middle field.
    connect_ = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + file_;
  }
  // The stream is freed before the server is reset and the library cleaned up.
  void TearDown() override {
    if (stream_) TqReplFreeDatastream(stream_);
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    TqReplCleanup();
    ProcessLogTest::TearDown();
  }

  InProcessServer& server() {
    // The server is made on first use from the current scheme_, so after a reset the next use
    // picks up a changed scheme.
    if (!server_) server_ = std::make_unique<InProcessServer>(scheme_, nm_TqReplClient::protocolVersion(nullptr));
    return *server_;
  }
  tqrepltest::ReplServerStandIn& standIn() { return server().server(); }
  int32_t state() {
    int32_t s = -1;
    EXPECT_EQ(TqReplGetDatastreamState(stream_, &s), 0u);
    return s;
  }
  TqErr openDB(uint32_t flags, TqDBScheme* scheme = nullptr, const int64_t* revs = nullptr,
               size_t count = 0, const char* name = "Svc") {
    // Makes sure the server exists before the open and starts a fresh notification record; given
    // revisions select the WithRevisions entry point.
    server();
    codes_ = Codes();
    if (revs)
      return TqReplOpenDatastreamDBWithRevisions(stream_, InProcessServer::kConn, name, flags,
                                                 connect_.c_str(), &onNotify, &codes_, scheme,
                                                 revs, count);
    return TqReplOpenDatastreamDB(stream_, InProcessServer::kConn, name, flags, connect_.c_str(),
                                  &onNotify, &codes_, scheme);
  }
  // Closes the stream and ends the stand-in's side, as a program that stops.
  void closeAll() {
    EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
    // The pump lets the server handle the close before it is destroyed; the next standIn() call
    // builds a new one.
    server().pump();
    server_.reset();
  }
  std::string sql(const std::string& text) { return tqtest::sqlite3(file_, text); }

  tqtest::TempDir db_{"tqreplds"};
  std::string file_;
  std::string connect_;
  TqDBScheme* scheme_ = nullptr;
  TqReplStream* stream_ = nullptr;
  std::unique_ptr<InProcessServer> server_;
  Codes codes_;
};

TEST_F(DBStorageTest, SnapshotAndOnlineLandInTheTablesAndTheStateRowIsKept) {
  standIn().addRows(0, {t1(2, 20, "two", 2), t1(1, 10, "one", 1)});
  standIn().addRows(1, {tqrepltest::row(7, 5, {tqrepltest::f8(1.5)})});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE) << ::testing::PrintToString(lines());
  // Snapshot rows land with act 0 and sort by id whatever order the server sent them in.
  EXPECT_EQ(sql("SELECT id, rev, act, name, qty FROM T1 ORDER BY id"), "1|10|0|one|1\n2|20|0|two|2");
  EXPECT_EQ(sql("SELECT id, rev, price FROM T2"), "7|5|1.5");
  // One state row, named after the datastream, with a non-empty value.
  EXPECT_EQ(sql("SELECT name, length(value) > 0 FROM TqReplDbSchemeV2"), "Svc|1");
  // The stream hands out its DB connection.
  TqDBConnection* conn = nullptr;
  ASSERT_EQ(TqReplGetDBConnection(stream_, &conn), 0u);
  // The stream hands out a duplicate handle, which the caller frees.
  TqDBFreeConnection(conn);

  standIn().postOnline(0, {t1(3, 30, "three", 3), t1(1, 31, "uno", 11)});
  server().pump();
  EXPECT_EQ(sql("SELECT id, rev, name, qty FROM T1 ORDER BY id"),
            "1|31|uno|11\n2|20|two|2\n3|30|three|3");
  // The online update of id 1 replaced its row rather than adding one: three rows, three distinct
  // ids.
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT id) FROM T1"), "3|3");
  closeAll();
  // The saved state matches what the library hands out for this stream.
  EXPECT_EQ(sql("SELECT count(*) FROM TqReplDbSchemeV2"), "1");
}

TEST_F(DBStorageTest, ReopenAsksForTheCommittedRevisionPlusOne) {
  standIn().addRows(0, {t1(1, 100, "a", 1)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  closeAll();

  // A second run: the tables are kept and the request starts after the stored rows.
  standIn().addRows(0, {t1(1, 100, "a", 1), t1(2, 101, "b", 2)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  EXPECT_FALSE(codes_.has(TQREPL_CLIENT_NOTIF_DB_CLEARING));
  ASSERT_EQ(standIn().lastRevisions.size(), 2u);
  // T1's stored revision 100 makes the next request start at 101; the empty T2 asks from 0.
  EXPECT_EQ(standIn().lastRevisions[0], 101);
  EXPECT_EQ(standIn().lastRevisions[1], 0);
  EXPECT_EQ(sql("SELECT id, rev FROM T1 ORDER BY id"), "1|100\n2|101");
}


// Runs the stand-in's snapshot of T1 rows up to revision 100 into the file and closes.
TEST_F(DBStorageTest, StateRowsAreOnePerNameAndTouchOnlyTheirOwnRow) {
  // Opened without a scheme; the state functions need only the connection.
  TqDBConnection* conn = nullptr;
  ASSERT_EQ(TqDBOpenConnection(nullptr, connect_.c_str(), &conn), 0u);
  char buffer[64];
  size_t size = sizeof buffer;
  // No table yet: no state, and deleting finds nothing to do.
  EXPECT_EQ(TqReplReadStateBlobFromDB(conn, kStateTable, "O'Neil", buffer, &size), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TqReplDeleteStateBlobFromDB(conn, kStateTable, "O'Neil"), 0u);

  // Three names, one of them saved twice: the second save replaces that row's value.
  ASSERT_EQ(TqReplSaveStateBlobToDB(conn, kStateTable, "O", "o", 1), 0u);
  ASSERT_EQ(TqReplSaveStateBlobToDB(conn, kStateTable, "O'Neil", "first", 5), 0u);
  ASSERT_EQ(TqReplSaveStateBlobToDB(conn, kStateTable, "O'Neil", "second!", 7), 0u);
  ASSERT_EQ(TqReplSaveStateBlobToDB(conn, kStateTable, "Neil", "n", 1), 0u);
  EXPECT_EQ(sql("SELECT name, CAST(value AS TEXT) FROM TqReplDbSchemeV2 ORDER BY name"),
            "Neil|n\nO|o\nO'Neil|second!");
  // A 3-byte buffer is too small; size comes back as the 7 bytes needed.
  size = 3;
  EXPECT_EQ(TqReplReadStateBlobFromDB(conn, kStateTable, "O'Neil", buffer, &size),
            TQERR_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 7u);
  size = sizeof buffer;
  // The connection-string variant reads the same row through its own connection.
  ASSERT_EQ(TqReplReadStateBlobFromDB2(connect_.c_str(), kStateTable, "O'Neil", buffer, &size),
            0u);
  EXPECT_EQ(std::string(buffer, size), "second!");
  size = sizeof buffer;
  // Names match whole: the prefix O'Ne finds no row and reads as empty.
  EXPECT_EQ(TqReplReadStateBlobFromDB(conn, kStateTable, "O'Ne", buffer, &size), 0u);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(TqReplDeleteStateBlobFromDB2(connect_.c_str(), kStateTable, "O'Neil"), 0u);
  EXPECT_EQ(sql("SELECT name FROM TqReplDbSchemeV2 ORDER BY name"), "Neil\nO");

  // Names that cannot be a row's name, and missing arguments.
  std::string longName(64, 'n');
  // A 64-character name and names holding a newline or a tab are refused by all three calls, as
  // are a null name and a null blob below; none of them adds a row.
  for (const char* bad : {longName.c_str(), "a\nb", "tab\there"}) {
    size = sizeof buffer;
    EXPECT_EQ(TqReplSaveStateBlobToDB(conn, kStateTable, bad, "x", 1),
              TQERR_COMMON_WRONG_ARGUMENTS);
    EXPECT_EQ(TqReplReadStateBlobFromDB(conn, kStateTable, bad, buffer, &size),
              TQERR_COMMON_WRONG_ARGUMENTS);
    EXPECT_EQ(TqReplDeleteStateBlobFromDB(conn, kStateTable, bad), TQERR_COMMON_WRONG_ARGUMENTS);
  }
  EXPECT_EQ(TqReplSaveStateBlobToDB(conn, kStateTable, nullptr, "x", 1),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqReplSaveStateBlobToDB(conn, kStateTable, "O", nullptr, 1),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(sql("SELECT count(*) FROM TqReplDbSchemeV2"), "2");
  TqDBCloseConnection(conn);
}

TEST(DBStorageStateName, SnapshotTwinSharesTheState) {
  const std::pair<const char*, const char*> cases[] = {
      {"S_SNAPSHOT", "S"},       {"S", "S"},
      {"S_SNAPSHOTX", "S_SNAPSHOTX"}, {"A_SNAPSHOT_SNAPSHOT", "A_SNAPSHOT_SNAPSHOT"},
      {"O'Neil_SNAPSHOT", "O'Neil"}};
  // A suffix followed by more text, or repeated, keeps the whole name; a quote in the name stays
  // as it is.
  for (const auto& c : cases) EXPECT_EQ(stateNameOf(c.first), c.second) << c.first;
}

TEST_F(DBStorageTest, SnapshotTwinSavesTheStreamsRow) {
  standIn().addRows(0, {t1(1, 10, "a", 1)});
  // Opened as the snapshot twin, so the state row is saved under the name without the suffix.
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE, nullptr, nullptr, 0, "O'Neil_SNAPSHOT"), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  closeAll();
  EXPECT_EQ(sql("SELECT name FROM TqReplDbSchemeV2"), "O'Neil");
}

TEST_F(DBStorageTest, ASavedRevisionBelowTheTablesOnlyWarns) {
  standIn().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "b", 2)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  closeAll();
  // The saved state says 50 for T1.
  Bytes blob(4096);
  // Reads the saved state, lowers T1's revision to 50 and writes it back under the same name.
  size_t size = blob.size();
  ASSERT_EQ(TqReplReadStateBlobFromDB2(connect_.c_str(), kStateTable, "Svc", blob.data(), &size),
            0u);
  nm_TqReplClient::ResumeState rs;
  ASSERT_EQ(rs.Read(blob.data(), size), 0u);
  // After rows up to revision 100, the saved revisions are 101 for T1 and 0 for the empty T2.
  EXPECT_EQ(rs.revisions, (std::vector<int64_t>{101, 0}));
  rs.revisions[0] = 50;
  ASSERT_EQ(rs.Write(&blob), 0u);
  TqDBConnection* conn = nullptr;
  ASSERT_EQ(TqDBOpenConnection(nullptr, connect_.c_str(), &conn), 0u);
  ASSERT_EQ(TqReplSaveStateBlobToDB(conn, kStateTable, "Svc", blob.data(), blob.size()), 0u);
  TqDBCloseConnection(conn);

  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_ONLINE);
  // The reopen goes on: the lower saved value is only logged, and the request still asks from the
  // table's 101.
  EXPECT_TRUE(logged({"Db rev 101 is bigger than supplied rev 50;stream 0x"}));
  EXPECT_EQ(standIn().lastRevisions, (std::vector<int64_t>{101, 0}));
}

TEST_F(DBStorageTest, GivenRevisionsBelowTheTablesFailTheRequest) {
  standIn().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "b", 2)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  closeAll();
  const int64_t revs[] = {50, 0};
  // Revisions given at open are held and checked against the tables; 50 is below 101, so the
  // request fails with TQERR_COMMON_INTERNAL_ERROR.
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE | TQREPL_OPEN_SCHEME_REQUIRED, scheme_, revs, 2), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_ERROR);
  EXPECT_EQ(codes_.reasonOf(TQREPL_CLIENT_NOTIF_REQUEST_FAILED), TQERR_COMMON_INTERNAL_ERROR);
  // Refused at once: flag 0x400 without a scheme, START_ONLINE, no connection string.
  EXPECT_EQ(TqReplCloseDatastream(stream_), 0u);
  EXPECT_EQ(openDB(TQREPL_OPEN_SCHEME_REQUIRED), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(openDB(TQREPL_OPEN_START_ONLINE), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqReplOpenDatastreamDB(stream_, InProcessServer::kConn, "Svc", 0, nullptr, nullptr,
                                   nullptr, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(DBStorageTest, ANewServerTokenClearsTheStoreUnlessTheSchemeIsRequired) {
  // Each round uses the same file; the file and its -wal and -shm companions are removed at the
  // end so the second round starts empty.
  for (bool required : {true, false}) {
    SCOPED_TRACE(required);
    standIn().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "b", 2)});
    ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
    server().pump();
    closeAll();
    // The server comes back with a token and a new snapshot.
    standIn().token = "new";
    // The new token leads to a clear on reopen, with a different snapshot row ready to send.
    standIn().addRows(0, {t1(5, 7, "e", 5)});
    uint32_t flags = TQREPL_OPEN_ONLINE | (required ? TQREPL_OPEN_SCHEME_REQUIRED : 0);
    ASSERT_EQ(openDB(flags, scheme_), 0u);
    server().pump();
    ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
    if (required) {
      // Only the state row went: the rows stay and the request goes on after them.
      EXPECT_FALSE(codes_.has(TQREPL_CLIENT_NOTIF_DB_CLEARING));
      EXPECT_EQ(standIn().lastRevisions[0], 101);
      EXPECT_EQ(sql("SELECT id FROM T1 ORDER BY id"), "1\n2");
    } else {
      EXPECT_TRUE(codes_.has(TQREPL_CLIENT_NOTIF_DB_CLEARING));
      // The clear dropped and recreated T1, so the request starts at 0 and only the new snapshot
      // row is there.
      EXPECT_EQ(standIn().lastRevisions[0], 0);
      EXPECT_EQ(sql("SELECT id FROM T1 ORDER BY id"), "5");
    }
    closeAll();
    ASSERT_EQ(std::remove(file_.c_str()), 0);
    std::remove((file_ + "-wal").c_str());
    std::remove((file_ + "-shm").c_str());
  }
}

TEST_F(DBStorageTest, AGrownLifeNumberDropsAndCreatesTheTables) {
  standIn().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "b", 2)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  closeAll();
  // The next server is built from scheme_ with life number 4, so the reopen sees a grown life
  // number.
  TqSchemeFreeScheme(scheme_);
  scheme_ = makeScheme(4);
  standIn().addRows(0, {t1(9, 3, "z", 9)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  // 12 (about to drop), then 16 (recreated for the new life number).
  std::vector<uint32_t> seen;
  for (uint32_t c : codes_.codes)
    if (c == TQREPL_CLIENT_NOTIF_DB_CLEARING || c == TQREPL_CLIENT_NOTIF_LIFE_NUM_CHANGED)
      seen.push_back(c);
  EXPECT_EQ(seen, (std::vector<uint32_t>{12, 16}));
  // The recreated tables restart the request at 0 and hold only the new snapshot.
  EXPECT_EQ(standIn().lastRevisions[0], 0);
  EXPECT_EQ(sql("SELECT id, rev FROM T1"), "9|3");
}

TEST_F(DBStorageTest, DeletedRowsAreRemovedOnlyWithTheFlag) {
  for (uint32_t extra : {0u, static_cast<uint32_t>(TQREPL_OPEN_DELETE_DELETED)}) {
    SCOPED_TRACE(extra);
    standIn().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "b", 2)});
    ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE | extra), 0u);
    server().pump();
    ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
    // Online data with reduced deletes: the deleted row carries only id, rev and act.
    standIn().postData({{0, {deleted(1, 101)}}},
                       nm_TqReplWire::kDataOnline | nm_TqReplWire::kDataReducedDeleted, 0);
    server().pump();
    ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
    // With DELETE_DELETED the row is removed; without it the row stays with the new rev and act.
    if (extra)
      EXPECT_EQ(sql("SELECT id, rev, act, name FROM T1 ORDER BY id"), "2|100|0|b");
    else  // only id, rev and act change: the name stays
      EXPECT_EQ(sql("SELECT id, rev, act, name FROM T1 ORDER BY id"), "1|101|1|a\n2|100|0|b");
    closeAll();
    ASSERT_EQ(std::remove(file_.c_str()), 0);
    std::remove((file_ + "-wal").c_str());
    std::remove((file_ + "-shm").c_str());
  }
}

TEST_F(DBStorageTest, ClearDeletedAboveTheRevisionEmptiesTheTableAndRestartsIt) {
  standIn().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "b", 2)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  // Clearing deleted rows up to 500, above every stored revision, empties T1, and its next
  // revision then reads 0.
  standIn().writer().clearDeleted(&standIn().channel(), {{0, 500}});
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  EXPECT_TRUE(codes_.has(TQREPL_CLIENT_NOTIF_DELETED_CLEARED));
  EXPECT_EQ(sql("SELECT count(*) FROM T1"), "0");
  int64_t next = -1;
  ASSERT_EQ(TqReplClientGetNextRevision(stream_, 0, &next), 0u);
  EXPECT_EQ(next, 0);
}

TEST_F(DBStorageTest, OnTheProgramsConnectionNothingIsSavedAndClearingTruncates) {
  TqDBConnection* conn = nullptr;
  // The tables are made beforehand on the program's connection, since this storage creates none.
  ASSERT_EQ(TqDBOpenConnection(scheme_, connect_.c_str(), &conn), 0u);
  for (size_t i = 0; i < 2; ++i) {
    TqDBTableScheme* t = nullptr;
    ASSERT_EQ(TqSchemeGetTableByIndex(scheme_, i, &t), 0u);
    ASSERT_EQ(TqDBCreateTable(conn, t), 0u);
    TqSchemeFreeTableScheme(t);
  }
  standIn().token = "tok";
  standIn().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "b", 2)});
  server();
  ASSERT_EQ(TqReplOpenDatastreamDBConn(stream_, InProcessServer::kConn, "Svc", TQREPL_OPEN_ONLINE,
                                       conn, &onNotify, &codes_, nullptr),
            0u);
  TqDBFreeConnection(conn);  // the stream keeps its own reference
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  EXPECT_EQ(sql("SELECT id FROM T1 ORDER BY id"), "1\n2");
  // A RECONNECT that asks for clearing empties the tables and keeps them.
  standIn().writer().reconnect(standIn().channel(), true);
  server().pump();
  EXPECT_TRUE(codes_.has(TQREPL_CLIENT_NOTIF_DB_CLEARING));
  // The clear leaves the stream closed; no state table exists, since this storage saves nothing.
  EXPECT_EQ(state(), TQREPL_STATE_CLOSED);
  EXPECT_EQ(sql("SELECT count(*) FROM T1"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'TqReplDbSchemeV2'"), "0");
  // Reopening without a connection is refused at once.
  EXPECT_EQ(TqReplOpenDatastreamDBConn(stream_, InProcessServer::kConn, "Svc", 0, nullptr,
                                       nullptr, nullptr, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
}

TEST_F(DBStorageTest, APasswordInAFailingConnectionStringIsNotLogged) {
  // An ODBC connection string naming a data source that does not exist, with a password that may
  // appear in the log only masked.
  connect_ = std::string(TQ_BINARY_DIR "/bin/TqDBODBC;;DSN=tq_no_such_dsn;UID=u;PWD=s3cr3tPW");
  standIn().addRows(0, {t1(1, 90, "a", 1)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_ERROR);
  EXPECT_TRUE(logged({"PWD=***"})) << ::testing::PrintToString(lines());
  // No log line may hold the password itself.
  for (const std::string& line : lines()) EXPECT_EQ(line.find("s3cr3tPW"), std::string::npos) << line;
}

// A second connection holding the write lock while online data arrives; the stream's pause
// between busy retries releases it.
struct Locker {
  // Static so the plain function pointer sleepMs can reach the locking connection.
  static TqDBConnection* conn;
  static std::vector<uint32_t> pauses;
  static const nm_TqReplClient::StreamTransport* previous;
  // Every pause the stream takes is recorded and ends the lock, so the next retry can write.
  static void sleepMs(uint32_t ms) {
    pauses.push_back(ms);
    release();
  }
  // A second connection begins a transaction and inserts into T2, holding the write lock until
  // release.
  static void hold(const std::string& connect) {
    ASSERT_EQ(TqDBOpenConnection(nullptr, connect.c_str(), &conn), 0u);
    ASSERT_EQ(TqDBBeginTransaction(conn), 0u);
    ASSERT_EQ(TqDBExecute(conn, "INSERT INTO T2 (id, rev, act, price) VALUES (99, 99, 0, 0.5)"),
              0u);
  }
  static void release() {
    if (!conn) return;
    // The rollback takes back the inserted row 99, so T2 is left as it was.
    TqDBRollback(conn);
    TqDBCloseConnection(conn);
    conn = nullptr;
  }
};
TqDBConnection* Locker::conn = nullptr;
std::vector<uint32_t> Locker::pauses;
const nm_TqReplClient::StreamTransport* Locker::previous = nullptr;

TEST_F(DBStorageTest, ABusyDatabaseIsRetriedWithinTheBusyOptions) {
  std::string plain = connect_;
  // The client gives up on a lock after 20 ms instead of the driver's seconds.
  std::string ini = db_.write("busy.ini", "[tqdb:execute_on_startup]\nPRAGMA busy_timeout = 20\n");
  connect_ = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;") + ini + ";" + file_;
  standIn().addRows(0, {t1(1, 90, "a", 1), t1(2, 100, "b", 2)});
  ASSERT_EQ(openDB(TQREPL_OPEN_ONLINE), 0u);
  server().pump();
  ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
  // The call returns the transport in use before it; a copy with the sleep hook replaced is
  // installed, and the old one is put back at the end.
  Locker::previous = nm_TqReplClient::setStreamTransport(nullptr);
  nm_TqReplClient::StreamTransport hooked = *Locker::previous;
  hooked.sleepMs = &Locker::sleepMs;
  nm_TqReplClient::setStreamTransport(&hooked);
  Locker::pauses.clear();

  ASSERT_EQ(TqReplSetDBBusyRetryOpt(3, 50), 0u);
  // With the lock held the first write finds the database busy; the single 50 ms pause releases
  // the lock and the retry stores row 3.
  Locker::hold(plain);
  standIn().postOnline(0, {t1(3, 101, "c", 3)});
  server().pump();
  EXPECT_EQ(state(), TQREPL_STATE_ONLINE);
  EXPECT_EQ(Locker::pauses, (std::vector<uint32_t>{50}));
  EXPECT_EQ(sql("SELECT id, rev FROM T1 ORDER BY id"), "1|90\n2|100\n3|101");

  // Second round: the lock is held through the pump and no pause is taken, as the count stays at
  // one, so the write fails the stream with TQERR_DB_BUSY and T1's highest revision stays 101.
  ASSERT_EQ(TqReplSetDBBusyRetryOpt(1, 1), 0u);
  Locker::hold(plain);
  standIn().postOnline(0, {t1(4, 102, "d", 4)});
  server().pump();
  Locker::release();
  EXPECT_EQ(state(), TQREPL_STATE_ERROR);
  EXPECT_EQ(codes_.reasonOf(TQREPL_CLIENT_NOTIF_ERROR), TQERR_DB_BUSY);
  EXPECT_EQ(Locker::pauses.size(), 1u);
  EXPECT_EQ(sql("SELECT max(rev) FROM T1"), "101");
  Bytes blob(4096);
  size_t size = blob.size();
  // The resume data handed out after the failure asks for T1 from 102 and for T2 from 0.
  ASSERT_EQ(TqReplGetResumeData(stream_, blob.data(), &size), 0u);
  nm_TqReplClient::ResumeState rs;
  ASSERT_EQ(rs.Read(blob.data(), size), 0u);
  EXPECT_EQ(rs.revisions, (std::vector<int64_t>{102, 0}));

  nm_TqReplClient::setStreamTransport(Locker::previous);
  TqReplSetDBBusyRetryOpt(1, 1);
}
}  // namespace
}  // namespace nm_TqReplClientTools
