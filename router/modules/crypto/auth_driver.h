// The built-in authentication driver ":RouterAsNS:" (IAuthDriver 2.0): this router's
// credentials for the link handshake (node name and password) and the link-security settings
// of section "AS:NS", and the maker of every link's crypto object (conn_crypto.h).
//
// One driver exists per process: the registry's create refuses a second one while the first
// lives, and the crypto objects reach it through Instance(). The crypto library is started
// with the driver and cleaned up with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/router_module.h"
#include "router/modules/crypto/secret.h"

namespace NS_RouterAsNs {

using NS_RouterCrypto::Secret;

constexpr const char* kDriverSection = "AS:NS";
constexpr uint32_t kMaxFrameSize = 16384;
constexpr uint32_t kMaxName = 1024;

// Ids of the CRC_ALGO names; the name only switches the frame check on or off (the check
// always uses SHA-1).
int32_t crcAlgoId(const char* name);

class CAuthDriver final : public IAuthDriver {
 public:
  explicit CAuthDriver(IModuleServices* host);
  ~CAuthDriver();

  // Reads "AS:NS" of the INI (process INI unless a test gives its own).
  TqErr ReadConfig(char* nodeName, uint32_t size) override;
  TqErr SetCredentials(const char* authInfo, uint32_t length, char* nodeName,
                       uint32_t size) override;
  void ClearCredentials() override;
  TqErr CreateConnCrypto(IConnHandler** outHandler, IConnCrypto** outCrypto, IConnection* link,
                         ICryptoConnHandler* dispatcher, bool isDefault) override;
  void GetConnHandler(IConnHandler* handler, ICryptoConnHandler** out) override;

  // The credentials for a link's handshake (either output may be null). 0x7003
  // MQCRYPT:NO_AUTH_INFO while USERNAME is empty.
  TqErr GetCredentials(std::string* user, Secret* password);

  IModuleServices* host() const { return host_; }
  void setIni(CIniImpl* ini) { ini_ = ini; }

  // The process-wide driver, or null.
  static CAuthDriver* Instance();

  // Settings: written by ReadConfig at the router's start, read by the links without the
  // lock.
  int32_t crc_algo = 0;
  uint32_t crc_frame_size = 0;
  bool up_crypt_use = false;
  int32_t up_algo = 8;   // Blowfish
  int32_t up_mode = 3;   // CFB
  bool down_crypt_use = false;
  bool down_crypt_loyal = false;
  int32_t down_algo = 8;
  int32_t down_mode = 3;
  int32_t peer_reply_timeout = 0;     // ms; below 0 no peer timer
  int32_t server_reply_timeout = 0;   // ms
  int32_t server_resolve_timeout = 0; // ms
  int32_t tokens_lifetime = 0;        // s; below 0 no limit
  char auth_service_name[kMaxName + 1] = {};

 private:
  IModuleServices* host_;
  CIniImpl* ini_ = TQINI_PROCESS;
  std::recursive_mutex lock_;
  std::string user_name_;  // guarded by lock_
  Secret password_;        // guarded by lock_
};

// The registry entry "RouterAsNS".
bool createDriver(IModuleServices* host, void** service);
void freeDriver(void* service);

}  // namespace NS_RouterAsNs
