// The small bodies of the replication messages (drawn in common/wire/repl_protocol.h): the u32
// codes, the RECONNECT flag, CLEAR_DELETED, the revision lists of COMBINE and ACK and the
// filters of SCHEME. Readers are bounded by the body given and change their output only on
// success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TqSys.h"
#include "common/wire/repl_protocol.h"

namespace nm_TqReplShared {

using Bytes = std::vector<uint8_t>;

void composeU4(uint32_t value, Bytes* out);
// 4100 unless the body is exactly 4 bytes.
TqErr parseU4(const uint8_t* body, size_t size, uint32_t* value);

// CLEAR_DELETED: u32 n, then n x {u32 table, i64 revision}. The writer refuses a count of
// 0xFFFFFFFF or more with 8 (COMMON:BUFFER_TOO_LARGE); the reader answers 4100 when the pairs do
// not fit the body.
TqErr composeClearDeleted(const std::vector<nm_TqReplWire::TableRevision>& pairs, Bytes* out);
TqErr parseClearDeleted(const uint8_t* body, size_t size,
                        std::vector<nm_TqReplWire::TableRevision>* out);

// COMBINE and ACK: one i64 per client table. Without a body every table counts as 0; a body
// shorter than tableCount values answers 4100 (the request cannot be parsed).
void composeRevisionList(const std::vector<int64_t>& revisions, Bytes* out);
TqErr parseRevisionList(const uint8_t* body, size_t size, size_t tableCount,
                        std::vector<int64_t>* out);

// Tq_Repl_Filter: repeated {u32 client table index, u32 n, n bytes of filter code}; an empty code
// means no filter. 4100 when an entry does not fit.
struct TableFilter {
  uint32_t table = 0;
  Bytes code;
};
void composeFilters(const std::vector<TableFilter>& filters, Bytes* out);
TqErr parseFilters(const uint8_t* data, size_t size, std::vector<TableFilter>* out);

}  // namespace nm_TqReplShared
