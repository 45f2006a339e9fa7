// The replication server, alone and end to end.
//
//   TqReplDB_EnumRecords  the server's DB data source (TqReplDB::EnumRecords, the read behind
//             every snapshot and online posting) over one SQLite file of 1M rows of a replicated
//             table with 10 fields (id, rev, act and seven more), every row ordered by rev and
//             every field taken, beside
//   SQLiteC_OrderedByRev  the SQLite C API reading the same rows alike (target: at least 0.6 of
//             its rows/s).
//   Snapshot/<protocol>/<compression>  the same 1M rows as a snapshot from a bound server
//             (TqReplServerBind over TqDBSQLite3, the bind's default limits) through one
//             TqMQRouter to one client program whose callback takes every field of every row:
//             the client's time from its open to the end of the snapshot (notification 11).
//             Protocols 12 (fast link) and 10 (MQ posts), compression none, LZO (the bind's
//             default) and snappy. Target: at least 0.7 of EnumRecords' rows/s with LZO over
//             protocol 12.
//   FilteredSnapshot/<filter>  the LZO snapshot over protocol 12 with a server filter on rt
//             that passes every row: 1 a VM filter "(>= (field rec id) 0)", 2 a native filter
//             (bench/repl_native_pass.cpp, the same test in C) loaded from the program's
//             directory. Targets: at least 0.6 (VM) and 0.8 (native) of the unfiltered rows/s.
//   FanOut/<streams>      one-row changes (an UPDATE, then TqReplPostOnline2) every kFanOutPace
//             to 1, 10 and 100 online datastreams (protocol 12; 1 stream in one client program,
//             else spread over 10), latency from before the change to each stream's callback
//             (p50_us, p99_us over every stream's samples). Target: p99 at 100 within 2x of p99
//             at 1.
//   DbSnapshot            the 1M-row snapshot (protocol 12, LZO) into a SQLite file through the
//             client's DB storage (TqReplOpenDatastreamDB), beside
//   PgLogical_InitialCopy PostgreSQL's logical replication of the same rows between two
//             databases of one server (tests/support/pg_fixture.sh, wal_level=logical): from
//             CREATE SUBSCRIPTION until the table is synchronised (state 'r'). Target: ours at
//             least PG's rows/s.
//   DbCommitToVisible     one-row changes every kCommitPace committed on the server's source,
//             until a poller sees the revision in the client's SQLite file (max(rev)), beside
//   PgLogical_CommitToVisible/<flush>  the same on PostgreSQL: an UPDATE committed on the
//             publisher until a poller sees its revision on the subscriber; the subscription's
//             synchronous_commit on (1: a flush per applied change, as the client's SQLite
//             commits with synchronous FULL) or off (0, its default). Target: our p99 at most
//             PG's with the flush. Each run starts from a quiet disk (the machine's dirty pages
//             written out and a PostgreSQL checkpoint); PostgreSQL's after one change of every
//             row of the run, which takes the whole-page writes that follow a checkpoint.
// The router's connections from the client programs have TCP_NODELAY ("tcp_nodelayin=1"). The
// PostgreSQL cases skip with the fixture's reason when it cannot start. With TQ_BENCH_KEEP
// set the scratch directories (the programs' output, the router's log) stay for a look.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSys.h"
#include "TqSysExt.h"
#include "bench_report.h"
#include "repl_bench_programs.h"
#include "repl/server/repl_db.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"

namespace {

using namespace std::chrono_literals;
using tqreplbench::Clock;
using tqreplbench::isFailure;
using tqreplbench::nowNs;
using tqreplbench::pumpClient;
using tqreplbench::removeDb;
using tqreplbench::samplesOf;
using tqreplbench::waitForOutput;

constexpr int64_t kRows = 1000000;
// The table the online cases change (its snapshot is small).
constexpr int64_t kSmallRows = 1000;
constexpr auto kFanOutPace = 5ms;
constexpr int kFanOutChanges = 1100;
constexpr auto kCommitPace = 5ms;
constexpr int kCommitChanges = 2000;
constexpr int kWarmUp = 100;  // changes left out of the figures
// The pause of the commit-to-visible pollers between two reads: a poller that never sleeps
// waits behind every other runnable task for its turn on a busy machine, and its lag would
// count as the replication's.
constexpr auto kPollPause = 100us;

const char* kSchemeIni =
    "[dbscheme:B]\ntable=rt\n[table:B:rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
    "field=act,i8,rt.act\nfield=a,i8,rt.a\nfield=b,i4,rt.b\nfield=c,f,rt.c\nfield=d,c20,rt.d\n"
    "field=e,c20,rt.e\nfield=g,i8,rt.g\nfield=h,f,rt.h\n"
    "index=ix_id,unique,id\nindex=ix_rev,unique,rev\n";

// The run's scratch directory; the child programs get their parent's through the environment.
std::string scratchDir() {
  static std::string dir = [] {
    if (const char* inherited = std::getenv("TQ_REPLSRV_BENCH_DIR")) return std::string(inherited);
    char path[] = "/tmp/tqbench_replsrv_XXXXXX";
    if (!mkdtemp(path)) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    setenv("TQ_REPLSRV_BENCH_DIR", path, 1);
    return std::string(path);
  }();
  return dir;
}

std::string databaseFile() { return scratchDir() + "/rows.db"; }
std::string smallFile() { return scratchDir() + "/small.db"; }
std::string schemeFile() { return scratchDir() + "/b.ini"; }

// The rows, written once with the C API (revisions in reverse order of the ids, so that the
// ORDER BY has work to do). g is -id; the online cases put the change's time there.
bool writeRows(const std::string& file, int64_t rows) {
  sqlite3* db = nullptr;
  std::remove(file.c_str());
  bool good = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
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
  for (int64_t k = 0; good && k < rows; ++k) {
    std::snprintf(text, sizeof text, "value %lld", static_cast<long long>(k));
    sqlite3_bind_int64(st, 1, k);
    sqlite3_bind_int64(st, 2, rows - k);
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
    TqDBConnection* copy = nullptr;
    ok = TqSchemeCreateSchemeFromIni2(&scheme, schemeFile().c_str(), "B") == 0 &&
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
    takeRow(record, static_cast<Sums*>(context));
    return 0;
  }
  // Every field of a row of the table, as the snapshot's client takes them too.
  static void takeRow(TqDBRecord* record, Sums* sums) {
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

// ---- the child programs ---------------------------------------------------------------------

volatile std::sig_atomic_t g_go = 0;    // SIGUSR1: start the changes
volatile std::sig_atomic_t g_stop = 0;  // SIGTERM: end

void onGo(int) { g_go = 1; }
void onStop(int) { g_stop = 1; }

// "--server=CONN SERVICE FILE COMPRESSION CHANGES PACE_MS": binds the stream SERVICE over the
// SQLite file (the scheme of schemeFile()) with the compression, prints "ready"; at SIGUSR1
// makes CHANGES one-row changes, one every PACE_MS: row id (i mod kSmallRows) gets the next
// revision and the time before the change in g, then TqReplPostOnline2; prints
// "commit REV NS" with the time after each UPDATE's commit, and "posted" after the last. Ends
// at SIGTERM.
// A filter on rt that passes every row: 1 VM byte code, 2 a native filter description (u4
// "NFLT", then category, library and function, each as u32 length with its NUL and the text).
std::vector<uint8_t> passEveryRow(int kind) {
  std::vector<uint8_t> out;
  if (kind == 1) {
    CVmProgram* program = nullptr;
    if (TqVMCreateFromSource(&program, "(>= (field rec id) 0)") != 0) return out;
    uint64_t size = 0;
    TqVMSaveToBlock(program, nullptr, &size);
    out.resize(size);
    if (TqVMSaveToBlock(program, out.data(), &size) != 0) out.clear();
    TqVMFree(program);
    return out;
  }
  out = {'N', 'F', 'L', 'T'};
  for (const char* text : {"TqRepl_0", "ReplBenchNatFlt.dll", "PassIdNotNegative"}) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(text) + 1);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), text, text + n);
  }
  return out;
}

int runServer(const std::string& connect, const std::string& service, const std::string& file,
              int32_t compression, int changes, std::chrono::milliseconds pace, int filter) {
  std::signal(SIGUSR1, onGo);
  std::signal(SIGTERM, onStop);
  TqMQStartup();
  if (TqReplServerStartup() != 0) return 2;
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* table = nullptr;
  TqDBConnection* db = nullptr;
  TQMQ_CONN_HANDLE conn = 0;
  TqReplServerHandle server = nullptr;
  int fatal = 0;
  TqErr e = TqSchemeCreateSchemeFromIni2(&scheme, schemeFile().c_str(), "B");
  if (e == 0) e = TqSchemeGetTableByName(scheme, "rt", &table);
  if (e == 0) e = TqDBOpenConnection(scheme, ("TqDBSQLite3;;" + file).c_str(), &db);
  // The publisher's own durability is not measured: its commits skip the flush.
  if (e == 0) TqDBExecute(db, "PRAGMA synchronous=OFF");
  if (e == 0) e = TqMQCreateConnection(&conn);
  if (e == 0) e = TqMQConnectEx(conn, connect.c_str(), 10000, &fatal);
  if (e == 0) e = TqReplServerCreateHandle(&server);
  if (e == 0) e = TqReplServerSetCompressionType(server, compression);
  if (e == 0) e = TqReplServerBind(server, service.c_str(), conn, db, nullptr);
  if (e == 0 && filter != 0) {
    const std::vector<uint8_t> code = passEveryRow(filter);
    e = code.empty() ? 2
                     : TqReplServerSetFilter(server, "rt", code.data(),
                                             static_cast<uint32_t>(code.size()));
  }
  // Moves the next revision past the rows there: no client is online yet.
  int64_t next = 0;
  if (e == 0) e = TqReplPostOnline2(db, table, &next);
  if (e != 0) {
    std::printf("server: %u\n", e);
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int made = 0;
  auto slot = Clock::now();
  bool started = false;
  while (!g_stop) {
    TqMessage* msg = nullptr;
    const bool changing = g_go && made < changes;
    if (TqMQGetMsg(conn, &msg, changing ? 1 : 20) == 0 && msg) {
      TqReplServerProcessMessage(msg);
      TqMsgFreeMessage(msg);
    }
    TqReplServerProcessMessage(nullptr);
    if (!changing) continue;
    if (!started) {
      started = true;
      slot = Clock::now();
    }
    if (Clock::now() < slot) continue;
    slot += pace;
    char sql[160];
    std::snprintf(sql, sizeof sql, "UPDATE rt SET rev = %lld, g = %lld WHERE id = %lld",
                  static_cast<long long>(next), static_cast<long long>(nowNs()),
                  static_cast<long long>(made % kSmallRows));
    const int64_t revision = next;
    e = TqDBExecute(db, sql);
    const int64_t committed = nowNs();
    if (e == 0) e = TqReplPostOnline2(db, table, &next);
    if (e != 0) {
      std::printf("change: %u\n", e);
      break;
    }
    std::printf("commit %lld %lld\n", static_cast<long long>(revision),
                static_cast<long long>(committed));
    if (++made == changes) std::printf("posted\n");
    std::fflush(stdout);
  }
  TqReplServerUnbind(server);
  TqReplServerFreeHandle(server);
  TqMQFreeConnection(conn);
  TqDBCloseConnection(db);
  TqSchemeFreeTableScheme(table);
  TqSchemeFreeScheme(scheme);
  TqReplServerCleanup();
  TqMQCleanup();
  return e == 0 ? 0 : 4;
}

// One datastream of a client program.
struct Stream {
  TqReplStream* handle = nullptr;
  Sums sums;
  bool online = false;
  bool done = false;        // the snapshot ended (notification 11)
  uint32_t failure = 0;     // the notification that ended it badly
  std::vector<double> samplesUs;
  bool latency = false;
};

TqErr onClient(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
  auto* s = static_cast<Stream*>(user);
  if (!msg) {
    if (!record) return 0;
    if (s->latency && s->online) {
      int64_t posted = 0;
      TqRecordGetFieldByIndexINT64(record, 8, &posted);
      s->samplesUs.push_back(static_cast<double>(nowNs() - posted) / 1000.0);
    } else if (!s->latency) {
      Ours::takeRow(record, &s->sums);
    }
    return 0;
  }
  uint32_t code = 0;
  TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
  switch (code) {
    case TQREPL_CLIENT_NOTIF_ONLINE:
      s->online = true;
      break;
    case TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE:
      s->done = true;
      break;
    default:
      if (isFailure(code)) s->failure = code;
      break;
  }
  return 0;
}

// "--client=CONN SERVICE INI MODE STREAMS SAMPLES FILE": the client (protocol 10 when INI says
// so, once per process). MODE "snapshot": one stream's snapshot into the callback, then
// "seconds S rows N"; "db": one stream's snapshot into the SQLite FILE through the DB storage,
// the same line; "dbonline": one stream into FILE, "online" once online, until SIGTERM;
// "fanout": STREAMS streams online, "online" once all are, then every stream's samples of its
// SAMPLES changes after the warm-up.
int runClient(const std::string& connect, const std::string& service, const std::string& ini,
              const std::string& mode, int streams, int samples, const std::string& file) {
  std::signal(SIGTERM, onStop);
  if (!ini.empty() && TqIniOpen(ini.c_str()) != 0) return 2;
  if (TqReplStartup() != 0) return 3;
  TQMQ_CONN_HANDLE conn = 0;
  int fatal = 0;
  if (TqMQCreateConnection(&conn) != 0 || TqMQConnectEx(conn, connect.c_str(), 10000, &fatal) != 0)
    return 4;
  const bool fanout = mode == "fanout";
  const bool db = mode == "db" || mode == "dbonline";
  std::vector<Stream> all(static_cast<size_t>(fanout ? streams : 1));
  const std::string dbConnect = std::string(TQ_SQLITE_DRIVER) + ";;" + file;
  const uint32_t flags = mode == "snapshot" || mode == "db" ? 0 : TQREPL_OPEN_ONLINE;
  const auto start = Clock::now();
  for (Stream& s : all) {
    s.latency = fanout;
    if (TqReplCreateDatastream(&s.handle) != 0) return 5;
    const TqErr e = db ? TqReplOpenDatastreamDB(s.handle, conn, service.c_str(), flags,
                                                dbConnect.c_str(), &onClient, &s, nullptr)
                       : TqReplOpenDatastream(s.handle, conn, service.c_str(), flags, &onClient,
                                              &s, nullptr, nullptr, 0);
    if (e != 0) {
      std::printf("open: %u\n", e);
      return 6;
    }
  }
  auto failed = [&] {
    for (const Stream& s : all)
      if (s.failure) return true;
    return false;
  };
  auto finished = [&] {
    for (const Stream& s : all) {
      if (mode == "snapshot" || mode == "db") {
        if (!s.done) return false;
      } else if (mode == "fanout") {
        if (s.samplesUs.size() < static_cast<size_t>(samples)) return false;
      } else {
        return false;  // dbonline: until SIGTERM
      }
    }
    return true;
  };
  bool saidOnline = false;
  const auto limit = start + 20min;
  while (!g_stop && !failed() && !finished() && Clock::now() < limit) {
    pumpClient(conn);
    if (!saidOnline && flags != 0) {
      bool online = true;
      for (const Stream& s : all) online = online && s.online;
      if (online) {
        saidOnline = true;
        std::printf("online\n");
        std::fflush(stdout);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int rc = 0;
  if (failed() || (!finished() && !g_stop)) {
    for (const Stream& s : all)
      std::printf("failed: notification %u, rows %lld, samples %zu\n", s.failure,
                  static_cast<long long>(s.sums.rows), s.samplesUs.size());
    rc = 8;
  } else if (fanout) {
    for (const Stream& s : all)
      for (size_t i = kWarmUp; i < s.samplesUs.size(); ++i) std::printf("sample %.3f\n", s.samplesUs[i]);
  } else if (!g_stop) {
    std::printf("seconds %.6f rows %lld\n", seconds, static_cast<long long>(all[0].sums.rows));
  }
  std::fflush(stdout);
  for (Stream& s : all) {
    TqReplCloseDatastream(s.handle);
    TqReplFreeDatastream(s.handle);
  }
  TqMQFreeConnection(conn);
  TqReplCleanup();
  return rc;
}

// ---- the parent: the router, PostgreSQL and the cases -----------------------------------------

std::string g_self;
int g_runs = 0;  // numbers the programs of each run: the router may still hold the last ones

// A PostgreSQL server of pg_fixture.sh with the databases "src" (publisher, the rows and a
// publication) and "dst" (subscriber, the same table empty).
struct Postgres {
  std::string parent;  // the fixture's directory's, removed at the end
  std::string dir;
  std::string skip;  // why the cases cannot run
  std::string port, user, password;
  bool up = false;
  std::string conninfo(const std::string& database) const {
    return "host=127.0.0.1 port=" + port + " user=" + user + " password=" + password +
           " dbname=" + database;
  }
};

struct Servers {
  std::unique_ptr<tqtest::RouterTree> tree;
  tqtest::RouterTree::Node* node = nullptr;
  std::string ini10;  // the client's INI for protocol 10
  bool up = false;
  Postgres pg;
  ~Servers() {
    if (tree) tree->stopAll();
    tree.reset();
    if (!pg.dir.empty())
      std::system(("bash '" + std::string(TQ_PG_FIXTURE) + "' stop '" + pg.dir + "' >/dev/null 2>&1")
                      .c_str());
    if (!pg.parent.empty() && !std::getenv("TQ_BENCH_KEEP"))
      std::system(("rm -rf '" + pg.parent + "'").c_str());
  }
};
Servers* g_servers = nullptr;
std::unique_ptr<Servers> g_serversHeld;  // ends before the scratch directory goes

// Runs statements on one database; false with the error printed.
bool pgExec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "postgres: %s: %s\n", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

// The first value of a query, "" when there is none.
std::string pgValue(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  std::string v;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
    v = PQgetvalue(r, 0, 0);
  PQclear(r);
  return v;
}

// Ends the subscription of one case and drops its slot. The publisher's sender for the slot
// ends a moment after the subscription is dropped, and a slot still in use cannot be dropped,
// so the drop waits for it; otherwise the next case could not make its slot.
void pgDropSubscription(PGconn* src, PGconn* dst) {
  pgExec(dst, "ALTER SUBSCRIPTION s DISABLE");
  pgExec(dst, "ALTER SUBSCRIPTION s SET (slot_name = NONE)");
  pgExec(dst, "DROP SUBSCRIPTION s");
  tqtest::waitUntil(
      [&] {
        return pgValue(src, "SELECT count(*) FROM pg_replication_slots WHERE slot_name = 's' "
                            "AND active") == "0";
      },
      std::chrono::seconds(30));
  pgExec(src, "SELECT pg_drop_replication_slot('s')");
}

struct PgConn {
  PGconn* c = nullptr;
  explicit PgConn(const std::string& info) {
    c = PQconnectdb(info.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "postgres: %s", PQerrorMessage(c));
      PQfinish(c);
      c = nullptr;
    }
  }
  ~PgConn() {
    if (c) PQfinish(c);
  }
};

const char* kPgTable =
    "CREATE TABLE rt (id bigint PRIMARY KEY, rev bigint NOT NULL, act bigint NOT NULL, a bigint "
    "NOT NULL, b integer NOT NULL, c double precision NOT NULL, d varchar(20) NOT NULL, e "
    "varchar(20) NOT NULL, g bigint NOT NULL, h double precision NOT NULL);"
    "CREATE UNIQUE INDEX rt_rev ON rt (rev)";

void startPostgres(Postgres& pg) {
  // The server runs as the postgres OS user, who must reach its directory: a directory of its
  // own that others may only pass through.
  char path[] = "/tmp/tqbench_replsrv_pg_XXXXXX";
  if (!mkdtemp(path) || chmod(path, 0711) != 0) {
    pg.skip = "no directory for the server";
    return;
  }
  pg.parent = path;
  pg.dir = pg.parent + "/pg";
  const std::string fixture = "bash '" + std::string(TQ_PG_FIXTURE) + "' ";
  if (std::system((fixture + "start '" + pg.dir + "' >/dev/null 2>&1").c_str()) != 0) {
    pg.skip = "pg_fixture.sh failed";
    return;
  }
  std::ifstream skip(pg.dir + "/pg.skip");
  if (skip) {
    std::getline(skip, pg.skip);
    return;
  }
  std::ifstream env(pg.dir + "/pg.env");
  for (std::string line; std::getline(env, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "PG_PORT") pg.port = v;
    if (k == "PG_USER") pg.user = v;
    if (k == "PG_PASSWORD") pg.password = v;
  }
  {
    PgConn admin(pg.conninfo("postgres"));
    if (!admin.c || !pgExec(admin.c, "ALTER SYSTEM SET wal_level = logical")) {
      pg.skip = "cannot configure the server";
      return;
    }
  }
  if (std::system((fixture + "stop '" + pg.dir + "' >/dev/null 2>&1").c_str()) != 0 ||
      std::system((fixture + "restart '" + pg.dir + "' >/dev/null 2>&1").c_str()) != 0) {
    pg.skip = "the server did not restart with wal_level=logical";
    return;
  }
  PgConn admin(pg.conninfo("postgres"));
  bool ok = admin.c && pgValue(admin.c, "SHOW wal_level") == "logical" &&
            pgExec(admin.c, "CREATE DATABASE src") && pgExec(admin.c, "CREATE DATABASE dst");
  if (ok) {
    // The same rows as rows.db.
    PgConn src(pg.conninfo("src"));
    ok = src.c && pgExec(src.c, kPgTable) &&
         pgExec(src.c,
                "INSERT INTO rt SELECT k, " + std::to_string(kRows) +
                    " - k, 0, k * 3, k % 1000, k * 0.25, 'value ' || k, 'constant text', -k, "
                    "k * 1.5 FROM generate_series(0, " + std::to_string(kRows - 1) + ") AS k") &&
         pgExec(src.c, "CREATE PUBLICATION p FOR TABLE rt");
  }
  if (ok) {
    PgConn dst(pg.conninfo("dst"));
    ok = dst.c && pgExec(dst.c, kPgTable);
  }
  if (!ok) pg.skip = "cannot make the databases";
  pg.up = ok;
}

void startServers() {
  g_serversHeld = std::make_unique<Servers>();
  Servers& servers = *g_serversHeld;
  g_servers = &servers;
  std::ofstream(schemeFile()) << kSchemeIni;
  if (!writeRows(databaseFile(), kRows) || !writeRows(smallFile(), kSmallRows)) {
    std::fprintf(stderr, "cannot write the rows\n");
    std::exit(1);
  }
  servers.ini10 = scratchDir() + "/p10.ini";
  std::ofstream(servers.ini10) << "[options:tqrepl]\nnew_protocol=0\n";
  servers.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, "", scratchDir());
  servers.node = &servers.tree->addRoot("RS");
  // The router sends to the programs' links at once (TCP_NODELAY), as PostgreSQL does on its
  // replication connections: otherwise a change that follows another before the client's
  // delayed acknowledgement waits for it, up to 40 ms, and the last DATA of a snapshot window
  // waits in the router's socket until the client's kernel acknowledges the one before, so
  // the window's ACK comes late.
  servers.node->routerKeys += "tcp_nodelayin=1\n";
  servers.up = servers.tree->start(*servers.node) &&
               tqtest::RouterTree::waitForLog(*servers.node,
                                              "Nodename '" + servers.node->name + "' set", 60s);
  startPostgres(servers.pg);
}

// A bound server of this run over file; false with the reason set.
bool startServer(benchmark::State& state, tqtest::ChildProcess& server, const std::string& service,
                 const std::string& file, int compression, int changes,
                 std::chrono::milliseconds pace, int filter = 0) {
  server.start(g_self, {"--server=" + g_servers->node->local(service), service, file,
                        std::to_string(compression), std::to_string(changes),
                        std::to_string(pace.count()), std::to_string(filter)},
               scratchDir() + "/" + service + "_srv.log");
  if (waitForOutput(server, "ready")) return true;
  state.SkipWithError(("server: " + server.output()).c_str());
  return false;
}

void stopServer(tqtest::ChildProcess& server) {
  server.signal(SIGTERM);
  server.wait(60s);
}

// Starts a client program of the service.
void startClient(tqtest::ChildProcess& client, const std::string& service, const std::string& ini,
                 const char* mode, int streams, int samples, const std::string& file) {
  const std::string name = "Client" + std::to_string(++g_runs);
  client.start(g_self,
               {"--client=" + g_servers->node->tcp(name), service, ini, mode,
                std::to_string(streams), std::to_string(samples), file},
               scratchDir() + "/" + name + "_cli.log");
}

// Waits for a snapshot client while its server lives; its seconds, or 0 with the reason set.
double snapshotSeconds(benchmark::State& state, tqtest::ChildProcess& client,
                       tqtest::ChildProcess& server) {
  tqtest::waitUntil([&] { return !client.running() || !server.running(); }, 20min);
  const int rc = client.wait(client.running() ? 0ms : 30s);
  double seconds = 0;
  long long rows = 0;
  const std::string out = client.output();
  const size_t at = out.find("seconds ");
  if (rc != 0 || at == std::string::npos ||
      std::sscanf(out.c_str() + at, "seconds %lf rows %lld", &seconds, &rows) != 2 ||
      rows != kRows) {
    state.SkipWithError(("client: " + out + " server: " + server.output()).c_str());
    return 0;
  }
  return seconds;
}

// Protocol, compression.
void BM_Snapshot(benchmark::State& state) {
  const int protocol = static_cast<int>(state.range(0));
  const int compression = static_cast<int>(state.range(1));
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  for (auto _ : state) {
    const std::string service = "ReplSrvBench" + std::to_string(++g_runs);
    tqtest::ChildProcess server, client;
    if (!startServer(state, server, service, databaseFile(), compression, 0, 1ms)) return;
    startClient(client, service, protocol == 10 ? g_servers->ini10 : "", "snapshot", 1, 0, "");
    const double seconds = snapshotSeconds(state, client, server);
    stopServer(server);
    if (seconds == 0) return;
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Filter kind (1 VM, 2 native); protocol 12, LZO.
void BM_FilteredSnapshot(benchmark::State& state) {
  const int filter = static_cast<int>(state.range(0));
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  for (auto _ : state) {
    const std::string service = "ReplSrvBench" + std::to_string(++g_runs);
    tqtest::ChildProcess server, client;
    if (!startServer(state, server, service, databaseFile(), 1, 0, 1ms, filter)) return;
    startClient(client, service, "", "snapshot", 1, 0, "");
    const double seconds = snapshotSeconds(state, client, server);
    stopServer(server);
    if (seconds == 0) return;
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Streams.
void BM_FanOut(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  const int programs = streams == 1 ? 1 : 10;
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string service = "ReplSrvBench" + std::to_string(++g_runs);
    tqtest::ChildProcess server;
    if (!startServer(state, server, service, smallFile(), 1, kFanOutChanges, kFanOutPace)) return;
    std::vector<std::unique_ptr<tqtest::ChildProcess>> clients;
    bool online = true;
    for (int i = 0; i < programs; ++i) {
      clients.push_back(std::make_unique<tqtest::ChildProcess>());
      startClient(*clients.back(), service, "", "fanout", streams / programs, kFanOutChanges, "");
    }
    for (auto& c : clients) online = online && waitForOutput(*c, "online");
    if (!online) {
      std::string out;
      for (auto& c : clients) out += c->output();
      state.SkipWithError(("client: " + out).c_str());
      stopServer(server);
      return;
    }
    server.signal(SIGUSR1);
    bool ok = true;
    std::string out;
    for (auto& c : clients) {
      ok = c->wait(10min) == 0 && ok;
      out += c->output();
    }
    stopServer(server);
    std::vector<double> got = samplesOf(out);
    if (!ok || got.empty()) {
      state.SkipWithError(("client: " + out.substr(0, 2000)).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(kFanOutChanges) *
                           std::chrono::duration<double>(kFanOutPace).count());
    samples.insert(samples.end(), got.begin(), got.end());
  }
  tqbench::setPercentiles(state, samples);
}

void BM_DbSnapshot(benchmark::State& state) {
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  for (auto _ : state) {
    const std::string service = "ReplSrvBench" + std::to_string(++g_runs);
    const std::string file = scratchDir() + "/" + service + ".db";
    tqtest::ChildProcess server, client;
    if (!startServer(state, server, service, databaseFile(), 1, 0, 1ms)) return;
    startClient(client, service, "", "db", 1, 0, file);
    const double seconds = snapshotSeconds(state, client, server);
    stopServer(server);
    removeDb(file);
    if (seconds == 0) return;
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PgLogical_InitialCopy(benchmark::State& state) {
  if (!g_servers || !g_servers->pg.up) {
    state.SkipWithError(("PostgreSQL: " + (g_servers ? g_servers->pg.skip : "")).c_str());
    return;
  }
  const Postgres& pg = g_servers->pg;
  PgConn src(pg.conninfo("src")), dst(pg.conninfo("dst"));
  if (!src.c || !dst.c) {
    state.SkipWithError("PostgreSQL connection");
    return;
  }
  for (auto _ : state) {
    // A subscription in the publisher's own cluster needs its slot made apart from it.
    bool ok = pgExec(dst.c, "TRUNCATE rt") &&
              pgExec(src.c, "SELECT pg_create_logical_replication_slot('s', 'pgoutput')");
    const auto start = Clock::now();
    ok = ok && pgExec(dst.c, "CREATE SUBSCRIPTION s CONNECTION '" + pg.conninfo("src") +
                                 "' PUBLICATION p WITH (create_slot = false, slot_name = 's')");
    ok = ok && tqtest::waitUntil(
                   [&] {
                     return pgValue(dst.c,
                                    "SELECT count(*) FROM pg_subscription_rel WHERE srsubstate "
                                    "<> 'r'") == "0";
                   },
                   20min);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ok = ok && pgValue(dst.c, "SELECT count(*) FROM rt") == std::to_string(kRows);
    pgDropSubscription(src.c, dst.c);
    if (!ok) {
      state.SkipWithError("the subscription did not copy the rows");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Before a latency run, both sides start from a quiet disk: what the set-up and the cases before
// left to write (the rows' files, PostgreSQL's checkpoint of its loaded tables, which it
// otherwise spreads over minutes and pushes out in bursts) is written out first, so that neither
// side's flushes queue behind the other's leftovers.
void settleDisk() {
  if (g_servers && g_servers->pg.up) {
    PgConn admin(g_servers->pg.conninfo("postgres"));
    if (admin.c) pgExec(admin.c, "CHECKPOINT");
  }
  ::sync();
}

// Commit-to-visible latencies: the commit time of each revision (from the changer) and the
// time a poller first saw it (the poller reads the greatest revision of the destination; every
// revision up to a new greatest one counts as seen then).
struct Visibility {
  std::map<int64_t, int64_t> committed;
  std::map<int64_t, int64_t> seen;
  int64_t last = -1;
  void saw(int64_t maxRev, int64_t at) {
    if (maxRev <= last) return;
    for (auto it = committed.upper_bound(last); it != committed.end() && it->first <= maxRev; ++it)
      seen.emplace(it->first, at);
    last = maxRev;
  }
  // The latencies after the warm-up; none for a revision never seen.
  std::vector<double> samplesUs() const {
    std::vector<double> out;
    int k = 0;
    for (const auto& [rev, at] : committed) {
      auto s = seen.find(rev);
      if (k++ >= kWarmUp && s != seen.end()) out.push_back(static_cast<double>(s->second - at) / 1000.0);
    }
    return out;
  }
};

void BM_DbCommitToVisible(benchmark::State& state) {
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string service = "ReplSrvBench" + std::to_string(++g_runs);
    const std::string file = scratchDir() + "/" + service + ".db";
    tqtest::ChildProcess server, client;
    settleDisk();
    if (!startServer(state, server, service, smallFile(), 1, kCommitChanges, kCommitPace)) return;
    startClient(client, service, "", "dbonline", 1, 0, file);
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    bool ok = waitForOutput(client, "online") &&
              sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "SELECT max(rev) FROM rt", -1, &st, nullptr) == SQLITE_OK;
    // The revisions of the changes are those above the snapshot's.
    std::vector<std::pair<int64_t, int64_t>> seen;  // (max rev, time)
    if (ok) {
      server.signal(SIGUSR1);
      const auto limit = Clock::now() + 10min;
      int64_t last = -1;
      auto check = Clock::now();
      while (Clock::now() < limit && server.running()) {
        if (sqlite3_step(st) == SQLITE_ROW) {
          const int64_t rev = sqlite3_column_int64(st, 0);
          const int64_t at = nowNs();
          if (rev > last) seen.emplace_back(rev, at);
          last = std::max(last, rev);
        }
        sqlite3_reset(st);
        std::this_thread::sleep_for(kPollPause);
        if (Clock::now() < check) continue;
        check = Clock::now() + 100ms;
        const std::string out = server.output();
        if (out.find("posted") != std::string::npos) {
          // Until the last commit is seen (or a second passes).
          const size_t at = out.rfind("commit ");
          long long rev = 0, t = 0;
          if (at != std::string::npos && std::sscanf(out.c_str() + at, "commit %lld %lld", &rev, &t) == 2 &&
              (last >= rev || nowNs() - t > 1000000000LL))
            break;
        }
      }
    }
    if (st) sqlite3_finalize(st);
    if (db) sqlite3_close(db);
    client.signal(SIGTERM);
    client.wait(60s);
    stopServer(server);
    Visibility v;
    std::istringstream in(server.output());
    std::string word;
    long long rev = 0, t = 0;
    while (in >> word)
      if (word == "commit" && in >> rev >> t) v.committed.emplace(rev, t);
    for (const auto& [r, at] : seen) v.saw(r, at);
    std::vector<double> got = v.samplesUs();
    removeDb(file);
    if (!ok || got.size() + kWarmUp < v.committed.size() || got.empty()) {
      state.SkipWithError(("client: " + client.output() + " server: " + server.output().substr(0, 500)).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(kCommitChanges) *
                           std::chrono::duration<double>(kCommitPace).count());
    samples.insert(samples.end(), got.begin(), got.end());
  }
  tqbench::setPercentiles(state, samples);
}

// Argument: 1 the subscription commits what it applies with synchronous_commit on (a flush per
// change, as the client's DB storage commits with synchronous FULL), 0 its default (off).
void BM_PgLogical_CommitToVisible(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  if (!g_servers || !g_servers->pg.up) {
    state.SkipWithError(("PostgreSQL: " + (g_servers ? g_servers->pg.skip : "")).c_str());
    return;
  }
  const Postgres& pg = g_servers->pg;
  PgConn src(pg.conninfo("src")), dst(pg.conninfo("dst")), poll(pg.conninfo("dst"));
  if (!src.c || !dst.c || !poll.c) {
    state.SkipWithError("PostgreSQL connection");
    return;
  }
  // A subscription that is streaming: the rows copied once.
  bool ok = pgExec(dst.c, "TRUNCATE rt") &&
            pgExec(src.c, "SELECT pg_create_logical_replication_slot('s', 'pgoutput')") &&
            pgExec(dst.c, "CREATE SUBSCRIPTION s CONNECTION '" + pg.conninfo("src") +
                              "' PUBLICATION p WITH (create_slot = false, slot_name = 's', "
                              "synchronous_commit = '" + (flush ? "on" : "off") + "')") &&
            tqtest::waitUntil(
                [&] {
                  return pgValue(dst.c,
                                 "SELECT count(*) FROM pg_subscription_rel WHERE srsubstate <> "
                                 "'r'") == "0";
                },
                20min);
  std::vector<double> samples;
  for (auto _ : state) {
    if (!ok) break;
    settleDisk();
    // After a checkpoint, the first change of each page writes the whole page into the WAL, on
    // both databases. Between its checkpoints, minutes apart, PostgreSQL has that behind it for
    // pages changed every few seconds: every row of the run is changed once first, and the run
    // starts when the subscriber holds the change.
    const std::string mark = std::to_string(nowNs());
    ok = pgExec(src.c, "UPDATE rt SET g = " + mark + " WHERE id < " + std::to_string(kSmallRows)) &&
         tqtest::waitUntil(
             [&] {
               return pgValue(dst.c, ("SELECT count(*) FROM rt WHERE g = " + mark).c_str()) ==
                      std::to_string(kSmallRows);
             },
             60s);
    if (!ok) break;
    int64_t next = std::atoll(pgValue(src.c, "SELECT max(rev) FROM rt").c_str()) + 1;
    Visibility v;
    std::atomic<bool> done{false};
    std::vector<std::pair<int64_t, int64_t>> seen;
    std::thread poller([&] {
      int64_t last = -1;
      while (!done.load()) {
        const std::string text = pgValue(poll.c, "SELECT max(rev) FROM rt");
        const int64_t at = nowNs();
        const int64_t rev = text.empty() ? -1 : std::atoll(text.c_str());
        if (rev > last) seen.emplace_back(rev, at);
        last = std::max(last, rev);
        std::this_thread::sleep_for(kPollPause);
      }
    });
    auto slot = Clock::now();
    for (int i = 0; i < kCommitChanges && ok; ++i) {
      std::this_thread::sleep_until(slot);
      slot += kCommitPace;
      const std::string sql = "UPDATE rt SET rev = " + std::to_string(next) +
                              ", g = " + std::to_string(nowNs()) + " WHERE id = " +
                              std::to_string(i % kSmallRows);
      ok = pgExec(src.c, sql);
      v.committed.emplace(next++, nowNs());
    }
    // Until the last change is seen (or a second passes).
    const int64_t lastRev = next - 1;
    tqtest::waitUntil(
        [&] { return std::atoll(pgValue(dst.c, "SELECT max(rev) FROM rt").c_str()) >= lastRev; }, 1s);
    done = true;
    poller.join();
    for (const auto& [r, at] : seen) v.saw(r, at);
    std::vector<double> got = v.samplesUs();
    if (!ok || got.size() + kWarmUp < v.committed.size()) {
      ok = false;
      break;
    }
    state.SetIterationTime(static_cast<double>(kCommitChanges) *
                           std::chrono::duration<double>(kCommitPace).count());
    samples.insert(samples.end(), got.begin(), got.end());
  }
  pgDropSubscription(src.c, dst.c);
  if (!ok) {
    state.SkipWithError("the subscription did not carry the changes");
    return;
  }
  tqbench::setPercentiles(state, samples);
}

BENCHMARK(BM_TqReplDB_EnumRecords)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SQLiteC_OrderedByRev)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Snapshot)
    ->ArgsProduct({{12, 10}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_FilteredSnapshot)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DbSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PgLogical_InitialCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DbCommitToVisible)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PgLogical_CommitToVisible)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1);

class RatioReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    const tqbench::Figure ours = time("BM_TqReplDB_EnumRecords");
    const tqbench::Figure raw = time("BM_SQLiteC_OrderedByRev");
    if (ours.valid() && raw.valid())
      std::printf(
          "\nTqReplDB::EnumRecords rows/s / SQLite C API rows/s, 1M rows of 10 fields ordered "
          "by rev (target: at least 0.60; medians, spread of each side)\n  %.2f  (%s, %s)\n",
          raw.median / ours.median, spread(ours).c_str(), spread(raw).c_str());
    // EnumRecords' time is in ms for kRows rows.
    const double enumRate = ours.valid() ? kRows / (ours.median * 1e-3) : 0;
    std::printf(
        "\nSnapshot rows/s to one client as a share of EnumRecords alone (%.0f rows/s; target: "
        "at least 0.7 with LZO over protocol 12)\n",
        enumRate);
    const char* names[] = {"none", "LZO", "snappy"};
    for (int protocol : {12, 10})
      for (int c = 0; c < 3; ++c) {
        const tqbench::Figure f = counter(
            "BM_Snapshot/" + std::to_string(protocol) + "/" + std::to_string(c), "items_per_second");
        if (!f.valid()) continue;
        std::printf("  protocol %d, %-6s %9.0f rows/s (%s)  share %.2f\n", protocol, names[c],
                    f.median, spread(f).c_str(), enumRate > 0 ? f.median / enumRate : 0.0);
      }
    const tqbench::Figure plain = counter("BM_Snapshot/12/1", "items_per_second");
    const struct {
      int kind;
      const char* name;
      double target;
    } filters[] = {{1, "VM", 0.6}, {2, "native", 0.8}};
    for (const auto& f : filters) {
      const tqbench::Figure fig =
          counter("BM_FilteredSnapshot/" + std::to_string(f.kind), "items_per_second");
      if (!fig.valid() || !plain.valid()) continue;
      std::printf("  protocol 12, LZO, %-6s filter passing every row %9.0f rows/s (%s)  share of "
                  "unfiltered %.2f (target: at least %.1f)\n",
                  f.name, fig.median, spread(fig).c_str(), fig.median / plain.median, f.target);
    }
    const tqbench::Figure one = counter("BM_FanOut/1", "p99_us");
    if (one.valid()) {
      std::printf("\nFan-out, change to callback (target: p99 at 100 streams within 2x of p99 at 1)\n");
      for (int n : {1, 10, 100}) {
        const std::string key = "BM_FanOut/" + std::to_string(n);
        const tqbench::Figure p50 = counter(key, "p50_us");
        const tqbench::Figure p99 = counter(key, "p99_us");
        if (!p99.valid()) continue;
        std::printf("  %3d streams  p50 %8.1f us  p99 %8.1f us (%s)  p99 / p99 at 1: %.2f\n", n,
                    p50.median, p99.median, spread(p99).c_str(), p99.median / one.median);
      }
    }
    const tqbench::Figure dbSnap = counter("BM_DbSnapshot", "items_per_second");
    const tqbench::Figure pgCopy = counter("BM_PgLogical_InitialCopy", "items_per_second");
    if (dbSnap.valid() && pgCopy.valid())
      std::printf(
          "\n1M-row snapshot into the client's DB storage (SQLite) against PostgreSQL logical "
          "replication's initial copy (target: at least 1.0)\n"
          "  ours %9.0f rows/s (%s)  PostgreSQL %9.0f rows/s (%s)  ratio %.2f\n",
          dbSnap.median, spread(dbSnap).c_str(), pgCopy.median, spread(pgCopy).c_str(),
          dbSnap.median / pgCopy.median);
    const tqbench::Figure db50 = counter("BM_DbCommitToVisible", "p50_us");
    const tqbench::Figure db99 = counter("BM_DbCommitToVisible", "p99_us");
    const tqbench::Figure pg50 = counter("BM_PgLogical_CommitToVisible/1", "p50_us");
    const tqbench::Figure pg99 = counter("BM_PgLogical_CommitToVisible/1", "p99_us");
    const tqbench::Figure pgOff50 = counter("BM_PgLogical_CommitToVisible/0", "p50_us");
    const tqbench::Figure pgOff99 = counter("BM_PgLogical_CommitToVisible/0", "p99_us");
    if (db99.valid() && pg99.valid())
      std::printf(
          "\nCommit-to-visible of one-row changes every %lld ms against PostgreSQL logical "
          "replication, both flushing each applied change (target: p99 at most PG's)\n"
          "  ours                     p50 %8.1f us  p99 %8.1f us (%s)\n"
          "  PostgreSQL               p50 %8.1f us  p99 %8.1f us (%s)  p99 ratio %.2f\n"
          "  PostgreSQL, no flush     p50 %8.1f us  p99 %8.1f us  p99 ratio %.2f\n",
          static_cast<long long>(kCommitPace.count()), db50.median, db99.median,
          spread(db99).c_str(), pg50.median, pg99.median,
          spread(pg99).c_str(), db99.median / pg99.median, pgOff50.median, pgOff99.median,
          pgOff99.valid() ? db99.median / pgOff99.median : 0.0);
  }
};

// The child programs: true when this run is one of them.
bool childMode(int argc, char** argv, int* rc) {
  if (argc < 2) return false;
  const std::string arg = argv[1];
  auto value = [&](const char* flag) { return arg.substr(std::strlen(flag)); };
  if (arg.rfind("--server=", 0) == 0 && argc == 8) {
    *rc = runServer(value("--server="), argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                    std::chrono::milliseconds(std::atoi(argv[6])), std::atoi(argv[7]));
    return true;
  }
  if (arg.rfind("--client=", 0) == 0 && argc == 8) {
    *rc = runClient(value("--client="), argv[2], argv[3], argv[4], std::atoi(argv[5]),
                    std::atoi(argv[6]), argv[7]);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = 0; childMode(argc, argv, &rc)) return rc;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = len > 0 ? std::string(self, static_cast<size_t>(len)) : argv[0];
  TqMQStartup();
  RatioReporter reporter;
  int rc = tqbench::runBenchmarks(argc, argv, reporter, &startServers, 3);
  TqMQCleanup();
  g_servers = nullptr;
  g_serversHeld.reset();
  if (!std::getenv("TQ_BENCH_KEEP"))
    std::system(("rm -rf '" + scratchDir() + "'").c_str());
  return rc;
}
