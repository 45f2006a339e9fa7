// The per-table scratch record of a bound server: one record of a filter-scheme item with its
// own data and null buffers, the field offsets, storage sizes and descriptions, every field at
// the default value of its type. A record that must pass a server-side filter is copied here
// first, so the filter always sees native buffers.
//
// Storage size by type letter: a 1; b, i, u the declared size; c size + 1; d and s 2 + P/2,
// plus 1 when P or S is odd (0 when P is 0), a TqBCDII's type word and its digits; f 8; t 10;
// w 2 x size + 2; z the size rounded up to a multiple of 4, plus 4. Fields lie one after
// another in scheme order; the null buffer holds one byte per field (0: not null).
//
// Defaults: a, b, i, u, z zero bytes; c and w zero bytes over the whole buffer; d and s the
// zero decimal of that precision and scale; f 0.0; t the null time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TqSys.h"

namespace nm_TqReplServer {

class ScratchRecord {
 public:
  // Lays the record out for the item; 2 for an unknown type letter, the scheme's code for a
  // field it cannot describe.
  TqErr Build(TqDBTableScheme* table);

  // The storage size of a field of that type; 2 for an unknown letter.
  static TqErr StorageSize(const FieldInfo& field, uint32_t* size);
  // Writes the type's default value into a buffer of `size` bytes; 7 when it is smaller than
  // the type's storage (c and w are cleared as far as the buffer goes), 2 for an unknown letter.
  static TqErr SetDefault(const FieldInfo& field, uint8_t* buffer, uint32_t size);

  const std::vector<uint8_t>& data() const { return data_; }
  const std::vector<uint8_t>& nulls() const { return nulls_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }
  const std::vector<uint32_t>& sizes() const { return sizes_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }

 private:
  std::vector<uint8_t> data_;
  std::vector<uint8_t> nulls_;
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> sizes_;
  std::vector<FieldInfo> fields_;
};

}  // namespace nm_TqReplServer
