// Small helpers the connection sources share for reading wire words and for their log lines.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "core/mq/received_llmsg.h"

namespace NS_TqSys::NS_TqMQ {

// Log lines that print the connection as a 32-bit word ("mq-conn 0x%X").
inline uint32_t connWord(const void* conn) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(conn));
}

}  // namespace NS_TqSys::NS_TqMQ

// The header fields of "type 0x%X;ver 0x%X;len %u;flags 0x%X;sign 0x%X%X%X%X".
#define TQMQ_HDR_ARGS(h)                                                                 \
  (h).type, (h).ver, (h).size, (h).flags, llSignByte((h), 0), llSignByte((h), 1),        \
      llSignByte((h), 2), llSignByte((h), 3)
