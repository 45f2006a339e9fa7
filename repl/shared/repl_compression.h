// Compression of DATA bodies (ReplCompression in common/wire/repl_protocol.h): LZO1X-1 through
// liblzo2 and raw snappy (no framing) through libsnappy. Bodies under 500 bytes go as they are.
// Any thread may call; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TqSys.h"

namespace nm_TqReplShared {

// The body to send for a raw body and the stream's method: *used becomes the method applied (0
// below 500 bytes or for method 0, the body then copied as it is). 2 for an unknown method,
// 3 (COMMON:INTERNAL_ERROR) when the compressor fails, 8 (COMMON:BUFFER_TOO_LARGE) for a body of
// 4 GiB or more, 1 when memory runs out. On a failure *failure (when given) names the step that
// failed in the words of the server's log ("invalid compress type", "can't compress data", ...).
TqErr compressBody(const uint8_t* data, size_t size, uint32_t method, std::vector<uint8_t>* out,
                   uint32_t* used, const char** failure = nullptr);

// One block in a method, as compressBody does it for bodies from 500 bytes: method 0 copies;
// 2 for an unknown method; 3 for an empty or missing block and when the compressor fails; 1
// when memory runs out (*failure as above).
TqErr compressBlock(const uint8_t* data, size_t size, uint32_t method, std::vector<uint8_t>* out,
                    const char** failure = nullptr);

// The raw body of a received one. Method 0: the body must be exactly the stated size, else 40964
// (REPL:PROTOCOL_ERROR), and is copied. Methods 1 and 2 decompress into at most the stated size;
// out holds what the decompressor produced. 3 for a stated size above 256 MiB or above what the
// method can produce from the bytes given (snappy: its own length header, which must not exceed
// the stated size either), all refused before anything is allocated, for a decompression failure
// or another method; 1 when memory runs out. After 3 or 1, out holds no memory.
TqErr decompressBody(const uint8_t* data, size_t size, uint32_t method, uint32_t statedSize,
                     std::vector<uint8_t>* out);

}  // namespace nm_TqReplShared
