// The per-table scratch record of a bound server: one in-memory record of a filter-scheme item
// over an image of its own, with the field offsets, storage sizes and descriptions, every field
// at the default value of its type. A record that must pass a server-side filter is copied here
// first, so the filter always sees native buffers and never the data source's own record.
//
// The image is the item's C structure image (TqSys.h, in-memory records): fields in scheme
// order, each at the next multiple of its alignment. Storage size by type letter: a 1; b, i, u
// the declared size; c size + 1; d and s 2 + P/2, plus 1 when P or S is odd (0 when P is 0), a
// TqBCDII's type word and its digits; f 8; t 10; w 2 x size + 2; z the size rounded up to a
// multiple of 4, plus 4. The null buffer holds one byte per field (0: not null).
//
// Defaults: a, b, i, u, z zero bytes; c and w zero bytes over the whole buffer; d and s the
// zero decimal of that precision and scale; f 0.0; t the null time.
//
// Data sources hand the server records of the item's table scheme (the scheme the server gives
// EnumRecords), so a record's native buffers have this same layout; CopyFrom relies on it.
// Used under the server library's lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TqSys.h"

namespace nm_TqReplServer {

class ScratchRecord {
 public:
  ScratchRecord() = default;
  ~ScratchRecord();
  ScratchRecord(ScratchRecord&& other) noexcept;
  ScratchRecord& operator=(ScratchRecord&& other) noexcept;
  ScratchRecord(const ScratchRecord&) = delete;
  ScratchRecord& operator=(const ScratchRecord&) = delete;

  // Lays the record out for the item; 2 for an unknown type letter, the scheme's or the
  // record's code for a field it cannot describe.
  TqErr Build(TqDBTableScheme* table);

  // Copies a record of the item in: its image and null flags as they are when it has native
  // buffers (image non-null), else field by field (TqRecordBlindCopyRecord). The copy's code.
  TqErr CopyFrom(TqDBRecord* source, const void* image, const uint8_t* nullFlags);

  // The storage size of a field of that type; 2 for an unknown letter.
  static TqErr StorageSize(const FieldInfo& field, uint32_t* size);
  // Writes the type's default value into a buffer of `size` bytes; 7 when it is smaller than
  // the type's storage (c and w are cleared as far as the buffer goes), 2 for an unknown letter.
  static TqErr SetDefault(const FieldInfo& field, uint8_t* buffer, uint32_t size);

  // The record the filters get (owned; null before Build).
  TqDBRecord* record() const { return record_; }
  const uint8_t* data() const { return data_.data(); }
  const uint8_t* nulls() const { return nulls_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }
  const std::vector<uint32_t>& sizes() const { return sizes_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }

 private:
  void release();

  std::vector<uint8_t> data_;     // the record's external image
  TqDBRecord* record_ = nullptr;  // in-memory record over data_
  uint8_t* nulls_ = nullptr;      // the record's null flags
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> sizes_;
  std::vector<FieldInfo> fields_;
};

}  // namespace nm_TqReplServer
