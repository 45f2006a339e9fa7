// INI reader: any bytes are parsed as an INI file's text; every section and key is read back
// through buffers of several sizes, and an edit must read back as written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/profile_ini.h"

namespace {

// Walks a double-NUL list that the reader promised to close inside size bytes.
std::vector<std::string> Entries(const char* buf, uint32_t size) {
  std::vector<std::string> out;
  const char* end = buf + size;
  for (const char* p = buf; p < end && *p != '\0';) {
    size_t len = strnlen(p, static_cast<size_t>(end - p));
    if (p + len >= end) std::abort();  // an entry without its NUL
    out.emplace_back(p, len);
    p += len + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ProfileText ini(std::string(reinterpret_cast<const char*>(data), size));

  static char names[4096];
  uint32_t n = ini.getSectionNames(names, sizeof names);
  if (n >= sizeof names) std::abort();
  for (const std::string& section : Entries(names, sizeof names)) {
    char lines[4096];
    uint32_t got = ini.getSection(section, lines, sizeof lines);
    if (got >= sizeof lines) std::abort();
    for (const std::string& line : Entries(lines, sizeof lines)) {
      std::string key = line.substr(0, line.find('='));
      for (uint32_t cap : {0u, 1u, 3u, 64u}) {
        char value[64];
        uint32_t len = ini.getString(section, key, "default", value, cap);
        if (cap != 0 && (len >= cap || value[len] != '\0')) std::abort();
      }
    }
    for (uint32_t cap : {1u, 2u, 5u}) {  // lists cut short stay well formed
      char small[8];
      std::memset(small, 'X', sizeof small);
      ini.getSection(section, small, cap);
      if (small[cap] != 'X') std::abort();
      Entries(small, cap);
    }
  }

  // Written values read back, and deleted keys are gone.
  platform::ProfileText edited(ini.text());
  if (edited.writeString("fz", "key", "written value")) {
    char value[32];
    edited.getString("FZ", "KEY", "", value, sizeof value);
    if (std::strcmp(value, "written value") != 0) std::abort();
    edited.writeString("fz", "key", nullptr);
    if (edited.getString("fz", "key", "gone", value, sizeof value) != 4) std::abort();
  }
  return 0;
}
