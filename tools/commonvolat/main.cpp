// TqCommonVolat: the volatility calculator's console program.
//
//   TqCommonVolat /ini:<ini-file-name>
//
// Exit codes: 3 without an argument; the code of a failed INI open (after "TqIniOpen Failed"
// on standard output), log open, application start or DB busy-retry setting; else the main
// loop's result.
#include <cstdio>
#include <memory>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "platform/service.h"
#include "tools/commonvolat/app.h"
#include "tools/commonvolat/vm_calc.h"
#include "tools/commonvolat/volat_calc.h"

namespace {

constexpr const char* kLog = "volat";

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
