// Test doubles of the module host's tests: a link that only answers its getters, and a host
// whose dedicated thread is the test's own thread (calls run when the test drains them).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rc.h"
#include "common/router_module.h"
#include "router/core/engine/testing/engine.h"
#include "router/core/host/dedicated_calls.h"
#include "router/core/host/host_hooks.h"
#include "testing/router_doubles.h"

namespace hosttest {

class FakeLink final : public tqtest::NullLink {
 public:
  FakeLink(uint64_t luid = 0, std::string host = "", uint32_t port = 0, bool outgoing = false,
           bool isDefault = false)
      : luid_(luid), host_(std::move(host)), port_(port), outgoing_(outgoing),
        default_(isDefault) {}

  uint64_t GetLUID() override { return luid_; }
  bool IsOutgoing() override { return outgoing_; }
  const char* GetHost(char* buf, uint32_t len) override {
    if (len) {
      size_t n = std::min<size_t>(host_.size(), len - 1);
      host_.copy(buf, n);
      buf[n] = '\0';
    }
    return buf;
  }
  uint32_t GetPort() override { return port_; }
  bool IsDefault() override { return default_; }
  int32_t refs() const { return refCount(); }

 private:
  uint64_t luid_;
  std::string host_;
  uint32_t port_;
  bool outgoing_;
  bool default_;
};

// A host over a real dedicated-call queue; every hook it sees is appended to events.
class FakeHost : public module::IHostHooks {
 public:
  int32_t CallInDedicatedThread(ICallInDeducatedThread* call) override {
    return calls.CallInDedicatedThread(call);
  }
  void SetConsoleTitle() override { events.push_back("title"); }
  IAuthService* GetAuthService() override { return auth; }
  TqErr AuthLogin(IAuthService* a, const char* info, uint32_t length,
                  ILoginCallback*) override {
    EXPECT_EQ(a, auth);
    events.push_back("login " + std::string(info, length));
    return loginResult;
  }
  void AuthLogout(IAuthService* a, ILogoutCallback* callback) override {
    EXPECT_EQ(a, auth);
    events.push_back("logout");
    callback->OnSucceeded();
  }
  uint32_t GetLinkKind(IMsgConnection*) override {
    events.push_back("kind");
    return linkKind;
  }
  void PostRouterStatusTo(IMsgConnection* link) override {
    events.push_back("status " + std::to_string(link->GetLUID()));
  }

  module::CDedicatedCalls calls;
  std::vector<std::string> events;
  IAuthService* auth = reinterpret_cast<IAuthService*>(0x1000);  // only compared
  TqErr loginResult = 0;
  uint32_t linkKind = module::kLinkKindUnknown;
};

}  // namespace hosttest
