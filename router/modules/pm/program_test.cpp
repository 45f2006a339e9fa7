/*
 * Tests the program monitor's start path from end to end: ProgramPath's "%PATH%" rule on a table
 * of cases, then a fixture that writes an INI of ProgMon sections and starts a helper child for
 * each. Each section's command line hands the child its own report file and a mode, and the child
 * writes a key/value report that the tests read back. SetUp opens the INI and TearDown closes it,
 * so the sections can only be read inside a test. runToEnd starts a program, polls until its
 * report is non-empty, checks a zero exit code and closes the handle, so the same record can be
 * started again.
 */
#include "router/modules/pm/program.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "router/modules/pm/child_report.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using NS_RouterPM::MonitoredProgram;
using NS_RouterPM::StartKind;

// The helper child's path comes from the build through PM_TEST_CHILD.
constexpr const char* kChild = PM_TEST_CHILD;

using pmtest::readReport;
using pmtest::waitUntil;

// Traced cases: a trailing colon is kept, only the first "%PATH%" is replaced, empty text gives
// the router's PATH, and with no router PATH the text is returned unchanged, "%PATH%" included.
TEST(ProgramPath, PercentPathStandsForTheRoutersPath) {
  struct Case {
    const char* text;
    const char* router;
    const char* path;
  } cases[] = {
      {"a:%PATH%", "/usr/bin:/bin", "a:/usr/bin:/bin"},
      {"%PATH%:b", "/usr/bin:/bin", "/usr/bin:/bin:b"},
      {"a:%PATH%:", "/usr/bin:/bin", "a:/usr/bin:/bin:"},
      {"%PATH%:%PATH%", "/r", "/r:%PATH%"},  // only the first stands for it
      {"/only", "/usr/bin", "/only"},
      {"", "/usr/bin", "/usr/bin"},
      {"", nullptr, ""},
      {"a:%PATH%", nullptr, "a:%PATH%"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NS_RouterPM::ProgramPath(c.text, c.router), c.path) << c.text;
}

class Launch : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    tqtest::ProcessLogTest::SetUp();
    std::string child = kChild;
    // The child's directory, for example "/x/bin" from "/x/bin/pm_test_child", is put into the
    // "searched" section's PATH so that the bare name can be found there.
    std::string childDir = child.substr(0, child.rfind('/'));
    std::string work = files_.file("work");
    // The directory must exist before "plain" starts with it as CURRENTDIR; the cwd check compares
    // against this same path.
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // Builds "<report file> <mode>", so each section's child writes to a report named after the
    // section.
    auto run = [&](const std::string& name, const std::string& mode) {
      return report(name) + " " + mode;
    };
    // Each section drives one path: a quoted argument, IMAGENAME with a different argv0, a PATH
    // search, the detached options, the exit event, nothing to run, a missing image, a missing
    // directory, an AFFINITY of 0, and SUSPEND; "x" as the report path means those children's
    // reports are never read.
    std::string ini =
        "[ProgMon:plain]\nCOMMANDLINE=" + child + " " + run("plain", "exit 0") +
        " \"two words\"\nPATH=a:%PATH%\nCURRENTDIR=" + work +
        "\n"
        "[ProgMon:image]\nIMAGENAME=" + child + "\nCOMMANDLINE=argv0 " + run("image", "exit 0") +
        "\nPATH=%PATH%:b\n"
        "[ProgMon:searched]\nCOMMANDLINE=pm_test_child " + run("searched", "exit 0") +
        "\nPATH=" + childDir + ":%PATH%:\n"
        "[ProgMon:detached]\nCOMMANDLINE=" + child + " " + run("detached", "exit 0") +
        "\nDETACHED=1\nAFFINITY=1\nPRIORITYCLASS=idle\nTITLE=t\nSHOWWINDOW=maximize\n"
        "[ProgMon:event]\nEXITEVENT=1\nCOMMANDLINE=" + child + " " + run("event", "event") +
        "\n"
        "[ProgMon:nopath]\nDESCRIPTION=nothing to run\n"
        "[ProgMon:missing]\nIMAGENAME=" + files_.file("gone/prog") + "\n"
        "[ProgMon:baddir]\nCOMMANDLINE=" + child + " x exit 0\nCURRENTDIR=" + files_.file("gone/dir") + "\n"
        "[ProgMon:badmask]\nCOMMANDLINE=" + child + " " + run("badmask", "exit 0") +
        "\nAFFINITY=0\n"
        "[ProgMon:suspended]\nSUSPEND=1\nCOMMANDLINE=" + child + " x exit 0\n";
    ASSERT_EQ(TqIniOpen(files_.write("router.ini", ini).c_str()), 0u);
  }
  void TearDown() override {
    TqIniClose();
    tqtest::ProcessLogTest::TearDown();
  }
  std::string report(const std::string& name) { return files_.file(name + ".report"); }
  // Starts the program and waits for its report and its end.
  std::map<std::string, std::string> runToEnd(MonitoredProgram* p) {
    EXPECT_EQ(NS_RouterPM::PrepareAndStart(p, StartKind::kUser), 0u) << p->name;
    std::map<std::string, std::string> r;
    // Assigning inside the predicate keeps the last report read; an empty map means the child has
    // not written it yet.
    EXPECT_TRUE(waitUntil([&] { return !(r = readReport(report(p->name))).empty(); }));
    uint32_t code = 99;
    EXPECT_TRUE(p->process.exitCode(&code, true));
    EXPECT_EQ(code, 0u);
    // Closing leaves the record with no process, which a second PrepareAndStart on the same record
    // relies on.
    p->process.close();
    return r;
  }

  tqtest::TempDir files_{"tqpmlaunch"};
};

TEST_F(Launch, CommandLineEnvironmentAndDirectory) {
  std::string routerPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  MonitoredProgram plain("plain", false);
  auto r = runToEnd(&plain);
  // The argv is child, report, "exit", "0", "two words": five entries, with the quoted words kept
  // as one argument.
  EXPECT_EQ(r["arg0"], kChild);
  EXPECT_EQ(r["arg3"], "0");
  EXPECT_EQ(r["arg4"], "two words");
  EXPECT_EQ(r["argc"], "5");
  // Without EXITEVENT the variable is still set, but to an empty value.
  EXPECT_EQ(r["ZemExitEvent"], "");  // present, empty
  EXPECT_EQ(r["exit_event"], "0");
  EXPECT_EQ(r["PATH"], "a:" + routerPath);
  EXPECT_EQ(r["cwd"], files_.file("work"));
  EXPECT_EQ(r["pgid"], r["pid"]);  // a group of its own
  // Not DETACHED, so the child leads its own process group but not its own session.
  EXPECT_NE(r["sid"], r["pid"]);

  MonitoredProgram image("image", false);
  r = runToEnd(&image);
  // IMAGENAME picks the file to run, while the first token of COMMANDLINE still becomes argv[0] as
  // written.
  EXPECT_EQ(r["arg0"], "argv0");
  EXPECT_EQ(r["PATH"], routerPath + ":b");

  MonitoredProgram searched("searched", false);
  r = runToEnd(&searched);
  EXPECT_EQ(r["arg0"], "pm_test_child");
  // The trailing colon of "childDir:%PATH%:" survives the substitution.
  EXPECT_EQ(r["PATH"].back(), ':');
}

TEST_F(Launch, DetachedAffinityPriorityAndIgnoredOptions) {
  MonitoredProgram p("detached", true);
  auto r = runToEnd(&p);
  EXPECT_EQ(r["sid"], r["pid"]);
  EXPECT_EQ(r["stdin"], "/dev/null");
  EXPECT_EQ(r["affinity"], "1");
  // PRIORITYCLASS=idle in lower case still maps to nice 19.
  EXPECT_EQ(r["nice"], "19");
  EXPECT_TRUE(logged({"Process Affinity Mask ( 1 ) has been set section ProgMon:detached"}));
  // A second start of the same record; ignoredReported keeps the TITLE line to a single entry.
  r = runToEnd(&p);  // the ignored options are reported once
  size_t title = 0;
  for (const std::string& line : lines())
    title += line.find("is ignored;key 'TITLE'") != std::string::npos;
  EXPECT_EQ(title, 1u);
  EXPECT_TRUE(logged({"is ignored;key 'SHOWWINDOW'"}));

  MonitoredProgram badmask("badmask", false);
  // AFFINITY=0 cannot be applied, but only a log line follows and the child still exits with 0.
  r = runToEnd(&badmask);  // the start succeeds all the same
  EXPECT_TRUE(logged({"Set affinity Mask ( 0 ) failed with err", "section ProgMon:badmask"}));
}

TEST_F(Launch, ExitEventIsInheritedAndEndsTheProgram) {
  MonitoredProgram p("event", false);
  // A first start of an EXITEVENT section sets run, exitEventFlag and creates the eventfd.
  ASSERT_EQ(NS_RouterPM::PrepareAndStart(&p, StartKind::kFirst), 0u);
  EXPECT_TRUE(p.run);
  EXPECT_TRUE(p.exitEventFlag);
  ASSERT_TRUE(p.exitEvent);
  std::map<std::string, std::string> r;
  ASSERT_TRUE(waitUntil([&] { return !(r = readReport(report("event"))).empty(); }));
  // The expected value is built as the header describes: the descriptor is cast through intptr_t
  // and printed with "%p".
  char expected[40];
  std::snprintf(expected, sizeof expected, "%p",
                reinterpret_cast<void*>(static_cast<intptr_t>(p.exitEvent->fd())));
  EXPECT_EQ(r["ZemExitEvent"], expected);
  EXPECT_EQ(r["exit_event"], "1");
  // In "event" mode the child is still running until the event is set.
  EXPECT_FALSE(p.process.ended());
  // With exitEventFlag set, AskToExit sets the event instead of sending SIGTERM, and the child
  // then exits with 0.
  NS_RouterPM::AskToExit(&p);
  EXPECT_FALSE(p.run);
  uint32_t code = 99;
  EXPECT_TRUE(p.process.exitCode(&code, true));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(logged({"Closing program with exit event;name 'event'"}));
  // Called after the exit only to close the handles.
  NS_RouterPM::Terminate(&p);
}

TEST_F(Launch, FailuresAndSuspendedStart) {
  struct Case {
    const char* name;
    TqErr result;
    int error;
    const char* line;
  } cases[] = {
      {"nopath", 2, 0, "Not set program path;section 'ProgMon:nopath'"},
      {"missing", 4, ENOENT, "Couldn't start process;section 'ProgMon:missing';error "},
      {"baddir", 4, ENOENT, "Couldn't start process;section 'ProgMon:baddir';error "},
  };
  for (const Case& c : cases) {
    MonitoredProgram p(c.name, false);
    int error = -1;
    EXPECT_EQ(NS_RouterPM::PrepareAndStart(&p, StartKind::kUser, &error), c.result) << c.name;
    // The error starts at -1 and is expected to be 0 for "nopath", so *sysError is written even
    // when no process was tried.
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(logged({c.line})) << c.name;
    EXPECT_FALSE(p.HasProcess());
  }
  MonitoredProgram nopath("nopath", false);
  // A failing start still reads DESCRIPTION into the record.
  NS_RouterPM::PrepareAndStart(&nopath, StartKind::kUser);
  EXPECT_EQ(nopath.description, "nothing to run");

  MonitoredProgram s("suspended", false);
  // SUSPEND on a first start returns 0 but leaves run clear and starts no process.
  EXPECT_EQ(NS_RouterPM::PrepareAndStart(&s, StartKind::kFirst), 0u);
  EXPECT_FALSE(s.run);
  EXPECT_FALSE(s.HasProcess());
}

TEST_F(Launch, TerminatingAnEndedProgramOnlyClosesItsHandles) {
  MonitoredProgram p("plain", false);
  ASSERT_EQ(NS_RouterPM::PrepareAndStart(&p, StartKind::kUser), 0u);
  pid_t pid = p.process.pid();
  // Waits for the natural end, so Terminate finds nothing to kill and logs no "Terminating
  // program" line.
  ASSERT_TRUE(waitUntil([&] { return p.process.ended(); }));
  NS_RouterPM::Terminate(&p);
  EXPECT_FALSE(p.HasProcess());
  EXPECT_FALSE(p.run);
  EXPECT_FALSE(logged({"Terminating program;name 'plain'"}));
  EXPECT_NE(kill(pid, 0), 0);  // reaped, no zombie left
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
