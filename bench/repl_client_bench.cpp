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
//   PlainPostLatency/<pace>  a message of the same size posted by one program of the router to
//             another every <pace> ms: at 1 ms the reference of OnlineLatency, at the DB cases'
//             pace part of theirs.
//   DbSnapshot          the 1M-row snapshot (protocol 12, no compression) into a SQLite file
//             through TqReplOpenDatastreamDB: the client's time from its open to the end of
//             the snapshot.
//   SQLite_Direct       the same rows inserted into a SQLite file through the sqlite3 C API with
//             the driver's settings (WAL, synchronous FULL), a prepared INSERT and one
//             transaction per DATA's worth of rows: the reference of DbSnapshot (c).
//   DbOnlineLatency     one-row online changes as OnlineLatency/12, into a SQLite file through
//             TqReplOpenDatastreamDB, latency from before the post to the end of the DATA's
//             commit (notification 14). One change every 20 ms: a commit with synchronous FULL
//             takes milliseconds, and at a faster pace the latency would be the queue's.
//   SQLite_OneRowCommit one direct one-row sqlite3 transaction (BEGIN, INSERT, COMMIT) in the
//             same settings and at the same pace: with PlainPostLatency/20 the reference of
//             DbOnlineLatency.
//   DbResume            a 1M-row snapshot into a SQLite file, the client closed, 10,000 rows
//             changed on the stand-in, the client reopened on the same file: the time from
//             the reopen until it is online, with the rows it was sent (shipped) and the
//             snapshot's time (snapshot_s) of the same run as counters.
// Items are rows (or messages). The summary prints the snapshot's rows/s as a share of each
// reference (targets: at least 0.5 of (a), at least 1.0 of (b), at least 0.5 of (c)), the p99
// latency ratios (target: at most 2), and the resume's time as a share of its snapshot's
// (target: at most 0.05, with only the changed rows shipped).
// With TQ_BENCH_KEEP set the scratch directory (the programs' output, the router's log) stays
// for a look.
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <sqlite3.h>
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
#include "repl_bench_programs.h"
#include "common/wire/repl_protocol.h"
#include "repl/testing/mq_server_stand_in.h"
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
constexpr size_t kRowsPerTransaction = 512;
constexpr int kLatencySamples = 3000;
constexpr int kLatencyWarmUp = 200;
// The DB latency cases post a change every kDbPace, above a one-row commit's p99 on a loaded
// machine (synchronous FULL: a flush per commit), so that each change meets an idle client
// rather than a queue of earlier commits; their references run at the same pace.
constexpr auto kDbPace = 20ms;
constexpr int kDbLatencySamples = 1000;
constexpr int64_t kResumeChanges = 10000;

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

// Waits until the time of the next paced send: sleeps through all but the last millisecond, then
// spins, so that a slow pace does not hold a core and a fast one stays exact.
void waitForSlot(Clock::time_point slot) {
  if (Clock::now() + 1ms < slot) std::this_thread::sleep_until(slot - 1ms);
  while (Clock::now() < slot) {
  }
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

// "--stand_in=CONN SERVICE VERSION COMPRESSION ROWS ONLINE PACE": the stand-in of the datastream
// SERVICE with ROWS rows (each run's programs have names of their own: the router may still hold
// the previous run's local queue and service);
// ONLINE one-row changes posted every PACE milliseconds once the client asked for its data. Ends
// at the client's CLOSE (or after ten minutes).
int runStandIn(const std::string& conn, const std::string& service, uint32_t version,
               uint32_t compression, int64_t rows, int online, std::chrono::milliseconds pace) {
  TqMQStartup();
  TqDBScheme* scheme = makeScheme();
  if (!scheme) return 2;
  int rc = 0;
  {
    tqrepltest::MqServerStandIn server(conn, service, service, scheme, version, compression);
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
            waitForSlot(next);
            next += pace;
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
      default:
        if (isFailure(code)) run->failure = code;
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

// "--client=CONN SERVICE INI MODE": the client on its own connection (protocol 10 is read from
// INI, once per process). MODE "snapshot": the whole snapshot into ":TQISAM:", then prints
// "seconds S rows N"; "latency": opens online and prints every sample once it has
// kLatencySamples.
int runClient(const std::string& conn, const std::string& service, const std::string& ini,
              bool latency) {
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
  TqErr err = TqReplOpenDatastream(stream, client, service.c_str(), latency ? TQREPL_OPEN_ONLINE : 0,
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
    pumpClient(client);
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

// "--stand_in_resume=CONN SERVICE ROWS CHANGES": the stand-in (protocol 12, no compression) of
// SERVICE with ROWS snapshot rows; at the first client's CLOSE it changes CHANGES rows (new
// revisions) and serves the next client; ends at the second CLOSE.
int runResumeStandIn(const std::string& conn, const std::string& service, int64_t rows,
                     int64_t changes) {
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
      std::vector<tqrepltest::StandInRow> data;
      data.reserve(static_cast<size_t>(rows));
      for (int64_t k = 0; k < rows; ++k) data.push_back(rowOf(k, 0));
      server.server().addRows(0, std::move(data));
      std::printf("ready\n");
      std::fflush(stdout);
      auto& srv = server.server();
      const auto end = Clock::now() + 20min;
      for (int client = 0; client < 2 && Clock::now() < end; ++client) {
        while (srv.closeReason == UINT32_MAX && Clock::now() < end) server.pump(5);
        if (client == 0) {
          // Rows k * 100 change: the same ids with revisions after the snapshot's.
          std::vector<tqrepltest::StandInRow> changed;
          for (int64_t i = 0; i < changes; ++i) {
            tqrepltest::StandInRow r = rowOf((i * 100) % rows, 1);
            r.values[1] = tqrepltest::i8(rows + 1 + i);
            changed.push_back(std::move(r));
          }
          srv.addRows(0, std::move(changed));
          srv.closeReason = UINT32_MAX;
          std::printf("changed\n");
          std::fflush(stdout);
        }
      }
    }
  }
  TqSchemeFreeScheme(scheme);
  TqMQCleanup();
  return rc;
}

// What the DB client's callback sees.
struct DbClientRun {
  bool latency = false;
  int64_t records = 0;
  int64_t posted = 0;  // g of the last record, for the latency at the DATA's commit
  bool done = false;
  uint32_t failure = 0;
  uint32_t endCode = 0;  // the notification that ends the run
  std::vector<double> samplesUs;
};

TqErr dbClientCallback(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
  auto* run = static_cast<DbClientRun*>(user);
  if (!msg) {
    if (!record) return 0;
    ++run->records;
    if (run->latency) TqRecordGetFieldByIndexINT64(record, 8, &run->posted);
    return 0;
  }
  uint32_t code = 0;
  TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
  if (code == run->endCode) run->done = true;
  if (code == TQREPL_CLIENT_NOTIF_DATA_END && run->latency && run->posted) {
    run->samplesUs.push_back(static_cast<double>(nowNs() - run->posted) / 1000.0);
    run->posted = 0;
  }
  if (isFailure(code)) run->failure = code;
  return 0;
}

// "--client_db=CONN SERVICE FILE MODE": the client (protocol 12) of SERVICE into the SQLite file
// through TqReplOpenDatastreamDB. MODE "snapshot": until the end of the snapshot, prints
// "seconds S rows N"; "resume": opened online, until online, the same line; "latency": opened
// online, prints every sample once it has kDbLatencySamples.
int runDbClient(const std::string& conn, const std::string& service, const std::string& file,
                const std::string& mode) {
  if (TqReplStartup() != 0) return 3;
  TQMQ_CONN_HANDLE client = 0;
  int fatal = 0;
  if (TqMQCreateConnection(&client) != 0 || TqMQConnectEx(client, conn.c_str(), 5000, &fatal) != 0)
    return 4;
  DbClientRun run;
  run.latency = mode == "latency";
  run.endCode = mode == "snapshot" ? TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE
                                   : mode == "resume" ? TQREPL_CLIENT_NOTIF_ONLINE : UINT32_MAX;
  TqReplStream* stream = nullptr;
  if (TqReplCreateDatastream(&stream) != 0) return 6;
  const std::string dbConnect = std::string(TQ_SQLITE_DRIVER) + ";;" + file;
  const auto start = Clock::now();
  const auto limit = start + 20min;
  TqErr err = TqReplOpenDatastreamDB(stream, client, service.c_str(),
                                     mode == "snapshot" ? 0 : TQREPL_OPEN_ONLINE,
                                     dbConnect.c_str(), &dbClientCallback, &run, nullptr);
  if (err != 0) {
    std::printf("open: %u\n", err);
    return 7;
  }
  auto finished = [&] {
    return run.failure != 0 || run.done ||
           (run.latency && run.samplesUs.size() >= static_cast<size_t>(kDbLatencySamples));
  };
  while (!finished() && Clock::now() < limit) {
    pumpClient(client);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int rc = 0;
  if (run.failure || !finished()) {
    std::printf("failed: notification %u, rows %lld\n", run.failure,
                static_cast<long long>(run.records));
    rc = 8;
  } else if (run.latency) {
    for (size_t i = kLatencyWarmUp; i < run.samplesUs.size(); ++i)
      std::printf("sample %.3f\n", run.samplesUs[i]);
  } else {
    std::printf("seconds %.6f rows %lld\n", seconds, static_cast<long long>(run.records));
  }
  std::fflush(stdout);
  TqReplCloseDatastream(stream);
  TqReplFreeDatastream(stream);
  TqMQFreeConnection(client);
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

// "--plain_post=CONN TO COUNT PACE": posts COUNT messages of a one-row DATA's size to TO, one
// every PACE milliseconds, the post time in the body's first eight bytes.
int runPlainPoster(const std::string& conn, const std::string& to, int count,
                   std::chrono::milliseconds pace) {
  TqMQStartup();
  TQMQ_CONN_HANDLE h = 0;
  int fatal = 0;
  if (TqMQCreateConnection(&h) != 0 || TqMQConnectEx(h, conn.c_str(), 5000, &fatal) != 0)
    return 2;
  std::vector<uint8_t> body(std::max<size_t>(onlineDataSize(0), 8));
  auto next = Clock::now();
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    waitForSlot(next);
    next += pace;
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
int g_runs = 0;  // numbers the programs of each run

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
    if (!dir.empty() && !std::getenv("TQ_BENCH_KEEP")) std::system(("rm -rf '" + dir + "'").c_str());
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

// Fills the JetStream stream "ROWS" with one message per row; a failure is printed.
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
  natsStatus last = ok ? js_PublishAsyncComplete(js, &po) : NATS_ERR;
  if (last != NATS_OK || !ok)
    std::fprintf(stderr, "filling the JetStream stream failed: %s (%s)\n",
                 natsStatus_GetText(last), nats_GetLastError(nullptr));
  ok = ok && last == NATS_OK;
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
  const bool reachable =
      tqtest::waitUntil([] { return tcpReachable(g_servers->natsPort); }, 60s);
  if (!reachable)
    std::fprintf(stderr, "nats-server is not reachable:\n%s\n", servers.nats.output().c_str());
  servers.natsUp = reachable && fillJetStream();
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
    const std::string run = std::to_string(++g_runs);
    const std::string service = "ReplBench" + run;
    server.start(g_self, {"--stand_in=" + node.local(service), service, std::to_string(protocol),
                          std::to_string(compression), std::to_string(kRows), "0", "1"},
                 tag + "_srv.log");
    if (!waitForOutput(server, "ready")) {
      state.SkipWithError(("stand-in: " + server.output()).c_str());
      return;
    }
    client.start(g_self, {"--client=" + node.tcp("Client" + run), service,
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
    const std::string run = std::to_string(++g_runs);
    const std::string service = "ReplBench" + run;
    server.start(g_self, {"--stand_in=" + node.local(service), service, std::to_string(protocol),
                          "0", "0", std::to_string(kLatencySamples + 50), "1"},
                 tag + "_srv.log");
    if (!waitForOutput(server, "ready")) {
      state.SkipWithError(("stand-in: " + server.output()).c_str());
      return;
    }
    client.start(g_self, {"--client=" + node.tcp("Client" + run), service,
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

// Argument: the pace in milliseconds, 1 as OnlineLatency's, else the DB cases' (with their
// number of samples).
void BM_PlainPostLatency(benchmark::State& state) {
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  const int64_t pace = state.range(0);
  const int count = pace == 1 ? kLatencySamples : kDbLatencySamples;
  tqtest::RouterTree::Node& node = *g_servers->node;
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const std::string tag =
        g_servers->dir + "/plain" + std::to_string(pace) + "_" + std::to_string(n++);
    tqtest::ChildProcess receiver, poster;
    const std::string run = std::to_string(++g_runs);
    receiver.start(g_self, {"--plain_receive=" + node.tcp("Receiver" + run), std::to_string(count)},
                   tag + "_rcv.log");
    if (!waitForOutput(receiver, "ready")) {
      state.SkipWithError(("receiver: " + receiver.output()).c_str());
      return;
    }
    poster.start(g_self,
                 {"--plain_post=" + node.local("Poster" + run), node.name + ".Receiver" + run,
                  std::to_string(count), std::to_string(pace)},
                 tag + "_post.log");
    const int rc = receiver.wait(10min);
    poster.wait(60s);
    std::vector<double> got = samplesOf(receiver.output());
    if (rc != 0 || got.empty()) {
      state.SkipWithError(("receiver: " + receiver.output()).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(got.size() * pace) * 1e-3);
    samples.insert(samples.end(), got.begin(), got.end());
  }
  tqbench::setPercentiles(state, samples);
}

// ---- the DB storage's cases -------------------------------------------------------------------

// Rows of one snapshot DATA: the stand-in adds rows while its body is below 64 KiB.
int64_t rowsPerData() {
  TqDBScheme* scheme = makeScheme();
  NullSink sink;
  size_t one = 0, none = 0;
  {
    tqrepltest::ReplServerStandIn composer(&sink, scheme, 12, 0);
    tqrepltest::Bytes info, rdi2, nulls, body;
    composer.composeData({{0, {rowOf(0, 0)}, false, 0}}, 0, 0, &info, &rdi2, &nulls, &body);
    one = body.size();
    composer.composeData({{0, {}, false, 0}}, 0, 0, &info, &rdi2, &nulls, &body);
    none = body.size();
  }
  TqSchemeFreeScheme(scheme);
  const size_t row = one > none ? one - none : 1;
  return static_cast<int64_t>((64 * 1024 + row - 1) / row);
}

// A SQLite file laid out as the DB storage creates it, for the direct references.
struct DirectDb {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  explicit DirectDb(const std::string& file) {
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                           "CREATE TABLE \"RT\" (\"id\" INTEGER NOT NULL, \"rev\" INTEGER NOT "
                           "NULL, \"act\" INTEGER NOT NULL, \"a\" INTEGER NOT NULL, \"b\" "
                           "INTEGER NOT NULL, \"c\" REAL NOT NULL, \"d\" TEXT NOT NULL, \"e\" "
                           "TEXT NOT NULL, \"g\" INTEGER NOT NULL, \"h\" REAL NOT NULL);"
                           "CREATE UNIQUE INDEX \"pk\" ON \"RT\" (\"id\");"
                           "CREATE UNIQUE INDEX \"rv\" ON \"RT\" (\"rev\");",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO \"RT\" VALUES (?,?,?,?,?,?,?,?,?,?)", -1,
                                 &insert, nullptr) == SQLITE_OK;
    if (!ok) close();
  }
  ~DirectDb() { close(); }
  void close() {
    if (insert) sqlite3_finalize(insert);
    insert = nullptr;
    if (db) sqlite3_close(db);
    db = nullptr;
  }
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Row k of the data set, bound from the same values the stand-in sends.
  bool insertRow(int64_t k, int64_t g) {
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, k + 1);
    sqlite3_bind_int64(insert, 2, k + 1);
    sqlite3_bind_int64(insert, 3, 0);
    sqlite3_bind_int64(insert, 4, k * 3);
    sqlite3_bind_int64(insert, 5, k % 1000);
    sqlite3_bind_double(insert, 6, k * 0.25);
    const std::string d = "value " + std::to_string(k);
    sqlite3_bind_text(insert, 7, d.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 8, "constant text", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 9, g);
    sqlite3_bind_double(insert, 10, k * 1.5);
    return sqlite3_step(insert) == SQLITE_DONE;
  }
};

// Waits for a client child while its stand-in lives: a stand-in that fails (a non-zero exit
// code: it could not post, or a signal) ends the client at once instead of leaving it to its
// own time-out. The client's exit code, -1 when it did not end in time.
int waitForClient(tqtest::ChildProcess& client, tqtest::ChildProcess& server,
                  std::chrono::minutes limit) {
  tqtest::waitUntil([&] { return !client.running() || (!server.running() && server.exitCode() != 0); },
                    limit);
  if (client.running()) client.signal(SIGKILL);
  return client.wait(30s);
}

// Runs one DB client child of the stand-in's service to its end; false (with the reason set)
// when it failed.
bool runDbClientChild(benchmark::State& state, tqtest::ChildProcess& server,
                      const std::string& service, const std::string& tag, const std::string& file,
                      const char* mode, double* seconds, long long* rows) {
  tqtest::ChildProcess client;
  client.start(g_self,
               {"--client_db=" + g_servers->node->tcp("Client" + std::to_string(++g_runs)),
                service, file, mode},
               tag + "_" + mode + "_cli.log");
  const int rc = waitForClient(client, server, 20min);
  const std::string out = client.output() + (server.running() ? "" : "stand-in: " + server.output());
  const size_t at = out.find("seconds ");
  if (rc != 0 || at == std::string::npos ||
      std::sscanf(out.c_str() + at, "seconds %lf rows %lld", seconds, rows) != 2) {
    state.SkipWithError(("client: " + out).c_str());
    return false;
  }
  return true;
}

void BM_DbSnapshot(benchmark::State& state) {
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  tqtest::RouterTree::Node& node = *g_servers->node;
  int n = 0;
  for (auto _ : state) {
    const std::string tag = g_servers->dir + "/dbsnap_" + std::to_string(n++);
    const std::string file = tag + ".db";
    // The stand-in's program is named after its service: the router lets a program write to
    // the fast link only under its own name.
    const std::string service = "ReplBench" + std::to_string(++g_runs);
    tqtest::ChildProcess server;
    server.start(g_self, {"--stand_in=" + node.local(service), service, "12", "0",
                          std::to_string(kRows), "0", "1"},
                 tag + "_srv.log");
    if (!waitForOutput(server, "ready")) {
      state.SkipWithError(("stand-in: " + server.output()).c_str());
      return;
    }
    double seconds = 0;
    long long rows = 0;
    if (!runDbClientChild(state, server, service, tag, file, "snapshot", &seconds, &rows)) return;
    server.wait(60s);
    removeDb(file);
    if (rows != kRows) {
      state.SkipWithError("rows");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SQLite_Direct(benchmark::State& state) {
  if (!g_servers || g_servers->dir.empty()) {
    state.SkipWithError("directory");
    return;
  }
  const int64_t perTransaction = rowsPerData();
  int n = 0;
  for (auto _ : state) {
    const std::string file = g_servers->dir + "/direct_" + std::to_string(n++) + ".db";
    bool ok = false;
    double seconds = 0;
    {
      DirectDb db(file);
      ok = db.db != nullptr;
      const auto start = Clock::now();
      for (int64_t k = 0; ok && k < kRows; k += perTransaction) {
        const int64_t end = std::min<int64_t>(kRows, k + perTransaction);
        ok = db.exec("BEGIN");
        for (int64_t i = k; ok && i < end; ++i) ok = db.insertRow(i, 0);
        ok = ok && db.exec("COMMIT");
      }
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    removeDb(file);
    if (!ok) {
      state.SkipWithError("sqlite3");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["rows_per_txn"] = static_cast<double>(perTransaction);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DbOnlineLatency(benchmark::State& state) {
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  tqtest::RouterTree::Node& node = *g_servers->node;
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const std::string tag = g_servers->dir + "/dbonline_" + std::to_string(n++);
    const std::string file = tag + ".db";
    const std::string run = std::to_string(++g_runs);
    const std::string service = "ReplBench" + run;
    tqtest::ChildProcess server, client;
    server.start(g_self, {"--stand_in=" + node.local(service), service, "12", "0", "0",
                          std::to_string(kDbLatencySamples + 50),
                          std::to_string(kDbPace.count())},
                 tag + "_srv.log");
    if (!waitForOutput(server, "ready")) {
      state.SkipWithError(("stand-in: " + server.output()).c_str());
      return;
    }
    client.start(g_self, {"--client_db=" + node.tcp("Client" + run), service, file, "latency"},
                 tag + "_cli.log");
    const int rc = waitForClient(client, server, 10min);
    server.wait(60s);
    removeDb(file);
    std::vector<double> got = samplesOf(client.output());
    if (rc != 0 || got.empty()) {
      state.SkipWithError(("client: " + client.output()).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(got.size()) *
                           std::chrono::duration<double>(kDbPace).count());
    samples.insert(samples.end(), got.begin(), got.end());
  }
  tqbench::setPercentiles(state, samples);
}

void BM_SQLite_OneRowCommit(benchmark::State& state) {
  if (!g_servers || g_servers->dir.empty()) {
    state.SkipWithError("directory");
    return;
  }
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const std::string file = g_servers->dir + "/onerow_" + std::to_string(n++) + ".db";
    bool ok = false;
    double total = 0;
    {
      DirectDb db(file);
      ok = db.db != nullptr;
      auto next = Clock::now();
      for (int i = 0; ok && i < kDbLatencySamples; ++i) {
        waitForSlot(next);
        next += kDbPace;
        const auto start = Clock::now();
        ok = db.exec("BEGIN") && db.insertRow(i, 0) && db.exec("COMMIT");
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        total += us;
        if (i >= kLatencyWarmUp) samples.push_back(us);
      }
    }
    removeDb(file);
    if (!ok) {
      state.SkipWithError("sqlite3");
      return;
    }
    state.SetIterationTime(total * 1e-6);
  }
  tqbench::setPercentiles(state, samples);
}

void BM_DbResume(benchmark::State& state) {
  if (!g_servers || !g_servers->up) {
    state.SkipWithError("router");
    return;
  }
  tqtest::RouterTree::Node& node = *g_servers->node;
  int n = 0;
  double snapshotSeconds = 0;
  long long shipped = 0;
  for (auto _ : state) {
    const std::string tag = g_servers->dir + "/dbresume_" + std::to_string(n++);
    const std::string file = tag + ".db";
    const std::string service = "ReplBench" + std::to_string(++g_runs);
    tqtest::ChildProcess server;
    server.start(g_self, {"--stand_in_resume=" + node.local(service), service,
                          std::to_string(kRows), std::to_string(kResumeChanges)},
                 tag + "_srv.log");
    if (!waitForOutput(server, "ready")) {
      state.SkipWithError(("stand-in: " + server.output()).c_str());
      return;
    }
    long long rows = 0;
    if (!runDbClientChild(state, server, service, tag, file, "snapshot", &snapshotSeconds, &rows))
      return;
    if (!waitForOutput(server, "changed")) {
      state.SkipWithError(("stand-in: " + server.output()).c_str());
      return;
    }
    double seconds = 0;
    if (!runDbClientChild(state, server, service, tag, file, "resume", &seconds, &shipped)) return;
    server.signal(SIGTERM);
    server.wait(60s);
    removeDb(file);
    state.SetIterationTime(seconds);
  }
  state.counters["shipped"] = static_cast<double>(shipped);
  state.counters["snapshot_s"] = snapshotSeconds;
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
BENCHMARK(BM_PlainPostLatency)->Arg(1)->Arg(kDbPace.count())->UseManualTime()->Iterations(1);
BENCHMARK(BM_DbSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SQLite_Direct)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DbOnlineLatency)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SQLite_OneRowCommit)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DbResume)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printDbSummary();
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
        std::printf("  protocol %d, %-6s  %9.0f rows/s (%s)  (a) %.2f  (b) %.2f\n", protocol,
                    names[c], ours.median, spread(ours).c_str(),
                    isam.valid() ? ours.median / isam.median : 0.0,
                    nats.valid() ? ours.median / nats.median : 0.0);
      }
    if (isam.valid()) std::printf("  (a) %9.0f rows/s (%s)\n", isam.median, spread(isam).c_str());
    if (nats.valid()) std::printf("  (b) %9.0f rows/s (%s)\n", nats.median, spread(nats).c_str());
    printDbSummary();
    const tqbench::Figure plain = counter("BM_PlainPostLatency/1", "p99_us");
    const tqbench::Figure plain50 = counter("BM_PlainPostLatency/1", "p50_us");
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

// The DB storage's comparisons.
void SummaryReporter::printDbSummary() {
  const tqbench::Figure ours = counter("BM_DbSnapshot", "items_per_second");
  const tqbench::Figure direct = counter("BM_SQLite_Direct", "items_per_second");
  if (ours.valid() && direct.valid())
    std::printf(
        "\nSnapshot rows/s into SQLite through TqReplOpenDatastreamDB as a share of (c) direct "
        "sqlite3 inserts, one transaction per DATA (target: at least 0.5)\n"
        "  ours %9.0f rows/s (%s)  (c) %9.0f rows/s (%s)  share %.2f\n",
        ours.median, spread(ours).c_str(), direct.median, spread(direct).c_str(),
        ours.median / direct.median);
  const tqbench::Figure db50 = counter("BM_DbOnlineLatency", "p50_us");
  const tqbench::Figure db99 = counter("BM_DbOnlineLatency", "p99_us");
  const std::string paced = "BM_PlainPostLatency/" + std::to_string(kDbPace.count());
  const tqbench::Figure plain50 = counter(paced, "p50_us");
  const tqbench::Figure plain99 = counter(paced, "p99_us");
  const tqbench::Figure row50 = counter("BM_SQLite_OneRowCommit", "p50_us");
  const tqbench::Figure row99 = counter("BM_SQLite_OneRowCommit", "p99_us");
  if (db99.valid() && plain99.valid() && row99.valid())
    std::printf(
        "\nOnline change latency to the committed SQLite row against a plain post plus one "
        "direct one-row sqlite3 transaction (target: within 2x)\n"
        "  ours            p50 %8.1f us  p99 %8.1f us\n"
        "  post + commit   p50 %8.1f us  p99 %8.1f us\n"
        "  ratio           p50 %8.2f     p99 %8.2f\n",
        db50.median, db99.median, plain50.median + row50.median, plain99.median + row99.median,
        db50.median / (plain50.median + row50.median),
        db99.median / (plain99.median + row99.median));
  const tqbench::Figure resume = time("BM_DbResume");  // in the benchmark's unit, ms
  const tqbench::Figure shipped = counter("BM_DbResume", "shipped");
  const tqbench::Figure snap = counter("BM_DbResume", "snapshot_s");
  if (resume.valid() && snap.valid())
    std::printf(
        "\nResume after %lld changes made while the client was down, against the 1M-row "
        "snapshot of the same run (target: at most 0.05, only the changed rows shipped)\n"
        "  resume %8.3f s (%s)  snapshot %8.3f s  share %.4f  shipped %.0f rows\n",
        static_cast<long long>(kResumeChanges), resume.median * 1e-3, spread(resume).c_str(),
        snap.median, resume.median * 1e-3 / snap.median, shipped.median);
}

// The child programs: true when this run is one of them.
bool childMode(int argc, char** argv, int* rc) {
  if (argc < 2) return false;
  const std::string arg = argv[1];
  auto value = [&](const char* flag) { return arg.substr(std::strlen(flag)); };
  if (arg.rfind("--stand_in=", 0) == 0 && argc == 8) {
    *rc = runStandIn(value("--stand_in="), argv[2], static_cast<uint32_t>(std::atoi(argv[3])),
                     static_cast<uint32_t>(std::atoi(argv[4])), std::atoll(argv[5]),
                     std::atoi(argv[6]), std::chrono::milliseconds(std::atoi(argv[7])));
    return true;
  }
  if (arg.rfind("--client=", 0) == 0 && argc == 5) {
    *rc = runClient(value("--client="), argv[2], argv[3], std::strcmp(argv[4], "latency") == 0);
    return true;
  }
  if (arg.rfind("--stand_in_resume=", 0) == 0 && argc == 5) {
    *rc = runResumeStandIn(value("--stand_in_resume="), argv[2], std::atoll(argv[3]),
                           std::atoll(argv[4]));
    return true;
  }
  if (arg.rfind("--client_db=", 0) == 0 && argc == 5) {
    *rc = runDbClient(value("--client_db="), argv[2], argv[3], argv[4]);
    return true;
  }
  if (arg.rfind("--plain_post=", 0) == 0 && argc == 5) {
    *rc = runPlainPoster(value("--plain_post="), argv[2], std::atoi(argv[3]),
                         std::chrono::milliseconds(std::atoi(argv[4])));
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
