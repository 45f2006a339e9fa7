/*
 * Drives CService through a subclass whose steps only count. It checks each control code against
 * whether it stops the service and which line it logs. It checks that a failed start skips
 * OnStarted and OnStop, and that a stop requested early ends Run at once. It also installs and
 * removes a unit in a temporary directory named by TQ_SYSTEMD_UNIT_DIR, with PATH pointing at a
 * path that does not exist.
 */
#include "router/core/host/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace module {
namespace {

// A shell whose steps only count.
struct CountingService final : CService {
  TqErr OnStart() override { return startResult; }
  void OnStarted() override { ++started; }
  void RunDedicatedCall(ICallInDeducatedThread* call) override {
    // Runs the call, then releases it, taking over the reference the queue handed out.
    call->Run();
    call->Release();
  }
  void OnStop() override { ++stopped; }
  uint32_t GetExitCode() override { return 0; }
  IThreadWatchDog* DedicatedWatchDog() override { return nullptr; }
  TqErr startResult = 0;
  int started = 0;
  int stopped = 0;
};

TEST(ServiceShell, ControlCodes) {
  tqtest::LogCapture log;
  struct Case {
    uint32_t code;
    bool stops;
    const char* line;  // null: no line
  };
  for (const Case& c : std::vector<Case>{
           {2, false, nullptr},
           {3, false, nullptr},
           {4, false, nullptr},
           {6, false, "Bad service request;service 'TqMqRouter';code 0x6"},
           {1, true, "Received request for stop service"},
           {5, true, "Received request for shutdown service"},
       }) {
    // The log is cleared for each case, so an expected empty log is not spoiled by lines from
    // earlier cases.
    tqtest::LogCapture::clear();
    // Each code gets a fresh service, because a stop request cannot be undone.
    CountingService service;
    service.Handler(c.code);
    EXPECT_EQ(service.StopRequested(), c.stops) << c.code;
    if (c.line) EXPECT_TRUE(tqtest::LogCapture::logged({c.line})) << c.code;
    else EXPECT_TRUE(tqtest::LogCapture::lines().empty()) << c.code;
  }
  CountingService console;
  console.ConsoleCtrlHandler(5);
  EXPECT_FALSE(console.StopRequested());
  console.ConsoleCtrlHandler(0);
  EXPECT_TRUE(console.StopRequested());
  EXPECT_TRUE(tqtest::LogCapture::logged({"Request for stop process received;type 0"}));
}

TEST(ServiceShell, AFailedStartSkipsTheLoopAndTheStop) {
  CountingService service;
  service.startResult = 13;
  // In service mode the start's code comes back unchanged, and the state is left at 1, stopped.
  EXPECT_EQ(service.Run(true), 13u);
  EXPECT_EQ(service.started, 0);
  EXPECT_EQ(service.stopped, 0);
  EXPECT_EQ(service.CurrentState(), 1u);
}

TEST(ServiceShell, StopRequestedBeforeTheLoopEndsItAtOnce) {
  CountingService service;
  // The stop is requested before Run, yet OnStart, OnStarted and OnStop each still run once, and
  // the exit code is GetExitCode's 0.
  service.RequestStop();
  EXPECT_EQ(service.Run(false), 0u);
  EXPECT_EQ(service.started, 1);
  EXPECT_EQ(service.stopped, 1);
}

TEST(ServiceShell, InstallAndUninstallAUnit) {
  tqtest::LogCapture log;
  tqtest::TempDir units("tqunits");
  setenv("TQ_SYSTEMD_UNIT_DIR", units.path().c_str(), 1);
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  setenv("PATH", units.file("gone").c_str(), 1);  // no systemctl
  CountingService service;
  EXPECT_EQ(service.Install(" \"/INI:x.ini\" /service", "TESTSVC"), 0u);
  std::string unit = tqtest::TempDir::read(units.file("TESTSVC.service"));
  // ExecStart holds the quoted program path, one joining space and then the arguments, which begin
  // with their own space.
  EXPECT_NE(unit.find("\"  \"/INI:x.ini\" /service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"/"), std::string::npos) << unit;
  EXPECT_TRUE(tqtest::LogCapture::logged({"Service installed;service 'TESTSVC';path '\"/"}));

  // A name that is not a unit name (a path) is refused, nothing is written.
  EXPECT_EQ(service.Install("", "../escape"), 4u);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Couldn't install service;sys_err ", "service '../escape'"}));
  // The refused name must leave no file outside the unit directory.
  EXPECT_EQ(tqtest::TempDir::read(units.path() + "/../escape.service"), "");

  EXPECT_EQ(service.Uninstall("TESTSVC"), 0u);
  EXPECT_EQ(tqtest::TempDir::read(units.file("TESTSVC.service")), "");
  // The second uninstall finds no unit, still returns 0 and logs the not-found warning.
  EXPECT_EQ(service.Uninstall("TESTSVC"), 0u);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Service for uninstall not found;service 'TESTSVC'"}));
  unsetenv("TQ_SYSTEMD_UNIT_DIR");
  // PATH goes back to its saved value, or to an empty string if it was unset.
  setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace module
