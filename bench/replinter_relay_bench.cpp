// The replication intermediary as a relay, on one real TqMQRouter: this program publishes a
// table of a SQLite file as the datastream "P" (the replication server library, as a publisher
// program does) and subscribes as the clients; TqReplInter runs as its own program with one
// in-stream "P" kept in a SQLite file ("repldelay" 0) and republished as "PX".
//
//   DirectDbSnapshot   the 1M-row snapshot of "P" into a fresh SQLite file through
//             TqReplOpenDatastreamDB: the client's time from its open to online. Reference.
//   RelaySnapshot      the same rows through the relay: TqReplInter started on an empty store,
//             its in-stream storing the snapshot and going online, and a client of "PX"
//             receiving it all: the time from the program's start to the client online.
//   OnlineLatency      one-row changes posted by the publisher every 20 ms to a client of "P"
//             (direct) and one of "PX" (relay) at once: latency from before the post to each
//             client's callback (p50_us, p99_us relay; direct_p50_us, direct_p99_us).
//   StoreCommit        one one-row transaction (BEGIN, UPDATE, COMMIT) on a SQLite file through
//             the DB library, as the relay's store commits each change, at the same pace.
// The summary prints the relay's rows/s as a share of the direct snapshot's (target at least
// 0.5) and the relay's latency against direct + store commit (target at most 1.5), p50 and p99.
// With TQ_BENCH_KEEP set the scratch directory (the router's and the program's logs) stays.
// With TQ_BENCH_RELAY_STORE=isam the in-stream is an "istream" over the ISAM cache (its table of
// cache type CACHEONLY, mirrored into the SQLite file); the summary then sets the relay beside
// the direct subscription alone: snapshot at least 0.7 of its rows/s, latency at most 1.5.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "bench/bench_report.h"
#include "bench/repl_bench_programs.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"

namespace {

using namespace std::chrono_literals;
using tqreplbench::Clock;
using tqreplbench::nowNs;

constexpr int64_t kRows = 1000000;
constexpr int kChanges = 300;
constexpr auto kPace = 20ms;
constexpr auto kLimit = 600s;

// The in-stream keeps its store in the ISAM cache instead of the SQLite file.
bool isamStore() {
  const char* store = std::getenv("TQ_BENCH_RELAY_STORE");
  return store && std::strcmp(store, "isam") == 0;
}

std::string schemeIni() {
  return "[dbscheme:S]\ntable=t\nlifenumber=1\n[table:S:t]\nfield=id,i8,t.id\nfield=rev,i8,t.rev\n"
         "field=act,i8,t.act\nfield=v,i4,t.v\nfield=name,c20,t.name\n"
         "index=tid,unique,id\nindex=trev,unique,rev\n" +
         std::string(isamStore() ? "cache_type=CACHEONLY\n" : "");
}

struct Setup {
  std::string dir;
  std::unique_ptr<tqtest::RouterTree> tree;
  tqtest::RouterTree::Node* node = nullptr;
  TQMQ_CONN_HANDLE pub = 0, cli = 0;
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* table = nullptr;
  TqDBConnection* db = nullptr;
  TqReplServerHandle server = nullptr;
  int64_t next = 0;  // the first revision not yet posted
  tqtest::ChildProcess inter;
  bool interUp = false;
  bool up = false;
};
Setup* g_setup = nullptr;

std::string driverText(const std::string& file) {
  return std::string(TQ_SQLITE_DRIVER) + ";;" + file;
}

// One turn of this program's loops: the publisher's requests to the server, the client's
// messages to the client library, both libraries' idle work.
void pump() {
  Setup& s = *g_setup;
  for (int i = 0; i < 64; ++i) {
    TqMessage* msg = nullptr;
    if (TqMQGetMsg(s.pub, &msg, 0) != 0 || !msg) break;
    TqReplServerProcessMessage(msg);
    TqMsgFreeMessage(msg);
  }
  TqReplServerProcessMessage(nullptr);
  tqreplbench::pumpClient(s.cli);
}

// What a client datastream of this program saw.
struct Seen {
  int64_t rows = 0;
  int64_t maxRev = -1;
  bool online = false;
  uint32_t failure = 0;
};

TqErr onEvent(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
  auto* seen = static_cast<Seen*>(user);
  if (record) {
    int64_t rev = 0;
    TqRecordGetFieldByIndexINT64(record, 1, &rev);
    ++seen->rows;
    if (rev > seen->maxRev) seen->maxRev = rev;
  }
  if (msg) {
    uint32_t code = 0;
    TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
    if (code == TQREPL_CLIENT_NOTIF_ONLINE) seen->online = true;
    if (tqreplbench::isFailure(code)) seen->failure = code;
  }
  return 0;
}

// A client datastream of service on this program's client connection; reopened while the
// service is not there yet (the relay publishes "PX" only once its in-stream is online).
struct Client {
  TqReplStream* stream = nullptr;
  Seen seen;
  ~Client() {
    if (stream) TqReplFreeDatastream(stream);
  }
  bool open(const char* service, const std::string& dbFile = "") {
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
      if (!stream && TqReplCreateDatastream(&stream) != 0) return false;
      seen = Seen{};
      const TqErr err =
          dbFile.empty()
              ? TqReplOpenDatastream(stream, g_setup->cli, service, TQREPL_OPEN_ONLINE, &onEvent,
                                     &seen, nullptr, nullptr, 0)
              : TqReplOpenDatastreamDB(stream, g_setup->cli, service, TQREPL_OPEN_ONLINE,
                                       driverText(dbFile).c_str(), &onEvent, &seen, nullptr);
      if (err == 0) return true;
      TqReplCloseDatastream(stream);
      for (int i = 0; i < 10; ++i) pump();
    }
    return false;
  }
  // Pumps until online (reopening after a failure); false at the limit.
  bool waitOnline(const char* service) {
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
      pump();
      if (seen.online) return true;
      if (seen.failure) {
        TqReplCloseDatastream(stream);
        if (!open(service)) return false;
      }
    }
    return false;
  }
};

bool startInter() {
  Setup& s = *g_setup;
  const std::string ini = s.dir + "/TqReplInter.ini";
  if (FILE* f = std::fopen(ini.c_str(), "w")) {
    std::fprintf(f,
                 "[tqsyslog]\nlogfile=%s/inter.log\nlogtoconsole=0\nlogtosyslog=0\n"
                 "[tqsyslog:trace]\ninfo=0\n"
                 "[options:mq]\nconnect=%s\nmsg_timeout=100\n"
                 "[streams]\ndefault_out_stream=0\nreopen=300\n%s=P;;%s%s\n"
                 "[stream:P]\nstream=PX\nrepldelay=0\n",
                 s.dir.c_str(), s.node->tcp("Inter").c_str(), isamStore() ? "istream" : "stream",
                 isamStore() ? "TqReplIsamCache.dll;" : "",
                 driverText(s.dir + "/inter.db").c_str());
    std::fclose(f);
  }
  s.interUp = s.inter.start(TQ_REPLINTER_PROGRAM, {}, s.dir + "/inter.out", s.dir);
  return s.interUp;
}

void prepare() {
  static Setup s;
  g_setup = &s;
  char tmpl[] = "/tmp/tqreplrelaybench.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  s.dir = tmpl;
  s.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, "", s.dir);
  s.node = &s.tree->addRoot("RRB");
  if (!s.tree->start(*s.node) ||
      !tqtest::RouterTree::waitForLog(*s.node, "lrpcq server 'TqRepl_FastLink_" + s.node->name + "'",
                                      60s)) {
    std::fprintf(stderr, "the router did not start\n");
    return;
  }
  const std::string schemeFile = s.dir + "/s.ini";
  if (FILE* f = std::fopen(schemeFile.c_str(), "w")) {
    std::fputs(schemeIni().c_str(), f);
    std::fclose(f);
  }
  const char* step = "";
  auto run = [&step](const char* name, TqErr err) {
    step = name;
    if (err) std::fprintf(stderr, "%s failed: 0x%X\n", name, err);
    return err == 0;
  };
  int fatal = 0;
  const std::string rows =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
      std::to_string(kRows) + ") INSERT INTO t SELECT x, x, 0, x, 'row ' || x FROM c";
  const bool ok =
      run("startup", TqDBStartup()) && run("startup", TqReplServerStartup()) &&
      run("startup", TqReplStartup()) &&
      run("scheme", TqSchemeCreateSchemeFromIni2(&s.scheme, schemeFile.c_str(), "S")) &&
      run("scheme", TqSchemeGetTableByIndex(s.scheme, 0, &s.table)) &&
      run("db", TqDBOpenConnection(s.scheme, driverText(s.dir + "/p.db").c_str(), &s.db)) &&
      run("table", TqDBExecute(s.db, "CREATE TABLE t (id bigint, rev bigint, act bigint, v int, "
                                     "name varchar(20))")) &&
      run("rows", TqDBExecute(s.db, rows.c_str())) &&
      run("index", TqDBExecute(s.db, "CREATE UNIQUE INDEX trev ON t (rev)")) &&
      run("connect", TqMQCreateConnection(&s.pub)) &&
      run("connect", TqMQConnectEx2(s.pub, s.node->tcp("Pub").c_str(), &fatal)) &&
      run("connect", TqMQCreateConnection(&s.cli)) &&
      run("connect", TqMQConnectEx2(s.cli, s.node->tcp("Cli").c_str(), &fatal)) &&
      run("server", TqReplServerCreateHandle(&s.server)) &&
      run("bind", TqReplServerBind(s.server, "P", s.pub, s.db, nullptr)) &&
      // No client yet: this moves the next revision past the rows of the snapshot.
      run("post", TqReplPostOnline2(s.db, s.table, &s.next));
  if (!ok) {
    std::fprintf(stderr, "the publisher could not be set up (%s)\n", step);
    return;
  }
  s.up = true;
}

void BM_DirectDbSnapshot(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.up) return state.SkipWithError("setup");
  for (auto _ : state) {
    const std::string file = s.dir + "/direct.db";
    tqreplbench::removeDb(file);
    Client c;
    const auto start = Clock::now();
    if (!c.open("P", file) || !c.waitOnline("P")) return state.SkipWithError("direct snapshot");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (c.seen.rows != kRows) return state.SkipWithError("rows missing");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RelaySnapshot(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.up) return state.SkipWithError("setup");
  for (auto _ : state) {
    if (s.interUp) {
      s.inter.signal(SIGINT);
      s.inter.wait(60s);
    }
    tqreplbench::removeDb(s.dir + "/inter.db");
    Client c;
    const auto start = Clock::now();
    if (!startInter()) return state.SkipWithError("TqReplInter");
    if (!c.open("PX") || !c.waitOnline("PX")) return state.SkipWithError("relay snapshot");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (c.seen.rows != kRows) return state.SkipWithError("rows missing");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_OnlineLatency(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.up) return state.SkipWithError("setup");
  if (!s.interUp && !startInter()) return state.SkipWithError("TqReplInter");
  Client direct, relay;
  if (!direct.open("P") || !relay.open("PX") || !direct.waitOnline("P") ||
      !relay.waitOnline("PX"))
    return state.SkipWithError("clients");
  std::vector<double> relayUs, directUs;
  for (auto _ : state) {
    auto slot = Clock::now();
    for (int i = 0; i < kChanges; ++i) {
      slot += kPace;
      while (Clock::now() < slot) pump();
      const int64_t rev = s.next;
      const std::string sql = "UPDATE t SET v = v + 1, rev = " + std::to_string(rev) +
                              " WHERE id = " + std::to_string(1 + i % kRows);
      const int64_t t0 = nowNs();
      if (TqDBExecute(s.db, sql.c_str()) != 0 || TqReplPostOnline2(s.db, s.table, &s.next) != 0)
        return state.SkipWithError("change");
      int64_t directAt = 0, relayAt = 0;
      const auto end = Clock::now() + 30s;
      while ((!directAt || !relayAt) && Clock::now() < end) {
        pump();
        const int64_t now = nowNs();
        if (!directAt && direct.seen.maxRev >= rev) directAt = now;
        if (!relayAt && relay.seen.maxRev >= rev) relayAt = now;
      }
      if (!directAt || !relayAt) return state.SkipWithError("change not received");
      directUs.push_back((directAt - t0) / 1000.0);
      relayUs.push_back((relayAt - t0) / 1000.0);
    }
    state.SetIterationTime(1);
  }
  std::vector<double> d = directUs;
  tqbench::setPercentiles(state, d);
  const double directP50 = state.counters["p50_us"], directP99 = state.counters["p99_us"];
  tqbench::setPercentiles(state, relayUs);
  state.counters["direct_p50_us"] = directP50;
  state.counters["direct_p99_us"] = directP99;
}

void BM_StoreCommit(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.up) return state.SkipWithError("setup");
  const std::string file = s.dir + "/commit.db";
  tqreplbench::removeDb(file);
  TqDBConnection* db = nullptr;
  if (TqDBOpenConnection(s.scheme, driverText(file).c_str(), &db) != 0 ||
      TqDBExecute(db, "CREATE TABLE t (id bigint, rev bigint, act bigint, v int, name varchar(20))") != 0 ||
      TqDBExecute(db, "INSERT INTO t VALUES (1, 1, 0, 1, 'row 1')") != 0)
    return state.SkipWithError("db");
  std::vector<double> us;
  for (auto _ : state) {
    auto slot = Clock::now();
    for (int i = 0; i < kChanges; ++i) {
      slot += kPace;
      while (Clock::now() < slot) {
      }
      const std::string sql = "UPDATE t SET v = v + 1, rev = " + std::to_string(i + 2) + " WHERE id = 1";
      const int64_t t0 = nowNs();
      if (TqDBBeginTransaction(db) != 0 || TqDBExecute(db, sql.c_str()) != 0 || TqDBCommit(db) != 0)
        return state.SkipWithError("commit");
      us.push_back((nowNs() - t0) / 1000.0);
    }
    state.SetIterationTime(1);
  }
  TqDBCloseConnection(db);
  tqbench::setPercentiles(state, us);
}

BENCHMARK(BM_DirectDbSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RelaySnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_OnlineLatency)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StoreCommit)->UseManualTime()->Iterations(1);

class RelayReporter : public tqbench::BenchReporter {
 public:
  // The ISAM store's figures against the direct subscription alone.
  void printIsam(const tqbench::Figure& direct, const tqbench::Figure& relay) {
    std::printf("\nrelay through TqReplInter (istream, ISAM cache CACHEONLY) against direct\n");
    if (direct.valid() && relay.valid())
      std::printf("  snapshot of %lld rows: relay %.0f rows/s, direct %.0f rows/s: %.2f "
                  "(target at least 0.7)\n",
                  static_cast<long long>(kRows), relay.median, direct.median,
                  relay.median / direct.median);
    for (const char* p : {"p50", "p99"}) {
      const tqbench::Figure r = counter("BM_OnlineLatency", std::string(p) + "_us");
      const tqbench::Figure d = counter("BM_OnlineLatency", std::string("direct_") + p + "_us");
      if (!r.valid() || !d.valid()) continue;
      std::printf("  online %s: relay %.0f us, direct %.0f us: %.2f (target at most 1.5)\n", p,
                  r.median, d.median, r.median / d.median);
    }
  }

  void printSummary() override {
    const tqbench::Figure direct = counter("BM_DirectDbSnapshot", "items_per_second");
    const tqbench::Figure relay = counter("BM_RelaySnapshot", "items_per_second");
    if (isamStore()) {
      printIsam(direct, relay);
      return;
    }
    std::printf("\nrelay through TqReplInter (SQLite store, repldelay 0) against direct\n");
    if (direct.valid() && relay.valid())
      std::printf("  snapshot of %lld rows: relay %.0f rows/s, direct %.0f rows/s: %.2f "
                  "(target at least 0.5)\n",
                  static_cast<long long>(kRows), relay.median, direct.median,
                  relay.median / direct.median);
    for (const char* p : {"p50", "p99"}) {
      const tqbench::Figure r = counter("BM_OnlineLatency", std::string(p) + "_us");
      const tqbench::Figure d = counter("BM_OnlineLatency", std::string("direct_") + p + "_us");
      const tqbench::Figure c = counter("BM_StoreCommit", std::string(p) + "_us");
      if (!r.valid() || !d.valid() || !c.valid()) continue;
      std::printf("  online %s: relay %.0f us, direct %.0f us + store commit %.0f us = %.0f us: "
                  "%.2f (target at most 1.5)\n",
                  p, r.median, d.median, c.median, d.median + c.median,
                  r.median / (d.median + c.median));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  TqMQStartup();
  RelayReporter reporter;
  const int rc = tqbench::runBenchmarks(argc, argv, reporter, &prepare, 1);
  if (g_setup) {
    Setup& s = *g_setup;
    if (s.interUp) {
      s.inter.signal(SIGINT);
      s.inter.wait(60s);
    }
    if (s.server) {
      TqReplServerUnbind(s.server);
      TqReplServerFreeHandle(s.server);
    }
    if (s.db) TqDBCloseConnection(s.db);
    if (s.table) TqSchemeFreeTableScheme(s.table);
    if (s.scheme) TqSchemeFreeScheme(s.scheme);
    TqReplCleanup();
    TqReplServerCleanup();
    TqDBCleanup();
    for (TQMQ_CONN_HANDLE c : {s.pub, s.cli}) {
      if (!c) continue;
      TqMQDisconnect(c);
      TqMQFreeConnection(c);
    }
    if (s.tree) s.tree->stopAll();
    s.tree.reset();
    if (!s.dir.empty() && !std::getenv("TQ_BENCH_KEEP")) std::system(("rm -rf '" + s.dir + "'").c_str());
  }
  TqMQCleanup();
  return rc;
}
