// TqCommonVolat: the volatility calculator's console program.
//
//   TqCommonVolat /ini:<ini-file-name>
//
//   TqCommonVolat --help | -h | /?   prints the usage
//
// Exit codes: 3 without an argument; 0 after the usage; the code of a failed INI open (after
// "TqIniOpen Failed" on standard output); 13 when the log's directory cannot be used (after a
// line naming it); the code of a failed log open, application start or DB busy-retry setting;
// else the main loop's result.
#include <cstdio>
#include <memory>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "common/program_start.h"
#include "platform/service.h"
#include "tools/commonvolat/app.h"
#include "tools/commonvolat/vm_calc.h"
#include "tools/commonvolat/volat_calc.h"

namespace {

constexpr const char* kLog = "volat";

constexpr const char* kUsage =
    "Usage:\nTqCommonVolat /ini:<ini-file-name>\n"
    "  /ini:<ini-file-name>  the calculator's INI file (also /in:, /i: or /:, in any case)\n"
    "INI sections: [options:app], [options:streams], [options:repl], [options:mq]; the input\n"
    "streams in [opt_common_stream], [opt_info_stream], [fut_info_stream], [fut_common_stream],\n"
    "[volat_coeff_stream] and [position_stream]; the log in [tqsyslog].\n"
    "--help, -h or /? prints this text.\n";

void cleanupLibraries() {
  TqReplServerCleanup();
  TqTBLCleanup();
  TqReplCleanup();
  TqDBCleanup();
  TqMQCleanup();
  TqLogClose();
  TqIniClose();
}

}  // namespace

int main(int argc, char** argv) {
  // The control signals are blocked before any library starts a thread; the loop reads them.
  platform::ControlSignals signals;
  if (argc < 2) return 3;
  if (tq::isHelpSwitch(argv[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string path;
  if (!volat::parseIniSwitch(argv[1], &path)) {
    std::fputs("Usage:\nTqCommonVolat /ini:<ini-file-name>\n", stdout);
    path.clear();
  }
  TqErr err = TqIniOpen(path.c_str());
  if (err != 0) {
    std::fputs("TqIniOpen Failed", stdout);
    std::fflush(stdout);
    return static_cast<int>(err);
  }
  if (!tq::processLogDirectoryUsable(kLog)) {
    TqIniClose();
    return 13;
  }
  if ((err = TqLogOpen("")) != 0) {
    cleanupLibraries();
    return static_cast<int>(err);
  }
  TQLOG_GATED(TqLogInfoEx, kLog, "-------------- LOG OPENED-------------");
  volat::CalculatorFactory calculators;
  calculators.volat = [](volat::CVolatApp* a) -> std::unique_ptr<volat::IRecordCalculator> {
    return std::make_unique<volat::CVolatCalc>(a);
  };
  // Made only when calculate_vm is set.
  calculators.vm = [](volat::CVolatApp* a) -> std::unique_ptr<volat::IVmCalculator> {
    return std::make_unique<volat::CVmCalc>(a);
  };
  auto* app = new volat::CVolatApp(std::move(calculators));
  if ((err = app->init()) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot init application");
    delete app;
    return static_cast<int>(err);
  }
  app->watchControlSignals(&signals);
  int32_t retries = TqIniCustGetInt(TQINI_PROCESS, "options:streams", "db_busy_retry_count", 0);
  int32_t pause = TqIniCustGetInt(TQINI_PROCESS, "options:streams", "db_busy_retry_timeout", 0);
  if (retries != 0 && pause != 0 &&
      (err = TqReplSetDBBusyRetryOpt(static_cast<uint32_t>(retries), static_cast<uint32_t>(pause))) !=
          0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot set DB_BUSY retry options");
    delete app;
    return static_cast<int>(err);
  }
  err = app->run();
  delete app;
  cleanupLibraries();
  return static_cast<int>(err);
}
