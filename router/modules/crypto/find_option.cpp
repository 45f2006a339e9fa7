/*
 * Scans an option string item by item for a name and returns a pointer into the text at that
 * item's value, with its length; OptionValue copies that span into a Secret, or returns an empty
 * one when the name is absent.
 */
#include "router/modules/crypto/find_option.h"

#include <strings.h>

#include <cstring>

namespace NS_RouterCrypto {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSeparator(char c) { return c == ';' || c == ','; }

}  // namespace

const char* FindOption(const char* text, uint32_t* length, const char* name) {
  if (length) *length = 0;
  if (!text || !name) return nullptr;
  while (isBlank(*name)) ++name;
  size_t m = std::strlen(name);
  while (m > 0 && isBlank(name[m - 1])) --m;
  if (m == 0) return nullptr;

  const char* p = text;
  for (;;) {
    while (isBlank(*p)) ++p;
    if (*p == '\0') return nullptr;
    // A case-insensitive prefix match is not enough: with name APPNAME and item "APPNAMES=wrong",
    // q stops on 'S', which is neither a separator nor '=', so the scan skips to the next item.
    if (strncasecmp(p, name, m) == 0) {
      const char* q = p + m;
      while (isBlank(*q)) ++q;
      if (isSeparator(*q)) return q;
      if (*q == '=') {
        ++q;
        while (isBlank(*q)) ++q;
        const char* end = q;
        while (*end && !isSeparator(*end)) ++end;
        if (length) *length = static_cast<uint32_t>(end - q);
        return q;
      }
    }
    while (*p && !isSeparator(*p)) ++p;
    if (*p == '\0') return nullptr;
    ++p;
  }
}

Secret OptionValue(const char* text, const char* name) {
  uint32_t length = 0;
  const char* value = FindOption(text, &length, name);
  return value ? Secret(value, length) : Secret();
}

}  // namespace NS_RouterCrypto
