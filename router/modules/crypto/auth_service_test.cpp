/*
 * Tests the authentication service, loaded through the plug-in registry from a temporary INI.
 * Doubles stand in for links and callbacks, and the host's router and user record the node names
 * set and the logouts sent. Each test writes the INI, starts the service, and calls ReadAuthData,
 * Login, Logout or the link notifications. It then checks return codes, the names pushed to the
 * router and the captured log lines.
 */
#include "router/modules/crypto/auth_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/service_driver.h"
#include "router/modules/crypto/crypto_test_support.h"
#include "testing/log_capture.h"
#include "testing/router_doubles.h"
#include "testing/temp_dir.h"

namespace {

using NS_RouterCrypto::CAuthService;

// A program's link: its address is the application name; a close is recorded.
class Link final : public tqtest::NullLink {
 public:
  explicit Link(std::string app) : app_(std::move(app)) {}
  uint64_t GetLUID() override { return 9; }
  void GetOpposAddr(char* buf, uint32_t len) override {
    std::snprintf(buf, len, "%s", app_.c_str());
  }
  // Close leaves the lock it is handed, as the service expects of a link that takes over its lock,
  // and records the graceful flag.
  void Close(bool, bool graceful, ICs* lock) override {
    if (lock) lock->Leave();
    closes.push_back(graceful);
  }
  std::vector<bool> closes;

 private:
  std::string app_;
};

struct Releaser {
  void operator()(IRc* p) const { p->Release(); }
};
using LinkPtr = std::unique_ptr<Link, Releaser>;

struct LoginCb final : tq::RefCounted<ILoginCallback> {
  explicit LoginCb(Link* l) : link(l) {}
  void OnSucceeded(uint32_t id) override { succeeded.push_back(id); }
  void OnFailed(TqErr code) override { failed.push_back(code); }
  // GetLink adds a reference, which the service releases after reading the name, so the test's own
  // reference stays balanced.
  IMsgConnection* GetLink() override {
    if (link) link->AddRef();
    return link;
  }
  void DetachLink() override { link = nullptr; }
  Link* link;
  std::vector<uint32_t> succeeded;
  std::vector<TqErr> failed;
};

struct LogoutCb final : tq::RefCounted<ILogoutCallback> {
  explicit LogoutCb(Link* l) : link(l) {}
  void OnSucceeded() override { ++succeeded; }
  void OnFailed(TqErr code) override { failed.push_back(code); }
  // PeekLink returns the link without a reference; the service only compares it against the owner.
  IMsgConnection* PeekLink() override { return link; }
  IMsgConnection* GetLink() override {
    if (link) link->AddRef();
    return link;
  }
  Link* link;
  int succeeded = 0;
  std::vector<TqErr> failed;
};

class Service : public tqtest::ProcessLogTest {
 protected:
  // Opens the process INI with the given text and loads the service from the registry.
  IAuthService* start(const std::string& ini) {
    std::string path = tmp_.write("router.ini", ini);
    // The file is readable by its owner only, so the permission warning appears only in the test
    // that widens it.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(TqIniOpen(path.c_str()), 0u);
    // start returns null when the service can't be obtained, which SchemesAndDrivers expects for
    // bad schemes.
    if (!holder_.Load(":RouterCrypto:")) return nullptr;
    service_ = holder_.GetServiceAs<IAuthService>(&host_, {15, 1}, {5, 0});
    return service_;
  }
  void TearDown() override {
    if (service_) holder_.Unload();
    TqIniClose();
    tqtest::ProcessLogTest::TearDown();
  }
  CAuthService* impl() { return static_cast<CAuthService*>(service_); }
  TqErr login(Link* link, const std::string& info, LoginCb** out = nullptr) {
    // The callback is handed back only when out is given, and the caller must then Release it.
    auto* cb = new LoginCb(link);
    TqErr rc = service_->Login(info.c_str(), static_cast<uint32_t>(info.size()), cb);
    if (out)
      *out = cb;
    else
      cb->Release();
    return rc;
  }
  // The result of a logout: 0 for success, else the failure's code.
  TqErr logout(Link* link) {
    auto* cb = new LogoutCb(link);
    service_->Logout(cb);
    // One success and no failure gives 0, a failure gives its first code, and any other outcome
    // gives 5, so it never reads as 0.
    TqErr rc = cb->succeeded == 1 && cb->failed.empty() ? 0 : (cb->failed.empty() ? 5 : cb->failed[0]);
    cb->Release();
    return rc;
  }

  tqtest::TempDir tmp_{"crypto_svc"};
  cryptotest::Host host_;
  tq::CServiceDriver holder_;
  IAuthService* service_ = nullptr;
};

// Only a program held to its own local password may stand behind the name the acceptors look
// up; any other service is open to every program.
TEST_F(Service, TheAuthenticationServiceNeedsALocalPassword) {
  // AUTH_SERVICE_NAME sets the name the built-in driver reports, and AS:Local holds the
  // application passwords the check consults.
  ASSERT_NE(start("[AS:NS]\nUSERNAME=N1\nPASSWORD=pw\nAUTH_SERVICE_NAME=AUTHSVC\n"
                  "[AS:Local]\nAuth=secret\nEmpty=\n"),
            nullptr);
  ASSERT_EQ(service_->ReadAuthData(), 0u);
  struct Case {
    const char* service;
    const char* app;
    TqErr result;
  } cases[] = {
      {"AUTHSVC", "Auth", 0},
      {"AUTHSVC", "Other", TQERR_MQCRYPT_LOGIN_NOT_PERMITTED},  // unlisted: no password at all
      {"AUTHSVC", "Empty", TQERR_MQCRYPT_LOGIN_NOT_PERMITTED},  // listed with the empty one
      {"AUTHSVC", nullptr, TQERR_MQCRYPT_LOGIN_NOT_PERMITTED},
      {"ASNS", "Other", 0},  // the default name is not the one configured here
      {"Quotes", "Other", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(service_->CheckServiceProvider(c.service, c.app), c.result)
        << c.service << " " << (c.app ? c.app : "(null)");
}

TEST_F(Service, LoginAppsAreRequiredWhileRestricted) {
  // With no LoginApps section the set is empty, so while restricted every program is refused both
  // login and logout.
  ASSERT_NE(start("[TQMQROUTER]\nrestrict_local_login=1\n"), nullptr);
  ASSERT_EQ(service_->ReadAuthData(), 0u);
  LinkPtr admin(new Link("Admin"));
  EXPECT_EQ(login(admin.get(), "USERNAME=N1;PASSWORD=p"), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_EQ(logout(admin.get()), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_TRUE(logged({"Login by this application not permitted;app 'Admin'"}));
}

TEST_F(Service, LoginLogoutAndOwner) {
  // Only lowercase app keys are read, so Capital is not permitted.
  ASSERT_NE(start("[AS:NS]\nUSERNAME=INI\nPASSWORD=pw\n"
                  "[LoginApps]\napp=Admin\napp=Other\nAPP=Capital\n"),
            nullptr);
  ASSERT_EQ(service_->ReadAuthData(), 0u);
  EXPECT_EQ(impl()->nodeName(), "INI");
  // The INI login pushes its name to the router with login id 1.
  ASSERT_EQ(host_.router.namesSet.size(), 1u);
  EXPECT_EQ(host_.router.namesSet[0], (std::pair<std::string, uint32_t>{"INI", 1}));

  LinkPtr admin(new Link("Admin"));
  LinkPtr other(new Link("Other"));
  LinkPtr capital(new Link("Capital"));
  EXPECT_EQ(login(capital.get(), "USERNAME=X"), TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
  EXPECT_EQ(login(admin.get(), "USERNAME=N2;PASSWORD=p2"), TQERR_MQCRYPT_ALREADY_LOGED_IN);
  EXPECT_EQ(logout(other.get()), 0u);  // the INI login has no owner
  EXPECT_EQ(impl()->nodeName(), "");
  EXPECT_EQ(host_.router.namesSet.back().first, "");
  EXPECT_EQ(host_.user.logouts, 1);
  EXPECT_EQ(logout(other.get()), 0u);  // not logged in: nothing changes
  EXPECT_EQ(host_.user.logouts, 1);

  LoginCb* cb = nullptr;
  // The user login gets id 2 and makes Admin's link the owner.
  ASSERT_EQ(login(admin.get(), "USERNAME=N2;PASSWORD=p2", &cb), 0u);
  EXPECT_EQ(cb->succeeded, std::vector<uint32_t>{2});
  cb->Release();
  EXPECT_EQ(impl()->nodeName(), "N2");
  EXPECT_EQ(logout(other.get()), TQERR_MQCRYPT_LOGOUT_NOT_BY_OWNER);
  // The owner's link closes: another permitted program may log out.
  static_cast<ILinkNotifHandler*>(impl())->OnClose(admin.get(), 0, 8, "");
  EXPECT_EQ(logout(other.get()), 0u);

  // Credentials without a user name are refused by the driver, and no name is taken.
  EXPECT_EQ(login(admin.get(), "PASSWORD=only"), TQERR_MQCRYPT_BAD_AUTH_INFO);
  EXPECT_TRUE(logged({"Couldn't set authentication data by user"}));
  EXPECT_EQ(impl()->loginId(), 3u);  // advanced anyway
  EXPECT_EQ(impl()->nodeName(), "");
  // No captured line may contain the password given at login.
  for (const std::string& line : lines()) EXPECT_EQ(line.find("p2"), std::string::npos) << line;
}

TEST_F(Service, RefusedOwnCredentials) {
  // restrict_local_login=0 lets any program log in or out.
  ASSERT_NE(start("[TQMQROUTER]\nrestrict_local_login=0\n[AS:NS]\nUSERNAME=INI\nPASSWORD=pw\n"),
            nullptr);
  ASSERT_EQ(service_->ReadAuthData(), 0u);
  auto* handler = static_cast<ILinkNotifHandler*>(impl());
  LinkPtr uplink(new Link("UP"));
  // With a name held and no failed login, a router link's login is accepted.
  handler->OnLoginSucceeded(uplink.get(), false, false, "UP");
  EXPECT_TRUE(uplink->closes.empty());

  // A failed login withdraws the router's name (id 1) but keeps the service's own. From then on
  // router links are closed, while local ones are not.
  handler->OnLoginFailed(uplink.get(), TQERR_ASNS_INITIATOR_BAD);
  EXPECT_EQ(host_.router.namesSet.back(), (std::pair<std::string, uint32_t>{"", 1}));
  LinkPtr router(new Link("R2"));
  LinkPtr program(new Link("Prog"));
  handler->OnLoginSucceeded(router.get(), false, false, "R2");
  handler->OnLoginSucceeded(program.get(), true, false, "Prog");
  EXPECT_EQ(router->closes, std::vector<bool>{true});
  EXPECT_TRUE(program->closes.empty());
  EXPECT_TRUE(logged({"Absent auth info - connection closed"}));
  // The kept name blocks Login until a Logout clears it along with the failure flag. After the new
  // login, the router link is accepted again.
  EXPECT_EQ(login(program.get(), "USERNAME=N2"), TQERR_MQCRYPT_ALREADY_LOGED_IN);
  EXPECT_EQ(logout(program.get()), 0u);
  EXPECT_EQ(login(program.get(), "USERNAME=N2"), 0u);
  handler->OnLoginSucceeded(router.get(), false, false, "R2");
  EXPECT_EQ(router->closes.size(), 1u);
}

TEST_F(Service, SchemesAndDrivers) {
  const char* kNoName = "Name of DLL for specified AS not set in the INI;AS 'XY'";
  struct Case {
    std::string ini;
    const char* line;  // null: the service loads
  } cases[] = {
      {"[TQMQROUTER]\nAS=XY\n", kNoName},
      {"[TQMQROUTER]\nAS=XY\n[TQMQCRYPTO]\nXY=:RouterAsNS:\n", kNoName},
      {"[TQMQROUTER]\nAS=XY\n[TQMQCRYPTO]\nXY=:NoSuchDriver:\n",
       "Couldn't load authentication driver;dll ':NoSuchDriver:'"},
      {"[TQMQCRYPTO]\nNS=:RouterAsNS:\n", nullptr},
  };
  // Each case reopens the INI and unloads the service itself, so TearDown finds service_ null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    tqtest::LogCapture::clear();
    IAuthService* s = start(c.ini);
    EXPECT_EQ(s != nullptr, c.line == nullptr);
    if (c.line) {
      EXPECT_TRUE(logged({"MqCryptoServ", c.line}));
    }
    if (s) holder_.Unload();
    service_ = nullptr;
    TqIniClose();
  }
}

TEST_F(Service, ReadableIniIsReported) {
  ASSERT_NE(start("[AS:NS]\nUSERNAME=INI\nPASSWORD=pw\n"), nullptr);
  // The permissions are widened after start, so the warning must come from ReadAuthData's own
  // check.
  chmod(tmp_.file("router.ini").c_str(), 0644);
  ASSERT_EQ(service_->ReadAuthData(), 0u);
  EXPECT_TRUE(logged({"INI file holding passwords is readable by group or others"}));
}

}  // namespace
