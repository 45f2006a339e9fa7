#include "tools/commonvolat/market_data.h"

#include <cstdarg>

namespace volat {
namespace {

constexpr const char* kLog = "volat";
// Longest where text or statement the reads format.
constexpr int kMaxSqlChars = 1024;

// Holds what one read opens and releases it in the order recordset, where clause, table,
// table scheme, connection on every path.
struct ReadHandles {
  TqDBConnection* connection = nullptr;
  TqDBScheme* scheme = nullptr;  // the stream's, borrowed
  TqDBTableScheme* table = nullptr;
  TqDBTable* opened = nullptr;
  TqDBClausePart* where = nullptr;
  TqDBRecordset* recordset = nullptr;

  ~ReadHandles() {
    if (recordset) TqDBFreeRecordset(recordset);
    if (where) TqDBFreeWhere(where);
    if (opened) TqDBCloseTable(opened);
    if (table) TqSchemeFreeTableScheme(table);
    if (connection) TqDBFreeConnection(connection);
  }
};

// Opens a recordset over the table's rows that meet the where text (none when empty).
TqErr openTableRows(IStreamDbProvider* app, const char* tableName, const char* where, StreamTag tag,
                    ReadHandles* h) {
  TqErr err = app->getStreamDbConnection(tag, &h->connection, &h->scheme);
  if (err != 0) return err;
  if ((err = TqSchemeGetTableByName(h->scheme, tableName, &h->table)) != 0) return err;
  if ((err = TqDBOpenTable(h->connection, h->table, &h->opened)) != 0) return err;
  if (where && *where && (err = TqDBCreateWhere(where, h->connection, &h->where)) != 0) return err;
  return TqDBCreateRecordsetWithRecordsetScheme(&h->recordset, h->table, h->connection, h->where,
                                                nullptr);
}

// Runs a statement on the stream's database and calls row(record) for every row until end of
// data or a failure.
template <typename RowFn>
TqErr forEachStatementRow(IStreamDbProvider* app, StreamTag tag, const char* sql, RowFn row) {
  ReadHandles h;
  TqErr err = app->getStreamDbConnection(tag, &h.connection, &h.scheme);
  if (err != 0) return err;
  if ((err = TqDBSQLStatementToRecordset(h.connection, sql, &h.recordset, nullptr)) != 0)
    return err;
  for (;;) {
    err = TqDBRecordsetFetchNext(h.recordset);
    if (err == TQERR_DB_EOF) return 0;
    if (err != 0) return err;
    TqDBRecord* record = nullptr;
    if ((err = TqDBGetRecordFromRecordset(h.recordset, &record)) != 0) return err;
    err = row(record);
    TqDBFreeRecord(record);
    if (err != 0) return err;
  }
}

}  // namespace

TqErr copyRecordToImage(TqDBRecord* record, size_t size, void* image) {
  TqDBTableScheme* table = nullptr;
  TqErr err = TqDBGetSchemeFromRecord(record, &table);
  if (err != 0) return err;
  TqDBRecord* copy = nullptr;
  size_t imageSize = size;
  err = TqRecordCreateInMemoryEx(&copy, table, nullptr, &imageSize, image);
  if (err == 0) err = TqRecordBlindCopyRecord(copy, record);
  TqRecordFree(copy);
  TqSchemeFreeTableScheme(table);
  return err;
}

TqErr formatSql(std::string* out, const char* format, ...) {
  // One byte more than the limit shows a text that would pass it.
  char buffer[kMaxSqlChars + 2];
  va_list args;
  va_start(args, format);
  int n = TqSysVSNPrintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0 || n > kMaxSqlChars) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                "SQL text longer than %d characters;format '%s'", kMaxSqlChars, format);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  out->assign(buffer, static_cast<size_t>(n));
  return 0;
}

TqErr CMarketData::readFirst(const char* table, const char* where, StreamTag tag,
                             const RowFn& onRow, bool* found) {
  *found = false;
  ReadHandles h;
  TqErr err = openTableRows(app_, table, where, tag, &h);
  if (err != 0) return err;
  err = TqDBRecordsetFetchNext(h.recordset);
  if (err == TQERR_DB_EOF) return 0;
  if (err != 0) return err;
  // The row is the recordset's: it is handed over and released while the connection is still
  // held, since the connection's last reference must be the one TqDBFreeConnection drops.
  TqDBRecord* record = nullptr;
  if ((err = TqDBGetRecordFromRecordset(h.recordset, &record)) != 0) return err;
  *found = true;
  err = onRow(record);
  TqDBFreeRecord(record);
  return err;
}

TqErr CMarketData::lookup(const char* table, const char* where, StreamTag tag, size_t size,
                          void* image, bool* found) {
  return readFirst(
      table, where, tag, [&](TqDBRecord* record) { return copyRecordToImage(record, size, image); },
      found);
}

TqErr CMarketData::findOptSessContents(int32_t isin_id, int32_t sess_id, OptSessContents* out,
                                       bool* found) {
  std::string where;
  TqErr err = formatSql(&where, "isin_id = %d AND sess_id = %d", isin_id, sess_id);
  if (err != 0) return err;
  return lookup("opt_sess_contents", where.c_str(), OPT_INFO, sizeof *out, out, found);
}

TqErr CMarketData::findFutSessContents(int32_t isin_id, int32_t sess_id, FutSessContents* out,
                                       bool* found) {
  std::string where;
  TqErr err = formatSql(&where, "isin_id = %d AND sess_id = %d", isin_id, sess_id);
  if (err != 0) return err;
  return lookup("fut_sess_contents", where.c_str(), FUT_INFO, sizeof *out, out, found);
}

TqErr CMarketData::findFutVcb(const char* code_vcb, FutVcb* out, bool* found) {
  std::string where;
  TqErr err = formatSql(&where, "code_vcb = '%q'", code_vcb);
  if (err != 0) return err;
  return lookup("fut_vcb", where.c_str(), FUT_INFO, sizeof *out, out, found);
}

TqErr CMarketData::findSession(int32_t sess_id, SessionRec* out, bool* found) {
  std::string where;
  TqErr err = formatSql(&where, "sess_id = %d", sess_id);
  if (err != 0) return err;
  return lookup("session", where.c_str(), FUT_INFO, sizeof *out, out, found);
}

TqErr CMarketData::findVolatCoeff(int32_t isin_id, VolatCoeffRec* out, bool* found) {
  std::string where;
  TqErr err = formatSql(&where, "isin_id = %d", isin_id);
  if (err != 0) return err;
  return lookup("volat_coeff", where.c_str(), VOLAT_COEFF, sizeof *out, out, found);
}

TqErr CMarketData::findFutTsCons(FutTsCons* out, bool* found) {
  return lookup("fut_ts_cons", "", FUT_INFO, sizeof *out, out, found);
}

TqErr CMarketData::findFutInstrument(int32_t isin_id, FutInstrument* out, bool* found) {
  std::string where;
  TqErr err = formatSql(&where, "isin_id = %d", isin_id);
  if (err != 0) return err;
  return lookup("fut_instruments", where.c_str(), FUT_INFO, sizeof *out, out, found);
}

TqErr CMarketData::findUsdOnline(UsdOnline* out, bool* found) {
  return lookup("usd_online", "ReplId = (SELECT max(ReplId) FROM usd_online WHERE id = 1)",
                FUT_INFO, sizeof *out, out, found);
}

TqErr CMarketData::findFutCommon(int32_t isin_id, int32_t sess_id, FutCommonRec* out, bool* found) {
  std::string where;
  TqErr err = formatSql(&where, "isin_id = %d AND sess_id = %d", isin_id, sess_id);
  if (err != 0) return err;
  return lookup("common", where.c_str(), FUT_COMMON, sizeof *out, out, found);
}

TqErr CMarketData::findSysEvent(StreamTag tag, int32_t sess_id, SysEvent* out, bool* found) {
  std::string where;
  TqErr err = formatSql(&where, "sess_id = %d AND event_type = 1", sess_id);
  if (err != 0) return err;
  return lookup("sys_events", where.c_str(), tag, sizeof *out, out, found);
}

TqErr CMarketData::findIntercl(int32_t isin_id, const char* client_code, bool isFut, Intercl* out) {
  std::string where;
  TqErr err = formatSql(&where, "isin_id = %d AND client_code = '%q'", isin_id, client_code);
  if (err != 0) return err;
  bool found = false;
  err = lookup(isFut ? "fut_intercl_info" : "opt_intercl_info", where.c_str(),
               isFut ? FUT_INFO : OPT_INFO, sizeof *out, out, &found);
  if (err != 0) return err;
  if (!found) {
    TQLOG_GATED(TqLogInfoEx, kLog, "No fut(%d) rezrvvm for isin %d code %s .Use null.",
                isFut ? 1 : 0, isin_id, client_code);
    out->vm_intercl = Dec<16, 2>();
  }
  return 0;
}

TqErr forEachSessionRow(IStreamDbProvider* app, StreamTag tag, const char* sql,
                        SessionRow* newest) {
  *newest = SessionRow();
  return forEachStatementRow(app, tag, sql, [&](TqDBRecord* record) -> TqErr {
    SessionRow row;
    TqErr err = TqDBGetFieldByIndexWithoutSchemeINT32(record, 0, &row.sess_id);
    if (err == 0) err = TqDBGetFieldByIndexWithoutSchemeINT32(record, 1, &row.opt_sess_id);
    if (err == 0) err = TqDBGetFieldByIndexWithoutSchemeINT8(record, 2, &row.cleared);
    if (err != 0) return err;
    if (row.sess_id > newest->sess_id) *newest = row;
    return 0;
  });
}

TqErr CMarketData::findSessionByOptSess(int32_t opt_sess_id, int32_t* futSess, bool* found) {
  *futSess = 0;
  *found = false;
  std::string sql;
  TqErr err = formatSql(
      &sql, "SELECT sess_id,opt_sess_id,cleared FROM session WHERE opt_sess_id = %d", opt_sess_id);
  if (err != 0) return err;
  SessionRow newest;
  if ((err = forEachSessionRow(app_, FUT_INFO, sql.c_str(), &newest)) != 0) return err;
  *futSess = newest.sess_id;
  *found = newest.sess_id != 0;
  return 0;
}

TqErr CMarketData::readPositions(int32_t isin_id, const char* client_code, PositionList* list) {
  list->clear();
  std::string where;
  TqErr err;
  if (client_code && *client_code) {
    if ((err = formatSql(&where, "isin_id = %d AND client_code = '%q'", isin_id, client_code)) != 0)
      return err;
    auto position = std::make_unique<Position>();
    bool found = false;
    if ((err = lookup("position", where.c_str(), POSITION, sizeof(Position), position.get(),
                      &found)) != 0)
      return err;
    if (found) list->push_back(std::move(position));
    return 0;
  }
  if ((err = formatSql(&where, "isin_id = %d", isin_id)) != 0) return err;
  ReadHandles h;
  if ((err = openTableRows(app_, "position", where.c_str(), POSITION, &h)) != 0) return err;
  for (;;) {
    err = TqDBRecordsetFetchNext(h.recordset);
    if (err == TQERR_DB_EOF) return 0;
    if (err != 0) return err;
    TqDBRecord* record = nullptr;
    if ((err = TqDBGetRecordFromRecordset(h.recordset, &record)) != 0) return err;
    auto position = std::make_unique<Position>();
    err = copyRecordToImage(record, sizeof(Position), position.get());
    TqDBFreeRecord(record);
    if (err != 0) return err;
    list->push_back(std::move(position));
  }
}

TqErr readCodeList(IStreamDbProvider* app, StreamTag tag, const char* sql, std::string* text) {
  text->clear();
  text->reserve(kMaxSqlChars);
  return forEachStatementRow(app, tag, sql, [&](TqDBRecord* record) -> TqErr {
    char code[27] = {};
    size_t size = sizeof code;
    TqErr err = TqDBGetFieldByIndexWithoutScheme(record, 0, code, &size, "c", 26, 0);
    if (err != 0) return err;
    text->append(text->empty() ? "'" : ",'");
    // The codes come from a replicated table: a quote in one must not end the literal.
    for (const char* p = code; *p; ++p) text->append(*p == '\'' ? 2 : 1, *p);
    text->push_back('\'');
    return 0;
  });
}

}  // namespace volat
