// The gate's connection delivering messages: a program of a real TqMQRouter (root node, TCP)
// receives batches of 1000 posted 100-byte messages (the free-threaded library loaded and its
// objects made as its clients make them, through its class object)
//   Gate_ProcessMessage3  through the free-threaded gate's connection object: ProcessMessage3
//             until a receiver registered with it (called through its table slot) has had all
//             of them (status read, deferred calls, the replication client's look, the filter,
//             a business-message object per message)
//   Direct_GetMsg  the same messages read by TqMQGetMsg on a plain connection and freed: the
//             yardstick
// Each batch is posted by a second program while the timer is paused (100 batches a run, so
// that the untimed posting stays bounded); items are messages.
// The summary prints the gate's messages per second as a share of the direct reading's
// (target: at least 0.7).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "TqClientGate.h"
#include "TqSys.h"
#include "bench_report.h"
#include "platform/automation/object_layer.h"
#include "platform/dynlib.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"

namespace {

using namespace std::chrono_literals;
using tqauto::ComPtr;

constexpr int kBatch = 1000;

struct Servers {
  std::string dir;
  std::unique_ptr<tqtest::RouterTree> tree;
  bool up = false;
  ComPtr<ITqApplication> app;
  TQMQ_CONN_HANDLE sender = 0;
  ~Servers() {
    if (sender) TqMQFreeConnection(sender);
    app.reset();
    tree.reset();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};
Servers* g_servers = nullptr;

TQMQ_CONN_HANDLE openProgram(const std::string& cs) {
  TQMQ_CONN_HANDLE h = 0;
  if (TqMQCreateConnection(&h) != 0) return 0;
  const bool ok = tqtest::waitUntil([&] {
    int fatal = 0;
    return TqMQConnectEx2(h, cs.c_str(), &fatal) == 0;
  }, 30s);
  if (!ok) {
    TqMQFreeConnection(h);
    return 0;
  }
  return h;
}

void startServers() {
  static Servers servers;
  g_servers = &servers;
  char tmpl[] = "/tmp/tqgatebench.XXXXXX";
  servers.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  servers.tree = std::make_unique<tqtest::RouterTree>(TQ_ROUTER_PROGRAM, "", servers.dir);
  tqtest::RouterTree::Node& r = servers.tree->addRoot("B");
  if (!servers.tree->start(r) ||
      !tqtest::RouterTree::waitForLog(r, "Nodename '" + r.name + "' set", 30s))
    return;

  // The gate, started on an INI of its own (log to a file of the scratch directory).
  const std::string ini = servers.dir + "/gate.ini";
  if (FILE* f = std::fopen(ini.c_str(), "w")) {
    std::fprintf(f, "[tqsyslog]\nlogtoconsole=0\nlogtosyslog=0\nlogfile=%s/gate.log\n", servers.dir.c_str());
    std::fclose(f);
  }
  // The library as its clients reach it: its class object of the application.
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
  if (FAILED(hr)) return;
  servers.sender = openProgram(r.tcp("sender") + ";TCP_NODELAY=1");
  servers.up = servers.sender != 0;
}

// Posts one batch to address; false when a post failed.
bool postBatch(const std::string& address) {
  TqMessage* m = nullptr;
  if (TqMsgCreateMessage(&m) != 0) return false;
  char body[100] = {};
  TqMsgSetFieldStr(m, "Tq_To", address.c_str());
  TqMsgSetFieldStr(m, "Tq_Category", "Bench");
  TqMsgSetFieldUINT32(m, "Tq_Type", 1);
  TqMsgSetBody(m, body, sizeof body);
  bool ok = true;
  for (int i = 0; i < kBatch && ok; ++i) ok = TqMQPostMsg(g_servers->sender, m) == 0;
  TqMsgFreeMessage(m);
  return ok;
}

// A receiver called through its table slot; it keeps nothing.
class CountingReceiver : public tqauto::ObjectRoot<CountingReceiver, tqauto::NoLock>, public ITqMessageReceiver {
 public:
  using Interfaces = tqauto::InterfaceList<ITqMessageReceiver>;
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT GetFilter(VARIANT*, VARIANT*, VARIANT*) override { return S_OK; }
  HRESULT PutMessage(IDispatch*) override {
    ++count;
    return S_OK;
  }
  long count = 0;
};

std::string freshName(const char* base) {
  static int n = 0;
  return std::string(base) + std::to_string(++n);
}

void BM_Gate_ProcessMessage3(benchmark::State& state) {
  if (!g_servers->up) return state.SkipWithError("the router or the gate did not start");
  const std::string app = freshName("gate");
  ComPtr<ITqConnection> conn;
  if (FAILED(g_servers->app->CreateTqConnection(conn.put()))) return state.SkipWithError("no connection object");
  // Connected through the connection string, with the same TCP no-delay as the yardstick.
  BSTR cs = tqauto::bstrFromUtf8((g_servers->tree->node("B").tcp(app) + ";TCP_NODELAY=1").c_str());
  ULONG errClass = 0;
  const HRESULT hr = conn->Connect2(cs, &errClass);
  SysFreeString(cs);
  if (FAILED(hr)) return state.SkipWithError("Connect2 failed");
  ComPtr<ITqMessageReceiver> receiver;
  tqauto::createInstance<CountingReceiver>(nullptr, ITqMessageReceiver::iid, receiver.putVoid());
  auto* counter = static_cast<CountingReceiver*>(receiver.get());
  ULONG cookie = 0;
  conn->RegisterReceiver(receiver.get(), &cookie);
  const std::string address = g_servers->tree->node("B").name + "." + app;
  for (auto _ : state) {
    state.PauseTiming();
    counter->count = 0;
    const bool posted = postBatch(address);
    state.ResumeTiming();
    if (!posted) {
      state.SkipWithError("post failed");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (counter->count < kBatch && std::chrono::steady_clock::now() < deadline) {
      ULONG res = 0;
      conn->ProcessMessage3(1000, &res);
    }
    if (counter->count < kBatch) {
      state.SkipWithError("messages missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  conn->Disconnect();
}
BENCHMARK(BM_Gate_ProcessMessage3)->UseRealTime()->Iterations(100);

void BM_Direct_GetMsg(benchmark::State& state) {
  if (!g_servers->up) return state.SkipWithError("the router or the gate did not start");
  const std::string app = freshName("direct");
  TQMQ_CONN_HANDLE conn = openProgram(g_servers->tree->node("B").tcp(app) + ";TCP_NODELAY=1");
  if (!conn) return state.SkipWithError("no connection");
  const std::string address = g_servers->tree->node("B").name + "." + app;
  for (auto _ : state) {
    state.PauseTiming();
    const bool posted = postBatch(address);
    state.ResumeTiming();
    if (!posted) {
      state.SkipWithError("post failed");
      break;
    }
    int got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got < kBatch && std::chrono::steady_clock::now() < deadline) {
      TqMessage* m = nullptr;
      if (TqMQGetMsg(conn, &m, 1000) == 0 && m) {
        ++got;
        TqMsgFreeMessage(m);
      }
    }
    if (got < kBatch) {
      state.SkipWithError("messages missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  TqMQFreeConnection(conn);
}
BENCHMARK(BM_Direct_GetMsg)->UseRealTime()->Iterations(100);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    const tqbench::Figure gate = counter("BM_Gate_ProcessMessage3", "items_per_second");
    const tqbench::Figure direct = counter("BM_Direct_GetMsg", "items_per_second");
    std::printf("\nMessages per second through the gate's ProcessMessage3 / read directly (target: at least 0.7):\n");
    if (!gate.valid() || !direct.valid()) {
      std::printf("  not measured\n");
      return;
    }
    const double ratio = gate.median / direct.median;
    std::printf("  %.2f %s (%.0f msg/s %s vs %.0f msg/s %s)\n", ratio, ratio >= 0.7 ? "ok" : "BELOW", gate.median,
                spread(gate).c_str(), direct.median, spread(direct).c_str());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  TqMQStartup();
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter, &startServers);
}
