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
//
// Business messages sent to a responder program (testing/gate_responder) on the same router,
// which echoes each request's body; the request is a definition of ten fields (binary body):
//   Gate_Send        ITqBLMessage::Send through the free-threaded gate: Tq_To, the body composed
//                    from the record, the MQ send, the reply object (no reply definition), the
//                    statistics; each round trip timed (p50_us, p99_us)
//   Direct_SendMsg   the same ten values composed with the binary composer and sent with
//                    TqMQSendMsg on a plain connection: the yardstick (target: p50 within 1.3x)
//   Gate_SendAsync2  batches of 1000 SendAsync2 to an event object called through its table
//                    slot, then ProcessMessage3 until every reply was delivered
//   Direct_AsyncSendMsg  the same with TqMQAsyncSendMsg and a callback, read with TqMQGetMsg
//                    (target: the gate's throughput at least 0.7 of it)
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The request of the business-message cases: ten fields with their values as defaults.
const char kStructure[] =
    "[dbscheme:message]\ntable=BENCH10\n"
    "[table:message:BENCH10]\n"
    "field=f1,i4,BENCH10.f1,12345\nfield=f2,i4,BENCH10.f2,-7\nfield=f3,i8,BENCH10.f3,9876543210\n"
    "field=f4,u4,BENCH10.f4,4000000000\nfield=f5,c20,BENCH10.f5,instrument\nfield=f6,c20,BENCH10.f6,account\n"
    "field=f7,d16.5,BENCH10.f7,123.45678\nfield=f8,f,BENCH10.f8,2.5\nfield=f9,t,BENCH10.f9,2024/01/31 12:00:00.000\n"
    "field=f10,u2,BENCH10.f10,65000\n";

struct Servers {
  std::string dir;
  std::unique_ptr<tqtest::RouterTree> tree;
  bool up = false;
  ComPtr<ITqApplication> app;
  ComPtr<ITqBLMessageFactory> factory;
  TQMQ_CONN_HANDLE sender = 0;
  tqtest::ChildProcess responder;
  std::string responderAddress;
  ~Servers() {
    if (sender) TqMQFreeConnection(sender);
    factory.reset();
    app.reset();
    responder.signal(SIGINT);
    responder.wait(10s);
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
  // Round trips without the delayed acknowledgements of small segments on the router's links.
  r.routerKeys = "tcp_nodelayin=1\ntcp_nodelayout=1\n";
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

  // The responder of the business-message cases, and the factory with their definition.
  const std::string structure = servers.dir + "/bench.ini";
  if (FILE* f = std::fopen(structure.c_str(), "w")) {
    std::fprintf(f, "%s", kStructure);
    std::fclose(f);
  }
  if (!servers.responder.start(TQ_RESPONDER_PROGRAM, {r.tcp("responder") + ";TCP_NODELAY=1", "BENCH/*|echo"},
                               servers.dir + "/responder.out") ||
      !tqtest::waitUntil([&] { return servers.responder.output().find("ready") != std::string::npos; }, 30s))
    return;
  servers.responderAddress = r.name + ".responder";
  if (FAILED(servers.app->CreateTqBLMessageFactory(servers.factory.put()))) return;
  BSTR path = tqauto::bstrFromUtf8(structure.c_str());
  const HRESULT loaded = servers.factory->Init(path, nullptr);
  SysFreeString(path);
  if (FAILED(loaded)) servers.factory.reset();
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

// ------------------------------------------------------------------------ business messages

// A connection object of the gate on B, connected with TCP no-delay; null when that failed.
ComPtr<ITqConnection> gateConnection(const std::string& app) {
  ComPtr<ITqConnection> conn;
  if (FAILED(g_servers->app->CreateTqConnection(conn.put()))) return {};
  BSTR cs = tqauto::bstrFromUtf8((g_servers->tree->node("B").tcp(app) + ";TCP_NODELAY=1").c_str());
  ULONG errClass = 0;
  const HRESULT hr = conn->Connect2(cs, &errClass);
  SysFreeString(cs);
  if (FAILED(hr)) return {};
  return conn;
}

// The request of the definition, addressed to the responder; null when it could not be made.
ComPtr<ITqBLMessage> benchRequest() {
  ComPtr<ITqBLMessage> m;
  BSTR name = tqauto::bstrFromUtf8("BENCH10");
  const HRESULT hr = g_servers->factory->CreateMessageByName(name, m.put());
  SysFreeString(name);
  if (FAILED(hr)) return {};
  BSTR to = tqauto::bstrFromUtf8(g_servers->responderAddress.c_str());
  m->put_DestAddr(to);
  SysFreeString(to);
  for (auto [field, value] : {std::pair<const char*, const char*>{"Tq_Category", "BENCH"}, {"Tq_Type", "1"}}) {
    BSTR n = tqauto::bstrFromUtf8(field);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = tqauto::bstrFromUtf8(value);
    m->put_Field(n, v);
    VariantClear(&v);
    SysFreeString(n);
  }
  return m;
}

// The same request built by hand: its ten values composed with the binary composer.
struct DirectRequest {
  TqTIME when{2024, 1, 31, 12, 0, 0, 0, 0};
  TqBCDII decimal{};
  DirectRequest() {
    TqBCDIIInit(&decimal, TQBCDII_TYPE(16, 5));
    TqBCDIIGetFromStr(&decimal, "123.45678");
  }
  TqErr build(TqMessage* m, ITqSysComposer* composer) const {
    TqSysResetComposer(composer);
    TqErr e = TqSysCompose(composer, "i4i4i8u4c20c20d16.5ftu2", 12345, -7, 9876543210LL, static_cast<int>(4000000000u),
                           "instrument", "account", &decimal, 2.5, &when, 65000);
    void* data = nullptr;
    size_t size = 0;
    if (e == 0) e = TqSysComposeGetBuffer(composer, &data);
    if (e == 0) e = TqSysComposeGetSize(composer, &size);
    if (e == 0) e = TqMsgSetBody(m, data, size);
    return e;
  }
};

void BM_Gate_Send(benchmark::State& state) {
  if (!g_servers->up || !g_servers->factory) return state.SkipWithError("the router, the gate or the responder did not start");
  ComPtr<ITqConnection> conn = gateConnection(freshName("gatesend"));
  ComPtr<ITqBLMessage> request = benchRequest();
  if (!conn || !request) return state.SkipWithError("no connection or request");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ComPtr<ITqBLMessage> reply;
    if (FAILED(request->Send(conn.get(), 20000, reply.put()))) {
      state.SkipWithError("Send failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  tqbench::setPercentiles(state, samples);
  conn->Disconnect();
}
BENCHMARK(BM_Gate_Send)->UseRealTime()->Iterations(2000);

void BM_Direct_SendMsg(benchmark::State& state) {
  if (!g_servers->up || !g_servers->factory) return state.SkipWithError("the router, the gate or the responder did not start");
  TQMQ_CONN_HANDLE conn = openProgram(g_servers->tree->node("B").tcp(freshName("directsend")) + ";TCP_NODELAY=1");
  if (!conn) return state.SkipWithError("no connection");
  TqMessage* m = nullptr;
  TqMsgCreateMessage(&m);
  TqMsgSetFieldStr(m, "Tq_Category", "BENCH");
  TqMsgSetFieldUINT32(m, "Tq_Type", 1);
  ITqSysComposer* composer = nullptr;
  TqSysCreateBinaryComposer(&composer);
  const DirectRequest values;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TqMessage* reply = nullptr;
    TqMsgSetFieldStr(m, "Tq_To", g_servers->responderAddress.c_str());
    if (values.build(m, composer) != 0 || TqMQSendMsg(conn, m, &reply, 20000) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    TqMsgFreeMessage(reply);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  tqbench::setPercentiles(state, samples);
  TqSysFreeComposer(composer);
  TqMsgFreeMessage(m);
  TqMQFreeConnection(conn);
}
BENCHMARK(BM_Direct_SendMsg)->UseRealTime()->Iterations(2000);

// An event object called through its table slot; it counts.
class CountingSink : public tqauto::ObjectRoot<CountingSink, tqauto::NoLock>, public ITqAsyncSendEvent2 {
 public:
  using Interfaces = tqauto::InterfaceList<ITqAsyncSendEvent2>;
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT SendAsync2Reply(ITqBLMessage*, ULONG errCode, LONGLONG) override {
    ++count;
    if (errCode) ++failed;
    return S_OK;
  }
  long count = 0, failed = 0;
};

void BM_Gate_SendAsync2(benchmark::State& state) {
  if (!g_servers->up || !g_servers->factory) return state.SkipWithError("the router, the gate or the responder did not start");
  ComPtr<ITqConnection> conn = gateConnection(freshName("gateasync"));
  ComPtr<ITqBLMessage> request = benchRequest();
  if (!conn || !request) return state.SkipWithError("no connection or request");
  ComPtr<IDispatch> event;
  tqauto::createInstance<CountingSink>(nullptr, ITqAsyncSendEvent2::iid, event.putVoid());
  auto* sink = static_cast<CountingSink*>(static_cast<ITqAsyncSendEvent2*>(event.get()));
  for (auto _ : state) {
    sink->count = 0;
    for (int i = 0; i < kBatch; ++i)
      if (FAILED(request->SendAsync2(conn.get(), 20000, event.get(), i))) return state.SkipWithError("SendAsync2 failed");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sink->count < kBatch && std::chrono::steady_clock::now() < deadline) {
      ULONG res = 0;
      conn->ProcessMessage3(1000, &res);
    }
    if (sink->count < kBatch || sink->failed) {
      state.SkipWithError("replies missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  conn->Disconnect();
}
BENCHMARK(BM_Gate_SendAsync2)->UseRealTime()->Iterations(20);

void countReply(TqMessage*, void* user) { ++*static_cast<long*>(user); }

void BM_Direct_AsyncSendMsg(benchmark::State& state) {
  if (!g_servers->up || !g_servers->factory) return state.SkipWithError("the router, the gate or the responder did not start");
  TQMQ_CONN_HANDLE conn = openProgram(g_servers->tree->node("B").tcp(freshName("directasync")) + ";TCP_NODELAY=1");
  if (!conn) return state.SkipWithError("no connection");
  TqMessage* m = nullptr;
  TqMsgCreateMessage(&m);
  TqMsgSetFieldStr(m, "Tq_Category", "BENCH");
  TqMsgSetFieldUINT32(m, "Tq_Type", 1);
  ITqSysComposer* composer = nullptr;
  TqSysCreateBinaryComposer(&composer);
  const DirectRequest values;
  long count = 0;
  for (auto _ : state) {
    count = 0;
    for (int i = 0; i < kBatch; ++i) {
      TqMsgSetFieldStr(m, "Tq_To", g_servers->responderAddress.c_str());
      if (values.build(m, composer) != 0 || TqMQAsyncSendMsg(conn, m, 20000, &countReply, &count) != 0)
        return state.SkipWithError("send failed");
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count < kBatch && std::chrono::steady_clock::now() < deadline) {
      TqMessage* got = nullptr;
      if (TqMQGetMsg(conn, &got, 1000) == 0 && got) TqMsgFreeMessage(got);
    }
    if (count < kBatch) {
      state.SkipWithError("replies missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  TqSysFreeComposer(composer);
  TqMsgFreeMessage(m);
  TqMQFreeConnection(conn);
}
BENCHMARK(BM_Direct_AsyncSendMsg)->UseRealTime()->Iterations(20);

class SummaryReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    const tqbench::Figure gate = counter("BM_Gate_ProcessMessage3", "items_per_second");
    const tqbench::Figure direct = counter("BM_Direct_GetMsg", "items_per_second");
    std::printf("\nMessages per second through the gate's ProcessMessage3 / read directly (target: at least 0.7):\n");
    if (!gate.valid() || !direct.valid()) {
      std::printf("  not measured\n");
    } else {
      const double ratio = gate.median / direct.median;
      std::printf("  %.2f %s (%.0f msg/s %s vs %.0f msg/s %s)\n", ratio, ratio >= 0.7 ? "ok" : "BELOW", gate.median,
                  spread(gate).c_str(), direct.median, spread(direct).c_str());
    }

    const tqbench::Figure send = counter("BM_Gate_Send", "p50_us");
    const tqbench::Figure sendDirect = counter("BM_Direct_SendMsg", "p50_us");
    std::printf("\nSend round trip p50 through the gate / TqMQSendMsg (target: at most 1.3):\n");
    if (send.valid() && sendDirect.valid()) {
      const double r = send.median / sendDirect.median;
      std::printf("  %.2f %s (%.1f us %s vs %.1f us %s)\n", r, r <= 1.3 ? "ok" : "ABOVE", send.median,
                  spread(send).c_str(), sendDirect.median, spread(sendDirect).c_str());
    } else {
      std::printf("  not measured\n");
    }
    const tqbench::Figure async = counter("BM_Gate_SendAsync2", "items_per_second");
    const tqbench::Figure asyncDirect = counter("BM_Direct_AsyncSendMsg", "items_per_second");
    std::printf("\nRequests per second through SendAsync2 / TqMQAsyncSendMsg (target: at least 0.7):\n");
    if (async.valid() && asyncDirect.valid()) {
      const double r = async.median / asyncDirect.median;
      std::printf("  %.2f %s (%.0f req/s %s vs %.0f req/s %s)\n", r, r >= 0.7 ? "ok" : "BELOW", async.median,
                  spread(async).c_str(), asyncDirect.median, spread(asyncDirect).c_str());
    } else {
      std::printf("  not measured\n");
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  TqMQStartup();
  SummaryReporter reporter;
  return tqbench::runBenchmarks(argc, argv, reporter, &startServers);
}
