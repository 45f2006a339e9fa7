// Online posting against scripted clients: ranges and transactions, the record writers, the
// channel groups and the fan-out of one composed DATA (fast-link record and MQ messages), and
// the fast link's write failures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqSysExt.h"
#include "common/wire/fast_link_record.h"
#include "repl/server/channel.h"
#include "repl/server/repl_server.h"
#include "repl/server/testing/channel_client.h"
#include "repl/shared/repl_db_utils.h"

namespace {

using namespace nm_TqReplWire;
using replservertest::ChannelClient;
using replservertest::Received;

class ReplOnlineTest : public replservertest::StreamFixture {
 protected:
  // A client of protocol 10 that has taken its snapshot (channel online).
  uint64_t onlineChannel(ChannelClient* c, uint32_t version = 10, uint32_t flags = 0) {
    // Counts replies from before the open, so each wait expects one new message.
    size_t before = c->got.size();
    c->open("S", version);
    EXPECT_TRUE(c->waitCount(before + 1));
    uint64_t id = c->got.back().chan.id;
    c->scheme(id, schemeFromIni("cs"));
    EXPECT_TRUE(c->waitCount(before + 2));
    // Sends the client's revisions with the COMBINE mode, then pumps until the server reports the
    // channel online.
    c->revisions(COMBINE, id, 1, {0}, flags);
    EXPECT_TRUE(c->pumpUntil([&] {
      auto* ch = nm_TqReplServer::ReplChannel::Find(id);
      return ch && ch->state() == nm_TqReplServer::kChannelOnline;
    }));
    return id;
  }
  // Online DATA received from mark on, with the revisions of their records.
  std::vector<int64_t> onlineRevisions(size_t mark) {
    // Keeps only DATA whose first info word has the online bit, then reads the 64-bit value at
    // offset 8 of each 30-byte record of the body.
    std::vector<int64_t> revs;
    for (const Received& d : ofType(DATA, mark)) {
      if (!(tq::loadLE32(d.dataInfo.data()) & kDataOnline)) continue;
      for (size_t at = 0; at + 30 <= d.body.size(); at += 30) revs.push_back(tq::loadLE64(d.body.data() + at + 8));
    }
    return revs;
  }
  TqDBTableScheme* table() {
    TqDBTableScheme* t = nullptr;
    EXPECT_EQ(TqSchemeGetTableByName(scheme_, "rt", &t), 0u);
    // Ownership goes to tables_, so every scheme handed out is freed with the fixture.
    tables_.emplace_back(t, &TqSchemeFreeTableScheme);
    return t;
  }
  std::vector<std::unique_ptr<TqDBTableScheme, TqErr (*)(TqDBTableScheme*)>> tables_;
};

TEST_F(ReplOnlineTest, PostOnline2SendsTheRevisionsUpToTheLast) {
  bindStream({{1, 0, 0, "a"}, {2, 1, 0, "b"}});
  onlineChannel(client_.get());
  size_t mark = client_->got.size();
  int64_t from = 2;
  // Revision 2 is not written yet, so the start stays at 2.
  EXPECT_EQ(TqReplPostOnline2(db_, table(), &from), 0u);  // above the last: nothing
  EXPECT_EQ(from, 2);
  insert(3, 2, 0, "c");
  // With a row at revision 2, the closed range 2..2 goes out and the start moves to 3.
  EXPECT_EQ(TqReplPostOnline2(db_, table(), &from), 0u);
  EXPECT_EQ(from, 3);
  ASSERT_TRUE(client_->pumpUntil([&] { return !onlineRevisions(mark).empty(); }));
  EXPECT_EQ(onlineRevisions(mark), (std::vector<int64_t>{2}));
  Received d = ofType(DATA, mark).back();
  EXPECT_EQ(tq::loadLE32(d.dataInfo.data()), kDataOnline);
  EXPECT_EQ(d.rdi2, (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(logged({"Sending Online from rt, rev: 2-2"}));
  // A null connection is rejected with the wrong-arguments code before the lock.
  EXPECT_EQ(TqReplPostOnline2(nullptr, table(), &from), 2u);
}

TEST_F(ReplOnlineTest, TransactionsCollectRangesUntilCommit) {
  bindStream({{1, 0, 0, "a"}});
  onlineChannel(client_.get());
  size_t mark = client_->got.size();
  for (int64_t rev = 5; rev <= 9; ++rev) insert(rev, rev, 0, "x");
  const void* key = db_;
  ASSERT_EQ(TqReplServerBeginReplTransactionInt(key), 0u);
  EXPECT_EQ(TqReplServerPostOnlineFromRevRangeInt(key, "rt", 5, 7), 0u);
  EXPECT_TRUE(logged({"delayed sending rt 5"}));
  // The pending low is 5, and a new low must lie above it.
  EXPECT_EQ(TqReplServerPostOnlineFromRevRangeInt(key, "rt", 5, 6), TQERR_REPL_PROTOCOL_ERROR);
  // High below low is refused even inside a transaction.
  EXPECT_EQ(TqReplServerPostOnlineFromRevRangeInt(key, "rt", 9, 8), TQERR_REPL_PROTOCOL_ERROR);
  EXPECT_EQ(TqReplServerPostOnlineFromRevRangeInt(key, "rt", 8, 9), 0u);  // widens to 5..9
  // Pumping shows nothing online while the range is still pending.
  for (int i = 0; i < 20; ++i) client_->pumpOnce();
  EXPECT_TRUE(onlineRevisions(mark).empty());
  ASSERT_EQ(TqReplServerCommitInt(key), 0u);
  ASSERT_TRUE(client_->pumpUntil([&] { return onlineRevisions(mark).size() >= 5; }));
  EXPECT_EQ(onlineRevisions(mark), (std::vector<int64_t>{5, 6, 7, 8, 9}));
  // Rolled back: nothing; not in a transaction: at once.
  mark = client_->got.size();
  ASSERT_EQ(TqReplServerBeginReplTransactionInt(key), 0u);
  // The rolled-back post is dropped, and the post of 8 outside any transaction goes out at once,
  // open-ended, reaching 8 and 9.
  EXPECT_EQ(TqReplServerPostOnlineFromRevInt(key, "rt", 9), 0u);
  EXPECT_EQ(TqReplServerRollbackInt(key), 0u);
  EXPECT_EQ(TqReplServerPostOnlineFromRevInt(key, "rt", 8), 0u);
  ASSERT_TRUE(client_->pumpUntil([&] { return onlineRevisions(mark).size() >= 2; }));
  EXPECT_EQ(onlineRevisions(mark), (std::vector<int64_t>{8, 9}));
}

TEST_F(ReplOnlineTest, RegistrationsByIndexSkipIndexesBeyondTheSource) {
  bindStream({{1, 0, 0, "a"}});
  onlineChannel(client_.get());
  size_t mark = client_->got.size();
  insert(2, 1, 0, "b");
  // Index 7 is beyond the source's tables and is skipped, so only the index-0 registration
  // produces online data.
  const ReplChangedTableByIndex beyond[] = {{7, 0}};
  EXPECT_EQ(TqReplServerRegTransactionTmp2(db_, beyond, 1), 0u);
  const ReplChangedTableByIndex table0[] = {{0, 1}};
  EXPECT_EQ(TqReplServerRegTransactionTmp2(db_, table0, 1), 0u);
  ASSERT_TRUE(client_->pumpUntil([&] { return !onlineRevisions(mark).empty(); }));
  EXPECT_EQ(onlineRevisions(mark), (std::vector<int64_t>{1}));
  // Both entries name rt; the set keeps the last one's revision.
  const ReplChangedTableByName byName[] = {{0, "rt"}, {1, "rt"}};  // the later one counts
  mark = client_->got.size();
  EXPECT_EQ(TqReplServerRegTransactionTmp(db_, byName, 2), 0u);
  // A null array with count 0 is accepted and posts nothing.
  EXPECT_EQ(TqReplServerRegTransactionTmp(db_, nullptr, 0), 0u);
  ASSERT_TRUE(client_->pumpUntil([&] { return !onlineRevisions(mark).empty(); }));
  EXPECT_EQ(onlineRevisions(mark), (std::vector<int64_t>{1}));
}

TEST_F(ReplOnlineTest, FailedDbCommitKeepsThePendingSetUntilRollback) {
  bindStream({{1, 0, 0, "a"}});
  onlineChannel(client_.get());
  size_t mark = client_->got.size();
  ASSERT_EQ(TqReplBeginTransaction(db_), 0u);
  insert(2, 1, 0, "b");
  EXPECT_EQ(TqReplServerPostOnlineFromRevInt(db_, "rt", 1), 0u);
  // After the raw COMMIT, TqReplCommit's DB commit fails, so commitKey never runs.
  ASSERT_EQ(TqDBExecute(db_, "COMMIT"), 0u);  // the DB's own commit then finds no transaction
  TqErr e = TqReplCommit(db_);
  EXPECT_NE(e, 0u);
  for (int i = 0; i < 20; ++i) client_->pumpOnce();
  EXPECT_TRUE(onlineRevisions(mark).empty());
  // The pending low of 1 is still held, so the same low is refused.
  EXPECT_EQ(TqReplServerPostOnlineFromRevInt(db_, "rt", 1), TQERR_REPL_PROTOCOL_ERROR);  // still pending
  TqReplRollback(db_);
  EXPECT_TRUE(logged({"Rollback; conn 0x"}));
  // After the rollback the key has no pending set and the post goes straight out.
  EXPECT_EQ(TqReplServerPostOnlineFromRevInt(db_, "rt", 1), 0u);  // handed on at once
  ASSERT_TRUE(client_->pumpUntil([&] { return !onlineRevisions(mark).empty(); }));
}

TEST_F(ReplOnlineTest, RecordWritersReachOnlineClients) {
  bindStream({{1, 0, 0, "a"}});
  onlineChannel(client_.get());
  size_t mark = client_->got.size();
  TqDBTable* dbTable = nullptr;
  ASSERT_EQ(TqDBOpenTableByName(db_, "rt", &dbTable), 0u);
  TqDBRecord* record = nullptr;
  ASSERT_EQ(TqDBNewRecord(dbTable, &record), 0u);
  const char val[] = "new";
  int64_t zero = 0;
  // Fields 0 to 2 are zeroed; the writer fills id, revision and act itself.
  for (uint32_t i = 0; i < 3; ++i) TqDBSetFieldByIndex(record, i, &zero, 8);
  TqDBSetFieldByIndex(record, 3, val, sizeof val);
  ASSERT_EQ(TqReplServerInsertRecord(db_, record), 0u) << ::testing::PrintToString(lines());
  ASSERT_EQ(TqReplServerUpdateRecord(db_, record), 0u);
  ASSERT_EQ(TqReplServerDeleteRecord(db_, table(), 2), 0u);
  TqDBFreeRecord(record);
  TqDBCloseTable(dbTable);
  ASSERT_TRUE(client_->pumpUntil([&] { return onlineRevisions(mark).size() >= 3; }));
  // Insert, update and delete each take the next revision in turn.
  EXPECT_EQ(onlineRevisions(mark), (std::vector<int64_t>{1, 2, 3}));
  // The deleted row: act = its id.
  Received last = ofType(DATA, mark).back();
  // Reads the act value at offset 16 of the deleting record, which TqReplServerDeleteRecord sets
  // to the row's id.
  EXPECT_EQ(tq::loadLE64(last.body.data() + 16), 2u);
  EXPECT_EQ(TqReplServerInsertRecord(nullptr, nullptr), 2u);
}

TEST_F(ReplOnlineTest, DeleteRecordQuotesNames) {
  // A table name holding a quote, whose fields map to a source table t.
  const char* ini =
      "[dbscheme:qs]\ntable=q\"t\n[table:qs:q\"t]\nfield=id,i8,t.id\nfield=rev,i8,t.rev\n"
      "field=act,i8,t.act\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n";
  openIni(ini);
  TqDBScheme* scheme = schemeFromIni("qs");
  ASSERT_NE(scheme, nullptr);
  TqDBConnection* db = openDb(scheme, "q.db");
  // The revisions come from the field sources (t), the UPDATE goes to the table's own name.
  for (const char* sql : {"CREATE TABLE t (id bigint, rev bigint, act bigint)",
                          "INSERT INTO t VALUES (4, 0, 0)",
                          "CREATE TABLE \"q\"\"t\" (id bigint, rev bigint, act bigint)",
                          "INSERT INTO \"q\"\"t\" VALUES (4, 0, 0)"})
    ASSERT_EQ(TqDBExecute(db, sql), 0u) << sql;
  TqDBTableScheme* t = nullptr;
  ASSERT_EQ(TqSchemeGetTableByName(scheme, "q\"t", &t), 0u);
  EXPECT_EQ(TqReplServerDeleteRecord(db, t, 4), 0u) << ::testing::PrintToString(lines());
  TqSchemeFreeTableScheme(t);
  int64_t act = 0, rev = 0;
  bool isNull = true;
  // The UPDATE reached the quoted table: act became the id and rev the next revision.
  ASSERT_EQ(nm_TqReplShared::replFetchInt64(db, "SELECT act FROM \"q\"\"t\" WHERE id = 4", &act, &isNull), 0u);
  EXPECT_EQ(act, 4);
  ASSERT_EQ(nm_TqReplShared::replFetchInt64(db, "SELECT rev FROM \"q\"\"t\" WHERE id = 4", &rev, &isNull), 0u);
  EXPECT_EQ(rev, 1);
}

TEST_F(ReplOnlineTest, ClearedRevisionsReachCombinedClients) {
  bindStream({{1, 0, 5, "x"}, {2, 1, 0, "a"}, {5, 2, 5, "y"}, {6, 3, 0, "b"}});
  onlineChannel(client_.get());
  auto clears = [&](size_t mark) {
    std::vector<int64_t> revs;
    for (const Received& r : ofType(CLEAR_DELETED, mark)) {
      // Each notice body is 16 bytes, with the revision read at offset 8.
      EXPECT_EQ(r.body.size(), 16u);
      if (r.body.size() == 16) revs.push_back(static_cast<int64_t>(tq::loadLE64(r.body.data() + 8)));
    }
    return revs;
  };
  // The deleted row of revision 0 lies below the first live revision (1) and goes; the one of
  // revision 2 stays.
  size_t mark = client_->got.size();
  ASSERT_EQ(TqReplServerClearDeleted(db_, table()), 0u) << ::testing::PrintToString(lines());
  ASSERT_TRUE(client_->pumpUntil([&] { return !clears(mark).empty(); }));
  EXPECT_EQ(clears(mark), (std::vector<int64_t>{1}));
  // Nothing more below the first live row: nothing is sent, the transaction is committed.
  mark = client_->got.size();
  ASSERT_EQ(TqReplServerClearDeleted(db_, table()), 0u);
  // An explicit notice is sent even when nothing was cleared.
  ASSERT_EQ(TqReplServerPostClearDeletedInt(db_, "rt", 3), 0u);
  ASSERT_TRUE(client_->pumpUntil([&] { return !clears(mark).empty(); }));
  EXPECT_EQ(clears(mark), (std::vector<int64_t>{3}));
  ASSERT_EQ(TqDBExecute(db_, "DELETE FROM rt"), 0u);
  mark = client_->got.size();
  ASSERT_EQ(TqReplServerPostCleared(db_, table()), 0u);
  ASSERT_TRUE(client_->pumpUntil([&] { return !clears(mark).empty(); }));
  // With every row gone, the posted minimum is INT64_MAX.
  EXPECT_EQ(clears(mark), (std::vector<int64_t>{INT64_MAX}));
}

TEST_F(ReplOnlineTest, EqualClientsShareAGroupAndGetOneRecord) {
  bindStream({{1, 0, 0, "a"}});
  ChannelClient b(peer_->port(), conn_, node_, "CliB");
  ChannelClient c(peer_->port(), conn_, node_, "CliC");
  ChannelClient d(peer_->port(), conn_, node_, "CliD");
  ChannelClient e(peer_->port(), conn_, node_, "CliE");
  uint64_t a12 = onlineChannel(client_.get(), 12);
  uint64_t b12 = onlineChannel(&b, 12);
  uint64_t c10 = onlineChannel(&c, 10);
  // Flags 2 in the revisions message put D in a group apart from A, B and C.
  uint64_t d2 = onlineChannel(&d, 10, 2);  // reduced deleted rows: a group of its own
  // E agrees its scheme with a filter of its own and stays in state 2.
  e.open("S", 10);
  ASSERT_TRUE(e.waitCount(1));
  uint64_t e2 = e.got.back().chan.id;
  CVmProgram* program = nullptr;
  ASSERT_EQ(TqVMCreateFromSource(&program, "(= 1 1)"), 0u);
  uint64_t size = 0;
  TqVMSaveToBlock(program, nullptr, &size);
  std::vector<uint8_t> code(size);
  TqVMSaveToBlock(program, code.data(), &size);
  TqVMFree(program);
  // The filter block is an 8-byte header with the code size at offset 4, followed by the saved VM
  // program.
  std::vector<uint8_t> filter(8);
  tq::storeLE32(filter.data() + 4, static_cast<uint32_t>(code.size()));
  filter.insert(filter.end(), code.begin(), code.end());
  e.scheme(e2, schemeFromIni("cs"), &filter);
  ASSERT_TRUE(e.waitCount(2));
  // The scheme reply's value is checked to be 0 even though the channel never goes online.
  EXPECT_EQ(e.got.back().u4(), 0u);

  auto* server = reinterpret_cast<nm_TqReplServer::CReplServer*>(server_);
  auto& groups = server->groups();
  auto* find = nm_TqReplServer::ReplChannel::Find;
  ASSERT_NE(groups.GroupOf(find(a12)), nullptr);
  EXPECT_EQ(groups.GroupOf(find(a12)), groups.GroupOf(find(b12)));
  EXPECT_EQ(groups.GroupOf(find(a12)), groups.GroupOf(find(c10)));
  EXPECT_NE(groups.GroupOf(find(a12)), groups.GroupOf(find(d2)));
  EXPECT_NE(groups.GroupOf(find(a12)), groups.GroupOf(find(e2)));
  // E's group is marked filtered and differs from the shared one.
  EXPECT_EQ(groups.GroupOf(find(e2))->filtered, 1u);

  size_t packets = fastLink_->waitPackets(0).size();
  size_t markC = c.got.size(), markE = e.got.size();
  insert(2, 1, 0, "b");
  ASSERT_EQ(TqReplServerPostOnlineFromRevInt(db_, "rt", 1), 0u);
  // C gets the DATA on its own channel.
  ASSERT_TRUE(c.pumpUntil([&] { return !c.got.empty() && c.got.size() > markC; }));
  EXPECT_EQ(c.got.back().type, DATA);
  EXPECT_EQ(c.got.back().chan.id, c10);
  // The packets of the earlier steps (one group each) may still be arriving: the record is the
  // one packet after the mark that goes to two groups.
  auto parse = [](const std::string& packet, NS_RouterReplica::FastLinkLayout* layout) {
    return NS_RouterReplica::parseFastLinkRecord(reinterpret_cast<const uint8_t*>(packet.data()),
                                                 packet.size(), layout);
  };
  std::vector<std::string> all;
  std::vector<size_t> toTwo;
  // Waits for one more packet at a time until a record addressed to two groups shows up; fewer
  // packets than asked means the wait timed out.
  for (size_t n = packets + 1; toTwo.empty(); ++n) {
    all = fastLink_->waitPackets(n);
    if (all.size() < n) break;
    NS_RouterReplica::FastLinkLayout layout;
    if (parse(all[n - 1], &layout) == 0 && layout.groups.size() == 2) toTwo.push_back(n - 1);
  }
  ASSERT_EQ(toTwo.size(), 1u) << all.size() << " packets, " << packets << " before the insert";
  const std::string& record = all[toTwo[0]];
  NS_RouterReplica::FastLinkLayout layout;
  ASSERT_EQ(parse(record, &layout), 0u);
  // The last byte of each address field is left out of the string.
  std::string to0(record.data() + layout.groups[0].toOffset, layout.groups[0].toLength - 1);
  std::string to1(record.data() + layout.groups[1].toOffset, layout.groups[1].toLength - 1);
  EXPECT_EQ(std::set<std::string>({to0, to1}), std::set<std::string>({client_->address(), b.address()}));
  for (int i = 0; i < 20; ++i) e.pumpOnce();
  // E never went online, so it receives no DATA.
  EXPECT_EQ(e.got.size(), markE);  // state 2: nothing
  EXPECT_TRUE(logged({"ch_cnt: 2"}));
  // One record: no second packet to the two groups.
  all = fastLink_->waitPackets(0);
  // One composition means no later packet is addressed to two groups.
  for (size_t i = toTwo[0] + 1; i < all.size(); ++i) {
    NS_RouterReplica::FastLinkLayout later;
    EXPECT_FALSE(parse(all[i], &later) == 0 && later.groups.size() == 2) << i;
  }
}

TEST_F(ReplOnlineTest, FastLinkFailureClosesEveryChannel) {
  // A 1 KB link buffer makes the paused router's queue fill quickly.
  linkBufferKb_ = 1;
  bindStream({{1, 0, 0, "a"}});
  uint64_t a12 = onlineChannel(client_.get(), 12);
  ChannelClient c(peer_->port(), conn_, node_, "CliC");
  uint64_t c10 = onlineChannel(&c, 10);
  // The router stops reading: the queue fills, the write and its retry time out.
  fastLink_->pause(true);
  size_t markC = c.got.size();
  // Keeps inserting and posting until C's channel disappears, with a cap of 10000 rows.
  for (int64_t rev = 1; rev < 10000 && nm_TqReplServer::ReplChannel::Find(c10); ++rev) {
    insert(rev + 1, rev, 0, "rrrrrrrrrrrrrrrrrrr");
    TqReplServerPostOnlineFromRevInt(db_, "rt", rev);
  }
  EXPECT_TRUE(logged({"LRPCQ timeout detected"}));
  EXPECT_TRUE(logged({"lrpcq error occured; "}));
  // The fast-link failure drops A's channel too.
  EXPECT_EQ(nm_TqReplServer::ReplChannel::Find(a12), nullptr);
  fastLink_->pause(false);
  ASSERT_TRUE(c.pumpUntil([&] { return !c.got.empty() && c.got.back().type == CLOSE; }));
  // C is closed with the internal-error code once the router reads again.
  EXPECT_EQ(c.got.back().u4(), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_GT(c.got.size(), markC);
  // The server reconnects to the fast link after the failure.
  EXPECT_TRUE(logged({"Successfully connected to lrpcq-server"}));
}

}  // namespace
