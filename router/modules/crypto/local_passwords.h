// The local passwords of the programs on the router's machine: section "AS:Local" of the
// router's INI file, one line per application ("<app>=<scrambled hexadecimal text>", the form
// that TqMQLocPwdsUtil writes and TqSysUnscrambleLocalPassword reads; the record itself is
// drawn beside the core library's scrambling code).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "TqSys.h"
#include "router/modules/crypto/secret.h"

namespace NS_RouterCrypto {

// Any thread may call either operation; the table's own lock serialises them.
class LocalPasswordTable {
 public:
  // Empties the table and fills it from "AS:Local" of the INI (process INI by default). A
  // value that is not a scrambled record is used as the password itself ("Not encrypted local
  // password used"); a record whose password is longer than 1023 bytes is skipped. A second
  // line for an application replaces the first. Returns the enumeration's result.
  TqErr Load(CIniImpl* ini = TQINI_PROCESS);

  // 0 when the application may log in with that password: a listed application with exactly
  // its password; an unlisted one from this machine with an empty password. Else
  // TQERR_MQCRYPT_BAD_AUTH_INFO; 2 for a null appName. A null password is the empty text.
  TqErr Check(const char* appName, const char* password, bool sameMachine);

  // Whether the application has a non-empty password here: only such a program is known to
  // be the one it names, since the login check holds it to that password.
  bool HasPassword(const char* appName);

  size_t size();

 private:
  static TqErr onLine(const char* section, const char* key, char* value, void* context);

  std::mutex lock_;
  std::map<std::string, Secret> passwords_;  // guarded by lock_
};

}  // namespace NS_RouterCrypto
