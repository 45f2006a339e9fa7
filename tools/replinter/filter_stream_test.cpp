// The filter stream driven as the replication client drives it (notifications and records of
// the filter table), over its DB store on a SQLite file, handing its rows to the out-streams of
// a second in-stream; rows that no upstream would send are put into the store with sqlite3.
#include "tools/replinter/filter_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSysExt.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "tools/replinter/stream_man.h"
#include "tools/replinter/testing/stream_man_fixture.h"

namespace nm_TqReplInter {
namespace {

class FilterStreamTest : public tqtest::ProcessLogTest, public StreamManFixture {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_TRUE(startLibraries());
    ASSERT_EQ(TqReplServerGetFilterTableScheme(&scheme_), 0u);
    const std::string bin = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;");
    const std::string ini = "[streams]\ndefault_out_stream=0\nfilter=F;;" + bin + file() +
                            "\nstream=A;;" + bin + dir_.file("a.db") +
                            "\n[stream:A]\nstream=OutA\nstream=OutB\n";
    ASSERT_EQ(loadIni(dir_.write("p.ini", ini)), 0u) << ::testing::PrintToString(lines());
    ASSERT_EQ(man_->Streams().size(), 2u);
    filter_ = dynamic_cast<CFilterStream*>(man_->Streams()[0].get());
    ASSERT_NE(filter_, nullptr);
    in_ = man_->Streams()[1].get();
    // The store as the scheme negotiation leaves it.
    ASSERT_EQ(filter_->Storage()->Recreate(scheme_, false), 0u) << ::testing::PrintToString(lines());
    ASSERT_EQ(TqVMCreateFromSource(&program_, "(= 1 1)"), 0u);
    uint64_t size = 0;
    TqVMSaveToBlock(program_, nullptr, &size);
    code_.resize(size);
    ASSERT_EQ(TqVMSaveToBlock(program_, code_.data(), &size), 0u);
  }
  void TearDown() override {
    stopAll();
    if (program_) TqVMFree(program_);
    if (scheme_) TqSchemeFreeScheme(scheme_);
    ProcessLogTest::TearDown();
  }
  std::string file() const { return dir_.file("f.db"); }
  std::string sql(const std::string& statement) const { return tqtest::sqlite3(file(), statement); }

  struct Row {
    int64_t id, rev, act;
    std::string svr, tbl;
    std::vector<uint8_t> code;
  };
  // One batch of the upstream: DATA_BEGIN, the rows, DATA_END.
  void batch(const std::vector<Row>& rows) {
    filter_->OnNotify(TQREPL_CLIENT_NOTIF_DATA_BEGIN, ReplNotify{});
    for (const Row& r : rows) {
      TqDBTableScheme* table = nullptr;
      ASSERT_EQ(TqSchemeGetTableByIndex(scheme_, 0, &table), 0u);
      TqDBRecord* record = nullptr;
      ASSERT_EQ(TqRecordCreateInMemory(&record, table), 0u);
      TqSchemeFreeTableScheme(table);
      TqDBSetFieldByIndex(record, 0, &r.id, 8);
      TqDBSetFieldByIndex(record, 1, &r.rev, 8);
      TqDBSetFieldByIndex(record, 2, &r.act, 8);
      TqRecordSetField(record, "svr_name", r.svr.c_str(), r.svr.size() + 1);
      TqRecordSetField(record, "tbl_name", r.tbl.c_str(), r.tbl.size() + 1);
      if (!r.code.empty()) TqRecordSetField(record, "code", r.code.data(), r.code.size());
      filter_->OnRecord(record, 0);
      TqRecordFree(record);
    }
    filter_->OnNotify(TQREPL_CLIENT_NOTIF_DATA_END, ReplNotify{});
  }
  // A row put into the store behind the upstream's back.
  void stored(int64_t id, int64_t rev, int64_t act, const char* svr, const char* tbl,
              const std::string& code) {
    const std::string out =
        sql("INSERT INTO filter (id, rev, act, svr_name, tbl_name, code) VALUES (" +
            std::to_string(id) + "," + std::to_string(rev) + "," + std::to_string(act) + ",'" +
            svr + "','" + tbl + "'," + code + ")");
    ASSERT_EQ(out, "");
  }
  OutStreamBind& out(size_t i) { return *in_->OutStreams()[i]; }
  // The filter sizes an out-stream keeps, by table ("t1=12 t2=0").
  std::string filters(size_t i) {
    std::string text;
    for (const auto& [table, entry] : out(i).Filters())
      text += (text.empty() ? "" : " ") + table + "=" + std::to_string(entry.size);
    return text;
  }
  std::string n() const { return std::to_string(code_.size()); }
  // The byte code as an SQL blob literal.
  std::string blob() const {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text = "X'";
    for (uint8_t b : code_) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    return text + "'";
  }

  CFilterStream* filter_ = nullptr;
  CStream* in_ = nullptr;
  TqDBScheme* scheme_ = nullptr;
  CVmProgram* program_ = nullptr;
  std::vector<uint8_t> code_;
};

TEST_F(FilterStreamTest, BatchesHandTheirRowsFromTheirFirstRevisionOn) {
  batch({{1, 1, 0, "OutA", "t1", code_}, {2, 2, 0, "OutB", "t1", code_}, {3, 3, 0, "Other", "t1", code_}});
  EXPECT_EQ(filter_->SavedRevision(), 1u);
  EXPECT_FALSE(filter_->Capture());
  EXPECT_EQ(filters(0), "t1=" + n());
  EXPECT_EQ(filters(1), "t1=" + n());
  EXPECT_EQ(std::memcmp(out(0).Filters().at("t1").code.data(), code_.data(), code_.size()), 0);

  // A row below the batch's first revision is not read at its end, but by a whole pass.
  stored(9, 0, 0, "OutB", "t9", blob());
  batch({{4, 4, 0, "OutA", "t2", code_}});
  EXPECT_EQ(filter_->SavedRevision(), 4u);
  EXPECT_EQ(filters(0), "t1=" + n() + " t2=" + n());
  EXPECT_EQ(filters(1), "t1=" + n());

  // An empty batch reads nothing and keeps the saved revision.
  stored(10, 10, 0, "OutA", "t10", blob());
  batch({});
  EXPECT_EQ(filter_->SavedRevision(), 4u);
  EXPECT_FALSE(filter_->Capture());
  EXPECT_EQ(out(0).Filters().count("t10"), 0u);

  // An in-stream going online while a batch waits for its first row gets nothing from it.
  filter_->OnNotify(TQREPL_CLIENT_NOTIF_DATA_BEGIN, ReplNotify{});
  EXPECT_TRUE(filter_->Capture());
  EXPECT_TRUE(filter_->ApplyFilters(in_));
  EXPECT_FALSE(filter_->Capture());
  EXPECT_EQ(out(0).Filters().count("t10"), 0u);
  filter_->OnNotify(TQREPL_CLIENT_NOTIF_DATA_END, ReplNotify{});
  // Otherwise it gets every stored row.
  man_->ApplyFilterStreams(in_);
  EXPECT_EQ(filters(0), "t1=" + n() + " t10=" + n() + " t2=" + n());
  EXPECT_EQ(filters(1), "t1=" + n() + " t9=" + n());
}

TEST_F(FilterStreamTest, DeletedAndRefusedRowsChangeNoFilterTheyShouldNot) {
  batch({{1, 1, 0, "OutA", "t1", code_}, {2, 2, 0, "OutA", "t2", code_}});
  ASSERT_EQ(filters(0), "t1=" + n() + " t2=" + n());
  // The upstream deletes a row: the store drops it, the out-stream keeps its filter.
  batch({{1, 3, 1, "OutA", "t1", code_}});
  EXPECT_EQ(sql("SELECT count(*) FROM filter WHERE id = 1"), "0");
  EXPECT_EQ(filters(0), "t1=" + n() + " t2=" + n());
  // A deleted row read from the store removes the table's filter.
  stored(5, 5, 5, "OutA", "t2", "zeroblob(4)");
  man_->ApplyFilterStreams(in_);
  EXPECT_EQ(filters(0), "t1=" + n() + " t2=0");

  struct Case {
    const char* what;
    std::string code;
    std::string line;
  };
  const Case cases[] = {
      // SQLite keeps what it is given; the driver refuses it for the field without its size.
      {"above the field", "zeroblob(7001)", "Filter bytecode size too large -1 more then 7000"},
      {"no byte code", "X'0102030405060708090A0B0C0D0E0F101112'",
       "Filter bytecode refused;filter 'F';out-stream 'OutA';tbl_name 't1'"},
  };
  int64_t rev = 10;
  for (const Case& c : cases) {
    tqtest::LogCapture::clear();
    stored(rev, rev, 0, "OutA", "t1", c.code);
    ++rev;
    man_->ApplyFilterStreams(in_);
    EXPECT_TRUE(logged({"error", c.line})) << c.what << ::testing::PrintToString(lines());
    // No out-stream took it: OutA keeps the filter it had.
    EXPECT_EQ(filters(0), "t1=" + n() + " t2=0") << c.what;
    EXPECT_EQ(filters(1), "") << c.what;
    sql("DELETE FROM filter WHERE rev >= 10");
  }
  // A native filter description is not byte code: it reaches its out-stream as it is.
  stored(20, 20, 0, "OutB", "t3", "X'4E464C5400'");
  man_->ApplyFilterStreams(in_);
  EXPECT_EQ(filters(1), "t3=5");
}

TEST_F(FilterStreamTest, ARowThatCannotBeReadEndsThePassAndClosesTheUpstream) {
  batch({{1, 1, 0, "OutA", "t1", code_}});
  filter_->SetState(3);  // as if the upstream were open
  // A svr_name longer than the field.
  stored(2, 2, 0, std::string(80, 's').c_str(), "t2", "zeroblob(4)");
  stored(3, 3, 0, "OutA", "t3", "zeroblob(4)");
  man_->ApplyFilterStreams(in_);
  EXPECT_TRUE(logged({"Couldn't get field;filter 'F' field 'svr_name'"}));
  // The rows before it stay applied; the upstream is closed and opened again later.
  EXPECT_EQ(filters(0), "t1=" + n());
  EXPECT_EQ(filter_->State(), 1);
  EXPECT_FALSE(filter_->Storage()->IsOpen());
  // A closed store gives no rows.
  man_->ApplyFilterStreams(in_);
  EXPECT_EQ(filters(0), "t1=" + n());
}

}  // namespace
}  // namespace nm_TqReplInter
