// The replication protocol between a client datastream and a server channel, as the bytes on
// the wire: message types and fields, the channel header, the DATA head with its table entries,
// the revision list, the null flags, the record layout, the body compression, the fast-link
// record a protocol-12 server writes to its router, its greeting and the low-level message the
// client receives. Every multi-byte integer is little endian; nothing is padded or aligned, so
// every value is read and written through common/bytes.h, never through a packed structure.
//
// Transport. Every message is a TqMessage: Tq_Category "Tq_Replication_C2S" from a client,
// "Tq_Replication_S2C" from a server, Tq_Type the ReplMsgType. Replies (OPEN_ANS,
// OPEN_FAIL_ANS, SCHEME_ANS) answer the request; every other server message carries Tq_To, the
// client's address (the Tq_From of its OPEN).
//
// Channel header of a server message, after Tq_Category and Tq_Type:
//   version >= 10: Tq_Repl_Chan = ChannelInfo, when the channel id is not 0
//   version  < 10: Tq_Repl_Channel (u64) when the id is not 0, Tq_Repl_Session when the message
//                  carries a session, Tq_Repl_Count when it carries a counter
// DATA, BAD DATA, COUNTED_PING and CLEAR_DELETED carry session and counter, PING the session
// only, the others neither (their words are 0).
//
// ChannelInfo (Tq_Repl_Chan, 16 bytes):
//   0   8  channel id
//   8   4  session id (0 when none)
//   12  4  message counter (0 when none)
//
// Bodies:
//   OPEN_ANS, SCHEME        "b": u32 n, a scheme block of n bytes
//   OPEN_FAIL_ANS, SCHEME_ANS, CLOSE
//                           u32 error code (SCHEME_ANS 0 on success)
//   PING, COUNTED_PING      u32 0
//   RECONNECT               u8 clear flag (1 the client clears its storage)
//   CLEAR_DELETED           u32 n, then n x {u32 client table index, i64 revision}
//   COMBINE, ACK            one i64 per client table in client-table order (no body: all 0)
//   Tq_Repl_Filter (SCHEME) repeated {u32 client table index, u32 n, n bytes of filter code}
//
// ReplDataInfo (Tq_Repl_DataInfo of DATA): a 12-byte head and a 17-byte ReplTableEntry per
// table with records in this DATA:
//   0        4  flags (ReplDataFlags)
//   4        4  size of the body before compression
//   8        4  compression (ReplCompression)
//   12+17k   4  client table index
//   16+17k   4  records of this table in the body
//   20+17k   4  offset of its first record in the uncompressed body
//   24+17k   4  offset of its first null-flag byte in Tq_Repl_Null_Fields
//   28+17k   1  1 when this entry completes the table's snapshot, else 0
//
// TqRDI2: 12-byte entries {u32 client table index, i64 revision}, one for each table whose
// composition ended in this DATA (also one without records): the revision the client has
// reached in that table.
//
// Tq_Repl_Null_Fields: per record, in record order, ceil(f / 8) bytes for its f sent fields;
// bit n of byte n / 8, least significant first, set when field n is null (its value bytes are
// still in the body).
//
// Record layout in the body: the fields in the client table's order, each by its type letter:
//   a, i1, u1  1        i2, u2  2        i4, u4  4        i8, u8, f  8
//   t          9: u16 year, u8 month, day, hour, minute, second, u16 milliseconds (TqTIME
//              without its reserved byte)
//   dP.S sP.S  the TqBCDII: u16 type word (P << 8 | S), then its digit bytes
//   cN         u32 length with the NUL, the characters and the NUL
//   wN         u32 length in bytes (2 x characters + 2), the UTF-16 units and a 0 unit
//   bN         u32 N, the N bytes
//   zN         u32 length, that many bytes
// A deleted row (act not 0) of a channel with flag 0x20 stops after id, rev and act.
//
// ReplFastLinkMsg: the fields of one record, each a u16 id and its value (a fixed size, or a
// u32 length and that many bytes), ended by the id 0. The fields common to every destination
// come first, then per destination Tq_To and, when the channel id is not 0, Tq_Repl_Chan.
// Greeting of the fast link: the application name as one write, then u32 12 as a second.
//
// ReplLLMsg, the body of the low-level message 0x12001 the client receives:
//   0      4  u32 n: length of the destination address
//   4      n  destination address (not used by the client)
//   4+n       sender address, NUL-terminated
//   then      the fields of one ReplFastLinkMsg record, to the end of the body
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace nm_TqReplWire {

constexpr char kCategoryC2S[] = "Tq_Replication_C2S";
constexpr char kCategoryS2C[] = "Tq_Replication_S2C";

// Protocol versions a server accepts; 12 adds the fast link.
constexpr uint32_t kVersionMin = 10;
constexpr uint32_t kVersionFastLink = 12;

enum ReplMsgType : uint32_t {
  OPEN = 0,
  OPEN_ANS = 1,
  OPEN_FAIL_ANS = 2,
  SCHEME = 3,
  SCHEME_ANS = 4,
  START_ONLINE = 6,
  COMBINE = 7,
  DATA = 9,  // also BAD DATA: no body, one counter value skipped
  ACK = 10,
  PING = 11,
  COUNTED_PING = 12,
  CLOSE = 13,
  CLEAR_DELETED = 14,
  RECONNECT = 15,
};

// Message field names.
constexpr char kFieldCategory[] = "Tq_Category";
constexpr char kFieldType[] = "Tq_Type";
constexpr char kFieldFrom[] = "Tq_From";
constexpr char kFieldTo[] = "Tq_To";
constexpr char kFieldServiceTo[] = "Tq_Service_To";
constexpr char kFieldVersion[] = "Tq_Repl_Ver";
constexpr char kFieldChannel[] = "Tq_Repl_Channel";
constexpr char kFieldChan[] = "Tq_Repl_Chan";
constexpr char kFieldSession[] = "Tq_Repl_Session";
constexpr char kFieldCount[] = "Tq_Repl_Count";
constexpr char kFieldFlags[] = "Tq_Repl_Flags";
constexpr char kFieldFilter[] = "Tq_Repl_Filter";
constexpr char kFieldToken[] = "Tq_Repl_Token";
constexpr char kFieldDataInfo[] = "Tq_Repl_DataInfo";
constexpr char kFieldRDI2[] = "TqRDI2";
constexpr char kFieldNullFields[] = "Tq_Repl_Null_Fields";
constexpr char kFieldRedirect[] = "Tq_Redirect_Address";

// Tq_Repl_Flags of COMBINE: reduced deleted rows and live-revision clearing.
constexpr uint32_t kCombineFlagReducedDeleted = 2;

struct ChannelInfo {
  uint64_t id = 0;
  uint32_t session = 0;
  uint32_t counter = 0;
};
constexpr size_t kChannelInfoSize = 16;

inline void storeChannelInfo(uint8_t* p, const ChannelInfo& c) {
  tq::storeLE64(p, c.id);
  tq::storeLE32(p + 8, c.session);
  tq::storeLE32(p + 12, c.counter);
}
inline ChannelInfo loadChannelInfo(const uint8_t* p) {
  return {tq::loadLE64(p), tq::loadLE32(p + 8), tq::loadLE32(p + 12)};
}

enum ReplDataFlags : uint32_t {
  kDataEndOfSnapshot = 0x4,
  kDataAckWanted = 0x8,
  kDataOnline = 0x10,
  kDataReducedDeleted = 0x20,
};

enum ReplCompression : uint32_t {
  kCompressionNone = 0,
  kCompressionLZO = 1,
  kCompressionSnappy = 2,
};
// Bodies below this size go uncompressed whatever the stream's method.
constexpr size_t kCompressFrom = 500;
// The largest uncompressed size a reader accepts: a stated size above it is refused before
// anything is allocated.
constexpr uint32_t kMaxUncompressedSize = 256u << 20;

struct ReplDataHead {
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t compression = kCompressionNone;
};
constexpr size_t kDataHeadSize = 12;

struct ReplTableEntry {
  uint32_t table = 0;
  uint32_t records = 0;
  uint32_t recordsOffset = 0;
  uint32_t nullOffset = 0;
  uint8_t endOfTable = 0;
};
constexpr size_t kTableEntrySize = 17;

inline void storeDataHead(uint8_t* p, const ReplDataHead& h) {
  tq::storeLE32(p, h.flags);
  tq::storeLE32(p + 4, h.size);
  tq::storeLE32(p + 8, h.compression);
}
inline ReplDataHead loadDataHead(const uint8_t* p) {
  return {tq::loadLE32(p), tq::loadLE32(p + 4), tq::loadLE32(p + 8)};
}
inline void storeTableEntry(uint8_t* p, const ReplTableEntry& e) {
  tq::storeLE32(p, e.table);
  tq::storeLE32(p + 4, e.records);
  tq::storeLE32(p + 8, e.recordsOffset);
  tq::storeLE32(p + 12, e.nullOffset);
  p[16] = e.endOfTable;
}
inline ReplTableEntry loadTableEntry(const uint8_t* p) {
  return {tq::loadLE32(p), tq::loadLE32(p + 4), tq::loadLE32(p + 8), tq::loadLE32(p + 12), p[16]};
}

// One entry of TqRDI2 and of the CLEAR_DELETED body.
struct TableRevision {
  uint32_t table = 0;
  int64_t revision = 0;
};
constexpr size_t kTableRevisionSize = 12;

inline void storeTableRevision(uint8_t* p, const TableRevision& r) {
  tq::storeLE32(p, r.table);
  tq::storeLE64(p + 4, static_cast<uint64_t>(r.revision));
}
inline TableRevision loadTableRevision(const uint8_t* p) {
  return {tq::loadLE32(p), static_cast<int64_t>(tq::loadLE64(p + 4))};
}

// Null-flag bytes of a record of f sent fields.
constexpr size_t nullBytesFor(size_t fields) { return (fields + 7) / 8; }

// Fields of a record of a deleted row under kDataReducedDeleted: id, rev, act.
constexpr size_t kReducedDeletedFields = 3;

// Bytes of a time value on the wire and in memory (TqTIME with its reserved byte).
constexpr size_t kTimeWireSize = 9;
constexpr size_t kTimeMemorySize = 10;

// ReplFastLinkFieldId.
enum ReplFastLinkFieldId : uint16_t {
  kFlEnd = 0,
  kFlTo = 1,
  kFlType = 2,
  kFlBody = 3,
  kFlChan = 4,
  kFlDataInfo = 5,
  kFlRDI2 = 6,
  kFlNullFields = 7,
  kFlRedirect = 8,
  kFlVersion = 9,   // reader only
  kFlChannel = 10,  // reader only
  kFlSession = 11,  // reader only
  kFlCount = 12,    // reader only
  kFlToken = 13,    // reader only
  kFlNamed = 0xFFFF,  // u32 name length, name, u32 value length, value (reader only, skipped)
};
constexpr size_t kFastLinkIdCount = 14;
// A value with a u32 length word before its bytes.
constexpr uint32_t kFlLengthWord = 0xFFFFFFFFu;

struct FastLinkFieldRow {
  uint16_t id;
  const char* name;
  uint32_t valueSize;  // fixed size, or kFlLengthWord
};
constexpr FastLinkFieldRow kFastLinkFields[kFastLinkIdCount] = {
    {kFlEnd, "", 0},
    {kFlTo, "Tq_To", kFlLengthWord},
    {kFlType, "Tq_Type", 4},
    {kFlBody, "Tq_Body", kFlLengthWord},
    {kFlChan, "Tq_Repl_Chan", 16},
    {kFlDataInfo, "Tq_Repl_DataInfo", kFlLengthWord},
    {kFlRDI2, "TqRDI2", kFlLengthWord},
    {kFlNullFields, "Tq_Repl_Null_Fields", kFlLengthWord},
    {kFlRedirect, "Tq_Redirect_Address", kFlLengthWord},
    {kFlVersion, "Tq_Repl_Ver", 4},
    {kFlChannel, "Tq_Repl_Channel", 4},
    {kFlSession, "Tq_Repl_Session", 4},
    {kFlCount, "Tq_Repl_Count", 4},
    {kFlToken, "Tq_Repl_Token", kFlLengthWord},
};

// Sizes of the fast-link writer's pieces: a type field, a ChannelInfo field, an end marker.
constexpr size_t kFlTypeFieldSize = 2 + 4;
constexpr size_t kFlChanFieldSize = 2 + kChannelInfoSize;
constexpr size_t kFlEndSize = 2;

// The second batch of the fast-link greeting.
constexpr uint32_t kFastLinkGreetingVersion = 12;
// The LRPCQ channel of the fast link is this prefix and the server's node name.
constexpr char kFastLinkChannelPrefix[] = "TqRepl_FastLink_";

// Low-level message type of a fast-link message delivered to the client program.
constexpr uint32_t kLLMsgReplToClient = 0x12001;

}  // namespace nm_TqReplWire
