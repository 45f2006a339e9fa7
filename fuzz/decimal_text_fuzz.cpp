// Decimal text over arbitrary input: the first two bytes pick the destination type and the
// rounding mode, the rest is the text. Reading must stop inside the text; a number that was
// read is formatted with its own scale and read again into the same type, which must give the
// same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TqSys.h"

namespace {

const uint16_t kTypes[] = {TQBCDII_TYPE(12, 4), TQBCDII_TYPE(1, 0),  TQBCDII_TYPE(63, 0),
                           TQBCDII_TYPE(63, 62), TQBCDII_TYPE(5, -2), TQBCDII_TYPE(7, 7),
                           TQBCDII_TYPE(18, 9),  TQBCDII_TYPE(2, 1)};

bool succeeded(uint32_t flags) { return (flags & ~(TQBCDII_ZERO | TQBCDII_NEGATIVE | TQBCDII_INEXACT)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  int mode = data[1] % 6;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  text = text.c_str();

  TqBCDII value;
  TqBCDIIInit(&value, type);
  const char* end = nullptr;
  uint32_t r = TqBCDIIGetFromStrEx(&value, text.c_str(), mode, &end);
  if (end < text.c_str() || end > text.c_str() + text.size()) abort();

  // The same text as UTF-16 reads the same way.
  std::vector<uint16_t> wide(text.begin(), text.end());
  wide.push_back(0);
  for (uint16_t& c : wide) c = static_cast<uint8_t>(c);
  TqBCDII wvalue;
  TqBCDIIInit(&wvalue, type);
  const uint16_t* wend = nullptr;
  uint32_t wr = TqBCDIIGetFromWStrEx(&wvalue, wide.data(), mode, &wend);
  if (wr != r || wend - wide.data() != end - text.c_str()) abort();
  if (!succeeded(r)) return 0;
  if (TqBCDIICmp(&value, &wvalue) != 0) abort();
  if (TqBCDIICheck(&value) & TQBCDII_INVALID) abort();

  char formatted[600];
  if (TqBCDIIFormat(formatted, &value, -1, 0) != TQERR_OK) abort();
  TqBCDII back;
  TqBCDIIInit(&back, type);
  uint32_t r2 = TqBCDIIGetFromStr(&back, formatted);
  if (!succeeded(r2) || (r2 & TQBCDII_INEXACT) || TqBCDIICmp(&value, &back) != 0) abort();
  return 0;
}
