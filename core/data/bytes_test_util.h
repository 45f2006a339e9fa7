// Byte images for the composer and parser tests, written as hex text ("01 2A FF").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bytestest {

using Bytes = std::vector<uint8_t>;

// Two hex digits a byte; spaces between bytes are skipped.
inline Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

}  // namespace bytestest
