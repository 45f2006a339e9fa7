// A host of the calculators for their tests: the stream databases on SQLite files
// (SqliteStreams), readiness the test sets, a router connection of the test's choosing (0: the
// outputs are never bound) and a VM calculator of the test's choosing. RecordingVm stands in
// for the VM calculator where a test only looks at what the volatility output hands it.
#pragma once

#include <utility>
#include <vector>

#include "tools/commonvolat/app.h"
#include "tools/commonvolat/testing/input_schemes.h"

namespace volattest {

class CalcHost : public volat::ICalculatorHost {
 public:
  TqErr getStreamDbConnection(volat::StreamTag tag, TqDBConnection** connection,
                              TqDBScheme** scheme) override {
    return streams.getStreamDbConnection(tag, connection, scheme);
  }
  bool allVolatStreamsOnline() override { return online; }
  TQMQ_CONN_HANDLE mqConnection() const override { return mq; }
  volat::IVmCalculator* vmCalc() const override { return vm; }

  SqliteStreams streams;
  bool online = true;
  TQMQ_CONN_HANDLE mq = 0;
  volat::IVmCalculator* vm = nullptr;
};

// Records the option series the volatility output queues for the VM.
class RecordingVm : public volat::IVmCalculator {
 public:
  TqErr onRecord(TqDBRecord*, const char*, volat::CInputStream*, bool) override { return 0; }
  TqErr unbindServer() override { return 0; }
  TqErr bindServer() override { return 0; }
  TqErr recalcAll() override { return 0; }
  TqErr processList() override { return 0; }
  TqErr deleteOldSessions() override { return 0; }
  const volat::VmSession& session() const override { return session_; }
  TqErr loadSession() override { return 0; }
  const volat::SysEvent& sysEvent(volat::StreamTag) const override { return event_; }
  TqErr readSysEvent(volat::StreamTag, int32_t) override { return 0; }
  void setVmValid(bool) override {}
  TqErr addOptionAfterVolat(int32_t isin_id, int32_t sess_id) override {
    queued.emplace_back(isin_id, sess_id);
    return 0;
  }

  std::vector<std::pair<int32_t, int32_t>> queued;

 private:
  volat::VmSession session_;
  volat::SysEvent event_;
};

}  // namespace volattest
