// LZO1X for the ACL blocks: initialised once per process (a failure is tried again next time).
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"
#include "platform/area_allocator.h"

namespace NS_TqACL {

// LZO1X-1 with 131072 bytes of work memory into *out; 0xF006 when LZO cannot start, 0xF007
// when compression fails.
TqErr lzoCompress(const uint8_t* data, size_t size, platform::AreaVector<uint8_t>* out);
// Decompresses into exactly size bytes at out, never writing more; 0xF007 for anything but a
// complete body of that size.
TqErr lzoDecompress(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size);

}  // namespace NS_TqACL
