// Typed value text over arbitrary input: the first three bytes pick the type (letter, N, S)
// and the flags, the rest is the text. Reading the text into a value must end in a result
// code; a value that was read is written back as text and read again, and from there on the
// text must stay the same (text -> value -> text is a fixed point after one turn).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TqSys.h"

namespace {

struct Type {
  const char* letter;
  uint32_t n;
  uint32_t s;
};

// Every letter, with the widths the i/u forms know and a few lengths and precisions.
const Type kTypes[] = {{"a", 0, 0},  {"b", 8, 0},  {"c", 20, 0}, {"w", 10, 0}, {"z", 12, 0},
                       {"d", 12, 4}, {"s", 5, 2},  {"d", 63, 0}, {"f", 0, 0},  {"i", 1, 0},
                       {"i", 2, 0},  {"i", 4, 0},  {"i", 8, 0},  {"u", 1, 0},  {"u", 2, 0},
                       {"u", 4, 0},  {"u", 8, 0},  {"t", 0, 0},  {"i", 3, 0},  {"q", 0, 0}};

// The value of text, or an empty vector when it is not read (or is null).
bool toValue(const Type& t, const std::string& text, int flags, std::vector<uint8_t>* value) {
  size_t size = 0;
  int isNull = 0;
  TqErr e = TqStrToTqType(nullptr, &size, &isNull, t.letter, t.n, t.s, text.c_str(), flags);
  if (e != TQERR_COMMON_REAL_SIZE_RETURNED && e != TQERR_OK) return false;
  if (size > (1u << 20)) abort();
  value->assign(size, 0xA5);
  size_t got = size;
  e = TqStrToTqType(value->data(), &got, &isNull, t.letter, t.n, t.s, text.c_str(), flags);
  if (e != TQERR_OK) return false;
  if (got > size) abort();
  value->resize(got);
  return !isNull;
}

bool toText(const Type& t, const std::vector<uint8_t>& value, int flags, std::string* text) {
  size_t size = 0;
  TqErr e = TqTypeToStr(nullptr, &size, t.letter, t.n, t.s, value.data(), value.size(), flags);
  if (e != TQERR_COMMON_REAL_SIZE_RETURNED && e != TQERR_OK) return false;
  if (size == 0 || size > (1u << 20)) abort();
  std::vector<char> buf(size);
  size_t got = size;
  e = TqTypeToStr(buf.data(), &got, t.letter, t.n, t.s, value.data(), value.size(), flags);
  if (e != TQERR_OK) return false;
  if (got > size || got == 0 || buf[got - 1] != '\0') abort();
  text->assign(buf.data(), got - 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Type& t = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  int flags = data[1] & 1 ? TQTYPETEXT_HEX : 0;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  text = text.c_str();  // up to the first NUL, as a C caller passes it

  std::vector<uint8_t> value;
  if (!toValue(t, text, flags, &value)) return 0;
  std::string once;
  if (!toText(t, value, flags, &once)) return 0;
  // w converts through the code page; b and z are written as hex pairs, which only the hex
  // reading takes back (without it, each hex digit is one byte). The rest have one text per
  // value, but for the time below.
  if (t.letter[0] == 'w') return 0;
  if ((t.letter[0] == 'b' || t.letter[0] == 'z') && !(flags & TQTYPETEXT_HEX)) return 0;
  // A time of year 0 prints as "0000/..", and a text beginning with "0000" is the null time.
  if (t.letter[0] == 't' && once.compare(0, 4, "0000") == 0) return 0;
  std::vector<uint8_t> again;
  std::string twice;
  if (!toValue(t, once, flags, &again) || !toText(t, again, flags, &twice)) abort();
  if (once != twice) abort();
  return 0;
}
