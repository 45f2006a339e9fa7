/*
 * Tracks the option series, as (isin_id, sess_id) pairs, whose volatility must be recomputed, and
 * writes the recomputed values to an output table. onRecord routes each replicated record by table
 * name and stream tag to a handler that adds series to or removes them from pending_, often by
 * querying opt_sess_contents on the OPT_INFO stream through forEachPair. processList empties
 * pending_ into one output transaction. Once interval_ has passed since start_, recalcAll instead
 * queues every series. clearOldRows, called from deleteOldSessions, deletes output rows whose
 * session is older than a session-derived threshold.
 */
#include "tools/commonvolat/volat_calc.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/tick_count.h"
#include "tools/commonvolat/formulas.h"

namespace volat {
namespace {

constexpr const char* kLog = "volat";
// Type given to each TqBCDII in runPendingPass before it is zeroed.
constexpr uint16_t kD16_5 = TQBCDII_TYPE(16, 5);

// Runs a statement on a stream's database and hands columns 0 and 1 of every row, as 32-bit
// integers, to row(); end of data ends it.
template <typename RowFn>
TqErr forEachPair(IStreamDbProvider* app, StreamTag tag, const char* sql, RowFn row) {
  TqDBConnection* connection = nullptr;
  TqDBScheme* scheme = nullptr;
  TqErr err = app->getStreamDbConnection(tag, &connection, &scheme);
  if (err != 0) return err;
  TqDBRecordset* recordset = nullptr;
  // If the statement fails, the loop never runs and that error is returned; recordset stays null,
  // which the check on freeing allows for.
  err = TqDBSQLStatementToRecordset(connection, sql, &recordset, nullptr);
  while (err == 0) {
    err = TqDBRecordsetFetchNext(recordset);
    // Running out of rows is the normal end and is reported as success.
    if (err == TQERR_DB_EOF) {
      err = 0;
      break;
    }
    if (err != 0) break;
    TqDBRecord* record = nullptr;
    if ((err = TqDBGetRecordFromRecordset(recordset, &record)) != 0) break;
    int32_t a = 0, b = 0;
    err = TqDBGetFieldByIndexWithoutSchemeINT32(record, 0, &a);
    if (err == 0) err = TqDBGetFieldByIndexWithoutSchemeINT32(record, 1, &b);
    // The record is freed before row() runs, so row() gets only the two copied integers.
    TqDBFreeRecord(record);
    // A failed field read ends the loop with that error; rows already passed to row() stay
    // handled.
    if (err == 0) row(a, b);
  }
  if (recordset) TqDBFreeRecordset(recordset);
  TqDBFreeConnection(connection);
  return err;
}

// The replIDs of the rows clearOldRows removes.
struct OldRows {
  // Rows are collected when sess_id is strictly below this value.
  int32_t minSess;
  std::vector<int64_t> ids;
};

// Callback for TqTBLEnumRecs. It copies the leading OutputRowHead out of the raw record with
// memcpy instead of casting the pointer, and returns 0 for every record.
uint32_t collectOldRow(uint32_t, void* record, void* user) {
  auto* old = static_cast<OldRows*>(user);
  OutputRowHead head;
  std::memcpy(&head, record, sizeof head);
  if (head.sess_id < old->minSess) old->ids.push_back(head.replID);
  return 0;
}

}  // namespace

// Collects all ids first and deletes them afterwards in one transaction. For example, minSess 41
// deletes rows with sess_id 40 and keeps those with 41.
TqErr clearOldRows(TqTblConnection* connection, TqTblTable* table, int32_t minSess) {
  OldRows old{minSess, {}};
  TqErr err = TqTBLEnumRecs(table, 0, 0, nullptr, nullptr, &collectOldRow, &old);
  if (err != 0) return err;
  // With nothing to delete, no transaction is opened and nothing is logged.
  if (old.ids.empty()) return 0;
  uint64_t size = 0;
  if ((err = TqTBLGetTableRecSize(table, &size)) != 0) return err;
  if (size < sizeof(OutputRowHead)) return TQERR_COMMON_INTERNAL_ERROR;
  if ((err = TqTBLBeginTransaction(connection)) != 0) return err;
  // The delete key is a zeroed buffer of record size with the replID copied into its first bytes.
  std::vector<uint8_t> key(static_cast<size_t>(size), 0);
  for (int64_t id : old.ids) {
    std::memcpy(key.data(), &id, sizeof id);
    if ((err = TqTBLDeleteRecord(table, 0, key.data())) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't delete record with id %I64d", id);
      // If the rollback also fails, its error is returned instead of the delete error.
      if (TqErr rb = TqTBLRollback(connection)) {
        TQLOG_GATED(TqLogErrorWithCodeEx, rb, kLog, "couldn't rollback");
        return rb;
      }
      return err;
    }
  }
  if ((err = TqTBLCommit(connection)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "couldn't commit");
    return err;
  }
  // This runs only after the commit, so a failure here returns an error even though the deletions
  // are already committed.
  if ((err = TqTBLClearDeleted(table)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't clear dleted");
    return err;
  }
  TqDBTableScheme* scheme = nullptr;
  if ((err = TqTBLGetSchemeFromTable(table, &scheme)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get sch from tbl");
    return err;
  }
  char name[257] = {};
  // One byte is held back so the zero-initialised buffer stays terminated.
  size_t nameSize = sizeof name - 1;
  err = TqSchemeGetTableName(scheme, name, &nameSize);
  // The scheme is freed before the error check, so it is released on both paths.
  TqSchemeFreeTableScheme(scheme);
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "couldn't get name");
    return err;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "Table '%s' records with sessid less then %d cleared", name,
              minSess);
  return 0;
}

// ------------------------------------------------------------------------ CVolatCalc

CVolatCalc::CVolatCalc(ICalculatorHost* app)
    : app_(app),
      md_(app),
      start_(platform::tickCount()),
      interval_(static_cast<uint32_t>(
          TqIniCustGetInt(TQINI_PROCESS, "options:app", "recalc_all_timer", 0))),
      output_(app) {
  // The ini default of 0 turns off the periodic full recalculation that recalcAllDue tests.
  if (interval_ != 0)
    TQLOG_GATED(TqLogInfoEx, kLog, "recalc all timer is set to %d", static_cast<int>(interval_));
  else
    TQLOG_GATED(TqLogWarningEx, kLog, "No recalculation all timeout specified");
}

CVolatCalc::~CVolatCalc() = default;

bool CVolatCalc::recalcAllDue() const {
  // Example: with interval_ 500 and start_ 1000, a tick count of 1500 makes a full recalculation
  // due.
  return interval_ != 0 && platform::tickCount() - start_ >= interval_;
}

TqErr CVolatCalc::onRecord(TqDBRecord* record, const char* table, CInputStream* stream,
                           bool preApply) {
  // A whole recalculation that is due covers the record.
  if (recalcAllDue()) return 0;
  // Records that arrive while any volatility stream is offline are dropped, not queued.
  if (!app_->allVolatStreamsOnline()) return 0;
  StreamTag tag = stream->tag();
  if (std::strcmp(table, "common") == 0 && tag == OPT_COMMON) return onOptCommon(record);
  if (std::strcmp(table, "common") == 0 && tag == FUT_COMMON)
    return preApply ? onFutCommon(record) : 0;
  if (std::strcmp(table, "opt_sess_contents") == 0) return onOptSessContents(record);
  if (std::strcmp(table, "fut_instruments") == 0) return preApply ? onFutInstrument(record) : 0;
  if (std::strcmp(table, "volat_coeff") == 0) return onVolatCoeff(record);
  if (std::strcmp(table, "session") == 0)
    TQLOG_GATED(TqLogInfoEx, kLog, " OnNewSessionRec");
  return 0;
}

TqErr CVolatCalc::onOptSessContents(TqDBRecord* record) {
  OptSessContents row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0) return err;
  TQLOG_GATED(TqLogInfoEx, kLog, " OnNewOptSessContents");
  // Unlike onOptCommon, a deleted row here leaves pending_ unchanged.
  if (row.replAct == 0) pending_.insert({row.isin_id, row.sess_id});
  return 0;
}

TqErr CVolatCalc::onOptCommon(TqDBRecord* record) {
  OptCommonRec row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0) return err;
  TQLOG_GATED(TqLogInfoEx, kLog, "OnNewOptCommonRec");
  if (row.replAct == 0) {
    pending_.insert({row.isin_id, row.sess_id});
  } else {
    TQLOG_GATED(TqLogInfoEx, kLog, " Opt common rec deleted isin = %d sess_id = %d", row.isin_id,
                row.sess_id);
    // Erasing a pair that is not pending does nothing.
    pending_.erase({row.isin_id, row.sess_id});
  }
  return 0;
}

TqErr CVolatCalc::onFutCommon(TqDBRecord* record) {
  FutCommonRec row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  // A deleted row returns err, which is 0 there, so deletions are ignored without error.
  if (err != 0 || row.replAct != 0) return err;
  // The stream's database still holds the previous version: only a new futures price moves the
  // options (a change of old_kotir or cur_kotir_real alone does not).
  FutCommonRec stored;
  bool found = false;
  if ((err = md_.findFutCommon(row.isin_id, row.sess_id, &stored, &found)) != 0) return err;
  if (found) {
    TqBCDII before = stored.cur_kotir.get(), now = row.cur_kotir.get();
    if (TqBCDIICmp(&before, &now) == 0) return 0;
  }
  SessionRec session;
  if ((err = md_.findSession(row.sess_id, &session, &found)) != 0) return err;
  std::string sql;
  // A known session limits the options to that session's opt_sess_id. Otherwise every session
  // holding this future is queued.
  if (found)
    err = formatSql(&sql,
                    "SELECT isin_id, sess_id FROM opt_sess_contents WHERE fut_isin_id = %d AND "
                    "sess_id = %d",
                    row.isin_id, session.opt_sess_id);
  else
    err = formatSql(&sql, "SELECT isin_id, sess_id FROM opt_sess_contents WHERE fut_isin_id = %d",
                    row.isin_id);
  return err != 0 ? err : addRows(sql.c_str());
}

TqErr CVolatCalc::onFutInstrument(TqDBRecord* record) {
  FutInstrument row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0) return err;
  TQLOG_GATED(TqLogInfoEx, kLog, " OnNewFutInstrument ");
  if (row.replAct != 0) return 0;
  // Only a new instrument brings new bounds to options that had none.
  FutInstrument stored;
  bool found = false;
  // Returns the lookup error, or 0 when the instrument is already stored and nothing changes.
  if ((err = md_.findFutInstrument(row.isin_id, &stored, &found)) != 0 || found) return err;
  std::string sql;
  if ((err = formatSql(&sql, "SELECT isin_id, sess_id FROM opt_sess_contents where base_isin_id = %d",
                       row.isin_id)) != 0)
    return err;
  return addRows(sql.c_str());
}

TqErr CVolatCalc::onVolatCoeff(TqDBRecord* record) {
  VolatCoeffRec row;
  TqErr err = copyRecordToImage(record, sizeof row, &row);
  if (err != 0) return err;
  TQLOG_GATED(TqLogInfoEx, kLog, " OnNewVolatCoeffRec");
  // Any new coefficient row re-queues all options on that base instrument, with no comparison to
  // the stored value.
  if (row.replAct != 0) return 0;
  std::string sql;
  if ((err = formatSql(&sql, "SELECT isin_id, sess_id FROM opt_sess_contents where base_isin_id = %d",
                       row.isin_id)) != 0)
    return err;
  return addRows(sql.c_str());
}

// pending_ is a set, so repeated pairs merge. A query that fails midway keeps the pairs inserted
// before the failure.
TqErr CVolatCalc::addRows(const char* sql) {
  return forEachPair(app_, OPT_INFO, sql,
                     [&](int32_t isin_id, int32_t sess_id) { pending_.insert({isin_id, sess_id}); });
}

TqErr CVolatCalc::processList() {
  // recalcAll calls back into processList. The recursion stops because recalcAll resets start_
  // first, so recalcAllDue is false on the second call.
  if (recalcAllDue()) return recalcAll();
  if (pending_.empty()) {
    TQLOG_GATED(TqLogInfoEx, kLog, "volat recalculation list is empty");
    return 0;
  }
  TqErr err = output_.beginTransaction();
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't start transaction");
    return err;
  }
  // The pass reads the same few kinds of rows once per series.
  CMarketData::KeepPrepared keep(&md_);
  if ((err = runPendingPass()) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Process list failed");
    // The rollback result is ignored. The series of the failed pass were already swapped out of
    // pending_ and are not put back.
    output_.rollback();
    return err;
  }
  if ((err = output_.commit()) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Commit failed.");
    output_.rollback();
    return err;
  }
  return 0;
}

TqErr CVolatCalc::runPendingPass() {
  TQLOG_GATED(TqLogInfoEx, kLog, "Process list size begin %d", static_cast<int>(pending_.size()));
  // Series marked while the pass runs wait for the next one.
  std::set<Series> work;
  work.swap(pending_);
  // Going offline here discards the swapped-out series, and the caller commits an empty
  // transaction.
  if (!app_->allVolatStreamsOnline()) return 0;
  for (const Series& s : work) {
    TqBCDII volat, priceLimit, priceReal;
    // Each series starts from fresh zeroed values, so nothing carries over from the previous
    // series.
    for (TqBCDII* v : {&volat, &priceLimit, &priceReal}) {
      TqBCDIIInit(v, kD16_5);
      TqBCDIISetZero(v);
    }
    bool found = false;
    TqErr err = getVolatAndPrices(&md_, &volat, &priceLimit, &priceReal, &found, s.first, s.second);
    if (err != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Get volat failed");
      // The first failure ends the pass, and the remaining series of work are not written.
      return err;
    }
    if (!found) {
      TQLOG_GATED(TqLogWarningEx, kLog, "no data for volat; isin %d sess_id %d", s.first, s.second);
      // A series with no data is skipped without an error and is not requeued.
      continue;
    }
    if ((err = output_.writeVolat(s.first, s.second, volat, priceLimit, priceReal)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Update volat failed");
      return err;
    }
  }
  return 0;
}

TqErr CVolatCalc::recalcAll() {
  TQLOG_GATED(TqLogInfoEx, kLog, "volat recalculation all");
  pending_.clear();
  // start_ is reset before processList so the next interval counts from here.
  start_ = platform::tickCount();
  TqErr err = addRows("SELECT isin_id,sess_id FROM opt_sess_contents");
  if (err != 0) return err;
  if ((err = processList()) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                " failed to process list while recalculating whole db");
    return err;
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "recalculation all finished");
  return 0;
}

// The threshold is opt_sess_id - 1 from the session row that forEachSessionRow leaves in newest.
// For opt_sess_id 42, rows with sess_id up to 40 are deleted and 41 and 42 are kept.
TqErr CVolatCalc::deleteOldSessions() {
  SessionRow newest;
  TqErr err = forEachSessionRow(app_, FUT_INFO, "SELECT sess_id,opt_sess_id,cleared FROM session",
                                &newest);
  if (err != 0) return err;
  // Nothing is stored before the output exists.
  if (!output_.initialised()) return 0;
  if ((err = clearOldRows(output_.connection(), output_.volatTable(), newest.opt_sess_id - 1)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't delete old recs");
    return err;
  }
  return 0;
}

}  // namespace volat
