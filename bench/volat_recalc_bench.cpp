// The volatility calculator's whole recalculation against a plain loop doing the same work.
//
// Market: 10,000 option series over 100 futures (one futures session, 20 base futures with
// coefficients and instruments), in four SQLite files laid out as the calculator's input
// streams store them.
//
// Calculator: CVolatCalc::recalcAll, as the program runs it: every series listed from
// opt_sess_contents, each series' figures read afresh through the DB library and the SQLite3
// driver (the option series, the futures session, the instrument, the futures quote, the
// coefficients), the formulas, and the result compared with the volatility output (the ISAM
// cache over an in-memory database) in one transaction, written only when it changed.
//
// Reference: the same reads through the sqlite3 C API with statements prepared once, the same
// formulas (calcSeries on the same decimal inputs), and the results kept in a std::map, written
// only when changed.
//
// Both sides run with the wall clock frozen, so after the first run every series finds its
// stored values and nothing is written. Target: recalcAll within 2 times the reference; the
// summary prints the ratio and the series per second of each side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

#include "TqDB.h"
#include "TqReplServer.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "bench_report.h"
#include "platform/clock.h"
#include "tools/commonvolat/formulas.h"
#include "tools/commonvolat/input_stream.h"
#include "tools/commonvolat/volat_calc.h"

namespace {

constexpr int kSeries = 10000;
constexpr int kFutures = 100;
constexpr int kBases = 20;
constexpr uint16_t kD16_5 = TQBCDII_TYPE(16, 5);

// The wall clock frozen at one instant (the monotonic clock runs on).
struct timespec frozenWall() { return {1797000000, 0}; }
uint64_t systemMonotonic() { return platform::systemClockSource().monotonicNs(); }
const platform::ClockSource kFrozen{&systemMonotonic, &frozenWall};

// ------------------------------------------------------------------ the market files

struct Files {
  std::string dir;
  std::string optInfo, futInfo, futCommon, coeff;
};

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

void makeFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
  exec(db, "BEGIN;" + sql + "COMMIT;");
  sqlite3_close(db);
}

const Files& files() {
  static const Files f = [] {
    Files r;
    char tmpl[] = "/tmp/volatrecalcXXXXXX";
    r.dir = mkdtemp(tmpl);
    r.optInfo = r.dir + "/optinfo.db";
    r.futInfo = r.dir + "/futinfo.db";
    r.futCommon = r.dir + "/futcommon.db";
    r.coeff = r.dir + "/coeff.db";
    std::string sql =
        "CREATE TABLE opt_sess_contents (replID INTEGER, replRev INTEGER, replAct INTEGER, "
        "sess_id INTEGER, isin_id INTEGER, fut_isin_id INTEGER, old_kotir TEXT, put INTEGER, "
        "strike TEXT, min_step TEXT, step_price TEXT, d_exec_end TEXT, base_isin_id INTEGER, "
        "code_vcb TEXT, signs INTEGER);"
        "CREATE TABLE opt_intercl_info (replID INTEGER, replRev INTEGER, replAct INTEGER, "
        "isin_id INTEGER, client_code TEXT, vm_intercl TEXT);"
        "CREATE TABLE sys_events (replID INTEGER, replRev INTEGER, replAct INTEGER, "
        "event_id INTEGER, sess_id INTEGER, event_type INTEGER);"
        // The unique index of the option series, as the stream's scheme has it.
        "CREATE UNIQUE INDEX osc_isin_sess ON opt_sess_contents (isin_id, sess_id);";
    for (int i = 0; i < kSeries; ++i) {
      int fut = 4000 + i % kFutures;
      int strike = 100000 + 2500 * (i / kFutures % 16 - 8);
      char row[256];
      std::snprintf(row, sizeof row,
                    "INSERT INTO opt_sess_contents VALUES (%d, %d, 0, 300, %d, %d, '0', %d, '%d', "
                    "'10', '2', '2027-%02d-15 00:00:00.000', %d, 'V', 2);",
                    i + 1, i + 1, 10000 + i, fut, i & 1, strike, 1 + i % 12,
                    9000 + fut % kBases);
      sql += row;
    }
    makeFile(r.optInfo, sql);

    sql =
        "CREATE TABLE session (replID INTEGER, replRev INTEGER, replAct INTEGER, sess_id INTEGER, "
        "opt_sess_id INTEGER, cleared INTEGER);"
        "CREATE TABLE fut_instruments (replID INTEGER, replRev INTEGER, replAct INTEGER, "
        "isin_id INTEGER, volat_min TEXT, volat_max TEXT);"
        "CREATE UNIQUE INDEX fi_isin ON fut_instruments (isin_id);"
        "INSERT INTO session VALUES (1, 1, 0, 200, 300, 0);";
    for (int b = 0; b < kBases; ++b)
      sql += "INSERT INTO fut_instruments VALUES (" + std::to_string(b + 1) + ", " +
             std::to_string(b + 1) + ", 0, " + std::to_string(9000 + b) + ", '5', '150');";
    // The stream's other tables exist, empty.
    sql +=
        "CREATE TABLE fut_sess_contents (replID INTEGER);CREATE TABLE fut_intercl_info (replID "
        "INTEGER);CREATE TABLE fut_ts_cons (replID INTEGER);CREATE TABLE fut_vcb (replID "
        "INTEGER);CREATE TABLE usd_online (replID INTEGER);CREATE TABLE sys_events (replID "
        "INTEGER);";
    makeFile(r.futInfo, sql);

    sql =
        "CREATE TABLE common (replID INTEGER, replRev INTEGER, replAct INTEGER, isin_id INTEGER, "
        "sess_id INTEGER, cur_kotir TEXT, old_kotir TEXT, cur_kotir_real TEXT, local_time TEXT);"
        "CREATE UNIQUE INDEX fc_isin_sess ON common (isin_id, sess_id);";
    for (int f = 0; f < kFutures; ++f) {
      int price = 98000 + 40 * f;
      sql += "INSERT INTO common VALUES (" + std::to_string(f + 1) + ", " + std::to_string(f + 1) +
             ", 0, " + std::to_string(4000 + f) + ", 200, '" + std::to_string(price) + "', '" +
             std::to_string(price) + "', '" + std::to_string(price + 15) +
             "', '2026-12-14 10:00:00.000');";
    }
    makeFile(r.futCommon, sql);

    sql =
        "CREATE TABLE volat_coeff (replID INTEGER, replRev INTEGER, replAct INTEGER, "
        "isin_id INTEGER, s TEXT, a TEXT, b TEXT, c TEXT, d TEXT, e TEXT);"
        "CREATE UNIQUE INDEX vc_isin ON volat_coeff (isin_id);";
    for (int b = 0; b < kBases; ++b)
      sql += "INSERT INTO volat_coeff VALUES (" + std::to_string(b + 1) + ", " +
             std::to_string(b + 1) + ", 0, " + std::to_string(9000 + b) + ", '0.01', '" +
             std::to_string(25 + b) + "', '4', '1.5', '-2', '0.8');";
    makeFile(r.coeff, sql);
    return r;
  }();
  return f;
}

// ------------------------------------------------------------------ the calculator's side

// The application's part for the calculator: one DB connection per stream, opened once, of
// which every read gets a duplicate (as the streams hand out theirs).
class BenchHost : public volat::ICalculatorHost {
 public:
  BenchHost() {
    add(volat::OPT_INFO, files().optInfo);
    add(volat::FUT_INFO, files().futInfo);
    add(volat::FUT_COMMON, files().futCommon);
    add(volat::VOLAT_COEFF, files().coeff);
  }
  ~BenchHost() override {
    for (auto& s : streams_) {
      TqDBFreeConnection(s.second.connection);
      TqSchemeFreeScheme(s.second.scheme);
    }
  }
  TqErr getStreamDbConnection(volat::StreamTag tag, TqDBConnection** connection,
                              TqDBScheme** scheme) override {
    auto it = streams_.find(tag);
    if (it == streams_.end()) return TQERR_COMMON_INTERNAL_ERROR;
    *scheme = it->second.scheme;
    return TqDBDuplicateConnectionHandle(it->second.connection, connection);
  }
  bool allVolatStreamsOnline() override { return true; }
  TQMQ_CONN_HANDLE mqConnection() const override { return 0; }
  volat::IVmCalculator* vmCalc() const override { return nullptr; }

 private:
  struct Stream {
    TqDBScheme* scheme = nullptr;
    TqDBConnection* connection = nullptr;
  };
  void add(volat::StreamTag tag, const std::string& file) {
    Stream s;
    std::string connect = driverPath() + ";;" + file;
    TqErr err = volat::buildInputScheme(tag, &s.scheme);
    if (err == 0) err = TqDBOpenConnection(s.scheme, connect.c_str(), &s.connection);
    if (err != 0) {
      std::fprintf(stderr, "cannot open %s: %u\n", connect.c_str(), static_cast<unsigned>(err));
      std::exit(1);
    }
    streams_[tag] = s;
  }
  static std::string driverPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/')) + "/../bin/TqDBSQLite3";
  }
  std::map<volat::StreamTag, Stream> streams_;
};

struct CalcSide {
  BenchHost host;
  std::unique_ptr<volat::CVolatCalc> calc;
  CalcSide() {
    // A process INI of its own: the calculator reads its timer and the output's keys.
    std::string ini = files().dir + "/bench.ini";
    FILE* f = std::fopen(ini.c_str(), "w");
    std::fputs("[options:repl]\nvolatstream=BENCH_VOLAT\n", f);
    std::fclose(f);
    TqIniOpen(ini.c_str());
    calc = std::make_unique<volat::CVolatCalc>(&host);
  }
};

CalcSide& calcSide() {
  static CalcSide* side = new CalcSide();
  return *side;
}

void BM_RecalcAll_Calculator(benchmark::State& state) {
  CalcSide& side = calcSide();
  const platform::ClockSource* previous = platform::setClockSource(&kFrozen);
  // The first run makes the output and writes every row; the runs measured compare.
  static bool warm = false;
  if (!warm && side.calc->recalcAll() != 0) state.SkipWithError("recalcAll failed");
  warm = true;
  for (auto _ : state)
    if (side.calc->recalcAll() != 0) state.SkipWithError("recalcAll failed");
  platform::setClockSource(previous);
  state.SetItemsProcessed(state.iterations() * kSeries);
}

// ------------------------------------------------------------------ the reference

struct Reference {
  sqlite3* opt = nullptr;
  sqlite3* fut = nullptr;
  sqlite3* common = nullptr;
  sqlite3* coeff = nullptr;
  sqlite3_stmt *list = nullptr, *series = nullptr, *session = nullptr, *instrument = nullptr,
               *quote = nullptr, *coeffs = nullptr;
  struct Result {
    TqBCDII volat, limit, real;
  };
  std::map<std::pair<int, int>, Result> stored;

  Reference() {
    sqlite3_open_v2(files().optInfo.c_str(), &opt, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(files().futInfo.c_str(), &fut, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(files().futCommon.c_str(), &common, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(files().coeff.c_str(), &coeff, SQLITE_OPEN_READONLY, nullptr);
    prepare(opt, "SELECT isin_id, sess_id FROM opt_sess_contents", &list);
    prepare(opt,
            "SELECT strike, min_step, d_exec_end, put, fut_isin_id, base_isin_id FROM "
            "opt_sess_contents WHERE isin_id = ? AND sess_id = ?",
            &series);
    prepare(fut, "SELECT sess_id FROM session WHERE opt_sess_id = ?", &session);
    prepare(fut, "SELECT volat_min, volat_max FROM fut_instruments WHERE isin_id = ?", &instrument);
    prepare(common, "SELECT cur_kotir, cur_kotir_real FROM common WHERE isin_id = ? AND sess_id = ?",
            &quote);
    prepare(coeff, "SELECT s, a, b, c, d, e FROM volat_coeff WHERE isin_id = ?", &coeffs);
  }
  static void prepare(sqlite3* db, const char* sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v2(db, sql, -1, out, nullptr) != SQLITE_OK) std::exit(1);
  }
  static TqBCDII decimal(sqlite3_stmt* s, int column, uint16_t type) {
    TqBCDII v;
    TqBCDIIInit(&v, type);
    TqBCDIISetZero(&v);
    TqBCDIIGetFromStr(&v, reinterpret_cast<const char*>(sqlite3_column_text(s, column)));
    return v;
  }

  // Every statement is reset when a series is done, so that none holds its read lock on the
  // files between series (the calculator's connections write to them at start-up).
  struct ResetAll {
    Reference* r;
    ~ResetAll() {
      for (sqlite3_stmt* s : {r->series, r->session, r->instrument, r->quote, r->coeffs})
        sqlite3_reset(s);
    }
  };

  // One series as the calculator's series assembly reads and computes it; false without data.
  bool computeSeries(int isin, int sess, Result* out) {
    ResetAll done{this};
    sqlite3_bind_int(series, 1, isin);
    sqlite3_bind_int(series, 2, sess);
    if (sqlite3_step(series) != SQLITE_ROW) return false;
    TqBCDII strike = decimal(series, 0, kD16_5), step = decimal(series, 1, kD16_5);
    TqTIME expiry = {};
    TqTimeGetFromStr(&expiry, reinterpret_cast<const char*>(sqlite3_column_text(series, 2)));
    int put = sqlite3_column_int(series, 3);
    int futIsin = sqlite3_column_int(series, 4), base = sqlite3_column_int(series, 5);

    sqlite3_reset(session);
    sqlite3_bind_int(session, 1, sess);
    int futSess = 0;
    while (sqlite3_step(session) == SQLITE_ROW)
      if (sqlite3_column_int(session, 0) > futSess) futSess = sqlite3_column_int(session, 0);
    if (futSess == 0) return false;

    sqlite3_reset(instrument);
    sqlite3_bind_int(instrument, 1, base);
    if (sqlite3_step(instrument) != SQLITE_ROW) return false;
    TqBCDII lo = decimal(instrument, 0, TQBCDII_TYPE(20, 15));
    TqBCDII up = decimal(instrument, 1, TQBCDII_TYPE(20, 15));

    sqlite3_reset(quote);
    sqlite3_bind_int(quote, 1, futIsin);
    sqlite3_bind_int(quote, 2, futSess);
    if (sqlite3_step(quote) != SQLITE_ROW) return false;
    TqBCDII cur = decimal(quote, 0, kD16_5), real = decimal(quote, 1, kD16_5);

    sqlite3_reset(coeffs);
    sqlite3_bind_int(coeffs, 1, base);
    volat::VolatCoeffs k = volat::defaultVolatCoeffs();
    if (sqlite3_step(coeffs) == SQLITE_ROW) {
      const uint16_t t = TQBCDII_TYPE(16, 10);
      volat::VolatCoeffs read = {decimal(coeffs, 0, t), decimal(coeffs, 1, t), decimal(coeffs, 2, t),
                                 decimal(coeffs, 3, t), decimal(coeffs, 4, t), decimal(coeffs, 5, t)};
      if (TqBCDIISign(&read.e) != 0) k = read;
    }
    for (TqBCDII* v : {&out->volat, &out->limit, &out->real}) {
      TqBCDIIInit(v, kD16_5);
      TqBCDIISetZero(v);
    }
    return volat::calcSeries(&out->volat, &out->limit, &out->real, &strike, &expiry, put, &cur,
                             &real, k, &lo, &up, &step) == 0;
  }

  void recalcAll() {
    while (sqlite3_step(list) == SQLITE_ROW) {
      int isin = sqlite3_column_int(list, 0), sess = sqlite3_column_int(list, 1);
      Result r;
      if (!computeSeries(isin, sess, &r)) continue;
      auto it = stored.find({isin, sess});
      if (it == stored.end()) {
        stored[{isin, sess}] = r;
      } else if (TqBCDIICmp(&it->second.volat, &r.volat) != 0 ||
                 TqBCDIICmp(&it->second.limit, &r.limit) != 0 ||
                 TqBCDIICmp(&it->second.real, &r.real) != 0) {
        it->second = r;
      }
    }
    sqlite3_reset(list);
  }
};

void BM_RecalcAll_Reference(benchmark::State& state) {
  static Reference* ref = new Reference();
  const platform::ClockSource* previous = platform::setClockSource(&kFrozen);
  if (ref->stored.empty()) ref->recalcAll();
  for (auto _ : state) ref->recalcAll();
  platform::setClockSource(previous);
  state.SetItemsProcessed(state.iterations() * kSeries);
}

BENCHMARK(BM_RecalcAll_Calculator)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RecalcAll_Reference)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    const tqbench::Figure ours = time("BM_RecalcAll_Calculator");
    const tqbench::Figure theirs = time("BM_RecalcAll_Reference");
    if (!ours.valid() || !theirs.valid()) return;
    std::printf("\nrecalcAll over %d series / the same reads and formulas through sqlite3 "
                "(medians, spread of each side)\n",
                kSeries);
    std::printf("  recalcAll / reference   %.2f (target at most 2.0; %.1f ms %s vs %.1f ms %s)\n",
                ours.median / theirs.median, ours.median, spread(ours).c_str(), theirs.median,
                spread(theirs).c_str());
    std::printf("  series per second       calculator %.0f, reference %.0f\n",
                kSeries / (ours.median / 1000), kSeries / (theirs.median / 1000));
  }
};

void prepare() {
  TqDBStartup();
  TqTBLStartup();
  TqReplServerStartup();
  files();
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  int rc = tqbench::runBenchmarks(argc, argv, reporter, &prepare, 5);
  std::error_code ec;
  std::filesystem::remove_all(files().dir, ec);
  return rc;
}
