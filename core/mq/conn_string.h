// The connection string: KEY=VALUE pairs separated by ';' or ',', without quoting (a value
// cannot hold ';' or ','). Every reader looks a key up the same way:
//   - the key is trimmed of blanks (spaces, tabs); an empty key is never found;
//   - pairs are scanned from the start; blanks before a key are skipped; the key compares
//     case-insensitively over its length and must be followed (after blanks) by '=' or by the
//     pair's end (';' or ','); "PORTX=1" is not PORT;
//   - the value starts after '=' and its blanks and runs to the next ';' or ',' or the end;
//     blanks at its end are kept;
//   - the first matching pair wins; a missing key reads as an empty value.
// Numbers are read with atol's rules (see connStrAtol).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "TqSys.h"

namespace NS_TqSys::NS_TqMQ {

// The value of key in s ("" when missing or empty).
std::string connStrLookup(std::string_view s, std::string_view key);

// Takes the value of key out of *s and removes the whole pair with the separator that ends
// it. Returns the value ("" when missing; *s then stays as it was).
std::string connStrExtract(std::string* s, std::string_view key);

// Appends KEY=VALUE, preceded by ';' when *s is not empty.
void connStrAppend(std::string* s, std::string_view key, std::string_view value);

// The string as log lines show it: the value of every key whose name contains "PASSWORD" or
// "PWD" (any case) becomes "***".
std::string connStrForLog(std::string_view s);

// atol on a 32-bit long: leading white space, an optional sign, decimal digits; reading stops
// at the first non-digit, no digits give 0, and a value beyond the 32-bit range saturates.
int32_t connStrAtol(std::string_view value);

// The string that TqMQConnect builds from its arguments:
// APPNAME=<app>;PORT=<port>[;HOST=<host>][;PASSWORD=<password>] (host and password only when
// given and not empty). 0x2 for a null or empty application name, and for a value holding
// ';' or ',' (it would add pairs of its own instead of being one value).
TqErr buildConnectString(const char* appName, uint16_t port, const char* host,
                         const char* password, std::string* out);

// What TqMQConnectEx2 takes out of its string before connecting.
struct ConnectEx2Keys {
  std::string rest;          // the string without TIMEOUT, TCP_NODELAY and LOCALTIMEOUT
  uint32_t timeoutMs;        // atol(TIMEOUT) when present and not empty, else 3000
  bool noDelay;              // TCP_NODELAY present and nonzero
  uint32_t localTimeoutMs;   // atol(LOCALTIMEOUT); 0 keeps the connection's own value
};
void splitConnectEx2Keys(const char* connStr, ConnectEx2Keys* out);

}  // namespace NS_TqSys::NS_TqMQ
