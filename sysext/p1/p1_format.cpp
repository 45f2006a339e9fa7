#include "sysext/p1/p1_format.h"

namespace NS_TqP1 {

namespace {

// Reads a run of decimal digits into *value; false when it does not fit 32 bits.
bool readNumber(const char** cursor, uint32_t* value, bool* present) {
  const char* p = *cursor;
  uint64_t v = 0;
  *present = false;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
    *present = true;
    ++p;
  }
  *value = static_cast<uint32_t>(v);
  *cursor = p;
  return true;
}

}  // namespace

bool nextField(const char** cursor, Field* field) {
  const char* p = *cursor;
  if (*p < 'a' || *p > 'z') return false;
  Field f;
  f.letter = *p++;
  if (!readNumber(&p, &f.number, &f.hasNumber)) return false;
  if ((f.letter == 'd' || f.letter == 's') && *p == '.') {
    ++p;
    bool scalePresent = false;
    if (!readNumber(&p, &f.scale, &scalePresent)) return false;
  }
  *field = f;
  *cursor = p;
  return true;
}

}  // namespace NS_TqP1
