// The volatility recalculation: which records mark which option series, the pending pass in
// one transaction of the output, the whole recalculation and its timer, and the removal of
// the rows of old sessions. The streams' databases are SQLite files filled with the sqlite3
// tool; the output lives in the ISAM cache over SQLite's in-memory database.
#include "tools/commonvolat/volat_calc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqTbl.h"
#include "platform/tick_count.h"
#include "testing/log_capture.h"
#include "testing/shifted_clock.h"
#include "testing/temp_dir.h"
#include "tools/commonvolat/testing/calc_host.h"
#include "tools/commonvolat/testing/volat_test_support.h"

namespace volat {
namespace {

using namespace std::chrono_literals;
using Series = CVolatCalc::Series;
using SeriesSet = std::set<Series>;
using volattest::dec;
using volattest::text;

constexpr uint16_t kD16_5 = TQBCDII_TYPE(16, 5);

// The market of the tests: futures 4001 (base 4000) in futures session 200, whose option
// session is 300; options 5001 (call) and 5002 (put) on it in session 300 and 5003 in session
// 301; option 5101 on futures 4101 of base 4100, which has no instrument row. Expiries lie in
// the past, so every price is the intrinsic value: 5001 and 5003 struck at 120000, 5002 at
// 130000, with the futures at 125010 (real quote 125003) and a flat smile of 30.
const char kOptInfo[] =
    "INSERT INTO opt_sess_contents VALUES (1, 1, 0, 300, 5001, 4001, '0', 0, '120000', '10', '2',"
    " '2020-03-15 00:00:00.000', 4000, 'V', 2);"
    "INSERT INTO opt_sess_contents VALUES (2, 2, 0, 300, 5002, 4001, '0', 1, '130000', '10', '2',"
    " '2020-03-15 00:00:00.000', 4000, 'V', 2);"
    "INSERT INTO opt_sess_contents VALUES (3, 3, 0, 301, 5003, 4001, '0', 0, '120000', '10', '2',"
    " '2020-03-15 00:00:00.000', 4000, 'V', 2);"
    "INSERT INTO opt_sess_contents VALUES (4, 4, 0, 300, 5101, 4101, '0', 0, '120000', '10', '2',"
    " '2020-03-15 00:00:00.000', 4100, 'V', 2);";
const char kFutInfo[] =
    "INSERT INTO session VALUES (1, 1, 0, 200, 300, 0);"
    "INSERT INTO fut_instruments VALUES (1, 1, 0, 4000, '0.1', '90');";
const char kFutCommon[] =
    "INSERT INTO common VALUES (1, 1, 0, 4001, 200, '125010', '124000', '125003', "
    "'2026-12-14 10:00:00.000');"
    "INSERT INTO common VALUES (2, 2, 0, 4101, 200, '125010', '124000', '125003', "
    "'2026-12-14 10:00:00.000');";
const char kCoeff[] = "INSERT INTO volat_coeff VALUES (1, 1, 0, 4000, '0', '30', '0', '1', '0', '1');";

// One record of a stream as the input stream hands it to the calculator.
struct Rec {
  StreamTag tag;
  std::string table;
  std::vector<uint8_t> image;
  bool preApply;
};

template <typename Row>
Rec rec(StreamTag tag, const char* table, const Row& row, bool preApply = false) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&row);
  return {tag, table, std::vector<uint8_t>(bytes, bytes + sizeof row), preApply};
}

Rec optCommon(int32_t isin, int32_t sess, int64_t act = 0) {
  OptCommonRec r;
  r.replID = 50;
  r.replAct = act;
  r.isin_id = isin;
  r.sess_id = sess;
  return rec(OPT_COMMON, "common", r);
}

Rec optSess(int32_t isin, int32_t sess, int64_t act = 0) {
  OptSessContents r;
  r.replID = 51;
  r.replAct = act;
  r.isin_id = isin;
  r.sess_id = sess;
  r.fut_isin_id = 4001;
  return rec(OPT_INFO, "opt_sess_contents", r);
}

Rec futCommon(int32_t isin, int32_t sess, const char* cur, const char* real, bool preApply) {
  FutCommonRec r;
  r.replID = 52;
  r.isin_id = isin;
  r.sess_id = sess;
  r.cur_kotir.set(dec(cur, kD16_5));
  r.cur_kotir_real.set(dec(real, kD16_5));
  return rec(FUT_COMMON, "common", r, preApply);
}

Rec futInstrument(int32_t isin, bool preApply = true) {
  FutInstrument r;
  r.replID = 53;
  r.isin_id = isin;
  return rec(FUT_INFO, "fut_instruments", r, preApply);
}

Rec coeff(int32_t isin, int64_t act = 0) {
  VolatCoeffRec r;
  r.replID = 54;
  r.replAct = act;
  r.isin_id = isin;
  return rec(VOLAT_COEFF, "volat_coeff", r);
}

Rec session() { return rec(FUT_INFO, "session", SessionRec(), true); }

class VolatCalcTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(TqTBLStartup(), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
    host_ = std::make_unique<volattest::CalcHost>();
    openIni("");
  }
  void TearDown() override {
    calc_.reset();
    host_.reset();
    TqReplServerCleanup();
    TqTBLCleanup();
    if (iniOpen_) TqIniClose();
    ProcessLogTest::TearDown();
  }

  void openIni(const std::string& text) {
    if (iniOpen_) TqIniClose();
    ASSERT_EQ(TqIniOpen(dir_.write("volat.ini", "[options:repl]\nvolatstream=V\n" + text).c_str()),
              0u);
    iniOpen_ = true;
  }
  void fill() {
    sql(OPT_INFO, kOptInfo);
    sql(FUT_INFO, kFutInfo);
    sql(FUT_COMMON, kFutCommon);
    sql(VOLAT_COEFF, kCoeff);
  }
  void sql(StreamTag tag, const std::string& text) {
    EXPECT_EQ(host_->streams.sql(tag, text), "") << text;
  }

  CVolatCalc& calc() {
    if (!calc_) calc_ = std::make_unique<CVolatCalc>(host_.get());
    return *calc_;
  }

  // Hands a record to the calculator through a stream of its kind.
  TqErr hand(const Rec& r) {
    TqDBScheme* scheme = host_->streams.scheme(r.tag);
    TqDBTableScheme* table = nullptr;
    EXPECT_EQ(TqSchemeGetTableByName(scheme, r.table.c_str(), &table), 0u) << r.table;
    std::vector<uint8_t> image = r.image;
    size_t size = image.size();
    TqDBRecord* record = nullptr;
    EXPECT_EQ(TqRecordCreateInMemoryEx(&record, table, nullptr, &size, image.data()), 0u)
        << r.table;
    TqDBScheme* own = nullptr;
    EXPECT_EQ(TqDBMakeNewPtrScheme(scheme, &own), 0u);
    CInputStream stream(nullptr, 0, nullptr, "S", 0, own, "", r.tag);
    TqErr err = calc().onRecord(record, r.table.c_str(), &stream, r.preApply);
    TqRecordFree(record);
    TqSchemeFreeTableScheme(table);
    return err;
  }

  TqTblTable* volatTable() { return calc().volatOutput()->volatTable(); }
  uint64_t rows() {
    uint64_t n = 0;
    EXPECT_EQ(TqTBLGetRecsCount(volatTable(), &n), 0u);
    return n;
  }
  uint64_t lastRevision() {
    uint64_t id = 0, rev = 0;
    EXPECT_EQ(TqTBLGetLatestTableIdRevision(volatTable(), &id, &rev), 0u);
    return rev;
  }
  // volat|theor_price_limit|theor_price of a stored series, or "none".
  std::string stored(int32_t isin, int32_t sess) {
    VolatRow row;
    row.isin_id = isin;
    row.sess_id = sess;
    if (TqTBLGetRec(volatTable(), 2, &row) != 0) return "none";
    return text(row.volat.get()) + "|" + text(row.theor_price_limit.get()) + "|" +
           text(row.theor_price.get());
  }
  size_t logCount(const std::string& piece) {
    size_t n = 0;
    for (const std::string& l : lines()) n += l.find(piece) != std::string::npos;
    return n;
  }

  tqtest::TempDir dir_{"volatcalc"};
  bool iniOpen_ = false;
  std::unique_ptr<volattest::CalcHost> host_;
  std::unique_ptr<CVolatCalc> calc_;
};

// ------------------------------------------------------------------------ record dispatch

TEST_F(VolatCalcTest, RecordsMarkTheSeriesTheirTableAndPhaseName) {
  fill();
  struct Case {
    const char* name;
    std::vector<Rec> records;
    SeriesSet pending;
  };
  const SeriesSet allOf4001 = {{5001, 300}, {5002, 300}, {5003, 301}};
  const Case cases[] = {
      {"an option quote marks its series", {optCommon(5001, 300)}, {{5001, 300}}},
      {"an option series row marks its series", {optSess(5002, 300)}, {{5002, 300}}},
      {"a deleted option series row marks nothing", {optSess(5002, 300, 1)}, {}},
      {"an option quote deletion removes a pair of the same period",
       {optCommon(5001, 300), optSess(5002, 300), optCommon(5001, 300, 1)}, {{5002, 300}}},
      {"a futures quote after it is stored marks nothing",
       {futCommon(4001, 200, "126000", "126000", false)}, {}},
      {"an unchanged futures price with a new real quote marks nothing",
       {futCommon(4001, 200, "125010", "126000", true)}, {}},
      {"a new futures price marks the options of the session's option session",
       {futCommon(4001, 200, "126000", "125003", true)}, {{5001, 300}, {5002, 300}}},
      {"a futures price of a session without a row marks every option of the futures",
       {futCommon(4001, 999, "126000", "125003", true)}, allOf4001},
      {"a stored futures instrument marks nothing", {futInstrument(4000)}, {}},
      {"a futures instrument after it is stored marks nothing", {futInstrument(4100, false)}, {}},
      {"a new futures instrument marks the options of its base", {futInstrument(4100)},
       {{5101, 300}}},
      {"a coefficient row marks the options of its base", {coeff(4000)}, allOf4001},
      {"a deleted coefficient row marks nothing", {coeff(4000, 1)}, {}},
      {"a session row marks nothing", {session()}, {}},
      {"the same series named by several records is one pair",
       {optCommon(5001, 300), optSess(5001, 300), futCommon(4001, 200, "126000", "1", true)},
       {{5001, 300}, {5002, 300}}},
  };
  for (const Case& c : cases) {
    calc_.reset();
    for (const Rec& r : c.records) EXPECT_EQ(hand(r), 0u) << c.name;
    EXPECT_EQ(calc().pending(), c.pending) << c.name;
  }
  EXPECT_TRUE(logged({" OnNewSessionRec"}));
  EXPECT_TRUE(logged({" Opt common rec deleted isin = 5001 sess_id = 300"}));
}

TEST_F(VolatCalcTest, ARecordOfASeriesWithoutAStoredQuoteMarksItsOptions) {
  fill();
  sql(FUT_COMMON, "DELETE FROM common WHERE isin_id = 4001");
  EXPECT_EQ(hand(futCommon(4001, 200, "125010", "125003", true)), 0u);
  EXPECT_EQ(calc().pending(), (SeriesSet{{5001, 300}, {5002, 300}}));
}

// Records mark nothing while the inputs are incomplete or while a whole recalculation is due
// (it covers them).
TEST_F(VolatCalcTest, RecordsMarkNothingOfflineOrWhileAWholeRecalculationIsDue) {
  fill();
  host_->online = false;
  EXPECT_EQ(hand(optCommon(5001, 300)), 0u);
  EXPECT_TRUE(calc().pending().empty());
  host_->online = true;

  tqtest::ShiftedClock clock;
  openIni("[options:app]\nrecalc_all_timer=1000\n");
  calc_.reset();
  EXPECT_EQ(calc().recalcAllInterval(), 1000u);
  EXPECT_TRUE(logged({"recalc all timer is set to 1000"}));
  EXPECT_EQ(hand(optCommon(5001, 300)), 0u);
  EXPECT_EQ(calc().pending().size(), 1u);
  clock.advance(1000ms);
  EXPECT_EQ(hand(optCommon(5002, 300)), 0u);
  EXPECT_EQ(calc().pending().size(), 1u);
}

// A read that fails is the record's failure, which makes the stream reconnect.
TEST_F(VolatCalcTest, AFailingReadFailsTheRecord) {
  fill();
  host_->streams.remove(OPT_INFO);
  EXPECT_NE(hand(coeff(4000)), 0u);
  EXPECT_TRUE(calc().pending().empty());
}

// ------------------------------------------------------------------------ passes

TEST_F(VolatCalcTest, APassWritesTheSeriesWithDataAndThenOnlyChanges) {
  fill();
  EXPECT_EQ(calc().processList(), 0u);
  EXPECT_TRUE(logged({"volat recalculation list is empty"}));
  EXPECT_FALSE(calc().volatOutput()->initialised());  // an empty pass makes no output

  for (const Rec& r : {optCommon(5001, 300), optSess(5001, 300), optCommon(5002, 300),
                       optCommon(5101, 300)})
    EXPECT_EQ(hand(r), 0u);
  EXPECT_EQ(calc().processList(), 0u);
  EXPECT_TRUE(logged({"Process list size begin 3"}));
  EXPECT_TRUE(calc().pending().empty());
  // Expired options are worth their intrinsic value on each quote, rounded half up to 10.
  EXPECT_EQ(stored(5001, 300), "30.00000|5010.00000|5000.00000");
  EXPECT_EQ(stored(5002, 300), "30.00000|4990.00000|5000.00000");
  EXPECT_EQ(stored(5101, 300), "none");
  EXPECT_TRUE(logged({"no data for volat; isin 5101 sess_id 300"}));
  EXPECT_EQ(rows(), 2u);

  // The same values again: no revision.
  uint64_t rev = lastRevision();
  EXPECT_EQ(hand(optCommon(5001, 300)), 0u);
  EXPECT_EQ(calc().processList(), 0u);
  EXPECT_EQ(lastRevision(), rev);
  // A new futures price moves both options of the session.
  EXPECT_EQ(hand(futCommon(4001, 200, "125030", "125003", true)), 0u);
  sql(FUT_COMMON, "UPDATE common SET cur_kotir = '125030' WHERE isin_id = 4001");
  EXPECT_EQ(calc().processList(), 0u);
  EXPECT_EQ(stored(5001, 300), "30.00000|5030.00000|5000.00000");
  EXPECT_EQ(stored(5002, 300), "30.00000|4970.00000|5000.00000");
}

// A pass that fails on one series publishes none of its results; the series come back with
// the next record or the next whole recalculation.
TEST_F(VolatCalcTest, AFailingPassRollsBackItsWholeTransaction) {
  fill();
  // 5002's price (1,874,990) on a grid of 0.00001 overflows the step rounding.
  sql(OPT_INFO, "UPDATE opt_sess_contents SET strike = '2000000', min_step = '0.00001' "
                "WHERE isin_id = 5002");
  EXPECT_EQ(hand(optCommon(5001, 300)), 0u);
  EXPECT_EQ(hand(optCommon(5002, 300)), 0u);
  EXPECT_EQ(calc().processList(), TQERR_COMMON_OVERFLOW);
  EXPECT_TRUE(logged({"Get volat failed"}));
  EXPECT_TRUE(logged({" Process list failed"}));
  EXPECT_EQ(rows(), 0u);
  EXPECT_TRUE(calc().pending().empty());
  // Mended, a whole recalculation brings every series.
  sql(OPT_INFO, "UPDATE opt_sess_contents SET min_step = '10' WHERE isin_id = 5002");
  EXPECT_EQ(calc().recalcAll(), 0u);
  EXPECT_EQ(stored(5001, 300), "30.00000|5010.00000|5000.00000");
  EXPECT_EQ(stored(5002, 300), "30.00000|1874990.00000|1875000.00000");
  // 5003's option session 301 has no futures session.
  EXPECT_EQ(stored(5003, 301), "none");
  EXPECT_TRUE(logged({"No session with opt sess_id 301"}));
  EXPECT_TRUE(logged({"recalculation all finished"}));
}

// Offline when the pass starts: the marked series are dropped unwritten.
TEST_F(VolatCalcTest, APassOfflineDropsTheMarkedSeries) {
  fill();
  EXPECT_EQ(hand(optCommon(5001, 300)), 0u);
  host_->online = false;
  EXPECT_EQ(calc().processList(), 0u);
  EXPECT_TRUE(calc().pending().empty());
  EXPECT_EQ(rows(), 0u);
}

// ------------------------------------------------------------------------ the timer

TEST_F(VolatCalcTest, WithoutATimerNoPassRecalculatesEverything) {
  fill();
  tqtest::ShiftedClock clock;
  EXPECT_EQ(calc().recalcAllInterval(), 0u);
  EXPECT_TRUE(logged({"No recalculation all timeout specified"}));
  clock.advance(std::chrono::hours(24 * 60));
  EXPECT_FALSE(calc().recalcAllDue());
  EXPECT_EQ(calc().processList(), 0u);
  EXPECT_FALSE(logged({"volat recalculation all"}));
}

TEST_F(VolatCalcTest, TheTimerRecalculatesOnItsPeriodAcrossTheTickWrap) {
  fill();
  // A period of a minute: the real time the test takes on a loaded machine stays far below it.
  openIni("[options:app]\nrecalc_all_timer=60000\n");
  tqtest::ShiftedClock clock;
  // 100 ms before the tick counter wraps.
  uint32_t now = platform::tickCount();
  clock.advance(std::chrono::milliseconds((uint64_t(1) << 32) - now - 100));
  ASSERT_GT(platform::tickCount(), 0xFFFF0000u);
  EXPECT_FALSE(calc().recalcAllDue());
  clock.advance(300ms);
  ASSERT_LT(platform::tickCount(), 0x10000u);
  EXPECT_FALSE(calc().recalcAllDue());
  EXPECT_EQ(calc().processList(), 0u);
  EXPECT_EQ(logCount("volat recalculation all"), 0u);
  clock.advance(59800ms);
  EXPECT_TRUE(calc().recalcAllDue());
  EXPECT_EQ(calc().processList(), 0u);
  EXPECT_EQ(logCount("volat recalculation all"), 1u);
  EXPECT_EQ(rows(), 2u);
  EXPECT_FALSE(calc().recalcAllDue());
}

// ------------------------------------------------------------------------ old sessions

TEST_F(VolatCalcTest, OldSessionsLeaveTheCurrentAndThePreviousOptionSession) {
  CVolatOutput* out = calc().volatOutput();
  ASSERT_EQ(out->beginTransaction(), 0u);
  for (int32_t sess : {297, 298, 299, 300})
    for (int32_t isin : {5001, 5002})
      ASSERT_EQ(out->writeVolat(isin, sess, dec("1", kD16_5), dec("2", kD16_5), dec("3", kD16_5)), 0u);
  ASSERT_EQ(out->commit(), 0u);
  ASSERT_EQ(rows(), 8u);

  // No session row: the bound is -1 and nothing goes.
  EXPECT_EQ(calc().deleteOldSessions(), 0u);
  EXPECT_EQ(rows(), 8u);
  EXPECT_FALSE(logged({"records with sessid less then"}));

  sql(FUT_INFO,
      "INSERT INTO session VALUES (1, 1, 0, 199, 299, 1);"
      "INSERT INTO session VALUES (2, 2, 0, 200, 300, 0);");
  EXPECT_EQ(calc().deleteOldSessions(), 0u);
  EXPECT_TRUE(logged({"Table 'volat' records with sessid less then 299 cleared"}));
  EXPECT_EQ(rows(), 4u);
  EXPECT_EQ(stored(5001, 298), "none");
  EXPECT_EQ(stored(5002, 297), "none");
  EXPECT_NE(stored(5001, 299), "none");
  EXPECT_NE(stored(5002, 300), "none");
  // The series of a cleared session can be written again.
  ASSERT_EQ(out->beginTransaction(), 0u);
  EXPECT_EQ(out->writeVolat(5001, 298, dec("1", kD16_5), dec("2", kD16_5), dec("3", kD16_5)), 0u);
  EXPECT_EQ(out->commit(), 0u);
  EXPECT_EQ(stored(5001, 298), "1.00000|2.00000|3.00000");
}

}  // namespace
}  // namespace volat
