/*
 * Implements the router's authentication service as a plug-in. It loads the driver for the
 * configured scheme, then takes the router's own node name either from the INI at start or from a
 * permitted local program's login, and pushes that name with a login id to the router. node_name_,
 * login_id_, login_failed_, owner_ and the LoginApps set are shared under lock_; driver and router
 * calls are mostly made after the lock is left. LoadDriver must succeed before the service is
 * handed out, and link notifications then close router links that log in while no valid login is
 * held.
 */
#include "router/modules/crypto/auth_service.h"

#include <cstring>
#include <new>

#include "common/module_identity.h"
#include "platform/file.h"
#include "router/modules/crypto/auth_driver.h"

namespace NS_RouterCrypto {

namespace {

constexpr const char* kCat = "MqCryptoServ";
constexpr const char* kRouterSection = "TQMQROUTER";
constexpr const char* kBuiltinDriver = ":RouterAsNS:";
constexpr uint32_t kNameSize = 1025;

// Clears the routing module's node name (and with it the router's login) on a failure.
void clearRouterName(IModuleServices* host, uint32_t loginId, const char* fatalText) {
  // Called by Logout and OnLoginFailed after lock_ is left. An empty name with the given login id
  // withdraws that login, and a missing router counts as an error and is logged as fatal.
  IRouter* router = host->GetRouter();
  TqErr rc = router ? router->SetNodeName("", loginId) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (rc) TqLogFatalWithCodeEx(rc, kCat, "%s", fatalText);
}

}  // namespace

CAuthService::CAuthService(IModuleServices* host) : host_(host) {}

std::string CAuthService::nodeName() {
  std::lock_guard<ObjectLock> g(lock_);
  return node_name_;
}

uint32_t CAuthService::loginId() {
  std::lock_guard<ObjectLock> g(lock_);
  return login_id_;
}

// Caller must hold lock_. Ids run 1, 2, ... and wrap from 0xFFFFFFFF back to 1, so 0 is never
// handed out; the first login after start gets 1.
uint32_t CAuthService::nextLoginId() {
  login_id_ = login_id_ == 0xFFFFFFFFu ? 1 : login_id_ + 1;
  return login_id_;
}

TqErr CAuthService::LoadDriver() {
  char scheme[1024];
  char name[1024];
  // The scheme comes from key AS of TQMQROUTER, defaulting to "NS". The driver name is then read
  // from that scheme's key in TQMQCRYPTO, defaulting to the built-in driver.
  TqIniCustGetStr(TQINI_PROCESS, scheme, sizeof scheme, kRouterSection, "AS", "NS");
  TqIniCustGetStr(TQINI_PROCESS, name, sizeof name, "TQMQCRYPTO", scheme, kBuiltinDriver);
  // The built-in driver serves only the scheme "NS"; any other scheme must name its driver.
  if (name[0] == '\0' || (std::strcmp(scheme, "NS") != 0 && std::strcmp(name, kBuiltinDriver) == 0)) {
    // With AS=XY and no TQMQCRYPTO entry, the name falls back to the built-in driver and the load
    // is refused here.
    TqLogFatalEx(kCat, "Name of DLL for specified AS not set in the INI;AS '%s'", scheme);
    return TQERR_MQCRYPT_ASDLL_NAME_NOT_SET;
  }
  // If Load fails, driver_ stays null and the failure branch below still runs Unload.
  if (holder_.Load(name))
    driver_ = holder_.GetServiceAs<IAuthDriver>(host_, {15, 1}, {2, 0});
  if (!driver_) {
    holder_.Unload();
    TqLogFatalEx(kCat, "Couldn't load authentication driver;dll '%s'", name);
    return TQERR_MQCRYPT_LOAD_ASDLL;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "Authentication driver loaded;AS '%s';dll '%s'", scheme, name);
  return 0;
}

void CAuthService::UnloadDriver() {
  // The interface pointer is dropped before the holder unloads the module it came from.
  driver_ = nullptr;
  holder_.Unload();
}

void CAuthService::warnIfIniReadable() {
  char path[4096];
  size_t size = sizeof path;
  uint32_t bits = 0;
  // A missing INI path or unreadable permissions ends the check silently.
  if (TqIniGetFileName(TQINI_PROCESS, path, &size) != 0 || platform::filePermissions(path, &bits) != 0)
    return;
  if (bits & (platform::kPermissionGroupRead | platform::kPermissionOthersRead))
    TQLOG_GATED(TqLogWarningEx, kCat,
                "INI file holding passwords is readable by group or others;file '%s'", path);
}

TqErr CAuthService::onLoginApp(const char*, const char* key, char* value, void* context) {
  auto* self = static_cast<CAuthService*>(context);
  // Only the key spelled exactly "app" counts, because strcmp is case-sensitive, so APP= is
  // ignored. Repeated values collapse into one entry of the set.
  if (key && std::strcmp(key, "app") == 0 && value) self->login_apps_.insert(value);
  return 0;
}

TqErr CAuthService::ReadAuthData() {
  // lock_ is entered by hand here, because it must be left on each early return and before the
  // router call below.
  lock_.Enter();
  TQLOG_GATED(TqLogInfoEx, kCat, "Reading authentication data..");
  warnIfIniReadable();
  // A failure to load local passwords is logged but does not stop the read.
  if (TqErr rc = local_passwords_.Load())
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCat, "Couldn't load local authentication data");
  // Restriction is on unless the INI sets restrict_local_login to 0. Only then is LoginApps
  // reloaded, replacing the previous set.
  restrict_local_login_ = TqIniCustGetInt(TQINI_PROCESS, kRouterSection, "restrict_local_login", 1) != 0;
  if (restrict_local_login_) {
    login_apps_.clear();
    TqErr rc = TqIniCustEnumKeys(TQINI_PROCESS, "LoginApps", &onLoginApp, this);
    if (rc) {
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCat, "Couldn't load data from section 'LoginApps'");
      lock_.Leave();
      return rc;
    }
  }
  // A node name already held, from an earlier read or a user login, is never overwritten.
  if (!node_name_.empty()) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Couldn't read authentication data, because module already logged in.;node_name '%s'",
                node_name_.c_str());
    lock_.Leave();
    return TQERR_MQCRYPT_ALREADY_LOGED_IN;
  }
  char name[kNameSize] = {};
  TqErr rc = driver_ ? driver_->ReadConfig(name, sizeof name) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (rc) {
    TqLogFatalWithCodeEx(rc, kCat, "Couldn't read authentication data");
    lock_.Leave();
    return rc;
  }
  // An empty name from the driver means no credentials are configured: the service stays logged
  // out and the call still returns 0.
  if (name[0] == '\0') {
    TQLOG_GATED(TqLogInfoEx, kCat, "Authentication data not readed");
    lock_.Leave();
    return 0;
  }
  node_name_ = name;
  // The id is consumed even if the router later refuses the name.
  uint32_t id = nextLoginId();
  TQLOG_GATED(TqLogInfoEx, kCat, "Authentication data readed;node_name '%s';login_id %u", name, id);
  lock_.Leave();

  // The router is called after lock_ is left. On failure the lock is taken again to clear the
  // driver's credentials and the name, while login_id_ stays advanced.
  IRouter* router = host_->GetRouter();
  rc = router ? router->SetNodeName(name, id) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (rc == 0) return 0;
  TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCat,
              "Couldn't set router's node name. Authentication data cleared");
  std::lock_guard<ObjectLock> g(lock_);
  driver_->ClearCredentials();
  node_name_.clear();
  return rc;
}

std::string CAuthService::appNameOf(IMsgConnection* link) {
  if (!link) return std::string();
  char name[kNameSize] = {};
  // The link's opposite address serves as the application name; if nothing is written into the
  // zeroed buffer, the result is "".
  link->GetOpposAddr(name, sizeof name);
  return name;
}

TqErr CAuthService::Login(const char* authInfo, uint32_t length, ILoginCallback* callback) {
  TQLOG_GATED(TqLogInfoEx, kCat, "Setting authentication data by user..");
  lock_.Enter();
  // While restricted, the requesting link's application name must be in LoginApps. GetLink returns
  // a referenced link, which is released as soon as the name is read.
  if (restrict_local_login_) {
    IMsgConnection* link = callback ? callback->GetLink() : nullptr;
    if (!link) {
      // The requester has gone: nobody to permit.
      lock_.Leave();
      return TQERR_MQCRYPT_LOGIN_NOT_PERMITTED;
    }
    std::string app = appNameOf(link);
    link->Release();
    if (app.empty()) {
      TqLogFatalEx(kCat, "Error in %s (%d)", __FILE__, __LINE__);
      lock_.Leave();
      return TQERR_COMMON_INTERNAL_ERROR;
    }
    if (login_apps_.count(app) == 0) {
      TQLOG_GATED(TqLogErrorEx, kCat, "Login by this application not permitted;app '%s'", app.c_str());
      lock_.Leave();
      return TQERR_MQCRYPT_LOGIN_NOT_PERMITTED;
    }
  }
  // A held name, whether from the INI or from another user, must first be cleared by Logout;
  // OnLoginFailed alone keeps it.
  if (!node_name_.empty()) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Couldn't set authentication data by user, because module already logged in.;node_name '%s'",
                node_name_.c_str());
    lock_.Leave();
    return TQERR_MQCRYPT_ALREADY_LOGED_IN;
  }
  // The id is advanced before the driver runs, so a refused attempt still uses one. After an INI
  // login (1) and a user login (2), a failed attempt leaves login_id_ at 3.
  uint32_t id = nextLoginId();
  lock_.Leave();

  // SetCredentials runs outside lock_ and fills name with the node name. An empty name means the
  // user's info gave none.
  char name[kNameSize] = {};
  TqErr rc = driver_ ? driver_->SetCredentials(authInfo, length, name, sizeof name)
                     : TQERR_COMMON_OBJECT_NOT_INITED;
  if (rc) {
    TqLogFatalWithCodeEx(rc, kCat, "Couldn't set authentication data by user");
    return rc;
  }
  if (name[0] == '\0') {
    TQLOG_GATED(TqLogInfoEx, kCat, "Node name not received from user");
    return TQERR_MQCRYPT_NO_AUTH_INFO;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "Authentication data received from user;node_name '%s';login_id %u",
              name, id);
  IRouter* router = host_->GetRouter();
  rc = router ? router->SetNodeName(name, id) : TQERR_COMMON_OBJECT_NOT_INITED;
  if (rc) {
    driver_->ClearCredentials();
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCat,
                "Couldn't set router's node name. Authentication data cleared");
    return rc;
  }
  // owner_ keeps only the link's identity: its reference is released at once, and OnClose forgets
  // it when that link closes. OnSucceeded receives the id while lock_ is held.
  std::lock_guard<ObjectLock> g(lock_);
  node_name_ = name;
  IMsgConnection* owner = callback ? callback->GetLink() : nullptr;
  owner_ = owner;
  if (owner) owner->Release();
  if (callback) callback->OnSucceeded(id);
  return 0;
}

void CAuthService::Logout(ILogoutCallback* callback) {
  // Without a callback there is nowhere to report, so nothing happens.
  if (!callback) return;
  lock_.Enter();
  // These are the same LoginApps checks as in Login, but each failure is reported through OnFailed
  // instead of a return value.
  if (restrict_local_login_) {
    IMsgConnection* link = callback->GetLink();
    if (!link) {
      lock_.Leave();
      callback->OnFailed(TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
      return;
    }
    std::string app = appNameOf(link);
    link->Release();
    if (app.empty()) {
      TqLogFatalEx(kCat, "Error in %s (%d)", __FILE__, __LINE__);
      callback->OnFailed(TQERR_COMMON_INTERNAL_ERROR);
      lock_.Leave();
      return;
    }
    if (login_apps_.count(app) == 0) {
      TQLOG_GATED(TqLogErrorEx, kCat, "Logout by this application not permitted;app '%s'", app.c_str());
      callback->OnFailed(TQERR_MQCRYPT_LOGIN_NOT_PERMITTED);
      lock_.Leave();
      return;
    }
  }
  // Logging out while not logged in succeeds and changes nothing; no NotifyLogout is sent.
  if (node_name_.empty()) {
    callback->OnSucceeded();
    lock_.Leave();
    return;
  }
  // While the logging-in link is open, only that link may log out. A login from the INI has no
  // owner, so any permitted program may end it.
  if (owner_ && owner_ != callback->PeekLink()) {
    TQLOG_GATED(TqLogErrorEx, kCat,
                "Couldn't make logout, because module logged in by another application");
    callback->OnFailed(TQERR_MQCRYPT_LOGOUT_NOT_BY_OWNER);
    lock_.Leave();
    return;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "Logout;node_name '%s'", node_name_.c_str());
  node_name_.clear();
  // Logout also clears an earlier failed login, so router links are accepted again once a new
  // login is held.
  login_failed_ = false;
  owner_ = nullptr;
  // The id is copied under lock_, so the router is told which login to withdraw after the lock is
  // left.
  uint32_t id = login_id_;
  lock_.Leave();

  callback->OnSucceeded();
  if (driver_) driver_->ClearCredentials();
  clearRouterName(host_, id, "Couldn't clear router's node name on logout");
  if (IUser* user = host_->GetUser()) user->NotifyLogout();
}

TqErr CAuthService::CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto,
                                     IConnection* link, ICryptoConnHandler* dispatcher,
                                     bool isDefault) {
  if (!driver_) return TQERR_COMMON_OBJECT_NOT_INITED;
  return driver_->CreateConnCrypto(outHandler, outCrypto, link, dispatcher, isDefault);
}

void CAuthService::GetConnHandler(IConnHandler* handler, ICryptoConnHandler** out) {
  // Without a driver, *out is set to null when out is given.
  if (driver_)
    driver_->GetConnHandler(handler, out);
  else if (out)
    *out = nullptr;
}

TqErr CAuthService::CheckLocalPassword(const char* appName, const char* password,
                                       bool sameMachine) {
  return local_passwords_.Check(appName, password, sameMachine);
}

TqErr CAuthService::CheckServiceProvider(const char* service, const char* appName) {
  // The service the acceptors look up names the server whose answers log links in, and this
  // router out: only a program that proved who it is may stand behind that name. The name is
  // the built-in driver's; another scheme's driver makes its own lookups.
  const NS_RouterAsNs::CAuthDriver* driver = NS_RouterAsNs::CAuthDriver::Instance();
  // A null service, a missing built-in driver instance or any other service name passes with 0.
  // Only the configured auth service name requires appName to have a local password.
  if (!service || !driver || std::strcmp(service, driver->auth_service_name) != 0) return 0;
  return local_passwords_.HasPassword(appName) ? 0 : TQERR_MQCRYPT_LOGIN_NOT_PERMITTED;
}

void CAuthService::OnLoginSucceeded(IMsgConnection* link, bool local, bool, const char*) {
  // Local program links are never closed here. Router links pass only while a name is held and no
  // login has failed since.
  if (local || !link) return;
  lock_.Enter();
  if (!node_name_.empty() && !login_failed_) {
    lock_.Leave();
    return;
  }
  TQLOG_GATED(TqLogInfoEx, kCat, "Absent auth info - connection closed");
  // lock_ is passed to Close and not left here, so leaving it is up to Close.
  link->Close(false, true, &lock_);
}

void CAuthService::OnLoginFailed(IMsgConnection*, TqErr) {
  uint32_t id;
  {
    std::lock_guard<ObjectLock> g(lock_);
    // node_name_ is kept. Later Logins are refused as already logged in until a Logout, and
    // OnLoginSucceeded closes router links in the meantime.
    login_failed_ = true;
    id = login_id_;
  }
  if (driver_) driver_->ClearCredentials();
  clearRouterName(host_, id, "Couldn't clear router's node name on failed login");
}

void CAuthService::OnClose(IMsgConnection* link, uint32_t, uint32_t, const char*) {
  std::lock_guard<ObjectLock> g(lock_);
  if (owner_ && owner_ == link) owner_ = nullptr;
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

bool createService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  // A failed allocation or driver load leaves *service untouched and returns false.
  auto* auth = new (std::nothrow) CAuthService(host);
  if (!auth) {
    TqLogFatalEx(kCat, "Not enough memory");
    return false;
  }
  if (auth->LoadDriver() != 0) {
    auth->Release();
    return false;
  }
  // The service is registered for link notifications only once the driver is loaded; freeService
  // undoes this first.
  host->AddLinkNotifHandler(auth);
  *service = static_cast<IAuthService*>(auth);
  return true;
}

void freeService(void* service) {
  if (!service) return;
  // The pointer must be the IAuthService one that createService stored, so it is converted back
  // through that base.
  auto* auth = static_cast<CAuthService*>(static_cast<IAuthService*>(service));
  auth->host()->RemoveLinkNotifHandler(auth);
  auth->UnloadDriver();
  auth->Release();
}

TQ_LINKED_MODULE_IDENTITY("TqMQRouterCrypto");
TQ_PLUGIN_ENTRY_PAIR("RouterCrypto", createService, freeService);

}  // namespace

}  // namespace NS_RouterCrypto
