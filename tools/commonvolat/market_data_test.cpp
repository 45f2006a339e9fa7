// The market-data reads on SQLite files: rows written with the sqlite3 tool, read through the
// SQLite3 driver into the record copies; and the volatility and prices of one option series
// assembled from them.
#include "tools/commonvolat/market_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/log_capture.h"
#include "tools/commonvolat/formulas.h"
#include "tools/commonvolat/testing/input_schemes.h"
#include "tools/commonvolat/testing/volat_test_support.h"

namespace {

using namespace volat;
using volattest::dec;
using volattest::FixedLocalClock;
using volattest::text;

// Each test gets its own log capture, SQLite stream databases and reader, so rows written by one
// test are never seen by another.
class MarketData : public ::testing::Test {
 protected:
  tqtest::LogCapture log_;
  volattest::SqliteStreams streams_;
  // Declared after streams_, so the provider exists when the reader is built, and the reader is
  // destroyed first.
  CMarketData md_{&streams_};

  // Runs the text through the sqlite3 tool on the stream's database. Writes print nothing, so any
  // output is a failure and is shown together with the text.
  void sql(StreamTag tag, const std::string& text) {
    EXPECT_EQ(streams_.sql(tag, text), "") << text;
  }
};

// Compares times as text without milliseconds; a stored '2026-06-19 18:45:00.000' comes back as
// "2026/06/19 18:45:00".
std::string timeText(const TqTIME& t) {
  char out[32];
  std::snprintf(out, sizeof out, "%04u/%02u/%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return out;
}

// Each copy has the size of the in-memory record of its table: the fields line up.
TEST_F(MarketData, RecordCopiesHaveTheImageSizeOfTheirTables) {
  struct Case {
    StreamTag tag;
    const char* table;
    size_t size;
  } cases[] = {
      {OPT_INFO, "opt_sess_contents", sizeof(OptSessContents)},
      {FUT_INFO, "fut_sess_contents", sizeof(FutSessContents)},
      {FUT_COMMON, "common", sizeof(FutCommonRec)},
      {OPT_COMMON, "common", sizeof(OptCommonRec)},
      {FUT_INFO, "fut_ts_cons", sizeof(FutTsCons)},
      {FUT_INFO, "usd_online", sizeof(UsdOnline)},
      {VOLAT_COEFF, "volat_coeff", sizeof(VolatCoeffRec)},
      {FUT_INFO, "fut_instruments", sizeof(FutInstrument)},
      {FUT_INFO, "fut_vcb", sizeof(FutVcb)},
      {POSITION, "position", sizeof(Position)},
      {FUT_INFO, "fut_intercl_info", sizeof(Intercl)},
      {OPT_INFO, "opt_intercl_info", sizeof(Intercl)},
      {POSITION, "sys_events", sizeof(SysEvent)},
      {FUT_INFO, "sys_events", sizeof(SysEvent)},
      {FUT_INFO, "session", sizeof(SessionRec)},
  };
  // Asks the record library for the in-memory size of each table and compares it with the
  // structure's sizeof. A mismatch means the fields of the copy no longer line up with the record.
  for (const Case& c : cases) {
    TqDBTableScheme* table = nullptr;
    // sys_events is checked in two streams and the intercl tables in two streams. Each pair shares
    // one structure, so their schemes must have one layout.
    ASSERT_EQ(TqSchemeGetTableByName(streams_.scheme(c.tag), c.table, &table), 0u) << c.table;
    size_t size = 0;
    EXPECT_EQ(TqRecordGetStructSize(table, &size), 0u);
    EXPECT_EQ(size, c.size) << c.table;
    TqSchemeFreeTableScheme(table);
  }
}

TEST_F(MarketData, ARowIsCopiedFieldByField) {
  // The values follow scheme order. 'VCB''1' is SQL's doubled quote and is stored as VCB'1.
  sql(OPT_INFO,
      "INSERT INTO opt_sess_contents VALUES (11, 12, 0, 300, 5001, 4001, '1234.56789', 1, "
      "'100000.5', '0.05', '1.25', '2026-06-19 18:45:00.000', 3001, 'VCB''1', 6);");
  OptSessContents o;
  bool found = false;
  ASSERT_EQ(md_.findOptSessContents(5001, 300, &o, &found), 0u);
  ASSERT_TRUE(found);
  EXPECT_EQ(o.replID, 11);
  EXPECT_EQ(o.replRev, 12);
  EXPECT_EQ(o.sess_id, 300);
  EXPECT_EQ(o.isin_id, 5001);
  EXPECT_EQ(o.fut_isin_id, 4001);
  // Decimals come back at their field's scale: '100000.5' in a d16.5 field reads "100000.50000".
  EXPECT_EQ(text(o.old_kotir.get()), "1234.56789");
  EXPECT_EQ(o.put, 1);
  EXPECT_EQ(text(o.strike.get()), "100000.50000");
  EXPECT_EQ(text(o.min_step.get()), "0.05000");
  EXPECT_EQ(text(o.step_price.get()), "1.25000");
  EXPECT_EQ(timeText(o.d_exec_end), "2026/06/19 18:45:00");
  EXPECT_EQ(o.base_isin_id, 3001);
  EXPECT_STREQ(o.code_vcb.c_str(), "VCB'1");
  EXPECT_EQ(o.signs, 6);

  sql(FUT_INFO,
      "INSERT INTO fut_sess_contents VALUES (21, 22, 0, 300, 4001, '10', '6.6', "
      "'2026-06-19 00:00:00.000', 1, '7.25', 4, '6.5', 1, 'VCB''1', '0.01', '0.1');");
  FutSessContents f;
  ASSERT_EQ(md_.findFutSessContents(4001, 300, &f, &found), 0u);
  ASSERT_TRUE(found);
  EXPECT_EQ(f.replID, 21);
  EXPECT_EQ(text(f.min_step.get()), "10.00000");
  EXPECT_EQ(text(f.step_price.get()), "6.60000");
  EXPECT_EQ(timeText(f.d_exp), "2026/06/19 00:00:00");
  EXPECT_EQ(f.is_percent, 1);
  // percent_rate is d6.2, so two places.
  EXPECT_EQ(text(f.percent_rate.get()), "7.25");
  EXPECT_EQ(f.signs, 4);
  EXPECT_EQ(text(f.old_step_price.get()), "6.50000");
  EXPECT_EQ(f.vm_calc_type, 1);
  EXPECT_STREQ(f.code_vcb.c_str(), "VCB'1");
  EXPECT_EQ(text(f.min_step_curr.get()), "0.01000");
  EXPECT_EQ(text(f.step_price_curr.get()), "0.10000");

  sql(POSITION,
      "INSERT INTO position VALUES (31, 32, 0, 4001, 'C1', 0, -3, 5, 2, '-1966500.25', "
      "'1966500.12345');");
  PositionList positions;
  ASSERT_EQ(md_.readPositions(4001, "C1", &positions), 0u);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_STREQ(positions[0]->client_code.c_str(), "C1");
  EXPECT_EQ(positions[0]->open_qty, -3);
  EXPECT_EQ(positions[0]->buys_qty, 5);
  EXPECT_EQ(positions[0]->sells_qty, 2);
  // The sign of a d26.2 field survives the copy.
  EXPECT_EQ(text(positions[0]->net_volume_rur.get()), "-1966500.25");
  EXPECT_EQ(text(positions[0]->net_volume.get()), "1966500.12345");

  // A miss leaves the structure as the caller started it.
  FutSessContents none;
  // No row has session 301. The structure keeps its constructed values: replID 0, a zero of five
  // places and a null time.
  ASSERT_EQ(md_.findFutSessContents(4001, 301, &none, &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(none.replID, 0);
  EXPECT_EQ(text(none.min_step.get()), "0.00000");
  EXPECT_TRUE(TqTimeIsNULL(&none.d_exp));
}

TEST_F(MarketData, TheFirstClearingRowAndTheNewestRateOfIdOne) {
  sql(FUT_INFO,
      "INSERT INTO fut_ts_cons VALUES (1, 1, 0, '2026-03-01 00:00:00.000', "
      "'2026-03-02 00:00:00.000');"
      "INSERT INTO fut_ts_cons VALUES (2, 2, 1, '2026-03-05 00:00:00.000', "
      "'2026-03-06 00:00:00.000');");
  FutTsCons ts;
  bool found = false;
  // Neither row has a key; the first the table yields wins, here replID 1.
  ASSERT_EQ(md_.findFutTsCons(&ts, &found), 0u);
  ASSERT_TRUE(found);
  EXPECT_EQ(ts.replID, 1);
  EXPECT_EQ(timeText(ts.date_last_clear), "2026/03/01 00:00:00");
  EXPECT_EQ(timeText(ts.date_last_open_day), "2026/03/02 00:00:00");

  UsdOnline usd;
  // A single row of id 2 is not enough: nothing is found.
  sql(FUT_INFO, "INSERT INTO usd_online VALUES (7, 7, 0, 2, '80.1234');");
  ASSERT_EQ(md_.findUsdOnline(&usd, &found), 0u);
  EXPECT_FALSE(found) << "only rows of id 1 count";
  // The id-1 rows are inserted out of order. Row 5, which has the highest replID and replRev, wins
  // though it is neither first nor last.
  sql(FUT_INFO,
      "INSERT INTO usd_online VALUES (3, 3, 0, 1, '76.4521');"
      "INSERT INTO usd_online VALUES (5, 5, 1, 1, '77.0001');"
      "INSERT INTO usd_online VALUES (4, 4, 2, 1, '75.5');");
  ASSERT_EQ(md_.findUsdOnline(&usd, &found), 0u);
  ASSERT_TRUE(found);
  EXPECT_EQ(usd.replID, 5);
  EXPECT_EQ(text(usd.rate.get()), "77.0001");
}

TEST_F(MarketData, SessionsOfAnOptionSession) {
  int32_t futSess = -1;
  bool found = true;
  // With no rows, *found becomes false and futSess is reset from -1 to 0.
  ASSERT_EQ(md_.findSessionByOptSess(300, &futSess, &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(futSess, 0);
  SessionRow newest;
  // Preset to 9 to show that an empty result zeroes newest.
  newest.sess_id = 9;
  ASSERT_EQ(forEachSessionRow(&streams_, FUT_INFO,
                              "SELECT sess_id,opt_sess_id,cleared FROM session", &newest),
            0u);
  EXPECT_EQ(newest.sess_id, 0);

  // Of equal maxima the first row wins.
  sql(FUT_INFO,
      "INSERT INTO session VALUES (1, 1, 0, 4000, 300, 1);"
      "INSERT INTO session VALUES (2, 2, 0, 4002, 300, 0);"
      "INSERT INTO session VALUES (3, 3, 0, 4002, 301, 1);"
      "INSERT INTO session VALUES (4, 4, 0, 4001, 300, 0);");
  // Option session 300 has sess_ids 4000, 4002 and 4001, so the highest is 4002.
  ASSERT_EQ(md_.findSessionByOptSess(300, &futSess, &found), 0u);
  EXPECT_TRUE(found);
  EXPECT_EQ(futSess, 4002);
  ASSERT_EQ(forEachSessionRow(&streams_, FUT_INFO,
                              "SELECT sess_id,opt_sess_id,cleared FROM session", &newest),
            0u);
  // Rows 2 and 3 both have 4002 in column 0. The earlier one (opt session 300, cleared 0) is kept
  // over 301/1.
  EXPECT_EQ(newest.sess_id, 4002);
  EXPECT_EQ(newest.opt_sess_id, 300);
  EXPECT_EQ(newest.cleared, 0);

  SessionRec rec;
  ASSERT_EQ(md_.findSession(4000, &rec, &found), 0u);
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.opt_sess_id, 300);
  EXPECT_EQ(rec.cleared, 1);
}

TEST_F(MarketData, PositionsOfASeries) {
  PositionList positions;
  // The list is pre-filled to show it is emptied even when no rows are found.
  positions.push_back(std::make_unique<Position>());
  ASSERT_EQ(md_.readPositions(4001, "", &positions), 0u);
  EXPECT_TRUE(positions.empty());
  sql(POSITION,
      "INSERT INTO position VALUES (1, 1, 0, 4001, 'C1', 0, 1, 0, 0, '0', '0');"
      "INSERT INTO position VALUES (2, 2, 0, 4002, 'C1', 0, 2, 0, 0, '0', '0');"
      "INSERT INTO position VALUES (3, 3, 0, 4001, 'C2', 0, 3, 0, 0, '0', '0');");
  // An empty client code takes every client of series 4001 in recordset order; the row of series
  // 4002 is left out.
  ASSERT_EQ(md_.readPositions(4001, "", &positions), 0u);
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_STREQ(positions[0]->client_code.c_str(), "C1");
  EXPECT_STREQ(positions[1]->client_code.c_str(), "C2");
  EXPECT_EQ(positions[1]->open_qty, 3);
  // A client with no rows empties the list again.
  ASSERT_EQ(md_.readPositions(4001, "C3", &positions), 0u);
  EXPECT_TRUE(positions.empty());
}

TEST_F(MarketData, MissingInterclCountsAsZero) {
  sql(OPT_INFO, "INSERT INTO opt_intercl_info VALUES (1, 1, 0, 5001, 'C1', '-12.5');");
  Intercl row;
  // isFut false reads opt_intercl_info; -12.5 appears at the d16.2 scale.
  ASSERT_EQ(md_.findIntercl(5001, "C1", false, &row), 0u);
  EXPECT_EQ(text(row.vm_intercl.get()), "-12.50");
  // The futures table is another one: nothing there.
  ASSERT_EQ(md_.findIntercl(5001, "C1", true, &row), 0u);
  // The same structure is reused, so -12.50 is overwritten with zero, not left from the earlier
  // read.
  EXPECT_EQ(text(row.vm_intercl.get()), "0.00");
  EXPECT_TRUE(log_.logged({"volat", "No fut(1) rezrvvm for isin 5001 code C1 .Use null."}));
}

// Codes come from replicated tables and go into SQL texts: a quote inside one stays inside its
// literal, and a text that would pass the limit is refused rather than cut.
TEST_F(MarketData, ReplicatedTextsStayInsideTheirLiterals) {
  sql(FUT_INFO,
      "INSERT INTO fut_vcb VALUES (1, 1, 0, 'R1', 'RUR', 'C1');"
      "INSERT INTO fut_vcb VALUES (2, 2, 0, 'O''X', 'USR', 'C1');"
      "INSERT INTO fut_vcb VALUES (3, 3, 0, 'R2', 'USR', 'C2');");
  FutVcb vcb;
  bool found = false;
  // The code holds a quote and is still found, as row 2.
  ASSERT_EQ(md_.findFutVcb("O'X", &vcb, &found), 0u);
  ASSERT_TRUE(found);
  EXPECT_EQ(vcb.replID, 2);
  EXPECT_STREQ(vcb.curr.c_str(), "USR");
  // A code that would widen the condition if pasted into SQL matches no stored code, so nothing is
  // found.
  ASSERT_EQ(md_.findFutVcb("x' OR '1'='1", &vcb, &found), 0u);
  EXPECT_FALSE(found);
  // 1100 characters exceed the 1024-character limit, so the read is refused with this code.
  ASSERT_EQ(md_.findFutVcb(std::string(1100, 'A').c_str(), &vcb, &found),
            TQERR_COMMON_WRONG_ARGUMENTS);
  Intercl row;
  // The client code of findIntercl is held to the same limit.
  EXPECT_EQ(md_.findIntercl(1, std::string(1100, 'B').c_str(), true, &row),
            TQERR_COMMON_WRONG_ARGUMENTS);

  // Preset to show that the result replaces the string rather than appending to it.
  std::string list = "stale";
  ASSERT_EQ(readCodeList(
                &streams_, FUT_INFO,
                "SELECT DISTINCT code_vcb  FROM fut_vcb WHERE curr = 'USR' ORDER BY replID", &list),
            0u);
  // The USR codes are O'X (replID 2) and R2 (replID 3), in that order, with the inner quote
  // doubled.
  EXPECT_EQ(list, "'O''X','R2'");
  // The list is a valid SQL text that finds the codes again.
  EXPECT_EQ(streams_.sql(FUT_INFO, "SELECT count(*) FROM fut_vcb WHERE code_vcb IN (" + list + ")"),
            "2");
  ASSERT_EQ(
      readCodeList(&streams_, FUT_INFO, "SELECT code_vcb FROM fut_vcb WHERE curr = 'EUR'", &list),
      0u);
  // No EUR rows give an empty text, not the old one.
  EXPECT_EQ(list, "");
}

TEST_F(MarketData, FailuresComeBackUnchanged) {
  bool found = true;
  FutCommonRec common;
  // Without the stream, the provider's own code comes back unchanged and *found is cleared from
  // true.
  streams_.remove(FUT_COMMON);
  EXPECT_EQ(md_.findFutCommon(1, 1, &common, &found), TQERR_COMMON_INTERNAL_ERROR);
  EXPECT_FALSE(found);
  // A table the stream's scheme does not hold.
  int rows = 0;
  EXPECT_EQ(md_.readFirst(
                "no_such_table", "", FUT_INFO,
                [&](TqDBRecord*) { return static_cast<TqErr>(++rows); }, &found),
            TQERR_DB_NO_SUCH_TABLE);
  // The failure comes before any row, so the handler never runs.
  EXPECT_EQ(rows, 0);
  // The row handler's failure is the read's.
  sql(FUT_INFO, "INSERT INTO session VALUES (1, 1, 0, 4000, 300, 0);");
  // The handler returns ++rows + 40, which is 41. The read returns that code and still reports the
  // row as found.
  EXPECT_EQ(md_.readFirst(
                "session", "sess_id = 4000", FUT_INFO,
                [&](TqDBRecord*) { return static_cast<TqErr>(++rows + 40); }, &found),
            41u);
  EXPECT_TRUE(found);
  // A statement the database refuses.
  std::string list;
  // An invalid statement fails with the driver's code, whatever its value.
  EXPECT_NE(readCodeList(&streams_, FUT_INFO, "SELECT nothing FROM nowhere", &list), 0u);
}

// Hands out new references to one connection of FUT_INFO, as the application hands out its
// storage's, until the test gives it another.
struct OneConnection : IStreamDbProvider {
  // The test swaps this connection to move the stream mid-pass.
  TqDBConnection* current = nullptr;
  TqDBScheme* scheme = nullptr;
  TqErr getStreamDbConnection(StreamTag tag, TqDBConnection** connection,
                              TqDBScheme** out) override {
    if (tag != FUT_INFO) return TQERR_COMMON_INTERNAL_ERROR;
    *out = scheme;
    // Each call gives the caller a new handle on the current connection, which the caller frees.
    return TqDBDuplicateConnectionHandle(current, connection);
  }
};

// A pass reads one state of the stream's database and the next read sees what was written
// meanwhile; a pass follows the stream to another connection; nothing of a read or a pass stays
// on a connection after it.
TEST_F(MarketData, APassReadsOneStateAndLeavesNothingOnTheConnection) {
  // A second, separate set of stream databases, so its rows are visible only through its own
  // connection.
  volattest::SqliteStreams other;
  TqDBConnection *first = nullptr, *second = nullptr;
  TqDBScheme* scheme = nullptr;
  ASSERT_EQ(streams_.getStreamDbConnection(FUT_INFO, &first, &scheme), 0u);
  ASSERT_EQ(other.getStreamDbConnection(FUT_INFO, &second, &scheme), 0u);
  OneConnection stream;
  stream.current = first;
  stream.scheme = scheme;
  CMarketData md(&stream);
  // Both databases hold session 4000, with option session 300 in one and 301 in the other, so the
  // value read shows which database answered.
  sql(FUT_INFO, "INSERT INTO session VALUES (1, 1, 0, 4000, 300, 0);");
  EXPECT_EQ(other.sql(FUT_INFO, "INSERT INTO session VALUES (1, 1, 0, 4000, 301, 0);"), "");
  // Gives -1 on a miss, so a missing row is not mistaken for a value.
  auto optSess = [&] {
    SessionRec rec;
    bool found = false;
    EXPECT_EQ(md.findSession(4000, &rec, &found), 0u);
    return found ? rec.opt_sess_id : -1;
  };
  {
    CMarketData::KeepPrepared pass(&md);
    EXPECT_EQ(optSess(), 300);
    // Written by the sqlite3 tool, that is, by another connection, while the pass holds its first
    // found row open.
    sql(FUT_INFO, "UPDATE session SET opt_sess_id = 302");
    EXPECT_EQ(optSess(), 300) << "the state of the pass's first read";
  }
  // After the pass ends, the next read sees the update.
  EXPECT_EQ(optSess(), 302);
  {
    CMarketData::KeepPrepared pass(&md);
    EXPECT_EQ(optSess(), 302);
    // The kept query is remade on the new connection, so the pass now reads the other database.
    stream.current = second;
    EXPECT_EQ(optSess(), 301) << "the stream's new connection";
    // The test expects the old connection to disconnect cleanly, meaning no statement of the pass
    // is still open on it.
    EXPECT_EQ(TqDBDisconnect(first), 0u) << "the pass left the old connection";
  }
  // After the second pass ends, the new connection disconnects cleanly as well.
  EXPECT_EQ(TqDBDisconnect(second), 0u) << "the pass's end released its queries and rows";
  TqDBFreeConnection(first);
  TqDBFreeConnection(second);
}

// The volatility and both prices of one option series, from every table they read.
class OptionSeries : public MarketData {
 protected:
  // Series 5001 in session 300 is on futures 4001 with base 3001, strike 100000 and step 10.
  // Futures session 4000 belongs to option session 300, and the base's volatility bounds are 5 to
  // 200. The futures quotes are 100000 current, 99000 old and 112500 real.
  void SetUp() override {
    sql(OPT_INFO,
        "INSERT INTO opt_sess_contents VALUES (1, 1, 0, 300, 5001, 4001, '0', 0, '100000', "
        "'10', '1', '2026-06-19 00:00:00.000', 3001, 'VCB1', 2);");
    sql(FUT_INFO,
        "INSERT INTO session VALUES (1, 1, 0, 4000, 300, 0);"
        "INSERT INTO fut_instruments VALUES (1, 1, 0, 3001, '5', '200');");
    sql(FUT_COMMON,
        "INSERT INTO common VALUES (1, 1, 0, 4001, 4000, '100000', '99000', '112500', "
        "'2026-03-02 10:00:00.000');");
  }
  // Resets the three outputs to d16.5 zero and *found to false before each call, so a run that
  // finds nothing shows zeros.
  TqErr run() {
    volat_ = dec("0", TQBCDII_TYPE(16, 5));
    limit_ = volat_;
    real_ = volat_;
    found_ = false;
    return getVolatAndPrices(&md_, &volat_, &limit_, &real_, &found_, 5001, 300);
  }
  // A fixed local clock keeps the time to expiry the same on every run.
  FixedLocalClock clock_{"2026/03/02_10:30:00"};
  TqBCDII volat_, limit_, real_;
  bool found_ = false;
};

TEST_F(OptionSeries, VolatilityAndPricesOfTheSeries) {
  sql(VOLAT_COEFF,
      "INSERT INTO volat_coeff VALUES (1, 1, 0, 3001, '0.05', '25', '15', '2.5', '-4', '1.5');");
  ASSERT_EQ(run(), 0u);
  ASSERT_TRUE(found_);
  // The golden cases at_the_money (K = F = 100000) and, for the real quote, futures_above
  // (F = 112500), the prices on the grid of 10.
  EXPECT_EQ(text(volat_), "25.29308");
  // The price is rounded to the step of 10: 5518.73636 becomes 5520.
  EXPECT_EQ(text(limit_), "5520.00000");  // 5518.73636
  // Cross-checks the two prices with the shared golden cases of the price formulas.
  for (const auto& c : volattest::goldenCases("price")) {
    if (c.name == "at_the_money") {
      EXPECT_EQ(text(limit_), c.out.at("step10"));
    }
    if (c.name == "futures_above") {
      EXPECT_EQ(text(real_), c.out.at("step10"));
    }
  }
}

TEST_F(OptionSeries, MissingOrZeroCoefficientsTakeTheDefaultSmile) {
  // The first case has no coefficient row and the second has E = 0; both must give the default
  // smile.
  for (const char* rows :
       {"",
        "INSERT INTO volat_coeff VALUES (1, 1, 0, 3001, '0.05', '25', '15', '2.5', '-4', '0');"}) {
    if (*rows) sql(VOLAT_COEFF, rows);
    // Cleared per case, so each case's log check sees only its own run.
    tqtest::LogCapture::clear();
    ASSERT_EQ(run(), 0u);
    ASSERT_TRUE(found_);
    // The golden case price default_coeffs: a flat 50, 10884.25975 on the grid of 10.
    EXPECT_EQ(text(volat_), "50.00000");
    EXPECT_EQ(text(limit_), "10880.00000");
    EXPECT_TRUE(log_.logged({" No volatcoeff isin  3001 or E is null.Use Default volatcoeffs"}));
  }
}

TEST_F(OptionSeries, MissingMarketDataIsNotFoundWithAWarning) {
  struct Case {
    StreamTag tag;
    const char* remove;
    const char* line;
  } cases[] = {
      {FUT_COMMON, "DELETE FROM common", "No fut common tbl with sess_id 4000 and isin 4001"},
      {FUT_INFO, "DELETE FROM fut_instruments", "No base futinstrument with isin 3001"},
      {FUT_INFO, "DELETE FROM session", "No session with opt sess_id 300"},
      {OPT_INFO, "DELETE FROM opt_sess_contents", "No optsesscontents with isin 5001 sessid 300"},
  };
  // The deletions accumulate and the log is not cleared, so each check only needs its warning line
  // to be present among those logged so far.
  for (const Case& c : cases) {
    sql(c.tag, c.remove);
    ASSERT_EQ(run(), 0u) << c.line;
    EXPECT_FALSE(found_) << c.line;
    EXPECT_EQ(text(limit_), "0.00000");
    EXPECT_TRUE(log_.logged({"volat", "warning", c.line})) << c.line;
  }
}

TEST_F(OptionSeries, ZeroFuturesPriceLeavesZerosButIsFound) {
  // Zero futures quotes still count as found but give zero volatility and prices.
  sql(FUT_COMMON, "UPDATE common SET cur_kotir = '0', cur_kotir_real = '0'");
  ASSERT_EQ(run(), 0u);
  EXPECT_TRUE(found_);
  EXPECT_EQ(text(volat_), "0.00000");
  EXPECT_EQ(text(limit_), "0.00000");
  EXPECT_EQ(text(real_), "0.00000");
}

TEST_F(OptionSeries, AZeroStepFailsTheSeries) {
  // A zero option step fails the series with an overflow and nothing is found.
  sql(OPT_INFO, "UPDATE opt_sess_contents SET min_step = '0'");
  EXPECT_EQ(run(), TQERR_COMMON_OVERFLOW);
  EXPECT_FALSE(found_);
}

}  // namespace
