// The message block: the byte form of a TqMessage on every link and in storage.
//
// Little endian, unaligned, no padding. Two element forms:
//   str   u32 length counting the NUL, then the characters and the NUL; null: u32 0xFFFFFFFF
//   blob  u32 byte count, then the bytes; null: u32 0xFFFFFFFF (a present blob may be empty)
//
//   offset  size      element
//   ------  --------  -------------------------------------------------------------
//        0  4         signature length: 5
//        4  5         signature: 'Z' 'O' 'R' 'K' 0
//        9  4         version: 1
//       13  4         Tq_Type (i32)
//       17  8         Tq_SendId (u64)        <- patched in place by routers
//       25  8         Tq_ReplyId (u64)
//       33  4 + n     Tq_From      str
//           4 + n     Tq_To        str
//           4 + n     Tq_Body      blob
//           4 + n     Tq_Category  str
//           ...       per custom field, in the message's order: name str, value blob
//           8         the end: FF FF FF FF FF FF FF FF (a null name and a null value)
//
// An empty message is 57 bytes. The "with length" form puts the block's size as a u32 in
// front of the block, so that several blocks can follow one another in one buffer.
//
// Readers bound every element by the size they are given: an element that runs past it, a
// string whose last byte is not its NUL, a zero-length string give 0x1004
// "MSG:BAD_PARSE_BLOCK"; a missing or wrong signature or a version other than 1 gives 0x1001
// "MSG:BAD_MESSAGE_SIGNATURE". In-place readers allocate nothing and return pointers into
// the block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"

namespace NS_TqSys {

constexpr uint32_t kBlockNull = 0xFFFFFFFFu;
constexpr uint32_t kBlockVersion = 1;
constexpr size_t kBlockSendIdOffset = 17;  // with the standard 5-byte signature
constexpr size_t kEmptyBlockSize = 57;

// The standard fields of a block, pointing into it.
struct BlockHeader {
  int32_t type;
  uint64_t sendId;
  uint64_t replyId;
  const char* from;      // null for a null element
  const char* to;
  const uint8_t* body;
  size_t bodySize;       // 0 for a null body
  const char* category;
  size_t sendIdOffset;   // where Tq_SendId lies in the block
  size_t customOffset;   // the first custom entry (or the end words)
};

// Reads and checks the header (signature, version, the seven standard fields).
TqErr readBlockHeader(const uint8_t* block, size_t size, BlockHeader* header);

// Looks a field up in a block: standard fields first (a null one counts as missing), then the
// custom entries. A custom entry with a null value is found with null and 0.
TqErr lookupBlockField(const uint8_t* block, size_t size, const char* name, const void** data,
                       size_t* dataSize);

// Size of the block of a message by the layout above.
size_t msgBlockSize(const TqMessage* m);
// Writes the block of a message; out must hold msgBlockSize(m) bytes.
void msgWriteBlock(const TqMessage* m, uint8_t* out);
// Appends the block of a message to the composer with the body's bytes left out (its length
// word stays): msgBlockSize(m) - body size bytes. *bodyAt receives the composer offset where
// the body's bytes belong, so that a sender can pass them from the message itself. 0x1
// without memory.
TqErr msgAppendBlockWithoutBody(ComposeBuffer* b, TqMessage* m, size_t* bodyAt);
// A new message (count 1) from the block at the start of the bytes. Only the block's own bytes
// are copied (into the message's arena). *consumed (optional) gets the block's size.
TqErr msgCreateFromBlock(const void* block, size_t size, TqMessage** out, size_t* consumed);
// A new message (count 1) read in place from the block at owned + offset, which runs at most
// to owned + capacity: nothing is copied, and owned (a block of this library's private heap,
// capacity bytes) becomes the message's arena, freed when the message dies. On failure (the
// errors of msgCreateFromBlock) the block stays the caller's.
TqErr msgCreateOverBlock(uint8_t* owned, size_t capacity, size_t offset, TqMessage** out);

}  // namespace NS_TqSys
