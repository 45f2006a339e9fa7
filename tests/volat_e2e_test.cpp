// The volatility calculator end to end on a two-node tree: five publisher programs
// (TqTestReplPublisher) on the root R serve the market's stream kinds from SQLite files, and
// TqCommonVolat on C below it subscribes to them, each into a SQLite file of its own. The
// calculator's files come to hold the publishers' rows (read with the sqlite3 tool); an online
// change reaches them; a publisher stopped and started again with more rows is caught up, and
// no stored row is lost meanwhile.
//
// The volatility output: a replication client of the test subscribes to the calculator's
// datastream through the routers into a SQLite file, and the python3 oracle
// (tools/commonvolat/testdata/volat_market_oracle.py) checks the published rows against the
// publishers' files; a futures price change is published, a pass that finds the same values
// publishes no revision, and a restart publishes under the next life number, after which the
// subscriber holds only the new rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TqReplClient.h"
#include "TqSys.h"
#include "platform/clock.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"
#include "tools/commonvolat/testing/input_schemes.h"
#include "tools/commonvolat/testing/oracle.h"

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

// A replication client of the test: one datastream into a SQLite file through the DB storage
// (which empties its tables when the server's life number changes), reopened whenever the
// server closed it. pump() runs the client for one short receive.
class Subscriber {
 public:
  Subscriber(const std::string& connect, std::string stream, std::string dbConnect)
      : stream_(std::move(stream)), dbConnect_(std::move(dbConnect)) {
    EXPECT_EQ(TqReplStartup(), 0u);
    EXPECT_EQ(TqMQCreateConnection(&conn_), 0u);
    int fatal = 0;
    EXPECT_EQ(TqMQConnectEx(conn_, connect.c_str(), 5000, &fatal), 0u);
    EXPECT_EQ(TqReplCreateDatastream(&ds_), 0u);
  }
  ~Subscriber() {
    TqReplFreeDatastream(ds_);
    TqMQFreeConnection(conn_);
    TqReplCleanup();
  }

  void pump() {
    int32_t state = 0;
    TqReplGetDatastreamState(ds_, &state);
    if (state <= 1) {
      if (state == 1) TqReplCloseDatastream(ds_);
      TqReplOpenDatastreamDB(ds_, conn_, stream_.c_str(), 0x1, dbConnect_.c_str(), &onEvent, this,
                             nullptr);
    }
    TqMessage* msg = nullptr;
    if (TqMQGetMsg(conn_, &msg, 20) == 0 && msg) {
      TqReplProcessMessage(conn_, msg);
      TqMsgFreeMessage(msg);
    }
    TqReplProcessMessage(conn_, nullptr);
  }
  bool online() {
    int32_t state = 0;
    return TqReplGetDatastreamState(ds_, &state) == 0 && state == 35;
  }
  // The life number of the scheme the server sent; 0 without one.
  uint32_t serverLifeNumber() {
    TqDBScheme* scheme = nullptr;
    uint32_t life = 0;
    if (TqReplGetDatastreamSrvScheme(ds_, &scheme) == 0 && scheme) {
      TqSchemeGetLifeNum(scheme, &life);
      TqSchemeFreeScheme(scheme);
    }
    return life;
  }

 private:
  static TqErr onEvent(TqDBRecord*, size_t, TqMessage*, void*) { return 0; }

  std::string stream_, dbConnect_;
  TQMQ_CONN_HANDLE conn_ = 0;
  TqReplStream* ds_ = nullptr;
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

  // Runs a statement at a publisher, which then posts what changed; the publisher's result.
  uint32_t command(const std::string& scheme, const std::string& sql) {
    TQMQ_CONN_HANDLE conn = 0;
    EXPECT_EQ(TqMQCreateConnection(&conn), 0u);
    int fatal = 0;
    EXPECT_EQ(TqMQConnectEx(conn, root().tcp("E2E").c_str(), 5000, &fatal), 0u);
    TqMessage* msg = nullptr;
    EXPECT_EQ(TqMsgCreateMessage(&msg), 0u);
    TqMsgSetFieldStr(msg, "Tq_Category", "TqTestReplPublisher");
    TqMsgSetFieldStr(msg, "Tq_To", (root().name + ".Pub" + scheme).c_str());
    TqMsgSetBodyStr(msg, sql.c_str());
    TqMessage* reply = nullptr;
    uint32_t result = 1;
    EXPECT_EQ(TqMQSendMsg(conn, msg, &reply, 30000), 0u);
    TqMsgFreeMessage(msg);
    if (reply) {
      size_t size = sizeof result;
      EXPECT_EQ(TqMsgCopyBody(reply, &result, &size), 0u);
      TqMsgFreeMessage(reply);
    }
    TqMQFreeConnection(conn);
    return result;
  }

  // The two-node tree with the publishers of the five kinds on R, each starting with its rows.
  void startMarket(const std::map<std::string, std::string>& rows) {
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
      ASSERT_EQ(tqtest::sqlite3(pubFile(k), ddl + rows.at(k.scheme)), "") << k.scheme;
      ASSERT_TRUE(startPublisher(k)) << k.scheme << publishers_[k.scheme]->output();
    }
  }

  // The calculator's INI on C: its streams each in a file of its own, and the extra text.
  void writeCalculatorIni(const std::string& extra) {
    std::string db = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;");
    std::string ini = "[tqsyslog]\nlogfile=" + dir_.file("volat.log") +
                      "\nlogtoconsole=0\nlogtosyslog=0\nlogfilecache=0\n"
                      "[options:mq]\nconnect=" + tree_.node("C").tcp("Volat") +
                      "\nrepl_reconnect_timeout=300\nreconnect_timeout=300\n";
    for (const Kind& k : kKinds)
      ini += std::string("[") + k.section + "]\n" + k.stream + "=x;" + db + calcFile(k) + "\n";
    dir_.write("volat.ini", ini + extra);
  }
  bool startCalculator() {
    return calculator_.start(TQ_COMMONVOLAT_PATH, {"/ini:volat.ini"}, dir_.file("volat.out"),
                             dir_.path());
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
  startMarket(kRows);
  if (HasFatalFailure()) return;
  RouterTree::Node& r = root();
  // The calculator on C, its streams each in a file of its own.
  writeCalculatorIni("");
  ASSERT_TRUE(startCalculator());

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

// The market of the output's test: futures 4001 (base 4000, a skewed smile) with a call and a
// put, futures 4101 (base 4100, no coefficients: the flat smile of 50, clamped to 40 by its
// instrument) with a call, an expired call on 4001 whose values do not move with the clock,
// and an option on futures 4201, whose base 4200 has no instrument row (no data, no row).
const std::map<std::string, std::string> kOutputMarket = {
    {"OptCommon",
     "INSERT INTO common VALUES (1, 1, 0, 5001, 300, '2026-12-14 10:00:00.000');"
     "INSERT INTO common VALUES (2, 2, 0, 5002, 300, '2026-12-14 10:00:01.000');"},
    {"OPTINFO",
     "INSERT INTO opt_sess_contents VALUES (1, 1, 0, 300, 5001, 4001, '0', 0, '120000', '10', "
     "'2', '2027-03-15 00:00:00.000', 4000, 'V', 2);"
     "INSERT INTO opt_sess_contents VALUES (2, 2, 0, 300, 5002, 4001, '0', 1, '130000', '10', "
     "'2', '2027-03-15 00:00:00.000', 4000, 'V', 2);"
     "INSERT INTO opt_sess_contents VALUES (3, 3, 0, 300, 5003, 4101, '0', 0, '80000', '5', "
     "'1', '2027-06-15 00:00:00.000', 4100, 'V', 2);"
     "INSERT INTO opt_sess_contents VALUES (4, 4, 0, 300, 5004, 4001, '0', 0, '125000', '1', "
     "'1', '2020-01-15 00:00:00.000', 4000, 'V', 2);"
     "INSERT INTO opt_sess_contents VALUES (5, 5, 0, 300, 5005, 4201, '0', 0, '100', '1', "
     "'1', '2027-01-15 00:00:00.000', 4200, 'V', 2);"},
    {"FUTINFO",
     "INSERT INTO session VALUES (1, 1, 0, 200, 300, 0);"
     "INSERT INTO fut_instruments VALUES (1, 1, 0, 4000, '1', '200');"
     "INSERT INTO fut_instruments VALUES (2, 2, 0, 4100, '10', '40');"},
    {"FutCommon",
     "INSERT INTO common VALUES (1, 1, 0, 4001, 200, '125010', '124990', '125005', "
     "'2026-12-14 10:00:00.000');"
     "INSERT INTO common VALUES (2, 2, 0, 4101, 200, '81234.5', '81000', '81200', "
     "'2026-12-14 10:00:00.000');"
     "INSERT INTO common VALUES (3, 3, 0, 4201, 200, '100', '100', '100', "
     "'2026-12-14 10:00:00.000');"},
    {"MISC", "INSERT INTO volat_coeff VALUES (1, 1, 0, 4000, '0.1', '30', '5', '2', '-3', '4');"},
};

TEST_F(VolatEndToEnd, TheVolatilityOutputPublishesTheOraclesRows) {
  const std::string python = TQ_PYTHON3;
  VOLAT_REQUIRE_ORACLE(python, "the published rows");
  startMarket(kOutputMarket);
  if (HasFatalFailure()) return;
  writeCalculatorIni(
      "[options:app]\nrecalc_timeout=300\n"
      "[options:repl]\nvolatstream=E2E_VOLAT;ignored\n"
      "[dbscheme:replvolat]\nlifenumber=7\n");
  // The seconds the oracle tries are read from the calculator's own clock (time() answers from
  // the kernel's coarse clock, a second behind just after each rollover).
  const time_t from = platform::wallTime().tv_sec;
  ASSERT_TRUE(startCalculator());

  const std::string published = dir_.file("sub_volat.db");
  Subscriber sub(root().tcp("Sub"), "E2E_VOLAT",
                 std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + published);
  auto query = [&](const std::string& sql) { return tqtest::sqlite3(published, sql); };
  auto liveRows = [&] { return query("SELECT count(*) FROM volat WHERE replAct = 0"); };
  auto topRevision = [&] { return std::stoll("0" + query("SELECT max(replRev) FROM volat")); };
  auto revisionOf = [&](int isin) {
    return std::stoll("0" + query("SELECT replRev FROM volat WHERE replAct = 0 AND isin_id = " +
                                  std::to_string(isin)));
  };
  auto pumpUntil = [&](auto check) {
    return tqtest::waitUntil(
        [&] {
          sub.pump();
          return check();
        },
        kLimit);
  };
  auto oracle = [&] {
    std::string out = dir_.file("oracle.out");
    std::string cmd = python + " " + TQ_VOLAT_TESTDATA + "/volat_market_oracle.py" +
                      " --optinfo " + pubFile(kKinds[1]) + " --futinfo " + pubFile(kKinds[2]) +
                      " --futcommon " + pubFile(kKinds[3]) + " --coeff " + pubFile(kKinds[4]) +
                      " --published " + published + " --from " + std::to_string(from) +
                      " --to " + std::to_string(platform::wallTime().tv_sec) + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return tqtest::readFileText(out);
  };

  // The four series with data, as the oracle computes them, under life number 7 + 1, which
  // the calculator wrote to its INI.
  ASSERT_TRUE(pumpUntil([&] { return sub.online() && liveRows() == "4"; }))
      << query("SELECT isin_id, sess_id FROM volat") << calcLog();
  EXPECT_EQ(oracle(), "ok 4\n") << calcLog();
  EXPECT_EQ(sub.serverLifeNumber(), 8u);
  EXPECT_NE(tqtest::readFileText(dir_.file("volat.ini")).find("lifenumber=8"), std::string::npos);
  EXPECT_NE(calcLog().find("no data for volat; isin 5005 sess_id 300"), std::string::npos);

  // A new futures price reaches both options of its session.
  long long top = topRevision();
  ASSERT_EQ(command("FutCommon", "UPDATE common SET cur_kotir = '126020', replRev = 4 WHERE replID = 1"),
            0u);
  ASSERT_TRUE(pumpUntil([&] { return revisionOf(5001) > top && revisionOf(5002) > top; }))
      << calcLog();
  EXPECT_EQ(oracle(), "ok 4\n") << calcLog();

  // A record that names the expired series: its pass finds the same values and publishes
  // nothing. A later change of another series shows that the subscriber is up to date: the
  // expired series keeps its revision and the table moved by one revision only.
  top = topRevision();
  const long long expired = revisionOf(5004);
  size_t seen = calcLog().size();
  ASSERT_EQ(command("OptCommon",
                    "INSERT INTO common VALUES (3, 3, 0, 5004, 300, '2026-12-14 10:00:02.000')"),
            0u);
  ASSERT_TRUE(pumpUntil([&] {
    std::string log = calcLog();
    size_t record = log.find("OnNewOptCommonRec", seen);
    return record != std::string::npos &&
           log.find("Process list size begin", record) != std::string::npos;
  })) << calcLog();
  ASSERT_EQ(command("FutCommon", "UPDATE common SET cur_kotir = '81500', replRev = 5 WHERE replID = 2"),
            0u);
  ASSERT_TRUE(pumpUntil([&] { return revisionOf(5003) > top; })) << calcLog();
  EXPECT_EQ(topRevision(), top + 1);
  EXPECT_EQ(revisionOf(5004), expired);
  EXPECT_EQ(oracle(), "ok 4\n") << calcLog();
  top = topRevision();

  // A restart publishes under the next life number; the subscriber empties its table and holds
  // only the rows of the new life.
  calculator_.signal(SIGINT);
  ASSERT_EQ(calculator_.wait(kLimit), 0) << calcLog();
  EXPECT_NE(tqtest::readFileText(dir_.file("volat.ini")).find("lifenumber=8"), std::string::npos);
  ASSERT_TRUE(startCalculator());
  ASSERT_TRUE(pumpUntil([&] {
    return sub.serverLifeNumber() == 9 && sub.online() && liveRows() == "4";
  })) << query("SELECT isin_id, replRev FROM volat") << calcLog();
  // Only the new life's rows: four inserts, none of the revisions before the restart.
  EXPECT_EQ(query("SELECT count(*) FROM volat"), "4");
  EXPECT_LE(topRevision(), 4);
  EXPECT_LT(topRevision(), top);
  EXPECT_EQ(oracle(), "ok 4\n") << calcLog();

  calculator_.signal(SIGINT);
  EXPECT_EQ(calculator_.wait(kLimit), 0) << calcLog();
  for (auto& p : publishers_) {
    p.second->signal(SIGTERM);
    EXPECT_EQ(p.second->wait(kLimit), 0) << p.first;
  }
}

// The market of the VM's test (the positions are a sixth kind, only the VM reads them): futures
// 4001 (roubles) and 4101 (priced in dollars), a call on each with a margin (5001, 5003) and a
// call without the margin bit (5002); the three information streams carry the same system event
// of session 200. Client C3 holds only the option 5001, so its futures row holds only vm_opt.
const Kind kPositionKind = {"position_stream", "POS", "E2E_POS"};
const std::map<std::string, std::string> kVmMarket = {
    {"OptCommon",
     "INSERT INTO common VALUES (1, 1, 0, 5001, 300, '2026-12-14 10:00:00.000');"
     "INSERT INTO common VALUES (2, 2, 0, 5002, 300, '2026-12-14 10:00:00.000');"
     "INSERT INTO common VALUES (3, 3, 0, 5003, 300, '2026-12-14 10:00:00.000');"},
    {"OPTINFO",
     "INSERT INTO opt_sess_contents VALUES (1, 1, 0, 300, 5001, 4001, '2350', 0, '120000', '10', "
     "'2', '2027-03-15 00:00:00.000', 4000, 'V', 2);"
     "INSERT INTO opt_sess_contents VALUES (2, 2, 0, 300, 5002, 4001, '0', 1, '130000', '10', "
     "'2', '2027-03-15 00:00:00.000', 4000, 'V', 0);"
     "INSERT INTO opt_sess_contents VALUES (3, 3, 0, 300, 5003, 4101, '1200', 0, '80000', '5', "
     "'1', '2027-06-15 00:00:00.000', 4100, 'U', 6);"
     "INSERT INTO opt_intercl_info VALUES (1, 1, 0, 5001, 'C3', '12.5');"
     "INSERT INTO sys_events VALUES (1, 1, 0, 77, 200, 1);"},
    {"FUTINFO",
     "INSERT INTO session VALUES (1, 1, 0, 200, 300, 0);"
     "INSERT INTO fut_ts_cons VALUES (1, 1, 0, '2026-12-13 00:00:00.000', "
     "'2026-12-14 00:00:00.000');"
     "INSERT INTO fut_vcb VALUES (1, 1, 0, 'V', 'RUR', ''), (2, 2, 0, 'U', 'USR', '');"
     "INSERT INTO usd_online VALUES (1, 1, 0, 1, '76.4521');"
     "INSERT INTO fut_sess_contents VALUES (1, 1, 0, 200, 4001, '10', '6.6', "
     "'2027-03-15 00:00:00.000', 0, '0', 0, '6.5', 1, 'V', '0', '0');"
     "INSERT INTO fut_sess_contents VALUES (2, 2, 0, 200, 4101, '5', '0.7', "
     "'2027-06-15 00:00:00.000', 0, '0', 0, '0.7', 1, 'U', '0.01', '0.1');"
     "INSERT INTO fut_intercl_info VALUES (1, 1, 0, 4001, 'C1', '120.5');"
     "INSERT INTO fut_instruments VALUES (1, 1, 0, 4000, '1', '200');"
     "INSERT INTO fut_instruments VALUES (2, 2, 0, 4100, '10', '40');"
     "INSERT INTO sys_events VALUES (1, 1, 0, 77, 200, 1);"},
    {"FutCommon",
     "INSERT INTO common VALUES (1, 1, 0, 4001, 200, '125010', '124990', '125005', "
     "'2026-12-14 10:00:00.000');"
     "INSERT INTO common VALUES (2, 2, 0, 4101, 200, '81234.5', '81000', '81200', "
     "'2026-12-14 10:00:00.000');"},
    {"MISC", "INSERT INTO volat_coeff VALUES (1, 1, 0, 4000, '0.1', '30', '5', '2', '-3', '4');"},
    {"POS",
     "INSERT INTO position VALUES (1, 1, 0, 4001, 'C1', 0, 3, 5, 2, '1966500', '1966500');"
     "INSERT INTO position VALUES (2, 2, 0, 4001, 'C2', 0, -7, 0, 4, '-1400700.25', "
     "'-1400700.25');"
     "INSERT INTO position VALUES (3, 3, 0, 4101, 'C1', 0, 2, 1, 0, '0', '2051.3');"
     "INSERT INTO position VALUES (4, 4, 0, 5001, 'C1', 1, 4, 1, 0, '2500', '2500');"
     "INSERT INTO position VALUES (5, 5, 0, 5001, 'C3', 1, -2, 0, 1, '-2610.5', '-2610.5');"
     "INSERT INTO position VALUES (6, 6, 0, 5002, 'C1', 1, 1, 0, 0, '0', '0');"
     "INSERT INTO position VALUES (7, 7, 0, 5003, 'C1', 1, 3, 0, 0, '0', '100');"
     "INSERT INTO sys_events VALUES (1, 1, 0, 77, 200, 1);"},
};

TEST_F(VolatEndToEnd, TheVmOutputPublishesTheOraclesRows) {
  const std::string python = TQ_PYTHON3;
  VOLAT_REQUIRE_ORACLE(python, "the published rows");
  startMarket(kVmMarket);
  if (HasFatalFailure()) return;
  ASSERT_EQ(tqtest::sqlite3(pubFile(kPositionKind),
                            ddlOf("POS", &tables_["POS"]) + kVmMarket.at("POS")),
            "");
  ASSERT_TRUE(startPublisher(kPositionKind)) << publishers_["POS"]->output();
  const std::string db = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;");
  writeCalculatorIni("[options:app]\ncalculate_vm=1\nrecalc_timeout=300\nrecalc_vm_timeout=300\n"
                     "[options:repl]\nvolatstream=E2E_VOLAT\nvmstream=E2E_VM\n"
                     "[position_stream]\nE2E_POS=x;" + db + calcFile(kPositionKind) + "\n");
  ASSERT_TRUE(startCalculator());

  const std::string volatFile = dir_.file("sub_volat.db"), vmFile = dir_.file("sub_vm.db");
  Subscriber volat(root().tcp("SubVolat"), "E2E_VOLAT", db + volatFile);
  Subscriber vm(root().tcp("SubVm"), "E2E_VM", db + vmFile);
  auto query = [&](const std::string& file, const std::string& sql) {
    return tqtest::sqlite3(file, sql);
  };
  auto pumpUntil = [&](auto check) {
    return tqtest::waitUntil(
        [&] {
          volat.pump();
          vm.pump();
          return check();
        },
        kLimit);
  };
  // The published margins as the oracle prints them.
  auto published = [&] {
    std::string fut = query(vmFile,
                            "SELECT 'fut ' || isin_id || ' ' || sess_id || ' ' || client_code || "
                            "' vm=' || vm || ' vm_real=' || vm_real || ' vm_opt=' || vm_opt "
                            "FROM fut_vm WHERE replAct = 0");
    std::string opt = query(vmFile,
                            "SELECT 'opt ' || isin_id || ' ' || sess_id || ' ' || client_code || "
                            "' vm=' || vm || ' vm_real=' || vm_real FROM opt_vm WHERE replAct = 0");
    std::vector<std::string> lines;
    std::istringstream all(fut + "\n" + opt);
    for (std::string line; std::getline(all, line);)
      if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  // What the oracle computes from the publishers' files and the published option prices.
  auto oracle = [&] {
    std::string prices = dir_.write(
        "prices.txt", query(volatFile, "SELECT isin_id || ' ' || sess_id || ' ' || "
                                       "theor_price_limit || ' ' || theor_price FROM volat "
                                       "WHERE replAct = 0") + "\n");
    std::string out = dir_.file("vm_oracle.out");
    std::string cmd = python + " " + TQ_VOLAT_TESTDATA + "/vm_pass_oracle.py " +
                      pubFile(kKinds[2]) + " " + pubFile(kKinds[3]) + " " +
                      pubFile(kPositionKind) + " " + pubFile(kKinds[1]) + " " + prices + " > " +
                      out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return tqtest::readFileText(out);
  };
  auto liveRows = [&] {
    return query(vmFile, "SELECT (SELECT count(*) FROM fut_vm WHERE replAct = 0) || ' ' || "
                         "(SELECT count(*) FROM opt_vm WHERE replAct = 0)");
  };

  // Four futures rows (C3's of its option alone) and the two margin options' three rows.
  ASSERT_TRUE(pumpUntil([&] { return vm.online() && volat.online() && liveRows() == "4 3"; }))
      << published() << calcLog();
  EXPECT_EQ(published(), oracle()) << calcLog();
  EXPECT_NE(calcLog().find("VM. Now all vm streams are online and valid session is exist; "
                           "session (fut: 200, opt: 300) SysEventId 77"),
            std::string::npos);

  // A position changes: its series is computed again and the new margin published.
  auto revisionOf = [&](const std::string& where) {
    return std::stoll("0" + query(vmFile, "SELECT max(replRev) FROM fut_vm WHERE " + where));
  };
  long long before = revisionOf("isin_id = 4001 AND client_code = 'C2'");
  ASSERT_EQ(command("POS", "UPDATE position SET open_qty = -9, replRev = 8 WHERE replID = 2"), 0u);
  ASSERT_TRUE(pumpUntil([&] { return revisionOf("isin_id = 4001 AND client_code = 'C2'") > before; }))
      << calcLog();
  EXPECT_EQ(published(), oracle()) << calcLog();

  calculator_.signal(SIGINT);
  EXPECT_EQ(calculator_.wait(kLimit), 0) << calcLog();
  for (auto& p : publishers_) {
    p.second->signal(SIGTERM);
    EXPECT_EQ(p.second->wait(kLimit), 0) << p.first;
  }
}

}  // namespace
