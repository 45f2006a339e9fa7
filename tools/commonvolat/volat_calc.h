// CVolatCalc: decides which option series need a new volatility and new theoretical prices,
// and computes them.
//
// Records of the input datastreams mark option series (isin_id, sess_id) as pending: an option
// series or option quote row marks its own series; a futures quote whose cur_kotir changed marks
// the options on that futures in the futures session's option session; a new futures
// instrument and a coefficient row mark the options on that base futures. Every recalc_timeout
// the application runs the pending pass: every pending series is computed (getVolatAndPrices)
// and written to the volatility output in one transaction of the output, which publishes only
// the rows whose values changed. A failing pass rolls the whole transaction back; the series it
// had not reached come back with their next record or the next whole recalculation.
//
// A whole recalculation marks every option series and runs the pass. It runs when the inputs
// have just come online and, with [options:app] recalc_all_timer (ms) not 0, once that period
// has passed since the last one; while one is due, records mark nothing, since it covers them.
// The timer reads the platform tick (GetTickCount's stand-in) and compares unsigned
// differences, so it survives the tick's wrap.
//
// Log category "volat". Single thread: the application's main loop.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "TqDB.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "tools/commonvolat/app.h"
#include "tools/commonvolat/market_data.h"
#include "tools/commonvolat/outputs.h"

namespace volat {

// Deletes the rows of an output table whose sess_id is below minSess (signed), in one
// transaction of the connection, then clears the deleted rows. The table's rows begin as
// OutputRowHead; the key of the deletes is index 0 (replID).
TqErr clearOldRows(TqTblConnection* connection, TqTblTable* table, int32_t minSess);

class CVolatCalc : public IRecordCalculator {
 public:
  using Series = std::pair<int32_t, int32_t>;  // isin_id, sess_id

  // Reads recalc_all_timer and starts the timer at the current tick. The application outlives
  // the calculator.
  explicit CVolatCalc(ICalculatorHost* app);
  ~CVolatCalc() override;

  TqErr onRecord(TqDBRecord* record, const char* table, CInputStream* stream,
                 bool preApply) override;
  TqErr bindServer() override { return output_.bind(); }
  TqErr unbindServer() override { return output_.unbind(); }
  TqErr recalcAll() override;
  TqErr processList() override;
  TqErr deleteOldSessions() override;
  CVolatOutput* volatOutput() override { return &output_; }

  // The series waiting for the next pass, in pass order.
  const std::set<Series>& pending() const { return pending_; }
  uint32_t recalcAllInterval() const { return interval_; }
  // Whether a periodic whole recalculation is due.
  bool recalcAllDue() const;

 private:
  TqErr runPendingPass();
  // Marks every (isin_id, sess_id) row of a statement on OPT_INFO.
  TqErr addRows(const char* sql);
  TqErr onOptCommon(TqDBRecord* record);
  TqErr onFutCommon(TqDBRecord* record);
  TqErr onOptSessContents(TqDBRecord* record);
  TqErr onFutInstrument(TqDBRecord* record);
  TqErr onVolatCoeff(TqDBRecord* record);

  ICalculatorHost* app_;
  CMarketData md_;
  uint32_t start_;     // tick of the last whole recalculation (or of the construction)
  uint32_t interval_;  // ms; 0: never periodic
  CVolatOutput output_;
  std::set<Series> pending_;
};

}  // namespace volat
