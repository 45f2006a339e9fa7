// Rows per second of the SQLite3 driver through the DB library against the SQLite C API used
// directly, in the same run, on the same kind of file database (WAL, synchronous=FULL): 100k
// rows (i4, c20, f) inserted in one transaction through one prepared INSERT, and the same
// 100k rows read back with every field copied out. Target: at least 0.8 of the C API's rows
// per second for both.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TqDB.h"
#include "bench_report.h"

namespace {

constexpr int kRows = 100000;

// Scheme B with one table R whose fields k, s and v (i4, c20, f) take indexes 0, 1 and 2 in this
// order; the Ours constructor writes it to an INI file before loading it.
const char* kSchemeIni = "[dbscheme:B]\ntable=R\n[table:B:R]\nfield=k,i4\nfield=s,c20\nfield=v,f\n";

std::string scratchDir() {
  // The lambda runs once per process, so every database and the INI share one directory; if
  // mkdtemp fails, everything goes to /tmp.
  static std::string dir = [] {
    char path[] = "/tmp/tqbench_sqlite_XXXXXX";
    return std::string(mkdtemp(path) ? path : "/tmp");
  }();
  return dir;
}

// Writes at most 20 characters plus the terminator, which fits the c20 field and the 21-byte
// buffers; for example, k=99999 gives "row 99999".
void label(int k, char* s) { std::snprintf(s, 21, "row %d", k); }

// The library side: one connection and the scheme, the table made fresh per run.
struct Ours {
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* table = nullptr;
  TqDBConnection* conn = nullptr;
  bool ok = false;
  // ok is true only if all four steps succeed in this order; the && chain stops at the first
  // failure. The connection string names the driver before the file.
  explicit Ours(const std::string& file) {
    std::string ini = scratchDir() + "/b.ini";
    if (FILE* f = std::fopen(ini.c_str(), "w")) {
      std::fputs(kSchemeIni, f);
      std::fclose(f);
    }
    // Deleting any earlier file means CreateTable starts from an empty database on each run.
    std::remove(file.c_str());
    ok = TqSchemeCreateSchemeFromIni2(&scheme, ini.c_str(), "B") == 0 &&
         TqSchemeGetTableByName(scheme, "R", &table) == 0 &&
         TqDBOpenConnection(scheme, ("TqDBSQLite3;;" + file).c_str(), &conn) == 0 &&
         TqDBCreateTable(conn, table) == 0;
  }
  // The connection is closed before the schemes it was opened with are freed.
  ~Ours() {
    if (conn) TqDBCloseConnection(conn);
    TqSchemeFreeTableScheme(table);
    TqSchemeFreeScheme(scheme);
  }
  // One record is reused for all kRows rows inside a single transaction.
  bool insertAll() {
    TqDBTable* t = nullptr;
    TqDBRecord* r = nullptr;
    bool good = TqDBOpenTable(conn, table, &t) == 0 && TqDBNewRecord(t, &r) == 0 &&
                TqDBBeginTransaction(conn) == 0;
    char s[21];
    for (int k = 0; good && k < kRows; ++k) {
      label(k, s);
      double v = k * 0.5;
      // Sizes are 4 bytes for the i4, the string with its terminator, and 8 bytes for the double.
      good = TqDBSetFieldByIndex(r, 0, &k, 4) == 0 &&
             TqDBSetFieldByIndex(r, 1, s, std::strlen(s) + 1) == 0 &&
             TqDBSetFieldByIndex(r, 2, &v, 8) == 0 && TqDBInsertRecord(r) == 0;
    }
    // Commit is called even after a failed row or Begin, and its result is combined with the
    // loop's.
    good = TqDBCommit(conn) == 0 && good;
    TqDBFreeRecord(r);
    if (t) TqDBCloseTable(t);
    return good;
  }
  // Builds a recordset over the whole table and reads each fetched row through the one record
  // taken before the loop; returns -1 if the table or recordset cannot be opened.
  int64_t readAll() {
    TqDBTable* t = nullptr;
    TqDBRecordset* rs = nullptr;
    if (TqDBOpenTable(conn, table, &t) != 0 || TqDBTableToRecordset(t, nullptr, nullptr, &rs) != 0)
      return -1;
    TqDBRecord* row = nullptr;
    TqDBGetRecordFromRecordset(rs, &row);
    int64_t sum = 0;
    int32_t k = 0;
    char s[21];
    double v = 0;
    while (TqDBRecordsetFetchNext(rs) == 0) {
      // Each size is set again before its call to the capacity of its destination.
      size_t size = 4;
      TqDBGetFieldByIndex(row, 0, &k, &size);
      size = sizeof s;
      TqDBGetFieldByIndex(row, 1, s, &size);
      size = 8;
      TqDBGetFieldByIndex(row, 2, &v, &size);
      // Using every copied field keeps the reads from being skipped; for k=3, the row adds 3 + 'r'
      // (114) + 1, because 1.5 is truncated.
      sum += k + s[0] + static_cast<int64_t>(v);
    }
    TqDBFreeRecord(row);
    TqDBFreeRecordset(rs);
    TqDBCloseTable(t);
    return sum;
  }
};

// The reference: the same statements through the C API.
struct Raw {
  sqlite3* db = nullptr;
  bool ok = false;
  explicit Raw(const std::string& file) {
    std::remove(file.c_str());
    // Same file settings as the library side: WAL, synchronous=FULL, and three NOT NULL columns
    // matching the scheme's fields.
    ok = sqlite3_open_v2(file.c_str(), &db,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                         nullptr) == SQLITE_OK &&
         sqlite3_exec(db,
                      "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;"
                      "CREATE TABLE \"R\" (\"k\" INTEGER NOT NULL, \"s\" TEXT NOT NULL, "
                      "\"v\" REAL NOT NULL)",
                      nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Raw() { sqlite3_close(db); }
  bool insertAll() {
    sqlite3_stmt* st = nullptr;
    // BEGIN IMMEDIATE takes the write lock up front; one prepared INSERT serves every row.
    bool good = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, "INSERT INTO \"R\" (\"k\",\"s\",\"v\") VALUES (?,?,?)", -1,
                                   &st, nullptr) == SQLITE_OK;
    char s[21];
    for (int k = 0; good && k < kRows; ++k) {
      label(k, s);
      sqlite3_bind_int64(st, 1, k);
      // SQLITE_TRANSIENT makes SQLite copy s, which label overwrites for the next row.
      sqlite3_bind_text(st, 2, s, -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(st, 3, k * 0.5);
      good = sqlite3_step(st) == SQLITE_DONE;
      // Resetting lets the same statement step again; the next row's binds replace the old values.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // The statement is finalized before COMMIT; the commit runs even after a failed step.
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && good;
  }
  int64_t readAll() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT \"k\",\"s\",\"v\" FROM \"R\"", -1, &st, nullptr) !=
        SQLITE_OK)
      return -1;
    int64_t sum = 0;
    char s[21];
    while (sqlite3_step(st) == SQLITE_ROW) {
      int32_t k = sqlite3_column_int(st, 0);
      const unsigned char* text = sqlite3_column_text(st, 1);
      // Copies the text the same way the library side does; a null column becomes "", so s[0] is
      // 0.
      std::snprintf(s, sizeof s, "%s", text ? reinterpret_cast<const char*>(text) : "");
      double v = sqlite3_column_double(st, 2);
      sum += k + s[0] + static_cast<int64_t>(v);
    }
    sqlite3_finalize(st);
    return sum;
  }
};

// Each iteration builds a fresh Side, which recreates the file; setup and destruction stay
// untimed, and only insertAll is measured.
template <class Side>
void insertRows(benchmark::State& state, const char* name) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Side side(scratchDir() + "/" + name + ".db");
      if (!side.ok) {
        state.SkipWithError("setup");
        break;
      }
      state.ResumeTiming();
      if (!side.insertAll()) state.SkipWithError("insert");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Fills one database once without timing, then each iteration reads the whole table.
template <class Side>
void readRows(benchmark::State& state, const char* name) {
  Side side(scratchDir() + "/" + name + "_read.db");
  if (!side.ok || !side.insertAll()) {
    state.SkipWithError("setup");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(side.readAll());
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TqDBSQLite3_Insert(benchmark::State& s) { insertRows<Ours>(s, "ours"); }
void BM_SQLiteC_Insert(benchmark::State& s) { insertRows<Raw>(s, "raw"); }
void BM_TqDBSQLite3_Read(benchmark::State& s) { readRows<Ours>(s, "ours"); }
void BM_SQLiteC_Read(benchmark::State& s) { readRows<Raw>(s, "raw"); }

BENCHMARK(BM_TqDBSQLite3_Insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SQLiteC_Insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TqDBSQLite3_Read)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SQLiteC_Read)->Unit(benchmark::kMillisecond)->Iterations(5);

class RatioReporter : public tqbench::BenchReporter {
 public:
  // Dividing the raw median time by ours gives our rows/s over raw rows/s, since both handle kRows
  // per iteration; for example, 80 ms raw and 100 ms ours gives 0.80. Pairs with an invalid figure
  // are skipped.
  void printSummary() override {
    std::printf(
        "\nTqDBSQLite3 rows/s / SQLite C API rows/s, 100k rows (target: at least 0.80; "
        "medians, spread of each side)\n");
    for (const char* what : {"Insert", "Read"}) {
      const tqbench::Figure ours = time(std::string("BM_TqDBSQLite3_") + what);
      const tqbench::Figure raw = time(std::string("BM_SQLiteC_") + what);
      if (!ours.valid() || !raw.valid()) continue;
      std::printf("  %-7s %.2f  (%s, %s)\n", what, raw.median / ours.median, spread(ours).c_str(),
                  spread(raw).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter);
}
