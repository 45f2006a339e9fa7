/*
 * Keeps one password per application and answers login checks under one mutex. The map is filled
 * by enumerating the INI section's keys with onLine as the callback. Load clears and refills the
 * map while holding that mutex; Check, HasPassword and size only read it.
 */
#include "router/modules/crypto/local_passwords.h"

#include <cstring>

namespace NS_RouterCrypto {

namespace {

constexpr const char* kCategory = "MqCryptoServ";
constexpr const char* kSection = "AS:Local";
constexpr uint32_t kMaxPassword = 1023;

}  // namespace

// Unscrambles one line's value into a stack buffer of kMaxPassword plus one bytes. Two format
// errors mean the value is taken as the password itself. Any other error logs, skips the line and
// still returns 0. The buffer is wiped on every path.
TqErr LocalPasswordTable::onLine(const char*, const char* key, char* value, void* context) {
  auto* table = static_cast<LocalPasswordTable*>(context);
  char buffer[kMaxPassword + 1];
  uint32_t size = kMaxPassword;
  const char* text = value ? value : "";
  TqErr rc = TqSysUnscrambleLocalPassword(text, buffer, &size);
  Secret password;
  if (rc == 0) {
    // size comes back as the unscrambled byte count; strlen then stops at the first zero byte if
    // one comes earlier.
    buffer[size] = '\0';
    password.assign(buffer, std::strlen(buffer));
  } else if (rc == TQERR_MQCRYPT_NOT_ENCRYPTED_OR_BAD || rc == TQERR_MQCRYPT_NOT_HEX_STRING) {
    TQLOG_GATED(TqLogWarningEx, kCategory, "Not encrypted local password used;app '%s'", key);
    password.assign(text, std::strlen(text));
  } else {
    wipe(buffer, sizeof buffer);
    TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCategory, "Couldn't decrypt local password;app '%s'",
                key);
    return 0;
  }
  wipe(buffer, sizeof buffer);
  // insert_or_assign reports second as false when the application was already present, so a later
  // line replaces the earlier one and logs a warning.
  auto inserted = table->passwords_.insert_or_assign(key, password);
  if (!inserted.second)
    TQLOG_GATED(TqLogWarningEx, kCategory,
                "Many local passwords are set for one application. Last password used.;app '%s'",
                key);
  return 0;
}

TqErr LocalPasswordTable::Load(CIniImpl* ini) {
  std::lock_guard<std::mutex> g(lock_);
  passwords_.clear();
  return TqIniCustEnumKeys(ini, kSection, &onLine, this);
}

TqErr LocalPasswordTable::Check(const char* appName, const char* password, bool sameMachine) {
  if (!appName) return TQERR_COMMON_WRONG_ARGUMENTS;
  const char* given = password ? password : "";
  std::lock_guard<std::mutex> g(lock_);
  auto found = passwords_.find(appName);
  if (found != passwords_.end())
    return std::strcmp(found->second.c_str(), given) == 0 ? 0 : TQERR_MQCRYPT_BAD_AUTH_INFO;
  // An unlisted application passes only from this machine and only with an empty password.
  return sameMachine && *given == '\0' ? 0 : TQERR_MQCRYPT_BAD_AUTH_INFO;
}

bool LocalPasswordTable::HasPassword(const char* appName) {
  if (!appName) return false;
  std::lock_guard<std::mutex> g(lock_);
  auto it = passwords_.find(appName);
  return it != passwords_.end() && !it->second.empty();
}

size_t LocalPasswordTable::size() {
  std::lock_guard<std::mutex> g(lock_);
  return passwords_.size();
}

}  // namespace NS_RouterCrypto
