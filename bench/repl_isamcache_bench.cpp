// The replicated ISAM cache through the table library's exports, as programs drive it, against
// references doing the same work in the same run:
//   - 100k inserts committed 100 and 10,000 at a time into a SQLite file, per cache type,
//     against the same rows written by TqDB alone through a prepared insert record in the same
//     transactions (goal: WRITETHROUGH within 1.3x);
//   - GetRec by id on the ISAM-read types against GetRec on a plain ":TQISAM:" table of the same
//     rows (goal: within 1.5x);
//   - a 1M-row enumeration through the cache's data source (the stream table has the cache's
//     fields, so records are passed without copying) against a plain EnumRecs walk of a
//     ":TQISAM:" table of the same rows (goal: within 1.5x);
//   - the replication server's 1M-row snapshot through a real TqMQRouter (one node, protocol 12
//     over its fast link): a server bound to a WRITETHROUGH cache loaded from a SQLite file
//     (TqReplServerBind2ISAM) against one bound to a DB connection on the same file
//     (TqReplServerBind); this program is the server and a snapshot-only client datastream in
//     one loop, and the time runs from the client's open until the server closed the snapshot
//     (notification 11), the client's callback reading each row's id (goal: the cache's rows
//     per second at least 1.5x the DB's).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplISAMCache.h"
#include "TqReplServer.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "bench_report.h"
#include "snapshot_count.h"
#include "common/repl_ds.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"

namespace {

// Number of rows the insert benchmarks write and the largest id they use; the GetRec keys are
// drawn from 1 to this value.
constexpr size_t kInserts = 100000;
constexpr size_t kEnumRows = 1000000;

// One row buffer passed to the table calls: id at byte 0 and rev at byte 8 (both enumeration
// callbacks read rev there), then act, then val with room for a c20 value and its NUL, padded to
// 48 bytes.
struct Row {
  int64_t id = 0, rev = 0, act = 0;
  char val[21] = {};
  char pad[3] = {};
};

// Indexed by the benchmarks' type argument 0 to 4; isamTypes in BM_Cache_GetRec and the reporter's
// labels depend on this order.
const char* const kTypes[] = {"WRITETHROUGH", "WRITEBACK", "NOCACHE", "CACHEONLY", "REPLNOCACHE"};

// Set once by prepare() and read by every path builder below.
std::string& dir() {
  static std::string d;
  return d;
}

// Run once before the benchmarks; the scratch directory and everything in it are removed when the
// program exits.
void prepare() {
  char path[] = "/tmp/tqisambenchXXXXXX";
  if (!mkdtemp(path)) std::abort();
  dir() = path;
  std::atexit([] { std::filesystem::remove_all(dir()); });
}

// Scheme S with table t of the cache type.
TqDBScheme* scheme(const char* type) {
  // Rewrites the same s.ini on each call, so each scheme reflects only the type it was asked for.
  // Both indexes are unique, so rows inserted into one table need distinct id and rev values.
  std::string ini = dir() + "/s.ini";
  std::ofstream(ini) << "[dbscheme:S]\ntable=t\nlifenumber=0\n[table:S:t]\nfield=id,i8,t.id\n"
                        "field=rev,i8,t.rev\nfield=act,i8,t.act\nfield=val,c20,t.val\n"
                        "index=t_id,unique,id\nindex=t_rev,unique,rev\ncache_type="
                     << type << "\n";
  TqDBScheme* s = nullptr;
  if (TqSchemeCreateSchemeFromIni2(&s, ini.c_str(), "S") != 0) std::abort();
  return s;
}

// Connection text for a SQLite file in the scratch directory. The cache's table text prefixes the
// cache library to this same string.
std::string dbText(const std::string& file) { return "TqDBSQLite3;;" + dir() + "/" + file; }

// A loaded cache connection over a fresh database file, and its table.
struct Cache {
  TqDBScheme* s = nullptr;
  TqTblConnection* conn = nullptr;
  TqTblTable* t = nullptr;
  // Deletes any earlier file of that name so every cache starts empty. It then creates, opens and
  // loads the database and opens table 0; the first failing call aborts the program.
  Cache(const char* type, const std::string& file) {
    std::filesystem::remove(dir() + "/" + file);
    s = scheme(type);
    std::string tbl = "TqReplIsamCache.dll;" + dbText(file);
    if (TqTBLCreateDatabase(tbl.c_str(), s, 0) || TqTBLOpenConnection(s, tbl.c_str(), &conn) ||
        TqTBLLoadDatabase(conn) || TqTBLOpenTableByIndex(conn, 0, &t))
      std::abort();
  }
  // Releases in reverse order of acquisition: table, then connection, then scheme.
  ~Cache() {
    TqTBLCloseTable(t);
    TqTBLFreeConnection(conn);
    TqSchemeFreeScheme(s);
  }
};

// A plain in-memory table of the same scheme.
struct Plain {
  // The member initializer runs before the constructor body, so the scheme exists when the
  // ":TQISAM:" connection opens on it.
  TqDBScheme* s = scheme("CACHEONLY");
  TqTblConnection* conn = nullptr;
  TqTblTable* t = nullptr;
  Plain() {
    if (TqTBLOpenConnection(s, ":TQISAM:;", &conn) || TqTBLOpenTableByIndex(conn, 0, &t))
      std::abort();
  }
  ~Plain() {
    TqTBLCloseTable(t);
    TqTBLFreeConnection(conn);
    TqSchemeFreeScheme(s);
  }
};

// Commits in batches of `batch` rows; the last transaction may be short. For example, rows=100000
// and batch=100 gives 1000 commits, and batch=10000 gives 10. id and rev are set to 1 through rows
// only when plain is true.
void fill(TqTblConnection* conn, TqTblTable* t, size_t rows, size_t batch, bool plain) {
  Row r;
  std::strcpy(r.val, "value");
  for (size_t done = 0; done < rows;) {
    if (TqTBLBeginTransaction(conn)) std::abort();
    for (size_t i = 0; i < batch && done < rows; ++i, ++done) {
      if (plain) {
        r.id = r.rev = static_cast<int64_t>(done + 1);
        r.act = 0;
      }
      if (TqTBLInsertRecord(t, &r)) std::abort();
    }
    if (TqTBLCommit(conn)) std::abort();
  }
}

// Argument 0 selects the cache type and argument 1 the batch size. Only the fill, plus the save
// for CACHEONLY, falls inside timing.
void BM_Cache_Insert(benchmark::State& state) {
  const char* type = kTypes[state.range(0)];
  size_t batch = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    {
      Cache c(type, "insert.db");
      state.ResumeTiming();
      fill(c.conn, c.t, kInserts, batch, false);
      // CACHEONLY has no write path to the file during inserts, so the save is timed to make it
      // write the same rows to SQLite.
      if (std::strcmp(type, "CACHEONLY") == 0 && TqTBLSaveDatabase(c.conn)) std::abort();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  // Every iteration inserts kInserts rows, which gives rows per second in the report.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kInserts));
}
// Ten cases, the five types crossed with the two batch sizes. Each runs one iteration, because
// every iteration rebuilds a 100k-row file.
BENCHMARK(BM_Cache_Insert)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {100, 10000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The same rows through TqDB alone: a prepared insert record, the same transactions.
void BM_TqDB_Insert(benchmark::State& state) {
  // Batch size per commit; it is paired by name with BM_Cache_Insert's batch sizes in the
  // reporter.
  size_t batch = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir() + "/plain.db");
    // The table is created through the cache library with a NOCACHE scheme, and the file is then
    // opened through TqDB alone, so both sides write the same table layout.
    TqDBScheme* s = scheme("NOCACHE");
    if (TqTBLCreateDatabase(("TqReplIsamCache.dll;" + dbText("plain.db")).c_str(), s, 0))
      std::abort();
    TqDBConnection* db = nullptr;
    TqDBTable* table = nullptr;
    TqDBRecord* rec = nullptr;
    // The record is prepared for insert once, outside timing. Each row only sets fields and
    // inserts.
    if (TqDBOpenConnection(s, dbText("plain.db").c_str(), &db) ||
        TqDBOpenTableByIndex(db, 0, &table) || TqDBNewRecord(table, &rec) ||
        TqDBPrepareRecordForInsert(rec))
      std::abort();
    state.ResumeTiming();
    const char val[] = "value";
    int64_t zero = 0;
    for (size_t done = 0; done < kInserts;) {
      if (TqDBBeginTransaction(db)) std::abort();
      for (size_t i = 0; i < batch && done < kInserts; ++i, ++done) {
        int64_t id = static_cast<int64_t>(done + 1);
        // Fields by index: 0 id, 1 rev, 2 act, 3 val. sizeof val is 6, covering "value" and its
        // NUL. id and rev both get 1 through kInserts, which satisfies the two unique indexes.
        if (TqDBSetFieldByIndex(rec, 0, &id, 8) || TqDBSetFieldByIndex(rec, 1, &id, 8) ||
            TqDBSetFieldByIndex(rec, 2, &zero, 8) || TqDBSetFieldByIndex(rec, 3, val, sizeof val) ||
            TqDBInsertRecord(rec))
          std::abort();
      }
      if (TqDBCommit(db)) std::abort();
    }
    // Teardown is paused, like the Cache destructor in BM_Cache_Insert.
    state.PauseTiming();
    TqDBFreeRecord(rec);
    TqDBCloseTable(table);
    TqDBCloseConnection(db);
    TqSchemeFreeScheme(s);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kInserts));
}
BENCHMARK(BM_TqDB_Insert)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// 65536 keys built once from a fixed seed, so every GetRec case looks up the same sequence. Each
// key lies in 1 through kInserts.
std::vector<int64_t>& lookups() {
  static std::vector<int64_t> keys = [] {
    std::mt19937_64 rng(53);
    std::vector<int64_t> k(1 << 16);
    for (int64_t& v : k) v = static_cast<int64_t>(rng() % kInserts) + 1;
    return k;
  }();
  return keys;
}

void getRecs(benchmark::State& state, TqTblTable* t) {
  size_t i = 0;
  Row r;
  for (auto _ : state) {
    // The key count is a power of two, so the mask wraps the index. For example, i=65536 gives
    // 65536 & 65535 = 0.
    r.id = lookups()[i++ & (lookups().size() - 1)];
    // Lookup by index 0 (t_id) with the key in r.id; the found row is written back into r.
    if (TqTBLGetRec(t, 0, &r)) std::abort();
    benchmark::DoNotOptimize(r);
  }
}

void BM_Cache_GetRec(benchmark::State& state) {
  // Maps arguments 0 to 2 onto WRITETHROUGH, WRITEBACK and CACHEONLY, leaving out NOCACHE and
  // REPLNOCACHE. The reporter's isamNames repeats this order.
  static const int isamTypes[] = {0, 1, 3};
  Cache c(kTypes[isamTypes[state.range(0)]], "getrec.db");
  // Loading happens before the state loop, so only the lookups are timed.
  fill(c.conn, c.t, kInserts, 10000, false);
  getRecs(state, c.t);
}
BENCHMARK(BM_Cache_GetRec)->DenseRange(0, 2);

void BM_Isam_GetRec(benchmark::State& state) {
  Plain p;
  fill(p.conn, p.t, kInserts, 10000, true);
  getRecs(state, p.t);
}
BENCHMARK(BM_Isam_GetRec);

void BM_Cache_DataSourceEnum(benchmark::State& state) {
  Cache c("CACHEONLY", "enum.db");
  // The whole million rows go in one transaction.
  fill(c.conn, c.t, kEnumRows, kEnumRows, false);
  ITqReplDS* ds = nullptr;
  if (TqTBLGetReplDS(c.conn, &ds)) std::abort();
  uintptr_t cookie = 0;
  TqDBTableScheme* table = nullptr;
  // The cookie from AttachServer identifies this attachment in EnumRecords and DetachServer.
  if (ds->AttachServer(c.s, &cookie) || TqSchemeGetTableByIndex(c.s, 0, &table)) std::abort();
  for (auto _ : state) {
    int64_t sum = 0;
    TqErr rc = ds->EnumRecords(
        cookie, nullptr, nullptr, table, 0, 0, 0,
        [](TqDBRecord* record, void* user) -> TqErr {
          void* image = nullptr;
          TqRecordGetBuffer(record, &image);
          int64_t rev;
          // rev sits at byte 8 of the record image, as in Row. Summing it keeps the enumeration
          // from being optimised away.
          std::memcpy(&rev, static_cast<char*>(image) + 8, 8);
          *static_cast<int64_t*>(user) += rev;
          return 0;
        },
        &sum);
    // Any nonzero result from the data source aborts the program rather than reporting a partial
    // time.
    if (rc) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  ds->DetachServer(cookie);
  TqSchemeFreeTableScheme(table);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEnumRows));
}
BENCHMARK(BM_Cache_DataSourceEnum)->Unit(benchmark::kMillisecond);

void BM_Isam_EnumWalk(benchmark::State& state) {
  Plain p;
  // The same million rows, with id and rev set to 1 through kEnumRows, in one transaction.
  fill(p.conn, p.t, kEnumRows, kEnumRows, true);
  for (auto _ : state) {
    int64_t sum = 0;
    if (TqTBLEnumRecs(p.t, 1, 0, nullptr, nullptr,
                      [](uint32_t, void* record, void* user) -> uint32_t {
                        int64_t rev;
                        // Reads rev at byte 8, matching the data-source callback, so both sides do
                        // the same work per row.
                        std::memcpy(&rev, static_cast<char*>(record) + 8, 8);
                        *static_cast<int64_t*>(user) += rev;
                        return 0;
                      },
                      &sum))
      std::abort();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEnumRows));
}
BENCHMARK(BM_Isam_EnumWalk)->Unit(benchmark::kMillisecond);

// ---- the server's snapshot ------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The router, the server's and the client's connections, and the 1M-row file (written once
// through a CACHEONLY cache and saved).
struct SnapshotSetup {
  // Shared by both snapshot benchmarks through snapshotSetup(). The publisher carries the server
  // side and the subscriber the client side of the one loop.
  std::unique_ptr<tqtest::RouterTree> tree;
  TQMQ_CONN_HANDLE publisher = 0;
  TQMQ_CONN_HANDLE subscriber = 0;
  bool up = false;
  // Connections are freed before the router stops. The library cleanups run only when the tree was
  // created, which happens after their startups succeeded.
  ~SnapshotSetup() {
    if (subscriber) TqMQFreeConnection(subscriber);
    if (publisher) TqMQFreeConnection(publisher);
    if (tree) {
      tree->stopAll();
      TqReplCleanup();
      TqReplServerCleanup();
      TqMQCleanup();
    }
  }
};

// Retries the connection for up to 30 seconds, each attempt with a 5000 timeout. It returns 0 on
// failure after freeing the handle.
TQMQ_CONN_HANDLE openProgram(tqtest::RouterTree::Node& node, const char* app) {
  TQMQ_CONN_HANDLE h = 0;
  if (TqMQCreateConnection(&h) != 0) return 0;
  int fatal = 0;
  if (!tqtest::waitUntil([&] { return TqMQConnectEx(h, node.tcp(app).c_str(), 5000, &fatal) == 0; },
                         std::chrono::seconds(30))) {
    TqMQFreeConnection(h);
    return 0;
  }
  return h;
}

void startSnapshotSetup(SnapshotSetup& s) {
  {
    // The scope closes the cache before any server opens snapshot.db.
    Cache c("CACHEONLY", "snapshot.db");
    fill(c.conn, c.t, kEnumRows, kEnumRows, false);
    if (TqTBLSaveDatabase(c.conn)) std::abort();
  }
  if (TqMQStartup() || TqReplServerStartup() || TqReplStartup()) std::abort();
  s.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, "", dir() + "/router");
  std::filesystem::create_directories(dir() + "/router");
  tqtest::RouterTree::Node& r = s.tree->addRoot("I");
  // Waits for the router's fast-link server to appear in its log before connecting programs. On
  // failure, up stays false and the benchmarks skip.
  if (!s.tree->start(r) ||
      !tqtest::RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", std::chrono::seconds(30)))
    return;
  s.publisher = openProgram(r, "IsamPub");
  s.subscriber = openProgram(r, "IsamSub");
  s.up = s.publisher && s.subscriber;
}

SnapshotSetup& snapshotSetup() {
  static SnapshotSetup setup;
  // The comma expression runs startSnapshotSetup only on the first call; later calls return the
  // same setup.
  static bool started = (startSnapshotSetup(setup), true);
  (void)started;
  return setup;
}

// One snapshot of the bound server's stream to a client of this loop; its seconds, or -1.
double snapshotOnce(SnapshotSetup& s, const std::string& service) {
  TqReplStream* stream = nullptr;
  if (TqReplCreateDatastream(&stream)) return -1;
  tqbench::SnapshotCount run;
  // The clock starts before the open, so the time includes the request as well as the transfer.
  const auto start = Clock::now();
  if (TqReplOpenDatastream(stream, s.subscriber, service.c_str(), 0, &tqbench::countSnapshotRow, &run, nullptr,
                           nullptr, 0)) {
    TqReplFreeDatastream(stream);
    return -1;
  }
  const auto limit = start + std::chrono::minutes(10);
  // Ends at the close notification, at a failure, or after 10 minutes. Each turn drains up to 64
  // server messages and 64 client messages.
  while (!run.done && run.failure == 0 && Clock::now() < limit) {
    for (int i = 0; i < 64; ++i) {
      TqMessage* msg = nullptr;
      if (TqMQGetMsg(s.publisher, &msg, 0) != 0 || !msg) break;
      TqReplServerProcessMessage(msg);
      TqMsgFreeMessage(msg);
    }
    // A call with a null message lets the server do work not driven by a message.
    TqReplServerProcessMessage(nullptr);
    for (int i = 0; i < 64; ++i) {
      TqMessage* msg = nullptr;
      // Only the first client read of each turn passes a wait of 1; the rest take only what is
      // already queued.
      if (TqMQGetMsg(s.subscriber, &msg, i == 0 ? 1 : 0) != 0 || !msg) break;
      TqReplProcessMessage(s.subscriber, msg);
      TqMsgFreeMessage(msg);
    }
    TqReplProcessMessage(s.subscriber, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  TqReplFreeDatastream(stream);
  // A finished snapshot counts only when every one of the kEnumRows rows reached the callback;
  // anything else yields -1.
  return run.done && run.rows == static_cast<int64_t>(kEnumRows) ? seconds : -1;
}

// Every bind gets a new service name. One counter serves both prefixes, so the names never repeat
// within a run.
std::string freshService(const char* base) {
  static int n = 0;
  return std::string(base) + std::to_string(++n);
}

// Both sides read snapshot.db under a WRITETHROUGH scheme. The cache side also loads the whole
// file into the cache before binding, and that load is outside the measured time.
void serverSnapshot(benchmark::State& state, bool fromCache) {
  SnapshotSetup& s = snapshotSetup();
  if (!s.up) return state.SkipWithError("the router did not start");
  for (auto _ : state) {
    const std::string service = freshService(fromCache ? "IsamSnap" : "DbSnap");
    TqReplServerHandle server = nullptr;
    if (TqReplServerCreateHandle(&server)) return state.SkipWithError("no server handle");
    TqDBScheme* sc = scheme("WRITETHROUGH");
    TqTblConnection* cache = nullptr;
    TqDBConnection* db = nullptr;
    TqErr bound = 0;
    if (fromCache) {
      const std::string tbl = "TqReplIsamCache.dll;" + dbText("snapshot.db");
      bound = TqTBLOpenConnection(sc, tbl.c_str(), &cache);
      if (bound == 0) bound = TqTBLLoadDatabase(cache);
      if (bound == 0) bound = TqReplServerBind2ISAM(server, service.c_str(), s.publisher, cache, nullptr, nullptr);
    } else {
      bound = TqDBOpenConnection(sc, dbText("snapshot.db").c_str(), &db);
      if (bound == 0) bound = TqReplServerBind(server, service.c_str(), s.publisher, db, nullptr);
    }
    double seconds = bound == 0 ? snapshotOnce(s, service) : -1;
    // Unbinds before the connections the binding uses are freed.
    TqReplServerUnbind(server);
    TqReplServerFreeHandle(server);
    if (cache) TqTBLFreeConnection(cache);
    if (db) TqDBCloseConnection(db);
    TqSchemeFreeScheme(sc);
    // Skips with the bind code. bind 0 means the bind worked and the snapshot itself failed or
    // came up short.
    if (seconds < 0) return state.SkipWithError(("snapshot failed (bind " + std::to_string(bound) + ")").c_str());
    // Manual time: the iteration's time is the loop's time only, without the binding or the
    // cleanup.
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEnumRows));
}

void BM_Server_SnapshotFromCache(benchmark::State& state) { serverSnapshot(state, true); }
BENCHMARK(BM_Server_SnapshotFromCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_Server_SnapshotFromDb(benchmark::State& state) { serverSnapshot(state, false); }
BENCHMARK(BM_Server_SnapshotFromDb)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

class CacheReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    std::printf("\nISAM cache time / reference time (medians; spread of each side)\n");
    for (int batch : {100, 10000}) {
      // The reference for each batch size. Benchmark names follow the "name/arg/arg" form that
      // BENCHMARK registration produces.
      tqbench::Figure ref = time("BM_TqDB_Insert/" + std::to_string(batch));
      for (int type = 0; type < 5; ++type) {
        tqbench::Figure ours =
            time("BM_Cache_Insert/" + std::to_string(type) + "/" + std::to_string(batch));
        // Cases that did not run or were skipped are left out of the summary.
        if (!ours.valid() || !ref.valid()) continue;
        std::printf("  100k inserts, %5d a commit, %-12s %8.1f ms  vs TqDB prepared %5.2f%s  (%s, %s)\n",
                    batch, kTypes[type], ours.median, ours.median / ref.median,
                    type == 0 ? " (goal <= 1.3)" : "", spread(ours).c_str(), spread(ref).c_str());
      }
    }
    static const char* isamNames[] = {"WRITETHROUGH", "WRITEBACK", "CACHEONLY"};
    tqbench::Figure plain = time("BM_Isam_GetRec");
    for (int i = 0; i < 3; ++i) {
      tqbench::Figure ours = time("BM_Cache_GetRec/" + std::to_string(i));
      if (!ours.valid() || !plain.valid()) continue;
      std::printf("  GetRec, %-12s %8.1f ns  vs plain :TQISAM: %5.2f (goal <= 1.5)  (%s, %s)\n",
                  isamNames[i], ours.median, ours.median / plain.median, spread(ours).c_str(),
                  spread(plain).c_str());
    }
    tqbench::Figure ds = time("BM_Cache_DataSourceEnum"), walk = time("BM_Isam_EnumWalk");
    if (ds.valid() && walk.valid())
      std::printf("  1M-row data-source enumeration %8.1f ms  vs plain EnumRecs walk %5.2f (goal <= 1.5)  (%s, %s)\n",
                  ds.median, ds.median / walk.median, spread(ds).c_str(),
                  spread(walk).c_str());
    // Compared by rows per second, where higher is better, so this ratio's goal is a floor rather
    // than the ceilings used above.
    tqbench::Figure fromCache = counter("BM_Server_SnapshotFromCache", "items_per_second");
    tqbench::Figure fromDb = counter("BM_Server_SnapshotFromDb", "items_per_second");
    if (fromCache.valid() && fromDb.valid())
      std::printf("  1M-row server snapshot from a WRITETHROUGH cache %9.0f rows/s  vs from the DB %5.2f "
                  "(goal >= 1.5)  (%s, %s)\n",
                  fromCache.median, fromCache.median / fromDb.median, spread(fromCache).c_str(),
                  spread(fromDb).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  CacheReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter, prepare, 3);
}
