/*
 * Holds the router's handshake credentials and the link-security settings read from the INI
 * section "AS:NS", and builds the crypto object for each link. ReadConfig or SetCredentials fill
 * the user name and password under lock_. GetCredentials hands copies of them to the links, and
 * ClearCredentials empties them. The public settings fields are written only by ReadConfig.
 * createDriver and freeDriver publish and withdraw the single process-wide driver in g_driver and
 * pair TqCryptStartup with TqCryptCleanup, so Instance() is non-null only between those two calls.
 */
#include "router/modules/crypto/auth_driver.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <new>

#include "TqCrypt.h"
#include "common/module_identity.h"
#include "common/service_driver.h"
#include "router/modules/crypto/conn_crypto.h"
#include "router/modules/crypto/find_option.h"

namespace NS_RouterAsNs {

namespace {

constexpr const char* kCategory = "AuthDriver";
// The longest PASSWORD value ReadConfig accepts; a longer one stops the read with a fatal code.
constexpr uint32_t kMaxPassword = 255;

// Set by createDriver and reset by freeDriver; it is atomic so that Instance() can read it from
// any thread.
std::atomic<CAuthDriver*> g_driver{nullptr};
using NS_RouterCrypto::wipe;

// Copies a name into the caller's buffer: 0, or 7 when it does not fit.
TqErr copyName(const std::string& name, char* out, uint32_t size) {
  if (name.size() >= size) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return 0;
}

}  // namespace

// Case-insensitive lookup of a CRC_ALGO name, with unknown names mapping to 0 just like "NONE":
// "crc32" gives 0 and "Sha2" gives 105.
int32_t crcAlgoId(const char* name) {
  static const struct {
    const char* name;
    int32_t id;
  } kNames[] = {{"NONE", 0}, {"MD2", 100},       {"MD4", 101}, {"MD5", 102},
                {"SHA", 103}, {"RIPEMD160", 104}, {"SHA2", 105}};
  for (const auto& n : kNames)
    if (strcasecmp(name, n.name) == 0) return n.id;
  return 0;
}

CAuthDriver::CAuthDriver(IModuleServices* host) : host_(host) {}

CAuthDriver::~CAuthDriver() = default;

CAuthDriver* CAuthDriver::Instance() { return g_driver.load(std::memory_order_acquire); }

TqErr CAuthDriver::ReadConfig(char* nodeName, uint32_t size) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  char buffer[512];
  // The password passes through a stack buffer that is wiped on both paths, so the secret does not
  // stay on the stack.
  size_t length = TqIniCustGetStr(ini_, buffer, sizeof buffer, kDriverSection, "PASSWORD", "");
  // Returning here skips every later key, so the user name and all settings keep whatever values
  // they had before.
  if (length > kMaxPassword) {
    wipe(buffer, sizeof buffer);
    TqLogFatalEx(kCategory, "Exceed length of password in section AS:NS");
    return TQERR_COMMON_EXITCODE_FATAL;
  }
  password_.assign(buffer, length);
  wipe(buffer, sizeof buffer);

  char user[4 * kMaxName];
  TqIniCustGetStr(ini_, user, sizeof user, kDriverSection, "USERNAME", "");
  user_name_ = user;
  // A null or zero-size nodeName only skips the copy; user_name_ is still stored.
  if (nodeName && size > 0) {
    if (user_name_.empty()) {
      nodeName[0] = '\0';
    } else if (copyName(user_name_, nodeName, size) != 0) {
      user_name_.clear();
      return TQERR_COMMON_BUFFER_TOO_SMALL;
    }
  }

  char algo[256];
  TqIniCustGetStr(ini_, algo, sizeof algo, kDriverSection, "CRC_ALGO", "SHA");
  crc_algo = crcAlgoId(algo);
  int32_t frame = TqIniCustGetInt(ini_, kDriverSection, "CRC_FRAME_SIZE", 1024);
  // Below 0 falls back to 1024, 1 to 31 becomes 32, anything above kMaxFrameSize becomes
  // kMaxFrameSize, and 0 is kept as it is. For example, 5 gives 32, 100000 gives 16384 and -7
  // gives 1024.
  if (frame < 0)
    frame = 1024;
  else if (frame > 0 && frame < 32)
    frame = 32;
  else if (frame > static_cast<int32_t>(kMaxFrameSize))
    frame = kMaxFrameSize;
  crc_frame_size = static_cast<uint32_t>(frame);
  // Only the value 1 turns a flag on, so UP_CRYPT_USE=2 leaves it off.
  up_crypt_use = TqIniCustGetInt(ini_, kDriverSection, "UP_CRYPT_USE", 1) == 1;
  down_crypt_use = TqIniCustGetInt(ini_, kDriverSection, "DOWN_CRYPT_USE", 1) == 1;
  down_crypt_loyal = TqIniCustGetInt(ini_, kDriverSection, "DOWN_CRYPT_LOYAL", 0) == 1;
  peer_reply_timeout = TqIniCustGetInt(ini_, kDriverSection, "PEER_REPLY_TIMEOUT", 15000);
  server_reply_timeout = TqIniCustGetInt(ini_, kDriverSection, "SERVER_REPLY_TIMEOUT", 15000);
  server_resolve_timeout =
      TqIniCustGetInt(ini_, kDriverSection, "SERVER_RESOLVE_TIMEOUT", 15000);
  tokens_lifetime = TqIniCustGetInt(ini_, kDriverSection, "TOKENS_LIFETIME", -1);
  TqIniCustGetStr(ini_, auth_service_name, sizeof auth_service_name, kDriverSection,
                  "AUTH_SERVICE_NAME", "ASNS");
  return 0;
}

TqErr CAuthDriver::SetCredentials(const char* authInfo, uint32_t length, char* nodeName,
                                  uint32_t size) {
  if (!authInfo || !nodeName) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Only the first length bytes of authInfo are parsed, so any option past that point is not seen.
  Secret options(authInfo, length);
  // The password is replaced even when the call then fails for a missing or oversized user name.
  password_ = NS_RouterCrypto::OptionValue(options.c_str(), "PASSWORD");
  Secret user = NS_RouterCrypto::OptionValue(options.c_str(), "USERNAME");
  user_name_ = user.c_str();
  // nodeName is emptied first, so it is empty on every failure path below.
  if (size > 0) nodeName[0] = '\0';
  if (user_name_.empty()) return TQERR_MQCRYPT_BAD_AUTH_INFO;
  if (copyName(user_name_, nodeName, size) != 0) {
    user_name_.clear();
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  return 0;
}

void CAuthDriver::ClearCredentials() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  user_name_.clear();
  password_.clear();
}

TqErr CAuthDriver::GetCredentials(std::string* user, Secret* password) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (user_name_.empty()) return TQERR_MQCRYPT_NO_AUTH_INFO;
  if (user) *user = user_name_;
  if (password) *password = password_;
  return 0;
}

TqErr CAuthDriver::CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto,
                                    IConnection* link, ICryptoConnHandler* dispatcher,
                                    bool isDefault) {
  if (!outHandler || !outCrypto) return TQERR_COMMON_WRONG_ARGUMENTS;
  *outHandler = nullptr;
  *outCrypto = nullptr;
  // A null link is treated as incoming and gets the acceptor variant.
  bool outgoing = link && link->IsOutgoing();
  CConnCrypto* crypto =
      outgoing ? static_cast<CConnCrypto*>(new (std::nothrow) CInitiatorConnCrypto(
                     this, link, dispatcher, isDefault))
               : static_cast<CConnCrypto*>(new (std::nothrow) CAcceptorConnCrypto(
                     this, link, dispatcher, isDefault));
  if (!crypto) return TQERR_COMMON_NO_MEMORY;
  // The constructor reports failure through lastError, and the half-built object is released
  // rather than deleted.
  if (TqErr err = crypto->lastError()) {
    crypto->Release();
    return err;
  }
  // Both outputs point at the same object, with the reference taken here handed to the caller.
  crypto->AddRef();
  *outHandler = static_cast<IConnHandler*>(crypto);
  *outCrypto = static_cast<IConnCrypto*>(crypto);
  return 0;
}

void CAuthDriver::GetConnHandler(IConnHandler* handler, ICryptoConnHandler** out) {
  if (!out) return;
  *out = handler ? static_cast<CConnCrypto*>(handler)->shareDispatcher() : nullptr;
}

bool createDriver(IModuleServices* host, void** service) {
  if (!service || CAuthDriver::Instance() != nullptr) return false;
  if (TqCryptStartup() != 0) return false;
  auto* driver = new (std::nothrow) CAuthDriver(host);
  if (!driver) {
    TqCryptCleanup();
    return false;
  }
  CAuthDriver* expected = nullptr;
  // The compare-exchange closes the gap after the Instance check. If another thread published
  // first, this driver is deleted and its crypto startup is undone.
  if (!g_driver.compare_exchange_strong(expected, driver)) {
    delete driver;
    TqCryptCleanup();
    return false;
  }
  *service = static_cast<IAuthDriver*>(driver);
  return true;
}

void freeDriver(void* service) {
  if (!service) return;
  // Casts back through IAuthDriver because createDriver handed out that base pointer.
  auto* driver = static_cast<CAuthDriver*>(static_cast<IAuthDriver*>(service));
  CAuthDriver* expected = driver;
  // Clears g_driver only if it still points at this driver; the driver is deleted and the library
  // cleaned up either way.
  g_driver.compare_exchange_strong(expected, nullptr);
  delete driver;
  TqCryptCleanup();
}

TQ_LINKED_MODULE_IDENTITY("TqMQRouterAsNS");
TQ_PLUGIN_ENTRY_PAIR("RouterAsNS", createDriver, freeDriver);

}  // namespace NS_RouterAsNs
