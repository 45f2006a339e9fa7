// Sending business messages through a real router (testing/router_tree.h) to the responder
// program (testing/gate_responder), which answers by category and type: synchronous and
// asynchronous replies parsed by their definitions, time-outs, posting, the owner-thread word
// during a send, trace lines. Each test runs in a fresh process.
#include "clientgate/bl_message.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientgate/connection.h"
#include "clientgate/gate_build.h"
#include "clientgate/testing/gate_testing.h"
#include "clientgate/testing/stat_probe.h"
#include "testing/child_process.h"
#include "testing/fresh_process.h"
#include "testing/log_capture.h"
#include "testing/router_tree.h"
#include "testing/shifted_clock.h"
#include "testing/temp_dir.h"
#include "testing/thread_state.h"

namespace {

using tqauto::ComPtr;
using tqcgtest::Bstr;
using tqcgtest::errorDescription;
using tqcgtest::putField;
using tqcgtest::invoke;
using tqcgtest::text;
using tqtest::LogCapture;
using tqtest::RouterTree;

constexpr std::chrono::milliseconds kLimit{60000};  // generous: never a speed assertion

const char kStructure[] =
    "[dbscheme:message]\n"
    "table=ORD\ntable=ORD12\ntable=P1Q\ntable=P1R1\ntable=BAD\ntable=BAD1\n"
    "[table:message:ORD]\nfield=qty,i4,ORD.qty,10\nfield=sym,c20,ORD.sym,ABC\n"
    "[table:message:ORD12]\nfield=n,i4\nfield=s,c20\nfield=v,d16.5\n"
    "[table:message:P1Q]\nfield=n,i4,P1Q.n,1\nparserType=1\n"
    "[table:message:P1R1]\nfield=n,i4\nfield=s,c10\nparserType=1\n"
    "[table:message:BAD]\nfield=n,i4,BAD.n,1\n"
    "[table:message:BAD1]\nfield=n,i4\nfield=s,c20\n";

// The responder's rules (see testing/gate_responder).
const std::vector<std::string> kRules = {
    "ORD/12|ORD/12|binary|0|i4=42|c20=filled|d16.5=3.5",
    "NODEF/3|NODEF/3|binary|0|i4=1",
    "P1Q/1|P1R/1|p1|0|i4=7|c10=p1text",
    "BAD/1|BAD/1|raw|0|x",
    "SLOW/1|ORD/12|binary|1500|i4=5|c20=slow|d16.5=1",
    "MUTE/*|silent",
};



std::string fieldText(ITqBLMessage* m, const char* name) {
  VARIANT v;
  VariantInit(&v);
  const HRESULT hr = m->get_Field(Bstr(name), &v);
  if (FAILED(hr)) return "<failed>";
  VARIANT s;
  VariantInit(&s);
  VariantChangeType(&s, &v, 0, VT_BSTR);
  std::string out = s.vt == VT_BSTR ? text(s.bstrVal) : "";
  VariantClear(&s);
  VariantClear(&v);
  return out;
}

// A client's event object of SendAsync / SendAsync2: what it was given, each reply held.
struct Delivery {
  ComPtr<ITqBLMessage> reply;
  ULONG errCode;
  LONGLONG eventParam;
};
class AsyncSink : public tqauto::ObjectRoot<AsyncSink, tqauto::NoLock>,
                  public tqauto::DispatchImpl<ITqAsyncMessageEvents> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqAsyncMessageEvents>;
  HRESULT DeliveryEvent(ITqBLMessage* reply, ULONG errCode) override {
    got.push_back({ComPtr<ITqBLMessage>(reply), errCode, 0});
    return S_OK;
  }
  std::vector<Delivery> got;
};
class AsyncSink2 : public tqauto::ObjectRoot<AsyncSink2, tqauto::NoLock>,
                   public tqauto::DispatchImpl<ITqAsyncSendEvent2> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqAsyncSendEvent2>;
  HRESULT SendAsync2Reply(ITqBLMessage* reply, ULONG errCode, LONGLONG eventParam) override {
    got.push_back({ComPtr<ITqBLMessage>(reply), errCode, eventParam});
    return S_OK;
  }
  std::vector<Delivery> got;
};

template <class Sink, class Itf>
ComPtr<IDispatch> makeSink(Sink** object) {
  ComPtr<IDispatch> d;
  EXPECT_EQ(tqauto::createInstance<Sink>(nullptr, IDispatch::iid, d.putVoid()), S_OK);
  *object = static_cast<Sink*>(static_cast<Itf*>(d.get()));
  return d;
}

// The gate started in this process, router R, the responder on R, a connected connection and a
// factory on the structure file.
class GateWithResponder {
 public:
  GateWithResponder() : dir_("tqcgsend") {
    tree_ = std::make_unique<RouterTree>(TQCG_ROUTER_PROGRAM, "", dir_.path());
    tree_->addRoot("R").routerKeys = "tcp_nodelayin=1\ntcp_nodelayout=1\n";
    EXPECT_TRUE(tree_->start(R()) && RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit))
        << R().log();
    std::vector<std::string> args{R().tcp("responder") + ";TCP_NODELAY=1"};
    args.insert(args.end(), kRules.begin(), kRules.end());
    EXPECT_TRUE(responder_.start(TQCG_RESPONDER_PROGRAM, args, dir_.file("responder.out")));
    EXPECT_TRUE(tqtest::waitUntil([&] { return responder_.output().find("ready") != std::string::npos; }, kLimit))
        << responder_.output();
    EXPECT_EQ(gate_.app()->CreateTqConnection(conn_.put()), S_OK);
    EXPECT_EQ(conn_->put_AppName(Bstr("gatetest")), S_OK);
    EXPECT_EQ(conn_->put_Port(R().port), S_OK);
    EXPECT_TRUE(tqtest::waitUntil([&] {
      ULONG errClass = 0;
      return conn_->Connect(&errClass) == S_OK;
    }, kLimit));
    // The first period of the statistics ends at the first step after Connect.
    ULONG res = 0;
    conn_->ProcessMessage3(0, &res);
    EXPECT_EQ(gate_.app()->CreateTqBLMessageFactory(factory_.put()), S_OK);
    EXPECT_EQ(factory_->Init(Bstr(dir_.write("msg.ini", kStructure)), nullptr), S_OK);
  }
  ~GateWithResponder() {
    conn_.reset();
    responder_.signal(SIGINT);
    responder_.wait(kLimit);
    tree_->stopAll();
  }

  // A message of the definition (or an empty one for null), addressed to the responder, with
  // its category and type.
  ComPtr<ITqBLMessage> request(const char* definition, const char* category, uint32_t type) {
    ComPtr<ITqBLMessage> m;
    if (definition)
      EXPECT_EQ(factory_->CreateMessageByName(Bstr(definition), m.put()), S_OK);
    else
      EXPECT_EQ(gate_.app()->CreateTqBLMessage(m.put()), S_OK);
    EXPECT_EQ(m->put_DestAddr(Bstr(responderAddress())), S_OK);
    EXPECT_EQ(putField(m.get(), "Tq_Category", tqcgtest::vtStr(category)), S_OK);
    EXPECT_EQ(putField(m.get(), "Tq_Type", tqcgtest::vtUI4(type)), S_OK);
    return m;
  }
  // Processes messages on the connection until done() holds.
  bool pumpUntil(const std::function<bool()>& done) {
    return tqtest::waitUntil([&] {
      ULONG res = 0;
      conn_->ProcessMessage3(50, &res);
      return done();
    }, kLimit);
  }
  std::string responderAddress() { return R().name + ".responder"; }
  RouterTree::Node& R() { return tree_->node("R"); }
  ITqConnection* conn() { return conn_.get(); }
  tqcg::CSendStatistics& statistics() { return static_cast<tqcg::CTqConnection*>(conn_.get())->sendStatistics(); }

 private:
  tqcgtest::StartedGate gate_;
  tqtest::TempDir dir_;
  std::unique_ptr<RouterTree> tree_;
  tqtest::ChildProcess responder_;
  ComPtr<ITqConnection> conn_;
  ComPtr<ITqBLMessageFactory> factory_;
};

TEST(GateBLMessageSend, SendReturnsRepliesParsedByTheirDefinitions) {
  tqtest::runInFreshProcess([] {
    tqtest::ShiftedClock clock;
    GateWithResponder g;
    // A reply with a definition (ORD12, binary), sent through Invoke as a script sends it.
    ComPtr<ITqBLMessage> ord = g.request("ORD", "ORD", 12);
    VARIANT connArg;
    VariantInit(&connArg);
    connArg.vt = VT_DISPATCH;
    connArg.pdispVal = g.conn();
    g.conn()->AddRef();
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(invoke(ord.get(), 6, DISPATCH_METHOD, {connArg, tqcgtest::vtUI4(20000)}, &result), S_OK)
        << errorDescription();
    ASSERT_EQ(result.vt, VT_DISPATCH);
    ComPtr<ITqBLMessage> reply;
    ASSERT_EQ(result.pdispVal->QueryInterface(ITqBLMessage::iid, reply.putVoid()), S_OK);
    VariantClear(&result);
    EXPECT_EQ(fieldText(reply.get(), "n"), "42");
    EXPECT_EQ(fieldText(reply.get(), "s"), "filled");
    EXPECT_EQ(fieldText(reply.get(), "v"), "3.50000");
    EXPECT_EQ(fieldText(reply.get(), "Tq_Category"), "ORD");
    EXPECT_EQ(fieldText(reply.get(), "Tq_From"), g.responderAddress());
    BSTR name = nullptr;
    ASSERT_EQ(reply->get_Name(&name), S_OK);
    EXPECT_EQ(text(name), "");  // a reply has no name
    SysFreeString(name);

    // No definition NODEF3: the reply reads its system fields only. The request has no record:
    // its Tq_Body goes as it was set.
    ComPtr<ITqBLMessage> nodef = g.request(nullptr, "NODEF", 3);
    ASSERT_EQ(putField(nodef.get(), "Tq_Body", tqcgtest::vtStr("as set")), S_OK);
    ASSERT_EQ(nodef->Send(g.conn(), 20000, reply.put()), S_OK) << errorDescription();
    EXPECT_EQ(fieldText(reply.get(), "Tq_Type"), "3");
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(reply->get_Field(Bstr("n"), &v), TQ_HR(0x80041000));
    EXPECT_EQ(errorDescription(), "Field not found");

    // P1 both ways: the request's definition composes P1, the reply's (P1R1) parses it.
    ComPtr<ITqBLMessage> p1 = g.request("P1Q", "P1Q", 1);
    ASSERT_EQ(p1->Send(g.conn(), 20000, reply.put()), S_OK) << errorDescription();
    EXPECT_EQ(fieldText(reply.get(), "n"), "7");
    EXPECT_EQ(fieldText(reply.get(), "s"), "p1text");

    // A body its definition cannot read fails the send.
    ComPtr<ITqBLMessage> bad = g.request("BAD", "BAD", 1);
    EXPECT_TRUE(FAILED(bad->Send(g.conn(), 20000, reply.put())));
    EXPECT_EQ(errorDescription(), "Couldn't init reply message COM object");
    EXPECT_EQ(reply.get(), nullptr);

    // Nobody answers: "MQ timeout" once the router gives up.
    ComPtr<ITqBLMessage> mute = g.request("ORD", "MUTE", 1);
    EXPECT_EQ(mute->Send(g.conn(), 500, reply.put()), TQ_HR(0x80046004));
    EXPECT_EQ(errorDescription(), "MQ timeout");
    EXPECT_EQ(ord->Send(nullptr, 500, reply.put()), TQ_HR(0x80040002));

    // The connection's figures of the period: three sends timed (ORD12, NODEF, P1Q), one failure.
    clock.advance(std::chrono::seconds(61));
    ULONG res = 0;
    g.conn()->ProcessMessage3(0, &res);  // rolls the period over
    TQMQ_CONN_HANDLE tool = 0;
    ASSERT_EQ(TqMQCreateConnection(&tool), 0u);
    int fatal = 0;
    ASSERT_EQ(TqMQConnectEx(tool, g.R().tcp("tool").c_str(), 20000, &fatal), 0u);
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      while (!stop) {
        ULONG r = 0;
        g.conn()->ProcessMessage3(20, &r);
      }
    });
    auto stats = tqcgtest::queryStats(tool, g.R().name + ".gatetest", "TqClientGate@CTqConnection");
    auto perType = tqcgtest::queryStats(tool, g.R().name + ".gatetest", "TqClientGate@TqBLMessage");
    stop = true;
    pump.join();
    TqMQFreeConnection(tool);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].values["Send message amount"], "3");
    EXPECT_EQ(stats[0].values["Failed message amount"], "1");
    EXPECT_EQ(tqcgtest::withValue(tqcgtest::withValue(perType, "Category", "ORD"), "Type", "12").size(), 1u);

    // Statistics that do not run: the send still succeeds, with a warning.
    g.statistics().Stop();
    LogCapture::clear();
    ASSERT_EQ(ord->Send(g.conn(), 20000, reply.put()), S_OK);
    EXPECT_TRUE(LogCapture::logged({"coudln't update statistics; HRESULT 0x80040018"}));
    // Posting needs no reply and records nothing.
    EXPECT_EQ(ord->Post(g.conn()), S_OK);
    EXPECT_EQ(ord->Post(nullptr), TQ_HR(0x80040002));
    // The send-side trace lines are off by default.
    EXPECT_FALSE(LogCapture::anyHolds("Before send Sync message"));
    EXPECT_FALSE(LogCapture::anyHolds("Before post message"));
  });
}

TEST(GateBLMessageSend, AsynchronousRepliesReachTheEventObjects) {
  tqtest::runInFreshProcess([] {
    GateWithResponder g;
    AsyncSink* sink = nullptr;
    ComPtr<IDispatch> event = makeSink<AsyncSink, ITqAsyncMessageEvents>(&sink);
    AsyncSink2* sink2 = nullptr;
    ComPtr<IDispatch> event2 = makeSink<AsyncSink2, ITqAsyncSendEvent2>(&sink2);

    // A reply parsed by its definition; a silent peer's time-out as 24580 with the MQ client's
    // reply-failed message.
    ComPtr<ITqBLMessage> ord = g.request("ORD", "ORD", 12);
    ASSERT_EQ(ord->SendAsync(g.conn(), 20000, event.get()), S_OK) << errorDescription();
    ComPtr<ITqBLMessage> mute = g.request("ORD", "MUTE", 2);
    ASSERT_EQ(mute->SendAsync(g.conn(), 500, event.get()), S_OK);
    ASSERT_TRUE(g.pumpUntil([&] { return sink->got.size() == 2; }));
    for (const Delivery& d : sink->got) {
      if (d.errCode == 0) {
        EXPECT_EQ(fieldText(d.reply.get(), "n"), "42");
      } else {
        EXPECT_EQ(d.errCode, 24580u);
        EXPECT_EQ(fieldText(d.reply.get(), "Tq_Category"), "Tq_System");
      }
    }
    EXPECT_NE(sink->got[0].errCode, sink->got[1].errCode);

    // SendAsync2 hands eventParam back as it was given.
    const LONGLONG params[] = {-5, LONGLONG{1} << 40};
    for (LONGLONG p : params) ASSERT_EQ(ord->SendAsync2(g.conn(), 20000, event2.get(), p), S_OK);
    ASSERT_TRUE(g.pumpUntil([&] { return sink2->got.size() == 2; }));
    EXPECT_EQ(sink2->got[0].eventParam + sink2->got[1].eventParam, params[0] + params[1]);
    EXPECT_EQ(sink2->got[0].errCode, 0u);

    // A reply body that its definition cannot read is delivered without a record and with the
    // parse failure's code, never as a success.
    ComPtr<ITqBLMessage> bad = g.request("BAD", "BAD", 1);
    ASSERT_EQ(bad->SendAsync(g.conn(), 20000, event.get()), S_OK);
    ASSERT_TRUE(g.pumpUntil([&] { return sink->got.size() == 3; }));
    EXPECT_NE(sink->got[2].errCode, 0u);
    EXPECT_NE(sink->got[2].errCode, 24580u);
    EXPECT_EQ(fieldText(sink->got[2].reply.get(), "Tq_Category"), "BAD");
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(sink->got[2].reply->get_Field(Bstr("n"), &v), TQ_HR(0x80041000));

    // An event object without the interface: the QueryInterface answer, nothing sent.
    uint64_t sendIdBefore = 0, sendIdAfter = 0;
    TqMessage* raw = static_cast<tqcg::CTqBLMessage*>(ord.get())->message();
    TqMsgCopyFieldUINT64(raw, "Tq_SendId", &sendIdBefore);
    EXPECT_EQ(ord->SendAsync(g.conn(), 20000, event2.get()), E_NOINTERFACE);
    EXPECT_EQ(errorDescription(), "Coudn't async send MQ message");
    EXPECT_EQ(ord->SendAsync2(g.conn(), 20000, event.get(), 1), E_NOINTERFACE);
    TqMsgCopyFieldUINT64(raw, "Tq_SendId", &sendIdAfter);
    EXPECT_EQ(sendIdAfter, sendIdBefore);
    EXPECT_EQ(ord->SendAsync(g.conn(), 20000, nullptr), TQ_HR(0x80040002));

    // Disconnecting with requests pending delivers each with 24580 (their contexts go with
    // them: the process's leak check at exit sees none left).
    const size_t before = sink->got.size();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mute->SendAsync(g.conn(), 60000, event.get()), S_OK);
    ASSERT_EQ(g.conn()->Disconnect(), S_OK);
    ASSERT_EQ(sink->got.size(), before + 3);
    for (size_t i = before; i < sink->got.size(); ++i) EXPECT_EQ(sink->got[i].errCode, 24580u);
  });
}

TEST(GateBLMessageSend, ASecondThreadIsRefusedWhileSendWaits) {
  if (!tqcg::kFreeThreaded) GTEST_SKIP() << "the apartment build has no owner-thread word";
  tqtest::runInFreshProcess([] {
    GateWithResponder g;
    ComPtr<ITqBLMessage> slow = g.request("ORD", "SLOW", 1);
    std::atomic<pid_t> sender{0};
    HRESULT sent = E_FAIL;
    std::thread t([&] {
      sender = tqtest::currentThreadId();
      ComPtr<ITqBLMessage> reply;
      sent = slow->Send(g.conn(), 20000, reply.put());
    });
    ASSERT_TRUE(tqtest::waitUntil([&] { return sender.load() != 0; }, kLimit));
    ASSERT_TRUE(tqtest::waitUntilBlocked(sender.load()));
    EXPECT_EQ(putField(slow.get(), "qty", tqcgtest::vtI4(1)), TQ_HR(0x8004001D));
    EXPECT_EQ(errorDescription(), TqErrGetDescrStr(TQERR_COMMON_OBJECT_BUSY));
    t.join();
    EXPECT_EQ(sent, S_OK);
    EXPECT_EQ(putField(slow.get(), "qty", tqcgtest::vtI4(1)), S_OK);
  });
}

TEST(GateBLMessageSend, TraceLinesFollowTheirSwitches) {
  tqtest::runInFreshProcess([] {
    GateWithResponder g;
    // Switched on before the first send: the send-side lines read their switch once.
    for (const char* format : {"Before send %s message cat '%s' type '%u' from '%s' to '%s'",
                               "After send %s message cat '%s' type '%u' sendID '%I64u' from '%s' to '%s'",
                               "Reply %s message received cat '%s' type '%u' replyID '%I64u' from '%s' to '%s'"}) {
      int* gate = trcheckEx_TqLogCustExvDef(TQLOG_PROCESS, TQLOG_INFO, "TqClientGate", format, 0);
      ASSERT_NE(gate, nullptr);
      __atomic_store_n(gate, 1, __ATOMIC_RELAXED);
    }
    ComPtr<ITqBLMessage> ord = g.request("ORD", "ORD", 12);
    ComPtr<ITqBLMessage> reply;
    ASSERT_EQ(ord->Send(g.conn(), 20000, reply.put()), S_OK);
    const std::string from = g.R().name + ".gatetest", to = g.responderAddress();
    EXPECT_TRUE(LogCapture::logged({"Before send Sync message cat 'ORD' type '12' from '" + from + "' to '" + to + "'"}));
    EXPECT_TRUE(LogCapture::logged({"After send Sync message cat 'ORD' type '12' sendID '", "' from '" + from + "'"}));
    EXPECT_TRUE(LogCapture::logged({"Reply Sync message received cat 'ORD' type '12' replyID '",
                                    "' from '" + to + "' to '" + from + "'"}));
    // The post line reads its switch at every post.
    ASSERT_EQ(ord->Post(g.conn()), S_OK);
    EXPECT_FALSE(LogCapture::anyHolds("Before post message"));
    int* post = trcheckEx_TqLogCustExvDef(TQLOG_PROCESS, TQLOG_INFO, "TqClientGate",
                                          "Before post message cat '%s' type '%u' from '%s' to '%s'", 0);
    ASSERT_NE(post, nullptr);
    __atomic_store_n(post, 1, __ATOMIC_RELAXED);
    ASSERT_EQ(ord->Post(g.conn()), S_OK);
    EXPECT_TRUE(LogCapture::logged({"Before post message cat 'ORD' type '12' from '" + from + "' to '" + to + "'"}));
  });
}

}  // namespace
