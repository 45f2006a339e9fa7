// The LLMsg batch (type 0x9002): several whole LLMsgs packed into one LZO1X-1 block, written
// by the per-link dispatcher when "compress" is on for a link to another router. All integers
// little-endian:
//
//   offset  size  field
//   ------  ----  -------------------------------------------------------------------------
//        0     4  sign    ";-))"
//        4     4  ver     1
//        8     4  size    4 + compressed length (never above 0x1000000)
//       12     4  type    0x9002
//       16     4  flags   0
//       20     4  uncompressed length of the packed data
//       24     n  LZO1X-1 data: the concatenation of whole LLMsgs (each its 20-byte header
//                 and body) in posting order
//
// On receipt a batch is unpacked into at most 0x1000014 bytes (one largest LLMsg); the
// length field must equal what the data unpacks to, and the result must be whole LLMsgs, each
// with a sound header and none of them a batch again.
#pragma once

#include <cstdint>
#include <vector>

#include "TqSys.h"
#include "core/mq/ll_msg.h"

namespace conn {

constexpr uint32_t kLLBatchType = 0x9002;
constexpr uint32_t kLLBatchMaxUnpacked = 0x1000014;

// Calls lzo_init once for the process; false when the library refuses.
bool lzoReady();

struct UnpackedLLMsg {
  NS_TqSys::LLMsgHeader header;
  const uint8_t* body;  // into the unpacked bytes; null for an empty body
};

// Unpacks a batch body (size bytes) into out (the storage) and the messages list. 0, or
// 0x2019 CONN:LL_BAD_SIGNATURE / 0x2018 CONN:LL_SIZE_TOOBIG for a bad inner header, or
// 0x2017 CONN:LL_INVALID_SYS_TYPE for bad data, a wrong length, trailing bytes or an inner
// batch.
TqErr unpackLLBatch(const void* body, uint32_t size, std::vector<uint8_t>* storage,
                    std::vector<UnpackedLLMsg>* messages);

// Unpacks a batch and hands each of its messages to process, in order: 0, or unpackLLBatch's
// code with nothing handed on.
template <class Process>
TqErr forEachInLLBatch(const void* body, uint32_t size, Process&& process) {
  std::vector<uint8_t> storage;
  std::vector<UnpackedLLMsg> messages;
  TqErr err = unpackLLBatch(body, size, &storage, &messages);
  if (err) return err;
  for (const UnpackedLLMsg& m : messages) process(m);
  return 0;
}

}  // namespace conn
