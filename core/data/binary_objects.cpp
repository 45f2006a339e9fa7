// Composer and parser objects (ITqBinComposer, ITqBinParser), the generic exports that drive
// any ITqSysComposer / ITqSysParser implementation, and the parser's heap functions.
#include <new>

#include "core/data/binary_codec.h"
#include "platform/area.h"

namespace NS_TqSys {

// Objects of this class are allocated on the platform area heap. Because this operator new is
// noexcept, a null result from areaMalloc makes a new-expression yield null without running the
// constructor.
void* CAreaObject::operator new(size_t size) noexcept { return platform::areaMalloc(size); }
void CAreaObject::operator delete(void* block) noexcept { platform::areaFree(block); }

// The buffer starts zeroed by TqMsgInitCompose, and the destructor returns whatever later composes
// allocated.
ITqBinComposer::ITqBinComposer() { TqMsgInitCompose(&buffer_); }

ITqBinComposer::~ITqBinComposer() { TqMsgFreeCompose(&buffer_); }

TqErr ITqBinComposer::Compose(const char* format, va_list args) {
  return TqMsgVCompose(&buffer_, format, args);
}

// Rewrites bytes inside the current image. The index must be below the length, so an index equal
// to the length is refused and nothing changes. The length is moved back to the index and the
// values are composed from there. On success the old length comes back if the new end falls short
// of it: over 12 bytes, four bytes at 0 end at 4, so the length returns to 12, while four bytes at
// 10 end at 14, which stays. On failure the length stays where composing stopped.
TqErr ITqBinComposer::ComposeAtIndex(size_t index, const char* format, va_list args) {
  if (index >= buffer_.length) return TQERR_COMMON_WRONG_ARGUMENTS;
  size_t oldLength = buffer_.length;
  buffer_.length = index;
  TqErr err = Compose(format, args);
  if (err == TQERR_OK && buffer_.length < oldLength) buffer_.length = oldLength;
  return err;
}

// Hands out the internal pointer, not a copy. A later compose that has to grow the buffer
// reallocates it, so fetch the pointer again after composing.
TqErr ITqBinComposer::GetBuffer(void** data) {
  if (!data) return TQERR_COMMON_WRONG_ARGUMENTS;
  *data = buffer_.data;
  return TQERR_OK;
}

TqErr ITqBinComposer::GetSize(size_t* size) {
  if (!size) return TQERR_COMMON_WRONG_ARGUMENTS;
  *size = buffer_.length;
  return TQERR_OK;
}

// Only the length drops to zero; the allocated memory is kept for the next compose.
TqErr ITqBinComposer::Reset() { return TqMsgResetCompose(&buffer_); }

// Starts over no bytes; Init must point the parser at an image before anything can be parsed.
ITqBinParser::ITqBinParser() { TqMsgInitParse(&state_, nullptr, 0); }

TqErr ITqBinParser::Init(const void* data, size_t size) {
  return TqMsgInitParse(&state_, data, size);
}

TqErr ITqBinParser::Reset() { return TqMsgResetParse(&state_); }

// Uses TQPARSE_INTO mode with no third argument, so values land in the memory the caller's
// arguments point at. The tests show a string code needs a length for this.
TqErr ITqBinParser::Parse(const char* format, va_list args) {
  return TqMsgVParse(&state_, TQPARSE_INTO, nullptr, format, args);
}

TqErr ITqBinParser::GetIndex(size_t* offset) {
  return TqMsgParseGetCurrentIndex(&state_, offset);
}

}  // namespace NS_TqSys

using namespace NS_TqSys;

// A null out is refused before anything is created. Otherwise one object is handed out, to be
// given back with TqSysFreeComposer.
extern "C" TQSYS_API TqErr TqSysCreateBinaryComposer(ITqSysComposer** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = new ITqBinComposer();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSysCreateBinaryParser(ITqSysParser** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = new ITqBinParser();
  return TQERR_OK;
}

// The generic calls hand everything but the object to the implementation unchecked.
extern "C" TQSYS_API TqErr TqSysCompose(ITqSysComposer* composer, const char* format, ...) {
  if (!composer) return TQERR_COMMON_WRONG_ARGUMENTS;
  va_list ap;
  va_start(ap, format);
  TqErr err = composer->Compose(format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqSysComposeAtIndex(ITqSysComposer* composer, size_t index,
                                               const char* format, ...) {
  if (!composer) return TQERR_COMMON_WRONG_ARGUMENTS;
  va_list ap;
  va_start(ap, format);
  TqErr err = composer->ComposeAtIndex(index, format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqSysComposeGetBuffer(ITqSysComposer* composer, void** data) {
  if (!composer) return TQERR_COMMON_WRONG_ARGUMENTS;
  return composer->GetBuffer(data);
}

extern "C" TQSYS_API TqErr TqSysComposeGetSize(ITqSysComposer* composer, size_t* size) {
  if (!composer) return TQERR_COMMON_WRONG_ARGUMENTS;
  return composer->GetSize(size);
}

extern "C" TQSYS_API TqErr TqSysResetComposer(ITqSysComposer* composer) {
  if (!composer) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The implementation's own Reset result is discarded, so this export returns TQERR_OK for any
  // non-null object.
  composer->Reset();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSysFreeComposer(ITqSysComposer* composer) {
  // Calls Release exactly once and never fails. Whether the object goes away depends on its
  // reference count, so a caller holding another reference can keep using it.
  if (composer) composer->Release();
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqSysInitParser(ITqSysParser* parser, const void* data, size_t size) {
  if (!parser) return TQERR_COMMON_WRONG_ARGUMENTS;
  return parser->Init(data, size);
}

extern "C" TQSYS_API TqErr TqSysParse(ITqSysParser* parser, const char* format, ...) {
  if (!parser) return TQERR_COMMON_WRONG_ARGUMENTS;
  va_list ap;
  va_start(ap, format);
  TqErr err = parser->Parse(format, ap);
  va_end(ap);
  return err;
}

extern "C" TQSYS_API TqErr TqSysGetIndex(ITqSysParser* parser, size_t* offset) {
  if (!parser) return TQERR_COMMON_WRONG_ARGUMENTS;
  return parser->GetIndex(offset);
}

extern "C" TQSYS_API TqErr TqSysFreeParser(ITqSysParser* parser) {
  if (parser) parser->Release();
  return TQERR_OK;
}

// The parser heap exports go straight to the area heap. Per the tests, freeing null is harmless
// and reallocating null allocates.
extern "C" TQSYS_API void* TqSysParserMemAlloc(size_t size) { return platform::areaMalloc(size); }

extern "C" TQSYS_API void TqSysParserMemFree(void* block) { platform::areaFree(block); }

extern "C" TQSYS_API void* TqSysParserMemRealloc(void* block, size_t size) {
  return platform::areaRealloc(block, size);
}

// This build keeps no debug heap: there is nothing to record, compare or dump.
TQSYS_API void TqParserMemCheckpoint(_CrtMemState* state) {}
TQSYS_API int TqParserMemDiff(_CrtMemState* diff, const _CrtMemState* oldState,
                              const _CrtMemState* newState) {
  return 0;
}
TQSYS_API void TqParserMemDump(const _CrtMemState* state) {}
TQSYS_API void TqMsgMemCheckpoint(_CrtMemState* state) {}
TQSYS_API int TqMsgMemDiff(_CrtMemState* diff, const _CrtMemState* oldState,
                           const _CrtMemState* newState) {
  return 0;
}
TQSYS_API void TqMsgMemDump(const _CrtMemState* state) {}
