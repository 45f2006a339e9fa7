// Market data of the volatility calculator: reads of the input datastreams' databases.
//
// The calculators keep no copy of the market data. Every input datastream stores its tables
// in the database of its DB storage, and every figure a calculation needs is read from there
// when it is needed: one record by a key (copied into one of the structures below), or a
// column of rows by an SQL statement. A read takes a fresh handle of the stream's DB connection
// and runs its statement anew, so each figure is the one the database holds at that moment.
//
// The reads by key (the find members, readPositions, findSessionByOptSess) run one fixed text
// per kind with the key bound as parameters, prepared once (TqDBCreatePreparedQuery) on the
// stream's connection. Outside a KeepPrepared scope a read releases everything it made (recordset,
// query, schemes, connection) before it returns. Inside one (a calculator's pass) the queries
// stay from one read to the next, so the pass compiles each text once per stream connection,
// and each kind keeps its last found row open until it runs again or the scope ends: on SQLite
// an open statement holds the connection's read transaction, so the pass reads one state of
// each stream's database (the one of its first found row there), as a pass working from market
// data held in memory would, instead of taking and dropping the file's locks on every read.
// Rows the connection itself writes meanwhile are seen; another connection's are seen by the
// next scope. A query whose stream hands out another connection is made again on that one; a
// read that fails drops its query.
//
// Record copies: each structure holds the fields of its table's scheme (the fixed input schemes
// of the streams) in scheme order, laid out as the record library lays out an in-memory record
// on a caller's image: every field at the next multiple of its alignment (i8 and i4 4, t 2,
// c and d 1), the size rounded up to 4. A constructed structure holds zero decimals of their own
// types, null times, zero integers and empty texts; a read that finds nothing leaves it so.
//
// Failures are the DB and scheme calls' codes, returned unchanged; end of data is no failure.
// Single thread: the calculator's main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqSys.h"

namespace volat {

// The kind of an input datastream; the number is what the calculators use.
enum StreamTag : int32_t {
  OPT_COMMON = 0,
  FUT_COMMON = 1,
  NO_DATA = 2,
  VOLAT_COEFF = 3,
  POSITION = 4,
  FUT_INFO = 5,
  OPT_INFO = 6,
};

// What the reads need of the application: for a stream tag, a DB connection on that stream's
// database and the stream's scheme. The connection is the caller's (TqDBFreeConnection); the
// scheme stays the stream's. A tag without a stream fails with the application's code.
class IStreamDbProvider {
 public:
  virtual ~IStreamDbProvider() = default;
  virtual TqErr getStreamDbConnection(StreamTag tag, TqDBConnection** connection,
                                      TqDBScheme** scheme) = 0;
};

// A decimal field of a record image: the type word and the digit bytes of dP.S, unaligned.
// Read and written through a TqBCDII copy, never in place, since the image aligns it on 1.
template <int P, int S>
struct Dec {
  static constexpr uint16_t kType = TQBCDII_TYPE(P, S);
  static constexpr size_t kDigits = static_cast<size_t>(((S + 1) >> 1) + ((P - S + 1) >> 1));
  uint8_t bytes[2 + kDigits];

  Dec() {
    TqBCDII zero;
    TqBCDIIInit(&zero, kType);
    TqBCDIISetZero(&zero);
    set(zero);
  }
  TqBCDII get() const {
    TqBCDII v;
    std::memcpy(&v, bytes, sizeof bytes);
    return v;
  }
  // Stores v as it is: the caller gives a value of this field's type.
  void set(const TqBCDII& v) { std::memcpy(bytes, &v, sizeof bytes); }
};

// A text field cN: at most N characters and the NUL.
template <size_t N>
struct Text {
  char chars[N + 1] = {};
  const char* c_str() const { return chars; }
};

#pragma pack(push, 4)

// opt_sess_contents (OPT_INFO)
struct OptSessContents {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t sess_id = 0, isin_id = 0, fut_isin_id = 0;
  Dec<16, 5> old_kotir;
  int8_t put = 0;
  Dec<16, 5> strike, min_step, step_price;
  TqTIME d_exec_end = {};
  int32_t base_isin_id = 0;
  Text<25> code_vcb;
  int32_t signs = 0;
};

// fut_sess_contents (FUT_INFO)
struct FutSessContents {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t sess_id = 0, isin_id = 0;
  Dec<16, 5> min_step, step_price;
  TqTIME d_exp = {};
  int8_t is_percent = 0;
  Dec<6, 2> percent_rate;
  int32_t signs = 0;
  Dec<16, 5> old_step_price;
  int8_t vm_calc_type = 0;
  Text<25> code_vcb;
  Dec<16, 5> min_step_curr, step_price_curr;
};

// common of FutCommon (FUT_COMMON)
struct FutCommonRec {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0, sess_id = 0;
  Dec<16, 5> cur_kotir, old_kotir, cur_kotir_real;
  TqTIME local_time = {};
};

// common of OptCommon (OPT_COMMON)
struct OptCommonRec {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0, sess_id = 0;
  TqTIME local_time = {};
};

// fut_ts_cons (FUT_INFO): the clearing dates
struct FutTsCons {
  int64_t replID = 0, replRev = 0, replAct = 0;
  TqTIME date_last_clear = {}, date_last_open_day = {};
};

// usd_online (FUT_INFO)
struct UsdOnline {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int64_t id = 0;
  Dec<16, 4> rate;
};

// volat_coeff (VOLAT_COEFF): the smile coefficients of one base futures
struct VolatCoeffRec {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0;
  Dec<16, 10> s, a, b, c, d, e;
};

// fut_instruments (FUT_INFO): the volatility bounds
struct FutInstrument {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0;
  Dec<20, 15> volat_min, volat_max;
};

// fut_vcb (FUT_INFO)
struct FutVcb {
  int64_t replID = 0, replRev = 0, replAct = 0;
  Text<25> code_vcb;
  Text<3> curr;
  Text<7> client_code;
};

// position (POSITION)
struct Position {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0;
  Text<7> client_code;
  int8_t opt_type = 0;
  int32_t open_qty = 0, buys_qty = 0, sells_qty = 0;
  Dec<26, 2> net_volume_rur;
  Dec<26, 5> net_volume;
};

// fut_intercl_info (FUT_INFO) or opt_intercl_info (OPT_INFO)
struct Intercl {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0;
  Text<7> client_code;
  Dec<16, 2> vm_intercl;
};

// sys_events (FUT_INFO, OPT_INFO or POSITION)
struct SysEvent {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int64_t event_id = 0;
  int32_t sess_id = 0, event_type = 0;
};

// session (FUT_INFO)
struct SessionRec {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t sess_id = 0, opt_sess_id = 0;
  int8_t cleared = 0;
};

#pragma pack(pop)

// The newest row of a session statement.
struct SessionRow {
  int32_t sess_id = 0;
  int32_t opt_sess_id = 0;
  int8_t cleared = 0;
};

using PositionList = std::vector<std::unique_ptr<Position>>;

class CMarketData {
 public:
  // The provider (the application) outlives this object.
  explicit CMarketData(IStreamDbProvider* app);
  ~CMarketData();
  CMarketData(const CMarketData&) = delete;
  CMarketData& operator=(const CMarketData&) = delete;

  // Keeps the prepared queries of the reads by key, and their last found rows, while it lives
  // (scopes nest); the last one to end releases them, and with them their references to the
  // streams' connections. Hold it for a pass, not longer: while its rows are open a checkpoint
  // of the stream's database cannot go past their state.
  class KeepPrepared {
   public:
    explicit KeepPrepared(CMarketData* md) : md_(md) { ++md_->keepers_; }
    ~KeepPrepared() {
      if (--md_->keepers_ == 0) md_->releasePrepared();
    }
    KeepPrepared(const KeepPrepared&) = delete;
    KeepPrepared& operator=(const KeepPrepared&) = delete;

   private:
    CMarketData* md_;
  };

  // Hands the first row of the table (where text empty: no condition) to onRow and returns its
  // result, with *found 1; end of data gives *found 0 and 0. The row lives only during the
  // call: everything the read opened is released before readFirst returns.
  using RowFn = std::function<TqErr(TqDBRecord* record)>;
  TqErr readFirst(const char* table, const char* where, StreamTag tag, const RowFn& onRow,
                  bool* found);
  // readFirst, then the found row copied into the caller's image of size bytes.
  TqErr lookup(const char* table, const char* where, StreamTag tag, size_t size, void* image,
               bool* found);

  TqErr findOptSessContents(int32_t isin_id, int32_t sess_id, OptSessContents* out, bool* found);
  TqErr findFutSessContents(int32_t isin_id, int32_t sess_id, FutSessContents* out, bool* found);
  TqErr findFutVcb(const char* code_vcb, FutVcb* out, bool* found);
  TqErr findSession(int32_t sess_id, SessionRec* out, bool* found);
  TqErr findVolatCoeff(int32_t isin_id, VolatCoeffRec* out, bool* found);
  // The first row the table yields.
  TqErr findFutTsCons(FutTsCons* out, bool* found);
  TqErr findFutInstrument(int32_t isin_id, FutInstrument* out, bool* found);
  // The newest row of id 1.
  TqErr findUsdOnline(UsdOnline* out, bool* found);
  TqErr findFutCommon(int32_t isin_id, int32_t sess_id, FutCommonRec* out, bool* found);
  TqErr findSysEvent(StreamTag tag, int32_t sess_id, SysEvent* out, bool* found);
  // Never "not found": a missing row leaves vm_intercl zero (with an information line).
  TqErr findIntercl(int32_t isin_id, const char* client_code, bool isFut, Intercl* out);

  // The futures session of an option session: the highest sess_id of its session rows;
  // *found = (futSess != 0).
  TqErr findSessionByOptSess(int32_t opt_sess_id, int32_t* futSess, bool* found);
  // The position of one client (client_code not empty) or of every client of the series, in
  // recordset order; the list is emptied first.
  TqErr readPositions(int32_t isin_id, const char* client_code, PositionList* list);

  IStreamDbProvider* app() const { return app_; }

 private:
  struct KeyValue;
  struct PreparedRead;
  // Runs the read of that kind on the stream's database with the key's values bound and hands
  // its rows (only the first when firstOnly) to onRow; *found tells whether there was one.
  using KeyedRowFn = std::function<TqErr(PreparedRead& read, TqDBRecord* record)>;
  TqErr keyedRows(int kind, StreamTag tag, const KeyValue* key, bool firstOnly,
                  const KeyedRowFn& onRow, bool* found);
  TqErr keyedLookup(int kind, StreamTag tag, const KeyValue* key, size_t size, void* image,
                    bool* found);
  void releasePrepared();

  IStreamDbProvider* app_;
  // Per kind of read and stream tag; entries hold a prepared query only while kept.
  std::vector<std::unique_ptr<PreparedRead>> prepared_;
  int keepers_ = 0;
};

// Runs a statement on the stream's database: columns 0 and 1 as 32-bit integers, column 2 as
// an 8-bit integer; *newest is the row whose column 0 is strictly above every earlier one (the
// first of equal maxima), all zero without rows.
TqErr forEachSessionRow(IStreamDbProvider* app, StreamTag tag, const char* sql, SessionRow* newest);
// Runs a statement on the stream's database and lists column 0 of every row as quoted SQL
// literals: 'R1','R2' (a quote inside a code doubled); empty without rows.
TqErr readCodeList(IStreamDbProvider* app, StreamTag tag, const char* sql, std::string* text);

// Runs a statement on the stream's database and hands every row to row (which must not keep
// it) until end of data (0) or the first failure, which is the result.
TqErr forEachStatementRecord(IStreamDbProvider* app, StreamTag tag, const char* sql,
                             const std::function<TqErr(TqDBRecord* record)>& row);
// Copies a record of one of the input schemes into the caller's image of size bytes (one of the
// structures above), through an in-memory record on it.
TqErr copyRecordToImage(TqDBRecord* record, size_t size, void* image);

// Formats a where text or statement of at most 1024 characters, with the printf engine of the
// core library (%q doubles the quotes of a text). A longer text is refused with
// COMMON:WRONG_ARGUMENTS rather than cut.
TqErr formatSql(std::string* out, const char* format, ...);

}  // namespace volat
