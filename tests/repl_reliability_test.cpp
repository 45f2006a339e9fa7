// A datastream kept in a SQLite file survives its program being killed: the client program
// (repl_db_client) streams the server stand-in's table through a real router into the file; it
// is killed with SIGKILL in the middle of the snapshot and again in the middle of online
// changes, and restarted each time. Every restart asks for the committed rows' greatest
// revision plus 1, and at the end the file holds exactly the stand-in's table, intact.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "TqReplClient.h"
#include "repl/testing/mq_server_stand_in.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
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

constexpr int64_t kSnapshotRows = 200000;

// The stand-in's table as the test keeps it: id -> (rev, act, name, qty).
using Row = std::tuple<int64_t, int64_t, std::string, int32_t>;

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TqMQStartup(), 0u);
    const SchemeTextSection* first = kSections;
    ASSERT_EQ(TqSchemeCreateSchemeFromStruct(&scheme_, &first, "S"), 0u);
    file_ = dir_.file("client.db");
    connect_ = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + file_;
  }
  void TearDown() override {
    TqSchemeFreeScheme(scheme_);
    TqMQCleanup();
  }

  // A row of the stand-in: a live one, or a deletion (act = id, the other columns unchanged).
  tqrepltest::StandInRow live(int64_t id, int64_t rev, const std::string& name, int32_t qty) {
    table_[id] = Row{rev, 0, name, qty};
    return tqrepltest::row(id, rev, {tqrepltest::text(name, 40), tqrepltest::i4(qty)});
  }
  tqrepltest::StandInRow removed(int64_t id, int64_t rev) {
    Row& r = table_[id];
    std::get<0>(r) = rev;
    std::get<1>(r) = id;
    tqrepltest::StandInRow row = tqrepltest::row(
        id, rev, {tqrepltest::text(std::get<2>(r), 40), tqrepltest::i4(std::get<3>(r))});
    row.values[2] = tqrepltest::i8(id);
    row.deleted = true;
    return row;
  }

  std::string sql(const std::string& text) { return tqtest::sqlite3(file_, text); }
  int64_t committedMaxRev() {
    std::string out = sql("SELECT coalesce(max(rev), -1) FROM T1");
    return out.empty() || out.find_first_not_of("-0123456789") != std::string::npos
               ? -2
               : std::stoll(out);
  }

  tqtest::TempDir dir_{"tqreplrel"};
  TqDBScheme* scheme_ = nullptr;
  std::string file_;
  std::string connect_;
  std::map<int64_t, Row> table_;
};

TEST_F(Reliability, KilledMidSnapshotAndMidOnlineTheFileEndsEqualToTheServer) {
  RouterTree tree(ROUTER_PROGRAM, "", dir_.path());
  RouterTree::Node& node = tree.addRoot("RR");
  ASSERT_TRUE(tree.start(node));
  ASSERT_TRUE(RouterTree::waitForLog(node, "Nodename '" + node.name + "' set", 60s));

  tqrepltest::MqServerStandIn server(node.local("Srv"), "Srv", "ReplRel", scheme_, 12, 0);
  ASSERT_EQ(server.status(), 0u);
  std::vector<tqrepltest::StandInRow> rows;
  for (int64_t i = 1; i <= kSnapshotRows; ++i)
    rows.push_back(live(i, i, "row " + std::to_string(i), static_cast<int32_t>(i % 1000)));
  server.server().addRows(0, std::move(rows));

  int run = 0;
  auto startClient = [&](tqtest::ChildProcess* client) {
    ++run;
    std::string app = "Client" + std::to_string(run);
    ASSERT_TRUE(client->start(REPL_DB_CLIENT, {node.tcp(app), "ReplRel", connect_},
                              dir_.file(app + ".out")));
  };
  auto printed = [](tqtest::ChildProcess* client, const std::string& text) {
    return client->output().find(text) != std::string::npos;
  };
  // The stand-in's loop until the check holds or the client ends.
  auto serveUntil = [&](tqtest::ChildProcess* client, auto check, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      server.pump(20);
      if (check()) return true;
      if (!client->running()) return false;
    }
    return false;
  };
  auto requestedFrom = [&](tqtest::ChildProcess* client) {
    std::string out = client->output();
    auto at = out.find("request ");
    return at == std::string::npos ? int64_t{-99} : std::stoll(out.substr(at + 8));
  };

  // 1. The snapshot, killed once some of it is committed.
  {
    tqtest::ChildProcess client;
    startClient(&client);
    ASSERT_TRUE(serveUntil(&client, [&] { return committedMaxRev() > 0; }, 120s))
        << client.output() << node.log();
    client.signal(SIGKILL);
    client.wait(10s);
  }
  int64_t atKill = committedMaxRev();
  ASSERT_GT(atKill, 0);
  ASSERT_LT(atKill, kSnapshotRows) << "the snapshot ended before the kill";

  // 2. The restart goes on from there and goes online.
  tqtest::ChildProcess second;
  startClient(&second);
  ASSERT_TRUE(serveUntil(&second, [&] { return printed(&second, "online"); }, 300s))
      << second.output();
  EXPECT_EQ(requestedFrom(&second), atKill + 1);

  // 3. Online inserts, updates and deletions, killed part way.
  int64_t rev = kSnapshotRows;
  std::vector<std::vector<tqrepltest::StandInRow>> batches;
  for (int b = 0; b < 200; ++b) {
    std::vector<tqrepltest::StandInRow> batch;
    for (int i = 0; i < 100; ++i) {
      int64_t k = b * 100 + i;
      if (k % 3 == 0)
        batch.push_back(live(kSnapshotRows + 1 + k, ++rev, "new " + std::to_string(k), 7));
      else if (k % 3 == 1)
        batch.push_back(live(k + 1, ++rev, "upd " + std::to_string(k), 8));
      else
        batch.push_back(removed(k + 1, ++rev));
    }
    batches.push_back(batch);
  }
  int64_t lastRev = rev;
  // Posted one DATA at a time until the client has committed some: then it is killed and the
  // rest is left for the next snapshot.
  bool killed = false;
  for (auto& batch : batches) {
    server.server().postOnline(0, batch);
    server.pump(5);
    if (committedMaxRev() > kSnapshotRows) {
      second.signal(SIGKILL);
      killed = true;
      break;
    }
  }
  if (!killed) {
    ASSERT_TRUE(serveUntil(&second, [&] { return committedMaxRev() > kSnapshotRows; }, 120s))
        << second.output();
    second.signal(SIGKILL);
  }
  second.wait(10s);
  // One sort of the table, so the stand-in's connection is not left unserved for long.
  std::vector<tqrepltest::StandInRow> online;
  for (auto& batch : batches) online.insert(online.end(), batch.begin(), batch.end());
  server.server().addRows(0, std::move(online));
  atKill = committedMaxRev();
  ASSERT_GT(atKill, kSnapshotRows);
  ASSERT_LT(atKill, lastRev) << "the online changes were all committed before the kill";

  // 4. The last restart catches up from the committed rows.
  tqtest::ChildProcess third;
  startClient(&third);
  ASSERT_TRUE(serveUntil(&third, [&] { return printed(&third, "online") && committedMaxRev() == lastRev; },
                         300s))
      << third.output();
  EXPECT_EQ(requestedFrom(&third), atKill + 1);
  third.signal(SIGKILL);
  third.wait(10s);

  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql("SELECT count(*) = count(DISTINCT id) FROM T1"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM TqReplDbSchemeV2 WHERE name = 'ReplRel'"), "1");
  // The whole table, row by row, against the stand-in's.
  std::string expected;
  for (const auto& [id, r] : table_) {
    if (!expected.empty()) expected += '\n';
    expected += std::to_string(id) + "|" + std::to_string(std::get<0>(r)) + "|" +
                std::to_string(std::get<1>(r)) + "|" + std::get<2>(r) + "|" +
                std::to_string(std::get<3>(r));
  }
  EXPECT_TRUE(sql("SELECT id, rev, act, name, qty FROM T1 ORDER BY id") == expected)
      << "the client's table differs from the stand-in's";
  tree.stopAll();
}

}  // namespace
