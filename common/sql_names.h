// Names and texts that libraries put into SQL statements they build themselves: a name a
// scheme holds is checked, then written enclosed; a text is written as a literal. One rule for
// every library, so a name one of them stores, another can read back.
#pragma once

#include <string>

namespace tq {

// A name fit for an enclosed identifier: 1 to 64 bytes, no '"' and no control character.
inline bool sqlNameAllowed(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  size_t n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (n >= 64 || c == '"' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// "name" with every '"' inside doubled.
inline std::string sqlIdentifier(const char* name) {
  std::string out = "\"";
  for (const char* p = name; *p; ++p) {
    if (*p == '"') out += '"';
    out += *p;
  }
  out += '"';
  return out;
}

// 'text' with every '\'' inside doubled.
inline std::string sqlLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tq
