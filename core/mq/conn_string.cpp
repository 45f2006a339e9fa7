/*
 * Reads and writes connection strings through one scanner, findPair, which returns where a key's
 * pair and value lie. connStrLookup copies the value, connStrExtract also erases the pair, and
 * splitConnectEx2Keys chains three extracts and converts the results with connStrAtol.
 * connStrForLog walks the separators on its own to mask secret values, and buildConnectString
 * rejects values holding separators before joining pairs with connStrAppend.
 */
#include "core/mq/conn_string.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace NS_TqSys::NS_TqMQ {

namespace {

// Used when TIMEOUT is absent or has an empty value.
constexpr uint32_t kDefaultConnectTimeoutMs = 3000;

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isSeparator(char c) { return c == ';' || c == ','; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Where a key's pair and value lie in the string.
struct PairPos {
  bool found = false;
  size_t pairBegin = 0;   // start of the pair (after the previous separator)
  size_t pairEnd = 0;     // one past the separator that ends it, or the string's end
  size_t valueBegin = 0;
  size_t valueEnd = 0;
};

// Trace with s "A=1; PORT = 5 ;X" and key "PORT": the first pair fails, pairBegin becomes 4, the
// key matches at 5, the blanks after the key and after '=' are skipped, the value runs from 12 to
// the ';' at 14 (so it is "5 ", trailing blank kept), and pairEnd is 15.
PairPos findPair(std::string_view s, std::string_view rawKey) {
  PairPos r;
  std::string_view key = trimBlanks(rawKey);
  if (key.empty()) return r;
  size_t pos = 0;
  for (;;) {
    size_t pairBegin = pos;
    while (pos < s.size() && isBlank(s[pos])) ++pos;
    if (pos >= s.size()) return r;
    // Only a prefix match; the check on the next character is what rejects "PORTX=1" for PORT.
    if (s.size() - pos >= key.size() && equalsNoCase(s.substr(pos, key.size()), key)) {
      size_t q = pos + key.size();
      while (q < s.size() && isBlank(s[q])) ++q;
      // A key followed directly by a separator is found, with an empty value.
      if (q < s.size() && (s[q] == '=' || isSeparator(s[q]))) {
        r.found = true;
        r.pairBegin = pairBegin;
        if (s[q] == '=') {
          ++q;
          while (q < s.size() && isBlank(s[q])) ++q;
          r.valueBegin = q;
          while (q < s.size() && !isSeparator(s[q])) ++q;
          r.valueEnd = q;
        } else {
          r.valueBegin = r.valueEnd = q;
        }
        // pairEnd passes the ending separator so that connStrExtract removes it as well.
        r.pairEnd = q < s.size() ? q + 1 : q;
        return r;
      }
    }
    while (pos < s.size() && !isSeparator(s[pos])) ++pos;
    if (pos >= s.size()) return r;
    ++pos;
  }
}

// Substring match, so names such as "DBPWD" or "NEWPASSWORD" are masked too.
bool namesSecret(std::string_view key) {
  std::string upper(trimBlanks(key));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("PASSWORD") != std::string::npos || upper.find("PWD") != std::string::npos;
}

}  // namespace

std::string connStrLookup(std::string_view s, std::string_view key) {
  PairPos p = findPair(s, key);
  if (!p.found) return std::string();
  return std::string(s.substr(p.valueBegin, p.valueEnd - p.valueBegin));
}

std::string connStrExtract(std::string* s, std::string_view key) {
  PairPos p = findPair(*s, key);
  if (!p.found) return std::string();
  std::string value = s->substr(p.valueBegin, p.valueEnd - p.valueBegin);
  // When the pair is the last one, the separator before it stays in the string.
  s->erase(p.pairBegin, p.pairEnd - p.pairBegin);
  return value;
}

void connStrAppend(std::string* s, std::string_view key, std::string_view value) {
  if (!s->empty()) s->push_back(';');
  s->append(key);
  s->push_back('=');
  s->append(value);
}

std::string connStrForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  // The <= lets an empty segment after a final separator be handled; the loop ends only through
  // the break.
  while (pos <= s.size()) {
    size_t end = pos;
    while (end < s.size() && !isSeparator(s[end])) ++end;
    std::string_view pair = s.substr(pos, end - pos);
    size_t eq = pair.find('=');
    // A segment without '=' is copied unchanged; only the text before the first '=' is tested as
    // the key.
    if (eq != std::string_view::npos && namesSecret(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (end >= s.size()) break;
    // The original separator character is kept, so ',' stays ','.
    out.push_back(s[end]);
    pos = end + 1;
  }
  return out;
}

int32_t connStrAtol(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t n = 0;
  // kLimit is 2147483648, the magnitude of the smallest int32; clamping n there keeps n * 10
  // within int64.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > kLimit) n = kLimit;  // saturated; further digits change nothing
  }
  // For example "-5000000000" saturates n at kLimit and gives the int32 minimum, while
  // "2147483648" gives the maximum.
  if (negative) return n >= kLimit ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(-n);
  return n >= kLimit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(n);
}

TqErr buildConnectString(const char* appName, uint16_t port, const char* host,
                         const char* password, std::string* out) {
  if (appName == nullptr || *appName == '\0' || out == nullptr)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  // Host and password may be null; only non-null values are checked for separators.
  for (const char* value : {appName, host, password})
    if (value != nullptr && std::strpbrk(value, ";,") != nullptr)
      return TQERR_COMMON_WRONG_ARGUMENTS;
  std::string s;
  connStrAppend(&s, "APPNAME", appName);
  connStrAppend(&s, "PORT", std::to_string(port));
  if (host != nullptr && *host != '\0') connStrAppend(&s, "HOST", host);
  if (password != nullptr && *password != '\0') connStrAppend(&s, "PASSWORD", password);
  *out = std::move(s);
  return TQERR_OK;
}

void splitConnectEx2Keys(const char* connStr, ConnectEx2Keys* out) {
  // A null string is read as empty, which yields the 3000 ms timeout, no TCP_NODELAY and a local
  // timeout of 0.
  out->rest = connStr != nullptr ? connStr : "";
  std::string timeout = connStrExtract(&out->rest, "TIMEOUT");
  std::string noDelay = connStrExtract(&out->rest, "TCP_NODELAY");
  std::string localTimeout = connStrExtract(&out->rest, "LOCALTIMEOUT");
  out->timeoutMs = timeout.empty() ? kDefaultConnectTimeoutMs
                                   : static_cast<uint32_t>(connStrAtol(timeout));
  out->noDelay = !noDelay.empty() && connStrAtol(noDelay) != 0;
  out->localTimeoutMs = localTimeout.empty() ? 0 : static_cast<uint32_t>(connStrAtol(localTimeout));
}

}  // namespace NS_TqSys::NS_TqMQ
