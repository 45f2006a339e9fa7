// Rows per second of the replication server's DB data source (TqReplDB::EnumRecords, the read
// behind every snapshot and online posting) against the SQLite C API reading the same rows in
// the same run: one SQLite file of 1M rows of a replicated table with 10 fields (id, rev, act
// and seven more), both sides reading every row ordered by rev and taking every field. Target:
// at least 0.6 of the C API's rows per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TqDB.h"
#include "bench_report.h"
#include "repl/server/repl_db.h"

namespace {

constexpr int64_t kRows = 1000000;

const char* kSchemeIni =
    "[dbscheme:B]\ntable=rt\n[table:B:rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
    "field=act,i8,rt.act\nfield=a,i8,rt.a\nfield=b,i4,rt.b\nfield=c,f,rt.c\nfield=d,c20,rt.d\n"
    "field=e,c20,rt.e\nfield=g,i8,rt.g\nfield=h,f,rt.h\n"
    "index=ix_id,unique,id\nindex=ix_rev,unique,rev\n";

std::string scratchDir() {
  static std::string dir = [] {
    char path[] = "/tmp/tqbench_replsrv_XXXXXX";
    return std::string(mkdtemp(path) ? path : "/tmp");
  }();
  return dir;
}

std::string databaseFile() { return scratchDir() + "/rows.db"; }

// The rows, written once with the C API (revisions in reverse order of the ids, so that the
// ORDER BY has work to do).
bool writeRows() {
  sqlite3* db = nullptr;
  std::remove(databaseFile().c_str());
  bool good = sqlite3_open(databaseFile().c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "CREATE TABLE rt (id INTEGER, rev INTEGER, act INTEGER, a INTEGER, "
                           "b INTEGER, c REAL, d TEXT, e TEXT, g INTEGER, h REAL);"
                           "CREATE UNIQUE INDEX ix_id ON rt (id);"
                           "CREATE UNIQUE INDEX ix_rev ON rt (rev);BEGIN",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  good = good && sqlite3_prepare_v2(db, "INSERT INTO rt VALUES (?,?,0,?,?,?,?,?,?,?)", -1, &st,
                                    nullptr) == SQLITE_OK;
  char text[21];
  for (int64_t k = 0; good && k < kRows; ++k) {
    std::snprintf(text, sizeof text, "value %lld", static_cast<long long>(k));
    sqlite3_bind_int64(st, 1, k);
    sqlite3_bind_int64(st, 2, kRows - k);
    sqlite3_bind_int64(st, 3, k * 3);
    sqlite3_bind_int64(st, 4, k % 1000);
    sqlite3_bind_double(st, 5, k * 0.25);
    sqlite3_bind_text(st, 6, text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, "constant text", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 8, -k);
    sqlite3_bind_double(st, 9, k * 1.5);
    good = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  good = good && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return good;
}

// What each side takes of a row: every field, summed so that nothing is optimised away.
struct Sums {
  int64_t integers = 0;
  double reals = 0;
  size_t text = 0;
  int64_t rows = 0;
};

struct Ours {
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* table = nullptr;
  TqDBConnection* conn = nullptr;
  nm_TqReplUtils::TqReplDB* ds = nullptr;
  bool ok = false;
  Ours() {
    std::string ini = scratchDir() + "/b.ini";
    if (FILE* f = std::fopen(ini.c_str(), "w")) {
      std::fputs(kSchemeIni, f);
      std::fclose(f);
    }
    TqDBConnection* copy = nullptr;
    ok = TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "B") == 0 &&
         TqSchemeGetTableByName(scheme, "rt", &table) == 0 &&
         TqDBOpenConnection(scheme, ("TqDBSQLite3;;" + databaseFile()).c_str(), &conn) == 0 &&
         TqDBDuplicateConnectionHandle(conn, &copy) == 0;
    if (ok) ds = new nm_TqReplUtils::TqReplDB(copy);
  }
  ~Ours() {
    if (ds) ds->Release();
    if (conn) TqDBCloseConnection(conn);
    TqSchemeFreeTableScheme(table);
    TqSchemeFreeScheme(scheme);
  }
  static TqErr row(TqDBRecord* record, void* context) {
    auto* sums = static_cast<Sums*>(context);
    int64_t i8 = 0;
    int32_t i4 = 0;
    double f = 0;
    char text[21];
    for (uint32_t field : {0u, 1u, 2u, 3u, 8u}) {
      TqRecordGetFieldByIndexINT64(record, field, &i8);
      sums->integers += i8;
    }
    TqRecordGetFieldByIndexINT32(record, 4, &i4);
    sums->integers += i4;
    for (uint32_t field : {5u, 9u}) {
      size_t size = 8;
      TqRecordGetFieldByIndex(record, field, &f, &size);
      sums->reals += f;
    }
    for (uint32_t field : {6u, 7u}) {
      size_t size = sizeof text;
      TqRecordGetFieldByIndex(record, field, text, &size);
      sums->text += size;
    }
    ++sums->rows;
    return 0;
  }
  Sums readAll() {
    Sums sums;
    if (ds->EnumRecords(0, nullptr, nullptr, table, 0, 0, 0, &row, &sums) != 0) sums.rows = -1;
    return sums;
  }
};

struct Raw {
  sqlite3* db = nullptr;
  bool ok = false;
  Raw() { ok = sqlite3_open_v2(databaseFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK; }
  ~Raw() { sqlite3_close(db); }
  Sums readAll() {
    Sums sums;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, rev, act, a, b, c, d, e, g, h FROM rt WHERE rev >= 0 "
                           "ORDER BY rev",
                           -1, &st, nullptr) != SQLITE_OK) {
      sums.rows = -1;
      return sums;
    }
    char text[21];
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int column : {0, 1, 2, 3, 8}) sums.integers += sqlite3_column_int64(st, column);
      sums.integers += sqlite3_column_int(st, 4);
      for (int column : {5, 9}) sums.reals += sqlite3_column_double(st, column);
      for (int column : {6, 7}) {
        const unsigned char* value = sqlite3_column_text(st, column);
        std::snprintf(text, sizeof text, "%s", value ? reinterpret_cast<const char*>(value) : "");
        sums.text += std::strlen(text) + 1;
      }
      ++sums.rows;
    }
    sqlite3_finalize(st);
    return sums;
  }
};

template <class Side>
void readRows(benchmark::State& state) {
  Side side;
  if (!side.ok) {
    state.SkipWithError("setup");
    return;
  }
  for (auto _ : state) {
    Sums sums = side.readAll();
    if (sums.rows != kRows) state.SkipWithError("rows");
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TqReplDB_EnumRecords(benchmark::State& s) { readRows<Ours>(s); }
void BM_SQLiteC_OrderedByRev(benchmark::State& s) { readRows<Raw>(s); }

BENCHMARK(BM_TqReplDB_EnumRecords)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SQLiteC_OrderedByRev)->Unit(benchmark::kMillisecond)->Iterations(2);

class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    const tqbench::Figure ours = time("BM_TqReplDB_EnumRecords");
    const tqbench::Figure raw = time("BM_SQLiteC_OrderedByRev");
    if (!ours.valid() || !raw.valid()) return;
    std::printf(
        "\nTqReplDB::EnumRecords rows/s / SQLite C API rows/s, 1M rows of 10 fields ordered by "
        "rev (target: at least 0.60; medians, spread of each side)\n  %.2f  (%s, %s)\n",
        raw.median / ours.median, spread(ours).c_str(), spread(raw).c_str());
  }
};

void prepare() {
  if (!writeRows()) {
    std::fprintf(stderr, "cannot write the rows\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  int rc = tqbench::runBenchmarks(argc, argv, reporter, &prepare, 5);
  std::remove(databaseFile().c_str());
  std::remove((scratchDir() + "/b.ini").c_str());
  rmdir(scratchDir().c_str());
  return rc;
}
