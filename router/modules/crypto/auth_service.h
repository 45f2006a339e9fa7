// The authentication module ":RouterCrypto:" (IAuthService 5.0): the router's own login as a
// node (from the INI file at start, or by a local program's LOGIN), its logout, the local
// passwords, the programs allowed to log the router in and out ("LoginApps"), and the crypto
// object of every link through the driver of the configured scheme (":RouterAsNS:" for "NS").
// Router links that log in while this router has no valid login are closed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/rc.h"
#include "common/router_module.h"
#include "common/service_driver.h"
#include "router/modules/crypto/local_passwords.h"
#include "router/modules/crypto/object_lock.h"

namespace NS_RouterCrypto {

class CAuthService final : public IAuthService, public ILinkNotifHandler {
 public:
  explicit CAuthService(IModuleServices* host);

  // Loads the driver of the configured scheme: 0, 0x7007 MQCRYPT:ASDLL_NAME_NOT_SET or
  // 0x7008 MQCRYPT:LOAD_ASDLL.
  TqErr LoadDriver();
  void UnloadDriver();
  IModuleServices* host() const { return host_; }

  // IAuthService. ReadAuthData, Login and Logout run on the dedicated thread; the others on
  // link threads.
  TqErr ReadAuthData() override;
  TqErr Login(const char* authInfo, uint32_t length, ILoginCallback* callback) override;
  void Logout(ILogoutCallback* callback) override;
  TqErr CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto, IConnection* link,
                         ICryptoConnHandler* dispatcher, bool isDefault) override;
  void GetConnHandler(IConnHandler* handler, ICryptoConnHandler** out) override;
  TqErr CheckLocalPassword(const char* appName, const char* password,
                           bool sameMachine) override;
  TqErr CheckServiceProvider(const char* service, const char* appName) override;

  // ILinkNotifHandler (dedicated thread).
  int32_t AddRef() override { return refs_.increment(); }
  int32_t Release() override {
    int32_t left = refs_.decrement();
    if (left == 0) delete this;
    return left;
  }
  void OnLoginSucceeded(IMsgConnection* link, bool local, bool oppositeDefault,
                        const char* oppositeAddress) override;
  void OnLoginSucceededDone(IMsgConnection*, bool, bool, const char*) override {}
  void OnLoginFailed(IMsgConnection* link, TqErr code) override;
  void OnClose(IMsgConnection* link, uint32_t closeCode, uint32_t kind,
               const char* address) override;

  // For tests: the node name the service holds and the current login id.
  std::string nodeName();
  uint32_t loginId();

 private:
  ~CAuthService() override = default;
  static TqErr onLoginApp(const char* section, const char* key, char* value, void* context);
  uint32_t nextLoginId();
  // The requesting program's application name ("" when the link has none).
  static std::string appNameOf(IMsgConnection* link);
  void warnIfIniReadable();

  tq::RefCount refs_;
  IModuleServices* host_;
  tq::CServiceDriver holder_;
  IAuthDriver* driver_ = nullptr;
  ObjectLock lock_;
  std::string node_name_;           // guarded by lock_; empty = not logged in
  bool login_failed_ = false;       // guarded by lock_
  uint32_t login_id_ = 0;           // guarded by lock_
  IMsgConnection* owner_ = nullptr; // guarded by lock_; compared only, never used
  LocalPasswordTable local_passwords_;
  bool restrict_local_login_ = true;  // guarded by lock_
  std::set<std::string> login_apps_;  // guarded by lock_
};

}  // namespace NS_RouterCrypto
