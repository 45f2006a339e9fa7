// The variation-margin calculator: its work lists, the record handlers that fill them, the
// current session and system-event slots with the readiness test over them, all on stream
// databases in SQLite files written with the sqlite3 tool.
#include "tools/commonvolat/vm_calc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqTbl.h"
#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"
#include "tools/commonvolat/outputs.h"
#include "tools/commonvolat/testing/input_schemes.h"
#include "tools/commonvolat/testing/oracle.h"
#include "tools/commonvolat/testing/volat_test_support.h"
#include "tools/commonvolat/volat_calc.h"

namespace volat {
namespace {

using volattest::dec;

std::string listText(const VmList& list) {
  std::string out;
  for (const VmItem& i : list)
    out += (out.empty() ? "" : " ") + std::to_string(i.isin_id) + "/" + std::to_string(i.sess_id) +
           "/" + (*i.client_code ? i.client_code : "*");
  return out;
}

TEST(VmItems, AnAllClientsItemCoversTheSeriesClients) {
  struct Step {
    int32_t isin, sess;
    const char* code;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* list;
  } cases[] = {
      {"client after all adds nothing", {{1, 5, ""}, {1, 5, "C1"}}, "1/5/*"},
      {"all removes the clients", {{1, 5, "C1"}, {2, 5, "C1"}, {1, 5, "C2"}, {1, 5, ""}},
       "2/5/C1 1/5/*"},
      {"the same client once", {{1, 5, "C1"}, {1, 5, "C1"}, {1, 5, "C2"}}, "1/5/C1 1/5/C2"},
      {"another session is another series", {{1, 5, ""}, {1, 6, "C1"}, {1, 6, ""}, {1, 6, ""}},
       "1/5/* 1/6/*"},
      {"a long code is cut to the field", {{1, 5, "ABCDEFGHIJ"}, {1, 5, "ABCDEFG"}}, "1/5/ABCDEFG"},
  };
  // The list is local to each case, so no case sees the items of the one before.
  for (const Case& c : cases) {
    VmList list;
    // In the last case "ABCDEFGHIJ" is stored as its first seven characters, "ABCDEFG". The second
    // step is then a duplicate of it and adds nothing.
    for (const Step& s : c.steps) addVmItem(&list, s.isin, s.sess, s.code);
    EXPECT_EQ(listText(list), c.list) << c.name;
  }
}

// ---------------------------------------------------------------------- the handlers

SessionRec sessionRow(int64_t id, int32_t sess, int32_t opt, int8_t cleared = 0, int64_t act = 0) {
  // replID and replRev get the same id. The handlers tell rows apart by this id: the session test
  // deletes by feeding the same id again with act set. A nonzero act marks the row as a deletion.
  SessionRec r;
  r.replID = r.replRev = id;
  r.replAct = act;
  r.sess_id = sess;
  r.opt_sess_id = opt;
  r.cleared = cleared;
  return r;
}

// The type defaults to 1 because the calculator only takes system events of type 1. Passing 2
// builds a row that must be ignored.
SysEvent eventRow(int64_t id, int64_t eventId, int32_t sess, int32_t type = 1, int64_t act = 0) {
  SysEvent e;
  e.replID = e.replRev = id;
  e.replAct = act;
  e.event_id = eventId;
  e.sess_id = sess;
  e.event_type = type;
  return e;
}

template <size_t N>
void setText(Text<N>* t, const char* s) {
  // snprintf writes at most sizeof chars bytes and always ends with a terminator. A longer text is
  // cut to fit the field instead of running past it.
  std::snprintf(t->chars, sizeof t->chars, "%s", s);
}

// As the expected lists of the handler test show, opt_type 0 sends the position to the futures
// list and 1 to the option list. Each goes under the current session of its kind.
Position positionRow(int32_t isin, const char* code, int8_t optType) {
  Position p;
  p.replID = p.replRev = 1;
  p.isin_id = isin;
  setText(&p.client_code, code);
  p.opt_type = optType;
  return p;
}

// A calculator on stream files, with the current session 100 (options 200), VM-valid.
class VmHandlers : public ::testing::Test {
 protected:
  // Every test of this fixture starts from the same calculator state as the one fresh() builds.
  void SetUp() override { fresh(); }

  // A new calculator: empty lists, the current session 100 (options 200), VM-valid.
  void fresh() {
    // The handler tests never run a pass, so the calculator gets no output and an empty price
    // reader. Only the work lists, the session and the event slots are looked at.
    calc_ = std::make_unique<CVmCalc>(&streams_, nullptr, nullptr);
    // Only a FUT_INFO session row fed after storing sets the current session, as the session test
    // proves. So preApply is false here.
    ASSERT_EQ(feed(FUT_INFO, "session", sessionRow(1, 100, 200), false), 0u);
    // Without this the calculator ignores every record except session and system-event rows, and
    // the handler tests would see empty lists.
    calc_->setVmValid(true);
  }

  // Hands the row to the calculator as a record of the stream's table (of the scheme of
  // schemeTag's kind when given).
  template <typename Row>
  TqErr feed(StreamTag tag, const char* table, Row row, bool preApply,
             StreamTag schemeTag = NO_DATA) {
    // schemeTag lets a row be built with another stream's scheme while still being handed over as
    // a record of tag. The system-event test uses it to send a sys_events row to FUT_COMMON with
    // POSITION's scheme.
    TqDBTableScheme* scheme = nullptr;
    EXPECT_EQ(TqSchemeGetTableByName(streams_.scheme(schemeTag == NO_DATA ? tag : schemeTag),
                                     table, &scheme),
              0u)
        << table;
    TqDBRecord* record = nullptr;
    // The in-memory record is built from the raw bytes of the row struct, so Row must match the
    // table's scheme layout.
    size_t size = sizeof row;
    EXPECT_EQ(TqRecordCreateInMemoryEx(&record, scheme, nullptr, &size, &row), 0u) << table;
    // preApply true hands the record over before it is stored in the stream database, and false
    // after. Several handlers look at only one of the two.
    TqErr err = calc_->onStreamRecord(record, table, tag, preApply);
    // The record and the scheme are freed right after the call, whatever it returned. So the
    // calculator must not keep pointers into either.
    TqRecordFree(record);
    TqSchemeFreeTableScheme(scheme);
    return err;
  }
  void sql(StreamTag tag, const std::string& text) {
    // streams_.sql returns the error text of the sqlite3 tool, so an empty string means the
    // statements ran.
    EXPECT_EQ(streams_.sql(tag, text), "") << text;
  }
  std::string lists() const {
    // Both lists in one string, options first, so a test can check them together.
    return "opt[" + listText(calc_->optionList()) + "] fut[" + listText(calc_->futuresList()) + "]";
  }

  // Collects the log lines written during the test, so tests can check warnings and errors by
  // their text.
  tqtest::LogCapture log_;
  // The stream databases as SQLite files. They outlive fresh(), so rows inserted through sql()
  // stay across calculators in the same test.
  volattest::SqliteStreams streams_;
  std::unique_ptr<CVmCalc> calc_;
};

TEST_F(VmHandlers, PositionsAndSeriesRowsGoToTheListOfTheirKindAndCurrentSession) {
  // Positions carry no session: the current one of their kind is taken.
  EXPECT_EQ(feed(POSITION, "position", positionRow(7, "C1", 0), false), 0u);
  EXPECT_EQ(feed(POSITION, "position", positionRow(8, "C2", 1), false), 0u);
  // Intercl rows carry no session either. The expected text shows that the futures row goes under
  // session 100 and the option row under 200.
  Intercl intercl;
  intercl.isin_id = 9;
  setText(&intercl.client_code, "C3");
  EXPECT_EQ(feed(FUT_INFO, "fut_intercl_info", intercl, false), 0u);
  // Before storing, a futures intercl row is not taken (it comes again after).
  intercl.isin_id = 10;
  // Series 10 is fed to FUT_INFO before storing and is not listed there. It appears only through
  // the option intercl row that follows, as 10/200/C3.
  EXPECT_EQ(feed(FUT_INFO, "fut_intercl_info", intercl, true), 0u);
  EXPECT_EQ(feed(OPT_INFO, "opt_intercl_info", intercl, false), 0u);
  OptSessContents opt;
  opt.isin_id = 11;
  opt.sess_id = 200;
  EXPECT_EQ(feed(OPT_INFO, "opt_sess_contents", opt, false), 0u);
  opt.isin_id = 12;
  // 199 is not the current option session 200, so series 12 is dropped. A series row carries its
  // own session, while positions take the current one.
  opt.sess_id = 199;  // not the current option session
  EXPECT_EQ(feed(OPT_INFO, "opt_sess_contents", opt, false), 0u);
  FutSessContents fut;
  fut.isin_id = 13;
  fut.sess_id = 100;
  EXPECT_EQ(feed(FUT_INFO, "fut_sess_contents", fut, false), 0u);
  fut.isin_id = 14;
  fut.replAct = 1;  // a deletion
  EXPECT_EQ(feed(FUT_INFO, "fut_sess_contents", fut, false), 0u);
  OptCommonRec common;
  common.isin_id = 15;
  common.sess_id = 200;
  EXPECT_EQ(feed(OPT_COMMON, "common", common, false), 0u);
  // Items are appended in the order they were fed. Position and intercl rows name a client, while
  // session-contents and common rows list the whole series (*).
  EXPECT_EQ(lists(), "opt[8/200/C2 10/200/C3 11/200/* 15/200/*] fut[7/100/C1 9/100/C3 13/100/*]");
  EXPECT_TRUE(log_.logged({" VM OnNewPositionRec "}));
  EXPECT_TRUE(log_.logged({" VM OnNewRezervVMRec "}));
}

// Clearing the VM-valid flag must still let the session and the event slots follow their rows.
// Everything else, including the volatility hand-over, is ignored.
TEST_F(VmHandlers, WhileNotValidOnlySessionAndEventRowsCount) {
  calc_->setVmValid(false);
  EXPECT_EQ(feed(POSITION, "position", positionRow(7, "C1", 0), false), 0u);
  EXPECT_EQ(feed(POSITION, "sys_events", eventRow(3, 40, 100), false), 0u);
  EXPECT_EQ(feed(FUT_INFO, "session", sessionRow(2, 101, 201), false), 0u);
  // Dropped while not valid, even though 201 is about to be the current option session.
  EXPECT_EQ(calc_->addOptionAfterVolat(11, 201), 0u);
  EXPECT_EQ(lists(), "opt[] fut[]");
  // The session row of 101/201 was taken while not valid, so the checks below run against the new
  // session.
  EXPECT_EQ(calc_->session().sess_id, 101);
  EXPECT_EQ(calc_->sysEvent(POSITION).event_id, 40);
  // Valid again, the volatility output's hand-over counts for the current option session only.
  calc_->setVmValid(true);
  // 201 is now the current option session, so series 11 is queued. 200 is no longer current, so
  // series 12 is not.
  EXPECT_EQ(calc_->addOptionAfterVolat(11, 201), 0u);
  EXPECT_EQ(calc_->addOptionAfterVolat(12, 200), 0u);
  EXPECT_EQ(lists(), "opt[11/201/*] fut[]");
}

TEST_F(VmHandlers, AFuturesQuoteCountsWhenItChangedInTheCurrentSession) {
  // Stored quotes for series 7 and 8 in session 100. The cases change one quote at a time against
  // these rows.
  sql(FUT_COMMON,
      "INSERT INTO common VALUES (1, 1, 0, 7, 100, '100000', '99000', '100010', NULL);"
      "INSERT INTO common VALUES (2, 2, 0, 8, 100, '100000', '99000', '100010', NULL);");
  struct Case {
    const char* name;
    int32_t isin, sess;
    const char* cur;
    const char* old;
    const char* real;
    bool preApply;
    const char* fut;
  } cases[] = {
      {"stored values", 7, 100, "100000", "99000", "100010", true, ""},
      {"after storing", 7, 100, "100001", "99000", "100010", false, ""},
      {"another session only warns", 7, 101, "1", "1", "1", true, ""},
      {"real quote changed", 7, 100, "100000", "99000", "100011", true, "7/100/*"},
      {"old quote changed", 8, 100, "100000", "99001", "100010", true, "8/100/*"},
      {"not stored yet", 9, 100, "100000", "99000", "100010", true, "9/100/*"},
  };
  for (const Case& c : cases) {
    // A new calculator per case makes each expected list start empty. The stored common rows stay
    // in the stream file.
    fresh();
    FutCommonRec row;
    row.replID = row.replRev = 5;
    row.isin_id = c.isin;
    row.sess_id = c.sess;
    // All three quotes use the same decimal type, so a case differs from the stored row only in
    // the value it changes.
    row.cur_kotir.set(dec(c.cur, TQBCDII_TYPE(16, 5)));
    row.old_kotir.set(dec(c.old, TQBCDII_TYPE(16, 5)));
    row.cur_kotir_real.set(dec(c.real, TQBCDII_TYPE(16, 5)));
    // Only the cases with preApply true and session 100 list the series. A changed old or real
    // quote, or a series with no stored row yet such as 9, is listed. Identical quotes are not,
    // and a record after storing is never compared.
    EXPECT_EQ(feed(FUT_COMMON, "common", row, c.preApply), 0u) << c.name;
    EXPECT_EQ(listText(calc_->futuresList()), c.fut) << c.name;
  }
  // The wrong-session case logs both the received session and the current one, and adds nothing to
  // the lists.
  EXPECT_TRUE(log_.logged({"warning", " futcommon rec with wrong sess recv. recv = 101; now = 100"}));
}

// fut_ts_cons is compared with its stored row before storing. A new row or changed dates set the
// whole-recalculation flag, and a record after storing is not compared.
TEST_F(VmHandlers, ClearingDatesChangedOrNewAskForAWholeRecalculation) {
  FutTsCons row;
  row.date_last_clear = volattest::date("2026/03/01");
  row.date_last_open_day = volattest::date("2026/03/02");
  // Nothing stored: a change.
  EXPECT_EQ(feed(FUT_INFO, "fut_ts_cons", row, true), 0u);
  EXPECT_TRUE(calc_->recalcAllDue());
  sql(FUT_INFO,
      "INSERT INTO fut_ts_cons VALUES (1, 1, 0, '2026-03-01 00:00:00.000', "
      "'2026-03-02 00:00:00.000');");
  // A new calculator clears the flag set by the first feed. The next check then shows only what
  // the stored, identical row does.
  fresh();
  EXPECT_EQ(feed(FUT_INFO, "fut_ts_cons", row, true), 0u);
  EXPECT_FALSE(calc_->recalcAllDue());
  row.date_last_open_day = volattest::date("2026/03/03");
  // The later open day comes after storing and is ignored. Only the same row before storing sets
  // the flag.
  EXPECT_EQ(feed(FUT_INFO, "fut_ts_cons", row, false), 0u);  // after storing: not looked at
  EXPECT_FALSE(calc_->recalcAllDue());
  EXPECT_EQ(feed(FUT_INFO, "fut_ts_cons", row, true), 0u);
  EXPECT_TRUE(calc_->recalcAllDue());
  EXPECT_TRUE(log_.logged({" VM OnNewMkoConsRec with fields changing. DB will be recalculated "}));
}

TEST_F(VmHandlers, ANewDollarCodeOrADollarRateChangeListsTheSeriesOfTheDollarCodes) {
  // The doubled quote is SQL's escape, so the stored code is US'D. setText uses that same text
  // further down. In fut_vcb, US'D and US2 have currency USR and RUB1 has RUR. Series 9 is of
  // session 99, and NEW'1 has no fut_vcb row yet.
  sql(FUT_INFO,
      "INSERT INTO fut_vcb VALUES (1, 1, 0, 'US''D', 'USR', ''), (2, 2, 0, 'RUB1', 'RUR', ''),"
      " (3, 3, 0, 'US2', 'USR', '');"
      "INSERT INTO fut_sess_contents (replID, replRev, replAct, sess_id, isin_id, code_vcb) VALUES"
      " (1, 1, 0, 100, 7, 'US''D'), (2, 2, 0, 100, 8, 'RUB1'), (3, 3, 0, 99, 9, 'US''D'),"
      " (4, 4, 0, 100, 10, 'US2'), (5, 5, 0, 100, 11, 'NEW''1');");
  sql(OPT_INFO,
      "INSERT INTO opt_sess_contents (replID, replRev, replAct, sess_id, isin_id, code_vcb) VALUES"
      " (1, 1, 0, 200, 17, 'US''D'), (2, 2, 0, 200, 18, 'RUB1'), (3, 3, 0, 200, 21, 'NEW''1');");

  // The first rate counts as a change: every series of a dollar code in the current sessions.
  UsdOnline rate;
  rate.replID = rate.replRev = 1;
  rate.id = 1;
  rate.rate.set(dec("76.4521", TQBCDII_TYPE(16, 4)));
  EXPECT_EQ(feed(FUT_INFO, "usd_online", rate, true), 0u);
  // Series 7 and 10 (US'D, US2) of futures session 100 and option 17 of session 200 are listed.
  // Series 9 of session 99 and the RUB1 series 8 and 18 are not.
  EXPECT_EQ(lists(), "opt[17/200/*] fut[7/100/* 10/100/*]");
  EXPECT_TRUE(log_.logged({"OnNewUsdOnline changed"}));

  // Stored, the same rate adds nothing, also for another id (compared with the newest of id 1).
  sql(FUT_INFO,
      "INSERT INTO usd_online VALUES (1, 1, 0, 1, '70'), (2, 2, 0, 1, '76.4521'),"
      " (3, 3, 0, 2, '99');");
  fresh();
  EXPECT_EQ(feed(FUT_INFO, "usd_online", rate, true), 0u);
  rate.id = 2;
  EXPECT_EQ(feed(FUT_INFO, "usd_online", rate, true), 0u);
  EXPECT_EQ(lists(), "opt[] fut[]");
  rate.rate.set(dec("99", TQBCDII_TYPE(16, 4)));
  // 99 differs from the newest id-1 rate 76.4521, so the same three dollar series are listed
  // again.
  EXPECT_EQ(feed(FUT_INFO, "usd_online", rate, true), 0u);
  EXPECT_EQ(lists(), "opt[17/200/*] fut[7/100/* 10/100/*]");

  // A new dollar code lists its own series; a stored one or another currency nothing.
  fresh();
  FutVcb code;
  code.replID = code.replRev = 9;
  setText(&code.curr, "USR");
  setText(&code.code_vcb, "US'D");
  // US'D already has a stored row, so it adds nothing. NEW'1 with currency RUR is not a dollar
  // code, so it adds nothing either.
  EXPECT_EQ(feed(FUT_INFO, "fut_vcb", code, true), 0u);
  setText(&code.code_vcb, "NEW'1");
  setText(&code.curr, "RUR");
  EXPECT_EQ(feed(FUT_INFO, "fut_vcb", code, true), 0u);
  EXPECT_EQ(lists(), "opt[] fut[]");
  setText(&code.curr, "USR");
  EXPECT_EQ(feed(FUT_INFO, "fut_vcb", code, false), 0u);  // after storing: not looked at
  EXPECT_EQ(lists(), "opt[] fut[]");
  // NEW'1 with USR before storing is a new dollar code. Only its own series are listed: futures 11
  // and option 21.
  EXPECT_EQ(feed(FUT_INFO, "fut_vcb", code, true), 0u);
  EXPECT_EQ(lists(), "opt[21/200/*] fut[11/100/*]");
}

TEST_F(VmHandlers, TheSessionFollowsItsRows) {
  struct Case {
    const char* name;
    SessionRec row;
    int32_t sess, opt;
    int8_t cleared;
  } cases[] = {
      {"a newer session is taken", sessionRow(2, 101, 201, 1), 101, 201, 1},
      {"a smaller one is refused", sessionRow(3, 100, 202), 101, 201, 1},
      {"an update of the current one is taken", sessionRow(2, 101, 201, 0), 101, 201, 0},
      {"deleting another one changes nothing", sessionRow(1, 100, 200, 0, 1), 101, 201, 0},
      {"deleting the current one leaves none", sessionRow(2, 101, 201, 0, 1), 0, 0, 0},
      {"then any session is taken", sessionRow(4, 99, 199), 99, 199, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed(FUT_INFO, "session", c.row, false), 0u) << c.name;
    EXPECT_EQ(calc_->session().sess_id, c.sess) << c.name;
    EXPECT_EQ(calc_->session().opt_sess_id, c.opt) << c.name;
    EXPECT_EQ(calc_->session().cleared, c.cleared) << c.name;
  }
  // The refused case logs the received and the current session. The deletion logs the zeroed
  // session.
  EXPECT_TRUE(log_.logged({"warning", "session with smaller sess_id recv. recv 100; now 101"}));
  EXPECT_TRUE(log_.logged({" VM. Current session fut sess_id 0 cleared(0); opt sess_id 0 "}));
  // Only FUT_INFO's session table after storing counts.
  EXPECT_EQ(feed(FUT_INFO, "session", sessionRow(5, 300, 400), true), 0u);
  EXPECT_EQ(calc_->session().sess_id, 99);
}

// Each tracked stream has its own event slot, filled from that stream's sys_events rows after
// storing. A slot that never took a row reads event_id -1 and sess_id -1.
TEST_F(VmHandlers, SystemEventsFillTheSlotOfTheirStream) {
  // Only event type 1 counts.
  EXPECT_EQ(feed(OPT_INFO, "sys_events", eventRow(1, 50, 100, 2), false), 0u);
  EXPECT_EQ(calc_->sysEvent(OPT_INFO).event_id, -1);
  EXPECT_EQ(calc_->sysEvent(OPT_INFO).sess_id, -1);
  EXPECT_EQ(feed(OPT_INFO, "sys_events", eventRow(1, 50, 100), false), 0u);
  EXPECT_EQ(calc_->sysEvent(OPT_INFO).event_id, 50);
  EXPECT_EQ(calc_->sysEvent(FUT_INFO).event_id, -1);
  EXPECT_TRUE(log_.logged({"VM. SysEvent rec stream 'OPTINFO', id 50 sess 100 inserted"}));
  // A lower session is still taken, with a warning.
  EXPECT_EQ(feed(OPT_INFO, "sys_events", eventRow(2, 49, 99), false), 0u);
  EXPECT_EQ(calc_->sysEvent(OPT_INFO).event_id, 49);
  EXPECT_TRUE(log_.logged({"warning", "session is less then current curr 100 new 99"}));
  // Deleting another row is ignored; deleting the slot's row empties it.
  EXPECT_EQ(feed(OPT_INFO, "sys_events", eventRow(1, 50, 100, 1, 1), false), 0u);
  EXPECT_EQ(calc_->sysEvent(OPT_INFO).event_id, 49);
  EXPECT_EQ(feed(OPT_INFO, "sys_events", eventRow(2, 49, 99, 1, 1), false), 0u);
  EXPECT_EQ(calc_->sysEvent(OPT_INFO).replID, 0);
  EXPECT_EQ(calc_->sysEvent(OPT_INFO).event_id, -1);
  EXPECT_EQ(calc_->sysEvent(OPT_INFO).sess_id, 0);
  EXPECT_TRUE(log_.logged({"VM. SysEvent rec stream 'OPTINFO', id 49 deleted"}));
  // Another stream's row goes to the spare slot with an error line.
  EXPECT_EQ(feed(FUT_COMMON, "sys_events", eventRow(3, 60, 100), false, POSITION), 0u);
  EXPECT_EQ(calc_->sysEvent(FUT_COMMON).event_id, 60);
  EXPECT_EQ(calc_->sysEvent(POSITION).event_id, -1);
  EXPECT_TRUE(log_.logged({"error", "Wrong stream for SysEvent 1"}));
}

// ----------------------------------------------------------------- readiness on the DBs

TEST_F(VmHandlers, ReadinessReadsTheSessionAndTheThreeEventsFromTheStreams) {
  // Each case rebuilds the session and sys_events tables of the three streams, then asks a new
  // calculator whether the VM session is ready. The session rows are (replID, replRev, replAct,
  // sess_id, opt_sess_id, cleared), so the first case has sessions 5/6 and 4/3.
  struct Case {
    const char* name;
    const char* sessions;  // rows of session: sess_id, opt_sess_id, cleared
    int64_t opt, fut, pos;  // event_id of each stream's event of the session; 0 none
    bool ready;
  } cases[] = {
      {"equal event ids", "(1,1,0,5,6,0),(2,2,0,4,3,0)", 7, 7, 7, true},
      {"unequal event ids", "(1,1,0,5,6,0)", 7, 8, 7, false},
      {"a missing event", "(1,1,0,5,6,0)", 7, 7, 0, false},
      {"cleared", "(1,1,0,5,6,1)", 7, 7, 7, false},
      {"no session", "", 7, 7, 7, false},
      {"an option session below 1", "(1,1,0,5,0,0)", 7, 7, 7, false},
  };
  for (const Case& c : cases) {
    // The stream files persist across cases, so the tables are emptied first.
    for (StreamTag tag : {OPT_INFO, FUT_INFO, POSITION}) sql(tag, "DELETE FROM sys_events;");
    sql(FUT_INFO, "DELETE FROM session;");
    if (*c.sessions) sql(FUT_INFO, std::string("INSERT INTO session VALUES ") + c.sessions + ";");
    int64_t ids[] = {c.opt, c.fut, c.pos};
    StreamTag tags[] = {OPT_INFO, FUT_INFO, POSITION};
    for (int i = 0; i < 3; ++i) {
      // An event of another type and one of another session beside it.
      sql(tags[i], "INSERT INTO sys_events VALUES (9, 9, 0, 99, 5, 2), (8, 8, 0, 98, 4, 1);");
      if (ids[i] != 0)
        sql(tags[i], "INSERT INTO sys_events VALUES (1, 1, 0, " + std::to_string(ids[i]) +
                         ", 5, 1);");
    }
    // A new calculator per case, so the session and the slots come only from the databases through
    // the readiness test.
    CVmCalc calc(&streams_, nullptr, nullptr);
    EXPECT_EQ(vmSessionReady(&calc), c.ready) << c.name;
    // When ready, the test also checks that the calculator took the current session 5/6 and
    // POSITION's event 7.
    if (c.ready) {
      EXPECT_EQ(calc.session().sess_id, 5);
      EXPECT_EQ(calc.session().opt_sess_id, 6);
      EXPECT_EQ(calc.sysEvent(POSITION).event_id, 7);
    }
  }
  EXPECT_TRUE(log_.logged({"warning", " Couldn't get  session table rec's from db. No current session"}));
  EXPECT_TRUE(log_.logged({"VM. SysEvent stream 'POS' id 7 sess 5 readed from DB"}));
}

TEST_F(VmHandlers, AnUnreadableStreamIsNotReady) {
  sql(FUT_INFO, "INSERT INTO session VALUES (1,1,0,5,6,0);");
  sql(OPT_INFO, "INSERT INTO sys_events VALUES (1, 1, 0, 7, 5, 1);");
  sql(FUT_INFO, "INSERT INTO sys_events VALUES (1, 1, 0, 7, 5, 1);");
  // Without POSITION's database, that stream's event cannot be read. Its slot keeps sess_id -1 and
  // the session is not ready.
  streams_.remove(POSITION);
  CVmCalc calc(&streams_, nullptr, nullptr);
  EXPECT_FALSE(vmSessionReady(&calc));
  EXPECT_EQ(calc.sysEvent(POSITION).sess_id, -1);
  EXPECT_TRUE(log_.logged({"error", "Couldn't read sys event from db"}));
  // With FUT_INFO gone too, the session table itself cannot be read.
  streams_.remove(FUT_INFO);
  CVmCalc none(&streams_, nullptr, nullptr);
  EXPECT_FALSE(vmSessionReady(&none));
  EXPECT_TRUE(log_.logged({"error", " Couldn't install session from db"}));
}

// ------------------------------------------------------------------------------ the pass

// A small market: an ordinary futures series (7), a dollar-priced one (8), one quoted as a
// percent rate (9), one without a quote (10) and one of an older session (11); options under 7
// (17 with a margin, 18 without the margin bit, 22 without a price) and under 8 (20), and one
// under a futures series without reference data (19).
const char kFutInfo[] =
    "INSERT INTO session VALUES (1, 1, 0, 99, 199, 1), (2, 2, 0, 100, 200, 0);"
    "INSERT INTO fut_ts_cons VALUES (1, 1, 0, '2026-03-01 00:00:00.000', "
    "'2026-03-02 00:00:00.000');"
    "INSERT INTO usd_online VALUES (1, 1, 0, 1, '70'), (2, 2, 0, 1, '76.4521'), (3, 3, 0, 2, '1');"
    "INSERT INTO fut_vcb VALUES (1, 1, 0, 'RUB1', 'RUR', ''), (2, 2, 0, 'US''D', 'USR', ''),"
    " (3, 3, 0, 'PCT', 'RUR', '');"
    "INSERT INTO fut_sess_contents VALUES"
    " (1, 1, 0, 100, 7, '10', '6.6', '2026-06-19 00:00:00.000', 0, '0', 0, '6.5', 1, 'RUB1', '0',"
    " '0'),"
    " (2, 2, 0, 100, 8, '1', '0.7', '2026-06-19 00:00:00.000', 0, '0', 4, '0.7', 1, 'US''D',"
    " '0.01', '0.1'),"
    " (3, 3, 0, 100, 9, '0.01', '1', '2026-09-15 00:00:00.000', 1, '7.5', 0, '1', 0, 'PCT', '0',"
    " '0'),"
    " (4, 4, 0, 100, 10, '10', '6.6', '2026-06-19 00:00:00.000', 0, '0', 0, '6.5', 1, 'RUB1', '0',"
    " '0'),"
    " (5, 5, 0, 99, 11, '10', '6.6', '2026-06-19 00:00:00.000', 0, '0', 0, '6.5', 1, 'RUB1', '0',"
    " '0');"
    "INSERT INTO fut_intercl_info VALUES (1, 1, 0, 7, 'C1', '120.5'), (2, 2, 0, 8, 'C9', '7');";
// Series 10 has no common row, which makes it the futures series without a quote. Series 11's row
// is of session 99.
const char kFutCommon[] =
    "INSERT INTO common VALUES (1, 1, 0, 7, 100, '100350', '100000', '100360', NULL),"
    " (2, 2, 0, 8, 100, '100354', '100001', '100300', NULL),"
    " (3, 3, 0, 9, 100, '8.25', '8.12', '8.3', NULL),"
    " (4, 4, 0, 11, 99, '1', '1', '1', NULL);";
// Option 19 hangs under futures series 12, which has no sess_contents row. Option 22 under series
// 7 gets no price from the fixture's reader.
const char kOptInfo[] =
    "INSERT INTO opt_sess_contents VALUES"
    " (1, 1, 0, 200, 17, 7, '2500', 0, '100000', '5', '0.33', '2026-06-18 00:00:00.000', 7,"
    " 'RUB1', 2),"
    " (2, 2, 0, 200, 18, 7, '2500', 1, '100000', '5', '0.33', '2026-06-18 00:00:00.000', 7,"
    " 'RUB1', 4),"
    " (3, 3, 0, 200, 19, 12, '100', 0, '1000', '1', '1', '2026-06-18 00:00:00.000', 12, 'RUB1', 2),"
    " (4, 4, 0, 200, 20, 8, '1490', 1, '101000', '10', '0.5', '2026-06-18 00:00:00.000', 8,"
    " 'US''D', 6),"
    " (5, 5, 0, 200, 22, 7, '100', 0, '90000', '5', '0.33', '2026-06-18 00:00:00.000', 7, 'RUB1',"
    " 2);"
    "INSERT INTO opt_intercl_info VALUES (1, 1, 0, 17, 'C2', '3.25');";
// Positions of clients C1 to C4 in the futures series 7 to 10 and the options 17 to 22. C4 holds
// only option 17 and no futures position in 7.
const char kPositions[] =
    "INSERT INTO position VALUES"
    " (1, 1, 0, 7, 'C1', 0, 3, 5, 2, '1966500', '1966500'),"
    " (2, 2, 0, 7, 'C2', 0, -7, 0, 4, '-1400700.25', '-1400700.25'),"
    " (3, 3, 0, 8, 'C1', 0, 2, 1, 0, '0', '2051.3'),"
    " (4, 4, 0, 8, 'C9', 0, 0, 0, 0, '0', '33.33333'),"
    " (5, 5, 0, 9, 'C3', 0, 10, 2, 1, '250000', '250000'),"
    " (6, 6, 0, 10, 'C1', 0, 1, 0, 0, '0', '0'),"
    " (7, 7, 0, 17, 'C1', 1, 4, 1, 0, '2500', '2500'),"
    " (8, 8, 0, 17, 'C2', 1, -2, 0, 1, '-2610.5', '-2610.5'),"
    " (9, 9, 0, 17, 'C4', 1, 1, 0, 0, '0', '0'),"
    " (10, 10, 0, 18, 'C1', 1, 1, 0, 0, '0', '0'),"
    " (11, 11, 0, 19, 'C1', 1, 1, 0, 0, '0', '0'),"
    " (12, 12, 0, 20, 'C1', 1, 3, 0, 0, '0', '100'),"
    " (13, 13, 0, 22, 'C1', 1, 3, 0, 0, '0', '0');";

// Keeps each enumerated record pointer. published() reads them right after the enumeration, before
// anything writes the table again.
uint32_t collectRow(uint32_t, void* record, void* user) {
  static_cast<std::vector<const void*>*>(user)->push_back(record);
  return 0;
}

// The rows of an output table (none before the output is made).
std::vector<const void*> rowsOf(TqTblTable* table) {
  std::vector<const void*> rows;
  // Before a pass creates the output, its table accessor can return null. That case yields no rows
  // instead of calling the enumeration on null.
  if (table) {
    EXPECT_EQ(TqTBLEnumRecs(table, 0, 0, nullptr, nullptr, &collectRow, &rows), 0u);
  }
  return rows;
}

// An output row's key and margins as the oracle prints them.
template <typename Row>
std::string head(const char* kind, const Row& row) {
  // Key and both margins of an output row, in the text form the oracle prints.
  return std::string(kind) + " " + std::to_string(row.isin_id) + " " +
         std::to_string(row.sess_id) + " " + row.client_code.c_str() +
         " vm=" + volattest::text(row.vm.get()) + " vm_real=" + volattest::text(row.vm_real.get());
}

class VmPass : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    // The ini file is opened before the table library and the replication server start, and
    // TearDown closes them in reverse order.
    ASSERT_EQ(TqIniOpen(dir_.write("volat.ini", "[options:repl]\nvmstream=VM_OUT\n").c_str()), 0u);
    ASSERT_EQ(TqTBLStartup(), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
    EXPECT_EQ(streams_.sql(FUT_INFO, kFutInfo), "");
    EXPECT_EQ(streams_.sql(FUT_COMMON, kFutCommon), "");
    EXPECT_EQ(streams_.sql(OPT_INFO, kOptInfo), "");
    EXPECT_EQ(streams_.sql(POSITION, kPositions), "");
    // Limit and real price per option series. Option 22 has none, so its reader reports not found.
    prices_ = {{17, {"2630", "2640"}}, {18, {"1", "1"}}, {19, {"5", "5"}}, {20, {"1500", "1510"}}};
    calc_ = std::make_unique<CVmCalc>(
        &streams_, std::make_unique<CVmOutput>(nullptr),
        [this](int32_t isin, int32_t sess, TqBCDII* limit, TqBCDII* price, bool* found) {
          // The reader finds a price only for session 200. It returns priceError_ only for option
          // 20, so a failing read can be aimed at one option after others have been written in the
          // same pass.
          ++priceReads_;
          auto it = prices_.find(isin);
          *found = sess == 200 && it != prices_.end();
          if (*found) {
            *limit = dec(it->second.first, TQBCDII_TYPE(16, 5));
            *price = dec(it->second.second, TQBCDII_TYPE(16, 5));
          }
          return isin == 20 ? priceError_ : 0;
        });
    // Of the two session rows in kFutInfo, 100/200 becomes current. 99/199 is cleared, and so the
    // session-99 series 11 stays out.
    ASSERT_EQ(calc_->loadSession(), 0u);
    calc_->setVmValid(true);
  }
  void TearDown() override {
    // The calculator, with its output, is destroyed before the replication server and the table
    // library are cleaned up.
    calc_.reset();
    TqReplServerCleanup();
    TqTBLCleanup();
    TqIniClose();
    ProcessLogTest::TearDown();
  }

  // The published rows as the oracle prints them.
  std::string published() {
    std::vector<std::string> out;
    // Futures rows also show vm_opt, the summed option change added to them.
    for (const void* r : rowsOf(calc_->output()->futVmTable())) {
      const auto* row = static_cast<const FutVmRow*>(r);
      out.push_back(head("fut", *row) + " vm_opt=" + volattest::text(row->vm_opt.get()));
    }
    for (const void* r : rowsOf(calc_->output()->optVmTable()))
      out.push_back(head("opt", *static_cast<const OptVmRow*>(r)));
    // Enumeration order is not relied on: the lines are sorted before being compared with the
    // oracle's text.
    std::sort(out.begin(), out.end());
    std::string text;
    for (const std::string& line : out) text += line + "\n";
    return text;
  }
  // What the oracle computes from the stream files and the prices.
  std::string oracle() {
    std::string prices;
    for (const auto& [isin, p] : prices_)
      prices += std::to_string(isin) + " 200 " + p.first + " " + p.second + "\n";
    std::string file = dir_.write("prices.txt", prices);
    std::string script = std::string(TQ_VOLAT_TESTDATA "/vm_pass_oracle.py");
    // The oracle reads the same four stream files and the prices file. Its error output is merged
    // in, so a failing script shows up in the comparison.
    return tqtest::commandOutput("'" + std::string(TQ_PYTHON3) + "' '" + script + "' '" +
                                 streams_.file(FUT_INFO) + "' '" + streams_.file(FUT_COMMON) +
                                 "' '" + streams_.file(POSITION) + "' '" +
                                 streams_.file(OPT_INFO) + "' '" + file + "' 2>&1") +
           "\n";
  }
  uint64_t rowCount(TqTblTable* table) {
    uint64_t count = 0;
    EXPECT_EQ(TqTBLGetRecsCount(table, &count), 0u);
    return count;
  }

  tqtest::TempDir dir_{"vmpass"};
  volattest::SqliteStreams streams_;
  std::map<int32_t, std::pair<std::string, std::string>> prices_;
  TqErr priceError_ = 0;
  int priceReads_ = 0;
  std::unique_ptr<CVmCalc> calc_;
};

// The oracle prints ten rows, while the logged warnings name the series left out for missing data.
TEST_F(VmPass, AWholeRecalculationPublishesWhatTheOracleComputes) {
  VOLAT_REQUIRE_ORACLE(TQ_PYTHON3, "the margin pass");
  ASSERT_EQ(calc_->recalcAll(), 0u);
  std::string expected = oracle();
  EXPECT_EQ(published(), expected);
  // Ten published rows for this market.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 10) << expected;
  // The series with a missing record, without the margin bit or of another session are not
  // published; the missing ones are named.
  EXPECT_TRUE(logged({"VM. Not all data for calc fut vm isin 10 sess_id 100 code 'ALL'"}));
  EXPECT_TRUE(logged({"VM. Not all data for calc opt vm isin 19 sess_id 200 code 'ALL'"}));
  EXPECT_TRUE(logged({"VM. Not all data for calc opt vm isin 22 sess_id 200 code 'ALL'"}));
  // Option 18, without the margin bit, is left out without the missing-data warning given to 10,
  // 19 and 22.
  EXPECT_FALSE(logged({"VM. Not all data for calc opt vm isin 18"}));
  EXPECT_EQ(expected.find(" 18 "), std::string::npos);
  EXPECT_EQ(expected.find(" 11 "), std::string::npos);
  // The option client without a futures position under 7 has a futures row of its own sum.
  EXPECT_NE(expected.find("fut 7 100 C4 vm=0.00000 vm_real=0.00000 vm_opt="), std::string::npos);
  EXPECT_TRUE(logged({"Vm. Recalculate whole db finished"}));
}

TEST_F(VmPass, AnOptionChangeReachesItsFuturesRowOutsideTheFuturesList) {
  VOLAT_REQUIRE_ORACLE(TQ_PYTHON3, "the margin pass");
  ASSERT_EQ(calc_->recalcAll(), 0u);
  // Counted after the whole recalculation, so a later single-option pass can be checked not to add
  // futures rows.
  uint64_t futRows = rowCount(calc_->output()->futVmTable());
  // A new price of option 17 queues it alone; its futures series 7 is not in the pass, and its
  // rows take the change of vm_opt in place.
  prices_[17] = {"2710", "2700"};
  // Queues option 17 alone; its futures series 7 stays off the futures list.
  ASSERT_EQ(calc_->addOptionAfterVolat(17, 200), 0u);
  EXPECT_EQ(listText(calc_->optionList()), "17/200/*");
  EXPECT_EQ(listText(calc_->futuresList()), "");
  ASSERT_EQ(calc_->processList(), 0u);
  EXPECT_EQ(published(), oracle());
  // Only vm_opt of the existing series-7 rows changed, so the futures table keeps its row count.
  EXPECT_EQ(rowCount(calc_->output()->futVmTable()), futRows);
  // The same prices again: the lists are empty, and a queued option finds nothing changed.
  ASSERT_EQ(calc_->processList(), 0u);
  EXPECT_TRUE(logged({"VM calculation list is empty"}));
  std::string before = published();
  // Same prices as the last pass: option 17 is recomputed, but its published rows stay as they
  // were.
  ASSERT_EQ(calc_->addOptionAfterVolat(17, 200), 0u);
  ASSERT_EQ(calc_->processList(), 0u);
  EXPECT_EQ(published(), before);
}

// Each case queues options 17 and 20 with a changed price for 17. Option 20 fails after 17's rows
// are written, and the whole pass must roll back and drop its items.
TEST_F(VmPass, AFailingPassPublishesNothingOfIt) {
  ASSERT_EQ(calc_->recalcAll(), 0u);
  std::string before = published();
  struct Case {
    const char* name;
    const char* sql;  // on OPT_INFO, undone after the case
    const char* undo;
    TqErr priceError;
    TqErr result;
  } cases[] = {
      // Option 17's rows are written before option 20 fails: a zero step divides by zero (an
      // overflow), or its price cannot be read.
      {"overflow", "UPDATE opt_sess_contents SET min_step = '0' WHERE isin_id = 20;",
       "UPDATE opt_sess_contents SET min_step = '10' WHERE isin_id = 20;", 0, 14},
      {"a failing read", "", "", 3, 3},
  };
  for (const Case& c : cases) {
    if (*c.sql) {
      EXPECT_EQ(streams_.sql(OPT_INFO, c.sql), "") << c.name;
    }
    priceError_ = c.priceError;
    // A new price for 17 makes its rows differ from before, so an unrolled write would show up in
    // published().
    prices_[17] = {"2000", "2000"};
    ASSERT_EQ(calc_->addOptionAfterVolat(17, 200), 0u);
    ASSERT_EQ(calc_->addOptionAfterVolat(20, 200), 0u);
    // The pass returns the error of the failing step: the overflow from the zero step, or the
    // reader's error 3.
    EXPECT_EQ(calc_->processList(), c.result) << c.name;
    EXPECT_EQ(published(), before) << c.name;
    // The pass's items are gone with it.
    EXPECT_TRUE(calc_->optionList().empty()) << c.name;
    // The stream change and the prices are undone after each case, so the next case starts from
    // the recalculated state.
    if (*c.undo) {
      EXPECT_EQ(streams_.sql(OPT_INFO, c.undo), "") << c.name;
    }
    prices_[17] = {"2630", "2640"};
    priceError_ = 0;
  }
}

// A new session 101/201 is added beside the old one. Series 7 moves to it in sess_contents and
// common, and a whole recalculation adds new rows next to the old ones.
TEST_F(VmPass, OldSessionsLeaveTheOutput) {
  ASSERT_EQ(calc_->recalcAll(), 0u);
  uint64_t fut = rowCount(calc_->output()->futVmTable());
  uint64_t opt = rowCount(calc_->output()->optVmTable());
  // The next session: its series are new rows beside the old ones until those are cleared.
  EXPECT_EQ(streams_.sql(FUT_INFO,
                         "INSERT INTO session VALUES (3, 3, 0, 101, 201, 0);"
                         "UPDATE fut_sess_contents SET sess_id = 101 WHERE isin_id = 7;"),
            "");
  EXPECT_EQ(streams_.sql(FUT_COMMON, "UPDATE common SET sess_id = 101 WHERE isin_id = 7;"), "");
  ASSERT_EQ(calc_->loadSession(), 0u);
  ASSERT_EQ(calc_->recalcAll(), 0u);
  // Two more futures rows: those of the two series-7 futures positions, C1 and C2, in session 101.
  EXPECT_EQ(rowCount(calc_->output()->futVmTable()), fut + 2);
  ASSERT_EQ(calc_->deleteOldSessions(), 0u);
  // Only the two rows of session 101 remain. Every option row was of option session 200, so none
  // remains, and the nonzero opt count shows they were removed.
  EXPECT_EQ(rowCount(calc_->output()->futVmTable()), 2u);
  EXPECT_EQ(rowCount(calc_->output()->optVmTable()), 0u);
  EXPECT_NE(opt, 0u);
  EXPECT_TRUE(logged({"Table 'fut_vm' records with sessid less then 101 cleared"}));
}

// The volatility calculator and the VM calculator over the same streams.
class BothCalculators : public ICalculatorHost {
 public:
  // A host for the volatility calculator over the test's streams. Its vmCalc() gives it the VM
  // calculator to hand new option prices to.
  explicit BothCalculators(IStreamDbProvider* streams) : streams_(streams) {}
  TqErr getStreamDbConnection(StreamTag tag, TqDBConnection** connection,
                              TqDBScheme** scheme) override {
    return streams_->getStreamDbConnection(tag, connection, scheme);
  }
  bool allVolatStreamsOnline() override { return true; }
  TQMQ_CONN_HANDLE mqConnection() const override { return 0; }
  IVmCalculator* vmCalc() const override { return vm; }

  // Set only after calc_ is built, so the volatility pass finds the VM calculator through the
  // host.
  IVmCalculator* vm = nullptr;

 private:
  IStreamDbProvider* streams_;
};

TEST_F(VmPass, NewPricesOfTheVolatilityOutputQueueTheirOptionsAndTheirMarginsUseThem) {
  VOLAT_REQUIRE_ORACLE(TQ_PYTHON3, "the margin pass");
  // The volatility calculator runs at a fixed local time, so its prices do not depend on when the
  // test runs.
  volattest::FixedLocalClock clock("2026/03/02_10:30:00");
  // Series 7 and 8 get instrument rows. Series 12, the futures of option 19, has none, so option
  // 19 gets no price.
  EXPECT_EQ(streams_.sql(FUT_INFO, "INSERT INTO fut_instruments VALUES (1, 1, 0, 7, '1', '200'),"
                                   " (2, 2, 0, 8, '1', '200');"),
            "");
  BothCalculators host(&streams_);
  CVolatCalc volat(&host);
  // Replaces the fixture's calculator with one whose reader takes prices from the volatility
  // output itself.
  calc_ = std::make_unique<CVmCalc>(
      &streams_, std::make_unique<CVmOutput>(nullptr),
      [&volat](int32_t isin, int32_t sess, TqBCDII* limit, TqBCDII* price, bool* found) {
        return volat.volatOutput()->readPrices(isin, sess, limit, price, found);
      });
  host.vm = calc_.get();
  ASSERT_EQ(calc_->loadSession(), 0u);
  calc_->setVmValid(true);
  // The volatility pass hands each option with new prices to the VM calculator, which queues it.
  ASSERT_EQ(volat.recalcAll(), 0u);
  // Every option of the current session with new prices (19 has no base instrument).
  EXPECT_EQ(listText(calc_->optionList()), "17/200/* 18/200/* 20/200/* 22/200/*");
  ASSERT_EQ(calc_->recalcAll(), 0u);
  prices_.clear();
  for (int32_t isin : {17, 18, 19, 20, 22}) {
    // Both are set to a zero decimal of the output's type before the read, so a not-found read
    // leaves a defined value.
    TqBCDII limit = dec("0", TQBCDII_TYPE(16, 5)), price = limit;
    bool found = false;
    ASSERT_EQ(volat.volatOutput()->readPrices(isin, 200, &limit, &price, &found), 0u);
    if (found) prices_[isin] = {volattest::text(limit), volattest::text(price)};
  }
  // Four options have prices; 19 has none.
  EXPECT_EQ(prices_.size(), 4u);
  // The oracle gets the prices read back from the volatility output, so both sides compute with
  // the same numbers.
  EXPECT_EQ(published(), oracle());
  // A pass of the volatility that finds the same prices queues nothing.
  ASSERT_EQ(volat.recalcAll(), 0u);
  EXPECT_TRUE(calc_->optionList().empty());
}

}  // namespace
}  // namespace volat
