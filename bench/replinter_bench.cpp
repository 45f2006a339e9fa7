// The intermediary's DB store writing received rows: CDBWrapper::ProcessRecord of 100,000 rows
// (mode 0: the id looked up, then inserted; each row posted to a replication server bound over
// the store on a real TqMQRouter) in transactions of 1,000 on a SQLite file, beside the same
// statements (the id lookup, the insert) through the sqlite3 C API on a file of its own, with
// the settings the SQLite3 driver gives its connections (WAL, synchronous FULL), in the same run.
// Target: the store within 1.5 times the reference.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "TqDB.h"
#include "TqReplServer.h"
#include "bench/bench_report.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "tools/replinter/db_wrapper.h"

namespace {

using namespace std::chrono_literals;

// Both loops run kRows / kPerTransaction transactions, here 100000 / 1000 = 100, so kRows has to
// stay a multiple of kPerTransaction or the rows past the last full transaction are never written.
constexpr int64_t kRows = 100000;
constexpr int64_t kPerTransaction = 1000;

const SchemeTextPair kSchemeS[] = {{"table", "t1"}, {"lifenumber", "1"}, {nullptr, nullptr}};
// Fields 0 to 3 are id, rev, act and val, in the order BM_ProcessRecord sets them by index; the
// unique indexes on id and rev are why every row written in a run needs a fresh id, which it also
// uses as rev.
const SchemeTextPair kT1[] = {{"field", "id,i8,t1.id"},   {"field", "rev,i8,t1.rev"},
                              {"field", "act,i8,t1.act"}, {"field", "val,c20,t1.val"},
                              {"index", "t1id,unique,id"}, {"index", "t1rev,unique,rev"},
                              {nullptr, nullptr}};
const SchemeTextSection kSections[] = {{"dbscheme:S", kSchemeS}, {"table:S:t1", kT1},
                                       {nullptr, nullptr}};

// prepare fills this, the benchmarks read it and main frees it; up turns true only after every
// setup step has succeeded, and each benchmark skips while it is false.
struct Setup {
  std::string dir;
  std::unique_ptr<tqtest::RouterTree> tree;
  tqtest::RouterTree::Node* node = nullptr;
  TQMQ_CONN_HANDLE mq = 0;
  TqDBScheme* scheme = nullptr;
  TqReplServerHandle server = nullptr;
  std::unique_ptr<nm_TqReplInter::CDBWrapper> store;
  TqDBRecord* record = nullptr;
  bool up = false;
};
// Points at prepare's static Setup, so it stays null if prepare never ran, and main tears down
// only when it is set.
Setup* g_setup = nullptr;

// Builds the connection text the DB library takes: the SQLite driver name, two semicolons, then
// the file path.
std::string driverText(const std::string& file) { return std::string(TQ_SQLITE_DRIVER) + ";;" + file; }

void prepare() {
  static Setup s;
  g_setup = &s;
  // mkdtemp replaces the six X's in place; if it fails, prepare returns with up still false.
  char tmpl[] = "/tmp/tqreplinterbench.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  s.dir = tmpl;
  s.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, "", s.dir);
  s.node = &s.tree->addRoot("RIB");
  // Connecting before the router has logged that its node name is set could fail, so this waits up
  // to 60 s for that line.
  if (!s.tree->start(*s.node) ||
      !tqtest::RouterTree::waitForLog(*s.node, "Nodename '" + s.node->name + "' set", 60s)) {
    std::fprintf(stderr, "the router did not start\n");
    return;
  }
  // The process INI, as the program has one ("execute_on_create" is looked up there).
  const std::string ini = s.dir + "/bench.ini";
  if (FILE* f = std::fopen(ini.c_str(), "w")) {
    std::fputs("[options:mq]\n", f);
    std::fclose(f);
  }
  TqIniOpen(ini.c_str());
  int fatal = 0;
  const SchemeTextSection* first = kSections;
  TqDBTableScheme* table = nullptr;
  s.store = std::make_unique<nm_TqReplInter::CDBWrapper>("IB", driverText(s.dir + "/store.db").c_str(),
                                                         false, false, false);
  // Each step with its name, for the line that reports the first failing one.
  const char* step = "";
  // The step name is recorded before the result is checked, so after the && chain stops, step
  // names the call that failed.
  auto run = [&step](const char* name, TqErr err) {
    step = name;
    if (err) std::fprintf(stderr, "%s failed: 0x%X\n", name, err);
    return err == 0;
  };
  // The order follows the arguments: the connection and the server handle feed Bind, the scheme
  // feeds Recreate and the table lookup, and the table feeds the in-memory record.
  const bool ok = run("connect", TqMQCreateConnection(&s.mq)) &&
                  run("connect", TqMQConnectEx2(s.mq, s.node->tcp("ReplInterBench").c_str(), &fatal)) &&
                  run("startup", TqDBStartup()) && run("startup", TqReplServerStartup()) &&
                  run("scheme", TqSchemeCreateSchemeFromStruct(&s.scheme, &first, "S")) &&
                  run("store", s.store->Recreate(s.scheme, false)) &&
                  run("server", TqReplServerCreateHandle(&s.server)) &&
                  run("bind", s.store->Bind(s.server, "ReplInterBench", s.mq, nullptr, nullptr)) &&
                  run("record", TqSchemeGetTableByIndex(s.scheme, 0, &table)) &&
                  run("record", TqRecordCreateInMemory(&s.record, table));
  // Freed on success and failure alike, once the record has been made from it.
  if (table) TqSchemeFreeTableScheme(table);
  if (!ok) {
    std::fprintf(stderr, "the store or its server could not be set up (%s)\n", step);
    return;
  }
  s.up = true;
}

void BM_ProcessRecord(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.up) {
    state.SkipWithError("setup");
    return;
  }
  int64_t base = 0;
  for (auto _ : state) {
    for (int64_t t = 0; t < kRows / kPerTransaction; ++t) {
      if (s.store->BeginTransaction() != 0) {
        state.SkipWithError("begin");
        return;
      }
      for (int64_t i = 0; i < kPerTransaction; ++i) {
        // Ids run from base + 1 upward: with base 0, t 2 and i 5 the id is 2006, and it is also
        // written as rev, so both unique indexes get new values.
        const int64_t id = base + t * kPerTransaction + i + 1, act = 0;
        TqDBSetFieldByIndex(s.record, 0, &id, 8);
        TqDBSetFieldByIndex(s.record, 1, &id, 8);
        TqDBSetFieldByIndex(s.record, 2, &act, 8);
        // Six bytes: the five characters plus the terminating NUL.
        TqDBSetFieldByIndex(s.record, 3, "value", 6);
        if (!s.store->ProcessRecord(s.record, 0)) {
          state.SkipWithError("record");
          return;
        }
      }
      if (s.store->Commit("bench") != 0) {
        state.SkipWithError("commit");
        return;
      }
      // The server's idle work (its channels' pings), as the worker's loop gives it.
      TqReplServerProcessMessage(nullptr);
    }
    // Every iteration inserts fresh ids into a table of the same size as the reference's.
    state.PauseTiming();
    // Only the emptying of the table is left out of the timing; base still moves on by kRows, so
    // the next iteration starts at 100001.
    TqDBExecute(s.store->Connection(), "DELETE FROM t1");
    state.ResumeTiming();
    base += kRows;
  }
  // Counts kRows items per iteration, so the report gives rows per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Sqlite3Reference(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.up) {
    state.SkipWithError("setup");
    return;
  }
  const std::string file = s.dir + "/reference.db";
  {
    // The same table as the store's, made by the DB library.
    nm_TqReplInter::CDBWrapper maker("IR", driverText(file).c_str(), false, true, false);
    // Here the DB library creates the same table; the block ends the wrapper's life before sqlite3
    // opens the file below.
    if (maker.Recreate(s.scheme, false) != 0) {
      state.SkipWithError("table");
      return;
    }
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* insert = nullptr;
  const bool ok =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) ==
          SQLITE_OK &&
      sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL", nullptr, nullptr,
                   nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM \"t1\" WHERE \"t1\".\"id\" = ?", -1, &count,
                         nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "INSERT INTO \"t1\" (\"id\", \"rev\", \"act\", \"val\") VALUES (?, ?, ?, ?)",
                         -1, &insert, nullptr) == SQLITE_OK;
  if (!ok) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_finalize(count);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return;
  }
  int64_t base = 0;
  for (auto _ : state) {
    for (int64_t t = 0; t < kRows / kPerTransaction; ++t) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (int64_t i = 0; i < kPerTransaction; ++i) {
        const int64_t id = base + t * kPerTransaction + i + 1;
        sqlite3_bind_int64(count, 1, id);
        // A row counts as present only if the step yields a row and its count is above zero; the
        // reset lets the statement run again for the next id.
        const bool exists = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) > 0;
        sqlite3_reset(count);
        // Skipping ids that are already there mirrors mode 0's lookup before insert, though with
        // fresh ids every lookup finds nothing.
        if (exists) continue;
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_int64(insert, 2, id);
        sqlite3_bind_int64(insert, 3, 0);
        // A length of -1 stores the text up to its NUL, five characters; SQLITE_STATIC fits
        // because the literal lives as long as the program.
        sqlite3_bind_text(insert, 4, "value", -1, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) {
          state.SkipWithError("insert");
          return;
        }
        sqlite3_reset(insert);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM t1", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    base += kRows;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_finalize(count);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// Real time is measured because the runs spend their time in disk syncs and in the router, not in
// this thread's CPU.
BENCHMARK(BM_ProcessRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Sqlite3Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class RatioReporter : public tqbench::BenchReporter {
 public:
  // Divides the two medians: for example, 150 ms against 100 ms prints 1.50, exactly at the
  // target.
  void printSummary() override {
    const tqbench::Figure ours = time("BM_ProcessRecord"), theirs = time("BM_Sqlite3Reference");
    if (!ours.valid() || !theirs.valid()) return;
    std::printf("\nstore / sqlite3 C API, 100000 rows in transactions of 1000 (medians)\n");
    std::printf("  ProcessRecord %.1f ms %s, reference %.1f ms %s: %.2f (target at most 1.5)\n",
                ours.median, spread(ours).c_str(), theirs.median, spread(theirs).c_str(),
                ours.median / theirs.median);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // This is started before runBenchmarks because prepare opens the MQ connection.
  TqMQStartup();
  RatioReporter reporter;
  const int rc = tqbench::runBenchmarks(argc, argv, reporter, &prepare, 5);
  if (g_setup) {
    Setup& s = *g_setup;
    // The teardown runs roughly in reverse of prepare: record, store, server and scheme are
    // released before the library cleanups, and the MQ connection is closed before the router is
    // stopped.
    if (s.record) TqDBFreeRecord(s.record);
    s.store.reset();
    if (s.server) TqReplServerFreeHandle(s.server);
    if (s.scheme) TqSchemeFreeScheme(s.scheme);
    TqReplServerCleanup();
    TqDBCleanup();
    TqIniClose();
    if (s.mq) {
      TqMQDisconnect(s.mq);
      TqMQFreeConnection(s.mq);
    }
    if (s.tree) s.tree->stopAll();
    s.tree.reset();
    // Removes the scratch directory along with the router's files and both database files.
    if (!s.dir.empty()) std::system(("rm -rf '" + s.dir + "'").c_str());
  }
  TqMQCleanup();
  return rc;
}
