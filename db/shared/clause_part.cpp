/*
 * Copies a clause part's text out using the size-query protocol, and creates parts, turning a
 * failed allocation into an error code rather than an exception.
 */
#include "clause_part.h"

#include <cstring>
#include <new>

namespace tq {
namespace db {

TqErr CClausePart::GetText(char* buffer, size_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t needed = text_.size() + 1;
  size_t given = *size;
  *size = needed;
  // A null buffer still gets the needed size in *size, so a caller can ask for the size first.
  if (!buffer || given < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text_.c_str(), needed);
  return 0;
}

TqErr CreateClausePart(const char* text, TqDBClausePart** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    *out = new CClausePart(text);
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

}  // namespace db
}  // namespace tq
