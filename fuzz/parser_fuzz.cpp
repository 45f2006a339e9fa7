// Binary parser over arbitrary bytes: every format and mode must end in a result code, never
// in a read or write outside the input or the destination buffers. Where a parse of
// fixed-layout codes succeeds, composing the parsed values again must give back exactly the
// bytes it consumed.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "TqSys.h"

namespace {

TqErr parseWith(ParseState* st, int mode, TqParserAllocFn alloc, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  TqErr err = TqMsgVParse(st, mode, alloc, format, ap);
  va_end(ap);
  return err;
}

// Formats of codes that take one pointer variable each (b-only formats take a size too).
void parseAllModes(const uint8_t* data, size_t size, const char* format, bool blobs) {
  for (int mode : {TQPARSE_POINTER, TQPARSE_ALLOC, TQPARSE_AUTO}) {
    ParseState st;
    TqMsgInitParse(&st, data, size);
    void* v[6] = {};
    size_t n[6] = {};
    TqParserAllocFn alloc = mode == TQPARSE_POINTER ? nullptr : TqSysParserMemAlloc;
    if (blobs)
      (void)parseWith(&st, mode, alloc, format, &v[0], &n[0], &v[1], &n[1], &v[2], &n[2],
                            &v[3], &n[3], &v[4], &n[4], &v[5], &n[5]);
    else
      (void)parseWith(&st, mode, alloc, format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    if (st.offset > size) abort();
    if (mode != TQPARSE_POINTER)
      for (void* p : v) TqSysParserMemFree(p);
  }
}

// Codes with lengths, into destinations sized by exactly those lengths.
void parseIntoFixedBuffers(const uint8_t* data, size_t size) {
  ParseState st;
  TqMsgInitParse(&st, data, size);
  char c20[21];
  uint8_t b16[16];
  uint16_t w8[9];
  uint8_t z12[16];
  uint8_t d16[11];
  size_t n = 0;
  ITqSysParser* parser = nullptr;
  TqSysCreateBinaryParser(&parser);
  if (!parser) return;
  TqSysInitParser(parser, data, size);
  (void)TqSysParse(parser, "c20b16w8z12d16.5c20", c20, b16, &n, w8, z12, d16, c20);
  TqSysFreeParser(parser);

  // Automatic mode with preset destinations copies, bounded the same way.
  void* vc = c20;
  void* vb = b16;
  (void)TqMsgParse(&st, nullptr, "c20b16c20", &vc, &vb, &n, &vc);
}

void roundTrip(const uint8_t* data, size_t size) {
  const char* format = "u1u2u4u8ab16z12d16.5t";
  ParseState st;
  TqMsgInitParse(&st, data, size);
  uint8_t u1 = 0;
  uint16_t u2 = 0;
  uint32_t u4 = 0;
  uint64_t u8 = 0;
  char a = 0;
  const void* b = nullptr;
  size_t bn = 0;
  const void* z = nullptr;
  const void* d = nullptr;
  TqTIME t{};
  if (TqMsgParseGetPointer(&st, format, &u1, &u2, &u4, &u8, &a, &b, &bn, &z, &d, &t) != 0) return;
  ComposeBuffer cb;
  TqMsgInitCompose(&cb);
  if (TqMsgCompose(&cb, format, u1, u2, u4, u8, a, b, bn, z, d, &t) != 0) abort();
  if (cb.length != st.offset || memcmp(cb.data, data, cb.length) != 0) abort();
  // The rest of the input appended after it reproduces the whole input.
  if (TqMsgComposeFromParser(&cb, &st) != 0 || cb.length != size) abort();
  if (size && memcmp(cb.data, data, size) != 0) abort();
  TqMsgFreeCompose(&cb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kFormats[] = {"cccccc", "wzwzwz", "d16.5d10.2s7.1cz", "c4w2z4cwz"};
  for (const char* f : kFormats) parseAllModes(data, size, f, false);
  parseAllModes(data, size, "bbbb8bb", true);
  {
    ParseState st;
    TqMsgInitParse(&st, data, size);
    int32_t i = 0;
    const char* c = nullptr;
    double f = 0;
    (void)TqMsgParseGetPointer(&st, "i4cf3", &i, &c, &f);
  }
  parseIntoFixedBuffers(data, size);
  roundTrip(data, size);
  return 0;
}
