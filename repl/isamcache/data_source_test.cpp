// The cache connection as a replication data source: attaching a stream scheme, enumerating by
// revision, the revision queries; and the exports that bind servers and post.
#include <gtest/gtest.h>

#include "common/repl_ds.h"
#include "repl/isamcache/testing/cache_fixture.h"

namespace isamcachetest {
namespace {

// Opens a write-through cache over table t and takes its data source. TearDown detaches cookie_ so
// its context is freed even when an assertion ends a test early.
class DataSource : public CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    conn_ = open(schemeIni("cache_type=WRITETHROUGH\n"));
    t_ = table(conn_);
    ASSERT_EQ(TqTBLGetReplDS(conn_, &ds_), 0u);
  }
  void TearDown() override {
    if (cookie_) ds_->DetachServer(cookie_);
    CacheFixture::TearDown();
  }
  // A stream scheme P with table s over cache table t, its fields as given.
  TqDBScheme* stream(const std::string& fields) {
    // The scheme's primary_table=t lets TableOfStream find cache table t; each given field sources
    // one of t's fields.
    return mustLoad("[dbscheme:P]\ntable=s\n[table:P:s]\n" + fields +
                        "primary_table=t\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n",
                    "P");
  }
  TqDBTableScheme* streamTable(TqDBScheme* s) { return item(s, "s"); }

  struct Seen {
    std::vector<std::vector<int64_t>> rows;  // the i8 fields of each record
    std::vector<std::string> vals;
  };
  // An 8-byte field read goes into the row's ints. Any other field is read as text into val, so
  // vals keeps the last non-integer field, or "" when there is none. Returning 0 lets the
  // enumeration continue.
  static TqErr see(TqDBRecord* record, void* context) {
    auto* seen = static_cast<Seen*>(context);
    std::vector<int64_t> ints;
    char val[32] = {};
    size_t count = 0;
    TqRecordGetFieldsCount(record, &count);
    for (uint32_t i = 0; i < count; ++i) {
      int64_t v = 0;
      size_t size = sizeof v;
      if (TqRecordGetFieldByIndex(record, i, &v, &size) == 0 && size == 8) {
        ints.push_back(v);
      } else {
        size = sizeof val;
        TqRecordGetFieldByIndex(record, i, val, &size);
      }
    }
    seen->rows.push_back(ints);
    seen->vals.push_back(val);
    return 0;
  }

  TqTblConnection* conn_ = nullptr;
  TqTblTable* t_ = nullptr;
  ITqReplDS* ds_ = nullptr;
  uintptr_t cookie_ = 0;
};

// The same four fields in the same places, so buildPlan leaves the plan empty and records are
// built over the cache image.
constexpr char kSameFields[] =
    "field=id,i8,t.id\nfield=rev,i8,t.rev\nfield=act,i8,t.act\nfield=val,c20,t.val\n";

// Both refusals must leave the cookie at 0.
TEST_F(DataSource, AttachRefusals) {
  struct Case {
    std::string ini;
    TqErr code;
  } cases[] = {
      {"[dbscheme:P]\ntable=s\n[table:P:s]\n" + std::string(kSameFields) +
           "primary_table=nowhere\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n",
       0x8003},
      // A stream field whose type differs from its cache field.
      {"[dbscheme:P]\ntable=s\n[table:P:s]\nfield=id,i8,t.id\nfield=rev,i8,t.rev\n"
       "field=act,i8,t.act\nfield=val,c8,t.val\nprimary_table=t\nindex=ix_id,unique,id\n"
       "index=ix_rev,unique,rev\n",
       0x8008},
  };
  for (const Case& c : cases) {
    uintptr_t cookie = 0;
    EXPECT_EQ(ds_->AttachServer(mustLoad(c.ini, "P"), &cookie), c.code) << c.ini;
    EXPECT_EQ(cookie, 0u);
  }
}

TEST_F(DataSource, EnumeratesByRevisionWithTombstones) {
  insert(conn_, t_, {"a", "b", "c"});
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  Row key = row(2, 0, 0);
  ASSERT_EQ(TqTBLDeleteRecord(t_, 0, &key), 0u);
  ASSERT_EQ(TqTBLCommit(conn_), 0u);
  TqDBScheme* p = stream(kSameFields);
  ASSERT_EQ(ds_->AttachServer(p, &cookie_), 0u);
  Seen seen;
  // The inserts gave ids 1–3 revisions 1–3, and deleting id 2 moved it to a tombstone at revision
  // 4. From revision 2 onward that leaves revisions 3 and 4.
  EXPECT_EQ(ds_->EnumRecords(cookie_, nullptr, nullptr, streamTable(p), 2, 0, 0, see, &seen), 0u);
  ASSERT_EQ(seen.rows.size(), 2u) << ::testing::PrintToString(seen.rows);
  EXPECT_EQ(seen.rows[0], (std::vector<int64_t>{3, 3, 0}));
  EXPECT_EQ(seen.rows[1], (std::vector<int64_t>{2, 4, 2}));  // the tombstone
  seen = {};
  EXPECT_EQ(ds_->EnumRecords(cookie_, nullptr, nullptr, streamTable(p), 1, 3, kReplDSEnumToHigh,
                             see, &seen),
            0u);
  EXPECT_EQ(seen.rows.size(), 2u);  // revisions 1 and 3: id 2 moved to 4
  EXPECT_EQ(ds_->EnumRecords(cookie_, nullptr, nullptr, streamTable(p), 1, 3,
                             kReplDSEnumLiveOnly, see, &seen),
            5u);
  // Revisions 1 to 4 are used, so the minimum is 1 and the next is 5.
  int64_t v = 0;
  uint8_t online = 1;
  EXPECT_EQ(ds_->GetMinRevision(0, streamTable(p), &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ds_->GetNextRevision(0, streamTable(p), &v), 0u);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(ds_->IsOnlineServerTable(0, streamTable(p), &online), 0u);
  EXPECT_EQ(online, 0);
}

TEST_F(DataSource, ReorderedFieldsArriveInStreamOrder) {
  insert(conn_, t_, {"a"});
  // The stream field named v still sits in val's place, so no plan is built and val arrives whole.
  TqDBScheme* p = stream("field=id,i8,t.id\nfield=rev,i8,t.rev\nfield=act,i8,t.act\n"
                         "field=v,c20,t.val\n");
  TqDBScheme* q = mustLoad(
      "[dbscheme:Q]\ntable=s\n[table:Q:s]\nfield=rev,i8,t.rev\nfield=id,i8,t.id\n"
      "field=act,i8,t.act\nprimary_table=t\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n",
      "Q");
  ASSERT_EQ(ds_->AttachServer(p, &cookie_), 0u);
  Seen seen;
  EXPECT_EQ(ds_->EnumRecords(cookie_, nullptr, nullptr, streamTable(p), 0, 0, 0, see, &seen), 0u);
  ASSERT_EQ(seen.vals.size(), 1u);
  EXPECT_EQ(seen.vals[0], "a");
  uintptr_t other = 0;
  // A second server gets its own context and its own entries. It is detached by hand, while
  // cookie_ is left to TearDown.
  ASSERT_EQ(ds_->AttachServer(q, &other), 0u);
  insert(conn_, t_, {"b"});
  seen = {};
  EXPECT_EQ(ds_->EnumRecords(other, nullptr, nullptr, item(q, "s"), 2, 0, 0, see, &seen), 0u);
  ds_->DetachServer(other);
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_EQ(seen.rows[0], (std::vector<int64_t>{2, 2, 0}));  // rev first, then id
}

TEST_F(DataSource, SourceIdentityAndNextRevision) {
  // conn_ is the connection's TqTblConnection address, while ds_ is the same object seen through
  // ITqReplDS, a different address.
  EXPECT_TRUE(ds_->IsSameSource(conn_));
  EXPECT_FALSE(ds_->IsSameSource(ds_));
  EXPECT_FALSE(ds_->IsSameSource(nullptr));
  TqDBTableScheme* t = item(stream(kSameFields), "s");
  insert(conn_, t_, {"a"});
  // The next revision is set; the next id and the last id's revision stay, so ids go on.
  EXPECT_EQ(ds_->SetNextRevision(0, t, 0), 0u);
  int64_t next = 0;
  ds_->GetNextRevision(0, t, &next);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(ds_->SetNextRevision(0, t, 40), 0u);
  insert(conn_, t_, {"b"});
  // The second row takes revision 40 while its id still follows 1.
  EXPECT_EQ(rows(), "1|1|0\n2|40|0");
}

TEST_F(DataSource, PostsAndBindsRefuseWhatTheyCannotUse) {
  uint64_t next = 5;
  // Each null argument is refused with the wrong-arguments code, and the null bind is refused
  // before its "New server" log line.
  EXPECT_EQ(TqReplPostOnlineISAM(nullptr, "t", &next), 2u);
  EXPECT_EQ(TqReplServerBind2ISAM(nullptr, "S", 0, nullptr, nullptr, nullptr), 2u);
  EXPECT_FALSE(logged({"New server"}));
  EXPECT_EQ(TqReplServerPostClearedISAM(nullptr), 2u);
  // The caller's next revision above the table's last one: nothing to post.
  insert(conn_, t_, {"a"});
  // The table's last revision is 1, below the caller's 5, so the post hands nothing on and leaves
  // next unchanged.
  EXPECT_EQ(TqReplPostOnlineISAM(conn_, "t", &next), 0u);
  EXPECT_EQ(next, 5u);
}

}  // namespace
}  // namespace isamcachetest
