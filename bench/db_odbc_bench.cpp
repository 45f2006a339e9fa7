// 100,000 rows (i4, i8, c20, f, t) into an SQLite file through the ODBC driver, beside the
// same work in plain unixODBC and in the sqlite3 C API, in the same run:
//   insert: one transaction, one prepared INSERT whose parameters are bound once;
//           the driver through one table record (PrepareForInsert, then Insert per row),
//           plain ODBC with SQLBindParameter + SQLExecute, sqlite3 with bind + step + reset;
//   read:   the whole table; the driver through a table recordset with the table's scheme
//           reading every field, plain ODBC with SQLBindCol + SQLFetch, sqlite3 with step and
//           the column getters.
// Every data source gets the same CREATE TABLE text. The summary gives the driver's rows per
// second over plain ODBC's (goal: at least 0.8) and over the sqlite3 C API's.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "TqDB.h"
#include "bench_report.h"
#include "common/db_driver.h"

namespace {

// The row count for every insert, and the count each read must see.
constexpr int kRows = 100000;
// Every data source gets this same text, so all three store the same column types.
constexpr const char* kCreate =
    "CREATE TABLE b (a int, b bigint, c varchar(20), d float, e datetime)";

// The temporary directory that holds the ODBC configuration and the database files.
struct Place {
  std::string dir;
  std::string file(const char* name) const { return dir + "/" + name; }
};

const Place& place() {
  // Built once. It writes an odbcinst.ini that registers the SQLite3 driver and an empty odbc.ini,
  // and points unixODBC at them through ODBCSYSINI and ODBCINI so that "DRIVER={SQLite3}"
  // resolves. driverConnection and Odbc::open call place() first so this happens before any
  // connect.
  static const Place p = [] {
    // mkdtemp overwrites the Xs in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tqdbbenchXXXXXX";
    Place out;
    out.dir = mkdtemp(pattern);
    std::ofstream(out.file("odbcinst.ini"))
        << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
    std::ofstream(out.file("odbc.ini")) << "";
    setenv("ODBCSYSINI", out.dir.c_str(), 1);
    setenv("ODBCINI", out.file("odbc.ini").c_str(), 1);
    return out;
  }();
  return p;
}

// A fresh database file with the empty table; with rows, filled through sqlite3.
std::string freshDatabase(const char* name, bool rows) {
  std::string path = place().file(name);
  // Deletes the previous file and its journal, so every run starts from an empty table.
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  // The read databases are always filled through sqlite3, so all three readers see identical rows
  // no matter which path is being timed.
  if (rows) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO b VALUES (?,?,?,?,?)", -1, &st, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int(st, 1, i);
      // For example, row 2 stores 2000006. Row 99999 stores about 1e11, which is why this needs
      // int64.
      sqlite3_bind_int64(st, 2, int64_t(i) * 1000003);
      sqlite3_bind_text(st, 3, "row text value", -1, SQLITE_STATIC);
      sqlite3_bind_double(st, 4, i * 0.5);
      // The same instant the insert benchmarks write.
      sqlite3_bind_text(st, 5, "2024-02-29 13:14:15.678", -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return path;
}

// ----------------------------------------------------------------------------- the driver

TqDBTableScheme* tableScheme() {
  // Built once: table b with five field entries, in the same order as the columns in kCreate.
  static TqDBTableScheme* t = [] {
    TqDBTableScheme* s = IntCreateTableScheme("b", 1);
    for (const char* f : {"a,i4", "b,i8", "c,c20", "d,f", "e,t"}) IntAddTextCbk("table:b", "field", f, s);
    return s;
  }();
  return t;
}

TqDBConnection* driverConnection(const std::string& file) {
  place();
  // The driver's binary path joined to the same ODBC connect string that plain ODBC uses.
  std::string text = std::string(TQ_BINARY_DIR) + "/bin/TqDBODBC;;DRIVER={SQLite3};Database=" + file;
  TqDBConnection* c = nullptr;
  // Returns nullptr when the connection fails. Callers then skip the benchmark.
  if (TqDBOpenConnection(nullptr, text.c_str(), &c) != 0) return nullptr;
  return c;
}

void BM_Insert_Driver(benchmark::State& state) {
  for (auto _ : state) {
    // Creating the file, connection, table and record stays out of the timing.
    state.PauseTiming();
    TqDBConnection* c = driverConnection(freshDatabase("driver.db", false));
    TqDBTable* table = nullptr;
    TqDBRecord* r = nullptr;
    if (!c || TqDBOpenTable(c, tableScheme(), &table) != 0 || TqDBNewRecord(table, &r) != 0) {
      state.SkipWithError("no connection");
      // With Iterations(1) there is only one pass, so returning ends the run.
      return;
    }
    state.ResumeTiming();
    // One transaction around all the rows, as on the other two sides.
    TqDBBeginTransaction(c);
    // Prepared once before the loop. Each Insert then reuses it with the fields set for that row.
    TqDBPrepareRecordForInsert(r);
    // 21 bytes: 20 characters for field c plus the terminator.
    char text[21] = "row text value";
    TqTIME t{2024, 2, 29, 13, 14, 15, 0, 678};
    for (int i = 0; i < kRows; ++i) {
      int32_t a = i;
      int64_t b = int64_t(i) * 1000003;
      double d = i * 0.5;
      // Fields are set by index in column order, each with the byte size of its C value.
      TqDBSetFieldByIndex(r, 0, &a, 4);
      TqDBSetFieldByIndex(r, 1, &b, 8);
      TqDBSetFieldByIndex(r, 2, text, sizeof text);
      TqDBSetFieldByIndex(r, 3, &d, 8);
      TqDBSetFieldByIndex(r, 4, &t, 10);
      if (TqDBInsertRecord(r) != 0) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    TqDBCommit(c);
    // Tearing down the record, table and connection is also left out of the timing.
    state.PauseTiming();
    TqDBFreeRecord(r);
    TqDBCloseTable(table);
    TqDBCloseConnection(c);
    state.ResumeTiming();
  }
  // Makes the framework report rows per second, the counter that the summary prints.
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Read_Driver(benchmark::State& state) {
  // One connection and table for all passes, so only the reading is timed.
  TqDBConnection* c = driverConnection(freshDatabase("driver_read.db", true));
  TqDBTable* table = nullptr;
  if (!c || TqDBOpenTable(c, tableScheme(), &table) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  int64_t sum = 0;
  for (auto _ : state) {
    TqDBRecordset* rs = nullptr;
    TqDBTableToRecordset(table, nullptr, nullptr, &rs);
    int rows = 0;
    // Returns 0 while a row was fetched.
    while (TqDBRecordsetFetchNext(rs) == 0) {
      int32_t a = 0;
      int64_t b = 0;
      char text[21];
      double d = 0;
      TqTIME t{};
      // size is set before every get because it is passed by pointer and may be changed.
      size_t size = 4;
      TqDBGetFieldByIndex(rs, 0, &a, &size);
      size = 8;
      TqDBGetFieldByIndex(rs, 1, &b, &size);
      size = sizeof text;
      TqDBGetFieldByIndex(rs, 2, text, &size);
      size = 8;
      TqDBGetFieldByIndex(rs, 3, &d, &size);
      size = 10;
      TqDBGetFieldByIndex(rs, 4, &t, &size);
      // Using a value from every field keeps the reads from being dropped by the compiler.
      sum += a + b + text[0] + static_cast<int64_t>(d) + t.msec;
      ++rows;
    }
    TqDBFreeRecordset(rs);
    // A short read marks the run as an error instead of reporting a rate.
    if (rows != kRows) state.SkipWithError("row count");
  }
  benchmark::DoNotOptimize(sum);
  TqDBCloseTable(table);
  TqDBCloseConnection(c);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ----------------------------------------------------------------------------- plain ODBC

struct Odbc {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  // Allocates the environment, selects ODBC 3 behaviour, allocates the connection and connects
  // without a prompt. Returns whether the connect succeeded.
  bool open(const std::string& file) {
    place();
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string text = "DRIVER={SQLite3};Database=" + file;
    return SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr,
                                          0, nullptr, SQL_DRIVER_NOPROMPT));
  }
  // Runs a one-off statement on a temporary statement handle.
  void exec(const char* sql) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
  }
  // Disconnects, then frees the handles in reverse order of allocation.
  ~Odbc() {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

void BM_Insert_ODBC(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Odbc o;
    if (!o.open(freshDatabase("odbc.db", false))) {
      state.SkipWithError("no connection");
      return;
    }
    state.ResumeTiming();
    o.exec("BEGIN TRANSACTION");
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, o.dbc, &st);
    // Prepared once. The parameters are bound once to a, b, text, d and t, and each SQLExecute
    // reads their current values.
    SQLPrepare(st, (SQLCHAR*)"INSERT INTO b (a,b,c,d,e) VALUES (?,?,?,?,?)", SQL_NTS);
    SQLINTEGER a = 0;
    SQLBIGINT b = 0;
    char text[21] = "row text value";
    double d = 0;
    SQL_TIMESTAMP_STRUCT t{2024, 2, 29, 13, 14, 15, 678000000};
    // Length and indicator per parameter. SQL_NTS marks text as null-terminated.
    SQLLEN ind[5] = {4, 8, SQL_NTS, 8, sizeof t};
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 4, &ind[0]);
    SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b, 8, &ind[1]);
    SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text, sizeof text, &ind[2]);
    SQLBindParameter(st, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &d, 8, &ind[3]);
    // Column size 23 fits "yyyy-mm-dd hh:mm:ss.fff". The 3 decimal digits carry the fraction,
    // where 678000000 ns is .678.
    SQLBindParameter(st, 5, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &t,
                     sizeof t, &ind[4]);
    for (int i = 0; i < kRows; ++i) {
      a = i;
      b = int64_t(i) * 1000003;
      d = i * 0.5;
      if (!SQL_SUCCEEDED(SQLExecute(st))) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    o.exec("COMMIT TRANSACTION");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Read_ODBC(benchmark::State& state) {
  Odbc o;
  if (!o.open(freshDatabase("odbc_read.db", true))) {
    state.SkipWithError("no connection");
    return;
  }
  int64_t sum = 0;
  for (auto _ : state) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, o.dbc, &st);
    SQLExecDirect(st, (SQLCHAR*)"SELECT a,b,c,d,e FROM b", SQL_NTS);
    SQLINTEGER a = 0;
    SQLBIGINT b = 0;
    char text[21];
    double d = 0;
    SQL_TIMESTAMP_STRUCT t{};
    // Filled in by every fetch.
    SQLLEN ind[5];
    SQLBindCol(st, 1, SQL_C_SLONG, &a, 4, &ind[0]);
    SQLBindCol(st, 2, SQL_C_SBIGINT, &b, 8, &ind[1]);
    SQLBindCol(st, 3, SQL_C_CHAR, text, sizeof text, &ind[2]);
    SQLBindCol(st, 4, SQL_C_DOUBLE, &d, 8, &ind[3]);
    SQLBindCol(st, 5, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind[4]);
    int rows = 0;
    while (SQL_SUCCEEDED(SQLFetch(st))) {
      // t.fraction is in nanoseconds, so every row adds 678000000 here.
      sum += a + b + text[0] + static_cast<int64_t>(d) + t.fraction;
      ++rows;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (rows != kRows) state.SkipWithError("row count");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ----------------------------------------------------------------------------- sqlite3

void BM_Insert_SQLite3(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The fresh file and its open stay outside the timing.
    std::string path = freshDatabase("sqlite.db", false);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO b (a,b,c,d,e) VALUES (?,?,?,?,?)", -1, &st, nullptr);
    char stamp[32];
    for (int i = 0; i < kRows; ++i) {
      // The timestamp is formatted per row, as an ODBC driver must.
      std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", 2024, 2, 29, 13,
                    14, 15, 678);
      sqlite3_bind_int(st, 1, i);
      sqlite3_bind_int64(st, 2, int64_t(i) * 1000003);
      sqlite3_bind_text(st, 3, "row text value", -1, SQLITE_STATIC);
      sqlite3_bind_double(st, 4, i * 0.5);
      // SQLITE_TRANSIENT makes sqlite3 copy stamp, because the buffer is rewritten on every row.
      // The constant literal is bound with SQLITE_STATIC.
      sqlite3_bind_text(st, 5, stamp, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Read_SQLite3(benchmark::State& state) {
  std::string path = freshDatabase("sqlite_read.db", true);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT a,b,c,d,e FROM b", -1, &st, nullptr);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      int y = 0, mo = 0, dd = 0, h = 0, mi = 0, s = 0, ms = 0;
      const char* e = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
      // Turns the stored timestamp text back into fields, the conversion an ODBC driver makes when
      // it fills a timestamp struct.
      std::sscanf(e, "%d-%d-%d %d:%d:%d.%d", &y, &mo, &dd, &h, &mi, &s, &ms);
      sum += sqlite3_column_int(st, 0) + sqlite3_column_int64(st, 1) +
             sqlite3_column_text(st, 2)[0] + static_cast<int64_t>(sqlite3_column_double(st, 3)) + ms;
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != kRows) state.SkipWithError("row count");
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Each repetition is one full pass of kRows rows, timed in real time and printed in milliseconds.
BENCHMARK(BM_Insert_Driver)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_ODBC)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_SQLite3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Driver)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_ODBC)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_SQLite3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nDriver rows/s over plain ODBC (goal >= 0.8) and over the sqlite3 C API "
                "(medians, spread):\n");
    for (const char* op : {"Insert", "Read"}) {
      tqbench::Figure driver = time(std::string("BM_") + op + "_Driver");
      tqbench::Figure odbc = time(std::string("BM_") + op + "_ODBC");
      tqbench::Figure lite = time(std::string("BM_") + op + "_SQLite3");
      // A line needs all three sides.
      if (!driver.valid() || !odbc.valid() || !lite.valid()) continue;
      auto rate = [&](const char* who) {
        return counter(std::string("BM_") + op + "_" + who, "items_per_second").median;
      };
      // Time over time is rows/s over rows/s. For example, driver 500 ms against ODBC 400 ms gives
      // 0.80, which meets the goal.
      std::printf("  %-6s %5.2f of ODBC, %5.2f of sqlite3  (rows/s: driver %.0f %s, ODBC %.0f %s, "
                  "sqlite3 %.0f %s)\n",
                  op, odbc.median / driver.median, lite.median / driver.median, rate("Driver"),
                  spread(driver).c_str(), rate("ODBC"), spread(odbc).c_str(), rate("SQLite3"),
                  spread(lite).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  // Five repetitions instead of the default seven.
  return tqbench::runBenchmarks(argc, argv, reporter, nullptr, 5);
}
