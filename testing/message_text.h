// Text views of a message for test assertions: a NUL-ended text field and the body.
#pragma once

#include <cstddef>
#include <string>

#include "TqSys.h"

namespace tqtest {

// The text of field name without its NUL, or "<none>" when the field is missing or empty.
inline std::string textField(TqMessage* m, const char* name) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqMsgGetBinaryField(m, name, &data, &size) != 0 || data == nullptr || size == 0)
    return "<none>";
  return std::string(static_cast<const char*>(data), size - 1);
}

// The body's bytes as a string (empty without a body).
inline std::string bodyText(TqMessage* m) {
  const void* data = nullptr;
  size_t size = 0;
  TqMsgGetBody(m, &data, &size);
  return data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
}

}  // namespace tqtest
