// The fast-link record of a replication server and the low-level message the router makes of
// it: the replication server writes the record, the router's replica module reads it. Pure
// functions over bytes; every read is bounded by the size given, and each offset and length is
// read once (the record lies in shared memory that the peer may still write).
//
// ReplFastLinkMsg, one record per LRPCQ packet, little-endian, no padding: a sequence of
// fields, each a u16 id followed by its value:
//
//   id      field                 value
//   0       end of the record     none
//   1       Tq_To                 u32 n, n bytes (the destination address with its NUL)
//   2       Tq_Type               4 bytes
//   3       Tq_Body               u32 n, n bytes
//   4       Tq_Repl_Chan          16 bytes
//   5..8    Tq_Repl_DataInfo, TqRDI2, Tq_Repl_Null_Fields, Tq_Redirect_Address
//                                 u32 n, n bytes
//   9..12   Tq_Repl_Ver, Tq_Repl_Channel, Tq_Repl_Session, Tq_Repl_Count
//                                 4 bytes
//   13      Tq_Repl_Token         u32 n, n bytes
//   0xFFFF  a named field         u32 name length, the name, u32 value length, the value
//
// The fields before the first Tq_To are common to every destination; each Tq_To starts a
// destination group that runs to the next Tq_To or to the end field. Any other id cannot be
// measured and makes the record malformed.
//
// ReplLLMsg, the body of LLMsg 0x11000 (eRepl: 0x11001) between routers, and of 0x12001
// (eRepl: 0x12000) from the destination's router to the program:
//
//   offset      size  field
//   0           4     u32 L: the router address's length with its NUL
//   4           L     router address: "<destination node>.router" NUL
//   4 + L       s+1   sender address: "<sending node>.<channel's application>" NUL
//   .           c     the record's common fields, byte for byte
//   .           g     one destination group, byte for byte (its Tq_To first, no end field)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TqSys.h"

namespace NS_RouterReplica {

constexpr uint16_t kFieldEnd = 0;
constexpr uint16_t kFieldTo = 1;
constexpr uint16_t kFieldNamed = 0xFFFF;

// One destination group of a record: its bytes and its Tq_To value, as offsets into the record.
struct FastLinkGroup {
  size_t offset;
  size_t length;
  size_t toOffset;
  size_t toLength;
};

// The layout of one record: the common fields [0, commonLength) and the destination groups in
// order (none when the end field comes before any Tq_To).
struct FastLinkLayout {
  size_t commonLength = 0;
  std::vector<FastLinkGroup> groups;
};

// Walks a whole record up to its end field. 0, or MSG:BAD_PARSE_BLOCK (0x1004) when a field
// runs past the record, an id cannot be measured or the end field is missing.
TqErr parseFastLinkRecord(const uint8_t* record, size_t size, FastLinkLayout* layout);

// The router address of a Tq_To value: the characters before its first '.', then ".router"
// with the NUL (at most limit bytes in all). MQ:INVALID_DESTINATION (0x6015) for an empty value,
// a value without '.' before its NUL, or a result that does not fit.
TqErr routerAddressOf(const uint8_t* value, size_t length, size_t limit, std::string* address);

// Appends the ReplLLMsg body of one group to out (cleared first).
void buildReplLLMsg(const std::string& routerAddress, const std::string& sender,
                    const uint8_t* record, size_t commonLength, const FastLinkGroup& group,
                    std::vector<uint8_t>* out);

// The destination of a received ReplLLMsg: the value of the first Tq_To after the router and
// sender addresses, up to its NUL. The walk ends at the body's end, at an end field or at a
// field that would run past the body; MSG:BAD_PARSE_BLOCK when no Tq_To was found.
TqErr findReplLLMsgDestination(const uint8_t* body, size_t size, std::string* destination);

}  // namespace NS_RouterReplica
