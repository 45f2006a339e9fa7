// A gate started in this process with a connection on a real router (testing/router_tree.h) and
// the replication server stand-in (repl/testing/) serving "QuotesSvc" as another program of that
// router: the datastream and data buffer tests on a router. A test that uses it runs in a fresh
// process (the gate stays started).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqDB.h"
#include "clientgate/testing/gate_testing.h"
#include "clientgate/testing/stream_sink.h"
#include "repl/testing/mq_server_stand_in.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

#ifndef TQCG_ROUTER_PROGRAM
#error "TQCG_ROUTER_PROGRAM names the router program of the build"
#endif

namespace tqcgtest {

using tqauto::ComPtr;
using tqtest::RouterTree;

constexpr std::chrono::milliseconds kLimit{60000};  // generous: never a speed assertion

const char kSchemeIni[] =
    "[dbscheme:S]\n"
    "table=quote\n"
    "[table:S:quote]\n"
    "field=replID,i8\n"
    "field=replRev,i8\n"
    "field=replAct,i8\n"
    "field=price,i4\n"
    "index=id_idx,unique,replID\n"
    "index=rev_idx,unique,replRev\n";

inline tqrepltest::StandInRow quoteRow(int64_t id, int64_t rev, int32_t price, bool deleted = false) {
  tqrepltest::StandInRow r = tqrepltest::row(id, rev, {tqrepltest::i4(price)});
  if (deleted) {
    r.values[2] = tqrepltest::i8(id);
    r.deleted = true;
  }
  return r;
}

// Router R, the stand-in "Srv" serving "QuotesSvc", the gate started with a connection on R.
class StreamOnRouter {
 public:
  explicit StreamOnRouter(const char* schemeIni = kSchemeIni) : dir_("tqcgds") {
    tree_ = std::make_unique<RouterTree>(TQCG_ROUTER_PROGRAM, "", dir_.path());
    tree_->addRoot("R");
    EXPECT_TRUE(tree_->start(R()) && RouterTree::waitForLog(R(), "Nodename '" + R().name + "' set", kLimit))
        << R().log();
    const std::string ini = dir_.write("s.ini", schemeIni);
    EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&scheme_, ini.c_str(), "S"), 0u);
    server_ = std::make_unique<tqrepltest::MqServerStandIn>(R().local("Srv"), "Srv", "QuotesSvc", scheme_, 12, 0);
    EXPECT_EQ(server_->status(), 0u);
    EXPECT_EQ(gate_.app()->CreateTqConnection(conn_.put()), S_OK);
    EXPECT_TRUE(tqtest::waitUntil([&] {
      ULONG errClass = 0;
      return conn_->Connect2(Bstr(R().tcp("Gate")), &errClass) == S_OK;
    }, kLimit));
  }
  ~StreamOnRouter() {
    conn_.reset();
    extra_.clear();
    server_.reset();
    TqSchemeFreeScheme(scheme_);
    tree_->stopAll();
  }

  // A datastream with a sink attached.
  ComPtr<ITqDataStream> stream(Sink** sink, TRequestType type, const std::string& db = "") {
    ComPtr<ITqDataStream> s;
    EXPECT_EQ(gate_.app()->CreateTqDataStream(s.put()), S_OK);
    EXPECT_EQ(s->put_StreamName(Bstr("QuotesSvc")), S_OK);
    EXPECT_EQ(s->put_type(type), S_OK);
    if (!db.empty()) {
      EXPECT_EQ(s->put_DBConnString(Bstr(db)), S_OK);
    }
    ComPtr<ITqDataStreamEvents2> e;
    EXPECT_EQ(tqauto::createInstance<Sink>(nullptr, ITqDataStreamEvents2::iid, e.putVoid()), S_OK);
    *sink = static_cast<Sink*>(e.get());
    ULONG cookie = 0;
    EXPECT_EQ(s->Attach(e.get(), &cookie), S_OK);
    return s;
  }
  // Both programs' loops until done() holds.
  bool run(const std::function<bool()>& done) {
    return tqtest::waitUntil([&] {
      server_->pump(5);
      for (auto& e : extra_) e->pump(5);
      ULONG res = 0;
      for (int i = 0; i < 20; ++i) {
        conn_->ProcessMessage3(i == 0 ? 5 : 0, &res);
        if (res != 0) break;
      }
      return done();
    }, kLimit);
  }
  // The gate's log lines and the sink's events, for a failure's message.
  static std::string trace(const Sink* sink) {
    std::string out;
    for (const std::string& line : tqtest::LogCapture::lines()) out += line + "\n";
    for (const std::string& e : sink->events) out += "event: " + e + "\n";
    for (ULONG e : sink->errors) out += "error: " + std::to_string(e) + "\n";
    return out;
  }
  static TDataStreamState state(ITqDataStream* s) {
    TDataStreamState st = DS_STATE_ERROR;
    s->get_State(&st);
    return st;
  }

  // A second server of the same scheme under another service name (a snapshot server).
  tqrepltest::MqServerStandIn& addServer(const std::string& app, const std::string& service) {
    extra_.push_back(std::make_unique<tqrepltest::MqServerStandIn>(R().local(app), app, service, scheme_, 12, 0));
    EXPECT_EQ(extra_.back()->status(), 0u);
    return *extra_.back();
  }
  RouterTree::Node& R() { return tree_->node("R"); }
  tqrepltest::ReplServerStandIn& server() { return server_->server(); }
  ITqConnection* conn() { return conn_.get(); }
  ITqApplication* app() { return gate_.app(); }
  const tqtest::TempDir& dir() const { return dir_; }

 private:
  tqcgtest::StartedGate gate_;
  tqtest::TempDir dir_;
  std::unique_ptr<RouterTree> tree_;
  TqDBScheme* scheme_ = nullptr;
  std::unique_ptr<tqrepltest::MqServerStandIn> server_;
  std::vector<std::unique_ptr<tqrepltest::MqServerStandIn>> extra_;
  ComPtr<ITqConnection> conn_;
};

}  // namespace tqcgtest
