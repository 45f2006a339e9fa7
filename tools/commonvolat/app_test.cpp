// The calculator's shell: the command line and the router connection string in-process, and
// the program TqCommonVolat run as a child process: exit codes and output, the stops by
// control signal and by the inherited exit event, and its loop on a real router.
#include "tools/commonvolat/app.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/wait_event.h"
#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "testing/temp_dir.h"

namespace volat {
namespace {

using namespace std::chrono_literals;

TEST(VolatCommandLine, TheIniSwitch) {
  struct Case {
    const char* argument;
    bool ok;
    const char* path;
  } cases[] = {
      {"/ini:x.ini", true, "x.ini"}, {"/INI:x.ini", true, "x.ini"}, {"/In:x.ini", true, "x.ini"},
      {"/i:x.ini", true, "x.ini"},   {"/:x.ini", true, "x.ini"},    {"/ini:", true, ""},
      {"-ini:x.ini", false, ""},     {"/inx:x.ini", false, ""},     {"/inix:x.ini", false, ""},
      {"/ini", false, ""},           {"ini:x.ini", false, ""},      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string path = "unchanged";
    EXPECT_EQ(parseIniSwitch(c.argument, &path), c.ok) << c.argument;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.argument;
    }
  }
}

TEST(VolatConnectionString, KeyLookupAndMasking) {
  std::string v;
  EXPECT_TRUE(connStrGetValue("appname = A; Port =3001,host", "port", &v));
  EXPECT_EQ(v, "3001");
  EXPECT_TRUE(connStrGetValue("appname = A; Port =3001,host", "HOST", &v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(connStrGetValue("portx=1;lrpcq_port=2", "port", &v));
  EXPECT_TRUE(connStrGetValue("portx=1;lrpcq_port=2", "lrpcq_port", &v));
  EXPECT_EQ(v, "2");

  EXPECT_EQ(connStrMasked("appname = A;password = secret;timeout = 1;"),
            "appname = A;password = ***;timeout = 1;");
  EXPECT_EQ(connStrMasked("PASSWORD=x,port=1"), "PASSWORD=***,port=1");
  EXPECT_EQ(connStrMasked("port=1;passwordless=1"), "port=1;passwordless=1");
}

// connectionString reads "options:mq" of the process INI.
TEST(VolatConnectionString, CompletedFromTheIni) {
  tqtest::TempDir dir("volatcs");
  struct Case {
    const char* mq;
    const char* expected;
  } cases[] = {
      {"connect=port = 4001\n", "port = 4001;appname = TqCommonVolat;timeout = 3000;host = 127.0.0.1;"},
      {"connect=lrpcq_port = 4002\n", "lrpcq_port = 4002;appname = TqCommonVolat;timeout = 3000;"},
      {"", "appname = TqCommonVolat;host = 127.0.0.1;port = 3001;timeout = 3000;"},
      {"appname=A\nhost=h\nport=5\nmqLocalPassword=pw\ntimeout=10\n",
       "appname = A;host = h;port = 5;password = pw;timeout = 10;"},
      {"mqLocalPassword=\nport=7\n", "appname = TqCommonVolat;host = 127.0.0.1;port = 7;timeout = 3000;"},
      // The separate keys do not complete a connect text; an empty item counts as missing.
      {"connect=APPNAME=X;PORT=1;HOST=h;TIMEOUT=5\nport=9\n", "APPNAME=X;PORT=1;HOST=h;TIMEOUT=5"},
      {"connect=appname=;port=1;\n", "appname=;port=1;appname = TqCommonVolat;timeout = 3000;host = 127.0.0.1;"},
  };
  for (const Case& c : cases) {
    std::string ini = dir.write("cs.ini", std::string("[options:mq]\n") + c.mq);
    ASSERT_EQ(TqIniOpen(ini.c_str()), 0u);
    {
      CVolatApp app;
      EXPECT_EQ(app.connectionString(), c.expected) << c.mq;
    }
    TqIniClose();
  }
}

// ------------------------------------------------------------------- the program

// A scratch directory with the program's INI; the program runs there.
class VolatProgram : public ::testing::Test {
 protected:
  // The five streams of the volatility (each on its own SQLite file), the log and the rest.
  std::string writeIni(const std::string& more) {
    std::string db = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + dir_.path() + "/";
    std::string text = "[tqsyslog]\nlogfile=" + log() +
                       "\nlogtoconsole=0\nlogtosyslog=0\nlogfilecache=0\n"
                       "[opt_common_stream]\nVOLAT_OPT_COMMON=x;" + db + "oc.db\n"
                       "[opt_info_stream]\nVOLAT_OPT_INFO=x;" + db + "oi.db\n"
                       "[fut_info_stream]\nVOLAT_FUT_INFO=x;" + db + "fi.db\n"
                       "[fut_common_stream]\nVOLAT_FUT_COMMON=x;" + db + "fc.db\n"
                       "[volat_coeff_stream]\nVOLAT_COEFF=x;" + db + "vc.db\n" + more;
    return dir_.write("volat.ini", text);
  }
  std::string log() const { return dir_.file("volat.log"); }
  std::string logText() const { return tqtest::readFileText(log()); }
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return tqtest::waitUntil([&] { return logText().find(text) != std::string::npos; }, limit);
  }
  bool start(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return program_.start(TQ_COMMONVOLAT_PATH, args, dir_.file("out.txt"), dir_.path(), env);
  }
  static size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
  // Options that keep the program trying a router nobody listens on, pausing long between.
  std::string noRouter() const {
    return "[options:mq]\nport=" + std::to_string(tqtest::freeLoopbackPort()) +
           "\nmqLocalPassword=secret\nreconnect_timeout=600000\n";
  }

  tqtest::TempDir dir_{"volatprog"};
  tqtest::ChildProcess program_;
};

TEST_F(VolatProgram, CommandLinesEndWithTheirCodesAndOutput) {
  std::string ini = writeIni("");  // five streams but no connection: the start fails later
  dir_.write("nostreams.ini", "[tqsyslog]\nlogfile=" + log() + "\nlogtoconsole=0\n");
  const std::string usage = "Usage:\nTqCommonVolat /ini:<ini-file-name>\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {{}, 3, ""},
      {{"-ini:nostreams.ini"}, 2, usage + "TqIniOpen Failed"},
      {{"/inx:nostreams.ini"}, 2, usage + "TqIniOpen Failed"},
      {{"/ini:"}, 2, "TqIniOpen Failed"},
      {{"/ini:nostreams.ini"}, 21, ""},
      {{"/INI:nostreams.ini", "ignored"}, 21, ""},
      {{"/In:nostreams.ini"}, 21, ""},
      {{"/i:nostreams.ini"}, 21, ""},
      {{"/:nostreams.ini"}, 21, ""},
  };
  for (const Case& c : cases) {
    std::string name = c.args.empty() ? "<none>" : c.args[0];
    std::remove(log().c_str());
    ASSERT_TRUE(start(c.args)) << name;
    EXPECT_EQ(program_.wait(60s), c.code) << name;
    EXPECT_EQ(program_.output(), c.output) << name;
    // Where the INI opened, the start failed for want of streams, with its lines.
    bool opened = c.code == 21;
    EXPECT_EQ(count(logText(), " Not all data stream for volat calc specified in ini"),
              opened ? 1u : 0u)
        << name;
    EXPECT_EQ(count(logText(), "tqerr 21=0x15 - 'NOT_OK!';Cannot init application"),
              opened ? 1u : 0u)
        << name;
  }
}

// The help switches print the usage and end with 0, before any INI is looked for.
TEST_F(VolatProgram, HelpSwitchesPrintTheUsage) {
  for (const char* help : {"--help", "-h", "/?"}) {
    ASSERT_TRUE(start({help})) << help;
    EXPECT_EQ(program_.wait(60s), 0) << help;
    const std::string out = program_.output();
    EXPECT_EQ(out.rfind("Usage:\nTqCommonVolat /ini:<ini-file-name>\n", 0), 0u) << help << out;
    for (const char* section : {"[options:app]", "[options:mq]", "[tqsyslog]"})
      EXPECT_NE(out.find(section), std::string::npos) << help << section << out;
    EXPECT_EQ(out.find("TqIniOpen Failed"), std::string::npos) << help << out;
  }
}

// A log file whose directory cannot be made stops the start with 13 and a line naming it,
// instead of a calculator that runs without its log.
TEST_F(VolatProgram, ALogDirectoryThatCannotBeMadeEndsWith13) {
  dir_.write("file", "");
  const std::string logFile = dir_.file("file") + "/sub/volat.log";
  dir_.write("badlog.ini", "[tqsyslog]\nlogfile=" + logFile + "\nlogtoconsole=0\n");
  ASSERT_TRUE(start({"/ini:badlog.ini"}));
  EXPECT_EQ(program_.wait(60s), 13);
  EXPECT_NE(program_.output().find("key 'logfile';value '" + logFile + "';directory '" +
                                   dir_.file("file") + "/sub' cannot be used: Not a directory"),
            std::string::npos)
      << program_.output();
}

TEST_F(VolatProgram, ALogOffIsIgnoredAndAnInterruptStops) {
  writeIni(noRouter());
  ASSERT_TRUE(start({"/ini:volat.ini"}));
  ASSERT_TRUE(waitLog("Couldn't connect to the router")) << logText();
  // The connection string is logged with its password masked.
  EXPECT_NE(logText().find("password = ***;"), std::string::npos) << logText();
  EXPECT_EQ(logText().find("secret"), std::string::npos);
  program_.signal(SIGHUP);
  ASSERT_TRUE(waitLog(" Handler routine has been set ")) << logText();
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(logText().find("Request for stop received"), std::string::npos);
  program_.signal(SIGINT);
  EXPECT_EQ(program_.wait(60s), 0) << logText();
  EXPECT_EQ(count(logText(), "Request for stop received;type 0"), 1u);
}

TEST_F(VolatProgram, TheInheritedExitEventStopsIt) {
  writeIni(noRouter());
  platform::EventFd exitEvent;
  ASSERT_TRUE(exitEvent.create(true, false));
  // The child inherits the descriptor, as the program monitor hands it over.
  ASSERT_EQ(fcntl(exitEvent.fd(), F_SETFD, 0), 0);
  ASSERT_TRUE(start({"/ini:volat.ini"},
                    {{platform::kExitEventVariable, platform::exitEventText(exitEvent.fd())}}));
  ASSERT_TRUE(waitLog("Couldn't connect to the router")) << logText();
  EXPECT_NE(logText().find("Got EXTERN_EXIT_EVENT"), std::string::npos);
  ASSERT_TRUE(exitEvent.set());
  EXPECT_EQ(program_.wait(60s), 0) << logText();
}

TEST_F(VolatProgram, AnOverlongExitEventValueIsIgnored) {
  writeIni(noRouter());
  ASSERT_TRUE(start({"/ini:volat.ini"},
                    {{platform::kExitEventVariable, std::string(34, '1')}}));
  ASSERT_TRUE(waitLog("Couldn't connect to the router")) << logText();
  EXPECT_NE(logText().find("Exit event variable too long, ignored;length 34"), std::string::npos);
  EXPECT_NE(logText().find("Created EXTERN_EXIT_EVENT"), std::string::npos);
  program_.signal(SIGTERM);
  EXPECT_EQ(program_.wait(60s), 0) << logText();
  EXPECT_EQ(count(logText(), "Request for stop received;type 6"), 1u);
}

// The loop on a real router: the streams' services are not there, so each pass tries to open
// them again; a stop ends the loop in order.
TEST_F(VolatProgram, TheLoopRunsOnARouterAndStopsInOrder) {
  tqtest::RouterTree tree(ROUTER_PROGRAM, "", dir_.path());
  auto& root = tree.addRoot("R");
  ASSERT_TRUE(tree.start(root));
  writeIni("[options:mq]\nconnect=" + root.tcp("Volat") + "\nrepl_reconnect_timeout=200\n");
  ASSERT_TRUE(start({"/ini:volat.ini"}));
  // Two passes over the streams: each open fails and is tried again.
  ASSERT_TRUE(tqtest::waitUntil(
      [&] { return count(logText(), "Couldn't open repl-datastream;datastream VOLAT_COEFF") >= 2; },
      60s))
      << logText();
  EXPECT_TRUE(program_.running());
  program_.signal(SIGINT);
  EXPECT_EQ(program_.wait(60s), 0) << logText();
  EXPECT_NE(logText().find("Unbind volat vm repl server due to mq-error"), std::string::npos);
  EXPECT_EQ(logText().find("Couldn't connect to the router"), std::string::npos);
  tree.stopAll();
}

}  // namespace
}  // namespace volat
