// The replication client end to end: the server stand-in of repl/testing/ and the client as two
// programs (processes) of one real TqMQRouter, each started again from this program.
//
//   Snapshot/<protocol>/<compression>  1M rows of 10 fields (id, rev, act and seven more) from
//             the stand-in, served in its default limits (64 KiB DATA, ACK every 256 KiB), into
//             a callback that inserts each row's image into a ":TQISAM:" table, one table
//             transaction from notification 13 to 14; the client's time from its open to the
//             end of the snapshot (notification 11). Protocol 10 (MQ posts) and 12 (fast link),
//             compression none, LZO and snappy.
//   Isam_InProcess      the same rows' images inserted into ":TQISAM:" in one process, one
//             transaction per kRowsPerTransaction rows (about one DATA's worth): reference (a).
//   JetStream_Ordered   the same rows, one message per row, replayed from a nats-server
//             JetStream stream by an ordered consumer: reference (b).
//   OnlineLatency/<protocol>  one-row online changes posted by the stand-in every millisecond,
//             latency from before the post to the client's callback (p50_us, p99_us).
//   PlainPostLatency    a message of the same size posted by one program of the router to
//             another at the same pace: the reference of the latency.
// Items are rows (or messages). The summary prints the snapshot's rows/s as a share of each
// reference (targets: at least 0.5 of (a), at least 1.0 of (b)) and the p99 latency ratio
// (target: at most 2).
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TqReplClient.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "bench_report.h"
#include "common/wire/repl_protocol.h"
#include "repl/testing/mq_server_stand_in.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRows = 1000000;
constexpr size_t kRowsPerTransaction = 512;
constexpr int kLatencySamples = 3000;
constexpr int kLatencyWarmUp = 200;
constexpr char kService[] = "ReplBench";

const SchemeTextPair kSchemeList[] = {{"table", "RT"}, {nullptr, nullptr}};
const SchemeTextPair kTable[] = {
    {"field", "id,i8"},  {"field", "rev,i8"},  {"field", "act,i8"},
    {"field", "a,i8"},   {"field", "b,i4"},    {"field", "c,f"},
    {"field", "d,c20"},  {"field", "e,c20"},   {"field", "g,i8"},
    {"field", "h,f"},    {"index", "pk,unique,id"}, {"index", "rv,unique,rev"},
    {nullptr, nullptr}};
const SchemeTextSection kSections[] = {{"dbscheme:B", kSchemeList}, {"table:B:RT", kTable},
                                       {nullptr, nullptr}};

TqDBScheme* makeScheme() {
  TqDBScheme* scheme = nullptr;
  const SchemeTextSection* first = kSections;
  return TqSchemeCreateSchemeFromStruct(&scheme, &first, "B") == 0 ? scheme : nullptr;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Row k (0-based) of the data set; g carries the post time of an online change.
tqrepltest::StandInRow rowOf(int64_t k, int64_t g) {
  return tqrepltest::row(k + 1, k + 1,
                         {tqrepltest::i8(k * 3), tqrepltest::i4(static_cast<int32_t>(k % 1000)),
                          tqrepltest::f8(k * 0.25),
                          tqrepltest::text("value " + std::to_string(k), 20),
                          tqrepltest::text("constant text", 20), tqrepltest::i8(g),
                          tqrepltest::f8(k * 1.5)});
}

// ---- the child programs ---------------------------------------------------------------------

// "--stand_in=CONN VERSION COMPRESSION ROWS ONLINE": the stand-in with ROWS snapshot rows;
// ONLINE one-row changes posted every millisecond once the client asked for its data. Ends at
// the client's CLOSE (or after ten minutes).
int runStandIn(const std::string& conn, uint32_t version, uint32_t compression, int64_t rows,
               int online) {
  TqMQStartup();
  TqDBScheme* scheme = makeScheme();
  if (!scheme) return 2;
  int rc = 0;
  {
    tqrepltest::MqServerStandIn server(conn, "Srv", kService, scheme, version, compression);
    if (server.status() != 0) {
      std::printf("stand-in: %u\n", server.status());
      rc = 3;
    } else {
      std::vector<tqrepltest::StandInRow> data;
      data.reserve(static_cast<size_t>(rows));
      for (int64_t k = 0; k < rows; ++k) data.push_back(rowOf(k, 0));
      server.server().addRows(0, std::move(data));
      std::printf("ready\n");
      std::fflush(stdout);
      auto& srv = server.server();
      const auto end = Clock::now() + 10min;
      bool posted = online == 0;
      while (srv.closeReason == UINT32_MAX && Clock::now() < end) {
        server.pump(5);
        const bool asked = std::find(srv.received.begin(), srv.received.end(),
                                     uint32_t{nm_TqReplWire::COMBINE}) != srv.received.end();
        if (!posted && asked) {
          posted = true;
          auto next = Clock::now();
          for (int i = 0; i < online && srv.closeReason == UINT32_MAX; ++i) {
            while (Clock::now() < next) {
            }
            next += 1ms;
            srv.postOnline(0, {rowOf(rows + i, nowNs())});
          }
        }
      }
    }
  }
  TqSchemeFreeScheme(scheme);
  TqMQCleanup();
  return rc;
}

// What the client's callback does with what it gets.
struct ClientRun {
  TqTblConnection* isam = nullptr;
  TqTblTable* table = nullptr;
  bool latency = false;
  int64_t rows = 0;
  bool done = false;
  uint32_t failure = 0;  // the notification that ended the run badly
  std::vector<double> samplesUs;
};

TqErr clientCallback(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
  auto* run = static_cast<ClientRun*>(user);
  if (msg) {
    uint32_t code = 0;
    TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
    switch (code) {
      case TQREPL_CLIENT_NOTIF_DATA_BEGIN:
        if (run->isam) return TqTBLBeginTransaction(run->isam);
        break;
      case TQREPL_CLIENT_NOTIF_DATA_END:
        if (run->isam) return TqTBLCommit(run->isam);
        break;
      case TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE:
        run->done = true;
        break;
      case TQREPL_CLIENT_NOTIF_OPEN_REJECTED:
      case TQREPL_CLIENT_NOTIF_SCHEME_FAILED:
      case TQREPL_CLIENT_NOTIF_CLOSED:
      case TQREPL_CLIENT_NOTIF_ERROR:
      case TQREPL_CLIENT_NOTIF_TIMEOUT:
      case TQREPL_CLIENT_NOTIF_REQUEST_FAILED:
        run->failure = code;
        break;
      default:
        break;
    }
    return 0;
  }
  if (!record) return 0;
  ++run->rows;
  if (run->latency) {
    int64_t posted = 0;
    TqRecordGetFieldByIndexINT64(record, 8, &posted);
    run->samplesUs.push_back(static_cast<double>(nowNs() - posted) / 1000.0);
    return 0;
  }
  void* image = nullptr;
  TqErr err = TqRecordGetBuffer(record, &image);
  return err ? err : TqTBLInsertRecord(run->table, image);
}

// "--client=CONN PROTOCOL INI MODE": the client on its own connection (protocol 10 is read from
// INI, once per process). MODE "snapshot": the whole snapshot into ":TQISAM:", then prints
// "seconds S rows N"; "latency": opens online and prints every sample once it has
// kLatencySamples.
int runClient(const std::string& conn, const std::string& ini, bool latency) {
  if (!ini.empty() && TqIniOpen(ini.c_str()) != 0) return 2;
  if (TqReplStartup() != 0) return 3;
  TqDBScheme* scheme = makeScheme();
  TQMQ_CONN_HANDLE client = 0;
  int fatal = 0;
  if (!scheme || TqMQCreateConnection(&client) != 0 ||
      TqMQConnectEx(client, conn.c_str(), 5000, &fatal) != 0)
    return 4;
  ClientRun run;
  run.latency = latency;
  if (!latency && (TqTBLOpenConnection(scheme, ":TQISAM:;", &run.isam) != 0 ||
                   TqTBLOpenTableByIndex(run.isam, 0, &run.table) != 0))
    return 5;
  TqReplStream* stream = nullptr;
  if (TqReplCreateDatastream(&stream) != 0) return 6;
  const auto start = Clock::now();
  const auto limit = start + 10min;
  TqErr err = TqReplOpenDatastream(stream, client, kService, latency ? TQREPL_OPEN_ONLINE : 0,
                                   &clientCallback, &run, scheme, nullptr, 0);
  if (err != 0) {
    std::printf("open: %u\n", err);
    return 7;
  }
  auto finished = [&] {
    return run.failure != 0 || run.done ||
           (latency && run.samplesUs.size() >= static_cast<size_t>(kLatencySamples));
  };
  while (!finished() && Clock::now() < limit) {
    for (int i = 0; i < 64; ++i) {
      TqMessage* msg = nullptr;
      if (TqMQGetMsg(client, &msg, i == 0 ? 10 : 0) != 0 || !msg) break;
      TqReplProcessMessage(client, msg);
      TqMsgFreeMessage(msg);
    }
    TqReplProcessMessage(client, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int rc = 0;
  if (run.failure || !finished()) {
    std::printf("failed: notification %u, rows %lld\n", run.failure,
                static_cast<long long>(run.rows));
    rc = 8;
  } else if (latency) {
    for (size_t i = kLatencyWarmUp; i < run.samplesUs.size(); ++i)
      std::printf("sample %.3f\n", run.samplesUs[i]);
  } else {
    std::printf("seconds %.6f rows %lld\n", seconds, static_cast<long long>(run.rows));
  }
  std::fflush(stdout);
  TqReplCloseDatastream(stream);
  TqReplFreeDatastream(stream);
  if (run.table) TqTBLCloseTable(run.table);
  if (run.isam) TqTBLCloseConnection(run.isam);
  TqMQFreeConnection(client);
  TqSchemeFreeScheme(scheme);
  TqReplCleanup();
  return rc;
}

// Does nothing: the plain poster only composes a DATA to learn its size.
class NullSink final : public nm_TqReplShared::IReplServerSink {
 public:
  TqErr Reply(TqMessage*, TqMessage*) override { return 0; }
  TqErr Post(uint64_t, TqMessage* msg) override {
    TqMsgFreeMessage(msg);
    return 0;
  }
  TqErr Flush(uint64_t) override { return 0; }
  TqErr FastLinkWrite(const uint8_t*, size_t) override { return 0; }
};

// The size of the fields of a one-row online DATA as the stand-in sends it.
size_t onlineDataSize(uint32_t compression) {
  TqDBScheme* scheme = makeScheme();
  NullSink sink;
  size_t size = 0;
  {
    tqrepltest::ReplServerStandIn composer(&sink, scheme, 12, compression);
    tqrepltest::Bytes info, rdi2, nulls, body;
    composer.composeData({{0, {rowOf(kRows, nowNs())}, false, 0}}, nm_TqReplWire::kDataOnline,
                         compression, &info, &rdi2, &nulls, &body);
    size = info.size() + rdi2.size() + nulls.size() + body.size();
  }
  TqSchemeFreeScheme(scheme);
  return size;
}

// "--plain_post=CONN TO COUNT": posts COUNT messages of a one-row DATA's size to TO, one every
// millisecond, the post time in the body's first eight bytes.
int runPlainPoster(const std::string& conn, const std::string& to, int count) {
  TqMQStartup();
  TQMQ_CONN_HANDLE h = 0;
  int fatal = 0;
  if (TqMQCreateConnection(&h) != 0 || TqMQConnectEx(h, conn.c_str(), 5000, &fatal) != 0)
    return 2;
  std::vector<uint8_t> body(std::max<size_t>(onlineDataSize(0), 8));
  auto next = Clock::now();
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    while (Clock::now() < next) {
    }
    next += 1ms;
    TqMessage* m = nullptr;
    if (TqMsgCreateMessage(&m) != 0) return 3;
    TqMsgSetFieldStr(m, "Tq_To", to.c_str());
    TqMsgSetFieldStr(m, "Tq_Category", "Bench");
    TqMsgSetFieldUINT32(m, "Tq_Type", 1);
    const int64_t t = nowNs();
    std::memcpy(body.data(), &t, 8);
    TqMsgSetBody(m, body.data(), body.size());
    if (TqMQPostMsg(h, m) != 0) rc = 4;
    TqMsgFreeMessage(m);
  }
  TqMQFreeConnection(h);
  TqMQCleanup();
  return rc;
}

// "--plain_receive=CONN COUNT": prints "ready" once connected, then the latency of COUNT
// messages (after the warm-up).
int runPlainReceiver(const std::string& conn, int count) {
  TqMQStartup();
  TQMQ_CONN_HANDLE h = 0;
  int fatal = 0;
  if (TqMQCreateConnection(&h) != 0 || TqMQConnectEx(h, conn.c_str(), 5000, &fatal) != 0)
    return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<double> samples;
  const auto limit = Clock::now() + 5min;
  while (static_cast<int>(samples.size()) < count && Clock::now() < limit) {
    TqMessage* m = nullptr;
    if (TqMQGetMsg(h, &m, 100) != 0 || !m) continue;
    const void* body = nullptr;
    size_t size = 0;
    if (TqMsgGetBody(m, &body, &size) == 0 && size >= 8) {
      int64_t t = 0;
      std::memcpy(&t, body, 8);
      samples.push_back(static_cast<double>(nowNs() - t) / 1000.0);
    }
    TqMsgFreeMessage(m);
  }
  for (size_t i = kLatencyWarmUp; i < samples.size(); ++i) std::printf("sample %.3f\n", samples[i]);
  std::fflush(stdout);
  TqMQFreeConnection(h);
  TqMQCleanup();
  return static_cast<int>(samples.size()) == count ? 0 : 5;
}

// ---- the parent: router, nats-server and the cases ------------------------------------------

std::string g_self;

struct Servers {
  std::string dir;
  std::unique_ptr<tqtest::RouterTree> tree;
  tqtest::RouterTree::Node* node = nullptr;
  std::string ini10;  // the client's INI for protocol 10
  tqtest::ChildProcess nats;
  uint16_t natsPort = 0;
  bool up = false;
  bool natsUp = false;
  ~Servers() {
    nats.signal(SIGTERM);
    nats.wait(30s);
    if (tree) tree->stopAll();
    tree.reset();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};
Servers* g_servers = nullptr;

// The row images, made once (Isam_InProcess inserts them; JetStream carries them).
std::vector<uint8_t> g_images;
size_t g_imageSize = 0;

bool makeImages() {
  TqDBScheme* scheme = makeScheme();
  TqDBTableScheme* table = nullptr;
  TqDBRecord* record = nullptr;
  bool ok = scheme && TqSchemeGetTableByName(scheme, "RT", &table) == 0 &&
            TqRecordCreateInMemory(&record, table) == 0 &&
            TqRecordGetStructSize(table, &g_imageSize) == 0;
  if (ok) g_images.resize(g_imageSize * kRows);
  for (int64_t k = 0; ok && k < kRows; ++k) {
    tqrepltest::StandInRow r = rowOf(k, 0);
    const uint32_t kFieldsOf[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (uint32_t f : kFieldsOf)
      ok = ok && TqRecordSetFieldByIndex(record, f, r.values[f].data(), r.values[f].size()) == 0;
    void* image = nullptr;
    ok = ok && TqRecordGetBuffer(record, &image) == 0;
    if (ok) std::memcpy(g_images.data() + g_imageSize * k, image, g_imageSize);
  }
  if (record) TqRecordFree(record);
  TqSchemeFreeTableScheme(table);
  TqSchemeFreeScheme(scheme);
  return ok;
}

bool tcpReachable(uint16_t port) {
  natsConnection* nc = nullptr;
  std::string url = "nats://127.0.0.1:" + std::to_string(port);
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return false;
  natsConnection_Destroy(nc);
  return true;
}

// Fills the JetStream stream "ROWS" with one message per row.
bool fillJetStream() {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::string url = "nats://127.0.0.1:" + std::to_string(g_servers->natsPort);
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return false;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = 4096;
  bool ok = natsConnection_JetStream(&js, nc, &jo) == NATS_OK;
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "ROWS";
  const char* subjects[] = {"rows"};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ok = ok && js_AddStream(nullptr, js, &cfg, nullptr, &jerr) == NATS_OK;
  for (int64_t k = 0; ok && k < kRows; ++k)
    ok = js_PublishAsync(js, "rows", g_images.data() + g_imageSize * k,
                         static_cast<int>(g_imageSize), nullptr) == NATS_OK;
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 120000;
  ok = ok && js_PublishAsyncComplete(js, &po) == NATS_OK;
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ok;
}

void startServers() {
  static Servers servers;
  g_servers = &servers;
  char tmpl[] = "/tmp/tqreplclibench.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  servers.dir = tmpl;
  if (!makeImages()) {
    std::fprintf(stderr, "cannot make the rows\n");
    return;
  }
  servers.ini10 = servers.dir + "/p10.ini";
  if (FILE* f = std::fopen(servers.ini10.c_str(), "w")) {
    std::fputs("[options:tqrepl]\nnew_protocol=0\n", f);
    std::fclose(f);
  }
  servers.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, "", servers.dir);
  servers.node = &servers.tree->addRoot("RB");
  servers.up = servers.tree->start(*servers.node) &&
               tqtest::RouterTree::waitForLog(*servers.node,
                                              "Nodename '" + servers.node->name + "' set", 60s);
  servers.natsPort = tqtest::freeLoopbackPort();
  servers.nats.start("/usr/sbin/nats-server",
                     {"-a", "127.0.0.1", "-p", std::to_string(servers.natsPort), "-js", "-sd",
                      servers.dir + "/js"},
                     servers.dir + "/nats.log");
  servers.natsUp = tqtest::waitUntil([] { return tcpReachable(g_servers->natsPort); }, 30s) &&
                   fillJetStream();
  if (!servers.natsUp) std::fprintf(stderr, "nats-server with JetStream is not available\n");
}

bool waitForOutput(tqtest::ChildProcess& p, const std::string& text) {
  return tqtest::waitUntil(
      [&] { return p.output().find(text) != std::string::npos || !p.running(); }, 120s) &&
         p.output().find(text) != std::string::npos;
}

std::vector<double> samplesOf(const std::string& output) {
  std::vector<double> samples;
  std::istringstream in(output);
  std::string word;
  double value = 0;
  while (in >> word)
    if (word == "sample" && in >> value) samples.push_back(value);
  return samples;
}

// One stand-in and one client per iteration; the client's own time is the iteration's.
void snapshotCase(benchmark::State& state) {
  const uint32_t protocol = static_cast<uint32_t>(state.range(0));
  const uint32_t compression = static_cast<uint32_t>(state.range(1));
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  tqtest::RouterTree::Node& node = *g_servers->node;
  int n = 0;
  for (auto _ : state) {
    const std::string tag = g_servers->dir + "/snap" + std::to_string(protocol) + "_" +
                            std::to_string(compression) + "_" + std::to_string(n++);
    tqtest::ChildProcess server, client;
    server.start(g_self, {"--stand_in=" + node.local("Srv"), std::to_string(protocol),
                          std::to_string(compression), std::to_string(kRows), "0"},
                 tag + "_srv.log");
    if (!waitForOutput(server, "ready")) {
      state.SkipWithError(("stand-in: " + server.output()).c_str());
      return;
    }
    client.start(g_self, {"--client=" + node.tcp("Client"),
                          protocol == 10 ? g_servers->ini10 : "", "snapshot"},
                 tag + "_cli.log");
    const int rc = client.wait(10min);
    double seconds = 0;
    long long rows = 0;
    const std::string out = client.output();
    const size_t at = out.find("seconds ");
    if (rc != 0 || at == std::string::npos ||
        std::sscanf(out.c_str() + at, "seconds %lf rows %lld", &seconds, &rows) != 2 ||
        rows != kRows) {
      state.SkipWithError(("client: " + out).c_str());
      return;
    }
    server.wait(60s);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Snapshot(benchmark::State& state) { snapshotCase(state); }

void BM_Isam_InProcess(benchmark::State& state) {
  TqDBScheme* scheme = makeScheme();
  if (g_images.empty() || !scheme) {
    state.SkipWithError("rows");
    return;
  }
  for (auto _ : state) {
    TqTblConnection* conn = nullptr;
    TqTblTable* table = nullptr;
    const auto start = Clock::now();
    bool ok = TqTBLOpenConnection(scheme, ":TQISAM:;", &conn) == 0 &&
              TqTBLOpenTableByIndex(conn, 0, &table) == 0;
    for (int64_t k = 0; ok && k < kRows; k += kRowsPerTransaction) {
      const int64_t end = std::min<int64_t>(kRows, k + kRowsPerTransaction);
      ok = TqTBLBeginTransaction(conn) == 0;
      for (int64_t i = k; ok && i < end; ++i)
        ok = TqTBLInsertRecord(table, g_images.data() + g_imageSize * i) == 0;
      ok = ok && TqTBLCommit(conn) == 0;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (table) TqTBLCloseTable(table);
    if (conn) TqTBLCloseConnection(conn);
    if (!ok) {
      state.SkipWithError("insert");
      break;
    }
  }
  TqSchemeFreeScheme(scheme);
  state.SetItemsProcessed(state.iterations() * kRows);
}

struct Replay {
  std::atomic<int64_t> seen{0};
  std::atomic<size_t> bytes{0};
};

void onReplayed(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* r = static_cast<Replay*>(closure);
  r->bytes.fetch_add(static_cast<size_t>(natsMsg_GetDataLength(msg)), std::memory_order_relaxed);
  r->seen.fetch_add(1, std::memory_order_release);
  natsMsg_Destroy(msg);
}

void BM_JetStream_Ordered(benchmark::State& state) {
  if (!g_servers || !g_servers->natsUp) {
    state.SkipWithError("nats-server with JetStream");
    return;
  }
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::string url = "nats://127.0.0.1:" + std::to_string(g_servers->natsPort);
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    state.SkipWithError("connect");
    return;
  }
  for (auto _ : state) {
    Replay replay;
    natsSubscription* sub = nullptr;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Ordered = true;
    so.Stream = "ROWS";
    so.Config.DeliverPolicy = js_DeliverAll;
    const auto start = Clock::now();
    bool ok = js_Subscribe(&sub, js, "rows", &onReplayed, &replay, nullptr, &so, nullptr) ==
              NATS_OK;
    ok = ok && tqtest::waitUntil(
                   [&] { return replay.seen.load(std::memory_order_acquire) >= kRows; }, 600s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (sub) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
    if (!ok) {
      state.SkipWithError("replay");
      break;
    }
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_OnlineLatency(benchmark::State& state) {
  const uint32_t protocol = static_cast<uint32_t>(state.range(0));
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  tqtest::RouterTree::Node& node = *g_servers->node;
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const std::string tag =
        g_servers->dir + "/online" + std::to_string(protocol) + "_" + std::to_string(n++);
    tqtest::ChildProcess server, client;
    server.start(g_self, {"--stand_in=" + node.local("Srv"), std::to_string(protocol), "0", "0",
                          std::to_string(kLatencySamples + 50)},
                 tag + "_srv.log");
    if (!waitForOutput(server, "ready")) {
      state.SkipWithError(("stand-in: " + server.output()).c_str());
      return;
    }
    client.start(g_self, {"--client=" + node.tcp("Client"),
                          protocol == 10 ? g_servers->ini10 : "", "latency"},
                 tag + "_cli.log");
    const int rc = client.wait(10min);
    server.wait(60s);
    std::vector<double> got = samplesOf(client.output());
    if (rc != 0 || got.empty()) {
      state.SkipWithError(("client: " + client.output()).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(got.size()) * 1e-3);
    samples.insert(samples.end(), got.begin(), got.end());
  }
  tqbench::setPercentiles(state, samples);
}

void BM_PlainPostLatency(benchmark::State& state) {
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  tqtest::RouterTree::Node& node = *g_servers->node;
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const std::string tag = g_servers->dir + "/plain_" + std::to_string(n++);
    tqtest::ChildProcess receiver, poster;
    receiver.start(g_self, {"--plain_receive=" + node.tcp("Receiver"),
                            std::to_string(kLatencySamples)},
                   tag + "_rcv.log");
    if (!waitForOutput(receiver, "ready")) {
      state.SkipWithError(("receiver: " + receiver.output()).c_str());
      return;
    }
    poster.start(g_self, {"--plain_post=" + node.local("Poster"), node.name + ".Receiver",
                          std::to_string(kLatencySamples)},
                 tag + "_post.log");
    const int rc = receiver.wait(10min);
    poster.wait(60s);
    std::vector<double> got = samplesOf(receiver.output());
    if (rc != 0 || got.empty()) {
      state.SkipWithError(("receiver: " + receiver.output()).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(got.size()) * 1e-3);
    samples.insert(samples.end(), got.begin(), got.end());
  }
  tqbench::setPercentiles(state, samples);
}

// Protocol, compression (0 none, 1 LZO, 2 snappy).
BENCHMARK(BM_Snapshot)
    ->ArgsProduct({{10, 12}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_Isam_InProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_JetStream_Ordered)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_OnlineLatency)->Arg(10)->Arg(12)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PlainPostLatency)->UseManualTime()->Iterations(1);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    const tqbench::Figure isam = counter("BM_Isam_InProcess", "items_per_second");
    const tqbench::Figure nats = counter("BM_JetStream_Ordered", "items_per_second");
    std::printf(
        "\nSnapshot rows/s into a :TQISAM: callback as a share of (a) in-process :TQISAM: "
        "inserts (target: at least 0.5) and of (b) a JetStream ordered consumer (target: at "
        "least 1.0); medians, spread\n");
    const char* names[] = {"none", "LZO", "snappy"};
    for (int protocol : {10, 12})
      for (int c = 0; c < 3; ++c) {
        const std::string key =
            "BM_Snapshot/" + std::to_string(protocol) + "/" + std::to_string(c);
        const tqbench::Figure ours = counter(key, "items_per_second");
        if (!ours.valid()) continue;
        std::printf("  protocol %d, %-6s  %9.0f rows/s (%s)  (a) %.2f  (b) %s\n", protocol,
                    names[c], ours.median, spread(ours).c_str(),
                    isam.valid() ? ours.median / isam.median : 0.0,
                    nats.valid() ? std::to_string(ours.median / nats.median).c_str() : "-");
      }
    if (isam.valid()) std::printf("  (a) %9.0f rows/s (%s)\n", isam.median, spread(isam).c_str());
    if (nats.valid()) std::printf("  (b) %9.0f rows/s (%s)\n", nats.median, spread(nats).c_str());
    const tqbench::Figure plain = counter("BM_PlainPostLatency", "p99_us");
    const tqbench::Figure plain50 = counter("BM_PlainPostLatency", "p50_us");
    if (!plain.valid()) return;
    std::printf(
        "\nOnline change latency, stand-in to callback, against a plain post of the same size "
        "(p99 ratio target: at most 2)\n  plain post      p50 %8.1f us  p99 %8.1f us\n",
        plain50.median, plain.median);
    for (int protocol : {10, 12}) {
      const std::string key = "BM_OnlineLatency/" + std::to_string(protocol);
      const tqbench::Figure p50 = counter(key, "p50_us");
      const tqbench::Figure p99 = counter(key, "p99_us");
      if (!p99.valid()) continue;
      std::printf("  protocol %d     p50 %8.1f us  p99 %8.1f us  p99 ratio %.2f\n", protocol,
                  p50.median, p99.median, p99.median / plain.median);
    }
  }
};

// The child programs: true when this run is one of them.
bool childMode(int argc, char** argv, int* rc) {
  if (argc < 2) return false;
  const std::string arg = argv[1];
  auto value = [&](const char* flag) { return arg.substr(std::strlen(flag)); };
  if (arg.rfind("--stand_in=", 0) == 0 && argc == 6) {
    *rc = runStandIn(value("--stand_in="), static_cast<uint32_t>(std::atoi(argv[2])),
                     static_cast<uint32_t>(std::atoi(argv[3])), std::atoll(argv[4]),
                     std::atoi(argv[5]));
    return true;
  }
  if (arg.rfind("--client=", 0) == 0 && argc == 4) {
    *rc = runClient(value("--client="), argv[2], std::strcmp(argv[3], "latency") == 0);
    return true;
  }
  if (arg.rfind("--plain_post=", 0) == 0 && argc == 4) {
    *rc = runPlainPoster(value("--plain_post="), argv[2], std::atoi(argv[3]));
    return true;
  }
  if (arg.rfind("--plain_receive=", 0) == 0 && argc == 3) {
    *rc = runPlainReceiver(value("--plain_receive="), std::atoi(argv[2]));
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
  SummaryReporter reporter;
  int rc = tqbench::runBenchmarks(argc, argv, reporter, &startServers, 3);
  TqMQCleanup();
  return rc;
}
