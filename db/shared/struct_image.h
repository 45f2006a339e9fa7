// A row as the C structure of its table scheme: fields in scheme order, each at the end of
// the previous one rounded up to its own alignment, the whole size rounded up to the largest
// alignment (sizes and alignments from TqSysTypeGetSizeAndAlign). Drivers' records and
// recordsets copy rows to and from such images field by field through their own reads and
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "TqSys.h"

namespace tq {
namespace db {

// Reads field i into `buffer` (*length in = its C size); sets *isNull.
using FieldReader = std::function<TqErr(uint32_t field, void* buffer, size_t* length, int* isNull)>;
// Writes field i from `value` of `length` bytes.
using FieldWriter = std::function<TqErr(uint32_t field, const void* value, size_t length)>;

// The first `fields` fields of the scheme into the image. Without an image: the size and 15
// COMMON:REAL_SIZE_RETURNED. 7 when *size is below a field's end, 0x8019 DB:FIELD_IS_NULL
// for a NULL field, a read error as it is.
TqErr CopyToImage(TqDBTableScheme* scheme, size_t fields, const FieldReader& read, void* image,
                  size_t* size);

// Every field of the scheme from the image; 7 when `size` is below a field's end (before
// that field is written), a write error as it is.
TqErr CopyFromImage(TqDBTableScheme* scheme, const FieldWriter& write, const void* image,
                    size_t size);

}  // namespace db
}  // namespace tq
