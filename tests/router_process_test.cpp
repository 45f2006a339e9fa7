// The router process end to end: the test variant of the program (TqMQRouterTest, the real
// host with module doubles, tests/router_doubles/) run as a real process in a scratch
// directory, its exit code, standard output (where system-log entries are echoed) and process
// log looked at afterwards.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kRouter = ROUTER_TEST_VARIANT;

class RouterProcess {
 public:
  RouterProcess() : dir_("tqrouter") {}

  const tqtest::TempDir& dir() const { return dir_; }

  // An INI whose log goes to router.log in the scratch directory; extra holds further
  // sections and keys (written first, so "[TqMqRouter]" may be given there).
  std::string writeIni(const std::string& name, const std::string& extra) {
    return dir_.write(name, extra + "\n[tqsyslog]\nlogfile=" + dir_.file("router.log") +
                                "\nlogtime=0\nlogtoconsole=0\nlogtosyslog=0\nlogfilecache=0\n");
  }

  void start(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::string units = dir_.file("units");
    mkdir(units.c_str(), 0755);
    // No systemctl for the router under test: units are written to the scratch directory.
    ASSERT_TRUE(process_.start(kRouter, args, dir_.file("stdout.txt"),
                               cwd.empty() ? dir_.path() : cwd,
                               {{"TQ_SYSTEMD_UNIT_DIR", units}, {"PATH", "/nonexistent"}}));
  }

  // The exit code, or -1 when the process did not end in time (it is then killed).
  int wait(std::chrono::seconds limit = 60s) {
    int code = process_.wait(limit);
    if (code < 0) {
      process_.signal(SIGKILL);
      process_.wait(10s);
    }
    return code;
  }

  bool running() { return process_.running(); }

  void signal(int sig) { process_.signal(sig); }

  int run(const std::vector<std::string>& args, const std::string& cwd = "") {
    start(args, cwd);
    return wait();
  }

  std::string log() const { return tqtest::TempDir::read(dir_.file("router.log")); }
  std::string out() const { return process_.output(); }
  std::string unit(const std::string& name) const {
    return tqtest::TempDir::read(dir_.file("units/" + name + ".service"));
  }
  bool unitExists(const std::string& name) const {
    return access(dir_.file("units/" + name + ".service").c_str(), F_OK) == 0;
  }

  // Waits until the log holds the text (generous limit).
  bool waitForLog(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  tqtest::TempDir dir_;
  tqtest::ChildProcess process_;
};

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(RouterProcess, InvalidPortStopsBeforeAnyModuleIsLoaded) {
  for (const char* port : {"port=0", "port=65536", ""}) {
    RouterProcess router;
    std::string ini = router.writeIni("r.ini", std::string("[TqMqRouter]\n") + port);
    EXPECT_EQ(router.run({"/INI:" + ini}), 13) << port;
    std::string log = router.log();
    EXPECT_TRUE(has(log, "Incomin port in section [TqMqRouter] not specified.")) << log;
    EXPECT_TRUE(has(log, "Error in INI file")) << log;
    EXPECT_FALSE(has(log, "double ")) << "a module was loaded: " << log;
  }
}

TEST(RouterProcess, MissingDirectoryIsAnIniFailure) {
  RouterProcess router;
  EXPECT_EQ(router.run({"/DIR:" + router.dir().file("no-such-dir")}), 13);
  EXPECT_TRUE(has(router.out(), "Couldn't open INI;error 0xD;path '" +
                                    router.dir().file("no-such-dir") +
                                    "';reason 'No such file or directory'"))
      << router.out();
}

TEST(RouterProcess, MissingIniNamesThePathTriedAndWhy) {
  RouterProcess router;
  const std::string ini = router.dir().file("absent.ini");
  EXPECT_EQ(router.run({"/INI:" + ini}), 13);
  EXPECT_TRUE(has(router.out(), "Couldn't open INI;error 0x")) << router.out();
  EXPECT_TRUE(has(router.out(), ";path '" + ini + "';reason 'No such file or directory'"))
      << router.out();
}

// A log in a directory that cannot be made is a configuration error at start, not a router
// that runs without a log; a directory that is only missing is made.
TEST(RouterProcess, LogDirectoryThatCannotBeMadeStopsTheStart) {
  RouterProcess router;
  router.dir().write("plain", "a file, not a directory");
  const std::string logFile = router.dir().file("plain/sub/router.log");
  std::string ini = router.dir().write(
      "r.ini", "[TqMqRouter]\nport=1\n[tqsyslog]\nlogfile=" + logFile +
                   "\nlogtime=0\nlogtoconsole=0\nlogtosyslog=0\n");
  EXPECT_EQ(router.run({"/INI:" + ini}), 13);
  EXPECT_TRUE(has(router.out(), "Invalid INI value;section 'tqsyslog';key 'logfile';value '" +
                                    logFile + "';directory '" + router.dir().file("plain/sub") +
                                    "' cannot be used: Not a directory"))
      << router.out();

  RouterProcess made;
  const std::string deep = made.dir().file("new/deeper/router.log");
  ini = made.dir().write("r.ini", "[TqMqRouter]\nport=1\n[RouterDoubles]\nshutdown_with_calls=1\n"
                                  "shutdown_code=0\n[tqsyslog]\nlogfile=" + deep +
                                  "\nlogtime=0\nlogtoconsole=0\nlogtosyslog=0\n");
  EXPECT_EQ(made.run({"/INI:" + ini}), 0) << made.out();
  EXPECT_TRUE(has(tqtest::TempDir::read(deep), "TqMQRouter started.")) << made.out();
}

// A log directory that is there but cannot be written stops the start the same way.
TEST(RouterProcess, LogDirectoryThatCannotBeWrittenStopsTheStart) {
  // Root writes into a directory whatever its mode: only another user is refused.
  if (geteuid() == 0) GTEST_SKIP() << "root may write into a directory of mode 0555";
  RouterProcess router;
  const std::string locked = router.dir().file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  const std::string logFile = locked + "/router.log";
  // Should the directory be taken, the router stops by itself with 0.
  const std::string ini = router.dir().write(
      "r.ini", "[TqMqRouter]\nport=1\n[RouterDoubles]\nshutdown_with_calls=1\nshutdown_code=0\n"
               "[tqsyslog]\nlogfile=" + logFile + "\nlogtime=0\nlogtoconsole=0\nlogtosyslog=0\n");
  EXPECT_EQ(router.run({"/INI:" + ini}), 13);
  EXPECT_TRUE(has(router.out(), "Invalid INI value;section 'tqsyslog';key 'logfile';value '" +
                                    logFile + "';directory '" + locked +
                                    "' cannot be used: Permission denied"))
      << router.out();
}

// The help switches print the usage, with the INI file read by default, and touch nothing: no
// INI is looked for (there is none in the directory) and no log is written.
TEST(RouterProcess, HelpSwitchesPrintTheUsage) {
  for (const char* help : {"--help", "-h", "/?"}) {
    RouterProcess router;
    EXPECT_EQ(router.run({help}), 0) << help;
    const std::string out = router.out();
    EXPECT_TRUE(has(out, "Usage: TqMQRouterTest [/INI:<ini file>]")) << help << out;
    EXPECT_TRUE(has(out, "default: TqMQRouterTest.ini in the current directory")) << help << out;
    for (const char* sw : {"/DIR:", "/INSTALL", "/UNINSTALL", "/SERVICE", "/N:"})
      EXPECT_TRUE(has(out, sw)) << help << sw << out;
    EXPECT_FALSE(has(out, "Couldn't open INI")) << help << out;
  }
}

// Which INI the router reads shows in where its log goes: each INI names its own log file.
TEST(RouterProcess, IniFileResolution) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* expectedLog;  // the log file that must hold the port line
  };
  RouterProcess probe;
  const std::string d = probe.dir().path();
  std::vector<Case> cases = {
      {"no switch: the program's base name + .ini in the current directory", {}, "default.log"},
      {"an empty /INI: is ignored", {"/INI:"}, "default.log"},
      {"the last /INI: wins, its case kept", {"/INI:" + d + "/First.Ini", "-ini:" + d + "/Second.Ini"},
       "second.log"},
      {"/DIR: sets the directory the default is looked for in", {"/DIR:" + d + "/sub"}, "sub.log"},
  };
  mkdir((d + "/sub").c_str(), 0755);
  auto iniFor = [&](const std::string& path, const std::string& log) {
    probe.dir().write(path, "[TqMqRouter]\nport=0\n[tqsyslog]\nlogfile=" + d + "/" + log +
                                "\nlogtime=0\nlogtoconsole=0\nlogtosyslog=0\n");
  };
  iniFor("TqMQRouterTest.ini", "default.log");
  iniFor("First.Ini", "first.log");
  iniFor("Second.Ini", "second.log");
  iniFor("sub/TqMQRouterTest.ini", "sub.log");
  for (const Case& c : cases) {
    for (const char* log : {"default.log", "first.log", "second.log", "sub.log"})
      unlink((d + "/" + log).c_str());
    EXPECT_EQ(probe.run(c.args, d), 13) << c.what;
    std::string text = tqtest::TempDir::read(d + "/" + c.expectedLog);
    EXPECT_TRUE(has(text, "Incomin port")) << c.what << ": " << probe.out();
  }
}

TEST(RouterProcess, InstallAndUninstallWriteAndRemoveTheUnit) {
  RouterProcess router;
  std::string ini = router.writeIni("Odd%Name$.ini", "[TqMqRouter]\nport=1\n");
  // "/N:" without a name is refused and the default name stays; install wins over uninstall.
  EXPECT_EQ(router.run({"/N:", "/INI:" + ini, "/UNINSTALL", "/install"}), 0);
  EXPECT_TRUE(has(router.log(), "Incorrect command line argument. It was ignored;arg '/N:'"))
      << router.log();
  ASSERT_TRUE(router.unitExists("TqMqRouter"));
  std::string unit = router.unit("TqMqRouter");
  // systemd quoting: every token in double quotes, '%' and '$' doubled.
  std::string quotedIni = "\"/INI:" + router.dir().path() + "/Odd%%Name$$.ini\"";
  EXPECT_TRUE(has(unit, "ExecStart=\"" + std::string(kRouter) + "\"  \"/N:\" " + quotedIni +
                            " /service\n"))
      << unit;

  // A second install keeps the unit; uninstalling a missing service is not an error.
  EXPECT_EQ(router.run({"/INI:" + ini, "/INSTALL"}), 0);
  EXPECT_TRUE(has(router.log(), "Service for install already exists;service 'TqMqRouter'"));
  EXPECT_EQ(router.run({"/INI:" + ini, "-n:other", "/UNINSTALL"}), 0);
  EXPECT_TRUE(has(router.log(), "Service for uninstall not found;service 'OTHER'"));
  EXPECT_TRUE(router.unitExists("TqMqRouter"));

  EXPECT_EQ(router.run({"/INI:" + ini, "-UNINSTALL"}), 0);
  EXPECT_FALSE(router.unitExists("TqMqRouter"));
  EXPECT_TRUE(has(router.log(), "Service uninstalled;service 'TqMqRouter'"));
}

TEST(RouterProcess, ShutdownReleasesQueuedCallsUnrunAndGivesItsExitCode) {
  RouterProcess router;
  std::string ini = router.writeIni("r.ini", "[TqMqRouter]\nport=1\n[RouterDoubles]\n"
                                             "shutdown_with_calls=3\nshutdown_code=5\n"
                                             "grnt_result=4\n");
  EXPECT_EQ(router.run({"/INI:" + ini}), 5);
  std::string log = router.log();
  // A failing guaranteed delivery does not stop the start.
  EXPECT_TRUE(has(log, "Couldn't start GRNT-subsystem")) << log;
  EXPECT_TRUE(has(log, "TqMQRouter started.")) << log;
  EXPECT_TRUE(has(log, "Clear dedicated thread queue; sz 3")) << log;
  EXPECT_FALSE(has(log, "double call ran")) << log;
  EXPECT_TRUE(has(log, "TqMQRouter stopped.")) << log;
}

TEST(RouterProcess, SigintStopsAConsoleRouterAndSighupDoesNot) {
  RouterProcess router;
  std::string ini = router.writeIni("r.ini", "[TqMqRouter]\nport=1\n");
  router.start({"/INI:" + ini});
  ASSERT_TRUE(router.waitForLog("TqMQRouter started.")) << router.out();
  router.signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(router.running());
  router.signal(SIGINT);
  EXPECT_EQ(router.wait(), 0);
  std::string log = router.log();
  EXPECT_TRUE(has(log, "Request for stop process received;type 0")) << log;
  EXPECT_TRUE(has(log, "double ISNTSERVICE ''")) << log;
  EXPECT_FALSE(has(log, "type 5")) << log;
  EXPECT_TRUE(has(log, "TqMQRouter stopped.")) << log;
  // A clean stop leaves no counted object alive.
  EXPECT_FALSE(has(log, "class ")) << log;
}

TEST(RouterProcess, ServiceModeStopsOnSigtermAndReportsLeakedObjects) {
  RouterProcess router;
  std::string ini = router.writeIni("r.ini", "[TqMqRouter]\nport=1\n[RouterDoubles]\nleak=1\n");
  router.start({"/INI:" + ini, "/service"});
  ASSERT_TRUE(router.waitForLog("TqMQRouter started.")) << router.out();
  router.signal(SIGTERM);
  EXPECT_EQ(router.wait(), 0);
  std::string log = router.log();
  EXPECT_TRUE(has(log, "TqMQRouter starting as service..;name 'TqMqRouter'")) << log;
  EXPECT_TRUE(has(log, "double ISNTSERVICE '1'")) << log;
  EXPECT_TRUE(has(log, "Received request for stop service")) << log;
  EXPECT_TRUE(has(log, "class CLeakDouble, cnt 1")) << log;
}

TEST(RouterProcess, StartFailuresGiveTheirCodeAlsoAsAService) {
  struct Case {
    const char* ini;
    std::vector<std::string> extra;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {"[RouterDoubles]\nauth_result=7\n", {}, 7},
           {"[RouterDoubles]\nauth_result=7\n", {"/SERVICE"}, 7},
           // 0x7000 would read as 0 in an 8-bit exit status.
           {"[RouterDoubles]\nauth_result=28672\n", {}, 13},
           {"[Modules]\nmodule=NoSuchModule.dll\n", {"/SERVICE"}, 13},
       }) {
    RouterProcess router;
    std::string ini = router.writeIni("r.ini", std::string("[TqMqRouter]\nport=1\n") + c.ini);
    std::vector<std::string> args = {"/INI:" + ini};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(router.run(args), c.code) << c.ini;
    EXPECT_FALSE(has(router.log(), "TqMQRouter started.")) << router.log();
  }
}

TEST(RouterProcess, RootHandsTheOperatorListToRoutingUnlessVerySimple) {
  struct Case {
    const char* routerKeys;  // of section [TqMqRouter]
    int role;
    bool handed;
  };
  for (const Case& c : std::vector<Case>{
           {"", 2, true},
           {"AS=verysimple\n", 2, false},
           {"", 1, false},
       }) {
    RouterProcess router;
    std::string ini = router.writeIni(
        "r.ini", std::string("[TqMqRouter]\nport=1\n") + c.routerKeys +
                     "[ROUTEINFO]\noper=ADM1,ADM2\n[RouterDoubles]\nrole=" +
                     std::to_string(c.role) + "\nshutdown_with_calls=1\nshutdown_code=0\n");
    EXPECT_EQ(router.run({"/INI:" + ini}), 0) << c.routerKeys << c.role;
    EXPECT_EQ(has(router.log(), "double admin list 'ADM1,ADM2'"), c.handed)
        << c.routerKeys << c.role;
  }
}

TEST(RouterProcess, ModulesSectionLoadsOnlyModuleKeys) {
  RouterProcess router;
  std::string ini = router.writeIni(
      "r.ini", std::string("[TqMqRouter]\nport=1\n[Modules]\nModule=") + PLUGIN_V1 +
                   "\nplugin=" + PLUGIN_NO_FREE +
                   "\n[RouterDoubles]\nshutdown_with_calls=1\nshutdown_code=0\n");
  EXPECT_EQ(router.run({"/INI:" + ini}), 0);
  std::string log = router.log();
  EXPECT_TRUE(has(log, std::string("Additional module loaded;dll '") + PLUGIN_V1 + "'")) << log;
  EXPECT_FALSE(has(log + router.out(), PLUGIN_NO_FREE)) << log;
}

TEST(RouterProcess, AnExtraModuleThatFailsToLoadFailsTheStart) {
  struct Case {
    const char* plugin;
    const char* why;  // in the system log (standard output) or the process log
  };
  for (const Case& c : std::vector<Case>{
           {PLUGIN_NO_FREE, "Couldn't get 'FreeService' address in dynamic library"},
           {PLUGIN_V9, "Version mismatch: we want module v.01.00, was loaded v.09.02"},
       }) {
    RouterProcess router;
    std::string ini = router.writeIni(
        "r.ini", std::string("[TqMqRouter]\nport=1\n[Modules]\nMODULE=") + c.plugin + "\n");
    EXPECT_EQ(router.run({"/INI:" + ini}), 13) << c.plugin;
    std::string log = router.log();
    EXPECT_TRUE(has(log + router.out(), c.why)) << log << router.out();
    EXPECT_TRUE(has(log, std::string("Couldn't load additional module;dll '") + c.plugin + "'"))
        << log;
    EXPECT_FALSE(has(log, "TqMQRouter started.")) << log;
  }
}

}  // namespace
