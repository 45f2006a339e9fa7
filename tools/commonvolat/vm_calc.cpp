/*
 * Computes variation margin for futures and option series in two phases. onRecord sends each
 * stream record to a per-table handler. Depending on the current session and on whether stored
 * values changed, the handler queues a series, for all clients or for one, into the pending
 * futures or options list. processList later takes those lists, gathers each series' market data
 * through md_, computes each position's margin, and writes everything through output_ inside one
 * transaction. session_, set from session rows or loadSession, decides which sess_id items are
 * queued under. vmValid_ gates every handler except those for session and sys_events rows.
 */
#include "tools/commonvolat/vm_calc.h"

#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "tools/commonvolat/input_stream.h"
#include "tools/commonvolat/outputs.h"
#include "tools/commonvolat/volat_calc.h"

namespace volat {
namespace {

constexpr const char* kLog = "volat";
// The decimal type of every zeroed margin, change and sum, so the TqBCDIIAdd in runPass adds
// values of one type.
constexpr uint16_t kD16_5 = TQBCDII_TYPE(16, 5);

// Every margin, change, sum and theoretical price begins from this typed zero before it is filled.
TqBCDII zero16_5() {
  TqBCDII v;
  TqBCDIIInit(&v, kD16_5);
  TqBCDIISetZero(&v);
  return v;
}

// A nonzero replAct marks a deleted row, which most handlers ignore. Session rows and sys_events
// rows clear state on it instead.
bool isDeletion(int64_t replAct) { return replAct != 0; }

// Series whose fut_vcb currency is "USR" also need the usd_online rate in gathering, and are
// requeued when that rate changes.
bool isUsr(const char* curr) { return std::strcmp(curr, "USR") == 0; }

// The client code as the log lines print it.
const char* codeText(const char* client_code) { return *client_code ? client_code : "'ALL'"; }

// The sum of option margin changes of one client under one futures series.
using SumKey = std::tuple<int32_t, int32_t, std::string>;

}  // namespace

// An item keys on (isin_id, sess_id, client_code), and an empty or null client code stands for
// every client. For example, with (5,10,"A") and (5,10,"B") queued, adding (5,10,"") erases both
// and appends (5,10,""). Adding (5,10,"A") after that returns at once. Client codes are cut to the
// field size minus one.
void addVmItem(VmList* list, int32_t isin_id, int32_t sess_id, const char* client_code) {
  VmItem item;
  item.isin_id = isin_id;
  item.sess_id = sess_id;
  std::strncpy(item.client_code, client_code ? client_code : "", sizeof item.client_code - 1);
  bool all = item.client_code[0] == '\0';
  for (auto it = list->begin(); it != list->end();) {
    if (it->isin_id != isin_id || it->sess_id != sess_id) {
      ++it;
      continue;
    }
    // An all-clients item already queued covers the new item, and an equal client code makes it a
    // duplicate. Either way nothing is added.
    if (it->client_code[0] == '\0' || std::strcmp(it->client_code, item.client_code) == 0) return;
    // The new item stands for every client: the series' client items go.
    if (all)
      it = list->erase(it);
    else
      ++it;
  }
  list->push_back(item);
}

// ------------------------------------------------------------------------------- CVmCalc

CVmCalc::CVmCalc(CVolatApp* app)
    : CVmCalc(app, std::make_unique<CVmOutput>(app), [app](int32_t isin_id, int32_t sess_id,
                                                            TqBCDII* priceLimit, TqBCDII* price,
                                                            bool* found) -> TqErr {
        // Reads theoretical prices from the volatility calculator's output. With no calculator or
        // no output it reports not found and no error, so gatherOption logs the missing price and
        // skips that option.
        CVolatOutput* volat = app->volatCalc() ? app->volatCalc()->volatOutput() : nullptr;
        if (!volat) {
          *found = false;
          return 0;
        }
        return volat->readPrices(isin_id, sess_id, priceLimit, price, found);
      }) {}

// The slots start with event_id and sess_id -1, meaning that no event has been read for the
// stream.
CVmCalc::CVmCalc(IStreamDbProvider* data, std::unique_ptr<CVmOutput> output,
                 TheorPriceReader prices)
    : data_(data), md_(data), output_(std::move(output)), prices_(std::move(prices)) {
  for (SysEvent& slot : slots_) {
    slot.event_id = -1;
    slot.sess_id = -1;
  }
}

CVmCalc::~CVmCalc() = default;

// Each of OPT_INFO, FUT_INFO and POSITION has its own slot, and every other tag shares slot 3.
int CVmCalc::slotOf(StreamTag tag) {
  switch (tag) {
    case OPT_INFO:
      return 0;
    case FUT_INFO:
      return 1;
    case POSITION:
      return 2;
    default:
      return 3;
  }
}

const char* CVmCalc::streamNameOf(StreamTag tag) {
  switch (tag) {
    case POSITION:
      return "POS";
    case FUT_INFO:
      return "FUTINFO";
    case OPT_INFO:
      return "OPTINFO";
    default:
      return "_Undefined_";
  }
}

// Changing the session only changes which sess_id later items are queued and matched under. Items
// already queued keep their ids.
void CVmCalc::setSession(int32_t sess_id, int32_t opt_sess_id, int8_t cleared) {
  session_.sess_id = sess_id;
  session_.opt_sess_id = opt_sess_id;
  session_.cleared = cleared;
  TQLOG_GATED(TqLogInfoEx, kLog, " VM. Current session fut sess_id %d cleared(%d); opt sess_id %d ",
              sess_id, static_cast<int>(cleared), opt_sess_id);
}

// ---------------------------------------------------------------------------- records

TqErr CVmCalc::onRecord(TqDBRecord* record, const char* table, CInputStream* stream,
                        bool preApply) {
  // A null stream becomes NO_DATA. Then only branches that test the table name alone can match,
  // and a sys_events row goes to slot 3.
  return onStreamRecord(record, table, stream ? stream->tag() : NO_DATA, preApply);
}

TqErr CVmCalc::onStreamRecord(TqDBRecord* record, const char* table, StreamTag tag,
                              bool preApply) {
  // The handlers that compare a record with the stored row (fut common, fut_ts_cons, fut_vcb,
  // usd_online) run only on preApply calls. Session, fut_sess_contents and fut_intercl_info rows
  // are handled only on the other calls. Position, opt common, opt_sess_contents and
  // opt_intercl_info rows are handled on both.
  auto is = [table](const char* name) { return std::strcmp(table, name) == 0; };
  if (is("session") && tag == FUT_INFO && !preApply) return onSessionRow(record);
  if (is("sys_events") && !preApply) return onSysEventRow(record, tag);
  if (!vmValid_) return 0;
  if (is("common") && tag == FUT_COMMON && preApply) return onFutCommonRow(record);
  if (is("position")) return onPositionRow(record);
  if (is("common") && tag == OPT_COMMON) return onOptCommonRow(record);
  if (is("fut_sess_contents") && !preApply) return onFutSessRow(record);
  if (is("opt_sess_contents")) return onOptSessRow(record);
  if (is("fut_ts_cons") && preApply) return onTsConsRow(record);
  if (is("fut_intercl_info") && !preApply) return onIntercl(record, true);
  if (is("opt_intercl_info")) return onIntercl(record, false);
  if (is("fut_vcb") && preApply) return onCodeRow(record);
  if (is("usd_online") && preApply) return onRateRow(record);
  return 0;
}

// Deleting the current session zeroes session_. A smaller sess_id is refused with a warning, and
// an equal or larger one replaces session_. For example, with 100 held, row 99 only warns and row
// 101 is taken.
TqErr CVmCalc::onSessionRow(TqDBRecord* record) {
  SessionRec row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0) return err;
  if (isDeletion(row.replAct)) {
    if (row.sess_id == session_.sess_id) setSession(0, 0, 0);
    return 0;
  }
  if (row.sess_id < session_.sess_id) {
    TQLOG_GATED(TqLogWarningEx, kLog, "session with smaller sess_id recv. recv %d; now %d",
                row.sess_id, session_.sess_id);
    return 0;
  }
  setSession(row.sess_id, row.opt_sess_id, row.cleared);
  return 0;
}

// Keeps only rows with event_type 1, one per stream slot. Any non-deleted row replaces the slot,
// whether it updates the held replID or is new. Deleting a row other than the held one changes
// nothing.
TqErr CVmCalc::onSysEventRow(TqDBRecord* record, StreamTag tag) {
  SysEvent row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0) return err;
  if (row.event_type != 1) return 0;
  int index = slotOf(tag);
  if (index == 3)
    TQLOG_GATED(TqLogErrorEx, kLog, "Wrong stream for SysEvent %d", static_cast<int>(tag));
  SysEvent& slot = slots_[index];
  const char* name = streamNameOf(tag);
  if (slot.replID == row.replID) {
    if (isDeletion(row.replAct)) {
      TQLOG_GATED(TqLogInfoEx, kLog, "VM. SysEvent rec stream '%s', id %I64d deleted", name,
                  slot.event_id);
      // Resets the slot to an empty state: event_id -1, sess_id 0, event_type -1.
      slot = SysEvent();
      slot.event_id = -1;
      slot.sess_id = 0;
      slot.event_type = -1;
      return 0;
    }
  } else if (isDeletion(row.replAct)) {
    return 0;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "VM. SysEvent rec stream '%s', id %I64d sess %d inserted", name,
              row.event_id, row.sess_id);
  // A row from an older session only warns and is still stored below.
  if (row.sess_id < slot.sess_id)
    TQLOG_GATED(TqLogWarningEx, kLog,
                "VM. Inserted SysEvent session is less then current curr %d new %d", slot.sess_id,
                row.sess_id);
  slot = row;
  return 0;
}

// Only rows of the current futures session count. The series is queued for all clients when no row
// is stored yet or any of the three quotes differs from the stored row.
TqErr CVmCalc::onFutCommonRow(TqDBRecord* record) {
  TQLOG_GATED(TqLogInfoEx, kLog, " VM OnNewFutCommonRecPreapply ");
  FutCommonRec row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  if (row.sess_id != session_.sess_id) {
    TQLOG_GATED(TqLogWarningEx, kLog, " futcommon rec with wrong sess recv. recv = %d; now = %d",
                row.sess_id, session_.sess_id);
    return 0;
  }
  FutCommonRec stored;
  bool found = false;
  if ((err = md_.findFutCommon(row.isin_id, row.sess_id, &stored, &found)) != 0) return err;
  auto differs = [](const auto& a, const auto& b) {
    TqBCDII x = a.get(), y = b.get();
    return TqBCDIICmp(&x, &y) != 0;
  };
  if (!found || differs(stored.cur_kotir, row.cur_kotir) ||
      differs(stored.old_kotir, row.old_kotir) ||
      differs(stored.cur_kotir_real, row.cur_kotir_real))
    addVmItem(&futures_, row.isin_id, row.sess_id, "");
  return 0;
}

// opt_type picks the list. The item takes the current session id of that kind, not a session from
// the record, and is queued for the position's client only.
TqErr CVmCalc::onPositionRow(TqDBRecord* record) {
  TQLOG_GATED(TqLogInfoEx, kLog, " VM OnNewPositionRec ");
  Position row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  if (row.opt_type != 0)
    addVmItem(&options_, row.isin_id, session_.opt_sess_id, row.client_code.c_str());
  else
    addVmItem(&futures_, row.isin_id, session_.sess_id, row.client_code.c_str());
  return 0;
}

TqErr CVmCalc::onOptCommonRow(TqDBRecord* record) {
  OptCommonRec row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  if (row.sess_id == session_.opt_sess_id) addVmItem(&options_, row.isin_id, row.sess_id, "");
  return 0;
}

TqErr CVmCalc::onFutSessRow(TqDBRecord* record) {
  TQLOG_GATED(TqLogInfoEx, kLog, " VM OnNewFutSessContents");
  FutSessContents row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  if (row.sess_id == session_.sess_id) addVmItem(&futures_, row.isin_id, row.sess_id, "");
  return 0;
}

TqErr CVmCalc::onOptSessRow(TqDBRecord* record) {
  TQLOG_GATED(TqLogInfoEx, kLog, " VM OnNewOptSessContents");
  OptSessContents row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  if (row.sess_id == session_.opt_sess_id) addVmItem(&options_, row.isin_id, row.sess_id, "");
  return 0;
}

// If there is no stored row, or either date differs from it, recalcAll_ is set. The next
// processList then recomputes every series of both current sessions instead of the queued lists.
TqErr CVmCalc::onTsConsRow(TqDBRecord* record) {
  FutTsCons row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  FutTsCons stored;
  bool found = false;
  if ((err = md_.findFutTsCons(&stored, &found)) != 0) return err;
  if (found && TqTimeCmp(&stored.date_last_clear, &row.date_last_clear) == 0 &&
      TqTimeCmp(&stored.date_last_open_day, &row.date_last_open_day) == 0)
    return 0;
  TQLOG_GATED(TqLogInfoEx, kLog,
              " VM OnNewMkoConsRec with fields changing. DB will be recalculated ");
  recalcAll_ = true;
  return 0;
}

// isFut picks the futures or options list and its current session. The item is queued for the
// row's client only.
TqErr CVmCalc::onIntercl(TqDBRecord* record, bool isFut) {
  TQLOG_GATED(TqLogInfoEx, kLog, " VM OnNewRezervVMRec ");
  Intercl row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  if (isFut)
    addVmItem(&futures_, row.isin_id, session_.sess_id, row.client_code.c_str());
  else
    addVmItem(&options_, row.isin_id, session_.opt_sess_id, row.client_code.c_str());
  return 0;
}

// Only a USR code with no stored fut_vcb row triggers a requeue. Existing codes and other
// currencies return 0, and a found code returns err, which is 0 there.
TqErr CVmCalc::onCodeRow(TqDBRecord* record) {
  TQLOG_GATED(TqLogInfoEx, kLog, " VM FutVcb");
  FutVcb row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  if (!isUsr(row.curr.c_str())) return 0;
  FutVcb stored;
  bool found = false;
  if ((err = md_.findFutVcb(row.code_vcb.c_str(), &stored, &found)) != 0 || found) return err;
  // A new dollar code: every series of it in the current sessions.
  std::string sql;
  if ((err = formatSql(&sql,
                       "SELECT isin_id FROM fut_sess_contents WHERE code_vcb = '%q' AND sess_id = %d",
                       row.code_vcb.c_str(), session_.sess_id)) != 0 ||
      (err = addIsinsOf(FUT_INFO, sql, session_.sess_id, &futures_)) != 0)
    return err;
  if ((err = formatSql(&sql,
                       "SELECT isin_id FROM opt_sess_contents WHERE code_vcb = '%q' AND sess_id = %d",
                       row.code_vcb.c_str(), session_.opt_sess_id)) != 0)
    return err;
  return addIsinsOf(OPT_INFO, sql, session_.opt_sess_id, &options_);
}

// An unchanged rate, or no USR codes at all, queues nothing. Otherwise every futures and option
// series priced in any USR code in the current sessions is queued for all clients.
TqErr CVmCalc::onRateRow(TqDBRecord* record) {
  TQLOG_GATED(TqLogInfoEx, kLog, "On new usd online");
  UsdOnline row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0 || isDeletion(row.replAct)) return err;
  UsdOnline stored;
  bool found = false;
  if ((err = md_.findUsdOnline(&stored, &found)) != 0) return err;
  TqBCDII storedRate = stored.rate.get(), rate = row.rate.get();
  if (found && TqBCDIICmp(&storedRate, &rate) == 0) return 0;
  TQLOG_GATED(TqLogInfoEx, kLog, "OnNewUsdOnline changed");
  std::string codes;
  if ((err = readCodeList(data_, FUT_INFO, "SELECT DISTINCT code_vcb  FROM fut_vcb WHERE curr = 'USR'",
                          &codes)) != 0 ||
      codes.empty())
    return err;
  // The list holds one quoted literal per code (its quotes doubled) and is as long as the
  // table makes it: these statements are not held to the length of a where text.
  std::string sql = "SELECT isin_id  FROM fut_sess_contents WHERE code_vcb IN (" + codes +
                    ") AND sess_id = " + std::to_string(session_.sess_id);
  if ((err = addIsinsOf(FUT_INFO, sql, session_.sess_id, &futures_)) != 0) return err;
  sql = "SELECT isin_id  FROM opt_sess_contents WHERE code_vcb IN (" + codes +
        ") AND sess_id = " + std::to_string(session_.opt_sess_id);
  return addIsinsOf(OPT_INFO, sql, session_.opt_sess_id, &options_);
}

// Reads column 0 of each result row as isin_id and queues it for all clients under sess_id. A
// failed field read returns its error from the callback.
TqErr CVmCalc::addIsinsOf(StreamTag tag, const std::string& sql, int32_t sess_id, VmList* list) {
  return forEachStatementRecord(data_, tag, sql.c_str(), [&](TqDBRecord* record) -> TqErr {
    int32_t isin_id = 0;
    TqErr err = TqDBGetFieldByIndexWithoutSchemeINT32(record, 0, &isin_id);
    if (err == 0) addVmItem(list, isin_id, sess_id, "");
    return err;
  });
}

// --------------------------------------------------------------- session and events

TqErr CVmCalc::loadSession() {
  // A failed read keeps session_ unchanged. Otherwise the session is set even when sess_id comes
  // back 0, which only warns.
  SessionRow newest;
  TqErr err =
      forEachSessionRow(data_, FUT_INFO, "SELECT sess_id,opt_sess_id,cleared FROM session", &newest);
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Couldn't install session from db");
    return err;
  }
  setSession(newest.sess_id, newest.opt_sess_id, newest.cleared);
  if (newest.sess_id == 0)
    TQLOG_GATED(TqLogWarningEx, kLog,
                " Couldn't get  session table rec's from db. No current session");
  return 0;
}

// A lookup error marks the slot's sess_id -1. "Not found" keeps the slot's event but sets replID
// and replRev to 0 and records sess_id. A found event replaces the slot.
TqErr CVmCalc::readSysEvent(StreamTag tag, int32_t sess_id) {
  SysEvent& slot = slots_[slotOf(tag)];
  SysEvent read = slot;
  bool found = false;
  TqErr err = md_.findSysEvent(tag, sess_id, &read, &found);
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't read sys event from db");
    slot.sess_id = -1;
    return err;
  }
  if (!found) {
    // The slot names the session but holds no event of it.
    slot.replID = 0;
    slot.replRev = 0;
    slot.sess_id = sess_id;
    return 0;
  }
  slot = read;
  TQLOG_GATED(TqLogInfoEx, kLog, "VM. SysEvent stream '%s' id %I64d sess %d readed from DB",
              streamNameOf(tag), slot.event_id, slot.sess_id);
  return 0;
}

// Queues a series for all clients after a new volatility result, but only while VM is valid and
// only for the current option session.
TqErr CVmCalc::addOptionAfterVolat(int32_t isin_id, int32_t sess_id) {
  if (vmValid_ && sess_id == session_.opt_sess_id) addVmItem(&options_, isin_id, sess_id, "");
  return 0;
}

// ----------------------------------------------------------------------------- output

TqErr CVmCalc::bindServer() { return output_->bind(); }

TqErr CVmCalc::unbindServer() { return output_->unbind(); }

// ------------------------------------------------------------------------------ gathering

TqErr CVmCalc::gatherPositions(const VmItem& item, bool isFut, PositionList* positions,
                               std::vector<Intercl>* intercls, bool* ok) {
  // On return, intercls holds one entry per position in the same order, so the margin calculation
  // pairs them by index. No positions gives *ok false and no error.
  intercls->clear();
  TqErr err = md_.readPositions(item.isin_id, item.client_code, positions);
  if (err != 0) return err;
  *ok = !positions->empty();
  if (!*ok) {
    const char* code = codeText(item.client_code);
    TQLOG_GATED(TqLogWarningEx, kLog,
                "VM.No data for %s isin %d sessid %d code %s:No positions isin %d code %s",
                isFut ? "fut" : "opt", item.isin_id, item.sess_id, code, item.isin_id, code);
    return 0;
  }
  for (const auto& position : *positions) {
    Intercl intercl;
    if ((err = md_.findIntercl(item.isin_id, position->client_code.c_str(), isFut, &intercl)) != 0)
      return err;
    intercls->push_back(intercl);
  }
  return 0;
}

// Lookups run in order: fut_sess_contents, fut common, fut_ts_cons, fut_vcb by the contract's
// code, usd_online only for USR, then positions. A missing row logs and returns 0 with *ok false,
// so runPass skips the series. Only lookup errors stop the pass.
TqErr CVmCalc::gatherFutures(const VmItem& item, FutVmContext* k, bool* ok) {
  *ok = false;
  k->positions.clear();
  k->intercls.clear();
  const char* code = codeText(item.client_code);
  bool found = false;
  TqErr err = md_.findFutSessContents(item.isin_id, item.sess_id, &k->futSess, &found);
  if (err != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogWarningEx, kLog,
                "VM.No data for fut isin %d sessid %d code %s: No futsesscontents isin %d sess_id %d",
                item.isin_id, item.sess_id, code, item.isin_id, item.sess_id);
    return 0;
  }
  if ((err = md_.findFutCommon(item.isin_id, item.sess_id, &k->common, &found)) != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogWarningEx, kLog,
                "VM.No data for fut isin %d sessid %d code %s: No futcommon  isin %d sess_id %d",
                item.isin_id, item.sess_id, code, item.isin_id, item.sess_id);
    return 0;
  }
  if ((err = md_.findFutTsCons(&k->tsCons, &found)) != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogWarningEx, kLog, "VM.No data for fut isin %d sessid %d code %s: No fut mko_cons",
                item.isin_id, item.sess_id, code);
    return 0;
  }
  if ((err = md_.findFutVcb(k->futSess.code_vcb.c_str(), &k->vcb, &found)) != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogWarningEx, kLog, "VM.No data for fut isin %d sessid %d code %s:No futvcb code_vcb %s",
                item.isin_id, item.sess_id, code, k->futSess.code_vcb.c_str());
    return 0;
  }
  if (isUsr(k->vcb.curr.c_str())) {
    if ((err = md_.findUsdOnline(&k->usd, &found)) != 0) return err;
    if (!found) {
      TQLOG_GATED(TqLogWarningEx, kLog,
                  "VM.No data for fut isin %d sessid %d code %s:No usd online for usr contract",
                  item.isin_id, item.sess_id, code);
      return 0;
    }
  }
  return gatherPositions(item, true, &k->positions, &k->intercls, ok);
}

// An option whose signs lack bit 2 returns *ok true and *eligible false, so runPass skips it
// without the "not all data" log. For example, signs 3 is eligible and signs 1 is not.
TqErr CVmCalc::gatherOption(const VmItem& item, OptVmContext* k, bool* ok, bool* eligible) {
  *ok = false;
  *eligible = false;
  k->positions.clear();
  k->intercls.clear();
  const char* code = codeText(item.client_code);
  bool found = false;
  TqErr err = md_.findOptSessContents(item.isin_id, item.sess_id, &k->optSess, &found);
  if (err != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogWarningEx, kLog,
                "VM.No data for opt isin %d sessid %d code %s:No optsesscontents isin %d sess_id ",
                item.isin_id, item.sess_id, code, item.isin_id);
    return 0;
  }
  // Only options marked in their signs carry a variation margin.
  *eligible = (k->optSess.signs & 2) != 0;
  if (!*eligible) {
    *ok = true;
    return 0;
  }
  // The underlying futures row is read in the current futures session, not in the option item's
  // session.
  int32_t futSess = session_.sess_id;
  int32_t futIsin = k->optSess.fut_isin_id;
  if ((err = md_.findFutSessContents(futIsin, futSess, &k->futSess, &found)) != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogWarningEx, kLog,
                "VM.No data for opt isin %d sessid %d code %s:No real futsesscontents isin %d sessid %d",
                item.isin_id, item.sess_id, code, futIsin, futSess);
    return 0;
  }
  TqBCDII limit = zero16_5(), price = zero16_5();
  // An empty prices_ counts as "not found" without an error, and the next check logs it.
  if ((err = prices_ ? prices_(item.isin_id, item.sess_id, &limit, &price, &found) : 0) != 0)
    return err;
  if (!prices_ || !found) {
    TQLOG_GATED(TqLogWarningEx, kLog,
                "VM.No data for opt isin %d sessid %d code %s:No volatPrice isin %d sess_id %d",
                item.isin_id, item.sess_id, code, item.isin_id, item.sess_id);
    return 0;
  }
  k->theorPriceLimit.set(limit);
  k->theorPrice.set(price);
  if ((err = md_.findFutTsCons(&k->tsCons, &found)) != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogWarningEx, kLog, "VM.No data for opt isin %d sessid %d code %s:No mko_cons",
                item.isin_id, item.sess_id, code);
    return 0;
  }
  if ((err = md_.findFutVcb(k->optSess.code_vcb.c_str(), &k->vcb, &found)) != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogWarningEx, kLog, "VM.No data for opt isin %d sessid %d code %s:No futvcb code_vcb %s",
                item.isin_id, item.sess_id, code, k->optSess.code_vcb.c_str());
    return 0;
  }
  if (isUsr(k->vcb.curr.c_str())) {
    if ((err = md_.findUsdOnline(&k->usd, &found)) != 0) return err;
    if (!found) {
      TQLOG_GATED(TqLogWarningEx, kLog,
                  "VM.No data for opt isin %d sessid %d code %s:No usd online for usr contract",
                  item.isin_id, item.sess_id, code);
      return 0;
    }
  }
  return gatherPositions(item, false, &k->positions, &k->intercls, ok);
}

// ----------------------------------------------------------------------------- the pass

TqErr CVmCalc::processList() {
  // The pending lists and the recalc flag are taken before any work, so items queued during the
  // pass, such as by addOptionAfterVolat, wait for the next pass.
  VmList options, futures;
  options.swap(options_);
  futures.swap(futures_);
  bool all = recalcAll_;
  recalcAll_ = false;
  TQLOG_GATED(TqLogInfoEx, kLog, "VM. Process List ");
  TqErr err;
  // A full recalculation drops the queued items and queues every series of both current sessions
  // for all clients.
  if (all) {
    options.clear();
    futures.clear();
    std::string sql;
    if ((err = formatSql(&sql, "SELECT isin_id FROM fut_sess_contents WHERE sess_id = %d",
                         session_.sess_id)) != 0 ||
        (err = addIsinsOf(FUT_INFO, sql, session_.sess_id, &futures)) != 0 ||
        (err = formatSql(&sql, "SELECT isin_id FROM opt_sess_contents WHERE sess_id = %d",
                         session_.opt_sess_id)) != 0 ||
        (err = addIsinsOf(OPT_INFO, sql, session_.opt_sess_id, &options)) != 0)
      return err;
  }
  if (options.empty() && futures.empty()) {
    TQLOG_GATED(TqLogInfoEx, kLog, "VM calculation list is empty");
    return 0;
  }
  // All writes of one pass are committed together. A failure in the pass or in the commit rolls
  // every write back.
  if ((err = output_->beginTransaction()) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't start transaction");
    return err;
  }
  // The pass reads the same few kinds of rows once per series and position.
  CMarketData::KeepPrepared keep(&md_);
  if ((err = runPass(options, futures)) != 0) {
    output_->rollback();
    return err;
  }
  if ((err = output_->commit()) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Commit failed.");
    output_->rollback();
    return err;
  }
  return 0;
}

// Options run first. Each option position's change is added under (futures isin, current futures
// session, client). For example, changes 1.5 and -0.5 of two options under futures 7 for client
// "A" sum to 1.00000. If futures 7 is in this pass with a position of "A", writeFutVm receives
// that sum. Otherwise addOptVmSum writes it at the end.
TqErr CVmCalc::runPass(const VmList& options, const VmList& futures) {
  std::map<SumKey, TqBCDII> sums;
  TqErr err;
  for (const VmItem& item : options) {
    OptVmContext k;
    bool ok = false, eligible = false;
    if ((err = gatherOption(item, &k, &ok, &eligible)) != 0) return err;
    if (!ok) {
      TQLOG_GATED(TqLogInfoEx, kLog, "VM. Not all data for calc opt vm isin %d sess_id %d code %s",
                  item.isin_id, item.sess_id, codeText(item.client_code));
      continue;
    }
    if (!eligible) continue;
    for (size_t i = 0; i < k.positions.size(); ++i) {
      TqBCDII vm = zero16_5(), vmReal = zero16_5(), change = zero16_5();
      const char* client = k.positions[i]->client_code.c_str();
      if ((err = calcOptVm(&vm, &vmReal, k, i)) != 0 ||
          (err = output_->writeOptVm(vm, vmReal, item.isin_id, item.sess_id, client, &change)) !=
              0)
        return err;
      // The key uses the current futures session, the same sess_id under which futures items are
      // queued, so the lookup in the futures loop can find it.
      SumKey key{k.optSess.fut_isin_id, session_.sess_id, client};
      auto it = sums.find(key);
      if (it == sums.end()) {
        sums.emplace(key, change);
      } else if ((err = bcdResultToError(TqBCDIIAdd(&it->second, &it->second, &change))) != 0) {
        return err;
      }
    }
  }
  for (const VmItem& item : futures) {
    FutVmContext k;
    bool ok = false;
    if ((err = gatherFutures(item, &k, &ok)) != 0) return err;
    if (!ok) {
      TQLOG_GATED(TqLogInfoEx, kLog, "VM. Not all data for calc fut vm isin %d sess_id %d code %s",
                  item.isin_id, item.sess_id, codeText(item.client_code));
      continue;
    }
    for (size_t j = 0; j < k.positions.size(); ++j) {
      const char* client = k.positions[j]->client_code.c_str();
      // Zero when no option change of this client falls under the series. A found sum is erased so
      // the final loop does not write it again.
      TqBCDII sum = zero16_5();
      auto it = sums.find(SumKey{item.isin_id, item.sess_id, client});
      if (it != sums.end()) {
        sum = it->second;
        sums.erase(it);
      }
      TqBCDII vm = zero16_5(), vmReal = zero16_5();
      if ((err = calcFutVm(&vm, &vmReal, k, j)) != 0 ||
          (err = output_->writeFutVm(vm, vmReal, sum, item.isin_id, item.sess_id, client)) != 0)
        return err;
    }
  }
  // Changes under futures series this pass did not compute.
  for (const auto& [key, sum] : sums)
    if ((err = output_->addOptVmSum(sum, std::get<0>(key), std::get<1>(key),
                                    std::get<2>(key).c_str())) != 0)
      return err;
  return 0;
}

// Sets the flag and runs the pass at once, so the queued lists are replaced by every series of
// both current sessions.
TqErr CVmCalc::recalcAll() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Vm. Recalculate whole db");
  recalcAll_ = true;
  TqErr err = processList();
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Process VM List failed");
    return err;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Vm. Recalculate whole db finished");
  return 0;
}

// Passes the current session ids to clearOldRows. The option table is cleared only when the
// futures table succeeded.
TqErr CVmCalc::deleteOldSessions() {
  TqErr err = clearOldRows(output_->connection(), output_->futVmTable(), session_.sess_id);
  if (err == 0)
    err = clearOldRows(output_->connection(), output_->optVmTable(), session_.opt_sess_id);
  if (err != 0) TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't delete old recs");
  return err;
}

}  // namespace volat
