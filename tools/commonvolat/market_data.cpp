#include "tools/commonvolat/market_data.h"

#include <cstdarg>

#include "common/sql_names.h"

namespace volat {
namespace {

constexpr const char* kLog = "volat";
// Longest where text or statement the reads format.
constexpr int kMaxSqlChars = 1024;
// A text key of at most this many characters keeps any where text below within the limit
// however many quotes it holds; a longer one is measured by formatting the text inline.
constexpr size_t kShortTextKey = (kMaxSqlChars - 64) / 2;

// The reads by key. Each is a where text on a table of the stream's scheme (the record typed by
// the table's scheme) or, without a table, a whole statement read without scheme; @name marks
// a parameter, declared in params ("name,type") in the order of the key's values.
enum KeyedKind : int {
  kOptSessContents,
  kFutSessContents,
  kFutVcb,
  kSessionById,
  kVolatCoeff,
  kFutTsCons,
  kFutInstrument,
  kUsdOnline,
  kFutCommon,
  kSysEvent,
  kFutIntercl,
  kOptIntercl,
  kClientPosition,
  kSeriesPositions,
  kSessionsOfOptSess,
  kKeyedKinds
};

struct KeyedText {
  const char* table;
  const char* text;
  const char* params[2];
};

// Text parameters are declared as long as a where text may be: the limit is checked before.
constexpr KeyedText kKeyedTexts[kKeyedKinds] = {
    {"opt_sess_contents", "isin_id = @isin_id AND sess_id = @sess_id", {"isin_id,i4", "sess_id,i4"}},
    {"fut_sess_contents", "isin_id = @isin_id AND sess_id = @sess_id", {"isin_id,i4", "sess_id,i4"}},
    {"fut_vcb", "code_vcb = @code_vcb", {"code_vcb,c1024"}},
    {"session", "sess_id = @sess_id", {"sess_id,i4"}},
    {"volat_coeff", "isin_id = @isin_id", {"isin_id,i4"}},
    {"fut_ts_cons", "", {}},
    {"fut_instruments", "isin_id = @isin_id", {"isin_id,i4"}},
    {"usd_online", "ReplId = (SELECT max(ReplId) FROM usd_online WHERE id = 1)", {}},
    {"common", "isin_id = @isin_id AND sess_id = @sess_id", {"isin_id,i4", "sess_id,i4"}},
    {"sys_events", "sess_id = @sess_id AND event_type = 1", {"sess_id,i4"}},
    {"fut_intercl_info", "isin_id = @isin_id AND client_code = @client_code",
     {"isin_id,i4", "client_code,c1024"}},
    {"opt_intercl_info", "isin_id = @isin_id AND client_code = @client_code",
     {"isin_id,i4", "client_code,c1024"}},
    {"position", "isin_id = @isin_id AND client_code = @client_code",
     {"isin_id,i4", "client_code,c1024"}},
    {"position", "isin_id = @isin_id", {"isin_id,i4"}},
    {nullptr, "SELECT sess_id,opt_sess_id,cleared FROM session WHERE opt_sess_id = @opt_sess_id",
     {"opt_sess_id,i4"}},
};

// The stream tags a read may name (StreamTag values 0..6).
constexpr int kTags = 7;

// The SELECT of a table's fields, as the DB library builds it for the table's recordsets (the
// connection's hint 3 after the table's name), with the where text when there is one.
TqErr tableSelectText(TqDBConnection* connection, TqDBTableScheme* table, const char* name,
                      const char* where, std::string* out) {
  size_t count = 0;
  TqErr err = TqSchemeGetFieldCount(table, &count);
  if (err != 0) return err;
  if (count == 0) return TQERR_DB_EMPTY_SCHEME;
  std::string sql = "SELECT ";
  for (size_t i = 0; i < count; ++i) {
    FieldInfo info;
    if ((err = TqSchemeGetFieldInfoByIndex(table, i, &info)) != 0) return err;
    if (!tq::sqlNameAllowed(info.name)) return TQERR_COMMON_WRONG_ARGUMENTS;
    if (i) sql += ',';
    sql += tq::sqlIdentifier(info.name);
  }
  sql += " FROM " + tq::sqlIdentifier(name);
  char hint[64] = {};
  size_t size = sizeof hint;
  if (TqDBGetHint(connection, 3, hint, &size) == 0 && hint[0] != '\0')
    sql += std::string(" ") + hint + " ";
  if (*where) sql += std::string(" WHERE ") + where;
  *out = std::move(sql);
  return 0;
}

// The session row statement's columns: 0 and 1 as 32-bit integers, 2 as an 8-bit integer; the
// row is kept when its column 0 is above the newest one's.
TqErr takeIfNewer(TqDBRecord* record, SessionRow* newest) {
  SessionRow row;
  TqErr err = TqDBGetFieldByIndexWithoutSchemeINT32(record, 0, &row.sess_id);
  if (err == 0) err = TqDBGetFieldByIndexWithoutSchemeINT32(record, 1, &row.opt_sess_id);
  if (err == 0) err = TqDBGetFieldByIndexWithoutSchemeINT8(record, 2, &row.cleared);
  if (err != 0) return err;
  if (row.sess_id > newest->sess_id) *newest = row;
  return 0;
}

TqErr formatSqlV(std::string* out, const char* format, va_list args);

// A text key is refused as the where text with the text written inline would be: over the
// limit, with the same error line. Only a long text is formatted to tell.
TqErr checkTextKey(const char* text, const char* format, ...) {
  if (std::strlen(text) <= kShortTextKey) return 0;
  std::string where;
  va_list args;
  va_start(args, format);
  TqErr err = formatSqlV(&where, format, args);
  va_end(args);
  return err;
}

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

TqErr forEachStatementRecord(IStreamDbProvider* app, StreamTag tag, const char* sql,
                             const std::function<TqErr(TqDBRecord* record)>& row) {
  return forEachStatementRow(app, tag, sql, row);
}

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

namespace {

TqErr formatSqlV(std::string* out, const char* format, va_list args) {
  // One byte more than the limit shows a text that would pass it.
  char buffer[kMaxSqlChars + 2];
  int n = TqSysVSNPrintf(buffer, sizeof buffer, format, args);
  if (n < 0 || n > kMaxSqlChars) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_WRONG_ARGUMENTS, kLog,
                "SQL text longer than %d characters;format '%s'", kMaxSqlChars, format);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  out->assign(buffer, static_cast<size_t>(n));
  return 0;
}

}  // namespace

TqErr formatSql(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TqErr err = formatSqlV(out, format, args);
  va_end(args);
  return err;
}

// ------------------------------------------------------------------------- reads by key

// A value of a key: a 32-bit integer, or a text when text is set.
struct CMarketData::KeyValue {
  int32_t number = 0;
  const char* text = nullptr;
};

// The prepared query of one kind of read on one connection of a stream, with what it was made
// from. Released in the order query (with its parameter record), schemes, connection.
struct CMarketData::PreparedRead {
  TqDBConnection* connection = nullptr;
  TqDBTableScheme* table = nullptr;  // the result scheme; null for a statement
  TqDBTableScheme* params = nullptr;
  TqDBPreparedQuery* query = nullptr;
  TqDBRecord* values = nullptr;  // the query's parameter record, not referenced here
  TqDBRecordset* open = nullptr;  // the last found row's recordset, while kept
  TqDBRecord* copier = nullptr;   // an in-memory record on the table scheme, pointed at each image

  ~PreparedRead() { release(); }

  void release() {
    if (open) TqDBFreeRecordset(open);
    TqRecordFree(copier);
    open = nullptr;
    copier = nullptr;
    if (query) TqDBFreePreparedQuery(query);
    TqSchemeFreeTableScheme(params);
    TqSchemeFreeTableScheme(table);
    if (connection) TqDBFreeConnection(connection);
    query = nullptr;
    values = nullptr;
    params = nullptr;
    table = nullptr;
    connection = nullptr;
  }

  // Prepares the kind's text on the connection held, with the stream's scheme.
  TqErr make(const KeyedText& kind, TqDBScheme* scheme) {
    TqErr err;
    std::string sql;
    if (kind.table) {
      if ((err = TqSchemeGetTableByName(scheme, kind.table, &table)) != 0) return err;
      if ((err = tableSelectText(connection, table, kind.table, kind.text, &sql)) != 0) return err;
    } else {
      sql = kind.text;
    }
    if (kind.params[0]) {
      params = IntCreateTableScheme("key", 0);
      if (!params) return TQERR_COMMON_NO_MEMORY;
      for (const char* field : kind.params)
        if (field && (err = IntAddTextCbk(nullptr, "field", field, params)) != 0) return err;
    }
    return TqDBCreatePreparedQuery(&query, params ? &values : nullptr, connection, sql.c_str(),
                                   params);
  }

  // copyRecordToImage for a row of the table: the image record is made once and pointed at
  // each caller's image.
  TqErr copy(TqDBRecord* record, size_t size, void* image) {
    size_t imageSize = size;
    TqErr err = copier ? TqRecordReloadBufferInMemory(copier, &imageSize, image)
                       : TqRecordCreateInMemoryEx(&copier, table, nullptr, &imageSize, image);
    return err != 0 ? err : TqRecordBlindCopyRecord(copier, record);
  }

  TqErr bind(const KeyValue* key) {
    size_t count = 0;
    TqErr err = params ? TqSchemeGetFieldCount(params, &count) : 0;
    for (uint32_t i = 0; err == 0 && i < count; ++i) {
      const KeyValue& v = key[i];
      err = v.text ? TqDBSetFieldByIndex(values, i, v.text, std::strlen(v.text) + 1)
                   : TqDBSetFieldByIndex(values, i, &v.number, sizeof v.number);
    }
    return err;
  }
};

CMarketData::CMarketData(IStreamDbProvider* app) : app_(app) {}

CMarketData::~CMarketData() = default;

void CMarketData::releasePrepared() { prepared_.clear(); }

TqErr CMarketData::keyedRows(int kind, StreamTag tag, const KeyValue* key, bool firstOnly,
                             const KeyedRowFn& onRow, bool* found) {
  *found = false;
  TqDBConnection* connection = nullptr;
  TqDBScheme* scheme = nullptr;
  TqErr err = app_->getStreamDbConnection(tag, &connection, &scheme);
  if (err != 0) return err;
  if (tag < 0 || tag >= kTags) {
    TqDBFreeConnection(connection);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  if (prepared_.empty()) prepared_.resize(static_cast<size_t>(kKeyedKinds) * kTags);
  std::unique_ptr<PreparedRead>& slot = prepared_[static_cast<size_t>(kind) * kTags + tag];
  if (!slot) slot = std::make_unique<PreparedRead>();
  PreparedRead& p = *slot;
  if (p.connection == connection) {
    // The query holds this connection already.
    TqDBFreeConnection(connection);
  } else {
    p.release();
    p.connection = connection;
    err = p.make(kKeyedTexts[kind], scheme);
  }
  if (err == 0) err = p.bind(key);
  TqDBRecordset* recordset = nullptr;
  if (err == 0) err = TqDBExecutePreparedQuery(p.query, p.table, &recordset);
  while (err == 0) {
    err = TqDBRecordsetFetchNext(recordset);
    if (err == TQERR_DB_EOF) {
      err = 0;
      break;
    }
    if (err != 0) break;
    TqDBRecord* record = nullptr;
    if ((err = TqDBGetRecordFromRecordset(recordset, &record)) != 0) break;
    *found = true;
    err = onRow(p, record);
    TqDBFreeRecord(record);
    if (firstOnly) break;
  }
  // A kept read leaves its found row open (and drops the one before): see the header. The rows
  // go back before the query and its connection can.
  if (err == 0 && keepers_ > 0 && firstOnly && *found) std::swap(recordset, p.open);
  if (recordset) TqDBFreeRecordset(recordset);
  if (err != 0 || keepers_ == 0) p.release();
  return err;
}

TqErr CMarketData::keyedLookup(int kind, StreamTag tag, const KeyValue* key, size_t size,
                               void* image, bool* found) {
  return keyedRows(
      kind, tag, key, true,
      [&](PreparedRead& p, TqDBRecord* record) { return p.copy(record, size, image); }, found);
}

// -------------------------------------------------------------------------------- reads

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
  const KeyValue key[] = {{isin_id}, {sess_id}};
  return keyedLookup(kOptSessContents, OPT_INFO, key, sizeof *out, out, found);
}

TqErr CMarketData::findFutSessContents(int32_t isin_id, int32_t sess_id, FutSessContents* out,
                                       bool* found) {
  const KeyValue key[] = {{isin_id}, {sess_id}};
  return keyedLookup(kFutSessContents, FUT_INFO, key, sizeof *out, out, found);
}

TqErr CMarketData::findFutVcb(const char* code_vcb, FutVcb* out, bool* found) {
  TqErr err = checkTextKey(code_vcb, "code_vcb = '%q'", code_vcb);
  if (err != 0) return err;
  const KeyValue key[] = {{0, code_vcb}};
  return keyedLookup(kFutVcb, FUT_INFO, key, sizeof *out, out, found);
}

TqErr CMarketData::findSession(int32_t sess_id, SessionRec* out, bool* found) {
  const KeyValue key[] = {{sess_id}};
  return keyedLookup(kSessionById, FUT_INFO, key, sizeof *out, out, found);
}

TqErr CMarketData::findVolatCoeff(int32_t isin_id, VolatCoeffRec* out, bool* found) {
  const KeyValue key[] = {{isin_id}};
  return keyedLookup(kVolatCoeff, VOLAT_COEFF, key, sizeof *out, out, found);
}

TqErr CMarketData::findFutTsCons(FutTsCons* out, bool* found) {
  return keyedLookup(kFutTsCons, FUT_INFO, nullptr, sizeof *out, out, found);
}

TqErr CMarketData::findFutInstrument(int32_t isin_id, FutInstrument* out, bool* found) {
  const KeyValue key[] = {{isin_id}};
  return keyedLookup(kFutInstrument, FUT_INFO, key, sizeof *out, out, found);
}

TqErr CMarketData::findUsdOnline(UsdOnline* out, bool* found) {
  return keyedLookup(kUsdOnline, FUT_INFO, nullptr, sizeof *out, out, found);
}

TqErr CMarketData::findFutCommon(int32_t isin_id, int32_t sess_id, FutCommonRec* out, bool* found) {
  const KeyValue key[] = {{isin_id}, {sess_id}};
  return keyedLookup(kFutCommon, FUT_COMMON, key, sizeof *out, out, found);
}

TqErr CMarketData::findSysEvent(StreamTag tag, int32_t sess_id, SysEvent* out, bool* found) {
  const KeyValue key[] = {{sess_id}};
  return keyedLookup(kSysEvent, tag, key, sizeof *out, out, found);
}

TqErr CMarketData::findIntercl(int32_t isin_id, const char* client_code, bool isFut, Intercl* out) {
  TqErr err = checkTextKey(client_code, "isin_id = %d AND client_code = '%q'", isin_id, client_code);
  if (err != 0) return err;
  const KeyValue key[] = {{isin_id}, {0, client_code}};
  bool found = false;
  err = keyedLookup(isFut ? kFutIntercl : kOptIntercl, isFut ? FUT_INFO : OPT_INFO, key,
                    sizeof *out, out, &found);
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
  return forEachStatementRow(app, tag, sql,
                             [&](TqDBRecord* record) { return takeIfNewer(record, newest); });
}

TqErr CMarketData::findSessionByOptSess(int32_t opt_sess_id, int32_t* futSess, bool* found) {
  *futSess = 0;
  *found = false;
  const KeyValue key[] = {{opt_sess_id}};
  SessionRow newest;
  bool any = false;
  TqErr err = keyedRows(
      kSessionsOfOptSess, FUT_INFO, key, false,
      [&](PreparedRead&, TqDBRecord* record) { return takeIfNewer(record, &newest); }, &any);
  if (err != 0) return err;
  *futSess = newest.sess_id;
  *found = newest.sess_id != 0;
  return 0;
}

TqErr CMarketData::readPositions(int32_t isin_id, const char* client_code, PositionList* list) {
  list->clear();
  bool found = false;
  if (client_code && *client_code) {
    TqErr err =
        checkTextKey(client_code, "isin_id = %d AND client_code = '%q'", isin_id, client_code);
    if (err != 0) return err;
    const KeyValue key[] = {{isin_id}, {0, client_code}};
    auto position = std::make_unique<Position>();
    if ((err = keyedLookup(kClientPosition, POSITION, key, sizeof(Position), position.get(),
                           &found)) != 0)
      return err;
    if (found) list->push_back(std::move(position));
    return 0;
  }
  const KeyValue key[] = {{isin_id}};
  return keyedRows(
      kSeriesPositions, POSITION, key, false,
      [&](PreparedRead& p, TqDBRecord* record) -> TqErr {
        auto position = std::make_unique<Position>();
        TqErr err = p.copy(record, sizeof(Position), position.get());
        if (err == 0) list->push_back(std::move(position));
        return err;
      },
      &found);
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
