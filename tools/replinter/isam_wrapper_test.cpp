// The ISAM stores of the intermediary over the replicated ISAM cache, loaded by name through the
// table library as the program names it, on a SQLite file of the SQLite3 driver that the sqlite3
// tool reads back.
#include "tools/replinter/isam_wrapper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "testing/schemes.h"
#include "testing/sqlite3_cli.h"
#include "tools/replinter/stream_man.h"

namespace nm_TqReplInter {
namespace {

// Scheme S: table t (id, rev, act, val c20) kept by the cache with the given cache type.
std::string schemeIni(const std::string& cacheType = "WRITETHROUGH") {
  return "[dbscheme:S]\ntable=t\nlifenumber=0\n[table:S:t]\nfield=id,i8,t.id\n"
         "field=rev,i8,t.rev\nfield=act,i8,t.act\nfield=val,c20,t.val\n"
         "index=t_id,unique,id\nindex=t_rev,unique,rev\ncache_type=" +
         cacheType + "\n";
}

class IsamWrapperTest : public schemetest::SchemeFixture {
 protected:
  void SetUp() override {
    SchemeFixture::SetUp();
    ASSERT_EQ(TqDBStartup(), 0u);
    scheme_ = mustLoad(schemeIni());
  }
  void TearDown() override {
    wrappers_.clear();
    TqDBCleanup();
    SchemeFixture::TearDown();
  }

  std::string dbFile() const { return dir_ + "/c.db"; }
  std::string connect() const { return "TqReplIsamCache.dll;TqDBSQLite3;;" + dbFile(); }
  template <class W = CISAMWrapper>
  W* make(const char* name = "IN1") {
    auto* w = new W(name, connect().c_str(), false, false, false);
    wrappers_.emplace_back(w);
    return w;
  }
  std::string sql(const std::string& statement) const {
    return tqtest::sqlite3(dbFile(), statement);
  }
  std::string rows() const { return sql("SELECT id,rev,act,val FROM t ORDER BY rev"); }

  // One received row of table t.
  bool post(IWrapper* w, int64_t id, int64_t rev, int64_t act, const char* val) {
    TqDBTableScheme* table = nullptr;
    EXPECT_EQ(TqSchemeGetTableByIndex(scheme_, 0, &table), 0u);
    TqDBRecord* r = nullptr;
    EXPECT_EQ(TqRecordCreateInMemory(&r, table), 0u);
    TqSchemeFreeTableScheme(table);
    TqDBSetFieldByIndex(r, 0, &id, 8);
    TqDBSetFieldByIndex(r, 1, &rev, 8);
    TqDBSetFieldByIndex(r, 2, &act, 8);
    TqDBSetFieldByIndex(r, 3, val, std::strlen(val) + 1);
    const bool ok = w->ProcessRecord(r, 0);
    TqDBFreeRecord(r);
    return ok;
  }
  // A transaction of received rows (id, rev, act, val each).
  void receive(IWrapper* w, std::initializer_list<std::tuple<int64_t, int64_t, int64_t, const char*>> in) {
    ASSERT_EQ(w->BeginTransaction(), 0u);
    EXPECT_TRUE(w->InTransaction());
    for (const auto& [id, rev, act, val] : in) EXPECT_TRUE(post(w, id, rev, act, val)) << rev;
    ASSERT_EQ(w->Commit("on DATA_END event"), 0u) << ::testing::PrintToString(lines());
    EXPECT_FALSE(w->InTransaction());
  }
  // A store created for S holding rows 1 and 2, closed again.
  CISAMWrapper* filled() {
    CISAMWrapper* w = make();
    EXPECT_EQ(w->Recreate(scheme_, false), 0u) << ::testing::PrintToString(lines());
    receive(w, {{1, 1, 0, "a"}, {2, 2, 0, "b"}});
    w->Close(true);
    return w;
  }
  static size_t count(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  TqDBScheme* scheme_ = nullptr;
  std::vector<std::unique_ptr<IWrapper>> wrappers_;
};

TEST_F(IsamWrapperTest, RecreatedStoreKeepsRowsAndItsScheme) {
  CISAMWrapper* w = make();
  ASSERT_EQ(w->Recreate(scheme_, false), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"tqrepl-inter", "Creating database; name 'IN1'"}));
  EXPECT_TRUE(w->IsOpen());
  receive(w, {{1, 1, 0, "a"}, {2, 2, 0, "b"}, {3, 3, 0, "c"}});
  EXPECT_EQ(rows(), "1|1|0|a\n2|2|0|b\n3|3|0|c");
  EXPECT_EQ(sql("SELECT count(*) FROM TqReplDbScheme WHERE name = 'IN1'") == "0", false);

  // The next revision of a table is its latest + 1; a list that is not empty is refused.
  std::vector<int64_t> next;
  ASSERT_EQ(w->GetNextRevisions(&next), 0u);
  EXPECT_EQ(next, std::vector<int64_t>{4});
  EXPECT_EQ(w->GetNextRevisions(&next), 2u);
  EXPECT_EQ(next, std::vector<int64_t>{4});

  // A rolled-back transaction leaves nothing.
  ASSERT_EQ(w->BeginTransaction(), 0u);
  EXPECT_TRUE(post(w, 4, 4, 0, "d"));
  ASSERT_EQ(w->Rollback("on bad record processing"), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM t"), "3");
  // A record that does not follow the table's last revision is refused.
  ASSERT_EQ(w->BeginTransaction(), 0u);
  EXPECT_FALSE(post(w, 9, 2, 0, "x"));
  EXPECT_TRUE(logged({"Couldn't post received record to ISAM table;name 'IN1';tblIdx 0"}));
  w->Close(true);
  EXPECT_FALSE(w->InTransaction());
  EXPECT_EQ(sql("SELECT count(*) FROM t"), "3");

  // Another wrapper of the name opens the store with the scheme kept in it.
  CISAMWrapper* again = make();
  ASSERT_EQ(again->OpenWithStoredScheme(), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"Loaded scheme:"}));
  EXPECT_TRUE(logged({"Scheme lifenumber 0"}));
  ASSERT_TRUE(again->IsOpen());
  EXPECT_EQ(TqSchemeEqualSchemes(again->GetScheme(), scheme_), 1);
  next.clear();
  ASSERT_EQ(again->GetNextRevisions(&next), 0u);
  EXPECT_EQ(next, std::vector<int64_t>{4});
  // Not on an open store, nor on one that holds a scheme.
  EXPECT_EQ(again->OpenWithStoredScheme(), 0x801Cu);
  EXPECT_EQ(again->OpenWithCurrentScheme(), 0x801Cu);
  again->Close(true);
  EXPECT_EQ(again->OpenWithStoredScheme(), 0x801Cu);
}

TEST_F(IsamWrapperTest, StoreWithoutStoredSchemeStaysClosed) {
  CISAMWrapper* w = make();
  EXPECT_EQ(w->OpenWithStoredScheme(), 0u);
  EXPECT_TRUE(logged({"Cannot create scheme from database, database not opened, tqerr 0x"}));
  EXPECT_FALSE(w->IsOpen());
  EXPECT_EQ(w->GetScheme(), nullptr);
  // Nothing to pre-open without a scheme.
  clearLines();
  EXPECT_EQ(w->PreOpenConnection(), 24u);
  EXPECT_TRUE(logged({"warning", "Cannot preopen ISAM,current scheme is absent"}));
  EXPECT_EQ(w->PreOpenedConnection(), nullptr);
  EXPECT_EQ(w->OpenWithCurrentScheme(), 24u);
  EXPECT_FALSE(w->IsOpen());
}

TEST_F(IsamWrapperTest, PreOpenedConnectionIsLoadedOnceAndReused) {
  filled();
  CISAMWrapper* w = make();
  ASSERT_EQ(w->OpenWithStoredScheme(), 0u);
  w->Close(true);
  // The open pre-opened the connection; a pre-open before the next open keeps it.
  TqTblConnection* pre = w->PreOpenedConnection();
  ASSERT_NE(pre, nullptr);
  clearLines();
  w->PreOpen();
  EXPECT_TRUE(logged({"warning", "Already done;conn-str TqReplIsamCache.dll;TqDBSQLite3;;"}));
  EXPECT_EQ(w->PreOpenedConnection(), pre);
  // Rows that reach the database behind the loaded tables' back are not seen: no second load.
  sql("INSERT INTO t VALUES (7, 7, 0, 'z')");
  for (int round = 0; round < 2; ++round) {
    clearLines();
    ASSERT_EQ(w->OpenWithCurrentScheme(), 0u);
    EXPECT_TRUE(logged({"Used preopened ISAM conn"}));
    EXPECT_EQ(count("Try to preopen ISAM"), 0u);
    EXPECT_EQ(w->PreOpenedConnection(), pre);
    std::vector<int64_t> next;
    ASSERT_EQ(w->GetNextRevisions(&next), 0u);
    EXPECT_EQ(next, std::vector<int64_t>{3}) << round;
    w->Close(true);
  }
}

TEST_F(IsamWrapperTest, RecreateDeletesTheStoreWhateverTruncateSays) {
  for (bool truncate : {false, true}) {
    CISAMWrapper* w = filled();
    ASSERT_EQ(w->OpenWithCurrentScheme(), 0u);
    // Never on an open store.
    EXPECT_EQ(w->Recreate(scheme_, truncate), 0x801Cu);
    EXPECT_EQ(sql("SELECT count(*) FROM t"), "2");
    w->Close(true);
    clearLines();
    ASSERT_EQ(w->Recreate(scheme_, truncate), 0u) << ::testing::PrintToString(lines());
    EXPECT_TRUE(logged({"Deleting database; name 'IN1'"}));
    EXPECT_TRUE(logged({"Database deleted;name 'IN1'"}));
    EXPECT_TRUE(logged({truncate ? "Checking database; name 'IN1'" : "Creating database; name 'IN1'"}));
    EXPECT_EQ(sql("SELECT count(*) FROM t"), "0") << truncate;
    EXPECT_EQ(sql("SELECT count(*) FROM TqReplDbScheme WHERE name = 'IN1'") != "0", true);
    // The recreated store opened its connection directly.
    EXPECT_TRUE(w->IsOpen());
    EXPECT_EQ(w->PreOpenedConnection(), nullptr);
    w->Close(true);
  }
}

TEST_F(IsamWrapperTest, ClosedStoreRefusesEveryOperation) {
  auto* w = make<COnlineServerISAMWrapper>();
  TqDBRecordset* rs = nullptr;
  std::vector<int64_t> next;
  struct Case {
    const char* what;
    TqErr got;
    TqErr want;
  };
  const Case cases[] = {
      {"BeginTransaction", w->BeginTransaction(), 6},
      {"Commit", w->Commit("x"), 0x801B},
      {"Rollback", w->Rollback("x"), 0x801B},
      {"ClearDeleted", w->ClearDeleted(0, 5, 0), 0x801B},
      {"GetNextRevisions", w->GetNextRevisions(&next), 2},
      {"BindFromSection", w->BindFromSection(nullptr, 0, "X"), 0x801B},
      {"Bind", w->Bind(nullptr, "X", 0, nullptr, nullptr), 0x801B},
      {"OpenRevisionRecordset", w->OpenRevisionRecordset(0, &rs), 5},
      {"QuickStart", w->QuickStart(nullptr), 0x801B},
      {"TruncateAll", w->TruncateAll(), 0x801B},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_FALSE(post(w, 1, 1, 0, "a"));
  EXPECT_TRUE(next.empty());
  // An ISAM store cannot be read back as a recordset, open or not.
  ASSERT_EQ(w->Recreate(scheme_, false), 0u);
  EXPECT_EQ(w->OpenRevisionRecordset(0, &rs), 5u);
  EXPECT_EQ(rs, nullptr);
  // A store that removes deleted rows cannot publish.
  CISAMWrapper terminator("T", connect().c_str(), false, true, true);
  EXPECT_EQ(terminator.SetStoreOnly(false), 3u);
  EXPECT_EQ(terminator.SetStoreOnly(true), 0u);
}

TEST_F(IsamWrapperTest, ClearDeletedRestoresTheOptionWord) {
  CISAMWrapper* w = make();
  ASSERT_EQ(w->Recreate(scheme_, false), 0u);
  receive(w, {{1, 1, 0, "a"}, {2, 2, 0, "b"}, {3, 3, 0, "c"}, {4, 4, 2, "b"}});
  ASSERT_EQ(w->ClearDeleted(0, 3, 0), 0u) << ::testing::PrintToString(lines());
  // Rows below the revision are gone and no tombstone of the last id was added.
  EXPECT_EQ(rows(), "3|3|0|c\n4|4|2|b");
  uint32_t options = 0xFFFF;
  ASSERT_EQ(TqTBLGetOptions(w->Connection(), &options), 0u);
  EXPECT_EQ(options & TBL_OPTION_NO_TRANSACTION_LOG, 0u);
  // A clearing that fails leaves the option word as it found it too.
  sql("DROP TABLE t");
  EXPECT_NE(w->ClearDeleted(0, 4, 0), 0u);
  EXPECT_TRUE(logged({"Couldn't clear deleted records;name 'IN1';tblIdx 0;rev 4"}));
  ASSERT_EQ(TqTBLGetOptions(w->Connection(), &options), 0u);
  EXPECT_EQ(options & TBL_OPTION_NO_TRANSACTION_LOG, 0u);
  // A table the scheme lacks.
  EXPECT_EQ(w->ClearDeleted(1, 4, 0), 2u);
}

TEST_F(IsamWrapperTest, TruncateAllEmptiesTheOnlineServerTables) {
  auto* w = make<COnlineServerISAMWrapper>();
  ASSERT_EQ(w->Recreate(scheme_, false), 0u);
  receive(w, {{1, 1, 0, "a"}, {2, 2, 0, "b"}});
  ASSERT_EQ(w->TruncateAll(), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"Online server prepare db connection for using: truncate all tables"}));
  EXPECT_EQ(sql("SELECT count(*) FROM t"), "0");
  uint32_t options = 0;
  ASSERT_EQ(TqTBLGetOptions(w->Connection(), &options), 0u);
  EXPECT_EQ(options & 0x400, 0x400u);
  // The snapshot that follows is stored and cleared with the flags of a truncated store.
  receive(w, {{5, 5, 0, "e"}, {6, 6, 0, "f"}});
  ASSERT_EQ(w->ClearDeleted(0, 6, 2), 0u) << ::testing::PrintToString(lines());
  EXPECT_EQ(rows(), "6|6|0|f");
}

TEST_F(IsamWrapperTest, OnlyAStoreAskedToSavesItsTablesOnClose) {
  // Cache-only tables reach the database when the store saves them.
  scheme_ = mustLoad(schemeIni("CACHEONLY"));
  for (bool save : {false, true}) {
    std::remove(dbFile().c_str());
    CISAMWrapper* w = make();
    w->SetSaveOnClose(save);
    ASSERT_EQ(w->Recreate(scheme_, false), 0u) << ::testing::PrintToString(lines());
    receive(w, {{1, 1, 0, "a"}});
    w->Close(true);
    EXPECT_EQ(sql("SELECT count(*) FROM t"), save ? "1" : "0") << save;
  }
}

// The stream manager makes the ISAM stores for the types "istream" and "ostream".
class IsamStreamTypesTest : public schemetest::SchemeFixture {
 protected:
  void SetUp() override {
    SchemeFixture::SetUp();
    ASSERT_EQ(TqDBStartup(), 0u);
    ASSERT_EQ(TqReplStartup(), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
  }
  void TearDown() override {
    man_.reset();
    if (iniOpen_) TqIniClose();
    TqReplServerCleanup();
    TqReplCleanup();
    TqDBCleanup();
    SchemeFixture::TearDown();
  }
  std::unique_ptr<CStreamMan> man_;
  bool iniOpen_ = false;
};

TEST_F(IsamStreamTypesTest, IstreamAndOstreamGetTheirStores) {
  for (int save : {0, 1}) {
    const std::string cache = "TqReplIsamCache.dll;TqDBSQLite3;;" + dir_ + "/c.db";
    ASSERT_EQ(TqIniOpen(writeIni("[streams]\nsave_OnClose=" + std::to_string(save) +
                                 "\nostream=O;;" + cache + "\nistream=I;;" + cache + "\n",
                                 "p.ini")
                            .c_str()),
              0u);
    iniOpen_ = true;
    man_ = std::make_unique<CStreamMan>();
    ASSERT_EQ(man_->LoadFromIni(500), 0u) << ::testing::PrintToString(lines());
    ASSERT_EQ(man_->Streams().size(), 2u);
    CStream& in = *man_->Streams()[0];
    CStream& out = *man_->Streams()[1];
    EXPECT_STREQ(in.Name(), "I");
    auto* isam = dynamic_cast<CISAMWrapper*>(in.Storage());
    ASSERT_NE(isam, nullptr);
    EXPECT_EQ(dynamic_cast<COnlineServerISAMWrapper*>(in.Storage()), nullptr);
    EXPECT_EQ(isam->SaveOnClose(), save == 1);
    EXPECT_FALSE(in.OnlineServerMode());
    auto* online = dynamic_cast<COnlineServerISAMWrapper*>(out.Storage());
    ASSERT_NE(online, nullptr);
    EXPECT_FALSE(online->SaveOnClose());  // never, whatever the section says
    EXPECT_TRUE(out.OnlineServerMode());
    man_.reset();
    TqIniClose();
    iniOpen_ = false;
  }
}

}  // namespace
}  // namespace nm_TqReplInter
