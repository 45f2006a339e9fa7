// Time text over arbitrary input: "year/month/day[ hour:minute[:second[.msec]]]". Reading must
// end in a result code; a valid time that was read is written as typed text and read again,
// which must give the same time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TqSys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();

  TqTIME t;
  std::memset(&t, 0xA5, sizeof t);
  if (TqTimeGetFromStr(&t, text.c_str()) != TQERR_OK) return 0;
  if (TqTimeCheck(&t) != TQERR_OK || TqTimeIsNULL(&t)) return 0;

  char out[64];
  size_t n = sizeof out;
  if (TqTypeToStr(out, &n, "t", 0, 0, &t, sizeof t, 0) != TQERR_OK) abort();
  TqTIME back;
  std::memset(&back, 0x5A, sizeof back);
  if (TqTimeGetFromStr(&back, out) != TQERR_OK || TqTimeCmp(&t, &back) != 0) abort();

  // The typed-text reader takes the same text.
  TqTIME typed;
  size_t ts = sizeof typed;
  int isNull = -1;
  if (TqStrToTqType(&typed, &ts, &isNull, "t", 0, 0, out, 0) != TQERR_OK || isNull != 0 ||
      TqTimeCmp(&t, &typed) != 0)
    abort();
  return 0;
}
