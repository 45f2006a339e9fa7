// The gate's datastream against the replication client it is built on. A real TqMQRouter (root
// node) carries a snapshot of kRows rows (id, rev, act and five more fields) from the server
// stand-in of repl/testing/, run as a program of its own (this program started again with
// --stand_in, one per run, so that every run reads a fresh snapshot); this program is the client
// and the time is the client's, from its open until the server closed the snapshot-only stream
// (request type 1, open flags 0):
//   Gate_Stream     the free-threaded gate (loaded and made as its clients make them, through
//                   its class object): a datastream object on a connection object, ProcessMessage3
//                   until DS_STATE_CLOSE_COMPLETE; a vtable sink (ITqDataStreamEvents2) reads
//                   each row's first field through the record object it is lent
//   Client_Callback TqReplOpenDatastream on a plain MQ connection, TqMQGetMsg and
//                   TqReplProcessMessage until notification 11; the callback reads each row's
//                   first field: the yardstick of Gate_Stream
//   Gate_DbStream   the gate's datastream with a DB connection string (a fresh SQLite file of
//                   the SQLite3 driver): the rows are stored, each announced first (the gate
//                   counts the row's id in the file to tell an update), and raised to the sink
//   Client_DbStorage TqReplOpenDatastreamDB into a fresh SQLite file, its callback reading each
//                   row's first field: the yardstick of Gate_DbStream
// Items are rows. The summary prints the gate's rows per second as a share of its yardstick's
// (targets: at least 0.7 for the plain stream, at least 0.6 for the DB stream).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TqClientGate.h"
#include "TqReplClient.h"
#include "TqSys.h"
#include "bench_report.h"
#include "snapshot_count.h"
#include "platform/automation/object_layer.h"
#include "platform/dynlib.h"
#include "repl/testing/mq_server_stand_in.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tqauto::ComPtr;

constexpr int64_t kRows = 100000;

const SchemeTextPair kSchemeList[] = {{"table", "quote"}, {nullptr, nullptr}};
const SchemeTextPair kTable[] = {
    {"field", "id,i8"},     {"field", "rev,i8"},    {"field", "act,i8"},
    {"field", "price,i4"},  {"field", "qty,i8"},    {"field", "value,f"},
    {"field", "isin,c20"},  {"field", "account,c20"}, {"index", "quote_id,unique,id"},
    {"index", "quote_rev,unique,rev"}, {nullptr, nullptr}};
const SchemeTextSection kSections[] = {{"dbscheme:G", kSchemeList}, {"table:G:quote", kTable},
                                       {nullptr, nullptr}};

TqDBScheme* makeScheme() {
  TqDBScheme* scheme = nullptr;
  const SchemeTextSection* first = kSections;
  return TqSchemeCreateSchemeFromStruct(&scheme, &first, "G") == 0 ? scheme : nullptr;
}

// "--stand_in=CONN SERVICE": the stand-in of datastream SERVICE with kRows rows; ends at the
// client's CLOSE, when the snapshot is over, or after ten minutes.
int runStandIn(const std::string& conn, const std::string& service) {
  TqMQStartup();
  TqDBScheme* scheme = makeScheme();
  if (!scheme) return 2;
  int rc = 0;
  {
    tqrepltest::MqServerStandIn server(conn, service, service, scheme, 12, 0);
    if (server.status() != 0) {
      std::printf("stand-in: %u\n", server.status());
      rc = 3;
    } else {
      std::vector<tqrepltest::StandInRow> rows;
      rows.reserve(static_cast<size_t>(kRows));
      for (int64_t k = 1; k <= kRows; ++k)
        rows.push_back(tqrepltest::row(
            k, k,
            {tqrepltest::i4(static_cast<int32_t>(k % 1000)), tqrepltest::i8(k * 7), tqrepltest::f8(k * 0.5),
             tqrepltest::text("ISIN" + std::to_string(k), 20), tqrepltest::text("account", 20)}));
      server.server().addRows(0, std::move(rows));
      std::printf("ready\n");
      std::fflush(stdout);
      const auto end = Clock::now() + 10min;
      while (server.server().closeReason == UINT32_MAX && Clock::now() < end) server.pump(5);
    }
  }
  TqSchemeFreeScheme(scheme);
  TqMQCleanup();
  return rc;
}

struct Servers {
  std::string dir;
  std::string self;
  std::unique_ptr<tqtest::RouterTree> tree;
  bool up = false;
  ComPtr<ITqApplication> app;
  ~Servers() {
    app.reset();
    tree.reset();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  tqtest::RouterTree::Node& node() { return tree->node("D"); }
};
Servers* g_servers = nullptr;

void startServers() {
  static Servers servers;
  g_servers = &servers;
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  servers.self.assign(self, static_cast<size_t>(len));
  char tmpl[] = "/tmp/tqgatedsbench.XXXXXX";
  servers.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  servers.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, "", servers.dir);
  tqtest::RouterTree::Node& r = servers.tree->addRoot("D");
  if (!servers.tree->start(r) ||
      !tqtest::RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", 30s))
    return;
  // The gate, started on an INI of its own (its log in the scratch directory).
  const std::string ini = servers.dir + "/gate.ini";
  if (FILE* f = std::fopen(ini.c_str(), "w")) {
    std::fprintf(f, "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile=%s/gate.log\n", servers.dir.c_str());
    std::fclose(f);
  }
  void* library = platform::dynlibLoad(TQCG_LIBRARY_PATH, nullptr);
  auto getClassObject = library ? reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
                                      platform::dynlibSymbol(library, "DllGetClassObject", nullptr))
                                : nullptr;
  if (!getClassObject) return;
  ComPtr<IClassFactory> factory;
  if (FAILED(getClassObject(TqClientGateMTA::CLSID_CTqApplication, IClassFactory::iid, factory.putVoid()))) return;
  if (FAILED(factory->CreateInstance(nullptr, ITqApplication::iid, servers.app.putVoid()))) return;
  BSTR name = tqauto::bstrFromUtf8(ini.c_str());
  const HRESULT hr = servers.app->StartUp(name);
  SysFreeString(name);
  servers.up = SUCCEEDED(hr);
}

std::string freshName(const char* base) {
  static int n = 0;
  return std::string(base) + std::to_string(++n);
}

// One run's stand-in, serving a service of its own, ready when made.
class StandIn {
 public:
  StandIn() : service_(freshName("GateDs")) {
    ok_ = process_.start(g_servers->self, {"--stand_in=" + g_servers->node().local(service_), service_},
                         g_servers->dir + "/" + service_ + ".out") &&
          tqtest::waitUntil([&] { return process_.output().find("ready") != std::string::npos; }, 60s);
  }
  ~StandIn() {
    process_.signal(SIGKILL);
    process_.wait(10s);
  }
  bool ok() const { return ok_; }
  const std::string& service() const { return service_; }
  std::string output() { return process_.output(); }

 private:
  std::string service_;
  tqtest::ChildProcess process_;
  bool ok_ = false;
};

// A vtable sink that reads each lent row's first field and counts the rows.
class CountingSink : public tqauto::ObjectRoot<CountingSink, tqauto::NoLock>, public ITqDataStreamEvents2 {
 public:
  using Interfaces = tqauto::InterfaceList<ITqDataStreamEvents2>;
  HRESULT StreamStateChanged(ITqDataStream*, TDataStreamState s) override {
    last = s;
    return S_OK;
  }
  HRESULT StreamDataInserted(ITqDataStream*, BSTR, ITqRecord* rec) override { return row(rec); }
  HRESULT StreamDataUpdated(ITqDataStream*, BSTR, LONGLONG, ITqRecord* rec) override { return row(rec); }
  HRESULT StreamDataDeleted(ITqDataStream*, BSTR, LONGLONG, ITqRecord* rec) override { return row(rec); }
  HRESULT StreamDatumDeleted(ITqDataStream*, BSTR, LONGLONG) override { return S_OK; }
  HRESULT StreamDBWillBeDeleted(ITqDataStream*) override { return S_OK; }
  HRESULT StreamLifeNumChanged(ITqDataStream*, LONG) override { return S_OK; }
  HRESULT StreamDataBegin(ITqDataStream*) override { return S_OK; }
  HRESULT StreamDataEnd(ITqDataStream*) override { return S_OK; }

  int64_t rows = 0;
  int64_t sum = 0;
  TDataStreamState last = DS_STATE_CLOSE;

 private:
  HRESULT row(ITqRecord* rec) {
    LONG id = 0;
    rec->GetValAsLongByIndex(0, &id);
    sum += id;
    ++rows;
    return S_OK;
  }
};

void gateStream(benchmark::State& state, bool db) {
  if (!g_servers->up) return state.SkipWithError("the router or the gate did not start");
  int64_t total = 0;
  for (auto _ : state) {
    StandIn standIn;
    if (!standIn.ok()) return state.SkipWithError("the stand-in did not start");
    ComPtr<ITqConnection> conn;
    if (FAILED(g_servers->app->CreateTqConnection(conn.put()))) return state.SkipWithError("no connection object");
    BSTR cs = tqauto::bstrFromUtf8(g_servers->node().tcp(freshName("gate")).c_str());
    ULONG errClass = 0;
    const HRESULT connected = conn->Connect2(cs, &errClass);
    SysFreeString(cs);
    if (FAILED(connected)) return state.SkipWithError("Connect2 failed");
    ComPtr<ITqDataStream> stream;
    if (FAILED(g_servers->app->CreateTqDataStream(stream.put()))) return state.SkipWithError("no datastream object");
    BSTR name = tqauto::bstrFromUtf8(standIn.service().c_str());
    stream->put_StreamName(name);
    SysFreeString(name);
    stream->put_type(RT_COMBINED_SNAPSHOT);
    if (db) {
      const std::string file = g_servers->dir + "/" + standIn.service() + ".db";
      BSTR text = tqauto::bstrFromUtf8((std::string(TQ_SQLITE_DRIVER) + ";;" + file).c_str());
      stream->put_DBConnString(text);
      SysFreeString(text);
    }
    ComPtr<ITqDataStreamEvents2> events;
    tqauto::createInstance<CountingSink>(nullptr, ITqDataStreamEvents2::iid, events.putVoid());
    auto* sink = static_cast<CountingSink*>(events.get());
    ULONG cookie = 0;
    stream->Attach(events.get(), &cookie);

    const auto start = Clock::now();
    if (FAILED(stream->Open(conn.get()))) return state.SkipWithError("Open failed");
    const auto limit = start + 10min;
    TDataStreamState s = DS_STATE_LOCAL_SNAPSHOT;
    while (Clock::now() < limit) {
      ULONG res = 0;
      conn->ProcessMessage3(10, &res);
      stream->get_State(&s);
      if (s == DS_STATE_CLOSE_COMPLETE || s == DS_STATE_ERROR || s == DS_STATE_CLOSE) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (s != DS_STATE_CLOSE_COMPLETE || sink->rows != kRows)
      return state.SkipWithError(("stream ended in state " + std::to_string(s) + " with " +
                                  std::to_string(sink->rows) + " rows")
                                     .c_str());
    total += sink->rows;
    stream->Close();
    conn->Disconnect();
  }
  state.SetItemsProcessed(total);
}

void BM_Gate_Stream(benchmark::State& state) { gateStream(state, false); }
BENCHMARK(BM_Gate_Stream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_Gate_DbStream(benchmark::State& state) { gateStream(state, true); }
BENCHMARK(BM_Gate_DbStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void clientStream(benchmark::State& state, bool db) {
  if (!g_servers->up) return state.SkipWithError("the router did not start");
  int64_t total = 0;
  for (auto _ : state) {
    StandIn standIn;
    if (!standIn.ok()) return state.SkipWithError("the stand-in did not start");
    TQMQ_CONN_HANDLE client = 0;
    int fatal = 0;
    if (TqMQCreateConnection(&client) != 0 ||
        TqMQConnectEx(client, g_servers->node().tcp(freshName("client")).c_str(), 5000, &fatal) != 0)
      return state.SkipWithError("no MQ connection");
    TqReplStream* stream = nullptr;
    TqReplCreateDatastream(&stream);
    tqbench::SnapshotCount run;
    const auto start = Clock::now();
    TqErr err = 0;
    if (db) {
      const std::string text = std::string(TQ_SQLITE_DRIVER) + ";;" + g_servers->dir + "/" + standIn.service() + ".db";
      err = TqReplOpenDatastreamDB(stream, client, standIn.service().c_str(), 0, text.c_str(),
                                   &tqbench::countSnapshotRow, &run, nullptr);
    } else {
      err = TqReplOpenDatastream(stream, client, standIn.service().c_str(), 0, &tqbench::countSnapshotRow, &run,
                                 nullptr, nullptr, 0);
    }
    if (err != 0) return state.SkipWithError(("open: " + std::to_string(err)).c_str());
    const auto limit = start + 10min;
    while (!run.done && run.failure == 0 && Clock::now() < limit) tqreplbench::pumpClient(client);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    TqReplFreeDatastream(stream);
    TqMQFreeConnection(client);
    if (!run.done || run.rows != kRows)
      return state.SkipWithError(("stream ended with notification " + std::to_string(run.failure) + " and " +
                                  std::to_string(run.rows) + " rows")
                                     .c_str());
    total += run.rows;
  }
  state.SetItemsProcessed(total);
}

void BM_Client_Callback(benchmark::State& state) { clientStream(state, false); }
BENCHMARK(BM_Client_Callback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_Client_DbStorage(benchmark::State& state) { clientStream(state, true); }
BENCHMARK(BM_Client_DbStorage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    line("Rows per second through the gate's datastream / the replication client's callback (target: at least 0.7):",
         "BM_Gate_Stream", "BM_Client_Callback", 0.7);
    line("Rows per second through the gate's DB stream / the client's DB storage (target: at least 0.6):",
         "BM_Gate_DbStream", "BM_Client_DbStorage", 0.6);
    std::fflush(stdout);
  }

 private:
  void line(const char* title, const char* gateKey, const char* clientKey, double target) {
    const tqbench::Figure gate = counter(gateKey, "items_per_second");
    const tqbench::Figure client = counter(clientKey, "items_per_second");
    std::printf("\n%s\n", title);
    if (!gate.valid() || !client.valid()) {
      std::printf("  not measured\n");
      return;
    }
    const double ratio = gate.median / client.median;
    std::printf("  %.2f %s (%.0f rows/s %s vs %.0f rows/s %s)\n", ratio, ratio >= target ? "ok" : "BELOW",
                gate.median, spread(gate).c_str(), client.median, spread(client).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], "--stand_in=", 11) == 0) return runStandIn(argv[1] + 11, argv[2]);
  TqMQStartup();
  SummaryReporter reporter;
  const int rc = tqbench::runBenchmarks(argc, argv, reporter, &startServers, 5);
  TqMQCleanup();
  return rc;
}
