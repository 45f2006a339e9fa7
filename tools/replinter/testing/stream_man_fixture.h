// What the stream-manager tests share: the libraries an intermediary's streams run on, started
// and stopped around each case, and the manager loaded from a process INI file of the case.
// A test fixture derives from it beside its log fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "TqDB.h"
#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqSys.h"
#include "tools/replinter/stream_man.h"

namespace nm_TqReplInter {

class StreamManFixture {
 protected:
  // The DB library, the replication client and the replication server, in that order.
  static ::testing::AssertionResult startLibraries() {
    if (TqErr err = TqDBStartup()) return ::testing::AssertionFailure() << "TqDBStartup " << err;
    if (TqErr err = TqReplStartup())
      return ::testing::AssertionFailure() << "TqReplStartup " << err;
    if (TqErr err = TqReplServerStartup())
      return ::testing::AssertionFailure() << "TqReplServerStartup " << err;
    return ::testing::AssertionSuccess();
  }
  // Drops the manager (its streams first), closes the INI and stops the libraries.
  void stopAll() {
    man_.reset();
    if (iniOpen_) TqIniClose();
    iniOpen_ = false;
    TqReplServerCleanup();
    TqReplCleanup();
    TqDBCleanup();
  }
  // Opens the process INI (an earlier one closed, with its manager) and loads a new manager.
  TqErr loadIni(const std::string& path, uint32_t msgTimeout = 500) {
    man_.reset();
    if (iniOpen_) TqIniClose();
    iniOpen_ = false;
    if (TqErr err = TqIniOpen(path.c_str())) return err;
    iniOpen_ = true;
    man_ = std::make_unique<CStreamMan>();
    return man_->LoadFromIni(msgTimeout);
  }

  std::unique_ptr<CStreamMan> man_;
  bool iniOpen_ = false;
};

}  // namespace nm_TqReplInter
