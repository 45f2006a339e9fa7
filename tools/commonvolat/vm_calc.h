// CVmCalc: the variation-margin (VM) calculator. It keeps the margin of every client position
// in the futures and option series of the current trading session.
//
// The calculator follows the session table and the system events (event_type 1) of the
// information streams, and collects the series (and, where a record names one, the client)
// whose margin may have changed into two work lists, one for options and one for futures. A
// periodic pass computes each listed position (calcOptVm, calcFutVm) and writes the results
// through the VM output in one table transaction: the options first, whose change of margin is
// summed per (futures series, client) and added to vm_opt of that client's futures row, then
// the futures. A pass that fails rolls back its whole transaction, so nothing of it is
// published; its items come back with the next record naming them or the next whole
// recalculation. Missing market data is a warning per series and never fails a pass.
//
// The work lists keep the covering rule: an item with an empty client code stands for every
// client of the series, so a client item beside it adds nothing and adding it removes the
// series' client items. Neither list holds an item twice.
//
// Records other than session and system-event rows are ignored while the VM-valid flag (set by
// the application's readiness test every loop pass) is clear.
//
// Log category "volat". Single thread: the application's main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqSys.h"
#include "tools/commonvolat/app.h"
#include "tools/commonvolat/formulas.h"
#include "tools/commonvolat/market_data.h"

namespace volat {

class CVmOutput;

// One entry of a work list: a series and a client of it, or every client (empty code).
struct VmItem {
  int32_t isin_id = 0;
  int32_t sess_id = 0;
  char client_code[8] = {};
};
using VmList = std::vector<VmItem>;

// Appends (isin_id, sess_id, client_code) unless an entry of the series with the same code or
// the empty one covers it; an empty code first removes the series' client entries. A code
// longer than 7 characters is cut as the position's field holds it.
void addVmItem(VmList* list, int32_t isin_id, int32_t sess_id, const char* client_code);

// Reads the two theoretical prices of an option series from the volatility output: limit and
// real price; *found false when the output has no row for it.
using TheorPriceReader = std::function<TqErr(int32_t isin_id, int32_t sess_id,
                                             TqBCDII* priceLimit, TqBCDII* price, bool* found)>;

class CVmCalc : public IVmCalculator {
 public:
  // The application's calculator: reads the streams of the application, publishes on its
  // router connection and reads the prices from its volatility calculator's output.
  explicit CVmCalc(CVolatApp* app);
  // From parts: the stream databases, the output and the price reader.
  CVmCalc(IStreamDbProvider* data, std::unique_ptr<CVmOutput> output, TheorPriceReader prices);
  ~CVmCalc() override;
  CVmCalc(const CVmCalc&) = delete;
  CVmCalc& operator=(const CVmCalc&) = delete;

  // IRecordCalculator
  TqErr onRecord(TqDBRecord* record, const char* table, CInputStream* stream,
                 bool preApply) override;
  TqErr unbindServer() override;
  TqErr bindServer() override;
  TqErr recalcAll() override;
  TqErr processList() override;
  TqErr deleteOldSessions() override;

  // IVmCalculator
  const VmSession& session() const override { return session_; }
  TqErr loadSession() override;
  const SysEvent& sysEvent(StreamTag tag) const override { return slots_[slotOf(tag)]; }
  TqErr readSysEvent(StreamTag tag, int32_t sess_id) override;
  void setVmValid(bool valid) override { vmValid_ = valid; }
  TqErr addOptionAfterVolat(int32_t isin_id, int32_t sess_id) override;

  // onRecord for a record of a stream of that kind.
  TqErr onStreamRecord(TqDBRecord* record, const char* table, StreamTag tag, bool preApply);

  const VmList& optionList() const { return options_; }
  const VmList& futuresList() const { return futures_; }
  bool recalcAllDue() const { return recalcAll_; }
  bool vmValid() const { return vmValid_; }
  CVmOutput* output() const { return output_.get(); }

 private:
  // The slots of OPT_INFO, FUT_INFO and POSITION, and a spare one for any other tag.
  static int slotOf(StreamTag tag);
  static const char* streamNameOf(StreamTag tag);
  void setSession(int32_t sess_id, int32_t opt_sess_id, int8_t cleared);

  TqErr onSessionRow(TqDBRecord* record);
  TqErr onSysEventRow(TqDBRecord* record, StreamTag tag);
  TqErr onFutCommonRow(TqDBRecord* record);
  TqErr onPositionRow(TqDBRecord* record);
  TqErr onOptCommonRow(TqDBRecord* record);
  TqErr onFutSessRow(TqDBRecord* record);
  TqErr onOptSessRow(TqDBRecord* record);
  TqErr onTsConsRow(TqDBRecord* record);
  TqErr onIntercl(TqDBRecord* record, bool isFut);
  TqErr onCodeRow(TqDBRecord* record);
  TqErr onRateRow(TqDBRecord* record);

  // Adds (column 0 of every row, sess_id, every client) to the list.
  TqErr addIsinsOf(StreamTag tag, const std::string& sql, int32_t sess_id, VmList* list);

  // The context of a series; *ok false (with the warning) when a record is missing.
  TqErr gatherFutures(const VmItem& item, FutVmContext* context, bool* ok);
  TqErr gatherOption(const VmItem& item, OptVmContext* context, bool* ok, bool* eligible);
  TqErr gatherPositions(const VmItem& item, bool isFut, PositionList* positions,
                        std::vector<Intercl>* intercls, bool* ok);
  // The pass over the two lists inside the output's open transaction.
  TqErr runPass(const VmList& options, const VmList& futures);

  IStreamDbProvider* data_;
  CMarketData md_;
  std::unique_ptr<CVmOutput> output_;
  TheorPriceReader prices_;
  VmList options_;
  VmList futures_;
  bool recalcAll_ = false;
  bool vmValid_ = false;
  VmSession session_;
  SysEvent slots_[4];
};

}  // namespace volat
