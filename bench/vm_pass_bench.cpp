// The variation-margin pass over stream databases in SQLite files, against the same reads done
// with prepared statements of the sqlite3 C API feeding the same formula in a plain loop.
//
// The market: 100 futures series of the current session with 100 client positions each
// (10,000 positions), every series with its reference row, quote, clearing dates and code, and
// a margin reserve row per position. Both sides compute every position of every series of the
// session (a whole recalculation) with calcFutVm and keep the results:
//
// - ours: CVmCalc::recalcAll, every figure read afresh through the DB library (a new handle
//   of the stream's connection, a where clause and a recordset per read), the results stored
//   in the VM output's ISAM tables inside one transaction;
// - reference: one sqlite3 connection per file and one prepared statement per kind of read,
//   the text columns converted into the same record structures, the results kept in a map.
//
// After a first pass both sides find the stored results unchanged, so a timed pass writes
// nothing on either side. Target: ours at most 2 times the reference. The log is not open, as
// in a calculator whose per-calculation lines are switched off.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TqDB.h"
#include "TqReplServer.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "bench_report.h"
#include "tools/commonvolat/formulas.h"
#include "tools/commonvolat/input_stream.h"
#include "tools/commonvolat/market_data.h"
#include "tools/commonvolat/outputs.h"
#include "tools/commonvolat/vm_calc.h"

namespace {

using namespace volat;

constexpr int kSeries = 100;
constexpr int kClients = 100;
constexpr int kPositions = kSeries * kClients;
// Must equal the sess_id and opt_sess_id of the single session row written by Streams::fill; the
// Fixture checks both after loadSession.
constexpr int32_t kSess = 100, kOptSess = 200;

std::string scratchDir() {
  // Created once; if mkdtemp fails the files go straight into /tmp.
  static std::string dir = [] {
    char path[] = "/tmp/tqbench_vmpass_XXXXXX";
    return std::string(mkdtemp(path) ? path : "/tmp");
  }();
  return dir;
}

// One SQLite file per stream, named after the tag's numeric value.
std::string fileOf(StreamTag tag) { return scratchDir() + "/s" + std::to_string(tag) + ".db"; }

// Runs a whole script; on failure it prints SQLite's message and frees it, and the message may be
// null.
bool exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite3: %s\n", message ? message : "?");
  sqlite3_free(message);
  return false;
}

// The stream databases: each kind's tables made by the DB library from the stream's scheme,
// filled through sqlite3; every read gets a new handle of one connection per stream, as the
// application hands them out.
class Streams : public IStreamDbProvider {
 public:
  // For each of the four streams: deletes any old file, builds the stream's input scheme, opens a
  // connection through TQ_SQLITE_DRIVER, and creates every table of the scheme, so all tables
  // exist before fill writes rows through sqlite3.
  bool open() {
    for (StreamTag tag : {FUT_INFO, FUT_COMMON, POSITION, OPT_INFO}) {
      Stream& s = streams_[tag];
      std::remove(fileOf(tag).c_str());
      if (buildInputScheme(tag, &s.scheme) != 0 ||
          TqDBOpenConnection(s.scheme, (std::string(TQ_SQLITE_DRIVER) + ";;" + fileOf(tag)).c_str(),
                             &s.connection) != 0)
        return false;
      size_t tables = 0;
      TqSchemeGetTableCount(s.scheme, &tables);
      for (size_t i = 0; i < tables; ++i) {
        TqDBTableScheme* table = nullptr;
        // Each table scheme fetched here is freed right after TqDBCreateTable, whether or not
        // creation succeeded.
        if (TqSchemeGetItemByIndex(s.scheme, i, &table, TQSCHEME_ITEMS_TABLES) != 0) return false;
        TqErr err = TqDBCreateTable(s.connection, table);
        TqSchemeFreeTableScheme(table);
        if (err != 0) return false;
      }
    }
    return fill();
  }
  // Frees each stream's connection and scheme; the handles given out by getStreamDbConnection are
  // separate duplicates.
  ~Streams() override {
    for (auto& [tag, s] : streams_) {
      if (s.connection) TqDBFreeConnection(s.connection);
      TqSchemeFreeScheme(s.scheme);
    }
  }
  // Each call gets a new handle from TqDBDuplicateConnectionHandle, while the scheme pointer is
  // the one this object frees in its destructor; an unknown tag returns
  // TQERR_COMMON_INTERNAL_ERROR.
  TqErr getStreamDbConnection(StreamTag tag, TqDBConnection** connection,
                              TqDBScheme** scheme) override {
    auto it = streams_.find(tag);
    if (it == streams_.end()) return TQERR_COMMON_INTERNAL_ERROR;
    *scheme = it->second.scheme;
    return TqDBDuplicateConnectionHandle(it->second.connection, connection);
  }

 private:
  struct Stream {
    TqDBScheme* scheme = nullptr;
    TqDBConnection* connection = nullptr;
  };

  // Builds one script per file, each a single transaction; one id counter numbers every series row
  // and position, e.g. series 0 takes id 1 and its clients 2..101, and series 1 takes 102.
  static bool fill() {
    std::string fut =
        "BEGIN;INSERT INTO session VALUES (1, 1, 0, 100, 200, 0);"
        "INSERT INTO fut_ts_cons VALUES (1, 1, 0, '2026-03-01 00:00:00.000', "
        "'2026-03-02 00:00:00.000');"
        "INSERT INTO fut_vcb VALUES (1, 1, 0, 'RUB1', 'RUR', '');";
    std::string common = "BEGIN;", pos = "BEGIN;";
    int64_t id = 0;
    for (int s = 0; s < kSeries; ++s) {
      int isin = 1000 + s;
      std::string i = std::to_string(isin), n = std::to_string(++id);
      fut += "INSERT INTO fut_sess_contents VALUES (" + n + ", " + n + ", 0, 100, " + i +
             ", '10', '6.6', '2026-06-19 00:00:00.000', 0, '0', 0, '6.5', 1, 'RUB1', '0', '0');";
      // The quotes differ per series: series 2 gets a current quote of 100014, an old quote of
      // 100000 and a real current quote of 100024.
      common += "INSERT INTO common VALUES (" + n + ", " + n + ", 0, " + i + ", 100, '" +
                std::to_string(100000 + 7 * s) + "', '100000', '" +
                std::to_string(100010 + 7 * s) + "', '2026-03-02 10:00:00.000');";
      for (int c = 0; c < kClients; ++c) {
        std::string p = std::to_string(++id), code = "'C" + std::to_string(c) + "'";
        // Per client c: open quantity c%7-3, buys c%5, sells c%3 and both net volumes 1000*c plus
        // .25, e.g. c = 10 gives 0, 0, 1 and "10000.25".
        pos += "INSERT INTO position VALUES (" + p + ", " + p + ", 0, " + i + ", " + code +
               ", 0, " + std::to_string(c % 7 - 3) + ", " + std::to_string(c % 5) + ", " +
               std::to_string(c % 3) + ", '" + std::to_string(1000 * c) + ".25', '" +
               std::to_string(1000 * c) + ".25');";
        // One interclearing row per position, with the value c plus .5.
        fut += "INSERT INTO fut_intercl_info VALUES (" + p + ", " + p + ", 0, " + i + ", " + code +
               ", '" + std::to_string(c) + ".5');";
      }
    }
    fut += "COMMIT;";
    common += "COMMIT;";
    pos += "COMMIT;";
    bool ok = true;
    // OPT_INFO is not in this list, so its tables stay empty; once ok is false, later files are
    // not opened, and sqlite3_close on a null handle does nothing.
    for (auto [tag, sql] : {std::pair{FUT_INFO, &fut}, std::pair{FUT_COMMON, &common},
                            std::pair{POSITION, &pos}}) {
      sqlite3* db = nullptr;
      ok = ok && sqlite3_open(fileOf(tag).c_str(), &db) == SQLITE_OK && exec(db, *sql);
      sqlite3_close(db);
    }
    return ok;
  }

  std::map<StreamTag, Stream> streams_;
};

// ------------------------------------------------------------------------------ reference

// The same reads through sqlite3 prepared statements into the same record structures.
class Reference {
 public:
  // Opens the three filled files read-only and prepares one statement per kind of read, bound and
  // reset on each use; usd_ takes the row with the highest ReplId among those with id 1.
  bool open() {
    for (StreamTag tag : {FUT_INFO, FUT_COMMON, POSITION})
      if (sqlite3_open_v2(fileOf(tag).c_str(), &db_[tag], SQLITE_OPEN_READONLY, nullptr) !=
          SQLITE_OK)
        return false;
    return prepare(FUT_INFO, &sessions_, "SELECT sess_id, opt_sess_id, cleared FROM session") &&
           prepare(FUT_INFO, &series_, "SELECT isin_id FROM fut_sess_contents WHERE sess_id = ?") &&
           prepare(FUT_INFO, &futSess_,
                   "SELECT * FROM fut_sess_contents WHERE isin_id = ? AND sess_id = ?") &&
           prepare(FUT_COMMON, &common_, "SELECT * FROM common WHERE isin_id = ? AND sess_id = ?") &&
           prepare(FUT_INFO, &tsCons_, "SELECT * FROM fut_ts_cons") &&
           prepare(FUT_INFO, &vcb_, "SELECT * FROM fut_vcb WHERE code_vcb = ?") &&
           prepare(FUT_INFO, &usd_,
                   "SELECT * FROM usd_online WHERE ReplId = (SELECT max(ReplId) FROM usd_online "
                   "WHERE id = 1)") &&
           prepare(POSITION, &positions_, "SELECT * FROM position WHERE isin_id = ?") &&
           prepare(FUT_INFO, &intercl_,
                   "SELECT * FROM fut_intercl_info WHERE isin_id = ? AND client_code = ?");
  }
  ~Reference() {
    for (sqlite3_stmt* s : {sessions_, series_, futSess_, common_, tsCons_, vcb_, usd_,
                            positions_, intercl_})
      sqlite3_finalize(s);
    for (auto& [tag, db] : db_) sqlite3_close(db);
  }

  // A whole recalculation; the number of positions computed, -1 on a failure.
  int pass() {
    int32_t sess = 0;
    while (sqlite3_step(sessions_) == SQLITE_ROW)
      if (sqlite3_column_int(sessions_, 0) > sess) sess = sqlite3_column_int(sessions_, 0);
    sqlite3_reset(sessions_);
    int done = 0;
    sqlite3_bind_int(series_, 1, sess);
    while (sqlite3_step(series_) == SQLITE_ROW) {
      // series returns 0 when a row it needs is missing, so the total falls short of kPositions
      // and the benchmark skips.
      int n = series(sqlite3_column_int(series_, 0), sess);
      if (n < 0) {
        sqlite3_reset(series_);
        return -1;
      }
      done += n;
    }
    sqlite3_reset(series_);
    return done;
  }

 private:
  bool prepare(StreamTag tag, sqlite3_stmt** s, const char* sql) {
    return sqlite3_prepare_v2(db_[tag], sql, -1, s, nullptr) == SQLITE_OK;
  }
  // A NULL column becomes an empty string, so the converters below never receive a null pointer.
  static std::string text(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  template <typename D>
  static void decimal(D* field, sqlite3_stmt* s, int column) {
    TqBCDII v;
    TqBCDIIInit(&v, D::kType);
    TqBCDIISetZero(&v);
    TqBCDIIGetFromStr(&v, text(s, column).c_str());
    field->set(v);
  }
  // Empty text leaves the time field as it was.
  static void time(TqTIME* field, sqlite3_stmt* s, int column) {
    std::string t = text(s, column);
    if (!t.empty()) TqTimeGetFromStr(field, t.c_str());
  }
  template <size_t N>
  static void chars(Text<N>* field, sqlite3_stmt* s, int column) {
    std::snprintf(field->chars, sizeof field->chars, "%s", text(s, column).c_str());
  }
  // Steps a statement to its first row; false (reset) when there is none.
  static bool first(sqlite3_stmt* s) {
    if (sqlite3_step(s) == SQLITE_ROW) return true;
    sqlite3_reset(s);
    return false;
  }

  // Reads in the same order as the calculation needs them: session contents, quotes, clearing
  // dates, code, the USD rate only for that currency, then the positions and one interclearing row
  // each; columns are taken by position after the three leading columns of each row.
  int series(int32_t isin, int32_t sess) {
    FutVmContext k;
    sqlite3_bind_int(futSess_, 1, isin);
    sqlite3_bind_int(futSess_, 2, sess);
    if (!first(futSess_)) return 0;
    FutSessContents& f = k.futSess;
    f.sess_id = sqlite3_column_int(futSess_, 3);
    f.isin_id = sqlite3_column_int(futSess_, 4);
    decimal(&f.min_step, futSess_, 5);
    decimal(&f.step_price, futSess_, 6);
    time(&f.d_exp, futSess_, 7);
    f.is_percent = static_cast<int8_t>(sqlite3_column_int(futSess_, 8));
    decimal(&f.percent_rate, futSess_, 9);
    f.signs = sqlite3_column_int(futSess_, 10);
    decimal(&f.old_step_price, futSess_, 11);
    f.vm_calc_type = static_cast<int8_t>(sqlite3_column_int(futSess_, 12));
    chars(&f.code_vcb, futSess_, 13);
    decimal(&f.min_step_curr, futSess_, 14);
    decimal(&f.step_price_curr, futSess_, 15);
    sqlite3_reset(futSess_);

    sqlite3_bind_int(common_, 1, isin);
    sqlite3_bind_int(common_, 2, sess);
    if (!first(common_)) return 0;
    decimal(&k.common.cur_kotir, common_, 5);
    decimal(&k.common.old_kotir, common_, 6);
    decimal(&k.common.cur_kotir_real, common_, 7);
    sqlite3_reset(common_);

    // fut_ts_cons is read without a filter, and only its first row is used.
    if (!first(tsCons_)) return 0;
    time(&k.tsCons.date_last_clear, tsCons_, 3);
    time(&k.tsCons.date_last_open_day, tsCons_, 4);
    sqlite3_reset(tsCons_);

    sqlite3_bind_text(vcb_, 1, f.code_vcb.c_str(), -1, SQLITE_TRANSIENT);
    if (!first(vcb_)) return 0;
    chars(&k.vcb.code_vcb, vcb_, 3);
    chars(&k.vcb.curr, vcb_, 4);
    sqlite3_reset(vcb_);
    // The code row written by fill has the currency 'RUR', so this branch is not taken in this
    // market.
    if (std::strcmp(k.vcb.curr.c_str(), "USR") == 0) {
      if (!first(usd_)) return 0;
      decimal(&k.usd.rate, usd_, 4);
      sqlite3_reset(usd_);
    }

    sqlite3_bind_int(positions_, 1, isin);
    while (sqlite3_step(positions_) == SQLITE_ROW) {
      auto p = std::make_unique<Position>();
      p->isin_id = sqlite3_column_int(positions_, 3);
      chars(&p->client_code, positions_, 4);
      p->opt_type = static_cast<int8_t>(sqlite3_column_int(positions_, 5));
      p->open_qty = sqlite3_column_int(positions_, 6);
      p->buys_qty = sqlite3_column_int(positions_, 7);
      p->sells_qty = sqlite3_column_int(positions_, 8);
      decimal(&p->net_volume_rur, positions_, 9);
      decimal(&p->net_volume, positions_, 10);
      k.positions.push_back(std::move(p));
    }
    sqlite3_reset(positions_);
    // A position with no interclearing row still gets a default Intercl, so intercls stays
    // index-aligned with positions for calcFutVm(…, j).
    for (const auto& p : k.positions) {
      Intercl intercl;
      sqlite3_bind_int(intercl_, 1, isin);
      sqlite3_bind_text(intercl_, 2, p->client_code.c_str(), -1, SQLITE_TRANSIENT);
      if (first(intercl_)) {
        decimal(&intercl.vm_intercl, intercl_, 5);
        sqlite3_reset(intercl_);
      }
      k.intercls.push_back(intercl);
    }

    for (size_t j = 0; j < k.positions.size(); ++j) {
      // Both results start as zero decimals of TQBCDII_TYPE(16, 5); a nonzero return from
      // calcFutVm fails the whole pass.
      TqBCDII vm, vmReal;
      TqBCDIIInit(&vm, TQBCDII_TYPE(16, 5));
      TqBCDIISetZero(&vm);
      vmReal = vm;
      if (calcFutVm(&vm, &vmReal, k, j) != 0) return -1;
      // Kept when changed, as the output keeps its rows.
      Result& r = results_[{isin, sess, k.positions[j]->client_code.c_str()}];
      if (TqBCDIICmp(&r.vm, &vm) != 0 || TqBCDIICmp(&r.vmReal, &vmReal) != 0) {
        r.vm = vm;
        r.vmReal = vmReal;
      }
    }
    return static_cast<int>(k.positions.size());
  }

  struct Result {
    TqBCDII vm{}, vmReal{};
  };

 public:
  // Whether the output table holds exactly the results kept here.
  bool sameAs(TqTblTable* futVm) const {
    std::vector<const FutVmRow*> rows;
    auto collect = [](uint32_t, void* record, void* user) -> uint32_t {
      static_cast<std::vector<const FutVmRow*>*>(user)->push_back(
          static_cast<const FutVmRow*>(record));
      return 0;
    };
    if (TqTBLEnumRecs(futVm, 0, 0, nullptr, nullptr, collect, &rows) != 0 ||
        rows.size() != results_.size())
      return false;
    for (const FutVmRow* row : rows) {
      auto it = results_.find({row->isin_id, row->sess_id, row->client_code.c_str()});
      TqBCDII vm = row->vm.get(), vmReal = row->vm_real.get();
      if (it == results_.end() || TqBCDIICmp(&it->second.vm, &vm) != 0 ||
          TqBCDIICmp(&it->second.vmReal, &vmReal) != 0)
        return false;
    }
    return true;
  }

 private:
  std::map<StreamTag, sqlite3*> db_;
  sqlite3_stmt *sessions_ = nullptr, *series_ = nullptr, *futSess_ = nullptr, *common_ = nullptr,
               *tsCons_ = nullptr, *vcb_ = nullptr, *usd_ = nullptr, *positions_ = nullptr,
               *intercl_ = nullptr;
  // Keyed by (isin_id, sess_id, client code), the same fields sameAs reads from each output row.
  std::map<std::tuple<int32_t, int32_t, std::string>, Result> results_;
};

// ----------------------------------------------------------------------------- the sides

struct Fixture {
  // Member order matters: calc holds &streams, so streams is declared first and destroyed after
  // calc.
  Streams streams;
  std::unique_ptr<CVmCalc> calc;
  Reference reference;
  bool ok = false;

  // Writes an ini naming the VM stream, starts the libraries, opens both sides and runs the
  // untimed first pass; any failure leaves ok false, and both benchmarks then skip.
  Fixture() {
    std::string ini = scratchDir() + "/volat.ini";
    if (FILE* f = std::fopen(ini.c_str(), "w")) {
      std::fputs("[options:repl]\nvmstream=VM_BENCH\n", f);
      std::fclose(f);
    }
    if (TqIniOpen(ini.c_str()) != 0 || TqDBStartup() != 0 || TqTBLStartup() != 0 ||
        TqReplServerStartup() != 0 || !streams.open() || !reference.open())
      return;
    calc = std::make_unique<CVmCalc>(&streams, std::make_unique<CVmOutput>(nullptr), nullptr);
    // loadSession must find the session written by Streams::fill.
    ok = calc->loadSession() == 0 && calc->session().sess_id == kSess &&
         calc->session().opt_sess_id == kOptSess;
    // setVmValid(true) is set before the first recalcAll.
    calc->setVmValid(true);
    // The first pass of each side stores every result.
    ok = ok && calc->recalcAll() == 0 && reference.pass() == kPositions;
    uint64_t rows = 0;
    // The output must hold exactly kPositions rows equal to the reference's results before timing,
    // so both sides are known to compute the same figures.
    ok = ok && TqTBLGetRecsCount(calc->output()->futVmTable(), &rows) == 0 && rows == kPositions &&
         reference.sameAs(calc->output()->futVmTable());
    if (!ok) std::fprintf(stderr, "vm_pass_bench: the market could not be set up\n");
  }
};

Fixture& fixture() {
  // Built on the first benchmark's call, outside its timed loop, and shared by both benchmarks, so
  // each timed pass finds results already stored.
  static Fixture f;
  return f;
}

void BM_VmPass_Ours(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("no market");
  for (auto _ : state)
    if (f.calc->recalcAll() != 0) return state.SkipWithError("the pass failed");
  state.SetItemsProcessed(state.iterations() * kPositions);
}

void BM_VmPass_Reference(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("no market");
  for (auto _ : state)
    if (f.reference.pass() != kPositions) return state.SkipWithError("the pass failed");
  state.SetItemsProcessed(state.iterations() * kPositions);
}

// Two iterations each, reported in milliseconds, which the summary's positions-per-second figures
// rely on.
BENCHMARK(BM_VmPass_Ours)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VmPass_Reference)->Unit(benchmark::kMillisecond)->Iterations(2);

class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    const tqbench::Figure ours = time("BM_VmPass_Ours"), theirs = time("BM_VmPass_Reference");
    if (!ours.valid() || !theirs.valid()) return;
    std::printf("\nVM pass over %d positions, ours / sqlite3 prepared statements (medians)\n",
                kPositions);
    // Medians are in milliseconds, so positions per second is kPositions / (median / 1e3), e.g. a
    // 250 ms median gives 40000 positions/s.
    std::printf("  ratio %.2f (target at most 2.0); ours %.0f positions/s %s, reference %.0f "
                "positions/s %s\n",
                ours.median / theirs.median, kPositions / (ours.median / 1e3),
                spread(ours).c_str(), kPositions / (theirs.median / 1e3), spread(theirs).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  int result = tqbench::runBenchmarks(argc, argv, reporter, nullptr, 5);
  // The scratch directory is removed only after all benchmarks and the summary have run, since the
  // stream files stay open until then.
  std::string dir = scratchDir();
  std::system(("rm -rf '" + dir + "'").c_str());
  return result;
}
