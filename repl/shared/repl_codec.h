// Codecs of the DATA message (layout in common/wire/repl_protocol.h): the record writer and
// reader by type letter, the null flags, the head with its table entries and the revision list.
//
// Values travel in their C form, the form of a record image (TqSys.h "Type codes"): c with its
// NUL in N + 1 bytes, w UTF-16 with its 0 unit, b N bytes, z a u32 length and the bytes, d/s a
// TqBCDII, t a 10-byte TqTIME. The writer appends to a byte vector the caller keeps between
// messages; the reader is bounded by the body it is given and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TqSys.h"
#include "common/wire/repl_protocol.h"

namespace nm_TqReplShared {

using Bytes = std::vector<uint8_t>;

// Read kinds of a field (the client's field reader list), by type letter.
enum ReadKind : uint32_t {
  kReadString = 0,   // cN: u32 length, bytes (largest N + 1)
  kReadWString = 1,  // wN: u32 length, bytes (largest 2N + 2)
  kReadBinary = 2,   // bN: u32 length, bytes (largest N)
  kReadBlob = 3,     // zN: u32 length, bytes, kept with the length word (largest N + 4)
  kRead1 = 4,        // a, i1, u1
  kRead2 = 5,        // i2, u2
  kRead4 = 6,        // i4, u4
  kRead8 = 7,        // i8, u8
  kReadTime = 8,     // t: 9 bytes into a 10-byte TqTIME
  kReadDecimal = 9,  // dP.S, sP.S: TqBCDII, length from its type word
  kReadDouble = 10,  // f
};

// One field of a table as the codecs see it.
struct FieldCodec {
  ReadKind kind = kRead1;
  char letter = 0;
  uint32_t n = 0;        // N of c/w/b/z, P of d/s, the width of i/u
  uint32_t scale = 0;    // S of d/s
  uint64_t largest = 0;  // largest value size in memory (bytes the reader may write)
  uint32_t fixed = 0;    // a, i, u, f: the value's width, the same on the wire and in memory
};

// The codec of a type text ("c20", "i4", "d16.5", "t"). 2 (COMMON:WRONG_ARGUMENTS) for an
// integer of another width or any other letter.
TqErr fieldCodecOf(const char* type, FieldCodec* out);

// The field reader list of a table scheme, in field order; a refused type is logged "Bad type;
// table %d; field %d; type %s; size %d" and answered with 2.
TqErr buildFieldCodecs(TqDBTableScheme* table, uint32_t tableIndex, std::vector<FieldCodec>* out);

// Size of a decimal value (type word and digits) from its type word; 0 when P is 0.
inline size_t decimalValueSize(uint16_t typeWord) {
  unsigned p = typeWord >> 8, s = typeWord & 0xFF;
  if (p == 0) return 0;
  return p / 2 + 2 + (((p | s) & 1) ? 1 : 0);
}

// Appends one field's wire form. value is the C form (null: the type's empty value, for a null
// field whose bytes are still sent); size is the bytes available at value, which bound every
// read of it. 7 (COMMON:BUFFER_TOO_SMALL) when the value does not fit its field (a z length
// above N, a c without NUL in N + 1 bytes, a decimal longer than its field).
TqErr writeField(const FieldCodec& f, const void* value, size_t size, Bytes* out);

// Null flags of one record: appended as ceil(count / 8) bytes, bit n set when field n is null.
void writeNullFlags(const bool* nulls, size_t count, Bytes* out);

// A cursor over received bytes.
struct Cursor {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  size_t left() const { return size - pos; }
};

// Where the reader puts the fields of one record.
class IFieldTarget {
 public:
  virtual ~IFieldTarget() = default;
  // value is the C form of the field; for z the length word and the bytes together.
  virtual TqErr SetField(uint32_t index, const void* value, size_t size) = 0;
  virtual TqErr SetNull(uint32_t index) = 0;
};

// The result of reading one record.
struct RecordRead {
  size_t fields = 0;     // fields read (3 for a reduced deleted row)
  bool deleted = false;  // act not 0
  uint32_t failedField = 0;
};

// Reads one record at the body cursor, and with an active null cursor its null bytes. With
// reducedDeleted (data flag 0x20) a row whose act (field 2, i8) is not 0 stops after field 2.
// Errors: 4100 (MSG:BAD_PARSE_BLOCK) for data or null bytes missing, a c value without its final
// NUL, a w value of odd length or without its final 0 unit, a decimal of precision 0; 7 for a
// length above the field's largest size; the target's code. On an error out->failedField names
// the field; the cursors have moved.
TqErr readRecord(const std::vector<FieldCodec>& fields, bool reducedDeleted, Cursor* body,
                 Cursor* nulls, IFieldTarget* target, RecordRead* out);

// The head and entries of a DATA. parseDataInfo: 4100 for a head under 12 bytes or a short entry;
// 40964 (REPL:PROTOCOL_ERROR) for a table index not below tableCount. The parsers change their
// output only on success.
struct DataInfo {
  nm_TqReplWire::ReplDataHead head;
  std::vector<nm_TqReplWire::ReplTableEntry> entries;
};
void composeDataInfo(const DataInfo& info, Bytes* out);
TqErr parseDataInfo(const uint8_t* data, size_t size, uint32_t tableCount, DataInfo* out);

// TqRDI2 and the pairs of CLEAR_DELETED: 12-byte entries. parse: 4100 when the size is not a
// multiple of 12.
void composeRevisions(const std::vector<nm_TqReplWire::TableRevision>& list, Bytes* out);
TqErr parseRevisions(const uint8_t* data, size_t size,
                     std::vector<nm_TqReplWire::TableRevision>* out);

// Builds the body, the null flags, the table entries and the revision list of one DATA.
class DataComposer {
 public:
  explicit DataComposer(bool reducedDeleted = false) : reduced_(reducedDeleted) {}
  void reset(bool reducedDeleted);

  // Starts the records of a client table.
  void beginTable(uint32_t clientTable);
  // One record from the C forms of its fields (values[i] null for a null field; sizes[i] the
  // bytes at values[i]). A deleted row under reduced deleted rows sends id, rev, act only.
  TqErr addRecord(const std::vector<FieldCodec>& fields, const void* const* values,
                  const size_t* sizes, const bool* nulls, bool deleted);
  // Ends the table: a table entry when it had records, and its TqRDI2 entry.
  void endTable(bool endOfTable, int64_t reachedRevision);

  // The finished fields: Tq_Repl_DataInfo (with the body compressed per method and the 500-byte
  // rule), TqRDI2, Tq_Repl_Null_Fields, and the body to send. 8 for a body above the largest
  // a receiver takes, else compressBody's codes; *failure (when given) as compressBody sets it.
  TqErr finish(uint32_t flags, uint32_t method, Bytes* dataInfo, Bytes* rdi2, Bytes* nullFields,
               Bytes* body, const char** failure = nullptr);

  const Bytes& rawBody() const { return body_; }

 private:
  bool reduced_;
  Bytes body_;
  Bytes nulls_;
  std::vector<nm_TqReplWire::ReplTableEntry> entries_;
  std::vector<nm_TqReplWire::TableRevision> revisions_;
  nm_TqReplWire::ReplTableEntry current_;
  std::vector<bool> nullScratch_;
};

}  // namespace nm_TqReplShared
