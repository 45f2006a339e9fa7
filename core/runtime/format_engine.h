// The core library's formatted-text engine, for code inside the library that formats into its
// own sinks (the log writer, the event-log call) instead of going through the exported
// TqSysMPrintf / TqSysSNPrintf family. The format language is the one documented in TqSys.h's
// "Printf engine" section.
//
// Everything here keeps its state in the caller's FormatSink; any number of threads may
// format at once as long as each uses its own sink.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace NS_TqSys {

// Output state of one formatting run.
//
// Invariant: whenever `current` is not null it holds a NUL at position `stored`.
struct FormatSink {
  char* initial;  // the buffer the sink starts with (a caller's buffer or a stack area)
  char* current;  // where text is collected; null after a failed growth (output is dropped)
  int32_t stored;    // characters stored so far, NUL not counted
  int32_t total;     // characters of the complete output, stored or not
  int32_t capacity;  // bytes available in `current`, NUL included
  // (block or null, new size) -> new block or null; null: a fixed buffer that truncates.
  void* (*grow)(void* block, size_t size);
  // Frees a block `grow` handed out; used to drop the collected text when growth fails.
  void (*release)(void* block);
};

// The step that hands text to a sink. `formatEngine` calls it for every piece of output.
using FormatAppendFn = void (*)(FormatSink* sink, const char* text, int n);

// A sink over a fixed buffer of `size` bytes that truncates (size >= 1 keeps the buffer
// NUL-terminated; size <= 0 or a null buffer stores nothing).
void formatSinkInitFixed(FormatSink* sink, char* buffer, int size);
// A sink that starts in `initial` (`size` bytes, usually a stack area) and grows on the
// library's private heap. Once `current != initial` the caller owns `current` (free it with
// platform::areaFree).
void formatSinkInitGrowing(FormatSink* sink, char* initial, int size);

// Appends n characters of text. total always counts them; a fixed sink stores what fits, a
// growing sink reallocates to stored + 2n + 1 bytes, and a failed growth drops the rest.
void formatSinkAppend(FormatSink* sink, const char* text, int n);

// Formats `format` with `args` through `append` into `sink`. Returns the total number of
// characters of the output (stored or not), or -1 when formatting stopped on an error (an
// unknown conversion, which appends "???", or a lone '%' at the end, which appends "%").
// `args` is consumed as by vsnprintf.
int formatEngine(FormatAppendFn append, FormatSink* sink, const char* format, va_list args);

// The engine's output for the formats most lines use, without its general machinery: when
// `format` holds no conversion but d i u x X p s c and %, each without flags, width or
// precision (sizes l, ll, I64 and I32 allowed), and byte dumps z and Z with an optional '#' and
// an optional precision (digits or *), and the whole text and its NUL fit `size`
// bytes, formats into buffer exactly as the engine would and returns the length. Otherwise
// returns -1 and the buffer's content is unspecified; `args` is never consumed (the caller may
// hand it to the engine next).
int formatPlain(char* buffer, int size, const char* format, va_list args);

}  // namespace NS_TqSys
