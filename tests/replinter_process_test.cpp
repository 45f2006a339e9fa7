// TqReplInter as a process: its start and stop on a real router (testing/router_tree.h), the
// reconnection after the router is killed, the stop requests (SIGINT, the parent's exit event),
// the exit codes of failed starts, and its systemd unit. The program runs in a scratch
// directory; its process log and its standard output (where system-log entries are echoed) are
// read afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tqtest::RouterTree;

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class ReplInterProcess {
 public:
  ReplInterProcess() : dir_("tqreplinter") { mkdir(dir_.file("units").c_str(), 0755); }

  const tqtest::TempDir& dir() const { return dir_; }
  std::string log() const { return tqtest::TempDir::read(dir_.file("inter.log")); }
  std::string output() const { return process_.output(); }

  // The INI: the log into inter.log, the given "options:mq" keys and one in-stream that only
  // stores (its upstream does not exist, so it keeps trying to open).
  std::string writeIni(const std::string& mqKeys, const std::string& extra = "") {
    return dir_.write(
        "TqReplInter.ini",
        "[tqsyslog]\nlogfile=" + dir_.file("inter.log") +
            "\nlogtime=1\nlogtoconsole=0\nlogtosyslog=0\nlogfilecache=0\n"
            "[options:mq]\n" + mqKeys +
            "\n[streams]\ndefault_out_stream=0\nstream=NoSuchUpstream;;" + TQ_BINARY_DIR +
            "/bin/TqDBSQLite3;;" + dir_.file("s.db") + "\n" + extra);
  }

  void start(const std::vector<std::string>& args,
             std::vector<std::pair<std::string, std::string>> env = {}) {
    // No systemctl for the program under test: units are written to the scratch directory.
    env.push_back({"TQ_SYSTEMD_UNIT_DIR", dir_.file("units")});
    env.push_back({"PATH", "/nonexistent"});
    ASSERT_TRUE(process_.start(TQ_REPLINTER_PATH, args, dir_.file("stdout.txt"), dir_.path(), env));
  }
  int run(const std::vector<std::string>& args) {
    start(args);
    return wait();
  }
  bool waitForLog(const std::string& text, size_t count = 1) {
    return tqtest::waitUntil([&] { return occurrences(log(), text) >= count; }, 60s);
  }
  void signal(int sig) { process_.signal(sig); }
  // The exit code, or -1 when the process did not end in time (it is then killed).
  int wait(std::chrono::seconds limit = 60s) {
    const int code = process_.wait(limit);
    if (code < 0) {
      process_.signal(SIGKILL);
      process_.wait(10s);
    }
    return code;
  }

 private:
  tqtest::TempDir dir_;
  tqtest::ChildProcess process_;
};

class ReplInterOnRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<RouterTree>(ROUTER_PROGRAM, "", routerDir_.path());
    node_ = &tree_->addRoot("RI");
    ASSERT_TRUE(tree_->start(*node_));
    ASSERT_TRUE(RouterTree::waitForLog(*node_, "Nodename '" + node_->name + "' set", 60s));
  }
  void TearDown() override {
    if (tree_) tree_->stopAll();
  }

  tqtest::TempDir routerDir_{"tqreplinterrt"};
  std::unique_ptr<RouterTree> tree_;
  RouterTree::Node* node_ = nullptr;
};

TEST_F(ReplInterOnRouter, ConnectsAndEndsOnSigint) {
  ReplInterProcess p;
  p.writeIni("connect=" + node_->tcp("Inter") + "\nmsg_timeout=200");
  p.start({});
  ASSERT_TRUE(p.waitForLog("Connection with router established")) << p.log();
  EXPECT_TRUE(p.waitForLog("Couldn't start upstream opening;name 'NoSuchUpstream'")) << p.log();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(20s), 0) << p.log();
  const std::string log = p.log();
  EXPECT_NE(log.find("TqReplInter started not as service"), std::string::npos);
  EXPECT_NE(log.find("Request for stop process received;type 0"), std::string::npos);
  EXPECT_NE(log.find("MQ-connection closed"), std::string::npos);
  EXPECT_NE(log.find("TqReplInter stopped."), std::string::npos);
  EXPECT_NE(log.find("Statistics module was unregistered, module name Datastream@ReplInter"),
            std::string::npos);
}

TEST_F(ReplInterOnRouter, TheParentsExitEventEndsIt) {
  ReplInterProcess p;
  p.writeIni("connect=" + node_->tcp("Inter") + "\nmsg_timeout=200");
  // An inheritable event, named as the program monitor names it.
  const int event = eventfd(0, 0);
  ASSERT_GE(event, 0);
  char text[34];
  std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(static_cast<intptr_t>(event)));
  p.start({}, {{"ZemExitEvent", text}});
  ASSERT_TRUE(p.waitForLog("Connection with router established")) << p.log();
  EXPECT_EQ(p.log().find("exit event environment variable"), std::string::npos) << p.log();
  // The child shares the event: setting it here ends the program.
  const uint64_t one = 1;
  ASSERT_EQ(write(event, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(p.wait(20s), 0) << p.log();
  close(event);
  EXPECT_NE(p.log().find("TqReplInter stopped."), std::string::npos);
}

TEST_F(ReplInterOnRouter, AKilledRouterIsReconnectedAfterTheWait) {
  ReplInterProcess p;
  p.writeIni("connect=" + node_->tcp("Inter") + "\nmsg_timeout=200\nreconnect_timeout=300");
  p.start({});
  ASSERT_TRUE(p.waitForLog("Connection with router established")) << p.log();
  node_->process.signal(SIGKILL);
  node_->process.wait(10s);
  ASSERT_TRUE(p.waitForLog("Error in the TqMQGetMsg")) << p.log();
  ASSERT_TRUE(p.waitForLog("MQ-connection closed")) << p.log();
  ASSERT_TRUE(tree_->start(*node_));
  // The router may come back on another port; the program keeps to its INI's.
  ASSERT_TRUE(p.waitForLog("Connection with router established", 2)) << p.log();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(20s), 0) << p.log();
}

TEST(ReplInterProcessTest, AStopDuringTheReconnectWaitEndsItAtOnce) {
  ReplInterProcess p;
  // Nothing listens there; the password never shows in the log.
  const uint16_t port = tqtest::freeLoopbackPort();
  p.writeIni("port=" + std::to_string(port) + "\npassword=secret\ntimeout=500\n"
             "reconnect_timeout=3600000");
  p.start({});
  ASSERT_TRUE(p.waitForLog("Couldn't connect to the router;options")) << p.log();
  const auto before = std::chrono::steady_clock::now();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(30s), 0) << p.log();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  const std::string log = p.log();
  EXPECT_NE(log.find("password = ***;"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(ReplInterProcessTest, AFinalConnectFailureEndsWith13) {
  ReplInterProcess p;
  // An empty application name is refused for good by the MQ client.
  p.writeIni("connect=APPNAME=;PORT=1;HOST=127.0.0.1");
  p.start({});
  EXPECT_EQ(p.wait(30s), 13) << p.log();
  EXPECT_NE(p.log().find("Fatal error in connecting to router. Process stopped"),
            std::string::npos);
}

TEST(ReplInterProcessTest, FailedStartsEndWith1) {
  ReplInterProcess p;
  // No INI: the system log (echoed on standard output) says so.
  EXPECT_EQ(p.run({"/INI:" + p.dir().file("missing.ini")}), 1);
  EXPECT_NE(p.output().find("Couldn't open INI;file '" + p.dir().file("missing.ini")),
            std::string::npos)
      << p.output();
  // A stream configuration that cannot load.
  p.writeIni("port=1", "[stream:NoSuchUpstream]\nstream=[]\n");
  EXPECT_EQ(p.run({}), 1);
  EXPECT_NE(p.log().find("Couldn't bind repl server from section '[]'"), std::string::npos)
      << p.log();
  EXPECT_NE(p.log().find("Couldn't load stream(s) from INI"), std::string::npos) << p.log();
}

// The help switches print the usage and end with 0, before any INI is looked for (there is none
// in the directory).
TEST(ReplInterProcessTest, HelpSwitchesPrintTheUsage) {
  for (const char* help : {"--help", "-h", "/?"}) {
    ReplInterProcess p;
    EXPECT_EQ(p.run({help}), 0) << help;
    const std::string out = p.output();
    EXPECT_NE(out.find("Usage: TqReplInter [/INI:<ini file>]"), std::string::npos) << help << out;
    for (const char* item : {"/INSTALL", "/UNINSTALL", "/SERVICE", "/N:", "[options:mq]",
                             "[streams]", "[stream:<name>]"})
      EXPECT_NE(out.find(item), std::string::npos) << help << item << out;
    EXPECT_EQ(out.find("Couldn't open INI"), std::string::npos) << help << out;
  }
}

// A log file whose directory cannot be made stops the start with 13 and a line naming it,
// instead of a program that runs without its log.
TEST(ReplInterProcessTest, ALogDirectoryThatCannotBeMadeEndsWith13) {
  ReplInterProcess p;
  p.dir().write("file", "");
  const std::string logFile = p.dir().file("file") + "/sub/inter.log";
  const std::string ini =
      p.dir().write("bad.ini", "[tqsyslog]\nlogfile=" + logFile + "\nlogtoconsole=0\n");
  EXPECT_EQ(p.run({"/INI:" + ini}), 13);
  EXPECT_NE(p.output().find("key 'logfile';value '" + logFile + "';directory '" +
                            p.dir().file("file") + "/sub' cannot be used: Not a directory"),
            std::string::npos)
      << p.output();
}

TEST(ReplInterProcessTest, InstallsAndUninstallsItsUnit) {
  ReplInterProcess p;
  const std::string ini = p.writeIni("port=1");
  const std::string unit = p.dir().file("units/MyInter.service");
  EXPECT_EQ(p.run({"/INI:" + ini, "/n:MyInter", "-install"}), 0);
  const std::string text = tqtest::TempDir::read(unit);
  EXPECT_NE(text.find("ExecStart="), std::string::npos) << text;
  EXPECT_NE(text.find("\"/INI:" + ini + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"/n:MyInter\""), std::string::npos) << text;
  EXPECT_NE(text.find("/service"), std::string::npos) << text;
  EXPECT_EQ(text.find("install"), std::string::npos) << text;
  // An empty /N: keeps the default name.
  EXPECT_EQ(p.run({"/INI:" + ini, "/N:", "/INSTALL"}), 0);
  EXPECT_NE(p.log().find("Empty service name specified in command line"), std::string::npos);
  EXPECT_FALSE(tqtest::TempDir::read(p.dir().file("units/TqReplInter.service")).empty());
  // A name longer than 255 characters is refused, not cut: the default name stays.
  EXPECT_EQ(p.run({"/INI:" + ini, "/N:" + std::string(256, 'x'), "/UNINSTALL"}), 0);
  EXPECT_NE(p.log().find("Too long service name specified in command line;length 256"),
            std::string::npos);
  EXPECT_TRUE(tqtest::TempDir::read(p.dir().file("units/TqReplInter.service")).empty());
  EXPECT_EQ(p.run({"/INI:" + ini, "/N:MyInter", "/UNINSTALL"}), 0);
  EXPECT_TRUE(tqtest::TempDir::read(unit).empty());
}

}  // namespace
