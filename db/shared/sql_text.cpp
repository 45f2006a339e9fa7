#include "sql_text.h"

#include <new>
#include <vector>

namespace tq {
namespace db {

std::string EncloseName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

TqErr ClausePartText(TqDBClausePart* part, std::string* out) {
  char fixed[4096];
  size_t size = sizeof fixed;
  TqErr rc = part->GetText(fixed, &size);
  if (rc == 0) {
    out->assign(fixed);
    return 0;
  }
  if (rc != TQERR_COMMON_BUFFER_TOO_SMALL || size <= sizeof fixed) return rc;
  std::vector<char> large;
  try {
    large.resize(size);
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  rc = part->GetText(large.data(), &size);
  if (rc != 0) return rc;
  out->assign(large.data());
  return 0;
}

TqErr FieldListText(TqDBTableScheme* scheme, std::string* out) {
  size_t count = 0;
  TqErr rc = TqSchemeGetFieldCount(scheme, &count);
  if (rc != 0) return rc;
  if (count == 0) return TQERR_DB_EMPTY_SCHEME;
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    FieldInfo info;
    rc = TqSchemeGetFieldInfoByIndex(scheme, i, &info);
    if (rc != 0) return rc;
    if (i) *out += ',';
    *out += EncloseName(info.name);
  }
  return 0;
}

TqErr TableNameOf(TqDBTableScheme* scheme, std::string* out) {
  char name[64] = {};
  size_t size = sizeof name;
  TqErr rc = TqSchemeGetTableName(scheme, name, &size);
  if (rc != 0) return rc;
  out->assign(name);
  return 0;
}

}  // namespace db
}  // namespace tq
