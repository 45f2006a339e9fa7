// The volatility calculator end to end on a two-node tree: five publisher programs
// (TqTestReplPublisher) on the root R serve the market's stream kinds from SQLite files, and
// TqCommonVolat on C below it subscribes to them, each into a SQLite file of its own. The
// calculator's files come to hold the publishers' rows (read with the sqlite3 tool); an online
// change reaches them; a publisher stopped and started again with more rows is caught up, and
// no stored row is lost meanwhile.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TqSys.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"
#include "tools/commonvolat/testing/input_schemes.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

constexpr auto kLimit = 90s;  // generous: never a speed assertion

// The stream kinds of the volatility: INI section of the calculator, scheme, stream name.
struct Kind {
  const char* section;
  const char* scheme;
  const char* stream;
};
const Kind kKinds[] = {
    {"opt_common_stream", "OptCommon", "E2E_OPT_COMMON"},
    {"opt_info_stream", "OPTINFO", "E2E_OPT_INFO"},
    {"fut_info_stream", "FUTINFO", "E2E_FUT_INFO"},
    {"fut_common_stream", "FutCommon", "E2E_FUT_COMMON"},
    {"volat_coeff_stream", "MISC", "E2E_COEFF"},
};

// CREATE TABLE statements of a scheme's tables from the INI form (integers INTEGER, the rest
// TEXT, as the SQLite3 driver stores them), and the table names in order.
std::string ddlOf(const std::string& scheme, std::vector<std::string>* tables) {
  std::istringstream lines(volattest::inputSchemesIni());
  std::string prefix = "[table:" + scheme + ":", ddl, columns, table;
  auto flush = [&] {
    if (!table.empty()) {
      ddl += "CREATE TABLE " + table + " (" + columns + ");";
      tables->push_back(table);
    }
    table.clear();
    columns.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    if (line[0] == '[') {
      flush();
      if (line.compare(0, prefix.size(), prefix) == 0)
        table = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    } else if (!table.empty() && line.compare(0, 6, "field=") == 0) {
      size_t comma = line.find(',');
      columns += (columns.empty() ? "" : ", ") + line.substr(6, comma - 6) +
                 (line[comma + 1] == 'i' ? " INTEGER" : " TEXT");
    }
  }
  flush();
  return ddl;
}

// The rows each publisher starts with.
const std::map<std::string, std::string> kRows = {
    {"OptCommon",
     "INSERT INTO common VALUES (1, 1, 0, 5001, 300, '2026-12-14 10:00:00.000');"
     "INSERT INTO common VALUES (2, 2, 0, 5002, 300, '2026-12-14 10:00:01.000');"},
    {"OPTINFO",
     "INSERT INTO opt_sess_contents VALUES (11, 12, 0, 300, 5001, 4001, '1234.56789', 1, "
     "'125000', '10', '2', '2027-03-15 00:00:00.000', 4000, 'RTS', 2);"
     "INSERT INTO sys_events VALUES (1, 1, 0, 77, 200, 1);"},
    {"FUTINFO",
     "INSERT INTO session VALUES (1, 1, 0, 200, 300, 0);"
     "INSERT INTO fut_instruments VALUES (3, 3, 0, 4000, '0.1', '2.5');"
     "INSERT INTO usd_online VALUES (4, 4, 0, 1, '76.4521');"},
    {"FutCommon",
     "INSERT INTO common VALUES (1, 5, 0, 4001, 200, '125010', '124990', '125005', "
     "'2026-12-14 10:00:00.000');"},
    {"MISC", "INSERT INTO volat_coeff VALUES (1, 1, 0, 4000, '1', '0', '0', '0', '0', '30');"},
};

class VolatEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqMQStartup(), 0u); }
  void TearDown() override {
    if (calculator_.running()) calculator_.signal(SIGKILL);
    publishers_.clear();
    tree_.stopAll();
    TqMQCleanup();
  }

  std::string pubFile(const Kind& k) const { return dir_.file(std::string("p_") + k.scheme + ".db"); }
  std::string calcFile(const Kind& k) const { return dir_.file(std::string("c_") + k.scheme + ".db"); }

  bool startPublisher(const Kind& k) {
    auto& p = publishers_[k.scheme];
    p = std::make_unique<tqtest::ChildProcess>();
    std::string out = dir_.file(std::string("pub_") + k.scheme + ".out");
    if (!p->start(REPL_PUBLISHER,
                  {root().tcp(std::string("Pub") + k.scheme), k.stream, pubFile(k), schemes_, k.scheme},
                  out))
      return false;
    return tqtest::waitUntil(
        [&] { return p->output().find(std::string("bound ") + k.stream) != std::string::npos; },
        kLimit);
  }

  // Every table's rows, as "id|rev|act" lines, in both files.
  std::string rowsOf(const std::string& file, const std::vector<std::string>& tables) {
    std::string all;
    for (const std::string& t : tables)
      all += t + ":" + tqtest::sqlite3(file, "SELECT replID, replRev, replAct FROM " + t +
                                                 " ORDER BY replID") + "\n";
    return all;
  }
  bool sameRows(const Kind& k) {
    const auto& tables = tables_[k.scheme];
    return rowsOf(pubFile(k), tables) == rowsOf(calcFile(k), tables);
  }

  RouterTree::Node& root() { return tree_.node("R"); }
  std::string calcLog() const { return tqtest::readFileText(dir_.file("volat.log")); }

  tqtest::TempDir dir_{"volate2e"};
  RouterTree tree_{ROUTER_PROGRAM, AUTH_SERVER_PROGRAM, dir_.path()};
  std::string schemes_;
  std::map<std::string, std::vector<std::string>> tables_;
  std::map<std::string, std::unique_ptr<tqtest::ChildProcess>> publishers_;
  tqtest::ChildProcess calculator_;
};

TEST_F(VolatEndToEnd, TheCalculatorsDatabasesFollowThePublishers) {
  tree_.addRoot("R");
  tree_.addServer("C", "R");
  RouterTree::Node& r = tree_.node("R");
  RouterTree::Node& c = tree_.node("C");
  ASSERT_TRUE(tree_.start(r));
  ASSERT_TRUE(RouterTree::waitForLog(r, "Nodename '" + r.name + "' set", kLimit)) << r.log();
  ASSERT_TRUE(tree_.startAuthServer());
  ASSERT_TRUE(tree_.start(c));
  ASSERT_TRUE(RouterTree::waitForLog(r, "lrpcq server 'TqRepl_FastLink_" + r.name + "'", kLimit));
  ASSERT_TRUE(RouterTree::waitForLog(c, "lrpcq server 'TqRepl_FastLink_" + c.name + "'", kLimit));

  schemes_ = dir_.write("schemes.ini", volattest::inputSchemesIni());
  for (const Kind& k : kKinds) {
    std::string ddl = ddlOf(k.scheme, &tables_[k.scheme]);
    ASSERT_EQ(tqtest::sqlite3(pubFile(k), ddl + kRows.at(k.scheme)), "") << k.scheme;
    ASSERT_TRUE(startPublisher(k)) << k.scheme << publishers_[k.scheme]->output();
  }

  // The calculator on C, its streams each in a file of its own.
  std::string db = std::string(TQ_BINARY_DIR) + "/bin/TqDBSQLite3;;";
  std::string ini = "[tqsyslog]\nlogfile=" + dir_.file("volat.log") +
                    "\nlogtoconsole=0\nlogtosyslog=0\nlogfilecache=0\n"
                    "[options:mq]\nconnect=" + c.tcp("Volat") +
                    "\nrepl_reconnect_timeout=300\nreconnect_timeout=300\n";
  for (const Kind& k : kKinds)
    ini += std::string("[") + k.section + "]\n" + k.stream + "=x;" + db + calcFile(k) + "\n";
  dir_.write("volat.ini", ini);
  ASSERT_TRUE(calculator_.start(TQ_COMMONVOLAT_PATH, {"/ini:volat.ini"}, dir_.file("volat.out"),
                                dir_.path()));

  for (const Kind& k : kKinds)
    EXPECT_TRUE(tqtest::waitUntil([&] { return sameRows(k); }, kLimit))
        << k.scheme << "\n" << rowsOf(calcFile(k), tables_[k.scheme]) << calcLog();
  // The values came as they are.
  EXPECT_EQ(tqtest::sqlite3(calcFile(kKinds[2]), "SELECT sess_id, opt_sess_id FROM session"),
            "200|300");
  EXPECT_EQ(tqtest::sqlite3(calcFile(kKinds[4]), "SELECT isin_id, CAST(e AS REAL) FROM volat_coeff"),
            "4000|30.0");

  // An online change through the publisher.
  {
    TQMQ_CONN_HANDLE conn = 0;
    ASSERT_EQ(TqMQCreateConnection(&conn), 0u);
    int fatal = 0;
    ASSERT_EQ(TqMQConnectEx(conn, r.tcp("E2E").c_str(), 5000, &fatal), 0u);
    TqMessage* command = nullptr;
    ASSERT_EQ(TqMsgCreateMessage(&command), 0u);
    TqMsgSetFieldStr(command, "Tq_Category", "TqTestReplPublisher");
    TqMsgSetFieldStr(command, "Tq_To", (r.name + ".PubOptCommon").c_str());
    TqMsgSetBodyStr(command, "INSERT INTO common VALUES (3, 3, 0, 5003, 300, '2026-12-14 10:00:02.000')");
    TqMessage* reply = nullptr;
    ASSERT_EQ(TqMQSendMsg(conn, command, &reply, 30000), 0u);
    TqMsgFreeMessage(command);
    uint32_t result = 1;
    size_t size = sizeof result;
    EXPECT_EQ(TqMsgCopyBody(reply, &result, &size), 0u);
    EXPECT_EQ(result, 0u);
    TqMsgFreeMessage(reply);
    TqMQFreeConnection(conn);
  }
  EXPECT_TRUE(tqtest::waitUntil(
      [&] { return tqtest::sqlite3(calcFile(kKinds[0]), "SELECT count(*) FROM common") == "3"; },
      kLimit))
      << calcLog();

  // The futures information publisher goes; its stream reconnects and, once the publisher is
  // back with one more row, catches up.
  const Kind& fut = kKinds[2];
  publishers_[fut.scheme]->signal(SIGTERM);
  EXPECT_EQ(publishers_[fut.scheme]->wait(kLimit), 0);
  EXPECT_TRUE(tqtest::waitUntil(
      [&] { return calcLog().find("Set reconnecting state for  stream E2E_FUT_INFO") != std::string::npos; },
      kLimit))
      << calcLog();
  ASSERT_EQ(tqtest::sqlite3(pubFile(fut), "INSERT INTO session VALUES (2, 2, 0, 201, 301, 0)"), "");
  ASSERT_TRUE(startPublisher(fut));
  EXPECT_TRUE(tqtest::waitUntil([&] { return sameRows(fut); }, kLimit))
      << rowsOf(calcFile(fut), tables_[fut.scheme]) << calcLog();
  EXPECT_EQ(tqtest::sqlite3(calcFile(fut), "SELECT sess_id FROM session ORDER BY replID"),
            "200\n201");

  calculator_.signal(SIGINT);
  EXPECT_EQ(calculator_.wait(kLimit), 0) << calcLog();
  for (auto& p : publishers_) {
    p.second->signal(SIGTERM);
    EXPECT_EQ(p.second->wait(kLimit), 0) << p.first;
  }
}

}  // namespace
