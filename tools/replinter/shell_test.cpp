// The shell's pure parts: the router connection string built from "options:mq", the option
// search, the masked password of its log lines, and the command-line options.
#include "tools/replinter/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repl/shared/time_profiler.h"
#include "testing/log_capture.h"

namespace nm_TqReplInter {
namespace {

MqKeys connectOnly(const std::string& connect) {
  MqKeys keys;
  keys.connect = connect;
  // The separate keys are never read with "connect"; values here must not show.
  keys.appname = "Other";
  keys.port = "1";
  keys.host = "10.0.0.1";
  keys.timeout = "9";
  return keys;
}

TEST(ReplInterShell, BuildsTheConnectionString) {
  struct Case {
    MqKeys keys;
    const char* expected;
  };
  MqKeys defaults;
  MqKeys withPassword;
  withPassword.password = "pw";
  withPassword.port = "3100";
  const Case cases[] = {
      {defaults, "appname = TqReplInter;host = 127.0.0.1;port = 3000;timeout = 3000;"},
      {withPassword,
       "appname = TqReplInter;host = 127.0.0.1;port = 3100;password = pw;timeout = 3000;"},
      // A local-queue port and an application name: only the time-out is added.
      {connectOnly("LRPCQ_PORT=3001;APPNAME=x"), "LRPCQ_PORT=3001;APPNAME=x;timeout = 3000;"},
      // Everything given: unchanged.
      {connectOnly("host=h;port=1;timeout=5;appname=a"), "host=h;port=1;timeout=5;appname=a"},
      // Nothing given: every part with its fixed value.
      {connectOnly("password=p;"),
       "password=p;appname = TqReplInter;timeout = 3000;port = 3000;host = 127.0.0.1;"},
      // A present but empty value counts as missing.
      {connectOnly("appname=;lrpcq_port=7;timeout = 10"),
       "appname=;lrpcq_port=7;timeout = 10;appname = TqReplInter;"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildMqOptions(c.keys), c.expected) << c.keys.connect;
}

TEST(ReplInterShell, OptionSearchFollowsItsItems) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
    const char* value;
  };
  const Case cases[] = {
      {"appname = A;host=h", "appname", true, "A"},
      {"  \tHOST =  h1 ;port=2", " host ", true, "h1 "},  // blanks around, value's tail kept
      {"a=1,port=5,host=h", "port", true, "5"},           // ',' separates too
      {"name;port=5", "name", true, ""},                  // present without value
      {"name ,port=5", "name", true, ""},
      {"portx=1;port=2", "port", true, "2"},              // "portx" is another item
      {"lrpcq_port=1", "port", false, ""},
      {"port", "port", false, ""},                        // neither ';', ',' nor '='
      {"", "port", false, ""},
      {"a=1;b=2;", "b", true, "2"},
      {"appname=first;appname=second", "appname", true, "first"},
  };
  for (const Case& c : cases) {
    std::string value = "untouched";
    EXPECT_EQ(FindConnOption(c.text, c.name, &value), c.found) << c.text << " / " << c.name;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.text << " / " << c.name;
    }
  }
}

TEST(ReplInterShell, LogLinesMaskThePassword) {
  EXPECT_EQ(MaskMqOptions("appname = A;password = secret;timeout = 3;"),
            "appname = A;password = ***;timeout = 3;");
  EXPECT_EQ(MaskMqOptions("PASSWORD=s1,Password =s2"), "PASSWORD=***,Password =***");
  EXPECT_EQ(MaskMqOptions("password;passwordx=1;host=h"), "password;passwordx=1;host=h");
  EXPECT_EQ(MaskMqOptions("password="), "password=");
}

TEST(ReplInterShell, CommandLineOptions) {
  std::vector<std::string> words = {"prog", "/ini:Lower/Case.ini", "-N:", "/install", "-Nx:y",
                                    "/SERVICEX", "/n:Name2"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  const int argc = static_cast<int>(argv.size());
  std::string v;
  ASSERT_TRUE(FindCmdOption(argc, argv.data(), "INI", true, &v));
  EXPECT_EQ(v, "Lower/Case.ini");  // the value keeps its case
  ASSERT_TRUE(FindCmdOption(argc, argv.data(), "N", true, &v));
  EXPECT_EQ(v, "");  // the first "/N:" counts, empty
  EXPECT_TRUE(FindCmdOption(argc, argv.data(), "INSTALL", false, nullptr));
  EXPECT_FALSE(FindCmdOption(argc, argv.data(), "UNINSTALL", false, nullptr));
  EXPECT_FALSE(FindCmdOption(argc, argv.data(), "SERVICE", false, nullptr));
  EXPECT_FALSE(FindCmdOption(argc, argv.data(), "INSTALL", true, nullptr));
}

TEST(ReplInterShell, ProfilerReportsAndFlagsARestartedCounter) {
  tqtest::LogCapture log;
  nm_TqReplShared::TimeProfiler p(true);
  for (const char* name : {"int1", "int2", "int3", "int4"}) p.Register(name);
  p.Start(0);
  p.Stop(0);
  p.Start(0);
  p.Stop(0);
  p.Start(0);
  p.Start(0);  // started twice: logged, zeroed, started again
  EXPECT_TRUE(log.logged({"***TP***", "Counter 'int1' has already started"}));
  EXPECT_EQ(p.count(0), 0u);
  p.Stop(0);
  p.Start(1);
  p.Stop(1);
  p.Start(1);
  p.Stop(1);
  const std::string line = p.Report();
  EXPECT_NE(line.find("int1: "), std::string::npos);
  EXPECT_EQ(line.find("int1: ", 0), 0u);
  EXPECT_NE(line.find(" mcs  int2: "), std::string::npos);
  EXPECT_NE(line.find("int2: "), std::string::npos);
  EXPECT_NE(line.find(" (2 x "), std::string::npos);  // two runs of int2 show their average
  EXPECT_NE(line.find("int4: 0.00 mcs"), std::string::npos);
  EXPECT_TRUE(log.logged({"***TP***", "int3: 0.00 mcs"}));
  for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p.count(i), 0u);  // the report resets
}

}  // namespace
}  // namespace nm_TqReplInter
