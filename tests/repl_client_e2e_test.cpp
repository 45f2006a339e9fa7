// The replication client against the server stand-in as programs of one real router: OPEN and
// SCHEME as MQ requests and replies through the router, the snapshot and online changes as MQ
// posts (protocol 10) or as fast-link records through the router's replica module delivered as
// 0x12001 (protocol 12), and the close.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TqReplClient.h"
#include "repl/testing/mq_server_stand_in.h"
#include "testing/child_process.h"
#include "testing/fresh_process.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

const SchemeTextPair kScheme[] = {{"table", "T1"}, {nullptr, nullptr}};
const SchemeTextPair kT1[] = {{"field", "id,i8"},   {"field", "rev,i8"},
                              {"field", "act,i8"},  {"field", "name,c40"},
                              {"field", "qty,i4"},  {"index", "pk,unique,id"},
                              {"index", "rv,unique,rev"}, {nullptr, nullptr}};
const SchemeTextSection kSections[] = {{"dbscheme:S", kScheme}, {"table:S:T1", kT1},
                                       {nullptr, nullptr}};

struct Seen {
  std::vector<uint32_t> codes;
  std::vector<int64_t> ids;
};

TqErr callback(TqDBRecord* record, size_t, TqMessage* msg, void* user) {
  auto* seen = static_cast<Seen*>(user);
  if (msg) {
    uint32_t code = 0;
    TqMsgCopyFieldUINT32(msg, "Tq_Type", &code);
    seen->codes.push_back(code);
  } else if (record) {
    int64_t id = 0;
    TqRecordGetFieldByIndexINT64(record, 0, &id);
    seen->ids.push_back(id);
  }
  return 0;
}

tqrepltest::StandInRow rowOf(int64_t id) {
  return tqrepltest::row(id, id, {tqrepltest::text("name " + std::to_string(id), 40),
                                  tqrepltest::i4(static_cast<int32_t>(id))});
}

// One router, the stand-in and the client as two programs of it; the client streams the
// stand-in's rows and the ids it got are returned.
void streamThroughRouter(uint32_t version) {
  tqtest::TempDir dir("replc2e");
  RouterTree tree(ROUTER_PROGRAM, "", dir.path());
  RouterTree::Node& node = tree.addRoot("RC");
  ASSERT_TRUE(tree.start(node));
  ASSERT_TRUE(RouterTree::waitForLog(node, "Nodename '" + node.name + "' set", 60s));
  ASSERT_EQ(TqReplStartup(), 0u);

  TqDBScheme* scheme = nullptr;
  const SchemeTextSection* first = kSections;
  ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&scheme, &first, "S"), 0u);
  {
    tqrepltest::MqServerStandIn server(node.local("Srv"), "Srv", "ReplSvc", scheme, version,
                                       2 /* snappy */);
    ASSERT_EQ(server.status(), 0u);
    std::vector<tqrepltest::StandInRow> rows;
    for (int64_t i = 1; i <= 3000; ++i) rows.push_back(rowOf(i));
    server.server().addRows(0, std::move(rows));

    TQMQ_CONN_HANDLE client = 0;
    ASSERT_EQ(TqMQCreateConnection(&client), 0u);
    int fatal = 0;
    ASSERT_EQ(TqMQConnectEx(client, node.tcp("Client").c_str(), 5000, &fatal), 0u);
    TqReplStream* stream = nullptr;
    ASSERT_EQ(TqReplCreateDatastream(&stream), 0u);
    Seen seen;
    ASSERT_EQ(TqReplOpenDatastream(stream, client, "ReplSvc", TQREPL_OPEN_ONLINE, &callback,
                                   &seen, nullptr, nullptr, 0),
              0u);
    // Both programs' loops, until the check holds.
    auto run = [&](const std::function<bool()>& done) {
      auto end = std::chrono::steady_clock::now() + 60s;
      while (!done() && std::chrono::steady_clock::now() < end) {
        server.pump(10);
        for (int i = 0; i < 50; ++i) {
          TqMessage* msg = nullptr;
          TqErr err = TqMQGetMsg(client, &msg, i == 0 ? 10 : 0);
          if (err != 0) break;
          TqReplProcessMessage(client, msg);
          TqMsgFreeMessage(msg);
        }
        TqReplProcessMessage(client, nullptr);
      }
      return done();
    };
    auto state = [&] {
      int32_t s = -1;
      TqReplGetDatastreamState(stream, &s);
      return s;
    };
    EXPECT_TRUE(run([&] { return state() == TQREPL_STATE_ONLINE || state() == 1; }))
        << "state " << state() << "\n" << node.log();
    ASSERT_EQ(state(), TQREPL_STATE_ONLINE);
    ASSERT_EQ(seen.ids.size(), 3000u);
    for (size_t i = 0; i < seen.ids.size(); ++i) ASSERT_EQ(seen.ids[i], int64_t(i + 1));
    EXPECT_GE(server.server().received.size(), 3u);

    server.server().postOnline(0, {rowOf(3001)});
    EXPECT_TRUE(run([&] { return seen.ids.size() == 3001; }));
    EXPECT_EQ(seen.ids.back(), 3001);

    EXPECT_EQ(TqReplCloseDatastream(stream), 0u);
    EXPECT_TRUE(run([&] { return server.server().closeReason == 0; }));
    TqReplFreeDatastream(stream);
    TqMQFreeConnection(client);
  }
  TqSchemeFreeScheme(scheme);
  TqReplCleanup();
  tree.stopAll();
}

TEST(ReplClientThroughRouter, FastLink) { streamThroughRouter(12); }

// The client's version is read once per process from its INI: protocol 10 in a fresh one.
TEST(ReplClientThroughRouter, MqMessages) {
  tqtest::runInFreshProcess([] {
    tqtest::TempDir dir("replc10");
    ASSERT_EQ(TqIniOpen(dir.write("p.ini", "[options:tqrepl]\nnew_protocol=0\n").c_str()), 0u);
    streamThroughRouter(10);
    TqIniClose();
  });
}

}  // namespace
