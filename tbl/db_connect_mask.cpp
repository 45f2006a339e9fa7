#include "tbl/db_connect_mask.h"

#include <cctype>

namespace NS_TqISAM {

// Stand-in until the DB library's own masking function is linked: the values of the password
// keys ("PWD", "PASSWORD", any case) of the key=value pairs become "*****".
std::string MaskDbConnect(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find(';', i);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(i, end - i);
    size_t eq = part.find('=');
    if (eq != std::string::npos) {
      std::string key = part.substr(0, eq);
      size_t b = key.find_first_not_of(" \t"), e = key.find_last_not_of(" \t");
      key = b == std::string::npos ? "" : key.substr(b, e - b + 1);
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (key == "PWD" || key == "PASSWORD") part = part.substr(0, eq + 1) + "*****";
    }
    out += part;
    if (end < text.size()) out += ';';
    i = end + 1;
  }
  return out;
}

}  // namespace NS_TqISAM
