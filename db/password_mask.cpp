// Masking of passwords in connection texts before they reach a log line.
//
// A connection text is a list of key=value pairs separated by ';' (ODBC's form, also inside a
// DB connection string, whose first fields have no '='). A value that begins with '{' runs to
// the matching '}' ("}}" stands for one '}' inside) and may hold ';'. The values of PWD and
// Password (any case, blanks around the key ignored) become "***"; everything else stays.
#include <strings.h>

#include <cstring>
#include <string>

#include "TqDB.h"

namespace NS_TqDB {
namespace {

bool isSecretKey(const char* begin, const char* end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  size_t length = static_cast<size_t>(end - begin);
  return (length == 3 && strncasecmp(begin, "PWD", 3) == 0) ||
         (length == 8 && strncasecmp(begin, "Password", 8) == 0);
}

// The end of the value that starts at p: the ';' that ends it, or the terminating NUL.
const char* valueEnd(const char* p) {
  const char* q = p;
  while (*q == ' ' || *q == '\t') ++q;
  if (*q == '{') {
    ++q;
    while (*q) {
      if (*q == '}') {
        if (q[1] == '}') {
          q += 2;
          continue;
        }
        ++q;
        break;
      }
      ++q;
    }
  }
  while (*q && *q != ';') ++q;
  return q;
}

}  // namespace

std::string maskPasswordsText(const char* text) {
  std::string out;
  const char* p = text;
  while (*p) {
    const char* fieldEnd = std::strchr(p, ';');
    const char* equals = std::strchr(p, '=');
    if (equals && (!fieldEnd || equals < fieldEnd)) {
      const char* end = valueEnd(equals + 1);
      out.append(p, equals + 1);
      if (isSecretKey(p, equals))
        out += "***";
      else
        out.append(equals + 1, end);
      p = end;
    } else {
      const char* end = fieldEnd ? fieldEnd : p + std::strlen(p);
      out.append(p, end);
      p = end;
    }
    if (*p == ';') {
      out += ';';
      ++p;
    }
  }
  return out;
}

}  // namespace NS_TqDB

extern "C" TQDB_API TqErr TqDBMaskPasswords(const char* text, char* buffer, size_t* size) {
  if (!text || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    std::string masked = NS_TqDB::maskPasswordsText(text);
    size_t needed = masked.size() + 1;
    size_t given = *size;
    *size = needed;
    if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
    if (given < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
    std::memcpy(buffer, masked.c_str(), needed);
    return 0;
  } catch (...) {
    return TQERR_COMMON_NO_MEMORY;
  }
}
