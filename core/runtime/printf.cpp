// The exported printf family over the formatting engine (format_engine.h).
#include <cstdio>
#include <cstring>

#include "TqSys.h"
#include "core/runtime/format_engine.h"
#include "platform/area.h"

namespace NS_TqSys {
namespace {

// Texts under this size cost no heap call but the final copy.
constexpr int kStackArea = 200;

}  // namespace
}  // namespace NS_TqSys

using NS_TqSys::FormatSink;

extern "C" TQSYS_API int TqSysVMPrintf(char** out, const char* format, va_list args) {
  if (out == nullptr) return 0;
  char area[NS_TqSys::kStackArea];
  FormatSink sink;
  NS_TqSys::formatSinkInitGrowing(&sink, area, NS_TqSys::kStackArea);
  NS_TqSys::formatEngine(NS_TqSys::formatSinkAppend, &sink, format, args);

  *out = nullptr;
  if (sink.current == nullptr) return sink.stored;  // growth failed; the text is gone
  const size_t size = static_cast<size_t>(sink.stored) + 1;
  if (sink.current == area) {
    auto* block = static_cast<char*>(platform::areaMalloc(size));
    if (block != nullptr) memcpy(block, area, size);
    *out = block;
  } else if (sink.capacity > sink.stored + 10) {
    // A growing sink over-allocates; give back what the text does not use. A failed shrink
    // leaves the larger block, which is still the caller's text.
    auto* block = static_cast<char*>(platform::areaRealloc(sink.current, size));
    *out = block != nullptr ? block : sink.current;
  } else {
    *out = sink.current;
  }
  return sink.stored;
}

extern "C" TQSYS_API int TqSysMPrintf(char** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = TqSysVMPrintf(out, format, args);
  va_end(args);
  return n;
}

extern "C" TQSYS_API TqErr TqSysFreePrintfMemory(char* text) {
  platform::areaFree(text);
  return TQERR_OK;
}

extern "C" TQSYS_API int TqSysVSNPrintf(char* buffer, int size, const char* format,
                                        va_list args) {
  if (buffer == nullptr || size < 1) return 0;
  // Most texts take the plain path; the engine formats the rest, and cuts what does not fit.
  const int plain = NS_TqSys::formatPlain(buffer, size, format, args);
  if (plain >= 0) return plain;
  FormatSink sink;
  NS_TqSys::formatSinkInitFixed(&sink, buffer, size);
  NS_TqSys::formatEngine(NS_TqSys::formatSinkAppend, &sink, format, args);
  return sink.stored;
}

extern "C" TQSYS_API int TqSysSNPrintf(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = TqSysVSNPrintf(buffer, size, format, args);
  va_end(args);
  return n;
}

extern "C" TQSYS_API int TqSysVPrintf(const char* format, va_list args) {
  char* text = nullptr;
  const int length = TqSysVMPrintf(&text, format, args);
  if (length > 0 && text != nullptr) {
    fwrite(text, 1, static_cast<size_t>(length), stdout);
  }
  TqSysFreePrintfMemory(text);
  return length;
}

extern "C" TQSYS_API int TqSysPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = TqSysVPrintf(format, args);
  va_end(args);
  return n;
}
