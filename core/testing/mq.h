// Test scaffolding of the MQ client: the scripted transport and router of
// testing/scripted_router.h, the process-log capture, and a fixture with a connected
// connection under either thread policy.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TqSys.h"
#include "testing/bytes.h"
#include "testing/log_capture.h"
#include "testing/scripted_router.h"

namespace mqtest {

using namespace tqtest;
using namespace NS_TqSys;
using namespace NS_TqSys::NS_TqMQ;

// The test name part of a thread policy parameter: the policy's own name.
inline std::string policyName(const ::testing::TestParamInfo<const char*>& info) {
  return info.param;
}

// A connected connection over a scripted router; param "LOCK" or "NOLOCK".
class MqConnFixture : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    TqErr e = TqMQRegisterConnectionFactory("Scripted", scriptedFactory);
    ASSERT_TRUE(e == 0 || e == TQERR_COMMON_ALREADY_DEFINED);
    link_ = std::make_shared<Link>();
    currentLink() = link_;
    router_ = std::make_unique<ScriptedRouter>(link_);
  }
  void TearDown() override {
    if (conn_) {
      conn_->Disconnect();
      conn_->Release();
    }
    router_.reset();
  }
  std::string connStr(const std::string& extra = "") const {
    return std::string("APPNAME=app;CONNFACTORY=Scripted;THREAD_POLICY=") + GetParam() + extra;
  }
  TqErr connect(const std::string& extra = "") {
    std::string s = connStr(extra);
    if (conn_ == nullptr) {
      TqErr e = createConnectionFromString(&conn_, s.c_str(), 7);
      if (e != 0) return e;
    }
    int fatal = -1;
    return conn_->Connect(s.c_str(), 5000, &fatal);
  }
  bool lockPolicy() const { return std::string(GetParam()) == "LOCK"; }

  std::shared_ptr<Link> link_;
  std::unique_ptr<ScriptedRouter> router_;
  IMQConnection* conn_ = nullptr;
};

}  // namespace mqtest
