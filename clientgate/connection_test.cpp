// The connection object against a real router (testing/router_tree.h), each test in a fresh
// process: the gate, the process INI and the process log stay started once a test started them.
#include "clientgate/connection.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientgate/bl_message.h"
#include "clientgate/gate_build.h"
#include "clientgate/gate_module.h"
#include "clientgate/testing/gate_testing.h"
#include "clientgate/testing/stat_probe.h"
#include "testing/child_process.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"
#include "testing/thread_state.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::errorDescription;
using tqcgtest::invoke;
using tqcgtest::text;
using tqtest::RouterTree;

constexpr std::chrono::milliseconds kLimit{60000};  // generous: never a speed assertion

// A client's receiver: its filter as GetFilter answers it, what PutMessage answers, and the
// messages it was given (each held).
class Receiver : public tqauto::ObjectRoot<Receiver, tqauto::NoLock>, public tqauto::DispatchImpl<ITqMessageReceiver> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqMessageReceiver>;
  ~Receiver() {
    for (IDispatch* m : got) m->Release();
    VariantClear(&from);
    VariantClear(&type);
    VariantClear(&category);
  }
  HRESULT GetFilter(VARIANT* f, VARIANT* t, VARIANT* c) override {
    VariantCopy(f, &from);
    VariantCopy(t, &type);
    VariantCopy(c, &category);
    return S_OK;
  }
  HRESULT PutMessage(IDispatch* message) override {
    message->AddRef();
    got.push_back(message);
    if (onPut) onPut();
    return answer;
  }
  VARIANT from{}, type{}, category{};
  HRESULT answer = S_OK;
  std::vector<IDispatch*> got;
  std::function<void()> onPut;
};

ComPtr<ITqMessageReceiver> makeReceiver(VARIANT from, VARIANT type, VARIANT category, Receiver** object) {
  ComPtr<ITqMessageReceiver> r;
  EXPECT_EQ(tqauto::createInstance<Receiver>(nullptr, ITqMessageReceiver::iid, r.putVoid()), S_OK);
  *object = static_cast<Receiver*>(r.get());
  (*object)->from = from;
  (*object)->type = type;
  (*object)->category = category;
  return r;
}

// A sink of ConnectionStatusChanged, called through IDispatch::Invoke.
class StatusSink : public tqauto::ObjectRoot<StatusSink, tqauto::NoLock>,
                   public tqauto::DispatchImpl<ITqConnectionEvent> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqConnectionEvent>;
  HRESULT ConnectionStatusChanged(ITqConnection* conn, TConnectionStatus status) override {
    statuses.push_back(static_cast<uint32_t>(status));
    sameConnection = sameConnection && conn == expected;
    return S_OK;
  }
  std::vector<uint32_t> statuses;
  ITqConnection* expected = nullptr;
  bool sameConnection = true;
};

// The gate started in this process, router R, and a connection object advised to a sink.
class GateOnRouter {
 public:
  GateOnRouter() : treeDir_("tqcgtree") {
    tree_ = std::make_unique<RouterTree>(TQCG_ROUTER_PROGRAM, "", treeDir_.path());
    tree_->addRoot("R");
    ok_ = tree_->start(R()) &&
          RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit);
    EXPECT_TRUE(ok_) << tree_->node("R").log();
    conn_ = newConnection(&sink_);
  }
  ~GateOnRouter() { tree_->stopAll(); }

  ComPtr<ITqConnection> newConnection(StatusSink** sink) {
    ComPtr<ITqConnection> conn;
    EXPECT_EQ(gate_.app()->CreateTqConnection(conn.put()), S_OK);
    ComPtr<IConnectionPointContainer> cpc;
    EXPECT_EQ(conn->QueryInterface(IConnectionPointContainer::iid, cpc.putVoid()), S_OK);
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(ITqConnectionEvent::iid, cp.put()), S_OK);
    ComPtr<ITqConnectionEvent> s;
    EXPECT_EQ(tqauto::createInstance<StatusSink>(nullptr, ITqConnectionEvent::iid, s.putVoid()), S_OK);
    *sink = static_cast<StatusSink*>(s.get());
    (*sink)->expected = conn.get();
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(s.get(), &cookie), S_OK);
    return conn;
  }

  // Connects conn as app with the properties (the router may still be setting up: retried).
  bool connect(ITqConnection* conn, const std::string& app) {
    EXPECT_EQ(conn->put_AppName(Bstr(app)), S_OK);
    EXPECT_EQ(conn->put_Host(Bstr("127.0.0.1")), S_OK);
    EXPECT_EQ(conn->put_Port(R().port), S_OK);
    return tqtest::waitUntil([&] {
      ULONG errClass = 0;
      return conn->Connect(&errClass) == S_OK;
    }, kLimit);
  }
  // A plain MQ program on R.
  TQMQ_CONN_HANDLE program(const std::string& app) {
    TQMQ_CONN_HANDLE h = 0;
    EXPECT_EQ(TqMQCreateConnection(&h), 0u);
    const std::string cs = R().tcp(app);
    EXPECT_TRUE(tqtest::waitUntil([&] {
      int fatal = 0;
      return TqMQConnectEx(h, cs.c_str(), 5000, &fatal) == 0;
    }, kLimit));
    return h;
  }
  // Processes messages on conn until done() holds.
  static bool pumpUntil(ITqConnection* conn, const std::function<bool()>& done) {
    return tqtest::waitUntil([&] {
      ULONG res = 0;
      conn->ProcessMessage3(50, &res);
      return done();
    }, kLimit);
  }

  RouterTree::Node& R() { return tree_->node("R"); }
  RouterTree& tree() { return *tree_; }
  ITqConnection* conn() { return conn_.get(); }
  StatusSink* sink() { return sink_; }
  ITqApplication* app() { return gate_.app(); }

 private:
  tqcgtest::StartedGate gate_;
  tqtest::TempDir treeDir_;
  std::unique_ptr<RouterTree> tree_;
  bool ok_ = false;
  StatusSink* sink_ = nullptr;
  ComPtr<ITqConnection> conn_;
};

void post(TQMQ_CONN_HANDLE from, const std::string& to, const char* category, uint32_t type) {
  TqMessage* m = nullptr;
  ASSERT_EQ(TqMsgCreateMessage(&m), 0u);
  TqMsgSetFieldStr(m, "Tq_To", to.c_str());
  TqMsgSetFieldStr(m, "Tq_Category", category);
  TqMsgSetFieldUINT32(m, "Tq_Type", type);
  EXPECT_EQ(TqMQPostMsg(from, m), 0u);
  TqMsgFreeMessage(m);
}

uint32_t typeOf(IDispatch* message) {
  ComPtr<ITqBLMessage> itf;
  EXPECT_EQ(message->QueryInterface(ITqBLMessage::iid, itf.putVoid()), S_OK);
  TqMessage* m = static_cast<tqcg::CTqBLMessage*>(itf.get())->message();
  uint32_t type = 0;
  TqMsgCopyFieldUINT32(m, "Tq_Type", &type);
  return type;
}

TEST(GateConnection, PropertiesConnectServicesAndStatistics) {
  tqtest::runInFreshProcess([] {
    GateOnRouter g;
    ITqConnection* conn = g.conn();
    // Defaults, read through Invoke as a script reads them.
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(invoke(conn, 5, DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, 3000u);
    ASSERT_EQ(invoke(conn, 7, DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v.ulVal, 1000u);
    BSTR s = nullptr;
    ASSERT_EQ(conn->get_AppName(&s), S_OK);
    EXPECT_EQ(text(s), "");
    SysFreeString(s);
    LONG status = 0;
    ASSERT_EQ(conn->get_Status(&status), S_OK);
    EXPECT_EQ(status, CS_CONNECTION_DISCONNECTED);
    EXPECT_EQ(conn->put_Host(nullptr), TQ_HR(0x80040002));
    EXPECT_EQ(conn->get_Timeout(nullptr), TQ_HR(0x80040002));

    // A router that never answered: no node name, a warning.
    ASSERT_EQ(conn->get_NodeName(&s), S_OK);
    EXPECT_EQ(text(s), "");
    SysFreeString(s);
    EXPECT_TRUE(tqtest::LogCapture::logged({"Couldn't get MQ node name; tqerr"}));

    // Refused connects: an empty application name, a port above 16 bits (opens nothing).
    ULONG errClass = 77;
    ASSERT_EQ(conn->put_Port(g.R().port), S_OK);
    EXPECT_EQ(conn->Connect(&errClass), TQ_HR(0x80040002));
    EXPECT_EQ(errorDescription(), "Couldn't connect to MQ");
    errClass = 77;
    ASSERT_EQ(conn->put_AppName(Bstr("gatetest")), S_OK);
    ASSERT_EQ(conn->put_Port(g.R().port + 0x10000u), S_OK);
    EXPECT_EQ(conn->Connect(&errClass), TQ_HR(0x80040002));
    EXPECT_EQ(errorDescription(), "Couldn't connect to MQ");
    EXPECT_EQ(errClass, 77u);  // nothing was tried
    ASSERT_EQ(conn->get_Status(&status), S_OK);
    EXPECT_EQ(status, CS_CONNECTION_DISCONNECTED);

    ASSERT_TRUE(g.connect(conn, "gatetest"));
    ASSERT_EQ(conn->get_NodeName(&s), S_OK);
    EXPECT_EQ(text(s), g.R().name);
    SysFreeString(s);

    // Services: one registered by another program of R, and one nobody registered.
    TQMQ_CONN_HANDLE provider = g.program("provider");
    ASSERT_EQ(TqMQServiceRegister2(provider, "GateSvc", 0), 0u);
    ASSERT_EQ(conn->ResolveService(Bstr("GateSvc"), &s), S_OK);
    EXPECT_EQ(text(s), g.R().name + ".provider");
    SysFreeString(s);
    EXPECT_TRUE(FAILED(conn->ResolveService(Bstr("NoSuchService"), &s)));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(errorDescription(), "Couldn't resolve MQ service");
    EXPECT_EQ(conn->ResolveService(nullptr, &s), TQ_HR(0x80040002));

    // Statistics: published from the first processing step after Connect, under the AppName;
    // a second connection through Connect2 is named after its string's APPNAME. A tool reads
    // them while the connections process their messages on another thread.
    StatusSink* sink2 = nullptr;
    ComPtr<ITqConnection> second = g.newConnection(&sink2);
    ULONG cls = 0;
    ASSERT_EQ(second->Connect2(Bstr(g.R().tcp("gatetwo")), &cls), S_OK);
    EXPECT_EQ(second->Connect2(nullptr, &cls), TQ_HR(0x80040002));
    TQMQ_CONN_HANDLE tool = g.program("tool");
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      while (!stop) {
        ULONG res = 0;
        conn->ProcessMessage3(20, &res);
        second->ProcessMessage3(20, &res);
      }
    });
    auto one = tqcgtest::queryStats(tool, g.R().name + ".gatetest", "TqClientGate@CTqConnection");
    auto two = tqcgtest::queryStats(tool, g.R().name + ".gatetwo", "TqClientGate@CTqConnection");
    ASSERT_EQ(tqcgtest::withValue(one, "Name", "gatetest").size(), 1u);
    ASSERT_EQ(tqcgtest::withValue(two, "Name", "gatetwo").size(), 1u);
    EXPECT_EQ(tqcgtest::withValue(one, "Name", "gatetest")[0].values["Send message amount"], "0");
    stop = true;
    pump.join();

    // Connect again keeps the first name; Disconnect withdraws the module and reports status 1.
    EXPECT_TRUE(FAILED(conn->Connect(&errClass)));  // already connected
    const size_t before = g.sink()->statuses.size();
    ASSERT_EQ(conn->Disconnect(), S_OK);
    ASSERT_EQ(g.sink()->statuses.size(), before + 1);
    EXPECT_EQ(g.sink()->statuses.back(), static_cast<uint32_t>(CS_CONNECTION_DISCONNECTED));
    EXPECT_TRUE(g.sink()->sameConnection);
    std::atomic<bool> stop2{false};
    std::thread pump2([&] {
      while (!stop2) {
        ULONG res = 0;
        second->ProcessMessage3(20, &res);
      }
    });
    auto left = tqcgtest::queryStats(tool, g.R().name + ".gatetwo", "TqClientGate@CTqConnection");
    stop2 = true;
    pump2.join();
    EXPECT_TRUE(tqcgtest::withValue(left, "Name", "gatetest").empty());
    EXPECT_EQ(tqcgtest::withValue(left, "Name", "gatetwo").size(), 1u);

    // Login and Logout reach the router.
    ASSERT_EQ(conn->Disconnect(), S_OK);
    EXPECT_TRUE(FAILED(conn->Login()));  // not connected
    EXPECT_EQ(errorDescription(), "Couldn't MQ login");
    ASSERT_TRUE(g.connect(conn, "gatetest"));
    // What the router answers a plain program is what the gate reports.
    int loginId = 0;
    const HRESULT login = tqcg::hresultFromTqErr(TqMQLogin(tool, "user", &loginId));
    const HRESULT logout = tqcg::hresultFromTqErr(TqMQLogout(tool));
    ASSERT_EQ(conn->put_LoginStr(Bstr("user")), S_OK);
    EXPECT_EQ(conn->Login(), login);
    if (FAILED(login)) {
      EXPECT_EQ(errorDescription(), "Couldn't MQ login");
    }
    EXPECT_EQ(conn->Logout(), logout);
    if (FAILED(logout)) {
      EXPECT_EQ(errorDescription(), "Coudn't MQ logout");
    }
    TqMQFreeConnection(provider);
    TqMQFreeConnection(tool);
  });
}

TEST(GateConnection, ProcessingOffersMessagesToMatchingReceivers) {
  tqtest::runInFreshProcess([] {
    GateOnRouter g;
    ITqConnection* conn = g.conn();

    // Never connected: S_OK at once, status 1 reported once, no cookie, res 1.
    ULONG cookie = 99, res = 0;
    ASSERT_EQ(conn->ProcessMessage(&cookie, 60000), S_OK);
    EXPECT_EQ(cookie, 99u);
    ASSERT_EQ(conn->ProcessMessage3(60000, &res), S_OK);
    EXPECT_EQ(res, 1u);
    EXPECT_EQ(g.sink()->statuses, (std::vector<uint32_t>{CS_CONNECTION_DISCONNECTED}));
    EXPECT_EQ(conn->ProcessMessage3(0, nullptr), TQ_HR(0x80040002));

    // Receivers: any type of the sender (VT_I4), type 7 only (VT_UI4), category "Deals", from a
    // program that sends nothing; and the marker's, which shows that what came before it passed.
    Receiver *any = nullptr, *seven = nullptr, *deals = nullptr, *other = nullptr, *marker = nullptr;
    VARIANT empty;
    VariantInit(&empty);
    auto rAny =
        makeReceiver(tqcgtest::vtStr(g.R().name + ".sender"), tqcgtest::vtI4(5), empty, &any);
    auto rSeven = makeReceiver(empty, tqcgtest::vtUI4(7), empty, &seven);
    auto rDeals = makeReceiver(empty, empty, tqcgtest::vtStr("Deals"), &deals);
    auto rOther = makeReceiver(tqcgtest::vtStr(g.R().name + ".other"), empty, empty, &other);
    auto rMarker = makeReceiver(tqcgtest::vtStr(g.R().name + ".marker"), empty, empty, &marker);
    std::vector<ULONG> cookies;
    for (ITqMessageReceiver* r : {rAny.get(), rSeven.get(), rDeals.get(), rOther.get(), rMarker.get()}) {
      ASSERT_EQ(conn->RegisterReceiver(r, &cookie), S_OK);
      cookies.push_back(cookie);
    }
    EXPECT_EQ(cookies, (std::vector<ULONG>{1, 2, 3, 4, 5}));
    EXPECT_EQ(conn->UnRegisterReceiver(1000), S_OK);
    EXPECT_EQ(conn->RegisterReceiver(nullptr, &cookie), TQ_HR(0x80040002));
    VARIANT nullText;
    VariantInit(&nullText);
    nullText.vt = VT_BSTR;  // a string without its text
    nullText.bstrVal = nullptr;
    Receiver* bad = nullptr;
    auto rBad = makeReceiver(nullText, empty, empty, &bad);
    EXPECT_EQ(conn->RegisterReceiver(rBad.get(), &cookie), TQ_HR(0x80040003));

    ASSERT_TRUE(g.connect(conn, "gatetest"));
    TQMQ_CONN_HANDLE sender = g.program("sender");
    TQMQ_CONN_HANDLE markerProgram = g.program("marker");
    Receiver* const all[] = {any, seven, deals, other};
    // Posts the case's message and a marker, and processes until the marker arrived; returns
    // the cookies ProcessMessage2 wrote on the way (the marker's 5 last).
    auto run = [&](const char* category, uint32_t type) {
      const size_t markers = marker->got.size();
      post(sender, g.R().name + ".gatetest", category, type);
      post(markerProgram, g.R().name + ".gatetest", "Marker", 0);
      std::vector<ULONG> written;
      EXPECT_TRUE(tqtest::waitUntil([&] {
        ULONG got = 99;
        EXPECT_EQ(conn->ProcessMessage2(50, &got), S_OK);
        if (got != 99) written.push_back(got);
        return marker->got.size() > markers;
      }, kLimit));
      return written;
    };
    struct Case {
      const char* category;
      uint32_t type;
      std::vector<Receiver*> reached;
      bool firstFails;  // the first receiver's PutMessage answers S_FALSE
      std::vector<ULONG> cookies;
    };
    const Case cases[] = {
        {"Deals", 7, {any, seven, deals}, false, {1, 5}},
        {"Quotes", 3, {any}, false, {1, 5}},
        {"Deals", 7, {any, seven, deals}, true, {2, 5}},  // the first failed: the second's cookie
        {"Tq_System", 7, {}, false, {5}},                 // never offered
        {"Tq_Replication_S2C", 7, {}, false, {5}},        // the replication client's, not offered
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.category) + "/" + std::to_string(c.type));
      size_t before[4];
      for (size_t k = 0; k < 4; ++k) before[k] = all[k]->got.size();
      any->answer = c.firstFails ? S_FALSE : S_OK;
      EXPECT_EQ(run(c.category, c.type), c.cookies);
      for (size_t k = 0; k < 4; ++k) {
        const bool expected = std::find(c.reached.begin(), c.reached.end(), all[k]) != c.reached.end();
        EXPECT_EQ(all[k]->got.size() - before[k], expected ? 1u : 0u) << "receiver " << k;
      }
      // Every receiver reached got the same object, holding the message received.
      for (Receiver* r : c.reached) {
        EXPECT_EQ(r->got.back(), c.reached[0]->got.back());
        EXPECT_EQ(typeOf(r->got.back()), c.type);
      }
    }
    any->answer = S_OK;
    EXPECT_TRUE(tqtest::LogCapture::logged({"Couldn't put message to receiver; cookie 1"}));

    // Deferred calls of this connection run in the step, before the read, in posting order.
    std::vector<std::string> order;
    struct Step {
      std::vector<std::string>* order;
      const char* name;
    } d1{&order, "d1"}, d2{&order, "d2"};
    auto record = [](void* arg) {
      auto* s = static_cast<Step*>(arg);
      s->order->push_back(s->name);
    };
    marker->onPut = [&] { order.push_back("message"); };
    TQMQ_CONN_HANDLE handle = static_cast<tqcg::CTqConnection*>(conn)->mqConnection();
    tqcg::postDeferredCall(handle, record, &d1);
    tqcg::postDeferredCall(handle, record, &d2);
    post(markerProgram, g.R().name + ".gatetest", "Marker", 0);
    ASSERT_TRUE(g.pumpUntil(conn, [&] { return order.size() >= 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"d1", "d2", "message"}));
    marker->onPut = nullptr;

    // Unregistered: the connection lets go of the receiver (the test's reference is the only one
    // left), it is no longer offered, and the others keep their order.
    any->AddRef();
    EXPECT_EQ(any->Release(), 2u);
    ASSERT_EQ(conn->UnRegisterReceiver(1), S_OK);
    any->AddRef();
    EXPECT_EQ(any->Release(), 1u);
    const size_t anyBefore = any->got.size(), sevenBefore = seven->got.size();
    run("Deals", 7);
    EXPECT_EQ(any->got.size(), anyBefore);
    EXPECT_EQ(seven->got.size(), sevenBefore + 1);

    // The router goes away (stopped, so that it leaves none of its named objects behind): the
    // change of status is raised once.
    const size_t seen = g.sink()->statuses.size();
    g.R().process.signal(SIGINT);
    ASSERT_TRUE(g.pumpUntil(conn, [&] { return g.sink()->statuses.size() > seen; }));
    for (int i = 0; i < 20; ++i) {
      ULONG r = 0;
      conn->ProcessMessage3(10, &r);
      EXPECT_EQ(r, 1u);
    }
    EXPECT_EQ(g.sink()->statuses.size(), seen + 1);
    EXPECT_NE(g.sink()->statuses.back() & 0xFFFF, static_cast<uint32_t>(CS_CONNECTION_CONNECTED))
        << std::hex << g.sink()->statuses.back();
    TqMQFreeConnection(sender);
    TqMQFreeConnection(markerProgram);
  });
}

TEST(GateConnection, ASecondThreadWaitsWhileTheSameThreadReenters) {
  if (!tqcg::kFreeThreaded) GTEST_SKIP() << "the apartment build has no object lock";
  tqtest::runInFreshProcess([] {
    GateOnRouter g;
    ITqConnection* conn = g.conn();
    ASSERT_TRUE(g.connect(conn, "gatetest"));
    TQMQ_CONN_HANDLE sender = g.program("sender");
    Receiver* r = nullptr;
    VARIANT empty;
    VariantInit(&empty);
    auto receiver = makeReceiver(empty, empty, empty, &r);
    ULONG cookie = 0;
    ASSERT_EQ(conn->RegisterReceiver(receiver.get(), &cookie), S_OK);

    std::atomic<pid_t> otherTid{0};
    std::atomic<bool> otherDone{false};
    std::atomic<bool> insideStep{false};
    bool reentered = false, otherWaited = false;
    std::thread other;
    r->onPut = [&] {
      // The same thread re-enters its connection from the sink.
      ULONG port = 0;
      reentered = conn->get_Port(&port) == S_OK && port == g.R().port;
      insideStep = true;
      other = std::thread([&] {
        otherTid = tqtest::currentThreadId();
        ULONG timeout = 0;
        conn->get_Timeout(&timeout);
        otherDone = true;
      });
      // The other thread blocks on the object lock until this step ends.
      EXPECT_TRUE(tqtest::waitUntil([&] { return otherTid.load() != 0; }, kLimit));
      EXPECT_TRUE(tqtest::waitUntilBlocked(otherTid.load()));
      otherWaited = !otherDone;
    };
    post(sender, g.R().name + ".gatetest", "Deals", 1);
    ASSERT_TRUE(g.pumpUntil(conn, [&] { return insideStep.load(); }));
    other.join();
    EXPECT_TRUE(reentered);
    EXPECT_TRUE(otherWaited);
    EXPECT_TRUE(otherDone);
    TqMQFreeConnection(sender);
  });
}

}  // namespace
