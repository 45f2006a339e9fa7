// Per-type helpers shared by the typed value text (TqTypeToStr / TqStrToTqType), the schemes and
// the records: the storage size of a value and its empty value.
//
// A type is given as its letter, N (length, width or precision) and S (scale), as in TqSys.h's
// "Type codes". All functions work on caller memory only and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"

namespace NS_TqSys {

// C size of a value: a 1; b, i, u N; c N + 1; w 2N + 2; z N rounded up to 4, plus 4; f 8;
// t 10; d and s the TqBCDII image size (0 when N & 0xFF is 0); 0 for any other letter.
size_t typeValueSize(char letter, uint32_t n, uint32_t s);

// Size of a c value from its text: length + 1, 0 for a null text.
size_t typeStrValueSize(const char* text);

// Writes the type's empty value (zero bytes over its size; for d and s the zero TqBCDII of
// type N << 8 | S; for t the null time) into buffer, which holds size bytes. A buffer smaller
// than the type's size gives 0x7, except for c and w, whose buffer is cleared as far as it
// goes; an unknown letter gives 0x2.
TqErr typeValueSetEmpty(char letter, uint32_t n, uint32_t s, void* buffer, size_t size);

// The same without the size check: buffer must hold typeValueSize bytes. 0x2 for an unknown
// letter (nothing written).
TqErr typeValueSetEmptyUnchecked(char letter, uint32_t n, uint32_t s, void* buffer);

}  // namespace NS_TqSys
